/*
 * Turns globs into RE2 expressions and derives directory globs from file globs. The translator
 * makes one pass over the characters, with a few flags that say whether it is inside an escape, a
 * class, a brace group or a raw expression; stars are counted and written out once the run ends.
 * The text is then compiled, and syntax errors from either stage come back as a Result. The
 * directory side works on the glob text alone, cutting it back segment by segment.
 */
#include "fs/filter/glob.h"

#include <re2/re2.h>

#include "base/strfmt/utf8.h"
#include "fs/log.h"

namespace ferrow::fs::filter {
namespace {

// The translation as text, before compiling.
Result<std::string> globToRegexpText(std::string_view glob, bool pathMode, bool addAnchors,
                                     bool ignoreCase) {
  const std::string_view original = glob;  // errors quote the glob as given
  std::string re;
  re.reserve(glob.size() * 2 + 8);
  if (ignoreCase) re += "(?i)";
  if (addAnchors) {
    if (pathMode) {
      if (glob.starts_with('/')) {
        glob.remove_prefix(1);
        re += '^';
      } else {
        re += "(^|/)";
      }
    } else {
      re += '^';
    }
  }

  int consecutiveStars = 0;
  // Writes the pending run of stars and resets the count. Waiting for the end of the run is what
  // tells "*" from "**" and lets "***" be refused; plain mode refuses "**" too.
  auto flushStars = [&]() -> Error {
    switch (consecutiveStars) {
      case 0:
        break;
      case 1:
        re += pathMode ? "[^/]*" : ".*";
        break;
      case 2:
        if (!pathMode) return errors::New("too many stars in %q", original);
        re += ".*";
        break;
      default:
        return errors::New("too many stars in %q", original);
    }
    consecutiveStars = 0;
    return nullptr;
  };

  bool inBraces = false;
  int inBrackets = 0;
  bool slashed = false;
  bool inRegexp = false;    // inside "{{...}}"
  bool afterRegexp = false; // just after the "}}" of a raw expression
  char32_t last = 0;
  for (std::size_t i = 0; i < glob.size();) {
    auto [c, width] = utf8::DecodeRune(glob.substr(i));
    const std::string_view raw = glob.substr(i, width);
    i += width;
    const char32_t prev = last;
    last = c;

    // Tested before everything else, so an escaped character goes out behind its backslash and
    // never counts as a star, bracket or brace.
    if (slashed) {
      re += raw;
      slashed = false;
      continue;
    }
    if (afterRegexp) {
      if (c == '}') {
        // One more "}" after the closing pair belongs to the expression, so the ")" just written
        // moves along by one. For "{{a{2}}}" the text goes from "(a{2)" to "(a{2})".
        re.back() = '}';
        re += ')';
        continue;
      }
      afterRegexp = false;
    }
    if (inRegexp) {
      if (c == '}' && prev == '}') {
        // The first "}" of the pair was already copied as raw text; it is overwritten by the ")"
        // that closes the group.
        re.back() = ')';
        inRegexp = false;
        afterRegexp = true;
      } else {
        re += raw;
      }
      continue;
    }
    // A character other than a star ends the run, so the stars must be written before it to keep
    // their place.
    if (c != '*') {
      if (Error err = flushStars()) return Unexpected(err);
    }
    // Inside a class, characters are copied unescaped, stars included; the depth count lets "[[]]"
    // close at the second "]".
    if (inBrackets > 0) {
      re += raw;
      if (c == '[') inBrackets++;
      if (c == ']') inBrackets--;
      continue;
    }
    switch (c) {
      case '\\':
        re += '\\';
        slashed = true;
        break;
      case '*':
        consecutiveStars++;
        break;
      case '?':
        re += pathMode ? "[^/]" : ".";
        break;
      case '[':
        re += '[';
        inBrackets++;
        break;
      case ']':
        return Unexpected(errors::New("mismatched ']' in glob %q", original));
      case '{':
        if (inBraces) {
          // The second "{" in a row turns the group just opened into a raw expression. Its "(" is
          // already written and serves as the raw group's opening.
          if (prev == '{') {
            inBraces = false;
            inRegexp = true;
          } else {
            return Unexpected(errors::New("can't nest '{' '}' in glob %q", original));
          }
        } else {
          inBraces = true;
          re += '(';
        }
        break;
      case '}':
        if (!inBraces) return Unexpected(errors::New("mismatched '{' and '}' in glob %q", original));
        re += ')';
        inBraces = false;
        break;
      case ',':
        re += inBraces ? '|' : ',';
        break;
      case '$': case '(': case ')': case '+': case '.': case '^': case '|':
        re += '\\';
        re += raw;
        break;
      default:
        re += raw;
    }
  }
  if (Error err = flushStars()) return Unexpected(err);
  if (inBrackets > 0) return Unexpected(errors::New("mismatched '[' and ']' in glob %q", original));
  if (inBraces) return Unexpected(errors::New("mismatched '{' and '}' in glob %q", original));
  if (inRegexp) return Unexpected(errors::New("mismatched '{{' and '}}' in glob %q", original));
  if (addAnchors) re += '$';
  return re;
}

}  // namespace

Result<Regexp> globToRegexp(std::string_view glob, bool pathMode, bool addAnchors, bool ignoreCase) {
  Result<std::string> text = globToRegexpText(glob, pathMode, addAnchors, ignoreCase);
  if (!text) return Unexpected(text.error());
  RE2::Options options;
  // Keeps RE2 from logging a bad pattern itself; the caller gets the reason in the returned error.
  options.set_log_errors(false);
  auto compiled = std::make_shared<const re2::RE2>(*text, options);
  if (!compiled->ok()) {
    return Unexpected(errors::New("bad glob pattern %q (regexp %q): %w", glob, *text,
                                  errors::Text(compiled->error())));
  }
  return compiled;
}

Result<Regexp> GlobPathToRegexp(std::string_view glob, bool ignoreCase) {
  return globToRegexp(glob, true, true, ignoreCase);
}

Result<Regexp> GlobStringToRegexp(std::string_view glob, bool addAnchors, bool ignoreCase) {
  return globToRegexp(glob, false, addAnchors, ignoreCase);
}

std::vector<std::string> globToDirGlobs(std::string_view glob) {
  // A brace group holding "**" or "/", or a raw expression, can match any
  // directory depth in ways a prefix cut cannot follow.
  static const re2::RE2 tooHard(R"(({[^{}]*(\*\*|/)[^{}]*})|\{\{|\}\})");
  if (re2::RE2::PartialMatch(glob, tooHard)) {
    fs::Infof(nullptr, "Can't figure out directory filters from %q: looking in all directories", glob);
    return {"/**"};
  }

  std::string g;
  g.reserve(glob.size());
  for (char c : glob) {
    // Repeated slashes collapse first, so "a//b/c" gives "a/b/" and not an empty segment.
    if (c == '/' && !g.empty() && g.back() == '/') continue;
    g += c;
  }

  std::vector<std::string> dirGlobs;
  for (;;) {
    const std::size_t slash = g.rfind('/');
    const std::size_t stars = g.rfind("**");
    std::string_view marker;
    std::size_t cut;
    if (stars != std::string::npos && (slash == std::string::npos || stars > slash)) {
      cut = stars;
      marker = "**";
    } else if (slash != std::string::npos) {
      cut = slash;
    } else {
      break;
    }
    g.resize(cut);
    std::string dirGlob = g;
    dirGlob += marker;
    dirGlob += '/';
    if (dirGlobs.empty() || dirGlobs.back() != dirGlob) dirGlobs.push_back(std::move(dirGlob));
  }
  // With no slash or "**", as in "*.jpg", the file may sit in any directory.
  if (dirGlobs.empty()) return {"/**"};
  return dirGlobs;
}

}  // namespace ferrow::fs::filter
