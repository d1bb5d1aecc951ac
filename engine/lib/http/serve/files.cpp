/*
 * Answers GET and HEAD requests with files from a local folder. File checks the method and the
 * path before it touches the disk, replaces a folder by its index.html, and settles the byte
 * range. Until WriteHeader runs, a failure can still become an error reply; after it, a failed
 * copy can only be logged.
 */
#include "lib/http/serve/files.h"

#include "base/platform/files.h"
#include "fs/log.h"
#include "fs/mimetype.h"
#include "lib/file/file.h"
#include "lib/http/serve/serve.h"
#include "lib/http/server/router.h"

namespace ferrow::lib::http::serve {

// Compares whole segments: "a/../b" is cut into "a" and then "..", which refuses it, while a name
// such as "..a" passes.
bool SafeRelativePath(std::string_view path) {
  if (path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos) return false;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    if (path.substr(0, slash) == "..") return false;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return true;
}

void File(ResponseWriter& w, Request& r, const std::string& root, std::string_view path) {
  const std::string method = r.Method();
  if (method != "GET" && method != "HEAD") return server::Reply(w, 405, "Method Not Allowed");
  if (!SafeRelativePath(path)) return server::Reply(w, 404, "404 page not found");
  while (path.starts_with('/')) path.remove_prefix(1);
  std::string full = root;
  if (!path.empty()) full += "/" + std::string(path);
  auto info = platform::Stat(full);
  if (info && (info->mode & platform::FileModeDir) != 0) {
    full += full.ends_with('/') ? "index.html" : "/index.html";
    info = platform::Stat(full);
  }
  // Tested again after the index.html step, since index.html may be missing or be a folder itself.
  if (!info || (info->mode & platform::FileModeDir) != 0) return server::Reply(w, 404, "404 page not found");
  auto file = lib::file::Open(full);
  if (!file) return server::Reply(w, 404, "404 page not found");
  const int64_t size = info->size;
  w.SetHeader("Content-Type", fs::MimeTypeFromName(full));
  w.SetHeader("Last-Modified", HTTPDate(info->mtime));
  w.SetHeader("Accept-Ranges", "bytes");
  // HEAD ignores a Range header and reports the length of the whole file.
  Range range = method == "GET" ? RangeOf(r, size) : Range{.length = size};
  if (range.err) return server::Reply(w, 400, "Bad Request");
  if (range.status == 416) return Unsatisfiable(w, size);
  // Seeking comes before WriteHeader so that a failure can still be answered with 404.
  if (range.offset > 0) {
    if (auto at = (*file)->Seek(range.offset, io::Whence::kStart); !at) return server::Reply(w, 404, "404 page not found");
  }
  SetRangeHeaders(w, range, size);
  w.WriteHeader(range.status);
  if (method != "GET") return;
  // The reader stops at the end of the range; without the limit, "bytes=0-0" would send the rest
  // of the file after its one byte.
  io::LimitedReader part(**file, range.length);
  auto [written, err] = Copy(w, part, range.length);
  if (err) fs::Errorf(nullptr, "Didn't finish writing GET request for %s (wrote %d/%d bytes): %v", path, written, range.length, err);
}

}  // namespace ferrow::lib::http::serve
