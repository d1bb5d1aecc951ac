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
// leaveRoot) that holds no file at any depth, deepest first.
Error Rmdirs(const Context& ctx, const FsPtr& f, std::string_view dir, bool leaveRoot);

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
