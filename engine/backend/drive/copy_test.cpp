// Copies and moves inside Drive, against the fake Drive server: what the
// calls ask of Drive, read from the fake's log and store.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "backend/drive/drive.h"
#include "backend/drive/drive_testing.h"
#include "base/environ/environ.h"
#include "fs/accounting/stats.h"
#include "fs/accounting/stats_groups.h"
#include "fs/cache/cache.h"
#include "fs/operations/copy.h"
#include "testing/fake_drive.h"
#include "testing/log_capture.h"

namespace ferrow::backend::drive {
namespace {

using fs::config::configmap::Simple;
using testing::LogCapture;

class DriveCopyTest : public FakeDriveTest {
 protected:
  void SetUp() override {
    FakeDriveTest::SetUp();
    backup_ = drive_.AddFolder("root", "Backup");
    testing::ItemSeed at;
    at.modified = time::Time::UnixMilli(1700000000123);
    a_ = drive_.AddFile(backup_, "a.jpg", "aaa", at);
  }
  // The remotes the transfers and the cache keep go, so that no client
  // holds a connection to the fake when it stops.
  void TearDown() override {
    fs::cache::Clear();
    fs::accounting::Stats(ctx_)->ResetCounters();
    FakeDriveTest::TearDown();
  }

  Result<fs::ObjectPtr> Find(Fs& f, std::string_view remote) {
    return OnClock([&] { return f.NewObject(ctx_, remote); });
  }

  // The routes of the requests logged since the last ClearLog, but for
  // listings and reads (the lookups around every call).
  std::vector<std::string> Changes() const {
    std::vector<std::string> out;
    for (const auto& e : drive_.Log())
      if (e.route != "files.list" && e.route != "files.get" && e.route != "about.get") out.push_back(e.route);
    return out;
  }

  // The one logged request of a route.
  testing::LoggedRequest Logged(std::string_view route) const {
    for (const auto& e : drive_.Log())
      if (e.route == route) return e;
    ADD_FAILURE() << "no " << route;
    return {};
  }

  std::vector<testing::DriveItem> Named(std::string_view parent, std::string_view name) const {
    std::vector<testing::DriveItem> out;
    for (auto& it : drive_.Children(parent))
      if (it.name == name && !it.trashed) out.push_back(it);
    return out;
  }

  std::string backup_, a_;
};

// Copy of a file: one files.copy with the name, the parent and the
// modification time, and nothing up or down; onto an existing name the
// old file goes afterwards, so that one file of the name is left.
TEST_F(DriveCopyTest, CopyIsOneCallAndReplacesAnExistingName) {
  const std::string old = drive_.AddFile(backup_, "b.jpg", "old");
  auto f = OpenOnClock(Simple{{"keep_revision_forever", "true"}});
  ASSERT_TRUE(f);
  auto src = Find(*f, "Backup/a.jpg");
  ASSERT_TRUE(src) << src.error().Message();
  drive_.ClearLog();
  auto copied = OnClock([&] { return f->Copy(ctx_, *src, "Backup/b.jpg"); });
  ASSERT_TRUE(copied) << copied.error().Message();
  EXPECT_EQ((*copied)->Remote(), "Backup/b.jpg");
  const auto changes = Changes();
  ASSERT_FALSE(changes.empty());
  EXPECT_EQ(changes.front(), "files.copy");
  for (const auto& r : changes) EXPECT_FALSE(r.starts_with("upload") || r.ends_with("download")) << r;
  EXPECT_NE(Logged("files.copy").query.find("keepRevisionForever=true"), std::string::npos);

  auto left = Named(backup_, "b.jpg");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_NE(left[0].id, old);
  EXPECT_EQ(left[0].md5, drive_.Item(a_)->md5);
  EXPECT_EQ(left[0].modified, time::Time::UnixMilli(1700000000123));
  EXPECT_EQ((*copied)->ModTime(ctx_), time::Time::UnixMilli(1700000000123));
}

// Removing the old file failing past the retries does not fail the copy:
// it is logged and counted as an error of the run, and the new object is
// returned.
TEST_F(DriveCopyTest, FailedRemovalOfTheOldFileIsCounted) {
  drive_.AddFile(backup_, "b.jpg", "old");
  auto f = OpenOnClock(Simple{}, "", false, 1);
  ASSERT_TRUE(f);
  auto src = Find(*f, "Backup/a.jpg");
  ASSERT_TRUE(src);
  std::vector<std::string> counted;
  auto saved = fs::ErrorCountHook;
  fs::ErrorCountHook = [&](const Context&, Error err) {
    counted.push_back(err.Message());
    return err;
  };
  drive_.AddFault({.route = "files.update", .times = -1, .status = 403, .reason = "insufficientFilePermissions",
                   .message = "No"});
  drive_.AddFault({.route = "files.delete", .times = -1, .status = 403, .reason = "insufficientFilePermissions",
                   .message = "No"});
  LogCapture log;
  auto copied = OnClock([&] { return f->Copy(ctx_, *src, "Backup/b.jpg"); });
  fs::ErrorCountHook = saved;
  ASSERT_TRUE(copied) << copied.error().Message();
  EXPECT_EQ((*copied)->Remote(), "Backup/b.jpg");
  EXPECT_TRUE(log.Logged("Failed to remove existing object after copy: ")) << ::testing::PrintToString(log.Lines());
  ASSERT_EQ(counted.size(), 1u);
  EXPECT_EQ(Named(backup_, "b.jpg").size(), 2u);
}

// Documents: copied or moved only to a name with the same export
// extension, without it in Drive; the description travels and the
// modification time is set after the pause, on the engine's clock.
TEST_F(DriveCopyTest, DocumentsKeepTheirExtensionDescriptionAndTime) {
  testing::ItemSeed seed;
  seed.description = "Quarterly";
  seed.modified = time::Time::UnixMilli(1600000000000);
  const std::string doc = drive_.AddDocument(backup_, "Report", testing::DocKind::kDocument, seed);
  auto f = OpenOnClock();
  ASSERT_TRUE(f);
  auto src = Find(*f, "Backup/Report.docx");
  ASSERT_TRUE(src) << src.error().Message();

  for (bool move : {false, true}) {
    auto refused = OnClock([&] {
      return move ? f->Move(ctx_, *src, "Backup/Report.pdf") : f->Copy(ctx_, *src, "Backup/Report.pdf");
    });
    ASSERT_FALSE(refused);
    EXPECT_TRUE(Is(refused.error(), move ? fs::ErrorMoveIncompatible : fs::ErrorCopyIncompatible));
  }
  EXPECT_EQ(drive_.Count("files.copy") + drive_.Count("files.update"), 0);

  LogCapture log;
  const time::Time start = clock_.Now();
  auto copied = OnClock([&] { return f->Copy(ctx_, *src, "Backup/Copy of Report.docx"); });
  ASSERT_TRUE(copied) << copied.error().Message();
  EXPECT_EQ((*copied)->Remote(), "Backup/Copy of Report.docx");
  auto made = Named(backup_, "Copy of Report");
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].mime_type, "application/vnd.google-apps.document");
  EXPECT_EQ(made[0].description, "Quarterly");
  EXPECT_EQ(made[0].modified, time::Time::UnixMilli(1600000000000));
  EXPECT_TRUE(log.Has("DEBUG: Sleeping for 2s before setting the modtime to work around drive bug - see #4517"));
  EXPECT_GE(clock_.Now().Sub(start), 2 * time::Second);
  EXPECT_EQ(drive_.Item(doc)->name, "Report");
}

// A shortcut is copied as a shortcut, or as its target's content with
// copy_shortcut_content; a move moves the shortcut itself.
TEST_F(DriveCopyTest, Shortcuts) {
  const std::string sc = drive_.AddShortcut(backup_, "sc.jpg", a_);
  const std::string dest = drive_.AddFolder("root", "Dest");
  struct Case {
    bool content;
    std::string name;
    std::string wantMime;
  };
  for (const Case& c : {Case{false, "as-shortcut.jpg", std::string(testing::kDriveShortcutType)},
                        Case{true, "as-content.jpg", "application/octet-stream"}}) {
    auto f = OpenOnClock(Simple{{"copy_shortcut_content", c.content ? "true" : "false"}});
    ASSERT_TRUE(f);
    auto src = Find(*f, "Backup/sc.jpg");
    ASSERT_TRUE(src) << src.error().Message();
    auto copied = OnClock([&] { return f->Copy(ctx_, *src, "Dest/" + c.name); });
    ASSERT_TRUE(copied) << copied.error().Message();
    auto made = Named(dest, c.name);
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].mime_type, c.wantMime);
    if (!c.content) EXPECT_EQ(made[0].target_id, a_);
    if (c.content) EXPECT_EQ(made[0].content, "aaa");
  }

  auto f = OpenOnClock(Simple{{"copy_shortcut_content", "true"}});
  ASSERT_TRUE(f);
  auto src = Find(*f, "Backup/sc.jpg");
  ASSERT_TRUE(src);
  drive_.ClearLog();
  auto moved = OnClock([&] { return f->Move(ctx_, *src, "Dest/moved.jpg"); });
  ASSERT_TRUE(moved) << moved.error().Message();
  EXPECT_EQ(Changes(), std::vector<std::string>{"files.update"});
  const auto update = Logged("files.update");
  EXPECT_EQ(update.path, "/drive/v3/files/" + sc);
  EXPECT_NE(update.query.find("removeParents=" + backup_), std::string::npos) << update.query;
  EXPECT_NE(update.query.find("addParents=" + dest), std::string::npos) << update.query;
  EXPECT_EQ(update.query.find("keepRevisionForever"), std::string::npos);
  EXPECT_EQ(drive_.Item(sc)->parents, std::vector<std::string>{dest});
  EXPECT_EQ(drive_.Item(sc)->name, "moved.jpg");
  EXPECT_EQ(drive_.Item(a_)->parents, std::vector<std::string>{backup_});
}

// Directory moves: onto an existing directory and of the root they are
// refused and leave the source; a move is one update of name and parents,
// and the old paths leave the source's directory cache.
TEST_F(DriveCopyTest, DirMove) {
  const std::string dirA = drive_.AddFolder(backup_, "A");
  drive_.AddFolder(dirA, "sub");
  drive_.AddFolder(backup_, "Exists");
  auto f = OpenOnClock();
  ASSERT_TRUE(f);
  ASSERT_TRUE(OnClock([&] { return f->dirCache->FindDir(ctx_, "Backup/A/sub", false); }));

  Error exists = OnClock([&] { return f->DirMove(ctx_, f, "Backup/A", "Backup/Exists"); });
  EXPECT_TRUE(Is(exists, fs::ErrorDestinationDirExists)) << exists.Message();
  EXPECT_EQ(exists.Message(), "can't copy directory - destination already exists");
  Error rootMove = OnClock([&] { return f->DirMove(ctx_, f, "", "Elsewhere"); });
  ASSERT_TRUE(rootMove);
  EXPECT_EQ(rootMove.Message(), "can't move root directory");
  EXPECT_EQ(drive_.Count("files.update"), 0);
  EXPECT_EQ(drive_.Item(dirA)->parents, std::vector<std::string>{backup_});
  EXPECT_EQ(drive_.Item(dirA)->name, "A");

  const std::string other = drive_.AddFolder("root", "Other");
  Error err = OnClock([&] { return f->DirMove(ctx_, f, "Backup/A", "Other/B"); });
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(drive_.Count("files.update"), 1);
  const auto update = Logged("files.update");
  EXPECT_EQ(update.path, "/drive/v3/files/" + dirA);
  EXPECT_NE(update.query.find("removeParents=" + backup_), std::string::npos) << update.query;
  EXPECT_NE(update.query.find("addParents=" + other), std::string::npos) << update.query;
  EXPECT_EQ(drive_.Item(dirA)->name, "B");
  EXPECT_EQ(drive_.Item(dirA)->parents, std::vector<std::string>{other});
  EXPECT_FALSE(f->dirCache->Get("Backup/A").second);
  EXPECT_FALSE(f->dirCache->Get("Backup/A/sub").second);
  EXPECT_TRUE(f->dirCache->Get("Backup").second);
}

// A source remote of another kind is refused at once.
TEST_F(DriveCopyTest, OtherRemotesAreRefused) {
  auto f = OpenOnClock();
  ASSERT_TRUE(f);
  drive_.ClearLog();
  EXPECT_TRUE(Is(f->DirMove(ctx_, nullptr, "a", "b"), fs::ErrorDirMoveIncompatible));
  EXPECT_TRUE(drive_.Log().empty());
}

// The copy and move of a file by its id: a folder is refused with the way
// to do it instead, and a destination ending in "/" keeps the file's name.
TEST_F(DriveCopyTest, CopyOrMoveByID) {
  environ::ScopedSet type("FERROW_CONFIG_GD_TYPE", "drive");
  environ::ScopedSet token("FERROW_CONFIG_GD_TOKEN", TokenJSON());
  environ::ScopedSet sleep("FERROW_CONFIG_GD_PACER_MIN_SLEEP", "1ms");
  drive_.AddFolder("root", "Dest");
  auto f = OpenOnClock();
  ASSERT_TRUE(f);
  Error folder = OnClock([&] { return f->copyOrMoveID(ctx_, "moveid", backup_, "gd:Dest/"); });
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder.Message(), "can't moveid directory use: ferrow moveid --drive-root-folder-id " + backup_ +
                                  " gd: gd:Dest/");
  Error missing = OnClock([&] { return f->copyOrMoveID(ctx_, "copyid", "nope", "gd:Dest/"); });
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing.Message().starts_with("couldn't find id: Error 404")) << missing.Message();

  // The remote of the id and of the destination are one, as in a command.
  auto cached = fs::cache::Get(ctx_, "gd:");
  ASSERT_FALSE(cached.err) << cached.err.Message();
  f = std::dynamic_pointer_cast<Fs>(cached.f);
  ASSERT_TRUE(f);
  drive_.ClearLog();
  Error err = OnClock([&] { return f->copyOrMoveID(ctx_, "copyid", a_, "gd:Dest/"); });
  ASSERT_FALSE(err) << err.Message();
  auto dest = drive_.Find("Dest/a.jpg");
  ASSERT_TRUE(dest);
  EXPECT_EQ(dest->md5, drive_.Item(a_)->md5);
  EXPECT_EQ(drive_.Count("files.copy"), 1);

  err = OnClock([&] { return f->copyOrMoveID(ctx_, "moveid", a_, "gd:Dest/renamed.jpg"); });
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(drive_.Item(a_)->name, "renamed.jpg");
}

// Between two configurations the caller copies server-side only with the
// destination's option or the global setting.
TEST_F(DriveCopyTest, AcrossConfigurations) {
  auto src = OpenOnClock(Simple{}, "", false, 1, "gd");
  ASSERT_TRUE(src);
  auto obj = Find(*src, "Backup/a.jpg");
  ASSERT_TRUE(obj);
  struct Case {
    bool option, global;
    int copies;
  };
  for (Case c : {Case{false, false, 0}, Case{true, false, 1}, Case{false, true, 1}}) {
    auto dst = OpenOnClock(Simple{{"server_side_across_configs", c.option ? "true" : "false"}}, "", false, 1, "gd2");
    ASSERT_TRUE(dst);
    ci_->ServerSideAcrossConfigs = c.global;
    const int before = drive_.Count("files.copy");
    (void)OnClock([&] { return fs::operations::Copy(ctx_, dst, nullptr, "x.jpg", *obj); });
    EXPECT_EQ(drive_.Count("files.copy") - before, c.copies) << c.option << c.global;
  }
}

}  // namespace
}  // namespace ferrow::backend::drive
