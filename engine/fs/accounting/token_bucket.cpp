// The token-bucket limiter and the process-wide set of bandwidth limiters.
#include <algorithm>
#include <cmath>

#include "base/errors/new.h"
#include "fs/accounting/accounting.h"
#include "fs/accounting/token_bucket.h"
#include "fs/log.h"

namespace ferrow::fs::accounting {

// ---- limiter ----

limiter::limiter(time::Clock& clock, double rate, int64_t burst)
    : clock_(clock),
      background_(context::WithClock(Context(), clock)),
      rate_(rate),
      burst_(burst),
      tokens_(static_cast<double>(burst)),
      last_(clock.Now()) {}

Error limiter::WaitN(const Context& ctx, int64_t n) {
  if (n > burst_) return errors::New("rate: Wait(n=%d) exceeds limiter's burst %d", n, burst_);
  if (Error err = ctx.Err()) return err;
  time::Duration wait;
  {
    std::lock_guard lock(mu_);
    const time::Time now = clock_.Now();
    if (now.After(last_)) {
      tokens_ = std::min(static_cast<double>(burst_), tokens_ + now.Sub(last_).Seconds() * rate_);
      last_ = now;
    }
    const double left = tokens_ - static_cast<double>(n);
    if (left < 0) wait = time::Duration(static_cast<int64_t>(std::ceil(-left / rate_ * 1e9)));
    if (auto deadline = ctx.Deadline(); deadline && now.Add(wait).After(*deadline)) {
      return errors::New("rate: Wait(n=%d) would exceed context deadline", n);
    }
    tokens_ = left;
  }
  if (wait <= time::Duration(0)) return nullptr;
  if (Error err = time::Sleep(ctx, wait)) {
    std::lock_guard lock(mu_);
    tokens_ = std::min(static_cast<double>(burst_), tokens_ + static_cast<double>(n));
    return err;
  }
  return nullptr;
}

Error limiter::WaitAll(int64_t n) {
  while (n > 0) {
    const int64_t part = std::min(n, burst_);
    if (Error err = WaitN(background_, part)) return err;
    n -= part;
  }
  return nullptr;
}

limiterPtr newEmptyTokenBucket(time::Clock& clock, int64_t bandwidth) {
  // A sixty-fourth of a second's worth, at least 4 MiB.
  const int64_t burst = std::max<int64_t>(bandwidth / 64, 4 * 1024 * 1024);
  auto l = std::make_shared<limiter>(clock, static_cast<double>(bandwidth), burst);
  if (Error err = l->WaitAll(burst)) fs::Errorf(nullptr, "Failed to empty token bucket: %v", err);
  return l;
}

buckets newTokenBucket(time::Clock& clock, const BwPair& bandwidth) {
  buckets b;
  const int64_t tx = bandwidth.Tx.Int64(), rx = bandwidth.Rx.Int64();
  if (tx > 0) b[TokenBucketSlotTransportTx] = newEmptyTokenBucket(clock, tx);
  if (rx > 0) b[TokenBucketSlotTransportRx] = newEmptyTokenBucket(clock, rx);
  if (tx > 0 && rx > 0) b[TokenBucketSlotAccounting] = newEmptyTokenBucket(clock, std::max(tx, rx));
  return b;
}

// ---- The process-wide set ----

tokenBucketSet& tokenBucket() {
  static tokenBucketSet set;
  return set;
}

void LimitBandwidth(TokenBucketSlot slot, int64_t n) {
  limiterPtr l;
  {
    // Only the pick of the limiter is under the read lock: a change of the
    // limits never waits for waits in progress, which finish on the old one.
    tokenBucketSet& tb = tokenBucket();
    std::shared_lock lock(tb.mu);
    l = tb.curr[slot];
  }
  if (!l) return;
  if (Error err = l->WaitAll(n)) fs::Errorf(nullptr, "Token bucket error: %v", err);
}

}  // namespace ferrow::fs::accounting
