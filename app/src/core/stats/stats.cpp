/*
 * Reads the engine's log lines into typed values and words errors, sizes and times for people.
 * parseLogLine keeps a line that is no JSON object as plain text; an object's fields go through
 * small typed readers, where a missing or null field gives a default and one of the wrong kind
 * mostly throws a FormatException. Its "stats" object becomes a RunProgress through progressOf.
 * The friendlyError and format functions stand apart and work just on what they are given.
 */
#include "src/core/stats/stats.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include "src/core/failure.h"
#include "src/core/text.h"

namespace pellumar {

namespace {

using LogJson = nlohmann::json;

// The kind brings its own article, as in "a number" or "an object", to fit the sentence.
[[noreturn]] void wrongKind(std::string_view key, std::string_view kind) {
  throw FormatException(fmt::format("Engine log line: \"{}\" is not {}.", key, kind));
}

// A JSON number cut towards zero into 64 bits; values beyond the range
// (1e300, an infinity) give the nearest end of it.
int64_t toInt64(const LogJson& v, std::string_view key) {
  if (!v.is_number()) wrongKind(key, "a number");
  // Asked first because is_number_integer is also true for unsigned values, and reading 2^63 as
  // int64_t would wrap to a negative number. Here it gives 2^63 - 1.
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    return u > uint64_t(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                            : int64_t(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  const double d = v.get<double>();
  // NaN fails both range comparisons below and would reach the cast, which is undefined for it.
  if (std::isnan(d)) return 0;
  constexpr double limit = 9223372036854775808.0;  // 2^63
  // The two ends differ on purpose: 2^63 is one past the largest int64_t, so it is cut, while
  // -2^63 is itself the smallest and may be cast.
  if (d >= limit) return std::numeric_limits<int64_t>::max();
  if (d < -limit) return std::numeric_limits<int64_t>::min();
  return int64_t(std::trunc(d));
}

// Missing and null look the same to the callers. The pointer leads into `o` and is valid only
// while that value lives unchanged.
const LogJson* field(const LogJson& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return nullptr;
  return &*it;
}

int64_t intField(const LogJson& o, std::string_view key) {
  const LogJson* v = field(o, key);
  return v ? toInt64(*v, key) : 0;
}

double doubleField(const LogJson& o, std::string_view key) {
  const LogJson* v = field(o, key);
  if (!v) return 0;
  if (!v->is_number()) wrongKind(key, "a number");
  return v->get<double>();
}

std::string textField(const LogJson& o, std::string_view key) {
  const LogJson* v = field(o, key);
  if (!v) return "";
  if (!v->is_string()) wrongKind(key, "a text");
  return v->get<std::string>();
}

// A field of the wrong kind throws out of the whole call, so no half-filled progress is returned.
RunProgress progressOf(const LogJson& s) {
  if (!s.is_object()) wrongKind("stats", "an object");
  RunProgress p;
  p.bytes = intField(s, "bytes");
  p.totalBytes = intField(s, "totalBytes");
  p.transfers = intField(s, "transfers");
  p.totalTransfers = intField(s, "totalTransfers");
  p.errors = intField(s, "errors");
  p.deletes = intField(s, "deletes");
  p.speed = doubleField(s, "speed");
  // Left unset when absent or null, so that an unknown time stays distinct from 0 seconds.
  if (const LogJson* eta = field(s, "eta")) p.eta = toInt64(*eta, "eta");
  if (const LogJson* list = field(s, "transferring")) {
    if (!list->is_array()) wrongKind("transferring", "a list");
    p.transferring.reserve(list->size());
    for (const LogJson& t : *list) {
      if (!t.is_object()) wrongKind("transferring", "a list of objects");
      InFlight f;
      f.name = textField(t, "name");
      // Clamped in 64 bits before narrowing: 5000000000 becomes 2147483647 instead of wrapping.
      // This is the range of int, not 0 to 100.
      f.percentage = int(std::clamp<int64_t>(intField(t, "percentage"), std::numeric_limits<int>::min(),
                                             std::numeric_limits<int>::max()));
      f.size = intField(t, "size");
      f.speed = doubleField(t, "speed");
      p.transferring.push_back(std::move(f));
    }
  }
  return p;
}

}  // namespace

// A total of 0 gives 0 rather than a division by zero, and 150 bytes of 100 give 1.0.
double RunProgress::fraction() const {
  if (totalBytes == 0) return 0;
  return std::clamp(double(bytes) / double(totalBytes), 0.0, 1.0);
}

std::optional<LogLine> parseLogLine(std::string_view line) {
  const std::string_view t = trimView(line);
  if (t.empty()) return std::nullopt;
  LogLine out;
  if (t.front() != '{') {
    out.text = std::string(t);
    return out;
  }
  LogJson j = LogJson::parse(t, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, broken JSON gives a discarded value, which is no object either. A line
  // cut short, such as {"level":"err, is therefore kept as text.
  if (!j.is_object()) {
    out.text = std::string(t);
    return out;
  }
  if (const LogJson* s = field(j, "stats")) out.stats = progressOf(*s);
  if (const LogJson* level = field(j, "level")) {
    if (!level->is_string()) wrongKind("level", "a text");
    out.level = level->get<std::string>();
  }
  // An absent "msg" leaves the text empty; the line is still returned.
  out.text = trimText(textField(j, "msg"));
  if (const LogJson* skipped = field(j, "skipped")) {
    if (!skipped->is_string()) wrongKind("skipped", "a text");
    out.skipped = skipped->get<std::string>();
  }
  // The name only helps to count; a line without one is still counted.
  if (const LogJson* object = field(j, "object"); object && object->is_string()) out.object = object->get<std::string>();
  return out;
}

// The first match wins, so the order of the checks matters: a text with both "unauthorized" and
// "connection refused" gets the sign-in advice. A text that matches nothing comes back as it was,
// in its own case.
std::string friendlyError(std::string_view text) {
  static constexpr std::string_view signIn =
      "The cloud sign-in expired. Go to Accounts and click Sign in again on that account.";
  static constexpr std::string_view full = "The cloud account is full.";
  static constexpr std::string_view daily =
      "Google's daily upload limit (about 750 GB) was reached. Run it again tomorrow; finished files are skipped.";
  static constexpr std::string_view safety = "Safety stop: more files would be deleted than you confirmed.";
  static constexpr std::string_view offline =
      "No internet connection. Run it again when you are back online; finished files are skipped.";
  std::string lower(text);
  // Only ASCII letters are lowered, which leaves the bytes of UTF-8 characters intact. The phrases
  // searched for must therefore be written in lower case.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return char(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  auto has = [&](std::string_view s) { return lower.find(s) != std::string::npos; };
  if (has("invalid_grant") || has("token expired") || has("unauthorized")) return std::string(signIn);
  if (has("storagequotaexceeded")) return std::string(full);
  // Both parts are needed: the quota phrase without "storage" goes on to the checks below.
  if (has("quota exceeded for quota metric") && has("storage")) return std::string(full);
  if (has("userratelimitexceeded") || has("dailylimitexceeded") || has("uploadlimit")) return std::string(daily);
  if (has("max-delete")) return std::string(safety);
  if (has("no such host") || has("network is unreachable") || has("connection refused"))
    return std::string(offline);
  return std::string(text);
}

std::string formatBytes(double bytes) {
  static constexpr std::array<std::string_view, 5> units{"B", "KB", "MB", "GB", "TB"};
  double v = bytes;
  size_t i = 0;
  // Stops at the last unit, so 2048 TB stays "2048.0 TB". 1536 is divided once and gives "1.5 KB";
  // whole bytes get no decimal.
  while (v >= 1024 && i < 4) {
    v /= 1024;
    ++i;
  }
  return i == 0 ? fmt::format("{:.0f} {}", v, units[i]) : fmt::format("{:.1f} {}", v, units[i]);
}

// Shows at most two units and drops the rest: 59 gives "59s", 125 "2m 5s" and 3725 "1h 2m". An
// unknown time is "-", while 0 is "0s".
std::string formatEta(std::optional<int64_t> seconds) {
  if (!seconds) return "-";
  const int64_t s = *seconds;
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m {}s", s / 60, s % 60);
  return fmt::format("{}h {}m", s / 3600, (s % 3600) / 60);
}

}  // namespace pellumar
