/*
 * Exercises the directory operations (make, remove, move, purge, delete, date, copy metadata, set
 * a file aside) mostly against an in-memory store, and at the end against a real temporary
 * directory. A test fills the store, makes an Fs over some root of it, runs one operation, then
 * checks the store's files, directories, recorded calls and the stats counters. Store paths count
 * from the store's top, while paths given to an operation count from the Fs root. Failures are
 * planted just before the call meant to meet them, and settings in ci shape what follows. An Error
 * tests true when it holds a failure, so EXPECT_FALSE means success.
 */
#include "fs/operations/dirs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>

#include "base/platform/files.h"
#include "base/strfmt/format.h"
#include "fs/accounting/stats.h"
#include "fs/accounting/stats_groups.h"
#include "fs/dir.h"
#include "fs/filter/filter.h"
#include "fs/fs.h"
#include "fs/fserrors/fserrors.h"
#include "fs/newfs.h"
#include "fs/operations/opstest.h"
#include "testing/log_capture.h"
#include "testing/memtree.h"

namespace ferrow::fs::operations {
namespace {

using ferrow::testing::LogCapture;
using ferrow::testing::MakeMemFs;
using ferrow::testing::MemOp;

class DirsTest : public TreeOpsTest {
 protected:
  // The calls of one operation made so far, in order, without its name.
  std::vector<std::string> CallsOf(std::string_view op) {
    // The space ends the operation's name, so asking for "Mkdir" leaves out calls whose name
    // merely starts that way. A recorded "Rmdir a/b" comes back as "a/b".
    std::vector<std::string> out;
    const std::string prefix = std::string(op) + " ";
    for (const auto& c : store->Calls()) {
      if (c.starts_with(prefix)) out.push_back(c.substr(prefix.size()));
    }
    return out;
  }
  // Lists files only: an empty directory doesn't show up here and has to be checked with
  // DirExists. The added slash keeps "photos" from matching a sibling such as "photos2/a".
  std::vector<std::string> PathsBelow(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& p : store->Paths()) {
      if (p.starts_with(dir + "/")) out.push_back(p.substr(dir.size() + 1));
    }
    return out;
  }
};

// The index of the first call, among all calls, that begins with prefix.
std::size_t FirstCall(const std::vector<std::string>& calls, std::string_view prefix) {
  // With no match this is calls.size(), past every real index, so a "less than FirstCall" check
  // also passes when the call was never made.
  return static_cast<std::size_t>(
      std::ranges::find_if(calls, [&](const std::string& c) { return c.starts_with(prefix); }) - calls.begin());
}
std::size_t LastCall(const std::vector<std::string>& calls, std::string_view prefix) {
  // Searches from the back and turns the reverse position into a forward index: with 5 calls and
  // the last match at index 3, rend() - it is 4, less 1 gives 3. With no match the subtraction
  // wraps to the largest size_t, so a "less than" check on it fails.
  auto it = std::ranges::find_if(calls.rbegin(), calls.rend(), [&](const std::string& c) { return c.starts_with(prefix); });
  return static_cast<std::size_t>(calls.rend() - it) - 1;
}

TEST_F(DirsTest, MakeAndRemoveDirectories) {
  auto f = MakeMemFs(ctx, "");
  LogCapture log;
  EXPECT_FALSE(Mkdir(ctx, f, "a/b"));
  EXPECT_TRUE(store->DirExists("a/b"));
  EXPECT_TRUE(log.Has("INFO: Making directory"));
  // No metadata support here: made plainly, dated by DirSetModTime.
  auto made = MkdirModTime(ctx, f, "c", time::Time::Unix(1700000000, 500000000));
  ASSERT_TRUE(made);
  // Success with a null directory: the plain route has no directory object to hand back.
  // LocalPurgeAndCleanUp shows the other route, where one is returned.
  EXPECT_EQ(*made, nullptr);
  EXPECT_TRUE(store->DirExists("c"));
  EXPECT_TRUE(log.Logged("Made directory with modification time"));

  EXPECT_FALSE(Rmdir(ctx, f, "a/b"));
  EXPECT_FALSE(store->DirExists("a/b"));
  EXPECT_EQ(Stats()->DeletedDirs(0), 1);
  // TryRmdir hands the refusal back without counting an error, while Rmdir below counts the same
  // refusal. A planted failure is used up by the call that meets it, so it is planted again for
  // Rmdir.
  store->FailNext(MemOp::Rmdir, "a", ErrorAccessDenied);
  EXPECT_TRUE(TryRmdir(ctx, f, "a"));
  EXPECT_EQ(Stats()->GetErrors(), 0);
  store->FailNext(MemOp::Rmdir, "a", ErrorAccessDenied);
  EXPECT_TRUE(Rmdir(ctx, f, "a"));
  EXPECT_EQ(Stats()->GetErrors(), 1);
  store->FailNext(MemOp::Mkdir, "x", ErrorAccessDenied);
  EXPECT_TRUE(Mkdir(ctx, f, "x"));
  EXPECT_EQ(Stats()->GetErrors(), 2);

  // A dry run changes nothing but still counts the removal.
  ci->DryRun = true;
  EXPECT_FALSE(Mkdir(ctx, f, "y"));
  EXPECT_TRUE(MkdirModTime(ctx, f, "y", time::Time::Unix(1, 0)).has_value());
  EXPECT_FALSE(store->DirExists("y"));
  EXPECT_FALSE(TryRmdir(ctx, f, "c"));
  EXPECT_TRUE(store->DirExists("c"));
  // Removals are counted when tried, not when they succeed: a/b removed, a refused twice, and the
  // dry run on c make 4.
  EXPECT_EQ(Stats()->DeletedDirs(0), 4);

  // DryRun is still on here, and the lacking feature is reported all the same.
  EXPECT_EQ(CleanUp(ctx, f).Message(), "testmem root '' doesn't support cleanup");
}

TEST_F(DirsTest, RmdirsKeepsDirectoriesHoldingFiles) {
  Put("t/a/b/file");
  for (const char* d : {"t/a/c", "t/d/e", "t/d"}) store->AddDir(d);
  auto f = MakeMemFs(ctx, "t");
  // The Fs is rooted at t, so the empty start is t itself. Both a and a/b stay because of the
  // file; d can go only after d/e has left it empty.
  EXPECT_FALSE(Rmdirs(ctx, f, "", true));
  EXPECT_TRUE(store->DirExists("t/a/b"));
  EXPECT_FALSE(store->DirExists("t/a/c"));
  EXPECT_FALSE(store->DirExists("t/d"));
  EXPECT_TRUE(store->DirExists("t"));

  store->AddDir("t/empty/x");
  store->AddDir("t/empty/y");
  store->AddDir("t/empty/z");
  // Two of three siblings refuse. The third must still be removed, which shows that one refusal
  // doesn't end the work at that level. As leaveRoot keeps the start from being tried, the two
  // errors in the message are those of x and y.
  store->FailNext(MemOp::Rmdir, "t/empty/x", ErrorAccessDenied);
  store->FailNext(MemOp::Rmdir, "t/empty/y", ErrorAccessDenied);
  Error err = Rmdirs(ctx, f, "empty", true);
  EXPECT_EQ(err.Message(), "failed to remove directories: 2 errors: last error: permission denied");
  EXPECT_FALSE(store->DirExists("t/empty/z"));
  EXPECT_TRUE(store->DirExists("t/empty"));
}

TEST_F(DirsTest, RmdirsRemovesEmptyDirectoriesDeepestFirst) {
  struct Case {
    std::string start;
    bool leaveRoot;
    std::vector<std::string> removed;  // in order
  };
  // Directories at the same depth go in name order and parents after their children: a/c and d/e
  // at depth two, then d at depth one.
  const std::vector<Case> cases = {
      // The start holds a file below it: never removed.
      {"", false, {"a/c", "d/e", "d"}},
      {"", true, {"a/c", "d/e", "d"}},
      // An empty start goes last unless it is to stay.
      {"d", false, {"d/e", "d"}},
      {"d", true, {"d/e"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start + (c.leaveRoot ? " leaveRoot" : ""));
    // Runs the setup again so that each case begins with an empty store and call record; otherwise
    // the removals of an earlier case would show up in CallsOf.
    SetUp();
    // One checker makes the removals run one at a time, so their order can be compared exactly.
    ci->Checkers = 1;
    Put("a/b/file");
    for (const char* d : {"a/c", "d/e"}) store->AddDir(d);
    auto f = MakeMemFs(ctx, "");
    EXPECT_FALSE(Rmdirs(ctx, f, c.start, c.leaveRoot));
    // The recorded calls include refused tries, so equality also proves that a and a/b were not
    // even attempted.
    EXPECT_EQ(CallsOf("Rmdir"), c.removed);
    EXPECT_TRUE(store->DirExists("a/b"));
    EXPECT_TRUE(store->DirExists("a"));
  }
}

TEST_F(DirsTest, RmdirsLeavesWhatTheFilterExcludes) {
  // The rules live in fctx alone. The Fs is made with the plain ctx, so the filter takes effect
  // through the context handed to Rmdirs.
  auto [fctx, fi] = filter::AddConfig(ctx);
  ASSERT_FALSE(fi->AddRule("- /skip/**"));
  ASSERT_FALSE(fi->AddRule("- *.tmp"));
  for (const char* d : {"skip/inner", "gone", "onlyexcluded"}) store->AddDir(d);
  Put("onlyexcluded/file.tmp");
  auto f = MakeMemFs(ctx, "");
  // The directory with the excluded file refuses, as it is not empty.
  Error err = Rmdirs(fctx, f, "", true);
  // One refusal is reported by its own text, without the count that two would bring. Had skip been
  // tried as well, it would have refused because of skip/inner and changed this message.
  EXPECT_EQ(err.Message(), "failed to remove directories: directory not empty") << err.Message();
  EXPECT_TRUE(store->DirExists("skip/inner"));
  EXPECT_FALSE(store->DirExists("gone"));
  // Its only file is excluded, so it counts as empty; the removal is tried.
  const auto tried = CallsOf("Rmdir");
  EXPECT_TRUE(std::ranges::find(tried, "onlyexcluded") != tried.end());
}

TEST_F(DirsTest, DirMoveFileByFile) {
  // Zero checkers must still move everything, one gives a serial run, and four let moves overlap.
  // The checks below hold for each, since they compare the order of the stages and not that of
  // single moves.
  for (int checkers : {0, 1, 4}) {
    SCOPED_TRACE(checkers);
    SetUp();
    ci->Checkers = checkers;
    for (const char* p : {"photos/a.jpg", "photos/sub/b.jpg", "photos/sub/deep/c.jpg", "photos/sub/deep/d.jpg"}) Put(p);
    // A directory without files gives no move that could bring it along, so it has to be made at
    // the destination by itself.
    store->AddDir("photos/empty");
    auto f = Mem("", {.noDirMove = true});
    ASSERT_FALSE(f->Features()->DirMove);
    // The moves count in the caller's stats group.
    Context call = accounting::WithStatsGroup(ctx, "dirmove-" + std::to_string(checkers));
    ASSERT_FALSE(DirMove(call, f, "photos", "pics"));
    EXPECT_EQ(PathsBelow("pics"), (std::vector<std::string>{"a.jpg", "sub/b.jpg", "sub/deep/c.jpg", "sub/deep/d.jpg"}));
    EXPECT_TRUE(PathsBelow("photos").empty());
    EXPECT_TRUE(store->DirExists("pics/empty"));
    EXPECT_FALSE(store->DirExists("photos"));
    // Parents are made before their children, and the source directories go in exactly the reverse
    // order, so each is empty by the time it is removed.
    EXPECT_EQ(CallsOf("Mkdir"), (std::vector<std::string>{"pics", "pics/empty", "pics/sub", "pics/sub/deep"}));
    EXPECT_EQ(CallsOf("Rmdir"), (std::vector<std::string>{"photos/sub/deep", "photos/sub", "photos/empty", "photos"}));
    const auto calls = store->Calls();
    // The stages must not overlap: a move needs its destination directory to exist, and a source
    // directory can be removed only when its last file has left.
    EXPECT_LT(LastCall(calls, "Mkdir "), FirstCall(calls, "Move "));
    EXPECT_LT(LastCall(calls, "Move "), FirstCall(calls, "Rmdir "));
    EXPECT_EQ(accounting::Stats(call)->Renames(0), 4);
    // The default group stays at zero, which shows that the moving tasks count through the context
    // of the call.
    EXPECT_EQ(Stats()->Renames(0), 0);
  }
}

TEST_F(DirsTest, DirMoveRefusedServerSideMergesFileByFile) {
  Put("photos/a.jpg", "new a");
  Put("photos/sub/b.jpg", "new b");
  Put("pics/a.jpg", "old a");
  Put("pics/keep.txt", "kept");
  // This Fs can move a whole directory in one step, but pics exists already, and that one refusal
  // leads to moving file by file. Files of the same name are replaced, and those found only at the
  // destination stay.
  auto f = Mem("");
  ASSERT_TRUE(f->Features()->DirMove);
  LogCapture log;
  ASSERT_FALSE(DirMove(ctx, f, "photos", "pics"));
  EXPECT_TRUE(log.Has("INFO: Can't DirMove - falling back to file moves: can't copy directory - destination already exists"));
  EXPECT_EQ(PathsBelow("pics"), (std::vector<std::string>{"a.jpg", "keep.txt", "sub/b.jpg"}));
  EXPECT_EQ(store->GetFile("pics/a.jpg")->data, "new a");
  EXPECT_FALSE(store->DirExists("photos"));

  // A move done in one step counts one rename; other refusals are the result.
  Put("x/file");
  EXPECT_FALSE(DirMove(ctx, f, "x", "y"));
  EXPECT_EQ(PathsBelow("y"), std::vector<std::string>{"file"});
  // The merge counted two renames, a.jpg and sub/b.jpg, and the one-step move of x to y adds one,
  // whatever number of files it holds.
  EXPECT_EQ(Stats()->Renames(0), 3);
  Put("x/file");
  // Any other refusal must not start the file-by-file fallback, so x keeps its file and nothing is
  // merged into z.
  store->FailNext(MemOp::DirMove, "z", ErrorAccessDenied);
  EXPECT_EQ(DirMove(ctx, f, "x", "z"), ErrorAccessDenied);
  EXPECT_EQ(PathsBelow("x"), std::vector<std::string>{"file"});

  // A dry run moves nothing and still counts.
  ci->DryRun = true;
  EXPECT_FALSE(DirMove(ctx, f, "x", "w"));
  EXPECT_EQ(PathsBelow("x"), std::vector<std::string>{"file"});
  // Three from before plus the dry run. The refused move to z added nothing, unlike refused
  // directory removals, which do count.
  EXPECT_EQ(Stats()->Renames(0), 4);
}

TEST_F(DirsTest, DirMoveStopsAtTheFirstFailedMove) {
  // With one checker the moves run in name order, so f000 to f004 are done when f005 fails: 5
  // files moved and 195 left. The many files behind it would show up as moved if the work went on
  // after the failure.
  ci->Checkers = 1;
  constexpr int kFiles = 200;
  for (int i = 0; i < kFiles; ++i) Put(strfmt::Sprintf("photos/f%03d", i));
  store->FailNext(MemOp::Move, "pics/f005", ErrorAccessDenied);
  auto f = Mem("", {.noDirMove = true});
  Error err = DirMove(ctx, f, "photos", "pics");
  EXPECT_EQ(err.Message(), "RenameDir renames: permission denied");
  // The stage is put in front of the message, yet the cause can still be found with Is, so callers
  // can go on testing for particular errors.
  EXPECT_TRUE(Is(err, ErrorAccessDenied));
  // The moves before the failure are done; the rest stay, and so do the
  // source directories.
  EXPECT_EQ(PathsBelow("pics").size(), 5u);
  EXPECT_EQ(PathsBelow("photos").size(), static_cast<std::size_t>(kFiles - 5));
  EXPECT_TRUE(CallsOf("Rmdir").empty());
}

TEST_F(DirsTest, DirMoveFailuresBeforeTheMoves) {
  Put("photos/sub/a.jpg");
  auto f = Mem("", {.noDirMove = true});
  // The same tree serves three attempts, each failing one stage later: the walk, the making of
  // directories, the removal. Neither of the first two moves a file, so the third still finds
  // photos/sub/a.jpg in place.
  store->FailNext(MemOp::List, "photos/sub", ErrorAccessDenied);
  EXPECT_EQ(DirMove(ctx, f, "photos", "pics").Message(), "RenameDir tree walk: permission denied");
  store->FailNext(MemOp::Mkdir, "pics/sub", ErrorAccessDenied);
  EXPECT_EQ(DirMove(ctx, f, "photos", "pics").Message(), "RenameDir mkdir: permission denied");
  EXPECT_TRUE(CallsOf("Move").empty());
  store->FailNext(MemOp::Rmdir, "photos", ErrorAccessDenied);
  EXPECT_EQ(DirMove(ctx, f, "photos", "pics").Message(), "RenameDir rmdir: permission denied");
  // A failure in the last stage doesn't undo the moves: the file stays at its destination although
  // the call returns an error.
  EXPECT_EQ(PathsBelow("pics"), std::vector<std::string>{"sub/a.jpg"});
}

TEST_F(DirsTest, CancellingTheCallStopsTheMoves) {
  ci->Checkers = 2;
  constexpr int kFiles = 100;
  for (int i = 0; i < kFiles; ++i) Put(strfmt::Sprintf("photos/f%03d", i));
  auto f = Mem("", {.noDirMove = true});
  auto [call, cancel] = context::WithCancel(ctx);
  // The hook runs on the tasks that do the moves, two at a time here, so its counters have to be
  // atomic.
  std::atomic<int> moves{0};
  std::atomic<bool> cancelled{false};
  std::atomic<int> late{0};  // moves begun once the cancellation was done
  store->OnCall([&, cancel = cancel](std::string_view c) {
    if (!c.starts_with("Move ")) return;
    if (cancelled.load()) {
      late.fetch_add(1);
    } else if (moves.fetch_add(1) + 1 == 10) {
      // Cancels from inside the tenth move, which still completes. The flag is set only after
      // cancel() returns, so late counts just those moves begun when the cancellation was surely
      // in place.
      cancel();
      cancelled.store(true);
    }
  });
  Error err = DirMove(call, f, "photos", "pics");
  // The hook refers to local variables of this test, so it is taken off the store before they go
  // out of scope.
  store->OnCall(nullptr);
  EXPECT_TRUE(Is(err, context::Canceled)) << err.Message();
  EXPECT_TRUE(err.Message().starts_with("RenameDir renames: ")) << err.Message();
  // Each task ends after the move it is in: the other task may have been
  // about to begin one.
  EXPECT_LE(late.load(), 1);
  // Each move the hook saw took its file away. The counters are used instead of a fixed 90,
  // because the second task may pass the flag check before it is set and raise moves to 11, or
  // begin one late move.
  EXPECT_EQ(PathsBelow("photos").size(), static_cast<std::size_t>(kFiles - moves.load() - late.load()));
  EXPECT_GT(PathsBelow("photos").size(), 0u);
}

TEST_F(DirsTest, DirMoveCaseInsensitiveGoesThroughATemporaryName) {
  // The temporary name is built from the new name, not the old one, with eight random-looking
  // lower-case letters or digits at the end.
  const std::regex tmpName("photos-ferrow-move-[a-z0-9]{8}");
  for (bool serverSide : {true, false}) {
    SCOPED_TRACE(serverSide);
    SetUp();
    Put("Photos/a.jpg");
    Put("Photos/sub/b.jpg");
    auto f = Mem("", {.noDirMove = !serverSide});
    ASSERT_FALSE(DirMoveCaseInsensitive(ctx, f, "Photos", "photos"));
    EXPECT_EQ(store->Paths(), (std::vector<std::string>{"photos/a.jpg", "photos/sub/b.jpg"}));
    // A whole-directory move is recorded by its destination, so two show up: the temporary name,
    // then photos. File by file, the directories made are the temporary one, its sub, photos and
    // photos/sub, which puts photos second from the end.
    const auto made = CallsOf(serverSide ? "DirMove" : "Mkdir");
    ASSERT_GE(made.size(), 2u);
    EXPECT_TRUE(std::regex_match(made.front(), tmpName)) << made.front();
    EXPECT_EQ(serverSide ? made.back() : made[made.size() - 2], "photos");
    for (const auto& d : {"Photos", "Photos/sub"}) EXPECT_FALSE(store->DirExists(d)) << d;
  }
  // The second move failing leaves the directory under the temporary name.
  SetUp();
  Put("Photos/a.jpg");
  auto f = Mem("");
  // Only the second move has photos as its destination, so the planted failure lets the first one
  // through.
  store->FailNext(MemOp::DirMove, "photos", ErrorAccessDenied);
  EXPECT_EQ(DirMoveCaseInsensitive(ctx, f, "Photos", "photos"), ErrorAccessDenied);
  ASSERT_EQ(store->Paths().size(), 1u);
  // The path looks like "photos-ferrow-move-" plus eight characters and "/a.jpg"; cutting at the
  // first slash leaves the directory's name to match.
  EXPECT_TRUE(std::regex_match(store->Paths()[0].substr(0, store->Paths()[0].find('/')), tmpName));
}

TEST_F(DirsTest, SetDirModTimeByTheDirectoryOrTheRemote) {
  const time::Time when = time::Time::Unix(1600000000, 5);
  store->AddDir("d");
  auto f = Mem("");
  auto listed = f->List(ctx, "");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  auto dir = std::dynamic_pointer_cast<Directory>((*listed)[0]);
  LogCapture log;

  auto set = SetDirModTime(ctx, f, dir, "", when);
  ASSERT_TRUE(set) << set.error().Message();
  EXPECT_EQ(*set, dir);
  EXPECT_EQ(store->DirTime("d"), when);
  EXPECT_TRUE(log.Has("INFO: Set directory modification time (using SetModTime)"));

  // A directory that cannot date itself is dated through the remote.
  auto plain = NewDirWrapper("d", NewDir("d", time::Time()));
  // One second later than the time already stored, so an unchanged store can't pass for a
  // successful update.
  set = SetDirModTime(ctx, f, plain, "", when.Add(time::Second));
  ASSERT_TRUE(set) << set.error().Message();
  EXPECT_EQ(store->DirTime("d"), when.Add(time::Second));
  EXPECT_TRUE(log.Has("INFO: Set directory modification time (using DirSetModTime)"));
  // With no directory object the name given is used, and the result is null although the time was
  // set.
  set = SetDirModTime(ctx, f, nullptr, "d", when);
  ASSERT_TRUE(set);
  EXPECT_EQ(*set, nullptr);
  EXPECT_EQ(store->DirTime("d"), when);

  // A failure of the directory's own method is the result.
  store->FailNext(MemOp::SetModTime, "d", ErrorAccessDenied);
  // The error comes back as it is: a directory that has its own method doesn't get a second try
  // through the remote.
  EXPECT_EQ(SetDirModTime(ctx, f, dir, "", when).error(), ErrorAccessDenied);

  // Nothing changes without leave.
  for (bool dryRun : {false, true}) {
    // Turns on exactly one of the two switches per round, so each is shown to be enough by itself.
    // The time passed in differs from the stored one, so a write would be noticed.
    ci->NoUpdateDirModTime = !dryRun;
    ci->DryRun = dryRun;
    set = SetDirModTime(ctx, f, dir, "", time::Time::Unix(1, 0));
    ASSERT_TRUE(set);
    EXPECT_EQ(*set, nullptr);
    EXPECT_EQ(store->DirTime("d"), when);
  }
  EXPECT_TRUE(log.Has("DEBUG: Skipping set directory modification time as --no-update-dir-modtime is set"));
  ci->DryRun = false;
  ci->NoUpdateDirModTime = false;

  // Takes away the remote's way of dating a directory. As plain can't date itself either, nothing
  // is left to try and the call must fail; the switches above were reset so that skipping doesn't
  // hide this.
  ci->DisableFeatures = {"DirSetModTime"};
  auto bare = Mem("");
  EXPECT_EQ(SetDirModTime(ctx, bare, plain, "", when).error().Message(),
            "no method to set directory modtime found for testmem root '' (*fs.DirWrapper): optional feature not "
            "implemented");
  EXPECT_TRUE(Is(SetDirModTime(ctx, bare, nullptr, "d", when).error(), ErrorFeatureNotImplemented));
}

TEST_F(DirsTest, CopyDirMetadataMakesOrUpdates) {
  ci->Metadata = true;
  const time::Time srcTime = time::Time::Unix(1600000000, 500000000);
  store->AddDir("src/withtime");
  store->AddDir("src/plain");
  store->SetDirMetadata("src/withtime", {{"color", "red"}, {"mtime", "2001-02-03T04:05:06Z"}});
  store->SetDirMetadata("src/plain", {{"color", "blue"}});
  store->SetDirTime("src/plain", srcTime);
  // Source and destination are two roots in one store, which is why the results are read back
  // under dst/.
  auto src = Mem("src", {.dirMetadata = true});
  auto f = Mem("dst", {.dirMetadata = true});
  auto listed = src->List(ctx, "");
  ASSERT_TRUE(listed);
  auto srcDir = [&](std::string_view name) {
    for (const auto& e : *listed) {
      if (e->Remote() == name) return std::dynamic_pointer_cast<Directory>(e);
    }
    return DirectoryPtr();
  };
  LogCapture log;

  // Made with the source's metadata, and its time unless that names one.
  auto made = CopyDirMetadata(ctx, f, nullptr, "plain", srcDir("plain"));
  ASSERT_TRUE(made) << made.error().Message();
  ASSERT_NE(*made, nullptr);
  // The source's metadata names no mtime, so the directory's own time is written in: 1600000000.5
  // seconds is 12:26:40.5 on 2020-09-13. The update below keeps the mtime that withtime names
  // instead.
  EXPECT_EQ(store->DirMetadata("dst/plain"),
            (Metadata{{"color", "blue"}, {"mtime", "2020-09-13T12:26:40.5Z"}}));
  EXPECT_EQ(store->DirTime("dst/plain"), srcTime);
  EXPECT_TRUE(log.Has("INFO: Updated directory metadata"));
  auto updated = CopyDirMetadata(ctx, f, *made, "", srcDir("withtime"));
  ASSERT_TRUE(updated) << updated.error().Message();
  // An update hands back the directory it was given, while creation above returned a new one.
  EXPECT_EQ(*updated, *made);
  EXPECT_EQ(store->DirMetadata("dst/plain").at("mtime"), "2001-02-03T04:05:06Z");
  EXPECT_EQ(store->DirMetadata("dst/plain").at("color"), "red");

  // --metadata-set values join in.
  ci->MetadataSet = {{"owner", "me"}};
  ASSERT_TRUE(CopyDirMetadata(ctx, f, nullptr, "set", srcDir("plain")));
  EXPECT_EQ(store->DirMetadata("dst/set").at("owner"), "me");
  ci->MetadataSet = {};

  // A plain directory object can't take metadata. The call fails rather than making the directory
  // again, and likewise below when the remote can't make one with metadata.
  EXPECT_EQ(CopyDirMetadata(ctx, f, NewDir("plain", srcTime), "", srcDir("plain")).error().Message(),
            "internal error: expecting directory plain (*fs.Dir) from testmem root 'dst' to have SetMetadata method: "
            "optional feature not implemented");
  auto noMetadata = Mem("dst");
  EXPECT_EQ(CopyDirMetadata(ctx, noMetadata, nullptr, "other", srcDir("plain")).error().Message(),
            "internal error: expecting testmem root 'dst' to have MkdirMetadata method: optional feature not "
            "implemented");

  ci->DryRun = true;
  auto skipped = CopyDirMetadata(ctx, f, nullptr, "dry", srcDir("plain"));
  ASSERT_TRUE(skipped);
  EXPECT_EQ(*skipped, nullptr);
  EXPECT_FALSE(store->DirExists("dst/dry"));
}

TEST_F(DirsTest, PurgeFallsBackToFileDeletes) {
  for (bool noPurge : {false, true}) {
    SCOPED_TRACE(noPurge);
    SetUp();
    // Spreads 20 files over d0, d1 and d2 as 7, 7 and 6, so the fallback has several directories
    // to empty and remove.
    for (int i = 0; i < 20; ++i) Put("p/d" + std::to_string(i % 3) + "/f" + std::to_string(i));
    Put("keep");
    if (noPurge) ci->DisableFeatures = {"Purge"};
    auto f = MakeMemFs(ctx, "");
    ASSERT_EQ(static_cast<bool>(f->Features()->Purge), !noPurge);
    // The second way into the fallback: the remote offers Purge but refuses when called. The
    // refusal is wrapped with %w, so it has to be recognised by its cause and not by direct
    // comparison.
    if (!noPurge) store->FailNext(MemOp::Purge, "p", errors::New("refused: %w", ErrorPurgeUnsupported));
    EXPECT_FALSE(Purge(ctx, f, "p"));
    EXPECT_EQ(store->Paths(), std::vector<std::string>{"keep"});
    EXPECT_FALSE(store->DirExists("p"));
    EXPECT_FALSE(store->DirExists("p/d0"));
    // One delete per file and none for the refused purge.
    EXPECT_EQ(Stats()->GetDeletes(), 20);
  }
}

TEST_F(DirsTest, DeletersStoppedLeaveNoProducerWaiting) {
  for (int i = 0; i < 50; ++i) Put("p/f" + std::to_string(i));
  // Without Purge the files are deleted one by one, which is where the limit applies. It is set
  // before the Fs is made, as the features are settled then.
  ci->DisableFeatures = {"Purge"};
  auto f = MakeMemFs(ctx, "p");
  ci->MaxDelete = 3;
  ci->Checkers = 1;
  Error err = Purge(ctx, f, "");
  EXPECT_EQ(err.Message(), "failed to delete 1 files");
  EXPECT_TRUE(fserrors::IsFatalError(err));
  // The limit of 3 lets three files go; the fourth is refused with a fatal error and ends the
  // deleting, so 47 remain and one failure is reported. The walk still has files to hand over at
  // that point, and the call must return rather than wait for a taker.
  EXPECT_EQ(store->Paths().size(), 47u);

  ci->MaxDelete = -1;
  // Clears what the purge used up, so the new limit of 2 allows two more deletes: 47 - 2 = 45.
  Stats()->ResetDeleteLimits();
  ci->MaxDelete = 2;
  err = Delete(ctx, f);
  EXPECT_TRUE(fserrors::IsFatalError(err));
  EXPECT_EQ(store->Paths().size(), 45u);
}

TEST_F(DirsTest, DeleteEveryFile) {
  auto f = MakeMemFs(ctx, "r");
  store->AddDir("r");
  // Having nothing to delete is a success.
  EXPECT_FALSE(Delete(ctx, f));
  Put("r/a");
  Put("r/sub/b");
  EXPECT_FALSE(Delete(ctx, f));
  EXPECT_TRUE(store->Paths().empty());
  EXPECT_TRUE(store->DirExists("r/sub"));

  // A failing walk is the result even when deletes fail too.
  Put("r/c");
  store->FailNext(MemOp::Remove, "r/c", ErrorAccessDenied);
  store->FailNext(MemOp::List, "r/sub", errors::New("list broke"));
  Error err = Delete(ctx, f);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("list broke"), std::string::npos) << err.Message();
}

TEST_F(DirsTest, RemoveExistingSetsAsideAndRestores) {
  store->PutFile("a.txt", "old", time::Time::Unix(1, 0));
  auto f = MakeMemFs(ctx, "");
  LogCapture log;

  auto none = RemoveExisting(ctx, f, "missing.txt", "op");
  ASSERT_TRUE(none);
  // Holds no failure. The returned function takes the outcome of the operation by reference and
  // decides by it whether to restore the old file or delete it. For a missing file it does
  // nothing.
  Error ok;
  (*none)(ok);
  EXPECT_FALSE(ok);

  // A failed operation: the file comes back.
  auto restore = RemoveExisting(ctx, f, "a.txt", "op");
  ASSERT_TRUE(restore) << restore.error().Message();
  auto paths = store->Paths();
  ASSERT_EQ(paths.size(), 1u);
  // "a.txt." has 6 characters and the suffix 8, which makes 14.
  EXPECT_TRUE(paths[0].starts_with("a.txt.") && paths[0].size() == 14) << paths[0];
  Error failed = errors::New("copy failed");
  (*restore)(failed);
  // Restoring leaves the caller's error as it was, so the cause of the failure isn't lost.
  EXPECT_EQ(failed.Message(), "copy failed");
  EXPECT_EQ(store->Paths(), std::vector<std::string>{"a.txt"});
  EXPECT_TRUE(log.Has("DEBUG: op: renaming existing back after failed operation"));

  // A good one: the set-aside file goes.
  restore = RemoveExisting(ctx, f, "a.txt", "op");
  ASSERT_TRUE(restore);
  // The name is free while the old file is set aside, so the new content can be written under it
  // before the outcome is passed on.
  store->PutFile("a.txt", "new", time::Time::Unix(2, 0));
  (*restore)(ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(store->Paths(), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(store->GetFile("a.txt")->data, "new");

  // A long leaf keeps the path's length.
  const std::string longName = "dir/" + std::string(120, 'x');
  store->PutFile(longName, "old", time::Time::Unix(1, 0));
  restore = RemoveExisting(ctx, f, longName, "op");
  ASSERT_TRUE(restore);
  for (const auto& p : store->Paths()) {
    if (p.starts_with("dir/")) {
      EXPECT_EQ(p.size(), longName.size()) << p;
    }
  }

  // Setting a file aside is a rename, so a remote without Move fails before the operation starts,
  // and a.txt stays where it is.
  ci->DisableFeatures = {"Move"};
  auto noMove = MakeMemFs(ctx, "");
  EXPECT_EQ(RemoveExisting(ctx, noMove, "a.txt", "op").error().Message(),
            "op: destination file exists already and can't rename");
}

TEST_F(DirsTest, LocalPurgeAndCleanUp) {
  const auto dir = TempDir();
  std::filesystem::create_directories(dir / "p/q");
  // The unnamed stream closes at the end of the statement, so the file is complete on disk before
  // the purge.
  std::ofstream(dir / "p/q/a.txt", std::ios::binary) << "hello";
  std::ofstream(dir / "keep.txt", std::ios::binary) << "x";
  auto made = NewFs(ctx, dir.string());
  ASSERT_TRUE(made.f) << made.err.Message();
  EXPECT_FALSE(Purge(ctx, made.f, "p"));
  EXPECT_FALSE(std::filesystem::exists(dir / "p"));
  EXPECT_TRUE(std::filesystem::exists(dir / "keep.txt"));
  // A remote that makes directories with metadata dates them so.
  LogCapture log;
  auto dated = MkdirModTime(ctx, made.f, "new", time::Time::Unix(1700000000, 250000000));
  ASSERT_TRUE(dated) << dated.error().Message();
  EXPECT_NE(*dated, nullptr);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "new"));
  // Read through the platform layer: the C++ library's Windows form
  // gives whole seconds.
  auto info = platform::Stat((dir / "new").string());
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->mtime.Equal(time::Time::Unix(1700000000, 250000000))) << info->mtime.String();
  // The quarter second, 250000000 ns, must survive both in the log and on disk. The message shows
  // that the metadata route was taken, not the plain one followed by dating.
  EXPECT_TRUE(log.Logged("Made directory with metadata (mtime=2023-11-14T22:13:20.25"));
  Error err = CleanUp(ctx, made.f);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("doesn't support cleanup"), std::string::npos);
}

}  // namespace
}  // namespace ferrow::fs::operations
