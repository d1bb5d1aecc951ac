// Duration: a time span as options give it.
//
// Besides the standard form ("1h30m", "1.5s", "800ns") it reads a number
// with a day, week, month or year suffix ("1d", "2w", "1M" is 30 days,
// "1y" 365 days), a bare number of seconds ("90"), a date (the time since
// then) and "off", the unset value. It prints with the largest suffix that
// fits ("1.5d", "3M"), else in the standard form ("1h30m0s").
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/time/clock.h"
#include "base/time/duration.h"
#include "base/time/time.h"
#include "fs/value.h"

namespace ferrow::fs {

class Duration final : public Value {
 public:
  constexpr Duration() = default;
  constexpr explicit Duration(int64_t ns) : ns_(ns) {}
  constexpr Duration(time::Duration d) : ns_(d.Nanoseconds()) {}  // NOLINT: spans convert freely
  constexpr ~Duration() override {}
  constexpr Duration(const Duration&) = default;
  constexpr Duration& operator=(const Duration&) = default;

  constexpr int64_t Nanoseconds() const { return ns_; }
  constexpr time::Duration AsDuration() const { return time::Duration(ns_); }
  // IsSet is false only for the off value.
  constexpr bool IsSet() const;

  Error Set(std::string_view text) override;
  std::string String() const override;
  std::string Type() const override { return "Duration"; }
  // Scan reads the rest of the input.
  Error Scan(std::string_view input) override { return Set(ScanRest(input)); }
  // In JSON a duration is its count of nanoseconds; a JSON string is read
  // with ParseDuration.
  std::string MarshalJSON() const override;
  Error UnmarshalJSON(std::string_view json) override;

  // The readable forms for elapsed time and time left: "1y2w3d4h5m6s7ms";
  // the short form keeps the first three parts ("1w3d3h").
  std::string ReadableString() const { return Readable(false); }
  std::string ShortReadableString() const { return Readable(true); }

  constexpr bool operator==(const Duration& o) const { return ns_ == o.ns_; }
  constexpr auto operator<=>(const Duration& o) const { return ns_ <=> o.ns_; }

 private:
  std::string Readable(bool short_form) const;
  int64_t ns_ = 0;
};

// The off value: the largest span, about 292 years.
inline constexpr Duration DurationOff{INT64_MAX};

constexpr bool Duration::IsSet() const { return ns_ != DurationOff.ns_; }

// ParseDuration reads a span in any of the forms above. A date reads as the
// time from then to now by the clock (negative for a date to come).
Result<time::Duration> ParseDuration(std::string_view text, time::Clock& clock = time::SystemClock());

namespace detail {
// ParseSuffixSpan reads the suffix form: a number followed by "d", "w",
// "M", "y" or nothing (seconds). The error is the number reader's.
Result<time::Duration> ParseSuffixSpan(std::string_view text);
// ParseDate reads a date by the date layouts in order (RFC 3339, then
// without a zone in local time: "2006-01-02T15:04:05", "2006-01-02
// 15:04:05", "2006-01-02"); the error is the last layout's.
Result<time::Time> ParseDate(std::string_view text);
}  // namespace detail

}  // namespace ferrow::fs
