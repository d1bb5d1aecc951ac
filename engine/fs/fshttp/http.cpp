/*
 * Runs an HTTP exchange over a pluggable transport and supplies the header, body and date handling
 * that goes with it. Client::Do sends the current request, turns a redirect answer into a fresh
 * request, and loops until an answer is not followed or a step fails. Each request sent joins a
 * history that the redirect policy sees, and the response returned points back to the request it
 * answers. A response whose redirect is followed is drained and closed first, while a returned one
 * keeps its body unread for the caller. Header lookups fold letter case over one ordered list.
 */
#include "fs/fshttp/http.h"

#include <cctype>

#include "base/encoding/base64.h"

namespace ferrow::fs::fshttp {

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is required: std::tolower is undefined for negative values, which a
  // plain char can hold for bytes from 0x80 up.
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

// A text that would end a header line, or the header block, if sent.
bool BreaksLine(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

// what is "header" or "trailer" and only words the error. An empty name is refused along with one
// that breaks the line; an empty value passes.
Error CheckHeaderLines(const Headers& h, std::string_view what) {
  for (const auto& l : h.Lines()) {
    if (l.Key.empty() || BreaksLine(l.Key)) return errors::New("invalid %s field name %q", what, l.Key);
    if (BreaksLine(l.Value)) return errors::New("invalid %s field value for %q", what, l.Key);
  }
  return {};
}

}  // namespace

bool SameOrigin(const URL& a, const URL& b) {
  return LowerASCII(a.Scheme) == LowerASCII(b.Scheme) && LowerASCII(a.Hostname()) == LowerASCII(b.Hostname()) &&
         a.PortOrDefault() == b.PortOrDefault();
}

Error CheckHeaders(const Request& req) {
  // A space is refused as well, because spaces separate the parts of the request line: "GET /x" as
  // a method would add a part of its own.
  if (req.Method.empty() || BreaksLine(req.Method) || req.Method.find(' ') != std::string::npos) {
    return errors::New("invalid method %q", req.Method);
  }
  if (BreaksLine(req.Host)) return errors::New("invalid Host header %q", req.Host);
  if (Error err = CheckHeaderLines(req.Header, "header")) return err;
  if (req.Trailer) return CheckHeaderLines(*req.Trailer, "trailer");
  return {};
}

// Do recognises this value through Is and returns the redirect response instead of an error.
const Error ErrUseLastResponse = errors::Sentinel("net/http: use last response");

std::string CanonicalHeaderKey(std::string_view key) {
  for (char c : key) {
    if (!TokenChar(c)) return std::string(key);
  }
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c)) : std::tolower(static_cast<unsigned char>(c)));
    // The character just handled decides the case of the next: in "x-aMZ", "x" is raised, the
    // hyphen sets upper again, "a" is raised and "MZ" is lowered, giving "X-Amz".
    upper = c == '-';
  }
  return out;
}

// An absent header and one with an empty value both give ""; Has tells them apart.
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

// Rebuilds the list in one pass. With lines "X: 1", "A: 2", "x: 3", setting "x" to "9" leaves "x:
// 9", "A: 2": the caller's spelling replaces the old one, and later duplicates are dropped.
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

// A url that does not parse leaves Url at its default value; the constructor reports no error.
Request::Request(std::string method, std::string_view url) : Method(std::move(method)) {
  if (auto u = ParseURL(url)) Url = *u;
}

// Replaces any Authorization header already present. User "u" and password "p" encode "u:p" and
// give "Basic dTpw".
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
  auto current = std::make_shared<Request>(std::move(req));
  // Runs once, before the loop, so later hops carry these credentials only by copying the header
  // from the request before.
  if (authorize_) {
    if (Error err = authorize_(*current)) return Unexpected(err);
  }
  for (;;) {
    current->Ctx = ctx;
    auto resp = transport_->RoundTrip(*current);
    if (!resp) return resp;
    ResponsePtr r = std::move(*resp);
    r->Req = current;
    const int code = r->StatusCode;
    const bool redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
    const std::string location = r->Header.Get("Location");
    // A redirect status without a Location has nowhere to go and is returned as an ordinary
    // response.
    if (!redirect || location.empty()) return r;

    // Location may be relative, so it is resolved against the URL of the request just answered,
    // not the first one in the chain.
    auto next_url = ResolveReference(current->Url, location);
    if (!next_url) {
      (void)DrainAndClose(*r->Body, 2048);
      return Unexpected(errors::New("failed to parse Location header %q: %w", RedactURL(location), next_url.error()));
    }
    auto next = std::make_shared<Request>();
    next->Url = *next_url;
    next->Header = current->Header;
    next->Close = current->Close;
    next->Trailer = current->Trailer;
    // 307 and 308 repeat the method and the body. The old body has already been read by the
    // transport, so GetBody must supply a new one; GetBody is carried along so that a further hop
    // can do the same.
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
      // For 301, 302 and 303, GET and HEAD stay as they are and any other method becomes GET. The
      // body is not carried over, so the headers describing it go too.
      next->Method = (current->Method == "GET" || current->Method == "HEAD") ? current->Method : "GET";
      next->Header.Del("Content-Type");
      next->Header.Del("Content-Length");
      next->ContentLength = -1;
    }
    // Credentials stay with the origin they were sent to.
    if (!SameOrigin(current->Url, next->Url)) {
      for (auto name : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) next->Header.Del(name);
    }
    // Must come before the policy check: via then includes the request just answered. Without a
    // policy, a redirect answering the tenth request fails the call.
    via.push_back(current);
    Error err;
    if (check_redirect_) {
      err = check_redirect_(*next, via);
    } else if (via.size() >= 10) {
      err = errors::New("stopped after 10 redirects");
    }
    if (err) {
      // The body is still unread here, which lets the caller read the redirect's own content;
      // draining earlier would lose it.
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
  // Close runs even when the copy failed, so the body is released either way; the read error still
  // takes precedence.
  Error close = body.Close();
  if (!copied) return copied.error();
  return close;
}

Result<std::string> ReadErrorBody(Response& resp) {
  io::LimitedReader lr(*resp.Body, kMaxErrorBody);
  // The result is fixed before the drain, which continues on the same body from where the limited
  // read stopped.
  auto text = io::ReadAll(lr);
  (void)DrainAndClose(*resp.Body, kMaxDrain);
  return text;
}

std::string ErrorBodyText(std::string_view body) {
  if (body.size() <= kMaxErrorText) return std::string(body);
  // body[cut] is the first byte left out. If a three-byte character starts at 4095, body[4096] is
  // a continuation byte, so cut steps back to 4095 and the whole character is dropped. Three steps
  // suffice, as a UTF-8 character has at most three continuation bytes. The "..." comes on top of
  // the limit.
  std::size_t cut = kMaxErrorText;
  // Back to the first byte of a UTF-8 sequence.
  for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80; ++i) --cut;
  return std::string(body.substr(0, cut)) + "...";
}

namespace {

// Owns its text through the reader, so the body stays valid after the caller's string is gone.
// Close has nothing to release.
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

Result<time::Time> ParseHTTPDate(std::string_view text) {
  static constexpr std::string_view kForms[] = {"Mon, 02 Jan 2006 15:04:05 GMT", "Monday, 02-Jan-06 15:04:05 GMT",
                                                "Mon Jan _2 15:04:05 2006"};
  // A date in none of the forms is reported against the preferred one.
  Error first;
  // The preferred form must stay first in the list, since the error kept is that of the first
  // attempt.
  for (auto form : kForms) {
    auto t = time::Parse(form, text);
    if (t) return *t;
    if (!first) first = t.error();
  }
  return Unexpected(first);
}

}  // namespace ferrow::fs::fshttp
