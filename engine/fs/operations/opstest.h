// The fixture of the operations tests: a context with its own stats group
// and options, the shared in-memory store emptied around each test, and
// temporary folders for the local backend.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "backend/local/local.h"
#include "fs/accounting/stats.h"
#include "fs/accounting/stats_groups.h"
#include "fs/accounting/token_bucket.h"
#include "fs/config_info.h"
#include "testing/memtree.h"

namespace ferrow::fs::operations {

class TreeOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::MemStore::ResetAll();
    accounting::Start(Context());  // errors counted in the stats group
    static int n = 0;
    std::tie(ctx, ci) = AddConfig(accounting::WithStatsGroup(Context(), "ops-test-" + std::to_string(++n)));
    store = testing::MemStore::Get(":testmem");
  }
  void TearDown() override {
    testing::MemStore::ResetAll();
    if (!tmp_.empty()) std::filesystem::remove_all(tmp_);
  }

  accounting::StatsInfoPtr Stats() { return accounting::Stats(ctx); }
  void Put(const std::string& path, const std::string& data = "hello") {
    store->PutFile(path, data, time::Time::Unix(1700000000, 0));
  }
  // An empty temporary folder, removed after the test.
  std::filesystem::path TempDir() {
    backend::local::Register();
    tmp_ = std::filesystem::path(::testing::TempDir()) /
           ("ferrow-ops-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(tmp_);
    std::filesystem::create_directories(tmp_);
    return tmp_;
  }

  Context ctx;
  std::shared_ptr<ConfigInfo> ci;
  std::shared_ptr<testing::MemStore> store;

 private:
  std::filesystem::path tmp_;
};

}  // namespace ferrow::fs::operations
