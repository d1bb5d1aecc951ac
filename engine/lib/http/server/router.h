// The router of an HTTP server: routes by method and path, with a chain of
// middlewares around them, over the handler types of lib/http.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/http/request.h"

namespace ferrow::lib::http::server {

using Handler = std::function<void(ResponseWriter&, Request&)>;
// A middleware takes the next handler and gives the handler to run instead.
using Middleware = std::function<Handler(Handler)>;
// Whether a request of that path (its target without the query) may run on
// its connection's own task: its handler writes its reply whole and does
// not stream it while it runs.
using InlineWhen = std::function<bool(std::string_view path)>;

// StatusText gives the standard reason phrase of an HTTP status.
std::string_view StatusText(int status);

// Reply sends status with a plain-text body.
void Reply(ResponseWriter& w, int status, std::string_view body);

// The path of a request target, without its query.
std::string_view TargetPath(std::string_view target);

// StripPrefix gives the target below the base URL prefix ("/x" serves "/x"
// and "/x/..." but not "/xfoo"), nullopt when it is not below it.
std::optional<std::string> StripPrefix(std::string_view target, std::string_view prefix);

// A request seen with another target, everything else as the original.
class RequestWithURL final : public Request {
 public:
  RequestWithURL(Request& inner, std::string url) : inner_(inner), url_(std::move(url)) {}
  std::string Method() const override { return inner_.Method(); }
  std::string URL() const override { return url_; }
  std::optional<std::string> Header(std::string_view name) const override { return inner_.Header(name); }
  io::Reader& Body() override { return inner_.Body(); }
  Context Ctx() const override { return inner_.Ctx(); }
  std::string RemoteAddr() const override { return inner_.RemoteAddr(); }

 private:
  Request& inner_;
  std::string url_;
};

class Router {
 public:
  // Use adds a middleware; the first added is the outermost. All must be
  // added before the first request is served.
  void Use(Middleware m);
  // Handle adds a route. method "" takes every method; a pattern ending in
  // "/*" takes every path below it (and the folder itself), any other
  // pattern its exact path. Routes are tried in the order they were added.
  // A route with inlineWhen runs the requests it accepts on their
  // connection's task, with the whole reply held until the handler ends;
  // every other request runs on a task of its own, so that its reply can
  // stream while the handler runs.
  void Handle(std::string method, std::string pattern, Handler h, InlineWhen inlineWhen = nullptr);
  void SetNotFound(Handler h) { not_found_ = std::move(h); }
  void SetMethodNotAllowed(Handler h) { method_not_allowed_ = std::move(h); }

  // ServeHTTP runs the middleware chain, then the route of the request.
  void ServeHTTP(ResponseWriter& w, Request& r);
  // RunsInline tells whether the route of a request of that method and
  // target (as the routes see it) takes it on the connection's task.
  bool RunsInline(std::string_view method, std::string_view target) const;

 private:
  struct Route {
    std::string method;
    std::string pattern;
    Handler handler;
    InlineWhen inlineWhen;
  };
  void Dispatch(ResponseWriter& w, Request& r);
  // The route of the request, nullptr for none; pathMatched tells whether
  // a route of another method took the path.
  const Route* Find(std::string_view method, std::string_view path, bool& pathMatched) const;

  std::vector<Middleware> middlewares_;
  std::vector<Route> routes_;
  Handler not_found_;
  Handler method_not_allowed_;
  std::once_flag chain_once_;
  Handler chain_;
};

}  // namespace ferrow::lib::http::server
