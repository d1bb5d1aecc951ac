#include "lib/http/server/server.h"

#include <httplib.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <deque>
#include <map>
#include <thread>

#include "base/environ/environ.h"
#include "base/errors/new.h"
#include "base/platform/errno.h"
#include "base/platform/files.h"
#include "base/platform/net.h"
#include "base/platform/path.h"
#include "base/platform/peer.h"
#include "base/strconv/strconv.h"
#include "base/strfmt/strings.h"
#include "fs/log.h"
#include "lib/http/server/router.h"
#include "lib/http/server/auth.h"

namespace ferrow::lib::http::server {

const ContextKey<ConnInfo> connInfoKey;
const Error ErrMalformedBody = errors::Sentinel("malformed chunked encoding");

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

// A body the handler left unread is read past, and thrown away, when it
// ends within this many bytes, so that its connection can serve the next
// request; a longer one ends the connection.
constexpr int64_t kDrainBytes = 256 * 1024;
// A connection closed with a request body still coming is read from, and
// what comes thrown away, for at most this long after the response: a
// client still sending would otherwise see the connection reset before it
// read the response.
constexpr int kLingerMillis = 2000;
// The longest request line, and the longest head when the server sets no
// header limit.
constexpr std::size_t kMaxRequestLine = 8192;
// The pause before a listener tries again after a failed accept.
constexpr int kAcceptRetryMillis = 10;
constexpr std::size_t kMaxHead = 1 << 20;

bool SameHeaderName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Whether a header's comma-separated list holds the token, in any case.
bool HasToken(std::string_view list, std::string_view token) {
  for (std::string_view part : strfmt::Split(list, ",")) {
    if (SameHeaderName(strfmt::TrimSpace(part), token)) return true;
  }
  return false;
}

std::string JoinHostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

std::vector<std::string> PeerCommonNames(const SSL* ssl, bool& own);

// One accepted connection, plain or over TLS. Reads go through a buffer,
// so that a request head costs one receive; the socket's time-outs bound
// every wait. A handler on a task of its own may read the body while the
// connection's task writes the response: a TLS session takes one call at
// a time.
class ConnStream {
 public:
  ConnStream(platform::Socket fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}

  // Whether bytes are waiting without a read from the connection.
  bool Buffered() const { return pos_ < len_ || (ssl_ != nullptr && SSL_pending(ssl_) > 0); }

  // ReadSome gives up to size bytes: at least one, 0 at the end of the
  // stream, -1 when the connection failed or the wait timed out.
  ssize_t ReadSome(char* ptr, std::size_t size) {
    if (pos_ == len_) {
      if (size >= sizeof buf_) return fill(ptr, size);
      if (!refill()) return eof_ ? 0 : -1;
    }
    const std::size_t n = std::min(size, len_ - pos_);
    std::memcpy(ptr, buf_ + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  enum LineResult { kLine, kEnded, kFailed, kTooLong };
  // ReadLine reads one line without its end ("\n" or "\r\n"). kEnded: the
  // stream ended before the line's first byte.
  LineResult ReadLine(std::string& line, std::size_t max) {
    line.clear();
    for (;;) {
      if (pos_ == len_ && !refill()) return eof_ && line.empty() ? kEnded : kFailed;
      const char* start = buf_ + pos_;
      const auto* nl = static_cast<const char*>(std::memchr(start, '\n', len_ - pos_));
      const std::size_t take = nl != nullptr ? static_cast<std::size_t>(nl - start) : len_ - pos_;
      if (line.size() + take > max) return kTooLong;
      line.append(start, take);
      pos_ += take;
      if (nl != nullptr) {
        pos_++;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return kLine;
      }
    }
  }

  // WriteAll sends a, then b, whole (one write on a plain connection when
  // both fit); false when the connection failed.
  bool WriteAll(std::string_view a, std::string_view b = {}) {
    if (ssl_ != nullptr) return writeTLS(a) && writeTLS(b);
    while (!a.empty() || !b.empty()) {
      const int64_t n = a.empty() ? platform::Send(fd_, b.data(), b.size())
                                  : platform::SendTwo(fd_, a.data(), a.size(), b.data(), b.size());
      if (n <= 0) return false;
      const auto sent = static_cast<std::size_t>(n);
      const std::size_t fromA = std::min(sent, a.size());
      a.remove_prefix(fromA);
      b.remove_prefix(sent - fromA);
    }
    return true;
  }

  // The client's address, looked up once.
  const std::string& Remote() {
    if (remote_.empty()) {
      std::string ip;
      int port = 0;
      platform::SocketAddress(fd_, true, ip, port);
      remote_ = JoinHostPort(ip, port);
    }
    return remote_;
  }

 private:
  ssize_t fill(char* ptr, std::size_t size) {
    if (ssl_ != nullptr) {
      std::lock_guard lock(tlsMu_);
      const int n = SSL_read(ssl_, ptr, static_cast<int>(std::min<std::size_t>(size, INT_MAX)));
      if (n > 0) return n;
      const int err = SSL_get_error(ssl_, n);
      ERR_clear_error();
      return err == SSL_ERROR_ZERO_RETURN ? 0 : -1;
    }
    return static_cast<ssize_t>(platform::Recv(fd_, ptr, size));
  }
  bool refill() {
    const ssize_t n = fill(buf_, sizeof buf_);
    eof_ = n == 0;
    if (n <= 0) return false;
    pos_ = 0;
    len_ = static_cast<std::size_t>(n);
    return true;
  }
  bool writeTLS(std::string_view p) {
    std::lock_guard lock(tlsMu_);
    while (!p.empty()) {
      const int n = SSL_write(ssl_, p.data(), static_cast<int>(std::min<std::size_t>(p.size(), INT_MAX)));
      if (n <= 0) {
        ERR_clear_error();
        return false;
      }
      p.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  platform::Socket fd_;
  SSL* ssl_;
  std::mutex tlsMu_;
  std::string remote_;
  char buf_[4096];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  bool eof_ = false;
};

// The body of one request as it comes off the connection: as long as its
// "Content-Length" says, or in chunks. A client that waits to be told to
// send it ("Expect: 100-continue") is told at the first read, so that a
// request refused before its body is read never has it sent. What is left
// may be asked on another task while a handler reads.
class BodyReader final : public io::Reader {
 public:
  static constexpr int64_t kChunked = -1;
  BodyReader(ConnStream& s, int64_t length, bool expectsContinue)
      : s_(s), left_(length), chunked_(length == kChunked), expects_(expectsContinue && length != 0),
        done_(length == 0) {
    if (chunked_) left_ = 0;
  }

  io::IOResult Read(io::Bytes p) override {
    if (broken_) return {0, broken_};
    if (done_) return {0, io::ErrEOF};
    if (p.empty()) return {};
    if (expects_) {
      expects_ = false;
      if (!s_.WriteAll("HTTP/1.1 100 Continue\r\n\r\n")) return fail(errors::New("connection closed"));
    }
    if (chunked_ && left_ == 0 && !nextChunk()) return {0, broken_ ? broken_ : io::ErrEOF};
    const ssize_t n = s_.ReadSome(p.data(), static_cast<std::size_t>(std::min<int64_t>(
                                                 static_cast<int64_t>(p.size()), left_)));
    if (n <= 0) return fail(n == 0 ? io::ErrUnexpectedEOF : errors::New("reading the request body: %s",
                                                                        platform::ErrnoText(errno)));
    left_ -= n;
    if (left_ == 0 && !chunked_) done_ = true;
    return {static_cast<std::size_t>(n), nullptr};
  }

  // Whether the whole body has been read.
  bool Complete() const { return done_; }
  // Whether the client still waits to be told to send the body.
  bool Waiting() const { return expects_; }
  // Whether what is left may be passed over by Drain(n): a length of at
  // most n, or chunks, whose end is not known before they are read.
  bool MayDrain(int64_t n) const { return done_ || (!failed_ && (chunked_ || left_ <= n)); }
  bool Chunked() const { return chunked_; }

  // Drain reads the rest and drops it when it ends within max bytes;
  // whether the body has ended cleanly.
  bool Drain(int64_t max) {
    if (done_) return true;
    if (broken_ || expects_ || (!chunked_ && left_ > max)) return false;
    char buf[16384];
    int64_t dropped = 0;
    while (dropped <= max) {
      const io::IOResult got = Read(io::Bytes(buf, sizeof buf));
      dropped += static_cast<int64_t>(got.n);
      if (got.err) return done_ && !broken_;
    }
    return false;
  }

 private:
  io::IOResult fail(Error err) {
    failed_ = true;
    broken_ = std::move(err);
    return {0, broken_};
  }
  // nextChunk reads the end of the chunk before and the size of the next;
  // false at the last chunk (its trailer read) or on a malformed chunk.
  bool nextChunk() {
    std::string line;
    if (started_) {
      if (s_.ReadLine(line, 2) != ConnStream::kLine || !line.empty()) return !fail(malformed()).err;
    }
    started_ = true;
    if (s_.ReadLine(line, 1024) != ConnStream::kLine) return !fail(malformed()).err;
    const std::string_view size = strfmt::TrimSpace(std::string_view(line).substr(0, line.find(';')));
    if (size.empty() || size.size() > 15 || size.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos) {
      return !fail(malformed()).err;
    }
    left_ = std::stoll(std::string(size), nullptr, 16);
    if (left_ > 0) return true;
    // The trailer: header lines up to an empty one, dropped.
    for (int lines = 0;; lines++) {
      if (lines > 64 || s_.ReadLine(line, 8192) != ConnStream::kLine) return !fail(malformed()).err;
      if (line.empty()) break;
    }
    done_ = true;
    return false;
  }
  static Error malformed() { return ErrMalformedBody; }

  ConnStream& s_;
  std::atomic<int64_t> left_;  // of the body, or of the current chunk
  const bool chunked_;
  std::atomic<bool> expects_;
  std::atomic<bool> done_;
  std::atomic<bool> failed_ = false;
  bool started_ = false;
  Error broken_;
};

// The request line and headers of one request.
struct RequestHead {
  std::string method;
  std::string target;
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;

  const std::string* Find(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (SameHeaderName(n, name)) return &v;
    }
    return nullptr;
  }
};

// One request as the handlers see it.
class HttpRequest final : public Request {
 public:
  HttpRequest(RequestHead head, BodyReader& body, Context ctx, std::string remote)
      : head_(std::move(head)), body_(body), ctx_(std::move(ctx)), remote_(std::move(remote)) {}
  std::string Method() const override { return head_.method; }
  std::string URL() const override { return head_.target; }
  std::optional<std::string> Header(std::string_view name) const override {
    const std::string* v = head_.Find(name);
    if (v == nullptr) return std::nullopt;
    return *v;
  }
  io::Reader& Body() override { return body_; }
  Context Ctx() const override { return ctx_; }
  std::string RemoteAddr() const override { return remote_; }

 private:
  RequestHead head_;
  BodyReader& body_;
  Context ctx_;
  std::string remote_;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// The head of a response: its status line, then the headers in the order
// of their names (any case), those of one name as they were set.
std::string ResponseHead(int status, Headers headers) {
  const auto lower = [](std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  std::stable_sort(headers.begin(), headers.end(),
                   [&](const auto& a, const auto& b) { return lower(a.first) < lower(b.first); });
  std::string out = strfmt::Sprintf("HTTP/1.1 %d %s\r\n", status, StatusText(status));
  for (const auto& [name, value] : headers) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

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

  // Send waits for the handler to end or stream, then writes the response
  // to the connection and waits for the handler's end. keep gives the
  // connection's header once the handler has ended (its argument true) or
  // streams: whether the connection stays open. False when the connection
  // failed or the body came short of its length: the connection must close.
  static bool Send(const std::shared_ptr<Exchange>& ex, ConnStream& strm, bool head,
                   const std::function<std::pair<std::string, std::string>(bool ended)>& keep) {
    std::unique_lock lock(ex->mu_);
    ex->cv_.wait(lock, [&] { return ex->finished_ || ex->committed_; });
    const int status = ex->status_ == 0 ? 200 : ex->status_;
    std::optional<int64_t> length;
    Headers headers;
    headers.reserve(ex->headers_.size() + 3);
    bool ranges = false;
    for (const auto& [name, value] : ex->headers_) {
      if (SameHeaderName(name, "Content-Length")) {
        if (auto n = strconv::ParseInt(value); n && *n >= 0) length = *n;
        continue;
      }
      // A header that would end the head early is not sent.
      if (name.find_first_of("\r\n") != std::string::npos || value.find_first_of("\r\n") != std::string::npos) continue;
      ranges = ranges || SameHeaderName(name, "Accept-Ranges");
      headers.emplace_back(name, value);
    }
    if (head && !ranges) headers.emplace_back("Accept-Ranges", "bytes");
    const auto done = [&ex] {
      {
        std::lock_guard lock(ex->mu_);
        ex->gone_ = true;
        ex->cv_.notify_all();
      }
      ex->Join();
    };
    if (ex->finished_ && !ex->committed_) {
      lock.unlock();
      ex->Join();
      const std::string body = std::move(ex->buf_);
      const int64_t sent = head && length && body.empty() ? *length : static_cast<int64_t>(body.size());
      headers.emplace_back("Content-Length", std::to_string(sent));
      headers.push_back(keep(true));
      return strm.WriteAll(ResponseHead(status, std::move(headers)), head ? std::string_view() : body);
    }
    const bool ended = ex->finished_;
    lock.unlock();
    if (length) {
      headers.emplace_back("Content-Length", std::to_string(*length));
    } else {
      headers.emplace_back("Transfer-Encoding", "chunked");
    }
    headers.push_back(keep(ended));
    bool ok = strm.WriteAll(ResponseHead(status, std::move(headers)));
    int64_t left = length.value_or(-1);
    while (ok && !head && left != 0) {
      lock.lock();
      ex->cv_.wait(lock, [&] { return ex->finished_ || !ex->buf_.empty(); });
      std::string data;
      data.swap(ex->buf_);
      ex->cv_.notify_all();
      lock.unlock();
      if (data.empty()) {
        // The handler has ended: a length it announced and did not fill
        // leaves the response short.
        ok = !length && strm.WriteAll("0\r\n\r\n");
        break;
      }
      if (length) {
        if (static_cast<int64_t>(data.size()) > left) data.resize(static_cast<std::size_t>(left));
        left -= static_cast<int64_t>(data.size());
        ok = strm.WriteAll(data);
      } else {
        data.append("\r\n");
        ok = strm.WriteAll(strfmt::Sprintf("%x\r\n", data.size() - 2), data);
      }
    }
    done();
    return ok;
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

// The open connections of a server. Stopping ends the idle ones at once
// (the waker ends their waits for a next request, and their sockets are
// shut down); a busy one ends after its request, or when the server closes
// them all. A
// request begins by marking its connection busy and then looking whether
// the server stops, and a stop is marked before the connections are looked
// at, so that either the request sees the stop or the stop sees the
// request.
struct Connections {
  std::mutex mu;
  std::map<platform::Socket, Conn*> open;
  std::atomic<bool> stopping = false;
  platform::Waker stopped;  // woken by Stop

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
    stopped.Wake();
    for (const auto& [fd, c] : open) {
      if (!c->busy.load()) platform::ShutdownSocket(fd, true, false);
    }
  }
  // CloseAll ends every connection still open: what its task waits for
  // on it, a read or a write, fails at once.
  void CloseAll() {
    std::lock_guard lock(mu);
    for (const auto& [fd, c] : open) platform::ShutdownSocket(fd, true, true);
  }
};

namespace {

struct ConnSettings;
// How the server answers one request: the handler is started, on the
// connection's task or its own, and its exchange given back.
using Dispatch = std::function<std::shared_ptr<Exchange>(const std::shared_ptr<HttpRequest>&)>;

struct ConnSettings {
  Connections* conns = nullptr;
  const Context* requests = nullptr;  // every request's context derives from it
  Dispatch dispatch;
  int max_header = 0;  // <= 0: no limit of the server's own
  time_t read_sec = 10;
  time_t write_sec = 3600;
  time_t keep_alive_sec = 60;
};

// What a request leaves of its connection.
enum class After {
  kNext,    // the connection serves the next request
  kClose,   // the connection closes
  kLinger,  // the connection closes while the client may still send
};

// Refuse answers a request the server refuses before any handler, and
// closes the connection.
After Refuse(ConnStream& strm, int status, std::string_view text) {
  const std::string body = std::string(text);
  (void)strm.WriteAll(ResponseHead(status, {{"Connection", "close"},
                                            {"Content-Length", std::to_string(body.size())},
                                            {"Content-Type", "text/plain; charset=utf-8"}}),
                      body);
  return After::kLinger;
}

// The size of a head as the header limit counts it.
std::size_t HeadSize(const RequestHead& rq) {
  std::size_t size = rq.method.size() + rq.target.size() + rq.version.size() + 4;
  for (const auto& [name, value] : rq.headers) size += name.size() + value.size() + 4;
  return size;
}

bool Token(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

// ServeRequest reads one request off the connection, has it answered and
// writes the response.
After ServeRequest(ConnStream& strm, const ConnSettings& st, const Context& connCtx, const ConnInfo& info) {
  RequestHead rq;
  std::string line;
  ConnStream::LineResult got = strm.ReadLine(line, kMaxRequestLine);
  // Empty lines before a request are passed over.
  for (int i = 0; got == ConnStream::kLine && line.empty() && i < 8; i++) got = strm.ReadLine(line, kMaxRequestLine);
  if (got == ConnStream::kTooLong) return Refuse(strm, 414, "414 Request URI Too Long");
  if (got != ConnStream::kLine) return After::kClose;
  {
    const std::vector<std::string_view> parts = strfmt::Split(line, " ");
    if (parts.size() != 3 || !Token(parts[0]) || parts[1].empty() || (parts[2] != "HTTP/1.1" && parts[2] != "HTTP/1.0")) {
      return Refuse(strm, 400, "400 Bad Request");
    }
    rq.method = parts[0];
    rq.target = parts[1];
    rq.version = parts[2];
  }
  const std::size_t limit = st.max_header > 0 ? static_cast<std::size_t>(st.max_header) : kMaxHead;
  std::size_t read = 0;
  for (;;) {
    got = strm.ReadLine(line, limit - std::min(limit, read));
    if (got == ConnStream::kTooLong) return Refuse(strm, 431, "431 Request Header Fields Too Large");
    if (got != ConnStream::kLine) return After::kClose;
    if (line.empty()) break;
    read += line.size() + 2;
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos || !Token(std::string_view(line).substr(0, colon))) {
      return Refuse(strm, 400, "400 Bad Request");
    }
    std::string_view value = std::string_view(line).substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    rq.headers.emplace_back(line.substr(0, colon), std::string(value));
  }
  if (st.max_header > 0 && HeadSize(rq) > static_cast<std::size_t>(st.max_header)) {
    return Refuse(strm, 431, "431 Request Header Fields Too Large");
  }

  // The body's framing: chunks, a length, or none. A request naming both,
  // or a length twice with two values, is refused: a proxy in front might
  // read it the other way.
  int64_t length = 0;
  const std::string* te = rq.Find("Transfer-Encoding");
  bool lengthSeen = false;
  for (const auto& [name, value] : rq.headers) {
    if (!SameHeaderName(name, "Content-Length")) continue;
    std::optional<int64_t> n;
    if (!value.empty() && value.find_first_not_of("0123456789") == std::string::npos) {
      if (auto parsed = strconv::ParseInt(value)) n = *parsed;
    }
    if (!n || (lengthSeen && *n != length)) return Refuse(strm, 400, "400 Bad Request");
    length = *n;
    lengthSeen = true;
  }
  if (te != nullptr) {
    if (lengthSeen || !SameHeaderName(*te, "chunked")) return Refuse(strm, 400, "400 Bad Request");
    length = BodyReader::kChunked;
  }
  const std::string* expect = rq.Find("Expect");
  const std::string* connection = rq.Find("Connection");
  bool keepAlive = rq.version == "HTTP/1.1" ? !(connection != nullptr && HasToken(*connection, "close"))
                                            : connection != nullptr && HasToken(*connection, "keep-alive");
  BodyReader body(strm, length, expect != nullptr && SameHeaderName(*expect, "100-continue"));
  const bool head = rq.method == "HEAD";

  auto req = std::make_shared<HttpRequest>(std::move(rq), body, context::WithValue(connCtx, connInfoKey, info),
                                           strm.Remote());
  std::shared_ptr<Exchange> ex = st.dispatch(req);
  // The connection stays only when what is left of the body can be passed
  // over, and the answer says which. Once the handler is done with the body
  // its rest is passed over before the answer, so that chunks past the
  // bound (whose end is not known before they are read) close it; while
  // the handler still may read, a body of chunks not read to its end does.
  const auto keep = [&](bool ended) -> std::pair<std::string, std::string> {
    keepAlive = keepAlive && !st.conns->Stopping() && !body.Waiting() && body.MayDrain(kDrainBytes);
    if (keepAlive && !body.Complete()) keepAlive = ended ? body.Drain(kDrainBytes) : !body.Chunked();
    if (keepAlive) return {"Keep-Alive", strfmt::Sprintf("timeout=%d", st.keep_alive_sec)};
    return {"Connection", "close"};
  };
  const bool sent = Exchange::Send(ex, strm, head, keep);
  ex.reset();
  req.reset();
  if (body.Complete()) return sent && keepAlive ? After::kNext : After::kClose;
  if (!sent || !keepAlive || !body.Drain(kDrainBytes)) return After::kLinger;
  return After::kNext;
}

// Linger reads what the client still sends and drops it, until it stops,
// the connection fails, the time is up or the server stops.
void Linger(platform::Socket fd, const platform::Waker& stopped) {
  platform::ShutdownSocket(fd, false, true);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLingerMillis);
  char buf[16384];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !platform::WaitSocket(fd, false, left.count(), stopped)) return;
    if (platform::Recv(fd, buf, sizeof buf) <= 0) return;
  }
}

// An HTTP server object of the library, which binds and accepts; each
// accepted connection is served here: the requests are read, answered and
// written by this package, so that a body is read only as its handler
// reads it and a shutdown can close idle connections. Unix-domain sockets
// are served here too.
template <class Base>
class ConnServer final : public Base {
 public:
  using Base::Base;
  ConnSettings settings;

  // ServeConn serves one accepted connection until it ends, then closes it.
  void ServeConn(platform::Socket fd, SSL_CTX* tls) {
    platform::SetSocketTimeouts(fd, settings.read_sec, settings.write_sec);
    // A response goes out in several writes (head, body); without this the
    // last small one waits for the client's delayed acknowledgement.
    platform::SetNoDelay(fd);
    Conn conn;
    conn.fd = fd;
    if (!settings.conns->Add(conn)) {
      platform::CloseSocket(fd);
      return;
    }
    SSL* ssl = nullptr;
    ConnInfo info;
    // What tells who is at the other end: this end's address, or on a
    // Unix-domain socket the peer's user itself.
    std::string ip;
    int port = 0;
    if (platform::SocketAddress(fd, false, ip, port) && !ip.empty()) {
      info.local_addr = JoinHostPort(ip, port);
    } else {
      info.unix_peer = platform::UnixPeerOwner(fd);
    }
    if (tls != nullptr) {
      ssl = SSL_new(tls);
      SSL_set_fd(ssl, static_cast<int>(fd));
      if (SSL_accept(ssl) != 1) {
        ERR_clear_error();
        SSL_free(ssl);
        settings.conns->Remove(conn);
        platform::CloseSocket(fd);
        return;
      }
      info.tls = true;
      info.peer_common_names = PeerCommonNames(ssl, info.own_certificate);
    }
    ConnStream strm(fd, ssl);
    // The context this connection's requests derive from: one per
    // connection, so that the contexts every request makes are linked to
    // their connection's and the tasks of other connections never wait for
    // each other to link or unlink them.
    const Context connCtx = context::WithCancel(*settings.requests).first;
    After after = After::kClose;
    for (;;) {
      // Idle until the next request, the keep-alive time-out or a stop.
      if (!strm.Buffered() &&
          !platform::WaitSocket(fd, false, std::min<int64_t>(settings.keep_alive_sec, 86400) * 1000, settings.conns->stopped)) {
        break;
      }
      if (!settings.conns->Begin(conn)) break;
      after = ServeRequest(strm, settings, connCtx, info);
      settings.conns->End(conn);
      if (after != After::kNext || settings.conns->Stopping()) break;
    }
    if (ssl != nullptr) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    if (after == After::kLinger) Linger(fd, settings.conns->stopped);
    settings.conns->Remove(conn);
    platform::ShutdownSocket(fd, true, true);
    platform::CloseSocket(fd);
  }

 private:
  bool process_and_close_socket(socket_t sock) override {
    SSL_CTX* tls = nullptr;
    if constexpr (std::is_same_v<Base, httplib::SSLServer>) tls = this->ssl_context();
    ServeConn(static_cast<platform::Socket>(sock), tls);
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
  std::function<void(platform::Socket)> serveConn;
  std::unique_ptr<httplib::TaskQueue> pool;
  std::atomic<bool> accepting = false;
  const platform::Waker* stopped = nullptr;  // the server's stop

  // Accepts until the socket is shut down or the server stops (a listening
  // socket shut down goes on accepting on Windows), then waits for its
  // connections. A failed accept (the process out of file descriptors, a
  // connection reset while it waited) is waited out and tried again, as
  // the TCP listener does: only a stop ends the loop.
  bool AcceptUnix() {
    pool = std::make_unique<GrowingPool>(kMaxConnections);
    accepting = true;
    bool told = false;
    for (;;) {
      if (!platform::WaitSocket(unixFd, false, 86400 * 1000, *stopped)) {
        if (stopped->Woken()) break;
        continue;
      }
      const platform::Socket c = platform::AcceptUnix(unixFd);
      if (c < 0) {
        const int err = errno;
        if (unixStopping || stopped->Woken()) break;
        if (!std::exchange(told, true)) {
          fs::Logf(nullptr, "%s: accept failed, trying again: %s", addr, platform::ErrnoText(err));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kAcceptRetryMillis));
        continue;
      }
      told = false;
      pool->enqueue([this, c] { serveConn(c); });
    }
    pool->shutdown();
    return true;
  }
  void StopUnix() {
    unixStopping = true;
    platform::ShutdownSocket(unixFd, true, true);
  }
  std::atomic<bool> unixStopping = false;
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

// The shutdown time-out of servers not given one, in milliseconds: tests
// of the built program shorten it here.
constexpr std::string_view kTestShutdownTimeoutVariable = "FERROW_TEST_SHUTDOWN_TIMEOUT_MS";

Server::Server() : conns_(std::make_shared<Connections>()), shutdownTimeout_(10 * time::Second) {
  if (auto ms = environ::Lookup(kTestShutdownTimeoutVariable)) {
    if (auto n = strconv::ParseInt(*ms); n && *n >= 0) shutdownTimeout_ = time::Duration(*n * 1000000);
  }
}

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
  // An absolute path ("/run/x.sock", on Windows "C:\x\y.sock") names a
  // Unix-domain socket.
  if (addr.starts_with("unix://") || platform::IsAbsolutePath(addr)) {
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
  settings.max_header = cfg_.MaxHeaderBytes;
  settings.dispatch = [this](const std::shared_ptr<HttpRequest>& rq) {
    auto ex = std::make_shared<Exchange>();
    if (runsInline(rq->Method(), rq->URL())) {
      ex->RunHere([&] { mux_.ServeHTTP(*ex, *rq); });
    } else {
      ex->Run([this, ex = ex.get(), rq] { mux_.ServeHTTP(*ex, *rq); });
    }
    return ex;
  };
  settings.read_sec = static_cast<time_t>(
      std::max<int64_t>(1, std::min(cfg_.ServerReadTimeout.Nanoseconds(), 10 * second) / second));
  settings.write_sec = static_cast<time_t>(std::max<int64_t>(1, cfg_.ServerWriteTimeout.Nanoseconds() / second));
  if (use_tls) {
    auto tls = tlsConfig_;
    auto hs = std::make_unique<ConnServer<httplib::SSLServer>>([tls](SSL_CTX& ctx) { return !tls->Apply(&ctx); });
    hs->settings = settings;
    inst->serveConn = [h = hs.get()](platform::Socket fd) { h->ServeConn(fd, h->ssl_context()); };
    inst->httpServer = std::move(hs);
  } else {
    auto hs = std::make_unique<ConnServer<httplib::Server>>();
    hs->settings = settings;
    inst->serveConn = [h = hs.get()](platform::Socket fd) { h->ServeConn(fd, nullptr); };
    inst->httpServer = std::move(hs);
  }
  httplib::Server& hs = *inst->httpServer;
  if (!hs.is_valid()) return errors::New("listen tcp %s: TLS set-up failed", addr);
  hs.new_task_queue = [] { return new GrowingPool(kMaxConnections, kReadyConnections); };


  if (inst->unix) {
    auto fd = platform::ListenUnix(addr);
    if (!fd && fd.error() == EINVAL) return errors::New("listen unix %s: invalid socket path", addr);
    if (!fd) return errors::New("listen unix %s: %s", addr, platform::ErrnoText(fd.error()));
    inst->unixFd = *fd;
    inst->stopped = &conns_->stopped;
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
        // A handler may wait on a client that stopped reading: its
        // connection goes, so that the wait ends.
        conns_->CloseAll();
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

platform::PeerOwner PeerOwner(const Request& r) {
  const ConnInfo* info = r.Ctx().Value(connInfoKey);
  if (info == nullptr) return platform::PeerOwner::kOtherUser;
  if (info->unix_peer) return *info->unix_peer;
  auto peer = SplitHostPort(r.RemoteAddr());
  auto local = SplitHostPort(info->local_addr);
  if (!peer || !local) return platform::PeerOwner::kOtherUser;
  return platform::TCPPeerOwner(peer->first, peer->second, local->first, local->second);
}

std::vector<std::string> Server::URLs() const {
  std::vector<std::string> out;
  for (const auto& inst : instances_) {
    if (!inst->unix) out.push_back(inst->url);
  }
  return out;
}

}  // namespace ferrow::lib::http::server
