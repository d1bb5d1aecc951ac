#include "testing/httpserver.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>

#include "base/platform/net.h"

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

// The PKI's keys and certificates, made over the OpenSSL library, so that
// no `openssl` program is needed where the tests run.
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

std::string PEM(const std::function<int(BIO*)>& write) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (write(bio.get()) != 1) {
    ADD_FAILURE() << "test PKI: cannot write a PEM block";
    return "";
  }
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// A subject in the command-line form "/CN=name/O=organisation".
std::unique_ptr<X509_NAME, decltype(&X509_NAME_free)> Name(std::string_view subject) {
  std::unique_ptr<X509_NAME, decltype(&X509_NAME_free)> name(X509_NAME_new(), &X509_NAME_free);
  std::size_t at = 0;
  while (at < subject.size()) {
    std::size_t end = subject.find('/', at + 1);
    if (end == std::string_view::npos) end = subject.size();
    const std::string_view part = subject.substr(at + 1, end - at - 1);
    const std::size_t eq = part.find('=');
    const std::string field(part.substr(0, eq)), value(part.substr(eq + 1));
    X509_NAME_add_entry_by_txt(name.get(), field.c_str(), MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0);
    at = end;
  }
  return name;
}

// A certificate of key for subject, valid from..to, with extensions (in
// the configuration file's form), signed by issuer_key as issuer; a
// self-signed one when issuer is null.
Cert MakeCert(EVP_PKEY* key, std::string_view subject, std::time_t from, std::time_t to,
              const std::vector<std::pair<int, std::string>>& extensions, X509* issuer, EVP_PKEY* issuer_key) {
  static std::atomic<std::uint64_t> serial{static_cast<std::uint64_t>(std::time(nullptr)) << 16};
  Cert cert(X509_new(), &X509_free);
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), ++serial);
  ASN1_TIME_set(X509_getm_notBefore(cert.get()), from);
  ASN1_TIME_set(X509_getm_notAfter(cert.get()), to);
  X509_set_subject_name(cert.get(), Name(subject).get());
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : X509_get_subject_name(cert.get()));
  X509_set_pubkey(cert.get(), key);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
  for (const auto& [nid, value] : extensions) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
    if (!ext) {
      ADD_FAILURE() << "test PKI: extension " << OBJ_nid2sn(nid) << "=" << value;
      continue;
    }
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) == 0) {
    ADD_FAILURE() << "test PKI: cannot sign " << subject;
  }
  return cert;
}

constexpr std::time_t kDay = 24 * 60 * 60;

// An authority's certificate, valid for two days.
Cert MakeCA(EVP_PKEY* key, std::string_view subject) {
  const std::time_t now = std::time(nullptr);
  return MakeCert(key, subject, now, now + 2 * kDay,
                  {{NID_basic_constraints, "critical,CA:TRUE"},
                   {NID_key_usage, "critical,keyCertSign,cRLSign"},
                   {NID_subject_key_identifier, "hash"}},
                  nullptr, nullptr);
}

}  // namespace

struct TestPKI::Keys {
  Key ca_key{EVP_RSA_gen(2048), &EVP_PKEY_free};
  Cert ca{nullptr, &X509_free};
  Key client_key{EVP_RSA_gen(2048), &EVP_PKEY_free};
};

TestPKI::TestPKI() : dir_("ferrow-pki-"), keys_(std::make_unique<Keys>()) {
  const std::string pass = Password();
  const int pass_len = static_cast<int>(pass.size());
  // Authorities.
  keys_->ca = MakeCA(keys_->ca_key.get(), "/CN=ferrow test CA");
  Write("ca.pem", PEM([&](BIO* b) { return PEM_write_bio_X509(b, keys_->ca.get()); }));
  Write("ca.key", PEM([&](BIO* b) { return PEM_write_bio_PrivateKey(b, keys_->ca_key.get(), nullptr, nullptr, 0, nullptr, nullptr); }));
  Key other_key(EVP_RSA_gen(2048), &EVP_PKEY_free);
  Cert other = MakeCA(other_key.get(), "/CN=other CA");
  Write("other-ca.pem", PEM([&](BIO* b) { return PEM_write_bio_X509(b, other.get()); }));
  // Server.
  Key server_key(EVP_RSA_gen(2048), &EVP_PKEY_free);
  const std::time_t now = std::time(nullptr);
  Cert server = MakeCert(server_key.get(), "/CN=127.0.0.1", now, now + 2 * kDay,
                         {{NID_subject_alt_name, "IP:127.0.0.1"},
                          {NID_basic_constraints, "CA:FALSE"},
                          {NID_authority_key_identifier, "keyid"}},
                         keys_->ca.get(), keys_->ca_key.get());
  // The whole chain, the CA after the server's own: a TLS client that
  // builds the chain from what the peer sends (Windows' Schannel) needs it.
  Write("server.pem", PEM([&](BIO* b) {
          return PEM_write_bio_X509(b, server.get()) == 1 && PEM_write_bio_X509(b, keys_->ca.get()) == 1;
        }));
  Write("server.key", PEM([&](BIO* b) { return PEM_write_bio_PrivateKey(b, server_key.get(), nullptr, nullptr, 0, nullptr, nullptr); }));
  // Client key in each form, and its certificate.
  EVP_PKEY* client = keys_->client_key.get();
  Write("client-pkcs1.key", PEM([&](BIO* b) {
          return PEM_write_bio_PrivateKey_traditional(b, client, nullptr, nullptr, 0, nullptr, nullptr);
        }));
  Write("client-pkcs8.key",
        PEM([&](BIO* b) { return PEM_write_bio_PrivateKey(b, client, nullptr, nullptr, 0, nullptr, nullptr); }));
  Write("client-pkcs8-enc.key", PEM([&](BIO* b) {
          return PEM_write_bio_PKCS8PrivateKey(b, client, EVP_aes_256_cbc(), pass.c_str(), pass_len, nullptr, nullptr);
        }));
  Write("client-dek.key", PEM([&](BIO* b) {
          return PEM_write_bio_PrivateKey_traditional(b, client, EVP_aes_256_cbc(),
                                                      reinterpret_cast<const unsigned char*>(pass.c_str()), pass_len,
                                                      nullptr, nullptr);
        }));
  MakeClientCert("client", 2);
  // EC pair.
  Key ec_key(EVP_EC_gen("prime256v1"), &EVP_PKEY_free);
  Cert ec = MakeCert(ec_key.get(), "/CN=ec client", now, now + 2 * kDay, {{NID_authority_key_identifier, "keyid"}},
                     keys_->ca.get(), keys_->ca_key.get());
  Write("client-ec.pem", PEM([&](BIO* b) { return PEM_write_bio_X509(b, ec.get()); }));
  Write("client-ec.key", PEM([&](BIO* b) {
          return PEM_write_bio_PrivateKey_traditional(b, ec_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
        }));
}

TestPKI::~TestPKI() = default;

void TestPKI::MakeClientCert(std::string_view name, int days, std::string_view subject) {
  const std::time_t now = std::time(nullptr);
  // days 0: valid from a minute ago until a few seconds from now.
  const std::time_t from = days > 0 ? now : now - 60, to = days > 0 ? now + days * kDay : now + 5;
  Cert cert = MakeCert(keys_->client_key.get(), subject, from, to, {{NID_authority_key_identifier, "keyid"}},
                       keys_->ca.get(), keys_->ca_key.get());
  Write(std::string(name) + ".pem", PEM([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()); }));
}

void TestPKI::Write(std::string_view name, const std::string& pem) {
  std::ofstream out(dir_.path() / std::string(name), std::ios::binary | std::ios::trunc);
  out << pem;
  if (!out.flush()) ADD_FAILURE() << "test PKI: cannot write " << Path(name);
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
