// A fixture for the operations tests: a fresh in-memory store, errors
// counted into the stats group of the context, a fresh global stats group,
// and options changed for one test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fs/accounting/stats_groups.h"
#include "fs/config_info.h"
#include "fs/log/handler.h"
#include "testing/log_capture.h"
#include "testing/memtree.h"

namespace ferrow::fs::operations {

// The error hook and the stats groups are process-wide, so SetUp saves the old hook before
// replacing it, and TearDown puts it back and clears the groups again.
class OpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ferrow::testing::MemStore::ResetAll();
    previousHook_ = ErrorCountHook;
    // Errors are counted in the group of the context passed in, not in one fixed when the hook is
    // set.
    ErrorCountHook = [](const Context& c, Error err) { return accounting::Stats(c)->Error(err); };
    accounting::groups().reset();
    // ctx carries a configuration of its own, so a test can change options through ci without
    // touching the defaults.
    std::tie(ctx, ci) = AddConfig(Context());
  }
  void TearDown() override {
    ErrorCountHook = previousHook_;
    accounting::groups().reset();
    ferrow::testing::MemStore::ResetAll();
  }

  std::shared_ptr<ferrow::testing::MemFs> Mem(const std::string& root,
                                              ferrow::testing::MemStore::TransferOptions topt = {}) {
    return ferrow::testing::MakeMemFs(ctx, root, {}, topt);
  }
  static std::shared_ptr<ferrow::testing::MemStore> Store() { return ferrow::testing::MemStore::Get(":testmem"); }
  // A missing object marks the test as failed but does not stop it, and the caller then gets a
  // null pointer.
  ObjectPtr Obj(const FsPtr& f, const std::string& remote) {
    auto o = f->NewObject(ctx, remote);
    EXPECT_TRUE(o) << remote;
    return o ? *o : nullptr;
  }
  accounting::StatsInfoPtr Stats() { return accounting::Stats(ctx); }
  static std::string JSONLine(const LogRecord& r) {
    io::Buffer sink;
    log::OutputHandler h(sink, 0, log::logFormatJSON);
    return h.JSONLine(r);
  }

  Context ctx;
  std::shared_ptr<ConfigInfo> ci;

 private:
  std::function<Error(const Context&, Error)> previousHook_;
};

}  // namespace ferrow::fs::operations
