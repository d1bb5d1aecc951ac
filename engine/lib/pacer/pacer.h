// The retrying pacer every cloud call goes through. It spaces the starts of
// calls by a sleep time that grows when the service pushes back and shrinks
// while calls succeed, optionally bounds how many calls run at once, and
// repeats a call that asks to be repeated, up to a number of tries.
//
//   Pacer p({RetriesOption(10), CalculatorOption(NewDefault(MinSleep{10ms}))});
//   Error err = p.Call(ctx, [&] { auto r = Do(); return Attempt{ShouldRetry(r), r}; });
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/sync/semaphore.h"
#include "base/time/clock.h"
#include "base/time/duration.h"
#include "lib/pacer/tokenbucket.h"

namespace ferrow::lib::pacer {

// What one attempt gave: whether another attempt may fix it, and its error.
struct Attempt {
  bool retry = false;
  Error err;
};

// The function a caller hands to the pacer.
using Paced = std::function<Attempt()>;
// Runs one attempt: (this try from 1, tries allowed, the paced function).
using InvokerFunc = std::function<Attempt(int try_number, int tries, const Paced& fn)>;

// What a calculator sees.
struct State {
  time::Duration SleepTime;
  int ConsecutiveRetries = 0;
  Error LastError;
};

class Calculator {
 public:
  virtual ~Calculator() = default;
  // Calculate gives the next sleep time. Called under the pacer's lock; it
  // must not wait.
  virtual time::Duration Calculate(const State& state) = 0;
};

class Default;
class GoogleDrive;
class S3;

// Calculator options: each writes its value into the calculator's field.
struct MinSleep {
  time::Duration value;
  void ApplyDefault(Default& c) const;
  void ApplyGoogleDrive(GoogleDrive& c) const;
  void ApplyS3(S3& c) const;
};
struct MaxSleep {
  time::Duration value;
  void ApplyDefault(Default& c) const;
  void ApplyS3(S3& c) const;
};
struct DecayConstant {
  unsigned value;
  void ApplyDefault(Default& c) const;
  void ApplyS3(S3& c) const;
};
struct Burst {
  int value;
  void ApplyGoogleDrive(GoogleDrive& c) const;
};

// Doubles the sleep on each retry up to maxSleep, and takes it to three
// quarters on each success down to minSleep (with the default constants).
class Default : public Calculator {
 public:
  template <class... Opts>
  void Update(const Opts&... opts) {
    (opts.ApplyDefault(*this), ...);
  }
  time::Duration Calculate(const State& state) override;

  time::Duration minSleep = 10 * time::Millisecond;
  time::Duration maxSleep = 2 * time::Second;
  unsigned decayConstant = 2;
  unsigned attackConstant = 1;
};

template <class... Opts>
std::shared_ptr<Default> NewDefault(const Opts&... opts) {
  auto c = std::make_shared<Default>();
  c->Update(opts...);
  return c;
}

// Google Drive's pacing: a token bucket of `burst` calls refilled at one
// call per minSleep while calls succeed; exponential back-off with jitter
// (1-2 s, 2-3 s, 4-5 s, 8-9 s, then 16-17 s) while they fail.
class GoogleDrive : public Calculator {
 public:
  explicit GoogleDrive(time::Clock& clock = time::SystemClock(), uint64_t seed = std::random_device{}());
  // Applies the options in order, then rebuilds the limiter (full).
  template <class... Opts>
  void Update(const Opts&... opts) {
    (opts.ApplyGoogleDrive(*this), ...);
    RebuildLimiter();
  }
  time::Duration Calculate(const State& state) override;

  time::Duration minSleep = 10 * time::Millisecond;
  int burst = 100;

 private:
  void RebuildLimiter();
  time::Clock& clock_;
  std::unique_ptr<TokenBucket> limiter_;
  std::mutex rng_mu_;
  std::mt19937_64 rng_;
};

template <class... Opts>
std::shared_ptr<GoogleDrive> NewGoogleDrive(const Opts&... opts) {
  auto c = std::make_shared<GoogleDrive>();
  c->Update(opts...);
  return c;
}

// Like Default, but decays to no sleep at all below minSleep.
class S3 : public Calculator {
 public:
  template <class... Opts>
  void Update(const Opts&... opts) {
    (opts.ApplyS3(*this), ...);
  }
  time::Duration Calculate(const State& state) override;

  time::Duration minSleep = 10 * time::Millisecond;
  time::Duration maxSleep = 2 * time::Second;
  unsigned decayConstant = 2;
  unsigned attackConstant = 1;
};

template <class... Opts>
std::shared_ptr<S3> NewS3(const Opts&... opts) {
  auto c = std::make_shared<S3>();
  c->Update(opts...);
  return c;
}

// RetryAfterError wraps err (or "too many requests" when there is none)
// with the time the service asked to wait: "<err>: trying again in <d>".
Error RetryAfterError(Error err, time::Duration retry_after);
// IsRetryAfter finds the first retry-after error along err's chain.
std::pair<time::Duration, bool> IsRetryAfter(const Error& err);

// The option fields of a pacer.
struct pacerOptions {
  int maxConnections = 0;
  int retries = 3;
  std::shared_ptr<Calculator> calculator;
  InvokerFunc invoker;
  time::Clock* clock = nullptr;  // the timer service that gives the call token back
};
using Option = std::function<void(pacerOptions&)>;
Option MaxConnectionsOption(int n);
Option RetriesOption(int n);
Option CalculatorOption(std::shared_ptr<Calculator> c);
Option InvokerOption(InvokerFunc invoker);
Option ClockOption(time::Clock& clock);

class Pacer {
 public:
  explicit Pacer(std::vector<Option> options = {});
  Pacer(const Pacer&) = delete;
  Pacer& operator=(const Pacer&) = delete;

  // Call runs fn with up to the configured number of tries, each start
  // spaced from the previous start (of any caller) by the sleep time in
  // force. It gives the last attempt's error, or ctx's error when ctx ends
  // while waiting for a start.
  Error Call(const Context& ctx, const Paced& fn);
  // CallNoRetry is Call with exactly one try.
  Error CallNoRetry(const Context& ctx, const Paced& fn);

  // Set while the pacer is being made, before any call runs.
  void SetMaxConnections(int n);
  void SetRetries(int n);
  // A null calculator means a new Default; the sleep in force stays.
  void SetCalculator(std::shared_ptr<Calculator> c);
  // ModifyCalculator runs fn on the calculator under the pacer's lock.
  void ModifyCalculator(const std::function<void(Calculator&)>& fn);

  // WaitingForStart counts the callers waiting for the call token, so a
  // test on a fake clock knows when moving the clock on is safe.
  std::size_t WaitingForStart() const { return pacer_->Waiters(); }

 private:
  Error call(const Context& ctx, const Paced& fn, int retries);
  // beginCall gives the connection token taken (or null), or ctx's error.
  Result<std::shared_ptr<sync::Semaphore>> beginCall(const Context& ctx, bool take_connection);
  void endCall(const std::shared_ptr<sync::Semaphore>& conn, const Attempt& attempt);

  int maxConnections_ = 0;
  int retries_ = 3;
  std::shared_ptr<Calculator> calculator_;
  InvokerFunc invoker_;
  std::mutex mu_;
  // The call token: whoever holds it may start a call.
  std::shared_ptr<sync::Semaphore> pacer_ = std::make_shared<sync::Semaphore>(1);
  std::shared_ptr<sync::Semaphore> connTokens_;
  State state_;
  time::Clock* clock_;
};

}  // namespace ferrow::lib::pacer
