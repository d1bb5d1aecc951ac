// Public links and the emptying of the trash, through operations/publiclink
// and operations/cleanup against the fake Drive.
#include <gtest/gtest.h>

#include "backend/drive/drive_rc_testing.h"
#include "testing/log_capture.h"

namespace ferrow::backend::drive {
namespace {

using fs::config::configmap::Simple;

class DriveShareTrashTest : public DriveRcTest {
 protected:
  std::string Link(const std::string& remote, fs::rc::Params more = {}, std::string_view fs = "gd:") {
    more["fs"] = std::string(fs);
    more["remote"] = remote;
    auto out = Call("operations/publiclink", more);
    if (!out) return "error: " + out.error().Message();
    return *(*out)["url"].AsString();
  }
  // The types of the permissions of an item, as Drive lists them.
  std::vector<std::string> PermissionTypes(Fs& f, const std::string& id) {
    auto list = OnClock([&] {
      return f.svc()->PermissionsList(ctx_, id, {{"fields", {"permissions(id,type)"}}, {"supportsAllDrives", {"true"}}});
    });
    EXPECT_TRUE(list) << list.error().Message();
    std::vector<std::string> out;
    if (list) {
      for (const auto& p : list->Permissions) out.push_back(p.Type);
    }
    return out;
  }
  // Whether an ERROR line was logged with subject as its object.
  static bool ErrorAbout(const testing::LogCapture& logs, const std::string& subject, const std::string& text) {
    for (const auto& r : logs.Records()) {
      if (r.level != fs::LogLevelToSlog(fs::LogLevelError) || r.message.find(text) == std::string::npos) continue;
      for (const auto& a : r.attrs) {
        if (a.key == "object" && a.value.String() == subject) return true;
      }
    }
    return false;
  }
};

// A link to a file twice, to a shortcut, to the root; an expiry refused
// before any request; unlink taking every link away.
TEST_F(DriveShareTrashTest, PublicLinks) {
  auto f = Open();
  ASSERT_TRUE(f);
  const std::string a = drive_.AddFile(drive_.RootID(), "a.txt", "aaa");
  const std::string sc = drive_.AddShortcut(drive_.RootID(), "sc.txt", a);
  const std::string web = drive_.URL();

  const int creates = drive_.Count("permissions.create");
  EXPECT_EQ(Link("a.txt"), web + "/open?id=" + a);
  EXPECT_EQ(Link("a.txt"), web + "/open?id=" + a);
  EXPECT_EQ(drive_.Count("permissions.create") - creates, 2);
  EXPECT_EQ(PermissionTypes(*f, a), (std::vector<std::string>{"user", "anyone"}));

  drive_.ClearLog();
  EXPECT_EQ(Link("sc.txt"), web + "/open?id=" + sc);
  for (const auto& r : drive_.Log()) {
    if (r.route == "permissions.create") EXPECT_EQ(r.path, "/drive/v3/files/" + sc + "/permissions");
  }
  EXPECT_EQ(Link("missing"), "error: object not found");

  // Drive's links cannot end: asked to, nothing is sent.
  drive_.ClearLog();
  const std::string refused = Link("a.txt", {{"expire", "1h"}});
  EXPECT_TRUE(refused.starts_with("error: drive: can't make a link that expires")) << refused;
  EXPECT_TRUE(drive_.Log().empty());

  // unlink removes every link of the item; with none it removes nothing.
  drive_.ClearLog();
  EXPECT_EQ(Link("a.txt", {{"unlink", true}}), "");
  EXPECT_EQ(PermissionTypes(*f, a), std::vector<std::string>{"user"});
  auto routes = [&] {
    std::vector<std::string> out;
    for (const auto& r : drive_.Log()) out.push_back(r.route);
    return out;
  };
  EXPECT_EQ(routes(), (std::vector<std::string>{"files.list", "files.list", "permissions.list", "permissions.delete",
                                                "permissions.list"}));
  drive_.ClearLog();
  EXPECT_EQ(Link("a.txt", {{"unlink", true}}), "");
  EXPECT_EQ(routes(), (std::vector<std::string>{"files.list", "files.list", "permissions.list"}));

  // The root by its folder's id; the link a file has from it is the
  // root's, and stays when the file's own are removed.
  EXPECT_EQ(Link(""), web + "/open?id=" + drive_.RootID());
  EXPECT_EQ(Link("a.txt"), web + "/open?id=" + a);
  EXPECT_EQ(Link("a.txt", {{"unlink", true}}), "");
  EXPECT_EQ(PermissionTypes(*f, a), (std::vector<std::string>{"user", "anyone"}));
  EXPECT_EQ(Link("", {{"unlink", true}}), "");
  EXPECT_EQ(PermissionTypes(*f, a), std::vector<std::string>{"user"});
}

// One's own drive: one empty-trash call and one NOTICE.
TEST_F(DriveShareTrashTest, CleanUpOwnDrive) {
  auto f = Open();
  ASSERT_TRUE(f);
  const std::string gone = drive_.AddFile(drive_.RootID(), "gone", "g", {.trashed = true});
  drive_.ClearLog();
  testing::LogCapture logs;
  ASSERT_TRUE(Call("operations/cleanup", {{"fs", "gd:"}}));
  EXPECT_EQ(drive_.Log().size(), 1u);
  EXPECT_EQ(drive_.Count("files.emptyTrash"), 1);
  int notices = 0;
  for (const auto& l : logs.Lines()) {
    notices += l == "NOTICE: Note that emptying the trash happens in the background and can take some time." ? 1 : 0;
  }
  EXPECT_EQ(notices, 1);
  EXPECT_FALSE(drive_.Item(gone));
}

// A shared drive is walked: what was trashed goes for good, below folders
// in use too; a failed deletion is logged with its path and counted after
// every other entry; a shortcut to a folder is never followed.
TEST_F(DriveShareTrashTest, CleanUpSharedDrive) {
  const std::string team = drive_.AddSharedDrive("Team");
  auto f = Open({{"team_drive", team}}, "td");
  ASSERT_TRUE(f);

  // Nothing in the trash: nothing deleted.
  const std::string keep = drive_.AddFile(team, "keep", "k");
  drive_.ClearLog();
  ASSERT_TRUE(Call("operations/cleanup", {{"fs", "td:"}}));
  EXPECT_EQ(drive_.Count("files.delete"), 0);
  EXPECT_EQ(drive_.Count("files.emptyTrash"), 0);

  const std::string top = drive_.AddFile(team, "top", "1", {.trashed = true});
  const std::string used = drive_.AddFolder(team, "used");
  const std::string inUsed = drive_.AddFile(used, "old", "2", {.trashed = true});
  const std::string stays = drive_.AddFile(used, "new", "3");
  const std::string bin = drive_.AddFolder(team, "bin", {.trashed = true});
  const std::string inBin = drive_.AddFile(bin, "x", "4");
  const std::string fails = drive_.AddFile(used, "stuck", "5", {.trashed = true});
  const std::string last = drive_.AddFile(team, "last", "6", {.trashed = true});
  const std::string outside = drive_.AddFolder(drive_.RootID(), "outside");
  const std::string notMine = drive_.AddFile(outside, "z", "7", {.trashed = true});
  drive_.AddShortcut(team, "to-outside", outside);
  drive_.AddFault({.method = "DELETE", .path = "/drive/v3/files/" + fails, .times = -1, .status = 400});

  testing::LogCapture logs;
  auto out = Call("operations/cleanup", {{"fs", "td:"}});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "1 errors during cleanup - see log");
  EXPECT_TRUE(ErrorAbout(logs, "used/stuck", "Error 400")) << strfmt::Join(logs.Lines(), "\n");
  for (const auto& id : {top, inUsed, bin, inBin, last}) EXPECT_FALSE(drive_.Item(id)) << id;
  for (const auto& id : {keep, stays, fails, notMine}) EXPECT_TRUE(drive_.Item(id)) << id;
  EXPECT_EQ(drive_.Count("files.emptyTrash"), 0);
}

}  // namespace
}  // namespace ferrow::backend::drive
