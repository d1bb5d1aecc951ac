// Writing content to Drive: a new file in one request below the upload
// cut-off, everything else in a resumable session sent in chunks; the
// import of files as Google documents; the record of a new file.
#include <charconv>

#include "backend/drive/drive.h"
#include "base/strfmt/format.h"
#include "fs/fserrors/fserrors.h"
#include "fs/log.h"
#include "fs/mimetype.h"
#include "lib/readers/readers.h"
#include "lib/rest/rest.h"

namespace ferrow::backend::drive {

namespace {

// What a 308 answer says the session holds: "Range: bytes=0-N" is N+1
// bytes, no header none; kUnreadableRange for a header that does not read,
// kRangeBeyondSent for one past the sent bytes, the first sent bytes.
constexpr int64_t kUnreadableRange = -1;
constexpr int64_t kRangeBeyondSent = -2;
// sent counts from the start of the content, not of the chunk, as the range does. With sent
// 16777216, "bytes=0-12582911" gives 12582912 and "bytes=0-16777216" gives kRangeBeyondSent. Both
// markers are negative, so they match no byte count and end in the retry error of
// resumableUpload::Upload.
int64_t heldByRange(std::string_view range, int64_t sent) {
  if (range.empty()) return 0;
  constexpr std::string_view prefix = "bytes=0-";
  if (!range.starts_with(prefix)) return kUnreadableRange;
  range.remove_prefix(prefix.size());
  int64_t last = 0;
  auto [end, ec] = std::from_chars(range.data(), range.data() + range.size(), last);
  // from_chars stops at the first character it can't use and accepts a minus sign, so a tail such
  // as "5,7-9" and a negative number need tests of their own. A number too large for int64_t shows
  // in ec.
  if (ec != std::errc() || end != range.data() + range.size() || last < 0) return kUnreadableRange;
  if (last >= sent) return kRangeBeyondSent;
  return last + 1;
}

// The extension of a path: from the last "." of its last element on.
std::string_view pathExtension(std::string_view remote) {
  const std::size_t slash = remote.rfind('/');
  const std::size_t dot = remote.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return remote.substr(dot);
}

constexpr std::string_view kDocumentTypePrefix = "application/vnd.google-apps.";

}  // namespace

// A missing object is created; a found one gets the new content and is returned itself. Another
// look-up error ends the call, because Drive allows several files of one name in a folder and
// creating blindly could add a second one.
Result<fs::ObjectPtr> Fs::Put(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                              const fs::OpenOptions& options) {
  auto existing = NewObject(ctx, src->Remote());
  if (!existing) {
    if (Is(existing.error(), fs::ErrorObjectMissing)) return PutUnchecked(ctx, in, src, options);
    return Unexpected(existing.error());
  }
  if (Error err = (*existing)->Update(ctx, in, src, options)) return Unexpected(err);
  return *existing;
}

// Needs no path of its own: an unknown size is negative, which PutUnchecked and baseObject::update
// both send to a session.
Result<fs::ObjectPtr> Fs::PutStream(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                                    const fs::OpenOptions& options) {
  return Put(ctx, in, src, options);
}

// Creates without asking whether the name is taken. Put calls it once the look-up found nothing;
// driveObject::Update calls it while a shortcut still holds the name.
Result<fs::ObjectPtr> Fs::PutUnchecked(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                                       const fs::OpenOptions& options) {
  std::string remote = src->Remote();
  const int64_t size = src->Size();
  const time::Time modTime = src->ModTime(ctx);
  const std::string srcMimeType = fs::MimeTypeFromName(remote);
  const std::string srcExt(pathExtension(remote));

  std::string importMimeType;
  if (!importMimeTypes.empty() && !opt.SkipGdocs) {
    importMimeType = findImportFormat(ctx, srcMimeType);
    if (importMimeType.starts_with(kDocumentTypePrefix)) {
      const ExportFormat exported = findExportFormatByMimeType(ctx, importMimeType);
      if (exported.extension.empty()) {
        return Unexpected(errors::New("no export format found for %q", importMimeType));
      }
      // With export format odt, "report.docx" would be listed as "report.odt", so it is refused
      // here, ahead of createFileInfo and the upload, unless name changes are allowed. Otherwise
      // Drive gets the name "report", and newObjectWithInfo puts the export extension back on.
      if (exported.extension != srcExt && !opt.AllowImportNameChange) {
        return Unexpected(errors::New("can't convert %q to a document with a different export filetype (%q)",
                                      srcExt, exported.extension));
      }
      remote.resize(remote.size() - srcExt.size());
    }
  }

  auto createInfo = createFileInfo(ctx, remote, modTime);
  if (!createInfo) return Unexpected(createInfo.error());
  createInfo->MimeType = importMimeType.empty() ? fs::MimeTypeFromName(remote) : importMimeType;

  auto finish = fetchAndUpdateMetadata(ctx, *src, options, *createInfo, false);
  if (!finish) return Unexpected(finish.error());

  Result<api::File> info = Unexpected(Error());
  // A negative size means unknown and must not pass as small. The cut-off itself already belongs
  // to the session: at 8 MiB, 8388607 bytes go in one request and 8388608 do not. A cut-off of 0
  // sends even empty content through a session.
  if (size >= 0 && size < opt.UploadCutoff.Int64()) {
    api::Params params{{"fields", {std::string(kPartialFields)}},
                       {"supportsAllDrives", {"true"}},
                       {"keepRevisionForever", {opt.KeepRevisionForever ? "true" : "false"}}};
    api::MediaBody media{&in, size, srcMimeType};
    // Tried once: an attempt consumes in, and nothing here rewinds it. Repeating is left to the
    // caller.
    info = pacedNoRetry(ctx, [&] { return svc()->FilesCreate(ctx, *createInfo, params, &media); });
  } else {
    info = Upload(ctx, in, size, srcMimeType, "", remote, *createInfo);
  }
  if (!info) return Unexpected(info.error());

  if (Error err = (*finish)(ctx, *info)) return Unexpected(err);
  return newObjectWithInfo(ctx, remote, *info);
}

Result<api::File> Fs::createFileInfo(const Context& ctx, std::string_view remote, time::Time modTime) {
  auto where = dirCache->FindPath(ctx, remote, true);
  if (!where) return Unexpected(where.error());
  // After the look-up, which leaves the folders of the path in the cache.
  if (Error err = checkChangeable(ctx, remote)) return Unexpected(err);
  api::File f;
  f.Name = opt.Enc.FromStandardName(where->leaf);
  f.Parents = {splitID(where->directoryID).first};
  f.ModifiedTime = modTime.Format(kTimeFormatOut);
  return f;
}

// ---- the resumable session ----

Result<api::File> Fs::Upload(const Context& ctx, io::Reader& in, int64_t size, std::string_view contentType,
                             std::string_view fileID, std::string_view remote, const api::File& info) {
  // Opens the session with the record alone, then hands the content to resumableUpload. Nothing is
  // read from in until the session exists, so the opening request can be retried.
  api::Params params{{"alt", {"json"}},
                     {"uploadType", {"resumable"}},
                     {"fields", {std::string(kPartialFields)}},
                     {"supportsAllDrives", {"true"}}};
  if (opt.KeepRevisionForever) params["keepRevisionForever"] = {"true"};
  std::string method = "POST";
  std::string address = svc()->Root() + "upload/drive/v3/files";
  if (!fileID.empty()) {
    method = "PATCH";
    address += "/" + lib::rest::URLPathEscape(fileID);
    params["setModifiedDate"] = {"true"};
  }
  address += "?" + fshttp::EncodeValues(params);

  std::string location;
  Error err = pacer->Call(ctx, [&] {
    // Built inside the callback so that a retry gets a reader at its start, not one the failed
    // attempt used up.
    const std::string body = api::ToJSON(info);
    fshttp::Request req(method, address);
    req.Body = std::make_shared<io::StringReader>(body);
    req.ContentLength = static_cast<int64_t>(body.size());
    req.Header.Set("Content-Type", "application/json; charset=UTF-8");
    req.Header.Set("X-Upload-Content-Type", contentType);
    if (size >= 0) req.Header.Set("X-Upload-Content-Length", std::to_string(size));
    auto resp = client()->Do(ctx, std::move(req));
    Error e;
    if (!resp) {
      e = resp.error();
    } else {
      e = api::CheckResponse(**resp);
      if (!e) {
        location = (*resp)->Header.Get("Location");
        fshttp::DrainAndClose(*(*resp)->Body, 64 << 10);
      }
    }
    auto [retry, out] = shouldRetry(ctx, e);
    return lib::pacer::Attempt{retry, out};
  });
  if (err) return Unexpected(err);
  if (location.empty()) return Unexpected(errors::New("upload session: the answer gave no session address"));

  resumableUpload rx;
  rx.f = this;
  rx.remote = std::string(remote);
  rx.URI = std::move(location);
  rx.Media = &in;
  rx.MediaType = std::string(contentType);
  rx.ContentLength = size;
  return rx.Upload(ctx);
}

Result<fshttp::Request> resumableUpload::makeRequest(const Context&, int64_t start, std::shared_ptr<io::Reader> chunk,
                                                     int64_t size) const {
  auto url = fshttp::ParseURL(URI);
  if (!url) return Unexpected(errors::New("upload session address: %w", url.error()));
  fshttp::Request req;
  req.Method = "POST";
  req.Url = *url;
  req.Body = std::move(chunk);
  req.ContentLength = size;
  const std::string total = ContentLength >= 0 ? std::to_string(ContentLength) : "*";
  if (size > 0) {
    req.Header.Set("Content-Range", strfmt::Sprintf("bytes %v-%v/%v", start, start + size - 1, total));
  } else {
    req.Header.Set("Content-Range", strfmt::Sprintf("bytes */%v", total));
  }
  req.Header.Set("Content-Type", MediaType);
  return req;
}

// Makes one attempt at one chunk. A 308 leaves the count Drive holds in held_, a finished upload
// leaves the file's record in ret, and Upload reads both. 599 stands for a failure before an
// answer came and 598 for a final answer that couldn't be read or parsed; with either, the error
// decides on a retry.
std::pair<int, Error> resumableUpload::transferChunk(const Context& ctx, int64_t start, io::ReadSeeker& chunk,
                                                     int64_t size) {
  // The pacer calls again with the same reader, which a failed attempt may have left part-way.
  if (auto rewound = chunk.Seek(0, io::Whence::kStart); !rewound) return {599, rewound.error()};
  // The request reads the chunk the caller keeps.
  std::shared_ptr<io::Reader> body(&chunk, [](io::Reader*) {});
  auto req = makeRequest(ctx, start, std::move(body), size);
  if (!req) return {599, req.error()};
  auto resp = f->client()->Do(ctx, std::move(*req));
  if (!resp) return {599, resp.error()};
  fshttp::Response& r = **resp;
  if (r.StatusCode == 308) {
    held_ = heldByRange(r.Header.Get("Range"), start + size);
    fshttp::DrainAndClose(*r.Body, 64 << 10);
    return {308, nullptr};
  }
  if (Error err = api::CheckResponse(r)) return {r.StatusCode, err};
  auto text = io::ReadAll(*r.Body);
  r.Body->Close();
  if (!text) return {598, text.error()};
  auto file = api::FileFromJSON(*text);
  if (!file) return {598, file.error()};
  ret = std::move(*file);
  return {r.StatusCode, nullptr};
}

// The outer loop reads a chunk from Media once, the inner one sends it until Drive holds it.
// Between rounds start is the number of bytes Drive has confirmed and buf holds the content from
// there on, so retries and partial resends come from the buffer and the source need not be
// rewound.
Result<api::File> resumableUpload::Upload(const Context& ctx) {
  const int64_t chunkSize = f->chunkSize();
  std::string buf;
  buf.reserve(static_cast<std::size_t>(chunkSize));
  int64_t start = 0;
  int statusCode = 0;
  bool sent = false;
  for (;;) {
    // The next chunk, read whole into the buffer.
    int64_t reqSize = 0;
    bool last = false;
    if (ContentLength < 0) {
      buf.resize(static_cast<std::size_t>(chunkSize));
      io::IOResult got = lib::readers::ReadFill(*Media, io::Bytes(buf.data(), buf.size()));
      if (got.err && got.err != io::ErrEOF) return Unexpected(got.err);
      reqSize = static_cast<int64_t>(got.n);
      // The stream has ended, so the total is known: 10 bytes with an 8 MiB chunk give
      // ContentLength 10 and the range "bytes 0-9/10". When 16 MiB end on a boundary, the two full
      // reads show no end yet, and a third of 0 bytes closes the session.
      if (got.err) {
        ContentLength = start + reqSize;
        last = true;
      }
    } else {
      if (start >= ContentLength && sent) break;
      reqSize = std::min(chunkSize, ContentLength - start);
      buf.resize(static_cast<std::size_t>(reqSize));
      io::IOResult got = lib::readers::ReadFill(*Media, io::Bytes(buf.data(), buf.size()));
      if (got.err && !(got.err == io::ErrEOF && static_cast<int64_t>(got.n) == reqSize)) {
        if (got.err == io::ErrEOF) {
          return Unexpected(errors::New("upload: the source ended at byte %d of %d", start + static_cast<int64_t>(got.n),
                                        ContentLength));
        }
        return Unexpected(got.err);
      }
    }
    buf.resize(static_cast<std::size_t>(reqSize));
    const std::string_view chunk(buf);

    // Send it; when Drive took only a part, the rest again from the byte
    // after what it holds.
    int64_t from = start;
    for (;;) {
      // Example: the chunk starts at 8388608 and Drive holds 12582912 bytes. from moves to
      // 12582912, the view skips the first 4194304 bytes of the buffer and length drops from
      // 8388608 to 4194304.
      lib::readers::ViewReader part(chunk.substr(static_cast<std::size_t>(from - start)));
      const int64_t length = reqSize - (from - start);
      Error err = f->pacer->Call(ctx, [&] {
        fs::Debugf(remote, "Sending chunk %d length %d", from, length);
        auto [status, e] = transferChunk(ctx, from, part, length);
        statusCode = status;
        if (status == 308 || status == 200 || status == 201) return lib::pacer::Attempt{false, nullptr};
        auto [retry, out] = f->shouldRetry(ctx, e);
        return lib::pacer::Attempt{retry, out};
      });
      if (err) return Unexpected(err);
      sent = true;
      const int64_t end = start + reqSize;
      if (statusCode != 308) {
        // Drive says the file is complete: only right when it has all of it.
        // Taking the record of a shorter file would report a cut-off copy as
        // written; sending on would go to a closed session.
        if (ContentLength >= 0 && end >= ContentLength) break;
        return Unexpected(errors::New("upload finished early: Drive answered %d after bytes %d-%d of %s", statusCode,
                                      from, end - 1,
                                      ContentLength >= 0 ? std::to_string(ContentLength) : std::string("an unknown size")));
      }
      if (held_ == end) break;
      // from grows strictly here, so the loop ends. With a count at or below from there was no
      // progress, or bytes are missing that the buffer may no longer hold; the error then asks for
      // a repeat of the whole upload.
      if (held_ > from && held_ < end) {
        fs::Debugf(remote, "Drive holds %d bytes: sending the chunk again from there", held_);
        from = held_;
        continue;
      }
      return Unexpected(fs::fserrors::RetryErrorf(
          "Incomplete upload - retry, after sending bytes %d-%d Drive holds %s", from, end - 1,
          held_ == kUnreadableRange  ? std::string("an unreadable range")
          : held_ == kRangeBeyondSent ? std::string("a range beyond the bytes sent")
                                      : strfmt::Sprintf("%d bytes", held_)));
    }

    start += reqSize;
    if (last) break;
  }
  // ret is set by a readable final answer. If Drive confirms the last byte with another 308, the
  // loop ends without a record and the upload counts as incomplete.
  if (ret) return *ret;
  return Unexpected(fs::fserrors::RetryErrorf("Incomplete upload - retry, last error %d", statusCode));
}

// ---- content updates ----

Result<api::File> baseObject::update(const Context& ctx, const api::File& updateInfo, std::string_view srcMimeType,
                                     io::Reader& in, const fs::ObjectInfo& src) const {
  // Works on a snapshot, so this method holds no lock during the transfer. The size picks the
  // route by the same rule as in PutUnchecked.
  const baseObject b = copy();
  const std::string actualID = splitID(b.id).first;
  const int64_t size = src.Size();
  Fs& f = *b.fs;
  if (size >= 0 && size < f.opt.UploadCutoff.Int64()) {
    api::Params params{{"fields", {std::string(kPartialFields)}},
                       {"supportsAllDrives", {"true"}},
                       {"keepRevisionForever", {f.opt.KeepRevisionForever ? "true" : "false"}}};
    api::MediaBody media{&in, size, std::string(srcMimeType)};
    return f.pacedNoRetry(ctx, [&] { return f.svc()->FilesUpdate(ctx, actualID, updateInfo, params, &media); });
  }
  return f.Upload(ctx, in, size, srcMimeType, actualID, b.remote, updateInfo);
}

Error baseObject::SetModTime(const Context& ctx, time::Time t) {
  api::File updateInfo;
  updateInfo.ModifiedTime = t.Format(kTimeFormatOut);
  const baseObject b = copy();
  if (Error err = b.fs->checkChangeable(ctx, b.remote)) return err;
  const std::string actualID = splitID(b.id).first;
  Fs& f = *b.fs;
  auto info = f.paced(ctx, [&] {
    return f.svc()->FilesUpdate(ctx, actualID, updateInfo,
                                {{"fields", {std::string(kPartialFields)}}, {"supportsAllDrives", {"true"}}});
  });
  if (!info) return info.error();
  std::lock_guard lock(mu);
  // Keeps the time Drive answered with, not t, since Drive may store it less precisely. The lock
  // covers just this write.
  modifiedDate = info->ModifiedTime;
  return nullptr;
}

Error driveObject::SetModTime(const Context& ctx, time::Time t) { return base.SetModTime(ctx, t); }

// Branches on what the object is: link files are refused, documents go through an import, resolved
// shortcuts give way to a new file, and plain files get new content under their ID. replaceRecord
// then renews this same object, so holders of the pointer see the new state.
Error driveObject::Update(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                          const fs::OpenOptions& options) {
  if (dynamic_cast<linkObject*>(this)) return errors::New("cannot update link files");
  const baseObject b = base.copy();
  const auto& f = b.fs;
  if (Error err = f->checkChangeable(ctx, b.remote)) return err;

  api::File updateInfo;
  const std::string srcMimeType = fs::MimeType(ctx, *src);
  updateInfo.MimeType = srcMimeType;
  updateInfo.ModifiedTime = src->ModTime(ctx).Format(kTimeFormatOut);

  if (auto* doc = dynamic_cast<documentObject*>(this)) {
    std::string documentMimeType;
    std::size_t extLen = 0;
    {
      std::lock_guard lock(base.mu);
      documentMimeType = doc->documentMimeType;
      extLen = static_cast<std::size_t>(std::max(doc->extLen, 0));
    }
    if (f->importMimeTypes.empty() || f->opt.SkipGdocs) {
      return errors::New("can't update google document type without --drive-import-formats");
    }
    const std::string importMimeType = f->findImportFormat(ctx, srcMimeType);
    if (importMimeType.empty()) return errors::New("no import format found for %q", srcMimeType);
    // An update can't turn one kind of document into another: .xlsx content imports as a
    // spreadsheet and is refused for a text document before anything is sent.
    if (importMimeType != documentMimeType) {
      return errors::New("can't change google document type (o: %q, src: %q, import: %q)", documentMimeType,
                         srcMimeType, importMimeType);
    }
    updateInfo.MimeType = importMimeType;
    auto info = b.update(ctx, updateInfo, srcMimeType, in, *src);
    if (!info) return info.error();
    const std::string srcRemote = src->Remote();
    // Cuts the export extension so that newObjectWithInfo can add it again: "report.docx" with
    // extLen 5 gives "report". std::min keeps the subtraction from wrapping when the source's name
    // is shorter than extLen.
    const std::string remote = srcRemote.substr(0, srcRemote.size() - std::min(srcRemote.size(), extLen));
    auto made = f->newObjectWithInfo(ctx, remote, *info);
    if (!made) return made.error();
    auto newDoc = std::dynamic_pointer_cast<documentObject>(*made);
    if (!newDoc) return errors::New("object type changed by update");
    doc->replaceRecord(*newDoc);
    return nullptr;
  }

  auto* o = dynamic_cast<drive::Object*>(this);
  if (!o) return errors::New("drive: can't update %T", *this);
  const std::string shortcutID = splitID(b.id).second;
  if (!shortcutID.empty()) {
    // A resolved shortcut: the new file takes its place. The upload comes
    // first, so that a failed one leaves the shortcut as it was.
    auto made = f->PutUnchecked(ctx, in, src, options);
    if (!made) return made.error();
    // This is the shortcut's ID, not the target's, so the file it points at stays. An error here
    // comes after the new file was stored.
    if (Error err = f->delete_(ctx, shortcutID, f->opt.UseTrash)) return err;
    auto newObj = std::dynamic_pointer_cast<drive::Object>(*made);
    if (!newObj) {
      fs::Debugf(*made, "Failed to update object %T from new object %T", *this, **made);
      return nullptr;
    }
    o->replaceRecord(*newObj);
    return nullptr;
  }

  auto finish = f->fetchAndUpdateMetadata(ctx, *src, options, updateInfo, true);
  if (!finish) return finish.error();
  auto info = b.update(ctx, updateInfo, srcMimeType, in, *src);
  if (!info) return info.error();
  if (Error err = (*finish)(ctx, *info)) return err;
  auto made = f->newObjectWithInfo(ctx, b.remote, *info);
  if (!made) return made.error();
  auto newObj = std::dynamic_pointer_cast<drive::Object>(*made);
  if (!newObj) return errors::New("object type changed by update");
  o->replaceRecord(*newObj);
  return nullptr;
}

}  // namespace ferrow::backend::drive
