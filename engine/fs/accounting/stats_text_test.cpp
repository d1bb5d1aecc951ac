/*
 * Compares the text block and the JSON object with exact strings, so spacing, units and key order
 * all count. AccTest supplies the context, the options and a clock that moves only when a test
 * advances it. The tests feed a group through transfers or direct counter calls, then advance the
 * clock to give speed and elapsed time known values. Without an advance the speed is 0 and the
 * time left unknown. Each transfer opened here is closed with Done before its test ends.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/encoding/jsontext.h"
#include "fs/accounting/accounting_test_helpers.h"
#include "fs/fserrors/fserrors.h"
#include "fs/log/handler.h"
#include "testing/log_capture.h"

namespace ferrow::fs::accounting {
namespace {

class StatsTextTest : public AccTest {
 protected:
  // Expected strings rely on this writer's number format: the double 4.0 comes out as 4, where
  // nlohmann's own dump would give 4.0.
  static std::string LogJSON(const rc::Params& p) {
    std::string out;
    jsontext::AppendJSONValue(out, StatsJSON(p));
    return out;
  }
};

// After one second 200 of 1100 bytes are done, so 900 are left at 200 a second: 4.5 s, reported as
// 4. The open transfer has its own estimate, 900 bytes at 100 a second, which is 9.
TEST_F(StatsTextTest, StatsObjectByteForByte) {
  StatsInfoPtr s = NewStatsGroup(ctx, "job/1");
  TransferPtr a = s->NewTransfer(AccTestEntry("a.jpg", 100), nullptr);
  ASSERT_FALSE(a->Account(ctx, std::make_unique<AccTestSource>(100))->AccountRead(100));
  // Finished before the clock moves: its 100 bytes stay in the totals, but it no longer appears
  // under "transferring".
  a->Done(ctx, nullptr);
  TransferPtr b = s->NewTransfer(AccTestEntry("b.jpg", 1000), nullptr);
  ASSERT_FALSE(b->Account(ctx, std::make_unique<AccTestSource>(1000))->AccountRead(100));
  clock.Advance(time::Second);
  EXPECT_EQ(LogJSON(s->RemoteStats(false)),
            R"({"bytes":200,"checks":0,"deletedDirs":0,"deletes":0,"elapsedTime":1,"errors":0,"eta":4,)"
            R"("fatalError":false,"listed":0,"renames":0,"retryError":false,"serverSideCopies":0,)"
            R"("serverSideCopyBytes":0,"serverSideMoveBytes":0,"serverSideMoves":0,"speed":200,"totalBytes":1100,)"
            R"("totalChecks":0,"totalTransfers":2,"transferTime":1,"transferring":[{"bytes":100,"eta":9,)"
            R"("group":"job/1","name":"b.jpg","percentage":10,"size":1000,"speed":100,"speedAvg":100}],"transfers":1})");
  // The transfer is still open here, so the missing key comes from the short form and not from an
  // empty list.
  rc::Params brief = s->RemoteStats(true);
  EXPECT_FALSE(brief.Contains("transferring"));
  EXPECT_FALSE(brief.Contains("checking"));

  // The stats line of a JSON log: time, level, msg, stats, source.
  ci->UseJSONLog = true;
  ferrow::testing::LogCapture log;
  // A new group has all counters at zero, which makes the whole message predictable.
  StatsInfoPtr j = StatsInfo::NewStats(ctx);
  j->Log();
  ASSERT_EQ(log.Records().size(), 1u);
  io::Buffer sink;
  log::OutputHandler handler(sink, 0, log::logFormatJSON);
  const std::string line = handler.JSONLine(log.Records()[0]);
  // The message ends in two newlines, one from the block itself and one from the format in Log.
  EXPECT_NE(line.find(R"(,"level":"info","msg":"\nTransferred:   \t          0 B / 0 B, -, 0 B/s, ETA -\n)"
                      R"(Elapsed time:         0.0s\n\n","stats":{"bytes":0,)"),
            std::string::npos)
      << line;
  // The closing brace directly before "source" shows that "transfers" is the last key of the stats
  // object.
  EXPECT_NE(line.find(R"("transfers":0},"source":")"), std::string::npos) << line;
  b->Done(ctx, nullptr);
}

// The clock stands still, so 50 of 100 bytes are done at speed 0 and no estimate is possible, for
// the group or for the transfer.
TEST_F(StatsTextTest, UnknownTimeLeftIsNull) {
  StatsInfoPtr s = StatsInfo::NewStats(ctx);
  TransferPtr tr = s->NewTransfer(AccTestEntry("half", 100), nullptr);
  TransferPtr check = s->NewCheckingTransfer(AccTestEntry("chk", 5), "checking");
  ASSERT_FALSE(tr->Account(ctx, std::make_unique<AccTestSource>(100))->AccountRead(50));
  s->Error(fserrors::NoRetryError(errors::Text("denied")));
  const std::string json = LogJSON(s->RemoteStats(false));
  // Checks are listed by name alone, while transfers are listed as objects.
  EXPECT_NE(json.find(R"("checking":["chk"],)"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("eta":null,"fatalError":false,"lastError":"denied",)"), std::string::npos) << json;
  // The group name is empty because this group comes from NewStats and not from NewStatsGroup.
  EXPECT_NE(json.find(R"("transferring":[{"bytes":50,"eta":null,"group":"","name":"half","percentage":50,)"
                      R"("size":100,"speed":0,"speedAvg":0}])"),
            std::string::npos)
      << json;
  const std::string text = s->String();
  EXPECT_NE(text.find("Errors:                 1 (no need to retry)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Checking:\n *                  chk: checking\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Transferring:\n *                 half: 50% /100, 0/s, -\n"), std::string::npos) << text;
  check->Done(ctx, nullptr);
  tr->Done(ctx, nullptr);
}

TEST_F(StatsTextTest, FreshGroupAndErrorNotes) {
  StatsInfoPtr s = StatsInfo::NewStats(ctx);
  // A total of 0 has no percentage, hence "-" where one might expect 0% or 100%.
  EXPECT_EQ(s->String(), "\nTransferred:   \t          0 B / 0 B, -, 0 B/s, ETA -\nElapsed time:         0.0s\n");
  struct Case {
    Error err;
    const char* note;
  };
  for (const Case& c : {Case{fserrors::FatalError(errors::Text("x")), " (fatal error encountered)"},
                        Case{errors::Text("x"), " (retrying may help)"},
                        Case{fserrors::NoRetryError(errors::Text("x")), " (no need to retry)"}}) {
    // A new group for each error keeps the count at 1 and stops one case's flags from deciding the
    // next case's note.
    StatsInfoPtr g = StatsInfo::NewStats(ctx);
    g->Error(c.err);
    EXPECT_NE(g->String().find(std::string("\nErrors:                 1") + c.note + "\n"), std::string::npos);
  }
}

TEST_F(StatsTextTest, ElapsedTimeIsCutNotRounded) {
  struct Case {
    time::Duration elapsed;
    const char* line;
  };
  // 5.27 s must show 5.2 and not 5.3. The hour case also shows that zero minutes are left out.
  for (Case c : {Case{5270 * time::Millisecond, "Elapsed time:         5.2s\n"},
                 Case{65200 * time::Millisecond, "Elapsed time:       1m5.2s\n"},
                 Case{time::Hour + 5 * time::Second, "Elapsed time:       1h5.0s\n"}}) {
    // Made before the advance, since elapsed time runs from the group's own start and earlier
    // cases have already moved the clock.
    StatsInfoPtr s = StatsInfo::NewStats(ctx);
    clock.Advance(c.elapsed);
    const std::string text = s->String();
    EXPECT_NE(text.find(c.line), std::string::npos) << text;
  }
}

TEST_F(StatsTextTest, OneLineModeAndUnits) {
  ci->StatsOneLine = true;
  StatsInfoPtr s = StatsInfo::NewStats(ctx);
  // Bytes counted without a transfer raise the total too, so 512 of 512 reads as 100%.
  s->Bytes(512);
  EXPECT_EQ(s->String(), "        512 B / 512 B, 100%, 0 B/s, ETA -");
  // Three queued transfers of 0 bytes bring up the suffix and leave the byte total alone.
  s->SetTransferQueue(3, 0);
  EXPECT_EQ(s->String(), "        512 B / 512 B, 100%, 0 B/s, ETA - (xfr#0/3)");

  ci->StatsOneLine = false;
  ci->DataRateUnit = "bits";
  StatsInfoPtr bits = StatsInfo::NewStats(ctx);
  TransferPtr tr = bits->NewTransfer(AccTestEntry("f", 1000), nullptr);
  // 125 bytes in one second, times 8, make the 1000 bit/s expected below.
  bits->Bytes(125);
  clock.Advance(time::Second);
  EXPECT_NE(bits->String().find(", 1000 bit/s, ETA "), std::string::npos) << bits->String();
  tr->Done(ctx, nullptr);
}

TEST_F(StatsTextTest, TimeLeftPastTheCap) {
  StatsInfoPtr s = StatsInfo::NewStats(ctx);
  TransferPtr tr = s->NewTransfer(AccTestEntry("f", 10), nullptr);
  // About 2^62 bytes at 1 byte a second lie far past the cap of 9223372036 seconds. The text then
  // shows "-" while the JSON keeps the capped number.
  s->SetTransferQueue(1, int64_t{1} << 62);
  s->Bytes(1);
  clock.Advance(time::Second);
  EXPECT_NE(s->String().find(", 1 B/s, ETA -\n"), std::string::npos) << s->String();
  EXPECT_EQ(*s->RemoteStats(true)["eta"].AsFloat(), 9223372036.0);
  EXPECT_NE(LogJSON(s->RemoteStats(true)).find(R"("eta":9223372036,)"), std::string::npos);

  // At ten bytes a second, 50 bytes left take 5 s.
  StatsInfoPtr g = StatsInfo::NewStats(ctx);
  TransferPtr t2 = g->NewTransfer(AccTestEntry("g", 10), nullptr);
  g->SetTransferQueue(1, 50);
  g->Bytes(10);
  clock.Advance(time::Second);
  EXPECT_NE(g->String().find(", 10 B/s, ETA 5s\n"), std::string::npos) << g->String();
  tr->Done(ctx, nullptr);
  t2->Done(ctx, nullptr);
}

}  // namespace
}  // namespace ferrow::fs::accounting
