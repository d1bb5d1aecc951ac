// Time: a point in time as options give it.
//
// It reads a date ("2024-03-01T10:15:30+01:00", "2024-03-01 10:00:00",
// "2024-03-01", the zone-less forms in local time), a span back from now
// ("1h" is an hour ago, "7d" a week ago, "30" thirty seconds ago) and "off",
// the unset value. It prints in RFC 3339 in its own zone, or "off".
#pragma once

#include <string>
#include <string_view>

#include "base/time/clock.h"
#include "base/time/time.h"
#include "fs/value.h"

namespace ferrow::fs {

class Time final : public Value {
 public:
  Time() = default;
  explicit Time(time::Time t) : t_(t) {}

  const time::Time& AsTime() const { return t_; }
  // IsSet is false only for the zero time, "off".
  bool IsSet() const { return !t_.IsZero(); }

  Error Set(std::string_view text) override;
  std::string String() const override;
  std::string Type() const override { return "Time"; }
  // Scan reads the rest of the input.
  Error Scan(std::string_view input) override { return Set(ScanRest(input)); }
  // RFC 3339 as a JSON string, the zero time included; reading takes only
  // a JSON string, parsed with ParseTime.
  std::string MarshalJSON() const override;
  Error UnmarshalJSON(std::string_view json) override;

  bool operator==(const Time& o) const { return t_ == o.t_; }

 private:
  time::Time t_;
};

// ParseTime reads a point in time in any of the forms above, reading now
// from the clock once.
Result<time::Time> ParseTime(std::string_view text, time::Clock& clock = time::SystemClock());

}  // namespace ferrow::fs
