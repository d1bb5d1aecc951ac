// The platform transport over libcurl.
//
// Each exchange runs on the caller's thread through a multi handle of its
// own, so the response body streams: the caller's reads drive the transfer,
// and the transfer pauses while a read's worth of data waits unread. Idle
// multi handles go back to a pool, keeping their connections for the next
// exchange; one share handle per transport shares DNS answers and TLS
// sessions between them.
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <utility>
#include <vector>

#include "base/environ/environ.h"
#include "base/errors/syscall.h"
#include "base/platform/dynlib.h"
#include "base/platform/net.h"
#include "base/strfmt/format.h"
#include "fs/accounting/accounting.h"
#include "fs/fshttp/transport.h"
#include "fs/log.h"

namespace ferrow::fs::fshttp {

const Error ErrIdleTimeout = errors::Sentinel("i/o timeout");
const Error ErrResponseHeaderTimeout = errors::Sentinel("timeout awaiting response headers");

namespace {

constexpr std::size_t kBodyBuffer = 1 << 20;  // unread bytes at which the transfer pauses
constexpr time::Duration kPollInterval = 100 * time::Millisecond;

// The libcurl entry points the transport uses. libcurl and what it pulls
// in (TLS, name services, ...) cost a measurable part of every start, so
// the library is loaded on the first request instead of by the loader;
// curl's headers give only types and constants.
struct CurlAPI {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_reset) easy_reset;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_pause) easy_pause;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_strerror) multi_strerror;
  decltype(&::curl_share_init) share_init;
  decltype(&::curl_share_setopt) share_setopt;
  decltype(&::curl_share_cleanup) share_cleanup;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
};

struct CurlLoad {
  CurlAPI api{};
  Error err;  // set when the library or one of its symbols is missing
};

template <typename Fn>
Error Resolve(const platform::DynamicLibrary& lib, const char* name, Fn& fn) {
  auto sym = platform::LibrarySymbol(lib, name);
  if (!sym) return sym.error();
  fn = reinterpret_cast<Fn>(*sym);
  return {};
}

Error LoadInto(CurlAPI& api) {
#if defined(FERROW_CURL_LINKED)
  // Linked into the program (a build of one file): its own entry points.
  api = CurlAPI{&::curl_global_init,      &::curl_easy_init,          &::curl_easy_cleanup,   &::curl_easy_reset,
                &::curl_easy_setopt,      &::curl_easy_getinfo,       &::curl_easy_pause,     &::curl_easy_strerror,
                &::curl_multi_init,       &::curl_multi_cleanup,      &::curl_multi_add_handle,
                &::curl_multi_remove_handle, &::curl_multi_perform,   &::curl_multi_poll,     &::curl_multi_info_read,
                &::curl_multi_strerror,   &::curl_share_init,         &::curl_share_setopt,   &::curl_share_cleanup,
                &::curl_slist_append,     &::curl_slist_free_all};
#else
  auto lib = platform::OpenLibrary(FERROW_CURL_RUNTIME_NAME);
  if (!lib) return lib.error();
  const Error resolved[] = {
      Resolve(*lib, "curl_global_init", api.global_init),
      Resolve(*lib, "curl_easy_init", api.easy_init),
      Resolve(*lib, "curl_easy_cleanup", api.easy_cleanup),
      Resolve(*lib, "curl_easy_reset", api.easy_reset),
      Resolve(*lib, "curl_easy_setopt", api.easy_setopt),
      Resolve(*lib, "curl_easy_getinfo", api.easy_getinfo),
      Resolve(*lib, "curl_easy_pause", api.easy_pause),
      Resolve(*lib, "curl_easy_strerror", api.easy_strerror),
      Resolve(*lib, "curl_multi_init", api.multi_init),
      Resolve(*lib, "curl_multi_cleanup", api.multi_cleanup),
      Resolve(*lib, "curl_multi_add_handle", api.multi_add_handle),
      Resolve(*lib, "curl_multi_remove_handle", api.multi_remove_handle),
      Resolve(*lib, "curl_multi_perform", api.multi_perform),
      Resolve(*lib, "curl_multi_poll", api.multi_poll),
      Resolve(*lib, "curl_multi_info_read", api.multi_info_read),
      Resolve(*lib, "curl_multi_strerror", api.multi_strerror),
      Resolve(*lib, "curl_share_init", api.share_init),
      Resolve(*lib, "curl_share_setopt", api.share_setopt),
      Resolve(*lib, "curl_share_cleanup", api.share_cleanup),
      Resolve(*lib, "curl_slist_append", api.slist_append),
      Resolve(*lib, "curl_slist_free_all", api.slist_free_all),
  };
  for (const Error& err : resolved) {
    if (err) return err;
  }
#endif
  // Once, before any other call, as libcurl asks.
  if (CURLcode rc = api.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    return errors::New("curl_global_init: %s", api.easy_strerror(rc));
  }
  return {};
}

// LoadCurl loads libcurl once, from whichever thread asks first.
// It is never freed, as the library is never unloaded: shares held by
// statics still call into it at exit.
const CurlLoad& LoadCurl() {
  static std::once_flag once;
  static CurlLoad* load = nullptr;
  std::call_once(once, [] {
    auto* made = new CurlLoad;
    if (Error err = LoadInto(made->api)) {
      made->api = CurlAPI{};
      made->err = errors::New("failed to load libcurl: %w", err);
    }
    load = made;
  });
  return *load;
}

// Curl gives the entry points; only called once LoadCurl succeeded.
const CurlAPI& Curl() { return LoadCurl().api; }

std::string IPText(const platform::IP& ip) {
  if (ip.size() == 4) return strfmt::Sprintf("%d.%d.%d.%d", ip[0], ip[1], ip[2], ip[3]);
  std::string out;
  for (std::size_t i = 0; i < ip.size(); i += 2) {
    if (i) out += ':';
    out += strfmt::Sprintf("%x", (ip[i] << 8) | ip[i + 1]);
  }
  return out;
}

bool IsUnspecified(const platform::IP& ip) {
  for (uint8_t b : ip) {
    if (b) return false;
  }
  return true;
}

bool IsIPv4(const platform::IP& ip) {
  if (ip.size() == 4) return true;
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return ip.size() == 16 && std::memcmp(ip.data(), kMapped, 12) == 0;
}

}  // namespace

std::string Dialer::Network(std::string_view network) const {
  if (LocalAddr && IsUnspecified(*LocalAddr) && (network == "tcp" || network == "udp")) {
    return std::string(network) + (IsIPv4(*LocalAddr) ? "4" : "6");
  }
  return std::string(network);
}

// One pooled multi handle with its easy handle.
struct Exchange {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  Exchange() {
    multi = Curl().multi_init();
    easy = Curl().easy_init();
  }
  ~Exchange() {
    Curl().easy_cleanup(easy);
    Curl().multi_cleanup(multi);
  }
};

// A libcurl share handle with the locks it needs, made on first use (by
// a request, once libcurl is loaded).
class Share {
 public:
  explicit Share(std::initializer_list<curl_lock_data> shared) : shared_(shared) {}
  ~Share() {
    if (share_) Curl().share_cleanup(share_);
  }
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;
  CURLSH* Handle() {
    std::call_once(made_, [this] {
      const CurlAPI& curl = Curl();
      share_ = curl.share_init();
      curl.share_setopt(share_, CURLSHOPT_LOCKFUNC, &Share::Lock);
      curl.share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Share::Unlock);
      curl.share_setopt(share_, CURLSHOPT_USERDATA, this);
      for (curl_lock_data d : shared_) curl.share_setopt(share_, CURLSHOPT_SHARE, d);
    });
    return share_;
  }

 private:
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Share*>(self)->locks_[static_cast<std::size_t>(data) % kLocks].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Share*>(self)->locks_[static_cast<std::size_t>(data) % kLocks].unlock();
  }
  static constexpr std::size_t kLocks = 16;
  std::vector<curl_lock_data> shared_;
  std::once_flag made_;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, kLocks> locks_;
};

// The process's cookie jar: a libcurl share holding the cookies (stored
// and sent by libcurl's cookie engine, which refuses cookies for public
// suffixes) and the DNS answers of the transports that use it. It lives
// while the process holds it or a transport still uses it.
class CookieJar {
 public:
  Share share{CURL_LOCK_DATA_COOKIE, CURL_LOCK_DATA_DNS};
};

std::shared_ptr<CookieJar> sharedCookieJar() {
  static const std::shared_ptr<CookieJar> jar = std::make_shared<CookieJar>();
  return jar;
}

class HTTPTransport::Impl {
 public:
  ~Impl() {
    // Pooled handles leave the shares before the shares go.
    pool_.clear();
  }

  std::unique_ptr<Exchange> Take() {
    std::lock_guard lock(pool_mu_);
    if (pool_.empty()) return std::make_unique<Exchange>();
    auto ex = std::move(pool_.back());
    pool_.pop_back();
    return ex;
  }
  void Give(std::unique_ptr<Exchange> ex, std::size_t max) {
    std::lock_guard lock(pool_mu_);
    if (pool_.size() < max) pool_.push_back(std::move(ex));
  }
  std::size_t Idle() const {
    std::lock_guard lock(pool_mu_);
    return pool_.size();
  }
  // The share of the transport's handles: the cookie jar's once the
  // transport uses cookies, else its own.
  CURLSH* ShareFor(const std::shared_ptr<CookieJar>& jar) {
    std::lock_guard lock(pool_mu_);
    if (jar && !jar_) jar_ = jar;
    return jar_ ? jar_->share.Handle() : share_.Handle();
  }

 private:
  // DNS answers and TLS sessions, shared by the transport's handles.
  Share share_{CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION};
  // Declared before the pool: pooled handles leave the jar's share before
  // the jar can go.
  std::shared_ptr<CookieJar> jar_;
  mutable std::mutex pool_mu_;
  std::vector<std::unique_ptr<Exchange>> pool_;
};

namespace {

// A connection that ended before its answer was whole: the peer closed
// it, reset it or sent nothing. Such a failure is temporary, so the
// low-level retry test tries the request again; the text is curl's.
class ConnectionLostError final : public ErrorNode, public errors::Temporarier {
 public:
  explicit ConnectionLostError(std::string message) : message_(std::move(message)) {}
  std::string Message() const override { return message_; }
  bool Temporary() const override { return true; }

 private:
  std::string message_;
};

// A reused connection that died before any answer makes libcurl send the
// request again on a new one; a request whose body cannot be read again
// then ends in CURLE_SEND_FAIL_REWIND. The connection was lost all the
// same, and the caller decides whether to repeat the request (a create may
// have been done: libcurl must not repeat it on its own).
bool IsConnectionLost(CURLcode rc) {
  return rc == CURLE_GOT_NOTHING || rc == CURLE_SEND_ERROR || rc == CURLE_RECV_ERROR || rc == CURLE_PARTIAL_FILE ||
         rc == CURLE_SEND_FAIL_REWIND;
}

}  // namespace

namespace {

struct SockoptData {
  uint8_t tclass;
};

// The state of one running exchange, shared by the callbacks, the round
// trip and the response body. It holds everything its handles use (the
// transport's shares and pool, the TLS set-up), so a body outlives the
// transport and client that made it.
class Transfer {
 public:
  Transfer(std::shared_ptr<HTTPTransport::Impl> impl, std::size_t pool_max, Request& req, const Dialer& dialer,
           std::shared_ptr<TLSConfig> tls, time::Duration header_timeout)
      : impl_(std::move(impl)),
        pool_max_(pool_max),
        ex_(impl_->Take()),
        tls_(std::move(tls)),
        sockopt_{dialer.tclass},
        method_(req.Method),
        body_(req.Body),
        has_body_(req.Body && req.ContentLength != 0),
        ctx_(req.Ctx),
        clock_(req.Ctx.Clock()),
        header_timeout_(header_timeout) {
    conn_.timeout = dialer.timeout;
    conn_.nudgeDeadline(clock_.Now());
    error_[0] = 0;
  }
  ~Transfer() { Finish(); }

  CURL* Easy() { return ex_->easy; }
  TLSConfig* TLSData() { return tls_.get(); }
  SockoptData* Sockopt() { return &sockopt_; }
  char* ErrorBuffer() { return error_; }
  void SetHeaders(curl_slist* list) { headers_ = list; }

  Error Start() {
    if (CURLMcode mc = Curl().multi_add_handle(ex_->multi, ex_->easy); mc != CURLM_OK) {
      return errors::New("curl: %s", Curl().multi_strerror(mc));
    }
    added_ = true;
    return {};
  }

  // Pump drives the transfer until ready() or the end.
  void Pump(const std::function<bool()>& ready) {
    while (!done_ && !ready()) {
      int running = 0;
      CURLMcode mc = Curl().multi_perform(ex_->multi, &running);
      if (mc != CURLM_OK) {
        done_ = true;
        result_err_ = errors::New("curl: %s", Curl().multi_strerror(mc));
        break;
      }
      int left = 0;
      while (CURLMsg* msg = Curl().multi_info_read(ex_->multi, &left)) {
        if (msg->msg == CURLMSG_DONE) {
          done_ = true;
          result_ = msg->data.result;
        }
      }
      if (done_ || ready()) break;
      int fds = 0;
      Curl().multi_poll(ex_->multi, nullptr, 0, static_cast<int>(kPollInterval.Milliseconds()), &fds);
    }
  }

  bool HeadersDone() const { return headers_done_; }
  bool Done() const { return done_; }

  // The error the transfer ended with, or none.
  Error Err() const {
    if (result_err_) return result_err_;
    if (!done_ || result_ == CURLE_OK) return {};
    std::string what = strfmt::Sprintf("%s %q", TitleMethod(), req_url_);
    if (body_err_) return errors::New("%s: %w", what, body_err_);
    if (cancelled_) return errors::New("%s: %w", what, ctx_.Err() ? ctx_.Err() : context::Canceled);
    if (timed_out_) return errors::New("%s: %w", what, ErrIdleTimeout);
    if (header_timed_out_) return errors::New("%s: %w", what, ErrResponseHeaderTimeout);
    std::string text = error_[0] ? std::string(error_) : std::string(Curl().easy_strerror(result_));
    std::string message = strfmt::Sprintf("%s: %s", what, text);
    if (IsConnectionLost(result_)) return Error(std::make_shared<ConnectionLostError>(std::move(message)));
    return errors::New("%s", message);
  }

  void SetURL(std::string url) { req_url_ = std::move(url); }

  // Builds the response from what the header callback gathered.
  ResponsePtr MakeResponse() {
    auto r = std::make_unique<Response>();
    r->StatusCode = status_;
    std::string text = reason_.empty() ? std::string(StatusText(status_)) : reason_;
    r->Status = strfmt::Sprintf("%d", status_) + (text.empty() ? "" : " " + text);
    r->Proto = proto_;
    r->Header = header_;
    if (std::string cl = header_.Get("Content-Length"); !cl.empty()) {
      char* end = nullptr;
      long long v = std::strtoll(cl.c_str(), &end, 10);
      if (end && *end == 0 && v >= 0) r->ContentLength = v;
    }
    if (decoded_ && LowerASCII(header_.Get("Content-Encoding")) == "gzip") {
      r->Header.Del("Content-Encoding");
      r->Header.Del("Content-Length");
      r->ContentLength = -1;
    }
    return r;
  }
  void SetDecoded(bool d) { decoded_ = d; }

  // Body reads.
  io::IOResult ReadBody(io::Bytes p) {
    if (p.empty()) return {};
    Pump([&] { return off_ < buf_.size(); });
    if (off_ < buf_.size()) {
      std::size_t n = std::min(p.size(), buf_.size() - off_);
      std::memcpy(p.data(), buf_.data() + off_, n);
      off_ += n;
      if (off_ == buf_.size()) {
        buf_.clear();
        off_ = 0;
        if (paused_) {
          paused_ = false;
          Curl().easy_pause(ex_->easy, CURLPAUSE_CONT);
        }
      }
      return {n, {}};
    }
    if (Error err = Err()) return {0, err};
    return {0, io::ErrEOF};
  }

  // Finish ends the exchange and gives its handles back to the pool when
  // the transfer ran to its end.
  void Finish() {
    if (!ex_) return;
    if (added_) Curl().multi_remove_handle(ex_->multi, ex_->easy);
    Curl().slist_free_all(headers_);
    headers_ = nullptr;
    // A reset drops the cookie file list without freeing it: it is freed
    // here (the jar's cookies stay in its share).
    Curl().easy_setopt(ex_->easy, CURLOPT_COOKIEFILE, nullptr);
    Curl().easy_reset(ex_->easy);
    bool clean = done_ && result_ == CURLE_OK;
    if (clean) {
      impl_->Give(std::move(ex_), pool_max_);
    } else {
      ex_.reset();
    }
  }

  // libcurl callbacks.
  static size_t OnHeader(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::string_view line(data, size * n);
    t->Activity();
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      t->header_ = Headers();
      t->reason_.clear();
      auto sp = line.find(' ');
      t->proto_ = std::string(line.substr(0, sp));
      if (t->proto_ == "HTTP/2" || t->proto_ == "HTTP/2.0") t->proto_ = "HTTP/2.0";
      if (sp != std::string_view::npos) {
        std::string_view rest = line.substr(sp + 1);
        auto sp2 = rest.find(' ');
        t->status_ = std::atoi(std::string(rest.substr(0, sp2)).c_str());
        if (sp2 != std::string_view::npos) t->reason_ = std::string(rest.substr(sp2 + 1));
      }
    } else if (line.empty()) {
      if (t->status_ >= 200) t->headers_done_ = true;
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      t->header_.Add(CanonicalHeaderKey(line.substr(0, colon)), value);
    }
    return size * n;
  }

  static size_t OnWrite(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    t->Activity();
    t->headers_done_ = true;
    if (t->buf_.size() - t->off_ >= kBodyBuffer) {
      t->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    t->buf_.append(data, size * n);
    accounting::LimitBandwidth(t->ctx_, accounting::TokenBucketSlotTransportRx, static_cast<int64_t>(size * n));
    return size * n;
  }

  static size_t OnRead(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    if (!t->body_) return 0;
    io::IOResult r = t->body_->Read(io::Bytes(data, size * n));
    t->Activity();
    if (r.err && r.err != io::ErrEOF) {
      t->body_err_ = r.err;
      return CURL_READFUNC_ABORT;
    }
    if (r.err == io::ErrEOF && r.n == 0) t->RequestSent();
    if (r.n == 0 && !r.err) {
      // A reader that gave nothing without ending: ask again on the next read.
      return t->OnRead(data, size, n, self);
    }
    accounting::LimitBandwidth(t->ctx_, accounting::TokenBucketSlotTransportTx, static_cast<int64_t>(r.n));
    return r.n;
  }

  static int OnProgress(void* self, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
    (void)dltotal;
    auto* t = static_cast<Transfer*>(self);
    if (t->ctx_.Done()) {
      t->cancelled_ = true;
      return 1;
    }
    if (dlnow != t->dlnow_ || ulnow != t->ulnow_) {
      t->dlnow_ = dlnow;
      t->ulnow_ = ulnow;
      t->Activity();
    }
    if (t->conn_.Expired(t->clock_.Now())) {
      t->timed_out_ = true;
      return 1;
    }
    // The wait for the response's headers starts once the request is out:
    // its body to the end, or, without one, its headers.
    if (!t->headers_done_ && t->header_timeout_ > time::Duration(0)) {
      // A body of known length ends when all of it is sent: no read then
      // sees its end.
      if (!t->sent_ && t->has_body_ && ultotal > 0 && ulnow >= ultotal) t->RequestSent();
      if (!t->sent_ && !t->has_body_) {
        curl_off_t pretransfer = 0;
        if (Curl().easy_getinfo(t->ex_->easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer) == CURLE_OK && pretransfer > 0) {
          t->RequestSent();
        }
      }
      if (t->sent_ && t->clock_.Now().Sub(t->sent_at_) > t->header_timeout_) {
        t->header_timed_out_ = true;
        return 1;
      }
    }
    return 0;
  }

 private:
  void Activity() { conn_.nudgeDeadline(clock_.Now()); }
  void RequestSent() {
    if (sent_) return;
    sent_ = true;
    sent_at_ = clock_.Now();
  }
  std::string TitleMethod() const {
    if (method_.empty()) return "Get";
    std::string m = LowerASCII(method_);
    m[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(m[0])));
    return m;
  }

  // First: the handles go back to the pool before the pool can go.
  std::shared_ptr<HTTPTransport::Impl> impl_;
  std::size_t pool_max_;
  std::unique_ptr<Exchange> ex_;
  std::shared_ptr<TLSConfig> tls_;
  SockoptData sockopt_;
  std::string method_;
  std::shared_ptr<io::Reader> body_;
  bool has_body_;
  Context ctx_;
  time::Clock& clock_;
  timeoutConn conn_;
  time::Duration header_timeout_;
  bool sent_ = false;
  time::Time sent_at_;
  bool header_timed_out_ = false;
  curl_slist* headers_ = nullptr;
  char error_[CURL_ERROR_SIZE];
  std::string req_url_;
  bool added_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  Error result_err_;
  Error body_err_;
  bool cancelled_ = false;
  bool timed_out_ = false;
  bool decoded_ = false;
  curl_off_t dlnow_ = 0, ulnow_ = 0;
  // Response.
  bool headers_done_ = false;
  int status_ = 0;
  std::string reason_;
  std::string proto_;
  Headers header_;
  std::string buf_;
  std::size_t off_ = 0;
  bool paused_ = false;
};

// The response body: reading drives the transfer; closing ends it.
class CurlBody : public io::ReadCloser {
 public:
  explicit CurlBody(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}
  io::IOResult Read(io::Bytes p) override {
    if (!t_) return {0, errors::New("http: read on closed response body")};
    return t_->ReadBody(p);
  }
  Error Close() override {
    t_.reset();
    return {};
  }

 private:
  std::unique_ptr<Transfer> t_;
};

std::atomic<bool> g_dscp_warned{false};

int OnSockopt(void* clientp, curl_socket_t fd, curlsocktype purpose) {
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
  auto* d = static_cast<SockoptData*>(clientp);
  if (d->tclass == 0) return CURL_SOCKOPT_OK;
  if (Error err = platform::SetTrafficClass(static_cast<intptr_t>(fd), d->tclass);
      err && !g_dscp_warned.exchange(true)) {
    fs::LogPrintf(fs::LogLevelWarning, nullptr, "dialer: failed to set DSCP socket options: %v", err);
  }
  return CURL_SOCKOPT_OK;
}

CURLcode OnSSLContext(CURL*, void* sslctx, void* parm) {
  auto* tls = static_cast<TLSConfig*>(parm);
  auto certs = tls->Certificates();
  if (certs->empty()) return CURLE_OK;
  const Certificate& c = certs->front();
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  for (std::size_t i = 0; i < c.Chain.size(); ++i) {
    const auto* der = reinterpret_cast<const unsigned char*>(c.Chain[i].data());
    X509* x = d2i_X509(nullptr, &der, static_cast<long>(c.Chain[i].size()));
    if (!x) return CURLE_SSL_CERTPROBLEM;
    int ok = i == 0 ? SSL_CTX_use_certificate(ctx, x) : SSL_CTX_add1_chain_cert(ctx, x);
    X509_free(x);
    if (ok != 1) return CURLE_SSL_CERTPROBLEM;
  }
  if (SSL_CTX_use_PrivateKey(ctx, static_cast<EVP_PKEY*>(c.PrivateKey.get())) != 1) return CURLE_SSL_CERTPROBLEM;
  return CURLE_OK;
}

}  // namespace

HTTPTransport::HTTPTransport() : impl_(std::make_shared<Impl>()) {}
HTTPTransport::~HTTPTransport() = default;

std::size_t HTTPTransport::IdleExchanges() const { return impl_->Idle(); }

Result<ResponsePtr> HTTPTransport::RoundTrip(Request& req) {
  if (ProxyErr) return Unexpected(ProxyErr);
  if (req.Url.Scheme != "http" && req.Url.Scheme != "https") {
    return Unexpected(errors::New("unsupported protocol scheme %q", req.Url.Scheme));
  }
  if (Error err = CheckHeaders(req)) return Unexpected(err);
  if (const Error& err = LoadCurl().err) return Unexpected(err);
  Dialer dialer = DialContext ? DialContext(req.Ctx) : Dialer{};
  auto t = std::make_unique<Transfer>(impl_, static_cast<std::size_t>(std::max(MaxIdleConns, 1)), req, dialer,
                                      TLSClientConfig ? TLSClientConfig : std::make_shared<TLSConfig>(),
                                      ResponseHeaderTimeout);
  CURL* e = t->Easy();
  const std::string url = req.Url.String();
  // Errors name the URL without its password.
  t->SetURL(req.Url.Redacted());
  Curl().easy_setopt(e, CURLOPT_URL, url.c_str());
  Curl().easy_setopt(e, CURLOPT_SHARE, impl_->ShareFor(Jar));
  if (Jar) Curl().easy_setopt(e, CURLOPT_COOKIEFILE, "");  // the cookie engine on
  Curl().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  Curl().easy_setopt(e, CURLOPT_ERRORBUFFER, t->ErrorBuffer());
  Curl().easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  Curl().easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  Curl().easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  Curl().easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  Curl().easy_setopt(e, CURLOPT_BUFFERSIZE, 512L * 1024);
  Curl().easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
  Curl().easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  Curl().easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  Curl().easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::OnWrite);
  Curl().easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  Curl().easy_setopt(e, CURLOPT_READFUNCTION, &Transfer::OnRead);
  Curl().easy_setopt(e, CURLOPT_READDATA, t.get());
  Curl().easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  Curl().easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Transfer::OnProgress);
  Curl().easy_setopt(e, CURLOPT_XFERINFODATA, t.get());

  // Connections.
  Curl().easy_setopt(e, CURLOPT_MAXCONNECTS, static_cast<long>(std::max(MaxIdleConnsPerHost, 1)));
  Curl().easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(IdleConnTimeout.Nanoseconds() / time::Second.Nanoseconds()));
  if (DisableKeepAlives || req.Close) Curl().easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  time::Duration connect = std::max(dialer.ConnectTimeout, TLSHandshakeTimeout);
  if (connect > time::Duration(0)) Curl().easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect.Milliseconds()));
  if (dialer.KeepAlive > time::Duration(0)) {
    long secs = static_cast<long>(std::max<int64_t>(1, dialer.KeepAlive.Nanoseconds() / time::Second.Nanoseconds()));
    Curl().easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    Curl().easy_setopt(e, CURLOPT_TCP_KEEPIDLE, secs);
    Curl().easy_setopt(e, CURLOPT_TCP_KEEPINTVL, secs);
  }
  std::string iface;
  if (dialer.LocalAddr) {
    iface = "host!" + IPText(*dialer.LocalAddr);
    Curl().easy_setopt(e, CURLOPT_INTERFACE, iface.c_str());
    std::string net = dialer.Network("tcp");
    if (net == "tcp4") Curl().easy_setopt(e, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
    if (net == "tcp6") Curl().easy_setopt(e, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V6);
  }
  if (dialer.tclass) {
    Curl().easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &OnSockopt);
    Curl().easy_setopt(e, CURLOPT_SOCKOPTDATA, t->Sockopt());
  }
  if (ExpectContinueTimeout > time::Duration(0)) {
    Curl().easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, static_cast<long>(ExpectContinueTimeout.Milliseconds()));
  }
  Curl().easy_setopt(e, CURLOPT_HTTP_VERSION, HTTP2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);

  // Proxy: an explicit one, else the environment. libcurl reads the lower
  // case http_proxy only; the upper case form is read here.
  std::string proxy;
  if (Proxy) {
    proxy = Proxy->String();
  } else if (req.Url.Scheme == "http" && !environ::Lookup("http_proxy")) {
    if (auto up = environ::Lookup("HTTP_PROXY")) proxy = *up;
  }
  if (!proxy.empty()) Curl().easy_setopt(e, CURLOPT_PROXY, proxy.c_str());

  // TLS.
  TLSConfig* tls = t->TLSData();
  if (tls->InsecureSkipVerify) {
    Curl().easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    Curl().easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  curl_blob ca_blob{};
  if (!tls->RootCAs.empty()) {
    ca_blob.data = tls->RootCAs.data();
    ca_blob.len = tls->RootCAs.size();
    ca_blob.flags = CURL_BLOB_NOCOPY;
    Curl().easy_setopt(e, CURLOPT_CAINFO, nullptr);
    Curl().easy_setopt(e, CURLOPT_CAPATH, nullptr);
    Curl().easy_setopt(e, CURLOPT_CAINFO_BLOB, &ca_blob);
  } else if (platform::kTrustSystemCertificateStore) {
    // The system's store alone: a CA file named when libcurl was built
    // is a path of the build machine.
    Curl().easy_setopt(e, CURLOPT_CAINFO, nullptr);
    Curl().easy_setopt(e, CURLOPT_CAPATH, nullptr);
    Curl().easy_setopt(e, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
  }
  if (!tls->CipherList.empty()) Curl().easy_setopt(e, CURLOPT_SSL_CIPHER_LIST, tls->CipherList.c_str());
  Curl().easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &OnSSLContext);
  Curl().easy_setopt(e, CURLOPT_SSL_CTX_DATA, t->TLSData());

  // Method and body.
  const bool has_body = req.Body && req.ContentLength != 0;
  if (req.Method == "HEAD") {
    Curl().easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (has_body || req.Method == "POST" || req.Method == "PUT" || req.Method == "PATCH") {
    Curl().easy_setopt(e, CURLOPT_UPLOAD, 1L);
    Curl().easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(has_body ? req.ContentLength : 0));
    if (req.Method != "PUT") Curl().easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
  } else if (req.Method != "GET") {
    Curl().easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
  }

  // Headers: exactly the request's, none of libcurl's own additions.
  curl_slist* list = nullptr;
  auto add = [&](const std::string& line) { list = Curl().slist_append(list, line.c_str()); };
  if (!req.Host.empty()) add("Host: " + req.Host);
  bool accept_encoding = false;
  for (const auto& l : req.Header.Lines()) {
    if (EqualFoldASCII(l.Key, "Content-Length") || EqualFoldASCII(l.Key, "Host")) continue;
    if (EqualFoldASCII(l.Key, "Transfer-Encoding") && has_body && req.ContentLength >= 0) continue;
    if (EqualFoldASCII(l.Key, "Accept-Encoding")) accept_encoding = true;
    add(l.Value.empty() ? l.Key + ";" : l.Key + ": " + l.Value);
  }
  if (!req.Header.Has("Accept")) add("Accept:");
  if (!req.Header.Has("Expect")) add("Expect:");
  if (!has_body && req.ContentLength < 0 && (req.Method == "POST" || req.Method == "PUT" || req.Method == "PATCH")) {
    Curl().easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(0));
  }
  t->SetHeaders(list);
  Curl().easy_setopt(e, CURLOPT_HTTPHEADER, list);
  if (!DisableCompression && !accept_encoding && req.Method != "HEAD") {
    Curl().easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
    t->SetDecoded(true);
  }

  if (Error err = t->Start()) return Unexpected(err);
  t->Pump([&] { return t->HeadersDone(); });
  if (!t->HeadersDone()) {
    Error err = t->Err();
    if (!err) {
      err = errors::New("%s %q: server closed the connection without a response", req.Method, req.Url.Redacted());
    }
    return Unexpected(err);
  }
  ResponsePtr resp = t->MakeResponse();
  resp->Body = std::make_unique<CurlBody>(std::move(t));
  return resp;
}

}  // namespace ferrow::fs::fshttp
