// A point in time with a zone offset, as the engine's options, log lines and
// backends read and write it.
//
// Time keeps seconds since the Unix epoch, nanoseconds and the offset of the
// zone it is shown in. The zero Time is 0001-01-01 00:00:00 UTC, as in the
// wire formats the engine speaks; IsZero tests for it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors/errors.h"
#include "base/time/duration.h"

namespace ferrow::time {

class Time {
 public:
  // The zero time.
  constexpr Time() = default;

  // The time at sec seconds and nsec nanoseconds after the epoch, in UTC.
  static Time Unix(int64_t sec, int64_t nsec = 0) {
    if (nsec < 0 || nsec >= 1000000000) return unixNormalised(sec, nsec);
    Time t;
    t.sec_ = sec;
    t.nsec_ = static_cast<int32_t>(nsec);
    return t;
  }
  static Time UnixMilli(int64_t ms);
  static Time UnixNano(int64_t ns);
  // The time of a calendar date in UTC; fields out of range are normalised
  // (month 13 is January of the next year).
  static Time Date(int year, int month, int day, int hour = 0, int min = 0, int sec = 0, int nsec = 0);
  // The same, read in the local zone.
  static Time LocalDate(int year, int month, int day, int hour = 0, int min = 0, int sec = 0, int nsec = 0);

  bool IsZero() const { return sec_ == kZeroSec && nsec_ == 0; }
  int64_t UnixSeconds() const { return sec_; }
  int64_t UnixMilli() const;
  int64_t UnixNano() const;  // saturates outside 1678..2262
  int32_t Nanosecond() const { return nsec_; }
  // Seconds east of UTC of the zone this time is shown in. A local time
  // learns its offset here, when it is shown, not when it is made.
  int32_t Offset() const;
  bool IsLocal() const { return local_; }

  // The same instant shown in UTC, in the local zone, or at a fixed offset.
  Time UTC() const;
  Time Local() const {
    Time t = *this;
    t.offset_ = 0;
    t.local_ = true;
    return t;
  }
  Time In(int32_t offset_seconds) const {
    Time t = *this;
    t.offset_ = offset_seconds;
    t.local_ = false;
    return t;
  }

  Time Add(Duration d) const;
  Duration Sub(const Time& earlier) const;  // saturates at the Duration bounds
  Time AddDate(int years, int months, int days) const;
  Time Truncate(Duration d) const;
  Time Round(Duration d) const;
  bool Before(const Time& o) const { return Compare(o) < 0; }
  bool After(const Time& o) const { return Compare(o) > 0; }
  bool Equal(const Time& o) const { return Compare(o) == 0; }
  int Compare(const Time& o) const {  // by instant, not by zone
    if (sec_ != o.sec_) return sec_ < o.sec_ ? -1 : 1;
    if (nsec_ != o.nsec_) return nsec_ < o.nsec_ ? -1 : 1;
    return 0;
  }

  // Calendar fields in the time's own zone.
  struct Civil {
    int year, month, day, hour, minute, second, nanosecond;
    int weekday;  // 0 = Sunday
    int yearday;  // 1..366
  };
  Civil Fields() const;
  // Zone abbreviation: the local zone's name, "UTC" for offset zero, or ""
  // for another fixed offset (layouts then show "MST" as "-0700").
  std::string ZoneName() const;

  // Format writes the time by a reference layout, the way "2006-01-02
  // 15:04:05" shows Mon Jan 2 15:04:05 MST 2006 (Unix 1136239445): the
  // elements 2006 06 01 1 Jan January 02 2 _2 002 Mon Monday 15 03 3 04 4
  // 05 5 PM pm MST Z07:00 Z0700 Z07 -07:00 -0700 -07 .000 .999 ,000 ,999
  // (fractions of any length) stand for the parts of the time; every other
  // character is copied.
  std::string Format(std::string_view layout) const;
  // RFC 3339 with as many fraction digits as needed (up to nine).
  std::string RFC3339Nano() const;
  // The form "2006-01-02 15:04:05.999999999 -0700 MST".
  std::string String() const;
  static constexpr std::string_view kTypeName = "time.Time";

  // Exact equality of instant and zone (use Equal for the instant alone).
  bool operator==(const Time& o) const = default;

 private:
  Civil FieldsAt(int32_t offset) const;
  // Unix for a count of nanoseconds outside one second.
  static Time unixNormalised(int64_t sec, int64_t nsec);

  static constexpr int64_t kZeroSec = -62135596800;  // 0001-01-01T00:00:00Z
  int64_t sec_ = kZeroSec;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;  // a fixed zone's; 0 for a local time, whose offset is looked up
  bool local_ = false;
};

// Layouts the engine names.
inline constexpr std::string_view kRFC3339 = "2006-01-02T15:04:05Z07:00";
inline constexpr std::string_view kRFC3339Nano = "2006-01-02T15:04:05.999999999Z07:00";
inline constexpr std::string_view kDateTime = "2006-01-02 15:04:05";
inline constexpr std::string_view kDateOnly = "2006-01-02";
inline constexpr std::string_view kTimeOnly = "15:04:05";

// Parse reads text by a reference layout (see Time::Format). A layout
// without a zone reads the time in UTC; ParseInLocal reads it in the local
// zone. Errors name the layout and the text:
// `parsing time "x" as "2006-01-02": cannot parse "x" as "2006"`.
Result<Time> Parse(std::string_view layout, std::string_view text);
Result<Time> ParseInLocal(std::string_view layout, std::string_view text);

// The local zone's offset at the instant of t (through localtime_r).
int32_t LocalOffset(int64_t unix_seconds);

}  // namespace ferrow::time
