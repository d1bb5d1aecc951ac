/*
 * Checks the listing functions against an in-memory remote: batching, placement and filtering,
 * joined pages, and sorting in memory and on disk. A test typically seeds the remote, puts a
 * cut-off or an exclude file into a context, runs a listing and compares what the callback
 * received. Low cut-offs force the disk path with few entries, and a redirected temporary folder
 * shows whether the sort left files behind. The stores are shared state, so they are reset before
 * use. The final tests drive the disk sorter directly, with its input, sort and output running at
 * the same time.
 */
#include "fs/list/list.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "base/environ/environ.h"
#include "base/platform/memory.h"
#include "fs/accounting/stats.h"
#include "fs/accounting/stats_groups.h"
#include "fs/dir.h"
#include "fs/filter/filter.h"
#include "fs/fs.h"
#include "fs/list/extsort.h"
#include "testing/log_capture.h"
#include "testing/memtree.h"

namespace ferrow::fs::list {
namespace {

using ferrow::testing::LogCapture;
using ferrow::testing::MakeMemFs;
using ferrow::testing::MemOp;
using ferrow::testing::MemStore;
using ferrow::testing::Remotes;
using ferrow::testing::Seed;

// An entry that is neither an object nor a directory.
class Odd final : public DirEntry {
 public:
  InfoPtr Fs() const override { return nullptr; }
  time::Time ModTime(const Context&) const override { return {}; }
  std::string Remote() const override { return "odd"; }
  int64_t Size() const override { return 0; }
  std::string String() const override { return "odd"; }
  // The error filterDir gives for an entry of unknown kind quotes this text, so the test's
  // expected message depends on it.
  std::string_view TypeName() const override { return "*list.Odd"; }
};

// A temporary folder of its own for the on-disk sort while a test runs.
class TempDirScope {
 public:
  // The process ID keeps test programs running side by side apart. Within one process the path is
  // the same for every scope, so two must not be alive at once: the first to end would delete the
  // other's folder.
  TempDirScope() {
    path_ = std::filesystem::temp_directory_path() / ("ferrow-list-test-" + std::to_string(platform::ProcessID()));
    std::filesystem::create_directories(path_);
    // Read before TMPDIR is overwritten, or the value to restore would be lost.
    old_ = environ::Lookup("TMPDIR");
    environ::Set("TMPDIR", path_.string());
  }
  ~TempDirScope() {
    // A variable that was not set before is removed again, since an empty TMPDIR is not the same
    // as none.
    if (old_) {
      environ::Set("TMPDIR", *old_);
    } else {
      environ::Unset("TMPDIR");
    }
    std::filesystem::remove_all(path_);
  }
  // Meaningful once the sort has ended, because files may rightly exist while it runs. The folder
  // itself must still exist, or is_empty throws.
  bool Empty() const { return std::filesystem::is_empty(path_); }

 private:
  std::filesystem::path path_;
  std::optional<std::string> old_;
};

class ListTest : public ::testing::Test {
 protected:
  // Tests reuse the root name "r", so entries and planned failures from one must not reach the
  // next.
  void SetUp() override { MemStore::ResetAll(); }

  // A context with list_cutoff set.
  Context WithCutoff(int cutoff) {
    // The cut-off is written through ci after the context is made; the listing sees it because c
    // carries that same configuration.
    auto [c, ci] = AddConfig(ctx);
    ci->ListCutoff = cutoff;
    return c;
  }
  // The marker name is the sole filter rule, so an entry missing under this context is missing
  // because of the marker.
  Context WithExcludeFile(const Context& base, std::string name) {
    auto fi = filter::NewFilter(filter::Options{.ExcludeFile = {std::move(name)}});
    return filter::ReplaceConfig(base, *fi);
  }
  // Runs DirSortedFn and gathers its callback calls.
  Error Collect(const Context& c, const FsPtr& f, std::string_view dir, KeyFn keyFn,
                std::vector<std::vector<std::string>>* calls, bool includeAll = false) {
    // Remotes are copied out as strings because the list is valid only during the call. Calls are
    // appended without clearing, and an empty list still adds an empty element, so one call with
    // nothing differs from no call.
    return DirSortedFn(c, f, includeAll, dir,
                       [&](DirEntries entries) {
                         calls->push_back(Remotes(entries));
                         return Error();
                       },
                       std::move(keyFn));
  }

  Context ctx = context::Background();
};

TEST_F(ListTest, HelperBatchesOfAHundred) {
  std::vector<std::size_t> sizes;
  Helper h = NewHelper([&](DirEntries entries) {
    sizes.push_back(entries.size());
    return Error();
  });
  // With nothing gathered, Flush succeeds without reaching the callback.
  EXPECT_FALSE(h.Flush());
  EXPECT_TRUE(sizes.empty());
  // The 100th and 200th entries each trigger a call from inside Add, which leaves 50 for the final
  // Flush.
  for (int i = 0; i < 250; i++) ASSERT_FALSE(h.Add(NewDir("d" + std::to_string(i), time::Time())));
  // Were the null entry counted, the last batch would hold 51.
  EXPECT_FALSE(h.Add(nullptr));
  ASSERT_FALSE(h.Flush());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 100, 50}));

  Helper failing([](DirEntries) { return errors::New("full"); });
  // The callback is first reached by the 100th entry, so 99 adds succeed and the next one returns
  // the callback's own error.
  for (int i = 0; i < 99; i++) ASSERT_FALSE(failing.Add(NewDir("x", time::Time())));
  EXPECT_EQ(failing.Add(NewDir("x", time::Time())).Message(), "full");
}

TEST_F(ListTest, FilterDirKeepsOnlyWhatBelongs) {
  struct Case {
    std::string dir, remote;
    std::string message;  // empty: kept
  };
  // What counts is the text after dir and its slash. For dir "a", "a/b/" leaves "b/" and is
  // refused for its slash, while "a//" leaves a lone "/" and is kept. "ab/c" starts with "a" but
  // not with "a/", and is reported as too short although it is longer.
  const Case cases[] = {
      {"a", "a/b", ""},
      {"a", "a/b/c", "contains subdir"},
      {"a", "ab/c", "too short"},
      {"a", "a/b/", "contains subdir"},
      {"a", "a//", ""},
      {"", "", "same as directory"},
      {"", "b/c", "contains subdir"},
      {"", "b", ""},
  };
  auto noObject = [](const Context&, const Object&) { return true; };
  auto anyDir = [](std::string_view) -> Result<bool> { return true; };
  for (const auto& c : cases) {
    LogCapture log;
    // includeAll is true, so the filter functions have no say and the outcome depends on placement
    // alone.
    auto kept = filterDir(ctx, DirEntries{NewDir(c.remote, time::Time())}, true, c.dir, noObject, anyDir);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->size(), c.message.empty() ? 1u : 0u) << c.dir << " " << c.remote;
    if (!c.message.empty()) {
      EXPECT_TRUE(log.Has("ERROR: Entry doesn't belong in directory \"" + c.dir + "\" (" + c.message + ") - ignoring"))
          << c.remote;
    }
  }

  // The filter drops unless includeAll; a filter error or an odd entry ends it.
  auto noDir = [](std::string_view) -> Result<bool> { return false; };
  EXPECT_TRUE(filterDir(ctx, DirEntries{NewDir("a/b", time::Time())}, false, "a", noObject, noDir)->empty());
  EXPECT_EQ(filterDir(ctx, DirEntries{NewDir("a/b", time::Time())}, true, "a", noObject, noDir)->size(), 1u);
  // The rule's error is passed on unchanged. includeAll must be false here, or the rule would not
  // decide anything.
  auto broken = [](std::string_view) -> Result<bool> { return Unexpected(errors::New("bad rule")); };
  EXPECT_EQ(filterDir(ctx, DirEntries{NewDir("a/b", time::Time())}, false, "a", noObject, broken).error().Message(),
            "bad rule");
  // includeAll lifts the filter but not the check on the entry's kind.
  EXPECT_EQ(filterDir(ctx, DirEntries{std::make_shared<Odd>()}, true, "", noObject, anyDir).error().Message(),
            "unknown object type *list.Odd");
}

TEST_F(ListTest, DirSortedFiltersSortsAndHonoursMarkers) {
  auto f = MakeMemFs(ctx, "r");
  // A trailing slash seeds a directory, and "d/c/x.txt" makes "d/c" show up in "d" as a directory
  // without being seeded itself.
  Seed(*f, {"d/b.txt", "d/a/", "d/c/x.txt", "e/.ignore", "e/y.txt"});
  auto entries = DirSorted(ctx, f, false, "d");
  ASSERT_TRUE(entries);
  // Files and directories are sorted together by name, not grouped by kind.
  EXPECT_EQ(Remotes(*entries), (std::vector<std::string>{"d/a/", "d/b.txt", "d/c/"}));

  Context marked = WithExcludeFile(ctx, ".ignore");
  EXPECT_TRUE(DirSorted(marked, f, false, "e")->empty());
  // includeAll also overrides the marker: both the marker file and "e/y.txt" come back.
  EXPECT_EQ(DirSorted(marked, f, true, "e")->size(), 2u);
  EXPECT_TRUE(Is(DirSorted(ctx, f, false, "missing").error(), ErrorDirectoryMissing));
}

TEST_F(ListTest, MarkedDirectoryIsLeftOutWholeOnAPagedRemote) {
  // With pages of two, the marker is on the second page only; all pages go.
  auto f = MakeMemFs(ctx, "r", {.pageSize = 2});
  Seed(*f, {"e/a.txt", "e/b.txt", "e/c.ignore", "e/d.txt"});
  std::vector<std::vector<std::string>> calls;
  ASSERT_FALSE(Collect(WithExcludeFile(ctx, "c.ignore"), f, "e", nullptr, &calls));
  // The expected value is one call with an empty list, not an absence of calls.
  EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{{}}));

  // Collect appends, so the earlier call has to be dropped first.
  calls.clear();
  ASSERT_FALSE(Collect(ctx, f, "e", nullptr, &calls));
  // Two pages still give one call, since entries are gathered and sorted before any are handed on.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].size(), 4u);
}

TEST_F(ListTest, WithListPJoinsPagesAndKeepsWhatCameBeforeAFailure) {
  // Five entries at two a page arrive as pages of 2, 2 and 1.
  auto f = MakeMemFs(ctx, "r", {.pageSize = 2});
  Seed(*f, {"a", "b", "c", "d", "e"});
  // A stats group of its own keeps listings made elsewhere out of the count checked below.
  Context counted = accounting::WithStatsGroup(ctx, "list-test");
  auto [all, err] = WithListP(counted, "", *f);
  EXPECT_FALSE(err);
  EXPECT_EQ(all.size(), 5u);
  ASSERT_TRUE(DirSorted(counted, f, false, ""));
  // WithListP and DirSorted each count the five entries, making 10. Counting a page twice would
  // show up here.
  EXPECT_EQ(accounting::Stats(counted)->Listed(0), 10);

  // The second page fails.
  f->Store()->FailNext(MemOp::List, "r", errors::New("page lost"), 1);
  auto [none, err1] = WithListP(ctx, "", *f);
  EXPECT_EQ(err1.Message(), "page lost");
  // Nothing had been gathered when this error came; the lister below covers a failure after a page
  // has been delivered.
  EXPECT_TRUE(none.empty());
  // Delivers one page and then fails, so the entry "x" must survive next to the error.
  struct SecondPageFails {
    int pages = 0;
    Error operator()(const Context&, std::string_view, const ListRCallback& cb) {
      if (Error err = cb(DirEntries{NewDir("x", time::Time())})) return err;
      return errors::New("page lost");
    }
  };
  auto [some, err2] = WithListP(ctx, "", ListRFn(SecondPageFails{}));
  EXPECT_EQ(err2.Message(), "page lost");
  EXPECT_EQ(some.size(), 1u);
}

TEST_F(ListTest, CutoffSortsInMemoryThenOnDisk) {
  TempDirScope tmp;
  auto f = MakeMemFs(ctx, "r");
  // Gives "d/f10" to "d/f20", 11 files; the directory seeded next makes 12 entries.
  for (int i = 0; i < 11; i++) Seed(*f, {"d/f" + std::to_string(10 + i)});
  Seed(*f, {"d/a/"});
  // Every key equal: memory keeps listing order, disk orders by remote.
  KeyFn same = [](const DirEntry&) { return std::string("k"); };

  {
    LogCapture log;
    // Ten files and one directory are exactly the cut-off of 11. Reaching the cut-off stays in
    // memory; exceeding it switches to disk.
    f->Store()->RemoveFile("r/d/f20");
    std::vector<std::vector<std::string>> calls;
    ASSERT_FALSE(Collect(WithCutoff(11), f, "d", same, &calls));  // 11 entries: memory
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].front(), "d/f10");  // the listing gives files first
    EXPECT_EQ(calls[0].back(), "d/a/");
    EXPECT_FALSE(log.Logged("Switching to on disk sorting"));
    // Puts back the twelfth entry, so the same cut-off is now exceeded by one.
    Seed(*f, {"d/f20"});
  }
  {
    LogCapture log;
    std::vector<std::vector<std::string>> calls;
    ASSERT_FALSE(Collect(WithCutoff(11), f, "d", same, &calls));  // 12 entries: disk
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].size(), 12u);
    // The disk key also carries the remote, so equal sort keys fall back to remote order and the
    // directory moves from last to first.
    EXPECT_EQ(calls[0].front(), "d/a/");
    EXPECT_EQ(calls[0].back(), "d/f20");
    std::vector<std::string> sorted = calls[0];
    std::ranges::sort(sorted);
    EXPECT_EQ(calls[0], sorted);
    int notices = 0;
    for (const auto& line : log.Lines()) {
      notices += line == "NOTICE: Switching to on disk sorting as more than 11 entries in one directory detected";
    }
    // The switch is announced once for the directory, not once per entry beyond the cut-off.
    EXPECT_EQ(notices, 1);
  }
  EXPECT_TRUE(tmp.Empty());
}

TEST_F(ListTest, OnDiskEntriesComeBackFromTheRemote) {
  TempDirScope tmp;
  auto f = MakeMemFs(ctx, "r");
  // Counting from 1000 keeps all numbers at four digits, so text order equals numeric order and
  // batch contents can be predicted.
  for (int i = 0; i < 250; i++) Seed(*f, {"d/f" + std::to_string(1000 + i)});
  Seed(*f, {"d/sub/"});
  // An object deleted between listing and re-creation is left out and
  // reported at the end; the rest arrive in batches of 100.
  f->Store()->FailNext(MemOp::NewObject, "r/d/f1005", ErrorObjectMissing);
  LogCapture log;
  DirEntries got;
  std::vector<std::size_t> sizes;
  Error err = DirSortedFn(WithCutoff(10), f, false, "d",
                          [&](DirEntries entries) {
                            sizes.push_back(entries.size());
                            got.insert(got.end(), entries.begin(), entries.end());
                            return Error();
                          },
                          nullptr);
  // A missing object does not stop the listing, but the call still ends in an error after the
  // other entries are delivered.
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "sorter: sorter: failed to re-create object: object not found");
  EXPECT_TRUE(Is(err, ErrorObjectMissing));
  // The 251 keys are read as 100, 100 and 51. "d/f1005" falls in the first batch, which shrinks to
  // 99 and is not topped up from the next.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{99, 100, 51}));
  EXPECT_EQ(got.size(), 250u);
  EXPECT_TRUE(log.Has("ERROR: sorter: failed to re-create object \"d/f1005\": object not found"));
  auto* dir = dynamic_cast<Directory*>(got.back().get());
  ASSERT_NE(dir, nullptr);
  EXPECT_EQ(dir->Remote(), "d/sub");
  // The directory is rebuilt from its key, which holds its remote and time but no size or item
  // count, so both read -1.
  EXPECT_EQ(dir->Size(), -1);
  EXPECT_EQ(dir->Items(), -1);
  EXPECT_EQ(got.front()->Size(), 7);  // "d/f1000" read back from the store
  EXPECT_TRUE(tmp.Empty());
}

// Directories are not looked up again after the disk sort: each keeps the
// time it was listed with, in its zone, and one listed without a time still
// has none of its own.
TEST_F(ListTest, OnDiskDirectoriesKeepTheirTimes) {
  TempDirScope tmp;
  auto f = MakeMemFs(ctx, "r");
  // The nanoseconds are not zero, so a key that rounded to whole seconds would fail the
  // comparison.
  const time::Time utc = time::Time::Unix(1500000000, 123456789);
  // A time 365 days before 1970 with a fraction covers negative seconds, and Local covers the
  // zone.
  const time::Time local = time::Time::Unix(-86400 * 365, 7).Local();
  Seed(*f, {"d/listed/"});
  f->Store()->SetDirTime("r/d/listed", utc);
  DirEntries entries{NewDir("d/untimed", time::Time()), NewDir("d/utc", utc), NewDir("d/local", local)};
  auto listed = f->List(ctx, "d");
  ASSERT_TRUE(listed);
  entries.insert(entries.end(), listed->begin(), listed->end());
  DirEntries got;
  // Four entries against a cut-off of 1 force the disk path. The Sorter is used directly so that
  // directories with chosen times can be passed in.
  auto s = NewSorter(WithCutoff(1), f,
                     [&](DirEntries batch) {
                       // The entries are copied into got because the batch's storage is reused
                       // after the call.
                       got.insert(got.end(), batch.begin(), batch.end());
                       return Error();
                     },
                     nullptr);
  ASSERT_FALSE(s->Add(entries));
  ASSERT_FALSE(s->Send());
  s->CleanUp();
  ASSERT_EQ(Remotes(got), (std::vector<std::string>{"d/listed/", "d/local/", "d/untimed/", "d/utc/"}));
  std::vector<time::Time> times;
  for (const auto& e : got) times.push_back(e->ModTime(ctx));
  EXPECT_EQ(times[0], utc);
  EXPECT_EQ(times[1], local);
  // The zone gets its own check besides the instant compared above.
  EXPECT_TRUE(times[1].IsLocal());
  // Index 2 is "d/untimed". Its ModTime is not compared; what matters is that it is still marked
  // as having no known time.
  EXPECT_FALSE(DirModTimeKnown(dynamic_cast<const Directory&>(*got[2])));
  EXPECT_EQ(times[3], utc);
  EXPECT_TRUE(tmp.Empty());
}

TEST_F(ListTest, OnDiskLookupFailureOtherThanMissingEndsTheListing) {
  // A look-up that fails for another reason must not pass as a deleted
  // object: the entry exists, so the listing is incomplete.
  TempDirScope tmp;
  auto f = MakeMemFs(ctx, "r");
  for (int i = 0; i < 250; i++) Seed(*f, {"d/f" + std::to_string(1000 + i)});
  // "d/f1105" is the 106th key, so the look-up fails in the second batch, after the first 100
  // entries have been delivered.
  f->Store()->FailNext(MemOp::NewObject, "r/d/f1105", ErrorAccessDenied);
  std::vector<std::vector<std::string>> calls;
  Error err = Collect(WithCutoff(10), f, "d", nullptr, &calls);
  EXPECT_TRUE(Is(err, ErrorAccessDenied));
  EXPECT_EQ(calls.size(), 1u);  // the first batch only
}

TEST_F(ListTest, EmptyDirectoryGivesOneEmptyCall) {
  auto f = MakeMemFs(ctx, "r");
  Seed(*f, {"empty/"});
  std::vector<std::vector<std::string>> calls;
  ASSERT_FALSE(Collect(ctx, f, "empty", nullptr, &calls));
  EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{{}}));
  EXPECT_TRUE(Is(Collect(ctx, f, "missing", nullptr, &calls), ErrorDirectoryMissing));
}

TEST(ExtSort, SortsManyChunksAndLeavesNoFile) {
  TempDirScope tmp;
  auto input = std::make_shared<sync::Channel<std::string>>(100);
  // A chunk size of 7 splits the 1000 keys into at least 143 chunks, so the result depends on
  // merging, and the small output buffer makes the sort wait for the reader.
  extsort::Sorter sorter(input, {.ChunkSize = 7, .NumWorkers = 3, .SortedChanBuffSize = 5});
  Context ctx = context::Background();
  std::jthread task([&] { sorter.Sort(ctx); });
  std::vector<std::string> want;
  std::jthread producer([&] {
    for (int i = 0; i < 1000; i++) {
      // 7919 and 1000 share no factor, so each number from 0 to 999 appears once in scrambled
      // order: 0, 919, 838 and so on. The NUL and newline inside each key must come back from disk
      // unchanged.
      std::string key = std::to_string((i * 7919) % 1000) + std::string(1, '\0') + "x\n";
      ASSERT_FALSE(input->Send(ctx, key));
    }
    // Closing the channel tells the sorter that the input is complete, so the final merge can
    // start.
    input->Close();
  });
  for (int i = 0; i < 1000; i++) want.push_back(std::to_string(i) + std::string(1, '\0') + "x\n");
  // Sorted as text, not as numbers: "10" comes before "2", and "1" before "10" because the NUL
  // after it is the lowest byte.
  std::ranges::sort(want);
  std::vector<std::string> got;
  while (auto item = sorter.Output()->Recv()) {
    ASSERT_TRUE(*item) << item->error().Message();
    got.push_back(**item);
  }
  EXPECT_EQ(got, want);
  // The last key can arrive before Sort has returned, so the folder is checked after the task has
  // ended.
  task.join();
  EXPECT_TRUE(tmp.Empty());
}

TEST(ExtSort, CancelStopsTheSortAndItsProducer) {
  TempDirScope tmp;
  auto input = std::make_shared<sync::Channel<std::string>>(1);
  extsort::Sorter sorter(input, {.ChunkSize = 3, .NumWorkers = 2, .SortedChanBuffSize = 1});
  auto [ctx, cancel] = context::WithCancel(context::Background());
  std::jthread task([&, c = ctx] { sorter.Sort(c); });
  // Twenty keys with an output buffer of one leave the sort blocked on its reader, which is the
  // state to be cancelled.
  for (int i = 0; i < 20; i++) ASSERT_FALSE(input->Send(ctx, std::to_string(i)));
  input->Close();
  ASSERT_TRUE(sorter.Output()->Recv());  // the merge has begun and now waits
  cancel();
  // Returns only if cancelling wakes the blocked sort; otherwise the test hangs here.
  task.join();
  EXPECT_TRUE(tmp.Empty());

  // A cancelled sorter ends the Sorter of a listing with the context's error.
  MemStore::ResetAll();
  auto f = MakeMemFs(context::Background(), "r");
  auto [c2, ci] = AddConfig(context::Background());
  ci->ListCutoff = 2;
  // Derived from c2 so that the cancellable context still carries the cut-off of 2, which the
  // three entries below exceed.
  auto [c3, cancel3] = context::WithCancel(c2);
  auto s = NewSorter(c3, f, [](DirEntries) { return Error(); }, nullptr);
  ASSERT_FALSE(s->Add(DirEntries{NewDir("a", time::Time()), NewDir("b", time::Time()), NewDir("c", time::Time())}));
  cancel3();
  // Send must report the cancellation, or a listing cut short would look complete.
  EXPECT_TRUE(s->Send());
  // CleanUp is due after a failed Send too, and the folder must be empty afterwards.
  s->CleanUp();
  EXPECT_TRUE(tmp.Empty());
}

}  // namespace
}  // namespace ferrow::fs::list
