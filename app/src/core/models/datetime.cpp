/*
 * Converts between microsecond time points and text: UTC text for storage, local text for display,
 * and ISO 8601 input back to a time point. Both writers split the time into fields and share
 * fieldsText. parseIso walks the text once with a Cursor and returns nullopt for malformed or
 * out-of-range input.
 */
#include "src/core/models/datetime.h"

#include <fmt/format.h>

#include <ctime>

#include "src/core/platform/platform.h"

namespace pellumar {

using namespace std::chrono;

DateTime now() { return time_point_cast<microseconds>(system_clock::now()); }

namespace {

// "<date><sep><hh>:<mm>:<ss>.<mmm>[<uuu>]" of broken-down fields.
std::string fieldsText(int year, unsigned month, unsigned day, long long secondsOfDay, long long micros,
                       char sep) {
  // 34200 seconds and 250007 microseconds give "09:30:00.250", and the next step adds "007". Whole
  // milliseconds keep three decimals.
  std::string s = fmt::format("{:04d}-{:02d}-{:02d}{}{:02d}:{:02d}:{:02d}.{:03d}", year, month, day, sep,
                              secondsOfDay / 3600, secondsOfDay / 60 % 60, secondsOfDay % 60, micros / 1000);
  if (micros % 1000 != 0) s += fmt::format("{:03d}", micros % 1000);
  return s;
}

}  // namespace

std::string toIsoUtc(DateTime t) {
  // floor, not a cast, keeps the rest of the day non-negative before 1970: one microsecond before
  // the epoch is 23:59:59.999999 of 1969-12-31.
  auto day = floor<days>(t);
  year_month_day ymd{day};
  auto inDay = t - day;
  long long secs = duration_cast<seconds>(inDay).count();
  long long micros = (inDay - seconds(secs)).count();
  return fieldsText(int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()), secs, micros, 'T') + "Z";
}

std::string toLocalText(DateTime t) {
  auto secs = floor<seconds>(t);
  long long micros = (t - secs).count();
  std::time_t tt = secs.time_since_epoch().count();
  std::tm tm{};
  platform::localTime(tt, tm);
  return fieldsText(tm.tm_year + 1900, unsigned(tm.tm_mon + 1), unsigned(tm.tm_mday),
                    tm.tm_hour * 3600LL + tm.tm_min * 60 + tm.tm_sec, micros, ' ');
}

namespace {

struct Cursor {
  std::string_view s;
  size_t i = 0;
  // Needs exactly n digits; on failure the position stays where it was.
  bool digits(int n, int& out) {
    if (i + n > s.size()) return false;
    out = 0;
    for (int k = 0; k < n; ++k) {
      char c = s[i + k];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    i += n;
    return true;
  }
  bool take(char c) {
    if (i < s.size() && s[i] == c) return ++i, true;
    return false;
  }
  bool atEnd() const { return i == s.size(); }
};

}  // namespace

std::optional<DateTime> parseIso(std::string_view text) {
  Cursor c{text};
  int y, mo, d, h, mi, sec = 0;
  bool negativeYear = c.take('-');
  if (!negativeYear) c.take('+');
  if (!c.digits(4, y) || !c.take('-') || !c.digits(2, mo) || !c.take('-') || !c.digits(2, d)) return std::nullopt;
  if (negativeYear) y = -y;
  if (!(c.take('T') || c.take('t') || c.take(' '))) return std::nullopt;
  if (!c.digits(2, h) || !c.take(':') || !c.digits(2, mi)) return std::nullopt;
  long long micros = 0;
  if (c.take(':')) {
    if (!c.digits(2, sec)) return std::nullopt;
    if (c.take('.') || c.take(',')) {
      int digit, n = 0;
      while (c.digits(1, digit)) {
        // Digits past the sixth are cut off, not rounded, and shorter fractions are filled up
        // below: ".25" becomes 250000.
        if (n < 6) micros = micros * 10 + digit;
        ++n;
      }
      if (n == 0) return std::nullopt;
      for (; n < 6; ++n) micros *= 10;
    }
  }
  year_month_day ymd{year{y}, month{unsigned(mo)}, day{unsigned(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  auto wall = sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec} + microseconds{micros};
  if (c.take('Z') || c.take('z')) {
    if (!c.atEnd()) return std::nullopt;
    return DateTime{wall};
  }
  if (c.atEnd()) {
    // No zone: a local time.
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = sec;
    // -1 lets mktime decide whether daylight saving time applies on that date.
    tm.tm_isdst = -1;
    std::time_t tt = std::mktime(&tm);
    return DateTime{sys_seconds{seconds{tt}} + microseconds{micros}};
  }
  bool minus = c.take('-');
  if (!minus && !c.take('+')) return std::nullopt;
  int oh, om = 0;
  if (!c.digits(2, oh)) return std::nullopt;
  if (!c.atEnd()) {
    // The colon is optional, so "+02", "+0200" and "+02:00" are equal.
    c.take(':');
    if (!c.digits(2, om)) return std::nullopt;
  }
  if (!c.atEnd() || oh > 23 || om > 59) return std::nullopt;
  auto offset = hours{oh} + minutes{om};
  // An offset east of UTC is ahead of it: 11:30+02:00 is 09:30 UTC.
  return DateTime{minus ? wall + offset : wall - offset};
}

}  // namespace pellumar
