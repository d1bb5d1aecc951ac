// A double-ended priority queue: a min-max heap, whose even levels (the
// root's included) hold the smallest element of their subtree and whose odd
// levels the largest, so that both ends are reached in logarithmic time.
//
// The algorithms work on any storage that offers the heap interface below
// (indices are positions in the storage), as a pipe does over its queue:
//
//   h.Len()           number of elements
//   h.Less(i, j)      whether element i comes before element j
//   h.Swap(i, j)      exchanges two elements
//   h.Push(x)         appends x at position Len()
//   h.Pop()           removes and gives the element at position Len()-1
//
//   minmaxheap::Push(h, x);
//   auto first = minmaxheap::PopMin(h);   // first in order
//   auto last = minmaxheap::PopMax(h);    // last in order
//
// Less need not be irreflexive: an ordering that puts equal elements before
// each other (the negation of a strict one) still gives its ends; equal
// elements come out in no particular order.
#pragma once

#include <bit>
#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

namespace ferrow::fs::sync::minmaxheap {

namespace detail {

// Whether position i is on a level holding minima.
inline bool IsMinLevel(std::size_t i) { return (std::bit_width(i + 1) - 1) % 2 == 0; }

// Before(h, min, i, j): on a min level, whether i comes before j; on a max
// level, whether i comes after j.
template <class H>
bool Before(H& h, bool min, std::size_t i, std::size_t j) {
  return min ? h.Less(i, j) : h.Less(j, i);
}

template <class H>
void BubbleUp(H& h, bool min, std::size_t i) {
  // Compare with the grandparent, a level of the same kind.
  while (i >= 3) {
    std::size_t g = ((i - 1) / 2 - 1) / 2;
    if (!Before(h, min, i, g)) break;
    h.Swap(i, g);
    i = g;
  }
}

template <class H>
void Up(H& h, std::size_t i) {
  if (i == 0) return;
  std::size_t parent = (i - 1) / 2;
  bool min = IsMinLevel(i);
  // An element out of place against its parent belongs to the parent's
  // kind of level.
  if (Before(h, !min, i, parent)) {
    h.Swap(i, parent);
    BubbleUp(h, !min, parent);
  } else {
    BubbleUp(h, min, i);
  }
}

// Down restores the heap below i among the first n elements.
template <class H>
void Down(H& h, std::size_t i, std::size_t n) {
  const bool min = IsMinLevel(i);
  while (2 * i + 1 < n) {
    // The first in this level's order among children and grandchildren.
    std::size_t m = 2 * i + 1;
    const std::size_t candidates[] = {2 * i + 2, 4 * i + 3, 4 * i + 4, 4 * i + 5, 4 * i + 6};
    for (std::size_t c : candidates) {
      if (c < n && Before(h, min, c, m)) m = c;
    }
    if (!Before(h, min, m, i)) return;
    h.Swap(m, i);
    if (m <= 2 * i + 2) return;  // a child: nothing lies below it to fix
    std::size_t parent = (m - 1) / 2;
    if (Before(h, !min, m, parent)) h.Swap(m, parent);
    i = m;
  }
}

}  // namespace detail

// Init orders storage that holds elements in any order.
template <class H>
void Init(H& h) {
  const std::size_t n = static_cast<std::size_t>(h.Len());
  for (std::size_t i = n / 2; i-- > 0;) detail::Down(h, i, n);
}

template <class H, class T>
void Push(H& h, T&& x) {
  h.Push(std::forward<T>(x));
  detail::Up(h, static_cast<std::size_t>(h.Len()) - 1);
}

// PopMin removes and gives the first element in order; the heap must not
// be empty.
template <class H>
auto PopMin(H& h) {
  const std::size_t n = static_cast<std::size_t>(h.Len()) - 1;
  h.Swap(0, n);
  detail::Down(h, 0, n);
  return h.Pop();
}

// PopMax removes and gives the last element in order; the heap must not be
// empty.
template <class H>
auto PopMax(H& h) {
  const std::size_t len = static_cast<std::size_t>(h.Len());
  std::size_t m = 0;
  if (len > 1) m = 1;
  if (len > 2 && h.Less(1, 2)) m = 2;
  const std::size_t n = len - 1;
  if (m != n) {
    h.Swap(m, n);
    detail::Down(h, m, n);
  }
  return h.Pop();
}

// VectorHeap keeps a min-max heap in a vector of its own.
template <class T, class Compare = std::less<T>>
class VectorHeap {
 public:
  explicit VectorHeap(Compare less = Compare()) : less_(std::move(less)) {}

  void Insert(T x) { minmaxheap::Push(*this, std::move(x)); }
  T TakeMin() { return minmaxheap::PopMin(*this); }
  T TakeMax() { return minmaxheap::PopMax(*this); }
  bool Empty() const { return items_.empty(); }
  const std::vector<T>& Items() const { return items_; }

  // The heap interface.
  std::size_t Len() const { return items_.size(); }
  bool Less(std::size_t i, std::size_t j) const { return less_(items_[i], items_[j]); }
  void Swap(std::size_t i, std::size_t j) { std::swap(items_[i], items_[j]); }
  void Push(T x) { items_.push_back(std::move(x)); }
  T Pop() {
    T x = std::move(items_.back());
    items_.pop_back();
    return x;
  }

 private:
  Compare less_;
  std::vector<T> items_;
};

}  // namespace ferrow::fs::sync::minmaxheap
