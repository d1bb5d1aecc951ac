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

  int status = 200;
  int64_t length = size;
  fs::OpenOptions options;
  const std::optional<std::string> range = r.Header("Range");
  // An object of unknown size has no range to cut: it is sent whole.
  if (range && size >= 0) {
    Result<fs::RangeOption> parsed = fs::ParseRangeOption(*range);
    if (!parsed) {
      fs::Debugf(o, "Get request parse range request error: %v", parsed.error());
      return Reply(w, 400, "Bad Request");
    }
    int64_t offset = 0;
    int64_t limit = -1;
    if (parsed->Start >= 0) {
      offset = parsed->Start;
      if (parsed->End >= 0) limit = parsed->End - parsed->Start + 1;
    } else {
      // The last End bytes; a suffix longer than the object is all of it.
      offset = std::max<int64_t>(0, size - parsed->End);
    }
    if (offset >= size || limit == 0 || limit < -1) {
      w.SetHeader("Content-Range", "bytes */" + std::to_string(size));
      w.WriteHeader(416);
      return;
    }
    const int64_t end = limit < 0 ? size : std::min(offset + limit, size);
    w.SetHeader("Content-Range", strfmt::Sprintf("bytes %d-%d/%d", offset, end - 1, size));
    length = end - offset;
    status = 206;
    options.push_back(std::make_shared<fs::RangeOption>(offset, end - 1));
  }

  auto in = o->Open(ctx, options);
  if (!in) {
    fs::Debugf(o, "Get request open error: %v", in.error());
    return Reply(w, 404, "Not Found");
  }
  if (length >= 0) w.SetHeader("Content-Length", std::to_string(length));

  fs::accounting::TransferPtr tr = fs::accounting::Stats(ctx)->NewTransfer(*o, nullptr);
  fs::accounting::AccountPtr reader = tr->Account(ctx, std::move(*in));
  w.WriteHeader(status);
  // Without a length the body streams as it comes, however short.
  if (length < 0) (void)w.Flush();
  int64_t written = 0;
  ferrow::Error err;
  std::string buf(64 * 1024, '\0');
  for (;;) {
    io::IOResult got = reader->Read(io::Bytes(buf.data(), buf.size()));
    if (got.n > 0) {
      io::IOResult put = w.Write(io::ConstBytes(buf.data(), got.n));
      written += static_cast<int64_t>(put.n);
      if (put.err) {
        err = put.err;
        break;
      }
    }
    if (got.err) {
      if (!ferrow::Is(got.err, io::ErrEOF)) err = got.err;
      break;
    }
  }
  if (err) fs::Errorf(o, "Didn't finish writing GET request (wrote %d/%d bytes): %v", written, length, err);
  tr->Done(ctx, err);
}

}  // namespace ferrow::lib::http::serve
