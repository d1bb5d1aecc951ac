// Remote-control calls as numbered jobs: every call made over HTTP runs
// through NewJob, which takes the parameters every call understands
// (_async, _config, _filter, _group), gives the call a cancellable context
// naming the job and its stats group, and records start, end, output and
// error. Finished jobs stay in the table until they expire, so that their
// status can be read, or until about 1,024 newer jobs of their kind
// (synchronous or not) have finished.
//
//   auto [job, out, err] = jobs::Running().NewJob(ctx, call->Fn, in);
//   if (job) w.SetHeader("x-ferrow-jobid", std::to_string(job->ID));
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/time/clock.h"
#include "fs/rc/params.h"
#include "fs/rc/rc.h"
#include "fs/rc/registry.h"

namespace ferrow::fs::rc::jobs {

class Jobs;

// One call. The fields below mu are read and written under it; ID is set
// before the job is listed and never changes.
//
// A finished job waits in the table for a minute or more, so the record is
// kept small: an output that repeats (most calls give the same reply each
// time) is shared between the jobs that gave it, listeners take room only
// while someone listens, and the stop function does not keep the call's
// context alive once the call is over.
class Job : public std::enable_shared_from_this<Job> {
 public:
  mutable std::mutex mu;
  int64_t ID = 0;
  std::string Group;
  time::Time StartTime;
  time::Time EndTime;  // the zero time until the job ends
  std::string Error;
  bool Finished = false;
  bool Success = false;
  double Duration = 0;  // seconds
  WeakCancelFunc Stop;

  // The call's output parameters; call it under mu.
  Params Output() const;

  // OnFinish runs fn on a task of its own when the job finishes, at once
  // when it has finished already; the function given back removes fn.
  std::function<void()> OnFinish(std::function<void()> fn);

  // ToParams gives the record's JSON form; call it under mu.
  Result<Params> ToParams() const;

  // finish records the end of the call: its output (none on failure) and
  // error. It gives the end time. The listeners start at tellFinished,
  // called once the end is recorded wherever the job is kept, so that a
  // listener never finds the job still running there.
  time::Time finish(const Params* out, const ferrow::Error& err, time::Clock& clock);
  void tellFinished();

 private:
  friend class Jobs;
  struct Listeners;

  // The output as compact JSON (null for "{}"), shared with the other jobs
  // whose output had the same text; an output without a JSON form stays
  // as it is.
  std::shared_ptr<const std::string> outputJSON_;
  std::unique_ptr<Params> outputParams_;
  std::unique_ptr<Listeners> listeners_;
};
using JobPtr = std::shared_ptr<Job>;

// What NewJob gives: the job (absent when the special parameters were
// refused), the call's output and its error.
struct NewJobResult {
  JobPtr job;
  Params out;
  ferrow::Error err;
};

// How many asynchronous jobs may run at once. Each runs on a task of its
// own and holds what its call holds (a transfer's buffers, a listing)
// until it ends, while its caller has long had its reply; a remote-control
// client keeps a few at a time, each of which runs its transfers side by
// side already. Beyond this a call with "_async" is refused with
// ErrTooManyRunning (status 503 over HTTP) until one ends.
inline constexpr int64_t kMaxRunningAsync = 256;
extern const Error ErrTooManyRunning;

// The job table.
class Jobs {
 public:
  // Times and the expiry timer run on clock.
  explicit Jobs(time::Clock& clock = time::SystemClock());
  Jobs(const Jobs&) = delete;
  Jobs& operator=(const Jobs&) = delete;

  NewJobResult NewJob(const Context& ctx, const Func& fn, const Params& in);

  // Get gives the job of that identifier, or nullptr.
  JobPtr Get(int64_t id) const;
  std::vector<int64_t> IDs() const;
  // Stop cancels every job of the group.
  void StopGroup(const std::string& group) const;

  // The expiry settings come from this record: the remote-control options
  // in force unless set.
  void SetOpt(const rc::Options& opt);

  struct State;

 private:
  std::shared_ptr<State> s_;
};

// The process's table, on the system clock.
Jobs& Running();

// The identifier of this run of the process: a random UUID.
const std::string& ExecuteID();

// OnFinish runs fn when the job of that identifier finishes; "job not
// found" when there is none.
Result<std::function<void()>> OnFinish(int64_t id, std::function<void()> fn);

// GetJobID gives the identifier of the job ctx belongs to.
std::optional<int64_t> GetJobID(const Context& ctx);

// The job calls over a table; the registered ones use Running().
Result<Params> JobStatus(const Jobs& jobs, const Params& in);
Result<Params> JobList(const Jobs& jobs);
Result<Params> JobStop(const Jobs& jobs, const Params& in);
Result<Params> JobStopGroup(const Jobs& jobs, const Params& in);

// RegisterJobCalls adds job/status, job/list, job/stop and job/stopgroup
// and installs the two job hooks of the remote cache.
void RegisterJobCalls();

}  // namespace ferrow::fs::rc::jobs
