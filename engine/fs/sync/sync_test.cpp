/*
 * Runs the copy, mirror and move entry points against small trees and checks what is left in the
 * destination, what the stats counted and what was logged. Most tests use in-memory remotes that
 * share one store, so a source file, a backup and a destination file are told apart by path
 * prefix; a few use a real temporary folder. A test seeds both sides, changes the shared options,
 * may arm a failure in the store, and then calls the run with a context of its own stats group.
 * That fresh group matters wherever one test runs twice, because transfer, delete and error counts
 * would otherwise add up across runs. Returned errors are tested for presence, for their class
 * (fatal, no-retry or ordinary) and for their text.
 */
#include "fs/sync/sync.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backend/crypt/crypt.h"
#include "backend/local/local.h"
#include "base/io/io.h"
#include "base/platform/fd.h"
#include "base/platform/files.h"
#include "fs/config/obscure/obscure.h"
#include "fs/newfs.h"
#include "fs/accounting/stats.h"
#include "fs/accounting/stats_groups.h"
#include "fs/cache/cache.h"
#include "fs/config/configmap/configmap.h"
#include "fs/config_info.h"
#include "fs/filter/filter.h"
#include "fs/fserrors/fserrors.h"
#include "fs/library_hooks.h"
#include "fs/log.h"
#include "fs/operations/logger.h"
#include "fs/sync/errors.h"
#include "base/time/clock.h"
#include "testing/log_capture.h"
#include "testing/memtree.h"
#include "testing/tempdir.h"

namespace ferrow::fs::sync {
namespace {

using ferrow::testing::LogCapture;
using ferrow::testing::MakeMemFs;
using ferrow::testing::MemFs;
using ferrow::testing::MemOp;
using ferrow::testing::MemStore;
using ferrow::testing::Seed;

// Source of the numbers in the stats group names. SetUp and Fresh both take from it, so no two
// groups of the process share a name and a count read from one group belongs to the runs given
// that group.
std::atomic<int> groupCount{0};

// State shared by the tests. The test framework builds a new object for each test, so option
// changes do not reach the next test. Within one test they do last: Reset renews the store and the
// two remotes but leaves ctx and ci alone, so a loop over modes has to set again each option that
// an earlier round changed.
class SyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Reset();
    // A stats group of its own, so that errors counted by other tests do
    // not close the deletion gates.
    ctx = accounting::WithStatsGroup(context::Background(), "sync-test-" + std::to_string(++groupCount));
    // The context and the options object belong together: a later write through ci is seen by runs
    // on ctx and on contexts derived from it, including those from Fresh. A test that calls
    // AddConfig again gets separate options that start from these, and changes there do not flow
    // back into ci.
    std::tie(ctx, ci) = AddConfig(ctx);
    // Two checkers and two transfers are the default here, so tasks can overlap and the order of
    // files is not fixed. Tests that depend on one task at a time lower these numbers themselves.
    ci->Checkers = 2;
    ci->Transfers = 2;
  }
  // Empty stores and fresh remotes over them.
  void Reset() {
    MemStore::ResetAll();
    src = MakeMemFs(context::Background(), "src");
    dst = MakeMemFs(context::Background(), "dst");
  }
  // Lists the destination's files relative to its root. The store holds the files of every
  // in-memory remote, so paths without the "dst/" prefix are dropped and its 4 characters are cut
  // off: "dst/d1/b.txt" gives "d1/b.txt", while "src/a" and "bak/a" are skipped. Directories do
  // not appear, which is why tests about empty folders ask DirExists. Expected lists have to be
  // written in sorted order, as callers compare them whole.
  std::vector<std::string> DstPaths() {
    std::vector<std::string> out;
    for (const auto& p : dst->Store()->Paths()) {
      if (p.starts_with("dst/")) out.push_back(p.substr(4));
    }
    return out;
  }
  accounting::StatsInfoPtr Stats() { return accounting::Stats(ctx); }
  // A context reporting to a fresh stats group, as a new command would.
  Context Fresh() { return accounting::WithStatsGroup(ctx, "sync-test-" + std::to_string(++groupCount)); }
  // Puts n one-byte files straight into the destination's store, numbered from 0: n = 10 in "old"
  // gives old/f0 to old/f9. The source never gets them, so a mirror sees each as a file to delete.
  void SeedNumbered(const std::string& dir, int n) {
    for (int i = 0; i < n; ++i) dst->Store()->PutFile(dst->Full(dir + "/f" + std::to_string(i)), "x", time::Time::Unix(9));
  }

  Context ctx;
  // The options behind ctx, held by pointer so that a test can change them between two runs
  // without building a new context.
  std::shared_ptr<ConfigInfo> ci;
  std::shared_ptr<MemFs> src;
  std::shared_ptr<MemFs> dst;
};

// Four files at depths 0 to 3, in the sorted order that DstPaths returns, since the list is
// compared with it directly. The in-memory test seeds the same names as a literal, so a change
// here needs the same change there and in its expected count of 4 transfers.
const std::vector<std::string> kTree = {"a.txt", "d1/b.txt", "d1/d2/c.txt", "d1/d2/d3/e.txt"};

TEST_F(SyncTest, TreeCopiedOnceByCopyAndSync) {
  for (bool mirror : {false, true}) {
    SCOPED_TRACE(mirror ? "Sync" : "CopyDir");
    Reset();
    Seed(*src, {"a.txt", "d1/b.txt", "d1/d2/c.txt", "d1/d2/d3/e.txt"});
    auto run = [&](const Context& c) { return mirror ? Sync(c, dst, src, false) : CopyDir(c, dst, src, false); };
    Context first = Fresh();
    // An Error converts to true when it holds an error, so ASSERT_FALSE on a run means that the
    // run succeeded.
    ASSERT_FALSE(run(first));
    EXPECT_EQ(DstPaths(), kTree);
    EXPECT_EQ(accounting::Stats(first)->GetTransfers(), 4);
    // Seed stores a file's own path as its data, so the deepest file must arrive with the text
    // "d1/d2/d3/e.txt".
    EXPECT_EQ(dst->Store()->GetFile(dst->Full("d1/d2/d3/e.txt"))->data, "d1/d2/d3/e.txt");
    // Capturing starts after the first run, so the "nothing to transfer" line can only come from
    // the second. The second context likewise has its own stats group; in the first one's group
    // the count would still be 4 instead of 0.
    LogCapture log;
    Context second = Fresh();
    ASSERT_FALSE(run(second));
    EXPECT_EQ(accounting::Stats(second)->GetTransfers(), 0);
    EXPECT_TRUE(log.Has("INFO: There was nothing to transfer"));
  }
}

TEST_F(SyncTest, EmptySourceDirectoriesMadeOnRequest) {
  // A name ending in a slash seeds a directory without files; the other name seeds a file and its
  // parent. Both runs use the same destination, so the first must leave "empty" out for the second
  // to show that the flag alone brings it in.
  Seed(*src, {"empty/", "full/x"});
  ASSERT_FALSE(CopyDir(ctx, dst, src, false));
  EXPECT_FALSE(dst->Store()->DirExists(dst->Full("empty")));
  ASSERT_FALSE(CopyDir(Fresh(), dst, src, true));
  EXPECT_TRUE(dst->Store()->DirExists(dst->Full("empty")));
}

TEST_F(SyncTest, SameRemoteDoesNothing) {
  Seed(*src, {"a"});
  LogCapture log;
  // Source and destination are the same object here. The call must end without an error, as having
  // nothing to do counts as success.
  EXPECT_FALSE(CopyDir(ctx, src, src, false));
  EXPECT_TRUE(log.Logged("Nothing to do as source and destination are the same"));
}

// A source folder whose listing fails must never cost a destination file.
TEST_F(SyncTest, FailedSourceListingDeletesNothingThere) {
  for (DeleteMode mode : {DeleteModeAfter, DeleteModeDuring, DeleteModeBefore}) {
    SCOPED_TRACE(static_cast<int>(mode));
    Reset();
    ci->DeleteMode = mode;
    // "other" exists in the source but is empty, so other/z is a proper candidate for deletion,
    // while keep/y only looks like one if the failed listing of "keep" is read as an empty folder.
    Seed(*src, {"keep/x", "other/"});
    Seed(*dst, {"keep/x", "keep/y", "other/z"});
    // The failure is armed for 100 calls so that a repeated listing of the folder cannot succeed
    // and hide the error.
    src->Store()->FailNext(MemOp::List, src->Full("keep"), errors::New("listing broke"), 100);
    Context c = Fresh();
    EXPECT_TRUE(Sync(c, dst, src, false));
    const auto left = DstPaths();
    EXPECT_NE(std::find(left.begin(), left.end(), "keep/y"), left.end());
    // With deletions held until after the transfers, the listing error stops all of them, so even
    // other/z stays. The other two modes delete as they go or beforehand, and for them the test
    // only insists on keep/y.
    if (mode == DeleteModeAfter) {
      EXPECT_EQ(left, (std::vector<std::string>{"keep/x", "keep/y", "other/z"}));
    }
  }
}

// The same when the listing of the source's top folder itself fails: a
// mirror must not read that as an empty source.
TEST_F(SyncTest, FailedSourceRootListingDeletesNothing) {
  for (DeleteMode mode : {DeleteModeAfter, DeleteModeDuring, DeleteModeBefore}) {
    SCOPED_TRACE(static_cast<int>(mode));
    Reset();
    ci->DeleteMode = mode;
    Seed(*src, {"a", "d/b"});
    Seed(*dst, {"a", "d/b", "old", "d/older"});
    // The path is the source's root itself, so the run learns nothing about the source. In each
    // mode all four destination files must remain, including "old" and "d/older", which the source
    // really lacks.
    src->Store()->FailNext(MemOp::List, "src", errors::New("listing broke"), 100);
    LogCapture log;
    Error err = Sync(Fresh(), dst, src, false);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find("listing broke"), std::string::npos) << err.Message();
    EXPECT_EQ(DstPaths(), (std::vector<std::string>{"a", "d/b", "d/older", "old"}));
  }
}

TEST_F(SyncTest, MaxDeleteStopsAfterExactlyThat) {
  // Ten surplus files and a limit of 3 must leave exactly 7 in each delete mode, so the count is
  // enforced per deletion and not checked once a batch is done. The limit is reported as a fatal
  // error, which also cancels the run.
  for (DeleteMode mode : {DeleteModeAfter, DeleteModeDuring, DeleteModeBefore}) {
    SCOPED_TRACE(static_cast<int>(mode));
    Reset();
    ci->DeleteMode = mode;
    ci->Checkers = 1;
    ci->MaxDelete = 3;
    Seed(*src, {"a"});
    SeedNumbered("old", 10);
    LogCapture log;
    Error err = Sync(Fresh(), dst, src, false);
    EXPECT_TRUE(fserrors::IsFatalError(err)) << err.Message();
    int left = 0;
    // Adds 1 for each path under old/. The file "a" is left out of the sum because whether it was
    // copied depends on the delete mode.
    for (const auto& p : DstPaths()) left += p.starts_with("old/");
    EXPECT_EQ(left, 7);
    EXPECT_TRUE(log.Has("ERROR: Got fatal error on delete: --max-delete threshold reached"))
        << ::testing::PrintToString(log.Lines());
    EXPECT_TRUE(err.Message().starts_with("failed to delete ")) << err.Message();
    if (mode == DeleteModeBefore) {
      // The deletion pass failed: the copying pass never started.
      const auto paths = DstPaths();
      EXPECT_EQ(std::find(paths.begin(), paths.end(), "a"), paths.end());
    }
    EXPECT_TRUE(log.Logged("--max-delete threshold reached"));
    EXPECT_TRUE(log.Logged("Cancelling sync due to fatal error: "));
  }
}

TEST_F(SyncTest, DryRunLogsSkippedDeletesAndStillCounts) {
  Seed(*src, {"a"});
  // The destination already holds "a" with the same data as the seeded source, which leaves the
  // five numbered files as the deletions to look for.
  dst->Store()->PutFile(dst->Full("a"), "a", time::Time::Unix(1000));
  SeedNumbered("old", 5);
  ci->DryRun = true;
  {
    LogCapture log;
    Context c = Fresh();
    ASSERT_FALSE(Sync(c, dst, src, false));
    // Counts log records that carry the attribute skipped=delete and also begin with "Skipped
    // delete". Looking at the attribute as well as the text keeps the structured field of the log
    // covered.
    int skipped = 0;
    for (const auto& r : log.Records()) {
      for (const auto& a : r.attrs) skipped += a.key == "skipped" && a.value.String() == "delete" && r.message.starts_with("Skipped delete");
    }
    EXPECT_EQ(skipped, 5);
    // A dry run still counts its deletions although all 6 files (a and the five old ones) stay.
    // That counting is what lets the next step reach the limit.
    EXPECT_EQ(accounting::Stats(c)->GetDeletes(), 5);
    EXPECT_EQ(DstPaths().size(), 6u);
  }
  // With a limit of 4, the fifth counted deletion goes over it and the dry run ends with the same
  // fatal error as a real one. The fresh group below is needed: continuing from the 5 deletions
  // already counted would reach the limit for the wrong reason.
  ci->MaxDelete = 4;
  Error err = Sync(Fresh(), dst, src, false);
  EXPECT_TRUE(fserrors::IsFatalError(err));
  EXPECT_EQ(DstPaths().size(), 6u);
}

// One fixture, one failing upload, each delete mode.
TEST_F(SyncTest, FailingTransferAndDeleteModes) {
  // One combination of delete mode and upload failure, with zDeleted saying whether gone/z must
  // have vanished. Only the mode that deletes after the transfers keeps it when an upload fails;
  // deleting during or before the transfers does not wait for their result.
  struct Case {
    DeleteMode mode;
    bool fail;
    bool zDeleted;
  };
  for (const Case& c : {Case{DeleteModeAfter, true, false}, Case{DeleteModeDuring, true, true},
                        Case{DeleteModeBefore, true, true}, Case{DeleteModeAfter, false, true}}) {
    SCOPED_TRACE(::testing::Message() << static_cast<int>(c.mode) << " fail=" << c.fail);
    Reset();
    ci->DeleteMode = c.mode;
    // A single low-level try keeps the armed failure from being repeated needlessly.
    ci->LowLevelRetries = 1;
    Seed(*src, {"a", "b"});
    Seed(*dst, {"gone/z"});
    if (c.fail) {
      // Both remotes share one store, so a file may go by server-side copy or by upload. Failing
      // only one of the two operations would let "b" arrive by the other route, so both are armed.
      dst->Store()->FailNext(MemOp::Put, dst->Full("b"), errors::New("upload broke"), 100);
      dst->Store()->FailNext(MemOp::Copy, dst->Full("b"), errors::New("upload broke"), 100);
    }
    LogCapture log;
    Error err = Sync(Fresh(), dst, src, false);
    EXPECT_EQ(static_cast<bool>(err), c.fail) << err.Message();
    if (c.fail) {
      EXPECT_NE(err.Message().find("upload broke"), std::string::npos) << err.Message();
    }
    if (!c.fail && c.mode == DeleteModeAfter) {
      // Deletions come after the last transfer.
      const auto lines = log.Messages();
      auto deleted = std::find(lines.begin(), lines.end(), "Deleted");
      auto lastCopy = std::find_if(lines.rbegin(), lines.rend(), [](const std::string& m) { return m.starts_with("Copied"); });
      ASSERT_NE(deleted, lines.end()) << ::testing::PrintToString(lines);
      ASSERT_NE(lastCopy, lines.rend());
      // Turns the reverse iterator into a forward index so that both positions count from the
      // front. With 5 lines and the last copy at index 2, lastCopy is two steps from rbegin, rend
      // - lastCopy is 3, and subtracting 1 gives 2. The first "Deleted" must come later than that.
      EXPECT_GT(deleted - lines.begin(), lines.rend() - lastCopy - 1) << ::testing::PrintToString(lines);
    }
    const auto left = DstPaths();
    // The left side is true when gone/z is missing, so the one comparison checks both the cases
    // where it must be deleted and those where it must stay.
    EXPECT_EQ(std::find(left.begin(), left.end(), "gone/z") == left.end(), c.zDeleted);
    if (c.fail && c.mode == DeleteModeAfter) {
      EXPECT_TRUE(log.Has("ERROR: not deleting files as there were IO errors"));
      EXPECT_TRUE(log.Logged("upload broke"));
    }
    if (c.mode == DeleteModeBefore) {
      // The deletion pass, directories included, ends before any copy.
      const auto lines = log.Messages();
      auto removed = std::find(lines.begin(), lines.end(), "Removing directory");
      auto copied = std::find_if(lines.begin(), lines.end(), [](const std::string& m) { return m.starts_with("Copied"); });
      EXPECT_NE(removed, lines.end());
      EXPECT_LT(removed - lines.begin(), copied - lines.begin());
      EXPECT_FALSE(dst->Store()->DirExists(dst->Full("gone")));
    }
  }
}

TEST_F(SyncTest, RefusalsBeforeAnyRun) {
  // A set of options that must be refused. The setter works on a private copy of the options,
  // mirror selects Sync over CopyDir, and fatal is the class the error must have. An empty text
  // means that only the class is checked, not the wording.
  struct Case {
    std::string name;
    std::function<void(ConfigInfo&)> set;
    bool mirror;
    std::string text;
    bool fatal;
  };
  // Each row breaks one rule. The class differs between them: bad task counts and a bad order are
  // fatal, while the clashes with NoCheckDest are not. A suffix alone is refused with the text
  // about --backup-dir, so a suffix is treated like a backup directory in that check.
  const std::vector<Case> cases = {
      {"checkers", [](ConfigInfo& c) { c.Checkers = 0; }, false, "--checkers must be at least 1", true},
      {"transfers", [](ConfigInfo& c) { c.Transfers = 0; }, false, "--transfers must be at least 1", true},
      {"no_check_dest_sync", [](ConfigInfo& c) { c.NoCheckDest = true; }, true,
       "can't use --no-check-dest with sync: use copy instead", false},
      {"no_check_dest_immutable", [](ConfigInfo& c) { c.NoCheckDest = true; c.Immutable = true; }, false,
       "can't use --no-check-dest with --immutable", false},
      {"no_check_dest_suffix", [](ConfigInfo& c) { c.NoCheckDest = true; c.Suffix = ".bak"; }, false,
       "can't use --no-check-dest with --backup-dir", false},
      {"before_renames", [](ConfigInfo& c) { c.DeleteMode = DeleteModeBefore; c.TrackRenames = true; }, true,
       "can't use --delete-before with --track-renames", true},
      {"order_by", [](ConfigInfo& c) { c.OrderBy = "colour"; }, false, "", true},
  };
  Seed(*src, {"a"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Options are copied anew for each row. Without this the first row's zero checkers would stay
    // in force and every later row would be refused for that reason.
    auto [cctx, cci] = AddConfig(ctx);
    c.set(*cci);
    Error err = c.mirror ? Sync(cctx, dst, src, false) : CopyDir(cctx, dst, src, false);
    ASSERT_TRUE(err);
    if (!c.text.empty()) {
      EXPECT_EQ(err.Message(), c.text);
    }
    EXPECT_EQ(fserrors::IsFatalError(err), c.fatal);
    // The source holds "a" and the destination starts empty, so any run that got past its checks
    // would show up here. The rows can share one store because none of them may write to it.
    EXPECT_TRUE(DstPaths().empty());
  }
  // A mirror into a folder inside its source is refused as overlapping.
  auto inner = MakeMemFs(ctx, "src/inner");
  Error err = Sync(ctx, inner, src, false);
  EXPECT_TRUE(fserrors::IsFatalError(err));
  EXPECT_TRUE(Is(err, ErrorRemotesOverlap));
}

// Where several refusals apply, the first in construction order is the one
// returned, with its own class, and nothing has run.
TEST_F(SyncTest, RefusalsInTheirOrder) {
  // A set of options that breaks several rules at once, with the text of the refusal that must
  // win. Neighbouring rows link up: one shows that checkers come before transfers, the next that
  // transfers come before the order, and so on. Moving a check in the constructor therefore breaks
  // a row here even if each refusal still works by itself.
  struct Case {
    std::string name;
    std::function<void(ConfigInfo&)> set;
    bool mirror;
    bool inner;      // the destination is a folder inside the source
    bool moveAndDelete;
    std::string text;  // the start of the returned error's text
    bool fatal;
  };
  const std::vector<Case> cases = {
      {"move_and_delete_first", [](ConfigInfo& c) { c.Checkers = 0; }, true, true, true,
       "can't delete and move at the same time", true},
      {"delete_before_renames_before_overlap", [](ConfigInfo& c) { c.DeleteMode = DeleteModeBefore; c.TrackRenames = true; },
       true, true, false, "can't use --delete-before with --track-renames", true},
      {"overlap_before_checkers", [](ConfigInfo& c) { c.Checkers = 0; }, true, true, false,
       "can't sync or move files on overlapping remotes", true},
      {"checkers_before_transfers", [](ConfigInfo& c) { c.Checkers = 0; c.Transfers = 0; }, false, false, false,
       "--checkers must be at least 1", true},
      {"transfers_before_order_by", [](ConfigInfo& c) { c.Transfers = 0; c.OrderBy = "colour"; }, false, false, false,
       "--transfers must be at least 1", true},
      {"order_by_before_strategy", [](ConfigInfo& c) { c.OrderBy = "colour"; c.TrackRenamesStrategy = "bogus"; }, false,
       false, false, "unknown --order-by comparison \"colour\"", true},
      {"strategy_before_no_check_dest",
       [](ConfigInfo& c) { c.TrackRenamesStrategy = "bogus"; c.NoCheckDest = true; }, true, false, false,
       "unknown track renames strategy \"bogus\"", false},
      {"sync_first_of_no_check_dest", [](ConfigInfo& c) { c.NoCheckDest = true; c.Immutable = true; c.Suffix = ".bak"; },
       true, false, false, "can't use --no-check-dest with sync: use copy instead", false},
      {"immutable_before_suffix", [](ConfigInfo& c) { c.NoCheckDest = true; c.Immutable = true; c.Suffix = ".bak"; },
       false, false, false, "can't use --no-check-dest with --immutable", false},
      {"no_check_dest_before_backup_dir",
       [](ConfigInfo& c) { c.NoCheckDest = true; c.BackupDir = ":testmem:dst/old"; }, false, false, false,
       "can't use --no-check-dest with --backup-dir", false},
      {"backup_dir_before_compare_dest",
       [](ConfigInfo& c) { c.BackupDir = ":testmem:dst/old"; c.CompareDest = {"nosuch:y"}; }, true, false, false,
       "destination and parameter to --backup-dir mustn't overlap", true},
      {"compare_dest_before_copy_dest",
       [](ConfigInfo& c) { c.CompareDest = {"nosuch:y"}; c.CopyDest = {"nosuch:z"}; }, false, false, false,
       "failed to make fs for --compare-dest", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    Seed(*src, {"a", "inner/b"});
    // The destination's "gone" is missing from the source, so a mirror that started would delete
    // it and a copy that started would add "a". Finding just "gone" afterwards rules out both.
    Seed(*dst, {"gone"});
    auto [cctx, cci] = AddConfig(Fresh());
    c.set(*cci);
    FsPtr target = c.inner ? FsPtr(MakeMemFs(ctx, "src/inner")) : FsPtr(dst);
    LogCapture log;
    // Deleting and moving together is asked for through runSyncCopyMove, which takes the delete
    // mode and the move flag side by side. The other rows use the public calls.
    Error err = c.moveAndDelete ? runSyncCopyMove(cctx, target, src, DeleteModeDuring, true, false, false)
                : c.mirror      ? Sync(cctx, target, src, false)
                                : CopyDir(cctx, target, src, false);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Message().starts_with(c.text)) << err.Message();
    EXPECT_EQ(fserrors::IsFatalError(err), c.fatal) << err.Message();
    EXPECT_EQ(DstPaths(), std::vector<std::string>{"gone"});
    // The store lists the files of both remotes in one sorted list, so this line also proves that
    // the source is untouched, including the folder that serves as destination in the overlapping
    // rows.
    EXPECT_EQ(src->Store()->Paths(), (std::vector<std::string>{"dst/gone", "src/a", "src/inner/b"}));
    // A refusal comes back before there is a run to cancel, so no cancelling line may be logged.
    EXPECT_FALSE(log.Logged("Cancelling sync"));
  }
}

// A file meeting a directory of the same name, either way round, on a real
// disk: the matcher keys files and directories apart, so each clash fails
// where it is written. Both are counted errors, neither clash is touched,
// and the rest of the tree is still copied.
// A source folder that has become a file, and a source file that has become
// a folder: copy counts one error for each and goes on; sync replaces the
// destination's entry in every delete mode, so the mirror converges at once.
TEST_F(SyncTest, FileAndDirectoryOfOneName) {
  backend::local::Register();
  // CreateTempDir writes the created name back into the string in place of the X characters, so
  // the path is only read from it after the call.
  std::string tmpl = (std::filesystem::temp_directory_path() / "ferrow-clash-XXXXXX").string();
  ASSERT_EQ(platform::CreateTempDir(tmpl), 0);
  const std::string dir = tmpl;
  auto read = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  // Lists regular files below a folder, relative to it and with forward slashes on every platform.
  // Directory iteration has no fixed order, so the list is sorted before it is compared.
  auto files = [&](const std::string& sub) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir + "/" + sub)) {
      if (e.is_regular_file()) out.push_back(std::filesystem::relative(e.path(), dir + "/" + sub).generic_string());
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  // Builds the clash afresh. The name x is a file in the source and a non-empty folder in the
  // destination; d is a folder in the source and a file in the destination. "ok" exists only in
  // the source and shows that the rest is still copied, and "stale" exists only in the destination
  // and shows whether anything is deleted.
  auto reset = [&] {
    std::filesystem::remove_all(dir + "/src");
    std::filesystem::remove_all(dir + "/dst");
    std::filesystem::create_directories(dir + "/src/d");
    std::filesystem::create_directories(dir + "/dst/x/sub");
    std::ofstream(dir + "/src/x", std::ios::binary) << "file x";
    std::ofstream(dir + "/src/d/f", std::ios::binary) << "file d/f";
    std::ofstream(dir + "/src/ok", std::ios::binary) << "ok";
    std::ofstream(dir + "/dst/x/k", std::ios::binary) << "kept";
    std::ofstream(dir + "/dst/x/sub/k2", std::ios::binary) << "kept too";
    std::ofstream(dir + "/dst/d", std::ios::binary) << "file d";
    std::ofstream(dir + "/dst/stale", std::ios::binary) << "stale";
  };
  auto local = [&](const std::string& sub) {
    config::configmap::Simple settings;
    return *backend::local::Fs::NewFs(ctx, "local", dir + "/" + sub, settings);
  };
  ci->LowLevelRetries = 1;
  // Errors counted as the program counts them.
  const auto savedHook = ErrorCountHook;
  // The hook is a global variable, so it is saved first and put back at the end of the test. While
  // replaced, it passes each real error to the stats of the context it happened in, which is what
  // makes the error count below readable.
  ErrorCountHook = [](const Context& hc, Error e) { return e ? accounting::Stats(hc)->Error(std::move(e)) : e; };

  reset();
  Context c = Fresh();
  LogCapture log;
  Error err = CopyDir(c, local("dst"), local("src"), false);
  ASSERT_TRUE(err) << ::testing::PrintToString(log.Lines());
  EXPECT_FALSE(fserrors::IsFatalError(err)) << err.Message();
  EXPECT_EQ(accounting::Stats(c)->GetErrors(), 2) << ::testing::PrintToString(log.Lines());
  EXPECT_TRUE(log.Has("ERROR: can't overwrite directory with file"));
  EXPECT_TRUE(log.Has("ERROR: can't overwrite file with directory"));
  EXPECT_EQ(read(dir + "/dst/ok"), "ok");
  // One error for x and one for d make the 2 counted above. The copy adds only "ok" and leaves
  // both clashing entries and "stale" as they were.
  EXPECT_EQ(files("dst"), (std::vector<std::string>{"d", "ok", "stale", "x/k", "x/sub/k2"}));

  for (DeleteMode mode : {DeleteModeAfter, DeleteModeDuring, DeleteModeBefore}) {
    SCOPED_TRACE(static_cast<int>(mode));
    reset();
    ci->DeleteMode = mode;
    c = Fresh();
    log.Clear();
    err = Sync(c, local("dst"), local("src"), false);
    ASSERT_FALSE(err) << err.Message() << ::testing::PrintToString(log.Lines());
    EXPECT_EQ(files("dst"), (std::vector<std::string>{"d/f", "ok", "x"}));
    EXPECT_EQ(read(dir + "/dst/x"), "file x");
    EXPECT_EQ(read(dir + "/dst/d/f"), "file d/f");
    // Four files go in each mode: x/k and x/sub/k2 to make room for the file x, the file d to make
    // room for the folder, and "stale". Files inside a replaced folder are thus counted one by
    // one.
    EXPECT_EQ(accounting::Stats(c)->GetDeletes(), 4);
  }
  // The loop above ends with deletion before the transfers. The next part is about deletions held
  // back by an error, which only applies when they come after, so the mode is set back first.
  ci->DeleteMode = DeleteModeAfter;

  // An error holds the deletions, and with them both replacements: here
  // two source names that one destination name would hold, found before
  // the folder z is matched.
  std::filesystem::remove_all(dir + "/src");
  std::filesystem::remove_all(dir + "/dst");
  std::filesystem::create_directories(dir + "/src/z/d");
  std::filesystem::create_directories(dir + "/dst/z/x");
  // The first two names show the same word with an accented letter, once as one code point and
  // once as a plain letter plus a combining mark. Names are compared in normalized form, so the
  // two collide. The other paths set up one clash in each direction inside z.
  for (const char* path : {"/src/caf\u00e9", "/src/cafe\u0301", "/src/z/x", "/src/z/d/f", "/dst/z/x/k", "/dst/z/d"}) {
    std::ofstream(ferrow::testing::Utf8Path(dir + path), std::ios::binary) << path;
  }
  c = Fresh();
  log.Clear();
  EXPECT_TRUE(Sync(c, local("dst"), local("src"), false));
  EXPECT_TRUE(log.Logged("not deleting files as there were IO errors"));
  EXPECT_EQ(files("dst/z"), (std::vector<std::string>{"d", "x/k"}));
  EXPECT_TRUE(log.Has("ERROR: Not replacing directory \"z/x\" with this file as there were IO errors"))
      << ::testing::PrintToString(log.Lines());
  EXPECT_TRUE(log.Has("ERROR: Not replacing this file with directory \"z/d\" as there were IO errors"))
      << ::testing::PrintToString(log.Lines());
  ErrorCountHook = savedHook;
  std::filesystem::remove_all(dir);
}

TEST_F(SyncTest, ImmutableChangedFileIsNotReplaced) {
  // The two sides differ in data, so an ordinary mirror would overwrite the destination. Under
  // this option the difference becomes a no-retry error instead, since trying again would meet the
  // same difference, and the old data must survive.
  ci->Immutable = true;
  Seed(*src, {"a"});
  dst->Store()->PutFile(dst->Full("a"), "changed", time::Time::Unix(1000));
  LogCapture log;
  Error err = Sync(ctx, dst, src, false);
  EXPECT_TRUE(fserrors::IsNoRetryError(err)) << err.Message();
  EXPECT_TRUE(log.Logged("Source and destination exist but do not match: immutable file modified"));
  EXPECT_EQ(dst->Store()->GetFile(dst->Full("a"))->data, "changed");
}

TEST_F(SyncTest, CompareDestHoldsUnchangedCopies) {
  cache::Clear();  // remotes of earlier stores
  Seed(*src, {"a", "b", "d/c"});
  auto cmp = MakeMemFs(ctx, "cmp");
  Seed(*cmp, {"a", "d/c"});
  cmp->Store()->PutFile(cmp->Full("b"), "changed", time::Time::Unix(1000));
  // This remote is given as text and looked up through the remote cache, which is why the cache is
  // cleared first: an entry left by an earlier test would stand on an older store. Files "a" and
  // "d/c" are found unchanged there and skipped, and only "b", whose data differs, is copied.
  ci->CompareDest = {":testmem:cmp"};
  ASSERT_FALSE(CopyDir(Fresh(), dst, src, false));
  EXPECT_EQ(DstPaths(), (std::vector<std::string>{"b"}));
}

// The copy destination moves the replaced file into the backup directory
// and then cannot copy: the file is uploaded in its place, and the
// checker does not try to back up what is gone.
TEST_F(SyncTest, CopyDestFailingAfterTheBackupStillTransfers) {
  cache::Clear();  // remotes of earlier stores
  src->Store()->PutFile(src->Full("a"), "new", time::Time::Unix(2000));
  src->Store()->PutFile(src->Full("b"), "new", time::Time::Unix(2000));
  // Only "a" has an older version in the destination, so only "a" goes through the backup step.
  // "b" is new and shows the plain case in which the server-side copy from the copy destination
  // works.
  dst->Store()->PutFile(dst->Full("a"), "older", time::Time::Unix(1000));
  auto cd = MakeMemFs(ctx, "cd");
  cd->Store()->PutFile(cd->Full("a"), "new", time::Time::Unix(2000));
  cd->Store()->PutFile(cd->Full("b"), "new", time::Time::Unix(2000));
  ci->CopyDest = {":testmem:cd"};
  ci->BackupDir = ":testmem:bak";
  // Arms a failure for the copy onto dst/a alone, and marks it as no-retry. By then the old file
  // has already been moved to bak/a, so the later transfer finds no destination file, and a second
  // backup attempt would have nothing to move.
  dst->Store()->FailNext(MemOp::Copy, "dst/a", fserrors::NoRetryError(errors::New("copy broke")));
  LogCapture log;
  (void)CopyDir(Fresh(), dst, src, false);
  EXPECT_TRUE(log.Has("ERROR: Destination found in --copy-dest, error copying"));
  EXPECT_FALSE(log.Logged("Couldn't move"));
  EXPECT_FALSE(log.Logged("--backup-dir failed"));
  EXPECT_EQ(DstPaths(), (std::vector<std::string>{"a", "b"}));
  // A missing file is replaced by an empty one, so the comparison fails with a readable message
  // and the test does not read an empty optional.
  EXPECT_EQ(dst->Store()->GetFile("dst/a").value_or(MemStore::File{}).data, "new");
  EXPECT_EQ(dst->Store()->GetFile("bak/a").value_or(MemStore::File{}).data, "older");
  EXPECT_TRUE(log.Has("DEBUG: Destination found in --copy-dest, using server-side copy"));
}

TEST_F(SyncTest, SoftMaxTransferStopsOnceWithNoRetryError) {
  // Downloads and uploads, no server-side copy: the bytes are counted.
  dst = MakeMemFs(context::Background(), "dst", {}, {.noCopy = true});
  for (int i = 0; i < 6; ++i) src->Store()->PutFile(src->Full("f" + std::to_string(i)), "12345", time::Time::Unix(9));
  // Each file has 5 bytes and the limit is 1, so the first file already passes it. With one
  // transfer and one checker working, the soft cutoff lets started work finish and then stops, so
  // fewer than all 6 files arrive.
  ci->MaxTransfer = SizeSuffix(1);
  ci->CutoffMode = CutoffModeSoft;
  ci->Transfers = 1;
  ci->Checkers = 1;
  LogCapture log;
  Error err = CopyDir(Fresh(), dst, src, false);
  EXPECT_TRUE(fserrors::IsNoRetryError(err)) << err.Message();
  EXPECT_FALSE(fserrors::IsFatalError(err));
  int notices = 0;
  for (const auto& m : log.At(LogLevelNotice)) {
    notices += m == "max transfer limit reached as set by --max-transfer - stopping transfers";
  }
  // The limit is announced once, however many files are still waiting when it is reached.
  EXPECT_EQ(notices, 1);
  EXPECT_LT(DstPaths().size(), 6u);
}

// The time budget runs on the context's clock; the first report moves it
// past the end.
TEST_F(SyncTest, MaxDurationPastEndsWithFatalError) {
  for (CutoffMode mode : {CutoffModeHard, CutoffModeSoft}) {
    SCOPED_TRACE(mode == CutoffModeHard ? "HARD" : "SOFT");
    Reset();
    Seed(*src, {"a", "b", "c"});
    // Stats groups made on this clock keep using it to the end of the
    // process, so it is never destroyed.
    static time::FakeClock& clock = *new time::FakeClock;
    ci->MaxDuration = time::Hour;
    ci->CutoffMode = mode;
    // The logger may be called from several checker tasks at the same time. The atomic exchange
    // lets exactly one call move the clock, by 2 hours against a budget of 1.
    std::atomic<bool> moved{false};
    operations::LoggerOpt opt;
    opt.LoggerFn = [&](const Context&, operations::Sigil, const DirEntryPtr&, const DirEntryPtr&, const Error&) {
      if (!moved.exchange(true)) clock.Advance(2 * time::Hour);
    };
    Context c = operations::WithSyncLogger(context::WithClock(Fresh(), clock), opt);
    LogCapture log;
    Error err = CopyDir(c, dst, src, false);
    EXPECT_TRUE(fserrors::IsFatalError(err));
    EXPECT_TRUE(Is(err, ErrorMaxDurationReached));
    EXPECT_TRUE(log.Has("ERROR: max transfer duration reached as set by --max-duration"))
        << ::testing::PrintToString(log.Lines());
    EXPECT_TRUE(log.Logged("Transfer session "));
  }
}

// The time budget runs out while a transfer is reading: HARD interrupts it,
// SOFT lets it finish and starts no further one.
TEST_F(SyncTest, MaxDurationWithATransferInProgress) {
  for (CutoffMode mode : {CutoffModeHard, CutoffModeSoft}) {
    const bool hard = mode == CutoffModeHard;
    SCOPED_TRACE(hard ? "HARD" : "SOFT");
    Reset();
    // Downloads and uploads, no server-side copy.
    dst = MakeMemFs(context::Background(), "dst", {}, {.noCopy = true});
    Seed(*src, {"a", "b", "c"});
    static time::FakeClock& clock = *new time::FakeClock;
    ci->MaxDuration = time::Hour;
    ci->CutoffMode = mode;
    ci->Transfers = 1;
    // Holds every read in the source, so a transfer that starts stays in the middle of its work
    // until it is released or interrupted.
    src->Store()->HoldReads(src->Full("*"));
    Context c = context::WithClock(Fresh(), clock);
    LogCapture log;
    Error err;
    std::thread run([&] { err = CopyDir(c, dst, src, false); });
    // Waits until one read is really held before the clock moves. Without this wait the budget
    // could run out before any transfer had begun, and the two cutoff modes could not be told
    // apart.
    src->Store()->WaitHeld(1);
    clock.Advance(2 * time::Hour);
    // A HARD end has already woken the read with the deadline's error.
    if (!hard) src->Store()->ReleaseReads();
    // The other thread writes err, so it must be joined before err is read. The release after it
    // also lifts the hold in the HARD case, where none was done earlier.
    run.join();
    src->Store()->ReleaseReads();
    EXPECT_TRUE(Is(err, ErrorMaxDurationReached)) << err.Message();
    EXPECT_TRUE(fserrors::IsFatalError(err));
    auto copied = DstPaths();
    if (hard) {
      EXPECT_TRUE(copied.empty()) << ::testing::PrintToString(copied);
    } else {
      // With a single transfer task, exactly one file was in progress when the time ran out. Which
      // of the three it was is not fixed, so its name is read from the result and compared with
      // its data, which Seed makes equal to the name.
      ASSERT_EQ(copied.size(), 1u) << ::testing::PrintToString(copied);
      EXPECT_EQ(dst->Store()->GetFile(dst->Full(copied[0]))->data, copied[0]) << "the held file arrived whole";
    }
    EXPECT_EQ(accounting::Stats(c)->GetTransfers(), hard ? 0 : 1);
    // The end of the budget is told once; only a SOFT end still has a run
    // to cancel.
    const std::vector<std::string> errs = log.At(LogLevelError);
    EXPECT_EQ(std::count(errs.begin(), errs.end(), "max transfer duration reached as set by --max-duration"), 1)
        << ::testing::PrintToString(errs);
    EXPECT_EQ(std::count(errs.begin(), errs.end(),
                         "Cancelling sync due to fatal error: max transfer duration reached as set by --max-duration"),
              hard ? 0 : 1)
        << ::testing::PrintToString(errs);
  }
}

// Two spellings of one folder on a case-insensitive remote: the pair is one
// stored file, and copying it onto itself would truncate it.
TEST_F(SyncTest, OneStoredFileSeenFromBothSidesIsNotCopied) {
  auto lower = MakeMemFs(ctx, "dir");
  // Both remotes stand on the one store and their roots differ only in case. Because this one
  // ignores case, a file found on either side is the same stored file, and the run has to notice
  // that before it compares or writes anything.
  auto upper = MakeMemFs(ctx, "DIR", {.caseInsensitive = true});
  lower->Store()->PutFile(lower->Full("a"), "same", time::Time::Unix(50));
  upper->Store()->PutFile(upper->Full("a"), "same", time::Time::Unix(50));
  LogCapture log;
  Context c = Fresh();
  ASSERT_FALSE(CopyDir(c, upper, lower, false));
  EXPECT_EQ(accounting::Stats(c)->GetTransfers(), 0);
  EXPECT_TRUE(log.Has("DEBUG: Not copying a file onto itself"));
}

// The same in a move: the source is removed only by a move, never because
// the pair's two sides are one stored file (that would delete its only copy).
TEST_F(SyncTest, MoveOfOneStoredFileSeenFromBothSidesKeepsIt) {
  auto lower = MakeMemFs(ctx, "dir");
  auto upper = MakeMemFs(ctx, "DIR", {.caseInsensitive = true});
  lower->Store()->PutFile(lower->Full("a"), "same", time::Time::Unix(50));
  upper->Store()->PutFile(upper->Full("a"), "same", time::Time::Unix(50));
  LogCapture log;
  Context c = Fresh();
  (void)MoveDir(c, upper, lower, false, false);
  // Checks the file under both spellings. A move normally deletes the source once the destination
  // has the file, and here that deletion would remove the destination too.
  EXPECT_EQ(lower->Store()->GetFile(lower->Full("a")).value_or(MemStore::File{}).data, "same")
      << ::testing::PrintToString(log.Lines());
  EXPECT_EQ(lower->Store()->GetFile(upper->Full("a")).value_or(MemStore::File{}).data, "same");
  EXPECT_FALSE(log.Logged("Deleted"));
}

TEST_F(SyncTest, MoveDirServerSideOrFileByFile) {
  // One way for a directory move to go: filtered and dryRun keep the server-side move from being
  // tried, and dstExists makes it fail so that files are moved one by one. The line is the log
  // text expected, or empty where the case has no such line to check.
  struct Case {
    std::string name;
    bool filtered;
    bool dstExists;
    bool dryRun;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"server_side", false, false, false, "INFO: Server side directory move succeeded"},
      {"filtered", true, false, false, ""},
      {"destination_exists", false, true, false,
       "INFO: Server side directory move failed - fallback to file moves: can't copy directory - destination already exists"},
      {"dry_run", false, false, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    Seed(*src, {"a", "d/b", "d/e/c.skip"});
    if (c.dstExists) Seed(*dst, {"old"});
    auto [cctx, cci] = AddConfig(Fresh());
    cci->DryRun = c.dryRun;
    auto [fctx, fi] = filter::AddConfig(cctx);
    if (c.filtered) {
      ASSERT_FALSE(fi->AddRule("- *.skip"));
    }
    LogCapture log;
    // Remembers how many store calls the seeding made, so that the loop below counts only the
    // calls of the move.
    const std::size_t before = src->Store()->Calls().size();
    ASSERT_FALSE(MoveDir(fctx, dst, src, false, false));
    if (c.name == "server_side") {
      // One directory move and no file moves.
      const auto calls = src->Store()->Calls();
      int dirMoves = 0, fileMoves = 0;
      for (std::size_t i = before; i < calls.size(); ++i) {
        dirMoves += calls[i].starts_with("DirMove ");
        fileMoves += calls[i].starts_with("Move ");
      }
      EXPECT_EQ(dirMoves, 1);
      EXPECT_EQ(fileMoves, 0);
    }
    if (!c.line.empty()) {
      EXPECT_TRUE(log.Has(c.line)) << ::testing::PrintToString(log.Lines());
    }
    // The server-side move is announced when it is attempted, so the line also appears where the
    // destination exists and the attempt fails. A filter or a dry run prevents the attempt itself.
    EXPECT_EQ(log.Has("DEBUG: Using server-side directory move"), !c.filtered && !c.dryRun);
    if (c.dryRun) {
      EXPECT_TRUE(log.Logged("Skipped server-side directory move as --dry-run is set"));
    }
    std::vector<std::string> moved;
    // Leaves out the file that was put in the destination beforehand, so one expected list serves
    // both the server-side move and the fallback to single files.
    for (const auto& p : DstPaths()) {
      if (p != "old") moved.push_back(p);
    }
    if (c.dryRun) {
      EXPECT_TRUE(moved.empty());
      // The store lists both sides together, so the 3 paths are the three seeded source files and
      // nothing more.
      EXPECT_EQ(src->Store()->Paths().size(), 3u);
    } else if (c.filtered) {
      // The filter excludes the .skip file, so it must stay behind in the source while the others
      // move. Moving the whole directory in one step would have taken it along, which is why a
      // filter rules that out.
      EXPECT_EQ(moved, (std::vector<std::string>{"a", "d/b"}));
      EXPECT_TRUE(src->Store()->GetFile(src->Full("d/e/c.skip")));
      EXPECT_FALSE(src->Store()->GetFile(src->Full("a")));
    } else {
      EXPECT_EQ(moved, (std::vector<std::string>{"a", "d/b", "d/e/c.skip"}));
      EXPECT_FALSE(src->Store()->GetFile(src->Full("a")));
    }
  }
}

TEST_F(SyncTest, SuffixKeepsReplacedFiles) {
  for (bool keepExtension : {false, true}) {
    SCOPED_TRACE(keepExtension);
    Reset();
    ci->Suffix = ".bak";
    // Decides where the suffix goes: a.txt is kept as a.txt.bak by default and as a.bak.txt when
    // the extension is preserved. The expected lists differ in order for the same reason, as
    // a.bak.txt sorts before a.txt.
    ci->SuffixKeepExtension = keepExtension;
    src->Store()->PutFile(src->Full("a.txt"), "new", time::Time::Unix(2000));
    src->Store()->PutFile(src->Full("photo.jpg"), "new", time::Time::Unix(2000));
    dst->Store()->PutFile(dst->Full("a.txt"), "old", time::Time::Unix(1000));
    dst->Store()->PutFile(dst->Full("photo.jpg"), "old", time::Time::Unix(1000));
    ASSERT_FALSE(CopyDir(Fresh(), dst, src, false));
    const auto want = keepExtension ? std::vector<std::string>{"a.bak.txt", "a.txt", "photo.bak.jpg", "photo.jpg"}
                                    : std::vector<std::string>{"a.txt", "a.txt.bak", "photo.jpg", "photo.jpg.bak"};
    EXPECT_EQ(DstPaths(), want);
    EXPECT_EQ(dst->Store()->GetFile(dst->Full("a.txt"))->data, "new");
    EXPECT_EQ(dst->Store()->GetFile(dst->Full(keepExtension ? "a.bak.txt" : "a.txt.bak"))->data, "old");
  }
}

TEST_F(SyncTest, BackupDirInsideDestinationOnlyWhenFilteredOut) {
  Seed(*src, {"a"});
  Seed(*dst, {"gone"});
  ci->BackupDir = ":testmem:dst/old";
  Error err = Sync(Fresh(), dst, src, false);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "destination and parameter to --backup-dir mustn't overlap");
  EXPECT_TRUE(fserrors::IsFatalError(err));
  auto [fctx, fi] = filter::AddConfig(Fresh());
  ASSERT_FALSE(fi->AddRule("- /old/**"));
  ASSERT_FALSE(Sync(fctx, dst, src, false));
  // The deleted file went into the backup directory.
  EXPECT_EQ(DstPaths(), (std::vector<std::string>{"a", "old/gone"}));
}

// The run reports its fatal error before an ordinary one, and an ordinary
// one before a no-retry one.
TEST_F(SyncTest, ErrorPrecedence) {
  struct Case {
    std::string name;
    bool failUpload;   // an ordinary error
    bool immutable;    // a no-retry error
    bool maxDelete;    // a fatal error
    std::string want;  // a text the returned error holds
  };
  const std::vector<Case> cases = {
      {"fatal_over_ordinary", true, false, true, "failed to delete"},
      {"ordinary_over_no_retry", true, true, false, "upload broke"},
      {"no_retry_alone", false, true, false, "immutable file modified"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    auto [cctx, cci] = AddConfig(Fresh());
    // Deleting during the run is needed for the first row: with deletion after the transfers, the
    // failed upload would hold the deletion back and the limit would never be reached.
    cci->DeleteMode = DeleteModeDuring;
    cci->Immutable = c.immutable;
    cci->LowLevelRetries = 1;
    cci->Checkers = 1;
    // With a limit of 0, the very first deletion, that of "gone", is already the fatal error.
    if (c.maxDelete) cci->MaxDelete = 0;
    Seed(*src, {"b", "changed"});
    Seed(*dst, {"gone"});
    dst->Store()->PutFile(dst->Full("changed"), "other", time::Time::Unix(1000));
    if (c.failUpload) {
      dst->Store()->FailNext(MemOp::Put, dst->Full("b"), errors::New("upload broke"), 100);
      dst->Store()->FailNext(MemOp::Copy, dst->Full("b"), errors::New("upload broke"), 100);
    }
    Error err = Sync(cctx, dst, src, false);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find(c.want), std::string::npos) << err.Message();
    EXPECT_EQ(fserrors::IsFatalError(err), c.maxDelete);
  }
}

// Many small files through every pool at once, taken from both ends of
// the ordered pipes.
TEST_F(SyncTest, ManyFilesWithOrderedMixedPipes) {
  ci->Checkers = 8;
  ci->Transfers = 4;
  ci->OrderBy = "size,mixed";
  // Spreads 2000 files over 20 folders of 100 each, with sizes from 0 to 96 bytes so that ordering
  // by size has real work and many ties. Every third file already exists in the destination with
  // equal data and time, and every fifth has an extra ".old" neighbour there.
  for (int i = 0; i < 2000; ++i) {
    const std::string name = "d" + std::to_string(i % 20) + "/f" + std::to_string(i);
    src->Store()->PutFile(src->Full(name), std::string(i % 97, 'x'), time::Time::Unix(100));
    if (i % 3 == 0) dst->Store()->PutFile(dst->Full(name), std::string(i % 97, 'x'), time::Time::Unix(100));
    if (i % 5 == 0) dst->Store()->PutFile(dst->Full(name + ".old"), "old", time::Time::Unix(100));
  }
  Context c = Fresh();
  ASSERT_FALSE(Sync(c, dst, src, false));
  EXPECT_EQ(DstPaths().size(), 2000u);
  // The multiples of 3 from 0 to 1998 are 1998 / 3 + 1 = 667 files that need no transfer, which
  // leaves 1333. The multiples of 5 give 2000 / 5 = 400 deletions.
  EXPECT_EQ(accounting::Stats(c)->GetTransfers(), 2000 - 667);
  EXPECT_EQ(accounting::Stats(c)->GetDeletes(), 400);
}

// Real folders through the local backend.
TEST_F(SyncTest, LocalFoldersTreeCopiedOnce) {
  backend::local::Register();
  std::string tmpl = (std::filesystem::temp_directory_path() / "ferrow-sync-XXXXXX").string();
  ASSERT_EQ(platform::CreateTempDir(tmpl), 0);
  const std::string dir = tmpl;
  // Uses the same tree as the in-memory test, but each parent folder has to be made first, as
  // opening a file for writing does not create one.
  for (const auto& p : kTree) {
    std::filesystem::create_directories(std::filesystem::path(dir + "/src/" + p).parent_path());
    std::ofstream(dir + "/src/" + p, std::ios::binary) << "data of " << p;
  }
  std::filesystem::create_directories(dir + "/dst");
  std::ofstream(dir + "/dst/stale", std::ios::binary) << "old";
  auto local = [&](const std::string& sub) {
    config::configmap::Simple settings;
    return *backend::local::Fs::NewFs(ctx, "local", dir + "/" + sub, settings);
  };
  ASSERT_FALSE(Sync(Fresh(), local("dst"), local("src"), false));
  for (const auto& p : kTree) {
    std::ifstream in(dir + "/dst/" + p, std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(got, "data of " + p);
  }
  EXPECT_FALSE(std::filesystem::exists(dir + "/dst/stale"));
  LogCapture log;
  ASSERT_FALSE(CopyDir(Fresh(), local("dst"), local("src"), false));
  EXPECT_TRUE(log.Has("INFO: There was nothing to transfer"));

  // The same tree into an encrypting remote over a folder reads back whole.
  static std::once_flag once;
  // Registers the backend once per process, even if this test is repeated within it.
  std::call_once(once, [] { backend::crypt::Register(); });
  std::filesystem::create_directories(dir + "/enc");
  const std::string pw = config::obscure::MustObscure("potato");
  // The remote is described in one string that names the folder it wraps, so it is built by the
  // same general function as a configured remote. The password goes in obscured, which is the form
  // the option takes.
  auto made = fs::NewFs(ctx, ":crypt,remote='" + dir + "/enc',password='" + pw + "':");
  ASSERT_FALSE(made.err) << made.err.Message();
  ASSERT_FALSE(CopyDir(Fresh(), made.f, local("src"), false));
  // File names are encrypted as well, so the plain name must not be found in the wrapped folder.
  EXPECT_FALSE(std::filesystem::exists(dir + "/enc/a.txt"));
  for (const auto& p : kTree) {
    // Reads each file back through the encrypting remote, so both the name lookup and the
    // decryption are covered. A failed read gives an empty string and fails the comparison.
    auto o = made.f->NewObject(ctx, p);
    ASSERT_TRUE(o) << p;
    auto rc = (*o)->Open(ctx, {});
    ASSERT_TRUE(rc);
    auto got = io::ReadAll(**rc);
    (void)(*rc)->Close();
    EXPECT_EQ(got.value_or(""), "data of " + p);
  }
  // The earlier copy already logged the line that is looked for below. Without clearing, the check
  // would pass even if the second encrypted copy transferred everything again.
  log.Clear();
  ASSERT_FALSE(CopyDir(Fresh(), made.f, local("src"), false));
  EXPECT_TRUE(log.Has("INFO: There was nothing to transfer"));
  std::filesystem::remove_all(dir);
}

// The subjects of the log lines whose message begins with text, in order.
std::vector<std::string> SubjectsOf(const LogCapture& log, std::string_view text) {
  std::vector<std::string> out;
  for (const auto& r : log.Records()) {
    if (!r.message.starts_with(text)) continue;
    for (const auto& a : r.attrs) {
      // The subject of a line is kept in the record's "object" attribute and not in its message,
      // so records without that attribute add nothing.
      if (a.key == "object") out.push_back(a.value.String());
    }
  }
  return out;
}

void SetDiskTime(const std::string& path, int64_t secs) {
  const time::Time t = time::Time::Unix(secs, 0);
  // A failed ASSERT leaves only this helper, not the test that called it. The test is marked as
  // failed but goes on.
  ASSERT_EQ(platform::SetTimes(path, t, t, true), 0) << path;
}
int64_t DiskTime(const std::string& path) {
  auto st = platform::Stat(path);
  // ASSERT cannot be used in a function that returns a value, so a failed lookup is recorded with
  // EXPECT and 0 is returned, which matches none of the times expected by the test.
  EXPECT_TRUE(st) << path;
  return st ? st->mtime.UnixSeconds() : 0;
}

// Folder times on disk: the run dates only the folders whose contents
// changed (and their parents), after the transfers, deepest first.
TEST_F(SyncTest, LocalFolderTimesSetAtTheEndWhereContentsChanged) {
  backend::local::Register();
  std::string tmpl = (std::filesystem::temp_directory_path() / "ferrow-dirtimes-XXXXXX").string();
  ASSERT_EQ(platform::CreateTempDir(tmpl), 0);
  const std::string dir = tmpl;
  const std::vector<std::string> both = {"a/b/changed.txt", "a/b/same.txt", "a/sib/x.txt", "c/y.txt"};
  const std::vector<std::string> folders = {"a", "a/b", "a/sib", "c"};
  constexpr int64_t kFileTime = 1500000000;
  constexpr int64_t kSrcDirTime = 1600000000;
  constexpr int64_t kOff = 1800;  // within the modify window below
  for (const std::string side : {"src", "dst"}) {
    for (const auto& p : both) {
      const std::string full = dir + "/" + side + "/" + p;
      std::filesystem::create_directories(std::filesystem::path(full).parent_path());
      // Only a/b/changed.txt differs between the sides, and it differs in size, so it is copied
      // although both files carry the same time.
      std::ofstream(full, std::ios::binary) << (side == "src" && p == "a/b/changed.txt" ? "new and longer" : "same");
      SetDiskTime(full, kFileTime);
    }
  }
  std::filesystem::create_directories(dir + "/src/new");
  std::ofstream(dir + "/src/new/n.txt", std::ios::binary) << "n";
  SetDiskTime(dir + "/src/new/n.txt", kFileTime);
  std::filesystem::create_directories(dir + "/src/emptysrc");
  // Folder times are set after all the files exist, since adding an entry to a folder changes its
  // time. Each folder gets its own second (a +0, a/b +1, a/sib +2, c +3), so a time copied from
  // the wrong folder shows up. The destination's folders are 1800 seconds later.
  for (std::size_t i = 0; i < folders.size(); ++i) {
    SetDiskTime(dir + "/src/" + folders[i], kSrcDirTime + static_cast<int64_t>(i));
    SetDiskTime(dir + "/dst/" + folders[i], kSrcDirTime + static_cast<int64_t>(i) + kOff);
  }
  SetDiskTime(dir + "/src/new", kSrcDirTime + 100);
  // One hour of tolerance makes the 1800 second difference count as equal. A folder can then only
  // be dated because its contents changed, not because its time differs.
  ci->ModifyWindow = Duration(time::Hour);
  auto local = [&](const std::string& sub) {
    config::configmap::Simple settings;
    return *backend::local::Fs::NewFs(ctx, "local", dir + "/" + sub, settings);
  };

  LogCapture log;
  Context run = Fresh();
  ASSERT_FALSE(CopyDir(run, local("dst"), local("src"), false));
  // The two transfers are a/b/changed.txt and new/n.txt.
  EXPECT_EQ(accounting::Stats(run)->GetTransfers(), 2);
  // The changed file's folder and its parent get the source times ...
  EXPECT_EQ(DiskTime(dir + "/dst/a/b"), kSrcDirTime + 1);
  EXPECT_EQ(DiskTime(dir + "/dst/a"), kSrcDirTime + 0);
  // ... and so does the new folder made by the upload of its file ...
  EXPECT_EQ(DiskTime(dir + "/dst/new"), kSrcDirTime + 100);
  // ... while the folders where nothing changed keep theirs.
  EXPECT_EQ(DiskTime(dir + "/dst/a/sib"), kSrcDirTime + 2 + kOff);
  EXPECT_EQ(DiskTime(dir + "/dst/c"), kSrcDirTime + 3 + kOff);
  // A source folder without files is never made.
  EXPECT_FALSE(std::filesystem::exists(dir + "/dst/emptysrc"));
  EXPECT_TRUE(log.At(LogLevelError).empty());
  // Deepest first; the folders of one level in any order.
  auto set = SubjectsOf(log, "Set directory modification time");
  ASSERT_EQ(set.size(), 3u);
  // "a" and "new" are on one level and may come in either order, so they are sorted, while the
  // first place is left alone to prove that the deeper a/b came first.
  std::ranges::sort(set.begin() + 1, set.end());
  EXPECT_EQ(set, (std::vector<std::string>{"a/b", "a", "new"}));

  // Nothing written this time: nothing dated.
  log.Clear();
  // The first run gave a/b the source's time. It is moved off again here, so that an unwanted
  // write in the second run would be visible.
  SetDiskTime(dir + "/dst/a/b", kSrcDirTime + 1 + kOff);
  ASSERT_FALSE(CopyDir(Fresh(), local("dst"), local("src"), false));
  EXPECT_TRUE(SubjectsOf(log, "Set directory modification time").empty());
  EXPECT_EQ(DiskTime(dir + "/dst/a/b"), kSrcDirTime + 1 + kOff);
  std::filesystem::remove_all(dir);
}

TEST_F(SyncTest, FailingFolderTimeIsSummedUpWhileTheOthersAreSet) {
  struct Case {
    // Store paths of the folders whose time cannot be set. One failure is reported with its own
    // text; with two, the returned error gives the count and the last error.
    std::vector<std::string> failing;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"dst/b"}, "failed to set directory modtime: permission denied"},
      {{"dst/a", "dst/b"}, "failed to set directory modtime: 2 errors: last error: permission denied"},
  };
  const time::Time srcTime = time::Time::Unix(1600000000, 0);
  const auto previousHook = ErrorCountHook;
  ErrorCountHook = [](const Context& c, Error err) { return accounting::Stats(c)->Error(err); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    Reset();
    Seed(*src, {"a/x", "b/y", "c/z", "c/deep/w"});
    for (const char* d : {"a", "b", "c", "c/deep"}) src->Store()->SetDirTime(src->Full(d), srcTime);
    // Each failure is armed for one folder's time only. The files still have to arrive and the
    // other folders still have to be dated, so one failure must not end the pass over the folders.
    for (const auto& f : c.failing) dst->Store()->FailNext(MemOp::SetModTime, f, ErrorAccessDenied);
    LogCapture log;
    Context run = Fresh();
    Error err = CopyDir(run, dst, src, false);
    EXPECT_EQ(err.Message(), c.err);
    EXPECT_EQ(accounting::Stats(run)->GetErrors(), static_cast<int64_t>(c.failing.size()));
    EXPECT_EQ(DstPaths(), (std::vector<std::string>{"a/x", "b/y", "c/deep/w", "c/z"}));
    for (const char* d : {"a", "b", "c", "c/deep"}) {
      const bool failed = std::ranges::find(c.failing, std::string("dst/") + d) != c.failing.end();
      // A folder whose time was never set reads as the zero time in this store, so a failed folder
      // must show that and each other one the source's time.
      EXPECT_EQ(dst->Store()->DirTime(dst->Full(d)), failed ? time::Time() : srcTime) << d;
    }
    EXPECT_EQ(log.At(LogLevelError).size(), c.failing.size());
    EXPECT_TRUE(log.Has("ERROR: Failed to update directory timestamp or metadata: permission denied"));
  }
  ErrorCountHook = previousHook;
}

// When folder times are written: at once, at the end, or never.
TEST_F(SyncTest, FolderTimesNowLaterOrNever) {
  struct Case {
    const char* name;
    bool copyEmpty;
    bool noUpdate;
    // Only looked at when dated is true; in the rows where no time is written there is nothing to
    // order.
    bool before;  // the folder is dated before its file is put
    bool dated;
  };
  const std::vector<Case> cases = {
      {"delayed", false, false, false, true},
      // Times here do not change on writes: no need to wait.
      {"at once", true, false, true, true},
      {"never", false, true, false, false},
      {"never, with empty folders", true, true, false, false},
  };
  const time::Time srcTime = time::Time::Unix(1600000000, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    ci->NoUpdateDirModTime = c.noUpdate;
    Seed(*src, {"a/x", "empty/"});
    src->Store()->SetDirTime(src->Full("a"), srcTime);
    src->Store()->SetDirTime(src->Full("empty"), srcTime);
    ASSERT_FALSE(CopyDir(Fresh(), dst, src, c.copyEmpty));
    const auto calls = dst->Store()->Calls();
    // The store's call list is in the order of execution, so comparing the position of the
    // folder's SetModTime with that of the file's copy shows which came first. A missing call
    // gives the end position, which is tested separately.
    const auto dated = std::ranges::find(calls, "SetModTime dst/a");
    // Both remotes share one store: the file goes by server-side copy.
    const auto put = std::ranges::find(calls, "Copy dst/a/x");
    ASSERT_NE(put, calls.end());
    EXPECT_EQ(dated != calls.end(), c.dated);
    if (c.dated) {
      EXPECT_EQ(dated < put, c.before);
    }
    EXPECT_EQ(dst->Store()->DirTime(dst->Full("a")), c.dated ? srcTime : time::Time());
    EXPECT_EQ(dst->Store()->DirExists(dst->Full("empty")), c.copyEmpty);
    // "empty" is dated only if it was made and times are wanted. In the other rows its time is
    // zero, either because it does not exist or because nothing dated it.
    EXPECT_EQ(dst->Store()->DirTime(dst->Full("empty")), c.copyEmpty && c.dated ? srcTime : time::Time());
  }
}

TEST_F(SyncTest, FolderMetadataCopiedWithItsTime) {
  ci->Metadata = true;
  MemStore::ResetAll();
  // Support for folder metadata is switched on for both remotes, so both are made again after the
  // store is emptied.
  src = MakeMemFs(context::Background(), "src", {}, {.dirMetadata = true});
  dst = MakeMemFs(context::Background(), "dst", {}, {.dirMetadata = true});
  Seed(*src, {"a/x"});
  src->Store()->SetDirMetadata(src->Full("a"), {{"color", "red"}});
  src->Store()->SetDirTime(src->Full("a"), time::Time::Unix(1600000000, 0));
  ASSERT_FALSE(CopyDir(Fresh(), dst, src, false));
  // The folder's time also travels as an "mtime" entry next to the copied one: 1600000000 seconds
  // is 2020-09-13T12:26:40 in UTC.
  EXPECT_EQ(dst->Store()->DirMetadata(dst->Full("a")),
            (Metadata{{"color", "red"}, {"mtime", "2020-09-13T12:26:40Z"}}));
  EXPECT_EQ(dst->Store()->DirTime(dst->Full("a")), time::Time::Unix(1600000000, 0));
}

TEST_F(SyncTest, FixCaseRenamesAFileWithoutCopyingIt) {
  ci->FixCase = true;
  // One file, spelt otherwise on a case-insensitive destination.
  auto seed = [&](bool immutable) {
    MemStore::ResetAll();
    src = MakeMemFs(context::Background(), "src");
    dst = MakeMemFs(context::Background(), "dst", {.caseInsensitive = true});
    ci->Immutable = immutable;
    src->Store()->PutFile(src->Full("Photo.JPG"), "p", time::Time::Unix(1000));
    dst->Store()->PutFile(dst->Full("photo.jpg"), "p", time::Time::Unix(1000));
  };
  for (bool immutable : {false, true}) {
    SCOPED_TRACE(immutable);
    seed(immutable);
    LogCapture log;
    ASSERT_FALSE(Sync(Fresh(), dst, src, false));
    // The immutable option forbids the rename as well: the old spelling stays, and that is still a
    // success and not an error.
    EXPECT_EQ(DstPaths(), std::vector<std::string>{immutable ? "photo.jpg" : "Photo.JPG"});
    EXPECT_EQ(log.Has("INFO: Fixed case by renaming to: Photo.JPG"), !immutable);
    EXPECT_FALSE(log.Logged("Copied"));
  }
  // A failed rename is the run's error; the file stays under its name.
  seed(false);
  dst->Store()->FailNext(MemOp::Move, "dst/*", ErrorAccessDenied);
  LogCapture log;
  Error failed = Sync(Fresh(), dst, src, false);
  EXPECT_TRUE(Is(failed, ErrorAccessDenied)) << failed.Message();
  EXPECT_TRUE(log.Logged("Error while attempting to rename to Photo.JPG: "));
  EXPECT_EQ(DstPaths(), std::vector<std::string>{"photo.jpg"});
}

TEST_F(SyncTest, FixCaseKeepsTheTransformedName) {
  // The rename goes to the source's name as the transform writes it, the
  // name the destination is matched by; the untransformed name would be
  // copied again on the next run.
  InstallLibraryHooks();
  ci->FixCase = true;
  // The transform turns Photo.JPG into x_Photo.JPG, which differs from the stored x_photo.jpg only
  // in case, so the pair matches and just needs the rename.
  ci->NameTransform = {"file,prefix=x_"};
  MemStore::ResetAll();
  src = MakeMemFs(context::Background(), "src");
  dst = MakeMemFs(context::Background(), "dst", {.caseInsensitive = true});
  src->Store()->PutFile(src->Full("Photo.JPG"), "p", time::Time::Unix(1000));
  dst->Store()->PutFile(dst->Full("x_photo.jpg"), "p", time::Time::Unix(1000));
  LogCapture log;
  ASSERT_FALSE(Sync(Fresh(), dst, src, false));
  EXPECT_EQ(DstPaths(), std::vector<std::string>{"x_Photo.JPG"});
  EXPECT_TRUE(log.Has("INFO: Fixed case by renaming to: x_Photo.JPG"));
  EXPECT_FALSE(log.Logged("Copied"));
  ci->NameTransform.clear();
}

TEST_F(SyncTest, FixCaseRenamesAFolder) {
  for (bool immutable : {false, true}) {
    SCOPED_TRACE(immutable);
    MemStore::ResetAll();
    src = MakeMemFs(context::Background(), "src");
    dst = MakeMemFs(context::Background(), "dst", {.caseInsensitive = true});
    ci->FixCase = true;
    ci->Immutable = immutable;
    Seed(*src, {"photos/a.jpg"});
    Seed(*dst, {"Photos/a.jpg"});
    LogCapture log;
    ASSERT_FALSE(CopyDir(Fresh(), dst, src, false));
    // The file itself has the same spelling on both sides, so the change of path comes from
    // renaming its folder alone.
    EXPECT_EQ(DstPaths(), std::vector<std::string>{immutable ? "Photos/a.jpg" : "photos/a.jpg"});
    EXPECT_EQ(log.Has("INFO: Fixed case by renaming to: photos"), !immutable);
  }
  // A failed rename is the run's error.
  MemStore::ResetAll();
  src = MakeMemFs(context::Background(), "src");
  dst = MakeMemFs(context::Background(), "dst", {.caseInsensitive = true});
  ci->Immutable = false;
  Seed(*src, {"photos/a.jpg"});
  Seed(*dst, {"Photos/a.jpg"});
  // The pattern covers names that begin with "photos-" and not "photos" itself, so the failure
  // only strikes if the rename of the folder goes through such an intermediate name.
  dst->Store()->FailNext(MemOp::DirMove, "dst/photos-*", ErrorAccessDenied);
  LogCapture log;
  // Compares with the store's error directly, so the rename's failure must come back from the copy
  // as that very error, even though the log line puts text before it.
  EXPECT_EQ(CopyDir(Fresh(), dst, src, false), ErrorAccessDenied);
  EXPECT_TRUE(log.Has("ERROR: Error while attempting to rename to photos: permission denied"));
}

}  // namespace
}  // namespace ferrow::fs::sync
