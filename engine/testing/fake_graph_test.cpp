/*
 * Exercises the fake over real HTTP: each test seeds drives, items and faults through FakeGraph's
 * own methods, sends requests with httplib clients, and compares status codes, headers and JSON
 * with what was seeded. The fixture gives each test a fresh graph and a client carrying a token
 * that graph issued. Where an answer names an absolute URL (next links, downloads, monitors), the
 * test cuts off the graph's base URL and requests the rest. Downloads, copy monitors and upload
 * sessions refuse credentials, so those steps use separate clients without a token.
 */
#include "testing/fake_graph.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "base/encoding/base64.h"

namespace ferrow::testing {
namespace {

using json = nlohmann::json;

class FakeGraphTest : public ::testing::Test {
 protected:
  void SetUp() override {
    token_ = graph_.IssueAccessToken();
    client_.set_bearer_token_auth(token_);
    // Forms such as children('alpha') and search=R+%26+D work only if their quotes, plus signs and
    // escapes reach the fake unchanged.
    client_.set_url_encode(false);  // the targets are sent as written
    drive_ = graph_.DefaultDriveID();
  }
  // Records a failure and carries on, since a fatal assertion cannot be used in a function that
  // returns a value. With no answer at all it gives a null json, on which a following ["id"]
  // yields null.
  json Get(const std::string& path, int want = 200) {
    auto r = client_.Get(path);
    EXPECT_TRUE(r) << path;
    if (!r) return json();
    EXPECT_EQ(r->status, want) << path << ": " << r->body;
    // The false turns parse exceptions off: a body that is not JSON gives a discarded value
    // instead of throwing here.
    return json::parse(r->body, nullptr, false);
  }

  // Must stay declared before client_, whose initializer calls graph_.URL(); members are built in
  // declaration order.
  FakeGraph graph_;
  httplib::Client client_{graph_.URL()};
  std::string token_, drive_;
};

TEST_F(FakeGraphTest, AddressingForms) {
  const std::string root = graph_.RootID(drive_);
  const std::string a = graph_.AddFolder(root, "Alpha");
  const std::string b = graph_.AddFile(a, "b.txt", "hello");
  EXPECT_EQ(graph_.AddFile(a, "B.TXT", "again"), "");  // names are unique without regard to case
  const std::string d = "/v1.0/drives/" + drive_;
  json rootItem = Get(d + "/root");
  EXPECT_EQ(rootItem["id"], root);
  // The root has no parent, so its reference must carry no parent ID.
  EXPECT_FALSE(rootItem["parentReference"].contains("id"));
  // Five spellings of one file: by path with and without the closing colon and in differing case,
  // below a folder's ID, by its own ID, and in the quoted form, where %27alpha%2Fb.txt%27 decodes
  // to 'alpha/b.txt'.
  for (const std::string& path : {d + "/root:/alpha/B.txt:", d + "/root:/Alpha/b.txt", d + "/items/" + a + ":/b.txt:",
                                  d + "/items/" + b, d + "/root/children('@a1')?@a1=%27alpha%2Fb.txt%27"}) {
    json item = Get(path);
    EXPECT_EQ(item["id"], b) << path;
  }
  json item = Get(d + "/items/" + b);
  // The path gives the folder's name as it was created, "Alpha", even though lookups ignore case.
  EXPECT_EQ(item["parentReference"]["path"], "/drive/root:/Alpha");
  EXPECT_EQ(item["parentReference"]["driveId"], drive_);
  // The SHA-1 of the five bytes "hello", in the upper-case hex the fake reports.
  EXPECT_EQ(item["file"]["hashes"]["sha1Hash"], "AAF4C61DDCC5E8A2DABEDE0F3B482CD9AEA9434D");
  EXPECT_EQ(item["size"], 5);
  EXPECT_EQ(Get(d + "/items/" + a)["folder"]["childCount"], 1);
  EXPECT_EQ(Get(d + "/items/" + root + "/children('alpha')")["id"], a);
  json missing = Get(d + "/root:/nope", 404);
  EXPECT_EQ(missing["error"]["code"], "itemNotFound");
  // An item of another drive is not found below this one.
  const std::string other = graph_.AddDrive("business", "Docs");
  const std::string x = graph_.AddFolder(graph_.RootID(other), "x");
  Get(d + "/items/" + x, 404);
  // The same ID answers 200 through its own drive, which shows that the 404 before it came from
  // the drive in the path and not from a bad ID.
  Get("/v1.0/drives/" + other + "/items/" + x);
  // A shared folder is an item with a remote item; paths do not enter it.
  graph_.AddShared(root, "Shared", x);
  json shared = Get(d + "/root:/Shared");
  // x lives in the other drive, so a client has to take both the ID and the drive ID from
  // remoteItem to reach the folder's contents.
  EXPECT_EQ(shared["remoteItem"]["id"], x);
  EXPECT_EQ(shared["remoteItem"]["parentReference"]["driveId"], other);
  EXPECT_TRUE(shared["remoteItem"].contains("folder"));
}

TEST_F(FakeGraphTest, AuthTokensAndFaults) {
  httplib::Client anon(graph_.URL());
  auto refused = anon.Get("/v1.0/me/drive");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  EXPECT_EQ(json::parse(refused->body)["error"]["code"], "InvalidAuthenticationToken");

  // Only registered refresh tokens are accepted: r1 works from here on, while "nope" further down
  // gets 400.
  graph_.AddRefreshToken("r1");
  auto tok = anon.Post("/t1/oauth2/v2.0/token", "grant_type=refresh_token&refresh_token=r1&client_id=c",
                       "application/x-www-form-urlencoded");
  ASSERT_TRUE(tok);
  ASSERT_EQ(tok->status, 200) << tok->body;
  json t = json::parse(tok->body);
  // The refresh token comes back unchanged, so a client may go on using it after a refresh.
  EXPECT_EQ(t["refresh_token"], "r1");
  httplib::Client fresh(graph_.URL());
  fresh.set_bearer_token_auth(t["access_token"].get<std::string>());
  EXPECT_EQ(fresh.Get("/v1.0/me/drive")->status, 200);
  auto cc = anon.Post("/t1/oauth2/v2.0/token", "grant_type=client_credentials&scope=.default",
                      "application/x-www-form-urlencoded");
  EXPECT_EQ(cc->status, 200);
  // Checked before the bad refresh below, so the list holds just the two grants that succeeded, in
  // the order they were asked.
  EXPECT_EQ(graph_.Grants(), (std::vector<std::string>{"refresh_token", "client_credentials"}));
  EXPECT_EQ(graph_.LastScope(), ".default");
  auto bad = anon.Post("/t1/oauth2/v2.0/token", "grant_type=refresh_token&refresh_token=nope",
                       "application/x-www-form-urlencoded");
  EXPECT_EQ(bad->status, 400);

  // The second and third matching requests fail; the log says what came.
  graph_.ClearLog();
  graph_.AddFault({.method = "GET", .path = "/v1.0/me/*", .after = 1, .times = 2, .status = 429,
                   .headers = {{"Retry-After", "7"}}});
  std::vector<int> got;
  // With after = 1 and times = 2 the first request passes, the second and third get 429, and the
  // fourth finds the rule used up. The pattern also covers /v1.0/me/drives, so the 200 that
  // follows the loop relies on that too.
  for (int i = 0; i < 4; ++i) got.push_back(client_.Get("/v1.0/me/drive")->status);
  EXPECT_EQ(got, (std::vector<int>{200, 429, 429, 200}));
  auto r = client_.Get("/v1.0/me/drives");
  EXPECT_EQ(r->status, 200);
  httplib::Headers h = {{"Content-Range", "bytes 0-2/3"}};
  (void)client_.Put("/v1.0/me/drive", h, "abc", "application/octet-stream");
  // Six entries since ClearLog: the loop's four at 0 to 3, the drives request at 4 and the PUT at
  // 5. The PUT's own answer is ignored because only its log entry matters.
  auto log = graph_.Log();
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(log[1].status, 429);
  EXPECT_TRUE(log[1].authorization);
  EXPECT_EQ(log[5].content_range, "bytes 0-2/3");
  EXPECT_EQ(log[5].body_length, 3);
  auto parsed = ParseGraphFaultRules(R"([{"path":"/x","status":507,"headers":{"A":"b"}},{"times":-1}])");
  ASSERT_EQ(parsed.error, "");
  ASSERT_EQ(parsed.rules.size(), 2u);
  EXPECT_EQ(parsed.rules[0].headers[0].second, "b");
  EXPECT_EQ(parsed.rules[1].times, -1);
  // A status of the wrong type is reported through the error string.
  EXPECT_NE(ParseGraphFaultRules(R"({"status":"x"})").error, "");
}

// Uploads: one PUT creates or replaces; a session takes fragments without
// credentials from where it stands, and faults store part of a fragment.
TEST_F(FakeGraphTest, UploadsInOnePutAndInSessions) {
  const std::string d = "/v1.0/drives/" + drive_;
  const std::string dir = graph_.AddFolder(graph_.RootID(drive_), "up");
  // The path names a file that does not exist yet, so the PUT creates it and gives 201. The next
  // one addresses the same file by ID and gives 200 for a replacement.
  auto put = client_.Put(d + "/root:/up/a.txt:/content", "hello", "application/octet-stream");
  ASSERT_TRUE(put);
  ASSERT_EQ(put->status, 201) << put->body;
  json a = json::parse(put->body);
  EXPECT_EQ(a["file"]["hashes"]["quickXorHash"],
            base64::Encode(base64::StdEncoding, FakeQuickXorHash("hello")));
  auto again = client_.Put(d + "/items/" + a["id"].get<std::string>() + "/content", "bye", "text/plain");
  ASSERT_EQ(again->status, 200) << again->body;
  EXPECT_EQ(graph_.Item(a["id"].get<std::string>())->content, "bye");
  EXPECT_EQ(client_.Put(d + "/root:/up:/content", "x", "text/plain")->status, 409);  // a folder
  // A missing parent folder is not created on the way.
  EXPECT_EQ(client_.Put(d + "/root:/none/a:/content", "x", "text/plain")->status, 404);

  // The times sent here must reappear on the finished file, the half second included; they are
  // checked after the last fragment.
  auto created = client_.Post(d + "/items/" + dir + ":/b.bin:/createUploadSession",
                              R"({"item":{"fileSystemInfo":{"createdDateTime":"2020-01-02T03:04:05Z",)"
                              R"("lastModifiedDateTime":"2021-01-02T03:04:05.5Z"}}})",
                              "application/json");
  ASSERT_EQ(created->status, 200) << created->body;
  const std::string url = json::parse(created->body)["uploadUrl"];
  // The upload URL lies on another origin, which serves nothing else.
  const std::size_t at = url.find("/upload/");
  ASSERT_NE(at, std::string::npos) << url;
  // Both parts are reused below: the origin for the two upload clients, the path for every request
  // to this session.
  const std::string origin = url.substr(0, at), path = url.substr(at);
  ASSERT_TRUE(origin.starts_with("http://127.0.0.1:") && origin != graph_.URL()) << url;
  // The path is right but the port is the main one, which does not know upload sessions.
  EXPECT_EQ(client_.Get(path)->status, 404);
  ASSERT_EQ(graph_.UploadSessionBodies().size(), 1u);
  httplib::Client bare(origin);
  httplib::Client authorised(origin);
  authorised.set_bearer_token_auth(token_);
  auto bareGet = [&](const std::string& p) {
    auto r = bare.Get(p);
    EXPECT_TRUE(r) << p;
    return r ? json::parse(r->body, nullptr, false) : json();
  };
  // Gives the status, or 0 when the connection brought no answer, so a comparison with a real
  // status fails cleanly.
  auto fragment = [&](httplib::Client& c, const std::string& range, const std::string& body) {
    auto r = c.Put(path, httplib::Headers{{"Content-Range", range}}, body, "application/octet-stream");
    EXPECT_TRUE(r);
    return r ? r->status : 0;
  };
  EXPECT_EQ(fragment(authorised, "bytes 0-3/10", "0123"), 401);  // credentials refused
  EXPECT_EQ(authorised.Get(path)->status, 401);
  // The range 0-3 spans four bytes but the body has three. Neither this refusal nor the next moves
  // the session, which still stands at 0.
  EXPECT_EQ(fragment(bare, "bytes 0-3/10", "012"), 400);      // length differs
  EXPECT_EQ(fragment(bare, "bytes 2-5/10", "2345"), 416);     // not where the session stands
  // Stored in part, then answered 416: the session stands at 2.
  graph_.AddFault({.method = "PUT", .path = "/upload/*", .status = 416, .store = 2});
  EXPECT_EQ(fragment(bare, "bytes 0-3/10", "0123"), 416);
  // Two of the four bytes sent, 0 and 1, were kept, so the session wants byte 2 next. A client
  // that resent the whole fragment from 0 would get 416 again.
  EXPECT_EQ(bareGet(path)["nextExpectedRanges"], json::array({"2-"}));
  // Stored whole, then the connection cut.
  graph_.AddFault({.method = "PUT", .path = "/upload/*", .store = 1 << 20, .drop = true});
  // The store value exceeds the fragment's four bytes, so all of 2-5 is kept although the client
  // sees only a failed request. It must ask the session where it stands, and finds 6.
  EXPECT_FALSE(bare.Put(path, httplib::Headers{{"Content-Range", "bytes 2-5/10"}}, "2345", "text/plain"));
  // Status 0 in the log marks a request that was never answered.
  EXPECT_EQ(graph_.Log().back().status, 0);
  EXPECT_EQ(bareGet(path)["nextExpectedRanges"], json::array({"6-"}));
  // Byte 9 is the last of 10, so this fragment completes the file. It gives 201 because b.bin did
  // not exist, and the session no longer counts as open.
  EXPECT_EQ(fragment(bare, "bytes 6-9/10", "6789"), 201);
  EXPECT_EQ(graph_.OpenUploadSessions(), 0u);
  json b = Get(d + "/root:/up/b.bin");
  EXPECT_EQ(b["size"], 10);
  EXPECT_EQ(b["fileSystemInfo"]["createdDateTime"], "2020-01-02T03:04:05Z");
  EXPECT_EQ(b["fileSystemInfo"]["lastModifiedDateTime"], "2021-01-02T03:04:05.5Z");
  EXPECT_EQ(b["file"]["hashes"]["quickXorHash"],
            base64::Encode(base64::StdEncoding, FakeQuickXorHash("0123456789")));

  // DELETE ends a session; its URL is then unknown.
  auto other = client_.Post(d + "/root:/up/c.bin:/createUploadSession", "{}", "application/json");
  // Cutting by the first session's origin works because both sessions share one upload port.
  const std::string gone = json::parse(other->body)["uploadUrl"].get<std::string>().substr(origin.size());
  // The refused DELETE must leave the session alive, or the one without credentials after it could
  // not give 204.
  EXPECT_EQ(authorised.Delete(gone)->status, 401);
  EXPECT_EQ(bare.Delete(gone)->status, 204);
  EXPECT_EQ(bare.Get(gone)->status, 404);
  auto parsed = ParseGraphFaultRules(R"({"status":500,"store":5,"drop":true,"perform":true})");
  ASSERT_EQ(parsed.rules.size(), 1u);
  EXPECT_EQ(parsed.rules[0].store, 5);
  EXPECT_TRUE(parsed.rules[0].drop);
  EXPECT_TRUE(parsed.rules[0].perform);
}

TEST_F(FakeGraphTest, DrivesSitesAndSearch) {
  graph_.AddSite("s1", "R & D", "https://contoso.sharepoint.com/sites/rd", "/sites/rd", {drive_});
  EXPECT_EQ(Get("/v1.0/me/drives")["value"][0]["id"], drive_);
  graph_.SetMeDriveListed(false);
  EXPECT_TRUE(Get("/v1.0/me/drives")["value"].empty());
  // Unlisting hides the drive from /me/drives only; the root site still lists it.
  EXPECT_EQ(Get("/v1.0/sites/root/drives")["value"][0]["id"], drive_);
  EXPECT_EQ(Get("/v1.0/sites/root:/sites/rd")["id"], "s1");
  EXPECT_EQ(Get("/v1.0/sites/s1/drives")["value"].size(), 1u);
  // The query decodes to "R & D": each plus is a blank and %26 the ampersand, which unescaped
  // would end the search value.
  EXPECT_EQ(Get("/v1.0/sites?search=R+%26+D")["value"][0]["id"], "s1");
  Get("/v1.0/sites?search=a&search=b", 400);
}

// Content is a redirect to a download address that takes no credentials,
// gives ranges, and refuses a malware-marked file without AVOverride=1;
// pages of children and of the delta feed name absolute next links.
TEST_F(FakeGraphTest, DownloadsAndPages) {
  const std::string root = graph_.RootID(drive_);
  const std::string f = graph_.AddFile(root, "f.txt", "0123456789");
  const std::string bad = graph_.AddFile(root, "bad.exe", "virus");
  graph_.MarkMalware(bad);
  // Together with f.txt and bad.exe this makes five children of the root, the number the paging
  // checks below count on.
  for (int i = 0; i < 3; ++i) graph_.AddFile(root, "n" + std::to_string(i), "");
  const std::string d = "/v1.0/drives/" + drive_;
  auto content = client_.Get(d + "/items/" + f + "/content");
  ASSERT_TRUE(content);
  // The client does not follow redirects by default, so the 302 and its Location can be inspected.
  EXPECT_EQ(content->status, 302);
  const std::string where = content->get_header_value("Location");
  ASSERT_TRUE(where.starts_with(graph_.URL("/download/"))) << where;
  const std::string path = where.substr(graph_.URL().size());
  EXPECT_EQ(client_.Get(path)->status, 400);  // the bearer token is refused there
  httplib::Client bare(graph_.URL());
  auto ranged = bare.Get(path, {{"Range", "bytes=2-4"}});
  ASSERT_TRUE(ranged);
  // Range ends are inclusive: 2-4 is three bytes, "234", out of ten.
  EXPECT_EQ(ranged->status, 206);
  EXPECT_EQ(ranged->body, "234");
  EXPECT_EQ(ranged->get_header_value("Content-Range"), "bytes 2-4/10");
  EXPECT_EQ(bare.Get(path)->body, "0123456789");

  auto refused = bare.Get("/download/" + bad);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(refused->get_header_value("X-Virus-Infected"), "Eicar-Test-Signature");
  auto over = client_.Get(d + "/items/" + bad + "/content?AVOverride=1");
  ASSERT_TRUE(over);
  // The override was given on the content request, so the Location has to carry it along for the
  // download to succeed.
  const std::string overPath = over->get_header_value("Location").substr(graph_.URL().size());
  EXPECT_EQ(bare.Get(overPath)->body, "virus");

  // Five children in pages of two come as 2, 2 and 1; the next link keeps the page size, and the
  // last page has none.
  json page = Get(d + "/items/" + root + "/children?$top=2");
  EXPECT_EQ(page["value"].size(), 2u);
  const std::string next = page["@odata.nextLink"];
  ASSERT_TRUE(next.starts_with(graph_.URL("/v1.0/"))) << next;
  json second = Get(next.substr(graph_.URL().size()));
  EXPECT_EQ(second["value"].size(), 2u);
  json last = Get(second["@odata.nextLink"].get<std::string>().substr(graph_.URL().size()));
  EXPECT_EQ(last["value"].size(), 1u);
  EXPECT_FALSE(last.contains("@odata.nextLink"));

  std::size_t seen = 0;
  std::string at = d + "/root/delta?$top=4";
  // Six items in pages of four need two rounds. The bound stops a feed that never gives a delta
  // link, and the count after the loop then shows the error.
  for (int pages = 0; pages < 5; ++pages) {
    json delta = Get(at);
    seen += delta["value"].size();
    if (delta.contains("@odata.deltaLink")) {
      EXPECT_NE(delta["@odata.deltaLink"].get<std::string>().find("token="), std::string::npos);
      break;
    }
    at = delta["@odata.nextLink"].get<std::string>().substr(graph_.URL().size());
  }
  EXPECT_EQ(seen, 6u);  // the root and five files
}

// Copies wait at a monitor that refuses credentials; moves stay within a
// drive and refuse a name in use; the change log answers by its tokens.
TEST_F(FakeGraphTest, CopiesMovesAndChanges) {
  const std::string root = graph_.RootID(drive_);
  const std::string a = graph_.AddFolder(root, "a");
  const std::string f = graph_.AddFile(a, "f.txt", "hello");
  graph_.AddFile(root, "taken.txt", "x");
  const std::string d = "/v1.0/drives/" + drive_;
  // Taken before the copy and the moves, so that the change feed asked from this token at the end
  // covers them.
  const std::string latest = Get(d + "/root/delta?token=latest")["@odata.deltaLink"];
  EXPECT_NE(latest.find("token=" + graph_.ChangeToken(drive_)), std::string::npos) << latest;

  // Applies to the next copy job, so it has to come before the POST.
  graph_.SetCopyPolls(1);
  auto started = client_.Post(d + "/items/" + f + "/copy", json{{"parentReference", {{"id", root}}}}.dump(),
                              "application/json");
  ASSERT_TRUE(started);
  EXPECT_EQ(started->status, 202);
  const std::string monitor = started->get_header_value("Location");
  const std::string path = monitor.substr(graph_.URL().size());
  EXPECT_EQ(Get(path, 400)["error"]["code"], "invalidRequest");  // with credentials
  httplib::Client plain(graph_.URL());
  // The refused request with credentials used up no poll: the first plain one still says
  // "inProgress". The second says "completed", and only then does the copy exist at the root,
  // under its old name since the body gave none.
  EXPECT_EQ(json::parse(plain.Get(path)->body)["status"], "inProgress");
  EXPECT_EQ(json::parse(plain.Get(path)->body)["status"], "completed");
  EXPECT_EQ(Get(d + "/root:/f.txt")["size"], 5);

  const std::string other = graph_.AddDrive("business", "Docs");
  struct Case {
    json body;
    int status;
  };
  // The order matters: the first two are refused and leave the file where it was. They try another
  // drive (400) and a name that clashes with taken.txt when case is ignored (409). The third names
  // the folder the file is already in, so it is a plain rename.
  for (const auto& c : {Case{{{"parentReference", {{"driveId", other}, {"id", graph_.RootID(other)}}}}, 400},
                        Case{{{"name", "TAKEN.txt"}, {"parentReference", {{"id", root}}}}, 409},
                        Case{{{"parentReference", {{"id", a}}}, {"name", "g.txt"}}, 200}}) {
    auto r = client_.Patch(d + "/items/" + f, c.body.dump(), "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.body.dump() << r->body;
  }
  EXPECT_EQ(graph_.Item(f)->name, "g.txt");
  // The 6 skips "token=", and the rest of the link is taken as the token, which holds only while
  // it is the last parameter. The rename was the latest change, so it is the last entry.
  json changes = Get(d + "/root/delta?token=" + latest.substr(latest.find("token=") + 6));
  EXPECT_EQ(changes["value"].back()["name"], "g.txt");
  // A token the change log does not know gives 410, which tells a client to start its listing
  // afresh.
  Get(d + "/root/delta?token=c999999", 410);
}

}  // namespace
}  // namespace ferrow::testing
