/*
 * Runs moveOrCopyFile and CopyFile against an in-memory store, and once against local directories,
 * and checks what is left in the store, which calls wrote, what was reported and what was logged.
 * A test fills the store with Put, makes remotes over it, runs the operation and compares. The
 * recorder replaces the fixture's context, so it has to be installed before the call whose reports
 * are wanted. Table tests empty the store between rows with Reset, which leaves the context, its
 * configuration and the collected reports as they are.
 */
#include "fs/operations/movecopyfile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "fs/cache/cache.h"
#include "fs/fserrors/fserrors.h"
#include "fs/newfs.h"
#include "fs/operations/logger.h"
#include "fs/operations/opstest.h"
#include "testing/log_capture.h"
#include "testing/memtree.h"

namespace ferrow::fs::operations {
namespace {

using ferrow::testing::LogCapture;
using ferrow::testing::MakeMemFs;
using ferrow::testing::MemOp;

class MoveOrCopyFileTest : public TreeOpsTest {
 protected:
  // The cache is cleared after the base set-up, so that a remote cached by an earlier test is not
  // picked up by name in this one.
  void SetUp() override {
    TreeOpsTest::SetUp();
    cache::Clear();
  }
  // An empty store and no cached remotes.
  void Reset() {
    ferrow::testing::MemStore::ResetAll();
    cache::Clear();
    // The store is fetched again after the reset, so that later checks look at the one now in use.
    store = Store();
  }
  // Reports go to reports as "mark source-entry destination-entry", "-"
  // for a missing entry.
  void RecordReports() {
    LoggerOpt opt;
    opt.LoggerFn = [this](const Context&, Sigil s, const DirEntryPtr& src, const DirEntryPtr& dst, const Error&) {
      // The lock keeps the list whole if reports come from several threads. Tests read the list
      // without it, after the operation has returned.
      std::lock_guard lock(mu_);
      reports.push_back(s.Text() + " " + (src ? src->Remote() : "-") + " " + (dst ? dst->Remote() : "-"));
    };
    // The new context carries the recorder, and operations given an older copy of the context do
    // not report here.
    ctx = WithSyncLogger(ctx, opt);
  }
  // The store calls that wrote a file.
  std::vector<std::string> Writes() {
    std::vector<std::string> out;
    // Call order is kept, which the two-step rename test relies on. The space in each prefix ends
    // the operation's name, so "Move d/A.txt" is taken by its first word alone.
    for (const auto& c : store->Calls()) {
      if (c.starts_with("Put ") || c.starts_with("Copy ") || c.starts_with("Move ") || c.starts_with("Update ")) {
        out.push_back(c);
      }
    }
    return out;
  }

  // Filled in the order of the reports. Reset does not empty it, so tests that run several rounds
  // clear it themselves.
  std::vector<std::string> reports;

 private:
  std::mutex mu_;
};

// Uses real files, so the second call has to recognise the first one's result by what the local
// disk kept of it.
TEST_F(MoveOrCopyFileTest, CopyFileOfALocalFileCopiesOnce) {
  const auto dir = TempDir();
  std::filesystem::create_directories(dir / "src");
  std::filesystem::create_directories(dir / "cloud");
  std::ofstream(dir / "src/keyfile.json", std::ios::binary) << R"({"key":"k"})";
  auto fsrc = NewFs(ctx, (dir / "src").string());
  auto fdst = NewFs(ctx, (dir / "cloud").string());
  ASSERT_TRUE(fsrc.f && fdst.f);

  {
    // This capture ends with its block. The second one starts empty, so its "Unchanged skipping"
    // line must come from the second call.
    LogCapture log;
    ASSERT_FALSE(CopyFile(ctx, fdst.f, fsrc.f, "pellumar-key.json", "keyfile.json"));
    EXPECT_TRUE(log.Has("DEBUG: Need to transfer - File not found at Destination"));
    EXPECT_FALSE(log.Logged("Unchanged skipping"));
  }
  std::ifstream in(dir / "cloud/pellumar-key.json", std::ios::binary);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), R"({"key":"k"})");
  // Taken between the two calls: an equal time afterwards shows that the second call did not write
  // the file again.
  const auto written = std::filesystem::last_write_time(dir / "cloud/pellumar-key.json");

  LogCapture log;
  ASSERT_FALSE(CopyFile(ctx, fdst.f, fsrc.f, "pellumar-key.json", "keyfile.json"));
  EXPECT_TRUE(log.Has("DEBUG: Unchanged skipping"));
  EXPECT_EQ(std::filesystem::last_write_time(dir / "cloud/pellumar-key.json"), written);
  EXPECT_TRUE(std::filesystem::exists(dir / "src/keyfile.json"));
}

// When the remote sees both names as one, the rename takes two moves, first to a temporary name
// and then to the wanted one. The case-sensitive row shows the contrast, where one direct move is
// enough.
TEST_F(MoveOrCopyFileTest, CaseOnlyMoveGoesThroughATemporaryName) {
  struct Case {
    std::string name;
    bool caseInsensitive;
    std::string from;
    std::string to;
    bool viaTemporary;
  };
  // In the last row the source name is an "e" followed by a combining accent and the target has
  // the single composed letter. They read the same but differ in bytes.
  const std::vector<Case> cases = {
      {"case_insensitive", true, "a.txt", "A.txt", true},
      {"case_sensitive", false, "a.txt", "A.txt", false},
      // Only the normal form differs: on any remote.
      {"normal_form", false, "cafe\u0301", "caf\u00e9", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    reports.clear();
    Put("d/" + c.from);
    auto f = MakeMemFs(ctx, "d", {.caseInsensitive = c.caseInsensitive});
    RecordReports();
    // Reset does not touch this counter, so the test compares the growth within the round and not
    // the total.
    const int64_t renames = Stats()->Renames(0);
    LogCapture log;
    ASSERT_FALSE(moveOrCopyFile(ctx, f, f, c.to, c.from, false, false));
    EXPECT_EQ(store->Paths(), (std::vector<std::string>{"d/" + c.to}));
    EXPECT_EQ(store->GetFile("d/" + c.to).value_or(ferrow::testing::MemStore::File{}).data, "hello");
    if (!c.viaTemporary) {
      EXPECT_FALSE(log.Logged("-ferrow-move-"));
      EXPECT_EQ(Writes(), (std::vector<std::string>{"Move d/" + c.to}));
      continue;
    }
    std::string tmp;
    // The prefix "moving to " is 10 characters long, so substr(10) leaves the bare temporary name.
    for (const auto& m : log.At(LogLevelDebug)) {
      if (m.starts_with("moving to " + c.to + "-ferrow-move-")) tmp = m.substr(10);
    }
    // For "A.txt" this is 5 + 13 + 8 = 26 characters. It is an assertion because the checks below
    // are built from tmp, which stays empty when no such line was logged.
    ASSERT_EQ(tmp.size(), c.to.size() + std::string("-ferrow-move-").size() + 8) << tmp;
    EXPECT_TRUE(log.Has("DEBUG: moving to " + c.to));
    EXPECT_EQ(Writes(), (std::vector<std::string>{"Move d/" + tmp, "Move d/" + c.to}));
    ASSERT_FALSE(reports.empty());
    // The last report belongs to the second step: the temporary name is the source and the wanted
    // name was still free.
    EXPECT_EQ(reports.back(), "+ " + tmp + " -");
    // Both steps count as renames, although the caller asked for one.
    EXPECT_EQ(Stats()->Renames(0) - renames, 2);
  }
}

// a.txt and A.txt are one stored file on a case-insensitive remote: a copy
// between the two names has nothing to do.
TEST_F(MoveOrCopyFileTest, CaseOnlyCopyTransfersNothing) {
  Put("d/a.txt");
  auto f = MakeMemFs(ctx, "d", {.caseInsensitive = true});
  RecordReports();
  LogCapture log;
  // The paths "d/A.txt" and "d/a.txt" differ as text, so the first check in moveOrCopyFile lets
  // them pass. It is the comparison of the stored objects that stops the copy.
  ASSERT_FALSE(moveOrCopyFile(ctx, f, f, "A.txt", "a.txt", true, false));
  EXPECT_EQ(store->Paths(), (std::vector<std::string>{"d/a.txt"}));
  EXPECT_EQ(store->GetFile("d/a.txt").value_or(ferrow::testing::MemStore::File{}).data, "hello");
  EXPECT_TRUE(Writes().empty());
  EXPECT_FALSE(log.Logged("-ferrow-move-"));
  EXPECT_TRUE(log.Has("DEBUG: don't need to copy/move A.txt, it is already at target location"));
  // The source is reported under its own name and the destination under the name that was asked
  // for, though both are one file.
  EXPECT_EQ(reports, (std::vector<std::string>{"= a.txt A.txt"}));
}

TEST_F(MoveOrCopyFileTest, DryRunMovesNothing) {
  Put("d/a.txt");
  Put("d/b.txt", "old");
  auto f = MakeMemFs(ctx, "d", {.caseInsensitive = true});
  ci->DryRun = true;
  // The three targets take different ways: a case-only rename, a name that is free, and a file
  // with other content that would be replaced. No reset is needed between them, since a.txt has to
  // survive each round for the next to find it.
  for (std::string to : {"A.txt", "c.txt", "b.txt"}) {
    SCOPED_TRACE(to);
    LogCapture log;
    ASSERT_FALSE(moveOrCopyFile(ctx, f, f, to, "a.txt", false, false));
    EXPECT_TRUE(log.Logged("as --dry-run is set"));
  }
  EXPECT_EQ(store->Paths(), (std::vector<std::string>{"d/a.txt", "d/b.txt"}));
  EXPECT_EQ(store->GetFile("d/b.txt").value_or(ferrow::testing::MemStore::File{}).data, "old");
  EXPECT_TRUE(Writes().empty());
}

// A backup directory that cannot be used must end the call while both files are untouched, for
// copies and moves alike. The prefix comes from moveOrCopyFile and the rest from the check that
// refused.
TEST_F(MoveOrCopyFileTest, BackupRefusalsStopBeforeAnyTransfer) {
  struct Case {
    std::string name;
    std::string backupDir;
    std::string err;
  };
  const std::string local = TempDir().string();
  const std::vector<Case> cases = {
      {"other_remote", local, "parameter to --backup-dir has to be on the same remote as destination"},
      {"destination", ":testmem:dst", "destination and parameter to --backup-dir mustn't be the same"},
      {"source", ":testmem:src", "source and parameter to --backup-dir mustn't be the same"},
      {"no_server_side", ":testmem:fixed",
       "can't use --backup-dir on a remote which doesn't support server-side move or copy"},
  };
  for (bool cp : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (cp ? " copy" : " move"));
      Reset();
      // A remote of the store that can neither move nor copy server-side.
      cache::Put(":testmem:fixed", Mem("fixed", {.noMove = true, .noCopy = true}));
      Put("src/f", "new");
      Put("dst/f", "old");
      // The setting goes into a configuration made for this round, so it does not reach the next
      // case.
      auto [cctx, cci] = AddConfig(ctx);
      cci->BackupDir = c.backupDir;
      Error err = moveOrCopyFile(cctx, Mem("dst"), Mem("src"), "f", "f", cp, false);
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), "creating Fs for --backup-dir failed: " + c.err);
      // The error is still fatal after moveOrCopyFile has wrapped it in its own message.
      EXPECT_TRUE(fserrors::IsFatalError(err));
      EXPECT_TRUE(Writes().empty());
      EXPECT_EQ(store->Paths(), (std::vector<std::string>{"dst/f", "src/f"}));
    }
  }
}

// First the backup succeeds and the old content ends up in bak, then it fails and the old content
// must stay in dst.
TEST_F(MoveOrCopyFileTest, ReplacedDestinationGoesToTheBackupDirFirst) {
  Put("src/f", "newer");
  Put("dst/f", "old");
  ci->BackupDir = ":testmem:bak";
  RecordReports();
  ASSERT_FALSE(CopyFile(ctx, Mem("dst"), Mem("src"), "f", "f"));
  EXPECT_EQ(store->GetFile("bak/f").value_or(ferrow::testing::MemStore::File{}).data, "old");
  EXPECT_EQ(store->GetFile("dst/f").value_or(ferrow::testing::MemStore::File{}).data, "newer");
  // The first report says that the files differ. The second comes from the backup step and names
  // the old destination as an entry with no counterpart.
  EXPECT_EQ(reports, (std::vector<std::string>{"* f f", "+ f -"}));

  // The backup move fails: the destination is kept and nothing copied.
  Reset();
  reports.clear();
  Put("src/f", "newer");
  Put("dst/f", "old");
  // FailNext is armed for one call, so the error is marked as not to be retried: a second attempt
  // could succeed and hide the failure.
  store->FailNext(MemOp::Move, "bak/f", fserrors::NoRetryError(ErrorAccessDenied));
  Error err = CopyFile(ctx, Mem("dst"), Mem("src"), "f", "f");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("moving to --backup-dir failed: ")) << err.Message();
  EXPECT_EQ(store->GetFile("dst/f").value_or(ferrow::testing::MemStore::File{}).data, "old");
  EXPECT_EQ(reports, (std::vector<std::string>{"* f f", "! f -"}));
}

// The copy destination moved the old file into the backup directory, then
// could not copy: the file is transferred as onto nothing, without trying
// to back up what is gone.
TEST_F(MoveOrCopyFileTest, DestinationMovedAwayByCopyDestIsNotBackedUpAgain) {
  Put("src/f", "new");
  Put("dst/f", "older");
  // The same content as the source, so the file in the copy directory is a match and is tried
  // before the source.
  Put("x/f", "new");
  ci->BackupDir = ":testmem:bak";
  ci->CopyDest = {":testmem:x"};
  // Breaks the server-side copy from x/f, which comes after "older" has gone to bak. The failure
  // is used up there, and the transfer from the source can then succeed.
  store->FailNext(MemOp::Copy, "dst/f", fserrors::NoRetryError(errors::New("copy broke")));
  LogCapture log;
  ASSERT_FALSE(CopyFile(ctx, Mem("dst"), Mem("src"), "f", "f"));
  EXPECT_TRUE(log.Has("ERROR: Destination found in --copy-dest, error copying"));
  EXPECT_EQ(store->GetFile("bak/f").value_or(ferrow::testing::MemStore::File{}).data, "older");
  EXPECT_EQ(store->GetFile("dst/f").value_or(ferrow::testing::MemStore::File{}).data, "new");
}

TEST_F(MoveOrCopyFileTest, CompareDestSettlesTheFile) {
  Put("src/f", "new");
  Put("x/f", "new");
  ci->CompareDest = {":testmem:x"};
  // The copy has to come first: it leaves src/f for the move, which then deletes it. In both
  // rounds dst/f stays missing, because the file in x settles the matter.
  for (bool cp : {true, false}) {
    SCOPED_TRACE(cp);
    ASSERT_FALSE(moveOrCopyFile(ctx, Mem("dst"), Mem("src"), "f", "f", cp, false));
    EXPECT_FALSE(store->GetFile("dst/f"));
  }
  // The move, settled, removed its source.
  EXPECT_FALSE(store->GetFile("src/f"));

  ci->CompareDest = {"nosuch:x"};
  // Put back because the move above removed it. Without a source the call would end at the
  // look-up, before the compare directories are opened.
  Put("src/f", "new");
  Error err = CopyFile(ctx, Mem("dst"), Mem("src"), "f", "f");
  ASSERT_TRUE(err);
  EXPECT_TRUE(fserrors::IsFatalError(err));
}

TEST_F(MoveOrCopyFileTest, OutcomesOfOneFile) {
  struct Case {
    std::string name;
    bool cp;
    std::string dstData;  // "" : no destination file
    // A plain function pointer, which lambdas without captures convert to. It changes the
    // configuration made for its own row.
    void (*set)(ConfigInfo&);
    std::vector<std::string> paths;  // the store afterwards
    std::string dstAfter;
    // Reports in order. In "move_onto_equal" the first says that the files are equal and the
    // second comes from deleting the source. In "move_ignore_existing" both marks are the same,
    // and the last is sent by moveOrCopyFile as it keeps the source.
    std::vector<std::string> reports;
    std::string line;  // a DEBUG line that must be logged
  };
  auto none = [](ConfigInfo&) {};
  const std::vector<Case> cases = {
      {"copy_new", true, "", none, {"dst/f", "src/f"}, "hello", {"+ f -"}, "Need to transfer - File not found at Destination"},
      {"copy_equal", true, "hello", none, {"dst/f", "src/f"}, "hello", {"= f f"}, "Unchanged skipping"},
      {"copy_no_check_dest", true, "hello", [](ConfigInfo& c) { c.NoCheckDest = true; }, {"dst/f", "src/f"}, "hello",
       {"+ f -"}, ""},
      {"move_new", false, "", none, {"dst/f"}, "hello", {"+ f -"}, ""},
      {"move_onto_equal", false, "hello", none, {"dst/f"}, "hello", {"= f f", "* f f"}, "Unchanged skipping"},
      {"move_ignore_existing", false, "other!", [](ConfigInfo& c) { c.IgnoreExisting = true; }, {"dst/f", "src/f"},
       "other!", {"= f f", "= f f"}, "Not removing source file as destination file exists and --ignore-existing is set"},
  };
  // ctx is replaced in each round. Starting from this copy keeps one row's settings and recorder
  // out of the next.
  const Context base = ctx;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    reports.clear();
    Put("src/f", "hello");
    if (!c.dstData.empty()) Put("dst/f", c.dstData);
    auto [cctx, cci] = AddConfig(base);
    c.set(*cci);
    ctx = cctx;
    RecordReports();
    LogCapture log;
    ASSERT_FALSE(moveOrCopyFile(ctx, Mem("dst"), Mem("src"), "f", "f", c.cp, false));
    EXPECT_EQ(store->Paths(), c.paths);
    EXPECT_EQ(store->GetFile("dst/f").value_or(ferrow::testing::MemStore::File{}).data, c.dstAfter);
    EXPECT_EQ(reports, c.reports);
    if (!c.line.empty()) {
      EXPECT_TRUE(log.Has("DEBUG: " + c.line)) << ::testing::PrintToString(log.Lines());
    }
  }
}

TEST_F(MoveOrCopyFileTest, SamePathIsLeftAlone) {
  Put("d/f");
  auto f = Mem("d");
  RecordReports();
  LogCapture log;
  for (bool cp : {true, false}) {
    // The two remotes are separate objects over one root, so the match rests on remote name and
    // path and not on the pointer. Each round looks the file up and reports it, hence two equal
    // marks.
    ASSERT_FALSE(moveOrCopyFile(ctx, f, Mem("d"), "f", "f", cp, false));
  }
  EXPECT_TRUE(log.Has("DEBUG: don't need to copy/move f, it is already at target location"));
  EXPECT_EQ(reports, (std::vector<std::string>{"= f f", "= f f"}));
  EXPECT_TRUE(Writes().empty());
  EXPECT_EQ(store->Paths(), (std::vector<std::string>{"d/f"}));
}

TEST_F(MoveOrCopyFileTest, TemporaryNameFailures) {
  struct Case {
    std::string name;
    MemOp op;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"look_up", MemOp::NewObject, "error while attempting to move file to a temporary location: permission denied"},
      {"move", MemOp::Move, "error while moving file to temporary location: permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    Put("d/a.txt");
    // The end of the temporary name is not known beforehand, so the failure is armed with a
    // pattern. One row breaks the look-up of that name, the other the move onto it.
    store->FailNext(c.op, "d/A.txt-ferrow-move-*", fserrors::NoRetryError(ErrorAccessDenied));
    auto f = MakeMemFs(ctx, "d", {.caseInsensitive = true});
    Error err = moveOrCopyFile(ctx, f, f, "A.txt", "a.txt", false, false);
    ASSERT_TRUE(err);
    // moveOrCopyFile adds no prefix of its own on this path, so the whole message can be compared.
    EXPECT_EQ(err.Message(), c.err);
    EXPECT_EQ(store->Paths(), (std::vector<std::string>{"d/a.txt"}));
  }
}

}  // namespace
}  // namespace ferrow::fs::operations
