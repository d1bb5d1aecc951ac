// Uploads, content updates, modification times and the metadata written
// with them, against the fake Drive server.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "backend/drive/drive.h"
#include "backend/drive/drive_testing.h"
#include "fs/configmap.h"
#include "fs/fserrors/fserrors.h"
#include "fs/hash/hash.h"
#include "fs/object/object.h"
#include "lib/readers/readers.h"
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

  // The upload requests of the log, one line each: route, method, the
  // "Content-Range" when there is one, status.
  std::vector<std::string> UploadLines() const {
    std::vector<std::string> out;
    for (const auto& r : drive_.Log()) {
      if (!r.route.starts_with("upload.")) continue;
      std::string line = r.route + " " + r.method;
      if (auto it = r.headers.find("Content-Range"); it != r.headers.end()) line += " " + it->second;
      out.push_back(line + " " + std::to_string(r.status));
    }
    return out;
  }

  // Uploads data as remote through Put, of known size or not, counting the
  // bytes read from the source.
  struct Uploaded {
    Result<fs::ObjectPtr> obj;
    uint64_t read = 0;
  };
  Uploaded PutData(Fs& f, const std::string& remote, const std::string& data, bool known = true,
                   time::Time modTime = time::Time::Unix(1700000000, 0)) {
    io::StringReader in(data);
    lib::readers::CountingReader counted(in);
    auto src = fs::object::NewStaticObjectInfo(remote, modTime, known ? static_cast<int64_t>(data.size()) : -1, true);
    Uploaded u{OnClock([&] { return f.Put(ctx_, counted, src, {}); })};
    u.read = counted.BytesRead();
    return u;
  }

  static std::string MD5(const std::string& data) {
    fs::hash::RegisterBuiltins();
    io::StringReader in(data);
    auto sums = fs::hash::StreamTypes(in, fs::hash::NewHashSet(fs::hash::MD5));
    return sums ? (*sums)[fs::hash::MD5] : "";
  }

  // Bytes that differ from chunk to chunk.
  static std::string Data(std::size_t n) {
    std::string s(n, '\0');
    uint32_t x = 12345;
    for (std::size_t i = 0; i < n; i++) {
      x = x * 1103515245 + 12345;
      s[i] = static_cast<char>(x >> 24);
    }
    return s;
  }

  std::vector<std::unique_ptr<Simple>> params_;
};

constexpr int64_t MiB = 1 << 20;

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

// Uploads as the fake's log shows them: the cut-off both ways, sessions in
// chunks of known and unknown length, empty content, a chunk retried, a
// session that ends without its record, and a chunk Drive took in part.
TEST_F(DriveUploadTest, UploadsTable) {
  struct Case {
    std::string name;
    int64_t size;
    bool known = true;
    std::vector<testing::FaultRule> faults;
    std::vector<std::string> want;
    std::string wantErr;  // a retryable error beginning so
    Simple settings = {};
  };
  const std::string s = "upload.resumable POST 200";
  const std::string c1 = "upload.chunk POST bytes 0-8388607/20971520 ";
  const std::string c2 = "upload.chunk POST bytes 8388608-16777215/20971520 ";
  const std::string c3 = "upload.chunk POST bytes 16777216-20971519/20971520 ";
  const Case cases[] = {
      {"below the cut-off", 8 * MiB - 1, true, {}, {"upload.multipart POST 200"}},
      {"at the cut-off", 8 * MiB, true, {}, {s, "upload.chunk POST bytes 0-8388607/8388608 200"}},
      {"unknown size", 10, false, {}, {s, "upload.chunk POST bytes 0-9/10 200"}},
      {"three chunks", 20 * MiB, true, {}, {s, c1 + "308", c2 + "308", c3 + "200"}},
      {"three chunks of unknown size",
       20 * MiB,
       false,
       {},
       {s, "upload.chunk POST bytes 0-8388607/* 308", "upload.chunk POST bytes 8388608-16777215/* 308", c3 + "200"}},
      {"unknown size ending on a chunk boundary",
       16 * MiB,
       false,
       {},
       {s, "upload.chunk POST bytes 0-8388607/* 308", "upload.chunk POST bytes 8388608-16777215/* 308",
        "upload.chunk POST bytes */16777216 200"}},
      {"empty of unknown size", 0, false, {}, {s, "upload.chunk POST bytes */0 200"}},
      {"known empty with no cut-off", 0, true, {}, {s, "upload.chunk POST bytes */0 200"}, "",
       Simple{{"upload_cutoff", "0"}}},
      {"chunk 2 answered 500",
       20 * MiB,
       true,
       {{.route = "upload.chunk", .after = 1, .status = 500}},
       {s, c1 + "308", c2 + "500", c2 + "308", c3 + "200"}},
      {"last chunk answered 308",
       20 * MiB,
       true,
       {{.route = "upload.chunk", .after = 2, .kind = testing::FaultKind::kLastChunk308}},
       {s, c1 + "308", c2 + "308", c3 + "308"},
       "Incomplete upload - retry, last error 308"},
      {"half of chunk 2 taken",
       20 * MiB,
       true,
       {{.route = "upload.chunk", .after = 1, .kind = testing::FaultKind::kPartialChunk}},
       {s, c1 + "308", c2 + "308", "upload.chunk POST bytes 12582912-16777215/20971520 308", c3 + "200"}},
      {"Range before the chunk",
       20 * MiB,
       true,
       {{.route = "upload.chunk", .after = 1, .kind = testing::FaultKind::kShortRange, .bytes = 4 * MiB}},
       {s, c1 + "308", c2 + "308"},
       "Incomplete upload - retry, after sending bytes 8388608-16777215 Drive holds 4194304 bytes"},
      {"no Range after chunk 2",
       20 * MiB,
       true,
       {{.route = "upload.chunk", .after = 1, .kind = testing::FaultKind::kShortRange}},
       {s, c1 + "308", c2 + "308"},
       "Incomplete upload - retry, after sending bytes 8388608-16777215 Drive holds 0 bytes"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = OpenFs(c.settings);
    ASSERT_TRUE(f);
    drive_.ClearLog();
    drive_.ClearFaults();
    for (const auto& rule : c.faults) drive_.AddFault(rule);
    const std::string data = Data(static_cast<std::size_t>(c.size));
    const std::string name = "case" + std::to_string(n++) + ".bin";
    auto up = PutData(*f, name, data, c.known);
    EXPECT_EQ(UploadLines(), c.want);
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(up.obj);
      EXPECT_TRUE(up.obj.error().Message().starts_with(c.wantErr)) << up.obj.error().Message();
      EXPECT_TRUE(fs::fserrors::IsRetryError(up.obj.error()));
      EXPECT_FALSE(drive_.Find(name));
      continue;
    }
    ASSERT_TRUE(up.obj) << up.obj.error().Message();
    // The source is read once, whatever was sent again.
    EXPECT_EQ(up.read, data.size());
    EXPECT_EQ((*up.obj)->Remote(), name);
    EXPECT_EQ((*up.obj)->Size(), c.size);
    auto md5 = (*up.obj)->Hash(ctx_, fs::hash::MD5);
    ASSERT_TRUE(md5);
    EXPECT_EQ(*md5, MD5(data));
    auto item = drive_.Find(name);
    ASSERT_TRUE(item);
    EXPECT_TRUE(item->content == data);
  }
}

}  // namespace
}  // namespace ferrow::backend::drive
