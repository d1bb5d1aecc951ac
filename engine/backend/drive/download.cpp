// Reading content: the download of a regular file (through the v2
// download address for a large one), the export of a Google document and
// the generated content of a link file.
#include <algorithm>
#include <charconv>

#include "backend/drive/drive.h"
#include "base/strfmt/format.h"
#include "fs/log.h"
#include "fs/open_options.h"
#include "lib/readers/readers.h"

namespace ferrow::backend::drive {

namespace {

// The body of a response, owning the response it came with.
class responseBody final : public io::ReadCloser {
 public:
  // Takes over the whole response, so the connection behind the body lives as long as the reader
  // handed to the caller.
  explicit responseBody(fshttp::ResponsePtr resp) : resp_(std::move(resp)) {}
  // Goes through resp_->Body on each call, so a limit that takeRange put around the body applies
  // here too.
  io::IOResult Read(io::Bytes p) override { return resp_->Body->Read(p); }
  Error Close() override { return resp_->Body->Close(); }

 private:
  fshttp::ResponsePtr resp_;
};

// A "Content-Range: bytes first-last/total" of a 206 answer; total is -1
// for "*".
struct contentRange {
  int64_t first = 0, last = 0, total = -1;
};

// Accepts only a whole string of digits that fits int64_t: "12x" stops before the end and "-5"
// parses but is negative, so both fail. On failure out may already have been written, so callers
// must drop it.
bool parseNumber(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && out >= 0;
}

std::optional<contentRange> parseContentRange(std::string_view text) {
  if (!text.starts_with("bytes ")) return std::nullopt;
  text.remove_prefix(6);
  const auto dash = text.find('-');
  const auto slash = text.find('/');
  // A dash after the slash must be refused here, as the length slash - dash - 1 below would
  // otherwise wrap around.
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return std::nullopt;
  contentRange r;
  if (!parseNumber(text.substr(0, dash), r.first) || !parseNumber(text.substr(dash + 1, slash - dash - 1), r.last) ||
      r.last < r.first) {
    return std::nullopt;
  }
  if (std::string_view total = text.substr(slash + 1); total != "*" && !parseNumber(total, r.total)) {
    return std::nullopt;
  }
  return r;
}

// takeRange checks that an answer to a request for the range asked holds
// that range, so that no caller splices other bytes into a download: a 206
// must start where asked (a suffix must end at the end); an answer with
// the whole file serves a range from 0, cut at its end, or a suffix that
// covers a file of known size; anything else is an error.
Error takeRange(fshttp::Response& resp, std::string_view asked, int64_t size) {
  // A Range text that does not parse is not judged; the answer passes as it came.
  auto want = fs::ParseRangeOption(asked);
  if (!want) return nullptr;
  if (resp.StatusCode == 206) {
    const std::string header = resp.Header.Get("Content-Range");
    auto got = parseContentRange(header);
    bool fits = got.has_value();
    // For a range with a start only the first byte is compared: bytes=1100- must be answered from
    // 1100, or a resumed download would join the wrong bytes.
    if (fits && want->Start >= 0) fits = got->first == want->Start;
    // A suffix has a negative Start and its length in End. With a total of 300 the last byte must
    // be 299; a total of "*" leaves nothing to compare with.
    if (fits && want->Start < 0 && got->total >= 0) fits = got->last == got->total - 1;
    if (!fits) return errors::New("download: the range %q was answered with the range %q", asked, header);
    return nullptr;
  }
  // Not a 206, so the body is taken as the whole file from byte 0. For bytes=0-4 it is cut to End
  // + 1 = 5 bytes; without an end it is passed on uncut.
  if (want->Start == 0) {
    if (want->End >= 0) resp.Body = lib::readers::NewLimitedReadCloser(std::move(resp.Body), want->End + 1);
    return nullptr;
  }
  // The last 1000 bytes of a 300-byte file are the whole file, so the full answer is right. An
  // unknown (negative) size cannot prove this and falls through to the error.
  if (want->Start < 0 && want->End >= 0 && size >= 0 && want->End >= size) return nullptr;
  return errors::New("download: the server ignored the range %q and sent the whole file", asked);
}

bool hasReason(const api::APIError& e, std::string_view reason) {
  return std::any_of(e.Errors.begin(), e.Errors.end(), [&](const api::ErrorItem& i) { return i.Reason == reason; });
}

}  // namespace

// Copies the key and id under mu and formats after letting it go. Only the first part of a joined
// id is sent with the key.
void baseObject::addResourceKey(fshttp::Headers& headers) const {
  std::string key, actual;
  {
    std::lock_guard lock(mu);
    if (!resourceKey) return;
    key = *resourceKey;
    actual = splitID(id).first;
  }
  headers.Add("X-Goog-Drive-Resource-Keys", strfmt::Sprintf("%s/%s", actual, key));
}

// Sends one request through the pacer and returns the response with its body still open, for the
// caller to close. Errors come back unwrapped, because open looks for Drive's own APIError in
// them.
Result<fshttp::ResponsePtr> baseObject::httpResponse(const Context& ctx, const std::string& url,
                                                     std::string_view method, const fs::OpenOptions& options) const {
  if (url.empty()) return Unexpected(errors::New("forbidden to download - check sharing permission"));
  const int64_t size = get(&baseObject::bytes);
  const std::shared_ptr<Fs> f = get(&baseObject::fs);
  fshttp::Request req(std::string(method), url);
  fs::HTTPHeader headers;
  fs::OpenOptionAddHTTPHeaders(headers, options);
  for (const auto& [key, values] : headers) {
    for (const auto& value : values) req.Header.Add(key, value);
  }
  // No byte range can be satisfied in an empty file, so a server may refuse one. Dropping the
  // header also skips the takeRange check below, which reads it back from the request.
  if (size == 0) req.Header.Del("Range");
  addResourceKey(req.Header);

  fshttp::ResponsePtr resp;
  // The function may run several times, once per attempt. resp is set only by an attempt that
  // passed CheckResponse, and shouldRetry decides whether an error is worth another.
  Error err = f->pacer->Call(ctx, [&] {
    auto sent = f->client()->Do(ctx, req);
    Error e;
    if (!sent) {
      e = sent.error();
    } else if ((e = api::CheckResponse(**sent))) {
      // CheckResponse has read and closed the body.
    } else {
      resp = std::move(*sent);
    }
    auto [retry, judged] = f->shouldRetry(ctx, e);
    return lib::pacer::Attempt{retry, judged};
  });
  if (err) return Unexpected(err);
  // Reads the header actually sent rather than the options, so the check matches what the server
  // was asked.
  if (const std::string asked = req.Header.Get("Range"); !asked.empty()) {
    if (Error bad = takeRange(*resp, asked, size)) {
      (void)fshttp::DrainAndClose(*resp->Body, 0);
      return Unexpected(bad);
    }
  }
  return resp;
}

Result<std::unique_ptr<io::ReadCloser>> baseObject::open(const Context& ctx, const std::string& url,
                                                         const fs::OpenOptions& options) const {
  auto resp = httpResponse(ctx, url, "GET", options);
  if (!resp) {
    Error err = resp.error();
    // Only Drive's own refusal, not one wrapped on the way.
    const auto* gerr = dynamic_cast<const api::APIError*>(err.Node());
    if (gerr && hasReason(*gerr, "cannotDownloadAbusiveFile")) {
      if (get(&baseObject::fs)->opt.AcknowledgeAbuse) {
        // An address ending in ?alt=media gets &acknowledgeAbuse=true; one without a query gets it
        // after "?".
        const std::string acknowledged =
            url + (url.find('?') == std::string::npos ? "?" : "&") + "acknowledgeAbuse=true";
        resp = httpResponse(ctx, acknowledged, "GET", options);
        if (!resp) err = resp.error();
      } else {
        err = errors::New("use the --drive-acknowledge-abuse flag to download this file: %w", err);
      }
    }
    if (!resp) return Unexpected(errors::New("open file failed: %w", err));
  }
  return std::unique_ptr<io::ReadCloser>(std::make_unique<responseBody>(std::move(*resp)));
}

Result<std::unique_ptr<io::ReadCloser>> Object::Open(const Context& ctx, const fs::OpenOptions& options) {
  // Works on a copy of the fields, so mu is not held during the v2 look-up.
  const baseObject b = base.copy();
  if (b.mimeType == kShortcutMimeTypeDangling) return Unexpected(errors::New("can't read dangling shortcut"));
  bool v2 = false;
  {
    std::lock_guard lock(base.mu);
    v2 = v2Download;
  }
  if (auto v2Svc = b.fs->v2Svc(); v2 && v2Svc) {
    // A failed look-up keeps the regular address; the next open asks again.
    auto got = b.fs->paced(ctx, [&] {
      return v2Svc->FilesGet(ctx, splitID(b.id).first, {{"fields", {"downloadUrl"}}, {"supportsAllDrives", {"true"}}});
    });
    if (got) {
      fs::Debugf(this, "Using v2 download: %v", got->DownloadUrl);
      // The address and the flag change under one lock: later opens find the v2 address in url
      // and, with the flag cleared, skip the look-up.
      std::lock_guard lock(base.mu);
      url = got->DownloadUrl;
      v2Download = false;
    }
  }
  std::string address;
  {
    std::lock_guard lock(base.mu);
    address = url;
  }
  return base.open(ctx, address, options);
}

// An export has no ranges, so Range and Seek options are taken out of those passed on, and an end
// is applied locally. With several such options the last one counts.
Result<std::unique_ptr<io::ReadCloser>> documentObject::Open(const Context& ctx, const fs::OpenOptions& options) {
  int64_t offset = 0, end = -1;
  fs::OpenOptions kept;
  for (const auto& option : options) {
    if (const auto* r = dynamic_cast<const fs::RangeOption*>(option.get())) {
      offset = r->Start;
      end = r->End;
    } else if (const auto* s = dynamic_cast<const fs::SeekOption*>(option.get())) {
      offset = s->Offset;
      end = -1;
    } else {
      kept.push_back(option);
    }
  }
  // Also refuses a suffix, whose Start is negative.
  if (offset != 0) {
    return Unexpected(errors::New("partial downloads are not supported while exporting Google Documents"));
  }
  std::string address;
  {
    std::lock_guard lock(base.mu);
    address = url;
  }
  auto body = base.open(ctx, address, kept);
  if (!body) return Unexpected(body.error());
  std::unique_ptr<io::ReadCloser> in = std::make_unique<openDocumentFile>(weak_from_this(), std::move(*body));
  // The limit goes outside openDocumentFile. Inside, its early end would look like the document's
  // end, and reading 0 to 99 of 300 bytes would record a size of 100.
  if (end >= 0) in = lib::readers::NewLimitedReadCloser(std::move(in), end + 1);
  return in;
}

io::IOResult openDocumentFile::Read(io::Bytes p) {
  io::IOResult r = in_->Read(p);
  // Counts before looking at the error, since a read may give bytes together with its end.
  bytes_ += static_cast<int64_t>(r.n);
  if (r.err == io::ErrEOF) {
    eof_ = true;
  } else if (r.err) {
    errored_ = true;
  }
  return r;
}

Error openDocumentFile::Close() {
  // Only a read that reached the end without an error has counted the full size; closing early
  // leaves the known size alone.
  if (eof_ && !errored_) {
    // The reader holds its object weakly, so an object already gone just loses the size update.
    if (auto o = o_.lock()) {
      fs::Debugf(o.get(), "Updating size of doc after download to %v", bytes_);
      std::lock_guard lock(o->base.mu);
      o->base.bytes = bytes_;
    }
  }
  return in_->Close();
}

Result<std::unique_ptr<io::ReadCloser>> linkObject::Open(const Context&, const fs::OpenOptions& options) {
  std::string data;
  {
    std::lock_guard lock(base.mu);
    data = content;
  }
  const auto length = static_cast<int64_t>(data.size());
  int64_t offset = 0, limit = -1;
  for (const auto& option : options) {
    if (const auto* r = dynamic_cast<const fs::RangeOption*>(option.get())) {
      if (r->Start >= 0) {
        offset = r->Start;
        // Both ends are inclusive: 100 to 149 gives 50 bytes. An end before the start gives 0, not
        // a negative limit, which would mean no limit.
        limit = r->End >= 0 ? std::max<int64_t>(r->End - r->Start + 1, 0) : -1;
      } else {
        // The last End bytes; more than the content holds is all of it.
        offset = r->End >= 0 ? std::max<int64_t>(length - r->End, 0) : 0;
        limit = -1;
      }
    } else if (const auto* s = dynamic_cast<const fs::SeekOption*>(option.get())) {
      offset = std::max<int64_t>(s->Offset, 0);
    } else if (option->Mandatory()) {
      fs::Logf(this, "Unsupported mandatory option: %v", option->String());
    }
  }
  // Clamped because erase throws for a position past the end, and to keep the count within the
  // content: offset 400 in 300 bytes removes all 300 and the reader is empty.
  data.erase(0, static_cast<std::size_t>(std::min(offset, length)));
  if (limit >= 0 && limit < static_cast<int64_t>(data.size())) data.resize(static_cast<std::size_t>(limit));
  return std::unique_ptr<io::ReadCloser>(std::make_unique<io::StringReader>(std::move(data)));
}

}  // namespace ferrow::backend::drive
