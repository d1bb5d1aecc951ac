/*
 * Drives the remote-control calls of the operations through the process's registry, as a client
 * would name them, and checks results, error texts and effects on the remotes. The fixture
 * prepares a test store behind the remotes "mem:" and "plain:" and a fake clock; a test fills the
 * store, runs a call by its path and then looks both at the returned parameters and at the store.
 * A few tests use a temporary folder on the local disk instead. Registry, remote cache and stores
 * outlive a single test, so setup and teardown must reset them in order.
 */
#include "fs/operations/rc.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "backend/local/local_testing.h"
#include "base/environ/environ.h"
#include "base/strfmt/utf8.h"
#include "base/time/clock.h"
#include "fs/cache/cache.h"
#include "fs/config/config.h"
#include "fs/filter/filter.h"
#include "fs/hash/hash.h"
#include "fs/operations/fsinfo.h"
#include "fs/operations/opstest.h"
#include "fs/rc/registry.h"
#include "lib/http/request.h"
#include "testing/httpserver.h"

namespace ferrow::fs::operations {
namespace {

using ferrow::testing::LogCapture;
using ferrow::testing::MemStore;

// A request as the remote-control server hands it over: its content type
// and its body.
class FormRequest final : public lib::http::Request {
 public:
  // Both texts are taken by value and moved in, so the request owns its body and does not depend
  // on the caller's strings staying alive.
  FormRequest(std::string contentType, std::string body)
      : contentType_(std::move(contentType)), body_(std::move(body)) {}
  std::string Method() const override { return "POST"; }
  std::string URL() const override { return "/operations/uploadfile"; }
  std::optional<std::string> Header(std::string_view name) const override {
    // Header names compare without regard to case, as HTTP requires. An empty content type still
    // comes back as a present but empty value, not as a missing header; the "mime: no media type"
    // check of the upload test relies on that.
    if (utf8::EqualFold(name, "Content-Type")) return contentType_;
    return std::nullopt;
  }
  // Hands out the one reader held by the request, not a fresh one, so what has been read is gone
  // for the next reader. A test therefore builds a new request for each upload.
  io::Reader& Body() override { return body_; }

 private:
  std::string contentType_;
  io::StringReader body_;
};

rc::Value RequestValue(std::string contentType, std::string body) {
  // The pointer is declared with the interface type, so Value::Of is given a shared pointer to
  // Request and not one to the test's own class.
  std::shared_ptr<lib::http::Request> req = std::make_shared<FormRequest>(std::move(contentType), std::move(body));
  return rc::Value::Of(req, "*http.Request");
}

// A multipart form of (field name, file name or "", data) parts.
std::string Form(const std::vector<std::tuple<std::string, std::string, std::string>>& parts) {
  // One part ("f", "x", "data") gives the delimiter line, the disposition line with name="f";
  // filename="x", a blank line, data and a line break, then the closing "--BOUNDARY--". The word
  // BOUNDARY must equal the boundary in the content type sent along. Names go in unescaped, so a
  // quote in one would end it early.
  std::string body;
  for (const auto& [name, file, data] : parts) {
    body += "--BOUNDARY\r\nContent-Disposition: form-data; name=\"" + name + "\"";
    // Leaving the parameter out is what makes a part a plain field instead of a file; a part with
    // an empty file name cannot be built with this helper.
    if (!file.empty()) body += "; filename=\"" + file + "\"";
    body += "\r\n\r\n" + data + "\r\n";
  }
  // The line break before a delimiter belongs to the delimiter, not to the data, so a part's data
  // arrives without it. Two dashes after the word mark the end of the form.
  return body + "--BOUNDARY--\r\n";
}

// Fixture of the tests below. Call and Failure go straight to a handler, PutMem fills the store,
// and Texts turns a result list into strings that can be compared.
class OperationsCallsTest : public TreeOpsTest {
 protected:
  // The base's setup must come first, because the context it leaves in ctx is then wrapped with
  // the fake clock. The test backends are registered and the cache is emptied before the store is
  // fetched.
  void SetUp() override {
    TreeOpsTest::SetUp();
    ctx = context::WithClock(ctx, clock);
    // The registry belongs to the process while SetUp runs for each test, so the flag is static
    // and the calls are added a single time however many tests run.
    static std::once_flag once;
    std::call_once(once, RegisterOperationsCalls);
    ferrow::testing::RegisterTestBackends();
    cache::ResetForTest(clock);
    mem = MemStore::Get("mem");
  }
  void TearDown() override {
    // The clock is a member of the fixture and goes away with it, whereas the cache stays; it is
    // put back on the system clock before the fixture is destroyed.
    cache::ResetForTest(time::SystemClock());
    TreeOpsTest::TearDown();
  }

  // Looks up the path and runs the handler directly, without a server in between. Nothing here
  // acts on AuthRequired or NeedsRequest, so a test that needs a request has to put "_request"
  // into the input itself. An unknown path becomes an ordinary error, and a null context means the
  // fixture's own.
  Result<rc::Params> Call(std::string_view path, const rc::Params& in, const Context* c = nullptr) {
    auto call = rc::Calls().Get(path);
    if (!call) return Unexpected(errors::New("no call %q", path));
    return call->Fn(c ? *c : ctx, in);
  }
  // Success is folded into the text "(no error)". Comparing for inequality with that text
  // therefore means that the call must fail, with whatever message.
  std::string Failure(std::string_view path, const rc::Params& in) {
    auto got = Call(path, in);
    if (got) return "(no error)";
    return got.error().Message();
  }
  // The modification time is the same for each file stored this way, so two files can differ in
  // size or content but not in time. The default data is five bytes long, which the stat test
  // counts on.
  void PutMem(const std::string& path, const std::string& data = "hello") {
    mem->PutFile(path, data, time::Time::Unix(1700000000, 0));
  }
  // A value that is no list gives an empty result, just as an empty list does; where the
  // difference matters the tests check AsList for null themselves. An element that is no text
  // shows up as "?" and so spoils the comparison.
  static std::vector<std::string> Texts(const rc::Value& v) {
    std::vector<std::string> out;
    if (const rc::List* l = v.AsList()) {
      for (const auto& e : *l) out.push_back(e.AsString() ? *e.AsString() : "?");
    }
    return out;
  }

  time::FakeClock clock;
  // These variables define the remotes "mem" and "plain" without a config file. As members they
  // are set before SetUp runs and stay until after TearDown, so the remotes resolve throughout a
  // test.
  environ::ScopedSet memType{"FERROW_CONFIG_MEM_TYPE", "testmem"};
  environ::ScopedSet plainType{"FERROW_CONFIG_PLAIN_TYPE", "testmem"};
  std::shared_ptr<MemStore> mem;
};

TEST_F(OperationsCallsTest, TheCallsTheirTitlesAndWhoMayCallThem) {
  const std::pair<const char*, const char*> calls[] = {
      {"operations/list", "List the given remote and path in JSON format"},
      {"operations/stat", "Give information about the supplied file or directory"},
      {"operations/about", "Return the space used on the remote"},
      {"operations/movefile", "Move a file from source remote to destination remote"},
      {"operations/copyfile", "Copy a file from source remote to destination remote"},
      {"operations/mkdir", "Make a destination directory or container"},
      {"operations/rmdir", "Remove an empty directory or container"},
      {"operations/purge", "Remove a directory or container and all of its contents"},
      {"operations/rmdirs", "Remove all the empty directories in the path"},
      {"operations/delete", "Remove files in the path"},
      {"operations/deletefile", "Remove the single file pointed to"},
      {"operations/copyurl", "Copy the URL to the object"},
      {"operations/uploadfile", "Upload file using multiform/form-data"},
      {"operations/cleanup", "Remove trashed files in the remote or path"},
      {"operations/settier", "Changes storage tier or class on all files in the path"},
      {"operations/settierfile", "Changes storage tier or class on the single file pointed to"},
      {"operations/size", "Count the number of bytes and files in remote"},
      {"operations/publiclink", "Create or retrieve a public link to the given file or folder."},
      {"operations/fsinfo", "Return information about the remote"},
      {"backend/command", "Runs a backend command."},
      {"core/du", "Returns disk usage of a locally attached disk."},
      {"operations/check", "check the source and destination are the same"},
      {"operations/hashsum", "Produces a hashsum file for all the objects in the path."},
  };
  for (const auto& [path, title] : calls) {
    auto c = rc::Calls().Get(path);
    ASSERT_NE(c, nullptr) << path;
    EXPECT_EQ(c->Title, title);
    // The copy into a string makes the comparisons below compare text; with the bare character
    // pointers they would compare addresses.
    const std::string p = path;
    // Two calls may be made without authentication, the description of a remote and the local disk
    // usage; a call added to the table is expected to require it unless it is named here.
    EXPECT_EQ(c->AuthRequired, p != "operations/fsinfo" && p != "core/du") << p;
    EXPECT_EQ(c->NeedsRequest, p == "operations/uploadfile") << p;
    EXPECT_FALSE(c->NeedsResponse) << p;
    EXPECT_TRUE(c->Help.starts_with("This takes") || c->Help.starts_with("Checks") ||
                c->Help.starts_with("Produces") || c->Help.starts_with("This returns"))
        << p;
  }
  // The single commands: the remote line only where there is a path, the
  // command line only where there is a command of that name.
  const std::string settier = rc::Calls().Get("operations/settier")->Help;
  EXPECT_EQ(settier.find("- remote -"), std::string::npos);
  EXPECT_NE(settier.find("See the settier command"), std::string::npos);
  const std::string settierfile = rc::Calls().Get("operations/settierfile")->Help;
  EXPECT_NE(settierfile.find("- remote -"), std::string::npos);
  EXPECT_EQ(settierfile.find("See the"), std::string::npos) << "no settierfile command to refer to";
  const std::string rmdirs = rc::Calls().Get("operations/rmdirs")->Help;
  EXPECT_NE(rmdirs.find("- remote - "), std::string::npos);
  // Pins the place of the extra parameter: after the remote line, then a blank line, then the
  // reference to the command.
  EXPECT_NE(rmdirs.find("- leaveRoot - boolean, set to true not to delete the root\n\nSee the rmdirs command"),
            std::string::npos);
  EXPECT_EQ(rc::Calls().Get("operations/uploadfile")->Help.find("See the"), std::string::npos);
}

TEST_F(OperationsCallsTest, ListAndStat) {
  mem->AddDir("empty");
  PutMem("dir/a.txt");
  PutMem("dir/sub/b.txt");
  auto empty = Call("operations/list", {{"fs", "mem:"}, {"remote", "empty"}});
  // The message after << is evaluated only when the assertion fails, so error() is not asked of a
  // successful result. The same pattern is used throughout.
  ASSERT_TRUE(empty) << empty.error().Message();
  ASSERT_NE((*empty)["list"].AsList(), nullptr) << "an empty folder lists as [], not null";
  EXPECT_TRUE((*empty)["list"].AsList()->empty());

  // The options may come as an object or as a text holding one.
  for (const rc::Value& opt : {rc::Value(rc::Params{{"recurse", true}, {"filesOnly", true}}),
                               rc::Value(R"({"recurse": true, "filesOnly": true})")}) {
    auto got = Call("operations/list", {{"fs", "mem:"}, {"remote", "dir"}, {"opt", opt}});
    ASSERT_TRUE(got) << got.error().Message();
    std::vector<std::string> paths;
    // The paths are compared in the order the call returns them, without sorting. They are
    // relative to the root of "fs", not to "remote", hence "dir/a.txt" and not "a.txt".
    for (const auto& item : *(*got)["list"].AsList()) paths.push_back(*item.AsParams()->Get("Path")->AsString());
    EXPECT_EQ(paths, (std::vector<std::string>{"dir/a.txt", "dir/sub/b.txt"}));
  }
  // A number is neither an object nor a text holding one, and is an error instead of being taken
  // as no options.
  EXPECT_NE(Failure("operations/list", {{"fs", "mem:"}, {"remote", "dir"}, {"opt", 3}}), "(no error)");
  EXPECT_EQ(Failure("operations/list", {{"fs", "mem:"}}), "Didn't find key \"remote\" in input");

  auto missing = Call("operations/stat", {{"fs", "mem:"}, {"remote", "dir/none.txt"}});
  ASSERT_TRUE(missing) << missing.error().Message();
  // Asking about a file that does not exist succeeds with a null item. Presence is checked
  // separately, so that a result lacking the key cannot pass for null.
  ASSERT_TRUE(missing->Contains("item"));
  EXPECT_TRUE((*missing)["item"].IsNull());
  auto found = Call("operations/stat", {{"fs", "mem:"}, {"remote", "dir/a.txt"}});
  ASSERT_TRUE(found) << found.error().Message();
  ASSERT_NE((*found)["item"].AsParams(), nullptr);
  rc::Params item = *(*found)["item"].AsParams();
  EXPECT_EQ(*item["Name"].AsString(), "a.txt");
  // The size of the default data, "hello".
  EXPECT_EQ(*item["Size"].AsInt(), 5);
}

TEST_F(OperationsCallsTest, SingleCommandsOnTheStore) {
  struct Case {
    const char* path;
    rc::Params in;
    // The value "?" asks for a failure without fixing its text.
    std::string error;  // "" for success
    // The complete list of files afterwards, also for the failing cases: a refused call must leave
    // the files as they were.
    std::vector<std::string> files;
    std::vector<const char*> dirs;    // must exist afterwards
    std::vector<const char*> nodirs;  // must not
  };
  // Neighbouring cases show where the commands part: rmdir refuses "keep" because it has files,
  // purge removes it whole, and delete on "mem:keep" takes the files but leaves the directory.
  // With leaveRoot, "hollow" stays while "hollow/x" goes. An unreadable leaveRoot is an error and
  // removes nothing, unlike the unreadable autoFilename of the copyurl test.
  const Case cases[] = {
      {"operations/mkdir", {{"fs", "mem:"}, {"remote", "made/deep"}}, "", {"keep/a", "keep/b/c"}, {"made/deep"}, {}},
      {"operations/rmdir", {{"fs", "mem:"}, {"remote", "empty"}}, "", {"keep/a", "keep/b/c"}, {}, {"empty"}},
      {"operations/rmdir", {{"fs", "mem:"}, {"remote", "keep"}}, "directory not empty", {"keep/a", "keep/b/c"}, {"keep"},
       {}},
      {"operations/purge", {{"fs", "mem:"}, {"remote", "keep"}}, "", {}, {"empty"}, {"keep"}},
      {"operations/rmdirs", {{"fs", "mem:"}, {"remote", "hollow"}}, "", {"keep/a", "keep/b/c"}, {}, {"hollow"}},
      {"operations/rmdirs", {{"fs", "mem:"}, {"remote", "hollow"}, {"leaveRoot", true}}, "", {"keep/a", "keep/b/c"},
       {"hollow"}, {"hollow/x"}},
      {"operations/rmdirs", {{"fs", "mem:"}, {"remote", "hollow"}, {"leaveRoot", "perhaps"}}, "?", {"keep/a", "keep/b/c"},
       {"hollow/x"}, {}},
      {"operations/delete", {{"fs", "mem:keep"}}, "", {}, {"keep"}, {}},
      {"operations/deletefile", {{"fs", "mem:"}, {"remote", "keep/a"}}, "", {"keep/b/c"}, {}, {}},
      {"operations/deletefile", {{"fs", "mem:"}, {"remote", "keep/none"}}, "object not found", {"keep/a", "keep/b/c"},
       {}, {}},
      {"operations/cleanup", {{"fs", "mem:"}}, "testmem root '' doesn't support cleanup", {"keep/a", "keep/b/c"}, {},
       {}},
      {"operations/copyurl", {{"fs", "mem:"}, {"remote", "x"}}, "Didn't find key \"url\" in input", {"keep/a", "keep/b/c"},
       {}, {}},
      {"operations/mkdir", {{"fs", "mem:"}}, "Didn't find key \"remote\" in input", {"keep/a", "keep/b/c"}, {}, {}},
  };
  for (const Case& c : cases) {
    // Several cases share a path, so the trace adds the input to tell which one failed.
    SCOPED_TRACE(c.path + (" " + strfmt::Sprintf("%v", c.in)));
    // Each case starts from the same tree. Stores and cache are cleared first, and mem is fetched
    // again before filling, so that the files go into the store that the call will work on and not
    // into one left from the case before.
    MemStore::ResetAll();
    cache::ResetForTest(clock);
    mem = MemStore::Get("mem");
    PutMem("keep/a");
    PutMem("keep/b/c");
    mem->AddDir("empty");
    mem->AddDir("hollow/x/y");
    auto got = Call(c.path, c.in);
    if (c.error.empty()) {
      // A failed expectation does not leave the test, so the result is tested again before it is
      // dereferenced, and the checks of the store below still run.
      EXPECT_TRUE(got) << got.error().Message();
      if (got) {
        EXPECT_TRUE(got->empty()) << "these calls have no result keys";
      }
    } else {
      // This one does leave the test, because the code after it reads the error, which a
      // successful result does not have.
      ASSERT_FALSE(got);
      if (c.error != "?") {
        EXPECT_EQ(got.error().Message(), c.error);
      }
    }
    EXPECT_EQ(mem->Paths(), c.files);
    for (const char* d : c.dirs) EXPECT_TRUE(mem->DirExists(d)) << d;
    for (const char* d : c.nodirs) EXPECT_FALSE(mem->DirExists(d)) << d;
  }
}

TEST_F(OperationsCallsTest, MoveAndCopyOneFile) {
  PutMem("a.txt", "alpha");
  auto copied = Call("operations/copyfile", {{"srcFs", "mem:"}, {"srcRemote", "a.txt"}, {"dstFs", "mem:"},
                                             {"dstRemote", "copies/b.txt"}});
  ASSERT_TRUE(copied) << copied.error().Message();
  // The copy has to come before the move, since both start from "a.txt" and the move takes it
  // away. The listing below then holds the two targets and no longer the source.
  auto moved = Call("operations/movefile", {{"srcFs", "mem:"}, {"srcRemote", "a.txt"}, {"dstFs", "mem:"},
                                            {"dstRemote", "moved/c.txt"}});
  ASSERT_TRUE(moved) << moved.error().Message();
  EXPECT_EQ(mem->Paths(), (std::vector<std::string>{"copies/b.txt", "moved/c.txt"}));
  EXPECT_EQ(mem->GetFile("moved/c.txt")->data, "alpha");
  // The path parameter is looked for before its remote.
  EXPECT_EQ(Failure("operations/copyfile", {{"dstFs", "mem:"}, {"dstRemote", "x"}}),
            "Didn't find key \"srcRemote\" in input");
  // The source pair is complete and dstRemote is given, so the error names the one key that is
  // lacking.
  EXPECT_EQ(Failure("operations/movefile", {{"srcFs", "mem:"}, {"srcRemote", "moved/c.txt"}, {"dstRemote", "x"}}),
            "Didn't find key \"dstFs\" in input");
}

TEST_F(OperationsCallsTest, CopyURL) {
  ferrow::testing::URLServer srv;
  srv.AddFile("/files/report.pdf", "the report");
  srv.Start();
  // An unreadable autoFilename counts as false: the name given is used.
  ASSERT_TRUE(Call("operations/copyurl", {{"fs", "mem:"},
                                         {"remote", "in/named.pdf"},
                                         {"url", srv.URL("/files/report.pdf")},
                                         {"autoFilename", "perhaps"}}));
  // With autoFilename the name comes from the last element of the URL, and the "remote" value is
  // used neither as a name nor as a folder: the file lands at "report.pdf", not at
  // "auto/report.pdf".
  ASSERT_TRUE(Call("operations/copyurl", {{"fs", "mem:"},
                                         {"remote", "auto"},
                                         {"url", srv.URL("/files/report.pdf")},
                                         {"autoFilename", true}}));
  EXPECT_EQ(mem->Paths(), (std::vector<std::string>{"in/named.pdf", "report.pdf"})) << "named by the URL alone";
  EXPECT_EQ(mem->GetFile("in/named.pdf")->data, "the report");
  // An HTTP error status fails the call, with the status in the message.
  EXPECT_EQ(Failure("operations/copyurl", {{"fs", "mem:"}, {"remote", "x"}, {"url", srv.URL("/none")}}),
            "CopyURL failed: 404 Not Found");
}

TEST_F(OperationsCallsTest, StorageTiers) {
  PutMem("t/a");
  PutMem("t/b");
  // Without tiers the call fails before it looks for the tier.
  EXPECT_EQ(Failure("operations/settier", {{"fs", "mem:t"}}), "remote mem does not support settier");
  EXPECT_EQ(Failure("operations/settierfile", {{"fs", "mem:t"}, {"remote", "a"}}),
            "remote mem does not support settier");

  // Tiers are switched on before a call names "mem:tiered", a path not used so far, so the remote
  // is not one the cache already met under the earlier options.
  mem->SetTransferOptions({.tiers = true});
  EXPECT_EQ(Failure("operations/settier", {{"fs", "mem:tiered"}}), "Didn't find key \"tier\" in input");
  PutMem("tiered/a");
  PutMem("tiered/b");
  ASSERT_TRUE(Call("operations/settier", {{"fs", "mem:tiered"}, {"tier", "cool"}}));
  EXPECT_EQ(mem->GetFile("tiered/a")->tier, "cool");
  EXPECT_EQ(mem->GetFile("tiered/b")->tier, "cool");
  // Only the named file changes: "b" goes to archive while "a" keeps the tier set for the whole
  // path.
  ASSERT_TRUE(Call("operations/settierfile", {{"fs", "mem:tiered"}, {"remote", "b"}, {"tier", "archive"}}));
  EXPECT_EQ(mem->GetFile("tiered/b")->tier, "archive");
  EXPECT_EQ(mem->GetFile("tiered/a")->tier, "cool");

  // A tier the remote refuses: logged file by file for the whole path,
  // the error of the one file.
  LogCapture log;
  // The call on a path reports success although both files are refused; the failures show only in
  // the log, one error for each file. The capture has to exist before the call to see them.
  EXPECT_TRUE(Call("operations/settier", {{"fs", "mem:tiered"}, {"tier", "frozen"}}));
  EXPECT_EQ(log.At(LogLevelError).size(), 2u);
  EXPECT_TRUE(log.Logged("Failed to do SetTier, testmem: unknown tier \"frozen\""));
  EXPECT_EQ(Failure("operations/settierfile", {{"fs", "mem:tiered"}, {"remote", "a"}, {"tier", "frozen"}}),
            "testmem: unknown tier \"frozen\"");
  EXPECT_EQ(Failure("operations/settierfile", {{"fs", "mem:tiered"}, {"remote", "none"}, {"tier", "cool"}}),
            "object not found");

  // Objects without tiers at all.
  auto dir = TempDir();
  // The stream is a temporary, so the file is flushed and closed at the end of this statement and
  // is complete when the remote looks it up.
  std::ofstream(dir / "plain.txt", std::ios::binary) << "x";
  auto local = cache::Get(ctx, dir.string());
  ASSERT_FALSE(local.err) << local.err.Message();
  auto o = local.f->NewObject(ctx, "plain.txt");
  ASSERT_TRUE(o);
  // The functions are called directly here, because the registered calls refuse a remote without
  // tiers before they reach an object, as the start of this test shows.
  EXPECT_EQ(SetTierFile(ctx, *o, "cool").Message(), "remote object does not implement SetTier");
  LogCapture localLog;
  // An error value converts to false when there is no error: for a whole path the refusal of an
  // object is logged and the walk still ends well.
  EXPECT_FALSE(SetTier(ctx, local.f, "cool"));
  EXPECT_TRUE(localLog.Logged("Remote object does not implement SetTier"));
}

TEST_F(OperationsCallsTest, UploadFilesFromAForm) {
  const rc::Params target{{"fs", "mem:"}, {"remote", "inbox"}};
  // Works on a copy of the target, which itself stays without a request for the last check of this
  // test, and builds a new request each time because the body can be read only once.
  auto withBody = [&](std::string contentType, std::string body) {
    rc::Params in = target;
    in["_request"] = RequestValue(std::move(contentType), std::move(body));
    return in;
  };
  const std::string multipart = "multipart/form-data; boundary=BOUNDARY";
  // Of the three parts only the two with a file name become files. The line break inside the
  // second file must survive, as only the one directly before a delimiter is dropped.
  auto two = Call("operations/uploadfile", withBody(multipart, Form({{"file1", "a.txt", "first file"},
                                                                     {"comment", "", "a plain field"},
                                                                     {"file2", "b.bin", "second\r\nfile"}})));
  ASSERT_TRUE(two) << two.error().Message();
  EXPECT_EQ(mem->Paths(), (std::vector<std::string>{"inbox/a.txt", "inbox/b.bin"}));
  EXPECT_EQ(mem->GetFile("inbox/b.bin")->data, "second\r\nfile");
  EXPECT_EQ(mem->GetFile("inbox/a.txt")->modTime, clock.Now()) << "uploaded now, by the context's clock";

  // A name with a path in it keeps its last element only, whichever
  // separator it uses.
  for (const char* sent : {"../../x", "..\\..\\y", "/abs/z"}) {
    // The last elements are "x", "y" and "z", so the files land in "inbox" and neither climb out
    // of it nor create folders.
    ASSERT_TRUE(Call("operations/uploadfile", withBody(multipart, Form({{"f", sent, "escaped?"}})))) << sent;
  }
  EXPECT_EQ(mem->Paths(),
            (std::vector<std::string>{"inbox/a.txt", "inbox/b.bin", "inbox/x", "inbox/y", "inbox/z"}));
  // The last elements here are "..", "." and nothing, none of which can name a file. The error
  // quotes the name as it was sent, not its last element.
  for (const char* sent : {"..", "dir/.", "dir/"}) {
    auto refused = Call("operations/uploadfile", withBody(multipart, Form({{"f", sent, "data"}})));
    ASSERT_FALSE(refused) << sent;
    EXPECT_EQ(refused.error().Message(), strfmt::Sprintf("invalid file name %q in upload", sent));
  }
  // The two files of the first form and the three shortened names; the refused uploads have added
  // nothing.
  EXPECT_EQ(mem->Paths().size(), 5u);

  // A body that is no form uploads nothing.
  ASSERT_TRUE(Call("operations/uploadfile", withBody("text/plain", "just text")));
  EXPECT_EQ(mem->Paths().size(), 5u);
  // An empty content type is an error, whereas a readable one that is no form, as in the call
  // above, is accepted and ignored.
  EXPECT_EQ(Failure("operations/uploadfile", withBody("", "")), "mime: no media type");
  // The body stops inside the headers of a part: no blank line ends them and no closing delimiter
  // follows.
  EXPECT_EQ(Failure("operations/uploadfile", withBody(multipart, "--BOUNDARY\r\nX: y\r\n")),
            "multipart: NextPart: EOF");
  EXPECT_EQ(Failure("operations/uploadfile", target), "Didn't find key \"_request\" in input");
}

TEST_F(OperationsCallsTest, SizeCountsFilesOfUnknownSizeApart) {
  PutMem("s/a", "12345");
  PutMem("s/empty", "");
  PutMem("s/doc", "exported later");
  mem->MarkSizeless("s/doc");
  auto got = Call("operations/size", {{"fs", "mem:s"}});
  ASSERT_TRUE(got) << got.error().Message();
  // The five bytes are those of "s/a"; "s/empty" adds none. The file of unknown size is counted in
  // "count" and "sizeless", but the 14 bytes stored for it are left out of "bytes".
  EXPECT_EQ(*got, (rc::Params{{"count", 3}, {"bytes", 5}, {"sizeless", 1}}));
  // An error while listing fails the whole call with its own text, so no partial count is
  // returned.
  mem->FailNext(testing::MemOp::List, "s", errors::Text("listing lost"));
  EXPECT_EQ(Failure("operations/size", {{"fs", "mem:s"}}), "listing lost");
}

TEST_F(OperationsCallsTest, PublicLinks) {
  PutMem("l/a.txt");
  EXPECT_EQ(Failure("operations/publiclink", {{"fs", "mem:l"}, {"remote", "a.txt"}}),
            "testmem root 'l' doesn't support public links");
  mem->SetTransferOptions({.publicLinks = true});
  auto never = Call("operations/publiclink", {{"fs", "mem:"}, {"remote", "l/a.txt"}});
  ASSERT_TRUE(never) << never.error().Message();
  EXPECT_EQ(*(*never)["url"].AsString(), "https://testmem.invalid/l/a.txt");
  EXPECT_EQ(mem->Links().at("l/a.txt"), DurationOff.AsDuration()) << "no expire: a link that never expires";
  // A folder can be linked as well as a file, and the expiry is read from a duration text: "1h"
  // arrives as one hour.
  ASSERT_TRUE(Call("operations/publiclink", {{"fs", "mem:"}, {"remote", "l"}, {"expire", "1h"}}));
  EXPECT_EQ(mem->Links().at("l"), time::Hour);
  // Unlinking takes away the link of the named path alone; the link of its parent folder stays.
  ASSERT_TRUE(Call("operations/publiclink", {{"fs", "mem:"}, {"remote", "l/a.txt"}, {"unlink", true}}));
  EXPECT_FALSE(mem->Links().contains("l/a.txt"));
  EXPECT_TRUE(mem->Links().contains("l"));
  // An expiry that cannot be read is an error and does not fall back to a link without end.
  EXPECT_NE(Failure("operations/publiclink", {{"fs", "mem:"}, {"remote", "l"}, {"expire", "soon"}}), "(no error)");
  EXPECT_EQ(Failure("operations/publiclink", {{"fs", "mem:"}, {"remote", "gone"}}), "object not found");
}

TEST_F(OperationsCallsTest, FsInfoDescribesTheRemote) {
  // With this option the remote offers no hash kinds, which the empty list below confirms.
  MemStore::Get("plain")->SetTransferOptions({.hashes = -1});
  auto bare = Call("operations/fsinfo", {{"fs", "plain:"}});
  ASSERT_TRUE(bare) << bare.error().Message();
  ASSERT_NE((*bare)["Hashes"].AsList(), nullptr) << "no hashes: an empty list, never null";
  EXPECT_TRUE((*bare)["Hashes"].AsList()->empty());
  EXPECT_TRUE((*bare)["MetadataInfo"].IsNull()) << "the test backend describes no metadata";
  EXPECT_EQ(*(*bare)["Name"].AsString(), "plain");
  EXPECT_EQ(*(*bare)["Precision"].AsInt(), 1);
  const rc::Params* features = (*bare)["Features"].AsParams();
  ASSERT_NE(features, nullptr);
  // The result has an entry for each known feature, so one that the remote lacks is present as
  // false, not absent. SetTier is false here because the tiers option was not set for this store.
  EXPECT_EQ(features->size(), Features::List().size());
  EXPECT_EQ(*(*features).Get("Purge")->AsBool(), true);
  EXPECT_EQ(*(*features).Get("SetTier")->AsBool(), false);

  auto dir = TempDir();
  auto local = Call("operations/fsinfo", {{"fs", dir.string()}});
  ASSERT_TRUE(local) << local.error().Message();
  EXPECT_EQ(Texts((*local)["Hashes"]).front(), "md5") << "in bit order";
  const rc::Params* meta = (*local)["MetadataInfo"].AsParams();
  ASSERT_NE(meta, nullptr) << "the local backend's metadata description";
  EXPECT_TRUE(meta->Get("System")->AsParams()->Contains("mtime"));
  // The root is compared in the form the local backend shows it, not with the raw path that was
  // passed in.
  EXPECT_EQ(*(*local)["Root"].AsString(), backend::local::ShownRoot(dir.string()));
}

TEST_F(OperationsCallsTest, BackendCommands) {
  EXPECT_EQ(Failure("backend/command", {{"fs", "mem:"}}), "testmem root '': doesn't support backend commands")
      << "refused before the command is read";
  mem->SetTransferOptions({.commands = true});
  EXPECT_EQ(Failure("backend/command", {{"fs", "mem:cmd"}}), "Didn't find key \"command\" in input");
  // The store's "echo" command returns what it was given, which shows that the name, the list and
  // the options reach the backend unchanged.
  auto echo = Call("backend/command", {{"fs", "mem:cmd"},
                                       {"command", "echo"},
                                       {"arg", std::vector<std::string>{"a", "b"}},
                                       {"opt", rc::Params{{"colour", "blue"}}}});
  ASSERT_TRUE(echo) << echo.error().Message();
  EXPECT_EQ((*echo)["result"], rc::Value(rc::Params{{"name", "echo"},
                                                    {"arg", std::vector<std::string>{"a", "b"}},
                                                    {"opt", rc::Params{{"colour", "blue"}}}}));
  // Arguments are optional: without "arg" the backend still gets a list, an empty one.
  auto noArgs = Call("backend/command", {{"fs", "mem:cmd"}, {"command", "echo"}});
  ASSERT_TRUE(noArgs) << noArgs.error().Message();
  EXPECT_EQ(Texts((*(*noArgs)["result"].AsParams()).Get("arg").value()), std::vector<std::string>{});
  EXPECT_EQ(Failure("backend/command", {{"fs", "mem:cmd"}, {"command", "dance"}}),
            "command \"dance\" failed: command not found");
  // The "error" option makes the command itself fail. The call puts the quoted command name in
  // front of the backend's text, in the same way as for an unknown command.
  EXPECT_EQ(Failure("backend/command", {{"fs", "mem:cmd"}, {"command", "echo"}, {"opt", rc::Params{{"error", "boom"}}}}),
            "command \"echo\" failed: boom");
  // Leaving "arg" out is fine, but a value of the wrong type is an error.
  EXPECT_NE(Failure("backend/command", {{"fs", "mem:cmd"}, {"command", "echo"}, {"arg", 7}}), "(no error)");
}

TEST_F(OperationsCallsTest, AboutAndDiskUsage) {
  EXPECT_EQ(Failure("operations/about", {{"fs", "mem:"}}), "testmem root '' doesn't support about");
  auto dir = TempDir();
  auto about = Call("operations/about", {{"fs", dir.string()}});
  ASSERT_TRUE(about) << about.error().Message();
  for (const char* key : {"total", "used", "free"}) EXPECT_NE((*about)[key].AsInt(), nullptr) << key;
  EXPECT_FALSE(about->Contains("trashed")) << "only what the remote reports";

  auto du = Call("core/du", {{"dir", dir.string()}});
  ASSERT_TRUE(du) << du.error().Message();
  EXPECT_EQ(*(*du)["dir"].AsString(), dir.string());
  const rc::Params* info = (*du)["info"].AsParams();
  ASSERT_NE(info, nullptr);
  for (const char* key : {"Free", "Available", "Total"}) EXPECT_GT(*info->Get(key)->AsInt(), 0) << key;

  // Without a folder, the cache folder's disk.
  const std::string previous = config::GetCacheDir();
  ASSERT_FALSE(config::SetCacheDir(dir.string()));
  auto cached = Call("core/du", {});
  if (!previous.empty()) {
    EXPECT_FALSE(config::SetCacheDir(previous));
  }
  ASSERT_TRUE(cached) << cached.error().Message();
  EXPECT_EQ(*(*cached)["dir"].AsString(), dir.string());
  EXPECT_NE(Failure("core/du", {{"dir", 5}}), "(no error)");
  // A folder that does not exist is an error; the call does not fall back to the disk of a parent
  // folder.
  EXPECT_NE(Failure("core/du", {{"dir", (dir / "missing").string()}}), "(no error)");
}

TEST_F(OperationsCallsTest, HashSums) {
  PutMem("h/a.txt", "hello");
  PutMem("h/b.txt", "world");
  auto all = Call("operations/hashsum", {{"fs", "mem:h"}, {"hashType", "MD5"}});
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(*(*all)["hashType"].AsString(), "md5") << "the canonical name";
  auto lines = Texts((*all)["hashsum"]);
  // The lines are sorted first, since the order in which the files are hashed is not part of what
  // is tested. Each line holds the hash, two spaces and the path relative to "fs", so "h/a.txt"
  // appears as "a.txt".
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"5d41402abc4b2a76b9719d911017c592  a.txt",
                                             "7d793037a0760186574b0282f2f435e7  b.txt"}));
  // Here "fs" names a file and not a folder, and the result is the line of that file alone.
  auto one = Call("operations/hashsum", {{"fs", "mem:h/b.txt"}, {"hashType", "sha1"}, {"download", true}});
  ASSERT_TRUE(one) << one.error().Message();
  EXPECT_EQ(Texts((*one)["hashsum"]), std::vector<std::string>{"7c211433f02071597741e6ff5a8ea34789abbf43  b.txt"});

  // A missing and an unknown hash type are reported alike: first the help text listing the kinds,
  // then the reason on the last line.
  for (const rc::Params& in : {rc::Params{{"fs", "mem:h"}}, rc::Params{{"fs", "mem:h"}, {"hashType", "crc64"}}}) {
    const std::string err = Failure("operations/hashsum", in);
    EXPECT_TRUE(err.starts_with(hash::HelpString(0) + "\n")) << err;
    EXPECT_TRUE(err.ends_with(in.Contains("hashType") ? "unknown hash type \"crc64\""
                                                      : "Didn't find key \"hashType\" in input"))
        << err;
  }
  // One file cannot be picked out while filter rules are in force.
  auto [fctx, fi] = filter::AddConfig(ctx);
  ASSERT_FALSE(fi->AddRule("- *.tmp"));
  // The rule would not exclude "a.txt". That a rule exists at all is enough to refuse a single
  // file.
  auto filtered = Call("operations/hashsum", {{"fs", "mem:h/a.txt"}, {"hashType", "md5"}}, &fctx);
  ASSERT_FALSE(filtered);
  EXPECT_EQ(filtered.error().Message(), "can't limit to single files when using filters: \"a.txt\"");
}

// ---- operations/check ------------------------------------------------------------------

TEST_F(OperationsCallsTest, CheckParameterErrors) {
  // Neither "mem:dst" nor the sum file is ever filled, so the errors expected below have to come
  // from the parameters and not from comparing anything.
  PutMem("src/a");
  struct Case {
    rc::Params in;
    std::string error;
    // Whether the error counts as an invalid parameter. A wrong combination of srcFs with the
    // checkFile keys or a wrong type does; a missing dstFs, an incomplete checkFile group or an
    // unknown hash type does not.
    bool invalid;
  };
  const Case cases[] = {
      {{{"dstFs", "mem:dst"}}, "need srcFs parameter when not using checkFileHash", true},
      {{{"srcFs", "mem:src"}, {"dstFs", "mem:dst"}, {"checkFileFs", "mem:"}, {"checkFileRemote", "sums"},
        {"checkFileHash", "md5"}},
       "only supply dstFs when using checkFileHash", true},
      {{{"dstFs", "mem:dst"}, {"checkFileFs", "mem:"}, {"checkFileHash", "md5"}},
       "need all of checkFileFs, checkFileRemote, checkFileHash to be set together", false},
      {{{"dstFs", "mem:dst"}, {"checkFileFs", "mem:"}, {"checkFileRemote", "sums"}},
       "need all of checkFileFs, checkFileRemote, checkFileHash to be set together", false},
      {{{"dstFs", "mem:dst"}, {"checkFileFs", "mem:"}, {"checkFileRemote", "sums"}, {"checkFileHash", "nohash"}},
       "unknown hash type \"nohash\"", false},
      {{{"srcFs", "mem:src"}}, "Didn't find key \"dstFs\" in input", false},
      {{{"srcFs", 4}, {"dstFs", "mem:dst"}}, "?", true},
  };
  for (const Case& c : cases) {
    auto got = Call("operations/check", c.in);
    ASSERT_FALSE(got) << c.error;
    if (c.error != "?") {
      EXPECT_EQ(got.error().Message(), c.error);
    }
    EXPECT_EQ(rc::IsErrParamInvalid(got.error()), c.invalid) << c.error;
  }
}

TEST_F(OperationsCallsTest, CheckResults) {
  for (const char* side : {"src", "dst"}) {
    PutMem(std::string(side) + "/same.txt", "same");
    PutMem(std::string(side) + "/sub/also.txt", "also");
  }
  const rc::Params trees{{"srcFs", "mem:src"}, {"dstFs", "mem:dst"}};
  auto ok = Call("operations/check", trees);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(*(*ok)["status"].AsString(), "OK");
  EXPECT_EQ(*(*ok)["success"].AsBool(), true);
  EXPECT_EQ(*(*ok)["hashType"].AsString(), "md5");
  // These four lists are returned by default and are empty lists, not null, when there is nothing
  // to report. "combined" and "match" appear only when asked for.
  for (const char* key : {"missingOnSrc", "missingOnDst", "differ", "error"}) {
    ASSERT_TRUE(ok->Contains(key)) << key;
    ASSERT_NE((*ok)[key].AsList(), nullptr) << key;
    EXPECT_TRUE((*ok)[key].AsList()->empty()) << key;
  }
  EXPECT_FALSE(ok->Contains("combined"));
  EXPECT_FALSE(ok->Contains("match"));

  PutMem("src/only-src.txt");
  PutMem("dst/only-dst.txt");
  // Both versions have four bytes and the same modification time, so only their content, seen
  // through the hash, tells them apart.
  PutMem("src/changed.txt", "aaaa");
  PutMem("dst/changed.txt", "bbbb");
  rc::Params all = trees;
  all["combined"] = true;
  // A switch may also come as text.
  all["match"] = "true";
  auto found = Call("operations/check", all);
  ASSERT_TRUE(found) << found.error().Message();
  // One file missing on each side and one that differs make three; the matching files do not
  // count.
  EXPECT_EQ(*(*found)["status"].AsString(), "3 differences found");
  EXPECT_EQ(*(*found)["success"].AsBool(), false);
  EXPECT_EQ(Texts((*found)["missingOnDst"]), std::vector<std::string>{"only-src.txt"});
  EXPECT_EQ(Texts((*found)["missingOnSrc"]), std::vector<std::string>{"only-dst.txt"});
  EXPECT_EQ(Texts((*found)["differ"]), std::vector<std::string>{"changed.txt"});
  auto match = Texts((*found)["match"]);
  std::sort(match.begin(), match.end());
  EXPECT_EQ(match, (std::vector<std::string>{"same.txt", "sub/also.txt"}));
  auto combined = Texts((*found)["combined"]);
  std::sort(combined.begin(), combined.end());
  // The marks are "+" for a file only in the source, "-" for one only in the destination, "*" for
  // a difference and "=" for a match. Sorting puts them in the order of their character codes.
  EXPECT_EQ(combined, (std::vector<std::string>{"* changed.txt", "+ only-src.txt", "- only-dst.txt", "= same.txt",
                                                "= sub/also.txt"}));

  // Unreadable switches: "combined" stays off, "differ" stays on; a
  // refused output is left out.
  rc::Params odd = trees;
  odd["combined"] = "perhaps";
  odd["differ"] = "perhaps";
  odd["missingOnSrc"] = false;
  odd["oneWay"] = true;
  auto oddOut = Call("operations/check", odd);
  ASSERT_TRUE(oddOut) << oddOut.error().Message();
  EXPECT_FALSE(oddOut->Contains("combined"));
  EXPECT_TRUE(oddOut->Contains("differ"));
  EXPECT_FALSE(oddOut->Contains("missingOnSrc"));
  // The two are "only-src.txt" and "changed.txt"; "only-dst.txt" no longer counts.
  EXPECT_EQ(*(*oddOut)["status"].AsString(), "2 differences found") << "one way: the destination's extra file is fine";

  // By download: the bytes compared, no hash kind named.
  rc::Params download = trees;
  download["download"] = true;
  auto dl = Call("operations/check", download);
  ASSERT_TRUE(dl) << dl.error().Message();
  EXPECT_FALSE(dl->Contains("hashType"));
  EXPECT_EQ(Texts((*dl)["differ"]), std::vector<std::string>{"changed.txt"});
}

TEST_F(OperationsCallsTest, CheckWithoutACommonHash) {
  auto plain = MemStore::Get("plain");
  plain->SetTransferOptions({.hashes = -1});
  for (const char* p : {"same.txt", "also.txt"}) {
    // Equal in length but different in content on the two sides. With a common hash these files
    // would differ; with sizes alone they match.
    PutMem(std::string("src/") + p, "12345");
    plain->PutFile(std::string("dst/") + p, "abcde", time::Time::Unix(1700000000, 0));
  }
  LogCapture log;
  auto got = Call("operations/check", {{"srcFs", "mem:src"}, {"dstFs", "plain:dst"}, {"match", true}});
  ASSERT_TRUE(got) << got.error().Message();
  // When no hash is shared the key is present with the value "none", while a check by download
  // leaves the key out.
  EXPECT_EQ(*(*got)["hashType"].AsString(), "none");
  EXPECT_EQ(*(*got)["status"].AsString(), "OK") << "equal sizes are all that can be compared";
  EXPECT_EQ(Texts((*got)["match"]).size(), 2u);
  // The files count as matching, but the log still tells how many of them were compared without a
  // hash: both.
  EXPECT_TRUE(log.Logged("2 hashes could not be checked"));
}

TEST_F(OperationsCallsTest, CheckAgainstASumFile) {
  PutMem("tree/a.txt", "hello");
  PutMem("tree/b.txt", "world");
  // The first sum is the MD5 of "hello" and fits "a.txt"; the second is made up, so "b.txt" must
  // be reported as differing.
  PutMem("sums.md5", "5d41402abc4b2a76b9719d911017c592  a.txt\n0123456789abcdef0123456789abcdef  b.txt\n");
  // The result must be the same whether the hash comes from the remote or is computed from
  // downloaded data.
  for (bool download : {false, true}) {
    SCOPED_TRACE(download);
    // The sum file takes the place of the source, so srcFs must not be given. The hash type is
    // named in both modes, unlike in a check of two trees by download.
    auto got = Call("operations/check", {{"dstFs", "mem:tree"},
                                         {"checkFileFs", "mem:"},
                                         {"checkFileRemote", "sums.md5"},
                                         {"checkFileHash", "MD5"},
                                         {"download", download},
                                         {"match", true}});
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*(*got)["hashType"].AsString(), "md5");
    EXPECT_EQ(Texts((*got)["match"]), std::vector<std::string>{"a.txt"});
    EXPECT_EQ(Texts((*got)["differ"]), std::vector<std::string>{"b.txt"});
    EXPECT_EQ(*(*got)["success"].AsBool(), false);
  }
}

}  // namespace
}  // namespace ferrow::fs::operations
