// A test fixture: OneDrive remotes over a fake Graph service of this
// process, with the fake's request log at hand.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "backend/onedrive/onedrive.h"
#include "fs/configmap.h"
#include "testing/fake_graph.h"
#include "testing/log_capture.h"

namespace ferrow::backend::onedrive {

class GraphRemoteTest : public ::testing::Test {
 protected:
  using Simple = fs::config::configmap::Simple;

  void SetUp() override {
    Register();
    lib::oauthutil::ForgetHeldTokens();
    auto e = testEndpoints(graph_.URL());
    ASSERT_TRUE(e);
    SetEndpoints(*e);
  }
  void TearDown() override { SetEndpoints(BuiltEndpoints()); }

  // The settings of a remote of a drive of the fake (the default one when
  // empty).
  Simple Settings(std::string drive = "") {
    if (drive.empty()) drive = graph_.DefaultDriveID();
    Simple s;
    s.Set("token", graph_.TokenJSON());
    s.Set("drive_id", drive);
    s.Set("drive_type", graph_.DriveType(drive));
    return s;
  }

  // The option map of a remote "od" with these settings, kept by the test.
  fs::config::configmap::Map& Map(Simple settings) {
    settings.Set("type", "onedrive");
    params_.push_back(std::make_unique<Simple>(std::move(settings)));
    auto info = fs::Find("onedrive");
    EXPECT_TRUE(info);
    maps_.push_back(std::make_unique<fs::config::configmap::Map>(
        fs::ConfigMap("onedrive", (*info)->Options, "od", params_.back().get())));
    return *maps_.back();
  }

  // A remote, failing the test when it cannot be made; ci_ is the global
  // options of its context.
  std::shared_ptr<Fs> MakeFs(Simple settings, std::string_view root = "") {
    auto [ctx, ci] = fs::AddConfig(context::Background());
    ci->LowLevelRetries = 2;
    ci_ = ci;
    ctx_ = ctx;
    auto f = newFs(ctx_, "od", root, Map(std::move(settings)));
    EXPECT_TRUE(f) << f.error().Message();
    return f ? *f : nullptr;
  }

  std::shared_ptr<Object> Obj(const std::shared_ptr<Fs>& f, std::string_view remote) {
    auto o = f->NewObject(ctx_, remote);
    EXPECT_TRUE(o) << remote << ": " << o.error().Message();
    return o ? std::dynamic_pointer_cast<Object>(*o) : nullptr;
  }

  std::string Root(std::string drive = "") {
    return graph_.RootID(drive.empty() ? graph_.DefaultDriveID() : drive);
  }

  // The logged requests of a method ("" any) whose target holds part.
  std::vector<testing::GraphLoggedRequest> Requests(std::string_view method, std::string_view part = "") {
    std::vector<testing::GraphLoggedRequest> out;
    for (const auto& e : graph_.Log()) {
      if (!method.empty() && e.method != method) continue;
      if (e.target.find(part) == std::string::npos) continue;
      out.push_back(e);
    }
    return out;
  }

  // The targets the fake saw, in order.
  std::vector<std::string> Targets() {
    std::vector<std::string> out;
    for (const auto& e : graph_.Log()) out.push_back(e.target);
    return out;
  }

  testing::FakeGraph graph_;
  Context ctx_ = context::Background();
  std::shared_ptr<fs::ConfigInfo> ci_;
  std::vector<std::unique_ptr<Simple>> params_;
  std::vector<std::unique_ptr<fs::config::configmap::Map>> maps_;
};

}  // namespace ferrow::backend::onedrive
