// A fixture for the Drive backend's tests: the fake Drive with every
// endpoint pointed at it, an access token it accepts, and a fake clock for
// the pacers of the remotes made.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include <unistd.h>

#include "backend/drive/drive.h"
#include "base/context/context.h"
#include "base/time/clock.h"
#include "testing/fake_drive.h"

namespace ferrow::backend::drive {

// A folder of the test's own for the files it writes, removed afterwards.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& prefix)
      : path_(std::filesystem::temp_directory_path() / (prefix + std::to_string(::getpid()))) {
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() { std::filesystem::remove_all(path_); }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  // Write makes the file name with data and gives its path.
  std::string Write(const std::string& name, const std::string& data) const {
    std::ofstream(path_ / name) << data;
    return (path_ / name).string();
  }

 private:
  std::filesystem::path path_;
};

class FakeDriveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Register();
    auto e = testEndpoints(drive_.URL());
    ASSERT_TRUE(e);
    SetEndpoints(*e);
    token_ = drive_.IssueAccessToken(1000 * time::Hour);
    resetFormatsForTest();
  }
  void TearDown() override {
    SetEndpoints(BuiltEndpoints());
    resetFormatsForTest();
  }

  // The token setting of the fixture's access token.
  std::string TokenJSON() const {
    return R"({"access_token":")" + token_ + R"(","token_type":"Bearer","expiry":"2099-01-01T00:00:00Z"})";
  }

  // Runs fn on a task while moving the pacer's clock on, so that back-off
  // sleeps pass without waiting.
  template <class F>
  auto OnClock(F fn) {
    auto fut = std::async(std::launch::async, fn);
    while (fut.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) clock_.AdvanceToNext();
    return fut.get();
  }

  testing::FakeDrive drive_;
  time::FakeClock clock_;
  std::string token_;
  Context ctx_ = context::Background();
};

}  // namespace ferrow::backend::drive
