/*
 * Replaces the matches of an RE2 pattern from left to right, copying the text between them
 * unchanged. For each match the replacement is expanded anew, with "$1", "${1}", "$name" and
 * "${name}" filled from the captured groups and "$$" giving one "$". A pattern that does not
 * compile is returned as an error.
 */
#include "lib/transform/regex_replace.h"

#include <re2/re2.h>

#include <cctype>
#include <vector>

#include "base/strfmt/utf8.h"

namespace ferrow::lib::transform {
namespace {

bool IsNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Appends replacement with its references filled from the match.
void Expand(std::string& out, std::string_view tmpl, const RE2& re, const std::vector<re2::StringPiece>& groups) {
  for (std::size_t i = 0; i < tmpl.size();) {
    std::size_t dollar = tmpl.find('$', i);
    if (dollar == std::string_view::npos) {
      out += tmpl.substr(i);
      return;
    }
    out += tmpl.substr(i, dollar - i);
    std::string_view rest = tmpl.substr(dollar + 1);
    if (!rest.empty() && rest[0] == '$') {
      out += '$';
      i = dollar + 2;
      continue;
    }
    std::string_view name;
    std::size_t used = 0;
    if (!rest.empty() && rest[0] == '{') {
      std::size_t close = rest.find('}');
      if (close != std::string_view::npos && close > 1) {
        name = rest.substr(1, close - 1);
        bool ok = true;
        for (char c : name) ok = ok && IsNameChar(c);
        if (!ok) name = {};
        used = close + 1;
      }
    } else {
      while (used < rest.size() && IsNameChar(rest[used])) ++used;
      // Takes the longest run of name characters, so "$1x" asks for a group named 1x; "${1}x"
      // gives group 1 followed by x.
      name = rest.substr(0, used);
    }
    if (name.empty()) {  // not a reference: the "$" stands for itself
      out += '$';
      // Passes over the "$" alone, so "${a-b}" comes out as written.
      i = dollar + 1;
      continue;
    }
    i = dollar + 1 + used;
    int index = -1;
    bool digits = true;
    for (char c : name) digits = digits && std::isdigit(static_cast<unsigned char>(c));
    if (digits) {
      // Eight digits at most fit an int, so stoi cannot overflow; a longer number expands to
      // nothing.
      if (name.size() < 9) index = std::stoi(std::string(name));
    } else {
      const auto& named = re.NamedCapturingGroups();
      if (auto it = named.find(std::string(name)); it != named.end()) index = it->second;
    }
    // A group that took no part in the match has null data and, like an unknown reference, adds
    // nothing.
    if (index >= 0 && static_cast<std::size_t>(index) < groups.size() && groups[index].data() != nullptr) {
      out.append(groups[index].data(), groups[index].size());
    }
  }
}

}  // namespace

Result<std::string> RegexReplaceAll(std::string_view s, std::string_view pattern, std::string_view replacement) {
  RE2::Options options;
  options.set_log_errors(false);
  RE2 re(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!re.ok()) return Unexpected(errors::New("regex compile error in %q: %s", pattern, re.error()));

  std::vector<re2::StringPiece> groups(static_cast<std::size_t>(re.NumberOfCapturingGroups()) + 1);
  const re2::StringPiece text(s.data(), s.size());
  std::string out;
  std::size_t last_end = 0, search = 0;
  // The bound includes s.size() so that an empty match at the very end is found.
  while (search <= s.size()) {
    // Passing the whole text with an offset, not a substring, keeps "^" from matching again at
    // search.
    if (!re.Match(text, search, s.size(), RE2::UNANCHORED, groups.data(), static_cast<int>(groups.size()))) break;
    std::size_t begin = static_cast<std::size_t>(groups[0].data() - s.data());
    std::size_t end = begin + groups[0].size();
    out += s.substr(last_end, begin - last_end);
    // An empty match right after the previous match is not replaced.
    if (end > last_end || begin == 0) Expand(out, replacement, re, groups);
    // Replacing "a*" by "-" in "baaac" gives "-b-c-": the empty match at 4 ends where "aaa" ended
    // and adds nothing.
    last_end = end;
    // After an empty match at search, the step is one whole character, so the loop advances and
    // does not stop inside a multi-byte one.
    std::size_t width = search < s.size() ? std::max<std::size_t>(1, utf8::DecodeRune(s.substr(search)).second) : 1;
    if (search + width > end) {
      search += width;
    } else if (search + 1 > end) {
      ++search;
    } else {
      search = end;
    }
  }
  out += s.substr(last_end);
  return out;
}

}  // namespace ferrow::lib::transform
