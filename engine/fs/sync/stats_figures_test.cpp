// The figures a sync leaves in its stats group, counted by every checker
// and transfer at once.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "base/encoding/jsontext.h"
#include "base/time/clock.h"
#include "fs/accounting/stats.h"
#include "fs/accounting/stats_groups.h"
#include "fs/config_info.h"
#include "fs/sync/sync.h"
#include "testing/memtree.h"

namespace ferrow::fs::sync {
namespace {

using ferrow::testing::MakeMemFs;
using ferrow::testing::MemStore;

std::string StatsLine(const accounting::StatsInfoPtr& s) {
  std::string out;
  jsontext::AppendJSONValue(out, accounting::StatsJSON(s->RemoteStats(false)));
  return out;
}

// 1,500 files in 30 folders with 8 checkers and 4 transfers: a third there
// already, a third changed, a third new, and 150 only on the destination;
// then the same tree again with nothing to do. The clock stands still, so
// every figure is a count.
TEST(SyncStatsFigures, ManyCheckersAndTransfersCountEveryFile) {
  MemStore::ResetAll();
  auto src = MakeMemFs(context::Background(), "src");
  auto dst = MakeMemFs(context::Background(), "dst", {}, {.noCopy = true});
  for (int i = 0; i < 1500; ++i) {
    const std::string name = "d" + std::to_string(i % 30) + "/f" + std::to_string(i);
    const std::string data(static_cast<std::size_t>(i % 50 + 1), 'x');
    src->Store()->PutFile(src->Full(name), data, time::Time::Unix(100));
    if (i % 3 == 0) dst->Store()->PutFile(dst->Full(name), data, time::Time::Unix(100));
    if (i % 3 == 1) dst->Store()->PutFile(dst->Full(name), data + "y", time::Time::Unix(50));
    if (i % 10 == 0) dst->Store()->PutFile(dst->Full(name + ".old"), "old", time::Time::Unix(100));
  }
  // Stats groups made on this clock keep it to the end of the process.
  static time::FakeClock& clock = *new time::FakeClock(time::Time::Unix(1700000000));
  auto [ctx, ci] = AddConfig(context::WithClock(context::Background(), clock));
  ci->Checkers = 8;
  ci->Transfers = 4;

  Context first = accounting::WithStatsGroup(ctx, "figures-1");
  ASSERT_FALSE(Sync(first, dst, src, false));
  auto s = accounting::Stats(first);
  EXPECT_EQ(StatsLine(s),
            R"({"bytes":25500,"checks":1150,"deletedDirs":0,"deletes":150,"elapsedTime":0,"errors":0,)"
            R"("eta":null,"fatalError":false,"listed":2701,"renames":0,"retryError":false,)"
            R"("serverSideCopies":0,"serverSideCopyBytes":0,"serverSideMoveBytes":0,"serverSideMoves":0,)"
            R"("speed":0,"totalBytes":25500,"totalChecks":1150,"totalTransfers":1000,"transferTime":0,)"
            R"("transfers":1000})");
  EXPECT_EQ(s->String(),
            "\nTransferred:   \t   24.902 KiB / 24.902 KiB, 100%, 0 B/s, ETA -\n"
            "Checks:              1150 / 1150, 100%, Listed 2701\n"
            "Deleted:              150 (files), 0 (dirs), 450 B (freed)\n"
            "Transferred:         1000 / 1000, 100%\n"
            "Elapsed time:         0.0s\n");
  EXPECT_EQ(s->Transferred().size(), 104u);

  Context second = accounting::WithStatsGroup(ctx, "figures-2");
  ASSERT_FALSE(Sync(second, dst, src, false));
  EXPECT_EQ(StatsLine(accounting::Stats(second)),
            R"({"bytes":0,"checks":1500,"deletedDirs":0,"deletes":0,"elapsedTime":0,"errors":0,)"
            R"("eta":null,"fatalError":false,"listed":3060,"renames":0,"retryError":false,)"
            R"("serverSideCopies":0,"serverSideCopyBytes":0,"serverSideMoveBytes":0,"serverSideMoves":0,)"
            R"("speed":0,"totalBytes":0,"totalChecks":1500,"totalTransfers":0,"transferTime":0,)"
            R"("transfers":0})");
}

}  // namespace
}  // namespace ferrow::fs::sync
