// SpinLock: a lock of one byte for a few loads and stores of one record
// that threads seldom enter at once. Taking it when it is free is one
// atomic exchange on the record's own cache line (a lock shared by many
// records makes every thread that reads any of them write one line); a
// thread that finds it taken yields until it is free.
#pragma once

#include <atomic>
#include <thread>

namespace ferrow::sync {

class SpinLock {
 public:
  SpinLock() = default;
  SpinLock(const SpinLock&) = delete;
  SpinLock& operator=(const SpinLock&) = delete;

  void lock() noexcept {
    while (taken_.exchange(true, std::memory_order_acquire)) {
      while (taken_.load(std::memory_order_relaxed)) std::this_thread::yield();
    }
  }
  bool try_lock() noexcept {
    return !taken_.load(std::memory_order_relaxed) && !taken_.exchange(true, std::memory_order_acquire);
  }
  void unlock() noexcept { taken_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> taken_{false};
};

}  // namespace ferrow::sync
