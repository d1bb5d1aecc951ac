#include "fs/operations/dirs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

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
};

TEST_F(DirsTest, MakeAndRemoveDirectories) {
  auto f = MakeMemFs(ctx, "");
  LogCapture log;
  EXPECT_FALSE(Mkdir(ctx, f, "a/b"));
  EXPECT_TRUE(store->DirExists("a/b"));
  EXPECT_TRUE(log.Has("INFO: Making directory"));
  // No metadata support here: made plainly, dated by DirSetModTime.
  auto made = MkdirModTime(ctx, f, "c", time::Time::Unix(1700000000, 500000000));
  ASSERT_TRUE(made);
  EXPECT_EQ(*made, nullptr);
  EXPECT_TRUE(store->DirExists("c"));
  EXPECT_TRUE(log.Logged("Made directory with modification time"));

  EXPECT_FALSE(Rmdir(ctx, f, "a/b"));
  EXPECT_FALSE(store->DirExists("a/b"));
  EXPECT_EQ(Stats()->DeletedDirs(0), 1);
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
  EXPECT_EQ(Stats()->DeletedDirs(0), 4);

  EXPECT_EQ(CleanUp(ctx, f).Message(), "testmem root '' doesn't support cleanup");
}

TEST_F(DirsTest, RmdirsKeepsDirectoriesHoldingFiles) {
  Put("t/a/b/file");
  for (const char* d : {"t/a/c", "t/d/e", "t/d"}) store->AddDir(d);
  auto f = MakeMemFs(ctx, "t");
  EXPECT_FALSE(Rmdirs(ctx, f, "", true));
  EXPECT_TRUE(store->DirExists("t/a/b"));
  EXPECT_FALSE(store->DirExists("t/a/c"));
  EXPECT_FALSE(store->DirExists("t/d"));
  EXPECT_TRUE(store->DirExists("t"));

  store->AddDir("t/empty/x");
  store->AddDir("t/empty/y");
  store->AddDir("t/empty/z");
  store->FailNext(MemOp::Rmdir, "t/empty/x", ErrorAccessDenied);
  store->FailNext(MemOp::Rmdir, "t/empty/y", ErrorAccessDenied);
  Error err = Rmdirs(ctx, f, "empty", true);
  EXPECT_EQ(err.Message(), "failed to remove directories: 2 errors: last error: permission denied");
  EXPECT_FALSE(store->DirExists("t/empty/z"));
  EXPECT_TRUE(store->DirExists("t/empty"));
}

TEST_F(DirsTest, PurgeFallsBackToFileDeletes) {
  for (bool noPurge : {false, true}) {
    SCOPED_TRACE(noPurge);
    SetUp();
    for (int i = 0; i < 20; ++i) Put("p/d" + std::to_string(i % 3) + "/f" + std::to_string(i));
    Put("keep");
    if (noPurge) ci->DisableFeatures = {"Purge"};
    auto f = MakeMemFs(ctx, "");
    ASSERT_EQ(static_cast<bool>(f->Features()->Purge), !noPurge);
    if (!noPurge) store->FailNext(MemOp::Purge, "p", errors::New("refused: %w", ErrorPurgeUnsupported));
    EXPECT_FALSE(Purge(ctx, f, "p"));
    EXPECT_EQ(store->Paths(), std::vector<std::string>{"keep"});
    EXPECT_FALSE(store->DirExists("p"));
    EXPECT_FALSE(store->DirExists("p/d0"));
    EXPECT_EQ(Stats()->GetDeletes(), 20);
  }
}

TEST_F(DirsTest, DeletersStoppedLeaveNoProducerWaiting) {
  for (int i = 0; i < 50; ++i) Put("p/f" + std::to_string(i));
  ci->DisableFeatures = {"Purge"};
  auto f = MakeMemFs(ctx, "p");
  ci->MaxDelete = 3;
  ci->Checkers = 1;
  Error err = Purge(ctx, f, "");
  EXPECT_EQ(err.Message(), "failed to delete 1 files");
  EXPECT_TRUE(fserrors::IsFatalError(err));
  EXPECT_EQ(store->Paths().size(), 47u);

  ci->MaxDelete = -1;
  Stats()->ResetDeleteLimits();
  ci->MaxDelete = 2;
  err = Delete(ctx, f);
  EXPECT_TRUE(fserrors::IsFatalError(err));
  EXPECT_EQ(store->Paths().size(), 45u);
}

TEST_F(DirsTest, DeleteEveryFile) {
  auto f = MakeMemFs(ctx, "r");
  store->AddDir("r");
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
  Error ok;
  (*none)(ok);
  EXPECT_FALSE(ok);

  // A failed operation: the file comes back.
  auto restore = RemoveExisting(ctx, f, "a.txt", "op");
  ASSERT_TRUE(restore) << restore.error().Message();
  auto paths = store->Paths();
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_TRUE(paths[0].starts_with("a.txt.") && paths[0].size() == 14) << paths[0];
  Error failed = errors::New("copy failed");
  (*restore)(failed);
  EXPECT_EQ(failed.Message(), "copy failed");
  EXPECT_EQ(store->Paths(), std::vector<std::string>{"a.txt"});
  EXPECT_TRUE(log.Has("DEBUG: op: renaming existing back after failed operation"));

  // A good one: the set-aside file goes.
  restore = RemoveExisting(ctx, f, "a.txt", "op");
  ASSERT_TRUE(restore);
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

  ci->DisableFeatures = {"Move"};
  auto noMove = MakeMemFs(ctx, "");
  EXPECT_EQ(RemoveExisting(ctx, noMove, "a.txt", "op").error().Message(),
            "op: destination file exists already and can't rename");
}

TEST_F(DirsTest, LocalPurgeAndCleanUp) {
  const auto dir = TempDir();
  std::filesystem::create_directories(dir / "p/q");
  std::ofstream(dir / "p/q/a.txt") << "hello";
  std::ofstream(dir / "keep.txt") << "x";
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
  EXPECT_EQ(std::filesystem::last_write_time(dir / "new").time_since_epoch(),
            std::filesystem::file_time_type::clock::from_sys(std::chrono::sys_seconds{std::chrono::seconds{1700000000}} +
                                                               std::chrono::milliseconds{250})
                .time_since_epoch());
  EXPECT_TRUE(log.Logged("Made directory with metadata (mtime=2023-11-14T22:13:20.25"));
  Error err = CleanUp(ctx, made.f);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("doesn't support cleanup"), std::string::npos);
}

}  // namespace
}  // namespace ferrow::fs::operations
