// Server-side copy, move and directory move: a copy is a job of the
// service polled at its monitor URL; a move is one PATCH of the item's
// parent and name.
#include <nlohmann/json.hpp>

#include "backend/onedrive/onedrive.h"
#include "base/context/context.h"
#include "base/io/io.h"
#include "base/strfmt/format.h"
#include "base/strfmt/utf8.h"
#include "fs/config_info.h"
#include "fs/fs.h"
#include "fs/fserrors/fserrors.h"
#include "fs/fshttp/transport.h"
#include "fs/log.h"
#include "fs/metadata.h"
#include "fs/operations/dirs.h"

namespace ferrow::backend::onedrive {

// A sentinel, so that Copy can tell this failure from the others with Is and answer
// ErrorCopyIncompatible instead of a plain error.
const Error errAsyncJobAccessDenied = errors::Sentinel("async job failed - access denied");

namespace {

// The span a copy job is waited for when the timeout option is 0.
constexpr time::Duration kNoJobDeadline = 100 * 365 * 24 * time::Hour;

// Gives null when the remote belongs to another backend; DirMove relies on that to refuse such a
// source.
std::shared_ptr<Fs> OneDriveFs(const fs::InfoPtr& f) { return std::dynamic_pointer_cast<Fs>(f); }

// The drive identifier a move compares: the one split from an identifier,
// else the remote's drive_id option, lower-cased.
std::string ComparedDrive(std::string_view split, const Fs& f) {
  // Lower-casing both sides matters because the service may write one drive's identifier in
  // different letter case from one answer to the next. An identifier without a drive part belongs
  // to the remote's own drive, hence the option as the substitute.
  return utf8::ToLower(split.empty() ? f.opt.DriveID : split);
}

// An empty root adds no slash: "a.jpg" stays "a.jpg", while root "photos" gives "photos/a.jpg".
std::string FullPath(const Fs& f, std::string_view remote) {
  return f.root.empty() ? std::string(remote) : f.root + "/" + std::string(remote);
}

}  // namespace

// Polls the monitor about once a second until the job ends or the deadline passes. On success o
// has its metadata read from the service, so o must already stand for the destination path.
Error Fs::waitForJob(const Context& ctx, std::string_view location, Object& o) {
  time::Clock& clock = ctx.Clock();
  const time::Duration timeout = fs::GetConfig(ctx)->Timeout.AsDuration();
  // With a timeout of 3s and instant requests, polls run at 0, 1 and 2 seconds. At 3 seconds the
  // clock is no longer before the deadline and the loop ends.
  const time::Duration span = timeout > time::Duration(0) ? timeout : kNoJobDeadline;
  const time::Time deadline = clock.Now().Add(span);
  // The monitor takes no credentials: the engine's plain client.
  fshttp::ClientPtr client = fshttp::NewClient(ctx);
  while (clock.Now().Before(deadline)) {
    std::string body;
    Error err = pacer->Call(ctx, [&] {
      // The pacer may run this function again after a retriable error, so each attempt starts with
      // an empty body.
      body.clear();
      auto resp = client->Do(ctx, fshttp::Request("GET", location));
      Error e;
      if (!resp) {
        e = resp.error();
      } else {
        // The body is read inside the attempt, so a connection that breaks halfway counts as a
        // failed attempt and can be retried like a failed request.
        auto read = io::ReadAll(*(*resp)->Body);
        (void)(*resp)->Body->Close();
        if (read) {
          body = std::move(*read);
        } else {
          e = read.error();
        }
      }
      // Just request and read errors decide about a retry. The HTTP status is not examined; the
      // status field in the JSON body tells how the job stands.
      return lib::pacer::Attempt{fs::fserrors::ShouldRetry(e), e};
    });
    if (err) return err;
    api::AsyncOperationStatus status;
    Error decodeErr;
    // parse reports bad input by throwing and FromJSON by returning an error. Catching here joins
    // the two, so both end in the message below, which quotes the body.
    try {
      decodeErr = api::FromJSON(nlohmann::json::parse(body), status);
    } catch (const nlohmann::json::exception& e) {
      decodeErr = errors::New("%s", e.what());
    }
    if (decodeErr) return errors::New("async status result not JSON: %q: %w", body, decodeErr);
    if (status.Status == "completed") {
      if (Error rerr = o.readMetaData(ctx)) {
        return errors::New("async operation completed but readMetaData failed: %w", rerr);
      }
      return nullptr;
    }
    // This test must come before the general one for "failed", which would otherwise hide the
    // access denial from Copy.
    if (status.Status == "failed" && status.ErrorCode.starts_with("AccessDenied_")) return errAsyncJobAccessDenied;
    if (status.Status == "failed" || status.Status == "deleteFailed") {
      return errors::New("%s: async operation returned %q", o.Remote(), status.Status);
    }
    // Whatever other status arrives counts as still running. The sleep uses the context's clock,
    // so a fake clock can drive it, and an error from it, such as a cancelled context, ends the
    // wait.
    if (Error serr = time::Sleep(ctx, time::Second)) return serr;
  }
  return errors::New("async operation didn't complete after %v", span);
}

// Runs the copy as a job of the service and returns the new object. ErrorCopyIncompatible means
// that this route cannot serve the pair; other errors mean that the copy itself failed.
Result<fs::ObjectPtr> Fs::Copy(const Context& ctx, const fs::ObjectPtr& src, std::string_view remote) {
  // 1-3. Only this backend, and only drives one request can serve.
  auto srcObj = std::dynamic_pointer_cast<Object>(src);
  if (!srcObj) {
    fs::Debugf(src, "Can't copy - not same remote type");
    return Unexpected(fs::ErrorCopyIncompatible);
  }
  auto srcFs = OneDriveFs(srcObj->Fs());
  // Personal and non-personal drives do not mix in either direction. The check below refuses two
  // different business drives, but a business drive and a document library pass both checks.
  if ((driveType == "personal") != (srcFs->driveType == "personal")) {
    fs::Debugf(src,
               "Can't server-side copy - cross-drive between OneDrive Personal and OneDrive for business (SharePoint)");
    return Unexpected(fs::ErrorCopyIncompatible);
  }
  if (driveType == "business" && srcFs->driveType == "business" && driveID != srcFs->driveID) {
    fs::Debugf(src, "Can't server-side copy - cross-drive between difference OneDrive for business (Not SharePoint)");
    return Unexpected(fs::ErrorCopyIncompatible);
  }
  // 4-5. The source's fields, and an existing destination set aside.
  if (Error err = srcObj->readMetaData(ctx)) return Unexpected(err);
  auto restore = fs::operations::RemoveExisting(ctx, shared_from_this(), remote, "server side copy");
  if (!restore) return Unexpected(restore.error());
  // From here on, each failure must leave through finish; a plain return would leave the old
  // destination set aside instead of restored.
  auto finish = [&](Error err) -> Result<fs::ObjectPtr> {
    (*restore)(err);
    return Unexpected(err);
  };

  // 6. One name under case folding is the same item.
  if (srcFs.get() == this) {
    // With root "photos", copying "a.jpg" to "A.JPG" compares "photos/a.jpg" with "photos/A.JPG"
    // and is refused. The roots are included in the comparison, and it applies when both objects
    // belong to this same Fs.
    const std::string from = FullPath(*srcFs, srcObj->Remote()), to = FullPath(*this, remote);
    if (utf8::EqualFold(from, to)) {
      return finish(errors::New("can't copy %q -> %q as are same name when lowercase", srcObj->Remote(), remote));
    }
  }

  // 7-9. The destination, the copy request and its monitor.
  auto created = createObject(ctx, remote, srcObj->ModTime(ctx), srcObj->Size());
  if (!created) return finish(created.error());
  // The request addresses the source item; the destination is given in the body as parent and
  // name. The conflict behaviour lets the copy replace an item of that name.
  rest::Opts opts = newOptsCall(srcObj->ID(), "POST", "/copy?@microsoft.graph.conflictBehavior=replace");
  // Asks the service to answer at once and run the copy in the background. The Location header
  // read below is then the job's monitor URL.
  opts.ExtraHeaders["Prefer"] = "respond-async";
  opts.NoResponse = true;
  // A directory identifier can carry its drive as well as the item, and the request wants the two
  // in separate fields.
  const ParsedID parent = parseNormalizedID(created->directoryID);
  api::CopyItemRequest copyReq;
  copyReq.ParentReference.DriveID = parent.driveID;
  copyReq.ParentReference.ID = parent.itemID;
  copyReq.Name = lib::encoder::FromStandardName(opt.Enc, created->leaf);
  const nlohmann::json request = api::ToJSON(copyReq);
  auto res = callJSON(ctx, opts, &request, nullptr);
  if (res.err) return finish(res.err);
  const std::string location = res.resp ? res.resp->Header.Get("Location") : "";
  if (location.empty()) return finish(errors::New("didn't receive location header in copy response"));

  // 10. The job.
  Object& dst = *created->o;
  if (Error err = waitForJob(ctx, location, dst)) {
    // The service finds out during the job that the drives do not share the file. Reporting it as
    // incompatible lets the caller choose another way to copy, after finish has put the old
    // destination back.
    if (Is(err, errAsyncJobAccessDenied)) {
      fs::Debugf(src, "Server-side copy failed - file not shared between drives");
      return finish(fs::ErrorCopyIncompatible);
    }
    return finish(err);
  }

  // 11-15. The copy's metadata, with the source's permissions only added.
  if (auto got = dst.Metadata(ctx); !got) return finish(got.error());
  dst.ensureMeta()->permsAddOnly = true;
  const fs::OpenOptions options = fs::MetadataAsOpenOptions(ctx);
  auto [info, err] = fetchAndUpdateMetadata(ctx, src, options, dst);
  if (err) return finish(err);
  // No info together with no error means there is nothing to apply, and dst keeps what it has.
  if (info) {
    if (Error serr = dst.setMetaData(*info)) return finish(serr);
  }
  // A null error tells restore that the copy succeeded, so it drops the item set aside. It can
  // write its own failure into ok, and the copy then reports that failure.
  Error ok;
  (*restore)(ok);
  if (ok) return Unexpected(ok);
  return fs::ObjectPtr(created->o);
}

// Changes parent, name and times of the source item in one PATCH, so the item keeps its identifier
// and no content is transferred. The answer fills the new object.
Result<fs::ObjectPtr> Fs::Move(const Context& ctx, const fs::ObjectPtr& src, std::string_view remote) {
  auto srcObj = std::dynamic_pointer_cast<Object>(src);
  if (!srcObj) {
    fs::Debugf(src, "Can't move - not same remote type");
    return Unexpected(fs::ErrorMoveIncompatible);
  }
  auto srcFs = OneDriveFs(srcObj->Fs());
  const time::Time modTime = srcObj->ModTime(ctx);
  auto created = createObject(ctx, remote, modTime, srcObj->Size());
  if (!created) return Unexpected(created.error());

  const ParsedID dstParent = parseNormalizedID(created->directoryID);
  const ParsedID source = parseNormalizedID(srcObj->ID());
  // This comparison has to follow createObject, which supplies the destination's directory
  // identifier. It comes before the PATCH, so a refused move leaves the source item as it was.
  if (ComparedDrive(dstParent.driveID, *this) != ComparedDrive(source.driveID, *srcFs)) {
    fs::Debugf(this, "Can't move files between drives (%q != %q)", dstParent.driveID, source.driveID);
    return Unexpected(fs::ErrorMoveIncompatible);
  }

  api::MoveItemRequest move;
  move.Name = lib::encoder::FromStandardName(opt.Enc, created->leaf);
  move.ParentReference = api::ItemReference{.DriveID = dstParent.driveID, .ID = dstParent.itemID};
  api::FileSystemInfoFacet fsi;
  auto srcMeta = srcObj->meta();
  // The creation time comes from metadata already held by the source. When there is none, or it
  // has no creation time, the modification time stands in for it.
  fsi.CreatedDateTime.T = srcMeta && !srcMeta->btime.IsZero() ? srcMeta->btime : modTime;
  fsi.LastModifiedDateTime.T = modTime;
  move.FileSystemInfo = fsi;
  const nlohmann::json request = api::ToJSON(move);
  nlohmann::json body;
  auto res = callJSON(ctx, newOptsCall(srcObj->ID(), "PATCH", ""), &request, &body);
  if (res.err) return Unexpected(res.err);
  api::Item info;
  if (Error err = api::FromJSON(body, info)) return Unexpected(err);
  Object& dst = *created->o;
  if (Error err = dst.setMetaData(info)) return Unexpected(err);

  // Applies metadata requested through the context's options as a second step, since the PATCH
  // above carries just name, parent and times. An empty result leaves the state set from that
  // answer.
  auto [updated, err] = fetchAndUpdateMetadata(ctx, src, fs::MetadataAsOpenOptions(ctx), dst);
  if (err) return Unexpected(err);
  if (updated) {
    if (Error serr = dst.setMetaData(*updated)) return Unexpected(serr);
  }
  return fs::ObjectPtr(created->o);
}

// Moves the folder item with one PATCH, and its contents go with it. The source's directory cache
// is corrected only after the service has accepted the move.
Error Fs::DirMove(const Context& ctx, const fs::FsPtr& src, std::string_view srcRemote, std::string_view dstRemote) {
  auto srcFs = OneDriveFs(src);
  if (!srcFs) {
    fs::Debugf(src, "Can't move directory - not same remote type");
    return fs::ErrorDirMoveIncompatible;
  }
  // The cache refuses the root and an existing destination before any
  // request of the move.
  auto ends = dirCache->DirMove(ctx, *srcFs->dirCache, srcFs->root, srcRemote, root, dstRemote);
  if (!ends) return ends.error();

  const ParsedID dstParent = parseNormalizedID(ends->dstDirectoryID);
  const ParsedID source = parseNormalizedID(ends->srcID);
  if (ComparedDrive(dstParent.driveID, *this) != ComparedDrive(source.driveID, *srcFs)) {
    fs::Debugf(this, "Can't move directories between drives (%q != %q)", dstParent.driveID, source.driveID);
    return fs::ErrorDirMoveIncompatible;
  }

  // Read through the source remote, since the identifier comes from there. The folder's two times
  // are sent back with the PATCH so that the move preserves them.
  ItemResult folder = srcFs->readMetaDataForPathRelativeToID(ctx, ends->srcID, "");
  if (folder.err) return folder.err;

  api::MoveItemRequest move;
  move.Name = lib::encoder::FromStandardName(opt.Enc, ends->dstLeaf);
  move.ParentReference = api::ItemReference{.DriveID = dstParent.driveID, .ID = dstParent.itemID};
  api::FileSystemInfoFacet fsi;
  fsi.CreatedDateTime = folder.info.CreatedDateTime;
  fsi.LastModifiedDateTime = folder.info.LastModifiedDateTime;
  move.FileSystemInfo = fsi;
  const nlohmann::json request = api::ToJSON(move);
  nlohmann::json body;
  auto res = callJSON(ctx, newOptsCall(ends->srcID, "PATCH", ""), &request, &body);
  if (res.err) return res.err;
  // The decoded item is not kept; converting it makes an unreadable answer an error.
  api::Item moved;
  if (Error err = api::FromJSON(body, moved)) return err;

  // The source cache still maps the old path and those below it to identifiers that remain valid.
  // Without the flush, "photos/2024" would still be found after "photos" has moved.
  srcFs->dirCache->FlushDir(srcRemote);
  return nullptr;
}

}  // namespace ferrow::backend::onedrive
