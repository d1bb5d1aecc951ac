#include "fs/fshttp/http.h"

#include <cctype>
#include <optional>

#include "base/encoding/base64.h"

namespace ferrow::fs::fshttp {

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

namespace {

bool TokenChar(char c) {
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return std::isalnum(static_cast<unsigned char>(c)) || kExtra.find(c) != std::string_view::npos;
}

// Whether next stays on the host of the first request or one of its
// subdomains, so that credentials may go along.
bool SameOrSubdomain(std::string_view initial, std::string_view next) {
  if (initial == next) return true;
  return next.size() > initial.size() && next.ends_with(initial) && next[next.size() - initial.size() - 1] == '.';
}

}  // namespace

const Error ErrUseLastResponse = errors::Sentinel("net/http: use last response");

std::string CanonicalHeaderKey(std::string_view key) {
  for (char c : key) {
    if (!TokenChar(c)) return std::string(key);
  }
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c)) : std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

std::string Headers::Get(std::string_view key) const {
  for (const auto& l : lines_) {
    if (EqualFoldASCII(l.Key, key)) return l.Value;
  }
  return "";
}

std::vector<std::string> Headers::Values(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& l : lines_) {
    if (EqualFoldASCII(l.Key, key)) out.push_back(l.Value);
  }
  return out;
}

bool Headers::Has(std::string_view key) const {
  for (const auto& l : lines_) {
    if (EqualFoldASCII(l.Key, key)) return true;
  }
  return false;
}

void Headers::Set(std::string_view key, std::string_view value) {
  std::vector<Line> out;
  bool placed = false;
  for (auto& l : lines_) {
    if (EqualFoldASCII(l.Key, key)) {
      if (!placed) out.push_back({std::string(key), std::string(value)});
      placed = true;
    } else {
      out.push_back(std::move(l));
    }
  }
  if (!placed) out.push_back({std::string(key), std::string(value)});
  lines_ = std::move(out);
}

void Headers::Add(std::string_view key, std::string_view value) { lines_.push_back({std::string(key), std::string(value)}); }

void Headers::Del(std::string_view key) {
  std::erase_if(lines_, [&](const Line& l) { return EqualFoldASCII(l.Key, key); });
}

Request::Request(std::string method, std::string_view url) : Method(std::move(method)) {
  if (auto u = ParseURL(url)) Url = *u;
}

void Request::SetBasicAuth(std::string_view user, std::string_view password) {
  Header.Set("Authorization",
             "Basic " + base64::Encode(base64::StdEncoding, std::string(user) + ":" + std::string(password)));
}

std::string_view StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 416: return "Requested Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

Result<ResponsePtr> Client::Do(const Context& ctx, Request req) {
  std::vector<std::shared_ptr<const Request>> via;
  const std::string initial_host = req.Url.Hostname();
  auto current = std::make_shared<Request>(std::move(req));
  for (;;) {
    current->Ctx = ctx;
    auto resp = transport_->RoundTrip(*current);
    if (!resp) return resp;
    ResponsePtr r = std::move(*resp);
    r->Req = current;
    const int code = r->StatusCode;
    const bool redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
    const std::string location = r->Header.Get("Location");
    if (!redirect || location.empty()) return r;

    auto next_url = ResolveReference(current->Url, location);
    if (!next_url) {
      (void)DrainAndClose(*r->Body, 2048);
      return Unexpected(errors::New("failed to parse Location header %q: %w", location, next_url.error()));
    }
    auto next = std::make_shared<Request>();
    next->Url = *next_url;
    next->Header = current->Header;
    next->Close = current->Close;
    next->Trailer = current->Trailer;
    if (code == 307 || code == 308) {
      next->Method = current->Method;
      if (current->Body && current->ContentLength != 0) {
        if (!current->GetBody) return r;  // the body cannot be sent again: the redirect is the answer
        auto body = current->GetBody();
        if (!body) {
          (void)DrainAndClose(*r->Body, 2048);
          return Unexpected(body.error());
        }
        next->Body = *body;
        next->GetBody = current->GetBody;
        next->ContentLength = current->ContentLength;
        next->TransferEncoding = current->TransferEncoding;
      }
    } else {
      next->Method = (current->Method == "GET" || current->Method == "HEAD") ? current->Method : "GET";
      next->Header.Del("Content-Type");
      next->Header.Del("Content-Length");
      next->ContentLength = -1;
    }
    if (!SameOrSubdomain(initial_host, next->Url.Hostname())) {
      for (auto name : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) next->Header.Del(name);
    }
    via.push_back(current);
    Error err;
    if (check_redirect_) {
      err = check_redirect_(*next, via);
    } else if (via.size() >= 10) {
      err = errors::New("stopped after 10 redirects");
    }
    if (err) {
      if (Is(err, ErrUseLastResponse)) return r;
      (void)DrainAndClose(*r->Body, 2048);
      return Unexpected(err);
    }
    (void)DrainAndClose(*r->Body, 2048);
    current = std::move(next);
  }
}

Error DrainAndClose(io::ReadCloser& body, int64_t limit) {
  io::LimitedReader lr(body, limit);
  auto copied = io::Copy(io::Discard(), lr);
  Error close = body.Close();
  if (!copied) return copied.error();
  return close;
}

namespace {

class StringBodyReader : public io::ReadCloser {
 public:
  explicit StringBodyReader(std::string text) : r_(std::move(text)) {}
  io::IOResult Read(io::Bytes p) override { return r_.Read(p); }
  Error Close() override { return {}; }

 private:
  io::StringReader r_;
};

}  // namespace

std::unique_ptr<io::ReadCloser> StringBody(std::string text) {
  return std::make_unique<StringBodyReader>(std::move(text));
}

}  // namespace ferrow::fs::fshttp

namespace ferrow::fs::fshttp {

Result<time::Time> ParseHTTPDate(std::string_view text) {
  static constexpr std::string_view kForms[] = {"Mon, 02 Jan 2006 15:04:05 GMT", "Monday, 02-Jan-06 15:04:05 GMT",
                                                "Mon Jan _2 15:04:05 2006"};
  Result<time::Time> t = Unexpected(Error());
  for (auto form : kForms) {
    t = time::Parse(form, text);
    if (t) break;
  }
  return t;
}

namespace {

bool IsTSpecial(char c) { return std::string_view(R"(()<>@,;:\"/[]?=)").find(c) != std::string_view::npos; }

bool IsMediaTokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && !IsTSpecial(c);
}

void TrimLeft(std::string_view& s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
}

std::string_view ConsumeToken(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && IsMediaTokenChar(s[n])) ++n;
  std::string_view token = s.substr(0, n);
  s.remove_prefix(n);
  return token;
}

// A token, or a quoted string in which a backslash escapes only a special
// character.
std::optional<std::string> ConsumeValue(std::string_view& s) {
  if (s.empty()) return std::nullopt;
  if (s.front() != '"') {
    std::string_view token = ConsumeToken(s);
    if (token.empty()) return std::nullopt;
    return std::string(token);
  }
  std::string out;
  for (std::size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return out;
    }
    if (c == '\r' || c == '\n') return std::nullopt;
    if (c == '\\' && i + 1 < s.size() && IsTSpecial(s[i + 1])) {
      out += s[++i];
      continue;
    }
    out += c;
  }
  return std::nullopt;
}

int PercentHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// charset'language'percent-encoded text, for UTF-8 and US-ASCII.
std::optional<std::string> DecodeExtended(std::string_view v) {
  auto first = v.find('\'');
  if (first == std::string_view::npos) return std::nullopt;
  auto second = v.find('\'', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const std::string charset = LowerASCII(v.substr(0, first));
  if (charset != "utf-8" && charset != "us-ascii") return std::nullopt;
  std::string_view enc = v.substr(second + 1);
  std::string out;
  for (std::size_t i = 0; i < enc.size(); ++i) {
    if (enc[i] != '%') {
      out += enc[i];
      continue;
    }
    if (i + 2 >= enc.size()) return std::nullopt;
    const int hi = PercentHexValue(enc[i + 1]), lo = PercentHexValue(enc[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

}  // namespace

Result<MediaType> ParseMediaType(std::string_view text) {
  const std::size_t semi = text.find(';');
  std::string_view base = text.substr(0, semi);
  TrimLeft(base);
  while (!base.empty() && (base.back() == ' ' || base.back() == '\t')) base.remove_suffix(1);
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : text.substr(semi);
  MediaType mt;
  {
    std::string_view b = base;
    std::string_view type = ConsumeToken(b);
    if (type.empty()) return Unexpected(errors::New("mime: no media type"));
    if (!b.empty()) {
      if (b.front() != '/') return Unexpected(errors::New("mime: expected slash after first token"));
      b.remove_prefix(1);
      std::string_view sub = ConsumeToken(b);
      if (sub.empty() || !b.empty()) return Unexpected(errors::New("mime: expected token after slash"));
    }
    mt.Type = LowerASCII(base);
  }
  std::map<std::string, std::string> extended;
  for (;;) {
    TrimLeft(rest);
    if (rest.empty()) break;
    if (rest.front() != ';') return Unexpected(errors::New("mime: invalid media parameter"));
    rest.remove_prefix(1);
    TrimLeft(rest);
    if (rest.empty()) break;  // a trailing semicolon
    std::string name = LowerASCII(ConsumeToken(rest));
    TrimLeft(rest);
    if (name.empty() || rest.empty() || rest.front() != '=') return Unexpected(errors::New("mime: invalid media parameter"));
    rest.remove_prefix(1);
    TrimLeft(rest);
    auto value = ConsumeValue(rest);
    if (!value) return Unexpected(errors::New("mime: invalid media parameter"));
    auto& into = name.ends_with('*') ? extended : mt.Params;
    if (into.contains(name)) return Unexpected(errors::New("mime: duplicate parameter name"));
    into[name] = std::move(*value);
  }
  // An extended value (name*=UTF-8''...) takes the place of the plain one.
  for (auto& [name, value] : extended) {
    if (auto decoded = DecodeExtended(value)) mt.Params[name.substr(0, name.size() - 1)] = std::move(*decoded);
  }
  return mt;
}

}  // namespace ferrow::fs::fshttp
