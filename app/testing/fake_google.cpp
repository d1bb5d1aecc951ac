/*
 * Plays both far ends of a sign-in: an HTTPS server that answers the token and account calls, and
 * a browser thread that walks through the loopback pages. The server's handlers run beside the
 * test, so they and the test's setters and getters share the answers and the recorded requests
 * under mu_. The browser starts when its opener is called, takes the state from the authorization
 * URL and sends it back in the redirect. Its results are plain members without a lock, so a test
 * reads them after join.
 */
#include "testing/fake_google.h"

#include <QtCore/QUrl>
#include <QtCore/QUrlQuery>
#include <QtNetwork/QTcpSocket>

#include <memory>

#include <nlohmann/json.hpp>

#include "src/core/async.h"
#include "testing/helpers.h"

namespace pellumar::testing {

namespace {

// Made at first use and then shared, so the CA file that settings() hands out belongs to the
// certificates the server was built with. It is left alive until the process ends.
ferrow::testing::TestPKI& pki() {
  static auto* made = new ferrow::testing::TestPKI();
  return *made;
}

// Pluses become blanks before the percent decoding; the other way round, an encoded plus would be
// lost. "a+b%2Bc" gives "a b+c".
std::string decode(std::string s) {
  for (char& c : s)
    if (c == '+') c = ' ';
  return QUrl::fromPercentEncoding(QByteArray::fromStdString(s)).toStdString();
}

// A socket connected to host:port, or none.
std::unique_ptr<QTcpSocket> connectTo(const std::string& host, int port) {
  auto socket = std::make_unique<QTcpSocket>();
  socket->connectToHost(QString::fromStdString(host), quint16(port));
  if (!socket->waitForConnected(20000)) return nullptr;
  return socket;
}

// Waits for the peer to answer or close; true when it closed without
// sending a byte.
bool closedSilently(QTcpSocket* socket) {
  if (!socket) return false;
  if (socket->waitForReadyRead(20000)) return false;
  // The wait also returns false when the time runs out, so only a socket that is no longer
  // connected counts as closed.
  return socket->bytesAvailable() == 0 && socket->state() != QAbstractSocket::ConnectedState;
}

}  // namespace

bool accepts(const std::string& host, int port) { return connectTo(host, port) != nullptr; }

// Both handlers and their default answers are in place before the server starts.
FakeGoogle::FakeGoogle() : server_(&pki()) {
  tokenBody_ = tokens("access-1", "refresh-1");
  aboutBody_ = R"({"user":{"emailAddress":"someone@example.com","displayName":"Some One"}})";
  server_.Http().Post("/token", [this](const httplib::Request& r, httplib::Response& w) {
    std::unique_lock lock(mu_);
    forms_.push_back(r.body);
    if (stall_) {
      // The wait gives up mu_, so the other calls still work while a request is stalled. It has no
      // time limit: only the destructor ends it.
      stopped_cv_.wait(lock, [&] { return stopped_; });
      return;
    }
    w.status = tokenStatus_;
    w.set_content(tokenBody_, "application/json");
  });
  server_.Http().Get("/drive/v3/about", [this](const httplib::Request& r, httplib::Response& w) {
    std::lock_guard lock(mu_);
    const std::string target = r.target;
    about_.emplace_back(r.get_header_value("Authorization"),
                        target.find('?') == std::string::npos ? "" : target.substr(target.find('?') + 1));
    w.status = aboutStatus_;
    w.set_content(aboutBody_, "application/json");
  });
  server_.Start();
}

FakeGoogle::~FakeGoogle() {
  {
    // A stalled handler must be woken before Stop is called, because it leaves its wait only once
    // stopped_ is true. The flag is set under the lock so that the handler cannot miss the
    // notification between its check and its wait.
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  stopped_cv_.notify_all();
  server_.Stop();
}

SignInSettings FakeGoogle::settings() const {
  SignInSettings s;
  s.authHost = server_.URL();
  s.tokenHost = server_.URL();
  s.apiHost = server_.URL();
  s.extraCaCertificates = QSslCertificate::fromPath(QString::fromStdString(pki().Path("ca.pem")));
  return s;
}

void FakeGoogle::setToken(int status, std::string body) {
  std::lock_guard lock(mu_);
  tokenStatus_ = status;
  tokenBody_ = std::move(body);
}

void FakeGoogle::stallToken() {
  std::lock_guard lock(mu_);
  stall_ = true;
}

void FakeGoogle::setAbout(int status, std::string body) {
  std::lock_guard lock(mu_);
  aboutStatus_ = status;
  aboutBody_ = std::move(body);
}

std::vector<std::string> FakeGoogle::tokenForms() const {
  std::lock_guard lock(mu_);
  return forms_;
}

std::vector<std::pair<std::string, std::string>> FakeGoogle::aboutCalls() const {
  std::lock_guard lock(mu_);
  return about_;
}

std::string FakeGoogle::tokens(std::string access, std::string refresh, int expiresIn) {
  return nlohmann::json{{"access_token", access},
                        {"expires_in", expiresIn},
                        {"refresh_token", refresh},
                        {"scope", "https://www.googleapis.com/auth/drive.file"},
                        {"token_type", "Bearer"}}
      .dump();
}

// The thread writes to this object's members, so it has to end before they go; destroying a
// std::thread that is still joinable would also terminate the program.
ScriptedBrowser::~ScriptedBrowser() { join(); }

void ScriptedBrowser::join() {
  if (thread_.joinable()) thread_.join();
}

std::string ScriptedBrowser::param(const std::string& name) const {
  for (const auto& [k, v] : params)
    if (k == name) return v;
  return "(absent)";
}

// The opener keeps a pointer to this object, which must outlive it. It is good for one call before
// join, since assigning over a joinable std::thread terminates the program.
BrowserOpener ScriptedBrowser::opener() {
  return [this](std::string u) {
    return runNow([this, u = std::move(u)] {
      url = u;
      // "http://127.0.0.1:PORT/login/…"
      const size_t colon = u.find(':', u.find("127.0.0.1"));
      port = colon == std::string::npos ? 0 : std::stoi(u.substr(colon + 1));
      if (choice_ != Choice::nothing) thread_ = std::thread([this] { play(); });
    });
  };
}

// Splits the query at "&" and keeps order and duplicates; param returns the first match. "a=1&b"
// gives ("a", "1") and ("b", ""). Names and values are decoded after the split, so an encoded "&"
// stays inside its value.
void ScriptedBrowser::readAuthUrl(const std::string& location) {
  authUrl = location;
  const std::string query = location.substr(location.find('?') + 1);
  for (size_t at = 0; at <= query.size();) {
    size_t end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    const std::string item = query.substr(at, end - at);
    const size_t eq = item.find('=');
    params.emplace_back(decode(item.substr(0, eq)), eq == std::string::npos ? "" : decode(item.substr(eq + 1)));
    at = end + 1;
  }
}

void ScriptedBrowser::play() {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(20, 0);
  // The opened page sends the browser on to Google, once.
  const std::string loginPath = url.substr(url.find('/', url.find("127.0.0.1")));
  if (otherUserFirst) {
    const std::string loopback = url.substr(0, url.size() - loginPath.size());
    for (const std::string& target : {url, loopback + "/?code=evil-code&state=guess"}) {
      auto r = runProgram("setpriv", {"--reuid", "nobody", "--regid", "nogroup", "--clear-groups", "curl", "-s", "-o",
                                      "/dev/null", "-w", "%{http_code}", target});
      // -1 means that the command did not run or failed, as opposed to an HTTP status.
      otherUserStatuses.push_back(r.exitCode == 0 ? std::atoi(r.out.c_str()) : -1);
    }
  }
  if (auto r = client.Get(loginPath)) {
    loginStatus = r->status;
    // The client does not follow redirects by default, so the Location header can be read here
    // instead of the request going on to the authorization host.
    readAuthUrl(r->get_header_value("Location"));
  }
  if (auto r = client.Get(loginPath)) loginAgainStatus = r->status;
  otherAddressAnswered = accepts("127.0.0.2", port) || accepts("::1", port);
  if (misbehaveFirst) {
    const auto silent = connectTo("127.0.0.1", port);
    const auto oversize = connectTo("127.0.0.1", port);
    // The filler alone is as long as the limit, so the request line and header name push the whole
    // over it.
    std::string head = "GET /?code=x HTTP/1.1\r\nX-Filler: " + std::string(kMaxRedirectRequest, 'a') + "\r\n\r\n";
    if (oversize) {
      oversize->write(head.data(), qint64(head.size()));
      oversize->waitForBytesWritten(20000);
    }
    oversizeClosedUnanswered = closedSilently(oversize.get());
    silentClosedUnanswered = closedSilently(silent.get());
  }
  if (auto r = client.Get("/favicon.ico")) {
    iconStatus = r->status;
    iconBody = r->body;
  }
  // Another local program's guesses at the redirect.
  for (const std::string& forged : forgedFirst) {
    // An unanswered request is recorded as status 0 and "(none)", which keeps forgedAnswers in
    // step with forgedFirst.
    auto r = client.Get(forged);
    forgedAnswers.emplace_back(r ? r->status : 0, r ? r->body : "(none)");
  }
  std::string target = "/?";
  switch (choice_) {
    // The state is sent back decoded, just as readAuthUrl stored it; if the login page gave none,
    // "(absent)" goes out.
    case Choice::approve: target += "state=" + param("state") + "&code=" + code_ + "&scope=x"; break;
    case Choice::deny: target += "error=access_denied&state=" + param("state"); break;
    case Choice::nothing: return;
  }
  if (auto r = client.Get(target)) {
    redirectStatus = r->status;
    page = r->body;
  }
}

}  // namespace pellumar::testing
