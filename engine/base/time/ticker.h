// Ticker calls a function at a fixed period on a clock's timer service, so
// a periodic task costs no thread of its own and runs on a FakeClock in
// tests. The function gets the tick's time; it must be short and must not
// stop its own ticker.
//
//   time::Ticker t(ctx.Clock(), time::Second, [this](time::Time now) { Sample(now); });
//   ...
//   t.Stop();   // waits for a tick in progress
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "base/time/clock.h"

namespace ferrow::time {

class Ticker {
 public:
  Ticker(Clock& clock, Duration period, std::function<void(Time)> fn);
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;
  // Stops the ticker.
  ~Ticker();

  // Stop ends the ticks; a tick in progress on another thread finishes
  // first. Calling it again does nothing.
  void Stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace ferrow::time
