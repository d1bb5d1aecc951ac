/*
 * Tests the sign-in end to end against a fake Google and a scripted browser, along with its parts:
 * random secrets, the PKCE challenge, the authorization URL, the system opener and the account
 * label. Most sign-in tests share SignInRun: they adjust the fake, the settings and the browser
 * first, call run once, and then read the outcome from the run, the browser and the token forms
 * the fake recorded. Time limits are shortened through the settings where a test depends on them.
 */
#include "src/google_oauth/google_oauth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "src/core/async.h"
#include "src/core/failure.h"
#include "src/core/google/drive_client.h"
#include "src/core/platform/platform.h"
#include "src/google_oauth/browser_opener.h"
#include "src/secrets/random_secret.h"
#include "testing/fake_engine.h"
#include "testing/fake_google.h"
#include "testing/helpers.h"

namespace pellumar {
namespace {

using namespace std::chrono_literals;
using testing::await;
using testing::FakeGoogle;
using testing::ScriptedBrowser;
using Choice = ScriptedBrowser::Choice;

// Uses the built-in client id, the one buildAuthUrl puts into the URL, so the URL and the token
// form can be compared with the same value.
GoogleClient client() { return GoogleClient{std::string(builtInGoogleClientId()), "the-secret"}; }

TEST(RandomSecretTest, LengthsAndAlphabet) {
  // Unpadded base64 carries 6 bits in a character, rounded up: 16 bytes are 128 bits and need 22
  // characters, 48 bytes fill 64 exactly, and 1 byte needs 2.
  for (auto [bytes, chars] : {std::pair{16, 22}, {48, 64}, {1, 2}}) {
    const std::string s = randomSecret(size_t(bytes));
    EXPECT_EQ(s.size(), size_t(chars));
    EXPECT_EQ(s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << s;
  }
  EXPECT_NE(randomSecret(16), randomSecret(16));
}

TEST(PkceTest, ChallengeMatchesOpenssl) {
  if (platform::kWindows) GTEST_SKIP() << "sh, openssl and basenc are Linux programs here";
  const PkcePair p = PkcePair::generate();
  EXPECT_EQ(p.verifier.size(), 64u);
  EXPECT_EQ(p.challenge, PkcePair::challengeFor(p.verifier));
  // Computes the challenge a second way, from the verifier on standard input. tr removes the one
  // "=" that 32 digest bytes leave, and the newline basenc adds is why one is appended to the
  // expected value below.
  auto r = testing::runProgram("sh", {"-c", "openssl dgst -sha256 -binary | basenc --base64url | tr -d ="}, p.verifier);
  ASSERT_EQ(r.exitCode, 0);
  EXPECT_EQ(p.challenge + "\n", r.out);
  // RFC 7636, appendix B.
  EXPECT_EQ(PkcePair::challengeFor("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(AuthUrlTest, NineParametersInOrder) {
  GoogleSignIn signIn;
  // The sample values contain "-" and "_", which must come through unencoded, while the redirect's
  // colons and slashes must not. The blank in the prompt value becomes "+".
  const std::string url = signIn.buildAuthUrl("CH_al-lenge", "http://127.0.0.1:4321", "st-ate");
  const std::string id(builtInGoogleClientId());
  EXPECT_EQ(url, "https://accounts.google.com/o/oauth2/v2/auth?client_id=" + id +
                     "&redirect_uri=http%3A%2F%2F127.0.0.1%3A4321&response_type=code"
                     "&scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fdrive.file"
                     "&code_challenge=CH_al-lenge&code_challenge_method=S256&access_type=offline"
                     "&prompt=consent+select_account&state=st-ate");
}

// One sign-in against the fake, with the browser's choice.
struct SignInRun {
  FakeGoogle google;
  // Taken from the fake, so google must stay declared before it. Tests change this copy before
  // they call run.
  SignInSettings settings = google.settings();
  std::string failure;
  std::optional<GoogleTokens> tokens;
  DateTime before, after;

  // Waits for one whole sign-in. An empty failure afterwards means that tokens is set, so tests
  // check failure before they read tokens. The two times enclose the moment from which the expiry
  // was counted.
  void run(ScriptedBrowser& browser) {
    GoogleSignIn signIn(settings);
    before = now();
    try {
      tokens = await(signIn.signInWithGoogle(client(), browser.opener()));
    } catch (...) {
      failure = displayText(std::current_exception());
    }
    after = now();
    // Joined before the browser's records are read, here and in the tests.
    browser.join();
    // Whatever happened, the loopback port is closed.
    EXPECT_NE(browser.port, 0);
    EXPECT_FALSE(testing::accepts("127.0.0.1", browser.port));
  }
};

// Splits a form into its "name=value" parts, still encoded and in order, so that tests can check
// the order too. For "a=1&b=2" the first part ends at 3, the next starts at 4, and the loop stops
// once at passes the size of 7.
std::vector<std::string> fields(const std::string& form) {
  std::vector<std::string> names;
  for (size_t at = 0; at < form.size();) {
    size_t end = form.find('&', at);
    if (end == std::string::npos) end = form.size();
    names.push_back(form.substr(at, end - at));
    at = end + 1;
  }
  return names;
}

TEST(SignInTest, GoodRedirectExchangesTheCode) {
  SignInRun s;
  s.google.setToken(200, FakeGoogle::tokens("acc", "ref", 1800));
  // The code contains "/" and "+", which are changed by a wrong decoding of the redirect or a
  // wrong encoding of the form.
  ScriptedBrowser browser(Choice::approve, "4/0Ab+c/d");
  s.run(browser);
  ASSERT_EQ(s.failure, "");
  EXPECT_EQ(s.tokens->accessToken, "acc");
  EXPECT_EQ(s.tokens->refreshToken, "ref");
  // The exact moment of the reply is unknown, so the expiry is checked against the times before
  // and after the run, each plus the 1800 seconds granted.
  EXPECT_GE(s.tokens->expiry, s.before + 1800s);
  EXPECT_LE(s.tokens->expiry, s.after + 1800s);
  // The icon request carries neither code nor error. It gets an empty 404, and the sign-in still
  // succeeds afterwards.
  EXPECT_EQ(browser.iconStatus, 404);
  EXPECT_EQ(browser.iconBody, "");
  EXPECT_EQ(browser.redirectStatus, 200);
  EXPECT_NE(browser.page.find("<h2>Signed in. You can close this tab and go back to Pellumar.</h2>"),
            std::string::npos);
  EXPECT_FALSE(browser.otherAddressAnswered);
  // The browser was given a loopback page alone, which sent it on to
  // Google once.
  const std::string loopback = "http://127.0.0.1:" + std::to_string(browser.port);
  EXPECT_TRUE(browser.url.starts_with(loopback + "/login/")) << browser.url;
  // 7 is the length of "/login/" and 22 that of a secret of 16 random bytes.
  EXPECT_EQ(browser.url.size(), loopback.size() + 7 + 22) << browser.url;
  EXPECT_EQ(browser.loginStatus, 302);
  EXPECT_EQ(browser.loginAgainStatus, 404);
  EXPECT_TRUE(browser.authUrl.starts_with(s.settings.authHost + "/o/oauth2/v2/auth?client_id=")) << browser.authUrl;
  EXPECT_EQ(browser.param("redirect_uri"), loopback);
  EXPECT_EQ(browser.param("state").size(), 22u);
  EXPECT_EQ(browser.param("code_challenge_method"), "S256");

  const auto forms = s.google.tokenForms();
  ASSERT_EQ(forms.size(), 1u);
  const auto f = fields(forms[0]);
  ASSERT_EQ(f.size(), 6u) << forms[0];
  EXPECT_EQ(f[0], "code=4%2F0Ab%2Bc%2Fd");
  EXPECT_EQ(f[1], "client_id=" + std::string(builtInGoogleClientId()));
  EXPECT_EQ(f[2], "client_secret=the-secret");
  EXPECT_EQ(f[3], "redirect_uri=http%3A%2F%2F127.0.0.1%3A" + std::to_string(browser.port));
  EXPECT_EQ(f[4], "grant_type=authorization_code");
  ASSERT_TRUE(f[5].starts_with("code_verifier="));
  // 14 skips "code_verifier=". The verifier has only unreserved characters, so its encoded form is
  // the verifier itself, and hashing it must give the challenge the browser carried to Google.
  EXPECT_EQ(PkcePair::challengeFor(f[5].substr(14)), browser.param("code_challenge"));
}

TEST(SignInTest, UserRefuses) {
  SignInRun s;
  ScriptedBrowser browser(Choice::deny);
  s.run(browser);
  EXPECT_EQ(s.failure, "Bad state: Google sign-in was cancelled or failed (access_denied).");
  EXPECT_EQ(browser.iconStatus, 404);
  EXPECT_NE(browser.page.find("<h2>Sign-in did not finish. Go back to Pellumar and try again.</h2>"),
            std::string::npos);
  // A refusal must end the flow without a token request, and the message must not reveal the
  // state.
  EXPECT_TRUE(s.google.tokenForms().empty());
  EXPECT_EQ(s.failure.find(browser.param("state")), std::string::npos);
}

// Another local program that finds the port sends redirects of its own
// before Google's: each is answered 400 with nothing of it shown, the
// sign-in waits on, and Google's redirect then ends it.
TEST(SignInTest, RedirectsWithoutTheStateEndNothing) {
  SignInRun s;
  ScriptedBrowser browser(Choice::approve, "the-real-code");
  // The five cover a wrong, an empty and an absent state, for codes as well as errors. Each has a
  // code or an error, so it passes the 404 check and fails on the state; "/callback" shows that
  // the path makes no difference.
  browser.forgedFirst = {"/?code=evil-code&state=guess", "/?error=Your+account+was+locked&state=",
                         "/?error=Call+this+number", "/callback?code=evil-code", "/?state=guess&code=x&error=y"};
  s.run(browser);
  ASSERT_EQ(s.failure, "");
  EXPECT_EQ(browser.forgedAnswers,
            (std::vector<std::pair<int, std::string>>(browser.forgedFirst.size(), {400, ""})));
  EXPECT_EQ(browser.redirectStatus, 200);
  EXPECT_NE(browser.page.find("Signed in."), std::string::npos);
  const auto forms = s.google.tokenForms();
  ASSERT_EQ(forms.size(), 1u);
  EXPECT_TRUE(forms[0].starts_with("code=the-real-code&")) << forms[0];
}

// Another local user who reads the opener's arguments gets neither the
// page, which stays for the browser, nor a hearing for a redirect with a
// code of an account of its own; the browser's sign-in then goes on.
TEST(SignInTest, AnotherLocalUserIsRefused) {
  if (platform::kWindows) GTEST_SKIP() << "Windows does not tell the owner of a connection's other end";
  SignInRun s;
  s.settings.redirectWait = 10s;  // a sign-in the other user spoilt fails within it
  ScriptedBrowser browser(Choice::approve, "the-real-code");
  browser.otherUserFirst = true;
  s.run(browser);
  ASSERT_EQ(s.failure, "");
  // One 403 is for the login page and one for the redirect. The 302 checked next shows that the
  // refused request did not use up the page.
  EXPECT_EQ(browser.otherUserStatuses, (std::vector<int>{403, 403}));
  EXPECT_EQ(browser.loginStatus, 302);
  EXPECT_EQ(browser.redirectStatus, 200);
  const auto forms = s.google.tokenForms();
  ASSERT_EQ(forms.size(), 1u);
  EXPECT_TRUE(forms[0].starts_with("code=the-real-code&")) << forms[0];
}

TEST(SignInTest, TokenReplies) {
  // One reply of the token endpoint and what must come of it. An empty failure marks success, and
  // expiresIn is looked at only then.
  struct Case {
    int status;
    std::string body;
    std::string failure;
    std::chrono::seconds expiresIn;
  } cases[] = {
      {200, R"({"access_token":"a","refresh_token":"r"})", "", 3600s},
      {200, R"({"access_token":"a","refresh_token":"r","expires_in":59.9})", "", 59s},
      {200, R"({"access_token":"a","expires_in":3599})",
       "Bad state: Google did not return a refresh token. Try signing in again.", 0s},
      {400, R"({"error":"invalid_grant"})", "Bad state: Google sign-in failed: invalid_grant ", 0s},
      {400, R"({"error":"invalid_client","error_description":"The OAuth client was not found."})",
       "Bad state: Google sign-in failed: invalid_client The OAuth client was not found.", 0s},
      {502, "<html>bad gateway</html>", "FormatException: The token reply is not valid JSON (at byte 1).", 0s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    SignInRun s;
    s.google.setToken(c.status, c.body);
    ScriptedBrowser browser(Choice::approve);
    s.run(browser);
    EXPECT_EQ(s.failure, c.failure);
    if (c.failure.empty()) {
      EXPECT_GE(s.tokens->expiry, s.before + c.expiresIn);
      EXPECT_LE(s.tokens->expiry, s.after + c.expiresIn);
    }
  }
}

TEST(SignInTest, TimeOuts) {
  {  // No redirect within the wait.
    SignInRun s;
    // The sentence is fixed text, so even a wait of 50 ms is reported as 5 minutes.
    s.settings.redirectWait = 50ms;
    ScriptedBrowser browser(Choice::nothing);
    s.run(browser);
    EXPECT_EQ(s.failure, "Bad state: Google sign-in timed out after 5 minutes.");
  }
  {  // A token endpoint that never answers.
    SignInRun s;
    s.settings.exchangeTimeout = 1000ms;  // long enough for the request to arrive
    s.google.stallToken();
    ScriptedBrowser browser(Choice::approve);
    s.run(browser);
    EXPECT_EQ(s.failure, "Bad state: Google sign-in timed out after 5 minutes.");
    // One recorded form shows that the sign-in got as far as the exchange, so it was the exchange
    // limit that ended it and not the redirect wait.
    EXPECT_EQ(s.google.tokenForms().size(), 1u);
  }
}

TEST(SignInTest, BadConnectionsAreClosedAndTheSignInGoesOn) {
  SignInRun s;
  // Short enough for the silent connection to be closed during the test.
  s.settings.idleConnection = 500ms;  // the browser's own requests arrive well within it
  ScriptedBrowser browser(Choice::approve);
  browser.misbehaveFirst = true;
  s.run(browser);
  EXPECT_EQ(s.failure, "");
  EXPECT_TRUE(browser.oversizeClosedUnanswered);
  EXPECT_TRUE(browser.silentClosedUnanswered);
  EXPECT_EQ(s.google.tokenForms().size(), 1u);
}

TEST(SignInTest, OpenerFailurePassesThrough) {
  FakeGoogle google;
  GoogleSignIn signIn(google.settings());
  int port = 0;
  BrowserOpener failing = [&](std::string url) {
    port = std::stoi(url.substr(url.find("127.0.0.1:") + 10));
    return runNow([] { throw StateError("Could not open the browser."); });
  };
  EXPECT_EQ(testing::failureOf(signIn.signInWithGoogle(client(), failing)), "Bad state: Could not open the browser.");
  EXPECT_FALSE(testing::accepts("127.0.0.1", port));
}

// The system's opener as the accounts page uses it: "xdg-open" on the search
// path stands in, records its arguments (which every local user can read)
// and plays the browser with curl.
TEST(SystemBrowserTest, TheOpenedAddressHoldsNoSecret) {
  if (platform::kWindows) GTEST_SKIP() << "the opener stand-in is a shell script (Windows opens links through the shell)";
  testing::TempDir bin;
  const std::filesystem::path opener = bin.path() / "xdg-open";
  // The script saves its arguments, asks the loopback page for its redirect target without
  // following it, and cuts the state out of that address. It then plays Google by calling the
  // loopback root with this state and a code.
  testing::writeFile(opener,
                     "#!/bin/sh\n"
                     "dir=$(dirname \"$0\")\n"
                     "printf '%s\\n' \"$@\" > \"$dir/argv\"\n"
                     "location=$(curl -s -o /dev/null -w '%{redirect_url}' \"$1\")\n"
                     "printf '%s' \"$location\" > \"$dir/location\"\n"
                     "state=$(printf '%s' \"$location\" | sed -n 's/.*[?&]state=\\([^&]*\\).*/\\1/p')\n"
                     "base=$(printf '%s' \"$1\" | sed 's#^\\(http://127.0.0.1:[0-9]*\\)/.*#\\1#')\n"
                     "curl -s -o /dev/null \"$base/?state=$state&code=the-code\"\n");
  std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
  testing::EnvVar path("PATH", (bin.path().string() + ":/usr/bin:/bin").c_str());
  FakeGoogle google;
  GoogleSignIn signIn(google.settings());
  const GoogleTokens tokens = await(signIn.signInWithGoogle(client(), systemBrowserOpener()));
  EXPECT_EQ(tokens.accessToken, "access-1");

  const std::string argv = testing::readFile(bin.path() / "argv");
  const std::string location = testing::readFile(bin.path() / "location");
  ASSERT_TRUE(location.starts_with(google.settings().authHost + "/o/oauth2/v2/auth?")) << location;
  auto valueIn = [&](const std::string& name) {
    // The 2 stands for "&" and "=", so "&state=" is 7 characters. When no "&" follows, as for the
    // last parameter, the length is huge and substr stops at the end of the text.
    const size_t at = location.find("&" + name + "=") + name.size() + 2;
    return location.substr(at, location.find('&', at) - at);
  };
  EXPECT_EQ(std::ranges::count(argv, '\n'), 1) << argv;  // one argument
  EXPECT_TRUE(argv.starts_with("http://127.0.0.1:")) << argv;
  for (const std::string& secret : {valueIn("state"), valueIn("code_challenge")}) {
    // Makes sure that a real value was cut out before its absence is tested; the state has 22
    // characters and the challenge 43.
    ASSERT_GE(secret.size(), 22u);
    EXPECT_EQ(argv.find(secret), std::string::npos) << argv;
  }
  for (const char* name : {"state", "challenge", "redirect_uri", "client_id"})
    EXPECT_EQ(argv.find(name), std::string::npos) << argv;
  const auto forms = google.tokenForms();
  ASSERT_EQ(forms.size(), 1u);
  EXPECT_TRUE(forms[0].starts_with("code=the-code&")) << forms[0];
}

// Without an opener the failure is the app's sentence, and nothing is
// logged (no address, with or without secrets, in the app's output).
TEST(SystemBrowserTest, NoOpenerFailsQuietly) {
  if (platform::kWindows)
    GTEST_SKIP() << "Windows opens web links through the shell, whose handler no search path takes away";
  testing::TempDir empty;
  testing::EnvVar path("PATH", empty.path().string().c_str());
  // Static because the message handler is a plain function pointer, so its lambda cannot capture a
  // local. It is cleared since it outlives one run of the test.
  static std::vector<std::string> logged;
  logged.clear();
  const QtMessageHandler before = qInstallMessageHandler(
      [](QtMsgType, const QMessageLogContext&, const QString& m) { logged.push_back(m.toStdString()); });
  const std::string failure = testing::failureOf(systemBrowserOpener()("http://127.0.0.1:9/login/abc"));
  // Restored before the expectations, so that later output goes to the usual handler again.
  qInstallMessageHandler(before);
  EXPECT_EQ(failure, "Bad state: Could not open the browser.");
  EXPECT_EQ(logged, std::vector<std::string>{});
}

TEST(DriveLabelTest, EmailThenNameThenDefault) {
  FakeGoogle google;
  GoogleSignIn signIn(google.settings());
  struct Case {
    int status;
    std::string body, label;
  } cases[] = {
      {200, R"({"user":{"emailAddress":"a@b.c","displayName":"A B"}})", "a@b.c"},
      {200, R"({"user":{"displayName":"A B"}})", "A B"},
      {200, R"({"user":{}})", "Google Drive"},
      {401, R"({"error":{"code":401}})", "Google Drive"},
      {200, "not json", "Google Drive"},
      {200, R"({"user":"a@b.c"})", "Google Drive"},
  };
  for (const auto& c : cases) {
    google.setAbout(c.status, c.body);
    EXPECT_EQ(await(signIn.fetchDriveUserLabel("tok")), c.label) << c.body;
  }
  const auto calls = google.aboutCalls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].first, "Bearer tok");
  EXPECT_EQ(calls[0].second, "fields=user(emailAddress,displayName)");

  // Nothing listening.
  SignInSettings nowhere = google.settings();
  // A refused connection yields no HTTP status at all, and the call must still give the default
  // label instead of failing.
  nowhere.apiHost = "https://127.0.0.1:1";
  GoogleSignIn unreachable(nowhere);
  EXPECT_EQ(await(unreachable.fetchDriveUserLabel("tok")), "Google Drive");
}

}  // namespace
}  // namespace pellumar
