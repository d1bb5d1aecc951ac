// Quoting of user text in the time package's error messages.
#pragma once

#include <string>
#include <string_view>

namespace ferrow::time::detail {

// Quote puts s in double quotes for an error message, escaping '"' and '\'
// and writing every control or non-ASCII byte as \xhh, so that a message
// stays plain ASCII whatever the input was.
inline std::string Quote(std::string_view s) {
  constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c < 0x20) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += ch;
  }
  out += '"';
  return out;
}

}  // namespace ferrow::time::detail
