/*
 * Exercises the reading and printing of time spans, and of the points in time that ParseTime and
 * Time derive from the same kinds of text. Tables pair an input with its exact nanoseconds, text
 * or error message. Fake clocks fix "now" where the expected value depends on it, and values
 * preset before a failing call show that errors leave the target unchanged.
 */
#include "fs/parseduration.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "fs/parsetime.h"

namespace ferrow::fs {
namespace {

constexpr int64_t kSec = 1000000000;
constexpr int64_t kHour = 3600 * kSec;
constexpr int64_t kDay = 24 * kHour;

TEST(Duration, Parse) {
  // Dates in the table are measured back from this noon, so 13:00Z on the same day gives minus one
  // hour. "12:00:00.5+01:00" is 11:00:00.5 in UTC, which leaves one hour less half a second.
  time::FakeClock clock(time::Time::Date(2024, 1, 3, 12, 0, 0));
  struct Case {
    std::string_view in;
    int64_t want;
  } cases[] = {
      {"1d", kDay},
      {"1w", 168 * kHour},
      {"1M", 720 * kHour},
      {"1y", 8760 * kHour},
      {"1m", 60 * kSec},
      {"1.5", kSec + kSec / 2},
      {"90", 90 * kSec},
      {"-1d", -kDay},
      {"0.5d", 12 * kHour},
      {"1h30m", 90 * 60 * kSec},
      {"-2m", -120 * kSec},
      {"800ns", 800},
      {"0", 0},
      {"off", INT64_MAX},
      // A date is the time since then, read in local time when zone-less.
      {"2024-01-01", (time::Time::Date(2024, 1, 3, 12).Sub(time::Time::LocalDate(2024, 1, 1))).Nanoseconds()},
      {"2024-01-03 11:00:00", (time::Time::Date(2024, 1, 3, 12).Sub(time::Time::LocalDate(2024, 1, 3, 11))).Nanoseconds()},
      {"2024-01-03T13:00:00Z", -kHour},
      {"2024-01-03T12:00:00.5+01:00", kHour - kSec / 2},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in, clock);
    ASSERT_TRUE(d) << c.in << ": " << d.error().Message();
    EXPECT_EQ(d->Nanoseconds(), c.want) << c.in;
  }
}

// Text that is no span falls through to the date layouts, so the message comes from the last one,
// "2006-01-02". A number that reads but does not fit stops earlier: 300 years is about 9.46e18 ns,
// above the limit of about 9.22e18.
TEST(Duration, ParseErrors) {
  struct Case {
    std::string_view in, message;
  } cases[] = {
      {"OFF", "parsing time \"OFF\" as \"2006-01-02\": cannot parse \"OFF\" as \"2006\""},
      {"1d2h", "parsing time \"1d2h\" as \"2006-01-02\": cannot parse \"1d2h\" as \"2006\""},
      {"", "parsing time \"\" as \"2006-01-02\": cannot parse \"\" as \"2006\""},
      // Past the 64-bit range: refused, never wrapped.
      {"300y", "value out of range \"300y\""},
      {"-1e12", "value out of range \"-1e12\""},
  };
  for (const auto& c : cases) {
    // The 7 is a marker: Set must not touch the value when parsing fails.
    Duration d(7);
    Error err = d.Set(c.in);
    ASSERT_TRUE(err) << c.in;
    EXPECT_EQ(err.Message(), c.message) << c.in;
    EXPECT_EQ(d.Nanoseconds(), 7);
  }
}

// The largest unit that fits is chosen even when the result is a long fraction: 8 days reach a
// week, so they print as 8/7 weeks, while 36 hours reach only a day and give "1.5d".
TEST(Duration, String) {
  struct Case {
    int64_t in;
    std::string_view want;
  } cases[] = {
      {90 * 60 * kSec, "1h30m0s"},
      {kDay, "1d"},
      {36 * kHour, "1.5d"},
      {90 * kDay, "3M"},
      {8 * kDay, "1.1428571428571428w"},
      {365 * kDay, "1y"},
      {-2 * 365 * kDay, "-2y"},
      {-kDay, "-1d"},
      {0, "0s"},
      {kSec + kSec / 2, "1.5s"},
      {1500000, "1.5ms"},
      {800, "800ns"},
      {-150 * kSec, "-2m30s"},
      {INT64_MAX, "off"},
      // At the 64-bit limits the years would round beyond them: the exact
      // form reads back as the same span.
      {INT64_MIN, "-2562047h47m16.854775808s"},
      {INT64_MIN + 1, "-2562047h47m16.854775807s"},
      {INT64_MAX - 1, "2562047h47m16.854775806s"},
      {INT64_MAX - 1000 * kDay, "289.73148265013873y"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Duration(c.in).String(), c.want) << c.in;
    Duration back;
    ASSERT_FALSE(back.Set(c.want)) << c.want;
    // Suffix forms pass through a double, so the way back may be off by 1000 ns or by a 1e-15
    // share of the span, whichever is larger.
    EXPECT_NEAR(static_cast<double>(back.Nanoseconds()), static_cast<double>(c.in),
                std::max(1e3, std::fabs(static_cast<double>(c.in)) * 1e-15))
        << c.want;
    // Text ending in "s" here is the standard form, which must come back to the exact nanosecond.
    if (c.want.ends_with("s")) {
      EXPECT_EQ(back.Nanoseconds(), c.in) << c.want;
    }
  }
  EXPECT_EQ(Duration().Type(), "Duration");
  EXPECT_FALSE(DurationOff.IsSet());
  // Zero is an ordinary span; only INT64_MAX stands for off.
  EXPECT_TRUE(Duration(0).IsSet());
}

// Parts that are zero are skipped and do not count towards the three of the short form. 400 days
// are one year and 35 days, that is "1y5w" with no day part, so the 5 hours still fit. Spans below
// a millisecond use the standard form.
TEST(Duration, Readable) {
  constexpr int64_t kMin = 60 * kSec;
  struct Case {
    int64_t in;
    std::string_view full, short_form;
  } cases[] = {
      {kDay + kHour + kMin + kSec, "1d1h1m1s", "1d1h1m"},
      {400 * kDay + 5 * kHour, "1y5w5h", "1y5w5h"},
      {10 * kDay + 3 * kHour + 4 * kMin + 5 * kSec, "1w3d3h4m5s", "1w3d3h"},
      {90 * kSec, "1m30s", "1m30s"},
      {kSec + kSec / 2, "1s500ms", "1s500ms"},
      {-(kHour + 2000000), "-1h2ms", "-1h2ms"},
      {0, "0s", "0s"},
      {INT64_MAX, "off", "off"},
      {500000, "500µs", "500µs"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Duration(c.in).ReadableString(), c.full) << c.in;
    EXPECT_EQ(Duration(c.in).ShortReadableString(), c.short_form) << c.in;
  }
  // The most negative value has no positive counterpart in int64_t, so this checks the unsigned
  // magnitude: 106751 whole days are 292 years and 171 days, and 171 days are 24 weeks and 3 days.
  EXPECT_EQ(Duration(INT64_MIN).ShortReadableString(), "-292y24w3d");
}

TEST(Duration, Json) {
  EXPECT_EQ(Duration(kSec).MarshalJSON(), "1000000000");
  struct Case {
    std::string_view json;
    int64_t want;
    std::string_view error;
  } cases[] = {
      {"1000", 1000, ""},
      {"\"1d\"", kDay, ""},
      {"\"off\"", INT64_MAX, ""},
      {"\"1h30m\"", 90 * 60 * kSec, ""},
      // The quoted text is not unescaped.
      {"\"1\\u0064\"", 7, "parsing time \"1\\\\u0064\" as \"2006-01-02\": cannot parse \"1\\\\u0064\" as \"2006\""},
      {"true", 7, "json: cannot unmarshal bool into int64"},
      {"1.5", 7, "json: cannot unmarshal number into int64"},
  };
  for (const auto& c : cases) {
    Duration d(7);
    Error err = d.UnmarshalJSON(c.json);
    EXPECT_EQ(err ? err.Message() : "", c.error) << c.json;
    EXPECT_EQ(d.Nanoseconds(), c.want) << c.json;
  }
}

TEST(Duration, ScanTakesTheRest) {
  Duration d;
  // The date holds a space, so Scan has to take everything after the leading blanks and not stop
  // at the first word. The system clock is used here, which is why only the sign is checked.
  ASSERT_FALSE(d.Scan("  2024-01-01 10:00:00"));
  EXPECT_GT(d.Nanoseconds(), 0);
}

// A span counts back from now: "1h" is 11:00 on this clock and "-1h" is 13:00. Zone-less dates are
// local, so their expected values use LocalDate and hold in any time zone.
TEST(Time, Parse) {
  time::FakeClock clock(time::Time::Date(2024, 3, 1, 12, 0, 0));
  time::Time now = clock.Now();
  struct Case {
    std::string_view in;
    time::Time want;
  } cases[] = {
      {"off", time::Time()},
      {"1h", now.Add(-time::Hour)},
      {"-1h", now.Add(time::Hour)},
      {"7d", now.Add(-7 * 24 * time::Hour)},
      {"30", now.Add(-30 * time::Second)},
      {"2024-03-01 10:00:00", time::Time::LocalDate(2024, 3, 1, 10)},
      {"2024-03-01T10:00:00", time::Time::LocalDate(2024, 3, 1, 10)},
      {"2024-03-01", time::Time::LocalDate(2024, 3, 1)},
      {"2024-03-01T10:15:30.25+01:00", time::Time::Date(2024, 3, 1, 9, 15, 30, 250000000)},
  };
  for (const auto& c : cases) {
    auto t = ParseTime(c.in, clock);
    ASSERT_TRUE(t) << c.in << ": " << t.error().Message();
    EXPECT_TRUE(t->Equal(c.want)) << c.in << ": " << t->String();
  }
  // The number before a suffix letter is what fails to read.
  auto bad = ParseTime("yesterday", clock);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "strconv.ParseFloat: parsing \"yesterda\": invalid syntax");
  bad = ParseTime("soon", clock);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "strconv.ParseFloat: parsing \"soon\": invalid syntax");
  bad = ParseTime("500y", clock);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "value out of range \"500y\"");
  bad = ParseTime("xd", clock);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "strconv.ParseFloat: parsing \"x\": invalid syntax");
}

TEST(Time, StringAndJson) {
  Time off;
  ASSERT_FALSE(off.Set("off"));
  EXPECT_FALSE(off.IsSet());
  EXPECT_EQ(off.String(), "off");
  // In JSON the off value is written as the zero time, not as the word "off".
  EXPECT_EQ(off.MarshalJSON(), "\"0001-01-01T00:00:00Z\"");
  EXPECT_EQ(off.Type(), "Time");

  Time t;
  ASSERT_FALSE(t.Set("2024-03-01T10:15:30.25+01:00"));
  EXPECT_TRUE(t.IsSet());
  // The offset given in the input is kept in both text forms and not converted to UTC.
  EXPECT_EQ(t.String(), "2024-03-01T10:15:30.25+01:00");
  EXPECT_EQ(t.MarshalJSON(), "\"2024-03-01T10:15:30.25+01:00\"");
  EXPECT_EQ(Time(time::Time::Date(2024, 3, 1, 10)).String(), "2024-03-01T10:00:00Z");

  Time j;
  ASSERT_FALSE(j.UnmarshalJSON(t.MarshalJSON()));
  EXPECT_TRUE(j.AsTime().Equal(t.AsTime()));
  // A JSON number is refused, and the time read just before must survive the failure.
  Error err = j.UnmarshalJSON("12");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "json: cannot unmarshal number into string");
  EXPECT_TRUE(j.AsTime().Equal(t.AsTime()));
}

}  // namespace
}  // namespace ferrow::fs
