// A fixture for the Drive backend's tests: the fake Drive with every
// endpoint pointed at it, an access token it accepts, and a fake clock for
// the pacers of the remotes made.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "backend/drive/drive.h"
#include "base/context/context.h"
#include "base/time/clock.h"
#include "fs/config_info.h"
#include "fs/configmap.h"
#include "fs/registry.h"
#include "testing/fake_drive.h"

namespace ferrow::backend::drive {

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

  // NewFsOnClock over the fake with settings (a "drive" remote "gd", the
  // fixture's token unless a service account or env_auth is set), its
  // pacer on the test's clock; ctx_ becomes a context whose global options
  // global has set.
  Result<fs::FsPtr> OpenRemote(fs::config::configmap::Simple settings, std::string_view root,
                               const std::function<void(fs::ConfigInfo&)>& global, std::string_view name = "gd") {
    settings.Set("type", "drive");
    if (!settings.Get("service_account_file") && !settings.Get("service_account_credentials") &&
        !settings.Get("env_auth")) {
      settings.Set("token", TokenJSON());
    }
    remoteParams_.push_back(std::make_unique<fs::config::configmap::Simple>(std::move(settings)));
    auto info = fs::Find("drive");
    EXPECT_TRUE(info);
    auto m = fs::ConfigMap("drive", (*info)->Options, name, remoteParams_.back().get());
    auto [ctx, ci] = fs::AddConfig(context::Background());
    global(*ci);
    ctx_ = ctx;
    ci_ = ci;
    return OnClock([&] { return NewFsOnClock(ctx_, name, root, m, clock_); });
  }

  // OpenDrive is OpenRemote for the tests of one remote: pacer_min_sleep
  // 1ms unless the settings say otherwise, low_level_retries and the
  // metadata option as given, the remote as a Drive Fs.
  std::shared_ptr<Fs> OpenDrive(fs::config::configmap::Simple settings = {}, std::string_view root = "",
                                int retries = 3, bool metadata = false, std::string_view name = "gd") {
    if (!settings.Get("pacer_min_sleep")) settings.Set("pacer_min_sleep", "1ms");
    auto f = OpenRemote(
        std::move(settings), root,
        [&](fs::ConfigInfo& ci) {
          ci.LowLevelRetries = retries;
          ci.Metadata = metadata;
        },
        name);
    EXPECT_TRUE(f) << f.error().Message();
    return f ? std::dynamic_pointer_cast<Fs>(*f) : nullptr;
  }

  // OpenOnClock is OpenDrive with ctx_ on the test's clock as well, so
  // that the waits of the remote's operations pass under OnClock.
  std::shared_ptr<Fs> OpenOnClock(fs::config::configmap::Simple settings = {}, std::string_view root = "",
                                  bool metadata = false, int retries = 3, std::string_view name = "gd") {
    auto f = OpenDrive(std::move(settings), root, retries, metadata, name);
    ctx_ = context::WithClock(ctx_, clock_);
    return f;
  }

  testing::FakeDrive drive_;
  time::FakeClock clock_;
  std::string token_;
  Context ctx_ = context::Background();
  std::vector<std::unique_ptr<fs::config::configmap::Simple>> remoteParams_;
  std::shared_ptr<fs::ConfigInfo> ci_;  // the options of ctx_
};

}  // namespace ferrow::backend::drive
