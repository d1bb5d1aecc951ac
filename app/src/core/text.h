// Small text helpers shared by the app's core.
#pragma once

#include <string>
#include <string_view>

namespace pellumar {

// The text without the ASCII white space at either end.
inline std::string_view trimView(std::string_view s) {
  constexpr std::string_view blanks = " \t\n\r\f\v";
  const auto first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}
inline std::string trimText(std::string_view s) { return std::string(trimView(s)); }

}  // namespace pellumar
