// The engine's HTTP server: any number of listening addresses (TCP, TLS or
// Unix-domain sockets), optional TLS with client certificates, optional
// authentication, a base URL under which everything is served, and a
// graceful stop that the exit handlers also run.
//
//   auto srv = server::NewServer(ctx, {server::WithConfig(cfg), server::WithAuth(auth)});
//   if (!srv) return srv.error();
//   (*srv)->Router().Handle("GET", "/x", handler);
//   (*srv)->Serve();
//   ...
//   (*srv)->Shutdown();
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/platform/peer.h"
#include "base/time/time.h"
#include "lib/atexit/atexit.h"
#include "lib/htmltemplate/htmltemplate.h"
#include "lib/http/config.h"
#include "lib/http/server/router.h"

namespace ferrow::lib::http::server {

class Server;
// A server option, applied to the server record before anything is built.
using Option = std::function<void(Server&)>;

Option WithConfig(const Config& cfg);
Option WithAuth(const AuthConfig& auth);
Option WithTemplate(const TemplateConfig& tmpl);
// Requests whose path (below the base URL) the test accepts pass the
// authentication unchecked: pages that give a login of their own.
Option WithAuthExempt(std::function<bool(std::string_view path)> exempt);
// How long Shutdown waits for requests in flight before it cancels their
// contexts; 10 s unless set. Measured on the base context's clock.
Option WithShutdownTimeout(time::Duration d);

// What a request's context tells about its connection.
struct ConnInfo {
  bool tls = false;
  // Whether the client sent a certificate of its own (first in the list).
  bool own_certificate = false;
  // The subject Common Names of the client's certificates, in the order the
  // client sent them (its own certificate first); empty names included.
  std::vector<std::string> peer_common_names;
  // This end of a TCP connection, host and port as Request::RemoteAddr
  // gives the other; empty on a Unix-domain socket.
  std::string local_addr;
  // On a Unix-domain socket: who owns the process at its other end.
  std::optional<platform::PeerOwner> unix_peer;
};
extern const ContextKey<ConnInfo> connInfoKey;

// PeerOwner tells who owns the other end of the request's connection: the
// user this program runs as, another user, or (where the system does not
// tell) not checked. A request whose connection the server did not
// describe is another user's.
platform::PeerOwner PeerOwner(const Request& r);

// What reading a request's body gives when the client broke its chunked
// framing: a fault of the request, not of the call that reads it.
extern const Error ErrMalformedBody;

// The TLS set-up read from the configured files; empty when TLS is off.
struct TLSConfig;
struct Connections;

class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serve starts one task per listener and registers the exit handler;
  // it returns at once.
  void Serve();
  // Shutdown stops every listener, lets requests in flight finish within the
  // shutdown time-out, then cancels the rest and waits for all tasks.
  Error Shutdown();
  // The public URLs of the listeners that are not Unix-domain sockets.
  std::vector<std::string> URLs() const;

  http::server::Router& Router() { return mux_; }
  bool UsingAuth() const { return usingAuth_; }
  // The parsed listing template; empty unless WithTemplate was given.
  const std::optional<htmltemplate::Template>& HTMLTemplate() const { return htmlTemplate_; }

  // Internal.
  struct instance;
  struct Access;

 private:
  friend Result<std::unique_ptr<Server>> NewServer(const Context& ctx, std::vector<Option> opts);
  friend Option WithConfig(const Config& cfg);
  friend Option WithAuth(const AuthConfig& auth);
  friend Option WithTemplate(const TemplateConfig& tmpl);
  friend Option WithShutdownTimeout(time::Duration d);
  friend Option WithAuthExempt(std::function<bool(std::string_view path)> exempt);
  Server();

  Error initTLS();
  void initAuth();
  Error listen(const std::string& addr);
  // Whether the request's route takes it on the connection's task.
  bool runsInline(std::string_view method, std::string_view target) const;
  void taskDone();

  http::server::Router mux_;
  std::shared_ptr<TLSConfig> tlsConfig_;
  std::shared_ptr<Connections> conns_;
  std::vector<std::unique_ptr<instance>> instances_;
  AuthConfig auth_;
  std::function<bool(std::string_view path)> authExempt_;
  Config cfg_;
  std::optional<TemplateConfig> template_;
  std::optional<htmltemplate::Template> htmlTemplate_;
  bool usingAuth_ = false;
  std::mutex mu_;  // guards atexitHandle_
  atexit::FnHandle atexitHandle_;

  Context base_;
  Context requestBase_;  // cancelled once the shutdown time-out has passed
  CancelFunc cancelRequests_;
  time::Duration shutdownTimeout_;
  std::mutex tasksMu_;
  std::condition_variable tasksCv_;
  int running_ = 0;
  bool served_ = false;
  bool shutDown_ = false;
};

// NewServer builds a server from the options: it opens every listener but
// serves nothing yet.
Result<std::unique_ptr<Server>> NewServer(const Context& ctx, std::vector<Option> opts);

// GetTemplate reads and parses the listing template at path, or the
// built-in page when path is empty. Besides the built-in functions it
// knows afterEpoch (AfterEpoch), and contains, hasPrefix and hasSuffix of
// two texts.
Result<htmltemplate::Template> GetTemplate(const std::string& path);

// AfterEpoch tells whether t is set: later than the zero time.
bool AfterEpoch(time::Time t);

}  // namespace ferrow::lib::http::server
