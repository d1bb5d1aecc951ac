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
//
// Pairs may go in and out in batches too (PutBatch, GetBatch): a batch is
// one hand-over, so a taker that sleeps is woken once for it rather than
// once for each pair.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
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
  // PutBatch adds the pairs (emptying pairs) as one hand-over, then waits
  // for room for each in the backlog, as Put does; false as Put gives it.
  bool PutBatch(const Context& ctx, std::vector<fs::ObjectPair>& pairs);

  // GetMax waits for a pair and takes it: with an ordering, the first in
  // order when the pipe is not mixed or fraction (the taker's, in percent)
  // is below the pipe's split point, else the last in order; without one,
  // the oldest. Nothing once the pipe is closed and empty, or ctx ended.
  std::optional<fs::ObjectPair> GetMax(const Context& ctx, int fraction);
  // Get takes the first in order (or the oldest).
  std::optional<fs::ObjectPair> Get(const Context& ctx) { return GetMax(ctx, -1); }
  // GetBatch waits for a pair, then takes, as GetMax would one after the
  // other, as many as are there, up to limit (at least 1), into out (which
  // it empties first). False, taking nothing, when GetMax would give
  // nothing. A taker that leaves pairs behind wakes another.
  bool GetBatch(const Context& ctx, int fraction, std::size_t limit, std::vector<fs::ObjectPair>& out);

  // A producer about to make pairs that it will put (as a march lists a
  // folder) waits for its turn first, so that pairs made and not yet put
  // stay within about one producer's worth when the takers are the slower
  // side. The most pairs one turn has put so far stands for what the next
  // will: while the pipe with that much for each free turn out and for
  // this one is under half full, producers go on at once (Turn::Free);
  // above that, one at a time, each once the backlog has room for that
  // much, or for half of it (Turn::Taken). Turn::Ended when ctx ended or
  // the pipe closed first. Each turn but an ended one is given back by
  // EndTurn, with the number of pairs put during it.
  enum class Turn { Free, Taken, Ended };
  Turn WaitTurn(const Context& ctx);
  void EndTurn(Turn turn, std::size_t pairs);

  // SpreadFolders makes GetSpread spread its takers over folders; only a
  // pipe without an ordering does. Called before the pipe is used.
  void SpreadFolders();
  // GetSpread is GetMax for taker (0, 1, ... one number per taker). When
  // spreading, among the oldest pairs it takes the oldest whose source
  // folder is not the one another taker took its last pair from, so that
  // takers writing files wait less on each other's folder; the oldest when
  // each is. The pairs of one folder still go out in the order they came.
  std::optional<fs::ObjectPair> GetSpread(const Context& ctx, int fraction, std::size_t taker);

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
  // Holds pair, of the folder key folder when spreading; mu_ is held.
  void HoldLocked(fs::ObjectPair pair, std::size_t folder);
  // Takes the next pair for a taker of fraction; mu_ is held.
  fs::ObjectPair TakeLocked(int fraction);
  // Lets waiting held pairs in as the backlog has room, waiting for it:
  // false when ctx ended or the pipe closed first; mu_ is held.
  bool AdmitLocked(std::unique_lock<std::mutex>& lock, const Context& ctx, std::size_t waiting);
  // Waits for admitted pairs and claims up to limit of them: how many, 0
  // when the pipe is closed and empty or ctx ended; mu_ is held.
  std::size_t TakeAdmittedLocked(std::unique_lock<std::mutex>& lock, const Context& ctx, std::size_t limit);
  // Tells the stats and wakes the waiters after n pairs were taken; mu_ is
  // held.
  void TookLocked(std::size_t n);
  // Whether a producer may go on without a turn, or take the free turn;
  // mu_ is held.
  bool TurnFreeLocked() const {
    return static_cast<std::size_t>(HeldLocked()) + (freeTurns_ + 1) * largestTurn_ < backlog_ / 2;
  }
  bool TurnOpenLocked() const {
    return !turnTaken_ && static_cast<std::size_t>(HeldLocked()) + std::min(largestTurn_, backlog_ / 2) < backlog_;
  }
  // Takes the pair GetSpread gives taker; mu_ is held, one is admitted.
  fs::ObjectPair TakeSpreadLocked(std::size_t taker);
  // Waits for a pair and takes it, for a taker of fraction, or for the
  // spreading taker when one is given.
  std::optional<fs::ObjectPair> GetOne(const Context& ctx, int fraction, std::optional<std::size_t> taker);
  // The key of the folder of pair's source (never 0).
  static std::size_t FolderKey(const fs::ObjectPair& pair);
  // Waits on cv while pred is false: false when ctx ended first. Counts
  // the waiters, so that a change wakes only a side that waits.
  template <class Pred>
  bool WaitLocked(std::unique_lock<std::mutex>& lock, const Context& ctx, std::condition_variable_any& cv,
                  int& waiters, Pred pred);

  std::mutex mu_;
  std::condition_variable_any ready_;  // takers: a pair let in, or the close
  std::condition_variable_any room_;   // producers: room in the backlog, or the close
  std::condition_variable_any turn_;   // producers before they make pairs: a turn, room, or the close
  int readyWaiters_ = 0;
  int roomWaiters_ = 0;
  int turnWaiters_ = 0;
  bool turnTaken_ = false;
  std::size_t freeTurns_ = 0;    // free turns out
  std::size_t largestTurn_ = 0;  // the most pairs a turn given back had put
  // Held pairs that takers may take: a pair is let in once there is room
  // for it in the backlog, after it is held.
  std::size_t admitted_ = 0;
  const std::size_t backlog_;
  std::deque<fs::ObjectPair> queue_;  // without an ordering
  std::vector<fs::ObjectPair> heap_;  // with one: a min-max heap
  bool spread_ = false;
  std::deque<std::size_t> folders_;        // when spreading: queue_'s folder keys
  std::vector<std::size_t> takerFolders_;  // each taker's last folder key (0: none yet)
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
