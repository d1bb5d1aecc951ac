// Small text helpers shared by the app's core.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pellumar {

namespace text_detail {

// Whether the code point is white space or a line end as the screens' own
// trim (JavaScript's) sees it: tab, line feed, vertical tab, form feed,
// carriage return, the blank, the no-break space, every other space
// separator, the line and paragraph separators and the byte order mark.
constexpr bool isWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

// The size in bytes of the white space (UTF-8) that starts `s`, 0 for none.
constexpr size_t whiteSpaceAtFront(std::string_view s) {
  if (s.empty()) return 0;
  const auto b = [&](size_t i) { return char32_t(static_cast<unsigned char>(s[i])); };
  if (b(0) < 0x80) return isWhiteSpace(b(0)) ? 1 : 0;
  size_t n = b(0) >= 0xF0 ? 4 : b(0) >= 0xE0 ? 3 : b(0) >= 0xC0 ? 2 : 0;
  if (n == 0 || s.size() < n) return 0;
  char32_t c = b(0) & (0x7F >> n);
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    c = (c << 6) | (b(i) & 0x3F);
  }
  return isWhiteSpace(c) ? n : 0;
}

// The same at the end of `s`.
constexpr size_t whiteSpaceAtBack(std::string_view s) {
  size_t start = s.size();
  // The last character starts at most three continuation bytes back.
  while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start - 1]) & 0xC0) == 0x80) --start;
  if (start == 0) return 0;
  --start;
  const size_t n = whiteSpaceAtFront(s.substr(start));
  return n == s.size() - start ? n : 0;
}

}  // namespace text_detail

// The text without the white space at either end (UTF-8; the Unicode white
// space and line ends that JavaScript's trim removes).
constexpr std::string_view trimView(std::string_view s) {
  while (const size_t n = text_detail::whiteSpaceAtFront(s)) s.remove_prefix(n);
  while (const size_t n = text_detail::whiteSpaceAtBack(s)) s.remove_suffix(n);
  return s;
}
inline std::string trimText(std::string_view s) { return std::string(trimView(s)); }

}  // namespace pellumar
