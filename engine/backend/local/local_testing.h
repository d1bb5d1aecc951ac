// A fixture for the local backend's tests: a fresh temporary folder and
// remotes made on it with given settings.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "backend/local/local.h"
#include "base/context/context.h"
#include "base/platform/fd.h"
#include "base/platform/files.h"
#include "base/platform/path.h"
#include "base/time/clock.h"
#include "fs/config/configmap/configmap.h"
#include "fs/hash/hash.h"
#include "fs/newfs.h"
#include "fs/object/object.h"
#include "lib/file/file.h"

namespace ferrow::backend::local {

// What Root() shows for the folder dir: on Windows its long-path form with
// forward slashes.
inline std::string ShownRoot(std::string dir) {
  if (platform::kFileNameRules == platform::FileNameRules::kWindows) {
    dir = lib::file::UNCPath(dir);
    std::ranges::replace(dir, '\\', '/');
  }
  return dir;
}

class LocalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::hash::RegisterBuiltins();
    Register();
    std::string tmpl = (std::filesystem::temp_directory_path() / "ferrow-local-XXXXXX").string();
    ASSERT_EQ(platform::CreateTempDir(tmpl), 0);
    dir_ = tmpl;
  }
  void TearDown() override {
    // A read-only file (a test's "mode" of 444) cannot be removed on
    // Windows until it is writable again.
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_write,
                                   std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(dir_);
  }

  // Make gives the remote of root (relative to the folder) with settings.
  Result<fs::FsPtr> MakeAt(const std::string& root, fs::config::configmap::Simple settings = {}) {
    return Fs::NewFs(ctx_, "local", root.empty() ? dir_ : dir_ + "/" + root, settings);
  }
  std::shared_ptr<Fs> Make(fs::config::configmap::Simple settings = {}) { return MakeRoot(dir_, std::move(settings)); }
  // The remote of root as it is given, in any form the platform takes.
  std::shared_ptr<Fs> MakeRoot(const std::string& root, fs::config::configmap::Simple settings = {}) {
    auto f = Fs::NewFs(ctx_, "local", root, settings);
    EXPECT_TRUE(f) << root << ": " << f.error().Message();
    return f ? std::dynamic_pointer_cast<Fs>(*f) : nullptr;
  }

  // Paths are UTF-8 and go through the platform layer, as the backend's
  // do (the C++ library takes a narrow name in the ANSI code page on
  // Windows).
  std::string P(const std::string& rel) const { return dir_ + "/" + rel; }
  void Write(const std::string& rel, const std::string& data) {
    const std::string p = P(rel);
    ASSERT_FALSE(lib::file::MkdirAll(p.substr(0, p.find_last_of('/')), 0777)) << rel;
    auto fd = platform::Open(p, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    ASSERT_TRUE(fd) << rel;
    EXPECT_EQ(platform::Write(*fd, data), 0) << rel;
    EXPECT_EQ(platform::Close(*fd), 0) << rel;
  }
  static std::string Read(const std::string& path) { return platform::ReadFile(path).value_or(""); }
  bool Exists(const std::string& rel) const { return platform::Lstat(P(rel)).has_value(); }

  // What Root() shows for the folder rel under the test's folder.
  std::string Shown(const std::string& rel) const {
    return rel.empty() ? ShownRoot(dir_) : ShownRoot(dir_) + "/" + rel;
  }
  // The path on the disk of rel: on Windows the long-path form with its
  // own separators.
  std::string OnDisk(const std::string& rel) const {
    if (platform::kFileNameRules != platform::FileNameRules::kWindows) return rel.empty() ? dir_ : P(rel);
    std::string p = lib::file::UNCPath(dir_);
    if (!rel.empty()) p += "\\" + rel;
    std::ranges::replace(p, '/', '\\');
    return p;
  }

  static std::shared_ptr<fs::object::StaticObjectInfo> Src(std::string remote, int64_t size,
                                                           time::Time t = time::Time::Unix(1600000000, 5)) {
    return fs::object::NewStaticObjectInfo(std::move(remote), t, size, true);
  }
  Result<fs::ObjectPtr> Put(fs::Fs& f, const std::string& remote, const std::string& data) {
    io::StringReader in(data);
    return f.Put(ctx_, in, Src(remote, static_cast<int64_t>(data.size())), {});
  }
  static Result<std::string> ReadAll(const Context& ctx, fs::Object& o, const fs::OpenOptions& opts = {}) {
    auto r = o.Open(ctx, opts);
    if (!r) return Unexpected(r.error());
    auto data = io::ReadAll(**r);
    Error cerr = (*r)->Close();
    if (!data) return Unexpected(data.error());
    if (cerr) return Unexpected(cerr);
    return *data;
  }

  // Removes o in another thread on a clock of the test's own and lets the
  // remove's first waits pauses pass, calling during_pause(i) while pause i
  // (from 1) is waited: the remove's error and the time it waited in all.
  struct Removed {
    Error err;
    time::Duration waited;
  };
  Removed RemoveOnOwnClock(fs::Object& o, int waits, const std::function<void(int)>& during_pause = {}) {
    time::FakeClock clock;
    const time::Time start = clock.Now();
    const Context ctx = context::WithClock(ctx_, clock);
    Error err;
    std::thread remover([&] { err = o.Remove(ctx); });
    for (int i = 1; i <= waits; ++i) {
      clock.WaitForTimers(1);
      if (during_pause) during_pause(i);
      clock.AdvanceToNext();
    }
    remover.join();
    return {err, clock.Now().Sub(start)};
  }

  Context ctx_ = context::Background();
  std::string dir_;
};

}  // namespace ferrow::backend::local
