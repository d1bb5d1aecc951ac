/*
 * Matches a request's method and path against a list of routes and runs the handler found, inside
 * a chain of middlewares built at the first request. Dispatch is the innermost link of that chain,
 * so it sees the request as the middlewares pass it on. RunsInline asks the same lookup ahead of
 * time, without running a handler. The route list has no lock, so routes must be in place before
 * requests arrive.
 */
#include "lib/http/server/router.h"

#include <ranges>

namespace ferrow::lib::http::server {

std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 416: return "Requested Range Not Satisfiable";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "";
  }
}

void Reply(ResponseWriter& w, int status, std::string_view body) {
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  (void)w.WriteString(body);
}

// Without a "?", find gives npos and substr keeps the whole target. The result is a view into
// target and must not outlive it.
std::string_view TargetPath(std::string_view target) {
  return target.substr(0, target.find('?'));
}

std::optional<std::string> StripPrefix(std::string_view target, std::string_view prefix) {
  // With prefix "/x", the target "/xfoo" has "f" after the prefix and is turned away.
  if (!target.starts_with(prefix) ||
      (target.size() > prefix.size() && target[prefix.size()] != '/' && target[prefix.size()] != '?')) {
    return std::nullopt;
  }
  std::string rest(target.substr(prefix.size()));
  // The rest must begin with "/" for the routes to match: "/x" gives "/" and "/x?a=1" gives
  // "/?a=1".
  if (rest.empty() || rest[0] == '?') rest.insert(0, "/");
  return rest;
}

void Router::Use(Middleware m) { middlewares_.push_back(std::move(m)); }

void Router::Handle(std::string method, std::string pattern, Handler h, InlineWhen inlineWhen) {
  routes_.push_back(Route{std::move(method), std::move(pattern), std::move(h), std::move(inlineWhen)});
}

void Router::ServeHTTP(ResponseWriter& w, Request& r) {
  std::call_once(chain_once_, [this] {
    Handler h = [this](ResponseWriter& w2, Request& r2) { Dispatch(w2, r2); };
    // Wrapping from the last middleware to the first leaves the first added outermost.
    for (const Middleware& m : std::views::reverse(middlewares_)) h = m(std::move(h));
    chain_ = std::move(h);
  });
  chain_(w, r);
}

const Router::Route* Router::Find(std::string_view method, std::string_view path, bool& pathMatched) const {
  pathMatched = false;
  for (const Route& route : routes_) {
    const std::string_view p = route.pattern;
    bool match = false;
    if (p.ends_with("/*")) {
      const std::string_view dir = p.substr(0, p.size() - 1);  // keeps the "/"
      match = path.starts_with(dir) || path == dir.substr(0, dir.size() - 1);
    } else {
      match = path == p;
    }
    if (!match) continue;
    // Set before the method is checked, so that Dispatch can tell 405 from 404.
    pathMatched = true;
    if (route.method.empty() || route.method == method || (route.method == "GET" && method == "HEAD")) return &route;
  }
  return nullptr;
}

bool Router::RunsInline(std::string_view method, std::string_view target) const {
  const std::string_view path = TargetPath(target);
  bool pathMatched = false;
  const Route* route = Find(method, path, pathMatched);
  return route != nullptr && route->inlineWhen && route->inlineWhen(path);
}

void Router::Dispatch(ResponseWriter& w, Request& r) {
  // Kept in a local because TargetPath returns a view into it.
  const std::string url = r.URL();
  const std::string method = r.Method();
  bool pathMatched = false;
  if (const Route* route = Find(method, TargetPath(url), pathMatched)) return route->handler(w, r);
  if (pathMatched) {
    if (method_not_allowed_) return method_not_allowed_(w, r);
    return Reply(w, 405, StatusText(405));
  }
  if (not_found_) return not_found_(w, r);
  Reply(w, 404, StatusText(404));
}

}  // namespace ferrow::lib::http::server
