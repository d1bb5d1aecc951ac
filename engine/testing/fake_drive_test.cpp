/*
 * Checks the fake Drive at two levels: first the parsers for searches, field selections and
 * ranges, called directly, then a running FakeDrive spoken to over HTTP. Server tests usually
 * prepare the store, clock or faults through the FakeDrive object and look at the HTTP answers, or
 * send requests and look at the store. Fault rules wait in the server until matching requests use
 * them up, so the order of AddFault calls and requests is part of each test. When
 * FERROW_FAKEDRIVE_PROGRAM is defined, a last test runs the fake as a process of its own.
 */
#include "testing/fake_drive.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <thread>

#include "base/context/context.h"
#include "base/encoding/base64.h"
#include "base/io/io.h"
#include "base/process/process.h"
#include "base/strfmt/format.h"
#include "base/strfmt/strings.h"
#include "testing/fake_drive_program.h"
#include "testing/fake_drive_query.h"

namespace ferrow::testing {
namespace {

using json = nlohmann::json;
namespace dq = drivequery;

// The step of resumable uploads, 262144 bytes: a chunk that is not the last must be a multiple of
// it. Several tests below write the resulting offsets out as text, such as "bytes=0-262143" and
// "bytes 524288-", so a change here must be made there too.
constexpr std::size_t kQuantum = 256 * 1024;

// ---- the text forms on their own ----

TEST(DriveQueryTest, TermsMatchAsDriveDoes) {
  // One item is held against every query below. Its name, it's a\b, contains both characters that
  // need an escape inside a quoted query string.
  dq::ItemFacts it;
  it.name = "it's a\\b";
  it.mime_type = "image/jpeg";
  it.parents = {"P1", "P2"};
  // The 123 ms past the full second decide the time cases: the item is later than 14:07:09, so >=
  // holds and <= does not, and it is earlier than 14:07:10.
  it.modified = time::Time::Date(2024, 3, 5, 14, 7, 9, 123000000);
  it.starred = true;
  it.owned_by_me = true;
  struct Case {
    std::string q;
    bool match;
  };
  // In the cases that join a time or a type with "or", the folder arm is false because the item is
  // an image/jpeg, so the other arm settles the result. The raw string and the doubly escaped one
  // both give the parser the same name text.
  const Case cases[] = {
      {"trashed=false", true},
      {"trashed=true", false},
      {"'P2' in parents", true},
      {"('X' in parents or 'P1' in parents)", true},
      {"('X' in parents or 'Y' in parents)", false},
      {R"(name='it\'s a\\b')", true},
      {"name='it'", false},
      {"mimeType!='application/vnd.google-apps.folder'", true},
      {"mimeType='image/jpeg'", true},
      {"(mimeType='application/vnd.google-apps.folder' or trashed=true)", false},
      {"(modifiedTime >= '2024-03-05T14:07:09' or mimeType = 'application/vnd.google-apps.folder')", true},
      {"(modifiedTime <= '2024-03-05T14:07:09' or mimeType = 'application/vnd.google-apps.folder')", false},
      {"modifiedTime >= '2024-03-05T14:07:10'", false},
      {"sharedWithMe=true", false},
      {"starred=true", true},
      {"'me' in owners and trashed=false", true},
      {"trashed=false and ('P1' in parents) and (name='x' or name='it\\'s a\\\\b')", true},
      {"trashed=true or starred=true and trashed=false", true},
  };
  for (const auto& c : cases) {
    std::string err;
    // With an empty resolver the ids of "in parents" terms are compared as written, so 'P2' finds
    // P2.
    auto q = dq::ParseQuery(c.q, nullptr, &err);
    ASSERT_TRUE(q) << c.q << ": " << err;
    EXPECT_EQ(q->Matches(it), c.match) << c.q;
  }
}

// Refusals are compared as whole messages, so both the wording and the byte offset are fixed here.
// Offsets count from 0.
TEST(DriveQueryTest, AnythingElseIsRefusedWithTheByte) {
  struct Case {
    std::string q, error;
  };
  // The offset mostly names the start of the offending token: in name='a\x' the backslash is byte
  // 7, and the quoted text 'yesterday' starts at byte 16. When something is missing it is the end
  // of the input, as 17 for "trashed=false and". An operator that does not suit its field is
  // reported after its operand has been read, hence 15 for the 15 bytes of mimeType >= 'a'.
  const Case cases[] = {
      {"fullText contains 'x'", "unknown term at byte 0"},
      {"name contains 'x'", "expected an operator at byte 5"},
      {"trashed=maybe", "expected true or false at byte 8"},
      {"trashed=false and", "unknown term at byte 17"},
      {"name='open", "unterminated string at byte 5"},
      {R"(name='a\x')", "bad escape at byte 7"},
      {"'a' in children", "unknown collection at byte 7"},
      {"'you' in owners", "unknown collection at byte 9"},
      {"modifiedTime >= 'yesterday'", "bad time at byte 16"},
      {"modifiedTime > '2024-01-01T00:00:00'", "unexpected character at byte 13"},
      {"not trashed=true", "unknown term at byte 0"},
      {"trashed=true trashed=false", "unexpected token at byte 13"},
      {"(trashed=true", "missing ) at byte 13"},
      {"()", "unknown term at byte 1"},
      {"", "empty query at byte 0"},
      {"trashed=true; drop", "unexpected character at byte 12"},
      {"mimeType >= 'a'", "operator not allowed at byte 15"},
  };
  for (const auto& c : cases) {
    std::string err;
    EXPECT_FALSE(dq::ParseQuery(c.q, nullptr, &err)) << c.q;
    EXPECT_EQ(err, c.error) << c.q;
  }
}

TEST(DriveQueryTest, ParentAliasesAreResolved) {
  std::string err;
  // The alias is replaced while parsing, so Matches needs only stored ids: the query says root,
  // the item says R0, and they meet.
  auto q = dq::ParseQuery("'root' in parents", [](std::string id) { return id == "root" ? "R0" : id; }, &err);
  ASSERT_TRUE(q);
  dq::ItemFacts it;
  it.parents = {"R0"};
  EXPECT_TRUE(q->Matches(it));
}

// The folders a search narrows to: only "in parents" terms the whole query
// ands, resolved; an "or" above a term frees it.
TEST(DriveQueryTest, RequiredParentsAreTheAndedOnes) {
  struct Case {
    const char* q;
    std::vector<std::string> want;
  } cases[] = {
      {"trashed=false and ('a' in parents) and (name='x')", {"a"}},
      {"'root' in parents", {"R0"}},
      {"'a' in parents or 'b' in parents", {}},
      {"('a' in parents) and ('b' in parents or name='x')", {"a"}},
      {"'a' in parents and 'b' in parents", {"a", "b"}},
      {"name='x'", {}},
  };
  for (const auto& c : cases) {
    std::string err;
    auto q = dq::ParseQuery(c.q, [](std::string id) { return id == "root" ? "R0" : id; }, &err);
    ASSERT_TRUE(q) << c.q << ": " << err;
    // The comparison is ordered: the ids come in the order the query names them. In the fourth
    // case b stands under an "or", so a match need not be in b and only a is required.
    EXPECT_EQ(q->RequiredParents(), c.want) << c.q;
  }
}

// Parsing and checking are separate steps: ParseFields accepts any well-formed name, and
// CheckFields then judges the names against a resource kind.
TEST(DriveFieldsTest, SelectionsParseAndUnknownNamesShow) {
  struct Case {
    std::string fields, kind, bad;
  };
  const Case cases[] = {
      {"files(id,name,shortcutDetails),nextPageToken,incompleteSearch", "FileList", ""},
      {"files(id,shortcutDetails/targetId,owners(me,emailAddress))", "FileList", ""},
      {"*", "File", ""},
      {"files(*)", "FileList", ""},
      {"exportLinks/anything,properties", "File", ""},
      {"files(id,nmae)", "FileList", "files/nmae"},
      {"files(shortcutDetails/targetID)", "FileList", "files/shortcutDetails/targetID"},
      {"id/sub", "File", "id/sub"},
      {"*,permissionDetails/*", "Permission", ""},
      {"permissions(id,permissionDetails/*),owners/*", "File", ""},
      {"id/*", "File", "id/*"},
      {"storageQuota(limit,usage),exportFormats,importFormats", "About", ""},
      {"storageQuota(free)", "About", "storageQuota/free"},
      {"downloadUrl", "FileV2", ""},
      {"drives(id,name,colour)", "DriveList", "drives/colour"},
  };
  for (const auto& c : cases) {
    std::string err;
    auto sel = dq::ParseFields(c.fields, &err);
    ASSERT_TRUE(sel) << c.fields << ": " << err;
    EXPECT_EQ(dq::CheckFields(*sel, c.kind), c.bad) << c.fields;
  }
  // These fail on their form, before any kind is looked at: an open or stray parenthesis, an empty
  // name, a blank inside, and a star with something selected below it. Only the presence of a
  // position is checked, not its number.
  for (std::string_view bad : {"files(id", "a,,b", "files)", "a b", "a/*(b)", "a/*/b"}) {
    std::string err;
    EXPECT_FALSE(dq::ParseFields(bad, &err)) << bad;
    EXPECT_NE(err.find("at byte"), std::string::npos) << err;
  }
}

TEST(DriveRangeTest, DownloadAndChunkRanges) {
  struct Case {
    std::string header;
    int64_t first, last;  // -1: the whole body; -2: unsatisfiable
  };
  // All cases ask a body of 100 bytes, whose last byte is 99. An end past the body is cut to 99,
  // and a suffix longer than the body starts at 0. A start at 100 or a suffix of 0 holds no byte
  // and is unsatisfiable. A reversed range, another unit or a list of ranges counts as not parsed.
  const Case cases[] = {
      {"bytes=-10", 90, 99}, {"bytes=10-19", 10, 19}, {"bytes=95-", 95, 99}, {"bytes=90-500", 90, 99},
      {"bytes=-500", 0, 99}, {"bytes=100-", -2, 0},  {"bytes=-0", -2, 0},    {"bytes=5-1", -1, 0},
      {"items=0-1", -1, 0},  {"bytes=0-1,5-6", -1, 0},
  };
  for (const auto& c : cases) {
    bool unsat = false;
    auto r = dq::ParseRange(c.header, 100, &unsat);
    if (c.first == -2) {
      // For an unsatisfiable range only the flag is checked; the returned value is left open.
      EXPECT_TRUE(unsat) << c.header;
    } else if (c.first == -1) {
      EXPECT_FALSE(r) << c.header;
      // The flag must stay false here, since it is what separates a header to be ignored, answered
      // with the whole body, from a 416.
      EXPECT_FALSE(unsat) << c.header;
    } else {
      ASSERT_TRUE(r) << c.header;
      EXPECT_EQ(r->first, c.first) << c.header;
      EXPECT_EQ(r->last, c.last) << c.header;
    }
  }
  // Both ends are inclusive, so 0-262143 is 262144 bytes, one upload step.
  auto c = dq::ParseContentRange("bytes 0-262143/1000000");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->first, 0);
  EXPECT_EQ(c->last, 262143);
  EXPECT_EQ(c->total, 1000000);
  c = dq::ParseContentRange("bytes 262144-524287/*");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->total, -1);
  c = dq::ParseContentRange("bytes */42");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->first, -1);
  EXPECT_EQ(c->total, 42);
  // The last byte may not come before the first, and it must lie below the total: 0-10 is 11 bytes
  // and cannot fit in 10. The unit "bytes" is required as well.
  EXPECT_FALSE(dq::ParseContentRange("bytes 5-1/10"));
  EXPECT_FALSE(dq::ParseContentRange("bytes 0-10/10"));
  EXPECT_FALSE(dq::ParseContentRange("0-1/2"));
}

// ---- the server ----

std::string Sum(const EVP_MD* md, std::string_view data) {
  // The buffer has room for the largest digest OpenSSL gives; n then holds the real length, 16 for
  // MD5, which makes 32 hex digits.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
  std::string hex;
  // Two digits per byte keep leading zeros, so the byte 0x0a gives "0a" and the text can be
  // compared with the server's checksums.
  for (unsigned i = 0; i < n; ++i) hex += strfmt::Sprintf("%02x", static_cast<int>(out[i]));
  return hex;
}

// Content that is the same on every run for the same n and seed, so checksums and failures can be
// repeated.
std::string RandomBytes(std::size_t n, uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::string s(n, '\0');
  // The first 256 bytes run from 0 to 255, so content of that length or more holds every byte
  // value, NUL, CR and LF included. The generator is used only from byte 256 on: a text of 100
  // bytes is simply 0 to 99, whatever the seed.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i < 256 ? i : gen());
  return s;
}

// googletest builds a new fixture for each test, so each one starts with its own server, store,
// log, counts, faults and clock. The shared client already carries a valid token; tests of the
// token check make their own clients.
class FakeDriveTest : public ::testing::Test {
 protected:
  FakeDriveTest() : http(drive.URL()) {
    token = drive.IssueAccessToken();
    http.set_bearer_token_auth(token);
    http.set_keep_alive(true);
  }

  // The JSON answer of a GET with parameters; status in *status.
  json GetJSON(const std::string& path, const httplib::Params& params, int* status) {
    // No answer at all, as after a dropped connection, is kept apart from an HTTP error: it gives
    // status 0 and a null value. An HTTP error still gives its parsed body, so callers can look at
    // the message and reason.
    auto r = http.Get(path, params, httplib::Headers{});
    if (!r) {
      *status = 0;
      return {};
    }
    *status = r->status;
    // With exceptions off, a body that is not JSON becomes a discarded value instead of throwing
    // out of the test.
    return json::parse(r->body, nullptr, false);
  }

  // The names files.list gives for q.
  std::vector<std::string> Names(const std::string& q, int* status = nullptr) {
    // Asks for the names alone and sorts them, so callers can write the expected list in
    // alphabetical order whatever order the server uses. Only the first page is read.
    int st = 0;
    json j = GetJSON("/drive/v3/files", {{"q", q}, {"fields", "files(name)"}}, &st);
    if (status) *status = st;
    std::vector<std::string> out;
    // Any other status leaves the list empty, just as a search without matches does. A caller who
    // must tell the two apart passes status.
    if (st == 200)
      for (const auto& f : j["files"]) out.push_back(f["name"]);
    std::sort(out.begin(), out.end());
    return out;
  }

  // Gives the reason of the first entry in the error's list, or "" when the answer has no error or
  // the error has no such list, as with the no_items fault below.
  static std::string Reason(const json& j) {
    if (!j.contains("error") || !j["error"].contains("errors")) return "";
    return j["error"]["errors"][0].value("reason", "");
  }

  // The order of these members matters: the client is built from the server's URL, so drive must
  // be declared, and so constructed, before http. Destruction runs the other way, and the client
  // goes before its server.
  FakeDrive drive;
  httplib::Client http;
  std::string token;
};

// The tree gives each term something to find and something to leave out: a trashed file, a starred
// one, one owned by somebody else, and a folder next to a file with an old date.
TEST_F(FakeDriveTest, ListingAnswersEveryTermOfTheGrammar) {
  std::string a = drive.AddFolder("root", "a");
  std::string b = drive.AddFolder("root", "b");
  drive.AddFile(a, "it's a\\b", "x");
  drive.AddFile(b, "in b", "y", {.modified = time::Time::Date(2020, 1, 1)});
  drive.AddFolder(b, "sub");
  drive.AddFile(a, "gone", "z", {.trashed = true});
  // An empty parent puts the file under no folder. With its foreign owner it is found by
  // sharedWithMe=true, and it appears neither under root nor among the items owned by me.
  drive.AddFile("", "shared", "s", {.owner = "other@example.com"});
  drive.AddFile(a, "star", "s", {.starred = true});

  EXPECT_EQ(Names(R"(name='it\'s a\\b' and trashed=false)"), std::vector<std::string>{"it's a\\b"});
  // "gone" is also in a, but the trashed term, anded with the whole parenthesis, removes it.
  EXPECT_EQ(Names(strfmt::Sprintf("('%s' in parents or '%s' in parents) and trashed=false", a, b)),
            (std::vector<std::string>{"in b", "it's a\\b", "star", "sub"}));
  EXPECT_EQ(Names(strfmt::Sprintf("'%s' in parents and mimeType!='application/vnd.google-apps.folder'", b)),
            std::vector<std::string>{"in b"});
  // "in b" was modified in 2020 and fails the time arm; "sub" passes through the folder arm,
  // whatever its date.
  EXPECT_EQ(Names(strfmt::Sprintf("'%s' in parents and (modifiedTime >= '2021-01-01T00:00:00' or mimeType = "
                                  "'application/vnd.google-apps.folder')",
                                  b)),
            std::vector<std::string>{"sub"});
  EXPECT_EQ(Names("trashed=true"), std::vector<std::string>{"gone"});
  EXPECT_EQ(Names("sharedWithMe=true"), std::vector<std::string>{"shared"});
  EXPECT_EQ(Names("starred=true"), std::vector<std::string>{"star"});
  // The term looks at direct parents only, so the files inside a and b do not appear.
  EXPECT_EQ(Names("'root' in parents"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Names("'me' in owners and name='shared'"), std::vector<std::string>{});

  int status = 0;
  json j = GetJSON("/drive/v3/files", {{"q", "name contains 'x'"}}, &status);
  EXPECT_EQ(status, 400);
  // The parser's own text with the byte offset does not reach the client: a bad search is answered
  // with the general message. A bad field selection does name the path, as checked below.
  EXPECT_EQ(j["error"]["message"], "Invalid Value");
  j = GetJSON("/drive/v3/files", {{"q", "trashed=false"}, {"fields", "files(id,nmae)"}}, &status);
  EXPECT_EQ(status, 400);
  EXPECT_EQ(j["error"]["message"], "Invalid field selection files/nmae");
}

// Covers what an answer holds with no fields parameter, with chosen fields, with nested ones and
// with a star.
TEST_F(FakeDriveTest, FieldsSelectWhatIsAskedAndDefaultsAreDrives) {
  std::string f = drive.AddFile("root", "f.txt", "hello", {.modified = time::Time::Date(2024, 3, 5, 14, 7, 9, 123456789)});
  std::string sc = drive.AddShortcut("root", "link", f);
  int status = 0;
  json j = GetJSON("/drive/v3/files/" + f, {}, &status);
  ASSERT_EQ(status, 200);
  // The whole object is compared, so an extra default field would fail the test as well as a
  // missing one.
  EXPECT_EQ(j, json::parse(strfmt::Sprintf(
                   R"({"kind":"drive#file","id":"%s","name":"f.txt","mimeType":"application/octet-stream"})", f)));
  j = GetJSON("/drive/v3/files/" + f, {{"fields", "id,size,md5Checksum,sha1Checksum,sha256Checksum,modifiedTime"}},
              &status);
  // Sizes travel as JSON strings, not numbers, so the expected value is the text "5".
  EXPECT_EQ(j["size"], "5");
  EXPECT_EQ(j["md5Checksum"], Sum(EVP_md5(), "hello"));
  EXPECT_EQ(j["sha1Checksum"], Sum(EVP_sha1(), "hello"));
  EXPECT_EQ(j["sha256Checksum"], Sum(EVP_sha256(), "hello"));
  // The stored time has nanoseconds and the answer has milliseconds, cut and not rounded:
  // .123456789 gives .123.
  EXPECT_EQ(j["modifiedTime"], "2024-03-05T14:07:09.123Z");
  // Exactly the six fields asked for come back; the default ones are not added to a selection.
  EXPECT_EQ(j.size(), 6u);
  j = GetJSON("/drive/v3/files/" + sc, {{"fields", "shortcutDetails/targetId,owners(me)"}}, &status);
  // A selection below a name trims the nested object as well: no other shortcut detail and no
  // other owner field may be there.
  EXPECT_EQ(j, json::parse(strfmt::Sprintf(R"({"shortcutDetails":{"targetId":"%s"},"owners":[{"me":true}]})", f)));
  j = GetJSON("/drive/v3/files/" + f, {{"fields", "*"}}, &status);
  EXPECT_TRUE(j.contains("webViewLink") && j.contains("parents") && j.contains("spaces")) << j.dump();
  j = GetJSON("/drive/v3/files", {{"q", "name='f.txt'"}}, &status);
  EXPECT_EQ(j["kind"], "drive#fileList");
  EXPECT_EQ(j["incompleteSearch"], false);
  // Without fields, each file in a listing has the same number of fields as the default answer for
  // a single file.
  EXPECT_EQ(j["files"][0].size(), 4u);
  j = GetJSON("/drive/v3/files/nosuch", {}, &status);
  EXPECT_EQ(status, 404);
  EXPECT_EQ(j["error"]["message"], "File not found: nosuch.");
  EXPECT_EQ(Reason(j), "notFound");
}

TEST_F(FakeDriveTest, PagesAndShuffleKeepEveryItemOnce) {
  // The padded numbers make alphabetical order equal creation order, f00 to f24, and the shuffle
  // check at the end of the loop relies on that.
  for (int i = 0; i < 25; ++i) drive.AddFile("root", strfmt::Sprintf("f%02d", i), "x");
  for (bool shuffle : {false, true}) {
    drive.SetShuffle(shuffle);
    std::vector<std::string> seen;
    std::string page;
    int pages = 0;
    // The first request has no page token, and the loop ends when an answer carries none. 25 items
    // by tens give pages of 10, 10 and 5, so three requests.
    do {
      httplib::Params p{{"q", "trashed=false"}, {"pageSize", "10"}, {"fields", "nextPageToken,files(name)"}};
      if (!page.empty()) p.emplace("pageToken", page);
      int status = 0;
      json j = GetJSON("/drive/v3/files", p, &status);
      ASSERT_EQ(status, 200);
      for (const auto& f : j["files"]) seen.push_back(f["name"]);
      page = j.value("nextPageToken", "");
      ++pages;
    } while (!page.empty());
    EXPECT_EQ(pages, 3);
    std::vector<std::string> sorted = seen;
    std::sort(sorted.begin(), sorted.end());
    // In a sorted list equal names stand side by side, so finding no equal neighbours means no
    // duplicates. Together with the count of 25, each item was seen exactly once over all pages.
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
    EXPECT_EQ(sorted.size(), 25u);
    // Without shuffle the names arrive already sorted; with it they must not. One comparison
    // covers both rounds.
    EXPECT_EQ(shuffle, sorted != seen);
  }
  int status = 0;
  // A page size of 1001 is refused with 400 instead of being lowered, and so is a page token the
  // server did not give out.
  GetJSON("/drive/v3/files", {{"pageSize", "1001"}}, &status);
  EXPECT_EQ(status, 400);
  GetJSON("/drive/v3/files", {{"pageToken", "garbage"}}, &status);
  EXPECT_EQ(status, 400);
}

// Places one file in each area a listing may or may not cover, then checks which parameters open
// which area.
TEST_F(FakeDriveTest, SpacesDrivesAndResourceKeys) {
  drive.AddFile(drive.AppDataID(), "app.cfg", "c");
  drive.AddFile("root", "mine", "m", {.photos = true, .resource_key = "0-key"});
  std::string team = drive.AddSharedDrive("Team");
  // The false makes a drive that this account cannot see: it is missing from the drive list, its
  // files are missing from searches, and asking for it by id gives 404.
  std::string hidden = drive.AddSharedDrive("Hidden", false);
  drive.AddFile(team, "team file", "t");
  drive.AddFile(hidden, "hidden file", "h");

  // The parameters are taken by value because the lambda adds the fields to them. The names are
  // sorted, so the results do not depend on listing order.
  auto names = [&](httplib::Params p) {
    p.emplace("fields", "files(name,spaces,resourceKey)");
    int status = 0;
    json j = GetJSON("/drive/v3/files", p, &status);
    std::vector<std::string> out;
    for (const auto& f : j["files"]) out.push_back(f["name"]);
    std::sort(out.begin(), out.end());
    return out;
  };
  // With no parameters only My Drive is searched: neither the application data folder nor a shared
  // drive takes part.
  EXPECT_EQ(names({}), std::vector<std::string>{"mine"});
  EXPECT_EQ(names({{"spaces", "appDataFolder"}}), std::vector<std::string>{"app.cfg"});
  EXPECT_EQ(names({{"q", "'appDataFolder' in parents"}, {"spaces", "appDataFolder"}}),
            std::vector<std::string>{"app.cfg"});
  // With both flags set, the files of the visible shared drive join those of My Drive.
  EXPECT_EQ(names({{"supportsAllDrives", "true"}, {"includeItemsFromAllDrives", "true"}}),
            (std::vector<std::string>{"mine", "team file"}));
  // corpora=drive with a driveId narrows the search to that one drive, so "mine" drops out again.
  EXPECT_EQ(names({{"supportsAllDrives", "true"},
                   {"includeItemsFromAllDrives", "true"},
                   {"corpora", "drive"},
                   {"driveId", team}}),
            std::vector<std::string>{"team file"});
  int status = 0;
  GetJSON("/drive/v3/files", {{"spaces", "elsewhere"}}, &status);
  EXPECT_EQ(status, 400);
  json j = GetJSON("/drive/v3/files", {{"q", "name='mine'"}, {"fields", "files(spaces,resourceKey)"}}, &status);
  EXPECT_EQ(j["files"][0]["spaces"], json::parse(R"(["drive","photos"])"));
  EXPECT_EQ(j["files"][0]["resourceKey"], "0-key");

  j = GetJSON("/drive/v3/drives", {{"pageSize", "1"}}, &status);
  ASSERT_EQ(status, 200);
  EXPECT_EQ(j["drives"].size(), 1u);
  EXPECT_EQ(j["drives"][0]["name"], "Team");
  // One drive fits the page of one, and the hidden drive must not count as a remainder; otherwise
  // a next page token would tell of it.
  EXPECT_FALSE(j.contains("nextPageToken"));
  GetJSON("/drive/v3/drives/" + team, {}, &status);
  EXPECT_EQ(status, 200);
  j = GetJSON("/drive/v3/drives/" + hidden, {}, &status);
  EXPECT_EQ(status, 404);
  EXPECT_EQ(Reason(j), "notFound");

  http.Get("/drive/v3/files", {{"q", "trashed=false"}},
           httplib::Headers{{"X-Goog-Drive-Resource-Keys", "id1/key1,id2/key2"}});
  auto log = drive.Log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().headers["X-Goog-Drive-Resource-Keys"], "id1/key1,id2/key2");
  EXPECT_EQ(log.back().route, "files.list");
  // Only the start of the logged query is compared, so the check does not depend on how the client
  // encodes the rest.
  EXPECT_EQ(log.back().query.find("q=trashed"), 0u);
}

// Range handling is checked on both ways to fetch a file, followed by faults that break a transfer
// and by the kinds of item that refuse a plain download.
TEST_F(FakeDriveTest, DownloadsHonourRangesAndRefuseDocumentsAndAbuse) {
  // At 100 bytes the content is the values 0 to 99, so a slice shifted by even one byte cannot
  // compare equal.
  std::string content = RandomBytes(100, 1);
  std::string f = drive.AddFile("root", "f", content);
  struct Case {
    std::string range;
    int status;
    std::string body, content_range;
  };
  const Case cases[] = {
      {"bytes=-10", 206, content.substr(90), "bytes 90-99/100"},
      {"bytes=10-19", 206, content.substr(10, 10), "bytes 10-19/100"},
      {"bytes=95-", 206, content.substr(95), "bytes 95-99/100"},
      {"", 200, content, ""},
      {"bytes=100-", 416, "", "bytes */100"},
  };
  for (const auto& c : cases) {
    httplib::Headers h;
    if (!c.range.empty()) h.emplace("Range", c.range);
    // The API address with alt=media and the direct download address must answer alike, status and
    // Content-Range included.
    for (std::string path : {"/drive/v3/files/" + f + "?alt=media", "/download/" + f}) {
      auto r = http.Get(path, h);
      ASSERT_TRUE(r) << path;
      EXPECT_EQ(r->status, c.status) << c.range << " " << path;
      if (c.status != 416) {
        EXPECT_EQ(r->body, c.body) << c.range;
      }
      // An absent header reads as an empty string, so the case without a range also proves that no
      // Content-Range is sent.
      EXPECT_EQ(r->get_header_value("Content-Range"), c.content_range) << c.range;
    }
  }
  // The rule acts on one request: the server answers 200 with the whole body, and a client must
  // notice that its range was not honoured.
  drive.AddFault({.route = "files.download", .kind = FaultKind::kIgnoreRange});
  auto r = http.Get("/drive/v3/files/" + f + "?alt=media", httplib::Headers{{"Range", "bytes=-10"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, content);
  // A body cut off: the whole length announced, 30 bytes sent, then the
  // connection ends.
  drive.AddFault({.route = "files.download", .kind = FaultKind::kCutBody, .bytes = 30});
  // The receiver collects the bytes as they arrive, so they stay in hand although the request as a
  // whole fails.
  std::string got;
  r = http.Get("/drive/v3/files/" + f + "?alt=media", [&](const char* data, size_t n) {
    got.append(data, n);
    return true;
  });
  EXPECT_FALSE(r);
  EXPECT_EQ(got, content.substr(0, 30));

  int status = 0;
  json v2 = GetJSON("/drive/v2/files/" + f, {{"fields", "downloadUrl"}}, &status);
  ASSERT_EQ(status, 200);
  EXPECT_EQ(v2["downloadUrl"], drive.URL("/download/" + f));

  std::string doc = drive.AddDocument("root", "doc", DocKind::kDocument);
  r = http.Get("/drive/v3/files/" + doc + "?alt=media");
  ASSERT_TRUE(r);
  // A document has no bytes of its own to download; its content is reached through exports, tested
  // below.
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(Reason(json::parse(r->body)), "fileNotDownloadable");

  std::string bad = drive.AddFile("root", "bad", "malware", {.abusive = true});
  r = http.Get("/drive/v3/files/" + bad + "?alt=media");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(Reason(json::parse(r->body)), "cannotDownloadAbusiveFile");
  // The same file is given once the request acknowledges the abuse flag, so the refusal depends on
  // the parameter and not only on the file.
  r = http.Get("/drive/v3/files/" + bad + "?alt=media&acknowledgeAbuse=true");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "malware");
}

// Follows the links exactly as the metadata gives them. Exports carry no length, so a client can
// learn the size only by reading to the end.
TEST_F(FakeDriveTest, ExportsComeChunkedFromTheLinksGiven) {
  std::string doc = drive.AddDocument("root", "notes", DocKind::kDocument);
  std::string pdf = "application/pdf";
  // Fixes the PDF export's bytes so that they can be compared. The plain text export is left alone
  // and gets content made by the fake, of which only the length is checked.
  drive.SetExportBytes(doc, pdf, "%PDF-fake");
  int status = 0;
  json j = GetJSON("/drive/v3/files/" + doc, {{"fields", "exportLinks,size"}}, &status);
  ASSERT_EQ(status, 200);
  EXPECT_FALSE(j.contains("size"));
  std::string link = j["exportLinks"][pdf];
  ASSERT_TRUE(link.starts_with(drive.URL())) << link;
  // The link is absolute, while the client already holds the host and wants a path, so the
  // server's own URL is cut off the front.
  auto r = http.Get(link.substr(drive.URL().size()));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "%PDF-fake");
  EXPECT_FALSE(r->has_header("Content-Length"));
  EXPECT_EQ(r->get_header_value("Transfer-Encoding"), "chunked");
  std::string txt = j["exportLinks"]["text/plain"];
  r = http.Get(txt.substr(drive.URL().size()));
  ASSERT_TRUE(r);
  EXPECT_GT(r->body.size(), 100u);
  // Runs through the DocKind values 0 to 4, each of which must offer at least one export. A kind
  // with a higher number needs a higher bound here.
  for (int kind = 0; kind < 5; ++kind) {
    std::string id = drive.AddDocument("root", "d", static_cast<DocKind>(kind));
    j = GetJSON("/drive/v3/files/" + id, {{"fields", "exportLinks"}}, &status);
    EXPECT_FALSE(j["exportLinks"].empty()) << kind;
  }
}

// A multipart/related body as the Drive client sends it.
std::string Multipart(const std::string& boundary, const std::string& meta, const std::string& type,
                      const std::string& content) {
  // Two parts, the JSON metadata and then the content. The line break before each boundary belongs
  // to the boundary and not to the part, so the content's last byte is the one just before it. The
  // content must not contain the boundary line itself.
  return "--" + boundary + "\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n" + meta + "\r\n--" + boundary +
         "\r\nContent-Type: " + type + "\r\n\r\n" + content + "\r\n--" + boundary + "--\r\n";
}

// The content is 3 MiB with every byte value in it, so a parser that stops at NUL or changes line
// ends would alter the checksums.
TEST_F(FakeDriveTest, MultipartCreateIsBinarySafe) {
  std::string dir = drive.AddFolder("root", "dir");
  std::string content = RandomBytes(3 << 20, 7);
  // Twelve bytes replaced by twelve, so the size stays the same. The inserted text looks like the
  // end of a part but has --xy where the real boundary is --xyz; a parser that accepts a partial
  // match would cut the file at byte 1000.
  content.replace(1000, 12, "\r\n--xy--\r\n\r\n");
  std::string meta = strfmt::Sprintf(R"({"name":"big.bin","parents":["%s"],"modifiedTime":"2024-03-05T14:07:09.123456789Z"})", dir);
  auto r = http.Post("/upload/drive/v3/files?uploadType=multipart&fields=id,size,md5Checksum,modifiedTime,mimeType",
                     Multipart("xyz", meta, "image/jpeg", content), "multipart/related; boundary=xyz");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  json j = json::parse(r->body);
  EXPECT_EQ(j["size"], std::to_string(content.size()));
  EXPECT_EQ(j["md5Checksum"], Sum(EVP_md5(), content));
  EXPECT_EQ(j["modifiedTime"], "2024-03-05T14:07:09.123Z");
  EXPECT_EQ(j["mimeType"], "image/jpeg");
  auto item = drive.Item(j["id"].get<std::string>());
  ASSERT_TRUE(item);
  // Compared inside EXPECT_TRUE, so a failure does not print megabytes of binary data.
  EXPECT_TRUE(item->content == content);
  EXPECT_EQ(item->sha1, Sum(EVP_sha1(), content));
  EXPECT_EQ(item->sha256, Sum(EVP_sha256(), content));
  EXPECT_EQ(item->parents, std::vector<std::string>{dir});

  r = http.Post("/upload/drive/v3/files?uploadType=multipart", Multipart("b", "{\"name\":", "text/plain", "x"),
                "multipart/related; boundary=b");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  // The cut metadata is 8 bytes long. The JSON parser counts from 1 and stops at the end, one past
  // the last byte, which gives 9.
  EXPECT_EQ(json::parse(r->body)["error"]["message"], "Invalid JSON payload received: parse error at byte 9.");
  r = http.Post("/upload/drive/v3/files?uploadType=multipart",
                Multipart("b", R"({"parents":["nosuch"]})", "text/plain", "x"), "multipart/related; boundary=b");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  // Refused requests count as well: one upload succeeded and two were turned away.
  EXPECT_EQ(drive.Count("upload.multipart"), 3);
}

// Walks one upload through its right and wrong steps in order. Each put depends on how many bytes
// the session holds after the ones before, so the lines cannot be reordered. The content is 2 *
// 262144 + 1000 = 525288 bytes: two full steps and a short last chunk.
TEST_F(FakeDriveTest, ResumableSessionsKeepTheirRules) {
  std::string content = RandomBytes(2 * kQuantum + 1000, 3);
  int64_t total = static_cast<int64_t>(content.size());
  // Starts a session and gives the path of its address, which arrives in the Location header.
  auto open = [&] {
    auto r = http.Post("/upload/drive/v3/files?uploadType=resumable&fields=id,name,size,md5Checksum",
                       httplib::Headers{{"X-Upload-Content-Type", "image/png"},
                                        {"X-Upload-Content-Length", std::to_string(total)}},
                       R"({"name":"up.png"})", "application/json; charset=UTF-8");
    EXPECT_TRUE(r && r->status == 200);
    std::string loc = r ? r->get_header_value("Location") : "";
    EXPECT_TRUE(loc.starts_with(drive.URL())) << loc;
    // The smaller of the two lengths keeps substr within the string: after a failed request loc is
    // empty, and the test then reports a failure instead of throwing.
    return loc.substr(std::min(loc.size(), drive.URL().size()));
  };
  auto put = [&](const std::string& session, int64_t first, int64_t len, const std::string& total_text) {
    std::string range = len == 0 ? "bytes */" + total_text
                                 : strfmt::Sprintf("bytes %d-%d/%s", first, first + len - 1, total_text);
    auto r = http.Put(session, httplib::Headers{{"Content-Range", range}},
                      content.substr(static_cast<std::size_t>(first), static_cast<std::size_t>(len)), "image/png");
    return r ? std::make_pair(r->status, r->get_header_value("Range")) : std::make_pair(0, std::string());
  };
  std::string t = std::to_string(total);
  std::string s = open();
  using P = std::pair<int, std::string>;
  EXPECT_EQ(put(s, 0, 0, "*"), (P{308, ""}));                       // nothing held: no Range
  EXPECT_EQ(put(s, kQuantum, kQuantum, t).first, 400);              // past what is held
  EXPECT_EQ(put(s, 0, 1000, t).first, 400);                         // not a 256 KiB multiple
  EXPECT_EQ(put(s, 0, kQuantum, "*"), (P{308, "bytes=0-262143"}));
  EXPECT_EQ(put(s, 0, kQuantum, t), (P{308, "bytes=0-262143"}));    // held bytes again
  EXPECT_EQ(put(s, kQuantum, kQuantum, "999999999").first, 400);    // a changed total
  // The chunk is the complete rest of the file, but the answer still ends at 262143. The client
  // has to go by that Range and send again from kQuantum, which the next put does.
  drive.AddFault({.route = "upload.chunk", .kind = FaultKind::kPartialChunk});
  EXPECT_EQ(put(s, kQuantum, kQuantum + 1000, t), (P{308, "bytes=0-262143"}));  // half taken
  EXPECT_EQ(put(s, kQuantum, kQuantum, t), (P{308, "bytes=0-524287"}));
  // Now the session holds everything up to byte 525287 and still answers 308. A client cannot take
  // a full Range as the finish; it must ask or send again until it gets a 200.
  drive.AddFault({.route = "upload.chunk", .kind = FaultKind::kLastChunk308});
  EXPECT_EQ(put(s, 2 * kQuantum, 1000, t), (P{308, strfmt::Sprintf("bytes=0-%d", total - 1)}));
  // The last chunk, sent again, brings the file's record. 524288 is 2 * kQuantum, where that chunk
  // starts.
  auto done = http.Put(s, httplib::Headers{{"Content-Range", strfmt::Sprintf("bytes 524288-%d/%d", total - 1, total)}},
                       content.substr(2 * kQuantum), "image/png");
  ASSERT_TRUE(done);
  ASSERT_EQ(done->status, 200) << done->body;
  json rec = json::parse(done->body);
  EXPECT_EQ(rec["name"], "up.png");
  EXPECT_EQ(rec["size"], t);
  EXPECT_EQ(rec["md5Checksum"], Sum(EVP_md5(), content));
  // Repeating the final chunk after the finish gives the same answer, so a client whose 200 was
  // lost can retry without making a second file.
  auto again = http.Put(s, httplib::Headers{{"Content-Range", strfmt::Sprintf("bytes 524288-%d/%d", total - 1, total)}},
                        content.substr(2 * kQuantum), "image/png");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(again->body, done->body);
  EXPECT_TRUE(drive.Item(rec["id"].get<std::string>())->content == content);
  EXPECT_EQ(drive.Item(rec["id"].get<std::string>())->mime_type, "image/png");

  // An unknown session gives 404, unlike the 400 for a wrong chunk: the client has to start a new
  // upload.
  EXPECT_EQ(put("/upload/drive/v3/files?uploadType=resumable&upload_id=nosuch", 0, kQuantum, t).first, 404);

  // A replacement by PATCH, of unknown length, ending with an empty chunk.
  std::string id = rec["id"];
  auto r = http.Patch("/upload/drive/v3/files/" + id + "?uploadType=resumable&fields=size",
                      httplib::Headers{{"X-Upload-Content-Type", "image/png"}}, "{}", "application/json");
  ASSERT_TRUE(r && r->status == 200);
  // No length was announced when this session was opened, so the server learns the total only from
  // a later Content-Range.
  std::string s2 = r->get_header_value("Location").substr(drive.URL().size());
  // The put lambda holds content by reference, so from here on it sends from the shortened text.
  // The full chunk below gets a 308 although it is all there is, because its total is still "*".
  content = content.substr(0, kQuantum);
  EXPECT_EQ(put(s2, 0, kQuantum, "*"), (P{308, "bytes=0-262143"}));
  // This empty request names the total, 262144. It equals what the session holds, so the upload is
  // complete and the file's content is replaced.
  auto fin = http.Put(s2, httplib::Headers{{"Content-Range", strfmt::Sprintf("bytes */%d", kQuantum)}}, "",
                      "image/png");
  ASSERT_TRUE(fin);
  EXPECT_EQ(fin->status, 200);
  EXPECT_EQ(json::parse(fin->body)["size"], std::to_string(kQuantum));
  EXPECT_TRUE(drive.Item(id)->content == content);
}

// One tree is changed step by step: f leaves a/sub for b first, and that is why it later survives
// both the trashing and the deletion of a.
TEST_F(FakeDriveTest, UpdatesMovesTrashAndDeletes) {
  std::string a = drive.AddFolder("root", "a");
  std::string b = drive.AddFolder("root", "b");
  std::string sub = drive.AddFolder(a, "sub");
  std::string f = drive.AddFile(sub, "f", "x");
  auto patch = [&](const std::string& id, const std::string& query, const std::string& body) {
    auto r = http.Patch("/drive/v3/files/" + id + query, body, "application/json");
    return r ? std::make_pair(r->status, json::parse(r->body, nullptr, false)) : std::make_pair(0, json());
  };
  // Parents are changed by the query parameters, names and other metadata by the body, and both
  // take effect in one request.
  auto [st, j] = patch(f, "?addParents=" + b + "&removeParents=" + sub + "&fields=parents,name,modifiedTime,description",
                       R"({"name":"g","modifiedTime":"2001-02-03T04:05:06.789Z","description":"d"})");
  ASSERT_EQ(st, 200) << j.dump();
  EXPECT_EQ(j, json::parse(strfmt::Sprintf(
                   R"({"name":"g","parents":["%s"],"modifiedTime":"2001-02-03T04:05:06.789Z","description":"d"})", b)));
  // Parents given in the body of an update are refused with 403; only addParents and removeParents
  // may move an item.
  EXPECT_EQ(patch(f, "", R"({"parents":["x"]})").first, 403);

  std::string g = drive.AddFile(sub, "g", "y");
  EXPECT_EQ(patch(a, "", R"({"trashed":true})").first, 200);
  // Trashing a folder reaches everything below it, here through sub down to g, but only a itself
  // counts as explicitly trashed. That difference lets g come back when a is restored.
  EXPECT_TRUE(drive.Item(g)->trashed);
  EXPECT_FALSE(drive.Item(g)->explicitly_trashed);
  EXPECT_EQ(Names("trashed=true"), (std::vector<std::string>{"a", "g", "sub"}));
  EXPECT_EQ(patch(a, "", R"({"trashed":false})").first, 200);
  EXPECT_FALSE(drive.Item(g)->trashed);

  auto r = http.Post("/drive/v3/files?fields=id,shortcutDetails",
                     strfmt::Sprintf(R"({"name":"sc","mimeType":"application/vnd.google-apps.shortcut",
                                         "shortcutDetails":{"targetId":"%s"}})",
                                     g),
                     "application/json");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  // The request gave only the target's id; the server filled in the type from the target. A target
  // that does not exist is refused with 404, as the next request shows.
  EXPECT_EQ(json::parse(r->body)["shortcutDetails"]["targetMimeType"], "application/octet-stream");
  r = http.Post("/drive/v3/files",
                R"({"name":"sc","mimeType":"application/vnd.google-apps.shortcut","shortcutDetails":{"targetId":"no"}})",
                "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);

  r = http.Delete("/drive/v3/files/" + a);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  // Deleting a removes its whole subtree at once, without passing through the trash.
  EXPECT_FALSE(drive.Item(sub));
  EXPECT_FALSE(drive.Item(g));
  EXPECT_TRUE(drive.Item(f));

  drive.AddFile(b, "old", "o", {.trashed = true});
  // The last path part "trash" empties the trash and is not taken as a file id. Afterwards b holds
  // one child, the moved f, and "old" is gone.
  r = http.Delete("/drive/v3/files/trash");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  EXPECT_EQ(drive.Children(b).size(), 1u);
}

// Usage includes the trash: 1000 + 24 = 1024, of which 24 is in the trash. The last upload of the
// test relies on these numbers.
TEST_F(FakeDriveTest, AboutReportsQuotaAndFormats) {
  drive.AddFile("root", "f", std::string(1000, 'x'));
  drive.AddFile("root", "t", std::string(24, 'x'), {.trashed = true});
  drive.SetQuotaLimit(2000);
  int status = 0;
  json j = GetJSON("/drive/v3/about", {{"fields", "storageQuota"}}, &status);
  ASSERT_EQ(status, 200);
  EXPECT_EQ(j, json::parse(R"({"storageQuota":{"limit":"2000","usage":"1024","usageInDrive":"1024","usageInDriveTrash":"24"}})"));
  // Unlike the file routes, about has no default selection and is refused without a fields
  // parameter.
  GetJSON("/drive/v3/about", {}, &status);
  EXPECT_EQ(status, 400);
  j = GetJSON("/drive/v3/about", {{"fields", "exportFormats,importFormats"}}, &status);
  for (const char* doc : {"document", "spreadsheet", "presentation", "drawing", "script"})
    EXPECT_TRUE(j["exportFormats"].contains(std::string("application/vnd.google-apps.") + doc)) << doc;
  EXPECT_FALSE(j["importFormats"].empty());
  // The given tables replace the built-in ones completely, so an empty import table is reported as
  // an empty object.
  drive.SetFormats({{"application/vnd.google-apps.document", {"application/pdf"}}}, {});
  j = GetJSON("/drive/v3/about", {{"fields", "exportFormats,importFormats"}}, &status);
  EXPECT_EQ(j, json::parse(R"({"importFormats":{},"exportFormats":{"application/vnd.google-apps.document":["application/pdf"]}})"));

  // 1000 more bytes would make 2024, above the limit of 2000, so the upload is refused.
  auto r = http.Post("/upload/drive/v3/files?uploadType=multipart",
                     Multipart("b", "{}", "text/plain", std::string(1000, 'y')), "multipart/related; boundary=b");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(Reason(json::parse(r->body)), "storageQuotaExceeded");
}

// Covers requests without a token, the refresh grant and the expiry of a token. Expiry follows the
// fake's own clock, so the test does not have to wait.
TEST_F(FakeDriveTest, TokensAreCheckedOnTheFakesClock) {
  httplib::Client anon(drive.URL());
  auto r = anon.Get("/drive/v3/files");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(Reason(json::parse(r->body)), "authError");

  drive.AddRefreshToken("r1");
  struct Case {
    std::string form;
    bool basic;
    int status;
    std::string error;
  };
  // The client's id and secret may come in the form or in a Basic header. A wrong secret gives 401
  // invalid_client, while an unknown refresh token gives 400 invalid_grant, so a caller can tell
  // bad credentials from a lost grant.
  const Case cases[] = {
      {"grant_type=refresh_token&refresh_token=r1&client_id=fake-client-id&client_secret=fake-client-secret", false,
       200, ""},
      {"grant_type=refresh_token&refresh_token=r1", true, 200, ""},
      {"grant_type=refresh_token&refresh_token=r1&client_id=fake-client-id&client_secret=wrong", false, 401,
       "invalid_client"},
      {"grant_type=refresh_token&refresh_token=unknown&client_id=fake-client-id&client_secret=fake-client-secret",
       false, 400, "invalid_grant"},
      {"grant_type=password&client_id=fake-client-id&client_secret=fake-client-secret", false, 400,
       "unsupported_grant_type"},
  };
  for (const auto& c : cases) {
    httplib::Headers h;
    if (c.basic)
      h.emplace("Authorization",
                "Basic " + base64::Encode(base64::StdEncoding, "fake-client-id:fake-client-secret"));
    auto t = anon.Post("/token", h, c.form, "application/x-www-form-urlencoded");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->status, c.status) << c.form;
    json j = json::parse(t->body);
    EXPECT_EQ(j.value("error", ""), c.error) << c.form;
    if (c.status != 200) continue;
    EXPECT_EQ(j["token_type"], "Bearer");
    EXPECT_EQ(j["expires_in"], 3599);
    // A new client carries only the token just issued, so the 200 proves that this token is
    // accepted.
    httplib::Client with(drive.URL());
    with.set_bearer_token_auth(j["access_token"].get<std::string>());
    auto ok = with.Get("/drive/v3/files");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
  }
  // One request per case, refused ones included.
  EXPECT_EQ(drive.Count("token"), 5);

  std::string short_lived = drive.IssueAccessToken(time::Minute);
  httplib::Client c(drive.URL());
  c.set_bearer_token_auth(short_lived);
  EXPECT_EQ(c.Get("/drive/v3/files")->status, 200);
  // The token lives one minute, so moving the clock by two makes it expire between two otherwise
  // equal requests.
  drive.AdvanceClock(2 * time::Minute);
  EXPECT_EQ(c.Get("/drive/v3/files")->status, 401);
}

// JWT parts are base64 in the URL alphabet without padding; the standard alphabet would bring +
// and /, which have meanings of their own in a form.
std::string B64(std::string_view s) { return base64::Encode(base64::RawURLEncoding, s); }

// An RS256 assertion signed with the PEM private key.
std::string SignJWT(const json& claims, const std::string& private_pem) {
  std::string unsigned_part = B64(R"({"alg":"RS256","typ":"JWT"})") + "." + B64(claims.dump());
  // The BIO reads straight from the string's memory, so private_pem must stay alive until the key
  // has been read.
  BIO* bio = BIO_new_mem_buf(private_pem.data(), static_cast<int>(private_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::size_t n = 0;
  EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key);
  // The first call has no output buffer and only gives the size needed. The second one signs and
  // sets n to the length really written, to which the string is then cut.
  EVP_DigestSign(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(unsigned_part.data()), unsigned_part.size());
  std::string sig(n, '\0');
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &n,
                 reinterpret_cast<const unsigned char*>(unsigned_part.data()), unsigned_part.size());
  sig.resize(n);
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return unsigned_part + "." + B64(sig);
}

// Only the public half of the first key is registered, so an assertion signed with the second is
// well formed but does not verify.
TEST_F(FakeDriveTest, JWTGrantChecksSignatureAndClaims) {
  auto key = FakeDrive::MakeTestKeyPair();
  auto other = FakeDrive::MakeTestKeyPair();
  ASSERT_FALSE(key.private_pem.empty());
  drive.SetServiceAccount("sa@project.iam.example.com", key.public_pem);
  // The claims are built on the fake's clock, which the server also checks them against; the
  // host's clock could differ from it.
  int64_t now = drive.Clock().Now().UnixSeconds();
  json good = {{"iss", "sa@project.iam.example.com"},
               {"scope", "https://www.googleapis.com/auth/drive"},
               {"aud", drive.TokenURL()},
               {"iat", now},
               {"exp", now + 3600},
               {"sub", "user@example.com"}};
  // Copies the good claims and changes one, so each refused case has exactly one reason to fail.
  auto with = [&](const char* k, json v) {
    json c = good;
    c[k] = v;
    return c;
  };
  struct Case {
    std::string name;
    json claims;
    const std::string* pem;
    int status;
  };
  // An unknown issuer gives 401, the other refusals 400. An expiry one second in the past is too
  // old, and one two hours ahead is too far, against the one hour of the good claims.
  const Case cases[] = {
      {"good", good, &key.private_pem, 200},
      {"other key", good, &other.private_pem, 400},
      {"other issuer", with("iss", "x@example.com"), &key.private_pem, 401},
      {"other audience", with("aud", "https://elsewhere/token"), &key.private_pem, 400},
      {"expired", with("exp", now - 1), &key.private_pem, 400},
      {"too long", with("exp", now + 7200), &key.private_pem, 400},
      {"no scope", with("scope", ""), &key.private_pem, 400},
  };
  httplib::Client anon(drive.URL());
  for (const auto& c : cases) {
    // The grant type holds colons and is therefore percent-encoded. The assertion can go in as it
    // is, since it consists of URL-safe base64 and dots.
    std::string form = "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=" +
                       SignJWT(c.claims, *c.pem);
    auto r = anon.Post("/token", form, "application/x-www-form-urlencoded");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.name << ": " << r->body;
    if (c.status == 200) {
      EXPECT_FALSE(json::parse(r->body)["access_token"].get<std::string>().empty());
    }
  }
  // Only the accepted assertion leaves its subject behind, although all seven were sent.
  EXPECT_EQ(drive.JWTSubjects(), std::vector<std::string>{"user@example.com"});
}

TEST_F(FakeDriveTest, FaultRulesCountAndAct) {
  // 503 on the second and third listing only.
  drive.AddFault({.method = "GET", .path = "/drive/v3/files", .after = 1, .times = 2, .status = 503});
  std::vector<int> statuses;
  for (int i = 0; i < 4; ++i) {
    auto r = http.Get("/drive/v3/files");
    statuses.push_back(r ? r->status : 0);
  }
  EXPECT_EQ(statuses, (std::vector<int>{200, 503, 503, 200}));
  // Requests answered by a fault are counted like served ones, so tests can count a client's
  // retries.
  EXPECT_EQ(drive.Count("files.list"), 4);

  struct Case {
    FaultRule rule;
    int status;
    std::string reason, message;
  };
  // A status alone brings its usual reason and message: 403 and 429 both become rateLimitExceeded.
  // With no_items the error has no list of reasons, so Reason gives "".
  const Case cases[] = {
      {{.route = "files.list", .status = 403, .reason = "userRateLimitExceeded", .message = "User rate limit exceeded."},
       403, "userRateLimitExceeded", "User rate limit exceeded."},
      {{.route = "files.list", .status = 403}, 403, "rateLimitExceeded", "Rate Limit Exceeded"},
      {{.route = "files.list", .status = 429}, 429, "rateLimitExceeded", "Rate Limit Exceeded"},
      {{.route = "files.list", .status = 500}, 500, "internalError", "Internal Error"},
      {{.route = "files.list", .status = 400, .no_items = true}, 400, "", "Bad Request"},
      {{.route = "files.list", .status = 403, .reason = "downloadQuotaExceeded", .message = "quota"}, 403,
       "downloadQuotaExceeded", "quota"},
  };
  for (const auto& c : cases) {
    // Each rule is used up by the one request that follows; one left over would answer in place of
    // the next case.
    drive.AddFault(c.rule);
    auto r = http.Get("/drive/v3/files");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    json j = json::parse(r->body);
    EXPECT_EQ(Reason(j), c.reason);
    EXPECT_EQ(j["error"]["message"], c.message);
    EXPECT_EQ(j["error"].contains("errors"), !c.reason.empty());
  }

  drive.AddFault({.route = "files.list", .kind = FaultKind::kDrop});
  // The connection ends without an answer, which the client shows as a failed result and not as a
  // status. The request after it is served again.
  EXPECT_FALSE(http.Get("/drive/v3/files"));
  EXPECT_EQ(http.Get("/drive/v3/files")->status, 200);

  drive.AddFault({.route = "files.list", .kind = FaultKind::kIncompleteSearch});
  EXPECT_EQ(json::parse(http.Get("/drive/v3/files?fields=incompleteSearch")->body)["incompleteSearch"], true);

  drive.AddFault({.route = "about.get", .kind = FaultKind::kNotJSON});
  auto r = http.Get("/drive/v3/about?fields=kind");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // The status is 200 but the body does not parse, so a client that looks only at the status would
  // be misled.
  EXPECT_TRUE(json::parse(r->body, nullptr, false).is_discarded());

  // The work done, then the answer lost: the folder exists.
  drive.AddFault({.route = "files.create", .kind = FaultKind::kLoseAnswer});
  EXPECT_FALSE(http.Post("/drive/v3/files", R"({"name":"made","mimeType":"application/vnd.google-apps.folder"})",
                         "application/json"));
  EXPECT_TRUE(drive.Find("made"));
  drive.AddFault({.route = "files.create", .kind = FaultKind::kLoseAnswerStatus});
  // As with the lost answer above, the work is done before the error, but this time a 503 arrives.
  // A client that blindly repeats the create would ask for a second folder.
  r = http.Post("/drive/v3/files", R"({"name":"made2","mimeType":"application/vnd.google-apps.folder"})",
                "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_TRUE(drive.Find("made2"));

  // A body cut after a megabyte: the upload never arrives.
  drive.AddFault({.route = "upload.multipart", .kind = FaultKind::kDropAfterBytes, .bytes = 1 << 20});
  EXPECT_FALSE(http.Post("/upload/drive/v3/files?uploadType=multipart",
                         Multipart("b", R"({"name":"cut"})", "text/plain", std::string(4 << 20, 'c')),
                         "multipart/related; boundary=b"));
  EXPECT_FALSE(drive.Find("cut"));
  auto log = drive.Log();
  EXPECT_EQ(log.back().route, "upload.multipart");
  // Status 0 in the log marks a request that got no answer. The logged length covers what was read
  // before the cut, at least 1 MiB of the more than 4 MiB sent.
  EXPECT_EQ(log.back().status, 0);
  EXPECT_GE(log.back().body_length, 1 << 20);
}

TEST_F(FakeDriveTest, StallsHoldUntilReleased) {
  drive.AddFault({.route = "files.list", .kind = FaultKind::kStall});
  // The stalled request blocks its caller, so it runs in a thread with its own client, leaving
  // this thread free to release it.
  std::thread t([&] {
    httplib::Client c(drive.URL());
    c.set_bearer_token_auth(token);
    auto r = c.Get("/drive/v3/files");
    EXPECT_TRUE(r && r->status == 503);
  });
  while (drive.Count("files.list") == 0) std::this_thread::yield();
  // The loop above waits until the request has been counted. Releasing without that wait could
  // come before the request had reached the server. A released request ends with 503 and not with
  // a listing.
  drive.ReleaseStalls();
  t.join();
}

TEST_F(FakeDriveTest, RandomFaultsFollowTheSeed) {
  auto run = [&] {
    // Setting the seed again starts the same sequence over, so both runs must see the same 40
    // outcomes in the same order.
    drive.SetRandomFaults(42, 0.5);
    std::vector<int> out;
    for (int i = 0; i < 40; ++i) {
      auto r = http.Get("/drive/v3/files");
      out.push_back(r ? r->status : 0);
    }
    drive.SetRandomFaults(0, 0);
    return out;
  };
  auto first = run();
  EXPECT_EQ(run(), first);
  std::set<int> kinds(first.begin(), first.end());
  // 0 stands for a connection that gave no answer. The set depends on the seed, the rate and the
  // number of requests, so changing one of them may leave a kind out.
  EXPECT_EQ(kinds, (std::set<int>{0, 200, 403, 429, 500, 503}));
}

// Rules are read from a list or from a single object. Errors tell the kind of mistake or its
// position but do not repeat the text given.
TEST_F(FakeDriveTest, ParseFaultRulesSaysWhereWithoutQuoting) {
  auto p = ParseFaultRules(R"([{"route":"files.list","kind":"partial_chunk","after":2,"times":-1}])");
  ASSERT_TRUE(p.error.empty()) << p.error;
  ASSERT_EQ(p.rules.size(), 1u);
  EXPECT_EQ(p.rules[0].kind, FaultKind::kPartialChunk);
  EXPECT_EQ(p.rules[0].after, 2);
  EXPECT_EQ(p.rules[0].times, -1);
  p = ParseFaultRules(R"({"route":"upload.chunk","kind":"short_range","bytes":262144})");
  ASSERT_TRUE(p.error.empty()) << p.error;
  ASSERT_EQ(p.rules.size(), 1u);
  EXPECT_EQ(p.rules[0].kind, FaultKind::kShortRange);
  EXPECT_EQ(p.rules[0].bytes, 262144);
  p = ParseFaultRules(R"({"route":"upload.chunk","kind":"early_finish"})");
  ASSERT_EQ(p.rules.size(), 1u) << p.error;
  EXPECT_EQ(p.rules[0].kind, FaultKind::kEarlyFinish);
  p = ParseFaultRules(R"({"kind":"secret-word"})");
  EXPECT_EQ(p.error, "unknown fault kind");
  p = ParseFaultRules(R"({"kind": secret})");
  // The JSON parser counts bytes from 1: in this text the unquoted word starts at byte 10. The
  // query parser's offsets above count from 0.
  EXPECT_EQ(p.error, "Invalid JSON payload received: parse error at byte 10.");
}

TEST_F(FakeDriveTest, ChangesAndPermissions) {
  int status = 0;
  // The start token is taken before the files are made, so their changes lie after it and all of
  // them are reported.
  std::string start = GetJSON("/drive/v3/changes/startPageToken", {{"fields", "startPageToken"}}, &status)["startPageToken"];
  ASSERT_EQ(status, 200);
  std::string a = drive.AddFile("root", "a", "x");
  std::string b = drive.AddFile("root", "b", "y");
  http.Delete("/drive/v3/files/" + b);
  // Two creations and one deletion make three changes, so a page of 2 leaves one for the next
  // request. Changes show the item as it is now and not as it was then, hence b is already marked
  // removed at its creation.
  json j = GetJSON("/drive/v3/changes", {{"pageToken", start}, {"pageSize", "2"}, {"fields", "*"}}, &status);
  ASSERT_EQ(status, 200) << j.dump();
  ASSERT_EQ(j["changes"].size(), 2u);
  EXPECT_EQ(j["changes"][0]["fileId"], a);
  EXPECT_EQ(j["changes"][0]["file"]["name"], "a");
  EXPECT_EQ(j["changes"][1]["fileId"], b);
  EXPECT_EQ(j["changes"][1]["removed"], true);  // gone by now
  j = GetJSON("/drive/v3/changes", {{"pageToken", j["nextPageToken"]}, {"fields", "newStartPageToken,changes(fileId,removed)"}},
              &status);
  EXPECT_EQ(j["changes"], json::parse(strfmt::Sprintf(R"([{"fileId":"%s","removed":true}])", b)));
  // The token that ends one round starts the next: nothing has happened since, so the list is
  // empty.
  EXPECT_EQ(GetJSON("/drive/v3/changes", {{"pageToken", j["newStartPageToken"]}}, &status)["changes"].size(), 0u);
  GetJSON("/drive/v3/changes", {}, &status);
  EXPECT_EQ(status, 400);

  // Spaces, and restrictToMyDrive leaving out the application data folder,
  // shared drives and what others shared.
  std::string from = GetJSON("/drive/v3/changes/startPageToken", {{"fields", "startPageToken"}}, &status)["startPageToken"];
  std::string mine = drive.AddFile("root", "mine", "m");
  std::string app = drive.AddFile(drive.AppDataID(), "app", "p");
  std::string theirs = drive.AddFile("root", "theirs", "t", {.owner = "other@example.com"});
  std::string team = drive.AddFile(drive.AddSharedDrive("Team"), "team", "d");
  // Each call reads from the same point in the change list, so the results differ only by the
  // parameters. It also sets the outer status, which the refused call further down relies on.
  auto ids = [&](httplib::Params params) {
    params.emplace("pageToken", from);
    params.emplace("fields", "changes(fileId)");
    std::vector<std::string> out;
    json page = GetJSON("/drive/v3/changes", params, &status);
    for (const auto& c : page["changes"]) out.push_back(c["fileId"]);
    return out;
  };
  // The default is the drive space without shared drives. The file of the other owner is included
  // because it lies in My Drive's root.
  EXPECT_EQ(ids({}), (std::vector<std::string>{mine, theirs}));
  EXPECT_EQ(ids({{"spaces", "appDataFolder"}}), std::vector<std::string>{app});
  EXPECT_EQ(ids({{"supportsAllDrives", "true"}, {"includeItemsFromAllDrives", "true"}}),
            (std::vector<std::string>{mine, theirs, team}));
  // restrictToMyDrive wins over the wider parameters: the flags and the extra space would let in
  // app and team, yet only the account's own file remains.
  EXPECT_EQ(ids({{"supportsAllDrives", "true"}, {"includeItemsFromAllDrives", "true"}, {"restrictToMyDrive", "true"},
                 {"spaces", "drive,appDataFolder"}}),
            std::vector<std::string>{mine});
  // One unknown name in the list of spaces refuses the whole request; only the status matters
  // here.
  ids({{"spaces", "photos,nowhere"}});
  EXPECT_EQ(status, 400);

  auto r = http.Post("/drive/v3/files/" + a + "/permissions?fields=id,role,type", R"({"role":"reader","type":"anyone"})",
                     "application/json");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(json::parse(r->body), json::parse(R"({"id":"anyoneWithLink","type":"anyone","role":"reader"})"));
  r = http.Post("/drive/v3/files/" + a + "/permissions", R"({"role":"boss","type":"anyone"})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  j = GetJSON("/drive/v3/files/" + a + "/permissions", {{"fields", "permissions(id,role)"}}, &status);
  // The owner's own permission and the new link permission make two.
  EXPECT_EQ(j["permissions"].size(), 2u);
  EXPECT_EQ(GetJSON("/drive/v3/files/" + a, {{"fields", "shared,permissionIds"}}, &status)["shared"], true);
  GetJSON("/drive/v3/files/" + a + "/permissions/anyoneWithLink", {}, &status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(http.Delete("/drive/v3/files/" + a + "/permissions/anyoneWithLink")->status, 204);
  // The owner's permission cannot be removed and gives 403, while the link permission went with a
  // 204 and is not found afterwards.
  EXPECT_EQ(http.Delete("/drive/v3/files/" + a + "/permissions/perm-me")->status, 403);
  GetJSON("/drive/v3/files/" + a + "/permissions/anyoneWithLink", {}, &status);
  EXPECT_EQ(status, 404);
}

// Drives the fake through its /_fake/ routes, as a program without access to the object would, and
// checks the effect on the object. The client c carries no token, and these routes do not ask for
// one.
TEST_F(FakeDriveTest, ControlRoutesSeedSteerAndReset) {
  httplib::Client c(drive.URL());
  auto seed = c.Post("/_fake/seed",
                     R"({"items":[{"type":"file","path":"x/y/z.bin","size":1000},
                                  {"type":"document","path":"x/deck","kind":"presentation"},
                                  {"type":"dangling","path":"x/lost"}],
                         "drives":[{"name":"T"}]})",
                     "application/json");
  ASSERT_TRUE(seed);
  ASSERT_EQ(seed->status, 200) << seed->body;
  json ids = json::parse(seed->body);
  EXPECT_EQ(ids["ids"].size(), 3u);
  EXPECT_EQ(ids["drives"].size(), 1u);
  auto z = drive.Find("x/y/z.bin");
  ASSERT_TRUE(z);
  EXPECT_EQ(z->size, 1000);
  // The ids come back in the order of the seed's items. The folders x and x/y are made on the way
  // and are not among the three.
  EXPECT_EQ(z->id, ids["ids"][0]);
  EXPECT_EQ(drive.Find("x/deck")->mime_type, "application/vnd.google-apps.presentation");
  // A dangling item is a shortcut whose target id belongs to no item.
  EXPECT_FALSE(drive.Item(drive.Find("x/lost")->target_id));

  auto bad = c.Post("/_fake/seed", R"({"items":[{"type":"bogus"}]})", "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  // Seed items are counted from 1 in messages. In the malformed seed below, the unquoted word
  // starts at byte 36, also counted from 1, and it is not repeated in the message.
  EXPECT_EQ(json::parse(bad->body)["error"]["message"], "seed item 1: unknown type");
  bad = c.Post("/_fake/seed", R"({"items":[{"type":"file","content":secret}]})", "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(json::parse(bad->body)["error"]["message"], "Invalid JSON payload received: parse error at byte 36.");

  auto f = c.Post("/_fake/faults", R"([{"route":"files.list","status":429}])", "application/json");
  ASSERT_TRUE(f && f->status == 200);
  EXPECT_EQ(http.Get("/drive/v3/files")->status, 429);
  EXPECT_EQ(http.Get("/drive/v3/files")->status, 200);
  json counts = json::parse(c.Get("/_fake/counts")->body);
  // Only the two listings are counted: the seeds, the faults and this request itself leave no
  // trace in the counts, nor in the log below.
  EXPECT_EQ(counts, json::parse(R"({"files.list":2})"));
  json log = json::parse(c.Get("/_fake/log")->body);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["route"], "files.list");
  EXPECT_EQ(log[0]["status"], 429);
  // The same as text: calls per route, the log's lines, the tree by paths
  // (an item of two parents under both, a trashed one marked).
  EXPECT_EQ(c.Get("/_fake/calls")->body, "files.list 2\n");
  const std::string text_log = c.Get("/_fake/log?format=text")->body;
  auto lines = strfmt::Split(text_log, "\n");
  // Two requests give two lines; the third entry is the empty rest after the last line break.
  ASSERT_EQ(lines.size(), 3u);
  // Only the end of the line is compared, so whatever precedes the method does not matter.
  EXPECT_TRUE(lines[0].ends_with(" GET files.list 429 /drive/v3/files")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" GET files.list 200 /drive/v3/files")) << lines[1];
  drive.AddFile(drive.Find("x")->id, "old.bin", "abc", {.trashed = true, .more_parents = {drive.Find("x/y")->id}});
  EXPECT_EQ(c.Get("/_fake/tree")->body,
            "x/\nx/deck 0\nx/lost 0\nx/old.bin 3 (trashed)\nx/y/\nx/y/old.bin 3 (trashed)\nx/y/z.bin 1000\n");
  EXPECT_EQ(drive.Tree().size(), 7u);

  // Two hours outlast the fixture's token, so its client is refused from here on.
  auto clock = c.Post("/_fake/clock", R"({"advance":"2h"})", "application/json");
  ASSERT_TRUE(clock && clock->status == 200);
  EXPECT_EQ(http.Get("/drive/v3/files")->status, 401);

  EXPECT_EQ(c.Post("/_fake/reset", "", "application/json")->status, 200);
  // A reset empties the store down to the two built-in roots and clears the log too.
  EXPECT_EQ(drive.Items().size(), 2u);  // My Drive and appDataFolder
  EXPECT_TRUE(drive.Log().empty());
}

// In this mode the server keeps no file bytes, so large uploads cost little memory. Size and
// checksums must still be those of the content sent. It needs its own options and therefore builds
// its own FakeDrive instead of using the fixture.
TEST(FakeDriveModesTest, SizesOnlyKeepsSizesAndSums) {
  FakeDrive drive({.sizes_only = true});
  httplib::Client http(drive.URL());
  http.set_bearer_token_auth(drive.IssueAccessToken());
  // 262149 bytes: one full step and a last chunk of 5, bytes 262144 to 262148. The checksums have
  // to span both requests.
  std::string content = RandomBytes(kQuantum + 5, 9);
  auto r = http.Post("/upload/drive/v3/files?uploadType=resumable", R"({"name":"big"})", "application/json");
  ASSERT_TRUE(r && r->status == 200);
  std::string session = r->get_header_value("Location").substr(drive.URL().size());
  std::string total = std::to_string(content.size());
  r = http.Put(session, httplib::Headers{{"Content-Range", "bytes 0-262143/" + total}}, content.substr(0, kQuantum),
               "application/octet-stream");
  ASSERT_TRUE(r && r->status == 308);
  r = http.Put(session, httplib::Headers{{"Content-Range", "bytes 262144-262148/" + total}}, content.substr(kQuantum),
               "application/octet-stream");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  auto item = drive.Find("big");
  ASSERT_TRUE(item);
  EXPECT_EQ(item->size, static_cast<int64_t>(content.size()));
  EXPECT_EQ(item->md5, Sum(EVP_md5(), content));
  EXPECT_EQ(item->sha256, Sum(EVP_sha256(), content));
  EXPECT_TRUE(item->content.empty());
  auto down = http.Get("/drive/v3/files/" + item->id + "?alt=media");
  ASSERT_TRUE(down);
  // A download has the right length but consists of zero bytes, so tests in this mode can compare
  // sizes, not content.
  EXPECT_TRUE(down->body == std::string(content.size(), '\0'));
}

// ---- the program ----

#ifdef FERROW_FAKEDRIVE_PROGRAM
using fakedriveprogram::ExpectCleanEnd;
using fakedriveprogram::Program;
using fakedriveprogram::StartProgram;

// Closing the child's standard input is enough to end the program, with no signal and no request.
// The answered request beforehand shows that it was running until then.
TEST(FakeDriveProgramTest, EndsWhenStandardInputCloses) {
  Program p = StartProgram(true);
  ASSERT_TRUE(p.Serving()) << p.url;
  httplib::Client c(p.url);
  EXPECT_EQ(c.Get("/_fake/counts")->status, 200);
  p.child->CloseStdin();
  ExpectCleanEnd(p);
}
#endif

}  // namespace
}  // namespace ferrow::testing
