// URLs as the HTTP layer needs them: parsing, printing, resolving a
// redirect's Location, and the escapes of paths and query strings.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"

namespace ferrow::fs::fshttp {

// URL keeps the parts of an absolute URL. Path and RawQuery stay in their
// escaped form, as they travel in the request line.
struct URL {
  std::string Scheme;    // lower case: "http", "https"
  std::string UserInfo;  // "user:pass" without the "@", escaped
  std::string Host;      // "host", "host:port", "[::1]:port"
  std::string Path;      // "/a%20b"; "" for none
  std::string RawQuery;  // without the "?"
  std::string Fragment;

  // Hostname gives the host without port and brackets.
  std::string Hostname() const;
  // Port gives the port text, "" when none is given.
  std::string Port() const;
  // PortOrDefault gives the port, else 80 for http and 443 for https.
  std::string PortOrDefault() const;
  // RequestURI gives the path (at least "/") and the query.
  std::string RequestURI() const;
  std::string String() const;
  // Redacted is String with the password of UserInfo, when there is one,
  // replaced by "xxxxx": the form for errors and log lines.
  std::string Redacted() const;
};

// RedactURL gives a URL text with the password of its "user:password@"
// part replaced by "xxxxx", also when the rest does not parse; a text
// without one is given back unchanged. Every URL that goes into an error
// or a log line goes through this (or URL::Redacted).
std::string RedactURL(std::string_view text);

// Values are query parameters or form fields, by name.
using Values = std::map<std::string, std::vector<std::string>>;

// ParseURL reads an absolute URL ("scheme://host/path?query#fragment").
// Errors read `parse "TEXT": REASON`.
Result<URL> ParseURL(std::string_view text);

// ResolveReference resolves a reference (a redirect's Location) against
// base: absolute, scheme-relative, absolute-path or relative.
Result<URL> ResolveReference(const URL& base, std::string_view ref);

// QueryEscape escapes text for a query value: letters, digits and "-_.~"
// stay, a space becomes "+", every other byte "%XX".
std::string QueryEscape(std::string_view s);
// QueryUnescape undoes QueryEscape; bad escapes are an error.
Result<std::string> QueryUnescape(std::string_view s);
// PathUnescape undoes the "%XX" escapes of a URL path; "+" stays.
Result<std::string> PathUnescape(std::string_view s);
// PathEscape gives a path in the form a URL path may hold: unreserved
// characters, the sub-delimiters and ":@/" stay, every other byte "%XX".
std::string PathEscape(std::string_view path);
// EncodeValues gives "a=1&b=2", names in sorted order, each name's values
// in order, names and values query-escaped.
std::string EncodeValues(const Values& v);
// ParseQuery reads "a=1&b=2" into values; a bad escape is an error (what
// could be read is kept).
Result<Values> ParseQuery(std::string_view query);

// LoopbackBase gives address without a trailing "/" when it is exactly
// "http://127.0.0.1:PORT" or "http://[::1]:PORT" (one "/" after it allowed;
// no user information, host name or path), else nothing: the only test
// addresses a backend's endpoints may be rooted at.
std::optional<std::string> LoopbackBase(std::string_view address);

}  // namespace ferrow::fs::fshttp
