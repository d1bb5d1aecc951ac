/*
 * Fetches objects of an in-memory remote over HTTP to check what Object sends: status, body, range
 * headers and counted bytes. ObjectServer maps the request path to an object's name and passes the
 * object to Object. It holds one object of ten bytes without an extension, one with an extension
 * and one of unknown size, so that ranges, content types and streaming can each be told apart.
 */
#include <gtest/gtest.h>

#include "fs/accounting/stats.h"
#include "fs/accounting/stats_groups.h"
#include "lib/http/serve/serve.h"
#include "lib/http/server/server_test_helpers.h"
#include "testing/memtree.h"

namespace ferrow::lib::http::serve {
namespace {

using server::testhelp::Curl;
using server::testhelp::Local;

// A server whose every path is an object of an in-memory remote.
struct ObjectServer {
  explicit ObjectServer(const Context& ctx) {
    f = testing::MakeMemFs(ctx, "serve-objects");
    const time::Time t = time::Time::Unix(1700000000, 0);
    f->Store()->PutFile(f->Full("notes"), "0123456789", t);
    f->Store()->PutFile(f->Full("notes.txt"), "hello text", t);
    f->Store()->PutFile(f->Full("sizeless"), "streamed", t);
    // From here on the object reports no size, which makes Object stream it without a length and
    // ignore ranges.
    f->Store()->MarkSizeless(f->Full("sizeless"));
    auto made = server::NewServer(ctx, {server::WithConfig(Local())});
    EXPECT_TRUE(made);
    srv = std::move(*made);
    // The empty method lets other methods through as well, so the POST case reaches Object and
    // gets its 405 from there. The handler captures this, so the struct must not move while it
    // serves.
    srv->Router().Handle("", "/*", [this](ResponseWriter& w, Request& r) {
      // Drops the leading slash: "/notes" looks up "notes".
      auto o = f->NewObject(r.Ctx(), server::TargetPath(r.URL()).substr(1));
      if (!o) return server::Reply(w, 404, "no such object");
      Object(w, r, *o);
    });
    srv->Serve();
  }
  std::string URL(const std::string& path) const { return srv->URLs()[0] + path; }

  std::shared_ptr<testing::MemFs> f;
  std::unique_ptr<server::Server> srv;
};

TEST(ObjectTest, RequestsTable) {
  ObjectServer s(context::Background());
  struct Case {
    std::string name;
    std::string path;
    std::vector<std::string> args;
    int status;
    std::string body;
    std::string content_range;   // "" for none
    std::string content_length;  // "" for none
  };
  const auto range = [](std::string r) { return std::vector<std::string>{"-H", "Range: " + r}; };
  // For "bytes=-3" of 10 bytes the offset is 10 - 3 = 7 and the end 10, hence "bytes 7-9/10" and
  // length 3. An end past the object is clipped first, so the largest 64-bit end never has one
  // added to it. A start at or past the size gives 416, while a range that is malformed or names
  // two parts gives 400. The length of an error reply is that of its text: "Bad Request" has 11
  // bytes.
  const std::vector<Case> cases = {
      {"HEAD", "notes", {"-I"}, 200, "", "", "10"},
      {"GET", "notes", {}, 200, "0123456789", "", "10"},
      {"first byte", "notes", range("bytes=0-0"), 206, "0", "bytes 0-0/10", "1"},
      {"from 5", "notes", range("bytes=5-"), 206, "56789", "bytes 5-9/10", "5"},
      {"last 3", "notes", range("bytes=-3"), 206, "789", "bytes 7-9/10", "3"},
      {"end past the size", "notes", range("bytes=8-20"), 206, "89", "bytes 8-9/10", "2"},
      {"the largest end", "notes", range("bytes=4-9223372036854775807"), 206, "456789", "bytes 4-9/10", "6"},
      {"two ranges", "notes", range("bytes=0-1,3-4"), 400, "Bad Request", "", "11"},
      {"end before start", "notes", range("bytes=3-1"), 400, "Bad Request", "", "11"},
      {"neither end", "notes", range("bytes=-"), 400, "Bad Request", "", "11"},
      {"start at the size", "notes", range("bytes=10-"), 416, "", "bytes */10", ""},
      {"start past the size", "notes", range("bytes=12-14"), 416, "", "bytes */10", ""},
      {"suffix longer than the object", "notes", range("bytes=-20"), 206, "0123456789", "bytes 0-9/10", "10"},
      {"unknown size", "sizeless", {}, 200, "streamed", "", ""},
      {"unknown size ignores range", "sizeless", range("bytes=0-0"), 200, "streamed", "", ""},
      {"POST", "notes", {"-X", "POST", "-d", "x"}, 405, "Method Not Allowed", "", "18"},
  };
  for (const Case& c : cases) {
    auto r = Curl(c.args, s.URL(c.path));
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
    EXPECT_EQ(r.body, c.body) << c.name;
    EXPECT_EQ(r.Get("content-range"), c.content_range) << c.name;
    // Object sets no length on a 416, so none is expected here.
    if (c.status != 416) {
      EXPECT_EQ(r.Get("content-length"), c.content_length) << c.name;
    }
    if (c.status < 300) {
      EXPECT_EQ(r.Get("accept-ranges"), "bytes") << c.name;
      EXPECT_EQ(r.Get("last-modified"), "Tue, 14 Nov 2023 22:13:20 GMT") << c.name;
      // These names have no dot and only the generic binary type, which Object leaves unsent;
      // notes.txt below does get its type.
      EXPECT_FALSE(r.Has("content-type")) << c.name << " " << r.Get("content-type");
    }
  }
  auto r = Curl({}, s.URL("notes.txt"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Get("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.body, "hello text");
}

TEST(ObjectTest, BytesCountedInTheRequestStatsGroup) {
  const Context ctx = fs::accounting::WithStatsGroup(context::Background(), "serve-object-test");
  ObjectServer s(ctx);
  auto stats = fs::accounting::Stats(ctx);
  const int64_t before = stats->GetBytes();
  EXPECT_EQ(Curl({}, s.URL("notes")).body, "0123456789");
  EXPECT_EQ(Curl({"-H", "Range: bytes=-3"}, s.URL("notes")).body, "789");
  // Only bytes actually sent are counted: 10 for the whole object and 3 for the range.
  EXPECT_EQ(stats->GetBytes() - before, 13);
  // Compared without a starting value, which works because no other test here uses this stats
  // group.
  EXPECT_EQ(stats->GetTransfers(), 2);
}

}  // namespace
}  // namespace ferrow::lib::http::serve
