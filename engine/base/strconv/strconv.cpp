/*
 * Converts decimal text to doubles, 64-bit integers and booleans, and writes doubles back as text.
 * The two number parsers check the grammar by hand first and then let std::from_chars do the
 * conversion, which keeps a badly written number apart from one that is too large. Failures go
 * through NumError, which quotes the caller's whole input and wraps ErrSyntax or ErrRange so that
 * Is can still find the cause.
 */
#include "base/strconv/strconv.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace ferrow::strconv {

const Error ErrSyntax = errors::Sentinel("invalid syntax");
const Error ErrRange = errors::Sentinel("value out of range");

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// WellFormedFloat checks the decimal grammar that from_chars is looser or
// stricter about (it takes "inf" and "nan", and refuses a leading '+').
bool WellFormedFloat(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < s.size() && IsDigit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && IsDigit(s[i])) ++i, ++digits;
  }
  // Digits on both sides of the point count together, so "1." and ".5" pass while "." and "+"
  // fail.
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && IsDigit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  // Trailing characters make the whole text malformed: "1.5x" stops at i = 3 of 4.
  return i == s.size();
}

Error NumError(std::string_view func, std::string_view s, const Error& cause) {
  return errors::New("strconv.%s: parsing %q: %w", func, s, cause);
}

}  // namespace

Result<double> ParseFloat(std::string_view s) {
  if (!WellFormedFloat(s)) return Unexpected(NumError("ParseFloat", s, ErrSyntax));
  // The grammar check has refused empty input, so s[0] exists here. A '-' stays because from_chars
  // reads it.
  std::string_view body = s[0] == '+' ? s.substr(1) : s;
  double v = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  if (ec == std::errc::result_out_of_range) return Unexpected(NumError("ParseFloat", s, ErrRange));
  if (ec != std::errc() || end != body.data() + body.size()) {
    return Unexpected(NumError("ParseFloat", s, ErrSyntax));
  }
  return v;
}

Result<int64_t> ParseInt(std::string_view s) {
  std::size_t i = !s.empty() && (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (i == s.size()) return Unexpected(NumError("ParseInt", s, ErrSyntax));
  for (std::size_t j = i; j < s.size(); ++j) {
    if (!IsDigit(s[j])) return Unexpected(NumError("ParseInt", s, ErrSyntax));
  }
  std::string_view body = s[0] == '+' ? s.substr(1) : s;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  // The loop above left nothing but digits after the sign, so a failure here means the value does
  // not fit in 64 bits.
  if (ec != std::errc() || end != body.data() + body.size()) {
    return Unexpected(NumError("ParseInt", s, ErrRange));
  }
  return v;
}

Result<bool> ParseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return Unexpected(NumError("ParseBool", s, ErrSyntax));
}

std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[400];  // the longest fixed form of a double is 309 digits and a sign
  // Even -5e-324 needs just 327 characters in fixed form, so the buffer suffices and the error
  // code can be ignored.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  (void)ec;
  return std::string(buf, end);
}

}  // namespace ferrow::strconv
