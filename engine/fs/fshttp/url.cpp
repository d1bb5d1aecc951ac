/*
 * Cuts URL text into its parts, joins the parts back together, resolves references against a base,
 * and escapes or unescapes paths and query strings. ParseURL checks port and host through the same
 * Port and Hostname that callers use later, so all three must agree on what Host holds.
 * ResolveReference hands a reference that names its own host to ParseURL and otherwise edits a
 * copy of the base. Nothing is kept between calls, and failures come back as error results.
 */
#include "fs/fshttp/url.h"

#include <cctype>

#include "base/strfmt/format.h"

namespace ferrow::fs::fshttp {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast matters here and in the other character tests: these functions are undefined for
  // negative values other than EOF, which a non-ASCII byte in a plain char can be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool Unreserved(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || c == '~';
}

void AppendHex(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Removes "." and ".." segments of an absolute path.
std::string CleanDots(std::string_view path) {
  std::vector<std::string_view> out;
  // Expects a leading slash and starts after it. The loop also runs when start equals the size, so
  // the empty segment after a final slash survives and "/a/" stays "/a/".
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(start, end - start);
    bool last = end == path.size();
    if (seg == ".") {
      if (last) out.emplace_back("");
    } else if (seg == "..") {
      // At the root nothing is left to pop, so "/../x" gives "/x". A final ".." names a directory
      // and keeps its slash through the empty segment: "/a/b/.." becomes "/a/".
      if (!out.empty()) out.pop_back();
      if (last) out.emplace_back("");
    } else {
      out.push_back(seg);
    }
    start = end + 1;
  }
  std::string result;
  for (auto seg : out) {
    result += '/';
    result += seg;
  }
  return result.empty() ? "/" : result;
}

}  // namespace

std::string URL::Hostname() const {
  // An IPv6 address is full of colons, so it is cut at the bracket before a colon is looked for:
  // "[::1]:80" gives "::1".
  if (!Host.empty() && Host.front() == '[') {
    auto end = Host.find(']');
    return end == std::string::npos ? Host.substr(1) : Host.substr(1, end - 1);
  }
  auto colon = Host.rfind(':');
  return colon == std::string::npos ? Host : Host.substr(0, colon);
}

std::string URL::Port() const {
  auto colon = Host.rfind(':');
  if (colon == std::string::npos) return "";
  if (auto bracket = Host.rfind(']'); bracket != std::string::npos && bracket > colon) return "";
  return Host.substr(colon + 1);
}

std::string URL::PortOrDefault() const {
  std::string p = Port();
  if (!p.empty()) return p;
  // Schemes other than https fall to 80. A host with a bare colon, "h:", has an empty port and
  // takes the default too.
  return Scheme == "https" ? "443" : "80";
}

std::string URL::RequestURI() const {
  std::string out = Path.empty() ? "/" : Path;
  if (!RawQuery.empty()) out += "?" + RawQuery;
  return out;
}

std::string URL::String() const {
  std::string out = Scheme + "://";
  if (!UserInfo.empty()) out += UserInfo + "@";
  out += Host + Path;
  if (!RawQuery.empty()) out += "?" + RawQuery;
  if (!Fragment.empty()) out += "#" + Fragment;
  return out;
}

std::string URL::Redacted() const {
  URL u = *this;
  if (auto colon = u.UserInfo.find(':'); colon != std::string::npos) {
    u.UserInfo = u.UserInfo.substr(0, colon + 1) + "xxxxx";
  }
  return u.String();
}

std::string RedactURL(std::string_view text) {
  auto scheme = text.find("://");
  if (scheme == std::string_view::npos) return std::string(text);
  const std::size_t start = scheme + 3;
  std::size_t end = text.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = text.size();
  std::string_view authority = text.substr(start, end - start);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  auto colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, start + colon + 1));
  out += "xxxxx";
  out += text.substr(start + at);
  return out;
}

Result<URL> ParseURL(std::string_view text) {
  auto fail = [&](std::string_view reason) { return Unexpected(errors::New("parse %q: %s", RedactURL(text), reason)); };
  // Path and RawQuery are stored unchanged, so a line break let through here would come out again
  // in RequestURI.
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return fail("net/url: invalid control character in URL");
  }
  auto colon = text.find("://");
  if (colon == std::string_view::npos || colon == 0) return fail("missing protocol scheme");
  URL u;
  u.Scheme = Lower(text.substr(0, colon));
  for (std::size_t i = 0; i < u.Scheme.size(); ++i) {
    char c = u.Scheme[i];
    bool ok = std::isalpha(static_cast<unsigned char>(c)) ||
              (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'));
    if (!ok) return fail("first path segment in URL cannot contain colon");
  }
  std::string_view rest = text.substr(colon + 3);
  // The fragment is cut before the query, because a "?" after "#" belongs to the fragment.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.Fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) u.Path = std::string(rest.substr(slash));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    u.UserInfo = std::string(authority.substr(0, at));
    authority = authority.substr(at + 1);
  }
  u.Host = Lower(authority);
  // Comes before the calls of Port and Hostname, as Hostname would take an unclosed bracket to run
  // to the end of the text.
  if (!u.Host.empty() && u.Host.front() == '[' && u.Host.find(']') == std::string::npos) {
    return fail("missing ']' in host");
  }
  std::string port = u.Port();
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return fail(strfmt::Sprintf("invalid port %q after host", ":" + port));
  }
  for (char c : u.Hostname()) {
    if (c == ' ' || c == '%' || c == '<' || c == '>' || c == '"' || c == '{' || c == '}' || c == '|' || c == '\\' ||
        c == '^' || c == '`') {
      return fail(strfmt::Sprintf("invalid character %q in host name", std::string(1, c)));
    }
  }
  return u;
}

Result<URL> ResolveReference(const URL& base, std::string_view ref) {
  if (ref.find("://") != std::string_view::npos) {
    auto scheme_end = ref.find("://");
    bool scheme_ok = scheme_end > 0;
    for (std::size_t i = 0; i < scheme_end && scheme_ok; ++i) {
      scheme_ok = std::isalnum(static_cast<unsigned char>(ref[i])) || ref[i] == '+' || ref[i] == '-' || ref[i] == '.';
    }
    if (scheme_ok) return ParseURL(ref);
  }
  if (ref.starts_with("//")) return ParseURL(base.Scheme + ":" + std::string(ref));
  URL u = base;
  u.Fragment.clear();
  std::string_view r = ref;
  if (auto hash = r.find('#'); hash != std::string_view::npos) {
    u.Fragment = std::string(r.substr(hash + 1));
    r = r.substr(0, hash);
  }
  std::string query;
  bool has_query = false;
  if (auto q = r.find('?'); q != std::string_view::npos) {
    query = std::string(r.substr(q + 1));
    has_query = true;
    r = r.substr(0, q);
  }
  // Without a path, base's path stays. An empty reference keeps base's query as well, while a lone
  // "?" clears it, which is why has_query is held apart from the text.
  if (r.empty()) {
    if (has_query) u.RawQuery = query;
    return u;
  }
  u.RawQuery = query;
  if (r.front() == '/') {
    u.Path = CleanDots(r);
  } else {
    // Keeps base's path up to its last slash: "/a/b" with "../c" makes "/a/../c", which CleanDots
    // turns into "/c".
    std::string dir = base.Path.empty() ? "/" : base.Path.substr(0, base.Path.rfind('/') + 1);
    u.Path = CleanDots(dir + std::string(r));
  }
  return u;
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (Unreserved(c)) {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      AppendHex(out, static_cast<unsigned char>(c));
    }
  }
  return out;
}

namespace {

Result<std::string> Unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (plusIsSpace && s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // A missing digit counts as a bad one, so "%4" at the end fails instead of reading past the
      // text. "%2F" gives 2 * 16 + 15 = 47, a slash.
      int hi = i + 1 < s.size() ? HexValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? HexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) return Unexpected(errors::New("invalid URL escape %q", s.substr(i, 3)));
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }

Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }

std::string PathEscape(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    static constexpr std::string_view kKeep = "!$&'()*+,;=:@/";
    // "%" is not kept, so the path must come in unescaped: "a%20b" would turn into "a%2520b". "?"
    // and "#" are escaped because they would end the path when parsed.
    if (Unreserved(c) || kKeep.find(c) != std::string_view::npos) {
      out += c;
    } else {
      AppendHex(out, static_cast<unsigned char>(c));
    }
  }
  return out;
}

std::string EncodeValues(const Values& v) {
  std::string out;
  for (const auto& [key, values] : v) {
    for (const auto& value : values) {
      if (!out.empty()) out += '&';
      out += QueryEscape(key) + "=" + QueryEscape(value);
    }
  }
  return out;
}

Result<Values> ParseQuery(std::string_view query) {
  Values v;
  Error first;
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view pair = query.substr(start, end - start);
    start = end + 1;
    if (pair.empty()) continue;
    std::string_view key = pair, value;
    if (auto eq = pair.find('='); eq != std::string_view::npos) {
      key = pair.substr(0, eq);
      value = pair.substr(eq + 1);
    }
    // Unescaping waits until the pair is cut, so "%26" and "%3D" can put "&" and "=" inside a name
    // or value.
    auto k = QueryUnescape(key);
    auto val = QueryUnescape(value);
    if (!k || !val) {
      if (!first) first = k ? val.error() : k.error();
      continue;
    }
    v[std::move(*k)].push_back(std::move(*val));
  }
  if (first) return Unexpected(first);
  return v;
}

std::optional<std::string> LoopbackBase(std::string_view address) {
  std::string_view a = address;
  if (a.ends_with("/")) a.remove_suffix(1);
  std::string_view port;
  for (std::string_view host : {std::string_view("http://127.0.0.1:"), std::string_view("http://[::1]:")}) {
    if (a.starts_with(host)) port = a.substr(host.size());
  }
  // Five digits at most keep n within 99999, so the sum cannot overflow. Refusing a leading zero
  // rules out "0" and forms such as "080".
  if (port.empty() || port.size() > 5 || port.front() == '0') return std::nullopt;
  int n = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n < 1 || n > 65535) return std::nullopt;
  return std::string(a);
}

}  // namespace ferrow::fs::fshttp
