// Uploads, content updates, modification times and the metadata written
// with them, against the fake Drive server.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "backend/drive/drive.h"
#include "backend/drive/drive_testing.h"
#include "fs/configmap.h"
#include "fs/object/object.h"
#include "testing/fake_drive.h"

namespace ferrow::backend::drive {
namespace {

using fs::config::configmap::Simple;

class DriveUploadTest : public FakeDriveTest {
 protected:
  // A remote over the fake with the given settings, its pacer on the
  // test's clock; metadata as given.
  std::shared_ptr<Fs> OpenFs(Simple settings = {}, std::string_view root = "", bool metadata = false,
                             int retries = 3) {
    settings.Set("type", "drive");
    settings.Set("pacer_min_sleep", "1ms");
    settings.Set("token", TokenJSON());
    params_.push_back(std::make_unique<Simple>(std::move(settings)));
    auto info = fs::Find("drive");
    EXPECT_TRUE(info);
    auto m = fs::ConfigMap("drive", (*info)->Options, "gd", params_.back().get());
    auto [ctx, ci] = fs::AddConfig(context::Background());
    ci->LowLevelRetries = retries;
    ci->Metadata = metadata;
    ctx_ = ctx;
    auto f = OnClock([&] { return NewFsOnClock(ctx_, "gd", root, m, clock_); });
    EXPECT_TRUE(f) << f.error().Message();
    return f ? std::dynamic_pointer_cast<Fs>(*f) : nullptr;
  }

  std::vector<std::unique_ptr<Simple>> params_;
};

// The metadata of a write: nothing while the metadata option is off; with
// it on, the plain keys go to their fields, other keys to properties, and
// keys that need calls of their own, read-only ones and ones that cannot
// be set here are left out.
TEST_F(DriveUploadTest, MetadataStepMapsThePlainKeys) {
  const fs::Metadata meta = {{"mtime", "2024-03-05T14:07:09.123456789+01:00"},
                             {"btime", "2020-01-02T03:04:05.000Z"},
                             {"content-type", "image/jpeg"},
                             {"description", "holiday"},
                             {"starred", "false"},
                             {"writers-can-share", "true"},
                             {"copy-requires-writer-permission", "1"},
                             {"folder-color-rgb", "881133"},
                             {"viewed-by-me", "true"},
                             {"owner", "someone@example.com"},
                             {"permissions", "[]"},
                             {"labels", "[]"},
                             {"camera", "X100"}};
  auto src = fs::object::NewStaticObjectInfo("a.jpg", time::Time::Unix(1700000000, 0), 3, true);
  src->WithMetadata(meta);

  auto off = OpenFs();
  ASSERT_TRUE(off);
  api::File untouched;
  auto fn = off->fetchAndUpdateMetadata(ctx_, *src, {}, untouched, false);
  ASSERT_TRUE(fn) << fn.error().Message();
  EXPECT_EQ(api::ToJSON(untouched), "{}");
  api::File got;
  EXPECT_FALSE((*fn)(ctx_, got));

  auto on = OpenFs({}, "", true);
  ASSERT_TRUE(on);
  api::File info;
  fn = on->fetchAndUpdateMetadata(ctx_, *src, {}, info, false);
  ASSERT_TRUE(fn) << fn.error().Message();
  EXPECT_EQ(api::ToJSON(info),
            R"({"mimeType":"image/jpeg","description":"holiday","modifiedTime":"2024-03-05T14:07:09.123456789+01:00",)"
            R"("createdTime":"2020-01-02T03:04:05.000Z","copyRequiresWriterPermission":true,)"
            R"("folderColorRgb":"881133","properties":{"camera":"X100"},"starred":false,"writersCanShare":true})");
  EXPECT_FALSE((*fn)(ctx_, info));

  // An update keeps the creation time; a folder keeps its copy setting.
  api::File upd;
  auto fnu = on->updateMetadata(ctx_, upd, meta, true, true);
  ASSERT_TRUE(fnu);
  EXPECT_TRUE(upd.CreatedTime.empty());
  EXPECT_FALSE(upd.CopyRequiresWriterPermission);
  EXPECT_EQ(api::ToJSON(upd).find("copyRequiresWriterPermission"), std::string::npos);

  api::File bad;
  auto refused = on->updateMetadata(ctx_, bad, {{"starred", "yes"}}, false, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), R"(can't parse metadata "starred" = "yes": strconv.ParseBool: parsing "yes": invalid syntax)");
  src->WithMetadata({{"starred", "yes"}});
  api::File bad2;
  auto wrapped = on->fetchAndUpdateMetadata(ctx_, *src, {}, bad2, false);
  ASSERT_FALSE(wrapped);
  EXPECT_TRUE(wrapped.error().Message().starts_with("failed to update metadata from source object: can't parse"))
      << wrapped.error().Message();
}

}  // namespace
}  // namespace ferrow::backend::drive
