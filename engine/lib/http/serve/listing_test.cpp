/*
 * Follows a listing page from its template to the reply. SmallTree builds the same page of a/b for
 * several tests, which render it directly, fetch it with curl from a ListingServer, or hand it to
 * Serve with a Recorder and a FakeRequest when the body must be refused. The page's script runs
 * separately under node. Tests that check counters put a stats group of their own into the
 * context, because Stats finds the counters through it; sharing a group would mix their counts.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/errors/new.h"
#include "base/process/process.h"
#include "fs/accounting/stats.h"
#include "fs/accounting/stats_groups.h"
#include "lib/http/serve/dir.h"
#include "lib/http/serve/serve.h"
#include "lib/http/server/server.h"
#include "lib/http/server/server_test_helpers.h"
#include "testing/log_capture.h"
#include "testing/tempdir.h"

namespace ferrow::lib::http::serve {
namespace {

using server::testhelp::Curl;
using server::testhelp::Local;

// The page of a/b in a small tree, as the listing of a remote (and of the
// list of remotes) gives it.
Directory SmallTree(std::optional<htmltemplate::Template> tmpl) {
  Directory d = NewDirectory("a/b", std::move(tmpl));
  // The quarter second shows that fractions survive in the page: the time is written as
  // 22:13:20.25.
  const time::Time t = time::Time::Unix(1700000000, 250000000).UTC();
  d.AddHTMLEntry("a/b/with space.txt", false, 2048, t);
  // The name holds characters that HTML and URLs escape differently, and the zero time stands for
  // an entry without one.
  d.AddHTMLEntry("a/b/x<y&z\"", false, 5, time::Time());
  d.AddHTMLEntry("a/b/sub", true, -1, t.Add(time::Hour));
  // Named like an entry of the list of remotes; its colon makes the link start with "./".
  d.AddHTMLEntry("[name:]", true, -1, time::Time());
  // Sorting with no parameters puts the two directories ahead of the files, although they were
  // added last.
  d.ProcessQueryParams("", "");
  return d;
}

// Whether message was logged at level with that subject.
bool LoggedAbout(const testing::LogCapture& log, fs::LogLevel level, std::string_view subject,
                 std::string_view message) {
  for (const fs::LogRecord& r : log.Records()) {
    if (r.level != fs::LogLevelToSlog(level) || r.message != message) continue;
    for (const fs::LogAttr& a : r.attrs) {
      // The subject passed to the log call is found in the record's "object" attribute, not in its
      // message, so both have to be compared.
      if (a.key == "object" && a.value.String() == subject) return true;
    }
  }
  return false;
}

std::string ReadText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// WriteTemp writes a file into a folder of this test program's own, removed
// when the program ends.
std::string WriteTemp(const std::string& name, const std::string& text) {
  static const ferrow::testing::TempDir dir("ferrow-listing-");
  return dir.Write(name, text);
}

// Set FERROW_UPDATE_GOLDEN=1 to write the golden file from the page.
TEST(ListingTest, BuiltInPageMatchesTheGoldenFile) {
  auto tmpl = server::GetTemplate("");
  ASSERT_TRUE(tmpl) << tmpl.error().Message();
  auto page = SmallTree(*tmpl).TemplateData();
  auto html = tmpl->Execute(page);
  ASSERT_TRUE(html) << html.error().Message();
  const std::string golden = std::string(FERROW_SERVE_TESTDATA) + "/listing_a_b.html";
  // When updating, the file is written before the comparison below, which then can't fail on a
  // changed page. The literal parts checked after it still can.
  if (const char* update = std::getenv("FERROW_UPDATE_GOLDEN"); update != nullptr && std::string(update) == "1") {
    std::ofstream(golden, std::ios::binary) << *html;
  }
  EXPECT_EQ(*html, ReadText(golden));

  // What the golden file must show, checked on its own.
  for (const std::string& part : {
           std::string("<title>/a/b</title>"),
           std::string("<h1><a href=\"../../\">/</a><a href=\"../\">a</a>/<a href=\"\">b</a>/</h1>"),
           std::string("<input type=\"search\" id=\"filter\" placeholder=\"filter\""),
           std::string("<a href=\"?sort=namedirfirst&amp;order=asc\""),
           std::string("<a href=\"?sort=name&amp;order=asc\">Name</a>"),
           std::string("<a href=\"?sort=size&amp;order=asc\">Size</a>"),
           std::string("<a href=\"?sort=time&amp;order=asc\">Modified</a>"),
           std::string("<td class=\"name\"><a href=\"..\">Go up</a></td>"),
           std::string("<td class=\"name\"><a href=\"./%5Bname:%5D/\">[name:]/</a></td>"),
           std::string("<td class=\"name\"><a href=\"sub/\">sub/</a></td>"),
           std::string("<td class=\"name\"><a href=\"with%20space.txt\">with space.txt</a></td>"),
           std::string("<td class=\"name\"><a href=\"x%3Cy&amp;z%22\">x&lt;y&amp;z&#34;</a></td>"),
           std::string("<td class=\"size\"><span class=\"bytes\">2048</span></td>"),
           std::string("<time datetime=\"2023-11-14 22:13:20.25 +0000 UTC\">2023-11-14 22:13:20.25 +0000 UTC</time>"),
       }) {
    // The parts show both kinds of escaping at once: the link of x<y&z" is percent-encoded and
    // then HTML-escaped, giving x%3Cy&amp;z%22, while its text becomes x&lt;y&amp;z&#34;.
    EXPECT_NE(html->find(part), std::string::npos) << part;
  }
  // Folders first, then files; a file without a time shows a dash.
  EXPECT_LT(html->find("[name:]/</a>"), html->find("sub/</a>"));
  EXPECT_LT(html->find("sub/</a>"), html->find("with space.txt</a>"));
  EXPECT_LT(html->find("with space.txt</a>"), html->find("x&lt;y"));
  // Looks for the dash only in the 200 characters from this name on, so that a dash in an earlier
  // row, such as that of [name:]/, can't satisfy the check.
  const std::size_t odd = html->find("x&lt;y");
  EXPECT_NE(html->substr(odd, 200).find("<td class=\"time\">&mdash;</td>"), std::string::npos);
}

// The page's own script, run by node over a stand-in for the browser's
// document: the filter box, the sort links flipped by the page's order,
// and the sizes and times written for people.
TEST(ListingTest, PageScriptFiltersFlipsAndRewrites) {
  auto tmpl = server::GetTemplate("");
  ASSERT_TRUE(tmpl);
  Directory d = NewDirectory("pics", *tmpl);
  const time::Time t = time::Time::Unix(1700000000, 0).UTC();
  d.AddHTMLEntry("pics/Summer 2023", true, -1, t);
  // The sizes sit around the unit steps: 1536 MiB must read as 1.50 GiB, 1023 stays in bytes just
  // below 1 KiB, and 2048 is exactly 2.00 KiB.
  d.AddHTMLEntry("pics/beach.JPG", false, 1536LL * 1024 * 1024, t);
  d.AddHTMLEntry("pics/notes.txt", false, 1023, time::Time());
  d.AddHTMLEntry("pics/summer.png", false, 2048, t);
  d.ProcessQueryParams("name", "asc");
  auto html = tmpl->Execute(d.TemplateData());
  ASSERT_TRUE(html);
  const std::string page = WriteTemp("ferrow-listing-page.html", *html);
  const std::string harness = std::string(FERROW_SERVE_TESTDATA) + "/page_script.js";
  // The order by name ignoring case. "Summer 2023/" precedes "summer.png" because they first
  // differ at the space and the dot, and the space is the smaller byte.
  const std::vector<std::string> all = {"beach.JPG", "notes.txt", "Summer 2023/", "summer.png"};
  struct Case {
    std::string search;
    std::string order;  // what the sort links end in
  };
  // The script takes the order from the page's query: only a page sorted "asc" gets links ending
  // in "desc"; "desc" or an empty query gives "asc".
  for (const Case& c : {Case{"?sort=name&order=asc", "desc"}, Case{"?sort=size&order=desc", "asc"},
                        Case{"", "asc"}}) {
    // The harness receives the page, the query string and the text for the filter box. The spaces
    // and capitals in "  SUMMER " show that the filter trims and ignores case. The time zone and
    // locale are set so that the machine's own don't shape the output.
    auto run = process::Run(context::Background(),
                            process::Command{.argv = {"node", harness, page, c.search, "  SUMMER "},
                                             .env = std::vector<std::string>{"TZ=UTC", "LANG=C.UTF-8"}});
    // Skips only when node can't be started; a script that runs and exits with a failure fails the
    // test on the next line.
    if (!run) GTEST_SKIP() << "node is not here: " << run.error().Message();
    ASSERT_TRUE(run->status.Success()) << run->stderr_data;
    const nlohmann::json out = nlohmann::json::parse(run->stdout_data);
    EXPECT_TRUE(out["focused"].get<bool>());
    EXPECT_EQ(out["loaded"], all);
    EXPECT_EQ(out["filtered"], (std::vector<std::string>{"Summer 2023/", "summer.png"}));
    // Emptying the filter has to bring back the rows it had hidden.
    EXPECT_EQ(out["cleared"], all);
    EXPECT_EQ(out["links"], (std::vector<std::string>{"?sort=namedirfirst&order=" + c.order,
                                                       "?sort=name&order=" + c.order, "?sort=size&order=" + c.order,
                                                       "?sort=time&order=" + c.order}))
        << c.search;
    // Three sizes for four entries: the directory, of size -1, has none to rewrite.
    EXPECT_EQ(out["sizes"], (std::vector<std::string>{"1.50 GiB", "1023.00 B", "2.00 KiB"}));
    // Also three, but here the entry left out is notes.txt, which has no time.
    ASSERT_EQ(out["times"].size(), 3u);
    for (const auto& shown : out["times"]) {
      const std::string when = shown.get<std::string>();
      // The text must differ from the one the server wrote, which proves that the script rewrote
      // it. The year and "13:20", the minutes and seconds, are the same on a 12-hour and a 24-hour
      // clock, so the exact local format is left open.
      EXPECT_NE(when, t.String());
      EXPECT_NE(when.find("2023"), std::string::npos) << when;
      EXPECT_NE(when.find("13:20"), std::string::npos) << when;
    }
  }
  std::filesystem::remove(page);
}

// A server with a listing of a/b at "/" and nothing else.
struct ListingServer {
  // Adds the local configuration to the caller's options, then routes and starts the server. A
  // constructor can't use ASSERT, so a failure leaves srv null and each test asserts srv before
  // using it.
  explicit ListingServer(const Context& ctx, std::vector<server::Option> opts) {
    opts.push_back(server::WithConfig(Local()));
    auto made = server::NewServer(ctx, std::move(opts));
    EXPECT_TRUE(made) << (made ? "" : made.error().Message());
    if (!made) return;
    srv = std::move(*made);
    // The handler captures this, so a ListingServer has to stay where it was built for as long as
    // it serves. The page is built anew for each request with the server's template.
    srv->Router().Handle("GET", "/", [this](ResponseWriter& w, Request& r) {
      SmallTree(srv->HTMLTemplate()).Serve(w, r);
    });
    srv->Serve();
  }
  std::string URL() const { return srv->URLs()[0]; }
  std::unique_ptr<server::Server> srv;
};

TEST(ListingTest, ServedPageIsCountedAndLogged) {
  testing::LogCapture log;
  const Context ctx = fs::accounting::WithStatsGroup(context::Background(), "listing-served");
  ListingServer s(ctx, {server::WithTemplate(TemplateConfig{})});
  ASSERT_TRUE(s.srv);
  auto stats = fs::accounting::Stats(ctx);
  // Taken before the request so that the check below counts just the one transfer made by serving
  // the page.
  const int64_t transfers = stats->GetTransfers();
  auto r = Curl({}, s.URL());
  EXPECT_EQ(r.status, 200) << r.err;
  EXPECT_EQ(r.Get("content-type"), "text/html; charset=utf-8");
  // The length can be announced because Serve renders the whole page into memory before sending
  // it.
  EXPECT_EQ(r.Get("content-length"), std::to_string(r.body.size()));
  // The expected body comes from a Directory without a template: the template only renders the
  // page and isn't part of the data it sees.
  EXPECT_EQ(r.body, *s.srv->HTMLTemplate()->Execute(SmallTree(std::nullopt).TemplateData()));
  EXPECT_EQ(stats->GetTransfers() - transfers, 1);
  EXPECT_EQ(stats->GetErrors(), 0);
  bool logged = false;
  // The client's port changes from run to run, so only the start and the end of the message are
  // compared.
  for (const std::string& m : log.At(fs::LogLevelInfo)) {
    if (m.starts_with("127.0.0.1:") && m.ends_with(": Serving directory")) logged = true;
  }
  EXPECT_TRUE(logged) << ::testing::PrintToString(log.Lines());

  // Without WithTemplate a server has no listing template at all.
  auto plain = server::NewServer(ctx, {server::WithConfig(Local())});
  ASSERT_TRUE(plain);
  EXPECT_FALSE((*plain)->HTMLTemplate().has_value());
}

TEST(ListingTest, UserTemplateWithEveryFunction) {
  // Each helper adds its own letter, so a line shows which of them held: "with space.txt TCS" has
  // a time, contains "space" and ends in ".txt", while "[name:]/ -P" has no time but a link
  // starting with "./". The first line ends at the bar because sort and order are both empty.
  // Leaves are HTML-escaped even though this template has no markup.
  const std::string path = WriteTemp("ferrow-listing-user.tmpl",
                                     "{{.Title}}|{{.Sort}}{{.Order}}\n"
                                     "{{range .Entries -}}\n"
                                     "{{.Leaf}} {{if afterEpoch .ModTime}}T{{else}}-{{end}}"
                                     "{{if contains .Leaf \"space\"}}C{{end}}"
                                     "{{if hasPrefix .URL \"./\"}}P{{end}}"
                                     "{{if hasSuffix .Leaf \".txt\"}}S{{end}} {{.Size}}\n"
                                     "{{end}}");
  ListingServer s(context::Background(), {server::WithTemplate(TemplateConfig{path})});
  ASSERT_TRUE(s.srv);
  auto r = Curl({}, s.URL());
  EXPECT_EQ(r.status, 200) << r.err;
  EXPECT_EQ(r.body,
            "Directory listing of /a/b|\n"
            "[name:]/ -P -1\n"
            "sub/ T -1\n"
            "with space.txt TCS 2048\n"
            "x&lt;y&amp;z&#34; - 5\n");
  std::filesystem::remove(path);
}

TEST(ListingTest, TemplatesThatFail) {
  const std::string bad = WriteTemp("ferrow-listing-bad.tmpl", "<ul>\n{{range .Entries}}\n<li>{{.Leaf}}\n</ul>\n");
  struct Case {
    std::string path;
    std::string want;
  };
  // Both failures come out of NewServer, before any request: a parse error names the line of the
  // unclosed range, here 2, and a missing file carries the system's message.
  for (const Case& c : {Case{bad, "failed to get template: template: index:2: unclosed {{range}}: no {{end}}"},
                        Case{"/nonexistent/ferrow.tmpl",
                             "failed to get template: open /nonexistent/ferrow.tmpl: no such file or directory"}}) {
    auto made = server::NewServer(context::Background(),
                                  {server::WithConfig(Local()), server::WithTemplate(TemplateConfig{c.path})});
    ASSERT_FALSE(made) << c.path;
    EXPECT_EQ(made.error().Message(), c.want);
  }
  std::filesystem::remove(bad);

  // A template that parses but cannot render answers 500 and counts an error.
  const std::string broken = WriteTemp("ferrow-listing-broken.tmpl", "{{range .Entries}}{{.Nope}}{{end}}");
  testing::LogCapture log;
  const Context ctx = fs::accounting::WithStatsGroup(context::Background(), "listing-broken");
  ListingServer s(ctx, {server::WithTemplate(TemplateConfig{broken})});
  ASSERT_TRUE(s.srv);
  auto r = Curl({}, s.URL());
  EXPECT_EQ(r.status, 500);
  // The client gets only the general text; the detail about the field goes to the log.
  EXPECT_EQ(r.body, "Failed to render template.");
  EXPECT_EQ(fs::accounting::Stats(ctx)->GetErrors(), 1);
  EXPECT_TRUE(log.Has("ERROR: Failed to render template: template: index:1: executing {{.Nope}}: can't evaluate "
                      "field Nope"))
      << ::testing::PrintToString(log.Lines());
  std::filesystem::remove(broken);
}

// A response writer that keeps what it is given and can refuse the body.
class Recorder final : public ResponseWriter {
 public:
  explicit Recorder(bool fail = false) : fail_(fail) {}
  void SetHeader(std::string_view name, std::string_view value) override {
    headers[std::string(name)] = std::string(value);
  }
  // The first status wins, as on a real connection, where a status already sent can't be changed.
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  // A refused write returns before the status is set, so status 0 afterwards means that nothing
  // was answered. An accepted write without an earlier WriteHeader counts as 200.
  io::IOResult Write(io::ConstBytes p) override {
    if (fail_) return {0, errors::New("broken pipe")};
    if (status == 0) status = 200;
    body.append(p.data(), p.size());
    return {p.size(), nullptr};
  }
  ferrow::Error Flush() override { return nullptr; }

  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;

 private:
  bool fail_;
};

// A bare GET of "/" without headers or body. What matters is its context, which carries the stats
// group to count in, and its fixed address, which begins the logged message.
class FakeRequest final : public Request {
 public:
  explicit FakeRequest(Context ctx) : ctx_(std::move(ctx)) {}
  std::string Method() const override { return "GET"; }
  std::string URL() const override { return "/"; }
  std::optional<std::string> Header(std::string_view) const override { return std::nullopt; }
  io::Reader& Body() override { return body_; }
  Context Ctx() const override { return ctx_; }
  std::string RemoteAddr() const override { return "192.0.2.1:4000"; }

 private:
  Context ctx_;
  io::StringReader body_{""};
};

TEST(ListingTest, ErrorCountsLogsAndReplies) {
  testing::LogCapture log;
  const Context ctx = fs::accounting::WithStatsGroup(context::Background(), "serve-error");
  auto stats = fs::accounting::Stats(ctx);
  Recorder w;
  // One call has three effects to check: the reply is the text with a full stop added, the counter
  // goes up, and the log line joins the text and the cause with a colon.
  Error(ctx, "dir/x", &w, "Failed to do it", errors::New("disk on fire"));
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "Failed to do it.");
  EXPECT_EQ(stats->GetErrors(), 1);
  EXPECT_TRUE(LoggedAbout(log, fs::LogLevelError, "dir/x", "Failed to do it: disk on fire"));

  // Without a response it only counts and logs.
  Error(ctx, "dir/y", nullptr, "Failed again", errors::New("still burning"));
  EXPECT_EQ(stats->GetErrors(), 2);
  EXPECT_TRUE(LoggedAbout(log, fs::LogLevelError, "dir/y", "Failed again: still burning"));
  // One line per call, so neither error was logged twice.
  EXPECT_EQ(log.At(fs::LogLevelError).size(), 2u);
}

TEST(ListingTest, WriteFailureIsCountedNotAnswered) {
  testing::LogCapture log;
  const Context ctx = fs::accounting::WithStatsGroup(context::Background(), "listing-drain");
  auto tmpl = server::GetTemplate("");
  ASSERT_TRUE(tmpl);
  Recorder w(/*fail=*/true);
  FakeRequest r(ctx);
  // Rendering succeeds here and only sending fails, which separates this case from the template
  // that can't render and answers 500.
  SmallTree(*tmpl).Serve(w, r);
  // Had the failure been answered like a render error, the recorder would hold 500.
  EXPECT_EQ(w.status, 0);
  EXPECT_EQ(fs::accounting::Stats(ctx)->GetErrors(), 1);
  EXPECT_TRUE(LoggedAbout(log, fs::LogLevelError, "a/b", "Failed to drain template buffer: broken pipe"))
      << ::testing::PrintToString(log.Lines());
  // The request is logged as served even though its body never got through.
  EXPECT_TRUE(LoggedAbout(log, fs::LogLevelInfo, "a/b", "192.0.2.1:4000: Serving directory"));
}

}  // namespace
}  // namespace ferrow::lib::http::serve
