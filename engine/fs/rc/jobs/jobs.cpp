#include "fs/rc/jobs/jobs.h"

#include <openssl/rand.h>

#include <thread>
#include <vector>

#include "base/platform/system.h"
#include "base/strfmt/format.h"
#include "fs/accounting/stats_groups.h"
#include "fs/cache/cache.h"
#include "fs/config/configstruct/configstruct.h"
#include "fs/config_info.h"
#include "fs/filter/filter.h"
#include "fs/log.h"
#include "fs/registry.h"

namespace ferrow::fs::rc::jobs {

namespace configstruct = config::configstruct;

namespace {

const ContextKey<int64_t> jobKey;

const Error errJobNotFound = errors::Sentinel("job not found");

// Runs fn on a task of its own, which nothing waits for.
void Detach(std::function<void()> fn) { std::thread(std::move(fn)).detach(); }

// The filter keys that read a file or standard input.
bool ReadsFile(std::string_view key) {
  static constexpr std::string_view kKeys[] = {
      "filter_from",          "exclude_from",          "include_from", "files_from", "files_from_raw",
      "metadata_filter_from", "metadata_exclude_from", "metadata_include_from"};
  return std::ranges::find(kKeys, key) != std::end(kKeys);
}

// OverlayRecord reads the parameter key into rec, refusing every changed
// field that refused names. The fields are compared before and after, so
// that however the value was written (object, text of JSON, any case of
// the names) a refused field cannot change.
template <class Rec>
Error OverlayRecord(const Params& in, std::string_view key, Rec& rec,
                    const std::function<bool(std::string_view)>& refused, std::string_view why) {
  Rec changed = rec;
  if (Error err = in.GetStruct(key, changed)) return err;
  std::vector<configstruct::Item> before = configstruct::Items(rec);
  std::vector<configstruct::Item> after = configstruct::Items(changed);
  for (std::size_t i = 0; i < before.size() && i < after.size(); ++i) {
    if (refused(before[i].Name) && before[i].Value.MarshalJSON() != after[i].Value.MarshalJSON()) {
      return NewErrParamInvalid(errors::New("can't set %q over remote control: %s", before[i].Name, why));
    }
  }
  rec = std::move(changed);
  return nullptr;
}

std::string NewUUID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) Fatalf(nullptr, "Failed to make the execution id: no random source");
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += strfmt::Sprintf("%02x", b[i]);
  }
  return out;
}

}  // namespace

struct Jobs::State : std::enable_shared_from_this<Jobs::State> {
  explicit State(time::Clock& c) : clock(c) {}

  time::Clock& clock;
  std::atomic<int64_t> counter{0};
  mutable std::shared_mutex mu;
  std::map<int64_t, JobPtr> jobs;
  std::optional<std::pair<time::Duration, time::Duration>> opt;  // duration, interval
  bool expireRunning = false;

  std::pair<time::Duration, time::Duration> settings() const {
    if (opt) return *opt;
    rc::Options o = rc::GetOpt();
    return {o.JobExpireDuration.AsDuration(), o.JobExpireInterval.AsDuration()};
  }

  // Under the write lock.
  void startTimerLocked() {
    std::weak_ptr<State> weak = weak_from_this();
    clock.AfterFunc(settings().second, [weak] {
      if (auto s = weak.lock()) s->expire();
    });
    expireRunning = true;
  }

  void kickExpire() {
    std::unique_lock lock(mu);
    if (!expireRunning) startTimerLocked();
  }

  void expire() {
    std::unique_lock lock(mu);
    const time::Time now = clock.Now();
    const time::Duration keep = settings().first;
    for (auto it = jobs.begin(); it != jobs.end();) {
      bool gone = false;
      {
        std::lock_guard jl(it->second->mu);
        gone = it->second->Finished && now.Sub(it->second->EndTime) > keep;
      }
      it = gone ? jobs.erase(it) : std::next(it);
    }
    expireRunning = false;
    if (!jobs.empty()) startTimerLocked();
  }
};

std::function<void()> Job::OnFinish(std::function<void()> fn) {
  std::lock_guard lock(mu);
  if (Finished) {
    Detach(std::move(fn));
    return [] {};
  }
  const uint64_t id = nextListener_++;
  listeners_[id] = std::move(fn);
  return [weak = weak_from_this(), id] {
    if (auto job = weak.lock()) {
      std::lock_guard lock(job->mu);
      job->listeners_.erase(id);
    }
  };
}

Params Job::Output() const {
  if (outputParams_) return *outputParams_;
  auto v = detail::DecodeJSON(outputJSON_);
  if (v && v->AsParams() != nullptr) return *v->AsParams();
  return Params();
}

Result<Params> Job::ToParams() const {
  Params record{{"id", ID},
                {"group", Group},
                {"startTime", StartTime.RFC3339Nano()},
                {"endTime", EndTime.RFC3339Nano()},
                {"error", Error},
                {"finished", Finished},
                {"success", Success},
                {"duration", Duration},
                {"output", Output()}};
  Params out;
  if (ferrow::Error err = Reshape(out, Value(std::move(record)))) {
    return Unexpected(errors::New("reshape failed in job status: %w", err));
  }
  return out;
}

void Job::finish(const Params* out, ferrow::Error err, time::Clock& clock) {
  std::lock_guard lock(mu);
  EndTime = clock.Now();
  outputParams_.reset();
  outputJSON_ = "{}";
  if (out != nullptr) {
    if (auto text = detail::EncodeJSON(*out)) {
      outputJSON_ = std::move(*text);
    } else {
      outputParams_ = *out;
    }
  }
  Duration = static_cast<double>(EndTime.Sub(StartTime).Nanoseconds()) / 1e9;
  if (err) {
    Error = err.Message();
    Success = false;
  } else {
    Error.clear();
    Success = true;
  }
  realErr = std::move(err);
  Finished = true;
  for (auto& [id, fn] : listeners_) Detach(std::move(fn));
  listeners_.clear();
}

Jobs::Jobs(time::Clock& clock) : s_(std::make_shared<State>(clock)) {}

void Jobs::SetOpt(const rc::Options& opt) {
  std::unique_lock lock(s_->mu);
  s_->opt = std::pair{opt.JobExpireDuration.AsDuration(), opt.JobExpireInterval.AsDuration()};
}

JobPtr Jobs::Get(int64_t id) const {
  std::shared_lock lock(s_->mu);
  auto it = s_->jobs.find(id);
  return it == s_->jobs.end() ? nullptr : it->second;
}

std::vector<int64_t> Jobs::IDs() const {
  std::shared_lock lock(s_->mu);
  std::vector<int64_t> out;
  out.reserve(s_->jobs.size());
  for (const auto& [id, job] : s_->jobs) out.push_back(id);
  return out;
}

void Jobs::StopGroup(const std::string& group) const {
  std::shared_lock lock(s_->mu);
  for (const auto& [id, job] : s_->jobs) {
    std::lock_guard jl(job->mu);
    if (job->Group == group) job->Stop();
  }
}

namespace {

// Runs the call and finishes the job with what it gave; a call that
// throws ends its job with the text of the exception.
// The output is given back as the call made it, for a synchronous caller.
Params RunJob(const std::shared_ptr<Jobs::State>& s, const JobPtr& job, const Context& ctx, const Func& fn,
              const Params& in) {
  Params given;
  try {
    Result<Params> out = fn(ctx, in);
    if (out) {
      job->finish(&*out, nullptr, s->clock);
      given = std::move(*out);
    } else {
      job->finish(nullptr, out.error(), s->clock);
    }
  } catch (const std::exception& e) {
    job->finish(nullptr, errors::New("panic received: %v \n%s", e.what(), platform::StackTrace()), s->clock);
  } catch (...) {
    job->finish(nullptr, errors::New("panic received: %v \n%s", "unknown exception", platform::StackTrace()),
                s->clock);
  }
  s->kickExpire();
  return given;
}

}  // namespace

NewJobResult Jobs::NewJob(const Context& parent, const Func& fn, const Params& in) {
  const int64_t id = ++s_->counter;
  Params params = in.Copy();
  Context ctx = parent;

  bool async = false;
  if (auto v = params.GetBool("_async")) {
    async = *v;
  } else if (NotErrParamNotFound(v.error())) {
    return {nullptr, Params(), v.error()};
  }
  params.Erase("_async");
  if (async) ctx = context::WithClock(context::Background(), parent.Clock());

  if (params.Contains("_config")) {
    auto [withConfig, ci] = AddConfig(ctx);
    if (Error err = OverlayRecord(params, "_config", *ci, IsUnsafeGlobalOption,
                                  "set it in the environment or the config file")) {
      return {nullptr, Params(), err};
    }
    ctx = withConfig;
    params.Erase("_config");
  }

  if (params.Contains("_filter")) {
    filter::Options fo = filter::GetConfig(ctx)->Opt;
    if (Error err = OverlayRecord(params, "_filter", fo, ReadsFile, "it reads files of the machine")) {
      return {nullptr, Params(), err};
    }
    auto fi = filter::NewFilter(fo, s_->clock);
    if (!fi) return {nullptr, Params(), fi.error()};
    ctx = filter::ReplaceConfig(ctx, *fi);
    params.Erase("_filter");
  }

  std::string group;
  if (auto g = params.GetString("_group")) {
    group = *g;
  } else if (NotErrParamNotFound(g.error())) {
    return {nullptr, Params(), g.error()};
  }
  params.Erase("_group");
  if (group.empty()) group = strfmt::Sprintf("job/%d", id);
  ctx = accounting::WithStatsGroup(ctx, group);

  auto [cancellable, cancel] = context::WithCancel(ctx);
  auto job = std::make_shared<Job>();
  job->ID = id;
  job->Group = group;
  job->StartTime = s_->clock.Now();
  job->Stop = cancel;
  {
    std::unique_lock lock(s_->mu);
    s_->jobs[id] = job;
  }
  ctx = context::WithValue(cancellable, jobKey, id);

  if (!async) {
    Params out = RunJob(s_, job, ctx, fn, params);
    std::lock_guard lock(job->mu);
    return {job, std::move(out), job->realErr};
  }
  Detach([s = s_, job, ctx, fn, params = std::move(params)] { RunJob(s, job, ctx, fn, params); });
  return {job, Params{{"jobid", id}}, nullptr};
}

Jobs& Running() {
  static Jobs* jobs = new Jobs();
  return *jobs;
}

const std::string& ExecuteID() {
  // Made at its first use: a command that answers no job call never loads
  // the crypto library for it.
  static const std::string id = NewUUID();
  return id;
}

Result<std::function<void()>> OnFinish(int64_t id, std::function<void()> fn) {
  JobPtr job = Running().Get(id);
  if (!job) return Unexpected(errJobNotFound);
  return job->OnFinish(std::move(fn));
}

std::optional<int64_t> GetJobID(const Context& ctx) {
  const int64_t* id = ctx.Value(jobKey);
  if (id == nullptr) return std::nullopt;
  return *id;
}

namespace {

Result<JobPtr> FindJob(const Jobs& jobs, const Params& in) {
  auto id = in.GetInt64("jobid");
  if (!id) return Unexpected(id.error());
  JobPtr job = jobs.Get(*id);
  if (!job) return Unexpected(errJobNotFound);
  return job;
}

Result<Params> Status(const Context&, const Params& in) { return JobStatus(Running(), in); }
Result<Params> ListJobs(const Context&, const Params&) { return JobList(Running()); }
Result<Params> StopJob(const Context&, const Params& in) { return JobStop(Running(), in); }
Result<Params> StopJobGroup(const Context&, const Params& in) { return JobStopGroup(Running(), in); }

}  // namespace

Result<Params> JobStatus(const Jobs& jobs, const Params& in) {
  auto job = FindJob(jobs, in);
  if (!job) return Unexpected(job.error());
  std::lock_guard lock((*job)->mu);
  return (*job)->ToParams();
}

Result<Params> JobList(const Jobs& jobs) {
  List ids;
  for (int64_t id : jobs.IDs()) ids.emplace_back(id);
  return Params{{"jobids", std::move(ids)}, {"executeId", ExecuteID()}};
}

Result<Params> JobStop(const Jobs& jobs, const Params& in) {
  auto job = FindJob(jobs, in);
  if (!job) return Unexpected(job.error());
  std::lock_guard lock((*job)->mu);
  (*job)->Stop();
  return Params();
}

Result<Params> JobStopGroup(const Jobs& jobs, const Params& in) {
  auto group = in.GetString("group");
  if (!group) return Unexpected(group.error());
  jobs.StopGroup(*group);
  return Params();
}

void RegisterJobCalls() {
  cache::JobIDHook = GetJobID;
  cache::JobOnFinishHook = [](int64_t id, std::function<void()> fn) { return OnFinish(id, std::move(fn)); };
  Add({.Path = "job/status", .Fn = Status, .Title = "Reads the status of the job ID", .Help = R"(Parameters:

- jobid - id of the job (integer).

Results:

- finished - boolean
- duration - time in seconds that the job ran for
- endTime - time the job finished (e.g. "2018-10-26T18:50:20.528746884+01:00")
- error - error from the job or empty string for no error
- finished - boolean whether the job has finished or not
- id - as passed in above
- startTime - time the job started (e.g. "2018-10-26T18:50:20.528336039+01:00")
- success - boolean - true for success false otherwise
- output - output of the job as would have been returned if called synchronously
- group - name of the group the job's stats are counted in
)"});
  Add({.Path = "job/list", .Fn = ListJobs, .Title = "Lists the IDs of the running jobs", .Help = R"(Parameters: None.

Results:

- executeId - string id of ferrow executing (change after restart)
- jobids - array of integer job ids (starting at 1 on each restart)
)"});
  Add({.Path = "job/stop", .Fn = StopJob, .Title = "Stop the running job", .Help = R"(Parameters:

- jobid - id of the job (integer).
)"});
  Add({.Path = "job/stopgroup", .Fn = StopJobGroup, .Title = "Stop all running jobs in a group", .Help = R"(Parameters:

- group - name of the group (string).
)"});
}

}  // namespace ferrow::fs::rc::jobs
