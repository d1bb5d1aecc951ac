/*
 * Repeats a function by chaining one-shot timers: each firing runs it, then arms the next. Timers
 * hold only a weak reference, so a pending one does not keep a destroyed ticker's state alive.
 * Stop waits until no call is running.
 */
#include "base/time/ticker.h"

#include <utility>

namespace ferrow::time {

struct Ticker::State : std::enable_shared_from_this<Ticker::State> {
  Clock& clock;
  Duration period;
  std::function<void(Time)> fn;
  std::mutex mu;
  std::condition_variable idle;
  bool stopped = false;
  bool running = false;
  TimerId timer = 0;
  Time next;

  State(Clock& c, Duration p, std::function<void(Time)> f) : clock(c), period(p), fn(std::move(f)) {}

  // Arms the timer for the next tick; the caller holds mu.
  void Arm() {
    // Counting from the planned tick keeps delays from adding up: with a 1 s period, a tick due at
    // 5 s that ends at 5.3 s arms the next 0.7 s ahead.
    next = next.Add(period);
    Duration d = next.Sub(clock.Now());
    std::weak_ptr<State> self = weak_from_this();
    timer = clock.AfterFunc(d, [self] {
      if (auto s = self.lock()) s->Fire();
    });
  }

  void Fire() {
    {
      std::lock_guard lock(mu);
      // StopTimer comes too late for a timer the clock has already taken out.
      if (stopped) return;
      running = true;
    }
    fn(clock.Now());
    std::lock_guard lock(mu);
    running = false;
    if (!stopped) Arm();
    idle.notify_all();
  }
};

Ticker::Ticker(Clock& clock, Duration period, std::function<void(Time)> fn)
    : state_(std::make_shared<State>(clock, period, std::move(fn))) {
  std::lock_guard lock(state_->mu);
  state_->next = clock.Now();
  state_->Arm();
}

Ticker::~Ticker() { Stop(); }

void Ticker::Stop() {
  std::unique_lock lock(state_->mu);
  if (!state_->stopped) {
    state_->stopped = true;
    state_->clock.StopTimer(state_->timer);
  }
  state_->idle.wait(lock, [&] { return !state_->running; });
}

}  // namespace ferrow::time
