// The fixture of the tree commands' runs of the built program: a
// temporary folder of the test's own, and runs as root or, through a child
// that drops root's privileges first, as a user without them.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/environ/environ.h"
#include "base/platform/files.h"
#include "base/platform/memory.h"
#include "base/process/process.h"

namespace ferrow::cmd::treeprogram {

namespace stdfs = std::filesystem;

class TreeProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = stdfs::temp_directory_path() / ("ferrow-tree-" + std::to_string(platform::ProcessID()) + "-" + test->name());
    stdfs::remove_all(dir_);
    stdfs::create_directories(dir_ / "home");
    // A user without privileges may walk in, and has a home of its own.
    stdfs::permissions(dir_, stdfs::perms::owner_all | stdfs::perms::group_read | stdfs::perms::group_exec |
                                 stdfs::perms::others_read | stdfs::perms::others_exec);
  }
  void TearDown() override { stdfs::remove_all(dir_); }

  std::string Path(const std::string& name = "") const { return (dir_ / name).string(); }
  void Write(const std::string& name, const std::string& data) {
    stdfs::create_directories((dir_ / name).parent_path());
    std::ofstream(dir_ / name, std::ios::binary) << data;
  }
  // The permission bits of name.
  uint32_t Mode(const std::string& name) const {
    auto st = platform::Stat(Path(name));
    EXPECT_TRUE(st) << name;
    return st ? st->mode & platform::FileModePerm : 0;
  }

  // Command runs the built program, or with asUser the same through a child
  // that drops root's privileges first (the tests run as root, who may
  // write anywhere).
  process::Command Command(std::vector<std::string> args, bool asUser = false) const {
    args.insert(args.begin(), environ::Get("FERROW_TEST_BINARY_DIR") + "/engine/ferrow");
    process::Command c;
    if (asUser) {
      args.insert(args.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
      std::vector<std::string> env;
      for (auto& kv : environ::Environ()) {
        if (!kv.starts_with("HOME=")) env.push_back(std::move(kv));
      }
      env.push_back("HOME=" + Path("home"));
      c.env = std::move(env);
    }
    c.argv = std::move(args);
    return c;
  }
  process::Output Run(std::vector<std::string> args, bool asUser = false) const {
    Result<process::Output> out = process::Run(context::Background(), Command(std::move(args), asUser));
    EXPECT_TRUE(out.has_value());
    return out ? *out : process::Output{};
  }

  stdfs::path dir_;
};

}  // namespace ferrow::cmd::treeprogram
