// Pipes: the queues of object pairs between the stages of a sync run.
//
// A pipe is bounded by the backlog (a producer waits for room), tells a
// stats function its length and byte total after every change, and, with
// an --order-by ordering, hands out pairs in that order instead of first in,
// first out. In "mixed" mode part of a pool of takers takes from the small
// end and the rest from the large end.
//
//   auto p = newPipe("size,mixed", stats->SetTransferQueue, maxBacklog);
//   if (!p) return p.error();                 // a fatal error
//   (*p)->Put(ctx, pair);                      // false: ctx ended
//   while (auto pair = (*p)->GetMax(ctx, 100 * task / tasks)) ...
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/sync/adaptive_mutex.h"
#include "base/sync/channel.h"
#include "fs/types.h"

namespace ferrow::fs::sync {

// Whether the first pair comes before the second; it looks only at the
// sources.
using lessFn = std::function<bool(const fs::ObjectPair& a, const fs::ObjectPair& b)>;

// Told the number of held pairs and their byte total.
using StatsFn = std::function<void(int count, int64_t size)>;

// What an --order-by text asks for: the ordering (none for first in, first
// out) and the mixed split point in percent (-1: not mixed).
struct OrderBy {
  lessFn less;
  int fraction = -1;
};

// newLess parses an --order-by text: "" (no ordering), or a key ("name",
// "size", "modtime"), an optional direction ("asc", "ascending", "desc",
// "descending", "mixed") and, after "mixed", the split point in percent
// (default 50). Case does not matter.
Result<OrderBy> newLess(std::string_view orderBy);

class pipe {
 public:
  pipe(const pipe&) = delete;
  pipe& operator=(const pipe&) = delete;

  // Put adds the pair, then waits for room in the backlog. False, adding
  // nothing, when ctx has already ended; false when it ends while waiting
  // (the pair stays held).
  bool Put(const Context& ctx, fs::ObjectPair pair);

  // GetMax waits for a pair and takes it: with an ordering, the first in
  // order when the pipe is not mixed or fraction (the taker's, in percent)
  // is below the pipe's split point, else the last in order; without one,
  // the oldest. Nothing once the pipe is closed and empty, or ctx ended.
  std::optional<fs::ObjectPair> GetMax(const Context& ctx, int fraction);
  // Get takes the first in order (or the oldest).
  std::optional<fs::ObjectPair> Get(const Context& ctx) { return GetMax(ctx, -1); }

  // The number of held pairs and their byte total.
  std::pair<int, int64_t> Stats();

  // Close says that no more pairs will be put; held pairs are still handed
  // out. Called once, after every producer has finished.
  void Close();

  // The heap interface over the held pairs, used by the min-max heap.
  std::size_t Len() const { return heap_.size(); }
  bool Less(std::size_t i, std::size_t j) const { return less_(heap_[i], heap_[j]); }
  void Swap(std::size_t i, std::size_t j) { std::swap(heap_[i], heap_[j]); }
  void Push(fs::ObjectPair pair) { heap_.push_back(std::move(pair)); }
  fs::ObjectPair Pop();

 private:
  friend Result<std::unique_ptr<pipe>> newPipe(std::string_view orderBy, StatsFn stats, int64_t maxBacklog);
  pipe(OrderBy order, StatsFn stats, std::size_t backlog);

  // The bytes a held pair counts for: its source's size, unless the
  // destination is the very same object (a source deleted after a move).
  static int64_t QueuedSize(const fs::ObjectPair& pair);
  int HeldLocked() const;

  ferrow::sync::AdaptiveMutex mu_;
  // One token per pair that may be taken; its capacity is the backlog.
  ferrow::sync::Channel<std::monostate> c_;
  std::deque<fs::ObjectPair> queue_;  // without an ordering
  std::vector<fs::ObjectPair> heap_;  // with one: a min-max heap
  bool closed_ = false;
  int64_t totalSize_ = 0;
  StatsFn stats_;
  lessFn less_;
  int fraction_ = -1;
};

// newPipe makes a pipe for an --order-by text, a stats function and a
// backlog (below 0: unbounded). A bad order text is a fatal error.
Result<std::unique_ptr<pipe>> newPipe(std::string_view orderBy, StatsFn stats, int64_t maxBacklog);

}  // namespace ferrow::fs::sync
