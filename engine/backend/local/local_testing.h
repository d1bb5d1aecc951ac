// A fixture for the local backend's tests: a fresh temporary folder and
// remotes made on it with given settings.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "backend/local/local.h"
#include "base/context/context.h"
#include "base/platform/fd.h"
#include "fs/config/configmap/configmap.h"
#include "fs/hash/hash.h"
#include "fs/newfs.h"
#include "fs/object/object.h"

namespace ferrow::backend::local {

class LocalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::hash::RegisterBuiltins();
    Register();
    std::string tmpl = (std::filesystem::temp_directory_path() / "ferrow-local-XXXXXX").string();
    ASSERT_EQ(platform::CreateTempDir(tmpl), 0);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Make gives the remote of root (relative to the folder) with settings.
  Result<fs::FsPtr> MakeAt(const std::string& root, fs::config::configmap::Simple settings = {}) {
    return Fs::NewFs(ctx_, "local", root.empty() ? dir_ : dir_ + "/" + root, settings);
  }
  std::shared_ptr<Fs> Make(fs::config::configmap::Simple settings = {}) {
    auto f = MakeAt("", std::move(settings));
    EXPECT_TRUE(f) << f.error().Message();
    return f ? std::dynamic_pointer_cast<Fs>(*f) : nullptr;
  }

  std::string P(const std::string& rel) const { return dir_ + "/" + rel; }
  void Write(const std::string& rel, const std::string& data) {
    std::filesystem::create_directories(std::filesystem::path(P(rel)).parent_path());
    std::ofstream(P(rel), std::ios::binary) << data;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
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

  Context ctx_ = context::Background();
  std::string dir_;
};

}  // namespace ferrow::backend::local
