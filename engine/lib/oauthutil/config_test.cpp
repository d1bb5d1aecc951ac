/*
 * Plays the sign-in against a fake provider, with a second thread acting as the user's browser.
 * The fixture points the config at that provider, moves the local server to a free port and swaps
 * process-wide hooks, which it puts back afterwards. Step enters the state chain at any point,
 * while the settings in m carry over from one step to the next. A step that runs the local server
 * blocks until the redirect arrives, so the browser thread is started from inside OpenBrowserHook.
 * The last test renders pages directly, without a server.
 */
#include "lib/oauthutil/config.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/platform/net.h"
#include "fs/config_info.h"
#include "fs/fshttp/transport.h"
#include "testing/httpserver.h"
#include "testing/log_capture.h"
#include "testing/oauthserver.h"

namespace ferrow::lib::oauthutil {
namespace {

using fs::config::configmap::Simple;
using testing::FakeOAuth;

struct Fetched {
  int status = 0;
  std::string body, location;
};

// Without follow, ErrUseLastResponse hands back the redirect itself, so a test can check its
// status and Location. A request that fails outright gives status -1 with the error text as the
// body.
Fetched Fetch(const std::string& url, bool follow) {
  auto client = fshttp::NewClient(Context());
  if (!follow) {
    client = client->WithCheckRedirect(
        [](fshttp::Request&, const std::vector<std::shared_ptr<const fshttp::Request>>&) {
          return fshttp::ErrUseLastResponse;
        });
  }
  auto resp = client->Do(Context(), fshttp::Request("GET", url));
  if (!resp) return {-1, resp.error().Message(), ""};
  Fetched f{(*resp)->StatusCode, *io::ReadAll(*(*resp)->Body), (*resp)->Header.Get("Location")};
  return f;
}

class ConfigFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_section_ = fs::FileHasSectionHook;
    // Answers true for any section name, as no config file stands behind "remote".
    fs::FileHasSectionHook = [](std::string_view) { return true; };
    saved_bind_ = bindAddress;
    saved_open_ = OpenBrowserHook;
    // A fresh port for each test keeps it clear of the default address, which another process may
    // hold.
    bindAddress = "127.0.0.1:" + std::to_string(testing::FreeLoopbackPort());
    cfg.ClientID = "id";
    cfg.ClientSecret = "secret";
    cfg.AuthURL = provider.AuthURL();
    cfg.TokenURL = provider.TokenURL();
    // Starts out with the out-of-band address, so the tests also cover its replacement by the
    // local server's address.
    cfg.RedirectURL = std::string(RedirectURL);
    cfg.AuthStyle = oauth2::AuthStyle::InParams;
    ri.Name = "fake";
    ri.Config = [this](const Context&, std::string_view, configmap&, const fs::ConfigIn& in) -> Result<fs::ConfigOut> {
      // RecallOptions calls this with the empty state that Step pushes, so each recall makes the
      // hand-over again. It passes a pointer to cfg, which lives as long as the fixture.
      if (in.State.empty()) return ConfigOut("after", Options{.OAuth2Config = &cfg});
      return fs::ConfigOut{};
    };
  }
  void TearDown() override {
    // Comes first because the thread still reads bindAddress and writes to visits, also when a
    // failed assertion left the test early.
    if (browser.joinable()) browser.join();
    fs::FileHasSectionHook = saved_section_;
    bindAddress = saved_bind_;
    OpenBrowserHook = saved_open_;
    ForgetHeldTokens();
  }
  // Builds the full state: "*oauth" becomes "*oauth,after,,", that is the step, the state to
  // return to, and an empty backend state and answer.
  Result<fs::ConfigOut> Step(std::string_view state, std::string_view answer = "") {
    return ConfigOAuth(Context(), "remote", m, ri, fs::ConfigIn{fs::StatePush("", state, "after", "", ""),
                                                               std::string(answer)});
  }

  FakeOAuth provider;
  Config cfg;
  fs::RegInfo ri;
  Simple m;
  std::thread browser;
  std::vector<Fetched> visits;
  std::function<bool(std::string_view)> saved_section_;
  std::string saved_bind_;
  std::function<Error(std::string_view)> saved_open_;
};

TEST_F(ConfigFlowTest, StatesBeforeTheBrowser) {
  // No token: no question, straight on.
  auto first = Step("*oauth");
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->Option);
  EXPECT_EQ(first->State, "*oauth-confirm,after,,");
  // A token: asked whether to refresh; "false" ends without a request.
  m.Set("token", "{\"access_token\":\"x\"}");
  auto ask = Step("*oauth");
  ASSERT_TRUE(ask->Option);
  EXPECT_EQ(ask->Option->Name, "config_refresh_token");
  // The expected string shows that the saved part "after,," passes through unchanged while the
  // step in front of it is replaced.
  EXPECT_EQ(Step("*oauth-confirm", "false")->State, "*oauth-done,after,,");
  EXPECT_EQ(Step("*oauth-done")->State, "after");
  auto local = Step("*oauth-confirm", "true");
  EXPECT_EQ(local->Option->Name, "config_is_local");
  EXPECT_EQ(Step("*oauth-islocal", "false")->State, "*oauth-remote,after,,");
  // The out-of-band flow asks for the code.
  auto remote = Step("*oauth-remote");
  EXPECT_EQ(remote->Option->Name, "config_verification_code");
  EXPECT_NE(remote->Option->Help.find("redirect_uri=urn%3Aietf%3Awg%3Aoauth%3A2.0%3Aoob"), std::string::npos);
  EXPECT_EQ(Step("*oauth-bogus").error().Message(), "unknown internal oauth state \"*oauth-bogus\"");

  // Pasting: a token is stored as it is; anything else is asked again.
  const std::string pasted = R"({"access_token":"p","expiry":"0001-01-01T00:00:00Z"})";
  EXPECT_EQ(Step("*oauth-authorize", pasted)->State, "*oauth-done,after,,");
  EXPECT_EQ(*m.Get("token"), pasted);
  auto bad = Step("*oauth-authorize", "garbage");
  EXPECT_TRUE(bad->Error.starts_with("Couldn't decode response - try again")) << bad->Error;
  EXPECT_EQ(bad->State, "*oauth-authorize,after,,");

  // Client credentials skip the browser.
  m.Erase("token");
  // Set in m rather than in cfg: OverrideCredentials applies it when the next step recalls the
  // options.
  m.Set("client_credentials", "true");
  EXPECT_EQ(Step("*oauth-confirm", "true")->State, "*oauth-do,after,,");
  // No browser hook is installed for this step, which goes straight to the provider's token
  // address and leaves the token in m.
  ASSERT_TRUE(Step("*oauth-do"));
  EXPECT_EQ(provider.LastForm()["grant_type"], "client_credentials");
  EXPECT_EQ(UnmarshalToken(*m.Get("token"))->AccessToken, "at-1");
}

TEST_F(ConfigFlowTest, LocalServerStepByStep) {
  std::string opened;
  OpenBrowserHook = [this, &opened](std::string_view link) {
    opened = link;
    // The hook is called on the thread that afterwards waits for the code, so the visits need a
    // thread of their own.
    browser = std::thread([this, url = std::string(link)] {
      // The first four visits must leave the wait running: a wrong state, an unknown path, then
      // the login page twice. The fifth follows the address given by the login page to the
      // provider and back to "/", which ends it.
      visits.push_back(Fetch("http://" + bindAddress + "/auth?state=wrong", false));
      visits.push_back(Fetch("http://" + bindAddress + "/favicon.ico", false));
      visits.push_back(Fetch(url, false));
      visits.push_back(Fetch(url, false));
      visits.push_back(Fetch(visits[2].location, true));
    });
    return Error();
  };
  auto out = Step("*oauth-do");
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->State, "*oauth-done,after,,");
  // The step can return before the browser has read its last page, so visits may be examined only
  // after the join.
  browser.join();
  // The browser is opened at a one-time page: the state is not in the
  // opener's arguments.
  EXPECT_TRUE(opened.starts_with("http://" + bindAddress + "/login/")) << opened;
  EXPECT_EQ(opened.find("state"), std::string::npos) << opened;
  ASSERT_EQ(visits.size(), 5u);
  EXPECT_EQ(visits[0].status, 403);
  EXPECT_EQ(visits[0].body, "State did not match - please try again");
  EXPECT_EQ(visits[1].status, 404);
  EXPECT_EQ(visits[2].status, 307);
  EXPECT_TRUE(visits[2].location.starts_with(provider.AuthURL()));
  EXPECT_EQ(visits[3].status, 403) << "the page redirects once";
  EXPECT_EQ(visits[4].status, 200);
  EXPECT_NE(visits[4].body.find("All done. Please go back to ferrow."), std::string::npos);
  EXPECT_EQ(provider.LastForm()["code"], FakeOAuth::Code());
  // cfg names the out-of-band address, so this proves that the exchange used the local one put in
  // its place.
  EXPECT_EQ(provider.LastForm()["redirect_uri"], "http://" + bindAddress + "/");
  EXPECT_EQ(UnmarshalToken(*m.Get("token"))->AccessToken, "at-1");
}

TEST_F(ConfigFlowTest, ErrorMarkupComesBackEscaped) {
  provider.SetAuthError("<script>alert(1)</script>");
  m.Set("config_template", "<p>{{if .OK}}ok{{else}}{{.Description}}{{end}}</p>");
  OpenBrowserHook = [this](std::string_view link) {
    // Following redirects takes this one visit from the login page to the provider and back with
    // the error.
    browser = std::thread([this, url = std::string(link)] { visits.push_back(Fetch(url, true)); });
    return Error();
  };
  auto out = Step("*oauth-do");
  ASSERT_FALSE(out);
  // The error text keeps the provider's markup as it came; only the HTML page below has it
  // escaped.
  EXPECT_EQ(out.error().Message(),
            "config failed to refresh token: Error: Auth Error\nCode: \"\"\nDescription: No code returned by remote "
            "server: <script>alert(1)</script>\nHelp: ");
  browser.join();
  ASSERT_EQ(visits.size(), 1u);
  EXPECT_EQ(visits[0].status, 400);
  EXPECT_EQ(visits[0].body,
            "<p>No code returned by remote server: &lt;script&gt;alert(1)&lt;/script&gt;</p>");
}

// Requests that are not this sign-in's redirect (a forged code, a page's
// image, an error without the state) get 400 and a page that never shows
// the expected state; the wait goes on and the real redirect ends it.
TEST_F(ConfigFlowTest, WrongStateIsAnsweredAndTheWaitGoesOn) {
  std::string state;
  OpenBrowserHook = [&](std::string_view link) {
    browser = std::thread([&, url = std::string(link)] {
      // Spends the one-time page to learn the provider's address, from which the expected state is
      // cut: after "state=", six characters long, up to the next "&". So "?state=abc&x=1" gives
      // "abc".
      const std::string provider = Fetch(url, false).location;
      state = provider.substr(provider.find("state=") + 6);
      state = state.substr(0, state.find('&'));
      const std::string base = "http://" + bindAddress + "/";
      visits.push_back(Fetch(base + "?code=forged&state=wrong", false));
      visits.push_back(Fetch(base + "?code=forged", false));
      // No parameters at all: a blank state is refused as well, since StateBlankOK is off here.
      visits.push_back(Fetch(base, false));
      visits.push_back(Fetch(base + "?error=access_denied&state=wrong", false));
      visits.push_back(Fetch(provider, true));
    });
    return Error();
  };
  auto out = Step("*oauth-do");
  ASSERT_TRUE(out) << out.error().Message();
  browser.join();
  ASSERT_EQ(visits.size(), 5u);
  // An empty string is found at position 0 of any text, so without this check the search for the
  // state below would fail for a misleading reason.
  ASSERT_FALSE(state.empty());
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(visits[i].status, 400) << i;
    EXPECT_NE(visits[i].body.find("Failure!"), std::string::npos) << i;
    EXPECT_EQ(visits[i].body.find(state), std::string::npos) << i << ": " << visits[i].body;
  }
  EXPECT_EQ(visits[4].status, 200);
  EXPECT_EQ(provider.LastForm()["code"], FakeOAuth::Code());
  EXPECT_EQ(UnmarshalToken(*m.Get("token"))->AccessToken, "at-1");
}

// Another listener on the address, even one that offers to share it, makes
// the sign-in fail to start rather than share the browser's redirect.
TEST_F(ConfigFlowTest, TakenAddressFailsToStart) {
  const int port = std::stoi(bindAddress.substr(bindAddress.rfind(':') + 1));
  // Holds the port for the whole step, so that binding in Init must fail.
  const platform::Socket fd = platform::ListenLoopbackShared(port);
  ASSERT_GE(fd, 0);
  bool opened = false;
  OpenBrowserHook = [&](std::string_view) {
    opened = true;
    return Error();
  };
  auto out = Step("*oauth-do");
  // Closed ahead of the assertions, because a failing ASSERT returns at once and would leave the
  // socket open.
  platform::CloseSocket(fd);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "config failed to refresh token: failed to start auth webserver: listen tcp " +
                                       bindAddress + ": bind: address already in use");
  // Init fails before the hook is reached, so the user is not sent to a page that another listener
  // would answer.
  EXPECT_FALSE(opened);
}

TEST(AuthPageTest, BuiltInTemplate) {
  AuthResult fail{.Name = "Auth Error", .Description = "a&b", .HelpURL = "https://h/?x=\"y\""};
  auto page = RenderAuthPage(DefaultAuthTemplate(), fail);
  ASSERT_TRUE(page);
  EXPECT_NE(page->find("<title>Failure!</title>"), std::string::npos);
  // Shows both escapes: "&" becomes "&amp;" in the text and the quotes become "&#34;" inside the
  // attribute, where a bare quote would end the link early.
  EXPECT_NE(page->find("Error: Auth Error\nDescription: a&amp;b\nLook here for help: <a href=\"https://h/?x=&#34;y&#34;\">"),
            std::string::npos);
  // Code is empty in this result, so its whole line is left out.
  EXPECT_EQ(page->find("Code: "), std::string::npos);
  // An if without its end is refused, and so is the unknown field on the next line.
  EXPECT_FALSE(RenderAuthPage("{{if .OK}}x", fail));
  EXPECT_FALSE(RenderAuthPage("{{.Nope}}", fail));
  // The help link comes from the provider's reply: it may not run code.
  fail.HelpURL = "javascript:alert(1)";
  page = RenderAuthPage(DefaultAuthTemplate(), fail);
  ASSERT_TRUE(page);
  // Just the link target is replaced; the visible text still shows what the provider sent.
  EXPECT_NE(page->find("<a href=\"#unsafe-url\">javascript:alert(1)</a>"), std::string::npos) << *page;
}

}  // namespace
}  // namespace ferrow::lib::oauthutil
