/*
 * Checks when NeedTransfer asks for a copy, how CompareOrCopyDest searches its list of remotes,
 * and when GetCompareDest and GetCopyDest refuse their options. Cases run on in-memory remotes
 * backed by MemStore: the store is reset, files are put in, and then the objects are looked up and
 * handed to the function under test. Options are written through the ConfigInfo pointer and reach
 * that function by way of the context. Outcomes are judged by the returned value, captured log
 * lines, report marks, and the files and calls the store recorded.
 */
#include "fs/operations/need_transfer.h"

#include <gtest/gtest.h>

#include <string>

#include "fs/cache/cache.h"
#include "fs/config_info.h"
#include "fs/fserrors/fserrors.h"
#include "fs/log.h"
#include "fs/operations/logger.h"
#include "fs/operations/opstest.h"
#include "testing/log_capture.h"
#include "testing/memtree.h"

namespace ferrow::fs::operations {
namespace {

using ferrow::testing::LogCapture;
using ferrow::testing::MakeMemFs;
using ferrow::testing::MemOp;
using ferrow::testing::MemStore;

// One row of the table below. An empty line or a zero mark skips that check, so a row can leave
// either one open.
struct Case {
  std::string name;
  void (*set)(ConfigInfo& ci);
  std::string dstData;  // "" : no destination object
  // Both offsets are signed and are added together. With 0 and 999999999 the destination is one
  // nanosecond short of a second newer than the source.
  int64_t dstSecs;      // destination time in seconds after the source's, nanoseconds below
  int64_t dstExtraNs;
  bool want;
  std::string line;  // a DEBUG line that must be logged
  char mark;         // the report mark, 0: none expected
};

class NeedTransferTest : public ::testing::TestWithParam<Case> {};

TEST_P(NeedTransferTest, Decides) {
  const Case& c = GetParam();
  MemStore::ResetAll();
  Context ctx = context::Background();
  // The row's options are set through ci, and NeedTransfer sees them because rctx is derived from
  // cctx, not from the plain ctx.
  auto [cctx, ci] = AddConfig(ctx);
  c.set(*ci);
  std::string marks;
  LoggerOpt opt;
  // Marks are appended, so the later comparison with a one-character string also fails when a
  // decision is reported twice.
  opt.LoggerFn = [&](const Context&, Sigil s, const DirEntryPtr&, const DirEntryPtr&, const Error&) {
    marks += s.Text();
  };
  Context rctx = WithSyncLogger(cctx, opt);
  auto src = MakeMemFs(ctx, "src");
  auto dst = MakeMemFs(ctx, "dst");
  const time::Time t0 = time::Time::Unix(100000);
  src->Store()->PutFile(src->Full("f"), "hello", t0);
  if (!c.dstData.empty()) {
    dst->Store()->PutFile(dst->Full("f"), c.dstData,
                          t0.Add(time::Second * c.dstSecs + time::Nanosecond * c.dstExtraNs));
  }
  auto so = src->NewObject(rctx, "f");
  ASSERT_TRUE(so);
  // The handle stays null for a row without destination data, which is how NeedTransfer learns
  // that nothing exists there.
  ObjectPtr d;
  if (!c.dstData.empty()) d = *dst->NewObject(rctx, "f");
  // Capture starts after the look-ups, so the lines searched come from the decision itself.
  LogCapture log;
  EXPECT_EQ(NeedTransfer(rctx, d, *so), c.want);
  if (!c.line.empty()) {
    EXPECT_TRUE(log.Has("DEBUG: " + c.line)) << ::testing::PrintToString(log.Lines());
  }
  if (c.mark != 0) {
    EXPECT_EQ(marks, std::string(1, c.mark));
  }
}

void none(ConfigInfo&) {}
// The two extra options show which one wins. With IgnoreTimes alone an existing destination is
// transferred, yet the row holding "other" must be skipped, so IgnoreExisting has to be decided
// first. A missing destination is still transferred.
void ignoreExisting(ConfigInfo& ci) {
  ci.IgnoreExisting = true;
  ci.IgnoreTimes = true;
  ci.UpdateOlder = true;
}
void ignoreTimes(ConfigInfo& ci) { ci.IgnoreTimes = true; }
// The window is set to one second, which is the "1s" in the expected messages and the edge that
// the rows' offsets step around.
void update(ConfigInfo& ci) {
  ci.UpdateOlder = true;
  ci.ModifyWindow = time::Second;
}

// The update rows walk the window. At +1s the destination already counts as newer and is skipped;
// at -1s the source counts as newer and the content decides, so "hello" is skipped and "HELLO"
// transferred. Inside the window, even one nanosecond from its edge, equal size is enough: "HELLO"
// has the five bytes of "hello" and is skipped although its content differs, while the six bytes
// of "hello!" are transferred.
INSTANTIATE_TEST_SUITE_P(
    Table, NeedTransferTest,
    ::testing::Values(
        Case{"missing", ignoreExisting, "", 0, 0, true, "Need to transfer - File not found at Destination", '+'},
        Case{"ignore_existing", ignoreExisting, "other", 0, 0, false, "Destination exists, skipping", '='},
        Case{"ignore_times_equal", ignoreTimes, "hello", 0, 0, true,
             "Transferring unconditionally as --ignore-times is in use", '*'},
        Case{"equal", none, "hello", 0, 0, false, "Unchanged skipping", '='},
        Case{"differ", none, "hello!", 0, 0, true, "", '*'},
        Case{"update_dst_newer_by_window", update, "older", 1, 0, false,
             "Destination is newer than source, skipping", '='},
        Case{"update_src_newer_same_hash", update, "hello", -1, 0, false, "Unchanged skipping", '='},
        Case{"update_src_newer_other_hash", update, "HELLO", -1, 0, true, "", '*'},
        Case{"update_within_window_same_size", update, "HELLO", 0, 999999999, false,
             "Destination mod time is within 1s of source and files identical, skipping", '='},
        Case{"update_within_window_below", update, "HELLO", 0, -999999999, false,
             "Destination mod time is within 1s of source and files identical, skipping", '='},
        Case{"update_within_window_differ", update, "hello!", 0, 5, true,
             "Destination mod time is within 1s of source but files differ, transferring", '*'}),
    [](const auto& info) { return info.param.name; });

// Against a remote that keeps no times the --update window is 1 second,
// whatever --modify-window says.
TEST(NeedTransfer, UpdateWindowWithoutStoredTimesIsOneSecond) {
  struct Case {
    std::string name;
    int64_t dstNs;  // destination time minus the source's
    std::string dstData;
    bool want;
    std::string line;
  };
  // Half a second either way lies inside the window, where size decides: "HELLO" is skipped and
  // "hello!" transferred. A full second either way lies outside it: +1s is skipped as newer, and
  // at -1s "HELLO" is transferred in spite of its equal size.
  const std::vector<Case> cases = {
      {"half_a_second_newer", 500000000, "HELLO", false,
       "Destination mod time is within 1s of source and files identical, skipping"},
      {"half_a_second_older", -500000000, "hello!", true,
       "Destination mod time is within 1s of source but files differ, transferring"},
      {"a_second_newer", 1000000000, "older", false, "Destination is newer than source, skipping"},
      {"a_second_older_other_hash", -1000000000, "HELLO", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemStore::ResetAll();
    Context ctx = context::Background();
    auto [cctx, ci] = AddConfig(ctx);
    ci->UpdateOlder = true;
    auto src = MakeMemFs(ctx, "src");
    auto dst = MakeMemFs(ctx, "dst", {}, {.precision = ModTimeUnsupported});
    // Guards the premise of the test: if the destination reported a usable precision, the cases
    // would exercise the ordinary window instead.
    ASSERT_EQ(dst->Precision(), ModTimeUnsupported);
    const time::Time t0 = time::Time::Unix(100000);
    src->Store()->PutFile(src->Full("f"), "hello", t0);
    dst->Store()->PutFile(dst->Full("f"), c.dstData, t0.Add(time::Nanosecond * c.dstNs));
    LogCapture log;
    EXPECT_EQ(NeedTransfer(cctx, *dst->NewObject(cctx, "f"), *src->NewObject(cctx, "f")), c.want);
    if (!c.line.empty()) {
      EXPECT_TRUE(log.Has("DEBUG: " + c.line)) << ::testing::PrintToString(log.Lines());
    } else {
      // A case without an expected line must not have taken the window branch, whose two messages
      // both contain "within".
      EXPECT_FALSE(log.Logged("within")) << ::testing::PrintToString(log.Lines());
    }
  }
}

// One stored file reached through both sides is equal but still answers
// transfer; the caller decides what that means.
TEST(NeedTransfer, SameObjectAnswersTransfer) {
  MemStore::ResetAll();
  Context ctx = context::Background();
  auto f = MakeMemFs(ctx, "root");
  f->Store()->PutFile(f->Full("f"), "x", time::Time::Unix(5));
  auto o = *f->NewObject(ctx, "f");
  EXPECT_TRUE(NeedTransfer(ctx, o, o));
  // Two handles of the one stored file, and two equal files elsewhere.
  EXPECT_TRUE(NeedTransfer(ctx, *f->NewObject(ctx, "f"), o));
  // The counterpart: the same data and time under another root is a different file, so the usual
  // comparison applies and finds nothing to transfer.
  auto other = MakeMemFs(ctx, "other");
  other->Store()->PutFile(other->Full("f"), "x", time::Time::Unix(5));
  EXPECT_FALSE(NeedTransfer(ctx, *other->NewObject(ctx, "f"), o));
}


// The searches of --compare-dest and --copy-dest: a source file "f" and
// the remotes "x", "y" and "z" beside the destination, all in one store.
class DestSearchTest : public TreeOpsTest {
 protected:
  // The base fixture is set up first, as Reset goes on to use its helpers and replaces its store
  // handle.
  void SetUp() override {
    TreeOpsTest::SetUp();
    Reset();
  }
  // A fresh store holding only the source file, and no cached remotes.
  void Reset() {
    // Tests call this again between scenarios. Every handle kept in the fixture is renewed here,
    // because the earlier ones belong to the discarded store. Options on ci are not touched and
    // carry over.
    MemStore::ResetAll();
    cache::Clear();
    store = Store();
    Put("src/f", "hello");
    fsrc = Mem("src");
    fdst = Mem("dst");
    src = Obj(fsrc, "f");
  }
  std::vector<FsPtr> Remotes(std::initializer_list<std::string> roots) {
    std::vector<FsPtr> out;
    for (const auto& r : roots) out.push_back(Mem(r));
    return out;
  }
  // The remotes on which f was looked up, in order.
  std::vector<std::string> LookedUp() {
    std::vector<std::string> out;
    for (const auto& c : store->Calls()) {
      // Takes the root out of the recorded call: "NewObject x/f" has 13 characters, 10 before the
      // root and 2 after it, which leaves "x". The look-up of src/f made by Reset is left out,
      // whereas one of dst/f would show up as "dst" and fail the comparisons.
      if (c.starts_with("NewObject ") && c.ends_with("/f") && c != "NewObject src/f") {
        out.push_back(c.substr(10, c.size() - 12));
      }
    }
    return out;
  }

  FsPtr fsrc;
  FsPtr fdst;
  ObjectPtr src;
};

TEST_F(DestSearchTest, CompareDestSearchEndsAtFirstEqualCopyOrFailure) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;  // path, data
    std::vector<std::pair<std::string, Error>> faults;       // look-up faults
    // The expected noTransfer: an equal copy was found, so the source need not be sent.
    bool settled;
    std::string err;
    std::vector<std::string> lookedUp;
  };
  const Error denied = ErrorAccessDenied;
  // Each row leaves evidence behind the point where the search must stop. In second_equal z also
  // holds an equal copy but must not be looked up, and in both failure rows y holds one, so
  // passing over the failed x would give success instead of the error.
  const std::vector<Case> cases = {
      {"second_equal", {{"x/f", "differs"}, {"y/f", "hello"}, {"z/f", "hello"}}, {}, true, "", {"x", "y"}},
      {"none_equal", {{"x/f", "differs"}}, {}, false, "", {"x", "y", "z"}},
      {"failure_ends", {{"y/f", "hello"}}, {{"x/f", denied}}, false, "permission denied", {"x"}},
      // Only the not-found error itself is absence; wrapped it is a failure.
      {"wrapped_not_found", {{"y/f", "hello"}}, {{"x/f", errors::New("lost: %w", ErrorObjectMissing)}}, false,
       "lost: object not found", {"x"}},
  };
  // The compare and copy searches share one call form, so the option set here tells them apart.
  // Reset leaves it in place for all the rows.
  ci->CompareDest = {"x", "y", "z"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    for (const auto& [path, data] : c.files) Put(path, data);
    // Faults are armed after Reset, since they belong to the store that Reset has just put in
    // place.
    for (const auto& [path, err] : c.faults) store->FailNext(MemOp::NewObject, path, err);
    LogCapture log;
    auto got = CompareOrCopyDest(ctx, fdst, nullptr, src, Remotes({"x", "y", "z"}), nullptr);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->noTransfer, c.settled);
      EXPECT_FALSE(got->dstMovedAway);
      // Compares both ways: the message must appear when the search settles and must be absent
      // when it does not.
      EXPECT_EQ(log.Has("DEBUG: Destination found in --compare-dest, skipping"), c.settled);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.err);
    }
    EXPECT_EQ(LookedUp(), c.lookedUp);
    // Holds for the failing rows too: the error is handed to the caller and not logged at ERROR as
    // well.
    EXPECT_TRUE(log.At(LogLevelError).empty());
  }
}

TEST_F(DestSearchTest, CompareDestLooksUpTheDestinationsName) {
  // The source is named f and the destination g. Since x holds g but no f, a search by the
  // source's name would find nothing.
  Put("dst/g", "old");
  Put("x/g", "hello");
  ci->CompareDest = {"x"};
  auto got = CompareOrCopyDest(ctx, fdst, Obj(fdst, "g"), src, Remotes({"x"}), nullptr);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->noTransfer);
}

TEST_F(DestSearchTest, CopyDestCopiesServerSide) {
  Put("x/f", "differs");
  Put("y/f", "hello");
  Put("z/f", "hello");
  ci->CopyDest = {"x", "y", "z"};
  LogCapture log;
  auto got = CompareOrCopyDest(ctx, fdst, nullptr, src, Remotes({"x", "y", "z"}), nullptr);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->noTransfer);
  EXPECT_EQ(LookedUp(), (std::vector<std::string>{"x", "y"}));
  // The line belongs to x, whose f exists but differs: for this search an unequal copy counts as
  // not found, and y is tried next.
  EXPECT_TRUE(log.Has("DEBUG: Destination not found in --copy-dest"));
  EXPECT_TRUE(log.Has("DEBUG: Destination found in --copy-dest, using server-side copy"));
  // GetFile gives an empty optional for a missing file; the fallback turns that into a failed
  // comparison of data rather than a read of nothing.
  EXPECT_EQ(store->GetFile("dst/f").value_or(ferrow::testing::MemStore::File{}).data, "hello");
  // Copied, not uploaded: nothing was read through the source.
  for (const auto& c : store->Calls()) EXPECT_FALSE(c.starts_with("Put ")) << c;
}

TEST_F(DestSearchTest, CopyDestLeavesAnEqualDestinationAlone) {
  Put("dst/f", "hello");
  Put("x/f", "hello");
  ci->CopyDest = {"x"};
  LogCapture log;
  auto got = CompareOrCopyDest(ctx, fdst, Obj(fdst, "f"), src, Remotes({"x"}), Mem("bak"));
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->noTransfer);
  EXPECT_FALSE(got->dstMovedAway);
  EXPECT_TRUE(log.Has("DEBUG: Unchanged skipping"));
  // The complete listing proves that no bak/f was made, although a backup remote was passed in.
  EXPECT_EQ(store->Paths(), (std::vector<std::string>{"dst/f", "src/f", "x/f"}));
}

TEST_F(DestSearchTest, CopyDestBacksUpTheReplacedDestination) {
  Put("dst/f", "old");
  Put("x/f", "hello");
  ci->CopyDest = {"x"};
  auto got = CompareOrCopyDest(ctx, fdst, Obj(fdst, "f"), src, Remotes({"x"}), Mem("bak"));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->noTransfer);
  // True even though dst/f exists again at the end: it tells the caller that the old object it
  // holds is no longer at its place.
  EXPECT_TRUE(got->dstMovedAway);
  EXPECT_EQ(store->GetFile("bak/f").value_or(ferrow::testing::MemStore::File{}).data, "old");
  EXPECT_EQ(store->GetFile("dst/f").value_or(ferrow::testing::MemStore::File{}).data, "hello");

  // The backup move fails: nothing is copied.
  Reset();
  Put("dst/f", "old");
  Put("x/f", "hello");
  // Moving and copying into bak/f are both made to fail, so the backup cannot succeed by the other
  // route. NoRetryError keeps a retry from getting past the fault.
  store->FailNext(MemOp::Move, "bak/f", fserrors::NoRetryError(ErrorAccessDenied));
  store->FailNext(MemOp::Copy, "bak/f", fserrors::NoRetryError(ErrorAccessDenied));
  got = CompareOrCopyDest(ctx, fdst, Obj(fdst, "f"), src, Remotes({"x"}), Mem("bak"));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().starts_with("moving to --backup-dir failed: ")) << got.error().Message();
  // The old data is still in place, which shows that the backup comes before the copy and that its
  // failure stops the step.
  EXPECT_EQ(store->GetFile("dst/f").value_or(ferrow::testing::MemStore::File{}).data, "old");
}

// The destination went to the backup directory and the copy then failed:
// the caller is told to transfer onto nothing.
TEST_F(DestSearchTest, FailedCopyAfterBackupReportsTheDestinationMovedAway) {
  Put("dst/f", "old");
  Put("x/f", "hello");
  ci->CopyDest = {"x"};
  // The count of 100 keeps the fault in force for repeated attempts at this copy, so the search
  // ends without a usable result.
  store->FailNext(MemOp::Copy, "dst/f", fserrors::NoRetryError(errors::New("copy broke")), 100);
  LogCapture log;
  auto got = CompareOrCopyDest(ctx, fdst, Obj(fdst, "f"), src, Remotes({"x"}), Mem("bak"));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_FALSE(got->noTransfer);
  EXPECT_TRUE(got->dstMovedAway);
  int copyDestErrors = 0;
  // Adds one for each ERROR line that mentions --copy-dest. Other error lines are tolerated, but
  // the search must report its own failure exactly once.
  for (const auto& m : log.At(LogLevelError)) copyDestErrors += m.find("--copy-dest") != std::string::npos;
  EXPECT_EQ(copyDestErrors, 1);
  EXPECT_TRUE(log.Has("ERROR: Destination found in --copy-dest, error copying"));
  EXPECT_EQ(store->GetFile("bak/f").value_or(ferrow::testing::MemStore::File{}).data, "old");
  EXPECT_FALSE(store->GetFile("dst/f"));

  // With a second copy destination the search goes on without a second
  // backup of what is no longer there.
  Reset();
  Put("dst/f", "old");
  Put("x/f", "hello");
  Put("y/f", "hello");
  ci->CopyDest = {"x", "y"};
  // With a count of 1 the copy from x fails and the following one from y goes through.
  store->FailNext(MemOp::Copy, "dst/f", fserrors::NoRetryError(errors::New("copy broke")), 1);
  got = CompareOrCopyDest(ctx, fdst, Obj(fdst, "f"), src, Remotes({"x", "y"}), Mem("bak"));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->noTransfer);
  // The flag set during the attempt from x must survive the successful one from y, and bak/f must
  // still hold the first backup.
  EXPECT_TRUE(got->dstMovedAway);
  EXPECT_EQ(store->GetFile("bak/f").value_or(ferrow::testing::MemStore::File{}).data, "old");
  EXPECT_EQ(store->GetFile("dst/f").value_or(ferrow::testing::MemStore::File{}).data, "hello");
}

TEST_F(DestSearchTest, MakingTheDestinationListsFailsFatally) {
  struct Case {
    std::string name;
    std::vector<std::string> compare;
    std::vector<std::string> copy;
    std::string err;
  };
  // The local backend is registered so that the temporary directory can be opened as a remote;
  // otherwise copy_other_remote would fail for being unmakeable and not for lying on another
  // remote.
  backend::local::Register();
  const std::string local = TempDir().string();
  // A remote of the store that cannot copy server-side.
  cache::Put(":testmem:nocopy", Mem("nocopy", {.noCopy = true}));
  // Messages ending in ": " are followed by the underlying cause, so the rows give just the start
  // of the text.
  const std::vector<Case> cases = {
      {"compare_unmakeable", {":testmem:x", "nosuch:y"}, {}, "failed to make fs for --compare-dest [\":testmem:x\" \"nosuch:y\"]: "},
      {"copy_unmakeable", {}, {"nosuch:y"}, "failed to make fs for --copy-dest [\"nosuch:y\"]: "},
      {"copy_other_remote", {}, {local}, "parameter to --copy-dest has to be on the same remote as destination"},
      // One remote without server-side copy is enough, whatever the others.
      {"copy_no_server_side", {}, {":testmem:x", ":testmem:nocopy"},
       "can't use --copy-dest on a remote which doesn't support server side copy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own configuration, so the lists of one row do not leak into the next.
    auto [cctx, cci] = AddConfig(ctx);
    cci->CompareDest = c.compare;
    cci->CopyDest = c.copy;
    // An empty compare list selects GetCopyDest, which also needs fdst in order to check that the
    // remotes can copy to it.
    auto got = c.compare.empty() ? GetCopyDest(cctx, fdst) : GetCompareDest(cctx);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Message().starts_with(c.err)) << got.error().Message();
    EXPECT_TRUE(fserrors::IsFatalError(got.error()));
  }
  auto [cctx, cci] = AddConfig(ctx);
  cci->CopyDest = {":testmem:x", ":testmem:y"};
  auto got = GetCopyDest(cctx, fdst);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 2u);
  // The list keeps the order of the option, on which the search for the first equal copy depends.
  EXPECT_EQ((*got)[1]->Root(), "y");
}

}  // namespace
}  // namespace ferrow::fs::operations
