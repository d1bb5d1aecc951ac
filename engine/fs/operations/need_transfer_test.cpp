#include "fs/operations/need_transfer.h"

#include <gtest/gtest.h>

#include <string>

#include "fs/config_info.h"
#include "fs/log.h"
#include "fs/operations/logger.h"
#include "testing/log_capture.h"
#include "testing/memtree.h"

namespace ferrow::fs::operations {
namespace {

using ferrow::testing::LogCapture;
using ferrow::testing::MakeMemFs;
using ferrow::testing::MemStore;

struct Case {
  std::string name;
  void (*set)(ConfigInfo& ci);
  std::string dstData;  // "" : no destination object
  int64_t dstSecs;      // destination time in seconds after the source's, nanoseconds below
  int64_t dstExtraNs;
  bool want;
  std::string line;  // a DEBUG line that must be logged
  char mark;         // the report mark, 0: none expected
};

class NeedTransferTest : public ::testing::TestWithParam<Case> {};

TEST_P(NeedTransferTest, Decides) {
  const Case& c = GetParam();
  MemStore::ResetAll();
  Context ctx = context::Background();
  auto [cctx, ci] = AddConfig(ctx);
  c.set(*ci);
  std::string marks;
  LoggerOpt opt;
  opt.LoggerFn = [&](const Context&, Sigil s, const DirEntryPtr&, const DirEntryPtr&, const Error&) {
    marks += s.Text();
  };
  Context rctx = WithSyncLogger(cctx, opt);
  auto src = MakeMemFs(ctx, "src");
  auto dst = MakeMemFs(ctx, "dst");
  const time::Time t0 = time::Time::Unix(100000);
  src->Store()->PutFile(src->Full("f"), "hello", t0);
  if (!c.dstData.empty()) {
    dst->Store()->PutFile(dst->Full("f"), c.dstData,
                          t0.Add(time::Second * c.dstSecs + time::Nanosecond * c.dstExtraNs));
  }
  auto so = src->NewObject(rctx, "f");
  ASSERT_TRUE(so);
  ObjectPtr d;
  if (!c.dstData.empty()) d = *dst->NewObject(rctx, "f");
  LogCapture log;
  EXPECT_EQ(NeedTransfer(rctx, d, *so), c.want);
  if (!c.line.empty()) {
    EXPECT_TRUE(log.Has("DEBUG: " + c.line)) << ::testing::PrintToString(log.Lines());
  }
  if (c.mark != 0) {
    EXPECT_EQ(marks, std::string(1, c.mark));
  }
}

void none(ConfigInfo&) {}
void ignoreExisting(ConfigInfo& ci) {
  ci.IgnoreExisting = true;
  ci.IgnoreTimes = true;
  ci.UpdateOlder = true;
}
void ignoreTimes(ConfigInfo& ci) { ci.IgnoreTimes = true; }
void update(ConfigInfo& ci) {
  ci.UpdateOlder = true;
  ci.ModifyWindow = time::Second;
}

INSTANTIATE_TEST_SUITE_P(
    Table, NeedTransferTest,
    ::testing::Values(
        Case{"missing", ignoreExisting, "", 0, 0, true, "Need to transfer - File not found at Destination", '+'},
        Case{"ignore_existing", ignoreExisting, "other", 0, 0, false, "Destination exists, skipping", '='},
        Case{"ignore_times_equal", ignoreTimes, "hello", 0, 0, true,
             "Transferring unconditionally as --ignore-times is in use", '*'},
        Case{"equal", none, "hello", 0, 0, false, "Unchanged skipping", '='},
        Case{"differ", none, "hello!", 0, 0, true, "", '*'},
        Case{"update_dst_newer_by_window", update, "older", 1, 0, false,
             "Destination is newer than source, skipping", '='},
        Case{"update_src_newer_same_hash", update, "hello", -1, 0, false, "Unchanged skipping", '='},
        Case{"update_src_newer_other_hash", update, "HELLO", -1, 0, true, "", '*'},
        Case{"update_within_window_same_size", update, "HELLO", 0, 999999999, false,
             "Destination mod time is within 1s of source and files identical, skipping", '='},
        Case{"update_within_window_below", update, "HELLO", 0, -999999999, false,
             "Destination mod time is within 1s of source and files identical, skipping", '='},
        Case{"update_within_window_differ", update, "hello!", 0, 5, true,
             "Destination mod time is within 1s of source but files differ, transferring", '*'}),
    [](const auto& info) { return info.param.name; });

// One stored file reached through both sides is equal but still answers
// transfer; the caller decides what that means.
TEST(NeedTransfer, SameObjectAnswersTransfer) {
  MemStore::ResetAll();
  Context ctx = context::Background();
  auto f = MakeMemFs(ctx, "root");
  f->Store()->PutFile(f->Full("f"), "x", time::Time::Unix(5));
  auto o = *f->NewObject(ctx, "f");
  EXPECT_TRUE(NeedTransfer(ctx, o, o));
}

}  // namespace
}  // namespace ferrow::fs::operations
