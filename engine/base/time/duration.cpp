#include "base/time/duration.h"

#include <cstdint>
#include <string>

#include "base/errors/new.h"
#include "base/time/quote.h"

namespace ferrow::time {

namespace {

constexpr uint64_t kNegLimit = uint64_t{1} << 63;  // |INT64_MIN|

// Writes v's digits, right-aligned, ending just before end; returns the start.
char* PutInt(char* end, uint64_t v) {
  do {
    *--end = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  return end;
}

// Writes the prec low decimal digits of v as a fraction ".ddd" ending just
// before end, without trailing zeros (and without the dot when all are
// zero); returns the start and leaves v / 10^prec in v.
char* PutFrac(char* end, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) *--end = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) *--end = '.';
  return end;
}

Error InvalidDuration(std::string_view orig) {
  return errors::New("time: invalid duration %s", detail::Quote(orig));
}

// Reads the leading decimal digits of s into x; false when x would pass
// 2^63, which no unit can bring back into range.
bool LeadingInt(std::string_view& s, uint64_t& x) {
  std::size_t i = 0;
  x = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (x > kNegLimit / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kNegLimit) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Reads the leading fraction digits of s as x / scale; digits past the
// precision of x are read and ignored.
void LeadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  std::size_t i = 0;
  x = 0;
  scale = 1;
  bool overflow = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (overflow) continue;
    if (x > (kNegLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kNegLimit) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

uint64_t UnitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return 60000000000;
  if (u == "h") return 3600000000000;
  return 0;
}

}  // namespace

Duration Duration::Truncate(Duration m) const {
  if (m.ns_ <= 0) return *this;
  return Duration(ns_ - ns_ % m.ns_);
}

Duration Duration::Round(Duration m) const {
  if (m.ns_ <= 0) return *this;
  // Work on magnitudes in unsigned arithmetic so that nothing overflows;
  // halfway values round away from zero, results beyond range saturate.
  const bool neg = ns_ < 0;
  const uint64_t mag = neg ? 0 - static_cast<uint64_t>(ns_) : static_cast<uint64_t>(ns_);
  const auto um = static_cast<uint64_t>(m.ns_);
  const uint64_t r = mag % um;
  if (r + r < um) {
    uint64_t down = mag - r;
    return Duration(neg ? static_cast<int64_t>(0 - down) : static_cast<int64_t>(down));
  }
  const uint64_t up = mag + (um - r);  // at most 2^64 - 2: no wrap
  if (neg) return up <= kNegLimit ? Duration(static_cast<int64_t>(0 - up)) : kMinDuration;
  return up < kNegLimit ? Duration(static_cast<int64_t>(up)) : kMaxDuration;
}

Duration Duration::Abs() const {
  if (ns_ >= 0) return *this;
  if (ns_ == INT64_MIN) return kMaxDuration;
  return Duration(-ns_);
}

std::string Duration::String() const {
  // Longest form: "-2562047h47m16.854775808s".
  char buf[32];
  char* const end = buf + sizeof buf;
  char* w = end;
  const bool neg = ns_ < 0;
  uint64_t u = neg ? 0 - static_cast<uint64_t>(ns_) : static_cast<uint64_t>(ns_);

  if (u < 1000000000) {
    // Below one second: the unit follows the size, with a fraction.
    if (u == 0) return "0s";
    int prec = 0;
    *--w = 's';
    if (u < 1000) {
      *--w = 'n';
    } else if (u < 1000000) {
      prec = 3;
      w -= 2;
      w[0] = '\xc2';  // U+00B5 MICRO SIGN in UTF-8
      w[1] = '\xb5';
    } else {
      prec = 6;
      *--w = 'm';
    }
    w = PutFrac(w, u, prec);
    w = PutInt(w, u);
  } else {
    *--w = 's';
    w = PutFrac(w, u, 9);
    w = PutInt(w, u % 60);
    u /= 60;
    if (u > 0) {
      *--w = 'm';
      w = PutInt(w, u % 60);
      u /= 60;
      if (u > 0) {
        *--w = 'h';
        w = PutInt(w, u);
      }
    }
  }
  if (neg) *--w = '-';
  return std::string(w, end);
}

Result<Duration> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return Unexpected(InvalidDuration(orig));
  while (!s.empty()) {
    if (s[0] != '.' && (s[0] < '0' || s[0] > '9')) return Unexpected(InvalidDuration(orig));
    std::size_t before = s.size();
    uint64_t v = 0;
    if (!LeadingInt(s, v)) return Unexpected(InvalidDuration(orig));
    const bool pre = before != s.size();
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      before = s.size();
      LeadingFraction(s, f, scale);
      post = before != s.size();
    }
    if (!pre && !post) return Unexpected(InvalidDuration(orig));

    std::size_t i = 0;
    while (i < s.size() && s[i] != '.' && (s[i] < '0' || s[i] > '9')) ++i;
    if (i == 0) return Unexpected(errors::New("time: missing unit in duration %s", detail::Quote(orig)));
    const std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    const uint64_t unit = UnitNanos(u);
    if (unit == 0) {
      return Unexpected(errors::New("time: unknown unit %s in duration %s", detail::Quote(u), detail::Quote(orig)));
    }
    if (v > kNegLimit / unit) return Unexpected(InvalidDuration(orig));
    v *= unit;
    if (f > 0) {
      // f / scale < 1, so this adds less than one unit: no overflow before the check.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kNegLimit) return Unexpected(InvalidDuration(orig));
    }
    d += v;  // both at most 2^63: no wrap
    if (d > kNegLimit) return Unexpected(InvalidDuration(orig));
  }
  if (neg) return Duration(static_cast<int64_t>(0 - d));
  if (d > kNegLimit - 1) return Unexpected(InvalidDuration(orig));
  return Duration(static_cast<int64_t>(d));
}

}  // namespace ferrow::time
