// A token-bucket rate limiter: tokens come at a steady rate (one per
// interval) into a bucket of `burst` tokens, full when made. A reservation
// always succeeds and says how long the caller must wait until its tokens
// are due; the caller does the waiting, so the limiter never blocks.
//
// Kept as exact nanosecond arithmetic (the "theoretical arrival time" form):
// the bucket remembers the moment by which every token handed out so far
// will have been earned.
#pragma once

#include <cstdint>
#include <mutex>

#include "base/time/clock.h"
#include "base/time/duration.h"

namespace ferrow::lib::pacer {

class TokenBucket {
 public:
  // interval <= 0 means no limit; burst below 1 counts as 1.
  TokenBucket(time::Duration interval, int64_t burst, time::Clock& clock = time::SystemClock());

  // Reserve takes n tokens now and gives how long until they are due (0 when
  // they were in the bucket).
  time::Duration Reserve(int64_t n = 1);

 private:
  std::mutex mu_;
  time::Clock& clock_;
  const time::Duration interval_;
  const int64_t burst_;
  // Nanoseconds since the epoch at which all tokens handed out are earned.
  int64_t tat_;
};

}  // namespace ferrow::lib::pacer
