// The remote-control calls over HTTP: a POST to "/" and a call's path runs
// that call as a job and answers with its JSON output; GET and HEAD serve
// the configured remotes, a folder of local files or the web GUI, and the
// metrics page. A second server can publish the metrics page alone.
//
//   auto srv = rcserver::Start(ctx, rc::GetOpt());   // nullptr when off
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "fs/rc/params.h"
#include "fs/rc/rc.h"
#include "lib/http/request.h"
#include "lib/http/server/server.h"

namespace ferrow::fs::rc::rcserver {

class Server {
 public:
  // Serve serves the HTTP server and logs its URLs.
  Error Serve();
  Error Shutdown() { return server_->Shutdown(); }
  std::vector<std::string> URLs() const { return server_->URLs(); }
  // The options as the server runs with them (user, password and Serve
  // as the web GUI set them).
  const rc::Options& Opt() const { return opt_; }

  void handler(lib::http::ResponseWriter& w, lib::http::Request& r);

 private:
  friend Result<std::unique_ptr<Server>> NewServer(const Context& ctx, rc::Options opt);
  Server() = default;

  void handlePost(lib::http::ResponseWriter& w, lib::http::Request& r, const std::string& path);
  void handleGet(lib::http::ResponseWriter& w, lib::http::Request& r, const std::string& path);
  void serveRemote(lib::http::ResponseWriter& w, lib::http::Request& r, const std::string& remote,
                   const std::string& path);
  void serveRoot(lib::http::ResponseWriter& w, lib::http::Request& r);

  // The one-time pages the browser is opened at: each gives the login once,
  // by a redirect to the address that holds it, so that no program's
  // arguments ever hold the password.
  struct LoginLinks {
    std::mutex mu;
    // "login/" and the page's identifier -> the address with the login;
    // a page used once keeps its entry with an empty address.
    std::map<std::string, std::string, std::less<>> pages;
    // Whether path (without leading "/") is a page given out, used or not.
    bool Has(std::string_view path) {
      if (!path.starts_with("login/")) return false;
      std::lock_guard lock(mu);
      return pages.contains(path);
    }
  };
  void serveLogin(lib::http::ResponseWriter& w, lib::http::Request& r, const std::string& path);

  Context ctx_;
  std::unique_ptr<lib::http::server::Server> server_;
  std::string files_;    // the folder of local files or of the web GUI; empty for none
  std::string plugins_;  // the web GUI's plugins folder; empty without the web GUI
  rc::Options opt_;
  bool madeLogin_ = false;  // a random login for served remotes, with no browser to take it
  std::shared_ptr<LoginLinks> logins_ = std::make_shared<LoginLinks>();
};

// NewServer builds the remote-control server without serving it.
Result<std::unique_ptr<Server>> NewServer(const Context& ctx, rc::Options opt);

// Start sets the job table's options and, when the server is enabled,
// builds and serves it; nullptr when it is not enabled.
Result<std::unique_ptr<Server>> Start(const Context& ctx, const rc::Options& opt);

class MetricsServer {
 public:
  Error Shutdown() { return server_->Shutdown(); }
  std::vector<std::string> URLs() const { return server_->URLs(); }

 private:
  friend Result<std::unique_ptr<MetricsServer>> MetricsStart(const Context& ctx, const rc::Options& opt);
  std::unique_ptr<lib::http::server::Server> server_;
};

// MetricsStart sets the job table's options and, when the metrics server
// has a listen address, builds and serves it; nullptr when it has none.
Result<std::unique_ptr<MetricsServer>> MetricsStart(const Context& ctx, const rc::Options& opt);

// InstallMetrics registers the transfer statistics and the HTTP status
// counter of namespace "ferrow" in the metrics registry and has every
// HTTP transport count into that counter. Called once at start.
void InstallMetrics();
// MetricsPage writes the registry in the Prometheus text format.
void MetricsPage(lib::http::ResponseWriter& w, lib::http::Request& r);

// RedactParams gives in as a log line may show it: every value under a key
// holding "pass", "secret", "token" or "key" (any case), or naming an
// option that a backend marks as a password or sensitive, at any depth and
// in lists too, as "XXXX", and no "_request" or "_response".
Params RedactParams(const Params& in);

// LoopbackHost tells whether a Host header names this machine only:
// "localhost", an address of 127.0.0.0/8 or "[::1]", with any port.
bool LoopbackHost(std::string_view host);

}  // namespace ferrow::fs::rc::rcserver
