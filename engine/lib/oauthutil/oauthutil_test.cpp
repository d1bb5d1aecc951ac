/*
 * Runs the OAuth token code against a fake provider and a fake clock, from token JSON and
 * credential overrides to refreshes, refused refreshes and signed requests. A typical test puts an
 * expired token in an in-memory settings map, builds a client over that map and asks for a token.
 * It then compares the token handed out, the number of requests the provider counted and the text
 * left under "token". The fixture swaps a process-wide hook and clears the process-wide held
 * tokens around each test, so that no result depends on the test before.
 */
#include "lib/oauthutil/oauthutil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

#include "fs/config_info.h"
#include "fs/fserrors/fserrors.h"
#include "fs/fshttp/transport.h"
#include "lib/rest/rest.h"
#include "testing/log_capture.h"
#include "testing/oauthserver.h"

namespace ferrow::lib::oauthutil {
namespace {

using fs::config::configmap::Simple;
using testing::FakeOAuth;

// Makes remotes named "file..." have a section in the configuration file.
class OAuthTest : public ::testing::Test {
 protected:
  // Both the hook and the held tokens belong to the process, not to the fixture. The old hook is
  // kept for TearDown, and tokens are forgotten on both sides so that a remote name used twice
  // starts clean.
  void SetUp() override {
    saved_ = fs::FileHasSectionHook;
    fs::FileHasSectionHook = [](std::string_view s) { return s.starts_with("file"); };
    ForgetHeldTokens();
  }
  void TearDown() override {
    fs::FileHasSectionHook = saved_;
    ForgetHeldTokens();
  }

  // The fixed InParams style puts the client secret in the form, where the refresh test looks it
  // up with LastForm, and leaves no style to be detected, which keeps the request counts exact.
  Config MakeConfig() const {
    Config c;
    c.ClientID = "id";
    c.ClientSecret = "secret";
    c.TokenURL = provider.TokenURL();
    c.AuthURL = provider.AuthURL();
    c.AuthStyle = oauth2::AuthStyle::InParams;
    return c;
  }
  // A stored token that expired a minute ago.
  std::string Expired() {
    Token t{"old", "Bearer", "rt-0", clock.Now().Add(-time::Minute), 0};
    return MarshalToken(t);
  }
  // The token source keeps a reference to m, so the map must outlive the returned source. The
  // tests therefore declare the map first and the source after it.
  std::shared_ptr<TokenSource> Source(std::string_view name, Simple& m, Config c) {
    auto r = NewClientWithBaseClient(ctx, name, m, c, fshttp::NewClient(ctx));
    EXPECT_TRUE(r) << r.error().Message();
    return r->ts;
  }

  std::function<bool(std::string_view)> saved_;
  FakeOAuth provider;
  time::FakeClock clock;
  // Built from clock, so it has to stay declared below it: members are initialized in the order of
  // their declaration.
  Context ctx = context::WithClock(Context(), clock);
};

TEST_F(OAuthTest, TokenJSONByteForByte) {
  // The 600000000 nanoseconds come out as ".6", without trailing zeros, and "<" is written as a
  // unicode escape.
  Token t{"a<b", "Bearer", "r", time::Time::Date(2030, 1, 2, 3, 4, 5, 600000000), 3599};
  EXPECT_EQ(MarshalToken(t),
            R"({"access_token":"a\u003cb","token_type":"Bearer","refresh_token":"r","expiry":"2030-01-02T03:04:05.6Z","expires_in":3599})");
  // An empty token_type, refresh_token and a zero expires_in are left out, but an unset expiry is
  // still written, as the first instant of year 1.
  EXPECT_EQ(MarshalToken(Token{"x"}), R"({"access_token":"x","expiry":"0001-01-01T00:00:00Z"})");
  auto back = UnmarshalToken(R"({"access_token":"x","expiry":"2030-01-02T03:04:05.6+01:00","expires_in":7})");
  ASSERT_TRUE(back);
  // The offset of +01:00 is kept as 3600 seconds instead of being turned into UTC; without that
  // the text could not come back unchanged.
  EXPECT_EQ(back->Expiry.Offset(), 3600);
  EXPECT_EQ(MarshalToken(*back), R"({"access_token":"x","expiry":"2030-01-02T03:04:05.6+01:00","expires_in":7})");
  // A lifetime without an expiry gives no expiry: the 7 seconds count from a moment of issue that
  // the stored text does not hold.
  EXPECT_FALSE(UnmarshalToken(R"({"access_token":"x","expires_in":7})")->HasExpiry());

  testing::LogCapture log;
  // Keys in the older spelling. GetToken reads them and at once rewrites the setting in the
  // current form, which the check on m below compares as text.
  Simple m{{"token", R"({"AccessToken":"A","RefreshToken":"R","Expiry":"2030-01-02T03:04:05Z"})"}};
  auto got = GetToken("file1", m);
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)->AccessToken, "A");
  EXPECT_EQ(*m.Get("token"), R"({"access_token":"A","refresh_token":"R","expiry":"2030-01-02T03:04:05Z"})");
  EXPECT_TRUE(log.Logged("Saved new token in config file"));
  Simple none;
  EXPECT_EQ(GetToken("r", none).error().Message(), "empty token found - please run \"ferrow config reconnect r:\"");
}

TEST_F(OAuthTest, OverrideCredentials) {
  testing::LogCapture log;
  // The remote sets its own client_id but no client_secret. The result has an empty secret, not
  // the "secret" of the base, so the id of one client is not paired with the secret of another.
  // "maybe" is no boolean, so it is logged and the flag keeps the value true from the base.
  Simple m{{"client_id", "mine"}, {"client_credentials", "maybe"}};
  Config base = MakeConfig();
  base.ClientCredentialFlow = true;
  auto [c, changed] = OverrideCredentials("r", m, base);
  EXPECT_TRUE(changed);
  EXPECT_EQ(c.ClientID, "mine");
  EXPECT_EQ(c.ClientSecret, "");
  EXPECT_TRUE(c.ClientCredentialFlow);
  // The overrides went into a copy; the backend's own description is unchanged.
  EXPECT_EQ(base.ClientID, "id");
  EXPECT_TRUE(log.Has("ERROR: Invalid setting for \"client_credentials\": strconv.ParseBool: parsing \"maybe\": "
                      "invalid syntax"))
      << ::testing::PrintToString(log.Lines());
  EXPECT_EQ(CommonOAuthOptions().size(), 6u);
  EXPECT_EQ(CommonOAuthOptions()[2].Name, "token");
}

TEST_F(OAuthTest, TwoRequestsOnAnExpiredTokenRefreshOnce) {
  Simple m{{"token", Expired()}};
  auto ts = Source("file1", m, MakeConfig());
  // Each thread writes its own element and both are read after the joins, so the array needs no
  // lock.
  std::string got[2];
  std::thread a([&] { got[0] = (*ts->Token())->AccessToken; });
  std::thread b([&] { got[1] = (*ts->Token())->AccessToken; });
  a.join();
  b.join();
  // Whichever thread comes second must find the token the first one fetched. A second refresh
  // would show here as 2 requests, and as a different count than the one "at-1" both threads
  // expect.
  EXPECT_EQ(provider.Requests(), 1);
  EXPECT_EQ(got[0], "at-1");
  EXPECT_EQ(got[1], "at-1");
  EXPECT_EQ(provider.LastForm()["refresh_token"], "rt-0");
  EXPECT_EQ(provider.LastForm()["client_secret"], "secret");
  // A file remote's refreshed token is saved; the requests carry it.
  EXPECT_EQ(UnmarshalToken(*m.Get("token"))->AccessToken, "at-1");
}

TEST_F(OAuthTest, EnvironmentOnlyRemoteKeepsTokenOutOfTheFile) {
  testing::LogCapture log;
  const std::string stored = Expired();
  Simple m{{"token", stored}};
  // "envonly" does not start with "file", so the hook reports no section for it. The setting keeps
  // the expired text, while GetToken answers with the refreshed token held by the process.
  auto ts = Source("envonly", m, MakeConfig());
  ASSERT_TRUE(ts->Token());
  EXPECT_EQ(*m.Get("token"), stored);
  EXPECT_EQ((*GetToken("envonly", m))->AccessToken, "at-1");
  EXPECT_TRUE(log.Logged("Kept new token for this run only"));
}

TEST_F(OAuthTest, RefusedRefreshEndsAtOnce) {
  // Two kinds of answer 400, with and without a readable error code, and one 401. Each gives its
  // own hint, and each is marked against retries without being fatal.
  struct Case {
    FakeOAuth::Mode mode;
    std::string want;
  } cases[] = {
      {FakeOAuth::Mode::kInvalidGrant400,
       "couldn't fetch token: invalid_grant: maybe token expired? - try refreshing with \"ferrow config reconnect "
       "file1:\""},
      {FakeOAuth::Mode::kNotJSON400,
       "couldn't fetch token: (can't decode error info) - try refreshing token with \"ferrow config reconnect "
       "file1:\""},
      {FakeOAuth::Mode::kUnauthorized401,
       "couldn't fetch token: invalid_client: if you're using your own client id/secret, make sure they're properly "
       "set up following the docs"},
  };
  // The provider counts requests over its whole life, so each case compares with the count left by
  // the case before: 0 to 1, 1 to 2, 2 to 3.
  int before = 0;
  for (const auto& c : cases) {
    provider.SetMode(c.mode);
    Simple m{{"token", Expired()}};
    auto ts = Source("file1", m, MakeConfig());
    auto r = ts->Token();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
    EXPECT_TRUE(fs::fserrors::IsNoRetryError(r.error()));
    EXPECT_FALSE(fs::fserrors::IsFatalError(r.error()));
    EXPECT_EQ(provider.Requests(), before + 1);
    before = provider.Requests();
  }
}

TEST_F(OAuthTest, ServerErrorIsTriedFiveTimes) {
  provider.SetMode(FakeOAuth::Mode::kServerError500);
  Simple m{{"token", Expired()}};
  auto ts = Source("file1", m, MakeConfig());
  // Token waits on the fake clock between attempts and would block this thread for good, so a
  // second thread moves the time. It waits until a timer is pending before each step, because an
  // advance made too early would pass before the timer exists.
  std::thread ticker([&] {
    for (int i = 0; i < 5; ++i) {
      clock.WaitForTimers(1);
      clock.Advance(time::Second);
    }
  });
  auto r = ts->Token();
  ticker.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(provider.Requests(), 5);
  EXPECT_TRUE(r.error().Message().starts_with("couldn't fetch token: oauth2: cannot fetch token: 500"));
}

TEST_F(OAuthTest, NoRefreshTokenIsFatal) {
  // The third field, the refresh token, is empty. An expired token without one cannot be renewed,
  // so the error is fatal and comes before any request is sent.
  Simple m{{"token", MarshalToken(Token{"old", "", "", clock.Now().Add(-time::Minute)})}};
  auto ts = Source("file1", m, MakeConfig());
  auto r = ts->Token();
  ASSERT_FALSE(r);
  EXPECT_TRUE(fs::fserrors::IsFatalError(r.error()));
  EXPECT_EQ(provider.Requests(), 0);
}

TEST_F(OAuthTest, FreshTokenFromSettingsAdoptedWithoutRequest) {
  Simple m{{"token", Expired()}};
  auto ts = Source("file1", m, MakeConfig());
  const std::string fresh = MarshalToken(Token{"new", "Bearer", "rt-0", clock.Now().Add(time::Hour)});
  // Replaces the setting behind the back of a source that already holds the expired token, as a
  // reconnect elsewhere would. The source has to look at the settings again before it asks the
  // provider, hence 0 requests and an unchanged text.
  m.Set("token", fresh);
  EXPECT_EQ((*ts->Token())->AccessToken, "new");
  EXPECT_EQ(provider.Requests(), 0);
  EXPECT_EQ(*m.Get("token"), fresh);
  // Expire back-dates the held and the stored token, so the next use
  // refreshes.
  ASSERT_FALSE(ts->Expire());
  EXPECT_FALSE(UnmarshalToken(*m.Get("token"))->Valid(clock.Now()));
  EXPECT_EQ((*ts->Token())->AccessToken, "at-1");
  EXPECT_EQ(provider.Requests(), 1);
}

TEST_F(OAuthTest, ClientSignsRequestsAndCredentialsFlow) {
  testing::TestServer api;
  // Echoes the Authorization header, so the response body shows what the client signed the request
  // with.
  api.Http().Get("/me", [](const httplib::Request& r, httplib::Response& w) {
    w.set_content(r.get_header_value("Authorization"), "text/plain");
  });
  api.Start();
  Simple m{{"token", Expired()}};
  auto c = NewClientWithBaseClient(ctx, "file1", m, MakeConfig(), fshttp::NewClient(ctx));
  ASSERT_TRUE(c);
  auto resp = c->client->Do(ctx, fshttp::Request("GET", api.URL("/me")));
  ASSERT_TRUE(resp);
  EXPECT_EQ(*io::ReadAll(*(*resp)->Body), "Bearer at-1");

  // This remote has no stored token at all. The credentials flow obtains one with only the client
  // id and secret, and since "file2" has a section the result is saved under "token".
  Simple cc{{"client_credentials", "true"}};
  Config cfg = MakeConfig();
  // InHeader moves the id and secret from the form to the Authorization header, which is why
  // LastAuthorization is checked here.
  cfg.AuthStyle = oauth2::AuthStyle::InHeader;
  auto ccc = NewClientCredentialsClient(ctx, "file2", cc, cfg, fshttp::NewClient(ctx));
  auto tok = ccc.ts->Token();
  ASSERT_TRUE(tok) << tok.error().Message();
  EXPECT_EQ(provider.LastForm()["grant_type"], "client_credentials");
  EXPECT_EQ(provider.LastAuthorization(), "Basic aWQ6c2VjcmV0");
  EXPECT_EQ(UnmarshalToken(*cc.Get("token"))->AccessToken, (*tok)->AccessToken);
}

// The token reaches only the origin of the request it was added for: a
// redirect to another origin (127.0.0.1 to localhost) arrives without it,
// through the client itself, a plain REST call and a REST call with
// AuthRedirect; a redirect within the origin keeps it.
TEST_F(OAuthTest, TokenStaysWithItsOrigin) {
  testing::TestServer api;
  api.Http().Get("/me", [](const httplib::Request& r, httplib::Response& w) {
    // The "A=" prefix tells a request that arrived without the header from an answer that is
    // merely empty.
    w.set_content("A=" + r.get_header_value("Authorization"), "text/plain");
  });
  api.Http().Get("/go",
                 [](const httplib::Request& r, httplib::Response& w) { w.set_redirect(r.get_param_value("to"), 302); });
  api.Start();
  const std::string away = "http://localhost:" + std::to_string(api.Port()) + "/me";
  Simple m{{"token", Expired()}};
  auto c = NewClientWithBaseClient(ctx, "file1", m, MakeConfig(), fshttp::NewClient(ctx));
  ASSERT_TRUE(c);
  // Returns the error text in place of a body, so a failed request shows up in the comparison
  // below with its reason.
  auto fetch = [&](const std::string& to) {
    auto resp = c->client->Do(ctx, fshttp::Request("GET", api.URL("/go?to=" + fshttp::QueryEscape(to))));
    return resp ? *io::ReadAll(*(*resp)->Body) : resp.error().Message();
  };
  EXPECT_EQ(fetch("/me"), "A=Bearer at-1");
  EXPECT_EQ(fetch(away), "A=");
  rest::Client rc(c->client);
  rc.SetRoot(api.URL());
  for (bool auth_redirect : {false, true}) {
    for (const std::string& to : {std::string("/me"), away}) {
      rest::Opts o{.Path = "/go", .Parameters = {{"to", {to}}}, .AuthRedirect = auth_redirect};
      auto r = rc.Call(ctx, &o);
      ASSERT_FALSE(r.err) << r.err.Message();
      EXPECT_EQ(*rest::ReadBody(*r.resp), to == away ? "A=" : "A=Bearer at-1") << to << " " << auth_redirect;
    }
  }
  // Two direct fetches and four REST calls share one refresh: the first request replaces the
  // expired token and the other five reuse it.
  EXPECT_EQ(provider.Requests(), 1);
}

// An access token holding a line break never becomes a header line: the
// request fails before anything reaches the server.
TEST_F(OAuthTest, LineBreakInAccessTokenIsRefused) {
  // The doubled backslashes put JSON escapes in the provider's answer; they turn into a real
  // carriage return and line feed only when the answer is decoded.
  provider.SetAccessToken("at\\r\\nX-Evil: 1");
  testing::TestServer api;
  // Atomic because the handler runs on a thread of the server while the test reads the count.
  std::atomic<int> hits{0};
  api.Http().Get("/me", [&](const httplib::Request&, httplib::Response& w) {
    ++hits;
    w.set_content("x", "text/plain");
  });
  api.Start();
  Simple m{{"token", Expired()}};
  auto c = NewClientWithBaseClient(ctx, "file1", m, MakeConfig(), fshttp::NewClient(ctx));
  ASSERT_TRUE(c);
  auto resp = c->client->Do(ctx, fshttp::Request("GET", api.URL("/me")));
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Message(), "invalid header field value for \"Authorization\"");
  EXPECT_EQ(hits, 0);
}

// A lifetime of 10^10 seconds or more is taken as about a century: the
// token is valid, stored with its expires_in, and nothing overflows.
TEST_F(OAuthTest, HugeLifetimeIsClamped) {
  // Durations are 64-bit nanoseconds, which end near 292 years. 10^10 seconds are about 317 years,
  // or 10^19 nanoseconds, above the limit of about 9.2 × 10^18; the second value is the largest a
  // lifetime can have.
  for (int64_t lifetime : {int64_t{10000000000}, std::numeric_limits<int64_t>::max()}) {
    provider.SetExpiresIn(lifetime);
    Simple m{{"token", Expired()}};
    auto ts = Source("file1", m, MakeConfig());
    auto t = ts->Token();
    ASSERT_TRUE(t) << t.error().Message();
    // Fifty years lie well inside the clamped century, so the check holds without fixing the exact
    // bound.
    EXPECT_TRUE((*t)->Valid(clock.Now().Add(50 * 365 * 24 * time::Hour))) << lifetime;
    // Only the computed expiry is clamped; the lifetime is kept as the provider sent it.
    EXPECT_EQ((*t)->ExpiresIn, lifetime);
    auto stored = UnmarshalToken(*m.Get("token"));
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->Valid(clock.Now().Add(50 * 365 * 24 * time::Hour))) << lifetime;
  }
}

// A 64 MiB error answer from the token endpoint gives an error text well
// under the read bound.
TEST_F(OAuthTest, HugeErrorAnswerGivesShortError) {
  provider.SetMode(FakeOAuth::Mode::kHugeError500);
  auto client = fshttp::NewClient(ctx);
  // Calls the token request directly, below the token source, so neither its retries nor its hints
  // change the error under test.
  auto r = oauth2::RetrieveToken(ctx, *client, provider.TokenURL(), "id", "secret",
                                 {{"grant_type", {"refresh_token"}}, {"refresh_token", {"rt"}}},
                                 oauth2::AuthStyle::InParams);
  ASSERT_FALSE(r);
  const auto* re = dynamic_cast<const oauth2::RetrieveError*>(r.error().Node());
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->StatusCode, 500);
  // Two bounds apply: the kept body stops at exactly kMaxErrorBody, and the message quotes at most
  // a shorter piece of it. The spare 100 below covers the fixed text before the quote, which takes
  // 64 characters.
  EXPECT_EQ(re->Body.size(), static_cast<std::size_t>(fshttp::kMaxErrorBody));
  EXPECT_LT(r.error().Message().size(), fshttp::kMaxErrorText + 100);
  EXPECT_TRUE(r.error().Message().starts_with("oauth2: cannot fetch token: 500 Internal Server Error\nResponse: eee"));
}

}  // namespace
}  // namespace ferrow::lib::oauthutil
