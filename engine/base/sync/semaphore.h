// A weighted semaphore whose waiters are served first come, first served:
// a large request at the head is not overtaken by smaller ones behind it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>

#include "base/context/context.h"

namespace ferrow::sync {

class Semaphore {
 public:
  explicit Semaphore(int64_t size) : size_(size) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Acquire takes n units, waiting in line; it gives the context's error,
  // taking nothing, when the context ends first. A request larger than the
  // whole semaphore waits until the context ends.
  Error Acquire(const Context& ctx, int64_t n = 1);
  // TryAcquire takes n units only if they are free now and nobody waits.
  bool TryAcquire(int64_t n = 1);
  // Release gives back n units; giving back more than is held is a
  // programming error and stops the program.
  void Release(int64_t n = 1);

  int64_t Size() const { return size_; }
  int64_t InUse();
  // Waiters counts the requests in line.
  std::size_t Waiters();

 private:
  struct Waiter {
    int64_t n;
    bool granted = false;
  };
  void GrantWaiters();

  const int64_t size_;
  std::mutex mu_;
  std::condition_variable_any changed_;
  int64_t cur_ = 0;
  std::list<Waiter> waiters_;
};

}  // namespace ferrow::sync
