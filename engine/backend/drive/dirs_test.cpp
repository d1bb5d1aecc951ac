// Folders, their removal and the trash, against the fake Drive server.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backend/drive/drive.h"
#include "backend/drive/drive_testing.h"
#include "testing/fake_drive.h"
#include "testing/log_capture.h"

namespace ferrow::backend::drive {
namespace {

using fs::config::configmap::Simple;
using testing::FaultKind;

// Adds counters over the fake server's request log and store, so that a test can check which calls
// an operation made as well as its result.
class DriveDirsTest : public FakeDriveTest {
 public:
  // The table cases reach the fixture through a reference.
  using FakeDriveTest::ctx_;
  using FakeDriveTest::drive_;
  using FakeDriveTest::OnClock;

  // The requests of a route in the log.
  int Calls(std::string_view route) const {
    int n = 0;
    // The comparison adds 1 for a match and 0 otherwise; the route has to match in full.
    for (const auto& r : drive_.Log()) n += r.route == route;
    return n;
  }
  // The requests of the log that change the store.
  int Changes() const { return Calls("files.create") + Calls("files.update") + Calls("files.delete"); }
  // Drive lets one folder hold several items of the same name, so a count, unlike a lookup by
  // path, shows a folder that was made twice.
  int Named(std::string_view parent, std::string_view name) const {
    int n = 0;
    for (const auto& c : drive_.Children(parent)) n += c.name == name;
    return n;
  }
};

// The folder operations, each from a fresh store: what it returns, the
// calls it makes and what the store holds afterwards.
TEST_F(DriveDirsTest, FolderCases) {
  // Identifiers that the seed hands to the check. What a, b and c stand for differs by case, and
  // those a case does not need stay empty.
  struct Ids {
    std::string a, b, c;
  };
  struct Case {
    std::string name;
    Simple settings;
    // Seeds the fake (root folder id given), before the remote is made.
    std::function<Ids(testing::FakeDrive&, const std::string&)> seed;
    // Runs the operation under test and returns its error. It may also hold expectations of its
    // own, for states that are gone by the time check runs.
    std::function<Error(DriveDirsTest&, Fs&)> op;
    // The whole message expected; empty means the operation must succeed.
    std::string err;
    // Looks at the store, the log and the cache once the operation is over.
    std::function<void(DriveDirsTest&, Fs&, const Ids&)> check;
  };
  // For cases that need an empty drive. Rmdir of the top is one: with a file there, the listing
  // would answer "directory not empty" before the root is refused.
  auto none = [](testing::FakeDrive&, const std::string&) { return Ids{}; };
  // The seeds that use this capture it by reference, so it has to live until the loop over the
  // cases is done.
  testing::ItemSeed trashed;
  trashed.trashed = true;

  const std::vector<Case> cases = {
      {"Mkdir of a/b/c makes b, then c; again, no call",
       {},
       [](testing::FakeDrive& d, const std::string& root) { return Ids{d.AddFolder(root, "a")}; },
       [](DriveDirsTest& t, Fs& f) {
         Error err = t.OnClock([&] { return f.Mkdir(t.ctx_, "a/b/c"); });
         if (err) return err;
         // Folder a was seeded, which leaves b and c to make, one request each.
         EXPECT_EQ(t.Calls("files.create"), 2);
         // With the log emptied here, the second Mkdir must show no request at all: the whole path
         // has to come from the cache.
         t.drive_.ClearLog();
         err = t.OnClock([&] { return f.Mkdir(t.ctx_, "a/b/c"); });
         EXPECT_TRUE(t.drive_.Log().empty());
         return err;
       },
       "",
       [](DriveDirsTest& t, Fs&, const Ids& ids) {
         auto b = t.drive_.Find("a/b");
         auto c = t.drive_.Find("a/b/c");
         ASSERT_TRUE(b && c);
         // The parents prove the chain: b went into the seeded a, not into a second folder of that
         // name, and c into b.
         EXPECT_EQ(b->parents, std::vector<std::string>{ids.a});
         EXPECT_EQ(c->parents, std::vector<std::string>{b->id});
         EXPECT_EQ(c->mime_type, kDriveFolderType);
       }},
      {"Rmdir of a folder of trashed files trashes it without use_trash",
       {{"use_trash", "false"}},
       [&](testing::FakeDrive& d, const std::string& root) {
         Ids ids{d.AddFolder(root, "old")};
         // Both files are in the trash already, so Rmdir finds nothing live in the folder and goes
         // ahead.
         d.AddFile(ids.a, "x.bin", "x", trashed);
         d.AddFile(ids.a, "y.bin", "y", trashed);
         return ids;
       },
       [](DriveDirsTest& t, Fs& f) { return t.OnClock([&] { return f.Rmdir(t.ctx_, "old"); }); },
       "",
       [](DriveDirsTest& t, Fs&, const Ids& ids) {
         auto item = t.drive_.Item(ids.a);
         ASSERT_TRUE(item);
         // The flag is on the folder itself: it was trashed by a request of its own, although the
         // settings ask for deletion.
         EXPECT_TRUE(item->explicitly_trashed);
         EXPECT_EQ(t.Calls("files.delete"), 0);
       }},
      {"Rmdir of an empty folder without use_trash deletes it for good",
       {{"use_trash", "false"}},
       [](testing::FakeDrive& d, const std::string& root) { return Ids{d.AddFolder(root, "empty")}; },
       [](DriveDirsTest& t, Fs& f) { return t.OnClock([&] { return f.Rmdir(t.ctx_, "empty"); }); },
       "",
       [](DriveDirsTest& t, Fs&, const Ids& ids) {
         // The item is gone from the store altogether, where a trashed one would still be found.
         // This is the counterpart of the case above, with nothing in the folder to keep.
         EXPECT_FALSE(t.drive_.Item(ids.a));
         EXPECT_EQ(t.Calls("files.delete"), 1);
       }},
      {"Rmdir of a folder with a file refuses",
       {},
       [](testing::FakeDrive& d, const std::string& root) {
         Ids ids{d.AddFolder(root, "full")};
         ids.b = d.AddFile(ids.a, "x.bin", "x");
         return ids;
       },
       [](DriveDirsTest& t, Fs& f) { return t.OnClock([&] { return f.Rmdir(t.ctx_, "full"); }); },
       "directory not empty",
       [](DriveDirsTest& t, Fs&, const Ids& ids) {
         // The listing is allowed to happen; what must not happen is a request that changes
         // something.
         EXPECT_EQ(t.Changes(), 0);
         EXPECT_FALSE(t.drive_.Item(ids.a)->trashed);
       }},
      {"Rmdir of a shortcut to a folder removes the shortcut only",
       {{"use_trash", "false"}},
       [](testing::FakeDrive& d, const std::string& root) {
         Ids ids{d.AddFolder(root, "real")};
         ids.b = d.AddFile(ids.a, "x.bin", "x");
         // The link sits beside its target, so its path resolves to an identifier with two halves,
         // and Rmdir has to pick the shortcut's.
         ids.c = d.AddShortcut(root, "link", ids.a);
         return ids;
       },
       [](DriveDirsTest& t, Fs& f) { return t.OnClock([&] { return f.Rmdir(t.ctx_, "link"); }); },
       "",
       [](DriveDirsTest& t, Fs&, const Ids& ids) {
         EXPECT_FALSE(t.drive_.Item(ids.c));
         // The file inside the target is checked too, and it also shows that a full target does
         // not make Rmdir refuse the link.
         ASSERT_TRUE(t.drive_.Item(ids.a) && t.drive_.Item(ids.b));
         EXPECT_FALSE(t.drive_.Item(ids.a)->trashed);
         EXPECT_FALSE(t.drive_.Item(ids.b)->trashed);
       }},
      {"Purge of a shortcut to a folder removes the shortcut only",
       {},
       [](testing::FakeDrive& d, const std::string& root) {
         Ids ids{d.AddFolder(root, "real")};
         ids.b = d.AddFile(ids.a, "x.bin", "x");
         ids.c = d.AddShortcut(root, "link", ids.a);
         return ids;
       },
       [](DriveDirsTest& t, Fs& f) { return t.OnClock([&] { return f.Purge(t.ctx_, "link"); }); },
       "",
       [](DriveDirsTest& t, Fs&, const Ids& ids) {
         // No setting is given here, so the shortcut goes to the trash and not away for good.
         EXPECT_TRUE(t.drive_.Item(ids.c)->explicitly_trashed);
         EXPECT_FALSE(t.drive_.Item(ids.a)->trashed);
         EXPECT_FALSE(t.drive_.Item(ids.b)->trashed);
       }},
      {"Purge of a folder with contents is one call and flushes the cache",
       {},
       [](testing::FakeDrive& d, const std::string& root) {
         Ids ids{d.AddFolder(root, "p")};
         ids.b = d.AddFolder(ids.a, "q");
         ids.c = d.AddFile(ids.b, "x.bin", "x");
         d.AddFile(ids.a, "y.bin", "y");
         return ids;
       },
       [](DriveDirsTest& t, Fs& f) {
         // Both paths known to the cache first.
         EXPECT_TRUE(t.OnClock([&] { return f.List(t.ctx_, "p/q"); }));
         // Makes sure the deeper path really is cached; otherwise the check that it was flushed
         // would prove nothing.
         EXPECT_TRUE(f.dirCache->Get("p/q").second);
         // The requests of the listing above must not count towards those of the purge.
         t.drive_.ClearLog();
         return t.OnClock([&] { return f.Purge(t.ctx_, "p"); });
       },
       "",
       [](DriveDirsTest& t, Fs& f, const Ids& ids) {
         // Together with the next line this says that the one change was an update, the trashing
         // of p, whatever the folder held.
         EXPECT_EQ(t.Changes(), 1);
         EXPECT_EQ(t.Calls("files.update"), 1);
         // Purge skips the check for contents, and p is found in the cache, so nothing needs
         // listing.
         EXPECT_EQ(t.Calls("files.list"), 0);
         EXPECT_TRUE(t.drive_.Item(ids.a)->explicitly_trashed);
         // x.bin lies two levels down. It counts as trashed because a folder above it is, while no
         // request trashed it directly.
         EXPECT_TRUE(t.drive_.Item(ids.c)->trashed);
         EXPECT_FALSE(t.drive_.Item(ids.c)->explicitly_trashed);
         // Both the purged folder and the one below it must be forgotten, or a later Mkdir of p/q
         // would be answered with a trashed folder.
         EXPECT_FALSE(f.dirCache->Get("p").second);
         EXPECT_FALSE(f.dirCache->Get("p/q").second);
       }},
      {"Purge of the top of the drive fails and removes nothing",
       {},
       [](testing::FakeDrive& d, const std::string& root) { return Ids{d.AddFile(root, "x.bin", "x")}; },
       [](DriveDirsTest& t, Fs& f) { return t.OnClock([&] { return f.Purge(t.ctx_, ""); }); },
       "can't purge root directory",
       [](DriveDirsTest& t, Fs&, const Ids& ids) {
         // The file in the root is there to be lost: neither it nor anything else may be touched
         // by the refused purge.
         EXPECT_EQ(t.Changes(), 0);
         EXPECT_FALSE(t.drive_.Item(ids.a)->trashed);
       }},
      {"Rmdir of the top of the drive fails",
       {},
       none,
       [](DriveDirsTest& t, Fs& f) { return t.OnClock([&] { return f.Rmdir(t.ctx_, ""); }); },
       "can't purge root directory",
       [](DriveDirsTest& t, Fs&, const Ids&) { EXPECT_EQ(t.Changes(), 0); }},
      {"Purge with trashed_only refuses",
       {{"trashed_only", "true"}},
       [](testing::FakeDrive& d, const std::string& root) { return Ids{d.AddFolder(root, "p")}; },
       [](DriveDirsTest& t, Fs& f) { return t.OnClock([&] { return f.Purge(t.ctx_, "p"); }); },
       "can't purge with --drive-trashed-only, use delete if you want to selectively delete files",
       [](DriveDirsTest& t, Fs&, const Ids& ids) {
         // The option is tested before the path is looked up, so the existing folder makes no
         // difference.
         EXPECT_EQ(t.Changes(), 0);
         EXPECT_FALSE(t.drive_.Item(ids.a)->trashed);
       }},
      {"Rmdir of a missing folder",
       {},
       none,
       [](DriveDirsTest& t, Fs& f) { return t.OnClock([&] { return f.Rmdir(t.ctx_, "nope"); }); },
       "directory not found",
       [](DriveDirsTest& t, Fs&, const Ids&) { EXPECT_EQ(t.Changes(), 0); }},
      {"MergeDirs of three folders into the first; a shortcut is skipped",
       {{"use_trash", "false"}},
       [&](testing::FakeDrive& d, const std::string& root) {
         // Three real folders of one name. The first is the expected destination, the other two
         // are sources.
         Ids ids{d.AddFolder(root, "dup"), d.AddFolder(root, "dup"), d.AddFolder(root, "dup")};
         d.AddFile(ids.a, "1.bin", "1");
         d.AddFile(ids.b, "2.bin", "2");
         // A trashed child has to move as well; left behind, it would stay in a folder that is
         // itself removed.
         d.AddFile(ids.b, "3.bin", "3", trashed);
         d.AddFile(ids.c, "4.bin", "4");
         d.AddFolder(ids.c, "sub");
         const std::string elsewhere = d.AddFolder(root, "elsewhere");
         d.AddFile(elsewhere, "5.bin", "5");
         // The shortcut carries the same name, so the listing offers it as a fourth "dup". Its
         // target's file must stay where it is.
         d.AddShortcut(root, "dup", elsewhere);
         return ids;
       },
       [](DriveDirsTest& t, Fs& f) {
         auto entries = t.OnClock([&] { return f.List(t.ctx_, ""); });
         EXPECT_TRUE(entries);
         std::vector<fs::DirectoryPtr> dirs;
         // A failed listing gives an empty list here, so the case goes on to fail on the count
         // below without reading a missing value.
         for (const auto& e : entries.value_or(fs::DirEntries{})) {
           if (auto d = std::dynamic_pointer_cast<fs::Directory>(e); d && e->Remote() == "dup") dirs.push_back(d);
         }
         EXPECT_EQ(dirs.size(), 4u);
         // The shortcut first: it is never the destination.
         std::stable_partition(dirs.begin(), dirs.end(), [](const fs::DirectoryPtr& d) {
           // The partition is stable, so the three folders keep their order behind the shortcut.
           // The check depends on that, as it looks for the merged files in the first of them.
           return !splitID(d->ID()).second.empty();
         });
         // Captures from here on, so the messages come from the merge and not from the listing.
         testing::LogCapture log;
         Error err = t.OnClock([&] { return f.MergeDirs(t.ctx_, dirs); });
         EXPECT_TRUE(log.Has("INFO: skipping shortcut directory"));
         EXPECT_TRUE(log.Has("INFO: merging \"3.bin\"")) << testing::LogCapture().Lines().size();
         EXPECT_TRUE(log.Has("INFO: removing empty directory"));
         return err;
       },
       "",
       [](DriveDirsTest& t, Fs&, const Ids& ids) {
         std::vector<std::string> names;
         for (const auto& c : t.drive_.Children(ids.a)) names.push_back(c.name);
         // Sorted because the order of the children is not what is being tested.
         std::sort(names.begin(), names.end());
         EXPECT_EQ(names, (std::vector<std::string>{"1.bin", "2.bin", "3.bin", "4.bin", "sub"}));
         // The settings turn the trash off, yet both sources must be found in it, and emptied:
         // merging trashes them regardless.
         for (const auto& id : {ids.b, ids.c}) {
           auto item = t.drive_.Item(id);
           ASSERT_TRUE(item);
           EXPECT_TRUE(item->explicitly_trashed);
           EXPECT_TRUE(t.drive_.Children(id).empty());
         }
         EXPECT_FALSE(t.drive_.Item(ids.a)->trashed);
         EXPECT_EQ(t.drive_.Find("elsewhere/5.bin").has_value(), true);
       }},
      {"DirSetModTime sets the folder's time by its identifier",
       {},
       [](testing::FakeDrive& d, const std::string& root) { return Ids{d.AddFolder(root, "photos")}; },
       [](DriveDirsTest& t, Fs& f) {
         return t.OnClock([&] {
           return f.DirSetModTime(t.ctx_, "photos", time::Parse(time::kRFC3339, "2023-01-02T03:04:05.678Z").value());
         });
       },
       "",
       [](DriveDirsTest& t, Fs&, const Ids& ids) {
         // The fraction .678 has to survive the way to the server and back.
         EXPECT_EQ(t.drive_.Item(ids.a)->modified, time::Parse(time::kRFC3339, "2023-01-02T03:04:05.678Z").value());
         // Setting the time takes a single change.
         EXPECT_EQ(t.Changes(), 1);
       }},
      {"DirSetModTime of a missing folder",
       {},
       none,
       [](DriveDirsTest& t, Fs& f) {
         // The path is resolved first, so a missing folder fails before a time is sent.
         return t.OnClock([&] { return f.DirSetModTime(t.ctx_, "nope", time::Time::Unix(1, 0)); });
       },
       "directory not found",
       [](DriveDirsTest& t, Fs&, const Ids&) { EXPECT_EQ(t.Changes(), 0); }},
      {"MkdirMetadata of an existing folder with no metadata changes nothing",
       {},
       [](testing::FakeDrive& d, const std::string& root) { return Ids{d.AddFolder(root, "photos")}; },
       [](DriveDirsTest& t, Fs& f) -> Error {
         // The empty map takes the branch of updateDir that only reads the record.
         auto d = t.OnClock([&] { return f.MkdirMetadata(t.ctx_, "photos", {}); });
         if (!d) return d.error();
         EXPECT_EQ((*d)->Remote(), "photos");
         EXPECT_EQ((*d)->ID(), t.drive_.Find("photos")->id);
         return nullptr;
       },
       "",
       [](DriveDirsTest& t, Fs& f, const Ids& ids) {
         EXPECT_EQ(t.Changes(), 0);
         // The path must also be cached under the identifier the folder already had, which shows
         // that no second one was made.
         EXPECT_EQ(f.dirCache->Get("photos"), std::make_pair(ids.a, true));
       }},
      {"MkdirMetadata makes a missing folder, its parents and its metadata",
       {},
       none,
       [](DriveDirsTest& t, Fs& f) -> Error {
         auto d = t.OnClock([&] {
           // Neither a nor b exists. Only b is to get the metadata; a is made on the way without
           // any.
           return f.MkdirMetadata(t.ctx_, "a/b", {{"description", "trip"}, {"mtime", "2024-03-05T14:07:09.123Z"}});
         });
         if (!d) return d.error();
         EXPECT_EQ((*d)->Remote(), "a/b");
         // Read from the returned entry, which must carry the new time without another listing.
         EXPECT_EQ((*d)->ModTime(t.ctx_), time::Parse(time::kRFC3339, "2024-03-05T14:07:09.123Z").value());
         return nullptr;
       },
       "",
       [](DriveDirsTest& t, Fs& f, const Ids&) {
         auto b = t.drive_.Find("a/b");
         ASSERT_TRUE(b);
         EXPECT_EQ(b->description, "trip");
         // One create for a and one for b.
         EXPECT_EQ(t.Calls("files.create"), 2);
         // The cache has to know b as well, although b was made by createDir directly and not
         // through the cache.
         EXPECT_EQ(f.dirCache->Get("a/b"), std::make_pair(b->id, true));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty store, so neither items nor requests carry over from the case
    // before.
    drive_.Reset();
    Ids ids = c.seed(drive_, drive_.RootID());
    auto f = OpenDrive(c.settings);
    ASSERT_TRUE(f);
    // Opening the remote may make requests of its own; the counts in the cases cover the operation
    // alone.
    drive_.ClearLog();
    Error err = c.op(*this, *f);
    if (c.err.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_EQ(err.Message(), c.err);
    }
    // Runs after a wrong error as well, so that the state of the store is reported along with it.
    c.check(*this, *f, ids);
  }
}

// A folder create whose answer is lost after the folder was made (the
// connection dropped, or a 503): the name is looked up before the create
// is sent again, and one folder of that name is left.
TEST_F(DriveDirsTest, LostCreateAnswerLeavesOneFolder) {
  // Each fault leaves it open whether the folder was made, so the lookup comes before the repeat
  // in all four cases. They differ in what that lookup finds.
  struct Case {
    std::string name;
    testing::FaultRule fault;
    int creates;  // files.create requests
  };
  const std::vector<Case> cases = {
      {"dropped after the work", {.route = "files.create", .kind = FaultKind::kLoseAnswer}, 1},
      {"503 after the work", {.route = "files.create", .kind = FaultKind::kLoseAnswerStatus, .status = 503}, 1},
      {"500 before the work", {.route = "files.create", .status = 500}, 2},
      {"dropped before the work", {.route = "files.create", .kind = FaultKind::kDrop}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    drive_.Reset();
    // The parent exists beforehand, so "data" is the only folder to create and the counts concern
    // it alone.
    const std::string parent = drive_.AddFolder(drive_.RootID(), "Backup");
    auto f = OpenDrive();
    ASSERT_TRUE(f);
    // Added once the remote is open, so that the fault meets the create made by Mkdir.
    drive_.AddFault(c.fault);
    Error err = OnClock([&] { return f->Mkdir(ctx_, "Backup/data"); });
    ASSERT_FALSE(err) << err.Message();
    // The point of the test: one folder, whether the first attempt made it or the repeat did.
    EXPECT_EQ(Named(parent, "data"), 1);
    // One create when the work was done and only the answer lost, since the lookup finds the
    // folder. Two when nothing was made: the lookup finds none and the create is sent again.
    EXPECT_EQ(Calls("files.create"), c.creates);
    auto data = drive_.Find("Backup/data");
    ASSERT_TRUE(data);
    // The cache must hold the identifier of the folder that is really there, also when it was
    // learned from the lookup and not from a create's answer.
    EXPECT_EQ(f->dirCache->Get("Backup/data"), std::make_pair(data->id, true));
  }
}

// A folder's metadata set from its entry: the record Drive gives back
// replaces the entry's.
TEST_F(DriveDirsTest, DirectorySetMetadata) {
  const std::string id = drive_.AddFolder(drive_.RootID(), "photos");
  auto f = OpenDrive();
  ASSERT_TRUE(f);
  auto entries = OnClock([&] { return f->List(ctx_, ""); });
  ASSERT_TRUE(entries) << entries.error().Message();
  ASSERT_EQ(entries->size(), 1u);
  // The listing hands out general entries; the cast reaches this backend's own directory type,
  // whose SetMetadata is tested.
  auto d = std::dynamic_pointer_cast<Directory>(entries->front());
  ASSERT_TRUE(d);
  Error err = OnClock([&] {
    return d->SetMetadata(ctx_, {{"mtime", "2021-06-07T08:09:10.500Z"}, {"folder-color-rgb", "881133"}});
  });
  ASSERT_FALSE(err) << err.Message();
  // The entry must show the new time itself, without being listed again, and the next line
  // compares it with the store.
  EXPECT_EQ(d->ModTime(ctx_), time::Parse(time::kRFC3339, "2021-06-07T08:09:10.500Z").value());
  EXPECT_EQ(drive_.Item(id)->modified, d->ModTime(ctx_));

  // "maybe" is no valid value for starred, so this fails while the metadata is being turned into a
  // record, as the "update dir" part of the message shows.
  err = OnClock([&] { return d->SetMetadata(ctx_, {{"starred", "maybe"}}); });
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("failed to update directory info: update dir: failed to update metadata "
                                        "from source object: "))
      << err.Message();
  // Here the metadata is valid and the server refuses the update, so the error comes from the
  // request, without the "update dir" prefix.
  drive_.AddFault({.route = "files.update", .status = 404, .reason = "notFound", .message = "File not found"});
  err = OnClock([&] { return d->SetMetadata(ctx_, {{"description", "x"}}); });
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("failed to update directory info: ")) << err.Message();
  // After two failed calls the entry still has the time from the first, successful one: its
  // contents are replaced only at the very end.
  EXPECT_EQ(d->ModTime(ctx_), time::Parse(time::kRFC3339, "2021-06-07T08:09:10.500Z").value());
}

}  // namespace
}  // namespace ferrow::backend::drive
