#include "fs/rc/rcserver/rcserver.h"

#include <prometheus/collectable.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/encoding/base64.h"
#include "base/mime/mediatype.h"
#include "base/platform/browser.h"
#include "base/platform/console.h"
#include "base/platform/memory.h"
#include "base/platform/peer.h"
#include "base/platform/stdio.h"
#include "base/strconv/strconv.h"
#include "base/strfmt/strings.h"
#include "backend/local/local.h"
#include "fs/accounting/prometheus.h"
#include "fs/cache/cache.h"
#include "fs/config/config.h"
#include "fs/fshttp/transport.h"
#include "fs/fshttp/url.h"
#include "fs/list/list.h"
#include "fs/log.h"
#include "fs/mimetype.h"
#include "fs/redact.h"
#include "fs/rc/jobs/jobs.h"
#include "fs/rc/registry.h"
#include "fs/rc/webgui/webgui.h"
#include "fs/types.h"
#include "fs/version.h"
#include "lib/http/serve/dir.h"
#include "lib/http/serve/files.h"
#include "lib/http/serve/serve.h"
#include "lib/random/random.h"

namespace ferrow::fs::rc::rcserver {

namespace httpserver = lib::http::server;
using lib::http::Request;
using lib::http::ResponseWriter;

namespace {


// The metrics registry of the process.
struct Metrics {
  std::mutex mu;
  std::vector<std::shared_ptr<prometheus::Collectable>> collectables;
};

Metrics& GetMetrics() {
  static Metrics* m = new Metrics();
  return *m;
}

bool SecretKey(std::string_view key) {
  std::string lower(key);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view word : {"pass", "secret", "token", "key"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  // A secret whose name has none of the words, such as a service
  // account's credentials, is known by its option's mark.
  return IsSensitiveParameter(key);
}

Value RedactValue(const Value& v) {
  if (const Params* p = v.AsParams()) return RedactParams(*p);
  if (const List* l = v.AsList()) {
    List out;
    for (const Value& item : *l) out.push_back(RedactValue(item));
    return out;
  }
  return v;
}

void WriteJSONReply(ResponseWriter& w, int status, const Params& out, Error* failed) {
  auto text = detail::EncodeJSON(out, true);
  if (!text) {
    if (failed != nullptr) *failed = text.error();
    return;
  }
  text->push_back('\n');
  w.SetHeader("Content-Type", "application/json");
  w.WriteHeader(status);
  if (Error err = w.WriteString(*text).err; err && failed != nullptr) *failed = err;
}

// writeError sends the error reply of a failed request; input is null
// when the request failed before its parameters were read.
void WriteError(ResponseWriter& w, std::string_view path, const Params* in, const Error& err, int status) {
  Errorf(nullptr, "rc: %q: error: %v", path, err);
  auto [reply, code] = ErrorReply(path, in != nullptr ? *in : Params(), err, status);
  if (in == nullptr) reply["input"] = nullptr;
  Error failed;
  WriteJSONReply(w, code, reply, &failed);
  if (failed) Errorf(nullptr, "rc: writeError: failed to write JSON output from %#v: %v", reply, failed);
}

// The most of a call's body that is read: calls take small JSON or form
// bodies (a file upload streams its parts instead).
constexpr int64_t kMaxCallBody = 16 << 20;
// The most memory the bodies read whole may hold at once over all
// connections: without it each of the server's connections could hold a
// body of kMaxCallBody. A body that would pass it is refused with 503.
constexpr int64_t kCallBodiesBudget = 128 << 20;
// What a byte of a body costs from that budget while its call runs: the
// body itself and what is made of it, the parser's copies, the parameters
// and a reply that repeats them (rc/noop with one large JSON string or
// form key holds about seven times its body at its peak), so that one
// body of the largest size fits beside many small ones.
constexpr int64_t kCostPerBodyByte = 7;
// What each value and each key that parsing makes of a body costs beyond
// its bytes, while the call runs: the parser's nodes, the parameters, the
// output that repeats them, the reply. Measured: a list of numbers takes
// about 200 bytes a value at its peak, an object's member about 460, a
// form's field about 620 (rc/noop, bodies of 16 MiB); without this a
// 16 MiB body of small values held over a gigabyte.
constexpr int64_t kCostPerValue = 320;
constexpr int64_t kCostPerKey = 448;
// A body whose share was at least this large has the allocator give free
// memory back once its call is answered.
constexpr int64_t kReleaseAfter = 16 << 20;
// The room a body of unknown length starts with.
constexpr std::size_t kFirstRoom = 4 << 10;

std::atomic<int64_t>& CallBodiesHeld() {
  static std::atomic<int64_t> held{0};
  return held;
}

// A call's body, read whole, with the share of the budget it holds until
// the call is answered.
class CallBody {
 public:
  CallBody() = default;
  CallBody(CallBody&& o) noexcept
      : data_(std::move(o.data_)), taken_(std::exchange(o.taken_, 0)), covered_(std::exchange(o.covered_, 0)) {}
  CallBody& operator=(CallBody&&) = delete;
  ~CallBody() {
    CallBodiesHeld().fetch_sub(taken_);
    // What a large body made is freed in many small pieces, which the
    // allocator would keep.
    if (taken_ >= kReleaseAfter) platform::ReleaseFreeMemory();
  }

  std::string_view Text() const { return std::string_view(data_.data(), data_.size()); }

  // Take takes from the budget what `bytes` of room cost, beyond what the
  // body holds already; false when that would pass the budget.
  bool Take(std::size_t bytes) {
    if (bytes <= covered_) return true;
    const int64_t more = static_cast<int64_t>(bytes - covered_) * kCostPerBodyByte;
    if (CallBodiesHeld().fetch_add(more) + more > kCallBodiesBudget) {
      CallBodiesHeld().fetch_sub(more);
      return false;
    }
    taken_ += more;
    covered_ = bytes;
    return true;
  }

  // Grow makes room for at least one byte more, twice the room it had (at
  // most `most` bytes in all), taking what the new room costs from the
  // budget; false when that would pass it.
  bool Grow(std::size_t most) {
    const std::size_t room = std::max(data_.size() + 1, std::min(std::max(2 * data_.capacity(), kFirstRoom), most));
    if (!Take(room)) return false;
    std::vector<char> bigger;
    bigger.reserve(room);  // a vector's reserve takes exactly this much
    bigger.assign(data_.begin(), data_.end());
    data_ = std::move(bigger);
    return true;
  }

  // Reads a piece of at most the room left; the bytes read and the
  // reader's error.
  io::IOResult ReadFrom(io::Reader& in) {
    constexpr std::size_t kPiece = 64 << 10;
    const std::size_t had = data_.size();
    data_.resize(had + std::min(kPiece, data_.capacity() - had));
    const io::IOResult got = in.Read(io::Bytes(data_.data() + had, data_.size() - had));
    data_.resize(had + got.n);
    return got;
  }

  std::size_t Size() const { return data_.size(); }
  bool Full() const { return data_.size() == data_.capacity(); }

  // Charge takes cost more from the budget, for what is made of the body,
  // until the call is answered: 0 when it is taken, 413 when the body's
  // whole share would pass the budget by itself, 503 when it would pass
  // what the other bodies leave.
  int Charge(int64_t cost) {
    if (taken_ + cost > kCallBodiesBudget) return 413;
    if (CallBodiesHeld().fetch_add(cost) + cost > kCallBodiesBudget) {
      CallBodiesHeld().fetch_sub(cost);
      return 503;
    }
    taken_ += cost;
    return 0;
  }

  // The text is no longer needed; its share of the budget stays, for what
  // was made of it.
  void DropText() {
    data_.clear();
    data_.shrink_to_fit();
  }

 private:
  std::vector<char> data_;
  int64_t taken_ = 0;
  std::size_t covered_ = 0;  // the room taken_ pays for
};

// ReadCallBody reads a call's body whole; a longer one than kMaxCallBody is
// refused with status 413, one past the budget with 503, a failed read
// with 400. A body that gives its length takes its share at once, so that
// of bodies sent together the first ones are read and the rest refused at
// once, rather than each holding a part until none fits; its room follows
// what has come of it. A body of unknown length takes its share as it
// grows.
Result<CallBody> ReadCallBody(Request& r, int& status) {
  const auto refuse = [&status](int code, Error err) {
    status = code;
    return Unexpected(std::move(err));
  };
  const auto tooLong = [&] { return refuse(413, errors::New("request body larger than %d bytes", kMaxCallBody)); };
  const auto overBudget = [&] {
    return refuse(503, errors::New("request bodies held at once past %d bytes: try again later", kCallBodiesBudget));
  };
  CallBody body;
  // One byte past the bound tells a longer body; one past a given length
  // the end.
  std::size_t most = kMaxCallBody + 1;
  if (auto given = r.Header("Content-Length")) {
    uint64_t length = 0;
    const auto [end, ec] = std::from_chars(given->data(), given->data() + given->size(), length);
    if (ec == std::errc() && end == given->data() + given->size()) {
      if (length > static_cast<uint64_t>(kMaxCallBody)) return tooLong();
      most = static_cast<std::size_t>(length) + 1;
      if (!body.Take(most)) return overBudget();
    }
  }
  for (;;) {
    if (body.Size() > static_cast<std::size_t>(kMaxCallBody)) return tooLong();
    if (body.Full() && !body.Grow(most)) return overBudget();
    const io::IOResult got = body.ReadFrom(r.Body());
    if (got.err && Is(got.err, io::ErrEOF)) return body;
    if (got.err) return refuse(400, got.err);
  }
}

// ChargeParsed takes from the budget what parsing the body will make of
// values and keys: 0, or when that cannot be had the refusal's status,
// with its error in err.
int ChargeParsed(CallBody& body, int64_t values, int64_t keys, Error& err) {
  const int status = body.Charge(values * kCostPerValue + keys * kCostPerKey);
  if (status == 413) {
    err = errors::New("request body of %d values and keys: more than one call may hold (%d bytes)", values + keys,
                      kCallBodiesBudget);
  } else if (status == 503) {
    err = errors::New("request bodies held at once past %d bytes: try again later", kCallBodiesBudget);
  }
  return status;
}

// The query of a request target, without the "?".
std::string_view TargetQuery(std::string_view target) {
  const std::size_t q = target.find('?');
  return q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
}

// The origin a browser names in "Origin" for this request's own page.
std::string OwnOrigin(const Request& r) {
  const httpserver::ConnInfo* info = r.Ctx().Value(httpserver::connInfoKey);
  const bool tls = info != nullptr && info->tls;
  return std::string(tls ? "https://" : "http://") + r.Header("Host").value_or("");
}

// A page any web site serves can post forms to a loopback server and can
// reach it under a name it controls. A server without authentication
// answers loopback names only, and no server takes a POST from a page of
// another origin.
httpserver::Middleware RefuseForeignRequests(bool usingAuth, std::string allowOrigin) {
  return [usingAuth, allowOrigin = std::move(allowOrigin)](httpserver::Handler next) -> httpserver::Handler {
    return [usingAuth, allowOrigin, next = std::move(next)](ResponseWriter& w, Request& r) {
      const std::string path(httpserver::TargetPath(r.URL()));
      if (!usingAuth) {
        const std::string host = r.Header("Host").value_or("");
        if (!LoopbackHost(host)) {
          return WriteError(w, path, nullptr,
                            errors::New("host %q refused: without authentication only loopback names are served",
                                        host),
                            403);
        }
      }
      if (r.Method() == "POST") {
        if (auto origin = r.Header("Origin")) {
          if (*origin != OwnOrigin(r) && (allowOrigin.empty() || *origin != allowOrigin)) {
            return WriteError(w, path, nullptr, errors::New("origin %q refused: it is not this server's", *origin),
                              403);
          }
        }
      }
      next(w, r);
    };
  };
}

// The path of a remote below its root, cleaned: nothing for a path that
// is absolute (also as Windows writes it) or climbs above the root.
std::optional<std::string> InsideRoot(std::string_view p) {
  if (p.starts_with('/') || p.starts_with('\\')) return std::nullopt;
  std::vector<std::string_view> kept;
  while (true) {
    const std::size_t slash = p.find('/');
    const std::string_view part = p.substr(0, slash);
    if (part == "..") {
      if (kept.empty()) return std::nullopt;
      kept.pop_back();
    } else if (!part.empty() && part != ".") {
      // Where the backslash parts a path too, no piece of it climbs and
      // the first names no drive.
      for (std::string_view piece : strfmt::Split(part, "\\")) {
        if (piece == "..") return std::nullopt;
      }
      if (kept.empty() && part.size() >= 2 && part[1] == ':' && std::isalpha(static_cast<unsigned char>(part[0]))) {
        return std::nullopt;
      }
      kept.push_back(part);
    }
    if (slash == std::string_view::npos) break;
    p.remove_prefix(slash + 1);
  }
  std::string out;
  for (std::string_view part : kept) {
    if (!out.empty()) out += '/';
    out.append(part);
  }
  return out;
}

// A query parameter's first value, "" when missing.
std::string QueryValue(const Request& r, std::string_view name) {
  auto values = fshttp::ParseQuery(TargetQuery(r.URL()));
  if (!values) return "";
  auto it = values->find(std::string(name));
  return it == values->end() || it->second.empty() ? "" : it->second.front();
}

// Whether the options give the server no way to tell its clients.
bool NoLogin(const rc::Options& opt) {
  return opt.Auth.BasicUser.empty() && opt.Auth.HtPasswd.empty() && opt.Auth.UserFromHeader.empty() &&
         opt.HTTP.ClientCA.empty();
}

// MakeLogin gives the server the login the web GUI has when none is named:
// the user "gui" and a random password.
void MakeLogin(rc::Options& opt) {
  if (opt.Auth.BasicUser.empty() && opt.Auth.HtPasswd.empty()) {
    opt.Auth.BasicUser = "gui";
    Infof(nullptr, "No username specified. Using default username: %s \n", opt.Auth.BasicUser);
  }
  if (opt.Auth.BasicPass.empty() && opt.Auth.HtPasswd.empty()) {
    auto pass = lib::random::Password(128);
    if (!pass) Fatalf(nullptr, "Failed to make password: %v", pass.error());
    opt.Auth.BasicPass = *pass;
    Infof(nullptr, "No password specified. Using random password.\n");
  }
}

}  // namespace

bool LoopbackHost(std::string_view host) {
  std::string_view name = host;
  if (name.starts_with('[')) {
    const std::size_t end = name.find(']');
    if (end == std::string_view::npos) return false;
    const std::string_view rest = name.substr(end + 1);
    if (!rest.empty() && !rest.starts_with(':')) return false;
    name = name.substr(1, end - 1);
    return name == "::1";
  }
  if (const std::size_t colon = name.rfind(':'); colon != std::string_view::npos) {
    const std::string_view port = name.substr(colon + 1);
    if (port.find_first_not_of("0123456789") != std::string_view::npos) return false;
    name = name.substr(0, colon);
  }
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "localhost") return true;
  // Four decimal parts, the first 127.
  int parts = 0;
  std::string_view rest = lower;
  while (true) {
    const std::size_t dot = rest.find('.');
    const std::string_view part = rest.substr(0, dot);
    if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string_view::npos) {
      return false;
    }
    const int n = std::stoi(std::string(part));
    if (n > 255 || (parts == 0 && n != 127)) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return parts == 4;
}

Params RedactParams(const Params& in) {
  Params out;
  for (const auto& [k, v] : in) {
    if (k == "_request" || k == "_response") continue;
    out[k] = SecretKey(k) ? Value("XXXX") : RedactValue(v);
  }
  return out;
}

void InstallMetrics() {
  static std::once_flag once;
  std::call_once(once, [] {
    Metrics& m = GetMetrics();
    std::lock_guard lock(m.mu);
    m.collectables.push_back(accounting::NewFerrowCollector(context::Background()));
    auto http = fshttp::NewMetrics("ferrow");
    for (auto& c : http->Collectors()) m.collectables.push_back(c);
    fshttp::sharedHTTPMetrics = http;
  });
}

void MetricsPage(ResponseWriter& w, Request& r) {
  std::vector<prometheus::MetricFamily> families;
  {
    Metrics& m = GetMetrics();
    std::lock_guard lock(m.mu);
    for (const auto& c : m.collectables) {
      auto got = c->Collect();
      families.insert(families.end(), std::make_move_iterator(got.begin()), std::make_move_iterator(got.end()));
    }
  }
  const std::string text = prometheus::TextSerializer().Serialize(families);
  w.SetHeader("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
  w.SetHeader("Content-Length", std::to_string(text.size()));
  w.WriteHeader(200);
  if (r.Method() != "HEAD") (void)w.WriteString(text);
}

Result<std::unique_ptr<Server>> NewServer(const Context& ctx, rc::Options opt) {
  (void)AddExtensionType(".wasm", "application/wasm");
  (void)AddExtensionType(".js", "application/javascript");
  std::unique_ptr<Server> s(new Server());
  s->ctx_ = ctx;
  if (!opt.Files.empty()) {
    if (opt.WebUI) Logf(nullptr, "--rc-files overrides --rc-web-gui command\n");
    Logf(nullptr, "Serving files from %q", opt.Files);
    s->files_ = opt.Files;
  } else if (opt.WebUI) {
    if (Error err = webgui::CheckAndDownloadWebGUIRelease(ctx, opt.WebGUIUpdate, opt.WebGUIForceUpdate,
                                                          opt.WebGUIFetchURL, config::GetCacheDir())) {
      Errorf(nullptr, "Error while fetching the latest release of Web GUI: %v", err);
    }
    if (opt.NoAuth) {
      Logf(nullptr, "It is recommended to use web gui with auth.");
    } else {
      MakeLogin(opt);
    }
    opt.Serve = true;
    Logf(nullptr, "Serving Web GUI");
    const std::string webgui = config::GetCacheDir() + "/webgui";
    s->files_ = webgui + "/current/build";
    s->plugins_ = webgui + "/plugins";
  }
  // Every local user can reach a loopback port. Without a login, what is
  // served of the remotes and the files goes only to connections of the
  // user this program runs as; where the system does not tell whose a
  // connection is, such a server gets a random login instead, as the web
  // GUI does.
  const bool serving = opt.Serve || !s->files_.empty();
  if (serving && NoLogin(opt)) {
    if (platform::kPeerOwnerChecked) {
      Logf(nullptr, "Without a login, files and remotes are served only to connections of this user");
    } else if (!opt.NoAuth) {
      MakeLogin(opt);
      s->madeLogin_ = true;
    }
  }
  // A user without a password is a login anyone passes, and a server
  // with a login answers every Host name.
  if (!opt.Auth.BasicUser.empty() && opt.Auth.BasicPass.empty() && opt.Auth.HtPasswd.empty()) {
    return Unexpected(errors::New("--rc-user %q is given with an empty --rc-pass: give a password, or no user",
                                  opt.Auth.BasicUser));
  }
  // The browser opens a one-time login page, which has no login yet.
  auto exempt = [logins = s->logins_](std::string_view path) {
    while (path.starts_with('/')) path.remove_prefix(1);
    return logins->Has(path);
  };
  auto srv = httpserver::NewServer(ctx, {httpserver::WithConfig(opt.HTTP), httpserver::WithAuth(opt.Auth),
                                         httpserver::WithTemplate(opt.Template), httpserver::WithAuthExempt(exempt)});
  if (!srv) return Unexpected(errors::New("failed to init server: %w", srv.error()));
  s->server_ = std::move(*srv);
  s->opt_ = std::move(opt);

  httpserver::Router& mux = s->server_->Router();
  const std::string serverHeader = "ferrow/" + VersionString();
  mux.Use([](httpserver::Handler next) -> httpserver::Handler {
    return [next = std::move(next)](ResponseWriter& w, Request& r) {
      w.SetHeader("Accept-Ranges", "bytes");
      next(w, r);
    };
  });
  mux.Use([serverHeader](httpserver::Handler next) -> httpserver::Handler {
    return [serverHeader, next = std::move(next)](ResponseWriter& w, Request& r) {
      w.SetHeader("Server", serverHeader);
      next(w, r);
    };
  });
  if (!s->server_->UsingAuth()) {
    Logf(nullptr, "The remote control server has no authentication: it answers only requests to loopback names");
  }
  mux.Use(RefuseForeignRequests(s->server_->UsingAuth(), s->opt_.HTTP.AllowOrigin));
  // This engine has no profiling pages.
  mux.Handle("", "/debug/pprof/*", [](ResponseWriter& w, Request&) { httpserver::Reply(w, 404, "Not Found"); });
  Server* self = s.get();
  // A call's reply is written whole once the call ends, so calls run on
  // their connection's task; only a call that is handed the response to
  // stream into runs on a task of its own.
  const auto wholeReply = [](std::string_view target) {
    auto decoded = fshttp::PathUnescape(target);
    if (!decoded) return true;
    std::string_view path = *decoded;
    while (path.starts_with('/')) path.remove_prefix(1);
    auto call = Calls().Get(path);
    return !call || !call->NeedsResponse;
  };
  for (const char* method : {"GET", "HEAD", "POST", "OPTIONS"}) {
    mux.Handle(
        method, "/*", [self](ResponseWriter& w, Request& r) { self->handler(w, r); },
        std::string_view(method) == "POST" ? httpserver::InlineWhen(wholeReply) : nullptr);
  }
  return s;
}

Error Server::Serve() {
  server_->Serve();
  const std::vector<std::string> urls = server_->URLs();
  for (const std::string& u : urls) Logf(nullptr, "Serving remote control on %s", u);
  if (files_.empty() && !madeLogin_) return nullptr;
  for (const std::string& u : urls) {
    auto parsed = fshttp::ParseURL(u);
    if (!parsed) return errors::New("invalid serving URL: %w", parsed.error());
    // The URL in the log has no credentials; only the browser gets them.
    const std::string shown = parsed->String();
    fshttp::URL login = *parsed;
    const std::string& user = opt_.Auth.BasicUser;
    const std::string& pass = opt_.Auth.BasicPass;
    if (!user.empty() && !pass.empty()) {
      login.UserInfo = fshttp::QueryEscape(user) + ":" + fshttp::QueryEscape(pass);
      login.RawQuery = "login_token=" + fshttp::QueryEscape(base64::Encode(base64::URLEncoding, user + ":" + pass));
    }
    const std::string full = login.String();
    if (files_.empty()) {
      // A login made for served remotes: only the user's own terminal sees it.
      if (platform::IsTerminal(2)) {
        (void)platform::Stderr().WriteString("Log in at: " + full + "\n");
      } else {
        Logf(nullptr, "Remotes are served with a random login: give --rc-user and --rc-pass to choose one");
      }
      continue;
    }
    // The opener's arguments are open to every local user: it is given a
    // page of this server that hands the login over once.
    std::string link = full;
    if (full != shown && !opt_.WebGUINoOpenBrowser) {
      auto id = lib::random::Password(128);
      if (!id) return errors::New("failed to make the login page: %w", id.error());
      const std::string page = "login/" + *id;
      {
        std::lock_guard lock(logins_->mu);
        logins_->pages[page] = full;
      }
      link = shown + (shown.ends_with('/') ? "" : "/") + page;
    }
    bool opened = false;
    if (opt_.WebGUINoOpenBrowser) {
      Logf(nullptr, "Web GUI is not automatically opening browser. Navigate to %s to use.", shown);
    } else if (Error err = platform::OpenBrowser(link)) {
      Errorf(nullptr, "Failed to open Web GUI in browser: %v. Manually access it at: %s", err, shown);
    } else {
      opened = true;
    }
    if (!opened && full != shown && platform::IsTerminal(2)) {
      (void)platform::Stderr().WriteString("Log in at: " + full + "\n");
    }
  }
  return nullptr;
}

void Server::handler(ResponseWriter& w, Request& r) {
  const std::string target = r.URL();
  std::string_view raw = httpserver::TargetPath(target);
  auto decoded = fshttp::PathUnescape(raw);
  if (!decoded) return WriteError(w, raw, nullptr, decoded.error(), 400);
  std::string_view p = *decoded;
  while (p.starts_with('/')) p.remove_prefix(1);
  const std::string path(p);
  const std::string method = r.Method();
  if (logins_->Has(path)) {
    // The page gives the login away once: never to a request that shows
    // nothing of it (HEAD), nor to another user, who can read the
    // opener's arguments.
    if (method != "GET") {
      w.SetHeader("Allow", "GET");
      return httpserver::Reply(w, 405, "Method Not Allowed");
    }
    if (httpserver::PeerOwner(r) == platform::PeerOwner::kOtherUser) {
      w.SetHeader("Cache-Control", "no-store");
      return httpserver::Reply(w, 403, "Forbidden: this login page is only for the user who started ferrow");
    }
    return serveLogin(w, r, path);
  }
  if (method == "GET" || method == "HEAD") return handleGet(w, r, path);
  if (method == "POST") return handlePost(w, r, path);
  if (method == "OPTIONS") {
    w.WriteHeader(200);
    return;
  }
  httpserver::Reply(w, 405, "Method Not Allowed");
}

void Server::serveLogin(ResponseWriter& w, Request&, const std::string& path) {
  std::string to;
  {
    std::lock_guard lock(logins_->mu);
    to = std::exchange(logins_->pages[path], std::string());
  }
  w.SetHeader("Cache-Control", "no-store");
  w.SetHeader("Referrer-Policy", "no-referrer");
  if (to.empty()) return httpserver::Reply(w, 404, "Not Found: this login page was used already");
  w.SetHeader("Location", to);
  w.WriteHeader(302);
}

void Server::handlePost(ResponseWriter& w, Request& r, const std::string& path) {
  std::optional<mime::MediaType> mediaType;
  if (auto ct = r.Header("Content-Type")) {
    auto parsed = mime::ParseMediaType(*ct);
    if (!parsed) {
      return WriteError(w, path, nullptr, errors::New("failed to parse Content-Type: %w", parsed.error()), 400);
    }
    mediaType = std::move(*parsed);
  }
  const std::string type = mediaType ? mediaType->type : "";

  auto query = fshttp::ParseQuery(TargetQuery(r.URL()));
  fshttp::Values values = query ? *query : fshttp::Values();
  // The body read whole, held (without its text once parsed) until the
  // call is answered, so that its share of the budget covers what was made
  // of it.
  std::optional<CallBody> held;
  if (type == "application/x-www-form-urlencoded") {
    int status = 400;
    auto body = ReadCallBody(r, status);
    Error failed = body ? Error() : body.error();
    fshttp::Values form;
    if (!failed) {
      held.emplace(std::move(*body));
      const std::string_view text = held->Text();
      const int64_t fields = std::count(text.begin(), text.end(), '&') + 1;
      if (const int refusal = ChargeParsed(*held, fields, fields, failed)) {
        status = refusal;
      } else if (auto parsedForm = fshttp::ParseQuery(text)) {
        form = std::move(*parsedForm);
      } else {
        failed = parsedForm.error();
      }
      held->DropText();
    }
    if (!failed && !query) failed = query.error();
    if (failed) {
      return WriteError(w, path, nullptr, errors::New("failed to parse form/URL parameters: %w", failed), status);
    }
    for (auto& [k, vs] : values) {
      auto& into = form[k];
      into.insert(into.end(), vs.begin(), vs.end());
    }
    values = std::move(form);
  } else if (!query) {
    return WriteError(w, path, nullptr, errors::New("failed to parse form/URL parameters: %w", query.error()), 400);
  }
  Params in;
  for (auto& [k, vs] : values) {
    if (!vs.empty()) in[k] = std::move(vs.back());
  }
  values.clear();

  if (type == "application/json") {
    auto charset = mediaType->params.find("charset");
    if (charset != mediaType->params.end()) {
      std::string lower = charset->second;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower != "utf-8") {
        return WriteError(w, path, &in, errors::New("unsupported charset %q for JSON input", charset->second), 400);
      }
    }
    int status = 400;
    auto body = ReadCallBody(r, status);
    Result<Value> decoded = Unexpected(Error());
    Error refused;
    if (body) {
      held.emplace(std::move(*body));
      const JSONCounts made = CountJSON(held->Text());
      if (const int refusal = ChargeParsed(*held, made.values, made.keys, refused)) {
        status = refusal;
        decoded = Unexpected(refused);
      } else {
        decoded = ParseJSON(held->Text());
      }
      held->DropText();
    } else {
      decoded = Unexpected(body.error());
    }
    if (decoded && decoded->AsParams() == nullptr) {
      decoded = Unexpected(errors::New("json: cannot unmarshal %s into Go value of type rc.Params",
                                       decoded->IsNull() ? "null" : "non-object"));
    }
    if (!decoded) {
      return WriteError(w, path, &in, errors::New("failed to read input JSON: %w", decoded.error()),
                        body && !refused ? 400 : status);
    }
    if (!decoded->IsNull()) {
      for (auto& [k, v] : *decoded->AsParams()) in[k] = std::move(v);
    }
  }

  auto call = Calls().Get(path);
  if (!call) return WriteError(w, path, &in, errors::New("couldn't find method %q", path), 404);
  if (call->AuthRequired && !opt_.NoAuth && !server_->UsingAuth()) {
    return WriteError(
        w, path, &in,
        errors::New("authentication must be set up on the rc server to use %q or the --rc-no-auth flag must be in use",
                    path),
        403);
  }
  // The input as the error reply shows it: without the request and
  // response, which only some calls are given.
  std::optional<Params> withHandles;
  if (call->NeedsRequest || call->NeedsResponse) {
    withHandles = in.Copy();
    if (call->NeedsRequest) {
      (*withHandles)["_request"] = Value::Of(std::shared_ptr<Request>(&r, [](Request*) {}), "*http.Request");
    }
    if (call->NeedsResponse) {
      (*withHandles)["_response"] =
          Value::Of(std::shared_ptr<ResponseWriter>(&w, [](ResponseWriter*) {}), "http.ResponseWriter");
    }
  }
  const Params& input = in;
  const Params& given = withHandles ? *withHandles : in;
  if (fs::detail::LevelPasses(LogLevelDebug)) Debugf(nullptr, "rc: %q: with parameters %+v", path, RedactParams(given));
  auto [job, out, err] = jobs::Running().NewJob(r.Ctx(), call->Fn, given);
  if (job) w.SetHeader("x-ferrow-jobid", std::to_string(job->ID));
  if (err) {
    // A body the client broke fails the call that reads it: the request
    // is at fault.
    const int status = Is(err, jobs::ErrTooManyRunning) ? 503 : Is(err, httpserver::ErrMalformedBody) ? 400 : 500;
    return WriteError(w, path, &input, err, status);
  }
  if (fs::detail::LevelPasses(LogLevelDebug)) Debugf(nullptr, "rc: %q: reply %+v: %v", path, RedactParams(out), err);
  Error failed;
  WriteJSONReply(w, 200, out, &failed);
  if (failed) {
    WriteError(w, path, &input, failed, 500);
    Errorf(nullptr, "rc: handlePost: failed to write JSON output: %v", failed);
  }
}

void Server::handleGet(ResponseWriter& w, Request& r, const std::string& path) {
  // What is served of the remotes and the files, without a login: only to
  // this user's own connections.
  const auto refused = [&] {
    if (server_->UsingAuth() || httpserver::PeerOwner(r) != platform::PeerOwner::kOtherUser) return false;
    WriteError(w, path, nullptr,
               errors::New("without a login, files and remotes are served only to the user who started ferrow"), 403);
    return true;
  };
  if (opt_.Serve && path.starts_with('[')) {
    if (const std::size_t close = path.find(']'); close != std::string::npos) {
      if (refused()) return;
      return serveRemote(w, r, path.substr(1, close - 1), path.substr(close + 1));
    }
  }
  if (path == "metrics" && opt_.EnableMetrics) return MetricsPage(w, r);
  if ((path == "*" || (path.empty() && files_.empty())) && opt_.Serve) {
    if (refused()) return;
    return serveRoot(w, r);
  }
  if (!files_.empty()) {
    if (refused()) return;
    if (opt_.WebUI) {
      if (auto plugin = webgui::MatchPluginPath(path)) {
        if (!webgui::ServePluginOK(w, r, *plugin)) {
          return lib::http::serve::File(w, r, plugins_, plugin->author + "/" + plugin->repo + "/app/build/" + plugin->rest);
        }
        return;
      }
      if (webgui::ServePluginWithReferrerOK(w, r, path)) return;
    }
    return lib::http::serve::File(w, r, files_, path);
  }
  httpserver::Reply(w, 404, "Not Found");
}

void Server::serveRoot(ResponseWriter& w, Request& r) {
  std::vector<std::string> names = config::GetRemoteNames();
  std::sort(names.begin(), names.end());
  lib::http::serve::Directory dir = lib::http::serve::NewDirectory("", server_->HTMLTemplate());
  dir.Name = "List of all ferrow remotes.";
  for (const std::string& name : names) dir.AddHTMLEntry("[" + name + ":]", true, -1, time::Time());
  dir.ProcessQueryParams(QueryValue(r, "sort"), QueryValue(r, "order"));
  dir.Serve(w, r);
}

void Server::serveRemote(ResponseWriter& w, Request& r, const std::string& remote, const std::string& path) {
  // Only configured remotes are served: a connection string, a remote made
  // on the fly or a local path would reach any file of the machine.
  const std::size_t colon = remote.find(':');
  const std::vector<std::string> names = config::GetRemoteNames();
  if (colon == std::string::npos || std::find(names.begin(), names.end(), remote.substr(0, colon)) == names.end()) {
    return WriteError(w, path, nullptr, errors::New("failed to make Fs: %q is not a configured remote", remote), 400);
  }
  // Nothing above the remote's root is served: not an absolute path (a
  // local remote's would be any file of the machine), nor ".." past it.
  std::string_view rest = path;
  const bool folder = rest.empty() || rest.ends_with('/');
  while (rest.starts_with('/')) rest.remove_prefix(1);
  const std::optional<std::string> root = InsideRoot(std::string_view(remote).substr(colon + 1));
  const std::optional<std::string> inside = InsideRoot(rest);
  if (!root || !inside) {
    return WriteError(w, path, nullptr,
                      errors::New("%q is outside the root of remote %q", "[" + remote + "]" + path,
                                  remote.substr(0, colon)),
                      404);
  }
  // Nor through a symbolic link of the disk, which the local remote's own
  // listings leave out: a link to ".." would lead above the root.
  const std::string name = remote.substr(0, colon + 1);
  cache::Remote base = cache::Get(ctx_, name);
  if (auto* disk = dynamic_cast<backend::local::Fs*>(base.f.get())) {
    const std::string below = root->empty() ? *inside : inside->empty() ? *root : *root + "/" + *inside;
    if (Error err = disk->CheckNoLinks(below)) {
      Debugf(nullptr, "rc: serving %q: %v", "[" + remote + "]" + path, err);
      return WriteError(w, path, nullptr,
                        errors::New("%q is outside the root of remote %q", "[" + remote + "]" + path,
                                    remote.substr(0, colon)),
                        404);
    }
  }
  cache::Remote got = root->empty() ? base : cache::Get(ctx_, name + *root);
  if (got.err && !Is(got.err, ErrorPathIsFile)) {
    return WriteError(w, path, nullptr, errors::New("failed to make Fs: %w", got.err), 500);
  }
  const Context ctx = r.Ctx();
  const std::string_view q = *inside;
  if (folder) {
    auto entries = list::DirSorted(ctx, got.f, false, q);
    if (!entries) return WriteError(w, path, nullptr, errors::New("failed to list directory: %w", entries.error()), 500);
    lib::http::serve::Directory dir = lib::http::serve::NewDirectory(std::string(q), server_->HTMLTemplate());
    for (const auto& e : *entries) {
      const bool isDir = std::dynamic_pointer_cast<fs::Directory>(e) != nullptr;
      const time::Time mod = opt_.ServeNoModTime ? time::Time() : e->ModTime(ctx);
      dir.AddHTMLEntry(e->Remote(), isDir, e->Size(), mod);
    }
    dir.ProcessQueryParams(QueryValue(r, "sort"), QueryValue(r, "order"));
    return dir.Serve(w, r);
  }
  auto o = got.f->NewObject(ctx, q);
  if (!o) return WriteError(w, path, nullptr, errors::New("failed to find object: %w", o.error()), 500);
  lib::http::serve::Object(w, r, *o);
}

Result<std::unique_ptr<Server>> Start(const Context& ctx, const rc::Options& opt) {
  jobs::Running().SetOpt(opt);
  if (!opt.Enabled) return std::unique_ptr<Server>();
  auto s = NewServer(ctx, opt);
  if (!s) return Unexpected(s.error());
  jobs::Running().SetOpt((*s)->Opt());
  if (Error err = (*s)->Serve()) return Unexpected(err);
  return s;
}

Result<std::unique_ptr<MetricsServer>> MetricsStart(const Context& ctx, const rc::Options& opt) {
  jobs::Running().SetOpt(opt);
  if (opt.MetricsHTTP.ListenAddr.empty()) return std::unique_ptr<MetricsServer>();
  auto srv = httpserver::NewServer(ctx, {httpserver::WithConfig(opt.MetricsHTTP), httpserver::WithAuth(opt.MetricsAuth),
                                         httpserver::WithTemplate(opt.MetricsTemplate)});
  if (!srv) return Unexpected(errors::New("failed to init server: %w", srv.error()));
  std::unique_ptr<MetricsServer> m(new MetricsServer());
  m->server_ = std::move(*srv);
  m->server_->Router().Handle("GET", "/metrics", MetricsPage);
  m->server_->Serve();
  return m;
}

}  // namespace ferrow::fs::rc::rcserver
