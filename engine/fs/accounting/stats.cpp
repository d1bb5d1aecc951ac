// The counters, totals, transfer time and speed of a stats group.
#include "fs/accounting/stats.h"

#include <algorithm>

#include "fs/fserrors/fserrors.h"

namespace ferrow::fs::accounting {

const Error errMaxDeleteReached = fserrors::FatalError(errors::Sentinel("--max-delete threshold reached"));
const Error errMaxDeleteSizeReached = fserrors::FatalError(errors::Sentinel("--max-delete-size threshold reached"));

StatsInfo::StatsInfo(const Context& ctx)
    : ctx_(ctx),
      ci_(GetConfig(ctx)),
      checking_(static_cast<std::size_t>(std::max(ci_->Checkers, 1)), "checking"),
      transferring_(static_cast<std::size_t>(std::max(ci_->Transfers, 1)), "transferring"),
      startTime_(ctx.Clock().Now()) {}

StatsInfoPtr StatsInfo::NewStats(const Context& ctx) { return StatsInfoPtr(new StatsInfo(ctx)); }

StatsInfo::~StatsInfo() {
  if (average_.ticker) average_.ticker->Stop();
  // Records still waiting to be placed hold themselves only.
  letGo gone;
  placeWaitingLocked(gone);
}

// ---- Counters ----

void StatsInfo::Bytes(int64_t n) {
  {
    std::lock_guard lock(average_.mu);
    average_.lpBytes += n;
  }
  bytes_ += n;
}

void StatsInfo::BytesNoNetwork(int64_t n) { bytes_ += n; }

int64_t StatsInfo::GetBytes() { return bytes_; }

int64_t StatsInfo::GetBytesWithPending() {
  recordsLock lock(*this);
  int64_t pending = 0;
  for (const TransferPtr& tr : startedTransfers_) {
    std::lock_guard lock2(tr->mu_);
    if (!tr->acc_) continue;
    auto [bytes, size] = tr->acc_->progress();
    if (bytes < size) pending += size - bytes;
  }
  return bytes_ + pending;
}

void StatsInfo::Errors(int64_t n) {
  std::unique_lock lock(mu_);
  errors_ += n;
}

#define FERROW_STATS_GET(Name, field) \
  int64_t StatsInfo::Name() {         \
    std::shared_lock lock(mu_);       \
    return field;                     \
  }
FERROW_STATS_GET(GetErrors, errors_)
FERROW_STATS_GET(GetDeletes, deletes_)
#undef FERROW_STATS_GET

int64_t StatsInfo::GetChecks() { return checks_; }

int64_t StatsInfo::GetTransfers() { return transfers_; }

Error StatsInfo::GetLastError() {
  std::shared_lock lock(mu_);
  return lastError_;
}

bool StatsInfo::Errored() {
  std::shared_lock lock(mu_);
  return errors_ != 0;
}

void StatsInfo::FatalError() {
  std::unique_lock lock(mu_);
  fatalError_ = true;
}

void StatsInfo::RetryError() {
  std::unique_lock lock(mu_);
  retryError_ = true;
}

bool StatsInfo::HadFatalError() {
  std::shared_lock lock(mu_);
  return fatalError_;
}

bool StatsInfo::HadRetryError() {
  std::shared_lock lock(mu_);
  return retryError_;
}

time::Time StatsInfo::RetryAfter() {
  std::shared_lock lock(mu_);
  return retryAfter_;
}

Error StatsInfo::Error(ferrow::Error err) {
  if (!err) return nullptr;
  if (fserrors::IsCounted(err)) return err;
  std::unique_lock lock(mu_);
  ++errors_;
  lastError_ = err;
  ferrow::Error wrapped = fserrors::FsError(err);
  fserrors::Count(wrapped);
  if (fserrors::IsFatalError(err)) {
    fatalError_ = true;
  } else if (fserrors::IsRetryAfterError(err)) {
    retryError_ = true;
    time::Time t = fserrors::RetryAfterErrorTime(err);
    if (retryAfter_.IsZero() || t.After(retryAfter_)) retryAfter_ = t;
  } else if (!fserrors::IsNoRetryError(err)) {
    retryError_ = true;
  }
  return wrapped;
}

Error StatsInfo::DeleteFile(const Context& ctx, int64_t size) {
  ConfigInfoPtr ci = GetConfig(ctx);
  if (size < 0) size = 0;
  std::unique_lock lock(mu_);
  if (ci->MaxDelete >= 0 && limitDeletes_ + 1 > ci->MaxDelete) return errMaxDeleteReached;
  if (ci->MaxDeleteSize.Int64() >= 0 && limitDeletesSize_ + size > ci->MaxDeleteSize.Int64()) {
    return errMaxDeleteSizeReached;
  }
  ++deletes_;
  deletesSize_ += size;
  ++limitDeletes_;
  limitDeletesSize_ += size;
  return nullptr;
}

int64_t StatsInfo::DeletedDirs(int64_t n) {
  std::unique_lock lock(mu_);
  return deletedDirs_ += n;
}

int64_t StatsInfo::Renames(int64_t n) {
  std::unique_lock lock(mu_);
  return renames_ += n;
}

int64_t StatsInfo::Listed(int64_t n) { return listed_ += n; }

void StatsInfo::AddServerSideCopy(int64_t n) {
  std::unique_lock lock(mu_);
  ++serverSideCopies_;
  serverSideCopyBytes_ += n;
}

void StatsInfo::AddServerSideMove(int64_t n) {
  std::unique_lock lock(mu_);
  ++serverSideMoves_;
  serverSideMoveBytes_ += n;
}

void StatsInfo::SetCheckQueue(int n, int64_t size) {
  checkQueue_ = n;
  checkQueueSize_ = size;
}

void StatsInfo::SetTransferQueue(int n, int64_t size) {
  transferQueue_ = n;
  transferQueueSize_ = size;
}

void StatsInfo::SetRenameQueue(int n, int64_t size) {
  renameQueue_ = n;
  renameQueueSize_ = size;
}

time::Time StatsInfo::StartTime() {
  std::shared_lock lock(mu_);
  return startTime_;
}

// ---- Records ----

TransferPtr StatsInfo::NewCheckingTransfer(const DirEntry& entry, std::string what) {
  TransferPtr tr = Transfer::newTransferRemoteSize(shared_from_this(), entry.Remote(), entry.Size(), true,
                                                   std::move(what), nullptr, nullptr);
  checking_.add(tr);
  return tr;
}

void StatsInfo::DoneChecking(const std::string& remote) {
  checking_.del(remote);
  ++checks_;
}

TransferPtr StatsInfo::newTransfer(std::string remote, int64_t size, InfoPtr srcFs, InfoPtr dstFs) {
  TransferPtr tr =
      Transfer::newTransferRemoteSize(shared_from_this(), std::move(remote), size, false, "", std::move(srcFs), std::move(dstFs));
  transferring_.add(tr);
  startAverageLoop();
  return tr;
}

TransferPtr StatsInfo::NewTransfer(const DirEntry& entry, InfoPtr dstFs) {
  InfoPtr srcFs;
  if (dynamic_cast<const ObjectInfo*>(&entry) != nullptr) {
    InfoPtr owner = entry.Fs();
    if (std::dynamic_pointer_cast<Fs>(owner)) srcFs = owner;
  }
  return newTransfer(entry.Remote(), entry.Size(), std::move(srcFs), std::move(dstFs));
}

TransferPtr StatsInfo::NewTransferRemoteSize(std::string remote, int64_t size, InfoPtr srcFs, InfoPtr dstFs) {
  return newTransfer(std::move(remote), size, std::move(srcFs), std::move(dstFs));
}

void StatsInfo::DoneTransferring(const std::string& remote, bool ok) {
  const bool existed = transferring_.del(remote);
  if (ok && existed) ++transfers_;
  if (transferring_.empty() && checking_.empty()) {
    std::unique_lock lock(mu_);
    _stopAverageLoop();
  }
}

void StatsInfo::AddTransfer(const TransferPtr& tr) {
  recordsLock lock(*this);
  if (!startedTransfers_.empty() && tr->StartedAt().Before(startedTransfers_.back()->StartedAt())) {
    startsInOrder_ = false;
  }
  startedTransfers_.push_back(tr);
  startedCount_.store(startedTransfers_.size(), std::memory_order_relaxed);
}

TransferPtr StatsInfo::addStartedLocked(TransferPtr tr) {
  const time::Time start = tr->startedAt_;
  if (!startedTransfers_.empty() && start.Before(startedTransfers_.back()->startedAt_)) {
    startsInOrder_ = false;  // the clock went back
  }
  startedTransfers_.push_back(std::move(tr));
  // A record that ends lets the oldest finished one go; letting one go
  // here too, as it is placed, leaves the records that end with nothing
  // to do while a run keeps its list full. The count is stored once the
  // list is pruned, so that records ending meanwhile see nothing to let go.
  TransferPtr gone = pruneTransfersLocked(start);
  startedCount_.store(startedTransfers_.size(), std::memory_order_relaxed);
  return gone;
}

// ---- Placing started records ----
//
// Every checker starts a record per file: it pushes the record onto
// waiting_ and goes on, and the thread that holds recordsMu_ places it.
// A start takes its time between reading waiting_ and its push, and every
// push and placing changes the count in waiting_, so a push succeeds only
// with a time taken after the last placing: the records come out in the
// order of their starts, and no record placed later started before one
// already placed, as when the start was taken under the lock.

namespace {
constexpr int kWaitingCountShift = 48;
constexpr uint64_t kWaitingPointerMask = (uint64_t{1} << kWaitingCountShift) - 1;
static_assert(sizeof(void*) == sizeof(uint64_t));

Transfer* waitingHead(uint64_t v) { return reinterpret_cast<Transfer*>(v & kWaitingPointerMask); }
uint64_t waitingWord(Transfer* head, uint64_t previous) {
  const uint64_t count = (previous >> kWaitingCountShift) + 1;
  return reinterpret_cast<uint64_t>(head) | (count << kWaitingCountShift);
}
}  // namespace

void StatsInfo::letGo::add(TransferPtr tr) {
  if (!tr) return;
  if (n_ < few_.size()) {
    few_[n_++] = std::move(tr);
  } else {
    more_.push_back(std::move(tr));
  }
}

StatsInfo::recordsLock::recordsLock(StatsInfo& s) : s_(s) {
  s_.recordsMu_.lock();
  s_.placeWaitingLocked(gone);
}

StatsInfo::recordsLock::~recordsLock() {
  s_.recordsMu_.unlock();
  gone = letGo();
  s_.placeWaiting();
}

void StatsInfo::startRecord(const TransferPtr& tr) {
  Transfer* raw = tr.get();
  if ((reinterpret_cast<uint64_t>(raw) & ~kWaitingPointerMask) != 0) {
    // An address beyond what the word holds: placed under the lock.
    recordsLock lock(*this);
    raw->startedAt_ = now();
    lock.gone.add(addStartedLocked(tr));
    return;
  }
  raw->pendingSelf_ = tr;
  uint64_t head = waiting_.load(std::memory_order_acquire);
  for (;;) {
    raw->startedAt_ = now();
    raw->pendingNext_ = waitingHead(head);
    if (waiting_.compare_exchange_weak(head, waitingWord(raw, head), std::memory_order_acq_rel,
                                       std::memory_order_acquire)) {
      break;
    }
  }
  placeWaiting();
}

void StatsInfo::placeWaiting() {
  for (;;) {
    // Pairs with the fence of a holder that lets the lock go: either this
    // thread sees the lock free, or the holder sees the record pushed.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (waitingHead(waiting_.load(std::memory_order_relaxed)) == nullptr) return;
    if (!recordsMu_.try_lock()) return;
    letGo gone;
    placeWaitingLocked(gone);
    recordsMu_.unlock();
  }
}

void StatsInfo::placeWaitingLocked(letGo& gone) {
  uint64_t head = waiting_.load(std::memory_order_acquire);
  do {
    if (waitingHead(head) == nullptr) return;
  } while (!waiting_.compare_exchange_weak(head, waitingWord(nullptr, head), std::memory_order_acq_rel,
                                           std::memory_order_acquire));
  // The last started first: turned round into the order of the starts.
  Transfer* first = nullptr;
  for (Transfer* p = waitingHead(head); p != nullptr;) {
    Transfer* next = std::exchange(p->pendingNext_, first);
    first = p;
    p = next;
  }
  for (Transfer* p = first; p != nullptr;) {
    Transfer* next = std::exchange(p->pendingNext_, nullptr);
    gone.add(addStartedLocked(std::move(p->pendingSelf_)));
    p = next;
  }
}

void StatsInfo::RemoveTransfer(const TransferPtr& tr) {
  recordsLock lock(*this);
  auto it = std::find(startedTransfers_.begin(), startedTransfers_.end(), tr);
  if (it != startedTransfers_.end()) {
    _removeTransfer(tr, static_cast<std::size_t>(it - startedTransfers_.begin()), now());
  }
}

std::size_t StatsInfo::keptTransfers() const {
  return static_cast<std::size_t>(completedTransfersKept + std::max(ci_->Transfers, 0));
}

void StatsInfo::PruneTransfers() {
  recordsLock lock(*this);
  lock.gone.add(pruneTransfersLocked(now()));
}

void StatsInfo::doneRecord(const Transfer& tr, bool ok) {
  // What DoneChecking or DoneTransferring and then PruneTransfers do: the
  // counts without a lock, the records under theirs alone.
  if (tr.checking_) {
    checking_.del(tr.remote_);
    ++checks_;
  } else {
    const bool existed = transferring_.del(tr.remote_);
    const bool idle = transferring_.empty() && checking_.empty();
    if (ok && existed) ++transfers_;
    if (idle) {
      std::unique_lock lock(mu_);
      _stopAverageLoop();
    }
  }
  // Records are let go as they are added, too: most often none is held
  // beyond those kept, and the lock is not needed.
  if (startedCount_.load(std::memory_order_relaxed) <= keptTransfers()) return;
  recordsLock lock(*this);
  lock.gone.add(pruneTransfersLocked(now()));
}

TransferPtr StatsInfo::pruneTransfersLocked(const time::Time& t) {
  if (startedTransfers_.size() <= keptTransfers()) return nullptr;
  for (std::size_t i = 0; i < startedTransfers_.size(); ++i) {
    if (startedTransfers_[i]->IsDone()) {
      TransferPtr tr = startedTransfers_[i];
      _removeTransfer(tr, i, t);
      return tr;
    }
  }
  return nullptr;
}

std::vector<TransferSnapshot> StatsInfo::Transferred() {
  recordsLock lock(*this);
  std::vector<TransferSnapshot> out;
  for (const TransferPtr& tr : startedTransfers_) {
    if (tr->IsDone()) out.push_back(tr->Snapshot());
  }
  return out;
}

// ---- Transfer time ----

namespace {
// Sorts the ranges and joins those that overlap or touch, in place.
void mergeInPlace(timeRanges& ranges) {
  std::sort(ranges.begin(), ranges.end(), [](const timeRange& a, const timeRange& b) { return a.start.Before(b.start); });
  std::size_t n = 0;
  for (const timeRange& r : ranges) {
    if (n > 0 && !r.start.After(ranges[n - 1].end)) {
      if (r.end.After(ranges[n - 1].end)) ranges[n - 1].end = r.end;
    } else {
      ranges[n++] = r;
    }
  }
  ranges.resize(n);
}
}  // namespace

timeRanges merged(timeRanges ranges) {
  mergeInPlace(ranges);
  return ranges;
}

namespace {
timeRange rangeOf(Transfer& tr, const time::Time& now) {
  auto [start, end] = tr.TimeRange();
  return {start, end.IsZero() ? now : end};
}
}  // namespace

time::Duration StatsInfo::_totalDuration() {
  const time::Time t = now();
  recordsLock lock(*this);
  timeRanges ranges = oldTimeRanges_;
  for (const TransferPtr& tr : startedTransfers_) ranges.push_back(rangeOf(*tr, t));
  time::Duration total = oldDuration_;
  for (const timeRange& r : merged(std::move(ranges))) total += r.end.Sub(r.start);
  return total;
}

namespace {
// Adds r to ranges, which are sorted and joined: the same as adding it and
// merging all again, without sorting the whole list.
void mergeOneInto(timeRanges& ranges, const timeRange& r) {
  auto it = std::upper_bound(ranges.begin(), ranges.end(), r.start,
                             [](const time::Time& start, const timeRange& x) { return start.Before(x.start); });
  it = ranges.insert(it, r);
  if (it != ranges.begin() && !it->start.After(std::prev(it)->end)) {
    auto prev = std::prev(it);
    if (it->end.After(prev->end)) prev->end = it->end;
    it = std::prev(ranges.erase(it));
  }
  while (std::next(it) != ranges.end() && !std::next(it)->start.After(it->end)) {
    if (std::next(it)->end.After(it->end)) it->end = std::next(it)->end;
    ranges.erase(std::next(it));
  }
}
}  // namespace

void StatsInfo::_removeTransfer(const TransferPtr& tr, std::size_t i, const time::Time& t) {
  mergeOneInto(oldTimeRanges_, rangeOf(*tr, t));
  startedTransfers_.erase(startedTransfers_.begin() + static_cast<std::ptrdiff_t>(i));
  startedCount_.store(startedTransfers_.size(), std::memory_order_relaxed);
  if (startedTransfers_.empty()) startsInOrder_ = true;
  // A range let go counts into the old duration once it ended before now
  // and before every record still held started. The ranges are sorted and
  // joined, so those are the first ones; a record that started before the
  // end of the first range ends the search (this runs once per finished
  // file, and a record that overlaps is usually among the first). The
  // start of a record is fixed before it is added: it is read without
  // taking the record's lock.
  while (!oldTimeRanges_.empty()) {
    const timeRange& r = oldTimeRanges_.front();
    if (r.end.After(t)) break;
    // Records in order of their starts began no earlier than the first.
    const bool overlapped =
        startsInOrder_ ? !startedTransfers_.empty() && startedTransfers_.front()->StartedAt().Before(r.end)
                       : std::any_of(startedTransfers_.begin(), startedTransfers_.end(),
                                     [&](const TransferPtr& other) { return other->StartedAt().Before(r.end); });
    if (overlapped) break;
    oldDuration_ += r.end.Sub(r.start);
    oldTimeRanges_.erase(oldTimeRanges_.begin());
  }
}

transferStats StatsInfo::calculateTransferStats() {
  const int transferring = transferring_.count();
  const int checking = checking_.count();
  auto [inBytes, inSize] = transferring_.progress(*this);
  transferStats ts;
  std::shared_lock lock(mu_);
  ts.checks = checks_;
  ts.transfers = transfers_;
  ts.bytes = bytes_;
  ts.totalChecks = ts.checks + checkQueue_ + checking;
  ts.totalTransfers = ts.transfers + transferQueue_ + transferring;
  ts.totalBytes = ts.bytes + transferQueueSize_ + (inSize - inBytes);
  {
    std::lock_guard lock2(average_.mu);
    ts.speed = average_.speed;
  }
  lock.unlock();
  ts.transferTime = _totalDuration().Seconds();
  return ts;
}

// ---- Speed averaging ----

void StatsInfo::averageTick(time::Time t) {
  std::lock_guard lock(average_.mu);
  const double elapsed = t.Sub(average_.lpTime).Seconds();
  const double rate = elapsed > 0 ? static_cast<double>(average_.lpBytes) / elapsed : 0;
  if (average_.period < 16) average_.period += 1;
  average_.speed = (rate + (average_.period - 1) * average_.speed) / average_.period;
  average_.lpBytes = 0;
  average_.lpTime = t;
}

void StatsInfo::_startAverageLoop() {
  std::lock_guard lock(average_.mu);
  if (average_.ticker) return;
  average_.lpTime = now();
  average_.ticker = std::make_unique<time::Ticker>(ctx_.Clock(), time::Second, [this](time::Time t) { averageTick(t); });
}

void StatsInfo::_stopAverageLoop() {
  std::unique_ptr<time::Ticker> ticker;
  {
    std::lock_guard lock(average_.mu);
    ticker = std::move(average_.ticker);
  }
  // Outside the average lock, which a tick in progress takes.
  if (ticker) ticker->Stop();
}

void StatsInfo::startAverageLoop() {
  std::unique_lock lock(mu_);
  _startAverageLoop();
}

// ---- Resets ----

void StatsInfo::resetErrorsLocked() {
  errors_ = 0;
  lastError_ = nullptr;
  fatalError_ = false;
  retryError_ = false;
  retryAfter_ = time::Time();
}

void StatsInfo::resetDeleteLimitsLocked() {
  limitDeletes_ = 0;
  limitDeletesSize_ = 0;
}

void StatsInfo::ResetErrors() {
  std::unique_lock lock(mu_);
  resetErrorsLocked();
}

void StatsInfo::ResetDeleteLimits() {
  std::unique_lock lock(mu_);
  resetDeleteLimitsLocked();
}

void StatsInfo::ResetCounters() {
  std::vector<TransferPtr> dropped;
  std::unique_lock lock(mu_);
  bytes_ = 0;
  resetErrorsLocked();
  checks_ = 0;
  transfers_ = 0;
  deletes_ = 0;
  deletesSize_ = 0;
  resetDeleteLimitsLocked();
  deletedDirs_ = 0;
  listed_ = 0;
  renames_ = 0;
  serverSideCopies_ = 0;
  serverSideCopyBytes_ = 0;
  serverSideMoves_ = 0;
  serverSideMoveBytes_ = 0;
  {
    recordsLock lock2(*this);
    oldDuration_ = time::Duration();
    dropped.assign(startedTransfers_.begin(), startedTransfers_.end());
    startedTransfers_.clear();
    startedCount_.store(0, std::memory_order_relaxed);
    startsInOrder_ = true;
    oldTimeRanges_.clear();
  }
  _stopAverageLoop();
  {
    std::lock_guard lock2(average_.mu);
    average_.period = 0;
    average_.lpBytes = 0;
    average_.speed = 0;
  }
  _startAverageLoop();
}

}  // namespace ferrow::fs::accounting
