/*
 * Scans text once from left to right. ReplaceAll and Split go on right behind each match, so
 * matches never overlap. Split and TrimSpace return views into the caller's text, which must
 * outlive them, while ReplaceAll and HTMLEscape build new strings.
 */
#include "base/strfmt/strings.h"

namespace ferrow::strfmt {

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  // find matches an empty text at i itself, so the loop below would never move on.
  if (from.empty()) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0;;) {
    std::size_t j = s.find(from, i);
    if (j == std::string_view::npos) {
      out.append(s.substr(i));
      return out;
    }
    out.append(s.substr(i, j - i)).append(to);
    i = j + from.size();
  }
}

std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  if (sep.empty()) return {s};
  std::vector<std::string_view> parts;
  for (std::size_t i = 0;;) {
    std::size_t j = s.find(sep, i);
    if (j == std::string_view::npos) {
      parts.push_back(s.substr(i));
      return parts;
    }
    parts.push_back(s.substr(i, j - i));
    i = j + sep.size();
  }
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  auto begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(kSpace) - begin + 1);
}

std::string HTMLEscape(std::string_view s) {
  std::string out;
  // One pass over the input never sees its own output, so "<" gives "&lt;" and not "&amp;lt;".
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace ferrow::strfmt
