// The REST call layer: a Client holds an HTTP client, a root URL, default
// headers, a request signer and the handler that turns an unsuccessful
// answer into an error; an Opts record describes one call.
//
//   rest::Client c(fshttp::NewClient(ctx));
//   c.SetRoot("https://api.example.com/v1");
//   rest::Opts opts{.Method = "GET", .Path = "/items"};
//   nlohmann::json out;
//   auto [resp, err] = c.CallJSON(ctx, &opts, nullptr, &out);
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/io/io.h"
#include "fs/fshttp/http.h"
#include "fs/types.h"

namespace pugi {
class xml_document;
}

namespace ferrow::lib::rest {

namespace fshttp = fs::fshttp;

using fshttp::ClientPtr;
using fshttp::Request;
using fshttp::Response;
using fshttp::ResponsePtr;

// SignerFn is called with each prepared request, last before it is sent.
using SignerFn = std::function<Error(Request& req)>;
// ErrorHandler turns an answer outside 200 to 299 into an error.
using ErrorHandler = std::function<Error(Response& resp)>;

struct Opts {
  std::string Method;
  // Appended to the root URL unchanged.
  std::string Path;
  // Replaces the client's root for this call when not empty.
  std::string RootURL;
  // The body; this layer never closes it.
  std::shared_ptr<io::Reader> Body;
  std::function<Result<std::shared_ptr<io::Reader>>()> GetBody;
  bool NoResponse = false;
  std::string ContentType;
  // The request's length when given; 0 sends no body at all.
  int64_t* ContentLength = nullptr;
  std::string ContentRange;
  std::map<std::string, std::string> ExtraHeaders;
  std::string UserName;
  std::string Password;
  fs::OpenOptions Options;
  bool IgnoreStatus = false;
  fshttp::Values* MultipartParams = nullptr;
  std::string MultipartMetadataName;
  std::string MultipartContentName;
  std::string MultipartFileName;
  fshttp::Values Parameters;
  std::vector<std::string> TransferEncoding;
  fshttp::Headers* Trailer = nullptr;
  bool Close = false;
  bool NoRedirect = false;
  fshttp::CheckRedirectFn CheckRedirect;
  bool AuthRedirect = false;

  Opts Copy() const { return *this; }
};

// The answer of a call: for an unsuccessful status both the response and
// the handler's error.
struct CallResult {
  ResponsePtr resp;
  Error err;
};

class Client {
 public:
  explicit Client(ClientPtr c);

  Client& SetErrorHandler(ErrorHandler fn);
  Client& SetRoot(std::string_view root);
  Client& SetSigner(SignerFn fn);
  Client& SetHeader(std::string_view name, std::string_view value);
  Client& RemoveHeader(std::string_view name);
  Client& SetUserPass(std::string_view user, std::string_view password);
  // SetCookie sets the default "Cookie" header from name/value pairs.
  Client& SetCookie(const std::vector<std::pair<std::string, std::string>>& cookies);

  CallResult Call(const Context& ctx, const Opts* opts);
  CallResult CallJSON(const Context& ctx, const Opts* opts, const nlohmann::json* request, nlohmann::json* response);
  CallResult CallXML(const Context& ctx, const Opts* opts, const pugi::xml_document* request,
                     pugi::xml_document* response);
  // Do sends a prepared request as it is.
  Result<ResponsePtr> Do(const Context& ctx, Request req);

 private:
  using Writer = std::function<Result<std::string>()>;
  using Decoder = std::function<Error(Response&)>;
  CallResult callCodec(const Context& ctx, const Opts* opts, const Writer* write, const Decoder* decode,
                       std::string_view content_type);

  mutable std::shared_mutex mu;
  ClientPtr c;
  std::string rootURL;
  ErrorHandler errorHandler;
  std::map<std::string, std::string> headers;
  SignerFn signer;
};

// ReadBody reads the whole body and closes it.
Result<std::string> ReadBody(Response& resp);
// DecodeJSON reads one JSON value from the body, then drains and closes it.
Error DecodeJSON(Response& resp, nlohmann::json& out);
// DecodeXML reads one XML document from the body (HTML character entities
// accepted), then drains and closes it.
Error DecodeXML(Response& resp, pugi::xml_document& out);
// drainAndClose discards at most 10 MiB of what is left, then closes.
Error drainAndClose(io::ReadCloser& body);
void checkDrainAndClose(io::ReadCloser& body, Error& err);
// URLPathEscape gives path in the escaped form of a URL path.
std::string URLPathEscape(std::string_view path);
// defaultErrorHandler: "HTTP error %v (%v) returned body: %q"; the body is
// read up to fshttp::kMaxErrorBody and quoted up to fshttp::kMaxErrorText.
Error defaultErrorHandler(Response& resp);

struct Multipart {
  std::shared_ptr<io::Reader> body;
  std::string contentType;
  int64_t overhead = 0;
};
// MultipartUpload streams the form fields and one file (when in is given)
// as a multipart form; the file's length plus overhead is the body's.
Result<Multipart> MultipartUpload(const Context& ctx, std::shared_ptr<io::Reader> in, const fshttp::Values& params,
                                  std::string_view contentName, std::string_view fileName);

// Redirect policies: the redirect answer itself, or redirects followed with
// the Authorization header carried to the same scheme, host and port.
ClientPtr ClientWithNoRedirects(const ClientPtr& c);
ClientPtr ClientWithAuthRedirects(const ClientPtr& c);

}  // namespace ferrow::lib::rest
