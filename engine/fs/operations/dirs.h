// Making and removing directories, purging a directory with everything
// below it, deleting every file of a remote, asking a remote to clean up
// old versions, and setting an existing file aside while another
// operation replaces it.
//
//   if (Error err = operations::Mkdir(ctx, f, "photos")) return err;
//   Error err = operations::Purge(ctx, f, "old");   // file by file if need be
//   auto restore = operations::RemoveExisting(ctx, f, "a.txt", "server-side copy");
//   if (!restore) return restore.error();
//   Error err = DoTheCopy();
//   (*restore)(err);                                // on every way out
//
// Every destructive step asks SkipDestructive first; a skipped step is a
// success.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/time/time.h"
#include "fs/objects_chan.h"
#include "fs/types.h"

namespace ferrow::fs::operations {

// Mkdir makes dir of f; a failure comes back counted.
Error Mkdir(const Context& ctx, const FsPtr& f, std::string_view dir);
// MkdirMetadata makes dir with metadata where f can, else as Mkdir does
// (no directory then).
Result<DirectoryPtr> MkdirMetadata(const Context& ctx, const FsPtr& f, std::string_view dir,
                                   const Metadata& metadata);
// MkdirModTime makes dir dated modTime: with metadata where f can, else
// made plainly and dated with DirSetModTime where f has it.
Result<DirectoryPtr> MkdirModTime(const Context& ctx, const FsPtr& f, std::string_view dir, time::Time modTime);

// TryRmdir removes the empty directory dir, uncounted; the removal counts
// as a deleted directory even when skipped. Rmdir counts its failure.
Error TryRmdir(const Context& ctx, const FsPtr& f, std::string_view dir);
Error Rmdir(const Context& ctx, const FsPtr& f, std::string_view dir);

// Rmdirs removes every directory below dir (and dir itself unless
// leaveRoot) that holds no file at any depth, deepest first, --checkers at
// a time. A failed removal is counted and logged and the others go on; the
// result sums the failures up as "failed to remove directories".
Error Rmdirs(const Context& ctx, const FsPtr& f, std::string_view dir, bool leaveRoot);

// DirMove moves the directory srcRemote of f to dstRemote of f: in one
// step where f can, else (or when f refuses as incompatible or because
// the destination exists) directory by directory and file by file, the
// files merging into what is there already. A failed step leaves what was
// done so far.
Error DirMove(const Context& ctx, const FsPtr& f, std::string_view srcRemote, std::string_view dstRemote);
// DirMoveCaseInsensitive is DirMove through a temporary name, for a
// rename that changes only the case of the name or its normal form.
Error DirMoveCaseInsensitive(const Context& ctx, const FsPtr& f, std::string_view srcRemote,
                             std::string_view dstRemote);

// CopyDirMetadata gives the directory dst (or, without one, the new
// directory dir of f) the metadata of src, and src's time as "mtime" unless
// the metadata has one. A skipped step gives no directory.
Result<DirectoryPtr> CopyDirMetadata(const Context& ctx, const FsPtr& f, const DirectoryPtr& dst,
                                     std::string_view dir, const DirectoryPtr& src);
// SetDirModTime dates the directory dst (or dir of f) modTime: through the
// directory itself where it can, else through f. Without a change made
// (--no-update-dir-modtime, a skipped step) it gives no directory.
Result<DirectoryPtr> SetDirModTime(const Context& ctx, const FsPtr& f, const DirectoryPtr& dst,
                                   std::string_view dir, time::Time modTime);

// Purge removes dir and everything in it: at once where f can, else file
// by file and then the directories.
Error Purge(const Context& ctx, const FsPtr& f, std::string_view dir);

// Delete deletes every file of f the filters include, to --max-depth.
Error Delete(const Context& ctx, const FsPtr& f);

// CleanUp asks f to remove old versions or empty its trash.
Error CleanUp(const Context& ctx, const FsPtr& f);

// RemoveExisting moves the object at remote of f aside under a temporary
// name. The function it gives must be called once the operation is over,
// with its error: after a failure the object is moved back, after a
// success it is removed (a failure of that replaces the error). With no
// object there the function does nothing.
using RestoreFn = std::function<void(Error& err)>;
Result<RestoreFn> RemoveExisting(const Context& ctx, const FsPtr& f, std::string_view remote,
                                 std::string_view operation);

// listToChan lists every file below dir of f (no filters, to --max-depth)
// into a queue of --checkers places on a task of its own, and closes the
// queue at the end. The task stops when the queue is closed under it; the
// caller drains the queue and then joins the task.
struct ObjectsFeed {
  ObjectsChanPtr objects;
  std::jthread task;
};
ObjectsFeed listToChan(const Context& ctx, const FsPtr& f, std::string_view dir);

}  // namespace ferrow::fs::operations
