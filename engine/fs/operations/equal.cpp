/*
 * Decides whether a source and a destination already match, so that callers know if a transfer or
 * an update is needed. Equal and equal gather the config and the logger and pass them to equalIn,
 * which goes from cheap evidence to costly: size, then modification time, then hashes, or hashes
 * right after size in checksum mode. It isn't a pure test: when the content matches but the times
 * don't, it may set the destination's time. Beside it stand tests for two names of one object and
 * for directories, which go by times alone.
 */
#include "fs/operations/equal.h"

#include <mutex>
#include <string>
#include <string_view>

#include "base/path/path.h"
#include "base/strfmt/utf8.h"
#include "base/sync/errgroup.h"
#include "fs/config_info.h"
#include "fs/features.h"
#include "fs/fs.h"
#include "fs/log.h"
#include "fs/operations/logger.h"
#include "fs/operations/operations.h"

namespace ferrow::fs::operations {

namespace {

// Returned by a hash task that got an empty hash; never leaves this file.
const Error errNoHashAvailable = errors::Sentinel("no hash available");

// Shared by the whole process: each notice is logged once, for the first pair that needs it,
// whatever context or remote comes later.
std::once_flag checksumWarning;
std::once_flag modTimeUploadNotice;

Error CountError(const Context& ctx, Error err) { return ErrorCountHook(ctx, std::move(err)); }

// A missing Info or feature set counts as not local, which leads checkHashes to its task-based
// path.
bool localFs(const Info* f) { return f && f->Features() != nullptr && f->Features()->IsLocal; }

}  // namespace

bool sizeDiffers(const Context& ctx, const ObjectInfo& src, const ObjectInfo& dst) {
  return sizesDiffer(*GetConfig(ctx), src, dst);
}

bool sizesDiffer(const ConfigInfo& ci, const ObjectInfo& src, const ObjectInfo& dst) {
  if (ci.IgnoreSize) return false;
  const int64_t srcSize = src.Size();
  const int64_t dstSize = dst.Size();
  // A negative size means unknown and never counts as a difference: -1 against 10 gives false.
  // Zero is a real size, so 0 against 10 gives true.
  return srcSize >= 0 && dstSize >= 0 && srcSize != dstSize;
}

void logModTimeUpload(const ObjectInfoPtr& dst) {
  std::call_once(modTimeUploadNotice,
                 [&] { Logf(dst->Fs(), "Forced to upload files to set modification times on this backend."); });
}

HashCheck checkHashes(const Context& ctx, const ObjectInfoPtr& src, const ObjectPtr& dst, hash::Type ht) {
  HashCheck out;
  out.ht = ht;
  // Each side writes only its own error and its own hash in out, so the two tasks need no lock;
  // both are read after Wait has returned.
  Error srcErr, dstErr;
  // One side's hash into sum; an empty one ends the check without a verdict.
  auto hashOf = [ht](const Context& c, const auto& o, std::string& sum, Error& err, std::string_view empty) -> Error {
    auto got = o->Hash(c, ht);
    if (!got) return err = got.error();
    sum = *got;
    if (got->empty()) {
      Debugf(o, "%s", empty);
      return errNoHashAvailable;
    }
    return nullptr;
  };
  auto srcHash = [&](const Context& c) {
    return hashOf(c, src, out.srcHash, srcErr, "Src hash empty - aborting Dst hash check");
  };
  auto dstHash = [&](const Context& c) {
    return hashOf(c, dst, out.dstHash, dstErr, "Dst hash empty - aborting Src hash check");
  };
  Error first;
  if (localFs(src->FsView()) && localFs(dst->FsView())) {
    // Hashing a file on the local disk costs less than starting a task for
    // it: both sides are hashed here, one after the other.
    first = srcHash(ctx);
    // A source that fails or has no hash settles the result, so the destination isn't read at all.
    if (!first) first = dstHash(ctx);
  } else {
    sync::ErrGroup g(ctx);
    g.Go([&]() -> Error { return srcHash(g.Ctx()); });
    g.Go([&]() -> Error { return dstHash(g.Ctx()); });
    first = g.Wait();
  }
  // Has to come before the error checks: an empty hash on one side may stop the other side's task,
  // and the error from that must not be counted as a failure. Equal with None means "nothing
  // speaks against it", not "the content was compared".
  if (first == errNoHashAvailable) {
    out.equal = true;
    out.ht = hash::None;
    return out;
  }
  if (srcErr) {
    out.err = CountError(ctx, srcErr);
    Errorf(src, "Failed to calculate src hash: %v", out.err);
  }
  // If both sides failed, both errors are counted and logged, and the destination's is the one
  // returned.
  if (dstErr) {
    out.err = CountError(ctx, dstErr);
    Errorf(dst, "Failed to calculate dst hash: %v", out.err);
  }
  if (out.err) return out;
  if (out.srcHash == out.dstHash) {
    Debugf(src, "%v = %s OK", ht, out.srcHash);
  } else {
    Debugf(src, "%v = %s (%v)", ht, out.srcHash, src->Fs());
    Debugf(dst, "%v = %s (%v)", ht, out.dstHash, dst->Fs());
  }
  out.equal = out.srcHash == out.dstHash;
  return out;
}

HashCheck CheckHashes(const Context& ctx, const ObjectInfoPtr& src, const ObjectPtr& dst) {
  const hash::Set common = src->Fs()->Hashes().Overlap(dst->Fs()->Hashes());
  // Without a common type there is nothing to compare, so this is equal too. Callers that need
  // proof must look at ht as well as equal.
  if (common.Int64() == 0) return HashCheck{.equal = true};
  HashCheck check = checkHashes(ctx, src, dst, common.GetOne());
  return HashCheck{.equal = check.equal, .ht = check.ht, .err = check.err};
}

std::pair<hash::Type, std::shared_ptr<HashesOption>> CommonHash(const Context& ctx, const Info& fa, const Info& fb) {
  // With checksums ignored, the empty set in the option asks for no hash at all.
  if (GetConfig(ctx)->IgnoreChecksum) return {hash::None, std::make_shared<HashesOption>(hash::Set())};
  const hash::Type ht = fa.Hashes().Overlap(fb.Hashes()).GetOne();
  return {ht, std::make_shared<HashesOption>(hash::Set(ht.Int64()))};
}

bool Equal(const Context& ctx, const ObjectInfoPtr& src, const ObjectPtr& dst) {
  const auto ci = GetConfig(ctx);
  return equalIn(ctx, {*ci, FindLogger(ctx)}, src, dst,
                 equalOpt{.sizeOnly = ci->SizeOnly, .checkSum = ci->CheckSum, .updateModTime = !ci->NoUpdateModTime});
}

bool equal(const Context& ctx, const ObjectInfoPtr& src, const ObjectPtr& dst, equalOpt opt) {
  const auto ci = GetConfig(ctx);
  return equalIn(ctx, {*ci, FindLogger(ctx)}, src, dst, opt);
}

bool equalIn(const Context& ctx, const CheckEnv& env, const ObjectInfoPtr& src, const ObjectPtr& dst, equalOpt opt) {
  const ConfigInfo& ci = env.ci;
  // Each return of equalIn goes through here, so a logger gets exactly one verdict per call. False
  // tells the caller that the object needs a transfer.
  auto report = [&](bool same) {
    if (env.logger) (*env.logger)(ctx, same ? Match : Differ, src, dst, nullptr);
    return same;
  };

  if (sizesDiffer(ci, *src, *dst)) {
    Debugf(src, "Sizes differ (src %d vs dst %d)", src->Size(), dst->Size());
    return report(false);
  }
  if (opt.sizeOnly) {
    Debugf(src, "Sizes identical");
    return report(true);
  }
  if (opt.checkSum && src->FsView()->Hashes().Overlap(dst->FsView()->Hashes()).Int64() == 0) {
    // Without a hash to compare, a same-size change would pass for equal:
    // the size and modification time decide instead, as without --checksum.
    std::call_once(checksumWarning, [&] {
      Logf(dst->Fs(),
           "--checksum is in use but the source and destination have no hashes in common; falling back to "
           "--size-only");
    });
  } else if (opt.checkSum) {
    HashCheck check = CheckHashes(ctx, src, dst);
    if (!check.equal) {
      Debugf(src, "%v differ", check.ht);
      return report(false);
    }
    // A common type exists on this path, so None here means that one side gave an empty hash and
    // only the size was compared.
    if (check.ht == hash::None) {
      Debugf(src, "Size of src and dst objects identical");
    } else {
      Debugf(src, "Size and %v of src and dst objects identical", check.ht);
    }
    return report(true);
  }

  // Read outside the block below because it is also the time written to the destination later on.
  const time::Time srcModTime = src->ModTime(ctx);
  // Forcing a match skips the comparison of times, so even times within the window go on to the
  // hashes and to SetModTime.
  if (!opt.forceModifyTimeMatch) {
    const time::Duration window = ModifyWindowOf(ci.ModifyWindow.AsDuration(), {src->FsView(), dst->FsView()});
    if (window == ModTimeUnsupported) {
      Debugf(src, "Sizes identical");
      return report(true);
    }
    const time::Time dstModTime = dst->ModTime(ctx);
    const time::Duration dt = dstModTime.Sub(srcModTime);
    // Both bounds are exclusive: with a window of 1s, a difference of 999ms is the same time and
    // one of exactly 1s is not.
    if (dt < window && dt > -window) {
      Debugf(src, "Size and modification time the same (differ by %s, within tolerance %s)", dt, window);
      return report(true);
    }
    Debugf(src, "Modification times differ by %s: %v, %v", dt, srcModTime, dstModTime);
  }

  HashCheck check = CheckHashes(ctx, src, dst);
  if (!check.equal) {
    Debugf(src, "%v differ", check.ht);
    return report(false);
  }
  // The times differ and no hash can show that the content is the same, so the object counts as
  // changed. RefreshTimes accepts the equal size instead and goes on to update the time.
  if (check.ht == hash::None && !ci.RefreshTimes) return report(false);

  if (!opt.updateModTime) return report(true);
  if (SkipDestructive(ctx, src, "update modification time")) return report(true);
  // Changing the time is a change too, so an immutable destination is reported as different even
  // though its content matched.
  if (ci.Immutable) {
    Errorf(dst, "Timestamp mismatch between immutable objects");
    return report(false);
  }
  Error err = dst->SetModTime(ctx, srcModTime);
  if (Is(err, ErrorModTimeNeedsDelete)) {
    // Deleting here would lose the destination should the upload that
    // follows fail, and would bypass --max-delete and --backup-dir: the
    // upload replaces it instead.
    logModTimeUpload(dst);
    Infof(dst, "src and dst identical but can't set mod time without deleting and re-uploading");
    return report(false);
  }
  if (Is(err, ErrorModTimeUnsettable)) {
    logModTimeUpload(dst);
    Infof(dst, "src and dst identical but can't set mod time without re-uploading");
    return report(false);
  }
  // The content still matches, so failing to set the time counts as an error but doesn't ask for
  // an upload.
  if (err) {
    err = CountError(ctx, err);
    Errorf(dst, "Failed to set modification time: %v", err);
    return report(true);
  }
  Infof(src, "Updated modification time in destination");
  return report(true);
}

bool SameObject(const ObjectInfo& src, const ObjectInfo& dst) {
  const Info* srcFs = src.FsView();
  const Info* dstFs = dst.FsView();
  if (SameConfig(*srcFs, *dstFs)) {
    // Roots are joined in because the two sides may start at different levels: root a with b/c and
    // root a/b with c are both a/b/c.
    std::string srcPath = path::Join({srcFs->Root(), src.Remote()});
    std::string dstPath = path::Join({dstFs->Root(), dst.Remote()});
    if (dstFs->Features() && dstFs->Features()->CaseInsensitive) {
      srcPath = utf8::ToLower(srcPath);
      dstPath = utf8::ToLower(dstPath);
    }
    return srcPath == dstPath;
  }
  auto* srcID = dynamic_cast<const IDer*>(&src);
  auto* dstID = dynamic_cast<const IDer*>(&dst);
  if (srcID && dstID && SameRemoteType(*srcFs, *dstFs)) {
    const std::string id = srcID->ID();
    // An empty ID means the remote gave none, so two empty ones don't prove that the objects are
    // the same.
    return !id.empty() && id == dstID->ID();
  }
  return false;
}

bool DirsEqual(const Context& ctx, const DirEntryPtr& src, const DirEntryPtr& dst, DirsEqualOpt opt) {
  // A missing destination still has to be made. True below means the directory can be left alone,
  // whether its time matches or the settings rule out an update.
  if (!dst) return false;
  auto ci = GetConfig(ctx);
  // Stands before the IgnoreTimes check, so these settings win when both are given.
  if (ci->SizeOnly || ci->Immutable || ci->IgnoreExisting || opt.ModifyWindow == ModTimeUnsupported) return true;
  if (ci->IgnoreTimes) return false;
  if (!opt.SetDirModtime && !opt.SetDirMetadata) return true;
  const time::Time srcTime = src->ModTime(ctx);
  const time::Time dstTime = dst->ModTime(ctx);
  // A zero time is unknown and can't be compared, so the directory gets updated.
  if (srcTime.IsZero() || dstTime.IsZero()) return false;
  const time::Duration dt = dstTime.Sub(srcTime);
  if (dt < opt.ModifyWindow && dt > -opt.ModifyWindow) {
    Debugf(dst, "Directory modification time the same (differ by %s, within tolerance %s)", dt, opt.ModifyWindow);
    return true;
  }
  // Only differences outside the window get here. With a window of 1s and a destination 5s newer,
  // dt is 5s: left alone under UpdateOlder, otherwise updated. An older destination has a negative
  // dt and is always updated.
  if (ci->UpdateOlder && dt >= opt.ModifyWindow) {
    Debugf(dst, "Destination directory is newer than source, skipping");
    return true;
  }
  return false;
}

}  // namespace ferrow::fs::operations
