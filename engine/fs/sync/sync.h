// Copying or mirroring a whole tree from a source remote onto a
// destination remote.
//
//   Error err = sync::Sync(ctx, fdst, fsrc, /*copyEmptySrcDirs=*/false);
//   Error err = sync::CopyDir(ctx, fdst, fsrc, false);   // deletes nothing
//
// One call is one run: both trees are matched directory by directory,
// checker tasks decide which pairs need a transfer, transfer tasks copy
// them, and in a mirroring run the destination files the source lacks are
// deleted (by default only after every transfer succeeded).
#pragma once

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "fs/config_info.h"
#include "fs/types.h"

namespace ferrow::fs::sync {

// Sync makes fdst a mirror of fsrc, with the delete mode of the context's
// options.
Error Sync(const Context& ctx, const FsPtr& fdst, const FsPtr& fsrc, bool copyEmptySrcDirs);

// CopyDir copies new and changed files of fsrc onto fdst; it deletes
// nothing.
Error CopyDir(const Context& ctx, const FsPtr& fdst, const FsPtr& fsrc, bool copyEmptySrcDirs);

// MoveDir moves the tree of fsrc onto fdst: with one server-side directory
// move where the remote can and no filter is in force, else file by file,
// removing the emptied source directories when asked.
Error MoveDir(const Context& ctx, const FsPtr& fdst, const FsPtr& fsrc, bool deleteEmptySrcDirs,
              bool copyEmptySrcDirs);

// runSyncCopyMove is the body of both: with the delete mode "before" it
// runs a deletion pass first, then the transfer pass.
Error runSyncCopyMove(const Context& ctx, const FsPtr& fdst, const FsPtr& fsrc, DeleteMode deleteMode, bool DoMove,
                      bool deleteEmptySrcDirs, bool copyEmptySrcDirs);

}  // namespace ferrow::fs::sync
