/*
 * Tests moves and deletes against an in-memory store, and one rename on the local disk. The tests
 * put files into the store, open a remote on the directory "d", set options through ci, and then
 * compare the store's paths, the captured log and the stats counters. Failures are planted with
 * FailNext on one operation and path before the call under test. Counters add up within a test, so
 * later expectations include the earlier steps.
 */
#include "fs/operations/move.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/strfmt/strings.h"
#include "fs/fs.h"
#include "fs/fserrors/fserrors.h"
#include "fs/newfs.h"
#include "fs/operations/opstest.h"
#include "fs/operations/logger.h"
#include "testing/log_capture.h"
#include "testing/memtree.h"

namespace ferrow::fs::operations {
namespace {

using ferrow::testing::LogCapture;
using ferrow::testing::MakeMemFs;
using ferrow::testing::MemOp;

class MoveTest : public TreeOpsTest {
 protected:
  // A queue holding objects of f, closed.
  ObjectsChanPtr Queue(const FsPtr& f, const std::vector<std::string>& names) {
    // Has room for all the names, because nobody receives yet and a full queue would make the
    // sends wait.
    auto q = std::make_shared<ObjectsChan>(names.size());
    for (const auto& name : names) {
      auto o = f->NewObject(ctx, name);
      EXPECT_TRUE(o) << name;
      if (o) {
        EXPECT_FALSE(q->Send(*o));
      }
    }
    // Closing keeps what is queued: the deleters still take those objects and then stop.
    q->Close();
    return q;
  }
};

// Five objects meet a limit of two deletes, so three objects stay whatever the number of deleters.
// How many failures are reported depends on that number, as a deleter stops at its first fatal
// error.
TEST_F(MoveTest, MaxDeleteStopsTheDeletersThatMeetIt) {
  struct Case {
    int checkers;
    int64_t failed;
    std::size_t left;
  };
  // With eight deleters, each of the three refused objects meets a deleter that is still running,
  // giving 3 failures. One deleter stops at the first refusal, giving 1, and 0 checkers behave
  // like one.
  for (const Case c : {Case{8, 3, 3}, Case{1, 1, 3}, Case{0, 1, 3}}) {
    SCOPED_TRACE(c.checkers);
    // Each case needs a new store and new counters, since the checks below compare absolute
    // numbers.
    SetUp();
    for (char ch = 'a'; ch <= 'e'; ++ch) Put(std::string("d/") + ch);
    auto f = MakeMemFs(ctx, "d");
    ci->MaxDelete = 2;
    ci->Checkers = c.checkers;
    Error err = DeleteFiles(ctx, Queue(f, {"a", "b", "c", "d", "e"}));
    EXPECT_EQ(err.Message(), strfmt::Sprintf("failed to delete %d files", c.failed));
    EXPECT_TRUE(fserrors::IsFatalError(err));
    EXPECT_EQ(store->Paths().size(), c.left);
    // Refused deletes are not counted: the counter stays at the limit.
    EXPECT_EQ(Stats()->GetDeletes(), 2);
    if (c.checkers <= 1) {
      // A single deleter takes the objects in queue order, so "a" and "b" are the two that went.
      EXPECT_EQ(store->Paths(), (std::vector<std::string>{"d/c", "d/d", "d/e"}));
    }
  }
}

// Guards against a producer hanging on a full queue that nobody reads any more. The only deleter
// removes f0, is refused f1 and stops, while the producer still has most of its 100 objects to
// send.
TEST_F(MoveTest, ProducerReturnsOnceEveryDeleterStopped) {
  for (int i = 0; i < 100; ++i) Put("d/f" + std::to_string(i));
  auto f = MakeMemFs(ctx, "d");
  ci->MaxDelete = 1;
  ci->Checkers = 1;
  // With room for one object, the producer soon has to wait, which is the situation under test.
  auto q = std::make_shared<ObjectsChan>(1);
  Error result;
  std::jthread deleting([&] { result = DeleteFiles(ctx, q); });
  int sent = 0;
  for (int i = 0; i < 100; ++i) {
    auto o = f->NewObject(ctx, "f" + std::to_string(i));
    ASSERT_TRUE(o);
    // An error from Send means that the last deleter has closed the queue; without that close this
    // call would block for good.
    if (q->Send(ctx, *o)) break;
    ++sent;
  }
  // Needed if every send went through: the deleter would otherwise keep waiting and the join below
  // would never return.
  q->Close();
  // result is written by the other thread, so it may be read only after the join.
  deleting.join();
  EXPECT_LT(sent, 100);
  EXPECT_EQ(result.Message(), "failed to delete 1 files");
  EXPECT_TRUE(fserrors::IsFatalError(result));
  EXPECT_EQ(store->Paths().size(), 99u);
  EXPECT_EQ(Stats()->GetDeletes(), 1);
}

// Ordinary failures do not stop a deleter: three of ten deletes fail, the other seven are still
// done, and each failure reaches the logger and the error count once.
TEST_F(MoveTest, FailedDeletesAreReportedAndCounted) {
  for (int i = 0; i < 10; ++i) Put("d/f" + std::to_string(i));
  for (int i : {2, 5, 7}) store->FailNext(MemOp::Remove, "d/f" + std::to_string(i), ErrorAccessDenied);
  auto f = MakeMemFs(ctx, "d");
  // The logger function is called from several deleter threads at once.
  std::mutex mu;
  std::vector<std::string> reported;
  LoggerOpt opt;
  opt.LoggerFn = [&](const Context&, Sigil sigil, const DirEntryPtr& src, const DirEntryPtr& dst, const Error& err) {
    std::lock_guard lock(mu);
    // A failed delete concerns the destination side only, so no source is reported.
    EXPECT_EQ(src, nullptr);
    reported.push_back(sigil.Text() + " " + dst->Remote() + " " + err.Message());
  };
  // The deletes find the logger through the context, so it must be installed before DeleteFiles is
  // called.
  ctx = WithSyncLogger(ctx, opt);
  LogCapture log;
  std::vector<std::string> names;
  for (int i = 0; i < 10; ++i) names.push_back("f" + std::to_string(i));
  Error err = DeleteFiles(ctx, Queue(f, names));
  EXPECT_EQ(err.Message(), "failed to delete 3 files");
  EXPECT_FALSE(fserrors::IsFatalError(err));
  EXPECT_EQ(store->Paths(), (std::vector<std::string>{"d/f2", "d/f5", "d/f7"}));
  // The order of the reports depends on the threads, so they are sorted before the comparison.
  std::ranges::sort(reported);
  EXPECT_EQ(reported, (std::vector<std::string>{"! f2 permission denied", "! f5 permission denied",
                                                "! f7 permission denied"}));
  EXPECT_TRUE(log.Has("ERROR: Couldn't delete: permission denied"));
  EXPECT_TRUE(log.Has("INFO: Deleted"));
  EXPECT_TRUE(log.Has("DEBUG: Waiting for deletions to finish"));
  EXPECT_EQ(Stats()->GetErrors(), 3);

  // An empty queue closed at once.
  auto empty = std::make_shared<ObjectsChan>(1);
  empty->Close();
  EXPECT_FALSE(DeleteFiles(ctx, empty));
}

TEST_F(MoveTest, DryRunDeletesNothingButCounts) {
  Put("d/a", "12345");
  Put("d/b", "xy");
  auto f = MakeMemFs(ctx, "d");
  ci->DryRun = true;
  LogCapture log;
  EXPECT_FALSE(DeleteFiles(ctx, Queue(f, {"a", "b"})));
  EXPECT_EQ(store->Paths().size(), 2u);
  // The count rises although both files remain, because the limit is charged before the dry run
  // skips the delete.
  EXPECT_EQ(Stats()->GetDeletes(), 2);
  EXPECT_TRUE(log.Has("NOTICE: Skipped delete as --dry-run is set (size 5)"));
  EXPECT_TRUE(log.Has("NOTICE: Skipped delete as --dry-run is set (size 2)"));
  EXPECT_FALSE(log.Logged("Deleted"));
  int skipped = 0;
  // Each skip record must also carry the action as a "skipped" attribute, in the JSON form of the
  // log too, so that programs need not parse the message.
  for (const auto& r : log.Records()) {
    for (const auto& a : r.attrs) {
      if (a.key == "skipped") {
        EXPECT_EQ(a.value.String(), "delete");
        EXPECT_NE(JSONLine(r).find("\"skipped\":\"delete\""), std::string::npos) << JSONLine(r);
        ++skipped;
      }
    }
  }
  EXPECT_EQ(skipped, 2);

  // The limit stops a dry run too.
  ci->MaxDelete = 2;
  Put("d/c");
  // The two skipped deletes above have used up the limit of 2, so this third one is refused.
  Error err = DeleteFile(ctx, *f->NewObject(ctx, "c"));
  EXPECT_TRUE(fserrors::IsFatalError(err));
  EXPECT_EQ(err.Message(), "--max-delete threshold reached");
}

TEST_F(MoveTest, DeleteIntoBackupDirWithSuffix) {
  Put("d/sub/photo.jpg");
  // Already sits where the backup of photo.jpg will go, as ".bak" is put before the extension, so
  // the move has to replace it.
  Put("old/sub/photo.bak.jpg", "replaced");
  auto f = MakeMemFs(ctx, "d");
  auto backup = MakeMemFs(ctx, "old");
  ci->Suffix = ".bak";
  ci->SuffixKeepExtension = true;
  LogCapture log;
  EXPECT_FALSE(DeleteFileWithBackupDir(ctx, *f->NewObject(ctx, "sub/photo.jpg"), backup));
  EXPECT_EQ(store->Paths(), (std::vector<std::string>{"old/sub/photo.bak.jpg"}));
  // The content is that of the deleted file, which shows that the old backup was replaced and not
  // kept.
  EXPECT_EQ(store->GetFile("old/sub/photo.bak.jpg")->data, "hello");
  EXPECT_TRUE(log.Has("INFO: Moved into backup dir"));
  EXPECT_EQ(Stats()->GetDeletes(), 2);  // the replaced backup counts too

  ci->SuffixKeepExtension = false;
  EXPECT_EQ(SuffixName(ctx, "a/b.txt"), "a/b.txt.bak");
  ci->Suffix = "";
  EXPECT_EQ(SuffixName(ctx, "a/b.txt"), "a/b.txt");
  EXPECT_TRUE(CanServerSideMove(*backup));
}

TEST_F(MoveTest, ServerSideRenameAndDryRun) {
  Put("d/a.txt");
  auto f = MakeMemFs(ctx, "d");
  auto src = *f->NewObject(ctx, "a.txt");

  // A dry run onto itself under its own name counts nothing.
  ci->DryRun = true;
  // The source is passed as its own destination under an unchanged name.
  auto same = Move(ctx, f, src, "a.txt", src);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, src);
  EXPECT_EQ(Stats()->Renames(0), 0);

  {
    LogCapture log;
    auto r = Move(ctx, f, nullptr, "b.txt", src);
    ASSERT_TRUE(r);
    // A skipped move gives back the destination it was given, here none, and that is not an error.
    EXPECT_EQ(*r, nullptr);
    EXPECT_TRUE(log.Has("NOTICE: Skipped move to b.txt as --dry-run is set (size 5)"));
    EXPECT_EQ(store->Paths(), (std::vector<std::string>{"d/a.txt"}));
    // A skipped move counts as a rename, and its 5 bytes count as moved.
    EXPECT_EQ(Stats()->Renames(0), 1);
    EXPECT_EQ(Stats()->GetBytes(), 5);
  }

  ci->DryRun = false;
  LogCapture log;
  auto r = MoveTransfer(ctx, f, nullptr, "b.txt", src);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)->Remote(), "b.txt");
  EXPECT_EQ(store->Paths(), (std::vector<std::string>{"d/b.txt"}));
  EXPECT_TRUE(log.Has("INFO: Moved (server-side) to: b.txt"));
  EXPECT_EQ(Stats()->Renames(0), 2);
}

TEST_F(MoveTest, FailedServerSideMoves) {
  Put("d/a.txt");
  Put("d/b.txt", "other");
  auto f = MakeMemFs(ctx, "d");
  auto src = *f->NewObject(ctx, "a.txt");
  auto dst = *f->NewObject(ctx, "b.txt");
  LogCapture log;

  // The incompatible-remotes error inside another is a plain failure.
  store->FailNext(MemOp::Move, "d/c.txt", errors::New("wrapped: %w", ErrorMoveIncompatible));
  auto r = Move(ctx, f, nullptr, "c.txt", src);
  ASSERT_FALSE(r);
  EXPECT_TRUE(log.Has("ERROR: Couldn't move: wrapped: can't move object - incompatible remotes"));
  EXPECT_FALSE(log.Logged("switching to copy"));

  // The old destination cannot be deleted: nothing moves.
  store->FailNext(MemOp::Remove, "d/b.txt", ErrorAccessDenied);
  r = Move(ctx, f, dst, "b.txt", src);
  ASSERT_FALSE(r);
  EXPECT_EQ(store->GetFile("d/a.txt")->data, "hello");
  EXPECT_EQ(store->GetFile("d/b.txt")->data, "other");
  // Neither of the two failed moves may count as a rename.
  EXPECT_EQ(Stats()->Renames(0), 0);

  // It can: the move replaces it.
  r = Move(ctx, f, dst, "b.txt", src);
  ASSERT_TRUE(r);
  EXPECT_EQ(store->Paths(), (std::vector<std::string>{"d/b.txt"}));
  EXPECT_EQ(store->GetFile("d/b.txt")->data, "hello");
}

TEST_F(MoveTest, IncompatibleMoveFallsBackToCopy) {
  Put("d/a.txt");
  Put("d/b.txt", "kept");
  auto f = MakeMemFs(ctx, "d");
  LogCapture log;
  store->FailNext(MemOp::Move, "d/c.txt", ErrorMoveIncompatible);
  auto r = Move(ctx, f, nullptr, "c.txt", *f->NewObject(ctx, "a.txt"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(log.Has("DEBUG: Can't move, switching to copy"));
  EXPECT_EQ(store->Paths(), (std::vector<std::string>{"d/b.txt", "d/c.txt"}));
  EXPECT_EQ(store->GetFile("d/c.txt")->data, "hello");
  // The one delete is that of the source after the copy.
  EXPECT_EQ(Stats()->GetDeletes(), 1);

  // The copy fails: the source stays.
  store->FailNext(MemOp::Move, "d/e.txt", ErrorMoveIncompatible);
  store->FailNext(MemOp::Copy, "d/e.txt", fserrors::NoRetryError(errors::New("copy broke")), 100);
  r = Move(ctx, f, nullptr, "e.txt", *f->NewObject(ctx, "b.txt"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(log.Logged("Not deleting source as copy failed: "));
  EXPECT_EQ(store->GetFile("d/b.txt")->data, "kept");
  EXPECT_FALSE(store->GetFile("d/e.txt"));
  // Still the 1 from the first part: after a failed copy the source is not even offered for
  // deletion.
  EXPECT_EQ(Stats()->GetDeletes(), 1);
}

TEST_F(MoveTest, CaseOnlyRenamePassesATemporaryName) {
  Put("d/File.TXT");
  auto f = MakeMemFs(ctx, "d", {.caseInsensitive = true});
  auto src = *f->NewObject(ctx, "File.TXT");
  EXPECT_TRUE(needsMoveCaseInsensitive(*f, *f, "file.txt", "File.TXT", false));
  // The last argument marks a copy, which is never treated as a case-only rename.
  EXPECT_FALSE(needsMoveCaseInsensitive(*f, *f, "file.txt", "File.TXT", true));
  EXPECT_FALSE(needsMoveCaseInsensitive(*f, *f, "other.txt", "File.TXT", false));
  // The same name in two Unicode normal forms, on any remote.
  auto plain = MakeMemFs(ctx, "d");
  // The first name holds "é" as one code point, the second as "e" with a combining accent;
  // normalised they are equal.
  EXPECT_TRUE(needsMoveCaseInsensitive(*plain, *plain, "caf\xc3\xa9", "cafe\xcc\x81", false));
  // Where case matters, these are two different files and a direct move will do.
  EXPECT_FALSE(needsMoveCaseInsensitive(*plain, *plain, "file.txt", "File.TXT", false));

  LogCapture log;
  auto r = Move(ctx, f, nullptr, "file.txt", src);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(store->Paths(), (std::vector<std::string>{"d/file.txt"}));
  EXPECT_TRUE(log.Logged("-ferrow-move-"));
  // Shows that both steps were server-side moves: falling back to a copy would have counted a
  // delete of its source.
  EXPECT_EQ(Stats()->GetDeletes(), 0);
}

TEST_F(MoveTest, LocalRenameIsServerSide) {
  const auto dir = TempDir();
  std::ofstream(dir / "a.txt", std::ios::binary) << "hello";
  auto made = NewFs(ctx, dir.string());
  ASSERT_TRUE(made.f) << made.err.Message();
  auto src = made.f->NewObject(ctx, "a.txt");
  ASSERT_TRUE(src);
  LogCapture log;
  // The directory "sub" does not exist yet, so the move has to create it.
  auto r = Move(ctx, made.f, nullptr, "sub/b.txt", *src);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(log.Has("INFO: Moved (server-side) to: sub/b.txt"));
  EXPECT_FALSE(std::filesystem::exists(dir / "a.txt"));
  EXPECT_TRUE(std::filesystem::exists(dir / "sub/b.txt"));
  EXPECT_EQ(Stats()->Renames(0), 1);
}

}  // namespace
}  // namespace ferrow::fs::operations
