// The engine's HTTP transport: every request to a cloud service goes
// through a Transport made from the global options of a context.
//
// The platform transport (HTTPTransport, over libcurl) does the exchange:
// connections, TLS, HTTP/1.1 and HTTP/2, proxies. Transport adds, per
// request: the reload of an expiring client certificate, the engine's user
// agent and the user's extra headers, a request filter, the debug dumps,
// the counting of responses by status code, and a one-time warning when a
// server's clock differs from ours.
//
//   auto client = fshttp::NewClient(ctx);
//   auto resp = client->Do(ctx, fshttp::Request("GET", url));
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/platform/net.h"
#include "base/time/duration.h"
#include "base/time/time.h"
#include "fs/config_info.h"
#include "fs/fshttp/http.h"

namespace prometheus {
class Collectable;
template <typename T>
class Family;
class Counter;
}  // namespace prometheus

namespace ferrow::fs::fshttp {

// Certificate is a client certificate chain with its private key.
struct Certificate {
  // The certificates in DER form, leaf first.
  std::vector<std::string> Chain;
  // The private key (an OpenSSL EVP_PKEY).
  std::shared_ptr<void> PrivateKey;
  // Whether the leaf was parsed, and the end of its validity.
  bool HasLeaf = false;
  time::Time NotAfter;
};

// LoadKeyPair reads a PEM certificate chain and its private key: PKCS#1,
// PKCS#8, encrypted PKCS#8, password-encrypted PEM (DEK-Info) or EC. The
// password is obscured; an empty one means none.
Result<Certificate> LoadKeyPair(std::string_view cert_file, std::string_view key_file,
                                std::string_view obscured_password);

// TLSConfig is the TLS set-up of a transport's connections.
class TLSConfig {
 public:
  bool InsecureSkipVerify = false;
  // Trusted authorities in PEM form; empty means the system's.
  std::string RootCAs;
  // OpenSSL cipher list; empty means the library's default.
  std::string CipherList;

  // The client certificates; a connection being set up reads one whole
  // list, old or new.
  std::shared_ptr<const std::vector<Certificate>> Certificates() const;
  void SetCertificates(std::vector<Certificate> certs);

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const std::vector<Certificate>> certs_ = std::make_shared<const std::vector<Certificate>>();
};

// Dialer holds how connections are made: connect timeout, TCP keep-alive,
// local address and traffic class, and the idle timeout of each connection.
struct Dialer {
  time::Duration ConnectTimeout;
  time::Duration KeepAlive;
  std::optional<platform::IP> LocalAddr;
  time::Duration timeout;  // idle timeout of a connection; 0 for none
  uint8_t tclass = 0;      // traffic class byte; 0 for none

  // Network gives the network to dial: a local address that is an
  // unspecified IP forces "tcp" and "udp" to the bind address's family
  // ("tcp4" for 0.0.0.0, "tcp6" for ::); anything else is unchanged.
  std::string Network(std::string_view network) const;
};

// NewDialer makes a Dialer from the global options of ctx.
Dialer NewDialer(const Context& ctx);

// timeoutConn is the idle watch of one exchange: nothing read or written
// for timeout fails it with a timeout. Times come from the exchange's
// clock.
struct timeoutConn {
  time::Duration timeout;
  time::Time last;
  // nudgeDeadline records activity now.
  void nudgeDeadline(time::Time now) { last = now; }
  bool Expired(time::Time now) const { return timeout > time::Duration(0) && now.Sub(last) > timeout; }
};

// The error of an exchange on which nothing moved for the idle timeout.
extern const Error ErrIdleTimeout;
// The error of an exchange whose response headers did not come within the
// transport's ResponseHeaderTimeout of the request being sent.
extern const Error ErrResponseHeaderTimeout;

// The process's cookie jar, shared by every client made while use_cookies
// is on; it honours the public suffix list.
class CookieJar;
std::shared_ptr<CookieJar> sharedCookieJar();

// HTTPTransport is the platform transport: libcurl with one share handle
// (DNS and TLS sessions) and a pool of connection caches. Its settings are
// public so that a caller's customisation can change them before use.
class HTTPTransport : public RoundTripper {
 public:
  HTTPTransport();
  ~HTTPTransport() override;
  HTTPTransport(const HTTPTransport&) = delete;
  HTTPTransport& operator=(const HTTPTransport&) = delete;

  // An explicit proxy URL; when unset the environment's HTTP_PROXY,
  // HTTPS_PROXY and NO_PROXY (also in lower case) apply.
  std::optional<URL> Proxy;
  // Set when the proxy option did not parse: every request fails with it.
  Error ProxyErr;
  int MaxIdleConnsPerHost = 2;
  int MaxIdleConns = 100;
  time::Duration IdleConnTimeout{90 * time::Second};
  time::Duration TLSHandshakeTimeout{10 * time::Second};
  // How long to wait for a response's headers once the request is sent;
  // 0 for no limit.
  time::Duration ResponseHeaderTimeout;
  time::Duration ExpectContinueTimeout{time::Second};
  bool DisableKeepAlives = false;
  std::shared_ptr<TLSConfig> TLSClientConfig = std::make_shared<TLSConfig>();
  bool DisableCompression = false;
  // Makes the dialer of each new connection.
  std::function<Dialer(const Context& ctx)> DialContext;
  // Off: only HTTP/1.1 is negotiated.
  bool HTTP2 = true;
  // The cookie jar the exchanges store cookies in and send them from;
  // none for no cookies. Set before the first request.
  std::shared_ptr<CookieJar> Jar;

  Result<ResponsePtr> RoundTrip(Request& req) override;

  // The number of exchanges waiting in the pool with their connections.
  std::size_t IdleExchanges() const;

  class Impl;

 private:
  // Shared with the bodies of responses still being read.
  std::shared_ptr<Impl> impl_;
};

// Metrics counts responses by host, method and status code.
class Metrics {
 public:
  explicit Metrics(std::shared_ptr<prometheus::Family<prometheus::Counter>> status_code);
  // The counter family, for a registry.
  std::vector<std::shared_ptr<prometheus::Collectable>> Collectors() const;
  // The count of one label set.
  double Count(std::string_view host, std::string_view method, std::string_view code) const;
  void Inc(std::string_view host, std::string_view method, std::string_view code);

 private:
  std::shared_ptr<prometheus::Family<prometheus::Counter>> StatusCode;
};

// NewMetrics makes the counter family "<namespace>_http_status_code" with
// the labels host, method and code.
std::shared_ptr<Metrics> NewMetrics(std::string_view ns);

// The metrics every new transport counts into; set once at start-up (by
// the remote control server), before any transport is made.
extern std::shared_ptr<Metrics> sharedHTTPMetrics;

using RequestFilter = std::function<void(Request& req)>;

class Transport : public RoundTripper {
 public:
  Transport(std::unique_ptr<HTTPTransport> t, ConfigInfoPtr ci);

  Result<ResponsePtr> RoundTrip(Request& req) override;
  void SetRequestFilter(RequestFilter f) { filterRequest = std::move(f); }
  HTTPTransport& Platform() { return *transport_; }

 private:
  void reloadCertificates();

  std::unique_ptr<HTTPTransport> transport_;
  ConfigInfoPtr ci;
  DumpFlags dump;
  RequestFilter filterRequest;
  std::string userAgent;
  std::vector<std::shared_ptr<HTTPOption>> headers;
  std::shared_ptr<Metrics> metrics;
  std::mutex reloadMutex;
};

using Customise = std::function<void(HTTPTransport& t)>;

// NewTransportCustom builds a transport from the global options of ctx;
// customise, when given, sees the platform transport last.
std::shared_ptr<Transport> NewTransportCustom(const Context& ctx, const Customise& customise);
std::shared_ptr<Transport> NewTransport(const Context& ctx);
// NewClientCustom makes a client over NewTransportCustom.
ClientPtr NewClientCustom(const Context& ctx, const Customise& customise);
ClientPtr NewClient(const Context& ctx);

// cleanAuths masks the credentials in a dump: every "Authorization",
// "Proxy-Authorization", "X-Auth-Token", "Cookie" and "Set-Cookie" line
// (names in any letter case) keeps its name and at most four "X"; with mask_values, the values of
// access_token, refresh_token, client_secret and code in JSON or form
// bodies become "XXXX".
std::string cleanAuths(std::string_view dump, bool mask_values);

// checkServerTime warns once per host when the Date of a response differs
// from now by more than five minutes.
void checkServerTime(const Request& req, const Response& resp, time::Time now);
// Forgets the hosts compared (for tests).
void resetClockComparedHosts();

// The time before its end at which a client certificate is reloaded.
inline constexpr time::Duration certExpiryMargin{30 * time::Second};

}  // namespace ferrow::fs::fshttp
