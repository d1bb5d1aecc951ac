#include "testing/httpserver.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>

#include "base/platform/net.h"
#include "base/process/process.h"
#include "base/time/time.h"

namespace ferrow::testing {

int FreeLoopbackPort() {
  const platform::Socket s = platform::ListenLoopbackShared(0);
  if (s < 0) return 0;
  std::string ip;
  int port = 0;
  (void)platform::SocketAddress(s, false, ip, port);
  platform::CloseSocket(s);
  return port;
}

TestPKI::TestPKI() : dir_("ferrow-pki-") {
  const std::string pass = "pass:" + Password();
  {
    std::ofstream ext(Path("server.ext"));
    ext << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n";
  }
  // Authorities.
  Run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", Path("ca.key"), "-out", Path("ca.pem"),
       "-days", "2", "-subj", "/CN=ferrow test CA"});
  Run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", Path("other-ca.key"), "-out",
       Path("other-ca.pem"), "-days", "2", "-subj", "/CN=other CA"});
  // Server.
  Run({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", Path("server.key"), "-out", Path("server.csr"),
       "-subj", "/CN=127.0.0.1"});
  Run({"openssl", "x509", "-req", "-in", Path("server.csr"), "-CA", Path("ca.pem"), "-CAkey", Path("ca.key"),
       "-CAcreateserial", "-out", Path("server.pem"), "-days", "2", "-extfile", Path("server.ext")});
  // Client key in each form, and its certificate.
  Run({"openssl", "genrsa", "-traditional", "-out", Path("client-pkcs1.key"), "2048"});
  Run({"openssl", "pkcs8", "-topk8", "-nocrypt", "-in", Path("client-pkcs1.key"), "-out", Path("client-pkcs8.key")});
  Run({"openssl", "pkcs8", "-topk8", "-v2", "aes256", "-in", Path("client-pkcs1.key"), "-out",
       Path("client-pkcs8-enc.key"), "-passout", pass});
  Run({"openssl", "rsa", "-traditional", "-aes256", "-in", Path("client-pkcs1.key"), "-out", Path("client-dek.key"),
       "-passout", pass});
  MakeClientCert("client", 2);
  // EC pair.
  Run({"openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", Path("client-ec.key")});
  Run({"openssl", "req", "-new", "-key", Path("client-ec.key"), "-out", Path("client-ec.csr"), "-subj",
       "/CN=ec client"});
  Run({"openssl", "x509", "-req", "-in", Path("client-ec.csr"), "-CA", Path("ca.pem"), "-CAkey", Path("ca.key"),
       "-CAcreateserial", "-out", Path("client-ec.pem"), "-days", "2"});
}

TestPKI::~TestPKI() = default;

void TestPKI::MakeClientCert(std::string_view name, int days) {
  const std::string csr = Path(std::string(name) + ".csr");
  Run({"openssl", "req", "-new", "-key", Path("client-pkcs1.key"), "-out", csr, "-subj", "/CN=ferrow client"});
  std::vector<std::string> sign = {"openssl", "x509", "-req", "-in", csr, "-CA", Path("ca.pem"), "-CAkey",
                                   Path("ca.key"), "-CAcreateserial", "-out", Path(std::string(name) + ".pem")};
  if (days > 0) {
    sign.insert(sign.end(), {"-days", std::to_string(days)});
  } else {
    // Valid from a minute ago until a few seconds from now.
    auto stamp = [](std::time_t t) { return time::Time::Unix(t).UTC().Format("20060102150405Z"); };
    std::time_t now = std::time(nullptr);
    // openssl x509 -req has no start/end flags; the ca command has. Use it.
    const std::string cfg = Path("ca.cnf");
    {
      std::ofstream c(cfg);
      c << "[ca]\ndefault_ca=d\n[d]\ndatabase=" << Path("index.txt") << "\nnew_certs_dir=" << dir_.path().string()
        << "\nserial=" << Path("serial") << "\ndefault_md=sha256\npolicy=p\nunique_subject=no\n[p]\ncommonName=supplied\n";
      std::ofstream(Path("index.txt"), std::ios::app);
      std::ofstream(Path("serial")) << "1000\n";
    }
    Run({"openssl", "ca", "-batch", "-config", cfg, "-cert", Path("ca.pem"), "-keyfile", Path("ca.key"), "-in", csr,
         "-out", Path(std::string(name) + ".pem"), "-startdate", stamp(now - 60), "-enddate", stamp(now + 5),
         "-notext"});
    return;
  }
  Run(sign);
}

void TestPKI::Run(const std::vector<std::string>& args) {
  process::Command cmd;
  cmd.argv = args;
  auto out = process::Run(Context(), cmd);
  if (!out || !out->status.Success()) {
    ADD_FAILURE() << "openssl failed: " << args[1] << ": " << (out ? out->stderr_data : out.error().Message());
  }
}

TestServer::TestServer(const TestPKI* pki, bool require_client_cert) {
  if (!pki) {
    server_ = std::make_unique<httplib::Server>();
  } else {
    tls_ = true;
    const std::string cert = pki->Path("server.pem"), key = pki->Path("server.key"), ca = pki->Path("ca.pem");
    server_ = std::make_unique<httplib::SSLServer>([this, cert, key, ca, require_client_cert](SSL_CTX& ctx) {
      SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
      if (SSL_CTX_use_certificate_chain_file(&ctx, cert.c_str()) != 1) return false;
      if (SSL_CTX_use_PrivateKey_file(&ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) return false;
      if (require_client_cert) {
        SSL_CTX_load_verify_locations(&ctx, ca.c_str(), nullptr);
        SSL_CTX_set_verify(&ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
      }
      SSL_CTX_set_alpn_select_cb(
          &ctx,
          [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
             void* arg) {
            auto* self = static_cast<TestServer*>(arg);
            std::string offers;
            for (unsigned int i = 0; i < inlen;) {
              unsigned int n = in[i];
              if (!offers.empty()) offers += ",";
              offers.append(reinterpret_cast<const char*>(in + i + 1), n);
              i += n + 1;
            }
            {
              std::lock_guard lock(self->mu_);
              self->alpn_.push_back(offers);
            }
            static const unsigned char kHTTP11[] = "http/1.1";
            for (unsigned int i = 0; i < inlen;) {
              unsigned int n = in[i];
              if (n == 8 && std::memcmp(in + i + 1, kHTTP11, 8) == 0) {
                *out = in + i + 1;
                *outlen = 8;
                return SSL_TLSEXT_ERR_OK;
              }
              i += n + 1;
            }
            return SSL_TLSEXT_ERR_NOACK;
          },
          this);
      return true;
    });
  }
  server_->set_keep_alive_max_count(1000);
}

TestServer::~TestServer() { Stop(); }

void TestServer::Start() {
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) ADD_FAILURE() << "test server: cannot bind";
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void TestServer::Stop() {
  Release();
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

std::string TestServer::URL(std::string_view path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<std::string> TestServer::ALPNOffers() const {
  std::lock_guard lock(mu_);
  return alpn_;
}

void TestServer::WaitForRelease() {
  std::unique_lock lock(mu_);
  released_cv_.wait(lock, [&] { return released_; });
}

void TestServer::Release() {
  std::lock_guard lock(mu_);
  released_ = true;
  released_cv_.notify_all();
}

URLServer::URLServer() {
  server_.Http().Get(R"(.*)", [this](const httplib::Request& r, httplib::Response& w) {
    Answer a;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(r.path);
      auto it = answers_.find(r.path);
      if (it == answers_.end()) {
        w.status = 404;
        w.set_content("404 page not found\n", "text/plain");
        return;
      }
      a = it->second;
    }
    if (!a.location.empty()) {
      w.set_redirect(a.location, a.code);
      return;
    }
    for (const auto& [k, v] : a.headers) w.set_header(k, v);
    if (!a.chunked) {
      w.set_content(a.body, "application/octet-stream");
      return;
    }
    auto body = std::make_shared<std::string>(std::move(a.body));
    w.set_chunked_content_provider("application/octet-stream", [body](size_t offset, httplib::DataSink& sink) {
      if (offset < body->size()) {
        // 4 KiB at a time, so the body comes in several chunks.
        const std::size_t n = std::min<std::size_t>(4096, body->size() - offset);
        return sink.write(body->data() + offset, n);
      }
      sink.done();
      return true;
    });
  });
}

void URLServer::AddFile(std::string path, std::string body, HeaderList headers, bool chunked) {
  std::lock_guard lock(mu_);
  answers_[std::move(path)] = Answer{.body = std::move(body), .headers = std::move(headers), .chunked = chunked};
}

void URLServer::AddRedirect(std::string path, std::string location, int code) {
  std::lock_guard lock(mu_);
  answers_[std::move(path)] = Answer{.location = std::move(location), .code = code};
}

std::vector<std::string> URLServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

}  // namespace ferrow::testing
