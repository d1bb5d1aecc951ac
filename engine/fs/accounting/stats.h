// Stats groups and transfer records.
//
// A stats group (StatsInfo) counts everything one run, or one remote-control
// job, does: bytes, checks and transfers with their queues, listings,
// renames, deletions with their limits, server-side copies and moves, and
// errors with their classes. Every check and transfer is a Transfer record
// made by its group; a transfer reads its data through the record's
// accounting reader (Account) and ends with Done:
//
//   TransferPtr tr = accounting::Stats(ctx)->NewTransfer(src, dstFs);
//   AccountPtr in = tr->Account(ctx, std::move(stream));
//   ... dst->Put(ctx, *in, src, options) ...
//   tr->Done(ctx, err);
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context/context.h"
#include "base/sync/adaptive_mutex.h"
#include "base/sync/counter.h"
#include "base/sync/spinlock.h"
#include "base/time/ticker.h"
#include "base/time/time.h"

// <windows.h> (which the HTTP libraries' headers bring in on Windows) makes
// DeleteFile a macro for DeleteFileA; StatsInfo::DeleteFile is ours and must
// keep its name in every file that sees it.
#if defined(_WIN32) && defined(DeleteFile)
#undef DeleteFile
#endif
#include "fs/accounting/accounting.h"
#include "fs/config_info.h"
#include "fs/rc/params.h"
#include "fs/types.h"

namespace ferrow::fs::accounting {

// Completed records kept beyond the --transfers option before pruning.
inline constexpr int completedTransfersKept = 100;

// The delete limits, both fatal.
extern const Error errMaxDeleteReached;
extern const Error errMaxDeleteSizeReached;

// The JSON record of a check or transfer, for core/transferred.
struct TransferSnapshot {
  std::string Name;
  int64_t Size = 0;
  int64_t Bytes = 0;
  bool Checked = false;
  std::string What;
  time::Time StartedAt;
  time::Time CompletedAt;
  ferrow::Error Error;
  std::string Group;
  std::string SrcFs;
  std::string DstFs;

  // {"error":"",...,"dstFs":"..."}: the error text first, then the fields
  // in order, srcFs and dstFs left out when empty.
  std::string MarshalJSON() const;
  // The same as remote-control parameters.
  rc::Params ToParams() const;
};

struct timeRange {
  time::Time start;
  time::Time end;
};
using timeRanges = std::vector<timeRange>;

// The accounting readers of a group that are reading, by remote path.
class inProgress {
 public:
  void set(const std::string& name, AccountPtr acc);
  void clear(const std::string& name);
  AccountPtr get(const std::string& name);
  void merge(inProgress& other);

 private:
  std::mutex mu_;
  std::unordered_map<std::string, AccountPtr> m_;
};

// The checks or the transfers of a group that are in progress, in shards
// by name: every checker adds and removes its records at once with the
// others, each taking the lock of one shard only. A shard holds the few
// records in progress whose names fall into it, in a short list that
// keeps its storage, so that adding and removing one allocates nothing;
// each shard has a cache line of its own.
class transferMap {
 public:
  transferMap(std::size_t size, std::string name) : name_(std::move(name)) {
    for (auto& shard : shards_) shard.items.reserve(size / kShards + 1);
  }

  void add(const TransferPtr& tr);
  bool del(const std::string& remote);
  void merge(transferMap& other);
  bool empty();
  int count();
  // The list text: one " * " line per record, readers' progress lines for
  // those reading; paths also in exclude are left out.
  std::string String(const Context& ctx, inProgress& progress, transferMap* exclude);
  // Bytes read and sizes of the records whose reader knows both.
  std::pair<int64_t, int64_t> progress(StatsInfo& s);
  std::vector<std::string> remotes();
  rc::List rcStats(inProgress& progress);

 private:
  static constexpr std::size_t kShards = 64;
  struct alignas(64) Shard {
    ::ferrow::sync::SpinLock mu;
    std::vector<TransferPtr> items;  // at most one record of a name
  };
  Shard& shardOf(const std::string& remote) { return shards_[std::hash<std::string>{}(remote) % kShards]; }
  bool contains(const std::string& remote);
  // Every record, sorted by start and name.
  std::vector<TransferPtr> _sortedSlice();

  std::array<Shard, kShards> shards_;
  std::atomic<int> count_{0};
  const std::string name_;
};

// One check or transfer.
class Transfer : public std::enable_shared_from_this<Transfer> {
 public:
  // Account gives the record its accounting reader over in, or points the
  // existing one at in.
  AccountPtr Account(const Context& ctx, std::unique_ptr<io::ReadCloser> in);
  // Done finishes the record with the outcome; a second call does nothing.
  void Done(const Context& ctx, Error err);
  // Reset drops the reader so that the work can start again.
  void Reset(const Context& ctx);
  std::pair<time::Time, time::Time> TimeRange();
  bool IsDone();
  TransferSnapshot Snapshot();
  // name, size, and srcFs/dstFs when known.
  rc::Params rcStats() const;

  const std::string& Remote() const { return remote_; }
  int64_t Size() const { return size_; }
  time::Time StartedAt() const { return startedAt_; }
  bool Checking() const { return checking_; }
  const std::string& What() const { return what_; }

  // Made by the group's operations.
  static TransferPtr newTransferRemoteSize(StatsInfoPtr stats, std::string remote, int64_t size,
                                           bool checking, std::string what, InfoPtr srcFs, InfoPtr dstFs);

 private:
  friend class StatsInfo;
  // Records are made only by newTransferRemoteSize, in one allocation
  // with their count.
  struct token {
    explicit token() = default;
  };

 public:
  explicit Transfer(token) {}

 private:

  StatsInfoPtr stats_;  // released by Done, so a finished record holds no group
  std::weak_ptr<StatsInfo> weakStats_;
  std::string group_;
  std::string remote_;
  int64_t size_ = -1;
  time::Time startedAt_;
  bool checking_ = false;
  std::string what_;
  InfoPtr srcFs_;
  InfoPtr dstFs_;
  std::string srcFsString_;
  std::string dstFsString_;

  // Guards the fields below; taken for a few loads and stores at a time.
  mutable ::ferrow::sync::SpinLock mu_;
  AccountPtr acc_;
  Error err_;
  time::Time completedAt_;
  std::atomic<bool> completed_{false};  // completedAt_ is set: read without the lock
  bool done_ = false;

  // While the record waits among its group's started records to be
  // placed: the record holds itself, and the next one started before it.
  // Set before it is pushed, read by whoever places it.
  TransferPtr pendingSelf_;
  Transfer* pendingNext_ = nullptr;
};

// The totals of a group at one moment, with the counts they were made of:
// what is shown beside a total is never read after it.
struct transferStats {
  int64_t checks = 0;
  int64_t transfers = 0;
  int64_t bytes = 0;
  int64_t totalChecks = 0;
  int64_t totalTransfers = 0;
  int64_t totalBytes = 0;
  double transferTime = 0;
  double speed = 0;
};

class StatsInfo : public std::enable_shared_from_this<StatsInfo> {
 public:
  // NewStats makes an empty group with the options of ctx; no averaging
  // task yet.
  static StatsInfoPtr NewStats(const Context& ctx);
  ~StatsInfo();
  StatsInfo(const StatsInfo&) = delete;
  StatsInfo& operator=(const StatsInfo&) = delete;

  void Bytes(int64_t n);
  // BytesNoNetwork counts bytes that do not count towards the speed.
  void BytesNoNetwork(int64_t n);
  int64_t GetBytes();
  // Bytes plus what the readers of started transfers still have to read.
  int64_t GetBytesWithPending();
  void Errors(int64_t n);
  int64_t GetErrors();
  int64_t GetChecks();
  int64_t GetTransfers();
  int64_t GetDeletes();
  ferrow::Error GetLastError();
  bool Errored();
  void FatalError();
  void RetryError();
  bool HadFatalError();
  bool HadRetryError();
  time::Time RetryAfter();
  // Error counts and classifies err once and gives it back marked counted.
  ferrow::Error Error(ferrow::Error err);
  // DeleteFile counts one deleted file against the delete limits of ctx.
  ferrow::Error DeleteFile(const Context& ctx, int64_t size);
  int64_t DeletedDirs(int64_t n);
  int64_t Renames(int64_t n);
  int64_t Listed(int64_t n);
  void AddServerSideCopy(int64_t n);
  void AddServerSideMove(int64_t n);
  void SetCheckQueue(int n, int64_t size);
  void SetTransferQueue(int n, int64_t size);
  void SetRenameQueue(int n, int64_t size);

  TransferPtr NewCheckingTransfer(const DirEntry& entry, std::string what);
  void DoneChecking(const std::string& remote);
  TransferPtr NewTransfer(const DirEntry& entry, InfoPtr dstFs);
  TransferPtr NewTransferRemoteSize(std::string remote, int64_t size, InfoPtr srcFs, InfoPtr dstFs);
  void DoneTransferring(const std::string& remote, bool ok);
  void AddTransfer(const TransferPtr& tr);
  void RemoveTransfer(const TransferPtr& tr);
  void PruneTransfers();
  std::vector<TransferSnapshot> Transferred();

  void ResetCounters();
  void ResetErrors();
  // ResetDeleteLimits lets the delete limits count afresh (a new attempt of
  // a command); the delete totals stay.
  void ResetDeleteLimits();

  // The text stats block.
  std::string String();
  // The JSON stats object; short leaves out the lists.
  rc::Params RemoteStats(bool short_form);
  // Logs the stats once at the stats log level.
  void Log();

  const std::string& Group() const { return group_; }
  time::Time StartTime();
  const Context& Ctx() const { return ctx_; }
  ConfigInfoPtr Config() const { return ci_; }
  inProgress& InProgress() { return inProgress_; }

  // The speed-averaging task.
  void startAverageLoop();
  // Totals, transfer time and speed.
  transferStats calculateTransferStats();

 private:
  friend class Transfer;
  friend class transferMap;
  // The parts of the resets, under mu_.
  void resetErrorsLocked();
  void resetDeleteLimitsLocked();
  friend StatsInfoPtr NewStatsGroup(const Context& ctx, const std::string& name);
  friend StatsInfoPtr StatsGroup(const Context& ctx, const std::string& name);
  friend class statsGroups;
  explicit StatsInfo(const Context& ctx);

  time::Time now() const { return ctx_.Clock().Now(); }
  time::Duration _totalDuration();

  // Records let go under recordsMu_, dropped after it.
  class letGo {
   public:
    void add(TransferPtr tr);

   private:
    std::array<TransferPtr, 4> few_;
    std::size_t n_ = 0;
    std::vector<TransferPtr> more_;
  };
  // recordsMu_ taken with the records started meanwhile placed; when it is
  // let go, what was let go is dropped and the records started while it
  // was held are placed.
  class recordsLock {
   public:
    explicit recordsLock(StatsInfo& s);
    ~recordsLock();
    recordsLock(const recordsLock&) = delete;
    recordsLock& operator=(const recordsLock&) = delete;
    letGo gone;

   private:
    StatsInfo& s_;
  };
  // Starts tr now: pushes it onto the started records without a lock and
  // places it, with any others waiting, when recordsMu_ is free.
  void startRecord(const TransferPtr& tr);
  // Places the records waiting while no one holds recordsMu_; leaves them
  // to the holder otherwise.
  void placeWaiting();
  // Places the waiting records after those held, in the order of their
  // starts, each letting one finished record go as it comes.
  void placeWaitingLocked(letGo& gone);
  // The parts of the records, under recordsMu_.
  void _removeTransfer(const TransferPtr& tr, std::size_t i, const time::Time& now);
  // Adds a record started at its start, and lets the oldest finished
  // record go when more are held than are kept; what is let go is given
  // back, to be dropped after the lock.
  [[nodiscard]] TransferPtr addStartedLocked(TransferPtr tr);
  // A record's end: counted, left out of its map, old records pruned.
  void doneRecord(const Transfer& tr, bool ok);
  // Lets the oldest finished record go when more are held than are kept,
  // and gives it back to be dropped after the lock.
  [[nodiscard]] TransferPtr pruneTransfersLocked(const time::Time& t);
  // The finished records kept beyond those in progress.
  std::size_t keptTransfers() const;
  void _startAverageLoop();
  void _stopAverageLoop();
  void averageTick(time::Time t);
  TransferPtr newTransfer(std::string remote, int64_t size, InfoPtr srcFs, InfoPtr dstFs);

  // mu_ guards the fields below that are no Counter. The figures every
  // file or listing batch moves (checks, transfers, listed entries, bytes
  // and the queues) are Counters, added to without it.
  std::shared_mutex mu_;
  Context ctx_;
  ConfigInfoPtr ci_;
  ::ferrow::sync::Counter<int64_t> bytes_;
  int64_t errors_ = 0;
  ferrow::Error lastError_;
  bool fatalError_ = false;
  bool retryError_ = false;
  time::Time retryAfter_;
  ::ferrow::sync::Counter<int64_t> checks_;
  transferMap checking_;
  ::ferrow::sync::Counter<int> checkQueue_;
  ::ferrow::sync::Counter<int64_t> checkQueueSize_;
  ::ferrow::sync::Counter<int64_t> transfers_;
  transferMap transferring_;
  ::ferrow::sync::Counter<int> transferQueue_;
  ::ferrow::sync::Counter<int64_t> transferQueueSize_;
  ::ferrow::sync::Counter<int64_t> listed_;
  int64_t renames_ = 0;
  ::ferrow::sync::Counter<int> renameQueue_;
  ::ferrow::sync::Counter<int64_t> renameQueueSize_;
  int64_t deletes_ = 0;
  int64_t deletesSize_ = 0;
  // Deletions since the delete limits were last reset: what the limits
  // are tested against.
  int64_t limitDeletes_ = 0;
  int64_t limitDeletesSize_ = 0;
  int64_t deletedDirs_ = 0;
  inProgress inProgress_;
  // The records, oldest first, with the time ranges of those let go. Taken
  // after mu_ where both are needed; through recordsLock by the readers.
  // A record that starts does not wait for it: it pushes itself onto
  // waiting_, and whoever holds or next takes the lock places it.
  ::ferrow::sync::AdaptiveMutex recordsMu_;
  // The records started and not yet placed, the last started first: a
  // Transfer* in the low bits and a count of the changes in the top ones,
  // so that a start that raced with a placing takes its start again and
  // the starts stand in the order of the pushes.
  alignas(64) std::atomic<uint64_t> waiting_{0};
  std::deque<TransferPtr> startedTransfers_;
  // Whether the records held are in order of their starts, as they are
  // while the clock does not go back: the earliest start is the first's.
  bool startsInOrder_ = true;
  // The number of records held, read without the lock to skip pruning
  // when there is nothing to let go.
  std::atomic<std::size_t> startedCount_{0};
  timeRanges oldTimeRanges_;
  time::Duration oldDuration_;
  std::string group_;
  time::Time startTime_;
  struct averageValues {
    std::mutex mu;
    double period = 0;
    int64_t lpBytes = 0;
    time::Time lpTime;
    double speed = 0;
    std::unique_ptr<time::Ticker> ticker;  // set while the task runs
  } average_;
  int64_t serverSideCopies_ = 0;
  int64_t serverSideCopyBytes_ = 0;
  int64_t serverSideMoves_ = 0;
  int64_t serverSideMoveBytes_ = 0;
};

// StatsJSON gives the stats object as a JSON value, the form the log writes.
nlohmann::json StatsJSON(const rc::Params& stats);

// merged gives the ranges sorted and joined where they overlap or touch.
timeRanges merged(timeRanges ranges);

}  // namespace ferrow::fs::accounting
