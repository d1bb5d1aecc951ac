// Uploads: small files in one PUT by path, all others through an upload
// session whose fragments go to the session's URL without credentials,
// resumed from where the service stands after a lost answer, and cancelled
// when the upload fails.
#include <nlohmann/json.hpp>

#include <algorithm>

#include "backend/onedrive/onedrive.h"
#include "base/strconv/strconv.h"
#include "base/strfmt/format.h"
#include "fs/accounting/accounting.h"
#include "fs/fs.h"
#include "fs/log.h"
#include "lib/atexit/atexit.h"
#include "lib/readers/readers.h"

namespace ferrow::backend::onedrive {

namespace {

// The largest file sent in one PUT.
constexpr int64_t kSinglePartLimit = 4 << 20;

// A name the service says is taken is most often a OneNote notebook.
Error withOneNoteHint(const Error& err) {
  const api::Error* e = api::AsError(err);
  if (!e || e->ErrorInfo.Code != "nameAlreadyExists") return err;
  return errors::New("%s (is it a OneNote file?)", err.Message());
}

// The body of a request over a stream the caller owns.
std::shared_ptr<io::Reader> borrowed(io::Reader& in) { return std::shared_ptr<io::Reader>(&in, [](io::Reader*) {}); }

}  // namespace

Error Object::Update(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                     const fs::OpenOptions& options) {
  // 1. Nothing can be written over a notebook.
  if (hasMetaData_ && isOneNoteFile_) return errors::New("can't upload content to a OneNote file");

  // 2. An expiring token is refreshed while this upload runs.
  struct Running {
    std::shared_ptr<lib::oauthutil::Renew> renew;
    explicit Running(std::shared_ptr<lib::oauthutil::Renew> r) : renew(std::move(r)) {
      if (renew) renew->Start();
    }
    ~Running() {
      if (renew) renew->Stop();
    }
  } running(fs_->tokenRenewer);

  // 3. One PUT or a session.
  const int64_t size = src->Size();
  std::pair<std::optional<api::Item>, Error> up;
  if (size <= 0 || size < fs_->opt.UploadCutoff.Int64()) {
    if (size < 0) return errors::New("unknown-sized upload not supported");
    up = uploadSinglepart(ctx, in, src, options);
  } else {
    up = uploadMultipart(ctx, in, src, options);
  }

  // 4. A failure, with what came back.
  if (up.second) {
    if (up.first) fs::PrettyPrint(api::ToJSON(*up.first), "info from Update error", fs::LogLevelDebug);
    return up.second;
  }

  // 5. Older versions.
  if (fs_->opt.NoVersions && hasMetaData_) {
    if (Error err = deleteVersions(ctx)) fs::Errorf(this, "Failed to remove versions: %v", err);
  }
  return nullptr;
}

std::pair<std::optional<api::Item>, Error> Object::uploadSinglepart(const Context& ctx, io::Reader& in,
                                                                    const fs::ObjectInfoPtr& src,
                                                                    const fs::OpenOptions& options) {
  int64_t size = src->Size();
  if (size < 0 || size > kSinglePartLimit) {
    return {std::nullopt, errors::New("size passed into uploadSinglepart must be >= 0 and <= %v",
                                      fs::SizeSuffix(kSinglePartLimit))};
  }
  fs::Debugf(this, "Starting singlepart upload");

  // The bytes are kept (at most the limit), so that a retry sends them again.
  lib::readers::RepeatableReader body(in, std::string(), size);
  rest::Opts opts = fs_->newOptsCallWithPath(ctx, remote_, "PUT", "/content");
  opts.ContentLength = &size;
  opts.Body = borrowed(body);
  opts.Options = options;
  nlohmann::json answer;
  Error err = fs_->pacer->Call(ctx, [&] {
    answer = nlohmann::json();
    if (auto at = body.Seek(0, io::Whence::kStart); !at) return lib::pacer::Attempt{false, at.error()};
    auto r = fs_->srv->CallJSON(ctx, &opts, nullptr, &answer);
    auto [retry, out] = fs_->shouldRetry(ctx, r.resp.get(), withOneNoteHint(r.err));
    return lib::pacer::Attempt{retry, out};
  });
  api::Item info;
  if (!err) err = api::FromJSON(answer, info);
  if (!err) err = setMetaData(info);
  if (err) return {std::nullopt, err};

  auto [updated, merr] = fs_->fetchAndUpdateMetadata(ctx, src, options, *this);
  if (merr) return {updated, errors::New("failed to fetch and update metadata: %w", merr)};
  if (updated) return {updated, setMetaData(*updated)};
  return {std::nullopt, nullptr};
}

std::pair<std::optional<api::Item>, Error> Object::uploadMultipart(const Context& ctx, io::Reader& in,
                                                                   const fs::ObjectInfoPtr& src,
                                                                   const fs::OpenOptions& options) {
  const int64_t size = src->Size();
  const time::Time modTime = src->ModTime(ctx);
  if (size < 1) return {std::nullopt, errors::New("unknown-sized upload not supported")};
  fs::Debugf(this, "Starting multipart upload");

  UploadSession session = createUploadSession(ctx, src, modTime);
  if (session.err) return {std::nullopt, session.err};
  const std::string uploadURL = session.session.UploadURL;

  // The session is cancelled once: when this upload fails, or when the
  // process ends before it returns.
  Error uploadErr;
  auto finish = lib::atexit::OnError(&uploadErr, [this, ctx, uploadURL, &uploadErr] {
    fs::Debugf(this, "Cancelling multipart upload: %v", uploadErr);
    if (Error err = cancelUploadSession(ctx, uploadURL)) {
      fs::Logf(this, "Failed to cancel multipart upload: %v (upload failed due to: %v)", err, uploadErr);
    }
  });
  struct Finish {
    std::function<void()>& fn;
    ~Finish() { fn(); }
  } finishing{finish};

  // Every fragment is held whole while it is sent. A local source gives a
  // fragment as fast as it is wanted, so a read-ahead in front of it would
  // only hold the same bytes a second time.
  if (fs::InfoPtr from = src->Fs(); from && from->Features() && from->Features()->IsLocal) {
    if (auto* acc = dynamic_cast<fs::accounting::Account*>(&in)) acc->StopBuffering();
  }
  std::optional<api::Item> info;
  const int64_t chunkSize = fs_->opt.ChunkSize.Int64();
  for (int64_t position = 0; position < size;) {
    const int64_t n = std::min(chunkSize, size - position);
    // The fragment is read once from the source and kept for its retries.
    std::string storage;
    storage.reserve(static_cast<std::size_t>(n));
    lib::readers::RepeatableReader fragment(in, std::move(storage), n);
    fs::Debugf(this, "Uploading segment %d/%d size %d", position, size, n);
    auto [item, err] = uploadFragment(ctx, uploadURL, position, size, fragment, n, options);
    if (err) {
      uploadErr = err;
      return {std::nullopt, err};
    }
    info = std::move(item);
    position += n;
  }

  if (info) {
    if (Error err = setMetaData(*info)) {
      uploadErr = err;
      return {info, err};
    }
  } else {
    // The last fragment came back without the item (it was held already,
    // or the answer was another success): the item is read back by path.
    hasMetaData_ = false;
    if (Error err = readMetaData(ctx)) {
      if (Is(err, fs::ErrorObjectMissing)) err = errors::New("upload finished but %q is missing on the server", remote_);
      uploadErr = err;
      return {std::nullopt, err};
    }
  }

  if (session.meta && session.meta->contains("permissions") && fs_->opt.MetadataPermissions.IsSet(rwWrite)) {
    auto [updated, merr] = updateMetadata(ctx, *session.meta);
    if (updated) return {updated, setMetaData(*updated)};
    uploadErr = merr;
    return {std::nullopt, merr};
  }
  return {info, nullptr};
}

Object::UploadSession Object::createUploadSession(const Context& ctx, const fs::ObjectInfoPtr& src,
                                                  time::Time modTime) {
  UploadSession out;
  rest::Opts opts = fs_->newOptsCallWithPath(ctx, remote_, "POST", "/createUploadSession");
  CreateMetadata create = fetchMetadataForCreate(ctx, src, fs::OpenOptions(), modTime);
  out.meta = std::move(create.found);
  if (create.err) {
    out.err = create.err;
    return out;
  }
  const nlohmann::json request = api::ToJSON(api::CreateUploadRequest{create.request});
  nlohmann::json answer;
  out.err = fs_->pacer->Call(ctx, [&] {
    answer = nlohmann::json();
    auto r = fs_->srv->CallJSON(ctx, &opts, &request, &answer);
    auto [retry, err] = fs_->shouldRetry(ctx, r.resp.get(), withOneNoteHint(r.err));
    return lib::pacer::Attempt{retry, err};
  });
  if (!out.err) out.err = api::FromJSON(answer, out.session);
  return out;
}

std::pair<std::optional<api::Item>, Error> Object::uploadFragment(const Context& ctx, const std::string& url,
                                                                  int64_t start, int64_t totalSize,
                                                                  io::ReadSeeker& chunk, int64_t chunkSize,
                                                                  const fs::OpenOptions& options) {
  // Bytes of this fragment the service holds already; kept across retries.
  int64_t skip = 0;
  std::optional<api::Item> info;
  Error err = fs_->pacer->Call(ctx, [&]() -> lib::pacer::Attempt {
    int64_t toSend = chunkSize - skip;
    if (auto at = chunk.Seek(skip, io::Whence::kStart); !at) return {false, at.error()};
    rest::Opts opts;
    opts.Method = "PUT";
    opts.RootURL = url;
    opts.ContentLength = &toSend;
    opts.ContentRange = strfmt::Sprintf("bytes %d-%d/%d", start + skip, start + chunkSize - 1, totalSize);
    opts.Options = options;
    opts.Body = borrowed(chunk);
    auto r = fs_->unAuth->Call(ctx, &opts);
    if (r.err) {
      const int status = r.resp ? r.resp->StatusCode : 0;
      if (status == 416) {
        fs::Debugf(this, "Received 416 error - reading current position from server: %v", r.err);
        Result<int64_t> pos = getPosition(ctx, url);
        if (!pos) {
          fs::Debugf(this, "Failed to read position: %v", pos.error());
          return {false, pos.error()};
        }
        skip = *pos - start;
        fs::Debugf(this, "Read position %d, chunk is %d..%d, bytes to skip = %d", *pos, start, start + chunkSize,
                   skip);
        if (skip < 0) return {false, errors::New("sent block already (skip %d < 0), can't rewind: %w", skip, r.err)};
        if (skip > chunkSize) {
          return {false, errors::New("position is in the future (skip %d > chunkSize %d), can't skip forward: %w",
                                     skip, chunkSize, r.err)};
        }
        if (skip == chunkSize) {
          fs::Debugf(this, "Skipping chunk as already sent (skip %d == chunkSize %d)", skip, chunkSize);
          return {false, nullptr};
        }
        return {true, errors::New("retry this chunk skipping %d bytes: %w", skip, r.err)};
      }
      if (status == 404) {
        fs::Debugf(this, "Received 404 error: assuming eventual consistency problem with session - retrying chunk: %v",
                   r.err);
        if (Error slept = time::Sleep(context::WithClock(ctx, *fs_->clock), 5 * time::Second)) return {false, slept};
        return {true, r.err};
      }
      auto [retry, out] = fs_->shouldRetry(ctx, r.resp.get(), r.err);
      return {retry, out};
    }
    Result<std::string> body = rest::ReadBody(*r.resp);
    if (!body) {
      auto [retry, out] = fs_->shouldRetry(ctx, r.resp.get(), body.error());
      return {retry, out};
    }
    if (r.resp->StatusCode == 200 || r.resp->StatusCode == 201) {
      nlohmann::json j = nlohmann::json::parse(*body, nullptr, false);
      if (j.is_discarded()) return {false, errors::New("failed to decode the uploaded item: not JSON")};
      api::Item item;
      if (Error derr = api::FromJSON(j, item)) return {false, derr};
      info = std::move(item);
    }
    return {false, nullptr};
  });
  if (err) return {std::nullopt, err};
  return {info, nullptr};
}

// An upload URL may lie on another origin than the API and carries its own
// authority: every request to it goes without the bearer token.
Result<int64_t> Object::getPosition(const Context& ctx, const std::string& url) {
  rest::Opts opts;
  opts.Method = "GET";
  opts.RootURL = url;
  nlohmann::json answer;
  Error err = fs_->pacer->Call(ctx, [&] {
    answer = nlohmann::json();
    auto r = fs_->unAuth->CallJSON(ctx, &opts, nullptr, &answer);
    auto [retry, out] = fs_->shouldRetry(ctx, r.resp.get(), r.err);
    return lib::pacer::Attempt{retry, out};
  });
  if (err) return Unexpected(err);
  api::UploadFragmentResponse up;
  if (Error derr = api::FromJSON(answer, up)) return Unexpected(derr);
  if (up.NextExpectedRanges.size() != 1) {
    return Unexpected(errors::New("bad number of ranges in upload position: %v", up.NextExpectedRanges));
  }
  const std::string& r = up.NextExpectedRanges[0];
  const auto dash = r.find('-');
  if (dash == std::string::npos) return Unexpected(errors::New("no '-' in next expected range: %q", r));
  const std::string first = r.substr(0, dash);
  Result<int64_t> pos = strconv::ParseInt(first);
  if (!pos) return Unexpected(errors::New("bad expected range: %q: %w", first, pos.error()));
  return *pos;
}

Error Object::cancelUploadSession(const Context& ctx, const std::string& url) {
  rest::Opts opts;
  opts.Method = "DELETE";
  opts.RootURL = url;
  opts.NoResponse = true;
  return fs_->pacer->Call(ctx, [&] {
    auto r = fs_->unAuth->Call(ctx, &opts);
    auto [retry, out] = fs_->shouldRetry(ctx, r.resp.get(), r.err);
    return lib::pacer::Attempt{retry, out};
  });
}

}  // namespace ferrow::backend::onedrive
