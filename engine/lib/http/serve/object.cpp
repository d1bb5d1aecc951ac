#include "base/errors/new.h"
#include "fs/accounting/stats.h"
#include "fs/accounting/stats_groups.h"
#include "fs/log.h"
#include "fs/mimetype.h"
#include "fs/open_options.h"
#include "lib/http/serve/serve.h"
#include "lib/http/server/router.h"

namespace ferrow::lib::http::serve {

using server::Reply;

std::string HTTPDate(time::Time t) { return t.UTC().Format("Mon, 02 Jan 2006 15:04:05 GMT"); }

void Error(const Context& ctx, std::string_view subject, ResponseWriter* w, std::string_view text,
           const ferrow::Error& err) {
  const ferrow::Error counted = fs::accounting::Stats(ctx)->Error(err);
  fs::Errorf(std::string(subject), "%s: %v", text, counted);
  if (w != nullptr) Reply(*w, 500, std::string(text) + ".");
}

Range RangeOf(Request& r, int64_t size) {
  Range out;
  out.length = size;
  const std::optional<std::string> header = r.Header("Range");
  // A body of unknown size has no range to cut: it is sent whole.
  if (!header || size < 0) return out;
  Result<fs::RangeOption> parsed = fs::ParseRangeOption(*header);
  if (!parsed) {
    out.err = parsed.error();
    return out;
  }
  // A range ending before its start, or with neither end, names no byte
  // and is as unreadable as one that does not parse.
  if (parsed->Start < 0 && parsed->End < 0) {
    out.err = errors::New("range: header invalid: neither start nor end");
    return out;
  }
  if (parsed->Start >= 0 && parsed->End >= 0 && parsed->End < parsed->Start) {
    out.err = errors::New("range: header invalid: end before start");
    return out;
  }
  // The end is clipped to the body before any sum: a client may name
  // the largest offset there is for "to the end".
  int64_t offset = 0;
  int64_t end = size;  // past the last byte sent
  if (parsed->Start >= 0) {
    offset = parsed->Start;
    if (parsed->End >= 0 && parsed->End < size) end = parsed->End + 1;
  } else {
    // The last End bytes; a suffix longer than the body is all of it.
    offset = std::max<int64_t>(0, size - parsed->End);
  }
  if (offset >= size) {
    out.status = 416;
    return out;
  }
  out.status = 206;
  out.offset = offset;
  out.length = end - offset;
  return out;
}

void SetRangeHeaders(ResponseWriter& w, const Range& range, int64_t size) {
  if (range.status == 206) {
    w.SetHeader("Content-Range", strfmt::Sprintf("bytes %d-%d/%d", range.offset, range.offset + range.length - 1, size));
  }
  if (range.length >= 0) w.SetHeader("Content-Length", std::to_string(range.length));
}

void Unsatisfiable(ResponseWriter& w, int64_t size) {
  w.SetHeader("Content-Range", "bytes */" + std::to_string(size));
  w.WriteHeader(416);
}

std::pair<int64_t, ferrow::Error> Copy(ResponseWriter& w, io::Reader& in, int64_t length) {
  // Without a length the body streams as it comes, however short.
  if (length < 0) (void)w.Flush();
  int64_t written = 0;
  std::string buf(64 * 1024, '\0');
  for (;;) {
    io::IOResult got = in.Read(io::Bytes(buf.data(), buf.size()));
    if (got.n > 0) {
      io::IOResult put = w.Write(io::ConstBytes(buf.data(), got.n));
      written += static_cast<int64_t>(put.n);
      if (put.err) return {written, put.err};
    }
    if (got.err) return {written, ferrow::Is(got.err, io::ErrEOF) ? ferrow::Error() : got.err};
  }
}

void Object(ResponseWriter& w, Request& r, const fs::ObjectPtr& o) {
  const Context ctx = r.Ctx();
  const std::string method = r.Method();
  if (method != "HEAD" && method != "GET") return Reply(w, 405, "Method Not Allowed");

  const int64_t size = o->Size();
  w.SetHeader("Accept-Ranges", "bytes");
  const std::string mime = fs::MimeType(ctx, *o);
  const std::string remote = o->Remote();
  const std::string_view leaf = std::string_view(remote).substr(remote.rfind('/') + 1);
  if (!(mime == "application/octet-stream" && leaf.find('.') == std::string_view::npos)) {
    w.SetHeader("Content-Type", mime);
  }
  w.SetHeader("Last-Modified", HTTPDate(o->ModTime(ctx)));
  if (method == "HEAD") {
    if (size >= 0) w.SetHeader("Content-Length", std::to_string(size));
    w.WriteHeader(200);
    return;
  }

  Range range = RangeOf(r, size);
  if (range.err) {
    fs::Debugf(o, "Get request parse range request error: %v", range.err);
    return Reply(w, 400, "Bad Request");
  }
  if (range.status == 416) return Unsatisfiable(w, size);
  fs::OpenOptions options;
  if (range.status == 206) options.push_back(std::make_shared<fs::RangeOption>(range.offset, range.offset + range.length - 1));
  const int64_t length = range.length;
  const int status = range.status;

  auto in = o->Open(ctx, options);
  if (!in) {
    fs::Debugf(o, "Get request open error: %v", in.error());
    return Reply(w, 404, "Not Found");
  }
  SetRangeHeaders(w, range, size);

  fs::accounting::TransferPtr tr = fs::accounting::Stats(ctx)->NewTransfer(*o, nullptr);
  fs::accounting::AccountPtr reader = tr->Account(ctx, std::move(*in));
  w.WriteHeader(status);
  auto [written, err] = Copy(w, *reader, length);
  if (err) fs::Errorf(o, "Didn't finish writing GET request (wrote %d/%d bytes): %v", written, length, err);
  tr->Done(ctx, err);
}

}  // namespace ferrow::lib::http::serve
