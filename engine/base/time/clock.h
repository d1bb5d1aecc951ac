// The clock and the timer service. Everything that asks for "now" or waits
// for a time takes a Clock, so tests run on a FakeClock and never wait on
// wall time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

#include "base/time/duration.h"
#include "base/time/time.h"

namespace ferrow::time {

using TimerId = uint64_t;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() = 0;
  // AfterFunc runs fn once, d from now, on the timer service; fn must be
  // short and must not block (it typically wakes a waiter). The id stops it.
  virtual TimerId AfterFunc(Duration d, std::function<void()> fn) = 0;
  // StopTimer cancels a timer; true when it had not run yet.
  virtual bool StopTimer(TimerId id) = 0;

  Duration Since(const Time& t) { return Now().Sub(t); }
  Duration Until(const Time& t) { return t.Sub(Now()); }
};

// The process-wide wall clock, whose timers run on one service thread.
Clock& SystemClock();

// A clock that moves only when told. Timers fire in deadline order on the
// thread that calls Advance or Set, never on their own.
class FakeClock : public Clock {
 public:
  // Starts at 2006-01-02 15:04:05 UTC unless given a time.
  FakeClock();
  explicit FakeClock(Time start);

  Time Now() override;
  TimerId AfterFunc(Duration d, std::function<void()> fn) override;
  bool StopTimer(TimerId id) override;

  // Advance moves the clock forward by d, firing every timer that falls due
  // on the way, each at its own time.
  void Advance(Duration d);
  // AdvanceToNext moves to the earliest pending timer and fires it;
  // false when no timer is pending.
  bool AdvanceToNext();
  // Pending counts the timers not yet fired or stopped.
  std::size_t Pending();
  // WaitForTimers blocks until at least n timers are pending, so a test can
  // let another thread reach its wait before advancing.
  void WaitForTimers(std::size_t n);

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  Time now_;
  TimerId next_id_ = 1;
  // (deadline in ns since epoch, id) -> callback
  std::map<std::pair<int64_t, TimerId>, std::function<void()>> timers_;
  std::map<TimerId, int64_t> deadlines_;
};

}  // namespace ferrow::time
