// The process-wide bandwidth limiters and their timetable, and the
// transaction limiter of the HTTP transport.
#pragma once

#include <shared_mutex>

#include "base/context/context.h"
#include "fs/accounting/accounting.h"
#include "fs/bwtimetable.h"

namespace ferrow::fs::accounting {

// The limiters in force: waits take the slot's limiter under the read lock
// and wait outside it; changes hold the write lock.
struct tokenBucketSet {
  std::shared_mutex mu;
  buckets curr;
  // The timetable entry in force when the limiters were last set from it.
  BwTimeSlot currLimit;
};
tokenBucketSet& tokenBucket();

}  // namespace ferrow::fs::accounting
