// The remote that replaced and deleted files are kept in (--backup-dir, or
// the destination itself with --suffix).
//
//   auto backup = operations::BackupDir(ctx, fdst, fsrc, "");   // whole tree
//   if (!backup) return backup.error();                          // fatal
#pragma once

#include <string_view>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "fs/types.h"

namespace ferrow::fs::operations {

// BackupDir gives the backup remote for a run from fsrc to fdst, checking
// that it lies on the destination's remote, does not overlap the trees of
// a whole-tree run (srcFileName empty) or, for one file without a suffix,
// is not the destination or source directory, and can move or copy
// server-side. Every error is fatal.
Result<FsPtr> BackupDir(const Context& ctx, const FsPtr& fdst, const FsPtr& fsrc, std::string_view srcFileName);

}  // namespace ferrow::fs::operations
