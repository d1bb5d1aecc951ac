#include "fs/accounting/token_bucket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fs/accounting/accounting_test_helpers.h"
#include "testing/log_capture.h"

namespace ferrow::fs::accounting {
namespace {

class LimitsTest : public AccTest {
 protected:
  ~LimitsTest() override {
    StopTokenTicker();
    tokenBucketSet& tb = tokenBucket();
    std::unique_lock lock(tb.mu);
    tb.curr = buckets{};
    tb.currLimit = BwTimeSlot{};
    tb.clock = &time::SystemClock();
  }

  void StartWith(std::string_view bwlimit) {
    ASSERT_FALSE(ci->BwLimit.Set(bwlimit));
    Start(ctx);
  }

  // Moves the fake clock from timer to timer while any reader runs; base
  // counts the periodic timers that are always pending, so the clock only
  // moves once every running reader waits.
  void Drive(const std::atomic<int>& active, std::size_t base) {
    for (int running = active.load(); running > 0; running = active.load()) {
      if (clock.Pending() >= base + static_cast<std::size_t>(running)) {
        clock.AdvanceToNext();
      } else {
        std::this_thread::yield();
      }
    }
  }

  static Result<rc::Params> Bwlimit(rc::Params in) { return rcBwlimit(Context(), in); }
};

TEST_F(LimitsTest, OneReaderOfEightMiBTakesEightSecondsAtOneMiB) {
  StartWith("1M");
  StatsInfoPtr s = StatsInfo::NewStats(ctx);
  TransferPtr tr = s->NewTransfer(AccTestEntry("big", 8 * Mebi), nullptr);
  AccountPtr acc = tr->Account(ctx, std::make_unique<AccTestSource>(8 * Mebi));
  const time::Time t0 = clock.Now();
  std::atomic<int> active{1};
  std::size_t got = 0;
  std::thread reader([&] {
    std::string buf(8 * Mebi, '\0');
    got = acc->Read(io::Bytes(buf.data(), buf.size())).n;  // one read, larger than the burst
    --active;
  });
  Drive(active, 2);  // the group's and the reader's averaging
  reader.join();
  EXPECT_EQ(got, static_cast<std::size_t>(8 * Mebi));
  EXPECT_EQ(clock.Now().Sub(t0), 8 * time::Second);
  tr->Done(ctx, nullptr);
}

TEST_F(LimitsTest, TwoReadersShareTheLimit) {
  StartWith("1M");
  StatsInfoPtr s = StatsInfo::NewStats(ctx);
  std::vector<TransferPtr> trs;
  std::vector<AccountPtr> accs;
  for (const char* name : {"one", "two"}) {
    trs.push_back(s->NewTransfer(AccTestEntry(name, 8 * Mebi), nullptr));
    accs.push_back(trs.back()->Account(ctx, std::make_unique<AccTestSource>(8 * Mebi)));
  }
  const time::Time t0 = clock.Now();
  std::atomic<int> active{2};
  std::vector<std::thread> readers;
  for (AccountPtr& acc : accs) {
    readers.emplace_back([&active, acc] {
      ReadThrough(*acc, Mebi);
      --active;
    });
  }
  Drive(active, 3);
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(clock.Now().Sub(t0), 16 * time::Second);
  EXPECT_EQ(s->GetBytes(), 16 * Mebi);
  for (TransferPtr& tr : trs) tr->Done(ctx, nullptr);
}

TEST_F(LimitsTest, TimetableEntriesAndRemoteControl) {
  struct Case {
    const char* bwlimit;
    int64_t slot0, slot1, slot2;
    const char* rate;
  };
  for (Case c : {Case{"1M", Mebi, Mebi, Mebi, "1Mi"}, Case{"1M:off", -1, -1, Mebi, "1Mi:off"},
                 Case{"1M:100k", Mebi, 100 * Kibi, Mebi, "1Mi:100Ki"}, Case{"off", -1, -1, -1, "off"}}) {
    StartWith(c.bwlimit);
    auto r = Bwlimit({});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*(*r)["bytesPerSecond"].AsInt(), c.slot0) << c.bwlimit;
    EXPECT_EQ(*(*r)["bytesPerSecondRx"].AsInt(), c.slot1) << c.bwlimit;
    EXPECT_EQ(*(*r)["bytesPerSecondTx"].AsInt(), c.slot2) << c.bwlimit;
    EXPECT_EQ(*(*r)["rate"].AsString(), c.rate);
  }

  ferrow::testing::LogCapture log;
  auto set = Bwlimit({{"rate", "1M:100k"}});
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(*(*set)["rate"].AsString(), "1Mi:100Ki");
  EXPECT_EQ(*(*set)["bytesPerSecond"].AsInt(), Mebi);
  EXPECT_TRUE(log.Has("NOTICE: Bandwidth limit set to {1Mi 100Ki}"));
  auto off = Bwlimit({{"rate", "off"}});
  ASSERT_TRUE(off.has_value());
  EXPECT_EQ(*(*off)["rate"].AsString(), "off");
  EXPECT_EQ(*(*off)["bytesPerSecondTx"].AsInt(), -1);
  EXPECT_TRUE(log.Has("NOTICE: Bandwidth limit reset to unlimited"));

  EXPECT_EQ(Bwlimit({{"rate", "10:00,1M 16:00,off"}}).error().Message(), "need exactly 1 bandwidth setting");
  Error bad = Bwlimit({{"rate", "fast"}}).error();
  EXPECT_EQ(bad.Message().rfind("bad bwlimit: ", 0), 0u) << bad.Message();
  EXPECT_FALSE(Bwlimit({{"rate", int64_t{5}}}).has_value());
}

TEST_F(LimitsTest, TimetableSwitchesAtTheFirstTickAfterItsBoundary) {
  // The fake clock starts at 15:04:05.
  ferrow::testing::LogCapture log;
  StartWith("15:00,1M 15:06,2M");
  EXPECT_TRUE(log.Has("INFO: Starting bandwidth limiter at 1Mi Byte/s"));
  clock.Advance(time::Minute);  // 15:05:05
  EXPECT_EQ(*(*Bwlimit({}))["bytesPerSecond"].AsInt(), Mebi);
  clock.Advance(time::Minute);  // 15:06:05
  EXPECT_EQ(*(*Bwlimit({}))["bytesPerSecond"].AsInt(), 2 * Mebi);
  EXPECT_TRUE(log.Has("NOTICE: Scheduled bandwidth change. Limit set to 2Mi Byte/s"));

  // A limit set by hand stays until the timetable's entry changes again.
  ASSERT_TRUE(Bwlimit({{"rate", "5M"}}).has_value());
  clock.Advance(time::Minute);
  EXPECT_EQ(*(*Bwlimit({}))["bytesPerSecond"].AsInt(), 5 * Mebi);
  StopTokenTicker();
  EXPECT_EQ(clock.Pending(), 0u);
}

TEST_F(LimitsTest, ChangingTheLimitDoesNotWaitForWaitsInProgress) {
  StartWith("1M");
  std::atomic<int> active{1};
  std::thread waiter([&] {
    LimitBandwidth(ctx, TokenBucketSlotAccounting, 4 * Mebi);
    --active;
  });
  clock.WaitForTimers(1);
  SetBwLimit(BwPair{SizeSuffix(2 * Mebi), SizeSuffix(2 * Mebi)});
  EXPECT_EQ(*(*Bwlimit({}))["bytesPerSecond"].AsInt(), 2 * Mebi);
  Drive(active, 0);
  waiter.join();
  EXPECT_EQ(clock.Now().Sub(time::FakeClock().Now()), 4 * time::Second);  // on the old limiter
}

// A bandwidth wait lasts no longer than its caller's context: a cancelled
// context ends it at once, and a deadline (the HARD end of a time budget)
// ends it when it passes, where the wait would otherwise go on. Waits that
// end before the deadline are not refused for it.
TEST_F(LimitsTest, WaitsEndWithTheCallersContext) {
  ferrow::testing::LogCapture log;
  StartWith("1M");
  for (bool deadline : {false, true}) {
    SCOPED_TRACE(deadline ? "deadline" : "cancelled");
    auto [c, cancel] = deadline ? context::WithTimeout(ctx, 6 * time::Second) : context::WithCancel(ctx);
    if (!deadline) cancel();
    const time::Time t0 = clock.Now();
    std::atomic<int> active{1};
    std::thread waiter([&, c = c] {
      LimitBandwidth(c, TokenBucketSlotAccounting, 8 * Mebi);  // two bursts, 4 s each at 1 MiB/s
      --active;
    });
    if (deadline) clock.WaitForTimers(2);  // the deadline, the first burst's wait
    // A wait cut short by the deadline has no timer of its own: the
    // clock moves only while the wait would have gone on without it.
    Drive(active, 0);
    waiter.join();
    EXPECT_EQ(clock.Now().Sub(t0), deadline ? 6 * time::Second : time::Duration());
    cancel();
  }
  EXPECT_FALSE(log.Logged("Token bucket error")) << ::testing::PrintToString(log.Lines());
}

// The accounting reader waits for both limits under its own context, so a
// transfer past its deadline stops waiting and its next read fails.
TEST_F(LimitsTest, ReadersStopWaitingAtTheirDeadline) {
  for (bool perFile : {false, true}) {
    SCOPED_TRACE(perFile ? "--bwlimit-file" : "--bwlimit");
    ferrow::testing::LogCapture log;
    ASSERT_FALSE(ci->BwLimitFile.Set(perFile ? "1M" : "off"));
    StartWith(perFile ? "off" : "1M");
    StatsInfoPtr s = StatsInfo::NewStats(ctx);
    auto [c, cancel] = context::WithTimeout(ctx, 6 * time::Second);
    TransferPtr tr = s->NewTransfer(AccTestEntry("big", 16 * Mebi), nullptr);
    AccountPtr acc = tr->Account(c, std::make_unique<AccTestSource>(16 * Mebi));
    const time::Time t0 = clock.Now();
    std::atomic<int> active{1};
    io::IOResult first, second;
    std::thread reader([&] {
      std::string buf(8 * Mebi, '\0');
      first = acc->Read(io::Bytes(buf.data(), buf.size()));
      second = acc->Read(io::Bytes(buf.data(), buf.size()));
      --active;
    });
    // The reader waits for the first of two bursts (4 s each) of its read,
    // beside the group's and the reader's averaging and the deadline.
    clock.WaitForTimers(4);
    Drive(active, 2);
    reader.join();
    EXPECT_EQ(clock.Now().Sub(t0), 6 * time::Second);
    EXPECT_EQ(first.n, static_cast<std::size_t>(8 * Mebi));
    EXPECT_EQ(second.err, context::DeadlineExceeded) << second.err.Message();
    EXPECT_FALSE(log.Logged("Token bucket error")) << ::testing::PrintToString(log.Lines());
    tr->Done(ctx, nullptr);
    cancel();
  }
}

TEST_F(LimitsTest, BurstsAndLargeWaits) {
  EXPECT_EQ(newEmptyTokenBucket(clock, 100 * Mebi)->Burst(), 4 * Mebi);
  EXPECT_EQ(newEmptyTokenBucket(clock, Gibi)->Burst(), 16 * Mebi);
  EXPECT_EQ(newEmptyTokenBucket(clock, 4 * Tebi)->Burst(), 64 * Gibi);  // no overflow
  limiter l(clock, 10, 5);
  EXPECT_EQ(l.WaitN(ctx, 6).Message(), "rate: Wait(n=6) exceeds limiter's burst 5");
  EXPECT_FALSE(l.WaitN(ctx, 5));  // starts full
}

TEST_F(LimitsTest, TransactionLimiter) {
  ferrow::testing::LogCapture log;
  ci->TPSLimit = 0;
  Start(ctx);
  LimitTPS(ctx);  // no limiter: at once

  ci->TPSLimit = 2.5;
  ci->TPSLimitBurst = 0;
  Start(ctx);
  EXPECT_TRUE(log.Has("INFO: Starting transaction limiter: max 2.5 transactions/s with burst 1"));
  LimitTPS(ctx);  // the first token is there
  auto [cancelled, cancel] = context::WithCancel(ctx);
  cancel();
  log.Clear();
  LimitTPS(cancelled);
  EXPECT_TRUE(log.Lines().empty());
  auto [deadline, stop] = context::WithTimeout(ctx, 100 * time::Millisecond);
  LimitTPS(deadline);
  EXPECT_TRUE(log.Has("ERROR: HTTP token bucket error: rate: Wait(n=1) would exceed context deadline"));
  stop();

  // Start also installs the error-counting hook.
  Context job = WithStatsGroup(ctx, "hooked");
  Error counted = ErrorCountHook(job, errors::Text("x"));
  EXPECT_EQ(StatsGroup(ctx, "hooked")->GetErrors(), 1);
  EXPECT_EQ(ErrorCountHook(job, counted), counted);
  EXPECT_EQ(StatsGroup(ctx, "hooked")->GetErrors(), 1);
  ci->TPSLimit = 0;
  Start(ctx);
}

}  // namespace
}  // namespace ferrow::fs::accounting
