/*
 * Splits user text at Unicode white space and converts option values to and from JSON text. The
 * text helpers return views into the caller's buffer, which must outlive them. Each JSON decoder
 * first runs Parse, which reports malformed text as an error, and then checks the kind before
 * taking the value out, since the library's getters throw on a mismatch.
 */
#include "fs/value.h"

#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/encoding/jsontext.h"
#include "base/strfmt/utf8.h"

namespace ferrow::fs {

namespace {

// IsSpace reports Unicode white space.
bool IsSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xa0: case 0x1680: case 0x2028: case 0x2029: case 0x202f: case 0x205f:
    case 0x3000:
      return true;
    default:
      // The range ends at U+200A, so a zero width space, U+200B, counts as part of a word.
      return r >= 0x2000 && r <= 0x200a;
  }
}

// The result counts bytes, not characters: a leading U+00A0 adds 2. Text that is all white space
// gives its full size, so callers end up with an empty view.
std::size_t LeadingSpace(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto [r, n] = utf8::DecodeRune(s.substr(i));
    if (!IsSpace(r)) break;
    i += n;
  }
  return i;
}

using Json = nlohmann::json;

// KindName names a JSON value's kind the way decoder errors do.
const char* KindName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    // Signed, unsigned and floating-point numbers are separate kinds in the library but share this
    // one name.
    default: return "number";
  }
}

Result<Json> Parse(std::string_view text) {
  // The last argument turns exceptions off; malformed text then comes back as a discarded value,
  // which the next line tests.
  Json j = Json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return Unexpected(errors::New("invalid JSON"));
  return j;
}

Error CannotUnmarshal(const Json& j, std::string_view into) {
  return errors::New("json: cannot unmarshal %s into %s", KindName(j), into);
}

Result<int64_t> AsInt(const Json& j) {
  // The parser stores non-negative integers as unsigned and negative ones as signed, so both forms
  // need a branch. 9223372036854775807 passes the limit below, while 9223372036854775808 falls
  // through to the error, as does a fraction such as 1.5.
  if (j.is_number_integer() && !j.is_number_unsigned()) return j.get<int64_t>();
  if (j.is_number_unsigned()) {
    auto u = j.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(u);
  }
  return Unexpected(CannotUnmarshal(j, "int64"));
}

}  // namespace

// Text after the first word is ignored without an error, and blank input hands Set an empty text.
Error Value::Scan(std::string_view input) { return Set(ScanWord(input)); }

std::string_view ScanWord(std::string_view input) {
  input.remove_prefix(LeadingSpace(input));
  std::size_t i = 0;
  while (i < input.size()) {
    auto [r, n] = utf8::DecodeRune(input.substr(i));
    if (IsSpace(r)) break;
    i += n;
  }
  return input.substr(0, i);
}

std::string_view ScanRest(std::string_view input) { return input.substr(LeadingSpace(input)); }

std::string_view TrimSpace(std::string_view s) {
  s.remove_prefix(LeadingSpace(s));
  // An ASCII byte is a character of its own: trailing ASCII is trimmed
  // from the end, and a text that ends in an ASCII non-space is done.
  while (!s.empty() && static_cast<unsigned char>(s.back()) < 0x80) {
    if (!IsSpace(static_cast<char32_t>(s.back()))) return s;
    s.remove_suffix(1);
  }
  // Otherwise walk forward remembering where the last non-space character
  // ended, as UTF-8 cannot be decoded backwards cheaply.
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    auto [r, n] = utf8::DecodeRune(s.substr(i));
    i += n;
    if (!IsSpace(r)) end = i;
  }
  return s.substr(0, end);
}

Error UnmarshalJSONFlag(std::string_view json, Value& value, const std::function<Error(int64_t)>& from_int) {
  auto j = Parse(json);
  if (!j) return j.error();
  if (j->is_string()) return value.Set(j->get_ref<const std::string&>());
  // Null, booleans, arrays, objects and fractions fail here, before Set or from_int is called.
  auto n = AsInt(*j);
  if (!n) return n.error();
  return from_int(*n);
}

namespace json {

std::string EncodeString(std::string_view s) {
  std::string out;
  jsontext::AppendJSONString(out, s, jsontext::Style::kMarshal);
  return out;
}

std::string EncodeInt(int64_t v) { return std::to_string(v); }

// An empty list gives "[]", not null.
std::string EncodeStringArray(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    jsontext::AppendJSONString(out, items[i], jsontext::Style::kMarshal);
  }
  return out + "]";
}

Result<std::string> DecodeString(std::string_view text) {
  auto j = Parse(text);
  if (!j) return Unexpected(j.error());
  if (!j->is_string()) return Unexpected(CannotUnmarshal(*j, "string"));
  return j->get<std::string>();
}

Result<int64_t> DecodeInt(std::string_view text) {
  auto j = Parse(text);
  if (!j) return Unexpected(j.error());
  return AsInt(*j);
}

Result<uint64_t> DecodeUint(std::string_view text) {
  auto j = Parse(text);
  if (!j) return Unexpected(j.error());
  // Only integers stored as unsigned pass, so -1 is refused rather than wrapped to a huge value.
  if (!j->is_number_unsigned()) return Unexpected(CannotUnmarshal(*j, "uint64"));
  return j->get<uint64_t>();
}

Result<bool> DecodeBool(std::string_view text) {
  auto j = Parse(text);
  if (!j) return Unexpected(j.error());
  if (!j->is_boolean()) return Unexpected(CannotUnmarshal(*j, "bool"));
  return j->get<bool>();
}

Result<double> DecodeFloat(std::string_view text) {
  auto j = Parse(text);
  if (!j) return Unexpected(j.error());
  // Integers are accepted too: 3 gives 3.0.
  if (!j->is_number()) return Unexpected(CannotUnmarshal(*j, "float64"));
  return j->get<double>();
}

Result<std::vector<std::string>> DecodeStringArray(std::string_view text) {
  auto j = Parse(text);
  if (!j) return Unexpected(j.error());
  // A null in place of the array means an empty list, but a null inside it is an error.
  if (j->is_null()) return std::vector<std::string>{};
  if (!j->is_array()) return Unexpected(CannotUnmarshal(*j, "[]string"));
  std::vector<std::string> out;
  for (const auto& item : *j) {
    // One wrong item fails the whole array: ["a",1] gives "json: cannot unmarshal number into
    // string", and the items already collected are dropped.
    if (!item.is_string()) return Unexpected(CannotUnmarshal(item, "string"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace json

}  // namespace ferrow::fs
