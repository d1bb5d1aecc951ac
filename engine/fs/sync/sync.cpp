#include "fs/sync/sync.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/sync/channel.h"
#include "base/sync/foreach.h"
#include "base/sync/waitgroup.h"
#include "fs/accounting/accounting.h"
#include "fs/accounting/stats.h"
#include "fs/accounting/stats_groups.h"
#include "fs/dir.h"
#include "fs/features.h"
#include "fs/filter/filter.h"
#include "fs/filter/fs_filter.h"
#include "fs/fs.h"
#include "fs/fserrors/fserrors.h"
#include "fs/log.h"
#include "fs/march/march.h"
#include "fs/operations/backup_dir.h"
#include "fs/operations/copy.h"
#include "fs/objects_chan.h"
#include "fs/operations/dirs.h"
#include "fs/operations/move.h"
#include "fs/operations/equal.h"
#include "fs/operations/logger.h"
#include "fs/operations/need_transfer.h"
#include "fs/operations/operations.h"
#include "fs/sync/errors.h"
#include "fs/sync/pipe.h"
#include "fs/sync/rename.h"
#include "lib/errcount/errcount.h"
#include "lib/transform/transform.h"

namespace ferrow::fs::sync {
namespace {

bool isDir(const DirEntryPtr& e) { return e->IsDirectory(); }

std::string parentOf(const std::string& remote) {
  const auto slash = remote.rfind('/');
  if (slash == std::string::npos) return "";
  return remote.substr(0, slash);
}

// findDir gives the directory at remote on f, found in the listing of its
// parent, or none: a move that was only pretended (dry run) left the
// directory under its old name.
DirEntryPtr findDir(const Context& ctx, const FsPtr& f, const std::string& remote) {
  auto entries = f->List(ctx, parentOf(remote));
  if (!entries) return nullptr;
  for (auto& e : *entries) {
    if (isDir(e) && e->Remote() == remote) return e;
  }
  return nullptr;
}

// A destination directory whose time (or metadata) is set at the end of
// the run, once nothing more is written into it.
struct setDirModTime {
  DirEntryPtr src;
  DirEntryPtr dst;  // none when the directory was not there or made yet
  std::string dir;
  time::Time modTime;  // the source directory's
  int level;           // 0 for the root, else the number of "/" in dir plus one
};

// Pairs a checker takes from its pipe at once when the checks are quick:
// a batch is one hand-over between threads instead of one per pair.
constexpr std::size_t kCheckBatch = 32;

// The pairs of both sides that a march thread has found in the directory it
// is matching, handed to the checkers together once the directory is done
// (or once there are this many).
constexpr std::size_t kPendingChecksMax = 512;
struct pendingChecks {
  const void* run = nullptr;  // the run they are for
  std::vector<ObjectPair> pairs;
};
thread_local pendingChecks tlsPendingChecks;

// The turns a march thread holds in the pipes it feeds while it matches a
// directory (pipe::WaitTurn), given back once the directory is done.
struct heldTurns {
  const void* run = nullptr;  // the run they are for
  pipe::Turn upload = pipe::Turn::Ended;
  pipe::Turn check = pipe::Turn::Ended;
  std::size_t uploads = 0;  // the pairs put during them
  std::size_t checks = 0;
};
thread_local heldTurns tlsHeldTurns;

// One run of a sync, copy or move; shared by every task of the run.
class syncCopyMove final : public march::Marcher {
 public:
  FsPtr fdst;
  FsPtr fsrc;
  DeleteMode deleteMode = DeleteModeOff;
  bool DoMove = false;
  bool copyEmptySrcDirs = false;
  bool deleteEmptySrcDirs = false;
  std::string dir;
  std::shared_ptr<const ConfigInfo> ci;
  std::shared_ptr<const filter::Filter> fi;
  Context ctx;
  CancelFunc cancel;
  Context inCtx;
  CancelFunc inCancel;
  bool noTraverse = false;
  bool noCheckDest = false;
  bool noUnicodeNormalization = false;
  ferrow::sync::WaitGroup deletersWg;
  ObjectsChanPtr deleteFilesCh;
  bool trackRenames = false;
  uint8_t trackRenamesStrategy = 0;
  std::unique_ptr<renameTracker> renames;  // made by run under tracking
  ferrow::sync::WaitGroup renamerWg;
  std::mutex dstFilesMu;
  std::map<std::string, ObjectPtr> dstFiles;
  std::mutex dstEmptyDirsMu;
  std::map<std::string, DirEntryPtr> dstEmptyDirs;
  std::mutex srcEmptyDirsMu;
  std::map<std::string, DirEntryPtr> srcEmptyDirs;
  std::map<std::string, DirEntryPtr> srcMoveEmptyDirs;
  ferrow::sync::WaitGroup checkerWg;
  std::unique_ptr<pipe> toBeChecked;
  ferrow::sync::WaitGroup transfersWg;
  std::unique_ptr<pipe> toBeUploaded;
  std::unique_ptr<pipe> toBeRenamed;
  std::mutex errorMu;
  Error err;
  Error noRetryErr;
  Error fatalErr;
  hash::Type commonHash;
  time::Duration modifyWindow;
  std::vector<FsPtr> compareCopyDest;
  FsPtr backupDir;
  bool checkFirst = false;
  time::Time maxDurationEndTime;
  operations::LoggerFn logger;
  bool usingLogger = false;
  bool setDirMetadata = false;
  bool setDirModTime = false;
  bool setDirModTimeAfter = false;
  std::mutex setDirModTimeMu;
  std::vector<struct setDirModTime> setDirModTimes;
  int setDirModTimesMaxLevel = 0;
  std::set<std::string, std::less<>> modifiedDirs;
  // Source files whose name is a directory on the destination: each is
  // transferred once that directory has been deleted.
  std::mutex replacedDirsMu;
  std::vector<std::pair<ObjectPtr, std::string>> replacedDirs;
  // The suffix of the partial files this run's copies write, when it looks
  // for those of earlier runs (empty otherwise); the ones found, which
  // the run deletes no other way.
  std::string partialSuffix;
  std::mutex partialsMu;
  std::vector<ObjectPtr> partials;

  ~syncCopyMove() override {
    // Every task is joined before the record goes.
    workers_.clear();
  }

  Error run();

  bool SrcOnly(const DirEntryPtr& src) override;
  bool DstOnly(const DirEntryPtr& dst) override;
  bool Match(const Context& ctx, DirEntryPtr& dst, const DirEntryPtr& src) override;
  void DirStart() override;
  void DirDone() override;
  // Hands the checks this thread gathered to the checkers.
  void putPendingChecks();

  void processError(Error e);
  Error currentError();

 private:
  void pairChecker(pipe* in, pipe* out, int fraction);
  // Checks one pair, handing it to out when it needs a transfer: false
  // when the run has ended.
  bool checkPair(ObjectPair& pair, pipe* out, const operations::CheckEnv& env);
  // fixCase renames dst to the spelling of src's name (--fix-case).
  void fixCase(const ObjectPtr& src, ObjectPtr& dst);
  void pairCopyOrMove(const Context& c, pipe* in, const FsPtr& f, int fraction, std::size_t taker);
  void pairRenamer(pipe* in, pipe* out, int fraction);
  void startRenamers();
  void stopRenamers();
  void startCheckers();
  void stopCheckers();
  void startTransfers();
  void stopTransfers();
  void startDeleters();
  void stopDeleters();
  Error deleteFiles();
  Error deleteEmptyDirectories(const Context& c, const FsPtr& f, std::map<std::string, DirEntryPtr>& entries);
  void markParentNotEmpty(const DirEntryPtr& entry);
  DirEntryPtr copyDirMetadata(const Context& c, const FsPtr& f, const DirEntryPtr& dst, const std::string& dir,
                              const DirEntryPtr& src);
  void markDirModified(const std::string& dir);
  void markDirModifiedObject(const ObjectPtr& o);
  Error setDelayedDirModTimes(const Context& c);
  void transferOverReplacedDirs();
  // A partial file of an earlier run that the run must see to, or null.
  ObjectPtr leftoverPartial(const DirEntryPtr& dst) const;
  // Removes the partial files of earlier runs whose file is stored now,
  // and, mirroring, those whose file is gone from both sides.
  void removeLeftoverPartials();
  // Whether errors so far hold back deletions (unless --ignore-errors).
  bool deletionsHeld() {
    return !ci->IgnoreErrors && (currentError() || accounting::Stats(ctx)->Errored());
  }

  int checkers() const { return ci->Checkers; }
  int transfers() const { return ci->Transfers; }

  std::mutex workersMu_;
  std::vector<std::jthread> workers_;
  void spawn(std::function<void()> fn) {
    std::lock_guard lock(workersMu_);
    workers_.emplace_back(std::move(fn));
  }
};

Result<std::unique_ptr<syncCopyMove>> newSyncCopyMove(const Context& ctx0, const FsPtr& fdst, const FsPtr& fsrc,
                                                      DeleteMode deleteMode, bool DoMove, bool deleteEmptySrcDirs,
                                                      bool copyEmptySrcDirs) {
  Context ctx = ctx0;
  if ((deleteMode != DeleteModeOff || DoMove) && operations::OverlappingFilterCheck(ctx, fdst, fsrc)) {
    return Unexpected(fserrors::FatalError(ErrorRemotesOverlap));
  }
  auto s = std::make_unique<syncCopyMove>();
  s->ci = GetConfig(ctx);
  s->fi = filter::GetConfig(ctx);
  // Without a task to drain them the pipes would fill and the run hang.
  if (s->ci->Checkers < 1) return Unexpected(fserrors::FatalError(errors::New("--checkers must be at least 1")));
  if (s->ci->Transfers < 1) return Unexpected(fserrors::FatalError(errors::New("--transfers must be at least 1")));
  s->commonHash = fsrc->Hashes().Overlap(fdst->Hashes()).GetOne();
  s->modifyWindow = GetModifyWindow(ctx, {fdst, fsrc});
  s->fdst = fdst;
  s->fsrc = fsrc;
  s->deleteMode = deleteMode;
  s->DoMove = DoMove;
  s->copyEmptySrcDirs = copyEmptySrcDirs;
  s->deleteEmptySrcDirs = deleteEmptySrcDirs;
  const Features* srcFeatures = fsrc->Features();
  const Features* dstFeatures = fdst->Features();
  s->setDirMetadata = s->ci->Metadata && srcFeatures->ReadDirMetadata && dstFeatures->WriteDirMetadata;
  s->setDirModTime = !s->ci->NoUpdateDirModTime && srcFeatures->CanHaveEmptyDirectories &&
                     (dstFeatures->WriteDirSetModTime || dstFeatures->MkdirMetadata || dstFeatures->DirSetModTime);
  s->setDirModTimeAfter = !s->ci->NoUpdateDirModTime &&
                          (!copyEmptySrcDirs ||
                           (srcFeatures->CanHaveEmptyDirectories && dstFeatures->DirModTimeUpdatesOnWrite));
  s->noTraverse = s->ci->NoTraverse;
  s->noCheckDest = s->ci->NoCheckDest;
  // Copies write through partial names here; names are looked up on both
  // sides as they stand.
  if (!s->ci->Inplace && !s->ci->DryRun && dstFeatures->Move && dstFeatures->PartialUploads &&
      deleteMode != DeleteModeOnly && !lib::transform::Transforming(ctx)) {
    s->partialSuffix = s->ci->PartialSuffix;
  }
  s->noUnicodeNormalization = s->ci->NoUnicodeNormalization;
  s->trackRenames = s->ci->TrackRenames;
  s->checkFirst = s->ci->CheckFirst;
  s->deleteFilesCh = std::make_shared<ObjectsChan>(static_cast<std::size_t>(std::max(1, s->ci->Checkers)));
  auto [logger, found] = operations::GetLogger(ctx);
  s->logger = logger;
  s->usingLogger = found;
  if (deleteMode == DeleteModeOff) {
    operations::LoggerOpt opt = operations::GetLoggerOpt(ctx);
    opt.DeleteModeOff = true;
    opt.LoggerFn = s->logger;
    ctx = operations::WithSyncLogger(ctx, opt);
  }
  int64_t backlog = s->ci->MaxBacklog;
  if (s->checkFirst) {
    Infof(fdst, "Running all checks before starting transfers");
    backlog = -1;
  }
  auto stats = accounting::Stats(ctx);
  auto checked = newPipe(s->ci->OrderBy, [stats](int n, int64_t size) { stats->SetCheckQueue(n, size); }, backlog);
  if (!checked) return Unexpected(checked.error());
  s->toBeChecked = std::move(*checked);
  auto uploaded =
      newPipe(s->ci->OrderBy, [stats](int n, int64_t size) { stats->SetTransferQueue(n, size); }, backlog);
  if (!uploaded) return Unexpected(uploaded.error());
  s->toBeUploaded = std::move(*uploaded);
  // Transfers writing into one folder at once wait on its lock.
  if (s->ci->Transfers > 1) s->toBeUploaded->SpreadFolders();
  auto renamed = newPipe(s->ci->OrderBy, [stats](int n, int64_t size) { stats->SetRenameQueue(n, size); }, backlog);
  if (!renamed) return Unexpected(renamed.error());
  s->toBeRenamed = std::move(*renamed);
  const bool budget = s->ci->MaxDuration.AsDuration() > time::Duration{};
  if (budget) {
    s->maxDurationEndTime = ctx.Clock().Now().Add(s->ci->MaxDuration.AsDuration());
    Infof(fdst, "Transfer session %v deadline: %s", s->ci->CutoffMode,
          s->maxDurationEndTime.Local().Format("2006/01/02 15:04:05"));
  }
  if (budget && s->ci->CutoffMode == CutoffModeHard) {
    std::tie(s->ctx, s->cancel) = context::WithDeadline(ctx, s->maxDurationEndTime);
    std::tie(s->inCtx, s->inCancel) = context::WithCancel(s->ctx);
  } else {
    std::tie(s->ctx, s->cancel) = context::WithCancel(ctx);
    if (budget) {
      std::tie(s->inCtx, s->inCancel) = context::WithDeadline(s->ctx, s->maxDurationEndTime);
    } else {
      std::tie(s->inCtx, s->inCancel) = context::WithCancel(s->ctx);
    }
  }
  if (s->noTraverse && s->deleteMode != DeleteModeOff) {
    if (!s->fi->HaveFilesFrom()) Errorf(nullptr, "Ignoring --no-traverse with sync");
    s->noTraverse = false;
  }
  auto strategy = parseTrackRenamesStrategy(s->ci->TrackRenamesStrategy);
  if (!strategy) return Unexpected(strategy.error());
  s->trackRenamesStrategy = *strategy;
  if (s->noCheckDest) {
    if (s->deleteMode != DeleteModeOff) {
      return Unexpected(errors::New("can't use --no-check-dest with sync: use copy instead"));
    }
    if (s->ci->Immutable) return Unexpected(errors::New("can't use --no-check-dest with --immutable"));
    if (!s->ci->BackupDir.empty() || !s->ci->Suffix.empty()) {
      return Unexpected(errors::New("can't use --no-check-dest with --backup-dir"));
    }
  }
  if (s->trackRenames) {
    if (!operations::CanServerSideMove(*fdst)) {
      Errorf(fdst, "Ignoring --track-renames as the destination does not support server-side move or copy");
      s->trackRenames = false;
    }
    if ((s->trackRenamesStrategy & trackRenamesStrategyHash) && s->commonHash == hash::None) {
      Errorf(fdst, "Ignoring --track-renames as the source and destination do not have a common hash");
      s->trackRenames = false;
    }
    if ((s->trackRenamesStrategy & trackRenamesStrategyModtime) && s->modifyWindow == ModTimeUnsupported) {
      Errorf(fdst, "Ignoring --track-renames as either the source or destination do not support modtime");
      s->trackRenames = false;
    }
    if (s->deleteMode == DeleteModeOff) {
      Errorf(fdst, "Ignoring --track-renames as it doesn't work with copy or move, only sync");
      s->trackRenames = false;
    }
    if (s->trackRenames) {
      s->deleteMode = DeleteModeAfter;
      if (s->noTraverse) {
        Errorf(nullptr, "Ignoring --no-traverse with --track-renames");
        s->noTraverse = false;
      }
    }
  }
  if (!s->ci->BackupDir.empty() || !s->ci->Suffix.empty()) {
    auto backup = operations::BackupDir(ctx0, fdst, fsrc, "");
    if (!backup) return Unexpected(backup.error());
    s->backupDir = *backup;
  }
  if (!s->ci->CompareDest.empty()) {
    auto dests = operations::GetCompareDest(ctx0);
    if (!dests) return Unexpected(dests.error());
    s->compareCopyDest = std::move(*dests);
  } else if (!s->ci->CopyDest.empty()) {
    auto dests = operations::GetCopyDest(ctx0, fdst);
    if (!dests) return Unexpected(dests.error());
    s->compareCopyDest = std::move(*dests);
  }
  return s;
}

void syncCopyMove::processError(Error e) {
  if (!e) return;
  if (e == context::DeadlineExceeded) {
    e = fserrors::NoRetryError(e);
  } else if (Is(e, accounting::errMaxTransferReached) && fserrors::IsNoRetryError(e)) {
    if (!inCtx.Done()) {
      Logf(nullptr, "%v - stopping transfers", e);
      inCancel();
    }
  } else if (e == context::Canceled && inCtx.Done()) {
    return;
  }
  std::lock_guard lock(errorMu);
  if (fserrors::IsFatalError(e)) {
    if (!ctx.Done()) {
      Errorf(nullptr, "Cancelling sync due to fatal error: %v", e);
      cancel();
    }
    fatalErr = e;
  } else if (fserrors::IsNoRetryError(e)) {
    noRetryErr = e;
  } else {
    err = e;
  }
}

Error syncCopyMove::currentError() {
  std::lock_guard lock(errorMu);
  if (fatalErr) return fatalErr;
  if (err) return err;
  return noRetryErr;
}

void syncCopyMove::pairChecker(pipe* in, pipe* out, int fraction) {
  // A check that compares hashes reads both files: those are handed out
  // one at a time, so that every checker has its share to the end.
  const std::size_t limit = ci->CheckSum ? 1 : kCheckBatch;
  std::vector<ObjectPair> batch;
  while (in->GetBatch(inCtx, fraction, limit, batch)) {
    // Read once a batch rather than once a file, where every checker would
    // count on the one record at the same time.
    const ConfigInfoPtr checkConfig = GetConfig(ctx);
    const operations::CheckEnv env{*checkConfig, operations::FindLogger(ctx)};
    bool stop = false;
    for (ObjectPair& pair : batch) {
      if (!checkPair(pair, out, env)) {
        stop = true;
        break;
      }
    }
    if (stop) break;
  }
  checkerWg.Done();
}

// The pair is the checker's own: its destination is changed in place.
bool syncCopyMove::checkPair(ObjectPair& pair, pipe* out, const operations::CheckEnv& env) {
  const ObjectPtr& src = pair.Src;
  ObjectPtr& dst = pair.Dst;
  auto tr = accounting::Stats(ctx)->NewCheckingTransfer(*src, "checking");
  bool stop = false;
  if (src->Storable()) {
    bool needTransfer = operations::NeedTransfer(ctx, env, dst, src);
    if (needTransfer) {
      auto settled = operations::CompareOrCopyDest(ctx, fdst, dst, src, compareCopyDest, backupDir);
      if (!settled) {
        processError(settled.error());
        logger(ctx, operations::TransferError, src, dst, settled.error());
      } else {
        needTransfer = !settled->noTransfer;
        // Already in the backup directory: transfer as onto nothing.
        if (settled->dstMovedAway) dst = nullptr;
      }
    }
    if (ci->FixCase && !ci->Immutable && dst != nullptr) fixCase(src, dst);
    if (needTransfer) {
      if (ci->Immutable && dst != nullptr) {
        Error e = accounting::Stats(ctx)->Error(fserrors::NoRetryError(errors::New("immutable file modified")));
        Errorf(dst, "Source and destination exist but do not match: %v", e);
        processError(e);
      } else if (dst != nullptr && !DoMove && operations::SameObject(*src, *dst)) {
        // Copying a file onto itself would truncate it.
        Debugf(src, "Not copying a file onto itself");
      } else if (dst != nullptr && backupDir != nullptr) {
        markDirModifiedObject(dst);
        if (Error e = operations::MoveBackupDir(ctx, backupDir, dst)) {
          processError(e);
          logger(ctx, operations::TransferError, src, dst, e);
        } else if (!out->Put(inCtx, {src, nullptr})) {
          stop = true;
        }
      } else {
        markDirModifiedObject(dst != nullptr ? dst : src);
        if (!out->Put(inCtx, {src, dst})) stop = true;
      }
    } else if (DoMove) {
      if (dst != nullptr && operations::SameObject(*src, *dst)) {
        Logf(src, "Not removing source file as it is the same file as the destination");
      } else if (ci->IgnoreExisting) {
        Debugf(src, "Not removing source file as destination file exists and --ignore-existing is set");
      } else if (checkFirst && !ci->OrderBy.empty()) {
        if (!out->Put(inCtx, {src, src})) stop = true;
      } else {
        Error e = operations::DeleteFile(ctx, src);
        processError(e);
        if (e) logger(ctx, operations::TransferError, src, dst, e);
      }
    }
  }
  tr->Done(ctx, nullptr);
  return !stop;
}

void syncCopyMove::fixCase(const ObjectPtr& src, ObjectPtr& dst) {
  const std::string name = lib::transform::Path(ctx, src->Remote(), false);
  if (name == dst->Remote()) return;
  auto moved = operations::Move(ctx, fdst, nullptr, src->Remote(), dst);
  if (!moved) {
    Errorf(dst, "Error while attempting to rename to %s: %v", name, moved.error());
    processError(moved.error());
    return;
  }
  Infof(dst, "Fixed case by renaming to: %s", name);
  // A dry run renames nothing and gives no object.
  if (*moved != nullptr) dst = *moved;
  // The rename wrote into the folder: its time is set again at the end.
  markDirModifiedObject(dst);
}

void syncCopyMove::pairCopyOrMove(const Context& c, pipe* in, const FsPtr& f, int fraction, std::size_t taker) {
  for (;;) {
    auto pair = in->GetSpread(inCtx, fraction, taker);
    if (!pair) break;
    const ObjectPtr& src = pair->Src;
    const ObjectPtr& dst = pair->Dst;
    Error e;
    if (DoMove && dst == src) {
      e = operations::DeleteFile(c, src);
    } else {
      auto r = DoMove ? operations::MoveTransfer(c, f, dst, src->Remote(), src)
                      : operations::Copy(c, f, dst, src->Remote(), src);
      if (!r) e = r.error();
    }
    processError(e);
    if (e) logger(c, operations::TransferError, src, dst, e);
  }
  transfersWg.Done();
}

void syncCopyMove::pairRenamer(pipe* in, pipe* out, int fraction) {
  for (;;) {
    auto pair = in->GetMax(inCtx, fraction);
    if (!pair) break;
    if (renames->tryRename(pair->Src)) continue;
    Debugf(pair->Src, "Need to transfer - No matching file found at Destination");
    markDirModifiedObject(pair->Src);
    if (!out->Put(inCtx, *pair)) break;
  }
  renamerWg.Done();
}

void syncCopyMove::startRenamers() {
  renamerWg.Add(checkers());
  for (int i = 0; i < checkers(); ++i) {
    const int fraction = (100 * i) / checkers();
    spawn([this, fraction] { pairRenamer(toBeRenamed.get(), toBeUploaded.get(), fraction); });
  }
}

void syncCopyMove::stopRenamers() {
  toBeRenamed->Close();
  Debugf(fdst, "Waiting for renames to finish");
  renamerWg.Wait();
}

void syncCopyMove::startCheckers() {
  checkerWg.Add(checkers());
  for (int i = 0; i < checkers(); ++i) {
    const int fraction = (100 * i) / checkers();
    spawn([this, fraction] { pairChecker(toBeChecked.get(), toBeUploaded.get(), fraction); });
  }
}

void syncCopyMove::stopCheckers() {
  toBeChecked->Close();
  Debugf(fdst, "Waiting for checks to finish");
  checkerWg.Wait();
}

void syncCopyMove::startTransfers() {
  transfersWg.Add(transfers());
  for (int i = 0; i < transfers(); ++i) {
    const int fraction = (100 * i) / transfers();
    const auto taker = static_cast<std::size_t>(i);
    spawn([this, fraction, taker] { pairCopyOrMove(ctx, toBeUploaded.get(), fdst, fraction, taker); });
  }
}

void syncCopyMove::stopTransfers() {
  toBeUploaded->Close();
  Debugf(fdst, "Waiting for transfers to finish");
  transfersWg.Wait();
}

void syncCopyMove::startDeleters() {
  if (deleteMode != DeleteModeDuring && deleteMode != DeleteModeOnly) return;
  deletersWg.Add(1);
  spawn([this] {
    processError(operations::DeleteFilesWithBackupDir(ctx, deleteFilesCh, backupDir));
    deletersWg.Done();
  });
}

void syncCopyMove::stopDeleters() {
  deleteFilesCh->Close();
  deletersWg.Wait();
}

Error syncCopyMove::deleteFiles() {
  if (accounting::Stats(ctx)->Errored() && !ci->IgnoreErrors) {
    Error e = errors::New("not deleting files as there were IO errors");
    Errorf(fdst, "%v", e);
    for (const auto& [path, o] : dstFiles) logger(ctx, operations::TransferError, nullptr, o, e);
    return e;
  }
  auto queue = std::make_shared<ObjectsChan>(static_cast<std::size_t>(checkers()));
  std::jthread feeder([&] {
    for (const auto& [path, o] : dstFiles) {
      // A closed queue means the deletions stopped on a fatal error.
      if (queue->Send(ctx, o)) break;
    }
    queue->Close();
  });
  return operations::DeleteFilesWithBackupDir(ctx, queue, backupDir);
}

Error syncCopyMove::deleteEmptyDirectories(const Context& c, const FsPtr& f,
                                           std::map<std::string, DirEntryPtr>& entries) {
  if (entries.empty()) return nullptr;
  if (accounting::Stats(c)->Errored() && !ci->IgnoreErrors) {
    Error e = errors::New("not deleting directories as there were IO errors");
    Errorf(f, "%v", e);
    return e;
  }
  int ok = 0;
  int failed = 0;
  // Deepest first: the map is sorted by path, so a parent comes before
  // everything below it.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    const DirEntryPtr& entry = it->second;
    if (!isDir(entry)) {
      Errorf(f, "Not a directory: %v", entry);
      continue;
    }
    Error e = operations::TryRmdir(c, f, entry->Remote());
    if (e) {
      if (entry->Remote().empty()) {
        Debugf(f, "Failed to Rmdir: %v", e);
      } else {
        Debugf(entry->Remote(), "Failed to Rmdir: %v", e);
      }
      ++failed;
    } else {
      ++ok;
    }
  }
  if (failed > 0) Debugf(f, "failed to delete %d directories", failed);
  if (ok > 0) Debugf(f, "deleted %d directories", ok);
  return nullptr;
}

void syncCopyMove::markParentNotEmpty(const DirEntryPtr& entry) {
  std::lock_guard lock(srcEmptyDirsMu);
  const bool dirEntry = isDir(entry);
  if (dirEntry) {
    srcEmptyDirs[entry->Remote()] = entry;
    if (DoMove && deleteEmptySrcDirs) srcMoveEmptyDirs[entry->Remote()] = entry;
  }
  std::string parent = parentOf(entry->Remote());
  if (dirEntry) {
    if (copyEmptySrcDirs) srcEmptyDirs.erase(parent);
    return;
  }
  for (;;) {
    srcEmptyDirs.erase(parent);
    if (parent.empty() || parent == "/") break;
    parent = parentOf(parent);
  }
}

DirEntryPtr syncCopyMove::copyDirMetadata(const Context& c, const FsPtr& f, const DirEntryPtr& dst,
                                          const std::string& dirPath, const DirEntryPtr& src) {
  // One directory seen from both sides: nothing to bring up to date.
  if (dst != nullptr && dst->Remote() == src->Remote() && operations::OverlappingFilterCheck(c, fdst, fsrc)) {
    return nullptr;
  }
  const auto dstDir = std::dynamic_pointer_cast<Directory>(dst);
  const auto srcDir = std::dynamic_pointer_cast<Directory>(src);
  // A source directory without a time of its own has none to give.
  const bool dated = setDirModTime && srcDir != nullptr && DirModTimeKnown(*srcDir);
  const bool equal = operations::DirsEqual(c, src, dst, {modifyWindow, dated, setDirMetadata});
  if (equal && !setDirModTimeAfter) return nullptr;

  DirEntryPtr newDst;
  Error e;
  auto take = [&](Result<DirectoryPtr> r) {
    if (r) {
      newDst = *r;
    } else {
      e = r.error();
    }
  };
  if (equal) {
    newDst = dst;
  } else if (copyEmptySrcDirs && setDirMetadata) {
    take(operations::CopyDirMetadata(c, f, dstDir, dirPath, srcDir));
  } else if (dst == nullptr && copyEmptySrcDirs && dated) {
    take(operations::MkdirModTime(c, f, dirPath, src->ModTime(c)));
  } else if (dst == nullptr && copyEmptySrcDirs) {
    e = operations::Mkdir(c, f, dirPath);
  } else if (dst == nullptr) {
    // Made by the upload of its first file, if any.
  } else if (dated) {
    take(operations::SetDirModTime(c, f, dstDir, dirPath, src->ModTime(c)));
  } else {
    newDst = dst;
  }
  if (!ci->NameTransform.empty() && newDst != nullptr && newDst->Remote() != src->Remote()) markParentNotEmpty(src);

  if ((dated || (setDirModTime && setDirMetadata)) && setDirModTimeAfter && !e) {
    // A skipped step (dry run) gives no directory back: the existing one
    // still names the path.
    const std::string path = newDst != nullptr ? newDst->Remote() : dst != nullptr ? dst->Remote() : dirPath;
    const int level = path.empty() ? 0 : static_cast<int>(std::ranges::count(path, '/')) + 1;
    {
      std::lock_guard lock(setDirModTimeMu);
      setDirModTimesMaxLevel = std::max(setDirModTimesMaxLevel, level);
      setDirModTimes.push_back({src, newDst, path, src->ModTime(c), level});
    }
    Debugf(nullptr, "Added delayed dir = %q, newDst=%v", path, newDst);
  }
  processError(e);
  return e ? nullptr : newDst;
}

void syncCopyMove::markDirModified(const std::string& dirPath) {
  if (!setDirModTimeAfter) return;
  std::lock_guard lock(setDirModTimeMu);
  modifiedDirs.insert(dirPath);
}

void syncCopyMove::markDirModifiedObject(const ObjectPtr& o) { markDirModified(parentOf(o->Remote())); }

Error syncCopyMove::setDelayedDirModTimes(const Context& c) {
  std::lock_guard lock(setDirModTimeMu);
  lib::errcount::ErrCount errs;
  for (int level = setDirModTimesMaxLevel; level >= 0; --level) {
    // The directories of this level whose contents changed; each makes its
    // parent count as changed, so that the parent is dated too.
    std::vector<const struct setDirModTime*> todo;
    for (const auto& rec : setDirModTimes) {
      if (rec.level != level || !modifiedDirs.contains(rec.dir)) continue;
      if (!copyEmptySrcDirs && srcEmptyDirs.contains(rec.dir)) continue;
      modifiedDirs.insert(parentOf(rec.dir));
      todo.push_back(&rec);
    }
    // Every level is done before the one above it starts.
    ferrow::sync::ForEach(c, todo.size(), checkers(), [&](std::size_t i) {
      const struct setDirModTime& rec = *todo[i];
      const auto dstDir = std::dynamic_pointer_cast<Directory>(rec.dst);
      Result<DirectoryPtr> r =
          setDirMetadata ? operations::CopyDirMetadata(c, fdst, dstDir, rec.dir, std::dynamic_pointer_cast<Directory>(rec.src))
                         : operations::SetDirModTime(c, fdst, dstDir, rec.dir, rec.modTime);
      if (!r) {
        Error e = ErrorCountHook(c, r.error());
        Errorf(rec.dir, "Failed to update directory timestamp or metadata: %v", e);
        errs.Add(e);
      }
    });
  }
  return errs.Err("failed to set directory modtime");
}

bool syncCopyMove::SrcOnly(const DirEntryPtr& src) {
  if (deleteMode == DeleteModeOnly) return false;
  if (auto o = std::dynamic_pointer_cast<Object>(src)) {
    logger(ctx, operations::MissingOnDst, src, nullptr, nullptr);
    markParentNotEmpty(src);
    if (trackRenames) {
      (void)renames->collect(o);  // dropped when the run ends first
      return false;
    }
    auto settled = operations::CompareOrCopyDest(ctx, fdst, nullptr, o, compareCopyDest, backupDir);
    if (!settled) {
      processError(settled.error());
      logger(ctx, operations::TransferError, src, nullptr, settled.error());
    }
    if (!settled || !settled->noTransfer) {
      Debugf(src, "Need to transfer - File not found at Destination");
      markDirModifiedObject(o);
      if (tlsHeldTurns.run == this) tlsHeldTurns.uploads++;
      toBeUploaded->Put(inCtx, {o, nullptr});
    }
    return false;
  }
  markParentNotEmpty(src);
  logger(ctx, operations::MissingOnDst, src, nullptr, ErrorPathIsDirectory);
  const std::string path = lib::transform::Path(ctx, src->Remote(), true);
  copyDirMetadata(ctx, fdst, nullptr, path, src);
  // Made now only with empty directories copied; otherwise it appears
  // with the first file written into it, which marks it then. Marking it
  // here would date a directory that nothing made, as when none of its
  // files needs a transfer.
  if (copyEmptySrcDirs) markDirModified(path);
  return true;
}

ObjectPtr syncCopyMove::leftoverPartial(const DirEntryPtr& dst) const {
  if (partialSuffix.empty() || !dst->IsObject() || !operations::PartialFileBase(dst->Remote(), partialSuffix)) {
    return nullptr;
  }
  auto o = std::dynamic_pointer_cast<Object>(dst);
  // What the filter lets through a mirror deletes like any other file.
  if (!o || (deleteMode != DeleteModeOff && filter::IncludeObject(*fi, ctx, *o))) return nullptr;
  return o;
}

void syncCopyMove::removeLeftoverPartials() {
  std::vector<ObjectPtr> found;
  {
    std::lock_guard lock(partialsMu);
    found.swap(partials);
  }
  for (const ObjectPtr& partial : found) {
    if (ctx.Done()) return;
    const std::string file = *operations::PartialFileBase(partial->Remote(), partialSuffix);
    auto stored = fdst->NewObject(ctx, file);
    auto source = fsrc->NewObject(ctx, file);
    const bool dstGone = !stored && Is(stored.error(), ErrorObjectMissing);
    const bool srcGone = !source && Is(source.error(), ErrorObjectMissing);
    bool remove = false;
    if (stored) {
      // The file is in place: whole when the source has it at its size.
      remove = srcGone || (source && (*source)->Size() == (*stored)->Size());
    } else if (dstGone && srcGone) {
      remove = deleteMode != DeleteModeOff && !deletionsHeld();
    }
    if (!remove) continue;
    Infof(partial, "Removing partial file of an earlier run");
    if (Error e = partial->Remove(ctx); e && !Is(e, ErrorObjectMissing)) {
      Errorf(partial, "Failed to remove partial file of an earlier run: %v", e);
      processError(e);
    }
  }
}

bool syncCopyMove::DstOnly(const DirEntryPtr& dst) {
  if (ObjectPtr partial = leftoverPartial(dst)) {
    std::lock_guard lock(partialsMu);
    partials.push_back(std::move(partial));
    return false;
  }
  const bool dirEntry = isDir(dst);
  if (deleteMode == DeleteModeOff) {
    if (!usingLogger) return false;
    logger(ctx, operations::MissingOnSrc, nullptr, dst, dirEntry ? ErrorPathIsDirectory : nullptr);
    return dirEntry;
  }
  if (auto o = std::dynamic_pointer_cast<Object>(dst)) {
    logger(ctx, operations::MissingOnSrc, nullptr, dst, nullptr);
    if (deleteMode == DeleteModeDuring || deleteMode == DeleteModeOnly) {
      (void)deleteFilesCh->Send(ctx, o);
    } else {
      std::lock_guard lock(dstFilesMu);
      dstFiles[o->Remote()] = o;
    }
    return false;
  }
  if (fdst->Features()->CanHaveEmptyDirectories) {
    {
      std::lock_guard lock(dstEmptyDirsMu);
      dstEmptyDirs[dst->Remote()] = dst;
    }
    logger(ctx, operations::MissingOnSrc, nullptr, dst, ErrorPathIsDirectory);
  }
  return true;
}

bool syncCopyMove::Match(const Context&, DirEntryPtr& dst, const DirEntryPtr& src) {
  if (src->IsObject()) {
    markParentNotEmpty(src);
    if (dst->IsObject()) {
      if (deleteMode == DeleteModeOnly) return false;
      pendingChecks& pending = tlsPendingChecks;
      pending.run = this;
      pending.pairs.push_back({std::static_pointer_cast<Object>(src), std::static_pointer_cast<Object>(dst)});
      if (tlsHeldTurns.run == this) tlsHeldTurns.checks++;
      if (pending.pairs.size() >= kPendingChecksMax) putPendingChecks();
      return false;
    }
    if (deleteMode != DeleteModeOff) {
      // The source's folder has become a file. The destination's folder is
      // deleted like any folder the source lacks, and the file follows it.
      if (deleteMode != DeleteModeOnly) {
        const auto srcObj = std::static_pointer_cast<Object>(src);
        logger(ctx, operations::MissingOnDst, src, nullptr, nullptr);
        markDirModifiedObject(srcObj);
        std::lock_guard lock(replacedDirsMu);
        replacedDirs.emplace_back(srcObj, dst->Remote());
      }
      return DstOnly(dst);
    }
    Error e = ErrorCountHook(ctx, errors::New("can't overwrite directory with file"));
    Errorf(dst, "%v", e);
    processError(e);
    logger(ctx, operations::TransferError, src, dst, e);
    return false;
  }
  const std::string path = lib::transform::Path(ctx, src->Remote(), true);
  DirEntryPtr newSrc = src;
  if (path != src->Remote()) {
    auto srcDir = std::dynamic_pointer_cast<Directory>(src);
    if (auto w = std::dynamic_pointer_cast<DirWrapper>(src)) srcDir = w->Wrapped();
    newSrc = NewDirWrapper(path, srcDir);
  }
  if (ci->NameTransform.empty() || newSrc->Remote() != dst->Remote()) markParentNotEmpty(newSrc);
  if (isDir(dst)) {
    logger(ctx, operations::Match, newSrc, dst, ErrorPathIsDirectory);
    // The case is fixed first: the directory's time and metadata then go
    // to it under its new name, and the march lists it there.
    if (ci->FixCase && !ci->Immutable && newSrc->Remote() != dst->Remote()) {
      if (Error e = operations::DirMoveCaseInsensitive(ctx, fdst, dst->Remote(), newSrc->Remote())) {
        Errorf(dst, "Error while attempting to rename to %s: %v", newSrc->Remote(), e);
        processError(e);
      } else {
        Infof(dst, "Fixed case by renaming to: %s", newSrc->Remote());
        markDirModified(parentOf(newSrc->Remote()));
        if (auto moved = findDir(ctx, fdst, newSrc->Remote())) dst = std::move(moved);
      }
    }
    copyDirMetadata(ctx, fdst, dst, "", newSrc);
    return true;
  }
  if (deleteMode != DeleteModeOff) {
    // The source's file has become a folder: the destination's file goes
    // (a deletion within the limits, into the backup directory when one is
    // set) and the folder is made as a new one. After an error nothing is
    // deleted, so the folder waits for a run without one.
    if (deletionsHeld()) {
      Errorf(dst, "Not replacing this file with directory %q as there were IO errors", newSrc->Remote());
      return false;
    }
    Error e = operations::DeleteFileWithBackupDir(ctx, std::dynamic_pointer_cast<Object>(dst), backupDir);
    if (e) {
      processError(e);
      logger(ctx, operations::TransferError, newSrc, dst, e);
      return false;
    }
    return SrcOnly(src);
  }
  Error e = ErrorCountHook(ctx, errors::New("can't overwrite file with directory"));
  Errorf(dst, "%v", e);
  processError(e);
  logger(ctx, operations::TransferError, newSrc, dst, e);
  return false;
}

// A fresh sync lists far quicker than it transfers: without turns every
// march thread would list a folder and then wait, holding it, for room in
// the transfer pipe.
void syncCopyMove::DirStart() {
  heldTurns& held = tlsHeldTurns;
  held.run = this;
  held.upload = toBeUploaded->WaitTurn(inCtx);
  held.check = toBeChecked->WaitTurn(inCtx);
  held.uploads = held.checks = 0;
}

void syncCopyMove::putPendingChecks() {
  pendingChecks& pending = tlsPendingChecks;
  if (pending.run != this) return;
  (void)toBeChecked->PutBatch(inCtx, pending.pairs);  // false: the run has ended
  pending.pairs.clear();
  pending.run = nullptr;
}

// The turns are given back only here, once the folder is done: a folder's
// checks handed on in parts keep them.
void syncCopyMove::DirDone() {
  putPendingChecks();
  heldTurns& held = tlsHeldTurns;
  if (held.run == this) {
    toBeUploaded->EndTurn(held.upload, held.uploads);
    toBeChecked->EndTurn(held.check, held.checks);
    held = {};
  }
}

void syncCopyMove::transferOverReplacedDirs() {
  if (replacedDirs.empty() || ctx.Done()) return;
  if (deletionsHeld()) {
    for (const auto& [src, dir] : replacedDirs) {
      Errorf(src, "Not replacing directory %q with this file as there were IO errors", dir);
    }
    return;
  }
  for (const auto& [src, dir] : replacedDirs) {
    // The directory's own folders go first, deepest first; the rest wait
    // for the removal of the other empty directories.
    std::map<std::string, DirEntryPtr> below;
    {
      std::lock_guard lock(dstEmptyDirsMu);
      if (auto it = dstEmptyDirs.find(dir); it != dstEmptyDirs.end()) below.insert(dstEmptyDirs.extract(it));
      const std::string prefix = dir + "/";
      for (auto it = dstEmptyDirs.lower_bound(prefix); it != dstEmptyDirs.end() && it->first.starts_with(prefix);) {
        below.insert(dstEmptyDirs.extract(it++));
      }
    }
    processError(deleteEmptyDirectories(ctx, fdst, below));
    if (!ci->DryRun) {
      auto left = fdst->List(ctx, dir);
      if (left || !Is(left.error(), ErrorDirectoryMissing)) {
        Error e = ErrorCountHook(
            ctx, left ? errors::New("can't overwrite directory with file: the directory %q was not removed", dir)
                      : errors::New("can't overwrite directory with file: %w", left.error()));
        Errorf(src, "%v", e);
        processError(e);
        logger(ctx, operations::TransferError, src, nullptr, e);
        continue;
      }
    }
    auto r = operations::Copy(ctx, fdst, nullptr, src->Remote(), src);
    if (!r) {
      processError(r.error());
      logger(ctx, operations::TransferError, src, nullptr, r.error());
    }
  }
}

Error syncCopyMove::run() {
  if (operations::Same(*fdst, *fsrc)) {
    Errorf(fdst, "Nothing to do as source and destination are the same");
    inCancel();
    cancel();
    return nullptr;
  }
  if (trackRenames) {
    renames = std::make_unique<renameTracker>(
        renameTracker::Options{ctx, fdst, trackRenamesStrategy, commonHash, modifyWindow, checkers()}, dstFilesMu,
        dstFiles);
  }
  startCheckers();
  if (trackRenames) startRenamers();
  if (!checkFirst) startTransfers();
  startDeleters();
  if (trackRenames) renames->startTrackRenames();

  march::March m;
  m.Ctx = inCtx;
  m.Fdst = fdst;
  m.Fsrc = fsrc;
  m.Dir = dir;
  m.NoTraverse = noTraverse;
  m.Callback = this;
  m.DstIncludeAll = fi->Opt.DeleteExcluded;
  m.NoCheckDest = noCheckDest;
  m.NoUnicodeNormalization = noUnicodeNormalization;
  // The partial files of earlier runs are seen whatever the filter says:
  // the filter's rules for the files leave their names out.
  if (!partialSuffix.empty()) {
    m.DstKeep = [this](const Context&, const Object& o) {
      return operations::PartialFileBase(o.Remote(), partialSuffix).has_value();
    };
  }
  processError(m.Run(ctx));

  if (trackRenames) {
    renames->stopTrackRenames();
    renames->makeRenameMap();
    for (const auto& o : renames->renameCheck()) {
      if (!toBeRenamed->Put(inCtx, {o, nullptr})) break;
    }
  }
  stopCheckers();
  if (checkFirst) {
    Infof(fdst, "Checks finished, now starting transfers");
    startTransfers();
  }
  if (trackRenames) stopRenamers();
  stopTransfers();
  removeLeftoverPartials();
  if (deleteMode == DeleteModeDuring || deleteMode == DeleteModeOnly) stopDeleters();
  if (deleteMode == DeleteModeAfter) {
    if (!currentError() || ci->IgnoreErrors) {
      processError(deleteFiles());
    } else {
      Errorf(fdst, "%v", errors::New("not deleting files as there were IO errors"));
    }
  }
  transferOverReplacedDirs();
  if (setDirModTime && setDirModTimeAfter) processError(setDelayedDirModTimes(ctx));
  if (deleteMode != DeleteModeOff) {
    if (!currentError() || ci->IgnoreErrors) {
      processError(deleteEmptyDirectories(ctx, fdst, dstEmptyDirs));
    } else {
      Errorf(fdst, "%v", errors::New("not deleting directories as there were IO errors"));
    }
  }
  if (DoMove && deleteEmptySrcDirs) processError(deleteEmptyDirectories(ctx, fsrc, srcMoveEmptyDirs));
  processError(ctx.Err());
  processError(inCtx.Err());
  if (!maxDurationEndTime.IsZero() && !ctx.Clock().Now().Before(maxDurationEndTime)) {
    Errorf(fdst, "%v", ErrorMaxDurationReachedFatal);
    processError(ErrorMaxDurationReachedFatal);
  }
  if (deleteMode != DeleteModeOnly && accounting::Stats(ctx)->GetTransfers() == 0 && !currentError()) {
    Infof(nullptr, "There was nothing to transfer");
  }
  inCancel();
  cancel();
  return currentError();
}

}  // namespace

Error runSyncCopyMove(const Context& ctx, const FsPtr& fdst, const FsPtr& fsrc, DeleteMode deleteMode, bool DoMove,
                      bool deleteEmptySrcDirs, bool copyEmptySrcDirs) {
  if (deleteMode != DeleteModeOff) {
    if (DoMove) return fserrors::FatalError(errors::New("can't delete and move at the same time"));
    if (deleteMode == DeleteModeBefore) {
      if (GetConfig(ctx)->TrackRenames) {
        return fserrors::FatalError(errors::New("can't use --delete-before with --track-renames"));
      }
      auto s = newSyncCopyMove(ctx, fdst, fsrc, DeleteModeOnly, false, deleteEmptySrcDirs, copyEmptySrcDirs);
      if (!s) return s.error();
      if (Error e = (*s)->run()) return e;
      deleteMode = DeleteModeOff;
    }
  }
  auto s = newSyncCopyMove(ctx, fdst, fsrc, deleteMode, DoMove, deleteEmptySrcDirs, copyEmptySrcDirs);
  if (!s) return s.error();
  return (*s)->run();
}

Error Sync(const Context& ctx, const FsPtr& fdst, const FsPtr& fsrc, bool copyEmptySrcDirs) {
  return runSyncCopyMove(ctx, fdst, fsrc, GetConfig(ctx)->DeleteMode, false, false, copyEmptySrcDirs);
}

Error CopyDir(const Context& ctx, const FsPtr& fdst, const FsPtr& fsrc, bool copyEmptySrcDirs) {
  return runSyncCopyMove(ctx, fdst, fsrc, DeleteModeOff, false, false, copyEmptySrcDirs);
}

namespace {

Error moveDir(const Context& ctx, const FsPtr& fdst, const FsPtr& fsrc, bool deleteEmptySrcDirs,
              bool copyEmptySrcDirs) {
  return runSyncCopyMove(ctx, fdst, fsrc, DeleteModeOff, true, deleteEmptySrcDirs, copyEmptySrcDirs);
}

}  // namespace

Error MoveDir(const Context& ctx, const FsPtr& fdst, const FsPtr& fsrc, bool deleteEmptySrcDirs,
              bool copyEmptySrcDirs) {
  if (operations::Same(*fdst, *fsrc)) {
    Errorf(fdst, "Nothing to do as source and destination are the same");
    return nullptr;
  }
  const auto& dirMove = fdst->Features()->DirMove;
  if (dirMove && operations::SameConfig(*fsrc, *fdst) && filter::GetConfig(ctx)->InActive()) {
    if (operations::SkipDestructive(ctx, fdst, "server-side directory move")) return nullptr;
    Debugf(fdst, "Using server-side directory move");
    Error err = dirMove(ctx, fsrc, "", "");
    if (err == ErrorDirMoveIncompatible || err == ErrorDestinationDirExists) {
      Infof(fdst, "Server side directory move failed - fallback to file moves: %v", err);
    } else if (err) {
      err = ErrorCountHook(ctx, err);
      Errorf(fdst, "Server side directory move failed: %v", err);
      return err;
    } else {
      Infof(fdst, "Server side directory move succeeded");
      return nullptr;
    }
  }
  return moveDir(ctx, fdst, fsrc, deleteEmptySrcDirs, copyEmptySrcDirs);
}

}  // namespace ferrow::fs::sync
