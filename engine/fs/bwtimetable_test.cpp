/*
 * Checks how timetables are read, printed, carried through JSON and looked up by time. The cases
 * are mostly tables of input and expected result, compared slot by slot or by exact message.
 * Several tests start from a value that already holds a Tuesday 07:00 slot, so that both a full
 * replacement and an untouched value after an error can be told from an empty start.
 */
#include "fs/bwtimetable.h"

#include <gtest/gtest.h>

namespace ferrow::fs {
namespace {

constexpr int64_t M = Mebi;
constexpr int64_t K = Kibi;

// Builds a pair from byte counts; -1 stands for "off". The overload below gives both directions
// the same limit.
BwPair Rate(int64_t tx, int64_t rx) { return BwPair{SizeSuffix(tx), SizeSuffix(rx)}; }
BwPair Rate(int64_t both) { return Rate(both, both); }

// Each text is set, compared as slots and as printed text, then the printed text is set again.
// That last step ties Set and String together: a change to one that the other does not follow
// fails here.
TEST(BwTimetable, Set) {
  struct Case {
    std::string_view in;
    std::vector<BwTimeSlot> want;
    std::string_view str;
  } cases[] = {
      {"1M", {{0, 0, Rate(M)}}, "1Mi"},
      {"1M:256k", {{0, 0, Rate(M, 256 * K)}}, "1Mi:256Ki"},
      {"off", {{0, 0, Rate(-1)}}, "off"},
      {"1M:off", {{0, 0, Rate(M, -1)}}, "1Mi:off"},
      {"off:512k", {{0, 0, Rate(-1, 512 * K)}}, "off:512Ki"},
      {"10:00,1M",
       {{0, 1000, Rate(M)}, {1, 1000, Rate(M)}, {2, 1000, Rate(M)}, {3, 1000, Rate(M)}, {4, 1000, Rate(M)},
        {5, 1000, Rate(M)}, {6, 1000, Rate(M)}},
       "Sun-10:00,1Mi Mon-10:00,1Mi Tue-10:00,1Mi Wed-10:00,1Mi Thu-10:00,1Mi Fri-10:00,1Mi Sat-10:00,1Mi"},
      {"Mon-08:00,512k;Fri-18:00,10M", {{1, 800, Rate(512 * K)}, {5, 1800, Rate(10 * M)}},
       "Mon-08:00,512Ki Fri-18:00,10Mi"},
      {"Mon-08:00,512k  Fri-18:00,10M", {{1, 800, Rate(512 * K)}, {5, 1800, Rate(10 * M)}},
       "Mon-08:00,512Ki Fri-18:00,10Mi"},
      {" ;Monday-08:00,512k; ;SAT-23:59,1M:off ", {{1, 800, Rate(512 * K)}, {6, 2359, Rate(M, -1)}},
       "Mon-08:00,512Ki Sat-23:59,1Mi:off"},
      {"09.30,1M", {}, ""},
      {"Sun-00:00,2M", {{0, 0, Rate(2 * M)}}, "2Mi"},
      {"Wed-12:00,1M", {{3, 1200, Rate(M)}}, "Wed-12:00,1Mi"},
  };
  for (const auto& c : cases) {
    // Whatever the value held before is replaced.
    BwTimetable tt({{2, 700, Rate(5)}});
    ASSERT_FALSE(tt.Set(c.in)) << c.in;
    // The list gives no expected slots for this case, so it is checked by hand: no weekday means
    // seven slots, and "09.30" packs to 9 * 100 + 30 = 930.
    if (c.in == "09.30,1M") {
      ASSERT_EQ(tt.Slots().size(), 7u);
      EXPECT_EQ(tt.Slots()[0].HHMM, 930);
      continue;
    }
    EXPECT_EQ(tt.Slots(), c.want) << c.in;
    EXPECT_EQ(tt.String(), c.str) << c.in;
    BwTimetable back;
    ASSERT_FALSE(back.Set(tt.String())) << tt.String();
    EXPECT_EQ(back, tt) << c.in;
  }
}

// The messages are compared whole, so rewording one in the parser means changing it here.
// "Mon-10:00" fails as a number because BwPair::Set cuts at the colon and reads "Mon-10" as the
// upload limit.
TEST(BwTimetable, SetErrorsKeepValue) {
  struct Case {
    std::string_view in, message;
  } cases[] = {
      {"Mon-25:00,1M", "invalid hour (must be between 00 and 23): \"25\""},
      {"Mon-10:60,1M", "invalid minute (must be between 00 and 59): \"60\""},
      {"Mon-1:00,1M", "invalid time specification (hh:mm): \"1:00\""},
      // Without a blank or comma the text is a single rate.
      {"Mon-10:00", "strconv.ParseFloat: parsing \"Mon-10\": invalid syntax"},
      {"Mon-08:00,1M Mon-10:00", "invalid time/bandwidth specification: \"Mon-10:00\""},
      {"Mon-10:00,1M,2M", "invalid time/bandwidth specification: \"Mon-10:00,1M,2M\""},
      {"Funday-10:00,1M", "invalid weekday: \"funday\""},
      {"Mon-10-00,1M", "invalid time specification: \"Mon-10-00\""},
      {"xx:00,1M", "invalid hour in time specification \"xx:00\": strconv.ParseInt: parsing \"xx\": invalid syntax"},
      {"10:zz,1M", "invalid minute in time specification: \"10:zz\": strconv.ParseInt: parsing \"zz\": invalid syntax"},
      {"Mon-10:00,1x", "bad suffix 'x'"},
      {"1x", "bad suffix 'x'"},
      {"1M:", "empty string"},
      // A later entry failing leaves none of the earlier ones behind.
      {"Mon-08:00,512k Tue-99:00,1M", "invalid hour (must be between 00 and 23): \"99\""},
  };
  for (const auto& c : cases) {
    BwTimetable tt({{2, 700, Rate(5)}});
    Error err = tt.Set(c.in);
    ASSERT_TRUE(err) << c.in;
    EXPECT_EQ(err.Message(), c.message) << c.in;
    // The old slot must still be there, which holds because Set assigns slots_ only after the last
    // entry has parsed.
    EXPECT_EQ(tt.Slots(), (std::vector<BwTimeSlot>{{2, 700, Rate(5)}})) << c.in;
  }
}

TEST(BwTimetable, LimitAt) {
  // 2024-01-07 is a Sunday.
  auto at = [](int day, int hour, int minute) { return time::Time::Date(2024, 1, 7 + day, hour, minute); };
  BwTimetable tt;
  ASSERT_FALSE(tt.Set("Mon-08:00,512k Fri-18:00,10M"));
  struct Case {
    time::Time t;
    int64_t want;
  } cases[] = {
      {at(1, 7, 59), 10 * M}, {at(0, 12, 0), 10 * M},  {at(1, 8, 0), 512 * K}, {at(3, 12, 0), 512 * K},
      {at(5, 17, 59), 512 * K}, {at(5, 18, 0), 10 * M}, {at(6, 23, 59), 10 * M},
  };
  // The first two times come before Monday 08:00, so they wrap round to Friday's 10M; the others
  // sit on or beside a slot's start.
  for (const auto& c : cases) EXPECT_EQ(tt.LimitAt(c.t).Bandwidth.Tx.Int64(), c.want) << c.t.String();

  // Equal start times: the later slot of the table wins.
  ASSERT_FALSE(tt.Set("10:00,1M Mon-10:00,2M"));
  // The daily entry gives seven slots and the Monday entry an eighth. At Monday 11:00 two slots
  // are 60 minutes old and the eighth wins.
  EXPECT_EQ(tt.LimitAt(at(1, 11, 0)).Bandwidth, Rate(2 * M));
  // On Tuesday the daily slot is 60 minutes old and Monday's 2M slot 1500, so the exception ends
  // after a day.
  EXPECT_EQ(tt.LimitAt(at(2, 11, 0)).Bandwidth, Rate(M));

  // One slot is in force all week.
  ASSERT_FALSE(tt.Set("Wed-12:00,1M"));
  // Sunday to Wednesday at midnight no slot has started and the fallback to the last slot answers;
  // from Thursday on the slot is found by the search.
  for (int day = 0; day < 7; ++day) EXPECT_EQ(tt.LimitAt(at(day, 0, 0)).Bandwidth, Rate(M)) << day;

  // The time is read in its own zone: Monday 07:30 UTC is 08:30 at +01:00.
  ASSERT_FALSE(tt.Set("Mon-08:00,512k Fri-18:00,10M"));
  EXPECT_EQ(tt.LimitAt(at(1, 7, 30).In(3600)).Bandwidth, Rate(512 * K));
  EXPECT_EQ(tt.LimitAt(at(1, 7, 30)).Bandwidth, Rate(10 * M));

  // With no slots the default slot comes back, whose limits are both -1.
  BwTimeSlot none = BwTimetable().LimitAt(at(1, 0, 0));
  EXPECT_EQ(none, (BwTimeSlot{0, 0, Rate(-1)}));
  EXPECT_FALSE(none.Bandwidth.IsSet());
  // One limit above 0 is enough, even with the other direction off.
  EXPECT_TRUE(Rate(-1, 1).IsSet());
}

TEST(BwTimetable, TypeAndJson) {
  BwTimetable tt;
  EXPECT_EQ(tt.Type(), "BwTimetable");
  EXPECT_EQ(tt.String(), "");
  ASSERT_FALSE(tt.UnmarshalJSON("\"Mon-08:00,512k Fri-18:00,10M\""));
  EXPECT_EQ(tt.MarshalJSON(), "\"Mon-08:00,512Ki Fri-18:00,10Mi\"");
  // A JSON number is refused while decoding, before Set runs, so the two slots read earlier
  // remain, as the last check shows.
  Error err = tt.UnmarshalJSON("1024");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "json: cannot unmarshal number into string");
  EXPECT_EQ(tt.Slots().size(), 2u);
}

// What a timetable prints, and its JSON form, read back as the same
// timetable: the empty one (the default of bwlimit) included.
TEST(BwTimetable, PrintedFormsReadBack) {
  // The small rates matter here: 512 bytes printed as a bare 512 would read back as 512 KiB, which
  // the "B" added in RateText prevents.
  const std::vector<BwTimetable> tables = {
      BwTimetable(),
      BwTimetable({{0, 0, Rate(1024)}}),
      BwTimetable({{1, 800, Rate(512)}, {5, 1800, Rate(10240)}}),
      BwTimetable({{0, 0, BwPair{SizeSuffix(1048576), SizeSuffix(-1)}}}),
  };
  for (const BwTimetable& tt : tables) {
    BwTimetable text({{2, 700, Rate(5)}}), json({{2, 700, Rate(5)}});
    ASSERT_FALSE(text.Set(tt.String())) << tt.String();
    EXPECT_EQ(text.String(), tt.String());
    EXPECT_EQ(text, tt) << tt.String();
    ASSERT_FALSE(json.UnmarshalJSON(tt.MarshalJSON())) << tt.MarshalJSON();
    EXPECT_EQ(json, tt) << tt.MarshalJSON();
  }
  BwTimetable blanks({{2, 700, Rate(5)}});
  // Blanks alone are not the empty text and not a lone rate either: the entry loop finds nothing
  // to parse and an empty list replaces the old slot.
  ASSERT_FALSE(blanks.Set("  "));
  EXPECT_EQ(blanks, BwTimetable());
}

}  // namespace
}  // namespace ferrow::fs
