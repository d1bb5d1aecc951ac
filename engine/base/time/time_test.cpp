/*
 * Checks the time library against fixed tables: durations as text and in arithmetic, points in
 * time as calendar fields, layouts and instants, then the fake clock, the system clock and the
 * ticker. The tables pair an input with its exact result or full error text, and several are run
 * both ways so that writing and reading are held to each other. The binary runs under one
 * process-wide zone rule, and the LocalTime tests take their expected hours and zone names from
 * it. The fake-clock and ticker tests move time by hand; the system-clock test waits for a real
 * timer.
 */
#include <gtest/gtest.h>

#include <array>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "base/platform/system.h"
#include "base/platform/zone.h"
#include "base/time/clock.h"
#include "base/time/duration.h"
#include "base/time/time.h"
#include "base/time/ticker.h"

namespace ferrow::time {
namespace {

// The local zone of this test binary: Central European time with its
// daylight-saving rules, written as a POSIX rule so that no zone database is
// needed. Set before any test (and any thread) starts.
constexpr const char* kTestZone = "CET-1CEST,M3.5.0,M10.5.0/3";

// GoogleTest runs the SetUp of a registered environment once ahead of the first test, so the tests
// share one zone and need not set or restore it.
class LocalZoneEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // POSIX rules count hours west of UTC, so CET-1 stands one hour east of it, and the summer
    // name CEST, given without an offset, one hour further at 7200 seconds.
    platform::SetZoneRule(kTestZone);
  }
};

// The initialiser's side effect is what counts: it registers the environment during static
// initialisation, before the tests are run. GoogleTest takes ownership of the object, so nothing
// here deletes it.
[[maybe_unused]] const auto* const kLocalZone = ::testing::AddGlobalTestEnvironment(new LocalZoneEnvironment);

// ---- Duration ----

struct DurationText {
  Duration d;
  std::string_view text;
};

// Forms String writes and ParseDuration reads back exactly.
const DurationText kDurationForms[] = {
    {Duration(0), "0s"},
    {Duration(1), "1ns"},
    {Duration(800), "800ns"},
    {Duration(1100), "1.1\u00b5s"},
    {1500 * Nanosecond, "1.5\u00b5s"},
    {Duration(2200000), "2.2ms"},
    {1500 * Microsecond, "1.5ms"},
    {1500 * Millisecond, "1.5s"},
    {Duration(3300000000), "3.3s"},
    {2 * Minute, "2m0s"},
    {4 * Minute + 5 * Second, "4m5s"},
    {4 * Minute + 5001 * Millisecond, "4m5.001s"},
    {Hour + 30 * Minute, "1h30m0s"},
    {Hour + 2 * Minute + 3500 * Millisecond, "1h2m3.5s"},
    {5 * Hour + 6 * Minute + 7001 * Millisecond, "5h6m7.001s"},
    {8 * Minute + Nanosecond, "8m0.000000001s"},
    {Duration(-1), "-1ns"},
    {-1500 * Millisecond, "-1.5s"},
    {-(Hour + 30 * Minute), "-1h30m0s"},
    {kMaxDuration, "2562047h47m16.854775807s"},
    {kMinDuration, "-2562047h47m16.854775808s"},
};

// Each row is used in both directions, so its text has to be the one String picks, zero minor
// units included: 120 seconds is 2m0s, not 2m.
TEST(Duration, StringAndParseAgree) {
  for (const auto& [d, text] : kDurationForms) {
    EXPECT_EQ(d.String(), text) << d.Nanoseconds();
    auto parsed = ParseDuration(text);
    ASSERT_TRUE(parsed.has_value()) << text << ": " << parsed.error().Message();
    EXPECT_EQ(parsed->Nanoseconds(), d.Nanoseconds()) << text;
  }
}

// These texts are accepted but are not what String would write, so only parsing is checked. Units
// need not run from large to small, so 10.5s4m is 4m10.5s, and a fraction needs digits on just one
// side of the point.
TEST(Duration, ParsesOtherForms) {
  const DurationText cases[] = {
      {Duration(0), "0"},
      {Duration(0), "-0"},
      {Duration(0), "+0"},
      {5 * Second, "+5s"},
      {5 * Second, "5.0s"},
      {5 * Second, "5.s"},
      {Second / 2, ".5s"},
      {Duration(1004000000), "1.0040s"},
      {Duration(100001000000), "100.00100s"},
      {12 * Microsecond, "12us"},
      {12 * Microsecond, "12\u03bcs"},  // Greek mu
      {16 * Hour, "16h"},
      {3 * Hour + 30 * Minute, "3h30m"},
      {4 * Minute + 10500 * Millisecond, "10.5s4m"},
      {-(2 * Minute + 3400 * Millisecond), "-2m3.4s"},
      {Hour + 2 * Minute + 3 * Second + 4 * Millisecond + 5 * Microsecond + 6 * Nanosecond, "1h2m3s4ms5us6ns"},
      {20 * Minute, "0.3333333333333333333h"},  // more digits than an int64 holds
      {6 * Minute, "0.100000000000000000000h"},
      {Duration(9007199254740993), "9007199254740993ns"},  // beyond double precision
      {kMaxDuration, "9223372036854775807ns"},
      {kMaxDuration, "9223372036854775.807us"},
      {kMaxDuration, "9223372036s854ms775us807ns"},
      {kMinDuration, "-9223372036854775808ns"},
      {kMinDuration, "-9223372036854775.808us"},
  };
  for (const auto& [d, text] : cases) {
    auto parsed = ParseDuration(text);
    ASSERT_TRUE(parsed.has_value()) << text << ": " << parsed.error().Message();
    // The 20-minute row needs rounding: 0.3333333333333333333 of an hour falls a small fraction of
    // a nanosecond short of 1200000000000, and cutting it off would give 1199999999999.
    EXPECT_EQ(parsed->Nanoseconds(), d.Nanoseconds()) << text;
  }
}

// A sign counts only at the front of the text, so in 1s-2s the scan for a unit takes in the minus
// and reports "s-". In 1.1.1s the second point follows the number 1.1 at once, which leaves the
// unit empty.
TEST(Duration, ParseErrors) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"1s-2s", R"(time: unknown unit "s-" in duration "1s-2s")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"1.1.1s", R"(time: missing unit in duration "1.1.1s")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"2hh", R"(time: unknown unit "hh" in duration "2hh")"},
      {"1\u00b5", R"(time: unknown unit "\xc2\xb5" in duration "1\xc2\xb5")"},  // messages stay ASCII
      {"\"1\"\\", R"(time: invalid duration "\"1\"\\")"},
      // Beyond range: an error, never a wrapped value.
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"99999999999999999999999s", R"(time: invalid duration "99999999999999999999999s")"},
      {"2562047h47m16.854775808s", R"(time: invalid duration "2562047h47m16.854775808s")"},
  };
  for (const auto& [text, message] : cases) {
    auto parsed = ParseDuration(text);
    ASSERT_FALSE(parsed.has_value()) << text << " gave " << parsed->Nanoseconds();
    // The limits differ by sign: 9223372036854775808ns is refused here, while the same digits with
    // a minus are kMinDuration and parse.
    EXPECT_EQ(parsed.error().Message(), message);
  }
}

TEST(Duration, TruncateRoundAbs) {
  struct Case {
    Duration d, m, truncated, rounded;
  };
  // With kMaxDuration and a step of 2 the remainder is 1, exactly half, so Round heads for
  // 9223372036854775808, which no int64 holds, and stays at the maximum. kMinDuration leaves a
  // remainder of 2 by a step of 3, so rounding away from zero would pass the minimum.
  const Case cases[] = {
      {1400 * Millisecond, Second, Second, Second},
      {1500 * Millisecond, Second, Second, 2 * Second},  // halfway rounds away from zero
      {-1500 * Millisecond, Second, -Second, -2 * Second},
      {-1400 * Millisecond, Second, -Second, -Second},
      {Hour + 29 * Minute, Hour, Hour, Hour},
      {Duration(7), Duration(0), Duration(7), Duration(7)},    // m <= 0 leaves it
      {Duration(7), Duration(-3), Duration(7), Duration(7)},
      {kMaxDuration, Duration(2), kMaxDuration - Duration(1), kMaxDuration},  // saturates
      {kMinDuration, Duration(3), kMinDuration + Duration(2), kMinDuration},
      {kMinDuration, kMaxDuration, -kMaxDuration, -kMaxDuration},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.d.Truncate(c.m), c.truncated) << c.d.String() << " " << c.m.String();
    EXPECT_EQ(c.d.Round(c.m), c.rounded) << c.d.String() << " " << c.m.String();
  }
  EXPECT_EQ((-Second).Abs(), Second);
  EXPECT_EQ(Second.Abs(), Second);
  // The minimum has no positive counterpart in 64 bits, so Abs gives the maximum, one nanosecond
  // smaller in size.
  EXPECT_EQ(kMinDuration.Abs(), kMaxDuration);
}

// ---- Time ----

constexpr int64_t kRefUnix = 1136239445;  // Mon Jan 2 15:04:05 MST 2006
constexpr int32_t kMST = -7 * 3600;

// The instant that layouts are spelled with, 22:04:05 UTC, shown seven hours west as 15:04:05.
// Formatting it by an element such as 2006 or Jan gives that same text back.
Time Ref(int32_t nsec = 0) { return Time::Unix(kRefUnix, nsec).In(kMST); }

TEST(Time, ZeroTime) {
  const Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_FALSE(Time::Unix(0).IsZero());
  EXPECT_EQ(zero.UnixSeconds(), Time::Date(1, 1, 1).UnixSeconds());
  EXPECT_EQ(zero.Format(kRFC3339Nano), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero.Format("Monday 002"), "Monday 001");
  EXPECT_EQ(zero.String(), "0001-01-01 00:00:00 +0000 UTC");
  EXPECT_EQ(zero.UnixNano(), INT64_MIN);  // saturated
  auto parsed = Parse(kRFC3339, "0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(parsed->IsZero());
}

TEST(Time, CivilCalendar) {
  struct Case {
    int year, month, day;
    int64_t unix;
    int weekday, yearday;
  };
  // The rows sit at the edges of the calendar rules: the day before the epoch, leap days, a
  // December 31 that is day 366, and 2262-04-11, the day on which an int64 count of nanoseconds
  // runs out.
  const Case cases[] = {
      {1970, 1, 1, 0, 4, 1},
      {1969, 12, 31, -86400, 3, 365},
      {2000, 2, 29, 951782400, 2, 60},    // divisible by 400: leap
      {2000, 12, 31, 978220800, 0, 366},
      {2024, 2, 29, 1709164800, 4, 60},
      {2006, 1, 2, 1136160000, 1, 2},
      {1600, 3, 1, -11670912000, 3, 61},
      {2262, 4, 11, 9223286400, 5, 101},
      {1, 1, 1, -62135596800, 1, 1},
  };
  for (const auto& c : cases) {
    const Time t = Time::Date(c.year, c.month, c.day);
    EXPECT_EQ(t.UnixSeconds(), c.unix) << c.year << "-" << c.month << "-" << c.day;
    const Time::Civil f = Time::Unix(c.unix).Fields();
    EXPECT_EQ(f.year, c.year);
    EXPECT_EQ(f.month, c.month);
    EXPECT_EQ(f.day, c.day);
    EXPECT_EQ(f.weekday, c.weekday) << c.year;
    EXPECT_EQ(f.yearday, c.yearday) << c.year;
  }
  // Only years divisible by 4 and, among centuries, by 400 have a February 29.
  for (int year : {1900, 2023, 2100}) EXPECT_EQ(Time::Date(year, 2, 29).Fields().month, 3) << year;
  // A February 29 that does not exist runs over into March 1, so the month alone, 2 or 3, tells a
  // leap year from a common one.
  for (int year : {1904, 2000, 2024}) EXPECT_EQ(Time::Date(year, 2, 29).Fields().month, 2) << year;
}

TEST(Time, DateNormalisesFields) {
  EXPECT_EQ(Time::Date(2006, 13, 1), Time::Date(2007, 1, 1));
  EXPECT_EQ(Time::Date(2006, 0, 1), Time::Date(2005, 12, 1));
  EXPECT_EQ(Time::Date(2006, 3, 0), Time::Date(2006, 2, 28));
  // Carries run from the smallest field up: 1000000001 ns leaves 1 and makes 62 seconds, which
  // leave 2 and make 62 minutes, then 26 hours, and so 02:02:02 on the next day.
  EXPECT_EQ(Time::Date(2006, 1, 1, 25, 61, 61, 1000000001), Time::Date(2006, 1, 2, 2, 2, 2, 1));
  EXPECT_EQ(Time::Date(2006, 1, 1, 0, 0, -1), Time::Date(2005, 12, 31, 23, 59, 59));
  EXPECT_EQ(Time::Date(2006, 1, 1, 0, 0, 0, -1), Time::Unix(Time::Date(2006, 1, 1).UnixSeconds() - 1, 999999999));
}

TEST(Time, UnixConversions) {
  // Nanoseconds are kept in 0..999999999 even before the epoch, so the seconds round down: -1 ns
  // is second -1 plus 999999999.
  EXPECT_EQ(Time::UnixNano(-1).UnixSeconds(), -1);
  EXPECT_EQ(Time::UnixNano(-1).Nanosecond(), 999999999);
  EXPECT_EQ(Time::UnixNano(-1).UnixNano(), -1);
  EXPECT_EQ(Time::UnixMilli(-1).UnixMilli(), -1);
  EXPECT_EQ(Time::UnixMilli(1500).UnixNano(), 1500000000);
  EXPECT_EQ(Time::Unix(1, -1).UnixNano(), 999999999);
  EXPECT_EQ(Time::UnixNano(INT64_MAX).UnixNano(), INT64_MAX);
  EXPECT_EQ(Time::UnixNano(INT64_MIN).UnixNano(), INT64_MIN);
  EXPECT_EQ(Time::Date(3000, 1, 1).UnixNano(), INT64_MAX);  // saturated
  // Instants at the ends of the range saturate and show without overflow.
  for (int64_t s : {INT64_MAX, INT64_MIN}) {
    const Time t = Time::Unix(s).In(-3600);
    EXPECT_FALSE(t.Format(kRFC3339).empty());
    EXPECT_EQ(t.Add(s > 0 ? kMaxDuration : kMinDuration).UnixSeconds(), s);
    // Truncating to the hour moves the instant by less than an hour, and rounding a whole hour to
    // minutes changes nothing. A larger distance would show that a step wrapped around.
    EXPECT_LE(t.Local().Truncate(Hour).Round(Minute).Sub(t).Abs(), Hour);
    EXPECT_FALSE(t.AddDate(1, 1, 1).String().empty());
  }
}

TEST(Time, ArithmeticAndComparison) {
  const Time t = Time::Unix(10, 999999999);
  EXPECT_EQ(t.Add(Nanosecond), Time::Unix(11, 0));
  EXPECT_EQ(Time::Unix(0).Add(-Nanosecond), Time::Unix(-1, 999999999));
  EXPECT_EQ(t.Add(-1500 * Millisecond), Time::Unix(9, 499999999));
  EXPECT_EQ(t.Add(kMaxDuration).Sub(t), kMaxDuration);
  EXPECT_EQ(t.Sub(Time::Unix(9, 1)), Duration(1999999998));
  EXPECT_EQ(Time::Unix(9, 1).Sub(t), Duration(-1999999998));
  // Spans beyond about 292 years saturate.
  EXPECT_EQ(Time().Sub(Time::Unix(0)), kMinDuration);
  EXPECT_EQ(Time::Unix(0).Sub(Time()), kMaxDuration);

  // Compare is by instant; operator== also compares the zone.
  const Time utc = Ref().UTC();
  EXPECT_TRUE(utc.Equal(Ref()));
  EXPECT_NE(utc, Ref());
  EXPECT_EQ(utc.Compare(Ref()), 0);
  EXPECT_EQ(Ref().Compare(Ref(1)), -1);
  EXPECT_EQ(Ref(1).Compare(Ref()), 1);
  EXPECT_TRUE(Ref().Before(Ref().Add(Second)));
  EXPECT_TRUE(Ref().Add(Second).After(Ref()));
}

TEST(Time, AddDateTruncateRound) {
  // The month or year is added first with the day kept, then the date is normalised: January 31
  // becomes February 31, which in a February of 29 days is March 2.
  EXPECT_EQ(Time::Date(2024, 1, 31).AddDate(0, 1, 0), Time::Date(2024, 3, 2));
  EXPECT_EQ(Time::Date(2024, 2, 29).AddDate(1, 0, 0), Time::Date(2025, 3, 1));
  EXPECT_EQ(Time::Date(2024, 3, 1).AddDate(0, 0, -1), Time::Date(2024, 2, 29));
  // A fixed offset keeps its wall clock and its offset.
  const Time r = Ref().AddDate(0, 0, 1);
  EXPECT_EQ(r.Format(kRFC3339), "2006-01-03T15:04:05-07:00");

  const Time t = Time::Date(2006, 1, 2, 15, 4, 5, 500000000);
  EXPECT_EQ(t.Round(Second), Time::Date(2006, 1, 2, 15, 4, 6));
  EXPECT_EQ(t.Truncate(Second), Time::Date(2006, 1, 2, 15, 4, 5));
  EXPECT_EQ(t.Truncate(Hour), Time::Date(2006, 1, 2, 15));
  EXPECT_EQ(t.Round(Hour), Time::Date(2006, 1, 2, 15));
  EXPECT_EQ(t.Truncate(24 * Hour), Time::Date(2006, 1, 2));
  EXPECT_EQ(t.Round(Duration(0)), t);
  // Before the epoch the seconds are negative, yet a half still goes to the later instant, 1.5 to
  // 2. Duration's Round instead goes away from zero, -1.5s to -2s.
  EXPECT_EQ(Time::Date(1960, 1, 1, 0, 0, 1, 500000000).Round(Second), Time::Date(1960, 1, 1, 0, 0, 2));
}

TEST(Time, Format) {
  const Time t = Ref(123456789);
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Mon Jan _2 15:04:05 2006", "Mon Jan  2 15:04:05 2006"},
      {"Mon Jan _2 15:04:05 MST 2006", "Mon Jan  2 15:04:05 -0700 2006"},  // a bare offset has no name
      {"02 Jan 06 15:04 -0700", "02 Jan 06 15:04 -0700"},
      {"Monday, 02-Jan-06 15:04:05 -07", "Monday, 02-Jan-06 15:04:05 -07"},
      {"January 2, 2006 3:04:05 PM", "January 2, 2006 3:04:05 PM"},
      {"3:04pm 03 1/2", "3:04pm 03 1/2"},
      {"15:04:05.000", "15:04:05.123"},
      {"15:04:05,000000", "15:04:05,123456"},
      {"15:04:05.999", "15:04:05.123"},
      {"15:04:05.000000000000", "15:04:05.123456789"},  // at most nine digits
      {kRFC3339, "2006-01-02T15:04:05-07:00"},
      {kRFC3339Nano, "2006-01-02T15:04:05.123456789-07:00"},
      {"Z0700 Z07 -07:00", "-0700 -07 -07:00"},
      {"002 __2 Janet 2006x", "002 _ 2 Janet 2006x"},  // words that only start like an element stay
      {"1.05", "1.05"},  // a fraction needs the run to end with a non-digit
  };
  // In __2 the first underscore is copied and _2 then writes the day padded with a space. Janet
  // stays whole because a lower-case letter follows Jan.
  for (const auto& [layout, text] : cases) EXPECT_EQ(t.Format(layout), text) << layout;

  // A time chosen for the special cases: midnight shows as 12 AM on the 12-hour clock, and
  // November 12 is day 304 + 12 = 316 of a common year.
  const Time utc = Time::Date(2006, 11, 12, 0, 4, 5, 500000000);
  EXPECT_EQ(utc.Format("Z07:00 Z0700 Z07 -07:00 MST"), "Z Z Z +00:00 UTC");
  EXPECT_EQ(utc.Format("3 03 PM _2 002"), "12 12 AM 12 316");
  EXPECT_EQ(utc.Format("05.999 05.000 05,9"), "05.5 05.500 05,5");
  // A fraction written with nines drops its trailing zeros, as .5 does above; when no digit is
  // left, the point goes too.
  EXPECT_EQ(Time::Date(2006, 1, 2).Format("05.999|"), "00|");
  EXPECT_EQ(Ref().In(5 * 3600 + 1800).Format("-07:00 Z0700 MST"), "+05:30 +0530 +0530");
  EXPECT_EQ(Time::Date(2006, 1, 2).In(-(9 * 3600 + 30 * 60)).Format(kRFC3339), "2006-01-01T14:30:00-09:30");
}

TEST(Time, StringAndRFC3339Nano) {
  EXPECT_EQ(Time::Unix(kRefUnix).String(), "2006-01-02 22:04:05 +0000 UTC");
  EXPECT_EQ(Time::Unix(kRefUnix, 100000000).String(), "2006-01-02 22:04:05.1 +0000 UTC");
  EXPECT_EQ(Ref(1).String(), "2006-01-02 15:04:05.000000001 -0700 -0700");
  EXPECT_EQ(Time::Unix(0, 500000000).RFC3339Nano(), "1970-01-01T00:00:00.5Z");
  EXPECT_EQ(Time::Unix(0).RFC3339Nano(), "1970-01-01T00:00:00Z");
}

// Runs fraction lengths from none to nine digits through a layout without a fraction and one with
// it; both have to accept the digits after the seconds.
TEST(Time, RFC3339Fractions) {
  constexpr std::string_view kDigits = "123456789";
  for (std::size_t n = 0; n <= 9; ++n) {
    std::string text = "2006-01-02T15:04:05";
    if (n > 0) text += "." + std::string(kDigits.substr(0, n));
    text += "+05:30";
    int32_t want = 0;
    // Pads the digits to nine places to get nanoseconds: for n = 3 the text .123 gives 123000000.
    for (std::size_t i = 0; i < 9; ++i) want = want * 10 + (i < n ? kDigits[i] - '0' : 0);
    for (std::string_view layout : {kRFC3339, kRFC3339Nano}) {
      auto t = Parse(layout, text);
      ASSERT_TRUE(t.has_value()) << text << ": " << t.error().Message();
      EXPECT_EQ(t->Nanosecond(), want) << layout << " " << text;
      EXPECT_EQ(t->Offset(), 5 * 3600 + 1800);
      // 1136214245 is 15:04:05 read as UTC; a zone east of UTC reaches that clock time earlier, so
      // its offset is taken off.
      EXPECT_EQ(t->UnixSeconds(), 1136214245 - 5 * 3600 - 1800);
      // No prefix of 123456789 ends in zero, so RFC3339Nano, which drops trailing zeros, writes
      // the same digits again.
      EXPECT_EQ(t->RFC3339Nano(), text);
    }
  }
  // Digits past the ninth are read and dropped.
  auto t = Parse(kRFC3339, "2006-01-02T15:04:05.1234567891Z");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->Nanosecond(), 123456789);
}

// The result is compared as text because that covers instant and offset at once. Fields the layout
// lacks start from 0000-01-01 00:00:00, and two-digit years split at 69: 69 is 1969, 68 is 2068.
TEST(Time, ParseLayouts) {
  struct Case {
    std::string_view layout, text, rfc3339nano;
  };
  const Case cases[] = {
      {kDateTime, "2006-01-02 15:04:05", "2006-01-02T15:04:05Z"},
      {kDateOnly, "2024-02-29", "2024-02-29T00:00:00Z"},
      {kTimeOnly, "15:04:05", "0000-01-01T15:04:05Z"},
      {"Mon Jan _2 15:04:05 2006", "Thu Feb  4 21:00:57 2010", "2010-02-04T21:00:57Z"},
      {"Mon Jan _2 15:04:05 2006", "Sun Feb 14 21:00:57 2010", "2010-02-14T21:00:57Z"},
      {"Monday, 02-Jan-06 15:04:05 MST", "Thursday, 04-Feb-10 21:00:57 UTC", "2010-02-04T21:00:57Z"},
      {"02 Jan 06 15:04 -0700", "04 feb 10 21:00 -0800", "2010-02-04T21:00:00-08:00"},  // names ignore case
      {"January 2, 2006 3:04:05 PM", "February 4, 2010 9:00:57 PM", "2010-02-04T21:00:57Z"},
      {"3:04pm", "12:30am", "0000-01-01T00:30:00Z"},
      {"3:04pm", "12:30pm", "0000-01-01T12:30:00Z"},
      {"2006-01-02 15:04:05.000", "2010-02-04 21:00:57.012", "2010-02-04T21:00:57.012Z"},
      {"2006-01-02 15:04:05,999", "2010-02-04 21:00:57,5", "2010-02-04T21:00:57.5Z"},
      {"2006-01-02 15:04:05.999", "2010-02-04 21:00:57", "2010-02-04T21:00:57Z"},
      {"2006-01-02 15:04:05", "2010-02-04 21:00:57.25", "2010-02-04T21:00:57.25Z"},
      {"2006 002", "2024 060", "2024-02-29T00:00:00Z"},
      {"2006 002", "2023 365", "2023-12-31T00:00:00Z"},
      {"06-1-2", "69-1-2", "1969-01-02T00:00:00Z"},
      {"06-1-2", "68-12-31", "2068-12-31T00:00:00Z"},
      {"2006-01-02T15:04:05Z0700", "2010-02-04T21:00:57-0800", "2010-02-04T21:00:57-08:00"},
      {"2006-01-02T15:04:05Z07", "2010-02-04T21:00:57Z", "2010-02-04T21:00:57Z"},
      {"2006-01-02 15:04:05 -07", "2010-02-04 21:00:57 +09", "2010-02-04T21:00:57+09:00"},
      {"2006-01-02  15:04", "2010-02-04 \t 21:00", "2010-02-04T21:00:00Z"},  // a space matches any run
      {"2006-01-02 15:04 MST", "2010-02-04 21:00 GMT+3", "2010-02-04T21:00:00+03:00"},
  };
  for (const auto& c : cases) {
    auto t = Parse(c.layout, c.text);
    ASSERT_TRUE(t.has_value()) << c.text << ": " << t.error().Message();
    EXPECT_EQ(t->RFC3339Nano(), c.rfc3339nano) << c.layout << " / " << c.text;
  }
  // Every layout reads back what it writes.
  const Time t = Ref(120000000);
  for (std::string_view layout :
       {kRFC3339Nano, std::string_view("Monday, 02-Jan-06 03:04:05.000 PM -0700"),
        std::string_view("Jan _2 2006 15:04:05,999 Z07:00"), std::string_view("2006 002 15:04:05.999 -07:00")}) {
    auto back = Parse(layout, t.Format(layout));
    ASSERT_TRUE(back.has_value()) << layout << ": " << back.error().Message();
    EXPECT_TRUE(back->Equal(t)) << layout << ": " << back->String();
    EXPECT_EQ(back->Offset(), kMST);
  }
}

// A text that does not fit an element gives a message with the layout, the unread rest and the
// element wanted there. A value that was read but is out of range gives one with only the text and
// the field at fault.
TEST(Time, ParseErrors) {
  const std::array<std::string_view, 3> cases[] = {
      {kDateOnly, "x", R"(parsing time "x" as "2006-01-02": cannot parse "x" as "2006")"},
      {kDateOnly, "2006-1-02", R"(parsing time "2006-1-02" as "2006-01-02": cannot parse "1-02" as "01")"},
      {kDateOnly, "2006/01/02", R"(parsing time "2006/01/02" as "2006-01-02": cannot parse "/01/02" as "-")"},
      {kDateOnly, "2006-13-01", R"(parsing time "2006-13-01": month out of range)"},
      {kDateOnly, "2006-00-01", R"(parsing time "2006-00-01": month out of range)"},
      {kDateOnly, "2006-02-30", R"(parsing time "2006-02-30": day out of range)"},
      {kDateOnly, "2023-02-29", R"(parsing time "2023-02-29": day out of range)"},
      {kDateOnly, "2006-01-02x", R"(parsing time "2006-01-02x": extra text: "x")"},
      {kTimeOnly, "24:00:00", R"(parsing time "24:00:00": hour out of range)"},
      {kTimeOnly, "23:60:00", R"(parsing time "23:60:00": minute out of range)"},
      {kTimeOnly, "23:59:60", R"(parsing time "23:59:60": second out of range)"},
      {"3PM", "13PM", R"(parsing time "13PM": hour out of range)"},
      {"3PM", "1XM", R"(parsing time "1XM" as "3PM": cannot parse "XM" as "PM")"},
      {"Jan 2", "Foo 2", R"(parsing time "Foo 2" as "Jan 2": cannot parse "Foo 2" as "Jan")"},
      {kRFC3339, "2006-01-02T15:04:05",
       R"(parsing time "2006-01-02T15:04:05" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
      {kRFC3339, "2006-01-02T15:04:05+0700",
       R"(parsing time "2006-01-02T15:04:05+0700" as "2006-01-02T15:04:05Z07:00": cannot parse "+0700" as "Z07:00")"},
      {kRFC3339, "2006-01-02T15:04:05+25:00", R"(parsing time "2006-01-02T15:04:05+25:00": time zone offset hour out of range)"},
      {"15:04:05.000", "15:04:05.12",
       R"(parsing time "15:04:05.12" as "15:04:05.000": cannot parse ".12" as ".000")"},
      {"2006 002", "2023 366", R"(parsing time "2023 366": day-of-year out of range)"},
      {"2006-01 002", "2023-02 001", R"(parsing time "2023-02 001": day-of-year does not match month)"},
      {"MST", "XY", R"(parsing time "XY" as "MST": cannot parse "XY" as "MST")"},
      {"2006\t", "2006\n", R"(parsing time "2006\x0a" as "2006\x09": cannot parse "\x0a" as "\x09")"},
  };
  for (const auto& [layout, text, message] : cases) {
    auto t = Parse(layout, text);
    ASSERT_FALSE(t.has_value()) << text << " gave " << t->String();
    EXPECT_EQ(t.error().Message(), message);
  }
}

// ---- Local time (the test zone: CET, CEST from the last Sunday of March
// 02:00 to the last Sunday of October 03:00) ----

class LocalTime : public ::testing::Test {
 protected:
  // Runs before each test of this fixture, and a skip raised here keeps the test's body from
  // running. Tests outside the fixture are not affected.
  void SetUp() override {
    if (platform::OSType() == "windows") {
      GTEST_SKIP() << "the Windows C runtime does not read a POSIX zone rule from TZ: the daylight-saving "
                      "name and dates it takes from one are wrong";
    }
  }
};

TEST_F(LocalTime, ShowsTheLocalZone) {
  const Time winter = Time::Unix(kRefUnix).Local();
  EXPECT_TRUE(winter.IsLocal());
  EXPECT_EQ(winter.Offset(), 3600);
  EXPECT_EQ(winter.String(), "2006-01-02 23:04:05 +0100 CET");
  const Time summer = Time::Date(2006, 7, 1, 10).Local();
  EXPECT_EQ(summer.Offset(), 7200);
  EXPECT_EQ(summer.Format(std::string(kRFC3339) + " MST"), "2006-07-01T12:00:00+02:00 CEST");
  EXPECT_EQ(LocalOffset(0), 3600);
}

TEST_F(LocalTime, LocalDateAcrossChanges) {
  // The local side is turned to UTC first because == compares the zone as well as the instant.
  EXPECT_EQ(Time::LocalDate(2006, 7, 1, 12).UTC(), Time::Date(2006, 7, 1, 10));
  EXPECT_EQ(Time::LocalDate(2006, 1, 1).UTC(), Time::Date(2005, 12, 31, 23));
  // 02:30 on 2006-03-26 does not exist: the clock jumps from 02:00 to 03:00.
  const Time gap = Time::LocalDate(2006, 3, 26, 2, 30);
  // The missing time is read with the offset in force before the jump, so 02:30 less one hour is
  // 01:30 UTC, which shows as 03:30 in summer time.
  EXPECT_EQ(gap.UTC(), Time::Date(2006, 3, 26, 1, 30));
  EXPECT_EQ(gap.Format("15:04 MST"), "03:30 CEST");
  // 02:30 on 2006-10-29 happens twice; the earlier one is taken.
  const Time overlap = Time::LocalDate(2006, 10, 29, 2, 30);
  // Summer time still holds at the first 02:30, so two hours come off; the second, in CET, would
  // be 01:30 UTC.
  EXPECT_EQ(overlap.UTC(), Time::Date(2006, 10, 29, 0, 30));
  EXPECT_EQ(overlap.ZoneName(), "CEST");
  // Arithmetic on a local time shows the result in the zone then in force.
  EXPECT_EQ(Time::LocalDate(2006, 3, 26, 1, 30).Add(Hour).Format("15:04 MST"), "03:30 CEST");
  const Time before = Time::LocalDate(2006, 3, 25, 12);
  const Time next = before.AddDate(0, 0, 1);
  EXPECT_EQ(next.Format("2006-01-02 15:04 MST"), "2006-03-26 12:00 CEST");
  // AddDate keeps the clock at noon across the change, so the span runs from 11:00 UTC to 10:00
  // UTC the next day, an hour less than Add(24 * Hour) would cover.
  EXPECT_EQ(next.Sub(before), 23 * Hour);
}

TEST_F(LocalTime, Parse) {
  auto local = ParseInLocal(kDateTime, "2006-07-01 12:00:00");
  ASSERT_TRUE(local.has_value());
  EXPECT_TRUE(local->IsLocal());
  EXPECT_EQ(local->UTC(), Time::Date(2006, 7, 1, 10));

  auto utc = Parse(kDateTime, "2006-07-01 12:00:00");
  ASSERT_TRUE(utc.has_value());
  EXPECT_FALSE(utc->IsLocal());
  EXPECT_EQ(*utc, Time::Date(2006, 7, 1, 12));

  // An offset the local zone had at that time reads as local time.
  auto offset = Parse(kRFC3339, "2006-01-02T15:04:05+01:00");
  ASSERT_TRUE(offset.has_value());
  EXPECT_TRUE(offset->IsLocal());
  EXPECT_EQ(offset->Format("15:04 MST"), "15:04 CET");
  auto other = Parse(kRFC3339, "2006-01-02T15:04:05+02:00");
  ASSERT_TRUE(other.has_value());
  // +02:00 is the zone's summer offset but not the one in force in January, so the result keeps a
  // fixed offset.
  EXPECT_FALSE(other->IsLocal());

  // So does the local zone's abbreviation; an unknown one reads as UTC.
  auto named = Parse("2006-01-02 15:04 MST", "2006-07-01 12:00 CEST");
  ASSERT_TRUE(named.has_value());
  EXPECT_TRUE(named->IsLocal());
  EXPECT_EQ(named->UTC(), Time::Date(2006, 7, 1, 10));
  // A local abbreviation not in force then still tells its offset.
  auto winter_name = Parse("2006-01-02 15:04 MST", "2006-07-01 12:00 CET");
  ASSERT_TRUE(winter_name.has_value());
  // Noon at CET's one hour is 11:00 UTC; the zone is at two hours in July, so the same instant
  // shows as 13:00 CEST.
  EXPECT_EQ(winter_name->UTC(), Time::Date(2006, 7, 1, 11));
  EXPECT_EQ(winter_name->Format("15:04 MST"), "13:00 CEST");
  auto unknown = Parse("2006-01-02 15:04 MST", "2006-07-01 12:00 PDT");
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(unknown->UTC(), Time::Date(2006, 7, 1, 12));
}

// ---- Clocks ----

TEST(FakeClock, AdvanceFiresTimersInDeadlineOrderEachAtItsTime) {
  FakeClock clock;
  const Time start = clock.Now();
  std::vector<std::pair<int, Duration>> fired;
  // n is captured by value because it is record's parameter and is gone once record returns; the
  // other captures are locals of the test. Each callback notes the clock's time while it runs.
  auto record = [&](int n) { return [&, n] { fired.emplace_back(n, clock.Now().Sub(start)); }; };
  clock.AfterFunc(3 * Second, record(3));
  clock.AfterFunc(1 * Second, record(1));
  const TimerId stopped = clock.AfterFunc(2 * Second, record(0));
  clock.AfterFunc(2 * Second, record(2));
  clock.AfterFunc(5 * Second, record(5));
  EXPECT_EQ(clock.Pending(), 5u);

  EXPECT_TRUE(clock.StopTimer(stopped));
  EXPECT_FALSE(clock.StopTimer(stopped));
  // One step over three deadlines: a timer due exactly at the end still fires, and each callback
  // sees its own deadline rather than the final time.
  clock.Advance(3 * Second);
  const std::vector<std::pair<int, Duration>> want = {{1, Second}, {2, 2 * Second}, {3, 3 * Second}};
  EXPECT_EQ(fired, want);
  EXPECT_EQ(clock.Now().Sub(start), 3 * Second);
  EXPECT_EQ(clock.Pending(), 1u);

  EXPECT_TRUE(clock.AdvanceToNext());
  EXPECT_EQ(fired.back(), std::make_pair(5, 5 * Second));
  EXPECT_FALSE(clock.AdvanceToNext());
  EXPECT_EQ(clock.Now().Sub(start), 5 * Second);
  EXPECT_FALSE(clock.StopTimer(stopped + 100));
}

TEST(SystemClock, AfterFuncRuns) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  SystemClock().AfterFunc(Microsecond, [&] {
    // Setting done under the lock keeps the waiter from missing the wake-up between testing done
    // and going to sleep.
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  });
  // The predicate is tested before the first wait, so a timer that has already fired does not
  // leave the test waiting.
  std::unique_lock lock(mu);
  // The bound only keeps a broken timer service from hanging the run.
  EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return done; }));
}

}  // namespace
}  // namespace ferrow::time

namespace ferrow::time {
namespace {

TEST(Ticker, TicksAtItsPeriodUntilStopped) {
  FakeClock clock;
  const Time start = clock.Now();
  std::vector<Duration> ticks;
  Ticker t(clock, Second, [&](Time now) { ticks.push_back(now.Sub(start)); });
  // The step ends between the third and fourth periods, so one Advance has to yield three ticks,
  // each given the time it was due.
  clock.Advance(3500 * Millisecond);
  EXPECT_EQ(ticks, (std::vector<Duration>{Second, 2 * Second, 3 * Second}));
  t.Stop();
  clock.Advance(5 * Second);
  EXPECT_EQ(ticks.size(), 3u);
  // No timer may stay behind after Stop; one left in the clock could call back into a ticker that
  // is gone.
  EXPECT_EQ(clock.Pending(), 0u);
}

}  // namespace
}  // namespace ferrow::time
