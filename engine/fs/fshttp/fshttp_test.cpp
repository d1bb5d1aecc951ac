#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "base/context/context.h"
#include "base/time/clock.h"
#include "fs/config/obscure/obscure.h"
#include "fs/config_info.h"
#include "fs/fshttp/transport.h"
#include "testing/httpserver.h"
#include "testing/log_capture.h"

namespace ferrow::fs::fshttp {
namespace {

using testing::TestPKI;
using testing::TestServer;

TestPKI& PKI() {
  static TestPKI* pki = new TestPKI();
  return *pki;
}

std::string Get(const Context& ctx, Client& c, const std::string& url, Headers h = {}, int* status = nullptr) {
  Request req("GET", url);
  req.Header = std::move(h);
  auto resp = c.Do(ctx, std::move(req));
  if (!resp) return "error: " + resp.error().Message();
  if (status) *status = (*resp)->StatusCode;
  auto body = io::ReadAll(*(*resp)->Body);
  (void)(*resp)->Body->Close();
  return body ? *body : "read error: " + body.error().Message();
}

TEST(URLTest, ParseResolveEscape) {
  auto u = ParseURL("HTTPS://user@Example.com:8443/a%20b?x=1#f");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Scheme, "https");
  EXPECT_EQ(u->Hostname(), "example.com");
  EXPECT_EQ(u->Port(), "8443");
  EXPECT_EQ(u->RequestURI(), "/a%20b?x=1");
  EXPECT_FALSE(ParseURL("not a url"));
  EXPECT_EQ(ResolveReference(*u, "/c")->String(), "https://user@example.com:8443/c");
  EXPECT_EQ(ResolveReference(*u, "d/../e?y")->String(), "https://user@example.com:8443/e?y");
  EXPECT_EQ(ResolveReference(*u, "//other/p")->String(), "https://other/p");
  EXPECT_EQ(EncodeValues({{"b", {"x y"}}, {"a", {"1", "&"}}}), "a=1&a=%26&b=x+y");
  EXPECT_EQ(PathEscape("/a b/ü"), "/a%20b/%C3%BC");
  EXPECT_EQ(CanonicalHeaderKey("x-auth-TOKEN"), "X-Auth-Token");
}

TEST(URLTest, PasswordsMaskedInErrors) {
  struct Case {
    const char* in;
    const char* want;
  };
  for (const Case& c :
       {Case{"https://user:PW@example.com/x?y#z", "https://user:xxxxx@example.com/x?y#z"},
        Case{"http://user:PW@127.0.0.1:bad/", "http://user:xxxxx@127.0.0.1:bad/"},
        Case{"http://a:b:c@h", "http://a:xxxxx@h"}, Case{"https://user@example.com/", "https://user@example.com/"},
        Case{"https://example.com/a:b@c", "https://example.com/a:b@c"},
        Case{"not a url user:pw@", "not a url user:pw@"}}) {
    EXPECT_EQ(RedactURL(c.in), c.want) << c.in;
  }
  EXPECT_EQ(ParseURL("https://user:PW@example.com/x")->Redacted(), "https://user:xxxxx@example.com/x");
  EXPECT_EQ(ParseURL("https://user:PW@example.com/x")->String(), "https://user:PW@example.com/x");

  // A URL that does not parse, one that cannot be reached, and a proxy.
  EXPECT_EQ(ParseURL("http://user:PW@host:bad/").error().Message(),
            "parse \"http://user:xxxxx@host:bad/\": invalid port \":bad\" after host");
  auto client = NewClient(Context());
  EXPECT_EQ(
      Get(Context(), *client, "http://user:PW@127.0.0.1:1/x").find("error: Get \"http://user:xxxxx@127.0.0.1:1/x\": "),
      0u);
  auto [ctx, ci] = AddConfig(Context());
  ci->HTTPProxy = "http://user:PW@proxy:bad";
  const std::string proxied = Get(ctx, *NewClient(ctx), "http://127.0.0.1:1/");
  EXPECT_NE(proxied.find("user:xxxxx@proxy"), std::string::npos) << proxied;
  EXPECT_EQ(proxied.find("PW"), std::string::npos) << proxied;
}

// Echoes the credentials a request carried.
void EchoCredentials(const httplib::Request& r, httplib::Response& w) {
  w.set_content("A=" + r.get_header_value("Authorization") + ";C=" + r.get_header_value("Cookie"), "text/plain");
}

// A redirect keeps Authorization and the caller's Cookie only while scheme,
// host and port stay the same.
TEST(ClientTest, RedirectsKeepCredentialsWithTheirOrigin) {
  TestServer home, other, secure(&PKI());
  for (TestServer* s : {&home, &other, &secure}) {
    s->Http().Get("/echo", EchoCredentials);
    s->Http().Get(
        "/go", [](const httplib::Request& r, httplib::Response& w) { w.set_redirect(r.get_param_value("to"), 302); });
    s->Start();
  }
  auto [ctx, ci] = AddConfig(Context());
  ci->CaCert = {PKI().Path("ca.pem")};
  auto client = NewClient(ctx);
  struct Case {
    std::string from, to;
    bool kept;
    const char* what;
  };
  const std::string by_name = "http://localhost:" + std::to_string(home.Port()) + "/echo";
  for (const Case& c :
       {Case{home.URL(), home.URL("/echo"), true, "same origin"}, Case{home.URL(), "/echo", true, "relative"},
        Case{secure.URL(), "/echo", true, "relative over https"}, Case{home.URL(), by_name, false, "another host"},
        Case{home.URL(), other.URL("/echo"), false, "another port"},
        Case{secure.URL(), other.URL("/echo"), false, "https to http"}}) {
    Headers h;
    h.Set("Authorization", "Bearer T");
    h.Set("Cookie", "session=S");
    EXPECT_EQ(Get(ctx, *client, c.from + "/go?to=" + QueryEscape(c.to), h), c.kept ? "A=Bearer T;C=session=S" : "A=;C=")
        << c.what;
  }
}

// A header name or value holding CR, LF or NUL, from the caller, the user
// agent or the header flags, fails its request before anything is sent or
// dumped.
TEST(TransportTest, LineBreaksInHeadersRefusedBeforeSending) {
  TestServer srv;
  std::atomic<int> hits{0};
  srv.Http().Get(".*", [&](const httplib::Request&, httplib::Response& w) {
    ++hits;
    w.set_content("x", "text/plain");
  });
  srv.Start();
  struct Case {
    const char* what;
    std::function<void(ConfigInfo&, Headers&)> set;
    std::string error;
  };
  const std::string nul("v\0w", 3);
  const Case cases[] = {
      {"value", [](ConfigInfo&, Headers& h) { h.Set("X-Note", "a\r\nX-Evil: 1"); },
       "invalid header field value for \"X-Note\""},
      {"lone LF", [](ConfigInfo&, Headers& h) { h.Set("X-Note", "a\nX-Evil: 1"); },
       "invalid header field value for \"X-Note\""},
      {"NUL", [&](ConfigInfo&, Headers& h) { h.Set("X-Note", nul); }, "invalid header field value for \"X-Note\""},
      {"name", [](ConfigInfo&, Headers& h) { h.Set("X-Evil: 1\r\nX-Note", "v"); },
       "invalid header field name \"X-Evil: 1\\r\\nX-Note\""},
      {"user agent", [](ConfigInfo& ci, Headers&) { ci.UserAgent = "agent\r\nX-Evil: 1"; },
       "invalid header field value for \"User-Agent\""},
      {"--header",
       [](ConfigInfo& ci, Headers&) { ci.Headers = {std::make_shared<HTTPOption>("X-Flag", "v\nX-Evil: 1")}; },
       "invalid header field value for \"X-Flag\""},
  };
  for (const Case& c : cases) {
    testing::LogCapture log;
    auto [ctx, ci] = AddConfig(Context());
    ci->Dump = DumpHeaders;
    Headers h;
    c.set(*ci, h);
    EXPECT_EQ(Get(ctx, *NewClient(ctx), srv.URL("/x"), h), "error: " + c.error) << c.what;
    EXPECT_FALSE(log.Logged("X-Evil")) << c.what;
  }
  EXPECT_EQ(hits, 0);
}

// User agent and extra headers over HTTPS trusted through ca_cert, and the
// ALPN protocols offered with and without HTTP/2.
TEST(TransportTest, UserAgentHeadersAndALPN) {
  TestServer srv(&PKI());
  srv.Http().Get("/ua", [](const httplib::Request& r, httplib::Response& w) {
    w.set_content(r.get_header_value("User-Agent"), "text/plain");
  });
  srv.Start();
  for (bool http2 : {true, false}) {
    for (bool header : {false, true}) {
      auto [ctx, ci] = AddConfig(Context());
      ci->CaCert = {PKI().Path("ca.pem")};
      ci->UserAgent = "agent/1";
      ci->DisableHTTP2 = !http2;
      if (header) ci->Headers = {std::make_shared<HTTPOption>("user-agent", "from-flag")};
      auto client = NewClient(ctx);
      Headers h;
      h.Set("User-Agent", "caller");
      EXPECT_EQ(Get(ctx, *client, srv.URL("/ua"), h), header ? "from-flag" : "agent/1");
    }
  }
  auto offers = srv.ALPNOffers();
  ASSERT_GE(offers.size(), 2u);
  EXPECT_EQ(offers.front(), "h2,http/1.1");
  EXPECT_EQ(offers.back(), "http/1.1");

  // Without the CA the server is not trusted.
  auto client = NewClient(Context());
  EXPECT_TRUE(Get(Context(), *client, srv.URL("/ua")).starts_with("error: "));
}

TEST(TransportTest, BadProxyFailsEachRequest) {
  auto [ctx, ci] = AddConfig(Context());
  ci->HTTPProxy = "::not a url";
  auto client = NewClient(ctx);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(Get(ctx, *client, "http://127.0.0.1:1/"),
              "error: failed to set --http-proxy from \"::not a url\": parse \"::not a url\": missing protocol scheme");
  }
}

// A server that stops answering fails the request once the idle timeout
// has passed on the request's clock.
TEST(TransportTest, StallLongerThanTimeoutFails) {
  TestServer srv;
  srv.Http().Get("/stall", [&](const httplib::Request&, httplib::Response& w) {
    srv.WaitForRelease();
    w.set_content("late", "text/plain");
  });
  srv.Start();
  time::FakeClock clock;
  auto [base, ci] = AddConfig(context::WithClock(Context(), clock));
  ci->Timeout = time::Second;
  auto client = NewClient(base);
  auto result = std::async(std::launch::async, [&, ctx = base] { return Get(ctx, *client, srv.URL("/stall")); });
  while (result.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) clock.Advance(2 * time::Second);
  EXPECT_EQ(result.get(), "error: Get \"" + srv.URL("/stall") + "\": i/o timeout");
  srv.Release();
}

// The response header timeout: a server that takes the request and sends
// nothing fails it once the timeout has passed on the request's clock,
// with the idle watch off; headers in time let a slow body go on.
TEST(TransportTest, ResponseHeaderTimeout) {
  time::FakeClock clock;
  auto [ctx, ci] = AddConfig(context::WithClock(Context(), clock));
  ci->Timeout = time::Duration(0);  // no idle watch
  auto client = std::make_shared<Client>(NewTransportCustom(ctx, [](HTTPTransport& t) {
    t.ResponseHeaderTimeout = time::Second;
  }));

  // Without a body, and with a body of known length sent whole.
  for (std::string method : {"GET", "POST"}) {
    TestServer srv;
    auto stall = [&](const httplib::Request&, httplib::Response& w) {
      srv.WaitForRelease();
      w.set_content("late", "text/plain");
    };
    srv.Http().Get("/stall", stall);
    srv.Http().Post("/stall", stall);
    srv.Start();
    auto stalled = std::async(std::launch::async, [&] {
      Request req(method, srv.URL("/stall"));
      if (method == "POST") {
        req.Body = std::make_shared<io::StringReader>(std::string(100000, 'p'));
        req.ContentLength = 100000;
      }
      auto resp = client->Do(ctx, std::move(req));
      if (!resp) return resp.error().Message();
      (void)(*resp)->Body->Close();
      return std::string("answered");
    });
    for (int i = 0; i < 50 && stalled.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready; ++i) {
      clock.Advance(2 * time::Second);
    }
    srv.Release();  // a request still waiting gets its answer and fails below
    const std::string title = method == "GET" ? "Get" : "Post";
    EXPECT_EQ(stalled.get(), title + " \"" + srv.URL("/stall") + "\": timeout awaiting response headers");
  }

  // Headers come at once; the body then waits past the header timeout.
  TestServer slow;
  slow.Http().Get("/slow-body", [&](const httplib::Request&, httplib::Response& w) {
    w.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
      slow.WaitForRelease();
      sink.write("late", 4);
      sink.done();
      return true;
    });
  });
  slow.Start();
  auto resp = client->Do(ctx, Request("GET", slow.URL("/slow-body")));
  ASSERT_TRUE(resp) << resp.error().Message();
  auto body = std::async(std::launch::async, [&] { return io::ReadAll(*(*resp)->Body); });
  for (int i = 0; i < 5; ++i) {
    clock.Advance(10 * time::Second);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));  // let the transfer look at the clock
  }
  slow.Release();
  auto got = body.get();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "late");
  (void)(*resp)->Body->Close();
  client.reset();  // its pooled connection goes before the servers stop
}

// A response body holds what its transfer needs: the client and transport
// that made it may go first, over HTTP and HTTPS, with the body read past
// the point where the transfer pauses for the reader.
TEST(TransportTest, BodyOutlivesItsClient) {
  for (bool tls : {false, true}) {
    TestServer srv(tls ? &PKI() : nullptr);
    const std::string data(3 << 20, 'b');
    srv.Http().Get("/big", [&](const httplib::Request&, httplib::Response& w) {
      w.set_content(data, "application/octet-stream");
    });
    srv.Start();
    auto [ctx, ci] = AddConfig(Context());
    if (tls) ci->CaCert = {PKI().Path("ca.pem")};
    auto resp = NewClient(ctx)->Do(ctx, Request("GET", srv.URL("/big")));
    ASSERT_TRUE(resp) << resp.error().Message();
    auto got = io::ReadAll(*(*resp)->Body);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->size(), data.size());
    EXPECT_FALSE((*resp)->Body->Close());

    // Closed unread, after the client has gone.
    auto unread = NewClient(ctx)->Do(ctx, Request("GET", srv.URL("/big")));
    ASSERT_TRUE(unread);
    EXPECT_FALSE((*unread)->Body->Close());
  }
}

// With use_cookies, every client shares one cookie jar: a cookie set by an
// answer (also a redirect) goes with later requests of any such client;
// a client without the option neither keeps nor sends cookies.
TEST(TransportTest, CookiesSharedByClientsThatUseThem) {
  TestServer srv;
  srv.Http().Get("/set", [](const httplib::Request&, httplib::Response& w) {
    w.set_header("Set-Cookie", "jar_session=abc; Path=/");
    w.set_content("set", "text/plain");
  });
  srv.Http().Get("/hop", [](const httplib::Request&, httplib::Response& w) {
    w.set_header("Set-Cookie", "jar_hop=1; Path=/");
    w.set_redirect("/echo");
  });
  srv.Http().Get("/echo", [](const httplib::Request& r, httplib::Response& w) {
    w.set_content(r.get_header_value("Cookie"), "text/plain");
  });
  srv.Start();
  auto [on, onci] = AddConfig(Context());
  onci->Cookie = true;
  auto [off, offci] = AddConfig(Context());

  EXPECT_EQ(Get(off, *NewClient(off), srv.URL("/hop")), "");
  EXPECT_EQ(Get(on, *NewClient(on), srv.URL("/set")), "set");
  auto other = NewClient(on);
  const std::string sent = Get(on, *other, srv.URL("/echo"));
  EXPECT_NE(sent.find("jar_session=abc"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("jar_hop"), std::string::npos) << sent;
  const std::string hopped = Get(on, *other, srv.URL("/hop"));
  EXPECT_NE(hopped.find("jar_hop=1"), std::string::npos) << hopped;
  EXPECT_NE(hopped.find("jar_session=abc"), std::string::npos) << hopped;
  EXPECT_EQ(Get(off, *NewClient(off), srv.URL("/echo")), "");
}

TEST(TransportTest, DumpsFramedAndMasked) {
  TestServer srv;
  srv.Http().Post("/token", [](const httplib::Request&, httplib::Response& w) {
    w.set_header("Set-Cookie", "sid=set-secret; Path=/");
    w.set_content(R"({"access_token":"secret-a","token_type":"Bearer"})", "application/json");
  });
  srv.Start();
  for (bool auth : {false, true}) {
    testing::LogCapture log;
    auto [ctx, ci] = AddConfig(Context());
    ci->Dump = DumpFlags(DumpHeaders.Uint64() | DumpBodies.Uint64() | (auth ? DumpAuth.Uint64() : 0));
    auto client = NewClient(ctx);
    Request req("POST", srv.URL("/token"));
    req.Header.Set("Authorization", "Bearer abcdefgh");
    req.Header.Set("proxy-authorization", "Basic xyz");
    req.Header.Set("X-AUTH-TOKEN", "tok");
    req.Header.Set("Cookie", "session=cookie-secret");
    req.Body = std::make_shared<io::StringReader>("grant_type=refresh_token&refresh_token=r-secret&code=c1");
    req.ContentLength = 55;
    auto resp = client->Do(ctx, std::move(req));
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(*io::ReadAll(*(*resp)->Body), R"({"access_token":"secret-a","token_type":"Bearer"})");
    auto msgs = log.At(LogLevelDebug);
    std::vector<std::string> frames;
    std::string all;
    for (auto& m : msgs) {
      all += m + "\n";
      if (m == std::string(60, '>') || m == std::string(60, '<')) frames.push_back(m);
    }
    EXPECT_EQ(frames.size(), 4u);
    EXPECT_TRUE(log.Logged("HTTP REQUEST (req 0x"));
    EXPECT_TRUE(log.Logged("HTTP RESPONSE (req 0x"));
    if (auth) {
      EXPECT_NE(all.find("Authorization: Bearer abcdefgh\r\n"), std::string::npos);
      EXPECT_NE(all.find("refresh_token=r-secret"), std::string::npos);
      EXPECT_NE(all.find("Cookie: session=cookie-secret\r\n"), std::string::npos);
      EXPECT_NE(all.find("sid=set-secret"), std::string::npos);
    } else {
      EXPECT_NE(all.find("Authorization: XXXX\n"), std::string::npos) << all;
      EXPECT_NE(all.find("proxy-authorization: XXXX\n"), std::string::npos) << all;
      EXPECT_NE(all.find("X-AUTH-TOKEN: XXXX\n"), std::string::npos) << all;
      EXPECT_NE(all.find("Cookie: XXXX\n"), std::string::npos) << all;
      EXPECT_EQ(all.find("cookie-secret"), std::string::npos) << all;
      EXPECT_EQ(all.find("set-secret"), std::string::npos) << all;
      EXPECT_EQ(all.find("abcdefgh"), std::string::npos);
      EXPECT_EQ(all.find("r-secret"), std::string::npos);
      EXPECT_EQ(all.find("secret-a"), std::string::npos);
      EXPECT_NE(all.find(R"("access_token":"XXXX")"), std::string::npos);
      EXPECT_NE(all.find("code=XXXX"), std::string::npos);
    }
  }
}

TEST(TransportTest, CleanAuthsForm) {
  // Three characters and the carriage return give four X.
  EXPECT_EQ(cleanAuths("GET / HTTP/1.1\r\nAuthorization: abc\r\nA: b\r\n", false),
            "GET / HTTP/1.1\r\nAuthorization: XXXX\nA: b\r\n");
  EXPECT_EQ(cleanAuths("authorization: Bearer xyz", false), "authorization: XXXX");
  EXPECT_EQ(cleanAuths("Authorization: ab\n", false), "Authorization: XX\n");
}

TEST(TransportTest, ServerTimeWarningOncePerHost) {
  time::FakeClock clock;
  std::string date;
  TestServer a, b;
  for (TestServer* s : {&a, &b}) {
    s->Http().Get("/", [&](const httplib::Request&, httplib::Response& w) {
      if (!date.empty()) w.set_header("Date", date);
      w.set_content("x", "text/plain");
    });
    s->Start();
  }
  resetClockComparedHosts();
  testing::LogCapture log;
  Context ctx = context::WithClock(Context(), clock);
  auto client = NewClient(ctx);
  const std::string layout = "Mon, 02 Jan 2006 15:04:05 GMT";
  // No Date: the host stays unchecked.
  Get(ctx, *client, a.URL("/"));
  date = clock.Now().Add(5 * time::Minute + time::Second).UTC().Format(layout);
  Get(ctx, *client, a.URL("/"));
  Get(ctx, *client, a.URL("/"));
  date = clock.Now().Add(5 * time::Minute).UTC().Format(layout);
  Get(ctx, *client, b.URL("/"));
  auto notices = log.At(LogLevelNotice);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], "Time may be set wrong - time from \"127.0.0.1:" + std::to_string(a.Port()) +
                            "\" is -5m1s different from this computer");
}

TEST(TransportTest, StatusCodeMetrics) {
  auto saved = sharedHTTPMetrics;
  sharedHTTPMetrics = NewMetrics("ferrow");
  TestServer srv;
  srv.Http().Get("/missing", [](const httplib::Request&, httplib::Response& w) { w.status = 404; });
  srv.Start();
  auto client = NewClient(Context());
  Get(Context(), *client, srv.URL("/missing"));
  Get(Context(), *client, "http://127.0.0.1:1/");
  const std::string host = "127.0.0.1:" + std::to_string(srv.Port());
  EXPECT_EQ(sharedHTTPMetrics->Count(host, "GET", "404"), 1);
  EXPECT_EQ(sharedHTTPMetrics->Count("127.0.0.1:1", "GET", "0"), 1);
  EXPECT_EQ(sharedHTTPMetrics->Collectors().size(), 1u);
  sharedHTTPMetrics = saved;
}

TEST(TransportTest, StreamsLargeBodiesBothWays) {
  TestServer srv;
  std::size_t received = 0;
  srv.Http().Post("/up", [&](const httplib::Request& r, httplib::Response& w) {
    received = r.body.size();
    w.set_content("ok", "text/plain");
  });
  srv.Http().Get("/down", [](const httplib::Request&, httplib::Response& w) {
    w.set_content(std::string(5 << 20, 'd'), "application/octet-stream");
  });
  srv.Start();
  auto client = NewClient(Context());
  EXPECT_EQ(Get(Context(), *client, srv.URL("/down")).size(), 5u << 20);
  Request req("POST", srv.URL("/up"));
  req.Body = std::make_shared<io::StringReader>(std::string(3 << 20, 'u'));
  auto resp = client->Do(Context(), std::move(req));  // unknown length: chunked
  ASSERT_TRUE(resp);
  (void)(*resp)->Body->Close();
  EXPECT_EQ(received, 3u << 20);
}

TEST(LoadKeyPairTest, EveryKeyKind) {
  const std::string pass = *config::obscure::Obscure(TestPKI::Password());
  struct Case {
    std::string cert, key;
    bool with_pass;
    std::string want_error;
  } cases[] = {
      {"client.pem", "client-pkcs1.key", false, ""},
      {"client.pem", "client-pkcs8.key", false, ""},
      {"client.pem", "client-pkcs8-enc.key", true, ""},
      {"client.pem", "client-dek.key", true, ""},
      {"client-ec.pem", "client-ec.key", false, ""},
      {"client.pem", "client-pkcs8-enc.key", false, "key is encrypted but no --client-pass provided"},
      {"client.pem", "client-dek.key", false, "key is encrypted but no --client-pass provided"},
      {"client.pem", "ca.pem", false, "unsupported key type \"CERTIFICATE\""},
      {"client-pkcs1.key", "client-dek.key", true, "no CERTIFICATE blocks in " + PKI().Path("client-pkcs1.key")},
  };
  for (const auto& c : cases) {
    auto pair = LoadKeyPair(PKI().Path(c.cert), PKI().Path(c.key), c.with_pass ? pass : "");
    if (c.want_error.empty()) {
      ASSERT_TRUE(pair) << c.key << ": " << pair.error().Message();
      EXPECT_TRUE(pair->HasLeaf);
      EXPECT_EQ(pair->Chain.size(), 1u);
    } else {
      ASSERT_FALSE(pair) << c.key;
      EXPECT_EQ(pair.error().Message(), c.want_error);
    }
  }
  auto missing = LoadKeyPair(PKI().Path("nope.pem"), PKI().Path("client.pem"), "");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("read cert: open "));
}

// Mutual TLS, and a client certificate that ends within 30 s is loaded
// again from its files before the next request.
TEST(TransportTest, ClientCertificateAndReload) {
  TestServer srv(&PKI(), true);
  srv.Http().Get("/who", [](const httplib::Request& r, httplib::Response& w) {
    X509* peer = SSL_get1_peer_certificate(r.ssl);
    std::string text = "none";
    if (peer) {
      const ASN1_TIME* end = X509_get0_notAfter(peer);
      int days = 0, secs = 0;
      ASN1_TIME_diff(&days, &secs, nullptr, end);
      text = days >= 1 ? "long" : "short";
      X509_free(peer);
    }
    w.set_content(text, "text/plain");
  });
  srv.Start();
  const std::string short_cert = PKI().Path("short.pem");
  PKI().MakeClientCert("short", 0);
  auto [ctx, ci] = AddConfig(Context());
  ci->CaCert = {PKI().Path("ca.pem")};
  ci->ClientCert = short_cert;
  ci->ClientKey = PKI().Path("client-pkcs1.key");
  ci->DisableHTTPKeepAlives = true;
  auto client = NewClient(ctx);
  // The long certificate written over the short one, in place.
  {
    std::ifstream in(PKI().Path("client.pem"), std::ios::binary);
    std::ofstream(short_cert, std::ios::binary | std::ios::trunc) << in.rdbuf();
  }
  EXPECT_EQ(Get(ctx, *client, srv.URL("/who")), "long");

  // Without a certificate the handshake is refused.
  auto [plain, pci] = AddConfig(Context());
  pci->CaCert = {PKI().Path("ca.pem")};
  EXPECT_TRUE(Get(plain, *NewClient(plain), srv.URL("/who")).starts_with("error: "));
}

TEST(DialerTest, BindAddressForcesFamily) {
  Dialer d;
  d.LocalAddr = platform::IP{0, 0, 0, 0};
  EXPECT_EQ(d.Network("tcp"), "tcp4");
  d.LocalAddr = platform::IP(16, 0);
  EXPECT_EQ(d.Network("tcp"), "tcp6");
  d.LocalAddr = platform::IP{10, 0, 0, 1};
  EXPECT_EQ(d.Network("tcp"), "tcp");
  auto [ctx, ci] = AddConfig(Context());
  auto t = NewTransport(ctx);
  EXPECT_EQ(t->Platform().MaxIdleConnsPerHost, 26);
  EXPECT_EQ(t->Platform().MaxIdleConns, 52);
}

}  // namespace
}  // namespace ferrow::fs::fshttp
