// A fixture for the Drive tests that go through the remote-control calls:
// remotes over the fake Drive put in the remote cache under "NAME:", the
// calls of the operations registered, and the values remotes save kept in
// memory in place of the configuration file.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "backend/drive/drive.h"
#include "backend/drive/drive_testing.h"
#include "base/strfmt/format.h"
#include "base/strfmt/strings.h"
#include "fs/cache/cache.h"
#include "fs/config_info.h"
#include "fs/configmap.h"
#include "fs/operations/rc.h"
#include "fs/rc/registry.h"

namespace ferrow::backend::drive {

class DriveRcTest : public FakeDriveTest {
 protected:
  void SetUp() override {
    FakeDriveTest::SetUp();
    static std::once_flag once;
    std::call_once(once, fs::operations::RegisterOperationsCalls);
    savedGet_ = fs::FileGetHook;
    savedSet_ = fs::FileSetHook;
    savedHas_ = fs::FileHasSectionHook;
    fs::FileHasSectionHook = [this](std::string_view section) {
      std::lock_guard lock(mu_);
      auto it = saved_.lower_bound(std::string(section) + ".");
      return it != saved_.end() && it->first.starts_with(std::string(section) + ".");
    };
    fs::FileGetHook = [this](std::string_view section, std::string_view key) -> std::optional<std::string> {
      std::lock_guard lock(mu_);
      auto it = saved_.find(std::string(section) + "." + std::string(key));
      if (it == saved_.end()) return std::nullopt;
      return it->second;
    };
    fs::FileSetHook = [this](std::string_view section, std::string_view key, std::string_view value) {
      std::lock_guard lock(mu_);
      saved_[std::string(section) + "." + std::string(key)] = std::string(value);
      return Error();
    };
  }
  void TearDown() override {
    fs::cache::Clear();
    fs::FileGetHook = savedGet_;
    fs::FileSetHook = savedSet_;
    fs::FileHasSectionHook = savedHas_;
    FakeDriveTest::TearDown();
  }

  // A remote over the fake with the settings (the fixture's token unless a
  // service account is set), its pacer on the test's clock, cached as
  // "NAME:"; its type and token are in the configuration too, for the
  // remotes of its paths that calls make.
  std::shared_ptr<Fs> Open(fs::config::configmap::Simple settings = {}, std::string name = "gd") {
    settings.Set("type", "drive");
    if (!settings.Get("service_account_file")) settings.Set("token", TokenJSON());
    {
      std::lock_guard lock(mu_);
      saved_[name + ".type"] = "drive";
      saved_[name + ".token"] = TokenJSON();
    }
    params_.push_back(std::make_unique<fs::config::configmap::Simple>(std::move(settings)));
    auto info = fs::Find("drive");
    EXPECT_TRUE(info);
    auto m = fs::ConfigMap("drive", (*info)->Options, name, params_.back().get());
    auto [ctx, ci] = fs::AddConfig(context::Background());
    ci->LowLevelRetries = 3;
    ctx_ = ctx;
    auto made = OnClock([&] { return NewFsOnClock(ctx_, name, "", m, clock_); });
    EXPECT_TRUE(made) << made.error().Message();
    if (!made) return nullptr;
    fs::cache::Put(name + ":", *made);
    return std::dynamic_pointer_cast<Fs>(*made);
  }

  // A remote-control call, the pacer's clock moved on meanwhile.
  Result<fs::rc::Params> Call(std::string_view path, const fs::rc::Params& in, const Context* ctx = nullptr) {
    auto call = fs::rc::Calls().Get(path);
    if (!call) return Unexpected(errors::New("no call %q", path));
    const Context& c = ctx ? *ctx : ctx_;
    return OnClock([&] { return call->Fn(c, in); });
  }
  // A backend command through backend/command: its result as %v shows it,
  // or its error's message.
  std::string Command(std::string_view command, std::vector<std::string> args = {},
                      std::map<std::string, std::string> opts = {}, const Context* ctx = nullptr,
                      std::string_view remote = "gd:") {
    fs::rc::Params opt;
    for (auto& [k, v] : opts) opt[k] = v;
    auto out = Call("backend/command",
                    {{"fs", std::string(remote)}, {"command", std::string(command)}, {"arg", fs::rc::Value(args)},
                     {"opt", opt}},
                    ctx);
    if (!out) return out.error().Message();
    return strfmt::Sprintf("%v", (*out)["result"]);
  }
  std::optional<std::string> Saved(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = saved_.find(key);
    if (it == saved_.end()) return std::nullopt;
    return it->second;
  }

  std::vector<std::unique_ptr<fs::config::configmap::Simple>> params_;

 private:
  std::mutex mu_;
  std::map<std::string, std::string> saved_;
  std::function<std::optional<std::string>(std::string_view, std::string_view)> savedGet_;
  std::function<Error(std::string_view, std::string_view, std::string_view)> savedSet_;
  std::function<bool(std::string_view)> savedHas_;
};

}  // namespace ferrow::backend::drive
