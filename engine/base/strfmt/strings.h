// Plain text helpers the formatter's users keep needing: replacing and
// splitting by a separator, trimming.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ferrow::strfmt {

// ReplaceAll gives s with every non-overlapping from, left to right,
// replaced by to. An empty from changes nothing.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

// HTMLEscape gives s with the five characters that markup gives a meaning
// to (< > & " ') as character references: safe as HTML or XML text and in
// a quoted attribute.
std::string HTMLEscape(std::string_view s);

// Split gives the parts of s between the separators: "a,,b" gives "a", ""
// and "b"; "" gives one empty part. An empty sep gives s whole.
std::vector<std::string_view> Split(std::string_view s, std::string_view sep);

// TrimSpace gives s without the ASCII white space at either end.
std::string_view TrimSpace(std::string_view s);

// Join gives the items with sep between them.
template <class Range>
std::string Join(const Range& items, std::string_view sep) {
  std::string out;
  bool first = true;
  for (const auto& item : items) {
    if (!first) out.append(sep);
    first = false;
    out.append(std::string_view(item));
  }
  return out;
}

}  // namespace ferrow::strfmt
