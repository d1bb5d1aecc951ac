// Whether a source file must be transferred onto its destination, as the
// --ignore-existing, --ignore-times and --update options and the equality
// test decide.
//
//   if (operations::NeedTransfer(ctx, dst, src)) queue(src, dst);
#pragma once

#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "fs/types.h"

namespace ferrow::fs::operations {

// NeedTransfer answers true when src must be copied over dst (which may be
// null). Every decision is logged on src and reported to the per-file
// report; nothing is returned as an error.
bool NeedTransfer(const Context& ctx, const ObjectPtr& dst, const ObjectPtr& src);

// CompareOrCopyDest: whether a file is settled by one of the extra remotes
// searched for unchanged copies (true: nothing to transfer). With no such
// remotes it answers false.
Result<bool> CompareOrCopyDest(const Context& ctx, const FsPtr& fdst, const ObjectPtr& dst, const ObjectPtr& src,
                               const std::vector<FsPtr>& compareOrCopyDest, const FsPtr& backupDir);

}  // namespace ferrow::fs::operations
