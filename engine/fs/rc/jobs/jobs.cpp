#include "fs/rc/jobs/jobs.h"

#include <algorithm>
#include <array>
#include <deque>
#include <limits>
#include <map>
#include <system_error>
#include <thread>
#include <vector>

#include "base/platform/system.h"
#include "base/strfmt/format.h"
#include "base/strfmt/utf8.h"
#include "fs/accounting/stats_groups.h"
#include "fs/cache/cache.h"
#include "fs/config/configstruct/configstruct.h"
#include "fs/config_info.h"
#include "fs/filter/filter.h"
#include "fs/log.h"
#include "fs/registry.h"
#include "lib/random/random.h"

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

// FilterParams gives the "_filter" parameter in the shape the filter
// record reads: the path rule lists may stand at the top level (as the
// record's JSON form writes them, the rules' record being part of it) or
// under "RulesOpt"; the other fields by their names. A name that is none
// of these is refused rather than ignored, since a rule left out copies
// or deletes what it was meant to keep.
Result<Value> FilterParams(const Value& given) {
  Value v = given;
  if (const std::string* text = given.AsString()) {
    auto parsed = ParseJSON(*text);
    if (!parsed) return Unexpected(NewErrParamInvalid(errors::New("key %q: %w", "_filter", parsed.error())));
    v = std::move(*parsed);
  }
  const Params* p = v.AsParams();
  if (p == nullptr) return given;  // the record's reading names the fault
  filter::Options fo;
  filter::RulesOpt ro;
  const std::vector<configstruct::Item> fields = configstruct::Items(fo);
  const std::vector<configstruct::Item> rules = configstruct::Items(ro);
  const auto named = [](const std::vector<configstruct::Item>& items, std::string_view key) -> const std::string* {
    for (const configstruct::Item& item : items) {
      const std::string_view top = std::string_view(item.Field).substr(0, item.Field.find('.'));
      if (utf8::EqualFold(top, key)) return &item.Field;
    }
    return nullptr;
  };
  Params out;
  Params promoted;
  for (const auto& [key, value] : *p) {
    if (const std::string* rule = named(rules, key)) {
      promoted[*rule] = value;
    } else if (named(fields, key) != nullptr) {
      out[key] = value;
    } else {
      return Unexpected(NewErrParamInvalid(errors::New("key %q: unknown filter option %q", "_filter", key)));
    }
  }
  if (promoted.empty()) return v;
  std::string rulesKey = "RulesOpt";
  for (const auto& [key, value] : out) {
    if (utf8::EqualFold(key, rulesKey)) rulesKey = key;
  }
  Value& nested = out[rulesKey];
  if (nested.IsNull()) nested = Params();
  Params* into = nested.AsParams();
  if (into == nullptr) return v;  // as above
  for (const auto& [rule, list] : promoted) (*into)[rule] = list;
  return Value(std::move(out));
}

std::string NewUUID() {
  // From the system's source: the crypto library would cost a start of its
  // own, at every start of the program.
  unsigned char b[16];
  if (io::ReadFull(lib::random::CryptoReader(), io::Bytes(reinterpret_cast<char*>(b), sizeof b)).err) {
    Fatalf(nullptr, "Failed to make the execution id: no random source");
  }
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

const Error ErrTooManyRunning = errors::Sentinel(strfmt::Sprintf(
    "too many asynchronous jobs running (%d at most): wait for one to finish, or stop one with job/stop",
    kMaxRunningAsync));

// The table is split by identifier into shards, each under a lock of its
// own held only to add, find, mark or drop entries, so that calls running
// at the same time seldom wait for each other. An entry keeps the end time
// of its job beside it, so that the expiry sweep reads the shard's entries
// only, not every job.
struct Jobs::State : std::enable_shared_from_this<Jobs::State> {
  explicit State(time::Clock& c) : clock(c) {}

  static constexpr int64_t kRunning = std::numeric_limits<int64_t>::max();
  static constexpr std::size_t kShards = 16;
  // How many finished jobs of each kind a shard keeps (1,024 in the
  // table): beyond these the oldest go before they expire, so that a
  // stream of calls cannot grow the table without bound. Synchronous
  // callers had the output in the reply; asynchronous ones have a budget
  // of their own, so that a stream of quick calls does not push out the
  // record of a long job before its caller has read it.
  static constexpr std::size_t kKeptPerShard = 64;

  struct Entry {
    int64_t id;
    int64_t endNanos;  // kRunning until the job ends
    JobPtr job;
  };
  struct Shard {
    std::mutex mu;
    std::deque<Entry> entries;  // by identifier
    // Identifiers of finished jobs in the order they ended: synchronous
    // calls [1], asynchronous ones [0].
    std::array<std::deque<int64_t>, 2> finished;
  };

  time::Clock& clock;
  std::atomic<int64_t> counter{0};
  // Asynchronous jobs that have not ended yet.
  std::atomic<int64_t> asyncRunning{0};

  std::array<Shard, kShards> shards;
  mutable std::mutex optMu;
  std::optional<std::pair<time::Duration, time::Duration>> opt;  // duration, interval
  // The expiry timer: set while one is pending or a sweep runs.
  std::mutex timerMu;
  std::atomic<bool> expireRunning = false;

  Shard& shardOf(int64_t id) { return shards[static_cast<uint64_t>(id) % kShards]; }

  static std::deque<Entry>::iterator find(std::deque<Entry>& entries, int64_t id) {
    auto it = std::lower_bound(entries.begin(), entries.end(), id,
                               [](const Entry& e, int64_t want) { return e.id < want; });
    return it != entries.end() && it->id == id ? it : entries.end();
  }

  // Identifiers are handed out in order but listed by the calls' tasks as
  // they get here, so a job is put in its place from the back.
  void add(const JobPtr& job) {
    Shard& sh = shardOf(job->ID);
    std::lock_guard lock(sh.mu);
    auto at = sh.entries.end();
    while (at != sh.entries.begin() && std::prev(at)->id > job->ID) --at;
    sh.entries.insert(at, Entry{job->ID, kRunning, job});
  }

  void ended(int64_t id, time::Time end, bool sync) {
    Shard& sh = shardOf(id);
    JobPtr gone;  // released outside the lock
    std::lock_guard lock(sh.mu);
    auto it = find(sh.entries, id);
    if (it == sh.entries.end()) return;
    it->endNanos = end.UnixNano();
    std::deque<int64_t>& finished = sh.finished[sync ? 1 : 0];
    finished.push_back(id);
    if (finished.size() <= kKeptPerShard) return;
    const int64_t oldest = finished.front();
    finished.pop_front();
    if (auto old = find(sh.entries, oldest); old != sh.entries.end()) {
      gone = std::move(old->job);
      sh.entries.erase(old);
    }
  }

  std::pair<time::Duration, time::Duration> settings() const {
    {
      std::lock_guard lock(optMu);
      if (opt) return *opt;
    }
    rc::Options o = rc::GetOpt();
    return {o.JobExpireDuration.AsDuration(), o.JobExpireInterval.AsDuration()};
  }

  // Under timerMu.
  void startTimerLocked() {
    std::weak_ptr<State> weak = weak_from_this();
    expireRunning = true;
    clock.AfterFunc(settings().second, [weak] {
      if (auto s = weak.lock()) s->expire();
    });
  }

  void kickExpire() {
    if (expireRunning.load(std::memory_order_acquire)) return;
    std::lock_guard lock(timerMu);
    if (!expireRunning) startTimerLocked();
  }

  bool empty() {
    for (Shard& sh : shards) {
      std::lock_guard lock(sh.mu);
      if (!sh.entries.empty()) return false;
    }
    return true;
  }

  void expire() {
    const int64_t now = clock.Now().UnixNano();
    const int64_t keep = settings().first.Nanoseconds();
    for (Shard& sh : shards) {
      std::vector<JobPtr> gone;  // released outside the lock
      std::unique_lock lock(sh.mu);
      auto kept = sh.entries.begin();
      for (Entry& e : sh.entries) {
        if (e.endNanos != kRunning && now - e.endNanos > keep) {
          gone.push_back(std::move(e.job));
        } else {
          if (&*kept != &e) *kept = std::move(e);
          ++kept;
        }
      }
      sh.entries.erase(kept, sh.entries.end());
      if (sh.entries.empty()) sh.entries.shrink_to_fit();
      for (std::deque<int64_t>& finished : sh.finished) {
        std::erase_if(finished, [&](int64_t id) { return find(sh.entries, id) == sh.entries.end(); });
      }
      lock.unlock();
    }
    std::lock_guard lock(timerMu);
    expireRunning = false;
    if (!empty()) startTimerLocked();
  }
};

// The listeners of a job that has not finished.
struct Job::Listeners {
  uint64_t next = 0;
  std::map<uint64_t, std::function<void()>> fns;
};

namespace {

// Outputs are mostly the same text call after call; the last few texts
// this task made are kept to be shared by the jobs that give them again.
std::shared_ptr<const std::string> SharedText(std::string text) {
  constexpr std::size_t kSlots = 16;
  thread_local std::array<std::shared_ptr<const std::string>, kSlots> recent;
  auto& slot = recent[std::hash<std::string>{}(text) % kSlots];
  if (!slot || *slot != text) slot = std::make_shared<const std::string>(std::move(text));
  return slot;
}

}  // namespace

std::function<void()> Job::OnFinish(std::function<void()> fn) {
  std::lock_guard lock(mu);
  if (Finished) {
    Detach(std::move(fn));
    return [] {};
  }
  if (!listeners_) listeners_ = std::make_unique<Listeners>();
  const uint64_t id = listeners_->next++;
  listeners_->fns[id] = std::move(fn);
  return [weak = weak_from_this(), id] {
    if (auto job = weak.lock()) {
      std::lock_guard lock(job->mu);
      if (job->listeners_) job->listeners_->fns.erase(id);
    }
  };
}

Params Job::Output() const {
  if (outputParams_) return *outputParams_;
  if (!outputJSON_) return Params();
  auto v = detail::DecodeJSON(*outputJSON_);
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

time::Time Job::finish(const Params* out, const ferrow::Error& err, time::Clock& clock) {
  std::shared_ptr<const std::string> text;
  std::unique_ptr<Params> kept;
  if (out != nullptr && !out->empty()) {
    if (auto json = detail::EncodeJSON(*out)) {
      if (*json != "{}") text = SharedText(std::move(*json));
    } else {
      kept = std::make_unique<Params>(*out);
    }
  }
  std::lock_guard lock(mu);
  EndTime = clock.Now();
  outputJSON_ = std::move(text);
  outputParams_ = std::move(kept);
  Duration = static_cast<double>(EndTime.Sub(StartTime).Nanoseconds()) / 1e9;
  if (err) {
    Error = err.Message();
    Success = false;
  } else {
    Error.clear();
    Success = true;
  }
  Finished = true;
  return EndTime;
}

void Job::tellFinished() {
  std::unique_ptr<Listeners> listeners;
  std::lock_guard lock(mu);
  listeners.swap(listeners_);
  if (listeners) {
    for (auto& [id, fn] : listeners->fns) Detach(std::move(fn));
  }
}

Jobs::Jobs(time::Clock& clock) : s_(std::make_shared<State>(clock)) {}

void Jobs::SetOpt(const rc::Options& opt) {
  std::lock_guard lock(s_->optMu);
  s_->opt = std::pair{opt.JobExpireDuration.AsDuration(), opt.JobExpireInterval.AsDuration()};
}

JobPtr Jobs::Get(int64_t id) const {
  State::Shard& sh = s_->shardOf(id);
  std::lock_guard lock(sh.mu);
  auto it = State::find(sh.entries, id);
  return it == sh.entries.end() ? nullptr : it->job;
}

std::vector<int64_t> Jobs::IDs() const {
  std::vector<int64_t> out;
  for (State::Shard& sh : s_->shards) {
    std::lock_guard lock(sh.mu);
    for (const State::Entry& e : sh.entries) out.push_back(e.id);
  }
  std::sort(out.begin(), out.end());
  return out;
}

void Jobs::StopGroup(const std::string& group) const {
  for (State::Shard& sh : s_->shards) {
    std::lock_guard lock(sh.mu);
    for (const State::Entry& e : sh.entries) {
      std::lock_guard jl(e.job->mu);
      if (e.job->Group == group) e.job->Stop();
    }
  }
}

namespace {

// Runs the call and finishes the job with what it gave; a call that
// throws ends its job with the text of the exception. The output and
// error are given back as the call made them, for a synchronous caller.
std::pair<Params, Error> RunJob(const std::shared_ptr<Jobs::State>& s, const JobPtr& job, const Context& ctx,
                                const Func& fn, const Params& in, bool sync) {
  Params given;
  Error err;
  try {
    Result<Params> out = fn(ctx, in);
    if (out) {
      given = std::move(*out);
    } else {
      err = out.error();
    }
  } catch (const std::exception& e) {
    err = errors::New("panic received: %v \n%s", e.what(), platform::StackTrace());
  } catch (...) {
    err = errors::New("panic received: %v \n%s", "unknown exception", platform::StackTrace());
  }
  // Before the end is seen: a caller told that the job finished may start
  // the next one at once.
  if (!sync) s->asyncRunning.fetch_sub(1);
  const time::Time end = job->finish(err ? nullptr : &given, err, s->clock);
  s->ended(job->ID, end, sync);
  s->kickExpire();
  // Last: a listener may be waiting to let the table and its clock go.
  job->tellFinished();
  return {std::move(given), std::move(err)};
}

}  // namespace

NewJobResult Jobs::NewJob(const Context& parent, const Func& fn, const Params& in) {
  const int64_t id = ++s_->counter;
  // Most calls give none of the special parameters: their input is used
  // as it is.
  std::optional<Params> stripped;
  if (in.Contains("_async") || in.Contains("_config") || in.Contains("_filter") || in.Contains("_group")) {
    stripped = in.Copy();
  }
  Params empty;
  Params& params = stripped ? *stripped : empty;
  const Params& callIn = stripped ? *stripped : in;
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
    auto given = FilterParams(params["_filter"]);
    if (!given) return {nullptr, Params(), given.error()};
    filter::Options fo = filter::GetConfig(ctx)->Opt;
    if (Error err = OverlayRecord(Params{{"_filter", *given}}, "_filter", fo, ReadsFile, "it reads files of the machine")) {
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
  if (group.empty()) group = "job/" + std::to_string(id);
  ctx = accounting::WithStatsGroup(ctx, group);

  // Each asynchronous job runs on a task of its own until its call ends;
  // a caller may not start them without bound.
  if (async && s_->asyncRunning.fetch_add(1) >= kMaxRunningAsync) {
    s_->asyncRunning.fetch_sub(1);
    return {nullptr, Params(), ErrTooManyRunning};
  }

  auto [cancellable, cancel] = context::WithCancel(ctx);
  auto job = std::make_shared<Job>();
  job->ID = id;
  job->Group = std::move(group);
  job->StartTime = s_->clock.Now();
  job->Stop = cancel.Weak();
  s_->add(job);
  ctx = context::WithValue(cancellable, jobKey, id);

  if (!async) {
    auto [out, err] = RunJob(s_, job, ctx, fn, callIn, true);
    return {job, std::move(out), std::move(err)};
  }
  try {
    Detach([s = s_, job, ctx, fn, params = callIn.Copy()] { (void)RunJob(s, job, ctx, fn, params, false); });
  } catch (const std::system_error& e) {
    // No task could be started: the job ends at once with the reason.
    (void)RunJob(s_, job, ctx, [e](const Context&, const Params&) -> Result<Params> {
      return Unexpected(errors::New("failed to start the job: %s", e.what()));
    }, callIn, false);
  }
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
