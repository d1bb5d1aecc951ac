/*
 * A URL is fetched with GET and its body is streamed to an upload function, without being stored
 * here first. copyURLFn does the HTTP side in a fixed order: scheme, request, status, time, name,
 * then the upload. CopyURL supplies an upload that goes through RcatSize. The object's name may
 * depend on the response, so whatever needs the name happens inside that upload function.
 */
#include "fs/operations/copyurl.h"

#include "base/mime/mediatype.h"
#include "base/path/path.h"
#include "base/strfmt/strings.h"
#include "fs/fs.h"
#include "fs/fshttp/transport.h"
#include "fs/log.h"
#include "fs/operations/rcat.h"

namespace ferrow::fs::operations {

namespace {

bool AllowedScheme(std::string_view scheme) {
  // Lowering the case first lets "HTTPS" pass as well.
  const std::string s = fshttp::LowerASCII(scheme);
  return s == "http" || s == "https";
}

// Redirects are followed only to http and https, at most 10 of them.
Error checkRedirect(fshttp::Request& next, const std::vector<std::shared_ptr<const fshttp::Request>>& via) {
  // The first URL is checked before the request, but a server can redirect to another scheme, so
  // each next address is checked too.
  if (!AllowedScheme(next.Url.Scheme)) {
    return errors::New("CopyURL failed: redirect to %q refused: only http and https URLs are followed",
                       next.Url.Redacted());
  }
  if (via.size() >= 10) return errors::New("stopped after 10 redirects");
  return nullptr;
}

// A name that names no file.
bool NoName(std::string_view name) { return name.empty() || name == "." || name == ".." || name == "/"; }

// A missing header, an unreadable one, one without a filename and a name that names no file all
// give the same error.
Result<std::string> nameFromHeader(const fshttp::Response& resp) {
  const Error notFound = errors::New("CopyURL failed: filename not found in the Content-Disposition header");
  auto mt = mime::ParseMediaType(resp.Header.Get("Content-Disposition"));
  if (!mt) return Unexpected(notFound);
  auto it = mt->params.find("filename");
  if (it == mt->params.end()) return Unexpected(notFound);
  // Backslashes become slashes so that Base drops Windows folders too: "docs\a.txt" gives "a.txt".
  std::string name = path::Base(strfmt::ReplaceAll(it->second, "\\", "/"));
  if (NoName(name)) return Unexpected(notFound);
  return name;
}

}  // namespace

Error copyURLFn(const Context& ctx, std::string_view dstFileName, std::string_view url, bool autoFilename,
                bool dstFileNameFromHeader, const copyURLUpload& fn) {
  auto parsed = fshttp::ParseURL(url);
  if (!parsed) return parsed.error();
  // The HTTP client would read other schemes too (file:// among them).
  if (!AllowedScheme(parsed->Scheme)) {
    return errors::New("CopyURL failed: URL scheme %q is not allowed, only http and https", parsed->Scheme);
  }
  auto client = fshttp::NewClientCustom(ctx, nullptr)->WithCheckRedirect(checkRedirect);
  fshttp::Request req("GET", url);
  req.Url = *parsed;
  auto got = client->Do(ctx, std::move(req));
  if (!got) return got.error();
  // This refers into got, which must outlive each use of the response.
  fshttp::Response& resp = **got;

  Error err;
  // The lambda lets every early return below reach the one Close after it.
  auto body = [&]() -> Error {
    if (resp.StatusCode < 200 || resp.StatusCode > 299) return errors::New("CopyURL failed: %s", resp.Status);
    time::Time modTime = ctx.Clock().Now();
    if (auto lm = resp.Header.Get("Last-Modified"); !lm.empty()) {
      // A date that cannot be parsed is no error; the current time stays.
      if (auto t = fshttp::ParseHTTPDate(lm)) modTime = *t;
    }
    std::string name(dstFileName);
    if (autoFilename) {
      if (dstFileNameFromHeader) {
        auto fromHeader = nameFromHeader(resp);
        if (!fromHeader) return fromHeader.error();
        name = std::move(*fromHeader);
        Debugf(name, "filename found in Content-Disposition header.");
      } else {
        // After redirects the response's own request holds the final address, so the name comes
        // from there and not from the URL that was given.
        const fshttp::URL& final = resp.Req ? resp.Req->Url : *parsed;
        name = path::Base(final.Path);
        if (NoName(name)) return errors::New("CopyURL failed: file name wasn't found in url");
        Debugf(name, "File name found in url");
      }
    }
    return fn(ctx, name, *resp.Body, resp.ContentLength, modTime);
  };
  err = body();
  // The body is closed on every way out; its error counts only alone.
  if (Error closeErr = resp.Body->Close(); closeErr && !err) err = closeErr;
  return err;
}

Result<ObjectPtr> CopyURL(const Context& ctx, const FsPtr& fdst, std::string_view dstFileName, std::string_view url,
                          bool autoFilename, bool dstFileNameFromHeader, bool noClobber) {
  ObjectPtr dst;
  Error err = copyURLFn(ctx, dstFileName, url, autoFilename, dstFileNameFromHeader,
                        [&](const Context& c, std::string_view name, io::ReadCloser& in, int64_t size,
                            time::Time modTime) -> Error {
                          // The check has to wait until here, as the name may come from the
                          // response.
                          if (noClobber) {
                            // Any lookup error lets the upload go on.
                            if (auto existing = fdst->NewObject(c, name); existing) {
                              return errors::New("CopyURL failed: file already exist");
                            }
                          }
                          auto obj = RcatSize(c, fdst, name, in, size, modTime);
                          if (!obj) return obj.error();
                          // The upload function can only return an error, so the object is passed
                          // out through the captured dst, which stays null on failure.
                          dst = *obj;
                          return nullptr;
                        });
  if (err) return Unexpected(err);
  return dst;
}

}  // namespace ferrow::fs::operations
