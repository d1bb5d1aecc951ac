/*
 * Paces calls and repeats them when the function asks for it. For each attempt beginCall takes the
 * call token and perhaps a connection token, the invoker runs the function, and endCall returns
 * the connection and has the calculator derive the next sleep from the shared state. The sleep
 * delays the return of the call token, not the attempt that took it, so it spaces the starts of
 * calls. Settings and state are guarded by mu_, which is not held while waiting for a token or
 * running the function.
 */
#include "lib/pacer/pacer.h"

#include <algorithm>

#include "base/strfmt/format.h"

namespace ferrow::lib::pacer {
namespace {

// How many paced calls the current thread is inside: a paced function that
// calls a pacer again must not wait for a connection token its own outer
// call holds.
thread_local int call_depth = 0;

// A guard rather than plain counting, so the depth also drops when the function throws.
struct DepthGuard {
  DepthGuard() { ++call_depth; }
  ~DepthGuard() { --call_depth; }
};

class RetryAfterNode : public ErrorNode {
 public:
  RetryAfterNode(Error err, time::Duration retry_after) : err_(std::move(err)), retry_after_(retry_after) {}
  std::string Message() const override {
    return strfmt::Sprintf("%v: trying again in %v", err_.Message(), retry_after_);
  }
  // Exposes the wrapped error, so a walk along the causes still finds it.
  const Error* Cause(std::size_t i) const override { return i == 0 ? &err_ : nullptr; }
  std::string_view TypeName() const override { return "pacer.retryAfterError"; }
  time::Duration RetryAfter() const { return retry_after_; }

 private:
  Error err_;
  time::Duration retry_after_;
};

Attempt invoke(int, int, const Paced& fn) { return fn(); }

// s × 2^attack ÷ (2^attack − 1), truncated, at most max.
time::Duration Attack(time::Duration s, unsigned attack, time::Duration max) {
  if (attack >= 63) return std::min(s, max);  // the ratio is 1 to the nanosecond
  // The product can pass 64 bits, so it is computed in 128: with attack at most 62 it stays below
  // 2^125. An attack of 0 would divide by zero; the calculators return maxSleep for it before
  // coming here.
  const __int128 pow = static_cast<__int128>(1) << attack;
  // From 10 ms, attack 1 gives 10 × 2 ÷ 1 = 20 ms and attack 2 gives 10 × 4 ÷ 3, about 13.3 ms: a
  // larger constant grows more slowly.
  const __int128 v = static_cast<__int128>(s.Nanoseconds()) * pow / (pow - 1);
  return v >= max.Nanoseconds() ? max : time::Duration(static_cast<int64_t>(v));
}

// (s × 2^decay − s) >> decay, rounding down; shifts of 64 or more give 0.
time::Duration Decay(time::Duration s, unsigned decay) {
  if (decay >= 64) return time::Duration(0);
  // From 10 ms, decay 1 gives 5 ms and decay 2 gives (40 − 10) ÷ 4 = 7.5 ms. A decay of 0 gives 0
  // at once.
  const __int128 v = ((static_cast<__int128>(s.Nanoseconds()) << decay) - s.Nanoseconds()) >> decay;
  return time::Duration(static_cast<int64_t>(v));
}

}  // namespace

// ---- options ----

void MinSleep::ApplyDefault(Default& c) const { c.minSleep = value; }
// Sets the field only. A limiter already built keeps its old interval until RebuildLimiter runs;
// the same goes for Burst.
void MinSleep::ApplyGoogleDrive(GoogleDrive& c) const { c.minSleep = value; }
void MinSleep::ApplyS3(S3& c) const { c.minSleep = value; }
void MaxSleep::ApplyDefault(Default& c) const { c.maxSleep = value; }
void MaxSleep::ApplyS3(S3& c) const { c.maxSleep = value; }
void DecayConstant::ApplyDefault(Default& c) const { c.decayConstant = value; }
void DecayConstant::ApplyS3(S3& c) const { c.decayConstant = value; }
void Burst::ApplyGoogleDrive(GoogleDrive& c) const { c.burst = value; }

// ---- retry-after ----

Error RetryAfterError(Error err, time::Duration retry_after) {
  if (!err) err = ferrow::errors::Text("too many requests");
  return ferrow::errors::Make<RetryAfterNode>(std::move(err), retry_after);
}

std::pair<time::Duration, bool> IsRetryAfter(const Error& err) {
  const RetryAfterNode* node = nullptr;
  Walk(err, [&](const Error& e) {
    // Assigned anew for each error visited, so after the walk it is either the match that ended it
    // or null.
    node = dynamic_cast<const RetryAfterNode*>(e.Node());
    return node != nullptr;
  });
  if (node == nullptr) return {time::Duration(0), false};
  return {node->RetryAfter(), true};
}

// ---- calculators ----

time::Duration Default::Calculate(const State& state) {
  // A wait asked for by the server comes first. It is raised to minSleep but not cut to maxSleep.
  if (auto [d, ok] = IsRetryAfter(state.LastError); ok) return std::max(d, minSleep);
  if (state.ConsecutiveRetries > 0) {
    if (attackConstant == 0) return maxSleep;
    return Attack(state.SleepTime, attackConstant, maxSleep);
  }
  return std::max(Decay(state.SleepTime, decayConstant), minSleep);
}

GoogleDrive::GoogleDrive(time::Clock& clock, uint64_t seed) : clock_(clock), rng_(seed) { RebuildLimiter(); }

void GoogleDrive::RebuildLimiter() {
  if (burst <= 0) burst = 1;
  limiter_ = std::make_unique<TokenBucket>(minSleep, burst, clock_);
}

time::Duration GoogleDrive::Calculate(const State& state) {
  if (auto [d, ok] = IsRetryAfter(state.LastError); ok) return std::max(d, minSleep);
  if (state.ConsecutiveRetries == 0) return limiter_->Reserve();
  // Retries 1 to 5 wait 1, 2, 4, 8 and 16 seconds plus a random part below one second; the third
  // waits from 4 to just under 5 seconds. Later retries stay at the step of the fifth.
  const int n = std::min(state.ConsecutiveRetries, 5);
  int64_t jitter;
  {
    std::lock_guard lock(rng_mu_);
    jitter = static_cast<int64_t>(rng_() % static_cast<uint64_t>(time::Second.Nanoseconds()));
  }
  return time::Second * (int64_t{1} << (n - 1)) + time::Duration(jitter);
}

time::Duration S3::Calculate(const State& state) {
  if (auto [d, ok] = IsRetryAfter(state.LastError); ok) return std::max(d, minSleep);
  if (state.ConsecutiveRetries <= 0) {
    time::Duration d = Decay(state.SleepTime, decayConstant);
    // Drops to no sleep at all below minSleep, where Default would rest at minSleep. With minSleep
    // 10 ms and decay 2, a sleep of 12 ms decays to 9 ms and so becomes 0.
    return d < minSleep ? time::Duration(0) : d;
  }
  if (attackConstant == 0) return maxSleep;
  // Zero would stay zero under Attack, so the first retry after a full decay starts from minSleep.
  if (state.SleepTime == time::Duration(0)) return minSleep;
  return Attack(state.SleepTime, attackConstant, maxSleep);
}

// ---- pacer ----

Option MaxConnectionsOption(int n) {
  return [n](pacerOptions& o) { o.maxConnections = n; };
}
Option RetriesOption(int n) {
  return [n](pacerOptions& o) { o.retries = n; };
}
Option CalculatorOption(std::shared_ptr<Calculator> c) {
  return [c = std::move(c)](pacerOptions& o) { o.calculator = c; };
}
Option InvokerOption(InvokerFunc invoker) {
  return [invoker = std::move(invoker)](pacerOptions& o) { o.invoker = invoker; };
}
Option ClockOption(time::Clock& clock) {
  // Only the address is kept, so the clock must outlive the pacer.
  return [&clock](pacerOptions& o) { o.clock = &clock; };
}

Pacer::Pacer(std::vector<Option> options) {
  pacerOptions opts;
  for (const Option& apply : options) apply(opts);
  maxConnections_ = opts.maxConnections;
  retries_ = opts.retries;
  clock_ = opts.clock != nullptr ? opts.clock : &time::SystemClock();
  SetCalculator(std::move(opts.calculator));
  // Needs the calculator set just above. It gives the first call a sleep before any attempt has
  // been recorded.
  state_.SleepTime = calculator_->Calculate(State{});
  invoker_ = opts.invoker ? std::move(opts.invoker) : InvokerFunc(invoke);
  SetMaxConnections(maxConnections_);
}

void Pacer::SetMaxConnections(int n) {
  std::lock_guard lock(mu_);
  maxConnections_ = n;
  // A new semaphore replaces the old one instead of resizing it. Calls in progress hold the old
  // one and release to it, so they do not count against the new limit. Zero or less means no
  // limit.
  connTokens_ = n > 0 ? std::make_shared<sync::Semaphore>(n) : nullptr;
}

void Pacer::SetRetries(int n) {
  std::lock_guard lock(mu_);
  retries_ = n;
}

void Pacer::SetCalculator(std::shared_ptr<Calculator> c) {
  std::lock_guard lock(mu_);
  calculator_ = c ? std::move(c) : NewDefault();
}

void Pacer::ModifyCalculator(const std::function<void(Calculator&)>& fn) {
  std::lock_guard lock(mu_);
  fn(*calculator_);
}

Error Pacer::Call(const Context& ctx, const Paced& fn) {
  int retries;
  {
    std::lock_guard lock(mu_);
    retries = retries_;
  }
  return call(ctx, fn, retries);
}

Error Pacer::CallNoRetry(const Context& ctx, const Paced& fn) { return call(ctx, fn, 1); }

Result<std::shared_ptr<sync::Semaphore>> Pacer::beginCall(const Context& ctx, bool take_connection) {
  if (Error err = pacer_->Acquire(ctx)) return Unexpected(err);
  std::shared_ptr<sync::Semaphore> conn;
  if (take_connection) {
    {
      std::lock_guard lock(mu_);
      // Copied under the lock and waited on outside it, so a full semaphore does not block the
      // setters or endCall.
      conn = connTokens_;
    }
    if (conn) {
      if (Error err = conn->Acquire(ctx)) {
        pacer_->Release();  // no call started: the next may start at once
        return Unexpected(err);
      }
    }
  }
  time::Duration sleep;
  {
    std::lock_guard lock(mu_);
    sleep = state_.SleepTime;
  }
  // The call token comes back through the timer service after the sleep; the
  // caller starts its attempt at once.
  if (sleep <= time::Duration(0)) {
    pacer_->Release();
  } else {
    // With a sleep of 100 ms the token is back 100 ms after this point, whether or not the
    // function has returned by then.
    clock_->AfterFunc(sleep, [token = pacer_] { token->Release(); });
  }
  return conn;
}

void Pacer::endCall(const std::shared_ptr<sync::Semaphore>& conn, const Attempt& attempt) {
  if (conn) conn->Release();
  std::lock_guard lock(mu_);
  // The count belongs to the pacer, not to one call: a retry in one caller lengthens the sleep for
  // the others, and an attempt that needs no retry resets it for all.
  state_.ConsecutiveRetries = attempt.retry ? state_.ConsecutiveRetries + 1 : 0;
  state_.LastError = attempt.err;
  state_.SleepTime = calculator_->Calculate(state_);
}

Error Pacer::call(const Context& ctx, const Paced& fn, int retries) {
  bool take_connection;
  {
    std::lock_guard lock(mu_);
    // Read before DepthGuard raises the depth, so an outermost call sees 0. The choice then holds
    // for all attempts of this call.
    take_connection = maxConnections_ > 0 && call_depth == 0;
  }
  DepthGuard depth;
  Error err;
  // With retries of 0 or less the function does not run and the result is an empty error. When the
  // attempts run out, the error of the last one is returned.
  for (int attempt_number = 1; attempt_number <= retries; ++attempt_number) {
    auto conn = beginCall(ctx, take_connection);
    if (!conn) return conn.error();
    Attempt attempt = invoker_(attempt_number, retries, fn);
    endCall(*conn, attempt);
    err = attempt.err;
    if (!attempt.retry) break;
  }
  return err;
}

}  // namespace ferrow::lib::pacer
