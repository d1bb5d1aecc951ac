/*
 * Decides whether a file has to be transferred, and whether a copy on another remote can spare the
 * transfer. NeedTransfer weighs the options in a fixed order and ends with the equality test.
 * GetCompareDest and GetCopyDest make the extra remotes, and CompareOrCopyDest then tries that
 * list for one file through compareDest or copyDest. The latter changes things: it may move the
 * old destination into the backup directory before copying, and DestSettled carries that fact to
 * the caller even when the copy fails.
 */
#include "fs/operations/need_transfer.h"

#include "fs/cache/cache.h"
#include "fs/config_info.h"
#include "fs/fs.h"
#include "fs/fserrors/fserrors.h"
#include "fs/log.h"
#include "fs/operations/copy.h"
#include "fs/operations/equal.h"
#include "fs/operations/logger.h"
#include "fs/operations/move.h"
#include "fs/operations/operations.h"

namespace ferrow::fs::operations {

bool NeedTransfer(const Context& ctx, const ObjectPtr& dst, const ObjectPtr& src) {
  const auto ci = GetConfig(ctx);
  return NeedTransfer(ctx, CheckEnv{*ci, FindLogger(ctx)}, dst, src);
}

// The order of the tests is the precedence of the options: a missing destination comes before
// --ignore-existing, that before --ignore-times, and that before --update. Branches that decide
// without equalIn call report themselves; the others pass env, which holds the logger, to equalIn.
bool NeedTransfer(const Context& ctx, const CheckEnv& env, const ObjectPtr& dst, const ObjectPtr& src) {
  const ConfigInfo* ci = &env.ci;
  auto report = [&](Sigil sigil, const ObjectPtr& dstSeen) {
    if (env.logger) (*env.logger)(ctx, sigil, src, dstSeen, nullptr);
  };
  // Has to stay first, since the tests below use dst without checking it for null.
  if (dst == nullptr) {
    Debugf(src, "Need to transfer - File not found at Destination");
    report(MissingOnDst, nullptr);
    return true;
  }
  if (ci->IgnoreExisting) {
    Debugf(src, "Destination exists, skipping");
    report(Match, dst);
    return false;
  }
  if (ci->IgnoreTimes) {
    Debugf(src, "Transferring unconditionally as --ignore-times is in use");
    report(Differ, dst);
    return true;
  }
  if (ci->UpdateOlder) {
    // Positive when the destination is newer. With a window of 1s, a destination 3s newer is
    // skipped, one 3s older goes to the equality test below, and one 0.5s off counts as equally
    // old. Remotes without usable times get a window of one second.
    const time::Duration dt = dst->ModTime(ctx).Sub(src->ModTime(ctx));
    time::Duration window = ModifyWindowOf(ci->ModifyWindow.AsDuration(), {dst->FsView(), src->FsView()});
    if (window == ModTimeUnsupported) window = time::Second;
    if (dt >= window) {
      Debugf(src, "Destination is newer than source, skipping");
      report(Match, dst);
      return false;
    }
    if (dt <= -window) {
      if (equalIn(ctx, env, src, dst,
                  equalOpt{.sizeOnly = ci->SizeOnly,
                           .checkSum = ci->CheckSum,
                           .updateModTime = !ci->NoUpdateModTime,
                           .forceModifyTimeMatch = true})) {
        Debugf(src, "Unchanged skipping");
        return false;
      }
      return true;
    }
    // Within the window the times say nothing, so the size decides, or the checksum if --checksum
    // is set. The SizeOnly option is not consulted here.
    if (equalIn(ctx, env, src, dst,
                equalOpt{.sizeOnly = !ci->CheckSum, .checkSum = ci->CheckSum, .updateModTime = !ci->NoUpdateModTime})) {
      Debugf(src, "Destination mod time is within %v of source and files identical, skipping", window);
      return false;
    }
    Debugf(src, "Destination mod time is within %v of source but files differ, transferring", window);
    return true;
  }
  // Equality is no reason to skip when src and dst are the same object: that case falls through to
  // true. equalIn still runs first, with whatever update of the time it makes.
  if (equalIn(ctx, env, src, dst,
              equalOpt{.sizeOnly = ci->SizeOnly, .checkSum = ci->CheckSum, .updateModTime = !ci->NoUpdateModTime}) &&
      !SameObject(*src, *dst)) {
    Debugf(src, "Unchanged skipping");
    return false;
  }
  return true;
}

namespace {

// The object of name on f, or null when it is not there. Only the core's
// not-found error itself means absent.
Result<ObjectPtr> lookUp(const Context& ctx, const FsPtr& f, const std::string& name) {
  Result<ObjectPtr> o = f->NewObject(ctx, name);
  // Other errors are passed on, so that a remote that cannot be reached is not mistaken for one
  // without the file.
  if (!o && o.error() == ErrorObjectMissing) return ObjectPtr();
  return o;
}

// The name a file has on the compare or copy destinations.
std::string nameOf(const ObjectPtr& dst, const ObjectPtr& src) { return dst ? dst->Remote() : src->Remote(); }

bool equalOnDest(const Context& ctx, const ObjectPtr& src, const ObjectPtr& found) {
  const auto ci = GetConfig(ctx);
  return equal(ctx, src, found, equalOpt{.sizeOnly = ci->SizeOnly, .checkSum = ci->CheckSum});
}

}  // namespace

Result<std::vector<FsPtr>> GetCompareDest(const Context& ctx) {
  const auto& paths = GetConfig(ctx)->CompareDest;
  // One path that cannot be made fails the whole list, so a search does not silently run with
  // fewer remotes than were asked for.
  auto [remotes, err] = cache::GetArr(ctx, paths);
  if (err) return Unexpected(fserrors::FatalError(errors::New("failed to make fs for --compare-dest %q: %w", paths, err)));
  return remotes;
}

Result<std::vector<FsPtr>> GetCopyDest(const Context& ctx, const FsPtr& fdst) {
  const auto& paths = GetConfig(ctx)->CopyDest;
  auto [remotes, err] = cache::GetArr(ctx, paths);
  if (err) return Unexpected(fserrors::FatalError(errors::New("failed to make fs for --copy-dest %q: %w", paths, err)));
  if (!SameConfigArr(*fdst, remotes)) {
    return Unexpected(
        fserrors::FatalError(errors::New("parameter to --copy-dest has to be on the same remote as destination")));
  }
  // Checked for the whole list up front, because copyDest counts on a server-side copy from
  // whichever remote holds the file.
  for (const FsPtr& f : remotes) {
    if (!f->Features()->Copy) {
      return Unexpected(fserrors::FatalError(
          errors::New("can't use --copy-dest on a remote which doesn't support server side copy")));
    }
  }
  return remotes;
}

Result<DestSettled> CompareOrCopyDest(const Context& ctx, const FsPtr& fdst, const ObjectPtr& dstIn,
                                      const ObjectPtr& src, const std::vector<FsPtr>& compareOrCopyDest,
                                      const FsPtr& backupDir) {
  const auto ci = GetConfig(ctx);
  DestSettled settled;
  // --compare-dest wins when both options are set, so the list passed in has to be the one from
  // GetCompareDest then.
  if (!ci->CompareDest.empty()) {
    for (const FsPtr& c : compareOrCopyDest) {
      auto found = compareDest(ctx, dstIn, src, c);
      if (!found) return Unexpected(found.error());
      if (*found) return DestSettled{.noTransfer = true};
    }
  } else if (!ci->CopyDest.empty()) {
    ObjectPtr dst = dstIn;
    for (const FsPtr& c : compareOrCopyDest) {
      auto done = copyDest(ctx, fdst, dst, src, c, backupDir);
      if (!done) return Unexpected(done.error());
      // Once moved away the destination is gone for the remotes after
      // this one too: none of them may back it up again.
      if (done->dstMovedAway) {
        settled.dstMovedAway = true;
        dst = nullptr;
      }
      if (done->noTransfer) {
        settled.noTransfer = true;
        return settled;
      }
    }
  }
  // Reached with dstMovedAway set when a backup was made but the copy after it failed and no later
  // remote settled the file. The caller then has to transfer it as new.
  return settled;
}

Result<bool> compareDest(const Context& ctx, const ObjectPtr& dst, const ObjectPtr& src, const FsPtr& compare) {
  auto found = lookUp(ctx, compare, nameOf(dst, src));
  if (!found) return Unexpected(found.error());
  if (!*found) return false;
  // A copy that differs counts like a missing one, and the search goes on with the next remote.
  if (!equalOnDest(ctx, src, *found)) return false;
  Debugf(src, "Destination found in --compare-dest, skipping");
  return true;
}

Result<DestSettled> copyDest(const Context& ctx, const FsPtr& fdst, const ObjectPtr& dstIn, const ObjectPtr& src,
                             const FsPtr& copy, const FsPtr& backupDir) {
  // Taken before dst may be cleared below, so the copy still lands under the name of the old
  // destination.
  const std::string name = nameOf(dstIn, src);
  auto found = lookUp(ctx, copy, name);
  if (!found) return Unexpected(found.error());
  if (!*found) return DestSettled{};
  if (!equalOnDest(ctx, src, *found)) {
    Debugf(src, "Destination not found in --copy-dest");
    return DestSettled{};
  }
  // Tested before the backup: a destination that already matches must stay where it is and not be
  // moved away.
  if (dstIn && Equal(ctx, src, dstIn)) {
    Debugf(src, "Unchanged skipping");
    return DestSettled{.noTransfer = true};
  }
  DestSettled settled;
  ObjectPtr dst = dstIn;
  if (dst && backupDir) {
    // A failed backup ends the search with an error, before the copy could overwrite the
    // destination. Without a backup directory, dst stays set and is passed to Copy as the object
    // to replace.
    if (Error err = MoveBackupDir(ctx, backupDir, dst)) {
      return Unexpected(errors::New("moving to --backup-dir failed: %w", err));
    }
    settled.dstMovedAway = true;
    dst = nullptr;
  }
  auto copied = Copy(ctx, fdst, dst, name, *found);
  // settled goes back as it is, not as an empty result: if the backup was made, dstMovedAway is
  // true while noTransfer stays false.
  if (!copied) {
    Errorf(src, "Destination found in --copy-dest, error copying");
    return settled;
  }
  Debugf(src, "Destination found in --copy-dest, using server-side copy");
  settled.noTransfer = true;
  return settled;
}

}  // namespace ferrow::fs::operations
