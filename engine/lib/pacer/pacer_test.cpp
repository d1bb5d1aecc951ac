/*
 * Checks the calculators, the token bucket and the pacer by exact durations instead of real
 * waiting. The calculator tests feed State values straight into Calculate and compare the sleep
 * that comes back. Most pacer tests run on a fake clock: Recording notes the time of each start,
 * while RunWithClock moves the clock on for a waiting worker. The last test uses real threads and
 * the default clock to check the connection limit.
 */
#include "lib/pacer/pacer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace ferrow::lib::pacer {
namespace {

using time::Millisecond;
using time::Second;

// Each result is fed back as the next SleepTime, walking up to the cap and down to the floor.
// After 1280ms, doubling would give 2560ms and is cut to 2s; three quarters of 1125ms is 843.75ms.
TEST(Default, AttackAndDecay) {
  auto c = NewDefault();
  State s{c->Calculate(State{}), 0, {}};
  EXPECT_EQ(s.SleepTime, 10 * Millisecond);
  const time::Duration up[] = {20 * Millisecond, 40 * Millisecond, 80 * Millisecond, 160 * Millisecond,
                               320 * Millisecond, 640 * Millisecond, 1280 * Millisecond, 2 * Second, 2 * Second};
  for (time::Duration want : up) {
    ++s.ConsecutiveRetries;
    s.SleepTime = c->Calculate(s);
    EXPECT_EQ(s.SleepTime, want);
  }
  s.ConsecutiveRetries = 0;
  const time::Duration down[] = {1500 * Millisecond, 1125 * Millisecond, time::Duration(843750000)};
  for (time::Duration want : down) {
    s.SleepTime = c->Calculate(s);
    EXPECT_EQ(s.SleepTime, want);
  }
  for (int i = 0; i < 100; ++i) s.SleepTime = c->Calculate(s);
  EXPECT_EQ(s.SleepTime, 10 * Millisecond);
  // Rounds down to the nanosecond.
  EXPECT_EQ(c->Calculate(State{time::Duration(15), 0, {}}), 10 * Millisecond);
  // With a 1ns minimum the floor no longer hides the rounding: three quarters of 15 is 11.25,
  // which becomes 11.
  auto d = NewDefault(MinSleep{time::Duration(1)});
  EXPECT_EQ(d->Calculate(State{time::Duration(15), 0, {}}), time::Duration(11));

  // A decay constant of 70, more than the bits in a 64-bit number, must fall to the minimum, and
  // an attack constant of 0 must jump to maxSleep.
  auto big = NewDefault(DecayConstant{70}, MaxSleep{5 * Second});
  EXPECT_EQ(big->Calculate(State{Second, 0, {}}), 10 * Millisecond);
  big->attackConstant = 0;
  EXPECT_EQ(big->Calculate(State{Second, 1, {}}), 5 * Second);
  big->attackConstant = 2;  // × 4/3
  EXPECT_EQ(big->Calculate(State{3 * Second, 1, {}}), 4 * Second);
}

TEST(RetryAfter, OverridesTheCalculators) {
  Error thirty = ferrow::errors::New("wrapped: %w", RetryAfterError(ferrow::errors::New("slow down"), 30 * Second));
  EXPECT_EQ(thirty.Message(), "wrapped: slow down: trying again in 30s");
  auto [d, ok] = IsRetryAfter(thirty);
  EXPECT_TRUE(ok);
  EXPECT_EQ(d, 30 * Second);
  EXPECT_FALSE(IsRetryAfter(ferrow::errors::New("plain")).second);
  EXPECT_EQ(RetryAfterError({}, Second).Message(), "too many requests: trying again in 1s");

  std::shared_ptr<Calculator> calcs[] = {NewDefault(), NewS3(), NewGoogleDrive()};
  for (auto& c : calcs) {
    // 30s is far over the 2s maxSleep of Default and S3, so the requested wait is not capped. A
    // wait of 1ms is raised to minSleep, where plain decay in S3 would give no sleep at all.
    EXPECT_EQ(c->Calculate(State{10 * Millisecond, 1, thirty}), 30 * Second);
    EXPECT_EQ(c->Calculate(State{10 * Millisecond, 0, RetryAfterError({}, Millisecond)}), 10 * Millisecond);
  }
}

TEST(S3, DecaysToNothing) {
  auto c = NewS3();
  EXPECT_EQ(c->Calculate(State{}), time::Duration(0));
  // Doubling zero would stay at zero, so a retry from no sleep has to start at minSleep.
  EXPECT_EQ(c->Calculate(State{time::Duration(0), 1, {}}), 10 * Millisecond);
  EXPECT_EQ(c->Calculate(State{10 * Millisecond, 1, {}}), 20 * Millisecond);
  EXPECT_EQ(c->Calculate(State{12 * Millisecond, 0, {}}), time::Duration(0));  // 9ms is below the minimum
  EXPECT_EQ(c->Calculate(State{40 * Millisecond, 0, {}}), 30 * Millisecond);
  EXPECT_EQ(c->Calculate(State{1500 * Millisecond, 3, {}}), 2 * Second);
}

TEST(GoogleDrive, BackOffWithJitter) {
  time::FakeClock clock;
  GoogleDrive c(clock, 7);
  c.Update(MinSleep{100 * Millisecond}, Burst{100});
  // Whole seconds for 1 to 6 consecutive retries; the jitter adds less than one second, and growth
  // stops at the fifth.
  const int64_t base[] = {1, 2, 4, 8, 16, 16};
  for (int n = 1; n <= 6; ++n) {
    time::Duration d = c.Calculate(State{0 * Second, n, {}});
    EXPECT_GE(d, base[n - 1] * Second) << n;
    EXPECT_LT(d, (base[n - 1] + 1) * Second) << n;
  }
  c.Update(Burst{0});
  EXPECT_EQ(c.burst, 1);
}

TEST(TokenBucket, BurstThenSpacing) {
  time::FakeClock clock;
  // In ms from the start: three reservations move the bucket's mark to 300, which the burst of 3 x
  // 100 covers. The fourth moves it to 400 and waits 100. After the advance the mark, 500, lies
  // behind the clock and restarts from 1000.
  TokenBucket bucket(100 * Millisecond, 3, clock);
  EXPECT_EQ(bucket.Reserve(), time::Duration(0));
  EXPECT_EQ(bucket.Reserve(), time::Duration(0));
  EXPECT_EQ(bucket.Reserve(), time::Duration(0));
  EXPECT_EQ(bucket.Reserve(), 100 * Millisecond);
  EXPECT_EQ(bucket.Reserve(), 200 * Millisecond);
  clock.Advance(Second);  // refills to the burst and no further
  EXPECT_EQ(bucket.Reserve(3), time::Duration(0));
  EXPECT_EQ(bucket.Reserve(), 100 * Millisecond);
  TokenBucket unlimited(time::Duration(0), 1, clock);
  EXPECT_EQ(unlimited.Reserve(1000), time::Duration(0));
}

// Runs fn on a worker, moving the fake clock on to its next timer only
// while the worker waits for its start: the worker reads the clock only
// after it was let through, so every recorded start is exact.
template <class Fn>
void RunWithClock(time::FakeClock& clock, Pacer& p, Fn fn) {
  // Declared before the worker so that it outlives the thread, which is joined before the caller
  // reads what fn wrote.
  std::atomic<bool> done{false};
  std::jthread worker([&] {
    fn();
    done = true;
  });
  while (!done) {
    // Moving the clock while no one waits would let time pass during fn's own work and shift the
    // recorded starts.
    if (p.WaitingForStart() == 0 || !clock.AdvanceToNext()) std::this_thread::yield();
  }
}

class PacerTest : public ::testing::Test {
 protected:
  time::FakeClock clock_;
  Context ctx_ = context::Background();
  std::vector<time::Duration> starts_;
  time::Time t0_ = clock_.Now();

  // Attempts past the end of retries never ask for another. Every attempt gives an error, numbered
  // from 1, so a test can tell whose error came back.
  Paced Recording(std::vector<bool> retries) {
    return [this, retries, i = std::size_t{0}]() mutable {
      starts_.push_back(clock_.Now().Sub(t0_));
      bool retry = i < retries.size() && retries[i];
      ++i;
      return Attempt{retry, ferrow::errors::New("attempt %d", i)};
    };
  }
};

TEST_F(PacerTest, SleepSequenceUnderDefault) {
  Pacer p({RetriesOption(5), ClockOption(clock_)});
  Error err;
  RunWithClock(clock_, p, [&] {
    err = p.Call(ctx_, Recording({true, true, true, false}));
    // The spacing belongs to the pacer, not to one call: this start still waits out the 80ms left
    // by the third failure.
    p.Call(ctx_, Recording({}));
  });
  EXPECT_EQ(err.Message(), "attempt 4");
  // Each start waits for the sleep in force at the start before it: 10ms,
  // then 20ms and 40ms as the failures doubled it, then 80ms.
  const time::Duration want[] = {0 * Millisecond, 10 * Millisecond, 30 * Millisecond, 70 * Millisecond,
                                 150 * Millisecond};
  ASSERT_EQ(starts_.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(starts_[i], want[i]) << i;
}

TEST_F(PacerTest, TriesAndResults) {
  Pacer p({RetriesOption(3), ClockOption(clock_), CalculatorOption(NewDefault(MinSleep{time::Duration(0)}))});
  // maxSleep goes to zero too, so that the retries cannot raise the sleep.
  p.ModifyCalculator([](Calculator& c) { static_cast<Default&>(c).maxSleep = time::Duration(0); });
  Error err;
  RunWithClock(clock_, p, [&] { err = p.Call(ctx_, Recording({true, true, true, true})); });
  EXPECT_EQ(starts_.size(), 3u);
  EXPECT_EQ(err.Message(), "attempt 3");
  starts_.clear();
  RunWithClock(clock_, p, [&] { err = p.CallNoRetry(ctx_, Recording({true})); });
  EXPECT_EQ(starts_.size(), 1u);
  starts_.clear();
  p.SetRetries(0);
  EXPECT_FALSE(p.Call(ctx_, Recording({})));
  EXPECT_TRUE(starts_.empty());
}

TEST_F(PacerTest, GoogleDriveBurstThenSpacing) {
  // The bucket has to refill by the same fake clock as the pacer, or it would not see the time the
  // test moves.
  auto drive = std::make_shared<GoogleDrive>(clock_, 1);
  drive->Update(MinSleep{100 * Millisecond}, Burst{100});
  Pacer p({ClockOption(clock_), CalculatorOption(drive)});
  RunWithClock(clock_, p, [&] {
    for (int i = 0; i < 150; ++i) p.Call(ctx_, Recording({}));
  });
  ASSERT_EQ(starts_.size(), 150u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(starts_[i], time::Duration(0)) << i;
  // From then on about one start per 100ms.
  const time::Duration span = starts_[149] - starts_[100];
  // 49 gaps of 100ms make 4.9s; the bounds leave some slack around that.
  EXPECT_GE(span, 4700 * Millisecond);
  EXPECT_LE(span, 5100 * Millisecond);
}

TEST_F(PacerTest, CancelledCallerLeavesButSpacingStays) {
  Pacer p({ClockOption(clock_)});
  p.Call(ctx_, Recording({}));  // the token is back in 10ms
  auto [ctx, cancel] = context::WithCancel(ctx_);
  Error err;
  std::jthread waiter([&] { err = p.Call(ctx, Recording({})); });
  cancel();
  waiter.join();
  EXPECT_TRUE(Is(err, context::Canceled));
  EXPECT_EQ(starts_.size(), 1u);
  RunWithClock(clock_, p, [&] { p.Call(ctx_, Recording({})); });
  ASSERT_EQ(starts_.size(), 2u);
  // The cancelled caller neither used the call token nor brought its return forward.
  EXPECT_EQ(starts_[1], 10 * Millisecond);
}

TEST_F(PacerTest, NestedCallsTakeNoConnectionToken) {
  // The outermost call holds outer's only connection token until the nested ones return, so a
  // nested call wanting another would wait forever. The minimum sleep is zero because nothing
  // moves the fake clock here.
  Pacer outer({MaxConnectionsOption(1), ClockOption(clock_), CalculatorOption(NewDefault(MinSleep{time::Duration(0)}))});
  Pacer inner({MaxConnectionsOption(1), ClockOption(clock_), CalculatorOption(NewDefault(MinSleep{time::Duration(0)}))});
  int depth = 0;
  Error err = outer.Call(ctx_, [&] {
    Error e = outer.Call(ctx_, [&] {
      ++depth;
      return Attempt{false, inner.Call(ctx_, [&] {
                       ++depth;
                       return Attempt{};
                     })};
    });
    return Attempt{false, e};
  });
  EXPECT_FALSE(err);
  EXPECT_EQ(depth, 2);
}

// Many callers at once: never more calls running than connections (run
// under ThreadSanitizer too).
TEST(Pacer, ConnectionLimitUnderLoad) {
  Pacer p({MaxConnectionsOption(2), CalculatorOption(NewDefault(MinSleep{time::Duration(0)}))});
  std::atomic<int> running{0}, most{0}, calls{0};
  {
    // The enclosing block joins the threads at its end, so the checks see final values: 6 x 50 =
    // 300 calls.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 50; ++i) {
          p.Call(context::Background(), [&] {
            int now = ++running;
            // A failed exchange loads the current maximum into seen, so the loop ends once the
            // stored value is at least now.
            int seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::yield();
            --running;
            ++calls;
            return Attempt{};
          });
        }
      });
    }
  }
  EXPECT_EQ(calls, 300);
  EXPECT_LE(most, 2);
}

}  // namespace
}  // namespace ferrow::lib::pacer
