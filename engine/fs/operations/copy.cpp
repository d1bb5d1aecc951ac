/*
 * Copies one object to a remote, with retries, verification and an optional partial name that is
 * renamed at the end. Copy opens the transfer in the statistics, fills a copyRecord and has
 * checkPartial choose the upload name before the retry loop starts. Each round checks the transfer
 * limit, tries a server-side copy and falls back to manualCopy, which hands the data to a
 * multi-thread copy, rcat or updateOrPut. The object that comes out is verified under its upload
 * name, and only then moved to its final one. The name helpers build partial names and recognise
 * them again.
 */
#include "fs/operations/copy.h"

#include <zlib.h>

#include <algorithm>

#include "backend/local/local.h"
#include "base/strfmt/utf8.h"
#include "fs/accounting/accounting.h"
#include "fs/accounting/stats_groups.h"
#include "fs/config_info.h"
#include "fs/dir.h"
#include "fs/fs.h"
#include "fs/fserrors/fserrors.h"
#include "fs/log.h"
#include "fs/metadata.h"
#include "fs/open_options.h"
#include "fs/operations/equal.h"
#include "fs/operations/multithread.h"
#include "fs/operations/operations.h"
#include "fs/operations/rcat.h"
#include "fs/operations/reopen.h"
#include "fs/sizesuffix.h"
#include "lib/atexit/atexit.h"
#include "lib/pacer/pacer.h"
#include "lib/transform/transform.h"

namespace ferrow::fs::operations {

namespace {

// With the dot and eight hexadecimal digits before it, this bounds the tail checkPartial can ask
// for to 25 bytes.
constexpr std::size_t kMaxPartialSuffixLen = 16;
// The longest last name element that takes the partial tail as it is.
constexpr std::size_t kMaxNameForPlainTail = 100;

Error countError(const Context& ctx, Error err) { return ErrorCountHook(ctx, std::move(err)); }

// One step of an attempt: what it did, the object it made, its error.
struct attempt {
  // Goes into the final log line, so it matters only when the attempt succeeds.
  std::string action;
  ObjectPtr obj;
  Error err;
};

// The state of one Copy call.
class copyRecord {
 public:
  // The parameter f has been moved from by the time the features are read, hence this->f. The
  // context is kept by reference, so the record must not outlive the call that made it.
  copyRecord(const Context& ctx, FsPtr f, ObjectPtr dst, std::string remote, ObjectPtr src)
      : ctx_(ctx),
        f(std::move(f)),
        dstFeatures(this->f->Features()),
        dst(std::move(dst)),
        remote(std::move(remote)),
        src(std::move(src)),
        ci(GetConfig(ctx)) {}

  Error checkPartial();
  Error checkLimits();
  attempt serverSideCopy();
  attempt manualCopy();
  attempt rcat(std::unique_ptr<io::ReadCloser> in);
  attempt updateOrPut(std::unique_ptr<io::ReadCloser> in, const OpenOptions& options);
  // verify gives the counted error of a copy that cannot be kept.
  Error verify(const ObjectPtr& newDst);
  Result<ObjectPtr> copy();

  const Context& ctx_;
  // Must stay declared before dstFeatures: members are initialised in this order, and the features
  // are read through f.
  FsPtr f;
  const Features* dstFeatures;
  ObjectPtr dst;
  std::string remote;
  ObjectPtr src;
  ConfigInfoPtr ci;
  int maxTries = 1;
  // True when a destination object already exists. It picks the wording of the action and,
  // together with inplace, Update over Put.
  bool doUpdate = false;
  // The hash both remotes share; with hash::None verify compares sizes only.
  hash::Type hashType;
  std::shared_ptr<HashesOption> hashOption;
  accounting::TransferPtr tr;
  bool inplace = false;
  // The name the data is uploaded under: equal to remote when inplace is set, otherwise the
  // partial name that copy() renames at the end.
  std::string remoteForCopy;
};

// Chooses between writing straight to the final name and uploading under a partial one. The
// partial way needs Move for the later rename. The suffix length is checked only when a partial
// name is really used, so a long suffix is no error with an in-place copy.
Error copyRecord::checkPartial() {
  const std::string_view suffix = ci->PartialSuffix;
  if (ci->Inplace || !dstFeatures->Move || !dstFeatures->PartialUploads ||
      remote.ends_with(backend::local::kLinkSuffix)) {
    inplace = true;
    remoteForCopy = remote;
    return nullptr;
  }
  if (suffix.size() > kMaxPartialSuffixLen) {
    return errors::New("expecting length of --partial-suffix to be not greater than %d but got %d",
                       kMaxPartialSuffixLen, suffix.size());
  }
  // The checksum runs over the remote name and then the source's fingerprint. The same source in
  // the same state thus gets the same partial name in every attempt, while a changed source
  // normally gets another.
  const std::string fingerprint = Fingerprint(ctx_, *src, true);
  uLong crc = ::crc32(0L, reinterpret_cast<const Bytef*>(remote.data()), static_cast<uInt>(remote.size()));
  crc = ::crc32(crc, reinterpret_cast<const Bytef*>(fingerprint.data()), static_cast<uInt>(fingerprint.size()));
  remoteForCopy = PartialFileName(remote, static_cast<uint32_t>(crc), suffix);
  inplace = false;
  return nullptr;
}

// A negative limit means none, and reaching the limit exactly already stops the copy. Cautious
// mode also counts pending bytes and this source: with a limit of 100, 60 bytes done or pending
// and a source of 50, 110 stops it, while the other modes compare only the bytes already
// transferred.
Error copyRecord::checkLimits() {
  const int64_t limit = ci->MaxTransfer.Int64();
  if (limit < 0) return nullptr;
  auto stats = accounting::Stats(ctx_);
  const bool cautious = ci->CutoffMode == CutoffModeCautious;
  const int64_t bytes = cautious ? stats->GetBytesWithPending() + src->Size() : stats->GetBytes();
  if (bytes < limit) return nullptr;
  return ci->CutoffMode == CutoffModeHard ? accounting::errMaxTransferReachedFatal
                                          : accounting::errMaxTransferReachedGraceful;
}

attempt copyRecord::serverSideCopy() {
  // Starting from ErrorCopyIncompatible makes each early return below tell copy() to fall back to
  // manualCopy.
  attempt a{"Copied (server-side copy)", nullptr, ErrorCopyIncompatible};
  if (!dstFeatures->Copy) return a;
  const InfoPtr srcFs = src->Fs();
  // Across two configurations the remotes must at least be of the same type, and either the
  // backend or the user's setting must allow it.
  const bool allowed = SameConfig(*srcFs, *f) || (SameRemoteType(*srcFs, *f) && (dstFeatures->ServerSideAcrossConfigs ||
                                                                                  ci->ServerSideAcrossConfigs));
  if (!allowed) return a;
  // There is no stream to read, so the account gets a null reader and the size is reported once
  // the server has finished.
  accounting::AccountPtr in = tr->Account(ctx_, nullptr);
  in->ServerSideTransferStart();
  auto copied = dstFeatures->Copy(ctx_, src, remoteForCopy);
  if (copied) {
    a.obj = *copied;
    a.err = nullptr;
    in->ServerSideCopyEnd(a.obj->Size());
  } else {
    a.err = copied.error();
  }
  (void)in->Close();
  // The manual copy that follows uses the same transfer, so what this try left in it is reset
  // first.
  if (Is(a.err, ErrorCopyIncompatible)) tr->Reset(ctx_);
  return a;
}

attempt copyRecord::manualCopy() {
  lib::atexit::FnHandle handle;
  if (!inplace) {
    // Removes the partial object if the program exits during the upload. The handler holds its own
    // copies of f and the name and uses a fresh context, so it depends on nothing in this record.
    handle = lib::atexit::Register([f = f, name = remoteForCopy] { removeFailedPartialCopy(Context(), f, name); });
  }
  // Takes the handler off again on every way out of the function. It is declared after handle, so
  // it is destroyed while handle still exists.
  struct unregister {
    lib::atexit::FnHandle& h;
    ~unregister() { lib::atexit::Unregister(h); }
  } guard{handle};

  OpenOptions uploadOptions{hashOption};
  for (const auto& h : ci->UploadHeaders) uploadOptions.push_back(h);
  if (!ci->MetadataSet.empty()) uploadOptions.push_back(std::make_shared<MetadataOption>(ci->MetadataSet));
  OpenOptions downloadOptions{hashOption};
  for (const auto& h : ci->DownloadHeaders) downloadOptions.push_back(h);

  // Decided before the source is opened, because the multi-thread copy takes the source object
  // itself and not a stream.
  if (doMultiThreadCopy(ctx_, f, src)) {
    attempt a{doUpdate ? "Multi-thread Copied (replaced existing)" : "Multi-thread Copied (new)", nullptr, nullptr};
    auto copied = multiThreadCopy(ctx_, f, remoteForCopy, src, ci->MultiThreadStreams, tr, uploadOptions);
    if (copied) {
      a.obj = *copied;
    } else {
      a.err = copied.error();
    }
    return a;
  }
  auto in = Open(ctx_, src, downloadOptions);
  if (!in) return {"", nullptr, errors::New("failed to open source object: %w", in.error())};
  // A size of -1 means the length is not known beforehand, so the data goes through the streaming
  // upload.
  if (src->Size() == -1) return rcat(std::move(*in));
  return updateOrPut(std::move(*in), uploadOptions);
}

attempt copyRecord::rcat(std::unique_ptr<io::ReadCloser> in) {
  std::optional<Metadata> meta;
  if (ci->Metadata) {
    auto read = GetMetadata(ctx_, *src);
    if (!read) {
      // Unreadable metadata does not stop the copy: it is logged and the upload goes on without
      // it.
      Errorf(src, "Failed to read metadata: %v", read.error());
    } else {
      meta = std::move(*read);
    }
  }
  const InfoPtr srcFs = src->Fs();
  // The source may offer only the information part of a remote; the cast keeps it when it is a
  // full Fs and passes null otherwise.
  const InfoPtr fullRemote = std::dynamic_pointer_cast<Fs>(srcFs) ? srcFs : nullptr;
  attempt a{doUpdate ? "Copied (Rcat, replaced existing)" : "Copied (Rcat, new)", nullptr, nullptr};
  auto uploaded = rcatSrc(ctx_, f, remoteForCopy, std::move(in), meta, src->ModTime(ctx_), fullRemote);
  if (uploaded) {
    a.obj = *uploaded;
  } else {
    a.err = uploaded.error();
  }
  return a;
}

attempt copyRecord::updateOrPut(std::unique_ptr<io::ReadCloser> in, const OpenOptions& options) {
  attempt a{doUpdate ? "Copied (replaced existing)" : "Copied (new)", nullptr, nullptr};
  accounting::AccountPtr acc = tr->Account(ctx_, std::move(in));
  acc->WithBuffer();
  ObjectInfoPtr info = src;
  // The backend takes the name from the info, so the override makes the object appear under the
  // partial name.
  if (src->Remote() != remoteForCopy) info = NewOverrideRemote(src, remoteForCopy);
  // An existing object is updated only when writing in place. Otherwise Put makes a separate
  // object under the partial name, and the old destination is left alone until the rename.
  if (doUpdate && inplace) {
    a.err = dst->Update(ctx_, *acc, info, options);
    if (!a.err) a.obj = dst;
  } else {
    auto put = f->Put(ctx_, *acc, info, options);
    if (put) {
      a.obj = *put;
    } else {
      a.err = put.error();
    }
  }
  // Close runs whether or not the upload worked, but its error is used only when there is no
  // earlier one to hide.
  Error closeErr = acc->Close();
  if (!a.err) a.err = closeErr;
  return a;
}

// Compares sizes first, then the common hash if there is one. A mismatch is counted before the bad
// object is removed, and the counted error is what the caller gets.
Error copyRecord::verify(const ObjectPtr& newDst) {
  if (sizeDiffers(ctx_, *src, *newDst)) {
    Error err = errors::New("corrupted on transfer: sizes differ src(%s) %d vs dst(%s) %d", src->Fs(), src->Size(),
                            newDst->Fs(), newDst->Size());
    Errorf(newDst, "%v", err);
    err = countError(ctx_, err);
    removeFailedCopy(ctx_, newDst);
    return err;
  }
  if (hashType == hash::None) return nullptr;
  HashCheck check = checkHashes(ctx_, src, newDst, hashType);
  if (check.err) {
    // The hash could not be computed: that says nothing of the copy. The
    // counted error goes back as it is; an object under a partial name is
    // never renamed into place unverified.
    if (!inplace) removeFailedCopy(ctx_, newDst);
    return check.err;
  }
  if (check.equal) return nullptr;
  Error err = errors::New("corrupted on transfer: %v hashes differ src(%s) %q vs dst(%s) %q", hashType.String(),
                          src->Fs(), check.srcHash, newDst->Fs(), check.dstHash);
  Errorf(newDst, "%v", err);
  err = countError(ctx_, err);
  removeFailedCopy(ctx_, newDst);
  return err;
}

// Runs the attempts, then verifies and renames the result. With maxTries 3 the rounds are 0, 1 and
// 2; if the last still asks for a retry, the loop ends with last.err set and the failure path
// below takes over.
Result<ObjectPtr> copyRecord::copy() {
  // What an interrupted or cancelled attempt left is removed all the same.
  const Context cleanupCtx = context::WithoutCancel(ctx_);
  attempt last;
  bool retry = true;
  int tries = 0;
  for (; retry && tries < maxTries; ++tries) {
    // Checked before each attempt, since other transfers may have used up the limit meanwhile. The
    // first round has no partial object to remove yet.
    if (Error err = checkLimits()) {
      if (tries > 0 && !inplace) removeFailedPartialCopy(cleanupCtx, f, remoteForCopy);
      return Unexpected(err);
    }
    last = serverSideCopy();
    if (Is(last.err, ErrorCopyIncompatible)) last = manualCopy();
    // A cancelled context ends the loop without another try. The cleanup below still works because
    // cleanupCtx does not carry the cancellation.
    if (fserrors::ContextError(ctx_, &last.err)) break;
    // Also ends the loop on success: without an error retry becomes false.
    retry = last.err && (fserrors::IsRetryError(last.err) || fserrors::ShouldRetry(last.err));
    if (last.err && !retry) {
      // An error that is not retryable by itself still earns another round if the server named a
      // time to wait. The round counts towards maxTries like the others.
      if (auto [wait, ok] = lib::pacer::IsRetryAfter(last.err); ok) {
        Debugf(src, "Sleeping for %v (as indicated by the server) to obey Retry-After error: %v", wait, last.err);
        (void)time::Sleep(ctx_, wait);
        retry = true;
      }
    }
    if (retry) {
      Debugf(src, "Received error: %v - low level retry %d/%d", last.err, tries, maxTries);
      // The next attempt sends the data from the start, so the progress of this one must not be
      // added to it.
      tr->Reset(ctx_);
    }
  }
  if (last.err) {
    Error err = countError(ctx_, last.err);
    Errorf(src, "Failed to copy: %v", err);
    if (!inplace) removeFailedPartialCopy(cleanupCtx, f, remoteForCopy);
    return Unexpected(err);
  }
  // A step may end with nothing done and nothing wrong (a declined upload):
  // then there is nothing to verify, rename or report.
  if (!last.obj) return nullptr;
  ObjectPtr newDst = last.obj;
  if (Error err = verify(newDst)) return Unexpected(err);
  // Comes after verify, so data that failed the comparison never reaches the final name.
  if (!inplace && remoteForCopy != remote) {
    auto moved = dstFeatures->Move(ctx_, newDst, remote);
    if (!moved) {
      Errorf(newDst, "partial file rename failed: %v", moved.error());
      Error err = countError(ctx_, moved.error());
      // A partial object that cannot be renamed is of no use under its temporary name, so it is
      // removed and the copy fails.
      removeFailedCopy(ctx_, newDst);
      return Unexpected(err);
    }
    Debugf(newDst, "renamed to: %s", remote);
    newDst = *moved;
  }
  std::string action = last.action;
  if (newDst->String() != src->String()) action = strfmt::Sprintf("%s to: %s", action, newDst->String());
  Infof(src, "%s%s", action, LogValueHide("size", SizeSuffix(src->Size())));
  return newDst;
}

}  // namespace

// Gives at most n bytes without splitting a UTF-8 character: "a" followed by a two-byte character,
// cut at 2, steps back to 1 and gives "a". Text that is not valid UTF-8 to begin with is cut at n
// exactly, as no step back could be trusted to help.
std::string TruncateString(std::string_view s, std::size_t n) {
  n = std::min(n, s.size());
  if (!utf8::Valid(s)) return std::string(s.substr(0, n));
  while (n > 0 && !utf8::Valid(s.substr(0, n))) n--;
  return std::string(s.substr(0, n));
}

// Appends the check and suffix to the name. For check 0x1a2b and ".partial" the tail is
// ".00001a2b.partial", 17 bytes. A last element of up to 100 bytes simply grows by that; an ASCII
// name of 120 is cut to 103 first, so the result is again 120.
std::string PartialFileName(std::string_view remote, uint32_t check, std::string_view suffix) {
  const std::string tail = strfmt::Sprintf(".%08x%s", check, suffix);
  std::string_view name = remote;
  while (name.ends_with('/')) name.remove_suffix(1);
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  const std::size_t nameLen = std::max<std::size_t>(name.size(), 1);
  // The second condition keeps the subtraction in the next line from wrapping below zero.
  if (nameLen <= kMaxNameForPlainTail || remote.size() < tail.size()) return std::string(remote) + tail;
  return TruncateString(remote, remote.size() - tail.size()) + tail;
}

// Takes a partial name apart again: "a.txt.0012abcd.partial" loses 8 bytes of suffix and 9 of
// check and gives "a.txt". Without a suffix nothing marks a name as partial, so an empty one gives
// no result.
std::optional<std::string> PartialFileBase(std::string_view remote, std::string_view suffix) {
  constexpr std::size_t kCheck = 9;  // the dot and eight hexadecimal digits
  if (suffix.empty() || !remote.ends_with(suffix) || remote.size() < suffix.size() + kCheck) return std::nullopt;
  std::string_view base = remote.substr(0, remote.size() - suffix.size() - kCheck);
  const std::string_view check = remote.substr(base.size(), kCheck);
  // Only lower-case digits are accepted, as PartialFileName writes no others.
  if (check[0] != '.' || check.find_first_not_of("0123456789abcdef", 1) != std::string_view::npos) return std::nullopt;
  const std::size_t slash = base.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? base : base.substr(slash + 1);
  // A longer last element would have been cut before it got its tail, so it cannot be the whole
  // name in front of a plain one.
  if (name.empty() || name.size() > kMaxNameForPlainTail) return std::nullopt;
  return std::string(base);
}

// Does nothing for a null object. A failed removal is only logged, so the error that led here
// stays the one reported.
void removeFailedCopy(const Context& ctx, const ObjectPtr& o) {
  if (!o) return;
  Infof(o, "Removing failed copy");
  if (Error err = o->Remove(ctx)) Infof(o, "Failed to remove failed copy: %s", err);
}

void removeFailedPartialCopy(const Context& ctx, const FsPtr& f, std::string_view name) {
  auto o = f->NewObject(ctx, name);
  if (!o) {
    // A missing object is no news: the attempt may have failed before it created anything.
    if (!Is(o.error(), ErrorObjectMissing)) Infof(std::string(name), "Failed to remove failed partial copy: %s", o.error());
    return;
  }
  removeFailedCopy(ctx, *o);
}

// The entry point. A successful result may hold a null object, which means nothing was copied, as
// in a dry run. Each path ends the transfer with Done, whatever the outcome.
Result<ObjectPtr> Copy(const Context& ctx, const FsPtr& f, const ObjectPtr& dst, std::string_view remote,
                       const ObjectPtr& src) {
  auto ci = GetConfig(ctx);
  accounting::TransferPtr tr = accounting::Stats(ctx)->NewTransfer(*src, f);
  Result<ObjectPtr> result = nullptr;
  if (SkipDestructive(ctx, src, "copy")) {
    accounting::AccountPtr in = tr->Account(ctx, nullptr);
    // An empty source or one of unknown size (-1) has no bytes to account for.
    if (src->Size() > 0) in->DryRun(src->Size());
    tr->Done(ctx, nullptr);
    return nullptr;
  }
  copyRecord c(ctx, f, dst, lib::transform::Path(ctx, std::string(remote), false), src);
  c.tr = tr;
  // Every copy makes at least one attempt.
  c.maxTries = std::max(ci->LowLevelRetries, 1);
  c.doUpdate = dst != nullptr;
  std::tie(c.hashType, c.hashOption) = CommonHash(ctx, *f, *src->Fs());
  // An existing destination keeps its own name, which takes the place of the one passed in. This
  // must come before checkPartial, which derives the upload name from it.
  if (dst) c.remote = lib::transform::Path(ctx, dst->Remote(), false);
  if (Error err = c.checkPartial()) {
    result = Unexpected(err);
  } else {
    result = c.copy();
  }
  tr->Done(ctx, result ? Error() : result.error());
  return result;
}

}  // namespace ferrow::fs::operations
