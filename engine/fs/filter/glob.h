// Glob patterns translated to regular expressions (RE2 syntax, searched
// unanchored, so anchoring comes from the expression itself).
//
// Path mode: "*" matches within one path segment, "**" across segments, "?"
// one character other than "/"; with anchors a glob matches a whole path or
// a whole tail of segments ("(^|/)...$"), or from the root when it begins
// with "/". Plain mode: "*" is ".*", "?" is ".".
// Both modes: "[...]" character classes, "{a,b}" alternatives, "{{re}}" a raw
// regular expression, "\" escapes the next character.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"

namespace re2 {
class RE2;
}

namespace ferrow::fs::filter {

// A compiled expression, shared by every copy of the rules that hold it.
using Regexp = std::shared_ptr<const re2::RE2>;

// globToRegexp translates glob and compiles the result.
Result<Regexp> globToRegexp(std::string_view glob, bool pathMode, bool addAnchors, bool ignoreCase);

// GlobPathToRegexp translates in path mode with anchors.
Result<Regexp> GlobPathToRegexp(std::string_view glob, bool ignoreCase);

// GlobStringToRegexp translates in plain mode.
Result<Regexp> GlobStringToRegexp(std::string_view glob, bool addAnchors, bool ignoreCase);

// globToDirGlobs derives from a file glob the globs that, matched against a
// directory path ending in "/", tell whether the file glob could match
// something below that directory. "/**" when that cannot be worked out.
std::vector<std::string> globToDirGlobs(std::string_view glob);

}  // namespace ferrow::fs::filter
