// Deleting single objects and queues of them, counted against the delete
// limits and skipped under --dry-run; removing one directory.
//
//   sync::Channel<fs::ObjectPtr> queue(ci->Checkers);
//   Error err = operations::DeleteFilesWithBackupDir(ctx, queue, nullptr);
#pragma once

#include <string_view>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/sync/channel.h"
#include "fs/types.h"

namespace ferrow::fs::operations {

using ObjectQueue = ferrow::sync::Channel<ObjectPtr>;

// DeleteFileWithBackupDir deletes o, counting it against --max-delete and
// --max-delete-size first (a limit gives its fatal error at once). Only the
// plain deletion is done here: a backup remote is refused.
Error DeleteFileWithBackupDir(const Context& ctx, const ObjectPtr& o, const FsPtr& backupDir);
Error DeleteFile(const Context& ctx, const ObjectPtr& o);

// DeleteFilesWithBackupDir deletes what arrives on queue with --checkers
// tasks (at least one) until it is closed. A task that meets a fatal error
// stops; once every task has stopped so, the queue is closed from this side
// so that producers waiting for room give up, and what is still queued is
// left alone. Failures give "failed to delete %d files", fatal when any
// was fatal.
Error DeleteFilesWithBackupDir(const Context& ctx, ObjectQueue& queue, const FsPtr& backupDir);

// TryRmdir removes the directory dir of f, counting it as a deleted
// directory; its failure is returned, not counted.
Error TryRmdir(const Context& ctx, const FsPtr& f, std::string_view dir);

}  // namespace ferrow::fs::operations
