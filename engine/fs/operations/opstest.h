// The operations fixture with the shared in-memory store at hand, a
// seeding helper, and temporary folders for the local backend.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "backend/local/local.h"
#include "base/platform/memory.h"
#include "fs/operations/operations_testing.h"

namespace ferrow::fs::operations {

class TreeOpsTest : public OpsTest {
 protected:
  void SetUp() override {
    OpsTest::SetUp();
    store = Store();
  }
  void TearDown() override {
    OpsTest::TearDown();
    if (!tmp_.empty()) std::filesystem::remove_all(tmp_);
  }

  void Put(const std::string& path, const std::string& data = "hello") {
    store->PutFile(path, data, time::Time::Unix(1700000000, 0));
  }
  // An empty temporary folder, removed after the test.
  std::filesystem::path TempDir() {
    backend::local::Register();
    tmp_ = std::filesystem::path(::testing::TempDir()) /
           ("ferrow-ops-" + std::to_string(platform::ProcessID()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(tmp_);
    std::filesystem::create_directories(tmp_);
    return tmp_;
  }

  std::shared_ptr<testing::MemStore> store;

 private:
  std::filesystem::path tmp_;
};

}  // namespace ferrow::fs::operations
