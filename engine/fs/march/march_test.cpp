#include "fs/march/march.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "fs/config_info.h"
#include "fs/dir.h"
#include "fs/dirtree/dirtree.h"
#include "fs/filter/filter.h"
#include "fs/fs.h"
#include "testing/log_capture.h"
#include "testing/memtree.h"

namespace ferrow::fs::march {
namespace {

using ferrow::testing::LogCapture;
using ferrow::testing::MakeMemFs;
using ferrow::testing::MemFs;
using ferrow::testing::MemOp;
using ferrow::testing::MemStore;
using ferrow::testing::Seed;
using Calls = std::map<std::string, std::vector<std::string>>;

std::string Name(const DirEntryPtr& e) { return e->Remote() + (dynamic_cast<Directory*>(e.get()) ? "/" : ""); }

// Records the calls of each directory in order ("S a", "D a", "M dst=src"),
// descending into every directory.
class Recorder final : public Marcher {
 public:
  bool DstOnly(const DirEntryPtr& dst) override { return Record(dst, "D " + Name(dst)); }
  bool Match(const Context&, DirEntryPtr& dst, const DirEntryPtr& src) override {
    if (moveDst) moveDst(dst);
    const std::string text = Name(dst) == Name(src) ? Name(dst) : Name(dst) + "=" + Name(src);
    return Record(dst, "M " + text);
  }
  bool SrcOnly(const DirEntryPtr& src) override { return Record(src, "S " + Name(src)); }

  Calls calls;
  std::function<void()> onCall;
  std::function<void(DirEntryPtr&)> moveDst;  // stands for a callback that moved the destination

 private:
  bool Record(const DirEntryPtr& e, std::string text) {
    if (onCall) onCall();
    std::lock_guard lock(mu_);
    calls[dirtree::parentDir(e->Remote())].push_back(std::move(text));
    return dynamic_cast<Directory*>(e.get()) != nullptr;
  }
  std::mutex mu_;
};

class MarchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MemStore::ResetAll();
    src = MakeMemFs(ctx, "src");
    dst = MakeMemFs(ctx, "dst");
  }
  Error Run(const Context& c, const std::function<void(March&)>& set = nullptr) {
    March m;
    m.Ctx = c;
    m.Fsrc = src;
    m.Fdst = dst;
    m.Callback = &rec;
    if (set) set(m);
    return m.Run(c);
  }
  Context With(std::function<void(ConfigInfo&)> set) {
    auto [c, ci] = AddConfig(ctx);
    set(*ci);
    return c;
  }

  Context ctx = context::Background();
  std::shared_ptr<MemFs> src, dst;
  Recorder rec;
};

TEST_F(MarchTest, CallsComeInKeyOrderPerDirectory) {
  Seed(*src, {"a", "b/f", "c", "x/y"});
  Seed(*dst, {"a", "b/f", "b/g", "d", "x"});
  ASSERT_FALSE(Run(ctx));
  const Calls want{{"", {"M a", "M b/", "S c", "D d", "S x/", "D x"}}, {"b", {"M b/f", "D b/g"}}, {"x", {"S x/y"}}};
  EXPECT_EQ(rec.calls, want);

  // One recursive listing per side gives the same calls.
  rec.calls.clear();
  src = MakeMemFs(ctx, "src", {.listR = true});
  dst = MakeMemFs(ctx, "dst", {.listR = true});
  src->Store()->FailNext(MemOp::List, "src/b", errors::New("listed per directory"));
  ASSERT_FALSE(Run(With([](ConfigInfo& ci) { ci.UseListR = true; })));
  EXPECT_EQ(rec.calls, want);
}

TEST_F(MarchTest, NamesMatchAcrossCaseAndUnicodeForms) {
  Seed(*src, {"File.TXT/a", "\u00e9"});
  Seed(*dst, {"file.txt/a", "e\u0301"});
  // A case-insensitive destination; each side's job lists its own name.
  dst = MakeMemFs(ctx, "dst", {.caseInsensitive = true});
  ASSERT_FALSE(Run(ctx));
  EXPECT_EQ(rec.calls, (Calls{{"", {"M file.txt/=File.TXT/", "M e\u0301=\u00e9"}}, {"file.txt", {"M file.txt/a=File.TXT/a"}}}));

  rec.calls.clear();
  dst = MakeMemFs(ctx, "dst");
  ASSERT_FALSE(Run(With([](ConfigInfo& ci) { ci.IgnoreCaseSync = true; })));
  EXPECT_EQ(rec.calls[""], (std::vector<std::string>{"M file.txt/=File.TXT/", "M e\u0301=\u00e9"}));

  rec.calls.clear();
  ASSERT_FALSE(Run(ctx, [](March& m) { m.NoUnicodeNormalization = true; }));
  EXPECT_EQ(rec.calls[""], (std::vector<std::string>{"S File.TXT/", "D e\u0301", "D file.txt/", "S \u00e9"}));
}

TEST_F(MarchTest, MatchedDirectoryIsListedWhereTheCallbackMovedIt) {
  Seed(*src, {"Album/Beach", "Other/x"});
  Seed(*dst, {"album/beach", "other/x"});
  // A callback that fixes the case of the destination's name.
  rec.moveDst = [this](DirEntryPtr& d) {
    if (d->Remote() != "album") return;
    ASSERT_FALSE(dst->DirMove(ctx, dst, "album", "Album"));
    d = NewDir("Album", {});
  };
  ASSERT_FALSE(Run(With([](ConfigInfo& ci) { ci.IgnoreCaseSync = true; })));
  // What lies below is matched under the new name; a callback that leaves
  // the entry alone is listed as before.
  EXPECT_EQ(rec.calls, (Calls{{"", {"M Album/", "M other/=Other/"}},
                              {"Album", {"M Album/beach=Album/Beach"}},
                              {"other", {"M other/x=Other/x"}}}));
}

TEST_F(MarchTest, DuplicateSourceKeysGiveOneNotice) {
  Seed(*src, {"A", "a"});
  Seed(*dst, {"a"});
  dst = MakeMemFs(ctx, "dst", {.caseInsensitive = true});
  LogCapture log;
  ASSERT_FALSE(Run(ctx));
  EXPECT_EQ(rec.calls[""], std::vector<std::string>{"M a=A"});
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"NOTICE: Duplicate object found in source - ignoring"});
}

TEST_F(MarchTest, DepthLimits) {
  Seed(*src, {"s/x", "m/x", "m/y/z"});
  Seed(*dst, {"m/x", "m/y/z", "d/e/f"});
  for (int depth : {1, 0}) {
    rec.calls.clear();
    ASSERT_FALSE(Run(With([&](ConfigInfo& ci) { ci.MaxDepth = depth; })));
    EXPECT_EQ(rec.calls, (Calls{{"", {"D d/", "M m/", "S s/"}}})) << depth;
  }
  rec.calls.clear();
  ASSERT_FALSE(Run(With([](ConfigInfo& ci) { ci.MaxDepth = -1; })));
  EXPECT_EQ(rec.calls.size(), 6u);

  // delete_excluded enters destination-only directories without limit.
  rec.calls.clear();
  auto fi = filter::NewFilter(filter::Options{.DeleteExcluded = true});
  ASSERT_FALSE(Run(filter::ReplaceConfig(With([](ConfigInfo& ci) { ci.MaxDepth = 1; }), *fi)));
  EXPECT_EQ(rec.calls, (Calls{{"", {"D d/", "M m/", "S s/"}}, {"d", {"D d/e/"}}, {"d/e", {"D d/e/f"}}}));
}

TEST_F(MarchTest, NoCheckDestNeverTouchesTheDestination) {
  Seed(*src, {"a", "b/c"});
  Seed(*dst, {"a"});
  dst->Store()->FailNext(MemOp::List, "dst", errors::New("listed"), 10);
  dst->Store()->FailNext(MemOp::NewObject, "dst/a", errors::New("looked up"), 10);
  ASSERT_FALSE(Run(ctx, [](March& m) { m.NoCheckDest = true; }));
  EXPECT_EQ(rec.calls, (Calls{{"", {"S a", "S b/"}}, {"b", {"S b/c"}}}));
}

TEST_F(MarchTest, NoTraverseLooksEachSourceFileUp) {
  Seed(*src, {"a", "b", "c/", "z"});
  Seed(*dst, {"a", "m", "z"});
  dst->Store()->FailNext(MemOp::List, "dst", errors::New("listed"), 10);
  ASSERT_FALSE(Run(With([](ConfigInfo& ci) { ci.Checkers = 3; }), [](March& m) { m.NoTraverse = true; }));
  EXPECT_EQ(rec.calls, (Calls{{"", {"M a", "S b", "S c/", "M z"}}}));
}

TEST_F(MarchTest, NoTraverseLookupFailureIsNoMissingPartner) {
  // Only "object not found" means there is no partner; a failed look-up
  // must not make a sync upload the file again.
  Seed(*src, {"a", "b", "c"});
  Seed(*dst, {"a", "b", "c"});
  dst->Store()->FailNext(MemOp::NewObject, "dst/b", ErrorAccessDenied);
  Error err = Run(ctx, [](March& m) { m.NoTraverse = true; });
  EXPECT_TRUE(Is(err, ErrorAccessDenied));
  EXPECT_EQ(rec.calls, (Calls{{"", {"M a", "M c"}}}));
}

TEST_F(MarchTest, FailingDirectoriesFailTheRun) {
  Seed(*src, {"a/x", "b/y", "c/z"});
  Seed(*dst, {"a/x", "b/y", "c/z"});
  src->Store()->FailNext(MemOp::List, "src/a", errors::New("a unreadable"));
  LogCapture log;
  Error err = Run(ctx);
  EXPECT_EQ(err.Message(), "a unreadable");
  EXPECT_TRUE(log.Has("ERROR: error reading source directory: a unreadable"));

  src->Store()->FailNext(MemOp::List, "src/a", errors::New("a unreadable"));
  dst->Store()->FailNext(MemOp::List, "dst/b", errors::New("b unreadable"));
  err = Run(With([](ConfigInfo& ci) { ci.Checkers = 1; }));
  EXPECT_TRUE(err.Message() == "march failed with 2 error(s): first error: a unreadable" ||
              err.Message() == "march failed with 2 error(s): first error: b unreadable")
      << err.Message();
  EXPECT_TRUE(log.Has("ERROR: error reading destination directory: b unreadable"));
}

TEST_F(MarchTest, FailedSourceListingReportsNoDestinationOnlyEntries) {
  // What the source could not list must not pass for missing there: a sync
  // deleting during the run would delete those files.
  Seed(*src, {"d/a", "d/b", "d/c"});
  Seed(*dst, {"d/a", "d/b", "d/c", "d/e"});
  src->Store()->FailNext(MemOp::List, "src/d", errors::New("source lost"));
  EXPECT_EQ(Run(ctx).Message(), "source lost");
  EXPECT_EQ(rec.calls, (Calls{{"", {"M d/"}}}));

  // The same when the source directory is sorted on disk and an entry
  // cannot be read back.
  rec.calls.clear();
  for (int i = 0; i < 150; i++) Seed(*src, {"d/f" + std::to_string(100 + i)});
  for (int i = 0; i < 150; i++) Seed(*dst, {"d/f" + std::to_string(100 + i)});
  src->Store()->FailNext(MemOp::NewObject, "src/d/f120", ErrorAccessDenied);
  Error err = Run(With([](ConfigInfo& ci) { ci.ListCutoff = 10; }));
  EXPECT_TRUE(Is(err, ErrorAccessDenied)) << err.Message();
  for (const auto& call : rec.calls["d"]) EXPECT_FALSE(call.starts_with("D ")) << call;
}

TEST_F(MarchTest, CancelStopsPromptly) {
  for (int d = 0; d < 20; d++) {
    for (int i = 0; i < 20; i++) Seed(*src, {"d" + std::to_string(d) + "/f" + std::to_string(i)});
  }
  auto [c, cancel] = context::WithCancel(ctx);
  std::atomic<int> calls{0};
  rec.onCall = [&] {
    if (++calls == 30) cancel();
  };
  Error err = Run(c);
  EXPECT_TRUE(err);
  EXPECT_LT(calls.load(), 400);
}

TEST_F(MarchTest, ManyDirectoriesWithEightCheckers) {
  for (int d = 0; d < 300; d++) {
    Seed(*src, {"d" + std::to_string(d) + "/a", "d" + std::to_string(d) + "/b"});
    Seed(*dst, {"d" + std::to_string(d) + "/b", "d" + std::to_string(d) + "/c"});
  }
  ASSERT_FALSE(Run(With([](ConfigInfo& ci) { ci.Checkers = 8; })));
  ASSERT_EQ(rec.calls.size(), 301u);
  EXPECT_EQ(rec.calls["d7"], (std::vector<std::string>{"S d7/a", "M d7/b", "D d7/c"}));
}

}  // namespace
}  // namespace ferrow::fs::march
