/*
 * Appends JSON text to a caller's string. AppendJSONValue walks a value recursively through one
 * template shared by both nlohmann object types, and hands strings and object keys to
 * AppendJSONString and floating-point numbers to AppendJSONFloat. The style is passed down the
 * recursion, so nested texts and keys are escaped alike.
 */
#include "base/encoding/jsontext.h"

#include <charconv>
#include <cmath>
#include <map>

#include <nlohmann/json.hpp>

#include "base/strfmt/utf8.h"

namespace ferrow::jsontext {

namespace {

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

void AppendJSONFloat(std::string& out, double f) {
  if (!std::isfinite(f)) {
    // JSON has no such numbers; say so in a string rather than break the line.
    AppendJSONString(out, std::isnan(f) ? "!ERROR:unsupported value: NaN" : "!ERROR:unsupported value: Inf");
    return;
  }
  char buf[64];
  double a = std::fabs(f);
  // Zero is kept out of the exponent form, which its size below 1e-6 would otherwise select.
  bool exp_form = a != 0 && (a < 1e-6 || a >= 1e21);
  // Without a precision, to_chars gives the shortest digits that read back as the same double.
  // Fixed form is used only below 1e21, so the text fits easily in the buffer.
  auto res = std::to_chars(buf, buf + sizeof buf, f, exp_form ? std::chars_format::scientific : std::chars_format::fixed);
  std::string num(buf, res.ptr);
  if (exp_form) {
    // "1e-07" is written "1e-7".
    std::size_t n = num.size();
    // to_chars writes at least two exponent digits. "1e-10" has no leading zero and stays whole,
    // and positive exponents start at 21, so only the minus case needs trimming.
    if (n >= 4 && num[n - 4] == 'e' && num[n - 3] == '-' && num[n - 2] == '0') num.erase(n - 2, 1);
  }
  out += num;
}

void AppendJSONString(std::string& out, std::string_view s, Style style) {
  const bool escape_html = style == Style::kMarshal;
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (b < 0x20 || (escape_html && (b == '<' || b == '>' || b == '&'))) {
            out += "\\u00";
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 15]);
          } else {
            out.push_back(static_cast<char>(b));
          }
      }
      ++i;
      continue;
    }
    auto [r, n] = utf8::DecodeRune(s.substr(i));
    // The width tells a bad byte from a U+FFFD properly encoded in the input, which takes three
    // bytes and is copied as it is. Each bad byte is replaced separately, and i moves on by one.
    if (r == utf8::kRuneError && n == 1) {
      out += style == Style::kMarshal ? "\\ufffd" : "\xef\xbf\xbd";
    } else if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

namespace {

template <class Json>
void appendValue(std::string& out, const Json& v, Style style) {
  using T = typename Json::value_t;
  switch (v.type()) {
    case T::null:
    // A discarded value is what the library's parser yields on failure when exceptions are off; it
    // has no JSON form, so null stands in.
    case T::discarded:
      out += "null";
      return;
    case T::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case T::number_integer:
      out += std::to_string(v.template get<int64_t>());
      return;
    case T::number_unsigned:
      // Kept apart from the signed case because values above the int64_t maximum would not survive
      // that conversion.
      out += std::to_string(v.template get<uint64_t>());
      return;
    case T::number_float:
      // A whole number held as a double comes out without a fraction: 123456789.0 gives
      // "123456789".
      AppendJSONFloat(out, v.template get<double>());
      return;
    case T::string:
      AppendJSONString(out, v.template get_ref<const std::string&>(), style);
      return;
    case T::binary:
      out += "null";
      return;
    case T::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        appendValue(out, e, style);
      }
      out.push_back(']');
      return;
    }
    case T::object: {
      // Sorted by key whatever the object's own order.
      std::map<std::string_view, const Json*> sorted;
      // The map holds views of the keys and pointers to the values, not copies, so v must stay
      // unchanged while it is in use. Keys order by byte value, which puts "B" before "a".
      for (auto it = v.begin(); it != v.end(); ++it) sorted.emplace(it.key(), &it.value());
      out.push_back('{');
      bool first = true;
      for (const auto& [k, val] : sorted) {
        if (!first) out.push_back(',');
        first = false;
        AppendJSONString(out, k, style);
        out.push_back(':');
        appendValue(out, *val, style);
      }
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

void AppendJSONValue(std::string& out, const nlohmann::json& v, Style style) { appendValue(out, v, style); }
void AppendJSONValue(std::string& out, const nlohmann::ordered_json& v, Style style) { appendValue(out, v, style); }

}  // namespace ferrow::jsontext
