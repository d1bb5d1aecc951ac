/*
 * Converts between instants, calendar fields and text. An instant is a count of seconds since 1970
 * plus a nanosecond part kept in 0..999999999, and the zone affects how it is shown, not which
 * instant it is. Field input passes through WallSeconds, which carries overflowing fields and
 * counts days; FieldsAt makes the reverse trip for display. Format and ParseTime both walk a
 * layout with NextChunk, which cuts off one element at a time, so the two directions share a
 * single definition of the layout language. Local times depend on platform::LocalZone, and
 * LocalWallToUnix settles wall readings that occur twice or not at all around an offset change.
 */
#include "base/time/time.h"
#include "base/platform/zone.h"

#include <ctime>
#include <algorithm>
#include <limits>
#include <span>
#include <string>

#include "base/errors/new.h"
#include "base/time/quote.h"

namespace ferrow::time {

namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kNanosPerSecond = 1000000000;

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12).
constexpr int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March, so a leap day falls at the very end of a year and the month
  // lengths before it follow one formula. January and February therefore belong to the previous
  // year.
  y -= m <= 2 ? 1 : 0;
  // Floor division: C++ truncates toward zero, so negative years are shifted by 399 first. Year -1
  // then gives era -1 and yoe 399, which keeps yoe in 0..399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // March is month 0 here. The term (153 * mp + 2) / 5 gives the days before month mp: 0 for
  // March, 31 for April, 61 for May.
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the number of days in 400 Gregorian years, and 719468 the distance from 0000-03-01
  // to 1970-01-01. For 1970-01-01 itself: era 4, yoe 369, doy 306, doe 135080, and 584388 + 135080
  // - 719468 = 0.
  return era * 146097 + doe - 719468;
}

struct Ymd {
  int64_t year;
  int month, day;
};

// Inverse of DaysFromCivil, using the same March-based years and 400-year eras; the two must be
// changed together.
constexpr Ymd CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes the leap days out of doe before dividing by 365. The last term matters for one day, the
  // leap day that ends an era: for doe 146096 it gives 145999 / 365 = 399, where leaving it out
  // would give 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Inverts the month formula above: doy 30 gives 152 / 153 = 0, still March, and doy 31 gives 157
  // / 153 = 1, April.
  const int64_t mp = (5 * doy + 2) / 153;
  const auto d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const auto m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February were counted with the previous March-based year, so the calendar year is
  // one higher for them.
  return {yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

static_assert(DaysFromCivil(1970, 1, 1) == 0);
// The start of year 1 must agree with kZeroSec in Remainder, from which Truncate and Round count.
static_assert(DaysFromCivil(1, 1, 1) * kSecondsPerDay == -62135596800);

constexpr bool IsLeap(int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// month must be 1..12, since it indexes the table unchecked. ParseTime rejects other months before
// calling this.
constexpr int DaysIn(int month, int64_t year) {
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// Carries lo into hi so that 0 <= lo < base.
void Norm(int64_t& hi, int64_t& lo, int64_t base) {
  // Division truncates toward zero, so a negative lo leaves a negative remainder that needs one
  // more step down. With base 60, lo = -1 gives q = 0, r = -1, and then q = -1, r = 59.
  int64_t q = lo / base;
  int64_t r = lo % base;
  if (r < 0) {
    --q;
    r += base;
  }
  hi += q;
  lo = r;
}

// Seconds since the epoch of a wall-clock reading taken as UTC, with every
// field normalised into range.
int64_t WallSeconds(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t min, int64_t sec,
                    int64_t& nsec) {
  // Months are carried first, zero-based, because DaysFromCivil needs a month in 1..12. Month 14
  // of 2023 becomes m = 13, then year 2024 with m = 1, which is February.
  int64_t m = month - 1;
  Norm(year, m, 12);
  // Carries run from the smallest unit upward, so that what spills out of one field is included
  // when the next is normalised. nsec is changed in place and is the caller's remaining nanosecond
  // part.
  Norm(sec, nsec, kNanosPerSecond);
  Norm(min, sec, 60);
  Norm(hour, min, 60);
  Norm(day, hour, 24);
  // The day is added to the first of the month instead of being checked against its length. Day 0
  // is thus the last day of the month before, and October 32 is November 1.
  const int64_t days = DaysFromCivil(year, m + 1, 1) + day - 1;
  return days * kSecondsPerDay + hour * 3600 + min * 60 + sec;
}

// The instant whose local wall clock reads wall (seconds as if UTC). Of the
// two readings in an overlap the earlier instant is taken; in a gap the
// offset from before the change is used, as a wall clock moved by hand
// would do.
int64_t LocalWallToUnix(int64_t wall) {
  // wall is not a true instant but differs from one by the zone offset, which is less than a day.
  // Looking a full day to either side therefore samples the offsets in force before and after a
  // nearby change.
  const int32_t before = LocalOffset(wall - kSecondsPerDay);
  const int32_t after = LocalOffset(wall + kSecondsPerDay);
  // The larger offset gives the earlier instant, so trying it first picks the first of two
  // readings. An offset counts only if it is really in force at the instant it leads to.
  for (int32_t off : {std::max(before, after), std::min(before, after)}) {
    if (LocalOffset(wall - off) == off) return wall - off;
  }
  // Reached in a gap. If the offset goes from 3600 to 7200 at 01:00 UTC, the local reading 02:30
  // does not exist; subtracting 3600 gives 01:30 UTC, which is shown as 03:30.
  return wall - before;
}

constexpr std::string_view kLongDayNames[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                              "Thursday", "Friday", "Saturday"};
constexpr std::string_view kShortDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::string_view kLongMonthNames[] = {"January", "February", "March",     "April",
                                                "May",     "June",     "July",      "August",
                                                "September", "October", "November", "December"};
constexpr std::string_view kShortMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// ---- Layout elements ----

enum class Std {
  // Marks that no element is left; both Format and ParseTime end their loops on it.
  kNone,
  kLongMonth,     // "January"
  kMonth,         // "Jan"
  kNumMonth,      // "1"
  kZeroMonth,     // "01"
  kLongWeekDay,   // "Monday"
  kWeekDay,       // "Mon"
  kDay,           // "2"
  kUnderDay,      // "_2"
  kZeroDay,       // "02"
  kZeroYearDay,   // "002"
  kHour,          // "15"
  kHour12,        // "3"
  kZeroHour12,    // "03"
  kMinute,        // "4"
  kZeroMinute,    // "04"
  kSecond,        // "5"
  kZeroSecond,    // "05"
  kLongYear,      // "2006"
  kYear,          // "06"
  kPM,            // "PM"
  kpm,            // "pm"
  kTZ,            // "MST"
  kISO8601TZ,     // "Z0700"
  kISO8601ShortTZ,  // "Z07"
  kISO8601ColonTZ,  // "Z07:00"
  kNumTZ,         // "-0700"
  kNumShortTZ,    // "-07"
  kNumColonTZ,    // "-07:00"
  kFracSecond0,   // ".000", ",000": exactly that many digits
  kFracSecond9,   // ".999", ",999": trailing zeros dropped
};

// One step through a layout. The views point into the layout passed to NextChunk and own nothing,
// so that text must outlive the chunk. Prefix, elem and suffix together make up the whole layout.
struct Chunk {
  std::string_view prefix;  // literal text before the element
  Std std = Std::kNone;
  std::string_view elem;    // the element as written in the layout
  std::string_view suffix;  // the rest of the layout
  int digits = 0;           // fraction digits
  char sep = '.';           // fraction separator
};

// Guards the short names in NextChunk: "Jan" or "Mon" followed by a lower-case letter is part of a
// longer word and stays literal text.
bool StartsLower(std::string_view s) { return !s.empty() && s[0] >= 'a' && s[0] <= 'z'; }
bool IsDigitAt(std::string_view s, std::size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// Finds the first layout element in layout.
Chunk NextChunk(std::string_view layout) {
  auto found = [&](std::size_t i, std::size_t len, Std std) {
    return Chunk{layout.substr(0, i), std, layout.substr(i, len), layout.substr(i + len)};
  };
  auto at = [&](std::size_t i, std::string_view word) { return layout.substr(i).starts_with(word); };
  // The leftmost match wins, and within a letter the longer spellings are tested before their own
  // beginnings, for example "2006" before "2". Reordering those tests would split the longer
  // elements.
  for (std::size_t i = 0; i < layout.size(); ++i) {
    switch (layout[i]) {
      case 'J':
        if (at(i, "January")) return found(i, 7, Std::kLongMonth);
        if (at(i, "Jan") && !StartsLower(layout.substr(i + 3))) return found(i, 3, Std::kMonth);
        break;
      case 'M':
        if (at(i, "Monday")) return found(i, 6, Std::kLongWeekDay);
        if (at(i, "Mon") && !StartsLower(layout.substr(i + 3))) return found(i, 3, Std::kWeekDay);
        if (at(i, "MST")) return found(i, 3, Std::kTZ);
        break;
      case '0':
        // Must come before the two-character forms. Otherwise the first '0' would be passed over
        // and "02" found one place later as a day of the month.
        if (at(i, "002")) return found(i, 3, Std::kZeroYearDay);
        if (i + 1 < layout.size() && layout[i + 1] >= '1' && layout[i + 1] <= '6') {
          // Indexed by the second digit, so the order must follow 01 to 06: "04" picks entry 3,
          // the minute.
          constexpr Std kZeroed[] = {Std::kZeroMonth, Std::kZeroDay,    Std::kZeroHour12,
                                     Std::kZeroMinute, Std::kZeroSecond, Std::kYear};
          return found(i, 2, kZeroed[layout[i + 1] - '1']);
        }
        break;
      case '1':
        if (at(i, "15")) return found(i, 2, Std::kHour);
        // A bare '1' to '5' in a layout is an element wherever it stands, so such digits cannot
        // serve as literal text.
        return found(i, 1, Std::kNumMonth);
      case '2':
        if (at(i, "2006")) return found(i, 4, Std::kLongYear);
        return found(i, 1, Std::kDay);
      case '_':
        if (at(i, "_2")) {
          // "_2006" is a literal underscore before the year.
          if (at(i, "_2006")) return Chunk{layout.substr(0, i + 1), Std::kLongYear, layout.substr(i + 1, 4),
                                           layout.substr(i + 5)};
          return found(i, 2, Std::kUnderDay);
        }
        break;
      case '3':
        return found(i, 1, Std::kHour12);
      case '4':
        return found(i, 1, Std::kMinute);
      case '5':
        return found(i, 1, Std::kSecond);
      case 'P':
        if (at(i, "PM")) return found(i, 2, Std::kPM);
        break;
      case 'p':
        if (at(i, "pm")) return found(i, 2, Std::kpm);
        break;
      case '-':
        // Longest form first: "-07" also begins the other two, and matching it early would leave
        // ":00" or "00" behind as literal text. A '-' before other text, as in "2006-01", stays
        // literal.
        if (at(i, "-07:00")) return found(i, 6, Std::kNumColonTZ);
        if (at(i, "-0700")) return found(i, 5, Std::kNumTZ);
        if (at(i, "-07")) return found(i, 3, Std::kNumShortTZ);
        break;
      case 'Z':
        if (at(i, "Z07:00")) return found(i, 6, Std::kISO8601ColonTZ);
        if (at(i, "Z0700")) return found(i, 5, Std::kISO8601TZ);
        if (at(i, "Z07")) return found(i, 3, Std::kISO8601ShortTZ);
        break;
      case '.':
      case ',':
        if (i + 1 < layout.size() && (layout[i + 1] == '0' || layout[i + 1] == '9')) {
          const char ch = layout[i + 1];
          std::size_t j = i + 1;
          while (j < layout.size() && layout[j] == ch) ++j;
          // A run of zeros or nines followed by another digit is a number, not a fraction.
          if (!IsDigitAt(layout, j)) {
            Chunk c = found(i, j - i, ch == '0' ? Std::kFracSecond0 : Std::kFracSecond9);
            // j - i counts the separator too: ".000" spans four characters and gives three digits.
            c.digits = static_cast<int>(j - i - 1);
            c.sep = layout[i];
            return c;
          }
        }
        break;
      default:
        break;
    }
  }
  // With no element left, the remaining text becomes the prefix, so callers still copy or match
  // it.
  return Chunk{layout, Std::kNone, {}, {}};
}

// ---- Formatting ----

// Appends v in decimal, zero-padded to width, with a leading '-' when negative.
void AppendInt(std::string& b, int64_t v, int width) {
  // Negating in unsigned arithmetic keeps the smallest int64_t valid, as its magnitude does not
  // fit the signed type.
  uint64_t u = static_cast<uint64_t>(v);
  if (v < 0) {
    b += '-';
    u = 0 - u;
  }
  char buf[24];
  char* const end = buf + sizeof buf;
  char* w = end;
  // Runs at least once, so zero is written as "0". Digits are produced from the right into the end
  // of buf, which has room for the twenty digits a uint64_t can need.
  do {
    *--w = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  // width counts digits without the sign: -5 at width 4 becomes "-0005".
  for (auto n = end - w; n < width; ++n) b += '0';
  b.append(w, end);
}

// Appends the fraction of a second: digits of it (at most nine), after sep;
// with trim the trailing zeros go, and all of it when nothing is left.
void AppendFraction(std::string& b, int32_t nsec, int digits, char sep, bool trim) {
  char buf[9];
  uint32_t u = static_cast<uint32_t>(nsec);
  // Fills all nine places, including leading zeros, so 5000000 ns becomes "005000000" and the
  // first three digits read 005.
  for (int i = 8; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + u % 10);
    u /= 10;
  }
  // Digits beyond the requested count are cut, not rounded: 1999999 ns with three digits gives
  // ".001".
  int n = digits > 9 ? 9 : digits;
  if (trim) {
    while (n > 0 && buf[n - 1] == '0') --n;
    // Returns before the separator is written, so a whole second leaves no dangling point.
    if (n == 0) return;
  }
  b += sep;
  b.append(buf, static_cast<std::size_t>(n));
}

// Appends a zone offset as ±hh, ±hhmm or ±hh:mm.
void AppendOffset(std::string& b, int32_t offset, bool colon, bool minutes) {
  // Seconds of the offset are dropped. An offset of -19800 gives zone = -330, written as -0530 or
  // -05:30; the sign is removed first so that the remainder below is not negative.
  int32_t zone = offset / 60;  // minutes
  if (zone < 0) {
    b += '-';
    zone = -zone;
  } else {
    b += '+';
  }
  AppendInt(b, zone / 60, 2);
  if (!minutes) return;
  if (colon) b += ':';
  AppendInt(b, zone % 60, 2);
}

// ---- Parsing ----

// Go-style parse errors: the element that failed, or a message of its own.
Error ParseError(std::string_view layout, std::string_view value, std::string_view layout_elem,
                 std::string_view value_elem, std::string_view message) {
  // An empty message selects the standard wording, which names the failing text and element. A
  // given message is appended straight after the quoted value, so it has to bring its own ": ".
  if (message.empty()) {
    return errors::New("parsing time %s as %s: cannot parse %s as %s", detail::Quote(value), detail::Quote(layout),
                       detail::Quote(value_elem), detail::Quote(layout_elem));
  }
  return errors::New("parsing time %s%s", detail::Quote(value), message);
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Reads one or two digits; fixed asks for exactly two.
bool GetNum(std::string_view& s, bool fixed, int& out) {
  // s is advanced on success alone, so a failed read leaves the text where it was. Without fixed,
  // two digits are taken whenever two are there: "12" is read as 12, not 1.
  if (!IsDigitAt(s, 0)) return false;
  if (!IsDigitAt(s, 1)) {
    if (fixed) return false;
    out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

// Reads one to three digits; fixed asks for exactly three.
bool GetNum3(std::string_view& s, bool fixed, int& out) {
  int n = 0;
  std::size_t i = 0;
  for (; i < 3 && IsDigitAt(s, i); ++i) n = n * 10 + (s[i] - '0');
  // i is the number of digits found, so this rejects empty input and, with fixed, a short run.
  if (i == 0 || (fixed && i != 3)) return false;
  out = n;
  s.remove_prefix(i);
  return true;
}

// Reads a whole string of 1..9 digits (used on fixed-width slices).
bool Atoi(std::string_view s, int& out) {
  // Nine digits is the most that fits an int whatever the digits are. Signs and spaces are
  // rejected by the loop, so the result is not negative.
  if (s.empty() || s.size() > 9) return false;
  int n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  out = n;
  return true;
}

// Matches one of names at the start of s, ignoring ASCII case; gives its index.
bool Lookup(std::span<const std::string_view> names, std::string_view& s, int& index) {
  // Done by hand so that matching does not depend on the process locale.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string_view n = names[i];
    // Guards the character loop below, which reads n.size() characters of s without further
    // checks.
    if (s.size() < n.size()) continue;
    bool eq = true;
    for (std::size_t k = 0; k < n.size() && eq; ++k) eq = lower(s[k]) == lower(n[k]);
    if (eq) {
      s.remove_prefix(n.size());
      index = static_cast<int>(i);
      return true;
    }
  }
  return false;
}

// Length of a signed hour offset such as "+5" or "-10" at the start of s; 0 if none.
std::size_t SignedOffsetLen(std::string_view s) {
  if (s.empty() || (s[0] != '+' && s[0] != '-')) return 0;
  std::size_t i = 1;
  int x = 0;
  while (i < s.size() && i < 4 && IsDigitAt(s, i)) x = x * 10 + (s[i++] - '0');
  // Up to three digits are read although two are enough, so that "+100" is refused as a whole
  // rather than taken as "+10" with a stray 0. More digits, no digits or a value above 23 also
  // give 0.
  if (i == 1 || IsDigitAt(s, i) || x > 23) return 0;
  return i;
}

// Length of something that looks like a zone abbreviation at the start of s;
// 0 if none.
std::size_t ZoneNameLen(std::string_view s) {
  if (s.size() < 3) return 0;
  // These two contain a lower-case letter, so the count of capitals below would miss them.
  if (s.starts_with("ChST") || s.starts_with("MeST")) return 4;
  // "GMT+3" has length 5. When no valid offset follows, the length is 3 and the rest stays in the
  // text for the layout to match.
  if (s.starts_with("GMT")) return 3 + SignedOffsetLen(s.substr(3));
  // Some zones have a signed number in place of letters, such as "+03".
  if (s[0] == '+' || s[0] == '-') return SignedOffsetLen(s);
  // Counting to six, one more than the longest accepted name, tells a five-letter abbreviation
  // from the start of a longer word. Four and five letters must end in T, with WITA as the
  // exception.
  std::size_t upper = 0;
  while (upper < 6 && upper < s.size() && s[upper] >= 'A' && s[upper] <= 'Z') ++upper;
  switch (upper) {
    case 3:
      return 3;
    case 4:
      return s[3] == 'T' || s.starts_with("WITA") ? 4 : 0;
    case 5:
      return s[4] == 'T' ? 5 : 0;
    default:
      return 0;
  }
}

// Reads a fraction of a second: a separator and digits (only the first
// nine count).
bool ParseNanos(std::string_view s, std::size_t n, int& nsec) {
  if (s.empty() || (s[0] != '.' && s[0] != ',')) return false;
  if (n > 10) n = 10;
  int v = 0;
  if (!Atoi(s.substr(1, n - 1), v)) return false;
  // Scales to nanoseconds: ".5" has n = 2 and v = 5, and eight multiplications give 500000000.
  for (std::size_t i = n; i < 10; ++i) v *= 10;
  nsec = v;
  return true;
}

// Reads value_in element by element as the layout directs, then combines the fields into a Time.
// local_default decides the zone only when the text gives none. The original views are kept for
// error messages while layout and value shrink.
Result<Time> ParseTime(std::string_view layout_in, std::string_view value_in, bool local_default) {
  std::string_view layout = layout_in;
  std::string_view value = value_in;
  bool am = false, pm = false, utc = false;
  // -1 means the text did not give the field. This is needed later to default month and day, and
  // to compare them with a day of the year.
  int year = 0, month = -1, day = -1, yday = -1, hour = 0, min = 0, sec = 0, nsec = 0;
  int32_t zone_offset = 0;
  bool have_offset = false;
  std::string_view zone_name;

  for (;;) {
    const Chunk c = NextChunk(layout);
    // Literal text, where a space matches any run of white space.
    std::string_view prefix = c.prefix;
    while (!prefix.empty()) {
      if (prefix[0] == ' ') {
        // An exhausted value is accepted here, so spaces at the end of a layout may match nothing.
        if (!value.empty() && value[0] != ' ') return Unexpected(ParseError(layout_in, value_in, prefix, value, ""));
        while (!prefix.empty() && IsSpace(prefix[0])) prefix.remove_prefix(1);
        while (!value.empty() && IsSpace(value[0])) value.remove_prefix(1);
        continue;
      }
      if (value.empty() || value[0] != prefix[0]) return Unexpected(ParseError(layout_in, value_in, prefix, value, ""));
      prefix.remove_prefix(1);
      value.remove_prefix(1);
    }
    // The end of the layout must also be the end of the text.
    if (c.std == Std::kNone) {
      if (!value.empty()) {
        return Unexpected(ParseError(layout_in, value_in, "", value, ": extra text: " + detail::Quote(value)));
      }
      break;
    }
    layout = c.suffix;
    // Several cases below consume text before they know whether it is valid; hold keeps the start
    // of the field for the error message.
    const std::string_view hold = value;
    std::string_view range;  // the field out of range, if any
    bool ok = true;
    int idx = 0;
    switch (c.std) {
      case Std::kYear:
        ok = value.size() >= 2 && Atoi(value.substr(0, 2), year);
        if (ok) {
          value.remove_prefix(2);
          // Two-digit years pivot at 69: "69" is 1969 and "68" is 2068.
          year += year >= 69 ? 1900 : 2000;
        }
        break;
      case Std::kLongYear:
        ok = value.size() >= 4 && Atoi(value.substr(0, 4), year);
        if (ok) value.remove_prefix(4);
        break;
      case Std::kMonth:
        ok = Lookup(kShortMonthNames, value, idx);
        month = idx + 1;
        break;
      case Std::kLongMonth:
        ok = Lookup(kLongMonthNames, value, idx);
        month = idx + 1;
        break;
      case Std::kNumMonth:
      case Std::kZeroMonth:
        ok = GetNum(value, c.std == Std::kZeroMonth, month);
        if (ok && (month <= 0 || month > 12)) range = "month";
        break;
      case Std::kWeekDay:
        // The name must be a valid weekday, but idx is not used further, so it is not compared
        // with the date.
        ok = Lookup(kShortDayNames, value, idx);
        break;
      case Std::kLongWeekDay:
        ok = Lookup(kLongDayNames, value, idx);
        break;
      case Std::kDay:
      case Std::kUnderDay:
      case Std::kZeroDay:
        // Accepts the padding that Format writes for days below 10. Only one space is skipped
        // here.
        if (c.std == Std::kUnderDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
        ok = GetNum(value, c.std == Std::kZeroDay, day);
        // Checked against the month once everything is read.
        break;
      case Std::kZeroYearDay:
        ok = GetNum3(value, true, yday);
        break;
      case Std::kHour:
        ok = GetNum(value, false, hour);
        if (ok && hour >= 24) range = "hour";
        break;
      case Std::kHour12:
      case Std::kZeroHour12:
        ok = GetNum(value, c.std == Std::kZeroHour12, hour);
        if (ok && hour > 12) range = "hour";
        break;
      case Std::kMinute:
      case Std::kZeroMinute:
        ok = GetNum(value, c.std == Std::kZeroMinute, min);
        if (ok && min >= 60) range = "minute";
        break;
      case Std::kSecond:
      case Std::kZeroSecond: {
        ok = GetNum(value, c.std == Std::kZeroSecond, sec);
        if (!ok) break;
        if (sec >= 60) {
          range = "second";
          break;
        }
        // A fraction in the text that the layout does not name is read too.
        if (value.size() >= 2 && (value[0] == '.' || value[0] == ',') && IsDigitAt(value, 1)) {
          // layout already starts after the seconds, so this looks at the next element. If that is
          // a fraction it is left for its own case; otherwise "12.345" read with "05" gives 12
          // seconds and 345000000 ns here.
          const Std next = NextChunk(layout).std;
          if (next == Std::kFracSecond0 || next == Std::kFracSecond9) break;
          std::size_t n = 2;
          while (IsDigitAt(value, n)) ++n;
          ok = ParseNanos(value, n, nsec);
          value.remove_prefix(n);
        }
        break;
      }
      case Std::kPM:
      case Std::kpm: {
        // Case follows the layout: "PM" accepts PM or AM, and "pm" accepts pm or am. The flags are
        // applied after the loop, since the marker may come before the hour.
        const bool upper = c.std == Std::kPM;
        ok = value.size() >= 2;
        if (!ok) break;
        const std::string_view p = value.substr(0, 2);
        value.remove_prefix(2);
        if (p == (upper ? "PM" : "pm")) {
          pm = true;
        } else if (p == (upper ? "AM" : "am")) {
          am = true;
        } else {
          ok = false;
        }
        break;
      }
      case Std::kISO8601TZ:
      case Std::kISO8601ShortTZ:
      case Std::kISO8601ColonTZ:
      case Std::kNumTZ:
      case Std::kNumShortTZ:
      case Std::kNumColonTZ: {
        const bool iso = c.std == Std::kISO8601TZ || c.std == Std::kISO8601ShortTZ || c.std == Std::kISO8601ColonTZ;
        // A literal Z stands for UTC only in the Z forms; the purely numeric forms go on to demand
        // a sign and digits.
        if (iso && !value.empty() && value[0] == 'Z') {
          value.remove_prefix(1);
          utc = true;
          break;
        }
        // mm starts as "00" so that the hour-only forms can share the conversion below.
        std::string_view hh, mm = "00";
        const char sign = value.empty() ? '\0' : value[0];
        if (c.std == Std::kISO8601ColonTZ || c.std == Std::kNumColonTZ) {
          ok = value.size() >= 6 && value[3] == ':';
          if (ok) {
            hh = value.substr(1, 2);
            mm = value.substr(4, 2);
            value.remove_prefix(6);
          }
        } else if (c.std == Std::kISO8601ShortTZ || c.std == Std::kNumShortTZ) {
          ok = value.size() >= 3;
          if (ok) {
            hh = value.substr(1, 2);
            value.remove_prefix(3);
          }
        } else {
          ok = value.size() >= 5;
          if (ok) {
            hh = value.substr(1, 2);
            mm = value.substr(3, 2);
            value.remove_prefix(5);
          }
        }
        if (!ok) break;
        int h = 0, m = 0;
        ok = hh.size() == 2 && mm.size() == 2 && GetNum(hh, true, h) && GetNum(mm, true, m) &&
             (sign == '+' || sign == '-');
        if (!ok) break;
        // Offsets of 24 hours or 60 minutes are written in the wild; accept them.
        if (h > 24) range = "time zone offset hour";
        if (m > 60) range = "time zone offset minute";
        // In seconds, positive east of UTC: "+05:30" gives (5 * 60 + 30) * 60 = 19800.
        zone_offset = (h * 60 + m) * 60;
        if (sign == '-') zone_offset = -zone_offset;
        have_offset = true;
        break;
      }
      case Std::kTZ: {
        if (value.starts_with("UTC")) {
          value.remove_prefix(3);
          utc = true;
          break;
        }
        const std::size_t n = ZoneNameLen(value);
        ok = n > 0;
        if (ok) {
          zone_name = value.substr(0, n);
          value.remove_prefix(n);
        }
        break;
      }
      case Std::kFracSecond0: {
        // One more than the digit count, for the separator.
        const auto n = static_cast<std::size_t>(1 + c.digits);
        ok = value.size() >= n && ParseNanos(value, n, nsec);
        if (ok) value.remove_prefix(n);
        break;
      }
      case Std::kFracSecond9: {
        // With the nines form the fraction is optional: nothing is consumed and nsec keeps its
        // value.
        if (value.size() < 2 || (value[0] != '.' && value[0] != ',') || !IsDigitAt(value, 1)) break;  // omitted
        // Any number of digits, as after a plain seconds element.
        std::size_t n = 1;
        while (IsDigitAt(value, n)) ++n;
        ok = ParseNanos(value, n, nsec);
        value.remove_prefix(n);
        break;
      }
      case Std::kNone:
        break;
    }
    // Tested before ok because an out-of-range field was read successfully and deserves the more
    // exact message.
    if (!range.empty()) {
      return Unexpected(ParseError(layout_in, value_in, c.elem, value, ": " + std::string(range) + " out of range"));
    }
    if (!ok) return Unexpected(ParseError(layout_in, value_in, c.elem, hold, ""));
  }

  // 12 PM stays 12 and 12 AM becomes 0. An hour already above 12, read with "15", is left alone by
  // a PM marker.
  if (pm && hour < 12) {
    hour += 12;
  } else if (am && hour == 12) {
    hour = 0;
  }

  if (yday >= 0) {
    int m = 0, d = 0;
    if (IsLeap(year)) {
      // Day 60 of a leap year is February 29, which the 365-day table lacks, so it is set
      // directly. Later days move back by one to fit that table.
      if (yday == 31 + 29) {
        m = 2;
        d = 29;
      } else if (yday > 31 + 29) {
        --yday;
      }
    }
    if (yday < 1 || yday > 365) return Unexpected(ParseError(layout_in, value_in, "", value, ": day-of-year out of range"));
    if (m == 0) {
      m = 1;
      // 2001 serves as a common year. Day 61 of 2024 was reduced to 60 above; January and February
      // take 59, leaving March 1.
      int before = 0;
      while (before + DaysIn(m, 2001) < yday) before += DaysIn(m++, 2001);
      d = yday - before;
    }
    // When the text gives both a day of the year and a month or day, they must agree.
    if (month >= 0 && month != m) {
      return Unexpected(ParseError(layout_in, value_in, "", value, ": day-of-year does not match month"));
    }
    month = m;
    if (day >= 0 && day != d) {
      return Unexpected(ParseError(layout_in, value_in, "", value, ": day-of-year does not match day"));
    }
    day = d;
  } else {
    if (month < 0) month = 1;
    if (day < 0) day = 1;
  }
  // Checked here because the month and year may follow the day in the layout. A missing year is 0,
  // which counts as a leap year, so "Feb 29" without a year passes.
  if (day < 1 || day > DaysIn(month, year)) return Unexpected(ParseError(layout_in, value_in, "", value, ": day out of range"));

  // UTC takes precedence over an offset or zone name read by another element.
  if (utc) return Time::Date(year, month, day, hour, min, sec, nsec);
  if (have_offset || !zone_name.empty()) {
    Time t = Time::Date(year, month, day, hour, min, sec, nsec);
    if (have_offset) {
      // t was built as if the reading were UTC, so the offset is subtracted: 12:00 at +02:00 is
      // the instant 10:00 UTC.
      t = t.Add(Duration(-int64_t{zone_offset} * kNanosPerSecond));
      // The local zone, when it had that offset then.
      Time local = t.Local();
      if (local.Offset() == zone_offset) return local;
      return t.In(zone_offset);
    }
    // A zone named by abbreviation: the local zone when it carries that name
    // then, or in the winter or summer of that year; otherwise only "GMT+h"
    // tells the offset.
    for (int64_t probe : {t.UnixSeconds() - LocalOffset(t.UnixSeconds()), Time::Date(year, 1, 15).UnixSeconds(),
                          Time::Date(year, 7, 15).UnixSeconds()}) {
      int32_t off = 0;
      std::string name;
      if (platform::LocalZone(probe, off, name) && !name.empty() && zone_name == name) {
        return t.Add(Duration(-int64_t{off} * kNanosPerSecond)).Local();
      }
    }
    if (zone_name.size() > 3 && zone_name.starts_with("GMT")) {
      int h = 0;
      // ZoneNameLen has already checked the sign at position 3 and the one to three digits after
      // it, so the result of Atoi needs no test.
      Atoi(zone_name.substr(4), h);
      const int32_t off = (zone_name[3] == '-' ? -h : h) * 3600;
      return t.Add(Duration(-int64_t{off} * kNanosPerSecond)).In(off);
    }
    // An unmatched abbreviation gives no offset to apply, so the reading is returned as taken for
    // UTC.
    return t;
  }
  if (local_default) return Time::LocalDate(year, month, day, hour, min, sec, nsec);
  return Time::Date(year, month, day, hour, min, sec, nsec);
}

}  // namespace

int32_t LocalOffset(int64_t unix_seconds) {
  int32_t off = 0;
  std::string name;
  // A failed lookup counts as offset 0.
  if (!platform::LocalZone(unix_seconds, off, name)) return 0;
  return off;
}

// Establishes the rule that nsec_ lies in 0..999999999, also before 1970: sec 0 with nsec -1 is
// stored as -1 and 999999999. Add, Sub and AppendFraction rely on it.
Time Time::unixNormalised(int64_t sec, int64_t nsec) {
  Norm(sec, nsec, kNanosPerSecond);
  Time t;
  t.sec_ = sec;
  t.nsec_ = static_cast<int32_t>(nsec);
  return t;
}

Time Time::UnixMilli(int64_t ms) {
  int64_t sec = 0;
  // Splitting first keeps the multiplication below one second's worth of nanoseconds. For ms = -1
  // this gives sec = -1 and ms = 999.
  Norm(sec, ms, 1000);
  return Unix(sec, ms * 1000000);
}

Time Time::UnixNano(int64_t ns) {
  int64_t sec = 0;
  Norm(sec, ns, kNanosPerSecond);
  return Unix(sec, ns);
}

// Fields outside their usual range are carried rather than rejected; ParseTime does its own range
// checks before coming here.
Time Time::Date(int year, int month, int day, int hour, int min, int sec, int nsec) {
  int64_t ns = nsec;
  const int64_t s = WallSeconds(year, month, day, hour, min, sec, ns);
  return Unix(s, ns);
}

Time Time::LocalDate(int year, int month, int day, int hour, int min, int sec, int nsec) {
  int64_t ns = nsec;
  const int64_t wall = WallSeconds(year, month, day, hour, min, sec, ns);
  // Zone offsets are whole seconds, so the nanoseconds bypass the search and are put back
  // afterwards.
  return Unix(LocalWallToUnix(wall), ns).Local();
}

namespace {
// Clamps a 128-bit count to int64.
int64_t Saturate(__int128 v) {
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}
}  // namespace

// The stored fraction is not negative, so dividing it rounds toward the past: -1 s plus 999000000
// ns gives -1000 + 999 = -1. The 128-bit product cannot overflow, and Saturate clamps the result.
int64_t Time::UnixMilli() const { return Saturate(__int128{sec_} * 1000 + nsec_ / 1000000); }

// An int64_t of nanoseconds reaches roughly 292 years either side of 1970; instants beyond that
// return the limit.
int64_t Time::UnixNano() const { return Saturate(__int128{sec_} * kNanosPerSecond + nsec_); }

Time Time::UTC() const { return In(0); }

// The zone's offset is looked up only when a local time is shown: making
// one (every file status, every clock reading) takes no time-zone lock.
int32_t Time::Offset() const { return local_ ? LocalOffset(sec_) : offset_; }

// The remainder of d lies strictly within one second of zero and nsec_ is in 0..999999999, so a
// single carry either way is enough.
Time Time::Add(Duration d) const {
  int64_t dsec = d.Nanoseconds() / kNanosPerSecond;
  int64_t nsec = nsec_ + d.Nanoseconds() % kNanosPerSecond;
  if (nsec >= kNanosPerSecond) {
    ++dsec;
    nsec -= kNanosPerSecond;
  } else if (nsec < 0) {
    --dsec;
    nsec += kNanosPerSecond;
  }
  // Copying keeps the zone setting; only the instant changes.
  Time t = *this;
  // Overflow clamps the seconds to the limit in the direction of the move, instead of wrapping to
  // the other end of the range.
  if (__builtin_add_overflow(sec_, dsec, &t.sec_)) {
    t.sec_ = dsec > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  t.nsec_ = static_cast<int32_t>(nsec);
  return t;
}

// Compares instants, so the zones of the two times do not matter. Differences too large for a
// Duration are clamped.
Duration Time::Sub(const Time& earlier) const {
  return Duration(Saturate((__int128{sec_} - earlier.sec_) * kNanosPerSecond + (nsec_ - earlier.nsec_)));
}

// Works on the wall clock in the time's own zone, so the hour is kept where possible when a local
// offset changes in between. Months are not shortened: January 31, 2023 plus one month is February
// 31, which carries to March 3.
Time Time::AddDate(int years, int months, int days) const {
  const Civil c = Fields();
  int64_t ns = c.nanosecond;
  const int64_t wall = WallSeconds(int64_t{c.year} + years, int64_t{c.month} + months, int64_t{c.day} + days,
                                   c.hour, c.minute, c.second, ns);
  // The local offset may differ on the new date, so it is searched again; a fixed offset can
  // simply be subtracted.
  if (local_) return Unix(LocalWallToUnix(wall), ns).Local();
  return Unix(wall - offset_, ns).In(offset_);
}

namespace {
// Nanoseconds of t past the last multiple of d counted from the zero time.
int64_t Remainder(int64_t sec, int32_t nsec, int64_t d) {
  constexpr int64_t kZeroSec = -62135596800;
  const __int128 since_zero = (__int128{sec} - kZeroSec) * kNanosPerSecond + nsec;
  __int128 r = since_zero % d;
  // For times before year 1 the remainder comes out negative; adding d makes it the distance from
  // the earlier multiple.
  if (r < 0) r += d;
  return static_cast<int64_t>(r);
}
}  // namespace

// Multiples are counted on the UTC timeline from the start of year 1, not on the local clock: 24
// hours cuts to midnight UTC whatever the zone.
Time Time::Truncate(Duration d) const {
  if (d.Nanoseconds() <= 0) return *this;
  return Add(-Duration(Remainder(sec_, nsec_, d.Nanoseconds())));
}

// With d = 1 s, 1.5 s has r = 0.5 s; twice that is not below d, so the result is 2 s. The doubling
// is unsigned because 2 * r can exceed int64_t.
Time Time::Round(Duration d) const {
  if (d.Nanoseconds() <= 0) return *this;
  const int64_t r = Remainder(sec_, nsec_, d.Nanoseconds());
  // Halfway rounds up; r < d, so neither step overflows.
  if (static_cast<uint64_t>(r) * 2 < static_cast<uint64_t>(d.Nanoseconds())) return Add(-Duration(r));
  return Add(Duration(d.Nanoseconds() - r));
}

Time::Civil Time::Fields() const { return FieldsAt(Offset()); }

// Takes the offset as an argument so that Format can look it up once and use the same value for
// the fields and the printed zone.
Time::Civil Time::FieldsAt(int32_t offset) const {
  // Split before adding the offset, so that no instant overflows.
  int64_t days = sec_ / kSecondsPerDay;
  int64_t secs = sec_ % kSecondsPerDay + offset;
  // secs may be negative before 1970 or pushed past either end of the day by the offset; the
  // excess moves into days.
  Norm(days, secs, kSecondsPerDay);
  const Ymd ymd = CivilFromDays(days);
  Civil c{};
  c.year = static_cast<int>(ymd.year);
  c.month = ymd.month;
  c.day = ymd.day;
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  c.nanosecond = nsec_;
  // The second % 7 repairs negative remainders: day -5 gives -1, then 6, a Saturday.
  c.weekday = static_cast<int>(((days + 4) % 7 + 7) % 7);  // 1970-01-01 was a Thursday
  c.yearday = static_cast<int>(days - DaysFromCivil(ymd.year, 1, 1) + 1);
  return c;
}

// A fixed offset other than 0 has no name and returns an empty string, as does a failed local
// lookup. Format then writes the number instead.
std::string Time::ZoneName() const {
  if (local_) {
    int32_t off = 0;
    std::string name;
    if (platform::LocalZone(sec_, off, name)) return name;
    return "";
  }
  return offset_ == 0 ? "UTC" : "";
}

// Copies the literal text and replaces elements until the layout is used up. Text without elements
// comes back unchanged.
std::string Time::Format(std::string_view layout) const {
  const int32_t offset = Offset();
  const Civil c = FieldsAt(offset);
  std::string b;
  b.reserve(layout.size() + 10);
  while (!layout.empty()) {
    const Chunk ch = NextChunk(layout);
    b += ch.prefix;
    if (ch.std == Std::kNone) break;
    layout = ch.suffix;
    switch (ch.std) {
      case Std::kYear:
        // The sign is dropped before taking two digits, so a negative year does not yield a
        // negative remainder.
        AppendInt(b, (c.year < 0 ? -c.year : c.year) % 100, 2);
        break;
      case Std::kLongYear:
        // Pads to four digits, so year 5 is "0005"; larger years use as many digits as they need.
        AppendInt(b, c.year, 4);
        break;
      case Std::kMonth:
        b += kShortMonthNames[c.month - 1];
        break;
      case Std::kLongMonth:
        b += kLongMonthNames[c.month - 1];
        break;
      case Std::kNumMonth:
        AppendInt(b, c.month, 0);
        break;
      case Std::kZeroMonth:
        AppendInt(b, c.month, 2);
        break;
      case Std::kWeekDay:
        b += kShortDayNames[c.weekday];
        break;
      case Std::kLongWeekDay:
        b += kLongDayNames[c.weekday];
        break;
      case Std::kDay:
        AppendInt(b, c.day, 0);
        break;
      case Std::kUnderDay:
        if (c.day < 10) b += ' ';
        AppendInt(b, c.day, 0);
        break;
      case Std::kZeroDay:
        AppendInt(b, c.day, 2);
        break;
      case Std::kZeroYearDay:
        AppendInt(b, c.yearday, 3);
        break;
      case Std::kHour:
        AppendInt(b, c.hour, 2);
        break;
      case Std::kHour12:
      case Std::kZeroHour12: {
        // Hours 0 and 12 both show as 12, and 13 shows as 1.
        const int h = c.hour % 12 == 0 ? 12 : c.hour % 12;
        AppendInt(b, h, ch.std == Std::kZeroHour12 ? 2 : 0);
        break;
      }
      case Std::kMinute:
        AppendInt(b, c.minute, 0);
        break;
      case Std::kZeroMinute:
        AppendInt(b, c.minute, 2);
        break;
      case Std::kSecond:
        AppendInt(b, c.second, 0);
        break;
      case Std::kZeroSecond:
        AppendInt(b, c.second, 2);
        break;
      case Std::kPM:
        b += c.hour >= 12 ? "PM" : "AM";
        break;
      case Std::kpm:
        b += c.hour >= 12 ? "pm" : "am";
        break;
      case Std::kISO8601TZ:
      case Std::kISO8601ShortTZ:
      case Std::kISO8601ColonTZ:
        // The Z forms write a bare Z at offset 0, where the numeric forms write +00 with or
        // without minutes.
        if (offset == 0) {
          b += 'Z';
          break;
        }
        AppendOffset(b, offset, ch.std == Std::kISO8601ColonTZ, ch.std != Std::kISO8601ShortTZ);
        break;
      case Std::kNumTZ:
      case Std::kNumShortTZ:
      case Std::kNumColonTZ:
        AppendOffset(b, offset, ch.std == Std::kNumColonTZ, ch.std != Std::kNumShortTZ);
        break;
      case Std::kTZ: {
        const std::string name = ZoneName();
        if (!name.empty()) {
          b += name;
        } else {
          AppendOffset(b, offset, false, true);
        }
        break;
      }
      case Std::kFracSecond0:
      case Std::kFracSecond9:
        // Both kinds share the digit count from the layout; the nines form also drops trailing
        // zeros, and with them the separator when nothing remains.
        AppendFraction(b, nsec_, ch.digits, ch.sep, ch.std == Std::kFracSecond9);
        break;
      case Std::kNone:
        break;
    }
  }
  return b;
}

std::string Time::RFC3339Nano() const { return Format(kRFC3339Nano); }

// The nines drop out for whole seconds, so the length of this text varies. An unnamed zone shows
// its offset twice, since MST falls back to the number.
std::string Time::String() const { return Format("2006-01-02 15:04:05.999999999 -0700 MST"); }

// Differs from ParseInLocal only for text that names no zone: here such a reading is taken as UTC,
// there as local time.
Result<Time> Parse(std::string_view layout, std::string_view text) { return ParseTime(layout, text, false); }

Result<Time> ParseInLocal(std::string_view layout, std::string_view text) { return ParseTime(layout, text, true); }

}  // namespace ferrow::time
