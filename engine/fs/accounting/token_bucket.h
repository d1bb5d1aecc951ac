// The process-wide bandwidth limiters and their timetable, and the
// transaction limiter of the HTTP transport.
#pragma once

#include <shared_mutex>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "fs/rc/params.h"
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
  // The clock of the context Start was given; the limiters run on it.
  time::Clock* clock = &time::SystemClock();
};
tokenBucketSet& tokenBucket();

// logWaitError logs a failed bandwidth wait at ERROR as "Token bucket
// error: %v", unless ctx ended it.
void logWaitError(const Context& ctx, const Error& err);

// Start sets up the limits from the options of ctx, on its clock: the
// bandwidth limiters, their timetable task, the transaction limiter, and
// the error-counting hook of the core. The command line calls it before
// every command.
void Start(const Context& ctx);
// StartTokenBucket sets the limiters from the timetable at the current time.
void StartTokenBucket(const Context& ctx);
// StartTokenTicker starts the timetable task, which looks at the timetable
// every minute, when the timetable has two or more entries.
void StartTokenTicker(const Context& ctx);
// StopTokenTicker stops the timetable task (for tests).
void StopTokenTicker();
// SetBwLimit replaces the limiters by those of the pair, or removes them;
// the timetable task replaces them at its next change of entry.
void SetBwLimit(const BwPair& bandwidth);
// StartLimitTPS makes the transaction limiter when tpslimit is above 0.
void StartLimitTPS(const Context& ctx);
// LimitTPS waits for one transaction token; the caller goes on in every case.
void LimitTPS(const Context& ctx);

// rcBwlimit is the call core/bwlimit.
Result<rc::Params> rcBwlimit(const Context& ctx, const rc::Params& in);

}  // namespace ferrow::fs::accounting
