/*
 * Signs a user in to Google through the desktop browser and fetches a label for the account. Each
 * sign-in is one SignInFlow: it listens on a loopback port, has the opener show a one-time page
 * there, and that page forwards the browser to Google. The redirect that returns with the right
 * state yields a code, which is posted with the PKCE verifier, and parseTokenResponse turns the
 * reply into tokens. A flow ends through finish, which closes the port, settles the future and
 * schedules deletion. Qt signals drive it all, so the calling thread needs a running event loop.
 */
#include "src/google_oauth/google_oauth.h"

#include <openssl/sha.h>

#include <QtCore/QPointer>
#include <QtCore/QPromise>
#include <QtCore/QTimer>
#include <QtCore/QUrl>
#include <QtCore/QUrlQuery>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QNetworkRequest>
#include <QtNetwork/QSslConfiguration>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>

#include <cmath>
#include <map>

#include "src/core/crypto.h"
#include "src/core/failure.h"
#include "src/core/google/drive_client.h"
#include "src/core/json_fields.h"
#include "src/core/platform/peer_owner.h"
#include "src/secrets/random_secret.h"

namespace pellumar {

namespace {

using json::Fields;
using json::Json;

// The form (and query) encoding of one value: everything but the
// unreserved characters percent-encoded, a blank as "+".
std::string formValue(std::string_view v) {
  // Blanks are kept out of the percent-encoding and become "+" afterwards. A plus sign in the
  // value is %2B by then, so the two stay distinct: "a +" gives "a+%2B".
  QByteArray e = QUrl::toPercentEncoding(QByteArray(v.data(), qsizetype(v.size())), " ");
  e.replace(' ', '+');
  return e.toStdString();
}

std::string formOf(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += std::string(k) + "=" + formValue(v);
  }
  return out;
}

// A member as text in a message.
std::string shown(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

QNetworkRequest requestFor(const SignInSettings& settings, const std::string& url,
                           std::chrono::milliseconds timeout) {
  QNetworkRequest request(QUrl(QString::fromStdString(url)));
  request.setTransferTimeout(int(timeout.count()));
  if (!settings.extraCaCertificates.isEmpty()) {
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.addCaCertificates(settings.extraCaCertificates);
    request.setSslConfiguration(tls);
  }
  return request;
}

// Qt reports an expired transfer timeout as a cancelled operation. Nothing here aborts a reply by
// hand, so a cancellation means the time limit.
bool timedOut(QNetworkReply::NetworkError e) {
  return e == QNetworkReply::OperationCanceledError || e == QNetworkReply::TimeoutError;
}

const char kPageOk[] = "Signed in. You can close this tab and go back to Pellumar.";
const char kPageFailed[] = "Sign-in did not finish. Go back to Pellumar and try again.";

// One sign-in from the loopback server's start to its end. It deletes
// itself once the future is finished.
class SignInFlow : public QObject {
 public:
  // Settings are copied and the network manager is shared, so once start has returned the flow no
  // longer uses the GoogleSignIn that made it.
  SignInFlow(const GoogleSignIn& owner, std::shared_ptr<QNetworkAccessManager> network, GoogleClient client)
      : owner_(owner), settings_(owner.settings()), network_(std::move(network)), client_(std::move(client)) {
    wait_.setSingleShot(true);
    connect(&wait_, &QTimer::timeout, this, [this] { fail(StateError(kSignInTimedOut)); });
    connect(&server_, &QTcpServer::newConnection, this, [this] { onConnections(); });
    connect(&server_, &QTcpServer::acceptError, this, [this] { fail(StateError("Google sign-in timed out.")); });
  }

  // The future is taken before anything can go wrong, because a failure on the way finishes the
  // promise at once and the caller learns of it through the future.
  QFuture<GoogleTokens> start(BrowserOpener open) {
    promise_.start();
    QFuture<GoogleTokens> future = promise_.future();
    // Only the loopback address: nothing on the network can reach the
    // redirect.
    if (!server_.listen(QHostAddress(QHostAddress::LocalHost), 0)) {
      const std::string why = server_.errorString().toStdString();
      finish(std::make_exception_ptr(std::runtime_error("Could not start the sign-in server: " + why)));
      return future;
    }
    // Port 0 above let the system choose a free port. The token form repeats this exact string,
    // since Google requires it to match the authorization URL.
    redirectUri_ = "http://127.0.0.1:" + std::to_string(server_.serverPort());
    pkce_ = PkcePair::generate();
    state_ = randomSecret(16);
    authUrl_ = owner_.buildAuthUrl(pkce_.challenge, redirectUri_, state_);
    // The browser is given a loopback address that holds no secret (every
    // local user can read the arguments of the programs that open it): its
    // one-time page sends the browser on to Google with the state and the
    // challenge.
    loginPath_ = "/login/" + randomSecret(16);
    QFuture<void> opened;
    try {
      opened = open(redirectUri_ + loginPath_);
    } catch (...) {
      finish(std::current_exception());
      return future;
    }
    // Taking the future itself, not its value, makes the continuation run for a failed opener too.
    // The context object puts it on the flow's thread.
    opened.then(this, [this](QFuture<void> done) {
      try {
        done.waitForFinished();
      } catch (...) {
        finish(std::current_exception());
        return;
      }
      // The wait counts from the moment the opener is done. A fast browser may have delivered the
      // redirect already, and a timer started then could fail the sign-in during its code
      // exchange.
      if (!resulted_ && !finished_) wait_.start(settings_.redirectWait);
    });
    return future;
  }

 private:
  struct Connection {
    QByteArray buffer;
    QTimer idle;
  };

  void onConnections() {
    while (QTcpSocket* socket = server_.nextPendingConnection()) {
      socket->setParent(this);
      if (resulted_ || finished_) {
        socket->abort();
        socket->deleteLater();
        continue;
      }
      auto& c = connections_[socket];
      c = std::make_unique<Connection>();
      c->idle.setSingleShot(true);
      connect(&c->idle, &QTimer::timeout, socket, [this, socket] { drop(socket); });
      c->idle.start(settings_.idleConnection);
      connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onData(socket); });
      connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
        // The socket that carries the final page is left to onRedirect, whose own handler for this
        // signal moves on to the exchange.
        if (socket != final_) drop(socket);
      });
    }
  }

  // Closes a connection without an answer.
  void drop(QTcpSocket* socket) {
    auto it = connections_.find(socket);
    if (it == connections_.end()) return;
    // Erased before the abort: abort can emit disconnected, which calls drop again, and that call
    // must find no entry and return.
    connections_.erase(it);
    socket->abort();
    socket->deleteLater();
  }

  // Collects bytes until the blank line that ends the headers, then runs its checks in a fixed
  // order. The owner check precedes the login page, so a refused request does not use up
  // loginServed_. The state check comes last, just before onRedirect.
  void onData(QTcpSocket* socket) {
    auto it = connections_.find(socket);
    if (it == connections_.end() || resulted_ || finished_) return;
    Connection& c = *it->second;
    c.buffer += socket->readAll();
    const qsizetype end = c.buffer.indexOf("\r\n\r\n");
    // The limit includes the blank line. With 8192, headers whose blank line starts at offset 8188
    // just fit (8188 + 4), and one byte more drops the connection.
    if ((end < 0 && c.buffer.size() > qsizetype(kMaxRedirectRequest)) || end + 4 > qsizetype(kMaxRedirectRequest)) {
      drop(socket);
      return;
    }
    if (end < 0) {
      // Each part that arrives restarts the timer, so it measures silence and not the length of
      // the whole request.
      c.idle.start(settings_.idleConnection);
      return;
    }
    const QList<QByteArray> line = c.buffer.left(c.buffer.indexOf("\r\n")).split(' ');
    if (line.size() != 3 || !line[2].startsWith("HTTP/")) {
      drop(socket);
      return;
    }
    // Every local user can read the opener's arguments and reach the port:
    // the page and the redirect answer only the user who runs the app.
    if (!platform::peerIsOwnUser(socket->peerAddress(), socket->peerPort(), socket->localAddress(),
                                 socket->localPort())) {
      answer(socket, "403 Forbidden", "", "");
      return;
    }
    if (line[0] != "GET") {
      answer(socket, "405 Method Not Allowed", "", "");
      return;
    }
    QByteArray target = line[1];
    if (qsizetype hash = target.indexOf('#'); hash >= 0) target.truncate(hash);
    const qsizetype mark = target.indexOf('?');
    const QByteArray path = mark < 0 ? target : target.left(mark);
    if (!loginServed_ && path == QByteArray::fromStdString(loginPath_)) {
      // Once: a second request for it is no browser of this sign-in.
      loginServed_ = true;
      answer(socket, "302 Found", "", "", "Location: " + authUrl_ + "\r\nCache-Control: no-store\r\n");
      // Restarted only if running: before the opener has finished the timer is idle, and the
      // continuation in start sets it going.
      if (wait_.isActive()) wait_.start(settings_.redirectWait);
      return;
    }
    QByteArray rawQuery = mark < 0 ? QByteArray() : target.mid(mark + 1);
    // QUrlQuery leaves "+" alone, so form-encoded blanks are rewritten first. A real plus arrives
    // as %2B and survives: "4%2F0Ab%2Bc" is read as "4/0Ab+c".
    rawQuery.replace('+', "%20");
    QUrlQuery query(QString::fromUtf8(rawQuery));
    if (!query.hasQueryItem("code") && !query.hasQueryItem("error")) {
      answer(socket, "404 Not Found", "", "");
      if (wait_.isActive()) wait_.start(settings_.redirectWait);
      return;
    }
    // Only Google's redirect knows the state: any other request (another
    // local program's) ends nothing and shows nothing.
    if (!query.hasQueryItem("state") || query.queryItemValue("state", QUrl::FullyDecoded).toStdString() != state_) {
      answer(socket, "400 Bad Request", "", "");
      return;
    }
    onRedirect(socket, query);
  }

  // Extra headers must each end in CRLF, and an empty content type leaves that header out.
  // disconnectFromHost sends pending bytes before it closes, which is why onRedirect can take the
  // disconnected signal as the page's end.
  void answer(QTcpSocket* socket, const char* status, const char* contentType, const std::string& body,
              const std::string& headers = {}) {
    auto it = connections_.find(socket);
    if (it != connections_.end()) it->second->idle.stop();
    std::string head = std::string("HTTP/1.1 ") + status + "\r\n" + headers;
    if (*contentType) head += std::string("Content-Type: ") + contentType + "\r\n";
    head += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    socket->write((head + body).c_str(), qint64(head.size() + body.size()));
    socket->disconnectFromHost();
  }

  void onRedirect(QTcpSocket* socket, const QUrlQuery& query) {
    // Set first: from here on onData ignores further requests and onConnections turns new sockets
    // away, so at most one redirect is acted on.
    resulted_ = true;
    wait_.stop();
    server_.close();
    // The state is ours (checked before): Google's answer, a code or the
    // reason it gives none.
    const bool good = query.hasQueryItem("code");
    std::string code = good ? query.queryItemValue("code", QUrl::FullyDecoded).toStdString() : "";
    std::string error = query.queryItemValue("error", QUrl::FullyDecoded).toStdString();
    final_ = socket;
    // Runs once the page's connection has closed, by signal or by the direct call below; pageSent_
    // lets only the first through. closeServer aborts the sockets, so running it earlier could cut
    // the page off.
    auto sent = [this, good, code = std::move(code), error = std::move(error)]() mutable {
      if (finished_ || pageSent_) return;
      pageSent_ = true;
      closeServer();
      if (!good) {
        fail(StateError("Google sign-in was cancelled or failed (" + error + ")."));
        return;
      }
      exchange(std::move(code));
    };
    const std::string page = std::string("<html><body style=\"font-family:sans-serif;padding:40px\"><h2>") +
                             (good ? kPageOk : kPageFailed) + "</h2></body></html>";
    connect(socket, &QTcpSocket::disconnected, this, sent, Qt::SingleShotConnection);
    answer(socket, "200 OK", "text/html; charset=utf-8", page);
    // The idle limit also bounds the wait for the page to go out.
    auto it = connections_.find(socket);
    // Looked up again because an immediate disconnect would have run sent and emptied
    // connections_.
    if (it != connections_.end()) {
      connect(&it->second->idle, &QTimer::timeout, this, [socket] { socket->abort(); });
      it->second->idle.start(settings_.idleConnection);
    }
    // A socket that is already closed may emit nothing more, and the flow would then wait forever
    // without this call.
    if (socket->state() == QAbstractSocket::UnconnectedState) sent();
  }

  void exchange(std::string code) {
    // (The code, the verifier and the secret go into the form alone.)
    QNetworkRequest request = requestFor(settings_, settings_.tokenHost + "/token", settings_.exchangeTimeout);
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/x-www-form-urlencoded; charset=utf-8");
    std::string form = formOf({{"code", code},
                               {"client_id", client_.clientId},
                               {"client_secret", client_.clientSecret},
                               {"redirect_uri", redirectUri_},
                               {"grant_type", "authorization_code"},
                               {"code_verifier", pkce_.verifier}});
    QNetworkReply* reply = network_->post(request, QByteArray::fromStdString(form));
    crypto::wipe(form);
    connect(reply, &QNetworkReply::finished, this, [this, reply] {
      reply->deleteLater();
      const QNetworkReply::NetworkError err = reply->error();
      // Qt reports statuses such as 400 as errors too, yet their body holds Google's reason, so a
      // reply with a status goes to the parser. The timeout is tested first because it can strike
      // after the status has arrived.
      const bool answered = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
      if (timedOut(err)) {
        fail(StateError(kSignInTimedOut));
      } else if (!answered && err != QNetworkReply::NoError) {
        fail(std::runtime_error(reply->errorString().toStdString()));
      } else {
        QByteArray body = reply->readAll();
        try {
          finish(parseTokenResponse(std::string_view(body.constData(), size_t(body.size())), now()));
        } catch (...) {
          finish(std::current_exception());
        }
        body.fill('\0');
      }
    });
  }

  // Runs from sent and again from finish, where the map may be empty already. Each socket is
  // disconnected from the flow before its abort, since drop would otherwise erase map entries
  // during this loop.
  void closeServer() {
    wait_.stop();
    server_.close();
    for (auto& [socket, c] : connections_) {
      c->idle.stop();
      socket->disconnect(this);
      socket->abort();
      socket->deleteLater();
    }
    connections_.clear();
  }

  template <class E>
  void fail(E e) {
    finish(std::make_exception_ptr(std::move(e)));
  }

  // The first outcome wins and later ones are ignored. The port is closed before the promise
  // finishes, so whoever sees the result finds it closed.
  void finish(std::exception_ptr e) {
    if (finished_) return;
    finished_ = true;
    closeServer();
    promise_.setException(e);
    promise_.finish();
    end();
  }
  void finish(GoogleTokens tokens) {
    if (finished_) return;
    finished_ = true;
    closeServer();
    promise_.addResult(std::move(tokens));
    promise_.finish();
    end();
  }
  // Deletion is left to the event loop, because finish can be called inside start or a socket's
  // signal, where the object is still in use.
  void end() {
    crypto::wipe(pkce_.verifier);
    crypto::wipe(state_);
    crypto::wipe(authUrl_);
    deleteLater();
  }

  const GoogleSignIn& owner_;
  SignInSettings settings_;
  std::shared_ptr<QNetworkAccessManager> network_;
  GoogleClient client_;
  QPromise<GoogleTokens> promise_;
  QTcpServer server_;
  QTimer wait_;
  std::map<QTcpSocket*, std::unique_ptr<Connection>> connections_;
  QTcpSocket* final_ = nullptr;
  PkcePair pkce_;
  std::string state_;
  std::string redirectUri_;
  std::string authUrl_;    // with the state and the challenge
  std::string loginPath_;  // the one-time page that sends the browser to it
  bool loginServed_ = false;
  // The stages of a result: redirect accepted, its page delivered or cut off, promise settled.
  // finished_ can be set from any of them.
  bool resulted_ = false;
  bool pageSent_ = false;
  bool finished_ = false;
};

}  // namespace

PkcePair PkcePair::generate() {
  PkcePair p{randomSecret(48), ""};
  p.challenge = challengeFor(p.verifier);
  return p;
}

std::string PkcePair::challengeFor(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return crypto::base64UrlEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// The HTTP status plays no part. An error member is looked for before the refresh token, so that
// an error reply shows Google's reason and not the missing token.
GoogleTokens parseTokenResponse(std::string_view body, DateTime at) {
  const Json j = json::parseObject(body, "The token reply");
  const Fields f(j, "The token reply");
  if (const Json* error = f.find("error")) {
    const Json* description = f.find("error_description");
    throw StateError("Google sign-in failed: " + shown(*error) + " " + (description ? shown(*description) : ""));
  }
  if (!f.find("refresh_token")) throw StateError("Google did not return a refresh token. Try signing in again.");
  int64_t expiresIn = 3600;
  if (const Json* v = f.find("expires_in")) {
    if (!v->is_number()) f.fail("expires_in", "must be a number");
    const double seconds = v->get<double>();
    // Bounded before the cast below, as converting a double outside the int64 range is undefined.
    if (!std::isfinite(seconds) || std::fabs(seconds) > 1e12) f.fail("expires_in", "is out of range");
    expiresIn = v->is_number_float() ? int64_t(std::trunc(seconds)) : v->get<int64_t>();
  }
  return GoogleTokens{f.text("access_token"), f.text("refresh_token"), at + std::chrono::seconds(expiresIn)};
}

// A QNetworkAccessManager belongs to the thread that creates it, so sign-ins and label calls must
// be made on that thread.
GoogleSignIn::GoogleSignIn(SignInSettings settings)
    : settings_(std::move(settings)), network_(std::make_shared<QNetworkAccessManager>()) {}

GoogleSignIn::~GoogleSignIn() = default;

std::string GoogleSignIn::buildAuthUrl(std::string_view challenge, std::string_view redirectUri,
                                       std::string_view state) const {
  // Offline access and the consent prompt make Google issue a refresh token on a repeated sign-in
  // too; parseTokenResponse rejects a reply without one.
  return settings_.authHost + "/o/oauth2/v2/auth?" +
         formOf({{"client_id", builtInGoogleClientId()},
                 {"redirect_uri", redirectUri},
                 {"response_type", "code"},
                 {"scope", kDriveFileScope},
                 {"code_challenge", challenge},
                 {"code_challenge_method", "S256"},
                 {"access_type", "offline"},
                 {"prompt", "consent select_account"},
                 {"state", state}});
}

QFuture<GoogleTokens> GoogleSignIn::signInWithGoogle(GoogleClient client, BrowserOpener open) {
  auto* flow = new SignInFlow(*this, network_, std::move(client));
  return flow->start(std::move(open));
}

// The label starts as the default and is replaced only for a 200 reply of the expected shape, so
// failures fall through to addResult.
QFuture<std::string> GoogleSignIn::fetchDriveUserLabel(std::string accessToken) {
  auto promise = std::make_shared<QPromise<std::string>>();
  promise->start();
  QNetworkRequest request = requestFor(settings_, settings_.apiHost + "/drive/v3/about?fields=user(emailAddress,displayName)",
                                       settings_.aboutTimeout);
  request.setRawHeader("Authorization", QByteArray::fromStdString("Bearer " + accessToken));
  crypto::wipe(accessToken);
  QNetworkReply* reply = network_->get(request);
  QObject::connect(reply, &QNetworkReply::finished, reply, [promise, reply] {
    reply->deleteLater();
    std::string label = "Google Drive";
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (reply->error() == QNetworkReply::NoError && status.toInt() == 200) {
      const QByteArray body = reply->readAll();
      // With exceptions off, malformed text gives a discarded value, for which is_object is false.
      const Json j = Json::parse(body.constData(), body.constData() + body.size(), nullptr, false);
      if (j.is_object() && j.contains("user") && j["user"].is_object()) {
        const Json& user = j["user"];
        if (user.contains("emailAddress") && user["emailAddress"].is_string()) {
          label = user["emailAddress"].get<std::string>();
        } else if (user.contains("displayName") && user["displayName"].is_string()) {
          label = user["displayName"].get<std::string>();
        }
      }
    }
    promise->addResult(label);
    promise->finish();
  });
  return promise->future();
}

}  // namespace pellumar
