// A fake Google on 127.0.0.1 over HTTPS (a test CA made when the tests
// run): the token endpoint "/token" and the Drive "/drive/v3/about" call,
// each answering what the test sets and recording what it was sent. And a
// scripted browser that plays the user's part of a sign-in.
#pragma once

#include <QtNetwork/QSslCertificate>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "src/google_oauth/google_oauth.h"
#include "testing/httpserver.h"

namespace pellumar::testing {

class FakeGoogle {
 public:
  FakeGoogle();
  ~FakeGoogle();

  // The sign-in's settings with every host here and the test CA trusted;
  // the waits are long unless a test shortens them.
  SignInSettings settings() const;

  // What "/token" answers (status and body), or no answer at all until
  // the fake stops.
  void setToken(int status, std::string body);
  void stallToken();
  // What "/drive/v3/about" answers.
  void setAbout(int status, std::string body);

  // The bodies "/token" was sent, in order.
  std::vector<std::string> tokenForms() const;
  // The Authorization header and the query of each about call.
  std::vector<std::pair<std::string, std::string>> aboutCalls() const;

  // A good token reply.
  static std::string tokens(std::string access, std::string refresh, int expiresIn = 3599);

 private:
  ferrow::testing::TestServer server_;
  mutable std::mutex mu_;
  std::condition_variable stopped_cv_;
  bool stopped_ = false;
  bool stall_ = false;
  int tokenStatus_ = 200;
  std::string tokenBody_;
  int aboutStatus_ = 200;
  std::string aboutBody_;
  std::vector<std::string> forms_;
  std::vector<std::pair<std::string, std::string>> about_;
};

// The user's browser: given the sign-in's loopback page, it follows it to
// the authorization URL, asks for "/favicon.ico" and then follows the
// redirect as the user's choice says, on a thread of its own.
class ScriptedBrowser {
 public:
  enum class Choice { approve, deny, nothing };
  explicit ScriptedBrowser(Choice choice, std::string code = "the-code") : choice_(choice), code_(std::move(code)) {}
  ~ScriptedBrowser();

  BrowserOpener opener();
  // Before the icon request: one connection that sends nothing (left for
  // the server's idle limit) and one whose headers pass the size limit.
  bool misbehaveFirst = false;
  // Requests (path and query) sent after the icon request and before the
  // redirect, as another local program would; their status and body.
  std::vector<std::string> forgedFirst;
  std::vector<std::pair<int, std::string>> forgedAnswers;
  // Before the browser opens its page, another local user (nobody, through
  // setpriv and curl), who has read the opener's arguments, asks for the
  // page and sends a redirect of its own; the statuses it got, in order.
  bool otherUserFirst = false;
  std::vector<int> otherUserStatuses;

  // Filled once the opener was called: the address it was given.
  std::string url;
  int port = 0;
  // Filled by the thread (read after `join`): the authorization URL the
  // loopback page sent the browser on to, and its parameters.
  std::string authUrl;
  std::vector<std::pair<std::string, std::string>> params;  // decoded, in order
  std::string param(const std::string& name) const;
  int loginStatus = 0;
  int loginAgainStatus = 0;
  int iconStatus = 0;
  std::string iconBody = "(none)";
  int redirectStatus = 0;
  std::string page;
  bool otherAddressAnswered = false;  // 127.0.0.2 or ::1 accepted a connection
  bool silentClosedUnanswered = false;
  bool oversizeClosedUnanswered = false;
  void join();

 private:
  void play();
  void readAuthUrl(const std::string& location);
  Choice choice_;
  std::string code_;
  std::thread thread_;
};

// Whether a TCP connection to host:port is accepted.
bool accepts(const std::string& host, int port);

}  // namespace pellumar::testing
