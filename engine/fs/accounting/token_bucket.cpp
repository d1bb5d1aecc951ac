// The token-bucket limiter and the process-wide set of bandwidth limiters.
#include <algorithm>
#include <cmath>

#include "base/errors/new.h"
#include "fs/accounting/accounting.h"
#include "fs/accounting/token_bucket.h"
#include "base/sync/snapshot.h"
#include "base/time/ticker.h"
#include "fs/accounting/stats_groups.h"
#include "fs/config_info.h"
#include "fs/log.h"

namespace ferrow::fs::accounting {

// ---- limiter ----

limiter::limiter(time::Clock& clock, double rate, int64_t burst)
    : clock_(clock),
      rate_(rate),
      burst_(burst),
      tokens_(static_cast<double>(burst)),
      last_(clock.Now()) {}

// Refuses at once when the wait would outlast the deadline of ctx, whereas WaitAll waits until the
// context ends.
Error limiter::WaitN(const Context& ctx, int64_t n) { return wait(ctx, n, true); }

// Takes the tokens first and sleeps off the debt afterwards, so tokens_ may go negative and later
// callers line up behind earlier ones. At 1 MiB a second with an empty bucket, a call for 4 MiB
// waits 4 s, and a second one made at the same moment waits 8 s.
Error limiter::wait(const Context& ctx, int64_t n, bool checkDeadline) {
  if (n > burst_) return errors::New("rate: Wait(n=%d) exceeds limiter's burst %d", n, burst_);
  if (Error err = ctx.Err()) return err;
  time::Duration wait;
  {
    std::lock_guard lock(mu_);
    const time::Time now = clock_.Now();
    // Refills for the time passed, up to the burst. last_ never moves back, so no stretch of time
    // is credited twice.
    if (now.After(last_)) {
      tokens_ = std::min(static_cast<double>(burst_), tokens_ + now.Sub(last_).Seconds() * rate_);
      last_ = now;
    }
    const double left = tokens_ - static_cast<double>(n);
    // Rounded up to a whole nanosecond so that the debt is paid by the time the sleep ends. rate_
    // must be above 0; the code that makes limiters here checks this first.
    if (left < 0) wait = time::Duration(static_cast<int64_t>(std::ceil(-left / rate_ * 1e9)));
    // Tested before the tokens are taken, so a refused call costs others nothing. At 2.5 tokens a
    // second an empty bucket needs 0.4 s for one token, too long for a deadline 0.1 s away.
    if (auto deadline = ctx.Deadline(); checkDeadline && deadline && now.Add(wait).After(*deadline)) {
      return errors::New("rate: Wait(n=%d) would exceed context deadline", n);
    }
    tokens_ = left;
  }
  if (wait <= time::Duration(0)) return nullptr;
  // The sleep runs without mu_, so other callers can take their place in line meanwhile. If it is
  // cut short the tokens go back, again no higher than the burst.
  if (Error err = time::Sleep(ctx, wait)) {
    std::lock_guard lock(mu_);
    tokens_ = std::min(static_cast<double>(burst_), tokens_ + static_cast<double>(n));
    return err;
  }
  return nullptr;
}

Error limiter::WaitAll(const Context& ctx, int64_t n) {
  // The tokens come in on the limiter's clock, whatever clock the caller's
  // context has.
  const Context onClock = &ctx.Clock() == &clock_ ? ctx : context::WithClock(ctx, clock_);
  // wait refuses more than one burst, so larger amounts go in parts: 8 MiB with a burst of 4 MiB
  // is two waits. When a part fails, only that part's tokens are returned. The burst must be above
  // 0 for the loop to advance.
  while (n > 0) {
    const int64_t part = std::min(n, burst_);
    if (Error err = wait(onClock, part, false)) return err;
    n -= part;
  }
  return nullptr;
}

void logWaitError(const Context& ctx, const Error& err) {
  // A wait cut short by the caller's context is no fault of the limiter:
  // the caller meets the context's error at its next step.
  if (err && !ctx.Done()) fs::Errorf(nullptr, "Token bucket error: %v", err);
}

// A limiter starts full, which would let the first burst through unslowed, so the bucket is
// drained before use. That is why 8 MiB at 1 MiB a second take the full 8 s.
limiterPtr newEmptyTokenBucket(time::Clock& clock, int64_t bandwidth) {
  // A sixty-fourth of a second's worth, at least 4 MiB.
  const int64_t burst = std::max<int64_t>(bandwidth / 64, 4 * 1024 * 1024);
  // At 1 GiB a second the burst is 16 MiB; at 100 MiB a second the share would be about 1.6 MiB,
  // so the minimum applies.
  auto l = std::make_shared<limiter>(clock, static_cast<double>(bandwidth), burst);
  // Returns without sleeping, because the bucket holds exactly the tokens asked for. The context
  // is a fresh one, so a caller's cancellation can't leave the bucket full.
  if (Error err = l->WaitAll(context::WithClock(Context(), clock), burst)) fs::Errorf(nullptr, "Failed to empty token bucket: %v", err);
  return l;
}

buckets newTokenBucket(time::Clock& clock, const BwPair& bandwidth) {
  buckets b;
  const int64_t tx = bandwidth.Tx.Int64(), rx = bandwidth.Rx.Int64();
  if (tx > 0) b[TokenBucketSlotTransportTx] = newEmptyTokenBucket(clock, tx);
  if (rx > 0) b[TokenBucketSlotTransportRx] = newEmptyTokenBucket(clock, rx);
  // Needs both directions limited and takes the higher rate, so the shared limiter doesn't hold
  // back the faster one. With 1 MiB out and 100 KiB in it runs at 1 MiB; with one direction
  // unlimited the slot stays empty.
  if (tx > 0 && rx > 0) b[TokenBucketSlotAccounting] = newEmptyTokenBucket(clock, std::max(tx, rx));
  return b;
}

// ---- The process-wide set ----

tokenBucketSet& tokenBucket() {
  // Made on first use, which C++ keeps thread-safe, so it doesn't depend on the order in which
  // globals are set up.
  static tokenBucketSet set;
  return set;
}

void LimitBandwidth(const Context& ctx, TokenBucketSlot slot, int64_t n) {
  limiterPtr l;
  {
    // Only the pick of the limiter is under the read lock: a change of the
    // limits never waits for waits in progress, which finish on the old one.
    tokenBucketSet& tb = tokenBucket();
    std::shared_lock lock(tb.mu);
    // The copied shared pointer keeps the limiter alive after the set has dropped it.
    l = tb.curr[slot];
  }
  if (!l) return;
  logWaitError(ctx, l->WaitAll(ctx, n));
}

}  // namespace ferrow::fs::accounting

namespace ferrow::fs::accounting {

// ---- Setting the limits ----

namespace {

// Guards only the ticker pointer. The ticker's callback takes the set's lock and never this one.
std::mutex tickerMu;
std::unique_ptr<time::Ticker> timetableTicker;
// Replaced as a whole; LimitTPS loads its own shared pointer and takes no lock in this code.
sync::Snapshot<limiter> tpsBucket{nullptr};

}  // namespace

void StartTokenBucket(const Context& ctx) {
  ConfigInfoPtr ci = GetConfig(ctx);
  tokenBucketSet& tb = tokenBucket();
  std::unique_lock lock(tb.mu);
  // Set before the limiters are built on it and used again by SetBwLimit, so the clock must
  // outlive its use here.
  tb.clock = &ctx.Clock();
  tb.currLimit = ci->BwLimit.LimitAt(ctx.Clock().Now());
  const BwPair& pair = tb.currLimit.Bandwidth;
  if (pair.IsSet()) {
    tb.curr = newTokenBucket(*tb.clock, pair);
    fs::Infof(nullptr, "Starting bandwidth limiter at %v Byte/s", pair.String());
  } else {
    // Start may run again with other options, so limiters from an earlier run have to be cleared.
    tb.curr = buckets{};
  }
}

void StartTokenTicker(const Context& ctx) {
  ConfigInfoPtr ci = GetConfig(ctx);
  std::lock_guard lock(tickerMu);
  timetableTicker.reset();
  // With fewer than two entries the limit can't change over time. The old task is already gone by
  // this point.
  if (ci->BwLimit.Slots().size() < 2) return;
  BwTimetable timetable = ci->BwLimit;
  time::Clock& clock = ctx.Clock();
  // The timetable is copied, so later changes to the options don't reach the running task. The
  // clock is held by reference and must outlive it.
  timetableTicker = std::make_unique<time::Ticker>(clock, time::Minute, [timetable, &clock](time::Time now) {
    BwTimeSlot slot = timetable.LimitAt(now);
    tokenBucketSet& tb = tokenBucket();
    std::unique_lock lock(tb.mu);
    const BwPair& cur = tb.currLimit.Bandwidth;
    // Compares with the last timetable entry and not with the limiters in force. A rate of 5M set
    // by hand therefore survives each tick until the entry itself changes.
    if (slot.Bandwidth.Tx == cur.Tx && slot.Bandwidth.Rx == cur.Rx) return;
    if (slot.Bandwidth.IsSet()) {
      tb.curr = newTokenBucket(clock, slot.Bandwidth);
      fs::Logf(nullptr, "Scheduled bandwidth change. Limit set to %v Byte/s", slot.Bandwidth.String());
    } else {
      tb.curr = buckets{};
      fs::Logf(nullptr, "Scheduled bandwidth change. Bandwidth limits disabled");
    }
    tb.currLimit = slot;
  });
}

void StopTokenTicker() {
  // Moved out under the lock and stopped after it is released, so Stop never runs with tickerMu
  // held. A second call finds nothing to stop.
  std::unique_ptr<time::Ticker> t;
  {
    std::lock_guard lock(tickerMu);
    t = std::move(timetableTicker);
  }
  if (t) t->Stop();
}

// Leaves currLimit untouched, which is what lets the timetable task tell a change of entry from a
// limit set by hand.
void SetBwLimit(const BwPair& bandwidth) {
  tokenBucketSet& tb = tokenBucket();
  std::unique_lock lock(tb.mu);
  if (bandwidth.IsSet()) {
    tb.curr = newTokenBucket(*tb.clock, bandwidth);
    fs::Logf(nullptr, "Bandwidth limit set to {%s %s}", bandwidth.Tx.String(), bandwidth.Rx.String());
  } else {
    tb.curr = buckets{};
    fs::Logf(nullptr, "Bandwidth limit reset to unlimited");
  }
}

void StartLimitTPS(const Context& ctx) {
  ConfigInfoPtr ci = GetConfig(ctx);
  if (ci->TPSLimit <= 0) {
    tpsBucket.Store(nullptr);
    return;
  }
  const int burst = ci->TPSLimitBurst > 0 ? ci->TPSLimitBurst : 1;
  // Not drained like the bandwidth limiters: the first burst of transactions goes at once. At 2.5
  // a second with burst 1, later ones follow 0.4 s apart.
  tpsBucket.Store(std::make_shared<limiter>(ctx.Clock(), ci->TPSLimit, burst));
  fs::Infof(nullptr, "Starting transaction limiter: max %g transactions/s with burst %d", ci->TPSLimit, burst);
}

void LimitTPS(const Context& ctx) {
  std::shared_ptr<limiter> l = tpsBucket.Load();
  if (!l) return;
  // Cancellation is silent, but a wait refused for the deadline is logged.
  if (Error err = l->WaitN(ctx, 1); err && !Is(err, context::Canceled)) {
    fs::Errorf(nullptr, "HTTP token bucket error: %v", err);
  }
}

void Start(const Context& ctx) {
  // Comes before the ticker, whose task compares against the currLimit set here.
  StartTokenBucket(ctx);
  StartTokenTicker(ctx);
  StartLimitTPS(ctx);
  ErrorCountHook = [](const Context& c, Error err) { return Stats(c)->Error(std::move(err)); };
}

// ---- core/bwlimit ----

Result<rc::Params> rcBwlimit(const Context&, const rc::Params& in) {
  // The rate is optional: without it the call only reports. Every check comes before SetBwLimit,
  // so a bad rate leaves the limits as they were.
  if (in.Contains("rate")) {
    Result<std::string> rate = in.GetString("rate");
    if (!rate) return Unexpected(rate.error());
    BwTimetable timetable;
    if (Error err = timetable.Set(*rate)) return Unexpected(errors::New("bad bwlimit: %w", err));
    if (timetable.Slots().size() != 1) return Unexpected(errors::New("need exactly 1 bandwidth setting"));
    SetBwLimit(timetable.Slots()[0].Bandwidth);
  }
  int64_t bytes = -1, tx = -1, rx = -1;
  {
    tokenBucketSet& tb = tokenBucket();
    std::shared_lock lock(tb.mu);
    // Reports -1 for a slot without a limiter, so "1M:off" gives -1 for receiving and also for the
    // shared rate.
    auto rateOf = [&](TokenBucketSlot s) {
      return tb.curr[s] ? static_cast<int64_t>(tb.curr[s]->Limit()) : int64_t{-1};
    };
    bytes = rateOf(TokenBucketSlotAccounting);
    tx = rateOf(TokenBucketSlotTransportTx);
    rx = rateOf(TokenBucketSlotTransportRx);
  }
  BwPair pair{SizeSuffix(tx), SizeSuffix(rx)};
  return rc::Params{{"rate", pair.String()},
                    {"bytesPerSecond", bytes},
                    {"bytesPerSecondTx", tx},
                    {"bytesPerSecondRx", rx}};
}

}  // namespace ferrow::fs::accounting
