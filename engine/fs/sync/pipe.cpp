/*
 * Queues object pairs between producer and taker threads under one mutex, and parses the text that
 * decides the order in which they leave. A pair is held as soon as it is put, but counts in
 * admitted_ once the backlog has room for it, so held pairs can outnumber the backlog. Takers
 * claim from admitted_, pull a pair from the heap when there is an ordering or else from the
 * deque, then report and wake others through TookLocked. Methods whose names end in Locked expect
 * the caller to hold mu_.
 */
#include "fs/sync/pipe.h"

#include <algorithm>
#include <limits>
#include <string>

#include "base/strconv/strconv.h"
#include "base/strfmt/strings.h"
#include "base/strfmt/utf8.h"
#include "fs/fserrors/fserrors.h"
#include "fs/sync/minmaxheap.h"

namespace ferrow::fs::sync {

Result<OrderBy> newLess(std::string_view orderBy) {
  OrderBy out;
  if (orderBy.empty()) return out;
  // The parts are views into this string, so it has to outlive them. Errors that quote a part
  // therefore show it in lower case.
  const std::string lowered = utf8::ToLower(orderBy);
  const std::vector<std::string_view> parts = strfmt::Split(lowered, ",");

  const std::string_view key = parts[0];
  if (key == "name") {
    out.less = [](const fs::ObjectPair& a, const fs::ObjectPair& b) { return a.Src->Remote() < b.Src->Remote(); };
  } else if (key == "size") {
    out.less = [](const fs::ObjectPair& a, const fs::ObjectPair& b) { return a.Src->Size() < b.Src->Size(); };
  } else if (key == "modtime") {
    out.less = [](const fs::ObjectPair& a, const fs::ObjectPair& b) {
      // Orderings are asked outside any call, so with a context that never
      // ends.
      const Context background;
      return a.Src->ModTime(background).Before(b.Src->ModTime(background));
    };
  } else {
    return Unexpected(errors::New("unknown --order-by comparison %q", key));
  }

  if (parts.size() >= 2) {
    const std::string_view direction = parts[1];
    if (direction == "asc" || direction == "ascending") {
    } else if (direction == "desc" || direction == "descending") {
      // Negating asc makes equal pairs come before each other, so this is not a strict ordering;
      // the min-max heap accepts that, while std::sort would not.
      out.less = [asc = std::move(out.less)](const fs::ObjectPair& a, const fs::ObjectPair& b) { return !asc(a, b); };
    } else if (direction == "mixed") {
      out.fraction = 50;
      if (parts.size() >= 3) {
        auto value = strconv::ParseInt(parts[2]);
        if (!value || *value < std::numeric_limits<int>::min() || *value > std::numeric_limits<int>::max()) {
          return Unexpected(errors::New("bad mixed fraction --order-by %q", parts[2]));
        }
        out.fraction = static_cast<int>(*value);
      }
    } else {
      return Unexpected(errors::New("unknown --order-by sort direction %q", direction));
    }
  }
  // A split point below 0 is refused here: "size,mixed,-5" has three parts and a negative
  // fraction, which allows two. This keeps negative values free to mean not mixed, and also
  // rejects "size,asc,10".
  if ((out.fraction >= 0 && parts.size() > 3) || (out.fraction < 0 && parts.size() > 2)) {
    return Unexpected(errors::New("bad --order-by string %q", orderBy));
  }
  return out;
}

pipe::pipe(OrderBy order, StatsFn stats, std::size_t backlog)
    // A backlog of none still lets one pair through at a time.
    : backlog_(std::max<std::size_t>(backlog, 1)), stats_(std::move(stats)), less_(std::move(order.less)), fraction_(order.fraction) {
  if (less_) minmaxheap::Init(*this);
}

Result<std::unique_ptr<pipe>> newPipe(std::string_view orderBy, StatsFn stats, int64_t maxBacklog) {
  auto order = newLess(orderBy);
  if (!order) return Unexpected(fserrors::FatalError(order.error()));
  const std::size_t backlog =
      maxBacklog < 0 ? static_cast<std::size_t>(std::numeric_limits<int64_t>::max()) : static_cast<std::size_t>(maxBacklog);
  // The constructor is private and open to this friend, so std::make_unique could not call it.
  return std::unique_ptr<pipe>(new pipe(std::move(*order), std::move(stats), backlog));
}

// Asked once when a pair is held and again when it is taken, so the total balances as long as the
// source reports the same size both times. A negative size counts as 0.
int64_t pipe::QueuedSize(const fs::ObjectPair& pair) {
  if (!pair.Src || pair.Src == pair.Dst) return 0;
  const int64_t size = pair.Src->Size();
  return size > 0 ? size : 0;
}

// Includes pairs whose producers still wait for room: with a backlog of 1, two puts make 2.
int pipe::HeldLocked() const { return static_cast<int>(less_ ? heap_.size() : queue_.size()); }

// Gives the last slot, not the first in order; the min-max heap swaps the wanted pair there
// beforehand.
fs::ObjectPair pipe::Pop() {
  fs::ObjectPair pair = std::move(heap_.back());
  heap_.pop_back();
  return pair;
}

template <class Pred>
bool pipe::WaitLocked(std::unique_lock<std::mutex>& lock, const Context& ctx, std::condition_variable_any& cv,
                      int& waiters, Pred pred) {
  // A condition that already holds wins over an ended context, and the caller is never counted as
  // a waiter.
  if (pred()) return true;
  // The count changes under the lock that the wait releases, so a thread that changes the state
  // afterwards sees this waiter and notifies it.
  ++waiters;
  const bool ok = cv.wait(lock, ctx.StopToken(), pred);
  --waiters;
  return ok;
}

void pipe::HoldLocked(fs::ObjectPair pair, std::size_t folder) {
  // The size has to be read before the pair is moved away below.
  totalSize_ += QueuedSize(pair);
  if (less_) {
    minmaxheap::Push(*this, std::move(pair));
  } else {
    queue_.push_back(std::move(pair));
    if (spread_) folders_.push_back(folder);
  }
}

std::size_t pipe::FolderKey(const fs::ObjectPair& pair) {
  if (!pair.Src) return 1;
  const std::string remote = pair.Src->Remote();
  const std::size_t slash = remote.rfind('/');
  // Cuts a view of the local string; remote.substr would make a temporary and leave the view
  // dangling. "a/1" gives "a", and a remote without a slash gives the empty folder.
  const std::string_view folder = slash == std::string::npos ? std::string_view() : std::string_view(remote).substr(0, slash);
  // Setting the lowest bit keeps the key from being 0, the mark of a taker with no folder yet.
  // Folders whose keys collide are treated as one, which affects the spreading but loses no pair.
  return std::hash<std::string_view>{}(folder) | 1;
}

void pipe::SpreadFolders() {
  std::lock_guard lock(mu_);
  // Stays off if pairs are already queued, because folders_ would have no keys for them.
  spread_ = !less_ && queue_.empty();
}

fs::ObjectPair pipe::TakeLocked(int fraction) {
  fs::ObjectPair pair;
  if (less_) {
    // With a split point of 50, takers of fraction 0 and 25 get the first in order, those of 50
    // and 75 the last. Get passes -1, which is below every valid split point.
    if (fraction_ < 0 || fraction < fraction_) {
      pair = minmaxheap::PopMin(*this);
    } else {
      pair = minmaxheap::PopMax(*this);
    }
  } else {
    pair = std::move(queue_.front());
    queue_.pop_front();
    if (spread_) folders_.pop_front();
  }
  totalSize_ -= QueuedSize(pair);
  if (totalSize_ < 0) totalSize_ = 0;
  return pair;
}

bool pipe::Put(const Context& ctx, fs::ObjectPair pair) {
  if (ctx.Done()) return false;
  const std::size_t folder = spread_ ? FolderKey(pair) : 0;
  std::unique_lock lock(mu_);
  HoldLocked(std::move(pair), folder);
  // Runs with mu_ held, so the stats function must not call back into a method that locks this
  // pipe.
  if (stats_) stats_(HeldLocked(), totalSize_);
  return AdmitLocked(lock, ctx, 1);
}

bool pipe::PutBatch(const Context& ctx, std::vector<fs::ObjectPair>& pairs) {
  if (ctx.Done()) return false;
  if (pairs.empty()) return true;
  // The folders are worked out before the lock: a remote is a text made
  // on each call.
  std::vector<std::size_t> folders;
  if (spread_) {
    folders.reserve(pairs.size());
    for (const auto& pair : pairs) folders.push_back(FolderKey(pair));
  }
  std::unique_lock lock(mu_);
  const std::size_t waiting = pairs.size();
  for (std::size_t i = 0; i < pairs.size(); ++i) HoldLocked(std::move(pairs[i]), spread_ ? folders[i] : 0);
  pairs.clear();
  if (stats_) stats_(HeldLocked(), totalSize_);
  return AdmitLocked(lock, ctx, waiting);
}

bool pipe::AdmitLocked(std::unique_lock<std::mutex>& lock, const Context& ctx, std::size_t waiting) {
  // The pairs are held before the wait, so an ordered pipe chooses among
  // the pairs of waiting producers too.
  while (waiting > 0) {
    // For a batch of 3 and a backlog of 2, the first round admits 2 and the second waits here
    // until a taker has claimed one.
    if (!WaitLocked(lock, ctx, room_, roomWaiters_, [&] { return closed_ || admitted_ < backlog_; })) return false;
    if (closed_) return false;
    // Cannot wrap around: the wait has just established that admitted_ is below backlog_.
    const std::size_t in = std::min(waiting, backlog_ - admitted_);
    admitted_ += in;
    waiting -= in;
    // One taker is woken; it wakes another if it leaves pairs behind.
    if (readyWaiters_ > 0) ready_.notify_one();
  }
  return true;
}

std::optional<fs::ObjectPair> pipe::GetMax(const Context& ctx, int fraction) {
  return GetOne(ctx, fraction, std::nullopt);
}

std::optional<fs::ObjectPair> pipe::GetOne(const Context& ctx, int fraction, std::optional<std::size_t> taker) {
  if (ctx.Done()) return std::nullopt;
  std::unique_lock lock(mu_);
  if (!TakeAdmittedLocked(lock, ctx, 1)) return std::nullopt;
  std::optional<fs::ObjectPair> pair(taker ? TakeSpreadLocked(*taker) : TakeLocked(fraction));
  TookLocked(1);
  return pair;
}

bool pipe::GetBatch(const Context& ctx, int fraction, std::size_t limit, std::vector<fs::ObjectPair>& out) {
  out.clear();
  if (ctx.Done()) return false;
  std::unique_lock lock(mu_);
  // Claims the whole batch at once, and the lock is kept until the last pair is out, so no other
  // taker gets in between. A limit of 0 counts as 1.
  const std::size_t n = TakeAdmittedLocked(lock, ctx, std::max<std::size_t>(limit, 1));
  if (n == 0) return false;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(TakeLocked(fraction));
  TookLocked(n);
  return true;
}

std::size_t pipe::TakeAdmittedLocked(std::unique_lock<std::mutex>& lock, const Context& ctx, std::size_t limit) {
  // Admitted pairs are still handed out after the close; 0 comes back once none are left.
  if (!WaitLocked(lock, ctx, ready_, readyWaiters_, [&] { return admitted_ > 0 || closed_; })) return 0;
  const std::size_t n = std::min(admitted_, limit);
  admitted_ -= n;
  return n;
}

void pipe::TookLocked(std::size_t n) {
  if (stats_) stats_(HeldLocked(), totalSize_);
  // One freed place can serve one producer, while several may let several go on.
  if (roomWaiters_ > 0) n == 1 ? room_.notify_one() : room_.notify_all();
  if (admitted_ > 0 && readyWaiters_ > 0) ready_.notify_one();
  // While a turn is out and the pipe is over half full, nobody waiting
  // for one can go on: the waiters sleep on.
  if (turnWaiters_ > 0 && (TurnFreeLocked() || TurnOpenLocked())) turn_.notify_all();
}

pipe::Turn pipe::WaitTurn(const Context& ctx) {
  if (ctx.Done()) return Turn::Ended;
  std::unique_lock lock(mu_);
  if (!WaitLocked(lock, ctx, turn_, turnWaiters_, [&] { return closed_ || TurnFreeLocked() || TurnOpenLocked(); })) {
    return Turn::Ended;
  }
  if (closed_) return Turn::Ended;
  if (TurnFreeLocked()) {
    // Each free turn out reserves largestTurn_ pairs. With a backlog of 16, an empty pipe and a
    // largest turn of 4, the first producer sees 4, below 8, and goes free; the second sees 8 and
    // has to take the single turn.
    freeTurns_++;
    return Turn::Free;
  }
  turnTaken_ = true;
  return Turn::Taken;
}

void pipe::EndTurn(Turn turn, std::size_t pairs) {
  if (turn == Turn::Ended) return;
  std::lock_guard lock(mu_);
  if (turn == Turn::Taken) {
    turnTaken_ = false;
  } else if (freeTurns_ > 0) {
    freeTurns_--;
  }
  // Never shrinks. TurnOpenLocked caps it at half the backlog, so even a turn of 100 pairs against
  // a backlog of 16 leaves later turns obtainable.
  largestTurn_ = std::max(largestTurn_, pairs);
  if (turnWaiters_ > 0) turn_.notify_all();
}

// How far back GetSpread looks for a pair of a folder no other taker is in.
constexpr std::size_t kSpreadWindow = 1024;

fs::ObjectPair pipe::TakeSpreadLocked(std::size_t taker) {
  if (takerFolders_.size() <= taker) takerFolders_.resize(taker + 1, 0);
  const std::size_t window = std::min({admitted_, queue_.size(), kSpreadWindow});
  // Remains the oldest pair if the loop finds no folder free of other takers.
  std::size_t pick = 0;
  std::size_t last = 0;  // the key looked at last: a folder's pairs come in runs
  for (std::size_t i = 0; i < window; ++i) {
    const std::size_t key = folders_[i];
    if (key == last) continue;
    last = key;
    bool taken = false;
    // The taker's own last folder does not count as taken, so a lone taker goes strictly from the
    // oldest on.
    for (std::size_t t = 0; t < takerFolders_.size() && !taken; ++t) taken = t != taker && takerFolders_[t] == key;
    if (!taken) {
      pick = i;
      break;
    }
  }
  fs::ObjectPair pair = std::move(queue_[pick]);
  takerFolders_[taker] = folders_[pick];
  // Both deques lose the same position, which keeps each key beside its pair. Since the pick is
  // the earliest pair of its key, a folder's order survives.
  queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(pick));
  folders_.erase(folders_.begin() + static_cast<std::ptrdiff_t>(pick));
  totalSize_ -= QueuedSize(pair);
  if (totalSize_ < 0) totalSize_ = 0;
  return pair;
}

std::optional<fs::ObjectPair> pipe::GetSpread(const Context& ctx, int fraction, std::size_t taker) {
  return GetOne(ctx, fraction, spread_ ? std::optional<std::size_t>(taker) : std::nullopt);
}

std::pair<int, int64_t> pipe::Stats() {
  std::lock_guard lock(mu_);
  return {HeldLocked(), totalSize_};
}

void pipe::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  // Every waiter has to wake to see closed_: takers finish what is admitted, while producers
  // waiting for room or a turn give up.
  ready_.notify_all();
  room_.notify_all();
  turn_.notify_all();
}

}  // namespace ferrow::fs::sync
