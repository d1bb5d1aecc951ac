/*
 * Turns text into plain option values and back, with the range and syntax checks that the
 * templates in the header rely on. Integers go through two steps: a scan splits the text into
 * sign, base and digits, then the digits are added up against a limit chosen from the target type.
 * Floats and lists have their own readers. Failures come back as errors, which the caller wraps
 * with the text and the type name.
 */
#include "fs/config/configstruct/anyvalue.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "base/encoding/jsontext.h"
#include "base/strconv/strconv.h"

namespace ferrow::fs::config::configstruct {

Result<AnyValue> AnyValue::Parse(std::string_view text) const {
  // An empty AnyValue behaves as a text value, in line with the "string" it reports as its type
  // name.
  if (!impl_) return AnyValue::Of(std::string(text));
  return impl_->Parse(text);
}

Result<AnyValue> AnyValue::UnmarshalJSON(std::string_view json) const {
  if (!impl_) return AnyValue::Of(std::string()).UnmarshalJSON(json);
  return impl_->UnmarshalJSON(json);
}

namespace detail {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The number of one value up to the end of the line: leading blanks
// skipped, then sign, base prefix and digits, then only blanks up to the
// end or a line feed.
struct Scanned {
  bool negative = false;
  std::string_view digits;
  int base = 10;
};

// Splits the text without computing a value. The digits are a view into text, so text must outlive
// the result.
Result<Scanned> ScanInteger(std::string_view text, bool allow_sign) {
  std::size_t i = 0;
  while (i < text.size() && IsBlank(text[i])) ++i;
  if (i == text.size() || text[i] == '\n') return Unexpected(errors::New("no items parsed"));
  Scanned s;
  if (text[i] == '+' || text[i] == '-') {
    if (!allow_sign && text[i] == '-') return Unexpected(errors::New("expected integer"));
    s.negative = text[i] == '-';
    ++i;
  }
  // Needs a character after the zero, so a lone "0" stays a decimal digit. "0x1F" gives base 16
  // with digits "1F", and "017" gives base 8 with digits "17", which is 15. "09" fails, as 9 is no
  // octal digit and nothing is left to read.
  if (i + 1 < text.size() && text[i] == '0') {
    char p = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i + 1])));
    if (p == 'b' || p == 'o' || p == 'x') {
      s.base = p == 'b' ? 2 : p == 'o' ? 8 : 16;
      i += 2;
    } else if (text[i + 1] >= '0' && text[i + 1] <= '9') {
      s.base = 8;
      ++i;
    }
  }
  std::size_t start = i;
  auto digit_ok = [&](char c) {
    // 99 is above any base used here, so other characters end the digits.
    int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : 99;
    return d < s.base || c == '_';
  };
  while (i < text.size() && digit_ok(text[i])) ++i;
  s.digits = text.substr(start, i - start);
  if (s.digits.empty()) return Unexpected(errors::New("expected integer"));
  while (i < text.size() && IsBlank(text[i])) ++i;
  if (i < text.size() && text[i] != '\n') return Unexpected(errors::New("expected newline"));
  return s;
}

Result<uint64_t> Magnitude(const Scanned& s, uint64_t limit) {
  uint64_t v = 0;
  for (char c : s.digits) {
    if (c == '_') continue;
    int d = (c >= '0' && c <= '9') ? c - '0' : (c | 0x20) - 'a' + 10;
    // Tests before multiplying, so v cannot wrap around. With limit 127 and v 12 in base 10, a
    // next digit 7 passes since (127-7)/10 is 12, but 8 fails since (127-8)/10 is 11. The limit
    // must be no smaller than the largest digit, or the subtraction would wrap.
    if (v > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(s.base)) {
      return Unexpected(errors::New("value out of range"));
    }
    v = v * static_cast<uint64_t>(s.base) + static_cast<uint64_t>(d);
  }
  return v;
}

}  // namespace

std::string BoolString(bool v) { return v ? "true" : "false"; }

std::string FloatString(double v) { return strfmt::Sprintf("%v", v); }

std::string ListString(const std::vector<std::string>& v) { return strfmt::Sprintf("%v", v); }

Result<bool> ParseBool(std::string_view text) { return strconv::ParseBool(text); }

Result<int64_t> ParseInt(std::string_view text, int64_t min, int64_t max) {
  auto s = ScanInteger(text, true);
  if (!s) return Unexpected(s.error());
  // The negative side reaches one further than the positive. Adding 1 before negating avoids
  // overflow at the lowest int64_t: for min -128 this gives 127 + 1 = 128.
  uint64_t limit = s->negative ? static_cast<uint64_t>(-(min + 1)) + 1 : static_cast<uint64_t>(max);
  auto mag = Magnitude(*s, limit);
  if (!mag) return Unexpected(mag.error());
  // A magnitude equal to the limit returns min directly, because for int64_t that magnitude has no
  // positive counterpart to negate.
  if (s->negative) return *mag == limit ? min : -static_cast<int64_t>(*mag);
  return static_cast<int64_t>(*mag);
}

Result<uint64_t> ParseUint(std::string_view text, uint64_t max) {
  auto s = ScanInteger(text, false);
  if (!s) return Unexpected(s.error());
  return Magnitude(*s, max);
}

Result<double> ParseFloat(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && IsBlank(text[i])) ++i;
  std::string_view rest = text.substr(i);
  if (rest.empty() || rest[0] == '\n') return Unexpected(errors::New("no items parsed"));
  // from_chars does not accept a leading plus sign, so it is dropped first.
  if (rest[0] == '+') rest.remove_prefix(1);
  double v = 0;
  auto res = std::from_chars(rest.data(), rest.data() + rest.size(), v);
  if (res.ec == std::errc::result_out_of_range) return Unexpected(errors::New("value out of range"));
  if (res.ec != std::errc()) return Unexpected(errors::New("strconv.ParseFloat: parsing %q: invalid syntax", text));
  // from_chars stops at the first character it cannot use; what remains may be blanks up to the
  // end or a line feed, so "1.5x" is refused.
  std::string_view tail(res.ptr, static_cast<std::size_t>(rest.data() + rest.size() - res.ptr));
  std::size_t k = 0;
  while (k < tail.size() && IsBlank(tail[k])) ++k;
  if (k < tail.size() && tail[k] != '\n') return Unexpected(errors::New("expected newline"));
  return v;
}

Result<std::vector<std::string>> ParseList(std::string_view text) {
  std::vector<std::string> out;
  // Without this, the loop would return one empty field for an empty text instead of an empty
  // list.
  if (text.empty()) return out;
  std::string field;
  std::size_t i = 0;
  // One turn reads one field and goes on only after a comma, so "a," gives "a" and an empty field.
  for (;;) {
    field.clear();
    if (i < text.size() && text[i] == '"') {
      ++i;
      for (;;) {
        if (i >= text.size()) return Unexpected(errors::New("extraneous or missing \" in quoted-field"));
        // Two quotes in a row stand for one quote in the value; a single one closes the field.
        // Thus "a""b",c gives a"b and c.
        if (text[i] == '"') {
          if (i + 1 < text.size() && text[i + 1] == '"') {
            field.push_back('"');
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        field.push_back(text[i++]);
      }
      // After the closing quote only a comma, the end, or a line feed as the very last character
      // may follow.
      if (i < text.size() && text[i] != ',' && !(text[i] == '\n' && i + 1 == text.size())) {
        return Unexpected(errors::New("extraneous or missing \" in quoted-field"));
      }
    } else {
      while (i < text.size() && text[i] != ',') {
        if (text[i] == '"') return Unexpected(errors::New("bare \" in non-quoted-field"));
        // A line feed ends the field only as the last character of the text; elsewhere it is kept
        // as part of the value.
        if (text[i] == '\n' && i + 1 == text.size()) break;
        field.push_back(text[i++]);
      }
      // Drops the carriage return left by a Windows line end, so "a\r\n" gives "a". Quoted fields
      // keep theirs.
      if (!field.empty() && field.back() == '\r') field.pop_back();
    }
    out.push_back(field);
    if (i < text.size() && text[i] == ',') {
      ++i;
      continue;
    }
    break;
  }
  return out;
}

std::string JSONString(std::string_view s) {
  std::string out;
  jsontext::AppendJSONString(out, s);
  return out;
}

std::string JSONList(const std::vector<std::string>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out.push_back(',');
    jsontext::AppendJSONString(out, v[i]);
  }
  out.push_back(']');
  return out;
}

std::string IntTypeName(std::size_t size, bool is_signed) {
  std::string base = is_signed ? "int" : "uint";
  switch (size) {
    case 1: return base + "8";
    case 2: return base + "16";
    // A signed four-byte integer is named plain "int", while the unsigned one carries its width.
    case 4: return is_signed ? "int" : "uint32";
    default: return base + "64";
  }
}

}  // namespace detail
}  // namespace ferrow::fs::config::configstruct
