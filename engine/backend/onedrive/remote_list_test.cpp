// Folders of a OneDrive remote against the fake Graph service: paged and
// delta listings, folder look-up and creation, removal, quota, links and
// the clean-up of old versions.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "backend/onedrive/fake_remote_test.h"
#include "base/encoding/base64.h"
#include "fs/fs.h"

namespace ferrow::backend::onedrive {
namespace {

using nlohmann::json;

// Fixture for the listing tests. Its two helpers turn a listing into values that can be compared
// whole, while the fake service, the context and the request log come from GraphRemoteTest.
class ListTest : public GraphRemoteTest {
 protected:
  // Gives each entry's path, with a slash after directories so that a folder and a file of the
  // same name differ. Duplicates stay in, so a comparison against the result also catches an entry
  // listed twice.
  static std::vector<std::string> Paths(const fs::DirEntries& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) {
      out.push_back(e->Remote() + (std::dynamic_pointer_cast<fs::Directory>(e) ? "/" : ""));
    }
    // The expected lists have to be written in byte order, whatever order the service answers in:
    // "Holiday/" comes before "Holiday/beach.jpg", and capitals come before small letters.
    std::sort(out.begin(), out.end());
    return out;
  }

  // Gathers the batches ListR hands to its callback into one list. An error from ListR drops
  // whatever was gathered before it, so a caller sees either the whole listing or the error.
  Result<fs::DirEntries> ListR(Fs& f, std::string_view dir) {
    fs::DirEntries all;
    Error err = f.ListR(ctx_, dir, [&](fs::DirEntries batch) -> Error {
      all.insert(all.end(), batch.begin(), batch.end());
      // A null Error means success, which lets the listing go on to its next batch.
      return nullptr;
    });
    if (err) return Unexpected(err);
    return all;
  }
};

// 2,500 children in pages of 1,000: three requests, the later two exactly
// the next links the pages gave.
TEST_F(ListTest, PagesFollowTheNextLinks) {
  const std::string dir = graph_.AddFolder(Root(), "big");
  for (int i = 0; i < 2500; ++i) graph_.AddFile(dir, "f" + std::to_string(i), "");
  auto f = MakeFs(Settings());
  ASSERT_TRUE(f);
  ASSERT_FALSE(f->Mkdir(ctx_, "big"));  // cached
  // Drops the requests made by MakeFs and Mkdir, so the count below covers List alone.
  graph_.ClearLog();
  auto entries = f->List(ctx_, "big");
  ASSERT_TRUE(entries) << entries.error().Message();
  EXPECT_EQ(entries->size(), 2500u);
  auto pages = Requests("GET", "/children");
  // 2,500 children fill pages of 1,000, 1,000 and 500. The tokens 1000 and 2000 below are the
  // numbers of children already given.
  ASSERT_EQ(pages.size(), 3u);
  const std::string base = "/v1.0/drives/" + graph_.DefaultDriveID() + "/items/" + dir + "/children?$top=1000";
  EXPECT_EQ(pages[0].target, base);
  EXPECT_EQ(pages[1].target, base + "&$skiptoken=1000");
  EXPECT_EQ(pages[2].target, base + "&$skiptoken=2000");
}

// A OneNote notebook is no entry unless asked for, and no folder; a file
// is no folder either; deleted items are not listed.
TEST_F(ListTest, OneNoteFilesAndFolders) {
  graph_.AddOneNote(Root(), "Notebook");
  graph_.AddFile(Root(), "file.txt", "x");
  graph_.MarkDeleted(graph_.AddFile(Root(), "gone.txt", "x"));
  auto f = MakeFs(Settings());
  ASSERT_TRUE(f);
  testing::LogCapture logs;
  auto entries = f->List(ctx_, "");
  ASSERT_TRUE(entries) << entries.error().Message();
  // Only the plain file is left: the notebook is hidden by default and gone.txt carries the
  // deleted mark.
  EXPECT_EQ(Paths(*entries), std::vector<std::string>{"file.txt"});
  EXPECT_TRUE(logs.Has("DEBUG: OneNote file not shown in directory listing")) << ::testing::PrintToString(logs.Lines());

  Simple s = Settings();
  s.Set("expose_onenote_files", "true");
  auto exposed = MakeFs(std::move(s));
  ASSERT_TRUE(exposed);
  entries = exposed->List(ctx_, "");
  ASSERT_TRUE(entries);
  // The deleted file stays out here too; the option adds the notebook and nothing else. It sorts
  // first because capital N comes before small f.
  EXPECT_EQ(Paths(*entries), (std::vector<std::string>{"Notebook", "file.txt"}));

  struct Case {
    std::string path, error;
  } cases[] = {{"Notebook/sub", "found OneNote file when looking for folder"},
               {"file.txt/sub", "found file when looking for folder"}};
  // Both paths need an existing item that is not a folder as their parent, so Mkdir has to fail
  // rather than create something beside it. The search through the message allows for other text
  // around the reason.
  for (const auto& c : cases) {
    Error err = f->Mkdir(ctx_, c.path);
    ASSERT_TRUE(err) << c.path;
    EXPECT_NE(err.Message().find(c.error), std::string::npos) << err.Message();
  }
  auto unknown = f->FindLeaf(ctx_, "nowhere#123", "x");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "couldn't find parent ID");
}

// Mkdir makes the missing levels, each asking the service to refuse a name
// that exists.
TEST_F(ListTest, MkdirMakesEachLevel) {
  auto f = MakeFs(Settings());
  ASSERT_TRUE(f);
  graph_.ClearLog();
  ASSERT_FALSE(f->Mkdir(ctx_, "a b/c#d"));
  auto posts = Requests("POST", "/children");
  // One POST per missing level, parent first: "a b", then "c#d" inside it. So posts[1] is the
  // leaf.
  ASSERT_EQ(posts.size(), 2u);
  // Comparing parsed JSON ignores the order of keys but fails on an extra or missing field. The
  // name travels with its # unescaped.
  EXPECT_EQ(json::parse(posts[1].body),
            json::parse(R"({"name":"c#d","folder":{"childCount":0},"@name.conflictBehavior":"fail"})"));
  auto entries = f->List(ctx_, "a b");
  ASSERT_TRUE(entries);
  EXPECT_EQ(Paths(*entries), std::vector<std::string>{"a b/c#d/"});
  ASSERT_FALSE(f->Mkdir(ctx_, "a b/c#d"));  // exists: nothing more
  // The log was not cleared after the first Mkdir, so a total that is still 2 shows the second one
  // sent no POST for a folder.
  EXPECT_EQ(Requests("POST", "/children").size(), 2u);
}

// A folder shared from another drive is listed under its own name and
// entered through the sharer's drive, also by ListR.
TEST_F(ListTest, SharedFolderFromAnotherDrive) {
  const std::string other = graph_.AddDrive("personal", "Friend");
  const std::string holiday = graph_.AddFolder(Root(other), "Holiday");
  graph_.AddFile(holiday, "beach.jpg", "sand");
  const std::string inner = graph_.AddFolder(holiday, "day2");
  graph_.AddFile(inner, "sea.jpg", "water");
  // The entry in the user's own root only points at the folder; its children live in the other
  // drive. Both carry the name Holiday.
  graph_.AddShared(Root(), "Holiday", holiday);
  graph_.AddFile(Root(), "own.txt", "x");
  Simple s = Settings();
  s.Set("delta", "true");
  auto f = MakeFs(std::move(s));
  ASSERT_TRUE(f);
  auto top = f->List(ctx_, "");
  ASSERT_TRUE(top);
  EXPECT_EQ(Paths(*top), (std::vector<std::string>{"Holiday/", "own.txt"}));
  auto inside = f->List(ctx_, "Holiday");
  ASSERT_TRUE(inside) << inside.error().Message();
  EXPECT_EQ(Paths(*inside), (std::vector<std::string>{"Holiday/beach.jpg", "Holiday/day2/"}));

  // The two List calls above have already met these folders. Flushing the directory cache makes
  // ListR start without what they found.
  f->DirCacheFlush();
  testing::LogCapture logs;
  auto all = ListR(*f, "");
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(Paths(*all), (std::vector<std::string>{"Holiday/", "Holiday/beach.jpg", "Holiday/day2/",
                                                   "Holiday/day2/sea.jpg", "own.txt"}));
  EXPECT_TRUE(logs.Has("DEBUG: Listing shared directory")) << ::testing::PrintToString(logs.Lines());
  // The dollar sign may be logged as it is or percent-encoded, so finding the request in either
  // form is enough.
  EXPECT_FALSE(Requests("GET", "/root/delta?%24top=1000").empty() && Requests("GET", "/root/delta?$top=1000").empty());
}

// ListR below the root keeps only what is below it, lists an item met
// twice once, and leaves deleted items out.
TEST_F(ListTest, ListRBelowTheRoot) {
  const std::string a = graph_.AddFolder(Root(), "a");
  // The name "ab" begins with "a", so comparing paths by bare prefix, without the slash, would
  // wrongly let ab and z.txt into the listing of "a".
  const std::string ab = graph_.AddFolder(Root(), "ab");
  const std::string x = graph_.AddFile(a, "x.txt", "x");
  graph_.AddFile(ab, "z.txt", "z");
  const std::string sub = graph_.AddFolder(a, "sub");
  graph_.AddFile(sub, "y.txt", "y");
  graph_.MarkDeleted(graph_.AddFile(sub, "gone.txt", "g"));
  graph_.AddFile(Root(), "top.txt", "t");
  // Makes the delta give x.txt more than once. The exact comparison below would fail if both
  // copies came through.
  graph_.RepeatInDelta(x);
  Simple s = Settings();
  s.Set("delta", "true");
  s.Set("list_chunk", "3");
  auto f = MakeFs(std::move(s));
  ASSERT_TRUE(f);
  graph_.ClearLog();
  auto all = ListR(*f, "a");
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(Paths(*all), (std::vector<std::string>{"a/sub/", "a/sub/y.txt", "a/x.txt"}));
  // The delta is read from the root even though only "a" was asked for, so items outside it use up
  // pages as well. The three entries kept would fit in a single page.
  EXPECT_GE(Requests("GET", "/root/delta").size(), 4u);  // pages of three

  auto whole = ListR(*f, "");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->size(), 7u);
}

// Rmdir refuses a folder with a live item but not one with deleted items
// only; neither Rmdir nor Purge touch the root.
TEST_F(ListTest, RmdirAndPurge) {
  const std::string onlyDeleted = graph_.AddFolder(Root(), "only-deleted");
  graph_.MarkDeleted(graph_.AddFile(onlyDeleted, "old.txt", "x"));
  const std::string live = graph_.AddFolder(Root(), "live");
  graph_.AddFile(live, "keep.txt", "x");
  auto f = MakeFs(Settings());
  ASSERT_TRUE(f);
  // An Error tests true when it holds a failure, so EXPECT_FALSE here means the removal succeeded.
  EXPECT_FALSE(f->Rmdir(ctx_, "only-deleted"));
  EXPECT_FALSE(graph_.Item(onlyDeleted));
  EXPECT_TRUE(Is(f->Rmdir(ctx_, "live"), fs::ErrorDirectoryHasEntries));
  EXPECT_TRUE(Is(f->Rmdir(ctx_, "missing"), fs::ErrorDirectoryMissing));
  EXPECT_EQ(f->Rmdir(ctx_, "").Message(), "can't purge root directory");
  EXPECT_EQ(f->Purge(ctx_, "").Message(), "can't purge root directory");
  // Purge removes the same folder that Rmdir refused above, along with the file in it.
  EXPECT_FALSE(f->Purge(ctx_, "live"));
  EXPECT_FALSE(graph_.Item(live));
  // The cache forgot it: the folder can be made again.
  ASSERT_FALSE(f->Mkdir(ctx_, "live"));

}

// Quota: all zero is unknown, else every count the drive gives.
TEST_F(ListTest, About) {
  graph_.AddFile(Root(), "f", "12345");
  auto f = MakeFs(Settings());
  ASSERT_TRUE(f);
  auto usage = f->About(ctx_);
  ASSERT_TRUE(usage) << usage.error().Message();
  // The shift is done in int64_t because 1 << 40 does not fit a 32-bit int.
  EXPECT_EQ((*usage)->Total, int64_t{1} << 40);
  // The five bytes of "12345", the only file in the drive; Free below is the total less these.
  EXPECT_EQ((*usage)->Used, 5);
  EXPECT_EQ((*usage)->Trashed, 0);
  EXPECT_EQ((*usage)->Free, (int64_t{1} << 40) - 5);
  EXPECT_FALSE((*usage)->Other);
  EXPECT_FALSE((*usage)->Objects);
  graph_.SetZeroQuota(true);
  usage = f->About(ctx_);
  ASSERT_TRUE(usage);
  EXPECT_EQ((*usage)->MarshalJSON(), "{}");
}

// Sharing links and their direct forms by drive type and link shape.
TEST_F(ListTest, PublicLinks) {
  const std::string business = graph_.AddDrive("business", "Documents");
  const std::string library = graph_.AddDrive("documentLibrary", "Shared Documents");
  const std::string forbidden = graph_.AddDrive("business", "Locked");
  graph_.SetLinksForbidden(forbidden, true);
  // One link conversion. An empty driveType or form leaves that setting untouched.
  struct Case {
    std::string name, drive, driveType, form;
    bool folder;
    // The expected link from the link the service gave.
    std::function<std::string(const std::string&)> want;
    // Whether the notice about an unconverted link must be logged. A folder's link also comes back
    // unchanged, but without the notice.
    bool notice;
  };
  auto last = [](const std::string& link) { return link.substr(link.rfind('/') + 1); };
  const std::string consumer = graph_.URL();
  // The lambdas hold last and consumer by reference, so both must be declared before this table
  // and live as long as it does.
  std::vector<Case> cases = {
      {"business file", business, "", "", false,
       [&](const std::string& l) {
         return "https://contoso-my.sharepoint.example/personal/ryan_contoso/_layouts/15/download.aspx?share=" +
                last(l);
       },
       false},
      {"personal file", "", "", "", false,
       [&](const std::string& l) {
         // The personal form encodes the whole link, not just its last part, in URL-safe base64
         // without padding, after the prefix "u!".
         return consumer + "/v1.0/shares/u!" + base64::Encode(base64::RawURLEncoding, l) + "/root/content";
       },
       false},
      {"library g", library, "", "g", false,
       [&](const std::string& l) {
         return "https://contoso.sharepoint.example/_layouts/15/download.aspx?share=" + last(l);
       },
       false},
      {"library s", library, "", "s", false,
       [&](const std::string& l) {
         return "https://contoso.sharepoint.example/sites/marketing/_layouts/15/download.aspx?share=" + last(l);
       },
       false},
      {"library t", library, "", "t", false,
       [&](const std::string& l) {
         return "https://contoso.sharepoint.example/teams/marketing/_layouts/15/download.aspx?share=" + last(l);
       },
       false},
      {"business folder", business, "", "", true, [](const std::string& l) { return l; }, false},
      {"library unknown shape", library, "", "x", false, [](const std::string& l) { return l; }, true},
      {"unknown drive type", business, "teamDrive", "", false, [](const std::string& l) { return l; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The form is set on the drive and not set back afterwards. Each library case therefore names
    // its own instead of relying on the case before.
    if (!c.form.empty()) graph_.SetLinkForm(c.drive, c.form);
    Simple s = Settings(c.drive);
    if (!c.driveType.empty()) s.Set("drive_type", c.driveType);
    auto f = MakeFs(std::move(s));
    ASSERT_TRUE(f);
    const std::string parent = Root(c.drive);
    // The case's index in the table keeps names apart where cases share a drive; "library g" gives
    // item-2. This needs c to be a reference into the vector, since the address of a copy would
    // give no valid index.
    const std::string name = "item-" + std::to_string(&c - cases.data());
    const std::string id = c.folder ? graph_.AddFolder(parent, name) : graph_.AddFile(parent, name, "x");
    testing::LogCapture logs;
    auto link = f->PublicLink(ctx_, name, fs::DurationOff.AsDuration(), false);
    ASSERT_TRUE(link) << link.error().Message();
    json perms = json::parse(graph_.Permissions(id));
    // The new item must hold exactly the one permission PublicLink created. The link is read back
    // from it, so the expected value is built from what the service really gave.
    ASSERT_EQ(perms.size(), 1u);
    const std::string given = perms[0]["link"]["webUrl"];
    EXPECT_EQ(*link, c.want(given));
    // Checked for equality, so a notice that is logged where none belongs fails just as a missing
    // one does.
    EXPECT_EQ(logs.Has("NOTICE: Don't know how to convert share link to direct link - returning the link as is"),
              c.notice)
        << ::testing::PrintToString(logs.Lines());
  }
  auto locked = MakeFs(Settings(forbidden));
  ASSERT_TRUE(locked);
  graph_.AddFile(Root(forbidden), "f", "x");
  auto refused = locked->PublicLink(ctx_, "f", time::Hour, false);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Message().ends_with(" (is making public links permitted by the org admin?)"))
      << refused.error().Message();
  auto sent = Requests("POST", "/createLink");
  ASSERT_FALSE(sent.empty());
  // The log still holds the requests of the cases above; the last one is the refused request,
  // whose one-hour duration must have been sent as an expiry time.
  EXPECT_TRUE(json::parse(sent.back().body).contains("expirationDateTime")) << sent.back().body;
}

// CleanUp with two checkers: every file keeps only its current version,
// never more than two version requests run at once, and a folder that
// cannot be listed is logged and passed.
TEST_F(ListTest, CleanUpWithTwoCheckers) {
  std::vector<std::string> files;
  for (const char* dir : {"d1", "d2", "d3"}) {
    const std::string id = graph_.AddFolder(Root(), dir);
    for (int i = 0; i < 3; ++i) {
      files.push_back(graph_.AddFile(id, "f" + std::to_string(i), "x"));
      graph_.AddVersions(files.back(), 3);
    }
  }
  const std::string broken = graph_.AddFolder(Root(), "broken");
  // Only the listing of this folder fails, with a 403. CleanUp must still succeed and reach the
  // other three folders.
  graph_.AddFault({.method = "GET", .path = "*/items/" + broken + "/children", .times = -1, .status = 403});
  const std::string route = "DELETE /v1.0/drives/*/items/*/versions/*";
  // The delays keep requests open long enough to overlap. Without them two checkers could finish
  // in turn and the count of exactly 2 below would not be reliable.
  graph_.SetRouteDelay(route, 20 * time::Millisecond);
  graph_.SetRouteDelay("GET /v1.0/drives/*/items/*/versions", 20 * time::Millisecond);
  auto f = MakeFs(Settings());
  ASSERT_TRUE(f);
  ci_->Checkers = 2;
  testing::LogCapture logs;
  ASSERT_FALSE(f->CleanUp(ctx_));
  for (const auto& id : files) EXPECT_EQ(graph_.Item(id)->versions, std::vector<std::string>{"3.0"}) << id;
  // Nine files with two old versions each make 18 deletions; version 3.0 is the one kept.
  EXPECT_EQ(Requests("DELETE", "/versions/").size(), 18u);
  EXPECT_EQ(graph_.MaxInFlight(route), 2);
  // Here 2 is only an upper limit, whereas the deletions above must really reach it.
  EXPECT_LE(graph_.MaxInFlight("GET /v1.0/drives/*/items/*/versions"), 2);
  EXPECT_TRUE(logs.Logged("Failed to list \"broken\"")) << ::testing::PrintToString(logs.Lines());
}

}  // namespace
}  // namespace ferrow::backend::onedrive
