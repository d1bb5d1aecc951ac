#include "lib/http/serve/files.h"

#include "base/platform/files.h"
#include "fs/mimetype.h"
#include "lib/http/serve/serve.h"
#include "lib/http/server/router.h"

namespace ferrow::lib::http::serve {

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
  if (!info || (info->mode & platform::FileModeDir) != 0) return server::Reply(w, 404, "404 page not found");
  auto body = platform::ReadFile(full);
  if (!body) return server::Reply(w, 404, "404 page not found");
  w.SetHeader("Content-Type", fs::MimeTypeFromName(full));
  w.SetHeader("Last-Modified", HTTPDate(info->mtime));
  w.SetHeader("Content-Length", std::to_string(body->size()));
  w.WriteHeader(200);
  if (method == "GET") (void)w.WriteString(*body);
}

}  // namespace ferrow::lib::http::serve
