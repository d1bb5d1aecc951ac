#include "fs/operations/delete.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "base/sync/waitgroup.h"
#include "fs/accounting/stats.h"
#include "fs/accounting/stats_groups.h"
#include "fs/config_info.h"
#include "fs/fserrors/fserrors.h"
#include "fs/log.h"
#include "fs/operations/logger.h"
#include "fs/operations/operations.h"

namespace ferrow::fs::operations {

Error DeleteFileWithBackupDir(const Context& ctx, const ObjectPtr& o, const FsPtr& backupDir) {
  auto stats = accounting::Stats(ctx);
  auto tr = stats->NewCheckingTransfer(*o, "deleting");
  Error err;
  if (backupDir != nullptr) {
    err = errors::New("moving into a backup directory is not available");
  } else {
    err = stats->DeleteFile(ctx, o->Size());
  }
  if (!err && !SkipDestructive(ctx, o, "delete")) {
    err = o->Remove(ctx);
    if (err) {
      err = stats->Error(err);
      Errorf(o, "Couldn't %s: %v", "delete", err);
    } else {
      Infof(o, "Deleted");
    }
  }
  tr->Done(ctx, err);
  return err;
}

Error DeleteFile(const Context& ctx, const ObjectPtr& o) { return DeleteFileWithBackupDir(ctx, o, nullptr); }

Error DeleteFilesWithBackupDir(const Context& ctx, ObjectQueue& queue, const FsPtr& backupDir) {
  const int tasks = std::max(1, GetConfig(ctx)->Checkers);
  auto [logger, found] = GetLogger(ctx);
  (void)found;
  std::atomic<int64_t> errorCount{0};
  std::atomic<int64_t> fatalCount{0};
  std::atomic<int> running{tasks};
  std::vector<std::jthread> workers;
  workers.reserve(tasks);
  for (int i = 0; i < tasks; ++i) {
    workers.emplace_back([&] {
      for (;;) {
        auto o = queue.Recv(ctx);
        if (!o) break;
        Error err = DeleteFileWithBackupDir(ctx, *o, backupDir);
        if (!err) continue;
        ++errorCount;
        logger(ctx, TransferError, nullptr, *o, err);
        if (fserrors::IsFatalError(err)) {
          Errorf(*o, "Got fatal error on delete: %s", err);
          ++fatalCount;
          break;
        }
      }
      // The last task to stop on a fatal error closes the queue: nothing
      // would take from it any more, and a producer waiting for room must
      // not wait for ever.
      if (--running == 0 && fatalCount > 0) queue.Close();
    });
  }
  Debugf(nullptr, "Waiting for deletions to finish");
  workers.clear();
  if (errorCount > 0) {
    Error err = errors::New("failed to delete %d files", errorCount.load());
    if (fatalCount > 0) return fserrors::FatalError(err);
    return err;
  }
  return nullptr;
}

Error TryRmdir(const Context& ctx, const FsPtr& f, std::string_view dir) {
  accounting::Stats(ctx)->DeletedDirs(1);
  if (SkipDestructive(ctx, std::string(dir), "remove directory")) return nullptr;
  Infof(std::string(dir), "Removing directory");
  return f->Rmdir(ctx, dir);
}

}  // namespace ferrow::fs::operations
