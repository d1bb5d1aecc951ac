// A time span in nanoseconds, printed and parsed in the engine's duration
// form: "1h30m0s", "1.5ms", "800ns", "0s".
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors/errors.h"

namespace ferrow::time {

class Duration {
 public:
  constexpr Duration() = default;
  constexpr explicit Duration(int64_t ns) : ns_(ns) {}
  template <class Rep, class Period>
  constexpr Duration(std::chrono::duration<Rep, Period> d)  // NOLINT: chrono spans convert freely
      : ns_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}

  constexpr int64_t Nanoseconds() const { return ns_; }
  constexpr int64_t Microseconds() const { return ns_ / 1000; }
  constexpr int64_t Milliseconds() const { return ns_ / 1000000; }
  constexpr double Seconds() const { return static_cast<double>(ns_) / 1e9; }
  constexpr double Minutes() const { return static_cast<double>(ns_) / 60e9; }
  constexpr double Hours() const { return static_cast<double>(ns_) / 3600e9; }
  constexpr std::chrono::nanoseconds Chrono() const { return std::chrono::nanoseconds(ns_); }

  // Truncate and Round to a multiple of m (m <= 0 leaves the value as it is).
  Duration Truncate(Duration m) const;
  Duration Round(Duration m) const;
  Duration Abs() const;

  // String gives the duration as hours, minutes and seconds with leading zero
  // units left out and the fraction's trailing zeros dropped ("1h2m3.5s",
  // "2m0s"), below one second in ms, µs or ns ("1.5ms"), and "0s" for zero.
  std::string String() const;
  static constexpr std::string_view kTypeName = "time.Duration";

  constexpr auto operator<=>(const Duration&) const = default;
  constexpr Duration operator-() const { return Duration(-ns_); }
  constexpr Duration operator+(Duration o) const { return Duration(ns_ + o.ns_); }
  constexpr Duration operator-(Duration o) const { return Duration(ns_ - o.ns_); }
  constexpr Duration operator*(int64_t k) const { return Duration(ns_ * k); }
  constexpr Duration operator/(int64_t k) const { return Duration(ns_ / k); }
  constexpr int64_t operator/(Duration o) const { return ns_ / o.ns_; }
  constexpr Duration operator%(Duration o) const { return Duration(ns_ % o.ns_); }
  constexpr Duration& operator+=(Duration o) { ns_ += o.ns_; return *this; }
  constexpr Duration& operator-=(Duration o) { ns_ -= o.ns_; return *this; }
  friend constexpr Duration operator*(int64_t k, Duration d) { return Duration(k * d.ns_); }

 private:
  int64_t ns_ = 0;
};

inline constexpr Duration Nanosecond{1};
inline constexpr Duration Microsecond{1000};
inline constexpr Duration Millisecond{1000000};
inline constexpr Duration Second{1000000000};
inline constexpr Duration Minute{60 * Second.Nanoseconds()};
inline constexpr Duration Hour{60 * Minute.Nanoseconds()};
inline constexpr Duration kMaxDuration{INT64_MAX};
inline constexpr Duration kMinDuration{INT64_MIN};

// ParseDuration reads a signed sequence of decimal numbers, each with an
// optional fraction and a unit ("ns", "us", "µs", "μs", "ms", "s", "m",
// "h"), such as "300ms", "-1.5h" or "2h45m". "0" alone needs no unit.
// Errors: `time: invalid duration "x"`, `time: missing unit in duration "x"`,
// `time: unknown unit "u" in duration "x"`; a value beyond the int64
// nanosecond range is `time: invalid duration "x"`.
Result<Duration> ParseDuration(std::string_view s);

}  // namespace ferrow::time
