#include "lib/pacer/tokenbucket.h"

#include <algorithm>

namespace ferrow::lib::pacer {

TokenBucket::TokenBucket(time::Duration interval, int64_t burst, time::Clock& clock)
    : clock_(clock), interval_(interval), burst_(std::max<int64_t>(burst, 1)), tat_(clock.Now().UnixNano()) {}

time::Duration TokenBucket::Reserve(int64_t n) {
  if (interval_ <= time::Duration(0)) return time::Duration(0);
  std::lock_guard lock(mu_);
  const int64_t now = clock_.Now().UnixNano();
  // A bucket left alone fills up to burst tokens and no further.
  tat_ = std::max(tat_, now) + n * interval_.Nanoseconds();
  return time::Duration(std::max<int64_t>(0, tat_ - now - burst_ * interval_.Nanoseconds()));
}

}  // namespace ferrow::lib::pacer
