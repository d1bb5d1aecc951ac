/*
 * Exercises the job table through the calls a client would make, on a fake clock, so that expiry
 * is driven by Advance and not by real waiting. Calls started with _async run beside the test,
 * which orders itself against them with promises and finish listeners instead of sleeps. A typical
 * test holds a call open on a future, looks at the list or the status, lets the call go, waits
 * through WaitFinished and then reads the result. googletest builds a new fixture for each test,
 * so clock, table and identifiers start afresh and the first job is number 1.
 */
#include "fs/rc/jobs/jobs.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

#include "fs/accounting/stats_groups.h"
#include "fs/config_info.h"
#include "fs/filter/filter.h"

namespace ferrow::fs::rc::jobs {
namespace {

// Returns its input, so the reply shows exactly which parameters reached the call.
Result<Params> Echo(const Context&, const Params& in) { return in; }

// A job table on a fake clock with the default expiry settings.
class JobsTest : public ::testing::Test {
 protected:
  JobsTest() { jobs_.SetOpt(rc::Options()); }

  // Reads the identifiers from a JobList reply, and relies on "jobids" being a list of int64
  // values. The reply stays in a named variable because the loop walks a list that lives inside
  // it.
  std::vector<int64_t> Listed() {
    auto out = JobList(jobs_);
    EXPECT_TRUE(out.has_value());
    std::vector<int64_t> ids;
    for (const Value& v : *(*out)["jobids"].AsList()) ids.push_back(*v.AsInt());
    return ids;
  }

  // The call blocks until release is set; started is set once it runs.
  Func Blocking(std::shared_future<void> release, std::promise<void>* started = nullptr) {
    // The shared_future is copied into the callable, which a plain future would not allow. started
    // is only a pointer: the promise must outlive the call, and since a promise can be set once, a
    // callable that was given one serves a single job.
    return [release, started](const Context&, const Params&) -> Result<Params> {
      if (started != nullptr) started->set_value();
      release.wait();
      return Params{{"done", true}};
    };
  }

  // Waits for the job's end through its finish listener.
  static void WaitFinished(const JobPtr& job) {
    // A listener added after the end runs at once, so this returns whether the job ends before or
    // after OnFinish; no wake-up can be missed.
    std::promise<void> done;
    auto remove = job->OnFinish([&done] { done.set_value(); });
    done.get_future().wait();
  }

  // Declared before jobs_ because members are built in this order: the table is constructed with
  // the clock, and is destroyed before it.
  time::FakeClock clock_;
  Jobs jobs_{clock_};
};

TEST_F(JobsTest, IdentifiersListingAndExpiry) {
  auto first = JobList(jobs_);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE((*first)["jobids"].AsList()->empty());
  // Kept to compare with a second listing below: the identifier must stay the same from one call
  // to the next.
  const std::string execute = *(*first)["executeId"].AsString();
  EXPECT_EQ(execute.size(), 36u);
  // A UUID is written in groups of 8-4-4-4-12 digits, 36 characters with the hyphens. Index 14 (8
  // + 1 + 4 + 1) is the first digit of the third group, which holds the version.
  EXPECT_EQ(execute[14], '4') << "a version 4 UUID";
  EXPECT_EQ(*(*JobList(jobs_))["executeId"].AsString(), execute);

  // Without _async the call has ended when NewJob returns, so out is the call's own result and the
  // expiry time of job 1 counts from here.
  auto [job, out, err] = jobs_.NewJob(context::Background(), Echo, Params{{"a", "1"}});
  ASSERT_TRUE(job);
  EXPECT_FALSE(err);
  EXPECT_EQ(job->ID, 1);
  EXPECT_EQ(out, (Params{{"a", "1"}}));
  EXPECT_EQ(Listed(), std::vector<int64_t>{1}) << "a synchronous job is listed too";

  // A job that runs on; the finished one expires between 60 and 70 s
  // after it ended, the running one never.
  std::promise<void> release;
  auto running = jobs_.NewJob(context::Background(), Blocking(release.get_future().share()), Params{{"_async", true}});
  ASSERT_TRUE(running.job);
  clock_.Advance(60 * time::Second);
  EXPECT_EQ(Listed().size(), 2u);
  clock_.Advance(10 * time::Second);
  EXPECT_EQ(Listed(), std::vector<int64_t>{2});
  clock_.Advance(300 * time::Second);
  EXPECT_EQ(Listed(), std::vector<int64_t>{2});
  // By now 60 + 10 + 300 = 370 s have passed with the job still listed. Its expiry time counts
  // from its end, not its start, so only the 80 s after this point remove it.
  release.set_value();
  WaitFinished(running.job);
  clock_.Advance(80 * time::Second);
  EXPECT_TRUE(Listed().empty());
  EXPECT_EQ(clock_.Pending(), 0u) << "the timer stops with the table empty";
}

TEST_F(JobsTest, AsyncRepliesTheIdentifierAndStatusFollowsTheCall) {
  std::promise<void> release, started;
  auto [job, out, err] = jobs_.NewJob(context::Background(), Blocking(release.get_future().share(), &started),
                                      Params{{"_async", "true"}, {"x", 1}});
  ASSERT_TRUE(job);
  EXPECT_FALSE(err);
  // An asynchronous call is answered before it has a result, so the reply holds the identifier and
  // nothing else.
  EXPECT_EQ(out, (Params{{"jobid", job->ID}}));
  // Makes sure the call is really running, so the status below describes a job in progress and not
  // one still waiting for its thread.
  started.get_future().wait();
  auto status = JobStatus(jobs_, Params{{"jobid", job->ID}});
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ((*status)["finished"], Value(false));
  // The zero time stands for an end that has not come yet; the same field is checked again after
  // the job has finished.
  EXPECT_EQ((*status)["endTime"], Value("0001-01-01T00:00:00Z"));
  EXPECT_EQ((*status)["group"], Value("job/" + std::to_string(job->ID)));

  // The clock moves while the call is still held, so the job lasts exactly 1500 ms of fake time
  // and the duration below is 1.5, in seconds.
  clock_.Advance(1500 * time::Millisecond);
  release.set_value();
  WaitFinished(job);
  // ParseJSON gives every number as a double, so an identifier sent by a client arrives in this
  // form and must find the same job.
  status = JobStatus(jobs_, Params{{"jobid", static_cast<double>(job->ID)}});
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ((*status)["finished"], Value(true));
  EXPECT_EQ((*status)["success"], Value(true));
  EXPECT_EQ((*status)["duration"], Value(1.5));
  EXPECT_EQ((*status)["output"], Value(Params{{"done", true}}));
  EXPECT_NE((*status)["endTime"], Value("0001-01-01T00:00:00Z"));

  // An unknown identifier and a missing one are different errors: only the second is an
  // ErrParamNotFound.
  EXPECT_EQ(JobStatus(jobs_, Params{{"jobid", 999}}).error().Message(), "job not found");
  EXPECT_TRUE(IsErrParamNotFound(JobStatus(jobs_, Params()).error()));
}

TEST_F(JobsTest, StatusOfOutputsWithAndWithoutAJSONForm) {
  // 2^62 fits a double exactly, yet the comparison below would still notice an output read back
  // through doubles, because values of different kinds are never equal. The text holds the
  // characters that the JSON writer escapes.
  auto plain = jobs_.NewJob(context::Background(), Echo, Params{{"n", 1}, {"big", int64_t{1} << 62}, {"t", "<&>"}});
  EXPECT_EQ(plain.out, (Params{{"n", 1}, {"big", int64_t{1} << 62}, {"t", "<&>"}}));
  auto status = JobStatus(jobs_, Params{{"jobid", plain.job->ID}});
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ((*status)["output"], Value(plain.out)) << "kept without loss";

  auto inProcess = jobs_.NewJob(
      context::Background(),
      [](const Context&, const Params&) -> Result<Params> {
        // A value of the process has no JSON form. The call itself succeeds and its caller gets
        // the value; only the later status fails.
        return Params{{"w", Value::Of(std::make_shared<int>(1), "*int")}};
      },
      Params());
  EXPECT_TRUE(inProcess.out.Contains("w"));
  auto failed = JobStatus(jobs_, Params{{"jobid", inProcess.job->ID}});
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().Message().starts_with("reshape failed in job status: ")) << failed.error().Message();
}

// Each case must be refused before the call runs, with an ErrParamInvalid at the head of the error
// and no job left behind. The special keys are tried both as nested objects and as JSON text,
// since either form could otherwise carry a forbidden option.
TEST_F(JobsTest, RefusedSpecialParametersUseUpAnIdentifier) {
  struct Case {
    const char* name;
    Params in;
    const char* error;  // a part of the message
  };
  const Case cases[] = {
      {"numeric group", Params{{"_group", 3}}, "_group"},
      {"async not a flag", Params{{"_async", "maybe"}}, ""},
      {"program to run", Params{{"_config", Params{{"PasswordCommand", List{Value("sh")}}}}},
       "can't set \"password_command\" over remote control"},
      {"program as JSON text", Params{{"_config", R"({"passwordcommand": ["sh"]})"}},
       "can't set \"password_command\""},
      {"certificate", Params{{"_config", Params{{"CaCert", List{Value("/tmp/ca")}}}}}, "\"ca_cert\""},
      {"filter file", Params{{"_filter", Params{{"RulesOpt", Params{{"FilterFrom", List{Value("/etc/passwd")}}}}}}},
       "can't set \"filter_from\" over remote control"},
      {"files from", Params{{"_filter", Params{{"FilesFrom", List{Value("-")}}}}}, "\"files_from\""},
      {"metadata rules file", Params{{"_filter", Params{{"MetaRules", Params{{"IncludeFrom", List{Value("/x")}}}}}}},
       "\"metadata_include_from\""},
  };
  // The identifier the next accepted job should get. Each refusal uses one up, so after the eight
  // cases Echo runs as job 9.
  int64_t expected = 1;
  for (const Case& c : cases) {
    bool ran = false;
    auto [job, out, err] = jobs_.NewJob(
        context::Background(),
        [&ran](const Context&, const Params&) -> Result<Params> {
          ran = true;
          return Params();
        },
        c.in);
    EXPECT_FALSE(job) << c.name;
    EXPECT_FALSE(ran) << c.name;
    ASSERT_TRUE(err) << c.name;
    EXPECT_TRUE(IsErrParamInvalid(err)) << c.name << ": " << err.Message();
    EXPECT_NE(err.Message().find(c.error), std::string::npos) << c.name << ": " << err.Message();
    ++expected;
  }
  auto next = jobs_.NewJob(context::Background(), Echo, Params());
  EXPECT_EQ(next.job->ID, expected);
  EXPECT_TRUE(Listed() == std::vector<int64_t>{expected}) << "refused calls leave no job";
}

TEST_F(JobsTest, ContextCarriesJobGroupConfigAndFilter) {
  struct Seen {
    std::optional<int64_t> id;
    std::string group;
    int transfers = 0;
    bool ignore_case = false;
    bool has_special = false;
  };
  // Builds a call that records what its context holds. It writes through a reference, which works
  // because both jobs below are synchronous: seen outlives the call and is read only after NewJob
  // has returned.
  auto look = [](Seen& seen) {
    return [&seen](const Context& ctx, const Params& in) -> Result<Params> {
      seen.id = GetJobID(ctx);
      const std::string* g = ctx.Value(accounting::statsGroupCtx);
      // The context gives a null pointer when no group is set, so the name is copied only when
      // there is one.
      seen.group = g ? *g : "";
      seen.transfers = GetConfig(ctx)->Transfers;
      seen.ignore_case = filter::GetConfig(ctx)->Opt.IgnoreCase;
      for (const char* k : {"_async", "_config", "_filter", "_group"}) seen.has_special |= in.Contains(k);
      return Params();
    };
  };
  Seen plain, given;
  auto a = jobs_.NewJob(context::Background(), look(plain), Params());
  EXPECT_EQ(plain.id, a.job->ID);
  EXPECT_EQ(plain.group, "job/" + std::to_string(a.job->ID));
  EXPECT_EQ(plain.transfers, GetConfig()->Transfers);

  // _config comes as an object and _filter as JSON text, so both accepted forms are covered by one
  // call.
  auto b = jobs_.NewJob(context::Background(), look(given),
                        Params{{"_group", "mine"},
                               {"_config", Params{{"Transfers", 17}}},
                               {"_filter", R"({"IgnoreCase": true})"}});
  ASSERT_FALSE(b.err) << b.err.Message();
  EXPECT_EQ(given.group, "mine");
  EXPECT_EQ(given.transfers, 17);
  EXPECT_TRUE(given.ignore_case);
  EXPECT_FALSE(given.has_special) << "the special keys are taken out";
  // Checked after the call, when an overlay written into the global configuration would still
  // show.
  EXPECT_NE(GetConfig()->Transfers, 17) << "the overlay is the call's alone";
  EXPECT_FALSE(GetJobID(context::Background()).has_value());
}

// Covers the ways a job ends without success: stopped by identifier, stopped by group, and ended
// by an exception. The waiting calls return only once their context is cancelled, so a job seen as
// finished was really stopped.
TEST_F(JobsTest, StopCancelsTheCallAndThrowingCallsEndTheirJob) {
  auto waiting = [](const Context& ctx, const Params&) -> Result<Params> {
    if (Error err = ctx.Wait()) return Unexpected(err);
    return Params();
  };
  auto one = jobs_.NewJob(context::Background(), waiting, Params{{"_async", true}, {"_group", "g"}});
  auto two = jobs_.NewJob(context::Background(), waiting, Params{{"_async", true}, {"_group", "g"}});
  auto other = jobs_.NewJob(context::Background(), waiting, Params{{"_async", true}, {"_group", "g2"}});

  EXPECT_EQ(*JobStop(jobs_, Params{{"jobid", one.job->ID}}), Params());
  WaitFinished(one.job);
  {
    // The job's fields are read under its mutex, as the job's own thread writes them. The block
    // releases the lock before the next calls touch the table.
    std::lock_guard lock(one.job->mu);
    EXPECT_FALSE(one.job->Success);
    EXPECT_EQ(one.job->Error, context::Canceled.Message());
  }
  // A group without jobs is no error and gives an empty reply; only a missing "group" key fails.
  EXPECT_EQ(*JobStopGroup(jobs_, Params{{"group", "nobody"}}), Params());
  EXPECT_TRUE(IsErrParamNotFound(JobStopGroup(jobs_, Params()).error()));
  EXPECT_EQ(*JobStopGroup(jobs_, Params{{"group", "g"}}), Params());
  WaitFinished(two.job);
  {
    std::lock_guard lock(other.job->mu);
    EXPECT_FALSE(other.job->Finished) << "another group runs on";
  }
  (void)JobStop(jobs_, Params{{"jobid", other.job->ID}});
  // The job must end within the test, or its call would still be waiting when the fixture is torn
  // down.
  WaitFinished(other.job);

  auto thrown = jobs_.NewJob(context::Background(),
                             [](const Context&, const Params&) -> Result<Params> { throw std::runtime_error("boom"); },
                             Params());
  // Unlike a refused call, one that throws has a job: the error goes to the caller and is also
  // recorded there.
  ASSERT_TRUE(thrown.err);
  EXPECT_TRUE(thrown.err.Message().starts_with("panic received: boom \n")) << thrown.err.Message();
  std::lock_guard lock(thrown.job->mu);
  EXPECT_TRUE(thrown.job->Finished);
  EXPECT_TRUE(thrown.job->Error.starts_with("panic received: boom \n"));
}

TEST_F(JobsTest, ListenersRunOnceAndCanBeRemoved) {
  std::promise<void> release;
  auto [job, out, err] = jobs_.NewJob(context::Background(), Blocking(release.get_future().share()),
                                      Params{{"_async", true}});
  // Atomic because a listener may run on the job's thread while the test reads the counter.
  std::atomic<int> removedRan = 0;
  auto remove = job->OnFinish([&] { removedRan++; });
  remove();
  // A promise also guards against repeats: a second run of the listener would make set_value
  // throw.
  std::promise<void> heard;
  auto ignored = job->OnFinish([&] { heard.set_value(); });
  release.set_value();
  heard.get_future().wait();
  // After the end a new listener runs at once.
  std::promise<void> late;
  job->OnFinish([&] { late.set_value(); });
  late.get_future().wait();
  EXPECT_EQ(removedRan.load(), 0);
}

// Jobs ending, expiring and stopped by group at the same time.
TEST_F(JobsTest, FinishExpireAndStopAtOnce) {
  constexpr int kJobs = 40;
  std::vector<JobPtr> made;
  for (int i = 0; i < kJobs; ++i) {
    // Even-numbered calls wait for cancellation, odd ones return at once. Group "a" gets the
    // multiples of 4, so its 10 jobs all wait; "b" gets the other 30, of which 10 wait and 20 end
    // by themselves. Stops thus meet both running and finished jobs.
    auto r = jobs_.NewJob(
        context::Background(),
        [i](const Context& ctx, const Params&) -> Result<Params> {
          if (i % 2 == 0) (void)ctx.Wait();
          return Params();
        },
        Params{{"_async", true}, {"_group", i % 4 == 0 ? "a" : "b"}});
    made.push_back(r.job);
  }
  std::thread stopper([&] {
    for (int i = 0; i < 20; ++i) {
      (void)JobStopGroup(jobs_, Params{{"group", i % 2 ? "a" : "b"}});
      (void)JobList(jobs_);
    }
  });
  std::thread expirer([&] {
    // 20 steps of 7 s make 140 s, past the 70 s within which a finished job expires, so entries
    // can leave the table while the other thread stops and lists.
    for (int i = 0; i < 20; ++i) clock_.Advance(7 * time::Second);
  });
  stopper.join();
  expirer.join();
  (void)JobStopGroup(jobs_, Params{{"group", "a"}});
  (void)JobStopGroup(jobs_, Params{{"group", "b"}});
  // made holds the jobs themselves, so one that has already expired from the table can still be
  // waited for.
  for (const JobPtr& j : made) WaitFinished(j);
  clock_.Advance(200 * time::Second);
  EXPECT_TRUE(Listed().empty());
}

}  // namespace
}  // namespace ferrow::fs::rc::jobs
