// OneDrive objects against the fake Graph service: downloads with their
// redirect, ranges and virus answers, modification times, removal and old
// versions.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backend/onedrive/fake_remote_test.h"
#include "base/io/io.h"
#include "fs/fs.h"
#include "fs/open_options.h"

namespace ferrow::backend::onedrive {
namespace {

using nlohmann::json;

class ObjectTest : public GraphRemoteTest {
 protected:
  Result<std::string> ReadAll(Object& o, fs::OpenOptions options = {}) {
    auto rc = o.Open(ctx_, options);
    if (!rc) return Unexpected(rc.error());
    auto data = io::ReadAll(**rc);
    (void)(*rc)->Close();
    if (!data) return Unexpected(data.error());
    return *data;
  }
};

// The content request and the redirect it is answered with: the range
// rides on both, the credentials only on the first; no range for an empty
// object; AVOverride only when asked for.
TEST_F(ObjectTest, OpenFollowsTheRedirectWithoutCredentials) {
  graph_.AddFile(Root(), "digits.txt", "0123456789abcdef");
  graph_.AddFile(Root(), "empty.txt", "");
  auto f = MakeFs(Settings());
  ASSERT_TRUE(f);
  auto o = Obj(f, "digits.txt");
  ASSERT_TRUE(o);

  graph_.ClearLog();
  auto got = ReadAll(*o, {std::make_shared<fs::RangeOption>(2, 5)});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "2345");
  auto log = graph_.Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_TRUE(log[0].target.ends_with("/content")) << log[0].target;
  EXPECT_TRUE(log[0].authorization);
  EXPECT_EQ(log[0].range, "bytes=2-5");
  EXPECT_EQ(log[0].status, 302);
  EXPECT_TRUE(log[1].target.starts_with("/download/")) << log[1].target;
  EXPECT_FALSE(log[1].authorization);
  EXPECT_EQ(log[1].range, "bytes=2-5");
  EXPECT_EQ(log[1].status, 206);
  EXPECT_EQ(o->Size(), 16);  // a ranged answer leaves the size

  auto empty = Obj(f, "empty.txt");
  ASSERT_TRUE(empty);
  graph_.ClearLog();
  got = ReadAll(*empty, {std::make_shared<fs::RangeOption>(0, 9)});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "");
  for (const auto& e : graph_.Log()) EXPECT_EQ(e.range, "") << e.target;

  EXPECT_EQ(Requests("GET", "AVOverride").size(), 0u);
  Simple s = Settings();
  s.Set("av_override", "true");
  auto av = MakeFs(std::move(s));
  ASSERT_TRUE(av);
  auto o2 = Obj(av, "digits.txt");
  ASSERT_TRUE(o2);
  graph_.ClearLog();
  ASSERT_TRUE(ReadAll(*o2));
  auto content = Requests("GET", "/content");
  ASSERT_EQ(content.size(), 1u);
  EXPECT_TRUE(content[0].target.ends_with("/content?AVOverride=1")) << content[0].target;
}

// A malware-marked item: the virus message names the header's value and
// wraps the service's error; av_override downloads it.
TEST_F(ObjectTest, VirusAnswer) {
  const std::string id = graph_.AddFile(Root(), "eicar.com", "X5O!P%@AP");
  graph_.MarkMalware(id);
  auto f = MakeFs(Settings());
  ASSERT_TRUE(f);
  auto o = Obj(f, "eicar.com");
  ASSERT_TRUE(o);
  auto got = ReadAll(*o);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().starts_with(
      "server reports this file is infected with a virus - use --onedrive-av-override to download anyway: "
      "Eicar-Test-Signature: accessDenied"))
      << got.error().Message();
  EXPECT_TRUE(api::AsError(got.error()));

  Simple s = Settings();
  s.Set("av_override", "true");
  auto av = MakeFs(std::move(s));
  ASSERT_TRUE(av);
  auto o2 = Obj(av, "eicar.com");
  ASSERT_TRUE(o2);
  got = ReadAll(*o2);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "X5O!P%@AP");
}

// A whole download corrects a listed size that was wrong; a ranged one
// does not. Nothing is sent for an object without ID or a OneNote one.
TEST_F(ObjectTest, SizeFromTheDownloadAndRefusals) {
  const std::string id = graph_.AddFile(Root(), "f.bin", "123456789");
  auto f = MakeFs(Settings());
  ASSERT_TRUE(f);
  auto item = f->readMetaDataForPath(ctx_, "f.bin");
  ASSERT_FALSE(item.err);
  item.info.Size = 4;
  auto ranged = f->newObjectWithInfo(ctx_, "f.bin", &item.info);
  ASSERT_TRUE(ranged);
  ASSERT_TRUE(ReadAll(**ranged, {std::make_shared<fs::RangeOption>(0, 1)}));
  EXPECT_EQ((*ranged)->Size(), 4);
  ASSERT_TRUE(ReadAll(**ranged));
  EXPECT_EQ((*ranged)->Size(), 9);

  graph_.ClearLog();
  Object none(f, "none");
  auto err = none.Open(ctx_, {});
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(), "can't download - no id");
  item.info.Package = api::PackageFacet{"oneNote"};
  auto note = f->newObjectWithInfo(ctx_, "f.bin", &item.info);
  ASSERT_TRUE(note);
  err = (*note)->Open(ctx_, {});
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(), "can't open a OneNote file");
  EXPECT_TRUE(graph_.Log().empty());
  (void)id;
}

// setMetaData of items: an empty quickXorHash leaves the hash empty, a bad
// one logs, a folder is refused and changes nothing.
TEST_F(ObjectTest, SetMetaDataHashes) {
  auto f = MakeFs(Settings());
  ASSERT_TRUE(f);
  api::Item item;
  item.ID = "x1";
  item.File = api::FileFacet{"text/plain", {}};
  Object o(f, "a");
  ASSERT_FALSE(o.setMetaData(item));
  EXPECT_EQ(*o.Hash(ctx_, QuickXorHashType()), "");
  EXPECT_EQ(o.MimeType(ctx_), "text/plain");
  ASSERT_TRUE(o.meta());
  EXPECT_EQ(o.meta()->mimeType, "text/plain");

  testing::LogCapture logs;
  item.File->Hashes.QuickXorHash = "not base64!";
  ASSERT_FALSE(o.setMetaData(item));
  EXPECT_EQ(*o.Hash(ctx_, QuickXorHashType()), "");
  EXPECT_TRUE(logs.Logged("Failed to decode QuickXorHash \"not base64!\"")) << ::testing::PrintToString(logs.Lines());

  api::Item folder;
  folder.ID = "d1";
  folder.Folder = api::FolderFacet{};
  Object fresh(f, "d");
  EXPECT_TRUE(Is(fresh.setMetaData(folder), fs::ErrorPathIsDirectory));
  EXPECT_FALSE(fresh.hasMetaData());
}

// A missing path is "object not found" and leaves nothing read.
TEST_F(ObjectTest, ReadMetaDataOfAMissingPath) {
  auto f = MakeFs(Settings());
  ASSERT_TRUE(f);
  for (const char* path : {"here.txt", "nothing/here.txt"}) {
    Object missing(f, path);
    Error err = missing.readMetaData(ctx_);
    EXPECT_TRUE(Is(err, fs::ErrorObjectMissing)) << path << ": " << err.Message();
    EXPECT_FALSE(missing.hasMetaData());
  }
  Object o(f, "here.txt");
  testing::LogCapture logs;
  EXPECT_EQ(o.Size(), 0);
  EXPECT_TRUE(logs.Logged("Failed to read metadata: object not found")) << ::testing::PrintToString(logs.Lines());
}

// SetModTime sends both times, keeping a known creation time; Remove goes
// to the recycle bin, or is permanent with hard_delete.
TEST_F(ObjectTest, SetModTimeAndRemove) {
  const time::Time created = *time::Parse(time::kRFC3339, "2020-01-01T00:00:00Z");
  graph_.AddFile(Root(), "t.txt", "x", created);
  auto f = MakeFs(Settings(graph_.AddDrive("business", "Documents")));
  auto p = MakeFs(Settings());
  ASSERT_TRUE(f && p);
  auto o = Obj(p, "t.txt");
  ASSERT_TRUE(o);
  const time::Time when = *time::Parse(time::kRFC3339, "2024-05-01T10:20:30Z");
  graph_.ClearLog();
  ASSERT_FALSE(o->SetModTime(ctx_, when));
  auto patches = Requests("PATCH");
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(json::parse(patches[0].body),
            json::parse(R"({"fileSystemInfo":{"createdDateTime":"2020-01-01T00:00:00Z",
                                              "lastModifiedDateTime":"2024-05-01T10:20:30Z"}})"));
  EXPECT_TRUE(o->ModTime(ctx_).Equal(when));

  graph_.ClearLog();
  ASSERT_FALSE(o->Remove(ctx_));
  ASSERT_EQ(Requests("DELETE").size(), 1u);
  EXPECT_FALSE(p->NewObject(ctx_, "t.txt"));

  const std::string business = f->driveID;
  graph_.AddFile(Root(business), "h.txt", "x");
  Simple s = Settings(business);
  s.Set("hard_delete", "true");
  auto hard = MakeFs(std::move(s));
  ASSERT_TRUE(hard);
  auto h = Obj(hard, "h.txt");
  ASSERT_TRUE(h);
  graph_.ClearLog();
  ASSERT_FALSE(h->Remove(ctx_));
  ASSERT_EQ(Requests("POST", "/permanentDelete").size(), 1u);
  EXPECT_TRUE(Requests("DELETE").empty());
}

// Old versions: all but the current one go, one at a time; a single
// version deletes nothing; a dry run logs the skip and sends nothing.
TEST_F(ObjectTest, DeleteVersions) {
  const std::string many = graph_.AddFile(Root(), "many.txt", "x");
  const std::string one = graph_.AddFile(Root(), "one.txt", "x");
  graph_.AddVersions(many, 3);
  graph_.AddVersions(one, 1);
  auto f = MakeFs(Settings());
  ASSERT_TRUE(f);
  auto o1 = Obj(f, "one.txt");
  ASSERT_TRUE(o1);
  graph_.ClearLog();
  ASSERT_FALSE(o1->deleteVersions(ctx_));
  EXPECT_EQ(graph_.Log().size(), 1u);

  auto o3 = Obj(f, "many.txt");
  ASSERT_TRUE(o3);
  ci_->DryRun = true;
  {
    testing::LogCapture logs;
    graph_.ClearLog();
    ASSERT_FALSE(o3->deleteVersion(ctx_, "2.0"));
    EXPECT_TRUE(graph_.Log().empty());
    EXPECT_TRUE(logs.Has("NOTICE: Skipped delete version as --dry-run is set"))
        << ::testing::PrintToString(logs.Lines());
  }
  ci_->DryRun = false;
  testing::LogCapture logs;
  graph_.ClearLog();
  ASSERT_FALSE(o3->deleteVersions(ctx_));
  auto deletes = Requests("DELETE");
  ASSERT_EQ(deletes.size(), 2u);
  EXPECT_TRUE(deletes[0].target.ends_with("/versions/2.0")) << deletes[0].target;
  EXPECT_TRUE(deletes[1].target.ends_with("/versions/1.0")) << deletes[1].target;
  EXPECT_TRUE(logs.Has("INFO: removing version \"2.0\"")) << ::testing::PrintToString(logs.Lines());
  EXPECT_EQ(graph_.Item(many)->versions, std::vector<std::string>{"3.0"});
}

}  // namespace
}  // namespace ferrow::backend::onedrive
