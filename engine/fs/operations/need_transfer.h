// Whether a source file must be transferred onto its destination, as the
// --ignore-existing, --ignore-times and --update options and the equality
// test decide.
//
//   if (operations::NeedTransfer(ctx, dst, src)) queue(src, dst);
#pragma once

#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "fs/operations/equal.h"
#include "fs/types.h"

namespace ferrow::fs::operations {

// NeedTransfer answers true when src must be copied over dst (which may be
// null). Every decision is logged on src and reported to the per-file
// report; nothing is returned as an error.
bool NeedTransfer(const Context& ctx, const ObjectPtr& dst, const ObjectPtr& src);
// The same with the configuration and report function of ctx read by the
// caller, who checks many files with them.
bool NeedTransfer(const Context& ctx, const CheckEnv& env, const ObjectPtr& dst, const ObjectPtr& src);

// GetCompareDest makes the remotes of --compare-dest, in order. A remote
// that cannot be made gives a fatal error.
Result<std::vector<FsPtr>> GetCompareDest(const Context& ctx);

// GetCopyDest makes the remotes of --copy-dest, in order, and checks that
// one of them is on the remote of fdst and that all of them can copy
// server-side. Every error is fatal.
Result<std::vector<FsPtr>> GetCopyDest(const Context& ctx, const FsPtr& fdst);

// What the compare or copy destinations made of one file.
struct DestSettled {
  // The file is settled: an unchanged copy was found or copied in, so
  // there is nothing to transfer.
  bool noTransfer = false;
  // The destination object was moved into the backup directory: whatever
  // the answer, the caller must treat the destination as absent and not
  // back it up again.
  bool dstMovedAway = false;
};

// CompareOrCopyDest searches the remotes made by GetCompareDest (with
// --compare-dest) or GetCopyDest (with --copy-dest) in order for an
// unchanged copy of src; the first that settles the file, or fails, ends
// the search. dst may be null. Without such remotes nothing is settled.
Result<DestSettled> CompareOrCopyDest(const Context& ctx, const FsPtr& fdst, const ObjectPtr& dst,
                                      const ObjectPtr& src, const std::vector<FsPtr>& compareOrCopyDest,
                                      const FsPtr& backupDir);

// compareDest: an equal copy of src under dst's name (src's without dst)
// on the remote compare settles the file.
Result<bool> compareDest(const Context& ctx, const ObjectPtr& dst, const ObjectPtr& src, const FsPtr& compare);

// copyDest: an equal copy of src on the remote copy is copied into fdst
// server-side, after dst went to backupDir when both are given. A failed
// copy is only logged: the file is then not settled.
Result<DestSettled> copyDest(const Context& ctx, const FsPtr& fdst, const ObjectPtr& dst, const ObjectPtr& src,
                             const FsPtr& copy, const FsPtr& backupDir);

}  // namespace ferrow::fs::operations
