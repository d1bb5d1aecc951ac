/*
 * These tests run Copy against an in-memory store, and at the end against real local folders, and
 * judge it by what it leaves behind: stored bytes, recorded store calls, log lines and transfer
 * statistics. A test puts a source in place, sets options on the config, arms failures with
 * FailNext where it needs them, and then calls Copy. The store and the statistics outlive a single
 * copy, so tests that loop over cases reset one or both before each case. HookedObject covers what
 * an armed failure cannot: an event at the moment the source stream ends.
 */
#include "fs/operations/copy.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <regex>

#include "backend/local/local.h"
#include "base/platform/fd.h"
#include "base/platform/signals.h"
#include "fs/accounting/accounting.h"
#include "base/strfmt/utf8.h"
#include "fs/config/configmap/configmap.h"
#include "fs/fserrors/fserrors.h"
#include "fs/hash/hash.h"
#include "fs/operations/operations_testing.h"
#include "testing/faulty_object.h"

namespace ferrow::fs::operations {
namespace {

using ferrow::testing::LogCapture;
using ferrow::testing::MemOp;

// An object whose stream runs fn before it ends (to cancel, interrupt...).
class HookedObject final : public Object {
 public:
  HookedObject(ObjectPtr inner, std::function<void()> fn) : inner_(std::move(inner)), fn_(std::move(fn)) {}
  // Name, size, time and hash come from the wrapped object, so the checks Copy makes after the
  // upload compare against the real source.
  InfoPtr Fs() const override { return inner_->Fs(); }
  time::Time ModTime(const Context& ctx) const override { return inner_->ModTime(ctx); }
  std::string Remote() const override { return inner_->Remote(); }
  int64_t Size() const override { return inner_->Size(); }
  std::string String() const override { return inner_->String(); }
  std::string_view TypeName() const override { return "*operations.HookedObject"; }
  Result<std::string> Hash(const Context& ctx, hash::Type t) const override { return inner_->Hash(ctx, t); }
  bool Storable() const override { return true; }
  // Each Open hands the new stream its own copy of fn_, so a source opened a second time would run
  // the hook again. A failed open is passed on without running it.
  Result<std::unique_ptr<io::ReadCloser>> Open(const Context& ctx, const OpenOptions& options) override {
    auto in = inner_->Open(ctx, options);
    if (!in) return in;
    return std::unique_ptr<io::ReadCloser>(std::make_unique<Stream>(std::move(*in), fn_));
  }
  Error Remove(const Context& ctx) override { return inner_->Remove(ctx); }
  Error SetModTime(const Context& ctx, time::Time t) override { return inner_->SetModTime(ctx, t); }
  Error Update(const Context& ctx, io::Reader& in, const ObjectInfoPtr& src, const OpenOptions& o) override {
    return inner_->Update(ctx, in, src, o);
  }

 private:
  struct Stream final : io::ReadCloser {
    Stream(std::unique_ptr<io::ReadCloser> in, std::function<void()> fn) : in_(std::move(in)), fn_(std::move(fn)) {}
    io::IOResult Read(io::Bytes p) override {
      io::IOResult r = in_->Read(p);
      // The hook runs before the result goes back to the reader, so a cancellation is already in
      // effect when the copy sees the end. The exchange empties fn_ first, which keeps a further
      // Read after the end from running it twice.
      if (r.err && fn_) std::exchange(fn_, nullptr)();
      return r;
    }
    Error Close() override { return in_->Close(); }
    std::unique_ptr<io::ReadCloser> in_;
    std::function<void()> fn_;
  };
  ObjectPtr inner_;
  std::function<void()> fn_;
};

// Fixture for copies within the in-memory store. Under shows which files exist at the end, while
// CallsOf shows how they got there; a test of partial names needs both, as a renamed file looks
// the same as one written directly.
class CopyTest : public OpsTest {
 protected:
  // A source file in "src" and a destination remote "dst" that takes
  // partial uploads and has no server-side copy.
  ObjectPtr Source(const std::string& remote, const std::string& data) {
    Store()->PutFile("src/" + remote, data, time::Time::Unix(1700000000));
    return Obj(Mem("src"), remote);
  }
  // Without noCopy the copy between two remotes of this store would go server-side, and there
  // would be no Put or Move to look at.
  std::shared_ptr<ferrow::testing::MemFs> Dst(ferrow::testing::MemStore::TransferOptions topt = {.noCopy = true,
                                                                                                 .partialUploads = true}) {
    return Mem("dst", topt);
  }
  // Pass the prefix with its slash: "dst/" leaves out files of a remote such as "dst2".
  std::vector<std::string> Under(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& p : Store()->Paths()) {
      if (p.starts_with(prefix)) out.push_back(p);
    }
    return out;
  }
  // Calls are recorded as the operation, a space and the path, so "Put dst/a.txt" gives
  // "dst/a.txt". Matching the space too keeps "Open" from also finding "OpenWriterAt".
  std::vector<std::string> CallsOf(const std::string& op) {
    std::vector<std::string> out;
    for (const auto& c : Store()->Calls()) {
      if (c.starts_with(op + " ")) out.push_back(c.substr(op.size() + 1));
    }
    return out;
  }
};

TEST_F(CopyTest, DryRunCountsAndWritesNothing) {
  ci->DryRun = true;
  auto src = Source("a.txt", std::string(1536, 'x'));
  auto dst = Dst();
  LogCapture log;
  auto got = Copy(ctx, dst, nullptr, "a.txt", src);
  ASSERT_TRUE(got);
  // A dry run succeeds but gives a null object, so callers must test the pointer as well as the
  // result.
  EXPECT_EQ(*got, nullptr);
  // 1536 bytes are 1.5 times 1024, hence 1.500Ki. Comparing the whole list also proves that this
  // is the only notice.
  EXPECT_EQ(log.At(LogLevelNotice), std::vector<std::string>{"Skipped copy as --dry-run is set (size 1.500Ki)"});
  const std::string json = JSONLine(log.Records().at(0));
  EXPECT_NE(json.find("\"skipped\":\"copy\",\"size\":1536,\"object\":\"a.txt\""), std::string::npos) << json;
  // The size is added to the statistics although nothing was written, so the totals show what a
  // real run would transfer.
  EXPECT_EQ(Stats()->GetBytes(), 1536);
  EXPECT_TRUE(Under("dst/").empty());
}

// Whether a copy succeeds, is skipped, or fails before or during the upload, it must leave exactly
// one finished transfer record. A way out that skipped this would leave a transfer that seems to
// be still running.
TEST_F(CopyTest, EveryWayOutEndsTheTransferRecord) {
  struct Case {
    std::string name;
    std::function<void(ConfigInfo&)> set;
    std::string error;  // a part of the record's error, "" for none
  };
  const std::vector<Case> cases = {
      {"copied", [](ConfigInfo&) {}, ""},
      {"dry run", [](ConfigInfo& c) { c.DryRun = true; }, ""},
      {"bad partial suffix", [](ConfigInfo& c) { c.PartialSuffix = std::string(17, 's'); }, "expecting length"},
      {"limit reached", [](ConfigInfo& c) { c.MaxTransfer = SizeSuffix(0); }, "max transfer limit reached"},
      {"source unreadable", [](ConfigInfo&) { Store()->FailNext(MemOp::Open, "src/a.txt", errors::Text("gone")); },
       "failed to open source object: gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ferrow::testing::MemStore::ResetAll();
    accounting::groups().reset();
    // Each case changes a config of its own; otherwise the dry run of the second case would hide
    // the errors the later cases expect.
    auto [cctx, cci] = AddConfig(ctx);
    auto src = Source("a.txt", "data");
    // This comes after ResetAll and Source because the last case arms a failure in the store
    // itself rather than changing the config.
    c.set(*cci);
    (void)Copy(cctx, Dst(), nullptr, "a.txt", src);
    auto records = accounting::Stats(cctx)->Transferred();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].Name, "a.txt");
    EXPECT_FALSE(records[0].CompletedAt.IsZero());
    if (c.error.empty()) {
      EXPECT_FALSE(records[0].Error) << records[0].Error.Message();
    } else {
      ASSERT_TRUE(records[0].Error);
      EXPECT_NE(records[0].Error.Message().find(c.error), std::string::npos) << records[0].Error.Message();
    }
  }
}

TEST_F(CopyTest, PartialNameThenRename) {
  auto src = Source("dir/a.txt", "hello world");
  auto dst = Dst();
  LogCapture log;
  auto got = Copy(ctx, dst, nullptr, "dir/a.txt", src);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_NE(*got, nullptr);
  EXPECT_EQ((*got)->Remote(), "dir/a.txt");
  EXPECT_EQ(Store()->GetFile("dst/dir/a.txt")->data, "hello world");
  EXPECT_EQ(Under("dst/"), std::vector<std::string>{"dst/dir/a.txt"});
  auto puts = CallsOf("Put");
  ASSERT_EQ(puts.size(), 1u);
  // The eight hexadecimal digits vary with the copy, so the name is matched by pattern. The one
  // Put went to the partial name, never to the final one.
  EXPECT_TRUE(std::regex_match(puts[0], std::regex(R"(dst/dir/a\.txt\.[0-9a-f]{8}\.partial)"))) << puts[0];
  // A move is recorded under its destination, so this is the rename into place.
  EXPECT_EQ(CallsOf("Move"), std::vector<std::string>{"dst/dir/a.txt"});
  EXPECT_TRUE(log.Has("INFO: Copied (new)"));
  for (const auto& r : log.Records()) {
    if (r.message == "Copied (new)") {
      // "hello world" has 11 bytes. The comma in the pattern keeps a size such as 110 from
      // matching.
      EXPECT_NE(JSONLine(r).find("\"size\":11,"), std::string::npos) << JSONLine(r);
    }
  }

  // Replacing: the new content goes up under the partial name too.
  auto src2 = Source("dir/a.txt", "new content");
  log.Clear();
  auto replaced = Copy(ctx, dst, *got, "dir/a.txt", src2);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(Store()->GetFile("dst/dir/a.txt")->data, "new content");
  EXPECT_TRUE(log.Has("INFO: Copied (replaced existing)"));
  // No Update means the old object was not overwritten in place: it stays whole until the rename
  // puts the new content under its name.
  EXPECT_EQ(CallsOf("Update").size(), 0u);
}

// Each case takes away one condition for a partial name: the setting, partial upload support, the
// ability to move, or an ordinary file name. The suffix of 17 bytes acts as a trap, since a copy
// that did build a partial name would fail on its length.
TEST_F(CopyTest, WhereTheFinalNameIsWrittenDirectly) {
  struct Case {
    std::string name;
    ferrow::testing::MemStore::TransferOptions topt;
    bool inplace;
    std::string remote;
  };
  const std::vector<Case> cases = {
      {"inplace", {.noCopy = true, .partialUploads = true}, true, "a.txt"},
      {"no partial uploads", {.noCopy = true}, false, "a.txt"},
      {"no move", {.noMove = true, .noCopy = true, .partialUploads = true}, false, "a.txt"},
      {"link file", {.noCopy = true, .partialUploads = true}, false, "a.txt.ferrowlink"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ferrow::testing::MemStore::ResetAll();
    // The config is shared by all cases, so Inplace is set each time and does not carry over from
    // the first.
    ci->Inplace = c.inplace;
    ci->PartialSuffix = std::string(17, 'x');  // not looked at when no partial name is used
    auto src = Source(c.remote, "data");
    auto got = Copy(ctx, Dst(c.topt), nullptr, c.remote, src);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(CallsOf("Put"), std::vector<std::string>{"dst/" + c.remote});
    EXPECT_TRUE(CallsOf("Move").empty());
  }
}

// The limit is inclusive: 16 bytes pass and 17 are refused. The refusal comes before anything is
// stored and still ends up in the transfer record.
TEST_F(CopyTest, PartialSuffixLength) {
  ci->PartialSuffix = std::string(16, 's');
  EXPECT_TRUE(Copy(ctx, Dst(), nullptr, "a.txt", Source("a.txt", "data")));
  ci->PartialSuffix = std::string(17, 's');
  LogCapture log;
  auto got = Copy(ctx, Dst(), nullptr, "b.txt", Source("b.txt", "data"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "expecting length of --partial-suffix to be not greater than 16 but got 17");
  EXPECT_FALSE(Store()->GetFile("dst/b.txt"));
  auto transferred = Stats()->Transferred();
  ASSERT_FALSE(transferred.empty());
  EXPECT_NE(transferred.back().Error.Message().find("expecting length"), std::string::npos);
}

// The name of 100 bytes is the longest that is kept whole, and 101 is the first to be cut. The
// longer one is "x", 33 euro signs of 3 bytes and "y", so that a cut at a fixed byte can fall
// inside a character.
TEST_F(CopyTest, LongNamesAreShortenedWholeCharacters) {
  const std::string euro = "\u20ac";  // 3 bytes
  std::string n100(100, 'n');
  std::string n101 = "x";
  for (int i = 0; i < 33; ++i) n101 += euro;
  n101 += "y";  // 101 bytes
  for (const std::string& name : {n100, n101}) {
    ferrow::testing::MemStore::ResetAll();
    const std::string remote = "d/" + name;
    ASSERT_TRUE(Copy(ctx, Dst(), nullptr, remote, Source(remote, "data")));
    auto puts = CallsOf("Put");
    ASSERT_EQ(puts.size(), 1u);
    const std::string partial = puts[0].substr(4);  // without "dst/"
    std::smatch m;
    // The first group is what is left of the remote, the second the 17 bytes of check and suffix.
    ASSERT_TRUE(std::regex_match(partial, m, std::regex(R"((.*)(\.[0-9a-f]{8}\.partial))")));
    if (name.size() <= 100) {
      EXPECT_EQ(m[1].str(), remote);
    } else {
      // The remote has 103 bytes, so beside the 17 added ones at most 86 of it fit. The longest
      // run of whole characters within that is "d/x" and 27 euro signs, 84 bytes, which makes 101
      // in all and lies between the bounds of 100 and 103.
      EXPECT_LE(partial.size(), remote.size());
      EXPECT_GE(partial.size(), remote.size() - 3);
      EXPECT_TRUE(remote.starts_with(m[1].str()));
      EXPECT_TRUE(utf8::Valid(partial));
    }
  }
  // The string has 1 + 3 + 3 = 7 bytes. A cut at 5 falls inside the second euro sign, so it moves
  // back to 4; the cut at 7 on the next line removes nothing.
  EXPECT_EQ(TruncateString("a\u20ac\u20ac", 5), "a\u20ac");
  EXPECT_EQ(TruncateString("a\u20ac\u20ac", 7), "a\u20ac\u20ac");
  EXPECT_EQ(TruncateString("ab\xff\xfe", 3), "ab\xff");  // not UTF-8: cut exactly
  EXPECT_EQ(TruncateString("abc", 0), "");
}

TEST_F(CopyTest, RetriesThenGivesUpCountedOnce) {
  auto src = Source("a.txt", "data");
  // The failure is armed 1000 times, far more than the copy tries, so it is the retry limit that
  // ends the loop.
  Store()->FailNext(MemOp::Open, "src/a.txt", fserrors::RetryError(errors::Text("flaky")), 1000);
  LogCapture log;
  auto got = Copy(ctx, Dst(), nullptr, "a.txt", src);
  ASSERT_FALSE(got);
  std::vector<std::string> retries;
  for (const auto& m : log.At(LogLevelDebug)) {
    // Cutting at " - " drops the error text in front and leaves only the counter to compare.
    if (m.find("low level retry") != std::string::npos) retries.push_back(m.substr(m.find(" - ")));
  }
  std::vector<std::string> want;
  // The counter in the log starts at 0, so ten tries read 0/10 to 9/10.
  for (int i = 0; i < 10; ++i) want.push_back(" - low level retry " + std::to_string(i) + "/10");
  EXPECT_EQ(retries, want);
  auto errorsLogged = log.At(LogLevelError);
  ASSERT_EQ(errorsLogged.size(), 1u);
  EXPECT_TRUE(errorsLogged[0].starts_with("Failed to copy: failed to open source object: ")) << errorsLogged[0];
  // Ten failed tries are one failed copy: one error logged and one counted.
  EXPECT_EQ(Stats()->GetErrors(), 1);
  EXPECT_TRUE(Under("dst/").empty());
}

TEST_F(CopyTest, ServerSideCopyAndFallBack) {
  auto src = Source("a.txt", "data");
  LogCapture log;
  auto got = Copy(ctx, Mem("dst"), nullptr, "a.txt", src);
  ASSERT_TRUE(got);
  EXPECT_TRUE(log.Has("INFO: Copied (server-side copy)"));
  // The server-side copy is made straight to the final name, and no Put means that no data passed
  // through this process.
  EXPECT_EQ(CallsOf("Copy"), std::vector<std::string>{"dst/a.txt"});
  EXPECT_TRUE(CallsOf("Put").empty());

  // Another configuration of the same kind is no server-side partner.
  log.Clear();
  auto other = NewFs(ctx, ":testmem,opt=other:dst2").f;
  ASSERT_TRUE(Copy(ctx, other, nullptr, "a.txt", src));
  EXPECT_TRUE(log.Has("INFO: Copied (new)"));
  EXPECT_EQ(Store()->GetFile("dst2/a.txt")->data, "data");
}

// The cutoff of 1 byte and the writerAt support would both invite a copy in chunks. A size of -1
// must rule that out first, because chunks cannot be laid out without knowing the length.
TEST_F(CopyTest, UnknownSizeGoesThroughTheStreamedUpload) {
  auto inner = Source("a.txt", std::string(300000, 'z'));
  auto src = std::make_shared<ferrow::testing::FaultyObject>(inner);
  src->SetSize(-1);
  ci->MultiThreadCutoff = SizeSuffix(1);
  LogCapture log;
  auto got = Copy(ctx, Dst({.noCopy = true, .partialUploads = true, .writerAt = true}), nullptr, "a.txt", src);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(log.Has("INFO: Copied (Rcat, new)"));
  // The length is only known once the stream ends, so the stored size shows that the source was
  // read completely.
  EXPECT_EQ(Store()->GetFile("dst/a.txt")->data.size(), 300000u);
  EXPECT_TRUE(CallsOf("OpenWriterAt").empty());
}

TEST_F(CopyTest, CorruptionRemovesTheCopyWithoutRetry) {
  struct Case {
    MemOp op;
    std::string prefix;
  };
  // A short store is caught by comparing sizes. Changed bytes of the same length get past that
  // check and are caught by the hash.
  for (const Case& c : {Case{MemOp::StoreShort, "corrupted on transfer: sizes differ src("},
                        Case{MemOp::Corrupt, "corrupted on transfer: md5 hashes differ src("}}) {
    SCOPED_TRACE(c.prefix);
    ferrow::testing::MemStore::ResetAll();
    auto src = Source("a.txt", "some data");
    // The star is needed because the upload goes to a partial name whose digits the test cannot
    // know.
    Store()->FailNext(c.op, "dst/a.txt*", errors::Text("marker"));
    LogCapture log;
    auto got = Copy(ctx, Dst(), nullptr, "a.txt", src);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Message().starts_with(c.prefix)) << got.error().Message();
    EXPECT_TRUE(fserrors::IsCounted(got.error()));
    // One Put shows that corruption is final for this copy and is not handled as a low-level
    // retry.
    EXPECT_EQ(CallsOf("Put").size(), 1u);
    EXPECT_TRUE(Under("dst/").empty());
    EXPECT_TRUE(log.Has("INFO: Removing failed copy"));
  }
}

// A hash that cannot be read proves nothing about the data, so its error comes back unchanged and
// not as corruption. The copy still fails, because the content could not be verified.
TEST_F(CopyTest, FailingHashIsNoCorruption) {
  auto src = Source("a.txt", "some data");
  Store()->FailNext(MemOp::Hash, "dst/a.txt*", errors::Text("hash service down"));
  LogCapture log;
  auto got = Copy(ctx, Dst(), nullptr, "a.txt", src);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "hash service down");
  EXPECT_EQ(Stats()->GetErrors(), 1);
  EXPECT_TRUE(Under("dst/").empty());  // the unverified partial is gone, never renamed
  EXPECT_TRUE(CallsOf("Move").empty());
  EXPECT_FALSE(log.Logged("corrupted on transfer"));

  // In place, the unverified object stays.
  ci->Inplace = true;
  // In place there is no partial name, so the exact path is armed here. The object already stands
  // under its final name and is kept, unlike the partial above.
  Store()->FailNext(MemOp::Hash, "dst/b.txt", errors::Text("hash service down"));
  EXPECT_FALSE(Copy(ctx, Dst(), nullptr, "b.txt", Source("b.txt", "other")));
  EXPECT_TRUE(Store()->GetFile("dst/b.txt"));
}

TEST_F(CopyTest, FailedRenameRemovesThePartial) {
  auto src = Source("a.txt", "data");
  // The failure is keyed by the move's destination, so the upload to the partial name succeeds and
  // only the rename fails.
  Store()->FailNext(MemOp::Move, "dst/a.txt", errors::Text("rename refused"));
  LogCapture log;
  auto got = Copy(ctx, Dst(), nullptr, "a.txt", src);
  ASSERT_FALSE(got);
  EXPECT_TRUE(log.Has("ERROR: partial file rename failed: rename refused"));
  EXPECT_TRUE(Under("dst/").empty());
}

// Reaching the limit in hard mode gives a fatal error; the soft and cautious modes give one that
// is only marked as not to be retried. None of them logs an error.
TEST_F(CopyTest, MaxTransfer) {
  struct Case {
    CutoffMode mode;
    bool fatal;
  };
  for (const Case& c : {Case{CutoffModeHard, true}, Case{CutoffModeSoft, false}, Case{CutoffModeCautious, false}}) {
    SCOPED_TRACE(c.mode.String());
    accounting::groups().reset();
    ci->MaxTransfer = SizeSuffix(100);
    ci->CutoffMode = c.mode;
    // With 100 bytes counted and a limit of 100 the limit is already reached, so the copy is
    // refused before it starts.
    Stats()->Bytes(100);
    LogCapture log;
    auto got = Copy(ctx, Dst(), nullptr, "a.txt", Source("a.txt", "data"));
    ASSERT_FALSE(got);
    EXPECT_EQ(fserrors::IsFatalError(got.error()), c.fatal);
    EXPECT_EQ(fserrors::IsNoRetryError(got.error()), !c.fatal);
    EXPECT_TRUE(Is(got.error(), accounting::errMaxTransferReached));
    EXPECT_TRUE(log.At(LogLevelError).empty());
    EXPECT_TRUE(Under("dst/").empty());
  }
  // Cautious counts the file about to start.
  accounting::groups().reset();
  ci->CutoffMode = CutoffModeCautious;
  ci->MaxTransfer = SizeSuffix(10);
  // 8 bytes are still below the limit of 10, but the 4 of "data" would make 12, so cautious mode
  // refuses the file.
  Stats()->Bytes(8);
  EXPECT_FALSE(Copy(ctx, Dst(), nullptr, "b.txt", Source("b.txt", "data")));
}

// The first attempt may start because nothing is counted yet, and soft mode lets its 10 bytes run
// past the limit of 5. The retryable error then brings a second attempt, which stops at the limit.
// What the first one stored must be removed even though the copy ends for another reason.
TEST_F(CopyTest, LimitReachedOnALaterAttemptRemovesThePartial) {
  ci->MaxTransfer = SizeSuffix(5);
  ci->CutoffMode = CutoffModeSoft;
  auto src = Source("a.txt", "ten bytes!");
  Store()->FailNext(MemOp::Stored, "dst/a.txt*", fserrors::RetryError(errors::Text("lost the answer")));
  LogCapture log;
  auto got = Copy(ctx, Dst(), nullptr, "a.txt", src);
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), accounting::errMaxTransferReached));
  EXPECT_TRUE(Under("dst/").empty());
  EXPECT_FALSE(log.Logged("Failed to copy"));
}

// The hook cancels as the source ends, when the upload is already under way. Nothing may remain
// although the context is cancelled by then, and the single Put shows that a cancelled copy is not
// tried again.
TEST_F(CopyTest, CancelledCopyLeavesNoPartial) {
  auto [cctx, cancel] = context::WithCancel(ctx);
  auto src = std::make_shared<HookedObject>(Source("a.txt", "data"), [cancel = cancel] { cancel(); });
  LogCapture log;
  auto got = Copy(cctx, Dst(), nullptr, "a.txt", src);
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), context::Canceled));
  EXPECT_TRUE(Under("dst/").empty());
  EXPECT_EQ(CallsOf("Put").size(), 1u);
}

// Local folders.
class LocalCopyTest : public OpsTest {
 protected:
  // The temporary directory's name is filled in within tmpl, so dir is taken from it only after
  // the call. Each test gets its own directory, which TearDown removes.
  void SetUp() override {
    OpsTest::SetUp();
    backend::local::Register();
    std::string tmpl = (std::filesystem::temp_directory_path() / "ferrow-copy-XXXXXX").string();
    ASSERT_EQ(platform::CreateTempDir(tmpl), 0);
    dir = tmpl;
    std::filesystem::create_directories(dir + "/src");
    std::filesystem::create_directories(dir + "/dst");
  }
  void TearDown() override {
    std::filesystem::remove_all(dir);
    OpsTest::TearDown();
  }
  FsPtr Local(const std::string& sub) {
    config::configmap::Simple settings;
    auto f = backend::local::Fs::NewFs(ctx, "local", dir + "/" + sub, settings);
    EXPECT_TRUE(f);
    return *f;
  }
  // The stream is a temporary, so the file is flushed and closed at the end of the statement,
  // before a copy reads it.
  void Write(const std::string& rel, const std::string& data) { std::ofstream(dir + "/" + rel, std::ios::binary) << data; }
  // The order of a directory listing is unspecified, so comparing the result directly only works
  // for lists of at most one name.
  std::vector<std::string> Names(const std::string& sub) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir + "/" + sub)) out.push_back(e.path().filename().string());
    return out;
  }
  std::string dir;
};

TEST_F(LocalCopyTest, CopyAppearsUnderItsFinalNameOnly) {
  Write("src/photo.jpg", std::string(200000, 'p'));
  auto src = Obj(Local("src"), "photo.jpg");
  auto dst = Local("dst");
  auto got = Copy(ctx, dst, nullptr, "photo.jpg", src);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(Names("dst"), std::vector<std::string>{"photo.jpg"});
  // The hashes are computed from both objects, so this checks the content independently of the
  // copy's own verification.
  EXPECT_EQ(*(*got)->Hash(ctx, hash::MD5), *src->Hash(ctx, hash::MD5));
}

TEST_F(LocalCopyTest, InterruptMidCopyLeavesNoPartial) {
  // The threadsafe style runs the child as a new process of the test program instead of continuing
  // after a fork, so threads already running here do not disturb it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Write("src/big.bin", std::string(100000, 'b'));
  auto src = Obj(Local("src"), "big.bin");
  auto dst = Local("dst");
  // The exit code tells the outcomes apart: the interrupt's exit handlers end the process with 1,
  // while a Copy that returned would reach the exit with 0 and fail the test.
  EXPECT_EXIT(
      {
        // The stream raises the interrupt as it ends, with the partial
        // file written, and waits for the exit handlers to end the process.
        auto hooked = std::make_shared<HookedObject>(src, [] {
          platform::RaiseInterrupt();
          std::mutex mu;
          std::condition_variable never;
          std::unique_lock lock(mu);
          // The predicate is always false, so even a spurious wakeup does not let the stream
          // return. The copy stays stopped in the middle until the process ends.
          never.wait(lock, [] { return false; });
        });
        (void)Copy(ctx, dst, nullptr, "big.bin", hooked);
        std::exit(0);
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_TRUE(Names("dst").empty());
}

}  // namespace
}  // namespace ferrow::fs::operations
