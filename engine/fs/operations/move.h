// Moving one object, deleting one object or a queue of them, and keeping
// deleted or replaced files in a backup directory instead.
//
//   auto moved = operations::Move(ctx, fdst, existing, "new/name.txt", src);
//   Error err = operations::DeleteFile(ctx, obj);          // counted, logged
//   auto queue = std::make_shared<fs::ObjectsChan>(ci->Checkers);
//   ... producer: if (queue->Send(ctx, obj)) stop; ... queue->Close();
//   Error err = operations::DeleteFilesWithBackupDir(ctx, queue, backup);
//
// Every delete counts against the delete limits of the context's stats
// group before it is done, also in a dry run.
#pragma once

#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "fs/objects_chan.h"
#include "fs/types.h"

namespace ferrow::fs::operations {

// move moves src to remote of fdst, replacing dst when given: server-side
// where the two remotes allow it (through a temporary name for a rename
// that changes only the case or normal form), else copy then delete. It
// counts one rename on success, as a transfer when doTransfer is set,
// else as a "moving" check.
Result<ObjectPtr> move(const Context& ctx, const FsPtr& fdst, const ObjectPtr& dst, std::string_view remote,
                       const ObjectPtr& src, bool doTransfer);
// MoveTransfer is move counted as a transfer.
Result<ObjectPtr> MoveTransfer(const Context& ctx, const FsPtr& fdst, const ObjectPtr& dst, std::string_view remote,
                               const ObjectPtr& src);
// Move is move counted as a check.
Result<ObjectPtr> Move(const Context& ctx, const FsPtr& fdst, const ObjectPtr& dst, std::string_view remote,
                       const ObjectPtr& src);

// CanServerSideMove: f can move or copy server-side (so it can take
// backups).
bool CanServerSideMove(const Fs& f);

// SuffixName gives remote with the --suffix option applied: appended, or
// with --suffix-keep-extension put before the extension.
std::string SuffixName(const Context& ctx, std::string_view remote);

// MoveBackupDir moves dst into backupDir under its own path with the
// suffix applied, replacing what is there.
Error MoveBackupDir(const Context& ctx, const FsPtr& backupDir, const ObjectPtr& dst);

// needsMoveCaseInsensitive: moving srcFileName of fsrc to dstFileName of
// fdst is a rename that changes only the case (on a case-insensitive
// remote) or the Unicode normal form, so it must pass a temporary name.
bool needsMoveCaseInsensitive(const Fs& fdst, const Fs& fsrc, std::string_view dstFileName,
                              std::string_view srcFileName, bool cp);
// moveTempName gives the temporary name a rename to target passes through
// when it changes only the case or normal form: target, "-ferrow-move-"
// and eight random characters.
std::string moveTempName(std::string_view target);
// MoveCaseInsensitive moves (or with cp copies) srcObj to dstFileName
// through a temporary name; a skipped step gives no object and no error.
Result<ObjectPtr> MoveCaseInsensitive(const Context& ctx, const FsPtr& fdst, const FsPtr& fsrc,
                                      std::string_view dstFileName, std::string_view srcFileName, bool cp,
                                      const ObjectPtr& srcObj);

// DeleteFileWithBackupDir deletes dst, or with a backup remote moves it
// there. A delete past the limits fails with their fatal error.
Error DeleteFileWithBackupDir(const Context& ctx, const ObjectPtr& dst, const FsPtr& backupDir);
Error DeleteFile(const Context& ctx, const ObjectPtr& dst);

// DeleteFilesWithBackupDir deletes every object of the queue with
// --checkers deleters (at least one) until it is closed and drained. A
// deleter stops at a fatal error; once the last one has stopped the queue
// is closed, so a producer's sends fail at once rather than wait for room,
// and what is still queued is left alone. The result is "failed to delete
// %d files", fatal when one failure was.
Error DeleteFilesWithBackupDir(const Context& ctx, const ObjectsChanPtr& toBeDeleted, const FsPtr& backupDir);
Error DeleteFiles(const Context& ctx, const ObjectsChanPtr& toBeDeleted);

}  // namespace ferrow::fs::operations
