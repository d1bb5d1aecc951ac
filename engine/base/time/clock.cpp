/*
 * Runs callbacks at their deadlines for a real and a manual clock, both built on the same two
 * maps. One is ordered by (deadline, id), so its first entry fires next; the other leads from an
 * id back to that key for cancelling. The real clock fires from a service thread, the manual one
 * inside Advance. Either way a timer leaves both maps under the mutex, which is released before
 * the callback runs, so callbacks may add or stop timers.
 */
#include "base/time/clock.h"

#include <chrono>
#include <thread>
#include <vector>

namespace ferrow::time {

namespace {

// The timer service of the system clock: one thread that sleeps until the
// earliest deadline and runs what is due.
class SystemClockImpl : public Clock {
 public:
  ~SystemClockImpl() override {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake_.notify_all();
    // No thread exists if no timer was ever set. Timers still pending are dropped without running.
    if (thread_.joinable()) thread_.join();
  }

  Time Now() override {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return Time::UnixNano(ns).Local();
  }

  TimerId AfterFunc(Duration d, std::function<void()> fn) override {
    // Steady time keeps deadlines unaffected when the system time is set; a zero or negative d is
    // due at once.
    auto due = std::chrono::steady_clock::now() + std::chrono::nanoseconds(d.Nanoseconds() > 0 ? d.Nanoseconds() : 0);
    std::lock_guard lock(mu_);
    if (!thread_.joinable() && !stopping_) thread_ = std::thread([this] { Run(); });
    TimerId id = next_id_++;
    auto at = timers_.emplace(std::make_pair(due, id), std::move(fn)).first;
    deadlines_.emplace(id, due);
    // The service sleeps until its earliest timer: only a new earliest one
    // needs to wake it.
    if (at == timers_.begin()) wake_.notify_all();
    return id;
  }

  bool StopTimer(TimerId id) override {
    std::lock_guard lock(mu_);
    auto it = deadlines_.find(id);
    // An id is removed before its callback starts, so false can also mean the callback is still
    // running.
    if (it == deadlines_.end()) return false;
    timers_.erase({it->second, id});
    deadlines_.erase(it);
    return true;
  }

 private:
  using Steady = std::chrono::steady_clock::time_point;

  void Run() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      if (timers_.empty()) {
        wake_.wait(lock);
        continue;
      }
      auto first = timers_.begin();
      if (first->first.first > std::chrono::steady_clock::now()) {
        // A copy: StopTimer may erase the entry while this waits.
        const Steady due = first->first.first;
        // Whatever ends the wait, the loop looks at the map again: an earlier timer may have
        // arrived or this one been stopped.
        wake_.wait_until(lock, due);
        continue;
      }
      auto fn = std::move(first->second);
      deadlines_.erase(first->first.second);
      timers_.erase(first);
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  TimerId next_id_ = 1;
  std::map<std::pair<Steady, TimerId>, std::function<void()>> timers_;
  std::map<TimerId, Steady> deadlines_;
  std::thread thread_;
};

}  // namespace

Clock& SystemClock() {
  static SystemClockImpl clock;
  return clock;
}

FakeClock::FakeClock() : FakeClock(Time::Unix(1136214245)) {}

FakeClock::FakeClock(Time start) : now_(start) {}

Time FakeClock::Now() {
  std::lock_guard lock(mu_);
  return now_;
}

TimerId FakeClock::AfterFunc(Duration d, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  TimerId id = next_id_++;
  int64_t due = now_.UnixNano() + (d.Nanoseconds() > 0 ? d.Nanoseconds() : 0);
  timers_.emplace(std::make_pair(due, id), std::move(fn));
  deadlines_.emplace(id, due);
  changed_.notify_all();
  return id;
}

bool FakeClock::StopTimer(TimerId id) {
  std::lock_guard lock(mu_);
  auto it = deadlines_.find(id);
  if (it == deadlines_.end()) return false;
  timers_.erase({it->second, id});
  deadlines_.erase(it);
  changed_.notify_all();
  return true;
}

// The same instant, shown in the zone t is shown in.
static Time InZoneOf(const Time& t, int64_t unix_nanos) {
  Time moved = Time::UnixNano(unix_nanos);
  return t.IsLocal() ? moved.Local() : moved.In(t.Offset());
}

void FakeClock::Advance(Duration d) {
  std::unique_lock lock(mu_);
  const int64_t target = now_.UnixNano() + d.Nanoseconds();
  for (;;) {
    // Looked up afresh each round, because a callback may have changed the map while the lock was
    // released.
    auto first = timers_.begin();
    if (first == timers_.end() || first->first.first > target) break;
    // An overdue timer does not move time back. Going from 0 to 10 s with timers at 3 s and 7 s,
    // the first callback sees 3 s; if it adds one 2 s ahead, that fires at 5 s, before the other.
    if (first->first.first > now_.UnixNano()) now_ = InZoneOf(now_, first->first.first);
    auto fn = std::move(first->second);
    deadlines_.erase(first->first.second);
    timers_.erase(first);
    changed_.notify_all();
    lock.unlock();
    fn();
    lock.lock();
  }
  // A callback may itself have advanced the clock past target.
  if (target > now_.UnixNano()) now_ = InZoneOf(now_, target);
}

bool FakeClock::AdvanceToNext() {
  Duration step;
  {
    std::lock_guard lock(mu_);
    if (timers_.empty()) return false;
    // The lock ends with this block because Advance takes mu_ itself.
    step = Duration(timers_.begin()->first.first - now_.UnixNano());
  }
  Advance(step);
  return true;
}

std::size_t FakeClock::Pending() {
  std::lock_guard lock(mu_);
  return timers_.size();
}

void FakeClock::WaitForTimers(std::size_t n) {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return timers_.size() >= n; });
}

}  // namespace ferrow::time
