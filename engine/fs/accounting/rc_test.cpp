/*
 * Drives the stats calls through the call registry, as a remote client would, and checks the
 * metrics text built from the same groups. The groups are shared by the whole process, so the
 * fixture empties them before each test. The tests change groups directly through StatsGroup and
 * then read them back through a call or a scrape. One test also swaps the process's time zone and
 * puts it back at its end.
 */
#include "fs/accounting/rc.h"

#include <gtest/gtest.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <cstdlib>
#include <sstream>

#include "base/platform/zone.h"
#include "fs/accounting/accounting_test_helpers.h"
#include "fs/accounting/prometheus.h"
#include "fs/fserrors/fserrors.h"
#include "fs/rc/registry.h"

namespace ferrow::fs::accounting {
namespace {

class StatsCallsTest : public AccTest {
 protected:
  StatsCallsTest() {
    RegisterAccountingCalls();
    // Groups left by an earlier test would otherwise show in the list and in the sums; after this
    // the list reads null.
    groups().reset();
  }
  Result<rc::Params> Call(std::string_view path, rc::Params in = {}) {
    std::shared_ptr<const rc::Call> c = rc::Calls().Get(path);
    EXPECT_NE(c, nullptr) << path;
    return c->Fn(ctx, in);
  }
};

TEST_F(StatsCallsTest, GroupListStatsResetAndDelete) {
  auto list = Call("core/group-list");
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE((*list)["groups"].IsNull());

  // An unknown group reads as a new, zeroed one, which is then listed.
  auto fresh = Call("core/stats", {{"group", "job/7"}});
  ASSERT_TRUE(fresh.has_value());
  EXPECT_TRUE((*fresh)["eta"].IsNull());
  EXPECT_EQ(*(*fresh)["bytes"].AsInt(), 0);
  EXPECT_EQ((*Call("core/group-list"))["groups"], rc::Value(std::vector<std::string>{"job/7"}));

  StatsInfoPtr g = StatsGroup(ctx, "job/7");
  TransferPtr tr = g->NewTransfer(AccTestEntry("moving", 10), nullptr);
  auto full = Call("core/stats", {{"group", "job/7"}});
  EXPECT_TRUE(full->Contains("transferring"));
  auto brief = Call("core/stats", {{"group", "job/7"}, {"short", true}});
  EXPECT_FALSE(brief->Contains("transferring"));
  EXPECT_FALSE(brief->Contains("checking"));
  // The transfer had to stay open until here, since the full reply holds transferring only while
  // one is in progress.
  tr->Done(ctx, nullptr);

  EXPECT_EQ(Call("core/stats-reset", {{"group", "nope"}}).error().Message(), "group \"nope\" not found");
  EXPECT_FALSE(Call("core/stats", {{"group", int64_t{3}}}).has_value());
  EXPECT_TRUE(Call("core/stats-delete", {{"group", "nope"}}).has_value());
  EXPECT_TRUE(Call("core/stats-delete", {{"group", "job/7"}}).has_value());
  // Deleting the last group leaves an empty list, not the null seen before the first group was
  // made.
  EXPECT_EQ((*Call("core/group-list"))["groups"], rc::Value(std::vector<std::string>{}));

  StatsGroup(ctx, "job/8")->Bytes(3);
  ASSERT_TRUE(Call("core/stats-reset").has_value());
  EXPECT_TRUE((*Call("core/group-list"))["groups"].IsNull());
}

TEST_F(StatsCallsTest, TransferredRecordUnderAFixedZone) {
  // POSIX zone rules count hours west of Greenwich, so UTC-2 is two hours ahead: 1136214245 is
  // 15:04:05 UTC and reads 17:04:05+02:00. The 1.5 seconds added below make the end 17:04:06.5.
  const std::optional<std::string> saved = platform::SetZoneRule("UTC-2");
  {
    time::FakeClock local(time::Time::Unix(1136214245).Local());
    Context lctx = CopyConfig(context::WithClock(Context(), local), ctx);
    // The group must be made with lctx first: the call below passes the fixture's ctx and only
    // finds the group by name.
    StatsInfoPtr g = StatsGroup(lctx, "zoned");
    TransferPtr tr = g->NewTransfer(AccTestEntry("a.txt", 3), nullptr);
    local.Advance(1500 * time::Millisecond);
    tr->Done(lctx, nullptr);
    auto r = Call("core/transferred", {{"group", "zoned"}});
    ASSERT_TRUE(r.has_value());
    const rc::List* list = (*r)["transferred"].AsList();
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->size(), 1u);
    const rc::Params& rec = *(*list)[0].AsParams();
    EXPECT_EQ(*rec.Get("error")->AsString(), "");
    EXPECT_EQ(*rec.Get("started_at")->AsString(), "2006-01-02T17:04:05+02:00");
    EXPECT_EQ(*rec.Get("completed_at")->AsString(), "2006-01-02T17:04:06.5+02:00");
    // dstFs was passed as null, and NewTransfer sets srcFs only for an entry that is an object
    // with an Fs as its owner.
    EXPECT_FALSE(rec.Contains("srcFs"));
    EXPECT_FALSE(rec.Contains("dstFs"));
    EXPECT_EQ(tr->Snapshot().MarshalJSON(),
              R"({"error":"","name":"a.txt","size":3,"bytes":0,"checked":false,"what":"transferring",)"
              R"("started_at":"2006-01-02T17:04:05+02:00","completed_at":"2006-01-02T17:04:06.5+02:00",)"
              R"("group":"zoned"})");
    // The group was made with a context that carries the local clock, so the registry has to drop
    // it before that clock goes out of scope.
    groups().reset();
  }
  platform::SetZoneRule(saved);
}

// Nothing is registered in this registry, so the text holds just the families of the collector.
std::string Scrape(const FerrowCollector& c) {
  prometheus::Registry registry;
  std::vector<prometheus::MetricFamily> families = registry.Collect();
  for (prometheus::MetricFamily& f : c.Collect()) families.push_back(std::move(f));
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, families);
  return out.str();
}

TEST_F(StatsCallsTest, MetricsFollowTheCurrentGroups) {
  std::shared_ptr<FerrowCollector> c = NewFerrowCollector(Context());
  ASSERT_EQ(c->Describe().size(), 11u);
  const std::string before = Scrape(*c);
  for (const metricDesc& d : c->Describe()) {
    // The newline in front skips the HELP and TYPE lines, which begin with a hash sign, and the
    // one behind makes the value exactly 0.
    EXPECT_NE(before.find("\n" + d.name + " 0\n"), std::string::npos) << d.name << "\n" << before;
  }
  EXPECT_NE(before.find("# TYPE ferrow_bytes_transferred_total counter\n"), std::string::npos);
  EXPECT_NE(before.find("# TYPE ferrow_fatal_error gauge\n"), std::string::npos);

  // One fatal error raises the error count to 1 and sets the fatal flag. The bytes go to the
  // global group instead, so finding both in one scrape shows that the groups are summed.
  StatsGroup(ctx, "job/1")->Error(fserrors::FatalError(errors::Text("stop")));
  GlobalStats()->Bytes(42);
  const std::string after = Scrape(*c);
  EXPECT_NE(after.find("\nferrow_fatal_error 1\n"), std::string::npos) << after;
  EXPECT_NE(after.find("\nferrow_bytes_transferred_total 42\n"), std::string::npos) << after;
  EXPECT_NE(after.find("\nferrow_errors_total 1\n"), std::string::npos) << after;
  ASSERT_TRUE(Call("core/stats-reset").has_value());
  // The same collector is scraped a third time: the zeros show that it keeps no values of its own.
  const std::string reset = Scrape(*c);
  EXPECT_NE(reset.find("\nferrow_fatal_error 0\n"), std::string::npos) << reset;
  EXPECT_NE(reset.find("\nferrow_bytes_transferred_total 0\n"), std::string::npos) << reset;
}

}  // namespace
}  // namespace ferrow::fs::accounting
