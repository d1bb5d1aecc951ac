/*
 * Runs the REST client against local HTTP servers and checks what went over the wire and what came
 * back as result or error. Most tests fill an Opts record, call the fixture's client and compare
 * the text that the echo route returns, so that URL, headers and body can be judged together. A
 * second server stands for a foreign origin in the redirect tests. The multipart tests work
 * without a server: they read the generated body directly, and one parses it back into its parts.
 */
#include "lib/rest/rest.h"

#include <gtest/gtest.h>

#include <pugixml.hpp>

#include "base/mime/mediatype.h"
#include "base/mime/multipart.h"
#include "fs/fshttp/transport.h"
#include "testing/httpserver.h"

namespace ferrow::lib::rest {
namespace {

using testing::TestServer;

// Reads and closes the response body, so it gives the text once per result. A missing response or
// a failed read gives an empty string.
std::string Body(CallResult& r) {
  if (!r.resp) return "";
  auto b = ReadBody(*r.resp);
  return b ? *b : "";
}

// Echoes what it received: method, target, chosen headers and the body.
void Echo(const httplib::Request& r, httplib::Response& w) {
  std::string out = r.method + " " + r.target + "\n";
  for (const auto& [k, v] : r.headers) {
    // Names are compared and printed in the spelling received, which shows whether the client made
    // them canonical. X-Empty is listed so that it would show up if it were sent.
    if (k == "X-Mixed" || k == "x-mixed" || k == "Content-Type" || k == "content-type" || k == "Authorization" ||
        k == "X-Empty" || k == "Wire-Case") {
      out += k + ": " + v + "\n";
    }
  }
  w.set_content(out + r.body, "text/plain");
}

// Gives each test fresh servers and a client whose root is srv; other is a different origin
// because it is a server of its own. The last three members hold what the upload route received.
class RestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    srv.Http().Get("/echo.*", Echo);
    srv.Http().Post("/echo.*", Echo);
    srv.Http().Get("/missing", [](const httplib::Request&, httplib::Response& w) {
      w.status = 404;
      w.set_content("no \"such\" thing", "text/plain");
    });
    srv.Http().Get("/fail", [](const httplib::Request&, httplib::Response& w) { w.status = 500; });
    srv.Http().Get("/huge", [](const httplib::Request&, httplib::Response& w) {
      w.status = 503;
      w.set_content(std::string(64u << 20, 'h'), "application/octet-stream");  // not compressed
    });
    // Redirects to itself without end, so only the client's policy can stop it.
    srv.Http().Get("/loop", [](const httplib::Request&, httplib::Response& w) { w.set_redirect("/loop", 302); });
    srv.Http().Get("/away", [this](const httplib::Request& r, httplib::Response& w) {
      // other's URL is asked for when the request comes in, by which time both servers have
      // started.
      w.set_redirect(other.URL("/echo") + "?" + r.get_param_value("x"), 307);
    });
    srv.Http().Get("/here", [](const httplib::Request&, httplib::Response& w) { w.set_redirect("/echo", 301); });
    srv.Http().Post("/upload", [this](const httplib::Request& r, httplib::Response& w) {
      // Kept for comparison with the length that the client computed from file data plus overhead.
      received = std::stoul(r.get_header_value("Content-Length"));  // the parser read all of it
      content_type = r.get_header_value("Content-Type");
      for (const auto& f : r.files) fields[f.first] = f.second.content;
      w.set_content("{\"ok\":true}", "application/json");
    });
    srv.Http().Get("/xml", [](const httplib::Request&, httplib::Response& w) {
      // Mixes &amp;, which XML defines, with two names that only HTML defines.
      w.set_content("<r><name>caf&eacute; &amp; co&nbsp;</name></r>", "application/xml");
    });
    other.Http().Get("/echo", Echo);
    srv.Start();
    other.Start();
    c.SetRoot(srv.URL());
  }

  TestServer srv, other;
  Client c{fshttp::NewClient(Context())};
  std::size_t received = 0;
  std::string content_type;
  std::map<std::string, std::string> fields;
};

TEST_F(RestTest, HeadersURLAndBody) {
  // Covers three header rules: '*' keeps a name as written, "x-mixed" becomes X-Mixed, and the
  // X-Empty default is suppressed by the empty value set below.
  c.SetHeader("*Wire-Case", "kept").SetHeader("x-mixed", "canonical").SetHeader("X-Empty", "dropped");
  Opts o;
  o.Method = "POST";
  o.Path = "/echo";
  o.Parameters = {{"b", {"2"}}, {"a", {"1 1"}}};
  o.ContentType = "text/plain";
  // ExtraHeaders outranks ContentType, so text/x-extra is the type that arrives.
  o.ExtraHeaders = {{"Content-Type", "text/x-extra"}, {"X-Empty", ""}};
  o.Body = std::make_shared<io::StringReader>("payload");
  auto r = c.Call(Context(), &o);
  ASSERT_FALSE(r.err) << r.err.Message();
  // Parameters come out sorted by name, with the space in "1 1" encoded as a plus sign.
  EXPECT_EQ(Body(r),
            "POST /echo?a=1+1&b=2\nContent-Type: text/x-extra\nWire-Case: kept\nX-Mixed: canonical\npayload");

  int64_t zero = 0;
  o.ContentLength = &zero;
  o.Parameters.clear();
  auto none = c.Call(Context(), &o);
  // With the body dropped, the echo ends right after its last header line.
  EXPECT_TRUE(Body(none).ends_with("X-Mixed: canonical\n"));

  // Root and path are joined without adding or removing a slash: "/" + "echo" gives /echo, while
  // "/echo/" + "/x" keeps both slashes.
  Opts glued;
  glued.Path = "echo";
  glued.RootURL = srv.URL("/");
  // Body takes a non-const reference, which a temporary cannot bind to. The unique_ptr holds the
  // result, and dereferencing it gives an lvalue that lives until the end of the statement.
  EXPECT_TRUE(Body(*std::make_unique<CallResult>(c.Call(Context(), &glued))).starts_with("GET /echo\n"));
  glued.RootURL = srv.URL("/echo/");
  glued.Path = "/x";
  EXPECT_TRUE(Body(*std::make_unique<CallResult>(c.Call(Context(), &glued))).starts_with("GET /echo//x\n"));

  // These three failures come before anything is sent. The failing signer is set last, as it would
  // break every later call of c.
  EXPECT_EQ(c.Call(Context(), nullptr).err.Message(), "call() called with nil opts");
  Client rootless(fshttp::NewClient(Context()));
  Opts empty;
  EXPECT_EQ(rootless.Call(Context(), &empty).err.Message(), "RootURL not set");
  c.SetSigner([](Request&) { return errors::New("no key"); });
  EXPECT_EQ(c.Call(Context(), &empty).err.Message(), "signer failed: no key");
}

TEST_F(RestTest, StatusesAndRedirects) {
  Opts o{.Method = "GET", .Path = "/missing"};
  auto r = c.Call(Context(), &o);
  ASSERT_TRUE(r.resp);
  // The handler quotes the body, so the quotes inside it appear escaped.
  EXPECT_EQ(r.err.Message(), "HTTP error 404 (404 Not Found) returned body: \"no \\\"such\\\" thing\"");

  Opts fail{.Path = "/fail", .IgnoreStatus = true};
  EXPECT_FALSE(c.Call(Context(), &fail).err);
  // An error without text makes Call fall back to its own status message.
  c.SetErrorHandler([](Response&) { return errors::New(""); });
  fail.IgnoreStatus = false;
  EXPECT_EQ(c.Call(Context(), &fail).err.Message(), "http error 500: 500 Internal Server Error");

  Opts loop{.Path = "/loop", .NoRedirect = true};
  auto first = c.Call(Context(), &loop);
  ASSERT_TRUE(first.resp);
  // The redirect answer itself comes back. As 302 is outside 200 to 299, err is set as well, so
  // the test looks at resp only.
  EXPECT_EQ(first.resp->StatusCode, 302);
  loop.NoRedirect = false;
  loop.AuthRedirect = true;
  EXPECT_EQ(c.Call(Context(), &loop).err.Message(), "stopped after 10 redirects");
}

// A 64 MiB error answer is read only up to the error bound, and the error
// text quotes its start: short, whatever the size of the answer.
TEST_F(RestTest, HugeErrorBodyGivesShortError) {
  Opts o{.Path = "/huge"};
  auto r = c.Call(Context(), &o);
  ASSERT_TRUE(r.resp);
  EXPECT_TRUE(r.err.Message().starts_with("HTTP error 503 (503 Service Unavailable) returned body: \"hhhh"));
  EXPECT_TRUE(r.err.Message().ends_with("hhh...\""));
  // The 100 bytes leave room for the status wording and quotes, which take about 60 here.
  EXPECT_LT(r.err.Message().size(), fshttp::kMaxErrorText + 100);
  // The client goes on working.
  Opts echo{.Path = "/echo"};
  EXPECT_TRUE(Body(*std::make_unique<CallResult>(c.Call(Context(), &echo))).starts_with("GET /echo\n"));
}

TEST_F(RestTest, AuthRedirectKeepsAuthorizationOnlyAtHome) {
  // The redirect stays on srv, so scheme, host and port match and the header is carried along.
  Opts here{.Path = "/here", .ExtraHeaders = {{"Authorization", "Bearer t"}}, .AuthRedirect = true};
  auto r = c.Call(Context(), &here);
  EXPECT_NE(Body(r).find("Authorization: Bearer t"), std::string::npos);
  // The target is the other server, so the header must be gone while the redirect is still
  // followed.
  Opts away{.Path = "/away", .ExtraHeaders = {{"Authorization", "Bearer t"}}, .AuthRedirect = true};
  auto r2 = c.Call(Context(), &away);
  std::string b = Body(r2);
  EXPECT_TRUE(b.starts_with("GET /echo")) << b;
  EXPECT_EQ(b.find("Authorization"), std::string::npos);

  // From https to http on the same host and port number as well.
  testing::TestPKI pki;
  TestServer secure(&pki);
  secure.Http().Get("/down", [this](const httplib::Request&, httplib::Response& w) {
    w.set_redirect(other.URL("/echo"), 302);
  });
  secure.Start();
  auto [ctx, ci] = fs::AddConfig(Context());
  // The client has to accept the test CA, or the https hop would fail before there is any redirect
  // to follow.
  ci->CaCert = {pki.Path("ca.pem")};
  Client sc(fshttp::NewClient(ctx));
  Opts down{.RootURL = secure.URL("/down"), .ExtraHeaders = {{"Authorization", "Bearer t"}}, .AuthRedirect = true};
  auto r3 = sc.Call(ctx, &down);
  // If the call gave no response, b3 is empty and the next check fails with the call's error as
  // its message.
  std::string b3 = Body(r3);
  EXPECT_TRUE(b3.starts_with("GET /echo")) << r3.err.Message();
  EXPECT_EQ(b3.find("Authorization"), std::string::npos);
}

TEST_F(RestTest, JSONAndXML) {
  nlohmann::json in = {{"name", "x"}}, out;
  Opts o{.Method = "POST", .Path = "/echo"};
  // With no response document nothing is decoded, so the body is still there for Body to read.
  auto r = c.CallJSON(Context(), &o, &in, nullptr);
  EXPECT_EQ(Body(r), "POST /echo\nContent-Type: application/json\n{\"name\":\"x\"}");

  // A set Body is sent; the written value serves only the metadata field.
  fshttp::Values params;
  // Starts as the size of the file data, "12345". CallJSON adds the form's overhead to this same
  // variable.
  int64_t length = 5;
  Opts up{.Method = "POST",
          .Path = "/upload",
          .Body = std::make_shared<io::StringReader>("12345"),
          .ContentLength = &length,
          .MultipartParams = &params,
          .MultipartMetadataName = "metadata",
          .MultipartContentName = "file",
          .MultipartFileName = "a \"b\".txt"};
  auto u = c.CallJSON(Context(), &up, &in, &out);
  ASSERT_FALSE(u.err) << u.err.Message();
  EXPECT_EQ(out, nlohmann::json({{"ok", true}}));
  // Had the dry run measured other framing than was sent, these two numbers would differ.
  EXPECT_EQ(static_cast<std::size_t>(length), received);  // overhead plus data
  EXPECT_EQ(fields["file"], "12345");
  EXPECT_EQ(fields["metadata"], "{\"name\":\"x\"}");
  EXPECT_TRUE(content_type.starts_with("multipart/form-data; boundary="));

  pugi::xml_document doc;
  Opts x{.Path = "/xml"};
  auto xr = c.CallXML(Context(), &x, nullptr, &doc);
  ASSERT_FALSE(xr.err) << xr.err.Message();
  // All three entities are resolved, the HTML ones to their UTF-8 characters.
  EXPECT_STREQ(doc.child("r").child("name").text().get(), "caf\u00e9 & co\u00a0");
}

TEST(MultipartTest, OverheadAndCancel) {
  // One name with two values gives two parts, so the overhead covers three part heads with the
  // file's.
  fshttp::Values params{{"a", {"1", "2"}}};
  auto m = MultipartUpload(Context(), std::make_shared<io::StringReader>(std::string(100000, 'z')), params, "f", "n");
  ASSERT_TRUE(m);
  auto all = io::ReadAll(*m->body);
  ASSERT_TRUE(all);
  EXPECT_EQ(static_cast<int64_t>(all->size()), 100000 + m->overhead);

  auto [ctx, cancel] = context::WithCancel(Context());
  auto m2 = MultipartUpload(ctx, std::make_shared<io::StringReader>(std::string(100000, 'z')), params, "f", "n");
  char buf[10];
  // The stream works before the cancellation, so the error found later is due to it.
  EXPECT_FALSE(m2->body->Read(io::Bytes(buf, sizeof buf)).err);
  cancel();
  io::IOResult r;
  // Reads until an error appears, as some bytes may still arrive after the cancellation. It has to
  // be Canceled and not the normal end of the form.
  do {
    r = m2->body->Read(io::Bytes(buf, sizeof buf));
  } while (!r.err);
  EXPECT_TRUE(Is(r.err, context::Canceled)) << r.err.Message();
}

// Form field and file names are one quoted parameter each: a line break or
// another control byte in them cannot start a header or a part of its own.
TEST(MultipartTest, NamesStayInsideTheirHeader) {
  // The rows cover plain names, line breaks, other control bytes with quote and backslash, and
  // UTF-8 with a file name that imitates a delimiter. CR becomes %0D, LF %0A, tab %09 and 0x7F
  // %7F, while UTF-8 bytes stay as they are.
  struct Case {
    std::string name, file;
    std::string fieldHeader, fileHeader;  // the Content-Disposition values
  } cases[] = {
      {"f", "n.txt", "form-data; name=\"f\"", "form-data; name=\"f\"; filename=\"n.txt\""},
      {"a\r\nX-Evil: 1", "b\nc\r.txt", "form-data; name=\"a%0D%0AX-Evil: 1\"",
       "form-data; name=\"a%0D%0AX-Evil: 1\"; filename=\"b%0Ac%0D.txt\""},
      {"t\tab\x01\x7F", "q\"\\.txt", "form-data; name=\"t%09ab%01%7F\"",
       "form-data; name=\"t%09ab%01%7F\"; filename=\"q\\\"\\\\.txt\""},
      {"caf\xC3\xA9", "\r\n\r\n--x", "form-data; name=\"caf\xC3\xA9\"",
       "form-data; name=\"caf\xC3\xA9\"; filename=\"%0D%0A%0D%0A--x\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " / " + c.file);
    fshttp::Values params{{c.name, {"v"}}};
    auto m = MultipartUpload(Context(), std::make_shared<io::StringReader>("data"), params, c.name, c.file);
    ASSERT_TRUE(m);
    auto body = io::ReadAll(*m->body);
    ASSERT_TRUE(body);
    auto mt = mime::ParseMediaType(m->contentType);
    ASSERT_TRUE(mt);
    io::StringReader in(*body);
    // The boundary is taken from contentType, which also checks that the announced and the written
    // one agree.
    mime::MultipartReader mr(in, mt->params.at("boundary"));
    std::vector<std::string> dispositions, data;
    for (;;) {
      auto part = mr.NextPart();
      // Only the regular end of the form leaves the loop; any other error fails the assertion
      // below.
      if (!part && part.error() == io::ErrEOF) break;
      ASSERT_TRUE(part) << part.error().Message();
      // The header would exist if the line break in the name had reached the part's head
      // unencoded.
      EXPECT_FALSE((*part)->Header("X-Evil").has_value());
      dispositions.push_back((*part)->Header("Content-Disposition").value_or("none"));
      auto all = io::ReadAll(**part);
      ASSERT_TRUE(all);
      data.push_back(*all);
    }
    // Exactly two parts may come out, the field before the file, each with its own data.
    EXPECT_EQ(dispositions, (std::vector<std::string>{c.fieldHeader, c.fileHeader}));
    EXPECT_EQ(data, (std::vector<std::string>{"v", "data"}));
  }
}

}  // namespace
}  // namespace ferrow::lib::rest
