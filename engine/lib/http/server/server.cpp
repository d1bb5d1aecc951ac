#include "lib/http/server/server.h"

#include <httplib.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>


#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <deque>
#include <map>
#include <thread>

#include "base/errors/new.h"
#include "base/platform/errno.h"
#include "base/platform/files.h"
#include "base/platform/net.h"
#include "base/strconv/strconv.h"
#include "base/strfmt/strings.h"
#include "fs/log.h"
#include "lib/http/server/auth.h"

namespace ferrow::lib::http::server {

const ContextKey<ConnInfo> connInfoKey;

namespace {

// How many connections a listener serves at once: each holds one task for
// its whole keep-alive life. Connections beyond it wait for a free task.
constexpr std::size_t kMaxConnections = 1024;
// Tasks a listener has waiting for connections from the start.
constexpr std::size_t kReadyConnections = 64;
// How many handlers run at once in the process; beyond it requests wait
// for a free task.
constexpr std::size_t kMaxHandlers = 4096;
// A response body is held until this much is written or the handler
// flushes or ends; then it streams.
constexpr std::size_t kHoldBytes = 64 * 1024;
// At most this much streamed body waits for the connection.
constexpr std::size_t kQueueBytes = 256 * 1024;

// The library gives every body a "Content-Type" of its own when the
// handler set none; this placeholder holds the header's place and is cut
// from the response head as it is written.
constexpr std::string_view kNoContentType = "ferrow-no-content-type";
constexpr std::string_view kNoContentTypeLine = "Content-Type: ferrow-no-content-type\r\n";

// A task queue that grows with open connections up to a bound. It starts
// with `ready` tasks waiting, and when it must grow it doubles (at least 8
// tasks more): a task started while the connections already served keep
// every core busy takes long to start and to make its first allocations,
// so a burst of new connections should find tasks waiting rather than have
// the accepting thread start one for each.
class GrowingPool final : public httplib::TaskQueue {
 public:
  explicit GrowingPool(std::size_t max, std::size_t ready = 0) : max_(max) {
    std::lock_guard lock(mu_);
    for (std::size_t i = 0; i < std::min(ready, max_); i++) threads_.emplace_back([this] { work(); });
  }
  ~GrowingPool() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(fn));
    if (jobs_.size() > idle_ && threads_.size() < max_) {
      const std::size_t grow = std::min(max_ - threads_.size(), std::max<std::size_t>(threads_.size(), 8));
      for (std::size_t i = 0; i < grow; i++) threads_.emplace_back([this] { work(); });
    } else {
      cv_.notify_one();
    }
  }

  void shutdown() override {
    {
      std::lock_guard lock(mu_);
      if (stopping_ && threads_.empty()) return;
      stopping_ = true;
    }
    cv_.notify_all();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      threads.swap(threads_);
    }
    for (std::thread& t : threads) t.join();
  }

 private:
  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      idle_++;
      cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      idle_--;
      if (jobs_.empty()) return;
      std::function<void()> fn = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  const std::size_t max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// HoldResponseHead tells the connection the calling task serves that the
// response head about to be written is followed by a whole body, so that
// both go out in one write.
void HoldResponseHead();

bool SameHeaderName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string JoinHostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

// One request as the handlers see it.
class HttpRequest final : public Request {
 public:
  HttpRequest(const httplib::Request& req, Context ctx)
      : req_(req), ctx_(std::move(ctx)), body_(req.body) {}
  std::string Method() const override { return req_.method; }
  std::string URL() const override { return req_.target; }
  std::optional<std::string> Header(std::string_view name) const override {
    const std::string key(name);
    if (!req_.has_header(key)) return std::nullopt;
    return req_.get_header_value(key);
  }
  io::Reader& Body() override { return body_; }
  Context Ctx() const override { return ctx_; }
  std::string RemoteAddr() const override { return JoinHostPort(req_.remote_addr, req_.remote_port); }

 private:
  const httplib::Request& req_;
  Context ctx_;
  io::StringReader body_;
};

// The response of one request. The handler runs on a task of its own and
// writes here; the connection's task waits until the handler has either
// ended or started streaming, then sends the status, the headers and the
// body, pulling what the handler writes while it runs. A handler whose
// route allows it runs on the connection's task instead: its whole reply
// is held until it ends, then sent as it would have been streamed.
class Exchange final : public ResponseWriter {
 public:
  Exchange() { headers_.reserve(8); }
  void SetHeader(std::string_view name, std::string_view value) override {
    std::lock_guard lock(mu_);
    if (committed_) return;
    std::erase_if(headers_, [&](const auto& h) { return SameHeaderName(h.first, name); });
    headers_.emplace_back(std::string(name), std::string(value));
  }
  void WriteHeader(int status) override {
    std::lock_guard lock(mu_);
    if (status_ == 0) status_ = status;
  }
  io::IOResult Write(io::ConstBytes p) override {
    std::unique_lock lock(mu_);
    if (status_ == 0) status_ = 200;
    if (gone_) return {0, errors::New("connection closed")};
    if (!committed_) {
      buf_.append(p.data(), p.size());
      if (buf_.size() >= kHoldBytes) commitLocked();
      return {p.size(), nullptr};
    }
    if (!here_) cv_.wait(lock, [&] { return gone_ || buf_.size() < kQueueBytes; });
    if (gone_) return {0, errors::New("connection closed")};
    buf_.append(p.data(), p.size());
    cv_.notify_all();
    return {p.size(), nullptr};
  }
  Error Flush() override {
    std::lock_guard lock(mu_);
    if (status_ == 0) status_ = 200;
    commitLocked();
    return nullptr;
  }

  // Run runs the handler on a task of the handler pool: a thread made per
  // request would cost more than most handlers.
  void Run(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      running_ = true;
    }
    HandlerPool().enqueue([this, fn = std::move(fn)]() mutable {
      fn();
      fn = nullptr;
      std::lock_guard lock(mu_);
      finished_ = true;
      running_ = false;
      cv_.notify_all();
    });
  }
  // RunHere runs the handler on the calling task, holding its reply.
  void RunHere(const std::function<void()>& fn) {
    here_ = true;
    fn();
    std::lock_guard lock(mu_);
    finished_ = true;
  }
  // Join waits for the handler's end.
  void Join() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !running_; });
  }
  ~Exchange() override { Join(); }

  // Fill waits for the handler to end or stream, then sets up res.
  static void Fill(const std::shared_ptr<Exchange>& ex, const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(ex->mu_);
    ex->cv_.wait(lock, [&] { return ex->finished_ || ex->committed_; });
    res.status = ex->status_ == 0 ? 200 : ex->status_;
    std::optional<int64_t> length;
    std::string content_type;
    for (const auto& [name, value] : ex->headers_) {
      if (SameHeaderName(name, "Content-Length")) {
        if (auto n = strconv::ParseInt(value); n && *n >= 0) length = *n;
        continue;
      }
      if (SameHeaderName(name, "Content-Type")) content_type = value;
      res.headers.emplace(name, value);
    }
    if (content_type.empty()) content_type = kNoContentType;
    if (ex->finished_ && !ex->committed_) {
      lock.unlock();
      ex->Join();
      if (req.method == "HEAD" && length && *length > 0 && ex->buf_.empty()) {
        res.set_content_provider(static_cast<std::size_t>(*length), content_type,
                                 [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
      } else {
        if (content_type == kNoContentType) res.headers.emplace("Content-Type", content_type);
        res.body = std::move(ex->buf_);
        HoldResponseHead();
      }
      return;
    }
    const auto provide = [ex](std::size_t limit, httplib::DataSink& sink, bool chunked) {
      std::unique_lock lock(ex->mu_);
      ex->cv_.wait(lock, [&] { return ex->finished_ || ex->gone_ || !ex->buf_.empty(); });
      if (ex->buf_.empty()) {
        if (chunked && !ex->gone_) sink.done();
        return chunked && !ex->gone_;
      }
      std::string data;
      data.swap(ex->buf_);
      ex->cv_.notify_all();
      lock.unlock();
      if (data.size() > limit) data.resize(limit);
      if (!sink.write(data.data(), data.size())) {
        lock.lock();
        ex->gone_ = true;
        ex->cv_.notify_all();
        return false;
      }
      return true;
    };
    const auto release = [ex](bool) {
      {
        std::lock_guard lock(ex->mu_);
        ex->gone_ = true;
        ex->cv_.notify_all();
      }
      ex->Join();
    };
    if (length && *length == 0) {
      lock.unlock();
      release(true);
      return;
    }
    if (length) {
      res.set_content_provider(
          static_cast<std::size_t>(*length), content_type,
          [provide](std::size_t, std::size_t left, httplib::DataSink& sink) { return provide(left, sink, false); },
          release);
    } else {
      res.set_chunked_content_provider(
          content_type,
          [provide](std::size_t, httplib::DataSink& sink) { return provide(SIZE_MAX, sink, true); }, release);
    }
  }

 private:
  void commitLocked() {
    committed_ = true;
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> headers_;
  int status_ = 0;
  std::string buf_;
  bool committed_ = false;
  bool finished_ = false;
  bool gone_ = false;
  bool running_ = false;
  bool here_ = false;  // the handler runs on the connection's task

  // The tasks handlers run on, kept for the next request when idle; shared
  // by every server of the process and never stopped.
  static GrowingPool& HandlerPool() {
    static GrowingPool* pool = new GrowingPool(kMaxHandlers);
    return *pool;
  }
};

}  // namespace

// One open connection: idle (between requests) or busy. Its task marks it
// at each request without the list's lock.
struct Conn {
  platform::Socket fd = -1;
  std::atomic<bool> busy = false;
};

// The open connections of a server. Stopping closes the idle ones at once;
// a busy one ends after its request. A request begins by marking its
// connection busy and then looking whether the server stops, and a stop
// is marked before the connections are looked at, so that either the
// request sees the stop or the stop sees the request.
struct Connections {
  std::mutex mu;
  std::map<platform::Socket, Conn*> open;
  std::atomic<bool> stopping = false;

  bool Add(Conn& c) {
    std::lock_guard lock(mu);
    if (stopping) return false;
    open[c.fd] = &c;
    return true;
  }
  void Remove(const Conn& c) {
    std::lock_guard lock(mu);
    open.erase(c.fd);
  }
  bool Begin(Conn& c) {
    c.busy.store(true);
    if (!stopping.load()) return true;
    c.busy.store(false);
    return false;
  }
  void End(Conn& c) { c.busy.store(false); }
  bool Stopping() const { return stopping.load(); }
  void Stop() {
    std::lock_guard lock(mu);
    stopping.store(true);
    for (const auto& [fd, c] : open) {
      if (!c->busy.load()) platform::ShutdownSocket(fd, true, false);
    }
  }
};

namespace {

// The library's socket type (a SOCKET on Windows) as the platform's.
using Sock = ::socket_t;
platform::Socket P(Sock fd) { return static_cast<platform::Socket>(fd); }

bool WaitFd(Sock fd, bool write, time_t timeout_sec) { return platform::WaitSocket(P(fd), write, timeout_sec); }

// One accepted connection, plain or over TLS, as the library reads and
// writes it.
class ConnStream final : public httplib::Stream {
 public:
  ConnStream(Sock fd, SSL* ssl, time_t read_sec, time_t write_sec)
      : fd_(fd), ssl_(ssl), read_sec_(read_sec), write_sec_(write_sec) {}
  bool is_readable() const override {
    return Buffered() || WaitFd(fd_, false, read_sec_);
  }
  bool is_writable() const override { return WaitFd(fd_, true, write_sec_); }
  // The library reads the request head a byte at a time: plain reads go
  // through a buffer, so that a head costs one wait and one receive.
  ssize_t read(char* ptr, size_t size) override {
    if (pos_ < len_) {
      const std::size_t n = std::min(size, len_ - pos_);
      std::memcpy(ptr, buf_ + pos_, n);
      pos_ += n;
      return static_cast<ssize_t>(n);
    }
    if (ssl_ != nullptr) {
      if (!is_readable()) return -1;
      const int n = SSL_read(ssl_, ptr, static_cast<int>(std::min<size_t>(size, INT_MAX)));
      return n > 0 ? n : (SSL_get_error(ssl_, n) == SSL_ERROR_ZERO_RETURN ? 0 : -1);
    }
    // The socket's receive time-out bounds the wait: no poll first.
    const bool direct = size >= sizeof buf_;
    const auto n = static_cast<ssize_t>(platform::Recv(P(fd_), direct ? ptr : buf_, direct ? size : sizeof buf_));
    if (n <= 0 || direct) return n;
    pos_ = 0;
    len_ = static_cast<std::size_t>(n);
    return read(ptr, size);
  }
  // Whether bytes are waiting without a read from the connection.
  bool Buffered() const { return pos_ < len_ || (ssl_ != nullptr && SSL_pending(ssl_) > 0); }
  // Each response starts with its head, written in one piece.
  void ExpectHead() {
    head_ = true;
    hold_ = false;
  }
  // The head about to be written waits for the body, which follows at
  // once; a plain connection then sends both in one write.
  void HoldHead() { hold_ = ssl_ == nullptr; }
  // FlushHead sends a held head that no body followed.
  bool FlushHead() {
    if (held_.empty()) return true;
    std::string head;
    head.swap(held_);
    return writeAll(head.data(), head.size());
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (head_) {
      head_ = false;
      std::string head(ptr, size);
      const std::size_t at = head.find(kNoContentTypeLine);
      if (at != std::string::npos) head.erase(at, kNoContentTypeLine.size());
      if (hold_) {
        hold_ = false;
        held_ = std::move(head);
        return static_cast<ssize_t>(size);
      }
      if (at != std::string::npos) return writeAll(head.data(), head.size()) ? static_cast<ssize_t>(size) : -1;
    }
    if (!held_.empty()) return writeWithHead(ptr, size);
    return writeSome(ptr, size);
  }

 private:
  // Sends the held head and as much of p as goes with it; gives how much
  // of p went.
  ssize_t writeWithHead(const char* ptr, size_t size) {
    std::size_t headSent = 0;
    while (headSent < held_.size()) {
      const auto n = static_cast<ssize_t>(
          platform::SendTwo(P(fd_), held_.data() + headSent, held_.size() - headSent, ptr, size));
      if (n <= 0) {
        held_.clear();
        return -1;
      }
      headSent += static_cast<std::size_t>(n);
    }
    const std::size_t bodySent = headSent - held_.size();
    held_.clear();
    if (bodySent > 0) return static_cast<ssize_t>(bodySent);
    return writeSome(ptr, size);
  }

  bool writeAll(const char* ptr, size_t size) {
    while (size > 0) {
      const ssize_t n = writeSome(ptr, size);
      if (n <= 0) return false;
      ptr += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }
  ssize_t writeSome(const char* ptr, size_t size) {
    if (ssl_ != nullptr) {
      if (!is_writable()) return -1;
      const int n = SSL_write(ssl_, ptr, static_cast<int>(std::min<size_t>(size, INT_MAX)));
      return n > 0 ? n : -1;
    }
    // The socket's send time-out bounds the wait: no poll first.
    return static_cast<ssize_t>(platform::Send(P(fd_), ptr, size));
  }

 public:
  // The addresses of a connection do not change: looked up once.
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    if (!remoteKnown_) platform::SocketAddress(P(fd_), true, remoteIP_, remotePort_);
    remoteKnown_ = true;
    ip = remoteIP_;
    port = remotePort_;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    if (!localKnown_) platform::SocketAddress(P(fd_), false, localIP_, localPort_);
    localKnown_ = true;
    ip = localIP_;
    port = localPort_;
  }
  Sock socket() const override { return fd_; }

 private:
  Sock fd_;
  SSL* ssl_;
  time_t read_sec_;
  time_t write_sec_;
  bool head_ = false;
  bool hold_ = false;
  std::string held_;
  mutable bool remoteKnown_ = false, localKnown_ = false;
  mutable std::string remoteIP_, localIP_;
  mutable int remotePort_ = 0, localPort_ = 0;
  char buf_[4096];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

// The connection the calling task serves, while it serves one.
thread_local ConnStream* tServing = nullptr;
// The context that connection's requests derive from: one per connection,
// so that the contexts every request makes are linked to their
// connection's and the tasks of other connections never wait for each
// other to link or unlink them.
thread_local const Context* tConnCtx = nullptr;

void HoldResponseHead() {
  if (tServing != nullptr) tServing->HoldHead();
}

struct ConnSettings {
  Connections* conns = nullptr;
  const Context* requests = nullptr;  // every request's context derives from it
  time_t read_sec = 10;
  time_t write_sec = 3600;
  time_t keep_alive_sec = 60;
};

// An HTTP server object whose connections this package drives: the
// library parses and routes each request, the keep-alive loop is ours, so
// that a shutdown can close idle connections and Unix-domain sockets can
// be served too.
template <class Base>
class ConnServer final : public Base {
 public:
  using Base::Base;
  ConnSettings settings;

  // ServeConn serves one accepted connection until it ends, then closes it.
  void ServeConn(Sock fd, SSL_CTX* tls) {
    platform::SetSocketTimeouts(P(fd), settings.read_sec, settings.write_sec);
    // A response goes out in several writes (head, body); without this the
    // last small one waits for the client's delayed acknowledgement.
    platform::SetNoDelay(P(fd));
    Conn conn;
    conn.fd = P(fd);
    if (!settings.conns->Add(conn)) {
      platform::CloseSocket(P(fd));
      return;
    }
    SSL* ssl = nullptr;
    if (tls != nullptr) {
      ssl = SSL_new(tls);
      SSL_set_fd(ssl, static_cast<int>(fd));
      if (SSL_accept(ssl) != 1) {
        ERR_clear_error();
        SSL_free(ssl);
        settings.conns->Remove(conn);
        platform::CloseSocket(P(fd));
        return;
      }
    }
    ConnStream strm(fd, ssl, settings.read_sec, settings.write_sec);
    tServing = &strm;
    const Context connCtx = context::WithCancel(*settings.requests).first;
    tConnCtx = &connCtx;
    const auto setup = [ssl](httplib::Request& req) { req.ssl = ssl; };
    for (;;) {
      // Idle until the next request, the keep-alive time-out or a stop.
      if (!strm.Buffered() && !WaitFd(fd, false, settings.keep_alive_sec)) break;
      if (!settings.conns->Begin(conn)) break;
      bool closed = false;
      strm.ExpectHead();
      bool ok = this->process_request(strm, false, closed, setup);
      ok = strm.FlushHead() && ok;
      settings.conns->End(conn);
      if (!ok || closed || settings.conns->Stopping()) break;
    }
    tServing = nullptr;
    tConnCtx = nullptr;
    settings.conns->Remove(conn);
    if (ssl != nullptr) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    platform::ShutdownSocket(P(fd), true, true);
    platform::CloseSocket(P(fd));
  }

 private:
  bool process_and_close_socket(Sock sock) override {
    SSL_CTX* tls = nullptr;
    if constexpr (std::is_same_v<Base, httplib::SSLServer>) tls = this->ssl_context();
    ServeConn(sock, tls);
    return true;
  }
};

std::vector<std::string> PeerCommonNames(const SSL* ssl, bool& own) {
  std::vector<std::string> names;
  own = false;
  const auto add = [&](X509* cert) {
    char cn[256] = {0};
    const int n = X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
    names.emplace_back(n > 0 ? std::string(cn, static_cast<std::size_t>(n)) : std::string());
  };
  // On the server side the chain leaves out the client's own certificate.
  if (X509* cert = SSL_get1_peer_certificate(ssl)) {
    own = true;
    add(cert);
    X509_free(cert);
  }
  if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl)) {
    for (int i = 0; i < sk_X509_num(chain); i++) add(sk_X509_value(chain, i));
  }
  return names;
}

std::string OpenSSLError() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

}  // namespace

struct TLSConfig {
  std::string cert_pem;
  std::string key_pem;
  int min_version = TLS1_VERSION;
  std::vector<X509*> client_cas;

  TLSConfig() = default;
  TLSConfig(const TLSConfig&) = delete;
  TLSConfig& operator=(const TLSConfig&) = delete;
  ~TLSConfig() {
    for (X509* c : client_cas) X509_free(c);
  }

  // Apply sets up a server context; the error names what did not load.
  Error Apply(SSL_CTX* ctx) const {
    BIO* bio = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
    X509* leaf = PEM_read_bio_X509_AUX(bio, nullptr, nullptr, nullptr);
    if (leaf == nullptr) {
      BIO_free(bio);
      return errors::New("failed to find any PEM data in certificate input");
    }
    const int ok = SSL_CTX_use_certificate(ctx, leaf);
    X509_free(leaf);
    if (ok != 1) {
      BIO_free(bio);
      return errors::New("failed to load certificate: %s", OpenSSLError());
    }
    SSL_CTX_clear_chain_certs(ctx);
    while (X509* extra = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      if (SSL_CTX_add0_chain_cert(ctx, extra) != 1) {
        X509_free(extra);
        BIO_free(bio);
        return errors::New("failed to load certificate chain: %s", OpenSSLError());
      }
    }
    ERR_clear_error();
    BIO_free(bio);

    bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (key == nullptr) {
      ERR_clear_error();
      return errors::New("failed to find any PEM data in key input");
    }
    const int key_ok = SSL_CTX_use_PrivateKey(ctx, key);
    EVP_PKEY_free(key);
    if (key_ok != 1 || SSL_CTX_check_private_key(ctx) != 1) {
      return errors::New("private key does not match public key: %s", OpenSSLError());
    }
    SSL_CTX_set_min_proto_version(ctx, min_version);
    if (!client_cas.empty()) {
      X509_STORE* store = X509_STORE_new();
      STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
      for (X509* ca : client_cas) {
        X509_STORE_add_cert(store, ca);
        sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(ca)));
      }
      SSL_CTX_set_cert_store(ctx, store);
      SSL_CTX_set_client_CA_list(ctx, names);
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    return nullptr;
  }
};

struct Server::instance {
  std::string url;
  bool unix = false;
  std::string addr;  // as bound
  std::unique_ptr<httplib::Server> httpServer;
  std::thread task;
  std::atomic<bool> ended = false;
  // A Unix-domain socket is accepted here; each connection is served by
  // serveConn on a task of the pool.
  platform::Socket unixFd = -1;
  std::function<void(Sock)> serveConn;
  std::unique_ptr<httplib::TaskQueue> pool;
  std::atomic<bool> accepting = false;

  // Accepts until the socket is shut down, then waits for its connections.
  bool AcceptUnix() {
    pool = std::make_unique<GrowingPool>(kMaxConnections);
    accepting = true;
    for (;;) {
      const platform::Socket c = platform::AcceptUnix(unixFd);
      if (c < 0) break;
      pool->enqueue([this, c] { serveConn(static_cast<Sock>(c)); });
    }
    pool->shutdown();
    return true;
  }
  void StopUnix() {
    platform::ShutdownSocket(unixFd, true, true);
  }
};

Option WithConfig(const Config& cfg) {
  return [cfg](Server& s) { s.cfg_ = cfg; };
}
Option WithAuth(const AuthConfig& auth) {
  return [auth](Server& s) { s.auth_ = auth; };
}
Option WithTemplate(const TemplateConfig& tmpl) {
  return [tmpl](Server& s) { s.template_ = tmpl; };
}
Option WithShutdownTimeout(time::Duration d) {
  return [d](Server& s) { s.shutdownTimeout_ = d; };
}
Option WithAuthExempt(std::function<bool(std::string_view path)> exempt) {
  return [exempt = std::move(exempt)](Server& s) { s.authExempt_ = exempt; };
}

Server::Server() : conns_(std::make_shared<Connections>()), shutdownTimeout_(10 * time::Second) {}

Server::~Server() { (void)Shutdown(); }

Error Server::initTLS() {
  if (cfg_.TLSCert.empty() && cfg_.TLSKey.empty()) return nullptr;
  if (cfg_.TLSCert.empty() || cfg_.TLSKey.empty()) return errors::New("need both --cert and --key to use TLS");
  auto tls = std::make_shared<TLSConfig>();
  auto cert = platform::ReadFile(cfg_.TLSCert);
  if (!cert) return errors::New("open %s: %s", cfg_.TLSCert, platform::ErrnoText(cert.error()));
  auto key = platform::ReadFile(cfg_.TLSKey);
  if (!key) return errors::New("open %s: %s", cfg_.TLSKey, platform::ErrnoText(key.error()));
  tls->cert_pem = std::move(*cert);
  tls->key_pem = std::move(*key);
  static const std::pair<std::string_view, int> versions[] = {
      {"tls1.0", TLS1_VERSION}, {"tls1.1", TLS1_1_VERSION}, {"tls1.2", TLS1_2_VERSION}, {"tls1.3", TLS1_3_VERSION}};
  const auto v = std::ranges::find(versions, std::string_view(cfg_.MinTLSVersion), &std::pair<std::string_view, int>::first);
  if (v == std::end(versions)) {
    static const Error invalid = errors::Sentinel("invalid value for --min-tls-version");
    return errors::New("%w: %s", invalid, cfg_.MinTLSVersion);
  }
  tls->min_version = v->second;
  if (!cfg_.ClientCA.empty()) {
    auto pem = platform::ReadFile(cfg_.ClientCA);
    if (!pem) return errors::New("open %s: %s", cfg_.ClientCA, platform::ErrnoText(pem.error()));
    BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
    while (X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) tls->client_cas.push_back(ca);
    ERR_clear_error();
    BIO_free(bio);
    if (tls->client_cas.empty()) return errors::New("unable to parse client certificate authority");
  }
  // Load once here so that a bad file is reported now, not at the first
  // connection.
  SSL_CTX* probe = SSL_CTX_new(TLS_server_method());
  Error err = tls->Apply(probe);
  SSL_CTX_free(probe);
  if (err) return err;
  tlsConfig_ = std::move(tls);
  return nullptr;
}

void Server::initAuth() {
  usingAuth_ = false;
  const auto use = [this](Middleware auth) {
    usingAuth_ = true;
    if (!authExempt_) return mux_.Use(std::move(auth));
    mux_.Use([exempt = authExempt_, auth = std::move(auth)](Handler next) -> Handler {
      return [exempt, checked = auth(next), next](ResponseWriter& w, Request& r) {
        if (exempt(TargetPath(r.URL()))) return next(w, r);
        checked(w, r);
      };
    });
  };
  if (auth_.HtPasswd.empty() && auth_.BasicUser.empty()) {
    if (!auth_.UserFromHeader.empty()) {
      use(MiddlewareAuthGetUserFromHeader(auth_.UserFromHeader));
    } else if (tlsConfig_ && !tlsConfig_->client_cas.empty()) {
      use(MiddlewareAuthCertificateUser());
    }
  } else if (!auth_.HtPasswd.empty()) {
    use(MiddlewareAuthHtpasswd(auth_.HtPasswd, auth_.Realm));
  } else {
    use(MiddlewareAuthBasic(auth_.BasicUser, auth_.BasicPass, auth_.Realm, auth_.Salt));
  }
}

namespace {

// Splits "host:port", "[v6]:port" or ":port".
Result<std::pair<std::string, int>> SplitHostPort(std::string_view addr) {
  const std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return Unexpected(errors::New("address %s: missing port in address", addr));
  std::string host(addr.substr(0, colon));
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  int64_t port = 0;
  const std::string_view p = addr.substr(colon + 1);
  if (!p.empty()) {
    auto n = strconv::ParseInt(p);
    if (!n || *n < 0 || *n > 65535) return Unexpected(errors::New("address %s: invalid port", addr));
    port = *n;
  }
  return std::pair{host, static_cast<int>(port)};
}

}  // namespace

Error Server::listen(const std::string& address) {
  std::string addr = address;
  auto inst = std::make_unique<instance>();
  bool use_tls = false;
  std::string host;
  int port = 0;
  if (addr.starts_with("unix://") || addr.starts_with("/")) {
    if (addr.starts_with("unix://")) addr = addr.substr(7);
    inst->unix = true;
    use_tls = tlsConfig_ != nullptr;
  } else {
    if (addr.starts_with("tls://") || (cfg_.ListenAddr.size() == 1 && tlsConfig_)) {
      if (addr.starts_with("tls://")) addr = addr.substr(6);
      use_tls = true;
    } else if (addr.starts_with("http://")) {
      addr = addr.substr(7);
    }
    auto hp = SplitHostPort(addr);
    if (!hp) return hp.error();
    std::tie(host, port) = *hp;
    if (host.empty()) host = "0.0.0.0";
  }

  constexpr int64_t second = time::Second.Nanoseconds();
  ConnSettings settings;
  settings.conns = conns_.get();
  settings.requests = &requestBase_;
  settings.read_sec = static_cast<time_t>(
      std::max<int64_t>(1, std::min(cfg_.ServerReadTimeout.Nanoseconds(), 10 * second) / second));
  settings.write_sec = static_cast<time_t>(std::max<int64_t>(1, cfg_.ServerWriteTimeout.Nanoseconds() / second));
  if (use_tls) {
    auto tls = tlsConfig_;
    auto hs = std::make_unique<ConnServer<httplib::SSLServer>>([tls](SSL_CTX& ctx) { return !tls->Apply(&ctx); });
    hs->settings = settings;
    inst->serveConn = [h = hs.get()](Sock fd) { h->ServeConn(fd, h->ssl_context()); };
    inst->httpServer = std::move(hs);
  } else {
    auto hs = std::make_unique<ConnServer<httplib::Server>>();
    hs->settings = settings;
    inst->serveConn = [h = hs.get()](Sock fd) { h->ServeConn(fd, nullptr); };
    inst->httpServer = std::move(hs);
  }
  httplib::Server& hs = *inst->httpServer;
  if (!hs.is_valid()) return errors::New("listen tcp %s: TLS set-up failed", addr);
  hs.new_task_queue = [] { return new GrowingPool(kMaxConnections, kReadyConnections); };
  hs.set_read_timeout(settings.read_sec, 0);
  hs.set_write_timeout(settings.write_sec, 0);
  hs.set_keep_alive_timeout(settings.keep_alive_sec);

  const int max_header = cfg_.MaxHeaderBytes;
  hs.set_pre_routing_handler([max_header](const httplib::Request& req, httplib::Response& res) {
    // The library answers ranges itself unless they are cleared; the
    // handlers read the header.
    const_cast<httplib::Request&>(req).ranges.clear();
    // A request without a length or chunks has an empty body; the library
    // would wait for the connection to end and refuse it otherwise.
    if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) {
      const_cast<httplib::Request&>(req).headers.emplace("Content-Length", "0");
    }
    if (max_header <= 0) return httplib::Server::HandlerResponse::Unhandled;
    std::size_t size = req.method.size() + req.target.size() + req.version.size() + 4;
    for (const auto& [name, value] : req.headers) size += name.size() + value.size() + 4;
    // Less what the library adds of its own.
    size -= std::string_view("REMOTE_ADDR").size() + req.remote_addr.size() + 4;
    size -= std::string_view("REMOTE_PORT").size() + std::to_string(req.remote_port).size() + 4;
    size -= std::string_view("LOCAL_ADDR").size() + req.local_addr.size() + 4;
    size -= std::string_view("LOCAL_PORT").size() + std::to_string(req.local_port).size() + 4;
    if (size > static_cast<std::size_t>(max_header)) {
      res.status = 431;
      res.set_content("431 Request Header Fields Too Large", "text/plain; charset=utf-8");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  const auto route = [this](const httplib::Request& req, httplib::Response& res) {
    ConnInfo info;
    if (req.ssl != nullptr) {
      info.tls = true;
      info.peer_common_names = PeerCommonNames(req.ssl, info.own_certificate);
    }
    auto ex = std::make_shared<Exchange>();
    const Context& base = tConnCtx != nullptr ? *tConnCtx : requestBase_;
    auto rq = std::make_shared<HttpRequest>(req, context::WithValue(base, connInfoKey, std::move(info)));
    if (runsInline(req.method, req.target)) {
      ex->RunHere([&] { mux_.ServeHTTP(*ex, *rq); });
    } else {
      ex->Run([this, ex = ex.get(), rq] { mux_.ServeHTTP(*ex, *rq); });
    }
    Exchange::Fill(ex, req, res);
  };
  const std::string any = ".*";
  hs.Get(any, route);
  hs.Post(any, route);
  hs.Put(any, route);
  hs.Patch(any, route);
  hs.Delete(any, route);
  hs.Options(any, route);

  if (inst->unix) {
    auto fd = platform::ListenUnix(addr);
    if (!fd && fd.error() == EINVAL) return errors::New("listen unix %s: invalid socket path", addr);
    if (!fd) return errors::New("listen unix %s: %s", addr, platform::ErrnoText(fd.error()));
    inst->unixFd = *fd;
    inst->addr = addr;
    inst->url = addr;
    instances_.push_back(std::move(inst));
    return nullptr;
  }
  int bound = port;
  if (port == 0) {
    bound = hs.bind_to_any_port(host);
    if (bound < 0) return errors::New("listen tcp %s: cannot bind", addr);
  } else if (!hs.bind_to_port(host, port)) {
    return errors::New("listen tcp %s: cannot bind", addr);
  }
  inst->addr = JoinHostPort(host, bound);
  inst->url = strfmt::Sprintf("%s://%s%s/", use_tls ? "https" : "http", inst->addr, cfg_.BaseURL);
  instances_.push_back(std::move(inst));
  return nullptr;
}

bool Server::runsInline(std::string_view method, std::string_view target) const {
  if (cfg_.BaseURL.empty()) return mux_.RunsInline(method, target);
  std::optional<std::string> rest = StripPrefix(target, cfg_.BaseURL);
  return rest && mux_.RunsInline(method, *rest);
}

Result<std::unique_ptr<Server>> NewServer(const Context& ctx, std::vector<Option> opts) {
  std::unique_ptr<Server> s(new Server());
  s->base_ = ctx;
  for (const Option& o : opts) o(*s);
  auto [requests, cancel] = context::WithCancel(ctx);
  s->requestBase_ = requests;
  s->cancelRequests_ = cancel;

  s->mux_.SetMethodNotAllowed([](ResponseWriter& w, Request&) { Reply(w, 405, StatusText(405)); });
  s->mux_.SetNotFound([](ResponseWriter& w, Request&) { Reply(w, 404, StatusText(404)); });

  std::string_view base = s->cfg_.BaseURL;
  while (base.starts_with('/')) base.remove_prefix(1);
  while (base.ends_with('/')) base.remove_suffix(1);
  s->cfg_.BaseURL = base.empty() ? std::string() : "/" + std::string(base);
  if (!s->cfg_.BaseURL.empty()) s->mux_.Use(MiddlewareStripPrefix(s->cfg_.BaseURL));

  if (s->template_) {
    auto tmpl = GetTemplate(s->template_->Path);
    if (!tmpl) return Unexpected(errors::New("failed to get template: %w", tmpl.error()));
    s->htmlTemplate_ = std::move(*tmpl);
  }

  if (Error err = s->initTLS()) return Unexpected(err);

  // An address asking for TLS with nothing to serve it with would be
  // opened in plain text and advertised as https.
  for (const std::string& addr : s->cfg_.ListenAddr) {
    if (addr.starts_with("tls://") && !s->tlsConfig_) {
      return Unexpected(errors::New("%q: tls:// needs --cert and --key", addr));
    }
  }

  s->mux_.Use(MiddlewareCORS(s->cfg_.AllowOrigin));
  s->initAuth();

  for (const std::string& addr : s->cfg_.ListenAddr) {
    if (Error err = s->listen(addr)) return Unexpected(err);
  }

  if (!s->auth_.UserFromHeader.empty() && s->usingAuth_ && s->auth_.HtPasswd.empty() && s->auth_.BasicUser.empty()) {
    for (const auto& inst : s->instances_) {
      if (inst->unix) continue;
      const std::string host = inst->addr.substr(0, inst->addr.rfind(':'));
      if (host != "127.0.0.1" && host != "[::1]" && !host.starts_with("127.")) {
        fs::Logf(nullptr, "--user-from-header %q trusts every client that can reach %s", s->auth_.UserFromHeader,
                 inst->addr);
      }
    }
  }
  return s;
}

void Server::Serve() {
  {
    std::lock_guard lock(tasksMu_);
    if (served_ || shutDown_) return;
    served_ = true;
    running_ += static_cast<int>(instances_.size());
  }
  for (auto& inst : instances_) {
    instance* i = inst.get();
    i->task = std::thread([this, i] {
      const bool ok = i->unix ? i->AcceptUnix() : i->httpServer->listen_after_bind();
      bool stopping = false;
      {
        std::lock_guard lock(tasksMu_);
        stopping = shutDown_;
      }
      if (!ok && !stopping) fs::Logf(nullptr, "%s: unexpected error: %s", i->addr, "listener failed");
      i->ended = true;
      taskDone();
    });
    // Until the listener runs, stopping it would not reach it.
    while (!(i->unix ? i->accepting.load() : i->httpServer->is_running()) && !i->ended) std::this_thread::yield();
  }
  std::lock_guard lock(mu_);
  atexitHandle_ = atexit::Register([this] { (void)Shutdown(); });
}

void Server::taskDone() {
  std::lock_guard lock(tasksMu_);
  running_--;
  tasksCv_.notify_all();
}

Error Server::Shutdown() {
  {
    std::lock_guard lock(mu_);
    if (atexitHandle_) {
      atexit::Unregister(atexitHandle_);
      atexitHandle_.reset();
    }
  }
  {
    std::lock_guard lock(tasksMu_);
    if (shutDown_) return nullptr;
    shutDown_ = true;
  }
  for (auto& inst : instances_) {
    if (inst->unix) {
      inst->StopUnix();
    } else {
      inst->httpServer->stop();
    }
  }
  conns_->Stop();
  if (served_) {
    auto expired = std::make_shared<std::atomic<bool>>(false);
    const time::TimerId timer = base_.Clock().AfterFunc(shutdownTimeout_, [this, expired] {
      std::lock_guard lock(tasksMu_);
      *expired = true;
      tasksCv_.notify_all();
    });
    {
      std::unique_lock lock(tasksMu_);
      tasksCv_.wait(lock, [&] { return running_ == 0 || *expired; });
      if (running_ > 0) {
        lock.unlock();
        fs::Logf(nullptr, "error shutting down server: %s", context::DeadlineExceeded);
        cancelRequests_();
        lock.lock();
        tasksCv_.wait(lock, [&] { return running_ == 0; });
      }
    }
    base_.Clock().StopTimer(timer);
  }
  cancelRequests_();
  for (auto& inst : instances_) {
    if (inst->task.joinable()) inst->task.join();
    if (inst->unix) {
      platform::CloseSocket(inst->unixFd);
      platform::Unlink(inst->addr);
    }
  }
  return nullptr;
}

std::vector<std::string> Server::URLs() const {
  std::vector<std::string> out;
  for (const auto& inst : instances_) {
    if (!inst->unix) out.push_back(inst->url);
  }
  return out;
}

}  // namespace ferrow::lib::http::server
