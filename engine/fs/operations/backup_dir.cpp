/*
 * Chooses the remote that receives files about to be replaced or deleted, and refuses choices that
 * would mix it with the trees being worked on. An inner function makes the checks and gives plain
 * errors; the public one turns each of them into a fatal error in a single place.
 */
#include "fs/operations/backup_dir.h"

#include <string>

#include "fs/cache/cache.h"
#include "fs/config_info.h"
#include "fs/fserrors/fserrors.h"
#include "fs/operations/move.h"
#include "fs/operations/operations.h"

namespace ferrow::fs::operations {
namespace {

Result<FsPtr> backupDir(const Context& ctx, const FsPtr& fdst, const FsPtr& fsrc, std::string_view srcFileName) {
  const auto ci = GetConfig(ctx);
  FsPtr backup;
  if (!ci->BackupDir.empty()) {
    auto made = cache::Get(ctx, ci->BackupDir);
    if (made.err) return Unexpected(errors::New("failed to make fs for --backup-dir %q: %w", ci->BackupDir, made.err));
    backup = made.f;
    if (!SameConfig(*fdst, *backup)) {
      return Unexpected(errors::New("parameter to --backup-dir has to be on the same remote as destination"));
    }
    // An empty name means a whole tree, where even nested directories are refused. For one file,
    // equal directories matter only without a suffix, since a suffix already gives the backup
    // another name.
    if (srcFileName.empty()) {
      if (OverlappingFilterCheck(ctx, backup, fdst)) {
        return Unexpected(errors::New("destination and parameter to --backup-dir mustn't overlap"));
      }
      if (OverlappingFilterCheck(ctx, backup, fsrc)) {
        return Unexpected(errors::New("source and parameter to --backup-dir mustn't overlap"));
      }
    } else if (ci->Suffix.empty()) {
      if (SameDir(*fdst, *backup)) {
        return Unexpected(errors::New("destination and parameter to --backup-dir mustn't be the same"));
      }
      if (SameDir(*fsrc, *backup)) {
        return Unexpected(errors::New("source and parameter to --backup-dir mustn't be the same"));
      }
    }
  } else if (!ci->Suffix.empty()) {
    // With a suffix alone, backups stay beside the files, so the destination itself is returned
    // and the overlap checks do not apply.
    backup = fdst;
  } else {
    return Unexpected(errors::New("internal error: BackupDir called when --backup-dir and --suffix both empty"));
  }
  // Applies to both choices, including the destination used with a suffix.
  if (!CanServerSideMove(*backup)) {
    return Unexpected(errors::New("can't use --backup-dir on a remote which doesn't support server-side move or copy"));
  }
  return backup;
}

}  // namespace

Result<FsPtr> BackupDir(const Context& ctx, const FsPtr& fdst, const FsPtr& fsrc, std::string_view srcFileName) {
  auto backup = backupDir(ctx, fdst, fsrc, srcFileName);
  if (!backup) return Unexpected(fserrors::FatalError(backup.error()));
  return backup;
}

}  // namespace ferrow::fs::operations
