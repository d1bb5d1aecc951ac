// The remote, its request builders, its retry rule and the configuration
// wizard against the fake Graph service.
#include <gtest/gtest.h>

#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "backend/onedrive/onedrive.h"
#include "backend/onedrive/quickxorhash/quickxorhash.h"
#include "base/platform/files.h"
#include "base/platform/memory.h"
#include "base/process/process.h"
#include "base/strfmt/format.h"
#include "fs/configmap.h"
#include "fs/fserrors/fserrors.h"
#include "fs/newfs.h"
#include "fs/object/object.h"
#include "backend/onedrive/fake_remote_test.h"
#include "testing/fake_graph.h"
#include "testing/log_capture.h"

namespace ferrow::backend::onedrive {
namespace {

using Simple = fs::config::configmap::Simple;

// Joins the captured lines with a newline after each, so that one substring search covers the
// whole capture and a failed check can print it in full.
std::string Text(const testing::LogCapture& logs) {
  std::string out;
  for (const auto& l : logs.Lines()) out += l + "\n";
  return out;
}

// Adds remote construction to the shared fixture. Tests seed graph_, build a remote with Make,
// then judge it by what it returns and by the request targets the fake recorded.
class OneDriveFakeTest : public GraphRemoteTest {
 protected:
  // Calls newFs directly, so a test gets the constructor's error unchanged. The retry count of 10
  // goes into a configuration attached to a new context, and that context is kept in ctx_ for the
  // calls made after construction; a second Make replaces it. Without a clock the remote runs on
  // the system clock, so tests that provoke back-off pass a fake one.
  Result<std::shared_ptr<Fs>> Make(Simple settings, std::string_view root = "", time::Clock* clock = nullptr) {
    auto [ctx, ci] = fs::AddConfig(context::Background());
    ci->LowLevelRetries = 10;
    ctx_ = ctx;
    return newFs(ctx_, "od", root, Map(std::move(settings)), clock ? *clock : time::SystemClock());
  }
};

// The values sit on both sides of each limit. 320Ki is 327680 bytes, and 32 times that is
// 10485760, so one byte more is refused; 4194304 is exactly 4Mi and is still accepted. Zero is a
// multiple of 320Ki, so it has to be refused by the separate lower bound. An empty error field
// means that construction must succeed.
TEST_F(OneDriveFakeTest, SizeChecksAndMissingDrive) {
  struct Case {
    std::string key, value, error;
  } cases[] = {
      {"chunk_size", "10485760B", ""},
      {"chunk_size", "10485761B", "onedrive: chunk size: 10.000001Mi is not a multiple of 320Ki"},
      {"chunk_size", "0", "onedrive: chunk size: 0 is less than 1"},
      {"upload_cutoff", "4194304B", ""},
      {"upload_cutoff", "4194305B", "onedrive: upload cutoff: 4.000001Mi is greater than 4Mi"},
      {"upload_cutoff", "off", ""},
      {"drive_id", "", "unable to get drive_id and drive_type"},
      {"drive_type", "", "unable to get drive_id and drive_type"},
  };
  // Each case starts from fresh settings and overrides a single key, so a refusal can come only
  // from that key. Errors are compared by prefix, which leaves room for text after the part given
  // in the table.
  for (const auto& c : cases) {
    Simple s = Settings();
    s.Set(c.key, c.value);
    auto f = Make(std::move(s));
    if (c.error.empty()) {
      EXPECT_TRUE(f) << c.key << "=" << c.value << ": " << f.error().Message();
    } else {
      ASSERT_FALSE(f) << c.key << "=" << c.value;
      EXPECT_TRUE(f.error().Message().starts_with(c.error)) << f.error().Message();
    }
  }
}

TEST_F(OneDriveFakeTest, RootThatIsAFileOrMissing) {
  std::string a = graph_.AddFolder(Root(), "a");
  std::string b = graph_.AddFolder(a, "b");
  graph_.AddFile(b, "file.txt", "hello");

  // A root that names a file makes newFs fail, but the error carries a usable remote rooted at the
  // parent folder: "a/b/file.txt" gives a parent at "a/b" in which "file.txt" is found.
  auto f = Make(Settings(), "a/b/file.txt");
  ASSERT_FALSE(f);
  auto* pif = As<fs::PathIsFileError>(f.error());
  ASSERT_TRUE(pif) << f.error().Message();
  EXPECT_EQ(pif->Parent()->Root(), "a/b");
  EXPECT_EQ(pif->Parent()->String(), "OneDrive root 'a/b'");
  auto o = pif->Parent()->NewObject(ctx_, "file.txt");
  ASSERT_TRUE(o) << o.error().Message();
  EXPECT_EQ((*o)->Size(), 5);
  Result<std::string> h = (*o)->Hash(ctx_, QuickXorHashType());
  ASSERT_TRUE(h);
  // The hash is returned as hex text: QuickXorHash has 20 bytes, hence 40 characters.
  EXPECT_EQ(h->size(), 40u);

  // A root that does not exist is no error at construction. The absence shows up at the first
  // lookup, as ErrorObjectMissing.
  auto missing = Make(Settings(), "nothing/here");
  ASSERT_TRUE(missing) << missing.error().Message();
  EXPECT_EQ((*missing)->Root(), "nothing/here");
  auto none = (*missing)->NewObject(ctx_, "x");
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), fs::ErrorObjectMissing)) << none.error().Message();
}

TEST_F(OneDriveFakeTest, RootIdentifier) {
  // Clearing the log first leaves just the requests of the construction below. With root_folder_id
  // given, the remote has no need to ask the service for its root, so no target may end in
  // "/root".
  graph_.ClearLog();
  Simple s = Settings();
  s.Set("root_folder_id", Root());
  auto f = Make(std::move(s));
  ASSERT_TRUE(f) << f.error().Message();
  for (const auto& t : Targets()) EXPECT_FALSE(t.ends_with("/root")) << t;

  // This answer has status 200 but no id. Success alone is not enough for the constructor: it
  // needs the identifier to address anything, so it fails with its own message.
  graph_.AddFault({.method = "GET", .path = "/v1.0/drives/*/root", .times = -1, .status = 200,
                   .body = R"({"name":"root"})"});
  auto empty = Make(Settings());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "failed to get root: ID was empty");
  // The 200 rule is removed before the 403 rule for the same path goes in, so that the second
  // remote meets the refusal and reports the service's code and message behind the same prefix.
  graph_.ClearFaults();
  graph_.AddFault({.method = "GET", .path = "/v1.0/drives/*/root", .times = -1, .status = 403, .code = "accessDenied",
                   .message = "no"});
  auto denied = Make(Settings());
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().Message(), "failed to get root: accessDenied: no");
}

// A remote rooted by a bare folder identifier with an empty root path reads
// and writes its files in that folder, never in the drive root's files of
// the same name.
TEST_F(OneDriveFakeTest, RootFolderIdentifierAddressesItsOwnFolder) {
  std::string chosen = graph_.AddFolder(Root(), "chosen");
  graph_.AddFile(chosen, "x", "mine");
  graph_.AddFile(Root(), "x", "drive root's");
  Simple s = Settings();
  s.Set("root_folder_id", chosen);
  auto f = Make(std::move(s));
  ASSERT_TRUE(f) << f.error().Message();
  auto o = (*f)->NewObject(ctx_, "x");
  ASSERT_TRUE(o) << o.error().Message();
  // The size tells the two files named x apart: "mine" has 4 bytes, "drive root's" has 12.
  EXPECT_EQ((*o)->Size(), 4);
  // An upload and its removal stay in the chosen folder too.
  io::StringReader in("new");
  auto src = fs::object::NewStaticObjectInfo("y", time::Time::Unix(1700000000), 3, true);
  auto put = (*f)->Put(ctx_, in, src, {});
  ASSERT_TRUE(put) << put.error().Message();
  // A second remote without root_folder_id sees the whole drive, so it can tell where the upload
  // really landed: "chosen/y" must exist and a "y" in the drive root must not.
  auto plain = Make(Settings());
  ASSERT_TRUE(plain);
  EXPECT_TRUE((*plain)->NewObject(ctx_, "chosen/y"));
  EXPECT_FALSE((*plain)->NewObject(ctx_, "y"));
  // Remove returns an Error that is false on success, so ASSERT_FALSE here demands that the
  // removal worked. Afterwards x is gone from the chosen folder while the drive root's x remains.
  ASSERT_FALSE((*o)->Remove(ctx_));
  EXPECT_FALSE((*plain)->NewObject(ctx_, "chosen/x"));
  EXPECT_TRUE((*plain)->NewObject(ctx_, "x"));
  // The log is not cleared in this test, so the check spans the requests made so far by both
  // remotes.
  for (const auto& t : Targets()) EXPECT_EQ(t.find("/root:"), std::string::npos) << t;
}

TEST_F(OneDriveFakeTest, HashTypes) {
  struct Case {
    std::string value;
    fs::hash::Set want;
    bool fails = false;
  } cases[] = {{"auto", fs::hash::NewHashSet(QuickXorHashType())},
               {"", fs::hash::NewHashSet(QuickXorHashType())},
               {"none", fs::hash::Set()},
               {"sha1", fs::hash::NewHashSet(fs::hash::SHA1)},
               {"nosuchhash", fs::hash::Set(), true}};
  // An empty value acts like "auto", "none" leaves an empty set, and an unknown name makes the
  // construction fail instead of falling back to a default.
  for (const auto& c : cases) {
    Simple s = Settings();
    s.Set("hash_type", c.value);
    auto f = Make(std::move(s));
    if (c.fails) {
      EXPECT_FALSE(f) << c.value;
      continue;
    }
    ASSERT_TRUE(f) << c.value << ": " << f.error().Message();
    EXPECT_EQ((*f)->Hashes(), c.want) << c.value;
  }
  // Objects carry the hash of the kind in force, in lower case.
  std::string id = graph_.AddFile(Root(), "h.txt", "abc");
  Simple s = Settings();
  s.Set("hash_type", "sha1");
  auto f = Make(std::move(s));
  ASSERT_TRUE(f);
  auto o = (*f)->NewObject(ctx_, "h.txt");
  ASSERT_TRUE(o) << o.error().Message();
  // This is the published SHA-1 test value for the text "abc".
  EXPECT_EQ(*(*o)->Hash(ctx_, fs::hash::SHA1), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // Asking for a kind other than the configured one is an error, not an empty hash. An empty hash
  // with no error means something else: the kind is right but the item has no usable value, as in
  // ObjectsFromItems.
  EXPECT_FALSE((*o)->Hash(ctx_, QuickXorHashType()));
}

TEST_F(OneDriveFakeTest, FeaturesAndIdentity) {
  auto f = Make(Settings());
  ASSERT_TRUE(f);
  const fs::Features* ft = (*f)->Features();
  EXPECT_TRUE(ft->CaseInsensitive);
  EXPECT_TRUE(ft->CanHaveEmptyDirectories);
  EXPECT_FALSE(ft->WriteMimeType);
  EXPECT_FALSE(ft->UserMetadata);
  EXPECT_EQ((*f)->Precision(), time::Second);
  EXPECT_EQ((*f)->String(), "OneDrive root ''");
  // Shutdown is called twice on purpose: the second call must succeed as well, so callers need not
  // track whether it has already run.
  EXPECT_FALSE((*f)->Shutdown(ctx_));
  EXPECT_FALSE((*f)->Shutdown(ctx_));
}

// The China region has no change notification, and the tree is listed in
// one go only over the delta feed.
TEST_F(OneDriveFakeTest, RegionAndDeltaFeatures) {
  struct Case {
    const char* region;
    bool delta;
    bool changeNotify;
    bool listR;
  };
  // The four combinations show that the two features depend on different settings: ListR follows
  // delta in both regions, and ChangeNotify follows the region whatever delta says. The casts to
  // bool ask whether the feature is set at all.
  for (const Case& c : {Case{"global", false, true, false}, Case{"global", true, true, true},
                        Case{"cn", false, false, false}, Case{"cn", true, false, true}}) {
    Simple s = Settings();
    s.Set("region", c.region);
    if (c.delta) s.Set("delta", "true");
    auto f = Make(std::move(s));
    ASSERT_TRUE(f) << c.region << " " << f.error().Message();
    const fs::Features* ft = (*f)->Features();
    EXPECT_EQ(static_cast<bool>(ft->ChangeNotify), c.changeNotify) << c.region << " delta=" << c.delta;
    EXPECT_EQ(static_cast<bool>(ft->ListR), c.listR) << c.region << " delta=" << c.delta;
  }
}

// Objects are filled from items: a folder is not one, a hash that does not
// decode is left empty with an ERROR line, and times come from the file
// system info.
TEST_F(OneDriveFakeTest, ObjectsFromItems) {
  graph_.AddFolder(Root(), "dir");
  // The time has 891 milliseconds, and ModTime must return them unchanged, even though the remote
  // states a precision of one second.
  const time::Time when = time::Time::Date(2021, 3, 4, 5, 6, 7, 891'000'000);
  graph_.AddFile(Root(), "f.bin", "12345678", when);
  auto f = Make(Settings());
  ASSERT_TRUE(f) << f.error().Message();
  auto dir = (*f)->NewObject(ctx_, "dir");
  ASSERT_FALSE(dir);
  EXPECT_TRUE(Is(dir.error(), fs::ErrorPathIsDirectory)) << dir.error().Message();
  auto o = (*f)->NewObject(ctx_, "f.bin");
  ASSERT_TRUE(o) << o.error().Message();
  EXPECT_TRUE((*o)->ModTime(ctx_).Equal(when));
  EXPECT_EQ(std::dynamic_pointer_cast<Object>(*o)->MimeType(ctx_), "application/octet-stream");
  // The object's identifier joins drive and item with '#', the form that newOptsCall takes apart
  // again in RequestTargets.
  EXPECT_NE(std::dynamic_pointer_cast<Object>(*o)->ID().find('#'), std::string::npos);

  // The item is built by hand and no file "x" exists on the drive, so the object below can be
  // filled only from the item passed in. A broken hash must not cost the rest: the object is still
  // created and keeps its size of 3.
  api::Item item;
  item.ID = "X";
  item.Size = 3;
  item.File = api::FileFacet{};
  item.File->Hashes.QuickXorHash = "not base64!";
  testing::LogCapture logs;
  auto bad = (*f)->newObjectWithInfo(ctx_, "x", &item);
  ASSERT_TRUE(bad);
  EXPECT_EQ(*(*bad)->Hash(ctx_, QuickXorHashType()), "");
  EXPECT_TRUE(logs.Logged("Failed to decode QuickXorHash \"not base64!\"")) << Text(logs);
  EXPECT_EQ((*bad)->Size(), 3);
}

// The request builders, as the fake receives their targets.
TEST_F(OneDriveFakeTest, RequestTargets) {
  std::string business = graph_.AddDrive("business", "Docs");
  Simple s = Settings();
  s.Set("drive_id", business);
  s.Set("drive_type", "business");
  auto f = Make(std::move(s));
  ASSERT_TRUE(f) << f.error().Message();
  Fs& fs = **f;
  const std::string below = "/v1.0/drives/" + business;

  // By identifier, with and without a drive.
  rest::Opts withDrive = fs.newOptsCall("d1#X", "GET", "/children");
  EXPECT_EQ(withDrive.RootURL, graph_.URL("/v1.0/drives"));
  EXPECT_EQ(withDrive.Path, "/d1/items/X/children");
  rest::Opts bare = fs.newOptsCall("X", "GET", "/children");
  EXPECT_EQ(bare.RootURL, "");
  EXPECT_EQ(bare.Path, "/items/X/children");
  // Only the second part is the item; a third part after another '#' is not taken into it.
  EXPECT_EQ(fs.parseNormalizedID("d1#X#Y").itemID, "X");

  // The drive root, a cached directory of another drive, an unknown one.
  graph_.ClearLog();
  (void)fs.readMetaDataForPath(ctx_, "");
  // Seeding the cache stands in for a directory found on drive d1. The lookup results are thrown
  // away because only the targets matter here.
  fs.dirCache->Put("dir", "d1#F");
  (void)fs.readMetaDataForPath(ctx_, "dir/file");
  (void)fs.readMetaDataForPath(ctx_, "unknown/file");
  auto t = Targets();
  // A lookup may need more than one request, so the count is a lower bound and the last lookup is
  // checked through back() instead of a fixed index.
  ASSERT_GE(t.size(), 3u);
  EXPECT_EQ(t[0], below + "/root");
  EXPECT_EQ(t[1], "/v1.0/drives/d1/items/F:/file");
  EXPECT_EQ(t.back(), below + "/root:/unknown/file");

  // Names are path-escaped.
  graph_.ClearLog();
  (void)fs.readMetaDataForPath(ctx_, "a b/c#d%");
  // The slash separates folders and stays as it is, while the space, '#' and '%' inside names
  // become %20, %23 and %25. Left raw, '#' would start a fragment and cut the path short.
  EXPECT_EQ(Targets().back(), below + "/root:/a%20b/c%23d%25");
}

TEST_F(OneDriveFakeTest, RequestTargetsBelowARoot) {
  std::string r = graph_.AddFolder(Root(), "r");
  graph_.AddFile(r, "x", "data");
  std::string sub = graph_.AddFolder(r, "sub");
  graph_.AddFile(sub, "y", "data");
  Simple s = Settings();
  s.Set("drive_type", "business");
  auto f = Make(std::move(s), "r");
  ASSERT_TRUE(f) << f.error().Message();
  const std::string below = "/v1.0/drives/" + graph_.DefaultDriveID();
  // A drive-root path inside the remote's root is looked up below the
  // remote's root, never as a folder r inside it.
  graph_.ClearLog();
  // readMetaDataForPath takes paths from the drive root, not from the remote's root, so the file x
  // of a remote rooted at "r" is asked for as "r/x".
  auto got = (*f)->readMetaDataForPath(ctx_, "r/x");
  ASSERT_FALSE(got.err) << got.err.Message();
  EXPECT_EQ(got.info.Name, "x");
  EXPECT_EQ(Targets().back(), below + "/items/" + r + ":/x");
  for (const auto& t : Targets()) EXPECT_EQ(t.find("/r/r"), std::string::npos) << t;
  // A directory known by a bare identifier is addressed by path.
  (*f)->dirCache->Put("sub", sub);
  got = (*f)->readMetaDataForPath(ctx_, "r/sub/y");
  ASSERT_FALSE(got.err) << got.err.Message();
  EXPECT_EQ(got.info.Name, "y");
  EXPECT_EQ(Targets().back(), below + "/root:/r/sub/y");
  // An object right in the remote's root, when the root is known by a bare
  // identifier only, is addressed by its drive-root path as well.
  (*f)->dirCache = std::make_shared<lib::dircache::DirCache>("", r, **f);
  graph_.ClearLog();
  got = (*f)->readMetaDataForPath(ctx_, "r/x");
  ASSERT_FALSE(got.err) << got.err.Message();
  EXPECT_EQ(got.info.Name, "x");
  // Comparing the whole list also proves that one request is enough in this case.
  EXPECT_EQ(Targets(), std::vector<std::string>{below + "/root:/r/x"});
}

TEST_F(OneDriveFakeTest, ChinaRegionForms) {
  Simple s = Settings();
  auto f = Make(std::move(s));
  ASSERT_TRUE(f);
  Fs& fs = **f;
  // The region is switched on the finished remote, so construction ran under the default region
  // and just the builders called below see "cn".
  fs.opt.Region = "cn";
  // With false as the third argument the text is one name, placed in the path inside quotes with
  // its own quote doubled: it's becomes 'it''s'. The returned flag reports that the name form was
  // used.
  auto [name, named] = fs.newOptsCallWithIDPath("d1#F", "it's", false, "GET", "");
  EXPECT_TRUE(named);
  EXPECT_EQ(name.Path, "/d1/items/F/children('it''s')");
  // With true the text is a path. It moves to the query behind the alias @a1, where the quoted
  // 'a/it''s' is percent-encoded, slash included, giving %27a%2Fit%27%27s%27. The flag is then
  // false. The root form on the next lines also drops a trailing slash.
  auto [path, pnamed] = fs.newOptsCallWithIDPath("F", "a/it's", true, "GET", "/content");
  EXPECT_FALSE(pnamed);
  EXPECT_EQ(path.Path, "/items/F/children('@a1')/content?@a1=%27a%2Fit%27%27s%27");
  EXPECT_EQ(fs.newOptsCallWithRootPath("a/it's/", "GET", "").Path, "/root/children('@a1')?@a1=%27a%2Fit%27%27s%27");
  // The fake reads both forms.
  std::string dir = graph_.AddFolder(Root(), "it's");
  graph_.AddFile(dir, "x", "1");
  auto byPath = fs.getItem(ctx_, fs.newOptsCallWithRootPath("it's/x", "GET", ""));
  ASSERT_FALSE(byPath.err) << byPath.err.Message();
  EXPECT_EQ(byPath.info.Name, "x");
  auto byName = fs.getItem(ctx_, fs.newOptsCallWithIDPath(Root(), "it's", false, "GET", "").first);
  ASSERT_FALSE(byName.err) << byName.err.Message();
  EXPECT_EQ(byName.info.Name, "it's");
}

// A personal drive reaches a folder shared from another drive only through
// the sharer's folder identifier.
TEST_F(OneDriveFakeTest, PersonalNestedPathThroughASharedFolder) {
  std::string other = graph_.AddDrive("personal", "Theirs");
  std::string theirs = graph_.AddFolder(graph_.RootID(other), "Holiday");
  graph_.AddFile(theirs, "x.jpg", "pixels");
  graph_.AddShared(Root(), "Holiday", theirs);
  auto f = Make(Settings());
  ASSERT_TRUE(f) << f.error().Message();
  graph_.ClearLog();
  auto got = (*f)->readMetaDataForPath(ctx_, "Holiday/x.jpg");
  ASSERT_FALSE(got.err) << got.err.Message();
  EXPECT_EQ(got.info.Name, "x.jpg");
  // The item reports the sharer's drive, although the lookup started from a path on the user's own
  // drive.
  EXPECT_EQ(got.info.GetDriveID(), other);
  EXPECT_EQ(Targets().back(), "/v1.0/drives/" + other + "/items/" + theirs + ":/x.jpg:");
  // The drive-root path form does not reach it.
  auto direct = (*f)->getItem(ctx_, (*f)->newOptsCallWithRootPath("Holiday/x.jpg", "GET", ""));
  EXPECT_TRUE(direct.err);
}

// ---- The retry rule ----

class OneDriveRetryTest : public OneDriveFakeTest {
 protected:
  // Runs fn on a task while moving the pacer's clock on, so that back-off
  // sleeps pass without waiting.
  template <class F>
  auto OnClock(F fn) {
    // The call has to run on another thread because it blocks on clock_, which this thread moves.
    // The loop polls once per real millisecond and jumps to the next pending timer; without it a
    // back-off sleep would never end.
    auto fut = std::async(std::launch::async, fn);
    while (fut.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) clock_.AdvanceToNext();
    return fut.get();
  }
  // Tests hand this clock to Make by address. OnClock moves this one alone, so a remote built
  // without it would sleep in real time.
  time::FakeClock clock_;
};

// Each case makes the fake answer with a fault and counts requests: 1 means the error was final, 2
// means one retry that then met the normal answer. The undecodable body is served 10 times, as
// many as the low-level retries set in Make, so that call uses up its attempts and fails.
TEST_F(OneDriveRetryTest, StatusRules) {
  std::string file = graph_.AddFile(Root(), "f", "x");
  auto made = OnClock([&] { return Make(Settings(), "", &clock_); });
  ASSERT_TRUE(made) << made.error().Message();
  Fs& f = **made;
  const std::string path = "/v1.0/drives/" + graph_.DefaultDriveID() + "/root:/f";
  struct Case {
    std::string name;
    testing::GraphFaultRule rule;
    int requests;     // requests the call makes
    bool fails;       // the call ends in error
    std::string log;  // a DEBUG or ERROR line it writes
    std::function<bool(const Error&)> mark = nullptr;
    time::Duration slept{0};  // at least
  } cases[] = {
      {"429 Retry-After 7", {.status = 429, .headers = {{"Retry-After", "7"}}}, 2, false,
       "Too many requests. Trying again in 7 seconds.", nullptr, 7 * time::Second},
      {"503 Retry-After not a number", {.status = 503, .headers = {{"Retry-After", "soon"}}}, 2, false,
       "Failed to parse Retry-After: \"soon\""},
      {"401 RPS", {.status = 401, .code = "unauthenticated", .message = "Unable to initialize RPS"}, 2, false,
       "HTTP 401: Unable to initialize RPS. Trying again."},
      {"401 other", {.status = 401, .code = "InvalidAuthenticationToken", .message = "bad"}, 1, true, ""},
      {"400 pathIsTooLong", {.status = 400, .code = "invalidRequest", .inner_code = "pathIsTooLong"}, 1, true, "",
       [](const Error& e) { return fs::fserrors::IsNoRetryError(e); }},
      {"404", {.status = 404, .code = "itemNotFound"}, 1, true, ""},
      {"507 fatal", {.status = 507, .code = "quotaLimitReached"}, 1, true, "",
       [](const Error& e) { return fs::fserrors::IsFatalError(e); }},
      {"500", {.status = 500}, 2, false, ""},
      {"502", {.status = 502}, 2, false, ""},
      {"503", {.status = 503}, 2, false, ""},
      {"509", {.status = 509}, 2, false, ""},
      {"undecodable body", {.times = 10, .status = 500, .body = "<html>oops</html>"}, 10, true,
       "Couldn't decode error response"},
  };
  for (auto& c : cases) {
    graph_.ClearFaults();
    graph_.ClearLog();
    // The table gives just the answer; the request it applies to is the same in each case and is
    // filled in here.
    c.rule.method = "GET";
    c.rule.path = path + "*";
    graph_.AddFault(c.rule);
    testing::LogCapture logs;
    const time::Time start = clock_.Now();
    auto got = OnClock([&] { return f.getItem(ctx_, f.newOptsCallWithRootPath("f", "GET", "")); });
    // The log was cleared just before, so this counts whatever reached the fake during the call,
    // including requests other than the lookup itself.
    EXPECT_EQ(static_cast<int>(graph_.Log().size()), c.requests) << c.name;
    EXPECT_EQ(static_cast<bool>(got.err), c.fails) << c.name << ": " << got.err.Message();
    if (!c.fails) {
      EXPECT_EQ(got.info.Name, "f") << c.name;
    }
    if (!c.log.empty()) {
      EXPECT_NE(Text(logs).find(c.log), std::string::npos) << c.name << ":\n" << Text(logs);
    }
    // Status and count do not show how callers above should treat the error, so the marks are
    // checked apart: no retry for a path that is too long, fatal for a full quota.
    if (c.mark) {
      EXPECT_TRUE(c.mark(got.err)) << c.name;
    }
    // A Retry-After sets the pacer's wait before the next call it lets
    // start; its timers are run out here, so that the figure does not
    // depend on whether the clock was moved on while the retried attempt
    // was on the wire.
    for (int i = 0; i < 100 && clock_.AdvanceToNext(); i++) {
    }
    EXPECT_GE(clock_.Now().Sub(start), c.slept) << c.name;
    // The upper bound is checked only where a wait is expected. For Retry-After 7 the clock must
    // have moved at least 7 and less than 8 seconds, so the wait is neither cut short nor taken
    // twice.
    if (c.slept > time::Duration(0)) {
      EXPECT_LT(clock_.Now().Sub(start), c.slept + time::Second) << c.name;
    }
  }
}

TEST_F(OneDriveRetryTest, UndecodableBodyTakesTheStatusText) {
  auto made = OnClock([&] { return Make(Settings(), "", &clock_); });
  ASSERT_TRUE(made) << made.error().Message();
  // A body that is not JSON leaves no code to read, so the error's code is built from the HTTP
  // status, here "404 Not Found". The error still has the API error type, and callers can inspect
  // it as usual.
  graph_.AddFault({.method = "GET", .path = "*/root:/gone*", .status = 404, .body = "not json"});
  auto got = OnClock([&] { return (*made)->getItem(ctx_, (*made)->newOptsCallWithRootPath("gone", "GET", "")); });
  ASSERT_TRUE(got.err);
  const api::Error* e = api::AsError(got.err);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->ErrorInfo.Code, "404 Not Found");
}

// A 401 that says the token expired refreshes the token once, then the
// retry goes through.
TEST_F(OneDriveRetryTest, ExpiredTokenRefreshesOnce) {
  graph_.AddFile(Root(), "f", "x");
  auto made = OnClock([&] { return Make(Settings(), "", &clock_); });
  ASSERT_TRUE(made) << made.error().Message();
  // The code is the same as in the "401 other" case, which fails after one request. The header and
  // the message about expiry are what differ here, so the code alone must not decide whether to
  // refresh.
  graph_.AddFault({.method = "GET",
                   .path = "*/root:/f*",
                   .status = 401,
                   .headers = {{"Www-Authenticate", "Bearer realm=\"\", error=\"invalid_token\", "
                                                    "error_description=\"expired_token\""}},
                   .code = "InvalidAuthenticationToken",
                   .message = "Lifetime validation failed, the token is expired."});
  // Construction may already have used grants, so the check is on the increase, not on the total.
  const auto before = graph_.Grants().size();
  auto got = OnClock([&] { return (*made)->getItem(ctx_, (*made)->newOptsCallWithRootPath("f", "GET", "")); });
  ASSERT_FALSE(got.err) << got.err.Message();
  auto grants = graph_.Grants();
  ASSERT_EQ(grants.size(), before + 1);
  EXPECT_EQ(grants.back(), "refresh_token");
}

// The hint of a 504 is logged once in the process, even from many tasks.
TEST_F(OneDriveRetryTest, GatewayTimeoutHintOnce) {
  auto made = OnClock([&] { return Make(Settings(), "", &clock_); });
  ASSERT_TRUE(made) << made.error().Message();
  Fs& f = **made;
  testing::LogCapture logs;
  // shouldRetry is called directly with a made-up 504, which lets eight threads reach the hint at
  // about the same time without any server. Each of them must still be told to retry; only the log
  // line is limited to one.
  fshttp::Response resp;
  resp.StatusCode = 504;
  std::vector<std::thread> tasks;
  for (int i = 0; i < 8; ++i) {
    tasks.emplace_back([&] {
      auto [retry, err] = f.shouldRetry(ctx_, &resp, errors::New("gateway"));
      EXPECT_TRUE(retry);
    });
  }
  // The threads use locals by reference, and the log is complete only once they have ended, so
  // they are joined before it is read.
  for (auto& t : tasks) t.join();
  std::string text = Text(logs);
  const std::string hint = "upload chunks may be taking too long";
  // No other test of this program answers 504 before this one.
  auto first = text.find(hint);
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find(hint, first + 1), std::string::npos) << text;
}

// ---- QuickXorHash against the fake's definition ----

TEST(QuickXorHashDefinition, BackendEqualsTheBitPositionForm) {
  // The fixed seed makes the data and run lengths repeat from run to run, so a failing length can
  // be reproduced.
  std::mt19937_64 gen(45);
  auto check = [&](std::size_t n) {
    std::string data(n, '\0');
    for (auto& c : data) c = static_cast<char>(gen());
    quickxorhash::quickXorHash h;
    std::size_t at = 0;
    while (at < n) {  // in runs of random lengths
      // A run can be 0 bytes long, in which case the loop simply draws again; an empty Write must
      // therefore leave the hash unchanged.
      std::size_t run = std::min<std::size_t>(n - at, gen() % 4000);
      h.Write(io::AsBytes(std::string_view(data).substr(at, run)));
      at += run;
    }
    EXPECT_EQ(h.Sum(), testing::FakeQuickXorHash(data)) << n;
  };
  // Each length from 0 to 3600 is tried, so errors tied to a particular remainder show up. Length
  // 0 never enters the loop and checks Sum without any Write. The two large sizes, 3 MiB and 5 MiB
  // plus 17 bytes, cover long input with and without an odd tail.
  for (std::size_t n = 0; n <= 3600; ++n) check(n);
  for (std::size_t n : {std::size_t{3} << 20, (std::size_t{5} << 20) + 17}) check(n);
}

// ---- The fake-graph program ----

#ifdef FERROW_FAKEGRAPH_PROGRAM
TEST(FakeGraphProgram, SeedsServesAndEndsWithItsInput) {
  // The process identifier in the name keeps test programs running at the same time out of each
  // other's seed folder.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("fake-graph-seed-" + std::to_string(platform::ProcessID()));
  std::filesystem::create_directories(dir / "a");
  { std::ofstream(dir / "a" / "b.txt", std::ios::binary) << "hello"; }
  // A time 400 days back cannot be mistaken for the moment of seeding, so the later check shows
  // that the file's own time was carried over.
  const auto when = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 400);
  std::filesystem::last_write_time(dir / "a" / "b.txt", when);

  // The program's input is kept open because its end is the signal to stop; CloseStdin gives that
  // signal at the end of the test.
  process::Command cmd{.argv = {FERROW_FAKEGRAPH_PROGRAM, "--drive-type", "business", "--seed", dir.string()},
                       .stdin_data = std::string(),
                       .stdin_open = true,
                       .stderr_sink = process::Sink::kDiscard};
  auto child = process::Start(context::Background(), cmd);
  ASSERT_TRUE(child) << child.error().Message();
  // The program prints four lines at start: its address, the drive identifier, the drive type and
  // the token. They are read a byte at a time, so that no read waits for output beyond the fourth
  // line. If the output ends early, the remaining lines stay empty and the checks below fail.
  std::vector<std::string> lines(4);
  for (auto& line : lines) {
    char c = 0;
    for (;;) {
      auto r = (*child)->Stdout().Read(io::Bytes(&c, 1));
      if (r.n == 0 || c == '\n') break;
      line.push_back(c);
    }
  }
  ASSERT_TRUE(lines[0].starts_with("fake-graph listening on http://127.0.0.1:")) << lines[0];
  const std::string url = lines[0].substr(std::string_view("fake-graph listening on ").size());
  EXPECT_TRUE(lines[1].starts_with("b!")) << lines[1];
  EXPECT_EQ(lines[2], "business");

  // A remote over the program, by the printed drive and token.
  Register();
  lib::oauthutil::ForgetHeldTokens();
  // Endpoints are set for the whole process, not for one remote, so they are put back to the built
  // ones once the remote is no longer used.
  SetEndpoints(*testEndpoints(url));
  Simple s;
  s.Set("type", "onedrive");
  s.Set("token", lines[3]);
  s.Set("drive_id", lines[1]);
  s.Set("drive_type", lines[2]);
  auto info = fs::Find("onedrive");
  ASSERT_TRUE(info);
  auto m = fs::ConfigMap("onedrive", (*info)->Options, "od", &s);
  auto f = newFs(context::Background(), "od", "a", m);
  ASSERT_TRUE(f) << f.error().Message();
  auto o = (*f)->NewObject(context::Background(), "b.txt");
  ASSERT_TRUE(o) << o.error().Message();
  EXPECT_EQ((*o)->Size(), 5);
  // The expected time is read back from the file instead of taken from "when", because a file
  // system may store it more coarsely. Whole seconds are compared for the same reason.
  auto st = platform::Stat((dir / "a" / "b.txt").string());
  ASSERT_TRUE(st);
  EXPECT_EQ((*o)->ModTime(context::Background()).UnixSeconds(), st->mtime.UnixSeconds());  // the time kept
  quickxorhash::quickXorHash h;
  h.Write(io::AsBytes(std::string_view("hello")));
  std::string hex;
  // The bytes are taken as unsigned char so that 0x80 and above do not turn negative and print as
  // more than two digits.
  for (unsigned char b : h.Sum()) hex += strfmt::Sprintf("%02x", static_cast<int>(b));
  EXPECT_EQ(*(*o)->Hash(context::Background(), QuickXorHashType()), hex);

  // The control routes: a fault rule, the log, the tree.
  httplib::Client c(url);
  auto fault = c.Post("/_fake/faults", R"({"method":"GET","path":"*missing*","status":507})",
                      "application/json");
  ASSERT_TRUE(fault);
  EXPECT_EQ(fault->status, 200);
  // The path rule "*missing*" catches this lookup. A 507 must come out as a fatal error, not as a
  // missing object, even though no such file exists.
  auto gone = (*f)->NewObject(context::Background(), "missing");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(fs::fserrors::IsFatalError(gone.error())) << gone.error().Message();
  auto log = c.Get("/_fake/log");
  ASSERT_TRUE(log);
  auto entries = nlohmann::json::parse(log->body);
  ASSERT_FALSE(entries.empty());
  // The lookup is the newest entry, so the request that fetches the log does not appear in the
  // answer it receives. Authorization is logged as a flag only, not as the token.
  EXPECT_EQ(entries.back()["status"], 507);
  EXPECT_EQ(entries.back()["authorization"], true);
  auto tree = c.Get("/_fake/tree");
  ASSERT_TRUE(tree);
  EXPECT_NE(tree->body.find("\"a/b.txt\""), std::string::npos) << tree->body;
  SetEndpoints(BuiltEndpoints());

  (*child)->CloseStdin();
  // The wait comes after the input is closed; in the other order the test and the program would
  // wait for each other. The seed folder is removed only once the program has ended.
  auto ended = (*child)->Wait();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->Success()) << ended->String();
  std::filesystem::remove_all(dir);
}
#endif

}  // namespace
}  // namespace ferrow::backend::onedrive
