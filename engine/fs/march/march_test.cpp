#include "fs/march/march.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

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
  // The directory x and the file x are one pair.
  const Calls want{{"", {"M a", "M b/", "S c", "D d", "M x=x/"}}, {"b", {"M b/f", "D b/g"}}};
  EXPECT_EQ(rec.calls, want);

  // One recursive listing per side gives the same calls.
  rec.calls.clear();
  src = MakeMemFs(ctx, "src", {.listR = true});
  dst = MakeMemFs(ctx, "dst", {.listR = true});
  src->Store()->FailNext(MemOp::List, "src/b", errors::New("listed per directory"));
  ASSERT_FALSE(Run(With([](ConfigInfo& ci) { ci.UseListR = true; })));
  EXPECT_EQ(rec.calls, want);
}

// DirDone follows the calls of each directory on the thread that made them,
// before that thread makes a call for another directory.
TEST_F(MarchTest, DirDoneEndsTheCallsOfEachDirectory) {
  class DoneRecorder final : public Marcher {
   public:
    bool DstOnly(const DirEntryPtr& dst) override { return add(dst); }
    bool Match(const Context&, DirEntryPtr& dst, const DirEntryPtr&) override { return add(dst); }
    bool SrcOnly(const DirEntryPtr& src) override { return add(src); }
    void DirDone() override {
      std::lock_guard lock(mu_);
      events[std::this_thread::get_id()].push_back("done");
    }
    std::map<std::thread::id, std::vector<std::string>> events;  // each thread's directories and dones

   private:
    bool add(const DirEntryPtr& e) {
      std::lock_guard lock(mu_);
      events[std::this_thread::get_id()].push_back(dirtree::parentDir(e->Remote()));
      return dynamic_cast<Directory*>(e.get()) != nullptr;
    }
    std::mutex mu_;
  } done;
  Seed(*src, {"a", "b/f", "b/g", "c/d/e", "x"});
  Seed(*dst, {"a", "b/f", "c/h", "y/z"});
  for (int checkers : {1, 4}) {
    SCOPED_TRACE(checkers);
    done.events.clear();
    March m;
    m.Ctx = With([&](ConfigInfo& ci) { ci.Checkers = checkers; });
    m.Fsrc = src;
    m.Fdst = dst;
    m.Callback = &done;
    ASSERT_FALSE(m.Run(m.Ctx));
    std::vector<std::string> ended;  // the directories, in the order their calls ended
    int dones = 0;
    for (const auto& [thread, seq] : done.events) {
      std::string open;  // the directory whose calls this thread is making
      for (const std::string& e : seq) {
        if (e == "done") {
          ++dones;
          if (!open.empty()) ended.push_back(open);
          open.clear();
          continue;
        }
        if (open.empty()) open = e.empty() ? "/" : e;
        EXPECT_EQ(open, e.empty() ? "/" : e) << "a call for another directory before DirDone";
      }
      EXPECT_TRUE(open.empty()) << "calls without a DirDone after them";
    }
    std::sort(ended.begin(), ended.end());
    // The root, b, c, c/d and y: each directory once.
    EXPECT_EQ(ended, (std::vector<std::string>{"/", "b", "c", "c/d", "y"}));
    EXPECT_EQ(dones, 5);
  }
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

// Two different source entries under one key would leave the second out of
// every backup: an error naming both fails the run, and the matching goes on.
TEST_F(MarchTest, DifferentSourceNamesOfOneKeyAreAnError) {
  struct Case {
    std::string name;
    std::vector<std::string> srcPaths;
    bool caseInsensitive;
    std::string matched;  // the root's calls
    std::string line;
  };
  const Case cases[] = {
      {"normal forms", {"caf\u00e9", "cafe\u0301", "z/y"}, false, "S cafe\u0301",
       "ERROR: Duplicate object found in source: \"cafe\\u0301\" and \"caf\\u00e9\" have the same name on the "
       "destination (they differ only in Unicode normal form or case) - \"caf\\u00e9\" is not transferred"},
      {"case", {"A", "a", "z/y"}, true, "M a=A",
       "ERROR: Duplicate object found in source: \"A\" and \"a\" have the same name on the destination (they "
       "differ only in Unicode normal form or case) - \"a\" is not transferred"},
      {"directories", {"D/x", "d/x", "z/y"}, true, "S D/",
       "ERROR: Duplicate directory found in source: \"D\" and \"d\" have the same name on the destination (they "
       "differ only in Unicode normal form or case) - \"d\" is not transferred"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemStore::ResetAll();
    rec.calls.clear();
    src = MakeMemFs(ctx, "src");
    dst = MakeMemFs(ctx, "dst", {.caseInsensitive = c.caseInsensitive});
    for (const auto& p : c.srcPaths) Seed(*src, {p});
    if (c.matched.starts_with("M")) Seed(*dst, {"a"});
    std::atomic<int> counted{0};
    const auto saved = ErrorCountHook;
    ErrorCountHook = [&](const Context&, Error e) {
      ++counted;
      return e;
    };
    LogCapture log;
    Error err = Run(ctx);
    ErrorCountHook = saved;
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.line.substr(7));
    EXPECT_EQ(counted.load(), 1);
    EXPECT_EQ(log.At(LogLevelError), std::vector<std::string>{c.line.substr(7)});
    EXPECT_EQ(rec.calls[""].front(), c.matched);
    // The rest of the tree is still matched.
    EXPECT_EQ(rec.calls["z"], std::vector<std::string>{"S z/y"});
  }
}

// A file and a directory of one name are one pair, whatever names sort
// between their keys; descending into it lists only the directory's side.
TEST_F(MarchTest, FileAndDirectoryOfOneNameArePaired) {
  class Descender final : public Marcher {
   public:
    bool DstOnly(const DirEntryPtr& dst) override { return add("D " + Name(dst), dst); }
    // Into every pair, even one whose destination is a file.
    bool Match(const Context&, DirEntryPtr& dst, const DirEntryPtr& src) override {
      return add("M " + Name(dst) + "=" + Name(src), nullptr);
    }
    bool SrcOnly(const DirEntryPtr& src) override { return add("S " + Name(src), src); }
    std::vector<std::string> calls;

   private:
    bool add(std::string text, const DirEntryPtr& e) {
      std::lock_guard lock(mu_);
      calls.push_back(std::move(text));
      return e == nullptr || dynamic_cast<Directory*>(e.get()) != nullptr;
    }
    std::mutex mu_;
  } descender;
  Seed(*src, {"x/y", "x-1", "xE", "z"});
  Seed(*dst, {"x", "z/w"});
  // The file sides are never listed as directories.
  dst->Store()->FailNext(MemOp::List, "dst/x", errors::New("listed a file"), 10);
  src->Store()->FailNext(MemOp::List, "src/z", errors::New("listed a file"), 10);
  March m;
  m.Ctx = ctx;
  m.Fsrc = src;
  m.Fdst = dst;
  m.Callback = &descender;
  ASSERT_FALSE(m.Run(ctx));
  std::sort(descender.calls.begin(), descender.calls.end());
  EXPECT_EQ(descender.calls,
            (std::vector<std::string>{"D z/w", "M x=x/", "M z/=z", "S x-1", "S x/y", "S xE"}));
}

// A folder that its marker file leaves out on the source is left out on the
// destination too, where the marker is not; --delete-excluded reports it.
TEST_F(MarchTest, MarkerOnTheSourceExcludesTheDestinationFolder) {
  Seed(*src, {"keep/a", "skip/.nobackup", "skip/b", "deep/skip/.nobackup"});
  Seed(*dst, {"keep/a", "skip/b", "gone/c", "deep/skip/b"});
  for (bool listR : {false, true}) {
    SCOPED_TRACE(listR);
    rec.calls.clear();
    src = MakeMemFs(ctx, "src", {.listR = listR});
    dst = MakeMemFs(ctx, "dst", {.listR = listR});
    auto fi = filter::NewFilter(filter::Options{.ExcludeFile = {".nobackup"}});
    const Context c = filter::ReplaceConfig(With([&](ConfigInfo& ci) { ci.UseListR = listR; }), *fi);
    ASSERT_FALSE(Run(c));
    EXPECT_EQ(rec.calls,
              (Calls{{"", {"M deep/", "D gone/", "M keep/"}}, {"gone", {"D gone/c"}}, {"keep", {"M keep/a"}}}));

    rec.calls.clear();
    auto all = filter::NewFilter(filter::Options{.DeleteExcluded = true, .ExcludeFile = {".nobackup"}});
    ASSERT_FALSE(Run(filter::ReplaceConfig(c, *all), [](March& m) { m.DstIncludeAll = true; }));
    EXPECT_EQ(rec.calls[""], (std::vector<std::string>{"M deep/", "D gone/", "M keep/", "D skip/"}));
    EXPECT_EQ(rec.calls["deep"], (std::vector<std::string>{"D deep/skip/"}));
  }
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

// A source sorted on disk comes in batches of 100: the merge goes on from
// where each batch left it, and pairs the same entries as from one batch.
TEST_F(MarchTest, SourceInBatchesMatchesAsInOne) {
  for (int i = 0; i < 350; i++) {
    const std::string name = "d/f" + std::to_string(1000 + i);
    if (i % 2 == 0) Seed(*src, {name});
    if (i % 3 == 0) Seed(*dst, {name});
  }
  ASSERT_FALSE(Run(ctx));
  const Calls inOne = rec.calls;
  ASSERT_EQ(inOne.at("d").size(), 233u);  // 175 on the source, 117 on the destination, 59 of them on both
  rec.calls.clear();
  ASSERT_FALSE(Run(With([](ConfigInfo& ci) { ci.ListCutoff = 10; })));
  EXPECT_EQ(rec.calls, inOne);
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
