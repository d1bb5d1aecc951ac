// The built ferrow against a fake-graph program with two Business drives:
// copies and renames inside one drive stay on the service, and a copy
// between the drives passes the bytes through the engine. The fake's
// request log shows what went over the wire.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>

#include "base/environ/environ.h"
#include "base/io/io.h"
#include "base/process/process.h"
#include "cmd/fake_graph_program_testing.h"

#ifdef FERROW_FAKEGRAPH_PROGRAM

namespace ferrow::cmd {
namespace {

namespace stdfs = std::filesystem;

class OneDriveServerSideTest : public FakeGraphProgramTest {
 protected:
  static inline std::string drive2_;

  static void SetUpTestSuite() {
    MakeFolder("ferrow-od-serverside");
    Write(Seed() / "a" / "2024" / "IMG_0001.jpg", Random(40000, 1));
    Write(Seed() / "a" / "2024" / "IMG_0002.jpg", Random(3000, 2));
    Write(Seed() / "a" / "x.jpg", Random(12345, 3));
    StartProgram({"--drive-type", "business", "--extra-drive", "business"});
    const std::string extra = ReadLine();
    drive2_ = extra.substr(0, extra.find(' '));
    ASSERT_EQ(extra, drive2_ + " business");
  }

  static process::Output Run(std::vector<std::string> args) {
    std::vector<std::string> env = RemoteEnv("OD", shared_->drive, "business");
    for (auto& e : RemoteEnv("OD2", drive2_, "business")) env.push_back(std::move(e));
    return RunFerrow(std::move(args), env);
  }

  // The fake's request log since the last call, as (method, target).
  static std::vector<std::pair<std::string, std::string>> TakeLog() {
    httplib::Client control(shared_->url);
    auto got = control.Get("/_fake/log");
    std::vector<std::pair<std::string, std::string>> out;
    if (!got || got->status != 200) {
      ADD_FAILURE() << "no log: " << (got ? std::to_string(got->status) : httplib::to_string(got.error()));
      return out;
    }
    for (const auto& e : nlohmann::json::parse(got->body)) out.emplace_back(e["method"], e["target"]);
    (void)control.Delete("/_fake/log");
    return out;
  }
  static int Count(const std::vector<std::pair<std::string, std::string>>& log, std::string_view method,
                   std::string_view part) {
    int n = 0;
    for (const auto& [m, t] : log)
      if (m == method && t.find(part) != std::string::npos) ++n;
    return n;
  }
  // Content transfers: downloads, one-request uploads and upload sessions.
  static int Transfers(const std::vector<std::pair<std::string, std::string>>& log) {
    return Count(log, "GET", "/content") + Count(log, "GET", "/download/") + Count(log, "PUT", "/content") +
           Count(log, "POST", "/createUploadSession") + Count(log, "PUT", "/upload/");
  }
};

// A sync between two folders of one drive copies on the service only; a
// second sync has nothing to do.
TEST_F(OneDriveServerSideTest, SyncInsideOneDriveCopiesOnTheService) {
  (void)TakeLog();
  auto first = Run({"sync", "od:a", "od:b"});
  ASSERT_EQ(first.status.code, 0) << first.stderr_data;
  auto log = TakeLog();
  EXPECT_EQ(Count(log, "POST", "/copy"), 3);
  EXPECT_EQ(Transfers(log), 0);
  auto second = Run({"sync", "od:a", "od:b", "-v"});
  ASSERT_EQ(second.status.code, 0) << second.stderr_data;
  log = TakeLog();
  EXPECT_EQ(Count(log, "POST", "/copy"), 0);
  EXPECT_EQ(Transfers(log), 0);
  EXPECT_NE(second.stderr_data.find("There was nothing to transfer"), std::string::npos) << second.stderr_data;
}

// A photo renamed in the source is renamed on the service, not uploaded
// again.
TEST_F(OneDriveServerSideTest, TrackRenamesMovesOnTheService) {
  const stdfs::path photos = shared_->dir / "photos";
  Write(photos / "2024" / "one.jpg", Random(5000, 7));
  Write(photos / "2024" / "two.jpg", Random(6000, 8));
  auto first = Run({"sync", photos.string(), "od:backup"});
  ASSERT_EQ(first.status.code, 0) << first.stderr_data;
  (void)TakeLog();
  stdfs::rename(photos / "2024" / "one.jpg", photos / "2024" / "uno.jpg");
  auto second = Run({"sync", "--track-renames", photos.string(), "od:backup"});
  ASSERT_EQ(second.status.code, 0) << second.stderr_data;
  auto log = TakeLog();
  int moves = 0;
  for (const auto& [m, t] : log)
    if (m == "PATCH" && t.find("/items/") != std::string::npos && t.find(":/") == std::string::npos) ++moves;
  EXPECT_EQ(moves, 1);
  EXPECT_EQ(Transfers(log), 0);
  EXPECT_EQ(Count(log, "DELETE", ""), 0);
  auto listed = Run({"lsf", "-R", "od:backup"});
  EXPECT_EQ(listed.stdout_data, "2024/\n2024/two.jpg\n2024/uno.jpg\n");
}

// Two Business drives: the copy falls back to a download and an upload,
// and both ends have the same QuickXorHash.
TEST_F(OneDriveServerSideTest, CopyBetweenDrivesPassesThroughTheEngine) {
  (void)TakeLog();
  auto copied = Run({"copyto", "od:a/x.jpg", "od2:x.jpg"});
  ASSERT_EQ(copied.status.code, 0) << copied.stderr_data;
  auto log = TakeLog();
  EXPECT_EQ(Count(log, "POST", "/copy"), 0);
  EXPECT_EQ(Count(log, "GET", "/download/"), 1);
  EXPECT_GE(Count(log, "PUT", "/content") + Count(log, "PUT", "/upload/"), 1);
  auto a = Run({"lsf", "-F", "hp", "--hash", "quickxor", "od:a/x.jpg"});
  auto b = Run({"lsf", "-F", "hp", "--hash", "quickxor", "od2:x.jpg"});
  ASSERT_EQ(a.status.code, 0) << a.stderr_data;
  ASSERT_EQ(b.status.code, 0) << b.stderr_data;
  EXPECT_EQ(a.stdout_data, b.stdout_data);
  EXPECT_EQ(a.stdout_data.size(), 40u + 1 + 5 + 1) << a.stdout_data;  // "<hash>;x.jpg\n"
}

}  // namespace
}  // namespace ferrow::cmd

#endif
