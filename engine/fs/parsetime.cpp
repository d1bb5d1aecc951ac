/*
 * Turns option text into a point in time, trying "off", then a date, then a duration and last a
 * suffixed span, whose error is the one reported. Both setters store the result only after a full
 * parse, so failing input leaves the old time in place.
 */
#include "fs/parsetime.h"

#include "fs/parseduration.h"

namespace ferrow::fs {

namespace {

// Before gives the time d before now, for every d, the most negative too.
time::Time Before(const time::Time& now, time::Duration d) {
  // The most negative duration has no positive counterpart, so -d would overflow; the maximum plus
  // one nanosecond covers the same distance in two steps.
  if (d == time::kMinDuration) return now.Add(time::kMaxDuration).Add(time::Nanosecond);
  return now.Add(-d);
}

}  // namespace

Result<time::Time> ParseTime(std::string_view text, time::Clock& clock) {
  if (text == "off") return time::Time();
  time::Time now = clock.Now();
  if (auto t = detail::ParseDate(text)) return t;
  if (auto d = time::ParseDuration(text)) return Before(now, *d);
  auto d = detail::ParseSuffixSpan(text);
  if (!d) return Unexpected(d.error());
  return Before(now, *d);
}

Error Time::Set(std::string_view text) {
  auto t = ParseTime(text);
  if (!t) return t.error();
  t_ = *t;
  return nullptr;
}

std::string Time::String() const { return IsSet() ? t_.RFC3339Nano() : "off"; }

std::string Time::MarshalJSON() const { return json::EncodeString(t_.RFC3339Nano()); }

Error Time::UnmarshalJSON(std::string_view json) {
  auto text = json::DecodeString(json);
  if (!text) return text.error();
  auto t = ParseTime(*text);
  if (!t) return t.error();
  t_ = *t;
  return nullptr;
}

}  // namespace ferrow::fs
