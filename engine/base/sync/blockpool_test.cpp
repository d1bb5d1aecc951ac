#include "base/sync/blockpool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "base/sync/channel.h"

namespace ferrow::sync {
namespace {

// A record of a size no other code pools, so that the counts are the
// test's own.
struct Record {
  uint64_t words[37];
  explicit Record(uint64_t v) {
    for (auto& w : words) w = v;
  }
  bool Whole(uint64_t v) const {
    for (auto w : words) {
      if (w != v) return false;
    }
    return true;
  }
};
using Pool = SizedPool<(sizeof(Record) + 15) / 16 * 16>;

// Records made on producer threads and dropped on consumer threads, as a
// listing's entries are: every record keeps what it was made with while it
// lives (no block is handed out twice), and the blocks dropped on the
// consumers come back to the producers, also after the threads ended, so
// that the pool makes about as many as are alive at once, not one for each
// record.
TEST(BlockPool, RecordsMadeOnOneThreadAndDroppedOnAnotherComeBack) {
  constexpr int kRounds = 6;
  constexpr int kProducers = 3;
  constexpr int kConsumers = 2;
  constexpr uint64_t kEach = 2000;
  const std::size_t before = Pool::Made();
  for (int round = 0; round < kRounds; ++round) {
    PoolAllocator<Record> alloc;
    auto drop = [&](Record* r) {
      r->~Record();
      alloc.deallocate(r, 1);
    };
    Channel<Record*> ch(64);
    std::atomic<uint64_t> bad{0};
    std::atomic<uint64_t> seen{0};
    std::vector<std::thread> consumers;
    for (int c = 0; c < kConsumers; ++c) {
      consumers.emplace_back([&] {
        Context ctx;
        std::vector<Record*> held;  // dropped in runs, as a checker's batch
        auto dropHeld = [&] {
          for (Record* h : held) {
            if (!h->Whole(h->words[0])) ++bad;
            drop(h);
          }
          held.clear();
        };
        for (;;) {
          auto r = ch.Recv(ctx);
          if (!r) break;
          if (!(*r)->Whole((*r)->words[0])) ++bad;
          held.push_back(*r);
          if (held.size() == 50) dropHeld();
          ++seen;
        }
        dropHeld();
      });
    }
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        Context ctx;
        for (uint64_t i = 0; i < kEach; ++i) {
          const uint64_t v = (uint64_t(p) << 32) | i;
          Record* r = new (alloc.allocate(1)) Record(v);
          if (ch.Send(ctx, r)) {
            drop(r);
            ADD_FAILURE() << "send";
            return;
          }
        }
      });
    }
    for (auto& t : producers) t.join();
    ch.Close();
    for (auto& t : consumers) t.join();
    EXPECT_EQ(bad.load(), 0u) << "round " << round;
    EXPECT_EQ(seen.load(), kProducers * kEach) << "round " << round;
  }
  // Alive at once: the channel's, each consumer's run and the records in
  // flight; the threads' caches hold at most two batches each.
  const std::size_t made = Pool::Made() - before;
  EXPECT_LT(made, kProducers * kEach) << "the blocks of ended threads are not used again";
  EXPECT_GT(made, 0u);
}

// Blocks alive at one time are distinct, whichever thread took them and
// whichever gave them back.
TEST(BlockPool, LiveBlocksAreDistinct) {
  PoolAllocator<Record> alloc;
  std::vector<Record*> live;
  for (int i = 0; i < 500; ++i) live.push_back(alloc.allocate(1));
  std::thread([&] {
    for (std::size_t i = 0; i < live.size(); i += 2) alloc.deallocate(live[i], 1);
  }).join();
  std::vector<Record*> kept;
  for (std::size_t i = 1; i < live.size(); i += 2) kept.push_back(live[i]);
  for (int i = 0; i < 500; ++i) kept.push_back(alloc.allocate(1));
  const std::set<Record*> distinct(kept.begin(), kept.end());
  EXPECT_EQ(distinct.size(), kept.size());
  for (Record* r : kept) {
    std::memset(static_cast<void*>(r), 0xab, sizeof(Record));  // each is whole and writable
    alloc.deallocate(r, 1);
  }
  // Shared records live in one block of the pool with their counts.
  struct Shared : std::enable_shared_from_this<Shared> {
    Record r{7};
  };
  auto shared = std::allocate_shared<Shared>(PoolAllocator<Shared>());
  std::weak_ptr<Shared> weak = shared->shared_from_this();
  EXPECT_TRUE(shared->r.Whole(7));
  shared.reset();
  EXPECT_TRUE(weak.expired());
  // Arrays are not pooled.
  Record* many = alloc.allocate(3);
  std::memset(static_cast<void*>(many), 0, 3 * sizeof(Record));
  alloc.deallocate(many, 3);
}

}  // namespace
}  // namespace ferrow::sync
