// An HTTP or HTTPS server on 127.0.0.1 for tests, with a certificate
// authority, server and client certificates and keys of every kind made by
// the OpenSSL library when the test runs.
//
//   testing::TestPKI pki;                        // in a temporary folder
//   testing::TestServer srv(&pki);               // HTTPS; nullptr for HTTP
//   srv.Http().Get("/x", [](const httplib::Request&, httplib::Response& r) { r.set_content("hi", "text/plain"); });
//   srv.Start();
//   ... srv.URL("/x") ...
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/tempdir.h"

namespace ferrow::testing {

// FreeLoopbackPort gives a port of 127.0.0.1 that nothing listened on a
// moment ago, for a server the code under test starts itself.
int FreeLoopbackPort();

// TestPKI makes, in a fresh temporary folder: a CA ("ca.pem", "ca.key"), a server
// certificate for 127.0.0.1 ("server.pem" with the CA after it, the whole
// chain; "server.key"), a client
// certificate ("client.pem") and the client key in several forms:
// "client-pkcs1.key", "client-pkcs8.key", "client-pkcs8-enc.key" and
// "client-dek.key" (both encrypted with Password()), and an EC client pair
// ("client-ec.pem", "client-ec.key"). A second CA ("other-ca.pem") signs
// nothing here.
class TestPKI {
 public:
  TestPKI();
  ~TestPKI();
  TestPKI(const TestPKI&) = delete;
  TestPKI& operator=(const TestPKI&) = delete;

  std::string Path(std::string_view name) const { return dir_ / name; }
  static std::string Password() { return "key-pass"; }
  // Makes a client certificate "NAME.pem" for the RSA client key, signed
  // by the CA, valid for days (0: ends within a few seconds of now), with
  // subject in the form "/CN=name/O=organisation".
  void MakeClientCert(std::string_view name, int days, std::string_view subject = "/CN=ferrow client");

 private:
  struct Keys;
  void Write(std::string_view name, const std::string& pem);
  TempDir dir_;
  std::unique_ptr<Keys> keys_;
};

class TestServer {
 public:
  // An HTTPS server when pki is given, else HTTP; require_client_cert
  // demands a client certificate signed by the pki's CA.
  explicit TestServer(const TestPKI* pki = nullptr, bool require_client_cert = false);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  httplib::Server& Http() { return *server_; }
  // Start listens on a free port of 127.0.0.1 and serves on a thread.
  void Start();
  void Stop();
  int Port() const { return port_; }
  // "http://127.0.0.1:PORT" + path (https for TLS).
  std::string URL(std::string_view path = "") const;

  // The ALPN protocol lists the clients offered, one text per TLS
  // handshake, protocols joined by ",".
  std::vector<std::string> ALPNOffers() const;

  // Stall routes wait in their handler until Release (or Stop).
  void WaitForRelease();
  void Release();

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  bool tls_ = false;
  mutable std::mutex mu_;
  std::condition_variable released_cv_;
  bool released_ = false;
  std::vector<std::string> alpn_;
};

// URLServer serves fixed answers over plain HTTP on 127.0.0.1, for tests
// that download URLs: files with their own headers (a Last-Modified in any
// form, a Content-Disposition), files sent without a length, redirects;
// every other path answers 404 Not Found.
//
//   testing::URLServer srv;
//   srv.AddFile("/dir/", "data", {{"Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT"}});
//   srv.AddRedirect("/old", "/dir/");
//   srv.Start();
//   ... srv.URL("/old") ...
class URLServer {
 public:
  using HeaderList = std::vector<std::pair<std::string, std::string>>;
  URLServer();

  // AddFile answers GET path with body and headers; chunked sends it
  // without a length.
  void AddFile(std::string path, std::string body, HeaderList headers = {}, bool chunked = false);
  // AddRedirect answers GET path with a redirect to location (a path of
  // this server or a whole URL).
  void AddRedirect(std::string path, std::string location, int code = 302);
  void Start() { server_.Start(); }
  std::string URL(std::string_view path = "") const { return server_.URL(path); }
  // The paths asked for, in order.
  std::vector<std::string> Requests() const;

 private:
  struct Answer {
    std::string body;
    HeaderList headers;
    bool chunked = false;
    std::string location;
    int code = 200;
  };
  TestServer server_;
  mutable std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::vector<std::string> requests_;
};

}  // namespace ferrow::testing
