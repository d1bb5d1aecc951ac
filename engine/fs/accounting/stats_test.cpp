/*
 * Tests how a stats group counts and limits, how it keeps and prunes its records, and how the
 * registry finds, evicts, sums and resets groups. Tests of one group make it with NewStats,
 * outside the registry, so they start from zero; the registry is shared by the whole process, so
 * its tests reset it themselves. Where time matters, the test moves the fixture's clock in whole
 * seconds, which makes the expected durations and speeds exact.
 */
#include "fs/accounting/stats.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "fs/accounting/accounting_test_helpers.h"
#include "fs/fserrors/fserrors.h"
#include "testing/log_capture.h"

namespace ferrow::fs::accounting {
namespace {

// An error that carries a fixed retry time. It derives from both bases so that a group can treat
// it as an error and also read the time from it.
class StatsRetryAfter final : public ErrorNode, public fserrors::RetryAfter {
 public:
  explicit StatsRetryAfter(time::Time t) : t_(t) {}
  std::string Message() const override { return "slow down"; }
  time::Time RetryAfterTime() const override { return t_; }

 private:
  time::Time t_;
};

using StatsTest = AccTest;

// A limit lets deletions through up to and including its value: 60 and 40 reach 100 and pass, one
// more byte is refused. The refused file is not counted, so GetDeletes stays at the number that
// passed. A limit of -1 does not apply, while 0 refuses the first file or the first byte.
TEST_F(StatsTest, DeleteLimits) {
  struct Case {
    int64_t max_delete;
    int64_t max_delete_size;
    std::vector<int64_t> sizes;  // the last one is refused, the others pass
    Error want;
    int64_t deletes;
  };
  const Case cases[] = {
      {2, -1, {1, 1, 1}, errMaxDeleteReached, 2},
      {0, -1, {1}, errMaxDeleteReached, 0},
      {-1, 100, {60, 40, 1}, errMaxDeleteSizeReached, 2},
      {-1, 0, {-5, -1, 1}, errMaxDeleteSizeReached, 2},  // a negative size counts as 0
  };
  for (const Case& c : cases) {
    ci->MaxDelete = c.max_delete;
    ci->MaxDeleteSize = SizeSuffix(c.max_delete_size);
    StatsInfoPtr s = StatsInfo::NewStats(ctx);
    // All sizes but the last; writing the bound as i + 1 avoids the unsigned wrap of size() - 1 on
    // an empty list.
    for (std::size_t i = 0; i + 1 < c.sizes.size(); ++i) EXPECT_FALSE(s->DeleteFile(ctx, c.sizes[i]));
    Error err = s->DeleteFile(ctx, c.sizes.back());
    EXPECT_EQ(err, c.want);
    EXPECT_TRUE(fserrors::IsFatalError(err));
    EXPECT_EQ(s->GetDeletes(), c.deletes);
  }
  EXPECT_EQ(errMaxDeleteReached.Message(), "--max-delete threshold reached");
  EXPECT_EQ(errMaxDeleteSizeReached.Message(), "--max-delete-size threshold reached");
}

TEST_F(StatsTest, ErrorsAreCountedOnceAndClassified) {
  StatsInfoPtr s = StatsInfo::NewStats(ctx);
  Error counted = s->Error(errors::Text("boom"));
  // The error given back carries the counted mark, so reporting it again at an outer level returns
  // it unchanged and the count stays 1.
  EXPECT_EQ(s->Error(counted), counted);
  EXPECT_EQ(s->GetErrors(), 1);
  EXPECT_EQ(s->GetLastError().Message(), "boom");
  EXPECT_TRUE(s->HadRetryError());
  EXPECT_FALSE(s->Error(nullptr));

  StatsInfoPtr noRetry = StatsInfo::NewStats(ctx);
  // Still counted as an error, but it must not ask for another attempt.
  noRetry->Error(fserrors::NoRetryError(errors::Text("no")));
  EXPECT_EQ(noRetry->GetErrors(), 1);
  EXPECT_FALSE(noRetry->HadRetryError());
  EXPECT_FALSE(noRetry->HadFatalError());

  StatsInfoPtr fatal = StatsInfo::NewStats(ctx);
  fatal->Error(fserrors::FatalError(errors::Text("stop")));
  EXPECT_TRUE(fatal->HadFatalError());
  EXPECT_FALSE(fatal->HadRetryError());

  const time::Time early = time::Time::Unix(1000), late = time::Time::Unix(2000);
  // Both orders are tried to show that the later time wins, not the one reported last.
  for (auto order : {std::pair{early, late}, std::pair{late, early}}) {
    StatsInfoPtr g = StatsInfo::NewStats(ctx);
    g->Error(errors::Make<StatsRetryAfter>(order.first));
    g->Error(errors::Make<StatsRetryAfter>(order.second));
    EXPECT_EQ(g->RetryAfter(), late);
    EXPECT_TRUE(g->HadRetryError());
  }
}

TEST_F(StatsTest, TransfersCountOnlyWhenPresentAndOk) {
  StatsInfoPtr s = StatsInfo::NewStats(ctx);
  // No record of that name is in progress, so the end is ignored even though ok is true.
  s->DoneTransferring("nobody", true);
  EXPECT_EQ(s->GetTransfers(), 0);
  AccTestEntry a("a", 1), b("b", 1);
  s->NewTransfer(a, nullptr)->Done(ctx, nullptr);
  s->NewTransfer(b, nullptr)->Done(ctx, errors::Text("failed"));
  EXPECT_EQ(s->GetTransfers(), 1);
  EXPECT_EQ(s->GetErrors(), 1);
  auto snaps = s->Transferred();
  ASSERT_EQ(snaps.size(), 2u);
  EXPECT_EQ(snaps[1].Error.Message(), "failed");
  // The record keeps the error as the group marked it, so a caller that reports it again does not
  // count it twice.
  EXPECT_TRUE(fserrors::IsCounted(snaps[1].Error));
}

TEST_F(StatsTest, TransferTimeMergesOverlappingRanges) {
  StatsInfoPtr s = StatsInfo::NewStats(ctx);
  AccTestEntry a("a", 1), b("b", 1), c("c", 1);
  TransferPtr ta = s->NewTransfer(a, nullptr);
  clock.Advance(5 * time::Second);
  TransferPtr tb = s->NewTransfer(b, nullptr);
  clock.Advance(5 * time::Second);
  ta->Done(ctx, nullptr);
  clock.Advance(5 * time::Second);
  tb->Done(ctx, nullptr);
  // a ran from 0 to 10 and b from 5 to 15; the overlap counts once, giving 15 and not 20.
  EXPECT_DOUBLE_EQ(s->calculateTransferStats().transferTime, 15);
  clock.Advance(5 * time::Second);
  TransferPtr tc = s->NewTransfer(c, nullptr);
  clock.Advance(5 * time::Second);
  tc->Done(ctx, nullptr);
  // c ran from 20 to 25 and adds 5; the idle time from 15 to 20 is left out.
  EXPECT_DOUBLE_EQ(s->calculateTransferStats().transferTime, 20);
  // Removed records fold into the old duration without changing the sum.
  s->RemoveTransfer(ta);
  s->RemoveTransfer(tb);
  EXPECT_DOUBLE_EQ(s->calculateTransferStats().transferTime, 20);
}

// Records of mixed lengths start in bursts with idle gaps between them and
// end out of order, more than are kept, so that old ones are let go while
// others still run: the transfer time is the length of the union of their
// ranges all along.
TEST_F(StatsTest, TransferTimeIsTheUnionWhileRecordsAreLetGo) {
  ci->Transfers = 4;
  StatsInfoPtr s = StatsInfo::NewStats(ctx);
  struct Running {
    TransferPtr tr;
    int end;
  };
  std::vector<Running> running;
  std::vector<std::pair<int, int>> ranges;
  int started = 0;
  for (int t = 0; t <= 420; ++t) {
    // Records due now end before new ones start, so a range that ends at t only touches one that
    // starts there.
    for (auto it = running.begin(); it != running.end();) {
      if (it->end == t) {
        it->tr->Done(ctx, nullptr);
        it = running.erase(it);
      } else {
        ++it;
      }
    }
    if (t < 400 && (t / 25) % 2 == 0) {
      // Lengths run from 1 to 11 in a scattered order, so ends do not follow starts: the third
      // record runs from 2 to 11, the fourth from 3 to 5.
      const int length = 1 + (started * 37) % 11;
      running.push_back({s->NewCheckingTransfer(AccTestEntry("f" + std::to_string(started), 1), "checking"), t + length});
      ranges.emplace_back(t, t + length);
      ++started;
    }
    // What has run so far, counting the running records up to now.
    std::vector<std::pair<int, int>> sofar;
    for (auto [a, e] : ranges) sofar.emplace_back(a, std::min(e, t));
    std::sort(sofar.begin(), sofar.end());
    int total = 0, coveredTo = -1;
    for (auto [a, e] : sofar) {
      // Sweeps the ranges by start and adds only what lies past the part already covered: after 0
      // to 5, a range from 3 to 7 adds 2. A record started at t has no length yet and adds
      // nothing.
      const int from = std::max(a, coveredTo);
      if (e > from) total += e - from;
      coveredTo = std::max(coveredTo, e);
    }
    ASSERT_DOUBLE_EQ(s->calculateTransferStats().transferTime, total) << "at " << t;
    clock.Advance(time::Second);
  }
  // Bursts of 25 starts alternate with 25 idle seconds, which makes 8 bursts before 400. The last
  // record starts at 374 and so has ended well before the loop does.
  EXPECT_EQ(started, 200);
  EXPECT_TRUE(running.empty());
}

// Of 121 records 104 are kept, the 100 and the 4 of Transfers. The running one is the oldest but
// cannot be let go before it is finished, so f0 to f16 go instead and f17 is the first listed.
TEST_F(StatsTest, PruningKeepsHundredAndTransfers) {
  ci->Transfers = 4;
  StatsInfoPtr s = StatsInfo::NewStats(ctx);
  TransferPtr running = s->NewTransfer(AccTestEntry("running", 1), nullptr);
  for (int i = 0; i < 120; ++i) s->NewTransfer(AccTestEntry("f" + std::to_string(i), 1), nullptr)->Done(ctx, nullptr);
  auto snaps = s->Transferred();
  EXPECT_EQ(snaps.size(), 103u);  // 104 kept, one of them still running
  EXPECT_EQ(snaps.front().Name, "f17");
  EXPECT_FALSE(running->IsDone());
  running->Done(ctx, nullptr);
}

TEST_F(StatsTest, ResetCountersKeepsQueuesAndRunningWork) {
  StatsInfoPtr s = StatsInfo::NewStats(ctx);
  s->Bytes(10);
  s->Error(errors::Text("x"));
  s->Listed(3);
  s->SetTransferQueue(2, 200);
  TransferPtr tr = s->NewTransfer(AccTestEntry("a", 5), nullptr);
  s->ResetCounters();
  EXPECT_EQ(s->GetBytes(), 0);
  EXPECT_EQ(s->GetErrors(), 0);
  EXPECT_FALSE(s->GetLastError());
  transferStats ts = s->calculateTransferStats();
  EXPECT_EQ(ts.totalTransfers, 3);  // the queue and the one in progress
  // Only the queue's 200 bytes: the running record has no reader, so its 5 bytes are not in the
  // total.
  EXPECT_EQ(ts.totalBytes, 200);
  tr->Done(ctx, nullptr);
  // The reset let go of the record while it ran, so finishing it does not bring it back into the
  // list.
  EXPECT_TRUE(s->Transferred().empty());
}

TEST_F(StatsTest, BytesWithPendingCountsWhatReadersStillRead) {
  StatsInfoPtr s = StatsInfo::NewStats(ctx);
  TransferPtr a = s->NewTransfer(AccTestEntry("a", 100), nullptr);
  TransferPtr b = s->NewTransfer(AccTestEntry("b", 50), nullptr);  // no reader yet
  TransferPtr stream = s->NewTransfer(AccTestEntry("s", -1), nullptr);
  ASSERT_FALSE(a->Account(ctx, std::make_unique<AccTestSource>(100))->AccountRead(30));
  ASSERT_FALSE(stream->Account(ctx, std::make_unique<AccTestSource>(10))->AccountRead(10));
  EXPECT_EQ(s->GetBytes(), 40);
  // The 40 bytes read plus the 70 that a's reader still has to read. b has no reader and the
  // stream's size is unknown, so neither adds anything pending.
  EXPECT_EQ(s->GetBytesWithPending(), 110);
  for (const TransferPtr& t : {a, b, stream}) t->Done(ctx, nullptr);
}

TEST_F(StatsTest, SpeedAveragesOneSamplePerSecond) {
  StatsInfoPtr s = StatsInfo::NewStats(ctx);
  TransferPtr tr = s->NewTransfer(AccTestEntry("a", 1000), nullptr);
  // Added before the clock moves, so that the sample taken at the end of this second includes
  // them.
  s->Bytes(100);
  clock.Advance(time::Second);
  EXPECT_DOUBLE_EQ(s->calculateTransferStats().speed, 100);
  s->Bytes(300);
  clock.Advance(time::Second);
  EXPECT_DOUBLE_EQ(s->calculateTransferStats().speed, 200);  // (300 + 100) / 2
  tr->Done(ctx, nullptr);
  EXPECT_EQ(clock.Pending(), 0u);  // the task stopped with the last transfer
}

TEST_F(StatsTest, GroupsFromContextEvictionAndSum) {
  groups().reset();
  EXPECT_FALSE(groups().names().has_value());
  EXPECT_EQ(Stats(ctx)->Group(), "global_stats");
  EXPECT_EQ(Stats(WithStatsGroup(ctx, ""))->Group(), "global_stats");
  EXPECT_EQ(Stats(WithStatsGroup(ctx, "job/1")), StatsGroup(ctx, "job/1"));

  ci->MaxStatsGroups = 2;
  ferrow::testing::LogCapture log;
  // Drops job/1, which would otherwise count towards the limit of 2 and be evicted first.
  groups().reset();
  StatsGroup(ctx, "a");
  StatsGroup(ctx, "b");
  StatsGroup(ctx, "c");
  EXPECT_TRUE(log.Has("DEBUG: Max number of stats groups reached removing a"));
  EXPECT_EQ(*groups().names(), (std::vector<std::string>{"b", "c"}));
  EXPECT_NE(groups().get("global_stats"), nullptr);

  for (const char* name : {"b", "c"}) {
    StatsInfoPtr g = StatsGroup(ctx, name);
    g->Bytes(10);
    g->SetTransferQueue(1, 0);
  }
  StatsInfoPtr sum = groups().sum(ctx);
  // The global group is in the sum too, but it was reset above and adds nothing.
  EXPECT_EQ(sum->GetBytes(), 20);
  EXPECT_EQ(sum->calculateTransferStats().totalTransfers, 2);
  // The sum is never registered, so it has no name.
  EXPECT_EQ(sum->Group(), "");

  groups().del("b");
  groups().del("c");
  ASSERT_TRUE(groups().names().has_value());
  EXPECT_TRUE(groups().names()->empty());
  EXPECT_EQ(StatsGroup(ctx, "b")->GetBytes(), 0);  // a new, empty group
}

TEST_F(StatsTest, ResetWithoutGroupKeepsGlobalStatsInPlace) {
  StatsInfoPtr global = GlobalStats();
  global->Bytes(5);
  StatsGroup(ctx, "job/2");
  groups().reset();
  // The same object, not just an equal one: a pointer taken before the reset still counts into the
  // registered group.
  EXPECT_EQ(GlobalStats(), global);
  EXPECT_EQ(global->GetBytes(), 0);
  EXPECT_FALSE(groups().names().has_value());
  EXPECT_EQ(groups().get("job/2"), nullptr);
}

}  // namespace
}  // namespace ferrow::fs::accounting
