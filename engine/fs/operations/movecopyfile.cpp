/*
 * Settles one named file by a chain of early returns: same path, missing source, a rename that
 * differs in case alone, one stored object under two names, then backup and compare settings, and
 * last the transfer itself. The backup directory is resolved before the old destination may be
 * moved away. When no transfer turns out to be needed, a copy is finished, while a move still has
 * to remove its source. Outcomes are reported to the logger held by the context and errors go back
 * to the caller.
 */
#include "fs/operations/movecopyfile.h"

#include <vector>

#include "base/path/path.h"
#include "fs/accounting/stats_groups.h"
#include "fs/operations/backup_dir.h"
#include "fs/config_info.h"
#include "fs/fs.h"
#include "fs/log.h"
#include "fs/operations/copy.h"
#include "fs/operations/equal.h"
#include "fs/operations/logger.h"
#include "fs/operations/move.h"
#include "fs/operations/need_transfer.h"

namespace ferrow::fs::operations {

namespace {

// The object's name on the remote, or none when it is not there; other
// look-up errors are given back.
Result<ObjectPtr> lookUp(const Context& ctx, const FsPtr& f, std::string_view remote) {
  Result<ObjectPtr> o = f->NewObject(ctx, remote);
  if (!o && Is(o.error(), ErrorObjectMissing)) return ObjectPtr();
  return o;
}

}  // namespace

Error moveOrCopyFile(const Context& ctx, const FsPtr& fdst, const FsPtr& fsrc, std::string_view dstFileName,
                     std::string_view srcFileName, bool cp, bool allowOverlap) {
  ConfigInfoPtr ci = GetConfig(ctx);
  auto [logger, hasLogger] = GetLogger(ctx);
  // The roots are joined in, so root "a" with file "b/c" and root "a/b" with file "c" both give
  // "a/b/c" and count as one place.
  const std::string dstPath = path::Join({fdst->Root(), dstFileName});
  const std::string srcPath = path::Join({fsrc->Root(), srcFileName});
  if (fdst->Name() == fsrc->Name() && dstPath == srcPath && !allowOverlap) {
    Debugf(fdst, "don't need to copy/move %s, it is already at target location", dstFileName);
    if (hasLogger) {
      auto src = fsrc->NewObject(ctx, srcFileName);
      auto dst = fdst->NewObject(ctx, dstFileName);
      logger(ctx, Match, src ? *src : nullptr, dst ? *dst : nullptr, nullptr);
    }
    return nullptr;
  }
  auto transfer = cp ? Copy : MoveTransfer;

  Result<ObjectPtr> src = fsrc->NewObject(ctx, srcFileName);
  if (!src) {
    logger(ctx, TransferError, nullptr, nullptr, src.error());
    return src.error();
  }
  ObjectPtr dst;
  // Without the check dst stays null, and the steps below treat the file as new: there is nothing
  // to compare with or back up.
  if (!ci->NoCheckDest) {
    Result<ObjectPtr> found = lookUp(ctx, fdst, dstFileName);
    if (!found) {
      logger(ctx, TransferError, nullptr, nullptr, found.error());
      return found.error();
    }
    dst = *found;
  }
  // This comes before the transfer decision, because on a case-insensitive remote the look-up of
  // the new name can find the source itself.
  if (needsMoveCaseInsensitive(*fdst, *fsrc, dstFileName, srcFileName, cp)) {
    auto tr = accounting::Stats(ctx)->NewTransfer(**src, fdst);
    Result<ObjectPtr> moved = MoveCaseInsensitive(ctx, fdst, fsrc, dstFileName, srcFileName, cp, *src);
    Error err = moved ? Error() : moved.error();
    tr->Done(ctx, err);
    return err;
  }
  // Two names of one stored file (on a case-insensitive remote): a copy
  // would write the file onto itself.
  if (cp && dst && SameObject(**src, *dst)) {
    Debugf(fdst, "don't need to copy/move %s, it is already at target location", dstFileName);
    logger(ctx, Match, *src, dst, nullptr);
    return nullptr;
  }

  FsPtr backupDir;
  if (!ci->BackupDir.empty() || !ci->Suffix.empty()) {
    auto made = BackupDir(ctx, fdst, fsrc, srcFileName);
    if (!made) return errors::New("creating Fs for --backup-dir failed: %w", made.error());
    backupDir = *made;
  }
  std::vector<FsPtr> compareOrCopyDest;
  if (!ci->CompareDest.empty() || !ci->CopyDest.empty()) {
    // The compare directories win when both settings are given.
    auto dests = !ci->CompareDest.empty() ? GetCompareDest(ctx) : GetCopyDest(ctx, fdst);
    if (!dests) return dests.error();
    compareOrCopyDest = std::move(*dests);
  }

  bool needTransfer = NeedTransfer(ctx, dst, *src);
  if (needTransfer) {
    auto settled = CompareOrCopyDest(ctx, fdst, dst, *src, compareOrCopyDest, backupDir);
    if (!settled) return settled.error();
    needTransfer = !settled->noTransfer;
    // Already in the backup directory: it must not be backed up again.
    if (settled->dstMovedAway) dst = nullptr;
  }
  if (needTransfer) {
    // The old file is moved away before the transfer starts, so a failed backup leaves it in
    // place. The null dst then makes the transfer write a new file.
    if (dst && backupDir) {
      if (Error err = MoveBackupDir(ctx, backupDir, dst)) {
        logger(ctx, TransferError, dst, nullptr, err);
        return errors::New("moving to --backup-dir failed: %w", err);
      }
      logger(ctx, MissingOnDst, dst, nullptr, nullptr);
      dst = nullptr;
    }
    Result<ObjectPtr> done = transfer(ctx, fdst, dst, dstFileName, *src);
    return done ? Error() : done.error();
  }
  if (cp) return nullptr;
  // The destination may hold other data here, so the source can be the last copy of its own.
  if (ci->IgnoreExisting) {
    Debugf(*src, "Not removing source file as destination file exists and --ignore-existing is set");
    logger(ctx, Match, *src, dst, nullptr);
    return nullptr;
  }
  // Source and destination are one stored file, and deleting the source would delete the
  // destination too.
  if (dst && SameObject(**src, *dst)) return nullptr;
  Error err = DeleteFile(ctx, *src);
  logger(ctx, Differ, *src, dst, err);
  return err;
}

Error CopyFile(const Context& ctx, const FsPtr& fdst, const FsPtr& fsrc, std::string_view dstFileName,
               std::string_view srcFileName) {
  return moveOrCopyFile(ctx, fdst, fsrc, dstFileName, srcFileName, true, false);
}

}  // namespace ferrow::fs::operations
