// Folders with metadata against the fake Graph service: what each drive
// type is sent, and what the entries give back.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backend/onedrive/fake_remote_test.h"
#include "backend/onedrive/onedrive.h"
#include "fs/config_info.h"
#include "fs/fs.h"
#include "testing/log_capture.h"

namespace ferrow::backend::onedrive {
namespace {

using json = nlohmann::json;

class FoldersTest : public GraphRemoteTest {
 protected:
  std::shared_ptr<Directory> Mkdir(Fs& f, std::string_view dir, const fs::Metadata& m, Error* err = nullptr) {
    auto d = f.MkdirMetadata(ctx_, dir, m);
    if (err) *err = d ? Error() : d.error();
    if (!err) {
      EXPECT_TRUE(d) << dir << ": " << d.error().Message();
    }
    return d ? std::dynamic_pointer_cast<Directory>(*d) : nullptr;
  }
  std::optional<testing::GraphItem> ItemAt(std::string_view drive, std::string_view name) {
    const json tree = json::parse(graph_.TreeJSON());
    for (const auto& e : tree["drives"]) {
      if (e["id"] != drive) continue;
      for (const auto& it : e["items"])
        if (it["path"] == name) return graph_.Item(it["id"].get<std::string>());
    }
    return std::nullopt;
  }
};

const time::Time kMtime = time::Time::Unix(1600000000);
const time::Time kBtime = time::Time::Unix(1500000000);
const fs::Metadata kTimes = {{"mtime", "2020-09-13T12:26:40Z"}, {"btime", "2017-07-14T02:40:00Z"}};

// One POST holding both times on Personal; on Business the POST, whose
// times the service ignores, and one PATCH by path.
TEST_F(FoldersTest, CreatedWithTheirTimes) {
  for (std::string type : {"personal", "business"}) {
    SCOPED_TRACE(type);
    const std::string drive = type == "personal" ? graph_.DefaultDriveID() : graph_.AddDrive(type, "Docs");
    auto f = MakeFs(Settings(drive));
    ASSERT_TRUE(f);
    graph_.ClearLog();
    auto d = Mkdir(*f, "photos/2020", kTimes);
    ASSERT_TRUE(d);
    auto posts = Requests("POST", "/children");
    ASSERT_EQ(posts.size(), 2u);  // the parent, then the folder
    json body = json::parse(posts[1].body);
    EXPECT_EQ(body["name"], "2020");
    EXPECT_EQ(body["@name.conflictBehavior"], "fail");
    EXPECT_EQ(body["fileSystemInfo"]["lastModifiedDateTime"], "2020-09-13T12:26:40Z");
    EXPECT_EQ(body["fileSystemInfo"]["createdDateTime"], "2017-07-14T02:40:00Z");
    auto patches = Requests("PATCH");
    ASSERT_EQ(patches.size(), type == "personal" ? 0u : 1u);
    if (!patches.empty()) {
      EXPECT_TRUE(patches[0].target.ends_with(":/2020:")) << patches[0].target;
    }
    auto item = ItemAt(drive, "photos/2020");
    ASSERT_TRUE(item);
    EXPECT_TRUE(item->modified.Equal(kMtime)) << item->modified.String();
    EXPECT_TRUE(item->created.Equal(kBtime)) << item->created.String();
    EXPECT_EQ(d->Remote(), "photos/2020");
    EXPECT_TRUE(d->ModTime(ctx_).Equal(kMtime));
    EXPECT_EQ(d->MimeType(ctx_), "inode/directory");
    EXPECT_FALSE(d->ID().empty());
    auto m = d->Metadata(ctx_);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->at("btime"), "2017-07-14T02:40:00Z");
    EXPECT_EQ(m->at("content-type"), "inode/directory");
  }
}

// A folder that exists is updated by one PATCH; a map with nothing
// writeable creates the folder, or leaves it, without a PATCH.
TEST_F(FoldersTest, ExistingFoldersAndMapsWithNothingWriteable) {
  const std::string business = graph_.AddDrive("business", "Docs");
  auto f = MakeFs(Settings(business));
  ASSERT_TRUE(f);
  graph_.AddFolder(Root(business), "kept");
  graph_.ClearLog();
  ASSERT_TRUE(Mkdir(*f, "kept", kTimes));
  EXPECT_EQ(Requests("POST").size(), 0u);
  EXPECT_EQ(Requests("PATCH").size(), 1u);

  struct Case {
    std::string name;
    fs::Metadata m;
    std::string line;  // a DEBUG line it logs
  } cases[] = {
      {"read-only keys", {{"id", "x"}, {"utime", "2020-01-01T00:00:00Z"}}, "skipping unsupported metadata item: id: x"},
      {"description on Business", {{"description", "holiday"}},
       "metadata description is only supported for OneDrive Personal -- skipping: holiday"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = "new" + std::to_string(n++);
    for (bool exists : {false, true}) {
      graph_.ClearLog();
      testing::LogCapture logs;
      auto d = Mkdir(*f, dir, c.m);
      ASSERT_TRUE(d);
      EXPECT_EQ(Requests("POST").size(), exists ? 0u : 1u);
      EXPECT_EQ(Requests("PATCH").size(), 0u);
      EXPECT_TRUE(logs.Logged(c.line));
      EXPECT_TRUE(logs.Has("DEBUG: no writeable metadata for directory \"" + dir + "\"")) << dir;
      EXPECT_EQ(d->Remote(), dir);
      if (c.name.starts_with("description")) {
        json post = Requests("POST").empty() ? json() : json::parse(Requests("POST")[0].body);
        EXPECT_FALSE(post.contains("description"));
        EXPECT_EQ(ItemAt(business, dir)->description, "");
      }
    }
  }
  // SetMetadata of an entry: nothing writeable keeps its record.
  auto d = Mkdir(*f, "kept", {});
  ASSERT_TRUE(d);
  const time::Time before = d->ModTime(ctx_);
  graph_.ClearLog();
  EXPECT_FALSE(d->SetMetadata(ctx_, {{"id", "x"}}));
  EXPECT_EQ(Requests("PATCH").size(), 0u);
  EXPECT_TRUE(d->ModTime(ctx_).Equal(before));
  EXPECT_FALSE(d->SetMetadata(ctx_, {{"mtime", "2020-09-13T12:26:40Z"}}));
  EXPECT_EQ(Requests("PATCH").size(), 1u);
  EXPECT_TRUE(d->ModTime(ctx_).Equal(kMtime));
}

// Setting a folder's time keeps its known creation time; a missing folder
// is not found and nothing is written; without a time an entry gives the
// default time.
TEST_F(FoldersTest, TimesOfFolders) {
  auto f = MakeFs(Settings());
  ASSERT_TRUE(f);
  auto d = Mkdir(*f, "a", kTimes);
  ASSERT_TRUE(d);
  const time::Time later = time::Time::Unix(1700000000);
  graph_.ClearLog();
  ASSERT_FALSE(d->SetModTime(ctx_, later));
  auto patches = Requests("PATCH");
  ASSERT_EQ(patches.size(), 1u);
  json body = json::parse(patches[0].body);
  EXPECT_EQ(body["fileSystemInfo"]["createdDateTime"], "2017-07-14T02:40:00Z");
  EXPECT_EQ(body["fileSystemInfo"]["lastModifiedDateTime"], "2023-11-14T22:13:20Z");
  EXPECT_TRUE(d->ModTime(ctx_).Equal(later));

  graph_.ClearLog();
  ASSERT_FALSE(f->DirSetModTime(ctx_, "a", kMtime));
  body = json::parse(Requests("PATCH")[0].body);
  EXPECT_EQ(body["fileSystemInfo"]["createdDateTime"], "2020-09-13T12:26:40Z");  // no record of a's btime here
  graph_.ClearLog();
  Error missing = f->DirSetModTime(ctx_, "none", kMtime);
  EXPECT_TRUE(Is(missing, fs::ErrorDirectoryMissing)) << missing.Message();
  EXPECT_EQ(Requests("PATCH").size(), 0u);

  Directory bare;
  bare.fs_ = f;
  bare.remote_ = "x";
  EXPECT_TRUE(bare.ModTime(ctx_).Equal(fs::GetConfig(ctx_)->DefaultTime.AsTime()));
  EXPECT_EQ(bare.MimeType(ctx_), "inode/directory");
}

}  // namespace
}  // namespace ferrow::backend::onedrive
