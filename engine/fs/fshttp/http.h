// HTTP requests, responses and the client that sends them.
//
// One small client interface serves every HTTP user of the engine: the
// engine's transport (over libcurl), the OAuth client that signs requests,
// and the REST layer. A RoundTripper sends one request and gives its
// response; a Client adds redirects on top.
//
//   fshttp::Request req("GET", "https://example.com/x");
//   req.Header.Set("Range", "bytes=0-9");
//   auto resp = client->Do(ctx, req);
//   if (!resp) return resp.error();
//   auto body = io::ReadAll(*(*resp)->Body);
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/io/io.h"
#include "base/time/time.h"
#include "fs/fshttp/url.h"

namespace ferrow::fs::fshttp {

// CanonicalHeaderKey gives a header name with its first letter and every
// letter after a hyphen in upper case and the rest in lower case
// ("content-type" -> "Content-Type"); a name holding a space or a byte
// that may not be in a name is given back unchanged.
std::string CanonicalHeaderKey(std::string_view key);

// LowerASCII gives s with the ASCII letters in lower case.
std::string LowerASCII(std::string_view s);
// EqualFoldASCII compares two texts without regard to ASCII letter case.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// Headers is an ordered list of header lines. Names are compared without
// regard to letter case; names are stored as given.
class Headers {
 public:
  struct Line {
    std::string Key;
    std::string Value;
  };

  // Get gives the first value of key, "" when there is none.
  std::string Get(std::string_view key) const;
  std::vector<std::string> Values(std::string_view key) const;
  bool Has(std::string_view key) const;
  // Set replaces every value of key by one; the line takes the place of the
  // first old one, else goes last.
  void Set(std::string_view key, std::string_view value);
  // Add appends a line, keeping the values there are.
  void Add(std::string_view key, std::string_view value);
  void Del(std::string_view key);
  const std::vector<Line>& Lines() const { return lines_; }
  bool Empty() const { return lines_.empty(); }

 private:
  std::vector<Line> lines_;
};

// Request is one HTTP request. The transport reads Body but never closes
// it: the caller keeps the body and its ownership.
struct Request {
  Request() = default;
  Request(std::string method, std::string_view url);

  std::string Method = "GET";
  URL Url;
  // The host the request names (the Host header); empty means Url's host.
  std::string Host;
  Headers Header;
  std::shared_ptr<io::Reader> Body;
  // The length of Body, -1 when unknown (sent chunked). 0 with no Body
  // sends no body.
  int64_t ContentLength = -1;
  // Gives a fresh copy of the body, for sending it again after a redirect.
  std::function<Result<std::shared_ptr<io::Reader>>()> GetBody;
  std::vector<std::string> TransferEncoding;
  // Trailer headers, sent after a chunked body.
  std::optional<Headers> Trailer;
  // Close the connection after this exchange.
  bool Close = false;
  // The context the exchange runs in: it is cancelled when the context is.
  Context Ctx;

  // The host to use in the Host header and for logging: Host, else Url's.
  std::string HostField() const { return Host.empty() ? Url.Host : Host; }
  // SetBasicAuth sets "Authorization: Basic ..." from user and password.
  void SetBasicAuth(std::string_view user, std::string_view password);
};

// Response is the answer to one request. The caller reads and closes Body.
struct Response {
  int StatusCode = 0;
  // The status code and text, "404 Not Found".
  std::string Status;
  // "HTTP/1.1", "HTTP/2".
  std::string Proto;
  Headers Header;
  // Never null: an empty body reads at once to the end.
  std::unique_ptr<io::ReadCloser> Body;
  int64_t ContentLength = -1;
  // The request that this response answers (the last of a redirect chain).
  std::shared_ptr<const Request> Req;
};

using ResponsePtr = std::unique_ptr<Response>;

// StatusText gives the standard text of a status code ("Not Found"), or ""
// for an unknown code.
std::string_view StatusText(int code);

// RoundTripper sends one request and gives its response, without following
// redirects. A failure without a response is an error; any status is a
// response.
class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  virtual Result<ResponsePtr> RoundTrip(Request& req) = 0;
};

// Errors of the client's redirect handling.
extern const Error ErrUseLastResponse;  // a redirect policy's "return the redirect itself"

// CheckHeaders refuses a request whose method, host, header names or
// values (trailers included) hold a carriage return, a line feed or a NUL
// byte: such a text would add header lines of its own. The error names the
// header, never its value.
Error CheckHeaders(const Request& req);

// SameOrigin tells whether two URLs have the same scheme, host and port
// (the default port of the scheme when none is given).
bool SameOrigin(const URL& a, const URL& b);

// CheckRedirectFn decides whether the client follows a redirect: next is
// the request about to be sent, via the requests sent so far, oldest first.
// An error stops the chain: ErrUseLastResponse gives the redirect answer
// back as the response, any other error fails the call.
using CheckRedirectFn = std::function<Error(Request& next, const std::vector<std::shared_ptr<const Request>>& via)>;

// AuthorizeFn adds a client's credentials (an "Authorization" header) to
// the request a caller gives the client, before it is sent.
using AuthorizeFn = std::function<Error(Request& req)>;

// Client sends requests through its transport and follows redirects.
// Without a policy it follows up to 10 redirects, then fails with
// "stopped after 10 redirects". Headers carry over to the next request,
// except that "Authorization", "Www-Authenticate" and "Cookie" are dropped
// on a hop to another origin (scheme, host or port), so https to http
// never carries them.
//
// A client with an authoriser adds its credentials to the caller's request
// only; a redirect gets them through the rule above, so they reach no
// origin other than the one they were added for.
class Client {
 public:
  explicit Client(std::shared_ptr<RoundTripper> transport, CheckRedirectFn check_redirect = nullptr,
                  AuthorizeFn authorize = nullptr)
      : transport_(std::move(transport)),
        check_redirect_(std::move(check_redirect)),
        authorize_(std::move(authorize)) {}
  virtual ~Client() = default;

  // Do sends req in ctx (the request's context is set to it).
  Result<ResponsePtr> Do(const Context& ctx, Request req);

  const std::shared_ptr<RoundTripper>& Transport() const { return transport_; }
  const CheckRedirectFn& CheckRedirect() const { return check_redirect_; }
  // WithCheckRedirect gives a client over the same transport and with the
  // same authoriser, with another redirect policy.
  std::shared_ptr<Client> WithCheckRedirect(CheckRedirectFn fn) const {
    return std::make_shared<Client>(transport_, std::move(fn), authorize_);
  }
  // WithAuthorizer gives a client over the same transport and redirect
  // policy that adds credentials with fn.
  std::shared_ptr<Client> WithAuthorizer(AuthorizeFn fn) const {
    return std::make_shared<Client>(transport_, check_redirect_, std::move(fn));
  }

 private:
  std::shared_ptr<RoundTripper> transport_;
  CheckRedirectFn check_redirect_;
  AuthorizeFn authorize_;
};

using ClientPtr = std::shared_ptr<Client>;

// DrainAndClose reads and discards at most limit bytes of body, then closes
// it; gives the read error (the end is no error), else the close error.
Error DrainAndClose(io::ReadCloser& body, int64_t limit);

// The most of an error answer's body that is read into an error text, and
// the most that is read and discarded so that the connection can be used
// again.
inline constexpr int64_t kMaxErrorBody = 64 * 1024;
inline constexpr int64_t kMaxDrain = 10 * 1024 * 1024;
// The most of such a body that an error text quotes.
inline constexpr std::size_t kMaxErrorText = 4096;

// ReadErrorBody reads at most kMaxErrorBody bytes of an error answer's
// body, drains the rest up to kMaxDrain and closes it. Only a failure to
// read those first bytes is an error: what the drain and the close meet
// changes nothing for a body already read.
Result<std::string> ReadErrorBody(Response& resp);
// ErrorBodyText gives body for an error text: whole up to kMaxErrorText
// bytes, else its start, cut between two characters, and "...".
std::string ErrorBodyText(std::string_view body);

// A body over a text held in memory.
std::unique_ptr<io::ReadCloser> StringBody(std::string text);

// ParseHTTPDate reads a date in one of the three forms HTTP allows: the
// preferred "Mon, 02 Jan 2006 15:04:05 GMT", the obsolete "Monday,
// 02-Jan-06 15:04:05 GMT" and the asctime "Mon Jan _2 15:04:05 2006"; the
// error is that of the preferred form.
Result<time::Time> ParseHTTPDate(std::string_view text);

}  // namespace ferrow::fs::fshttp
