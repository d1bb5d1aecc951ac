/*
 * Runs the HTTP server inside the test process and checks what real clients get from it over
 * loopback ports and Unix sockets. Tests that only need an echo of the path build a Config with
 * Local or TLSConfig and let Start register one catch-all route and serve it; tests with handlers
 * of their own call NewServer, add the routes and only then Serve. The bound port is read back
 * from URLs(), and requests go out through Get and Curl, or through Raw where the exact bytes
 * matter. Shutdown tests order the handler, client and shutdown threads with promises, and two of
 * them move the deadline by a fake clock.
 */
#include "lib/http/server/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "base/platform/net.h"
#include "lib/atexit/atexit.h"
#include "lib/http/server/server_test_helpers.h"
#include "testing/httpserver.h"
#include "testing/log_capture.h"

namespace ferrow::lib::http::server {
namespace {

using testhelp::Curl;
using testhelp::Get;
using testhelp::Local;
using testhelp::PKI;
using testhelp::Raw;
using testhelp::Start;

// Adds the server's certificate and key to a Local config. Whether they are used depends on the
// addresses: one plain address is served over TLS, while two plain ones stay on http.
Config TLSConfig(std::vector<std::string> addrs = {"127.0.0.1:0"}) {
  Config c = Local(std::move(addrs));
  c.TLSCert = PKI().Path("server.pem");
  c.TLSKey = PKI().Path("server.key");
  return c;
}

// Curl options that make the client check the server's certificate against the test CA. Each call
// gives a new vector, so a test can append further options to it.
std::vector<std::string> CA() { return {"--cacert", PKI().Path("ca.pem")}; }

TEST(ServerTest, DefaultsListenOnLoopback8080) {
  EXPECT_EQ(Config{}.ListenAddr, std::vector<std::string>{"127.0.0.1:8080"});
  EXPECT_EQ(AuthConfig{}.Salt, "Kv7TnRw3");
  // The address is bound here, before Serve, so a taken port shows up as an error of NewServer.
  // That depends on the machine and not on the code, hence a skip instead of a failure.
  auto s = NewServer(context::Background(), {});
  if (!s) GTEST_SKIP() << "127.0.0.1:8080 is taken here: " << s.error().Message();
  EXPECT_EQ((*s)->URLs(), std::vector<std::string>{"http://127.0.0.1:8080/"});
  EXPECT_FALSE((*s)->UsingAuth());
}

TEST(ServerTest, PortZeroGivesTheBoundPort) {
  auto s = Start({WithConfig(Local())});
  ASSERT_EQ(s->URLs().size(), 1u);
  // The URL ends in "/", so paths are appended without a leading slash: url + "a?b=1" asks for
  // "/a?b=1".
  const std::string url = s->URLs()[0];
  EXPECT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
  EXPECT_FALSE(url.ends_with(":0/")) << url;
  auto r = Get(url + "a?b=1");
  EXPECT_EQ(r.status, 200) << r.err;
  EXPECT_EQ(r.body, "ok /a?b=1");
}

TEST(ServerTest, BaseURLStripsAtSegmentBoundaries) {
  struct Case {
    std::string baseurl;
    std::string stored;  // as it shows in the URL
  };
  // Slashes around the base URL are normalised: "x", "/x/" and "//x//" are all stored as "/x",
  // while "/" and "" leave no prefix.
  for (const Case& c : {Case{"/x/", "/x"}, Case{"x", "/x"}, Case{"//x//", "/x"}, Case{"/", ""}, Case{"", ""}}) {
    Config cfg = Local();
    cfg.BaseURL = c.baseurl;
    auto s = Start({WithConfig(cfg)});
    const std::string url = s->URLs()[0];
    EXPECT_TRUE(url.ends_with(c.stored + "/")) << c.baseurl << " " << url;
  }
  Config cfg = Local();
  cfg.BaseURL = "/x/";
  auto s = Start({WithConfig(cfg)});
  const std::string root = s->URLs()[0].substr(0, s->URLs()[0].size() - 3);  // without "/x/"
  struct Req {
    std::string path;
    std::vector<std::string> args;
    int status;
    std::string body;
  };
  // "/x" matches as a whole segment and reaches the handler as "/", with its query kept. "/xfoo"
  // shares only the letters and gets 404. OPTIONS on "/" is answered although it lies outside the
  // base URL, where a GET of the same path is not found.
  for (const Req& q : {Req{"/x/a/b", {}, 200, "ok /a/b"},
                       Req{"/x", {}, 200, "ok /"},
                       Req{"/x?q=1", {}, 200, "ok /?q=1"},
                       Req{"/xfoo", {}, 404, "404 page not found"},
                       Req{"/y", {}, 404, "404 page not found"},
                       Req{"/", {"-X", "OPTIONS"}, 200, "ok /"},
                       Req{"/", {}, 404, "404 page not found"}}) {
    auto r = Curl(q.args, root + q.path);
    EXPECT_EQ(r.status, q.status) << q.path;
    EXPECT_EQ(r.body, q.body) << q.path;
  }
}

TEST(ServerTest, RouterRepliesNotFoundAndMethodNotAllowed) {
  auto s = NewServer(context::Background(), {WithConfig(Local())});
  ASSERT_TRUE(s);
  (*s)->Router().Handle("POST", "/only-post", [](ResponseWriter& w, Request&) { (void)w.WriteString("posted"); });
  (*s)->Serve();
  const std::string url = (*s)->URLs()[0];
  // A known path with the wrong method gives 405, an unknown path 404. The router's body is "Not
  // Found", unlike the "404 page not found" sent for paths outside the base URL.
  auto r = Get(url + "only-post");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, "Method Not Allowed");
  r = Get(url + "nothing");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "Not Found");
  r = Curl({"-X", "POST", "-d", "x"}, url + "only-post");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "posted");
}

// A route may take its requests on the connection's own task; its replies
// are then held whole until the handler ends and go out exactly as from a
// handler on a task of its own: small, sized, streamed past the hold and
// flushed. The route's test sees the path below the base URL.
TEST(ServerTest, RepliesOnTheConnectionsTaskAreTheSame) {
  Config cfg = Local();
  cfg.BaseURL = "/base";
  auto s = NewServer(context::Background(), {WithConfig(cfg)});
  ASSERT_TRUE(s);
  std::mutex mu;
  std::vector<std::string> asked;
  // One handler serves both routes, so a difference between their replies can only come from the
  // task it runs on. The end of the path picks the kind of reply.
  const Handler reply = [](ResponseWriter& w, Request& r) {
    const std::string url = r.URL();
    const std::string_view path = TargetPath(url);
    // 100 KiB a piece; "/big" writes it four times with no Content-Length, "/sized" once with the
    // length announced.
    const std::string big(100 * 1024, 'b');
    w.SetHeader("X-Seen", std::string(path));
    if (path.ends_with("/small")) {
      w.SetHeader("Content-Type", "application/json");
      (void)w.WriteString("{}\n");
    } else if (path.ends_with("/sized")) {
      w.SetHeader("Content-Length", std::to_string(big.size()));
      (void)w.WriteString(big);
    } else if (path.ends_with("/big")) {
      for (int i = 0; i < 4; ++i) (void)w.WriteString(big);
    } else if (path.ends_with("/flushed")) {
      w.WriteHeader(202);
      (void)w.Flush();
      (void)w.WriteString("after the flush");
    } else {
      w.WriteHeader(204);
    }
  };
  (*s)->Router().Handle("", "/here/*", reply, [&](std::string_view path) {
    // Runs on the server's side while the test body goes on, so asked is touched only under mu.
    // Returning true takes each request of this route on the connection's task.
    std::lock_guard lock(mu);
    asked.emplace_back(path);
    return true;
  });
  (*s)->Router().Handle("", "/task/*", reply);
  (*s)->Serve();
  const std::string url = (*s)->URLs()[0];
  for (const char* name : {"small", "sized", "big", "flushed", "none"}) {
    // Five names, each asked with a plain GET and with a POST whose body "x=1" the handler never
    // reads, so an unread body must not change the reply in either mode.
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"-X", "POST", "-d", "x=1"}}) {
      auto here = Curl(args, url + "here/" + name + "?q=1");
      auto task = Curl(args, url + "task/" + name + "?q=1");
      EXPECT_EQ(here.status, task.status) << name;
      EXPECT_EQ(here.body, task.body) << name;
      EXPECT_EQ(here.Get("x-seen"), "/here/" + std::string(name)) << name;
      // X-Seen is "/here/small" on one route and "/task/small" on the other. It has to differ, so
      // it is dropped before the remaining headers are compared as a whole.
      here.headers.erase("x-seen");
      task.headers.erase("x-seen");
      EXPECT_EQ(here.headers, task.headers) << name;
    }
  }
  // The loop proves only that both routes agree; these two checks pin the actual values, here 4 *
  // 102400 = 409600 bytes.
  EXPECT_EQ(Curl({}, url + "here/big").body.size(), 4u * 100 * 1024);
  EXPECT_EQ(Curl({}, url + "here/flushed").status, 202);
  std::lock_guard lock(mu);
  // Must stop the test when nothing was recorded, since front() of an empty vector is undefined.
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.front(), "/here/small") << "the test sees the path below the base URL, without the query";
}

// Request bodies on the wire: sized, chunked, pipelined, left unread or
// framed two ways; the client waiting to be told to send is told only
// when the handler reads.
TEST(ServerTest, RequestBodiesOnTheWire) {
  auto s = NewServer(context::Background(), {WithConfig(Local())});
  ASSERT_TRUE(s);
  (*s)->Router().Handle("POST", "/echo", [](ResponseWriter& w, Request& r) {
    // A framing error in the body surfaces while it is read, and its message becomes the 500 reply
    // that the malformed chunk case looks for.
    auto body = io::ReadAll(r.Body());
    if (!body) return Reply(w, 500, body.error().Message());
    Reply(w, 200, "got " + std::to_string(body->size()) + ": " + *body);
  });
  (*s)->Router().Handle("POST", "/ignore", [](ResponseWriter& w, Request&) { Reply(w, 200, "ignored"); });
  (*s)->Serve();
  const std::string url = (*s)->URLs()[0];
  // The last colon is the one before the port, and stoi stops at the slash: "5000/" gives 5000.
  const int port = std::stoi(url.substr(url.rfind(':') + 1));
  const std::string head = "Host: 127.0.0.1\r\n";
  // One exchange: the bytes sent as they are, the texts that must come back, and one text that
  // must appear nowhere in the answer.
  struct Case {
    const char* name;
    std::string request;
    std::vector<std::string> want;  // in this order
    std::string unwanted;
  };
  // Raw reads until the server closes or 5 seconds pass in silence, so requests meant to succeed
  // end with "Connection: close". Lengths are exact: in "abcPOST" with length 3 the next request
  // starts at "POST", and the chunks "hel" and "lo" make the 5 bytes of "hello", with extension
  // and trailer left out. When a client still waits for "100 Continue" and the handler does not
  // read, the server closes the connection itself.
  const Case cases[] = {
      {"pipelined",
       "POST /echo HTTP/1.1\r\n" + head + "Content-Length: 3\r\n\r\nabcPOST /echo HTTP/1.1\r\n" + head +
           "Content-Length: 2\r\nConnection: close\r\n\r\nde",
       {"200 OK", "got 3: abc", "200 OK", "Connection: close", "got 2: de"}, "400"},
      {"chunks with an extension and a trailer",
       "POST /echo HTTP/1.1\r\n" + head + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
           "3;x=y\r\nhel\r\n2\r\nlo\r\n0\r\nT: v\r\n\r\n",
       {"200 OK", "got 5: hello"}, "400"},
      {"an unread body is passed over",
       "POST /ignore HTTP/1.1\r\n" + head + "Content-Length: 5\r\n\r\nxxxxxPOST /echo HTTP/1.1\r\n" + head +
           "Content-Length: 1\r\nConnection: close\r\n\r\nz",
       {"ignored", "got 1: z"}, "400"},
      {"told to send when read",
       "POST /echo HTTP/1.1\r\n" + head + "Expect: 100-continue\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok",
       {"HTTP/1.1 100 Continue\r\n\r\n", "200 OK", "got 2: ok"}, "400"},
      {"not told when refused before",
       "POST /ignore HTTP/1.1\r\n" + head + "Expect: 100-continue\r\nContent-Length: 2\r\n\r\n",
       {"200 OK", "Connection: close", "ignored"}, "100 Continue"},
      {"a malformed chunk", "POST /echo HTTP/1.1\r\n" + head + "Transfer-Encoding: chunked\r\n\r\nzz\r\n",
       {"500 Internal Server Error", "Connection: close", "malformed chunked encoding"}, "200"},
      {"a length and chunks",
       "POST /echo HTTP/1.1\r\n" + head + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       {"400 Bad Request", "Connection: close"}, "got"},
      {"two lengths", "POST /echo HTTP/1.1\r\n" + head + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
       {"400 Bad Request"}, "got"},
  };
  for (const Case& c : cases) {
    const std::string got = Raw(port, c.request);
    std::size_t at = 0;
    for (const std::string& want : c.want) {
      // The search resumes behind the previous match, so the two "200 OK" of the pipelined case
      // must come from two separate replies.
      const std::size_t found = got.find(want, at);
      ASSERT_NE(found, std::string::npos) << c.name << ": " << want << " in " << got;
      at = found + want.size();
    }
    // For the doubly framed requests the unwanted text is "got", which shows that the echo handler
    // never answered them.
    EXPECT_EQ(got.find(c.unwanted), std::string::npos) << c.name << ": " << got;
  }
}

TEST(ServerTest, TLSOnOnePlainAddressOrWhenAsked) {
  {
    // A single address without a scheme is served over TLS once certificate and key are set.
    auto s = Start({WithConfig(TLSConfig())});
    const std::string url = s->URLs()[0];
    EXPECT_TRUE(url.starts_with("https://127.0.0.1:")) << url;
    auto r = Get(url, CA());
    EXPECT_EQ(r.status, 200) << r.err;
  }
  {
    // A PKCS#1 key (the other is PKCS#8).
    Config cfg = TLSConfig();
    // The client's pair serves as the server's here, so -k turns verification off; the case is
    // only about loading this key format.
    cfg.TLSCert = PKI().Path("client.pem");
    cfg.TLSKey = PKI().Path("client-pkcs1.key");
    auto s = Start({WithConfig(cfg)});
    EXPECT_EQ(Get(s->URLs()[0], {"-k"}).status, 200);
  }
  {
    // With two plain addresses the certificate alone does not switch TLS on, and both answer plain
    // http.
    auto s = Start({WithConfig(TLSConfig({"127.0.0.1:0", "127.0.0.1:0"}))});
    for (const std::string& url : s->URLs()) {
      EXPECT_TRUE(url.starts_with("http://")) << url;
      EXPECT_EQ(Get(url).status, 200);
    }
  }
  {
    auto s = Start({WithConfig(TLSConfig({"127.0.0.1:0", "tls://127.0.0.1:0"}))});
    ASSERT_EQ(s->URLs().size(), 2u);
    EXPECT_TRUE(s->URLs()[0].starts_with("http://"));
    EXPECT_TRUE(s->URLs()[1].starts_with("https://"));
    EXPECT_EQ(Get(s->URLs()[1], CA()).status, 200);
  }
}

TEST(ServerTest, BuildRefusals) {
  const std::string empty_ca = ::testing::TempDir() + "/empty-ca.pem";
  // The file exists and can be read but holds no certificate, so the refusal comes from parsing
  // it. The temporary stream closes at the end of the statement, which puts the text on disk
  // before NewServer reads it.
  std::ofstream(empty_ca) << "no certificate here\n";
  struct Case {
    std::string name;
    Config cfg;
    std::string err;
  };
  Config tls_no_cert = Local({"tls://127.0.0.1:0"});
  // Version names are case-sensitive: "tls1.2" is accepted in MinimumTLSVersion, "TLS1.2" is not.
  Config upper = TLSConfig();
  upper.MinTLSVersion = "TLS1.2";
  // Half a pair is refused even though the address itself does not ask for TLS.
  Config only_cert = Local();
  only_cert.TLSCert = PKI().Path("server.pem");
  Config only_key = Local();
  only_key.TLSKey = PKI().Path("server.key");
  Config bad_ca = TLSConfig();
  bad_ca.ClientCA = empty_ca;
  for (const Case& c : {Case{"tls without cert", tls_no_cert, "\"tls://127.0.0.1:0\": tls:// needs --cert and --key"},
                        Case{"upper-case version", upper, "invalid value for --min-tls-version: TLS1.2"},
                        Case{"only cert", only_cert, "need both --cert and --key to use TLS"},
                        Case{"only key", only_key, "need both --cert and --key to use TLS"},
                        Case{"empty client ca", bad_ca, "unable to parse client certificate authority"}}) {
    auto s = NewServer(context::Background(), {WithConfig(c.cfg)});
    // Ends the test on an unexpected success, because error() may only be read when there is no
    // value.
    ASSERT_FALSE(s.has_value()) << c.name;
    EXPECT_EQ(s.error().Message(), c.err) << c.name;
  }
}

TEST(ServerTest, ClientCertificateRequiredWhenClientCASet) {
  Config cfg = TLSConfig();
  cfg.ClientCA = PKI().Path("ca.pem");
  auto s = Start({WithConfig(cfg)});
  // A client CA counts as authentication without any user or password being set.
  EXPECT_TRUE(s->UsingAuth());
  const std::string url = s->URLs()[0];
  auto r = Get(url, CA());
  // Status 0 means that no HTTP answer came at all: the client is turned away by TLS and not by an
  // HTTP error. It did trust the server through CA(), so only its missing certificate is left as
  // the cause.
  EXPECT_EQ(r.status, 0) << "a client without a certificate got an answer";
  std::vector<std::string> args = CA();
  args.insert(args.end(), {"--cert", PKI().Path("client.pem"), "--key", PKI().Path("client-pkcs8.key")});
  r = Get(url, args);
  EXPECT_EQ(r.status, 200) << r.err;
}

TEST(ServerTest, MinimumTLSVersion) {
  struct Case {
    std::string min;
    std::string client_max;
    bool connects;
  };
  // Only a server minimum of 1.3 with a client maximum of 1.2 leaves no version in common; the
  // other three pairs must connect.
  for (const Case& c : {Case{"tls1.3", "1.2", false}, Case{"tls1.3", "1.3", true}, Case{"tls1.2", "1.2", true},
                        Case{"tls1.2", "1.3", true}}) {
    Config cfg = TLSConfig();
    cfg.MinTLSVersion = c.min;
    auto s = Start({WithConfig(cfg)});
    std::vector<std::string> args = CA();
    args.insert(args.end(), {"--tls-max", c.client_max});
    // Raises the client's minimum to 1.3 as well, so a connection proves that 1.3 was agreed and
    // not something lower.
    if (c.client_max == "1.3") args.push_back("--tlsv1.3");
    auto r = Get(s->URLs()[0], args);
    EXPECT_EQ(r.status == 200, c.connects) << c.min << " client max " << c.client_max << ": " << r.err;
  }
}

TEST(ServerTest, MaxHeaderBytesGives431) {
  Config cfg = Local();
  // The 1100 letters alone pass this limit, while 500 letters stay under it together with the
  // request line and curl's own headers.
  cfg.MaxHeaderBytes = 1024;
  auto s = Start({WithConfig(cfg)});
  auto r = Get(s->URLs()[0], {"-H", "X-Big: " + std::string(1100, 'a')});
  EXPECT_EQ(r.status, 431);
  r = Get(s->URLs()[0], {"-H", "X-Small: " + std::string(500, 'a')});
  EXPECT_EQ(r.status, 200);
}

TEST(ServerTest, ShutdownLetsARequestInFlightFinish) {
  auto s = NewServer(context::Background(), {WithConfig(Local())});
  ASSERT_TRUE(s);
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  (*s)->Router().Handle("GET", "/slow", [&](ResponseWriter& w, Request&) {
    // A promise can be set only once, so this route must get exactly one request.
    entered.set_value();
    released.wait();
    (void)w.WriteString("finished");
  });
  (*s)->Serve();
  auto reply = std::async(std::launch::async, [url = (*s)->URLs()[0]] { return Get(url + "slow"); });
  // Without this wait Shutdown could start before the request arrived, and nothing would be in
  // flight.
  entered.get_future().wait();
  auto shut = std::async(std::launch::async, [&] { return (*s)->Shutdown(); });
  // The handler cannot end before release is set, so a timeout is the only right outcome here:
  // Shutdown is waiting for it.
  EXPECT_EQ(shut.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  release.set_value();
  EXPECT_FALSE(shut.get());
  auto r = reply.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "finished");
}

// Shuts the server down, lets the shutdown deadline pass on clock (its
// timer is the only one there) and checks that the shutdown said so.
void ShutdownPastTheDeadline(Server& s, time::FakeClock& clock, const testing::LogCapture& log) {
  // Shutdown blocks until the clock moves, so it runs on another thread while this one moves the
  // clock. AdvanceToNext is repeated because the deadline's timer may not be set yet.
  auto shut = std::async(std::launch::async, [&] { return s.Shutdown(); });
  while (!clock.AdvanceToNext()) std::this_thread::yield();
  // Missing the deadline is not returned to the caller; only the log line tells of it.
  EXPECT_FALSE(shut.get());
  EXPECT_TRUE(log.Has("NOTICE: error shutting down server: context deadline exceeded"));
}

TEST(ServerTest, ShutdownCancelsAStreamingHandlerAtTheDeadline) {
  // Clock and log are declared before the server and so are destroyed after it.
  time::FakeClock clock;
  testing::LogCapture log;
  const Context ctx = context::WithClock(context::Background(), clock);
  auto s = NewServer(ctx, {WithConfig(Local())});
  ASSERT_TRUE(s);
  std::promise<void> streaming;
  std::atomic<bool> ended = false;
  (*s)->Router().Handle("GET", "/stream", [&](ResponseWriter& w, Request& r) {
    bool first = true;
    // Only cancellation ends this loop, so the server cannot get rid of the request by waiting.
    while (!r.Ctx().Done()) {
      (void)w.WriteString("tick\n");
      (void)w.Flush();
      // Set after the first flush, so shutdown begins with the stream already under way; setting
      // the promise a second time would throw.
      if (first) streaming.set_value();
      first = false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ended = true;
  });
  (*s)->Serve();
  auto reply = std::async(std::launch::async, [url = (*s)->URLs()[0]] { return Get(url + "stream"); });
  streaming.get_future().wait();
  ShutdownPastTheDeadline(**s, clock, log);
  // Shutdown has returned by now, so this also checks that it waited for the cancelled handler,
  // which uses this test's locals by reference.
  EXPECT_TRUE(ended);
  // The connection is cut at the deadline: a reset can drop what the client
  // had not read yet, but what it got is the stream's start.
  auto r = reply.get();
  EXPECT_EQ(r.status, 200);
  // The received start is tested as a prefix of the expected line: "tick\n", "ti" and an empty
  // body pass, "tock" would not.
  EXPECT_TRUE(std::string_view("tick\n").starts_with(r.body.substr(0, 5))) << r.body;
}

// A handler on the connection's own task derives contexts from its
// request's, as the remote-control jobs do: they carry the server's values
// and the connection's, and the shutdown deadline still cancels them.
TEST(ServerTest, ShutdownCancelsContextsOfAHandlerOnTheConnectionsTask) {
  static const ContextKey<std::string> key;
  time::FakeClock clock;
  testing::LogCapture log;
  // The value sits on the context given to NewServer; finding it in the handler shows that request
  // contexts descend from that one.
  const Context ctx = context::WithValue(context::WithClock(context::Background(), clock), key, std::string("base"));
  auto s = NewServer(ctx, {WithConfig(Local())});
  ASSERT_TRUE(s);
  std::promise<void> waiting;
  std::atomic<bool> ended = false;
  std::string seen;
  bool hasConn = false;
  (*s)->Router().Handle(
      "GET", "/wait",
      [&](ResponseWriter& w, Request& r) {
        // The loop below watches the derived context and not the request's, so cancellation has to
        // pass from parent to child.
        auto [derived, cancel] = context::WithCancel(r.Ctx());
        // seen and hasConn need no lock: they are written before waiting is set, and the test
        // reads them only after waiting on it.
        seen = derived.Value(key) != nullptr ? *derived.Value(key) : "";
        hasConn = derived.Value(connInfoKey) != nullptr;
        waiting.set_value();
        while (!derived.Done()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ended = true;
        (void)w.WriteString("ended");
      },
      [](std::string_view) { return true; });
  (*s)->Serve();
  auto reply = std::async(std::launch::async, [url = (*s)->URLs()[0]] { return Get(url + "wait"); });
  waiting.get_future().wait();
  ShutdownPastTheDeadline(**s, clock, log);
  EXPECT_TRUE(ended);
  EXPECT_EQ(seen, "base");
  EXPECT_TRUE(hasConn);
  (void)reply.get();
}

TEST(ServerTest, IdleKeepAliveConnectionsDoNotStarveNewClients) {
  auto s = Start({WithConfig(Local())});
  const std::string url = s->URLs()[0];
  const int port = std::stoi(url.substr(url.rfind(':') + 1));
  std::vector<platform::Socket> socks;
  // Each connection gets some reply bytes before the next is opened, so the server has really
  // taken all 200, and none of them asks to be closed.
  for (int i = 0; i < 200; i++) {
    const platform::Socket fd = platform::DialLoopback(port);
    ASSERT_GE(fd, 0);
    const std::string req = "GET /k HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(platform::Send(fd, req.data(), req.size()), static_cast<int64_t>(req.size()));
    char buf[512];
    ASSERT_GT(platform::Recv(fd, buf, sizeof buf), 0);
    socks.push_back(fd);
  }
  // A server whose capacity is used up by idle connections fails here after 5 seconds and not
  // after Curl's usual 20.
  auto r = Get(url + "new", {"--max-time", "5"});
  EXPECT_EQ(r.status, 200) << r.err;
  // Idle connections are closed at once: Shutdown meets no deadline.
  testing::LogCapture log;
  EXPECT_FALSE(s->Shutdown());
  EXPECT_FALSE(log.Logged("error shutting down server"));
  // Closed only after Shutdown was checked; closed earlier, there would be no idle connections
  // left for it to deal with.
  for (platform::Socket fd : socks) platform::CloseSocket(fd);
}

TEST(ServerTest, UnixDomainSockets) {
  const std::string dir = ::testing::TempDir() + "/ferrow-unix-test";
  std::filesystem::create_directories(dir);
#if defined(_WIN32)
  // Windows 10 has Unix-domain sockets; Wine's sockets refuse the family.
  const std::string probe = dir + "/probe.sock";
  std::filesystem::remove(probe);
  auto listener = platform::ListenUnix(probe);
  if (!listener) GTEST_SKIP() << "Wine: no Unix-domain sockets (error " << listener.error() << ")";
  platform::CloseSocket(*listener);
  std::filesystem::remove(probe);
#endif
  struct Case {
    std::string addr;
    std::string path;
    bool tls;
  };
  for (const Case& c : {Case{dir + "/plain.sock", dir + "/plain.sock", false},
                        Case{"unix://" + dir + "/prefixed.sock", dir + "/prefixed.sock", false},
                        Case{dir + "/tls.sock", dir + "/tls.sock", true}}) {
    // Clears a socket file that an earlier, aborted run may have left at this path.
    std::filesystem::remove(c.path);
    // The TCP address beside the socket stays on http even with a certificate set, while the
    // socket itself speaks TLS.
    Config cfg = c.tls ? TLSConfig({c.addr, "127.0.0.1:0"}) : Local({c.addr, "127.0.0.1:0"});
    auto s = Start({WithConfig(cfg)});
    ASSERT_TRUE(s) << c.addr;
    // Only the TCP address has a URL; the socket is left out of the list.
    ASSERT_EQ(s->URLs().size(), 1u) << c.addr;
    EXPECT_TRUE(s->URLs()[0].starts_with("http://127.0.0.1:")) << s->URLs()[0];
    std::vector<std::string> args = {"--unix-socket", c.path};
    if (c.tls) args.insert(args.end(), {"--cacert", PKI().Path("ca.pem")});
    // The connection goes through the socket, so the host in the URL serves only for the Host
    // header and the certificate check.
    auto r = Curl(args, std::string(c.tls ? "https" : "http") + "://127.0.0.1/over/unix");
    EXPECT_EQ(r.status, 200) << c.addr << ": " << r.err;
    EXPECT_EQ(r.body, "ok /over/unix") << c.addr;
    EXPECT_TRUE(std::filesystem::exists(c.path));
    EXPECT_FALSE(s->Shutdown());
    // Shutdown removes the socket file as well as closing the listener.
    EXPECT_FALSE(std::filesystem::exists(c.path)) << c.addr;
  }
}

// Runs last in this suite: once the exit handlers have run, none can be
// registered again in this process.
TEST(ServerZZTest, ShutdownByCallerRemovesTheExitHandler) {
  auto s = Start({WithConfig(Local())});
  EXPECT_FALSE(s->Shutdown());
  // No check follows the handlers' run below: the test passes when they finish normally with the
  // server already gone.
  s.reset();
  // A handler left behind would shut a destroyed server down.
  atexit::Run();
}

}  // namespace
}  // namespace ferrow::lib::http::server
