#include "fs/parseduration.h"

#include <cmath>

#include "base/strconv/strconv.h"
#include "base/time/time.h"

namespace ferrow::fs {

namespace {

constexpr int64_t kDay = 24 * time::Hour.Nanoseconds();

struct SuffixEntry {
  std::string_view suffix;
  int64_t length;
};

// Parsing tries the entries in this order; printing scans them backwards
// from the year and leaves out the seconds.
constexpr SuffixEntry kSuffixes[] = {
    {"d", kDay},
    {"w", 7 * kDay},
    {"M", 30 * kDay},
    {"y", 365 * kDay},
    {"", time::Second.Nanoseconds()},
};

// The date layouts tried in order; those without a zone read local time.
struct DateLayout {
  std::string_view layout;
  bool local;
};
constexpr DateLayout kDateLayouts[] = {
    {time::kRFC3339, false},
    {"2006-01-02T15:04:05", true},
    {time::kDateTime, true},
    {time::kDateOnly, true},
};

// A span whose number reads but lies beyond the 64-bit nanosecond range.
const Error ErrSpanRange = errors::Sentinel("value out of range");

}  // namespace

namespace detail {

Result<time::Duration> ParseSuffixSpan(std::string_view text) {
  for (const auto& e : kSuffixes) {
    if (!text.ends_with(e.suffix)) continue;
    std::string_view number = text.substr(0, text.size() - e.suffix.size());
    auto value = strconv::ParseFloat(number);
    if (!value) return Unexpected(value.error());
    double ns = std::trunc(*value * static_cast<double>(e.length));
    // Outside (-2^63, 2^63) the conversion would be undefined.
    if (!(std::fabs(ns) < 9223372036854775808.0)) return Unexpected(errors::New("%w %q", ErrSpanRange, text));
    return time::Duration(static_cast<int64_t>(ns));
  }
  return Unexpected(errors::New("no suffix"));  // unreachable: "" ends every text
}

Result<time::Time> ParseDate(std::string_view text) {
  Error last;
  for (const auto& l : kDateLayouts) {
    auto t = l.local ? time::ParseInLocal(l.layout, text) : time::Parse(l.layout, text);
    if (t) return t;
    last = t.error();
  }
  return Unexpected(last);
}

}  // namespace detail

Result<time::Duration> ParseDuration(std::string_view text, time::Clock& clock) {
  if (text == "off") return DurationOff.AsDuration();
  if (auto d = time::ParseDuration(text)) return d;
  auto span = detail::ParseSuffixSpan(text);
  // A number that reads but does not fit is an error of its own, not a
  // reason to try the text as a date.
  if (span || Is(span.error(), ErrSpanRange)) return span;
  auto date = detail::ParseDate(text);
  if (!date) return Unexpected(date.error());
  return clock.Now().Sub(*date);
}

Error Duration::Set(std::string_view text) {
  auto d = ParseDuration(text);
  if (!d) return d.error();
  ns_ = d->Nanoseconds();
  return nullptr;
}

std::string Duration::String() const {
  if (!IsSet()) return "off";
  for (int i = 3; i >= 0; --i) {
    const auto& e = kSuffixes[i];
    if (ns_ >= e.length || ns_ <= -e.length) {
      std::string text =
          strconv::FormatFloat(static_cast<double>(ns_) / static_cast<double>(e.length)) + std::string(e.suffix);
      // Near the 64-bit limits the rounded number lies beyond them; the
      // exact form reads back.
      if (!detail::ParseSuffixSpan(text)) return AsDuration().String();
      return text;
    }
  }
  return AsDuration().String();
}

std::string Duration::Readable(bool short_form) const {
  if (!IsSet()) return "off";
  if (ns_ == 0) return "0s";
  // The magnitude as unsigned, so the most negative span has one too.
  uint64_t ns = ns_ < 0 ? ~static_cast<uint64_t>(ns_) + 1 : static_cast<uint64_t>(ns_);
  constexpr uint64_t kMs = 1000000, kSec = 1000 * kMs, kMin = 60 * kSec, kHour = 60 * kMin, kD = 24 * kHour;
  if (ns < kMs) return AsDuration().String();  // no part of the readable form fits
  uint64_t days = ns / kD;
  struct Part {
    uint64_t n;
    std::string_view unit;
  } parts[] = {
      {days / 365, "y"},          {days % 365 / 7, "w"},      {days % 365 % 7, "d"},           {ns / kHour % 24, "h"},
      {ns / kMin % 60, "m"},      {ns / kSec % 60, "s"},      {ns / kMs % 1000, "ms"},
  };
  std::string out = ns_ < 0 ? "-" : "";
  int written = 0;
  for (const auto& p : parts) {
    if (p.n == 0) continue;
    out += std::to_string(p.n);
    out += p.unit;
    if (short_form && ++written == 3) break;
  }
  return out;
}

std::string Duration::MarshalJSON() const { return json::EncodeInt(ns_); }

Error Duration::UnmarshalJSON(std::string_view json) {
  if (json.size() >= 2 && json.front() == '"' && json.back() == '"') {
    // The text between the quotes is read as it stands, escapes and all.
    auto d = ParseDuration(json.substr(1, json.size() - 2));
    if (!d) return d.error();
    ns_ = d->Nanoseconds();
    return nullptr;
  }
  auto n = json::DecodeInt(json);
  if (!n) return n.error();
  ns_ = *n;
  return nullptr;
}

}  // namespace ferrow::fs
