/*
 * Compares the log line parser, the friendly error sentences and the two text formatters with
 * fixed inputs and expected values. Most tests walk a table and add the input to the failure
 * message, so a failing row can be told from the others. Parsed lines are compared as whole
 * structs, so a field that was filled by mistake fails a row just as a wrong text does. Nothing is
 * shared between the tests, and they need neither files nor a running engine.
 */
#include "src/core/stats/stats.h"

#include <gtest/gtest.h>

#include <limits>

#include "src/core/failure.h"

namespace pellumar {
namespace {

struct LineCase {
  std::string line;
  // None stands for a blank line, which is different from a line with an empty text.
  std::optional<LogLine> want;
};

// Leaves stats, skipped and object unset, so a row that uses it also requires that the parser
// found none of them.
LogLine info(std::string text) { return LogLine{.level = "info", .text = std::move(text)}; }

TEST(ParseLogLineTest, LevelsTextsAndPlainLines) {
  // JSON that is cut off, is an array or has text after it is no failure: the trimmed line itself
  // becomes the text. A null level or msg counts as a missing one. An "object" that is not a text
  // is dropped, while a "skipped" of another kind throws, as KnownKeyOfAnotherKindFails shows.
  const std::vector<LineCase> cases = {
      {"", std::nullopt},
      {"   \t ", std::nullopt},
      {R"({"level":"error","msg":"  word  ","time":"x","source":"y"})", LogLine{.level = "error", .text = "word"}},
      {R"({"level":"critical","msg":"bad"})", LogLine{.level = "critical", .text = "bad"}},
      {R"({"level":"warning","msg":"careful"})", LogLine{.level = "warning", .text = "careful"}},
      {R"({"msg":"no level"})", info("no level")},
      {R"({"level":null,"msg":null})", info("")},
      {R"(  {"level":"error","msg":"cut)", info(R"({"level":"error","msg":"cut)")},
      {R"([1,2])", info("[1,2]")},
      {R"({} trailing)", info("{} trailing")},
      {"ERROR : plain text that says error  ", info("ERROR : plain text that says error")},
      {R"({"level":"notice","msg":"Deleted","skipped":"delete"})",
       LogLine{.level = "notice", .text = "Deleted", .skipped = "delete"}},
      {R"({"level":"notice","msg":"Skipped delete","object":"sub/a b.jpg","skipped":"delete"})",
       LogLine{.level = "notice", .text = "Skipped delete", .skipped = "delete", .object = "sub/a b.jpg"}},
      {R"({"level":"info","msg":"x","object":7})", info("x")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(parseLogLine(c.line), c.want);
  }
  EXPECT_TRUE(parseLogLine(R"({"level":"error","msg":"x"})")->isError());
  EXPECT_TRUE(parseLogLine(R"({"level":"critical","msg":"x"})")->isError());
  EXPECT_FALSE(parseLogLine(R"({"level":"warning","msg":"x"})")->isError());
  // Only the level decides: a plain line keeps the level "info" even when its text begins with
  // "error".
  EXPECT_FALSE(parseLogLine("error: plain")->isError());
}

TEST(ParseLogLineTest, StatsObject) {
  // The adjacent literals join into one JSON line. The unknown key "checks" must be ignored, the
  // eta 12.9 loses its fraction and becomes 12, and the second transfer has only a name, so its
  // numbers stay 0.
  const auto line = parseLogLine(
      R"({"level":"notice","msg":"stats","stats":{"bytes":50,"totalBytes":200,"transfers":1,)"
      R"("totalTransfers":4,"errors":2,"deletes":3,"speed":1.5,"eta":12.9,"checks":7,)"
      R"("transferring":[{"name":"a/b.jpg","percentage":40,"size":1000,"speed":9.5},{"name":"c.mov"}]}})");
  // Stops the test here when a value is absent, since the lines below dereference both optionals.
  ASSERT_TRUE(line && line->stats);
  const RunProgress want{.bytes = 50, .totalBytes = 200, .transfers = 1, .totalTransfers = 4, .errors = 2,
                         .deletes = 3, .speed = 1.5, .eta = 12,
                         .transferring = {{"a/b.jpg", 40, 1000, 9.5}, {"c.mov", 0, 0, 0}}};
  EXPECT_EQ(*line->stats, want);
  EXPECT_DOUBLE_EQ(line->stats->fraction(), 0.25);

  // An empty statistics object still counts as statistics, with each field at its default, whereas
  // "stats": null further down gives none at all.
  const auto bare = parseLogLine(R"({"stats":{"eta":null}})");
  ASSERT_TRUE(bare && bare->stats);
  EXPECT_EQ(*bare->stats, RunProgress{});
  EXPECT_EQ(bare->stats->eta, std::nullopt);
  EXPECT_EQ(formatEta(bare->stats->eta), "-");
  EXPECT_EQ(parseLogLine(R"({"msg":"x","stats":null})")->stats, std::nullopt);
}

TEST(ParseLogLineTest, HugeNumbersClamp) {
  constexpr auto max = std::numeric_limits<int64_t>::max();
  constexpr auto min = std::numeric_limits<int64_t>::min();
  // Numbers outside the target type stop at its nearest limit instead of wrapping.
  // 18446744073709551615 is 2^64 - 1, above the largest int64_t, so it becomes that maximum;
  // percentage is an int and stops at the int maximum. Fractions are cut towards zero: -12.9 gives
  // -12, not -13.
  const auto line = parseLogLine(
      R"({"stats":{"bytes":1e300,"totalBytes":-1e300,"transfers":18446744073709551615,)"
      R"("errors":-12.9,"eta":1e19,"transferring":[{"percentage":1e300,"size":-1e300}]}})");
  ASSERT_TRUE(line && line->stats);
  EXPECT_EQ(line->stats->bytes, max);
  EXPECT_EQ(line->stats->totalBytes, min);
  EXPECT_EQ(line->stats->transfers, max);
  EXPECT_EQ(line->stats->errors, -12);
  EXPECT_EQ(line->stats->eta, max);
  EXPECT_EQ(line->stats->transferring.at(0).percentage, std::numeric_limits<int>::max());
  EXPECT_EQ(line->stats->transferring.at(0).size, min);
}

TEST(ParseLogLineTest, KnownKeyOfAnotherKindFails) {
  // Each line has exactly one value of the wrong kind, at the top level, inside "stats" or inside
  // a transfer, so no row can pass because of another key.
  for (const char* line : {R"({"level":3,"msg":"x"})", R"({"msg":["x"]})", R"({"skipped":true})",
                           R"({"stats":"none"})", R"({"stats":{"bytes":"12"}})", R"({"stats":{"speed":"fast"}})",
                           R"({"stats":{"transferring":{}}})", R"({"stats":{"transferring":[{"name":5}]}})"}) {
    SCOPED_TRACE(line);
    EXPECT_THROW(parseLogLine(line), FormatException);
  }
}

TEST(RunProgressTest, FractionIsLimited) {
  // 300 / 200 would be 1.5 and is held at 1; a total of 0 must not be divided by; -5 / 10 would be
  // -0.5 and is held at 0.
  EXPECT_DOUBLE_EQ((RunProgress{.bytes = 300, .totalBytes = 200}).fraction(), 1.0);
  EXPECT_DOUBLE_EQ((RunProgress{.bytes = 5, .totalBytes = 0}).fraction(), 0.0);
  EXPECT_DOUBLE_EQ((RunProgress{.bytes = -5, .totalBytes = 10}).fraction(), 0.0);
}

TEST(FriendlyErrorTest, RulesInOrder) {
  const std::string signIn = "The cloud sign-in expired. Go to Accounts and click Sign in again on that account.";
  const std::string full = "The cloud account is full.";
  const std::string daily =
      "Google's daily upload limit (about 750 GB) was reached. Run it again tomorrow; finished files are skipped.";
  const std::string safety = "Safety stop: more files would be deleted than you confirmed.";
  const std::string offline =
      "No internet connection. Run it again when you are back online; finished files are skipped.";
  // The mixed case of the inputs shows that matching ignores case, while a text that no rule
  // matches comes back with its own case unchanged. The storage quota row also contains "Error
  // 403" but must give the full account sentence, not the daily limit one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"oauth2: \"Invalid_Grant\" reply", signIn},
      {"Token Expired and refresh failed", signIn},
      {"HTTP 401 UnAuthorized", signIn},
      {"googleapi: Error 403: The user's Drive storage quota has been exceeded., storageQuotaExceeded", full},
      {"Quota Exceeded for quota metric 'Storage bytes'", full},
      {"Error 403: userRateLimitExceeded", daily},
      {"DailyLimitExceeded", daily},
      {"UploadLimit reached", daily},
      {"too many deletes: --MAX-DELETE reached", safety},
      {"dial tcp: lookup www.googleapis.com: No Such Host", offline},
      {"connect: Network Is Unreachable", offline},
      {"dial tcp 1.2.3.4:443: Connection Refused", offline},
      // Without "storage" the quota rule does not hold and the tests go on.
      {"Quota exceeded for quota metric 'Queries' and limit 'Queries per minute'",
       "Quota exceeded for quota metric 'Queries' and limit 'Queries per minute'"},
      // An earlier rule wins over a later one.
      {"unauthorized: connection refused", signIn},
      {"Some Other Failure In Its Own Case", "Some Other Failure In Its Own Case"},
      {"", ""},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(friendlyError(text), want) << text;
}

TEST(FormatTest, BytesAndEta) {
  // The unit is chosen before rounding: 1048575 is one byte short of 1 MB, so it stays in KB and
  // its 1023.999 rounds to "1024.0 KB". TB is the last unit, so 1024^5 bytes read "1024.0 TB".
  const std::vector<std::pair<double, std::string>> bytes = {
      {0, "0 B"},          {1023, "1023 B"},    {1024, "1.0 KB"},           {1536, "1.5 KB"},
      {1048576, "1.0 MB"}, {1048575, "1024.0 KB"}, {1073741824.0 * 2.5, "2.5 GB"},
      {1099511627776.0, "1.0 TB"}, {1125899906842624.0, "1024.0 TB"}};
  for (const auto& [v, want] : bytes) EXPECT_EQ(formatBytes(v), want) << v;
  // From one hour on the seconds are dropped, so 3725 (1h 2m 5s) gives "1h 2m". Hours do not turn
  // into days: 90061 is 25 * 3600 + 61, which gives "25h 1m".
  const std::vector<std::pair<std::optional<int64_t>, std::string>> etas = {
      {std::nullopt, "-"}, {0, "0s"},       {59, "59s"},      {60, "1m 0s"},    {125, "2m 5s"},
      {3599, "59m 59s"},   {3600, "1h 0m"}, {3725, "1h 2m"},  {90061, "25h 1m"}};
  // The -1 only labels the row without a value in a failure message.
  for (const auto& [s, want] : etas) EXPECT_EQ(formatEta(s), want) << s.value_or(-1);
}

}  // namespace
}  // namespace pellumar
