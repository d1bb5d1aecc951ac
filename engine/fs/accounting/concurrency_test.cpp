#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <limits>
#include <regex>
#include <thread>

#include "fs/accounting/accounting_test_helpers.h"
#include "fs/accounting/prometheus.h"
#include "fs/accounting/rc.h"
#include "fs/rc/registry.h"

namespace ferrow::fs::accounting {
namespace {

using ConcurrencyTest = AccTest;

// Readers count while other threads print, read the stats object, scrape,
// reset and move the clock (run under ThreadSanitizer too).
TEST_F(ConcurrencyTest, ReadersCountWhileOthersReadAndReset) {
  RegisterAccountingCalls();
  StatsInfoPtr s = StatsGroup(ctx, "busy");
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 8; ++i) {
    readers.emplace_back([&, i] {
      for (int round = 0; round < 5; ++round) {
        TransferPtr tr = s->NewTransfer(AccTestEntry("f" + std::to_string(i), 256 * Kibi), nullptr);
        AccountPtr acc = tr->Account(ctx, std::make_unique<AccTestSource>(256 * Kibi));
        ReadThrough(*acc, 4096);
        tr->Done(ctx, nullptr);
      }
    });
  }
  std::shared_ptr<const rc::Call> stats = rc::Calls().Get("core/stats");
  std::shared_ptr<FerrowCollector> collector = NewFerrowCollector(ctx);
  std::vector<std::thread> others;
  others.emplace_back([&] {
    while (!stop) (void)s->String();
  });
  others.emplace_back([&] {
    while (!stop) {
      (void)stats->Fn(ctx, {});
      (void)stats->Fn(ctx, {{"group", "busy"}});
      (void)collector->Collect();
    }
  });
  others.emplace_back([&] {
    while (!stop) {
      s->ResetCounters();
      clock.Advance(time::Second);
      std::this_thread::yield();
    }
  });
  for (std::thread& t : readers) t.join();
  stop = true;
  for (std::thread& t : others) t.join();
  EXPECT_EQ(s->calculateTransferStats().totalTransfers, s->GetTransfers());
}

// Checkers start and end their records and set the queue at once, while
// others read the records and the figures: every check is counted, and the
// group keeps exactly the finished records it keeps with one checker.
TEST_F(ConcurrencyTest, CheckersCountEveryRecordAndKeepTheLastOnes) {
  StatsInfoPtr s = StatsGroup(ctx, "checkers");
  constexpr int kCheckers = 8, kEach = 300;
  std::atomic<bool> stop{false};
  std::vector<std::thread> checkers;
  for (int i = 0; i < kCheckers; ++i) {
    checkers.emplace_back([&, i] {
      for (int n = 0; n < kEach; ++n) {
        TransferPtr tr = s->NewCheckingTransfer(AccTestEntry("d" + std::to_string(i) + "/f" + std::to_string(n), n),
                                                "checking");
        s->SetCheckQueue(kEach - n, int64_t{kEach - n} * 10);
        s->Listed(2);
        tr->Done(ctx, nullptr);
      }
    });
  }
  std::thread reader([&] {
    while (!stop) {
      (void)s->Transferred();
      (void)s->RemoteStats(false);
      (void)s->GetBytesWithPending();
    }
  });
  for (std::thread& t : checkers) t.join();
  stop = true;
  reader.join();
  s->SetCheckQueue(0, 0);
  EXPECT_EQ(s->GetChecks(), kCheckers * kEach);
  const transferStats ts = s->calculateTransferStats();
  EXPECT_EQ(ts.totalChecks, kCheckers * kEach);
  EXPECT_EQ(s->Listed(0), 2 * kCheckers * kEach);
  const std::vector<TransferSnapshot> kept = s->Transferred();
  ASSERT_EQ(kept.size(), static_cast<std::size_t>(completedTransfersKept + ci->Transfers));
  for (const TransferSnapshot& t : kept) EXPECT_TRUE(t.Checked) << t.Name;
}

// The counts shown beside their totals, in the text block and the stats
// object, are those the totals were made of: while checkers and transfers
// run at once, no count is ever above its total. Each worker stops half-way
// until the reader has looked once, so that the reader sees the counts
// while the work runs, on one core too.
TEST_F(ConcurrencyTest, ShownCountsNeverPassTheirTotals) {
  StatsInfoPtr s = StatsGroup(ctx, "shown");
  constexpr int kCheckers = 8, kTransfers = 4, kEach = 400;
  constexpr int kReleased = std::numeric_limits<int>::max();
  std::atomic<int> running{kCheckers + kTransfers};
  std::latch halfway(kCheckers + kTransfers);
  std::atomic<int> looks{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < kCheckers + kTransfers; ++i) {
    workers.emplace_back([&, i] {
      for (int n = 0; n < kEach; ++n) {
        if (n == kEach / 2) {
          halfway.count_down();
          for (int v = looks.load(); v == 0; v = looks.load()) looks.wait(v);
        }
        AccTestEntry entry("d" + std::to_string(i) + "/f" + std::to_string(n), 1);
        TransferPtr tr = i < kCheckers ? s->NewCheckingTransfer(entry, "checking") : s->NewTransfer(entry, nullptr);
        tr->Done(ctx, nullptr);
      }
      --running;
    });
  }
  const std::regex line(R"(Checks: +(\d+) / (\d+), .*\n(?:[\s\S]*\nTransferred: +(\d+) / (\d+),)?)");
  int seen = 0;
  const auto look = [&] {
    const std::string text = s->String();
    std::smatch m;
    if (std::regex_search(text, m, line)) {
      ++seen;
      ASSERT_LE(std::stoll(m[1]), std::stoll(m[2])) << text;
      if (m[3].matched) ASSERT_LE(std::stoll(m[3]), std::stoll(m[4])) << text;
    }
    rc::Params o = s->RemoteStats(true);
    ASSERT_LE(*o["checks"].AsInt(), *o["totalChecks"].AsInt());
    ASSERT_LE(*o["transfers"].AsInt(), *o["totalTransfers"].AsInt());
  };
  halfway.wait();
  // The first look finds every worker half-way; the later ones race them.
  while (running > 0 && !HasFatalFailure()) {
    look();
    looks.fetch_add(1);
    looks.notify_all();
  }
  // A failed look ends the loop: the workers go on, and are joined.
  looks = kReleased;
  looks.notify_all();
  for (std::thread& t : workers) t.join();
  if (HasFatalFailure()) return;
  EXPECT_GT(seen, 0);
  rc::Params o = s->RemoteStats(true);
  EXPECT_EQ(*o["checks"].AsInt(), kCheckers * kEach);
  EXPECT_EQ(*o["totalChecks"].AsInt(), kCheckers * kEach);
  EXPECT_EQ(*o["transfers"].AsInt(), kTransfers * kEach);
}

}  // namespace
}  // namespace ferrow::fs::accounting
