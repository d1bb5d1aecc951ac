/*
 * Checks the min-max heap against std::multiset, a plain model whose two ends are the expected
 * answers. Random runs drive VectorHeap through inserts and takes from both ends, once with an
 * ordinary ordering and once with a negated one. A last test hands unordered elements to Init
 * through a small storage type of its own, then empties it from alternate ends.
 */
#include "fs/sync/minmaxheap.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <set>

namespace ferrow::fs::sync::minmaxheap {
namespace {

// Runs random pushes and pops of both ends against a multiset, with few
// distinct values so that ties are frequent.
template <class Compare, class SetCompare>
void AgainstMultiset(Compare less, SetCompare setLess, int values, unsigned seed) {
  std::mt19937 rng(seed);
  VectorHeap<int, Compare> heap(less);
  std::multiset<int, SetCompare> want(setLess);
  for (int op = 0; op < 20000; ++op) {
    const int choice = static_cast<int>(rng() % 10);
    // An empty model forces an insert, since neither take may be called on an empty heap.
    // Otherwise half of the operations insert, three in ten take the minimum and two in ten the
    // maximum.
    if (want.empty() || choice < 5) {
      const int v = static_cast<int>(rng() % static_cast<unsigned>(values));
      heap.Insert(v);
      want.insert(v);
    } else if (choice < 8) {
      ASSERT_EQ(heap.TakeMin(), *want.begin()) << "op " << op;
      want.erase(want.begin());
    } else {
      ASSERT_EQ(heap.TakeMax(), *want.rbegin()) << "op " << op;
      want.erase(std::prev(want.end()));
    }
    ASSERT_EQ(heap.Len(), want.size());
  }
  while (!want.empty()) {
    ASSERT_EQ(heap.TakeMax(), *want.rbegin());
    want.erase(std::prev(want.end()));
    if (want.empty()) break;
    ASSERT_EQ(heap.TakeMin(), *want.begin());
    want.erase(want.begin());
  }
  EXPECT_TRUE(heap.Empty());
}

TEST(MinMaxHeap, MatchesMultisetOverRandomOperations) {
  for (unsigned seed = 1; seed <= 4; ++seed) {
    AgainstMultiset(std::less<int>(), std::less<int>(), 50, seed);
    AgainstMultiset(std::less<int>(), std::less<int>(), 1 << 30, seed);
  }
}

TEST(MinMaxHeap, NegatedOrderingGivesTheReverseEnds) {
  // "a before b unless b strictly before a": equal values come before each
  // other, as a descending --order-by does.
  auto notLess = [](int a, int b) { return !(a < b); };
  // notLess(a, b) amounts to a >= b, so the largest value comes first. The multiset needs a strict
  // ordering, hence std::greater for the same direction.
  for (unsigned seed = 1; seed <= 4; ++seed) AgainstMultiset(notLess, std::greater<int>(), 20, seed);
}

TEST(MinMaxHeap, InitOrdersExistingElements) {
  std::mt19937 rng(7);
  for (int n = 0; n < 200; ++n) {
    struct Storage {
      std::vector<int> v;
      std::size_t Len() const { return v.size(); }
      bool Less(std::size_t i, std::size_t j) const { return v[i] < v[j]; }
      void Swap(std::size_t i, std::size_t j) { std::swap(v[i], v[j]); }
      void Push(int x) { v.push_back(x); }
      int Pop() {
        int x = v.back();
        v.pop_back();
        return x;
      }
    } h;
    std::multiset<int> want;
    for (int i = 0; i < n; ++i) {
      // Appends straight to the vector, past the heap's Push, so that Init alone has to establish
      // the order.
      h.v.push_back(static_cast<int>(rng() % 30));
      want.insert(h.v.back());
    }
    Init(h);
    for (bool min = true; !want.empty(); min = !min) {
      if (min) {
        ASSERT_EQ(PopMin(h), *want.begin());
        want.erase(want.begin());
      } else {
        ASSERT_EQ(PopMax(h), *want.rbegin());
        want.erase(std::prev(want.end()));
      }
    }
  }
}

}  // namespace
}  // namespace ferrow::fs::sync::minmaxheap
