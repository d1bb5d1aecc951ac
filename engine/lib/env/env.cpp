/*
 * Expands a leading tilde and dollar references in a string, in one pass from left to right.
 * ShellExpand feeds Expand with the cached home folder and a lookup in the live environment, so
 * the parsing itself reads no process state. Looked-up values go straight to the output and are
 * not scanned again: a value holding "$B" stays literal.
 */
#include "lib/env/env.h"

#include "base/environ/environ.h"

namespace ferrow::lib::env {

namespace {

bool IsNameChar(char c) {
  return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The shell's one-character special parameters ($1, $?, ...).
bool IsSpecial(char c) { return std::string_view("*#$@!?-0123456789").find(c) != std::string_view::npos; }

std::string JoinHome(std::string_view home, std::string_view rest) {
  // rest is "" or starts with a separator; join without doubling it.
  std::string out(home);
  // A bare "~" gives home unchanged, including a separator at its end.
  if (rest.empty()) return out;
  while (!out.empty() && (out.back() == '/' || out.back() == '\\') && out.size() > 1) out.pop_back();
  out += rest;
  return out;
}

}  // namespace

std::string Expand(std::string_view text, std::string_view home,
                   const std::function<std::optional<std::string>(std::string_view)>& lookup) {
  if (text.empty()) return {};
  std::string tilded;
  if (text[0] == '~' && !home.empty() && (text.size() == 1 || text[1] == '/' || text[1] == '\\')) {
    tilded = JoinHome(home, text.substr(1));
    // tilded is declared outside this block because text now views it. The scan below also covers
    // the home part, so a "$" in home is expanded too.
    text = tilded;
  }
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '$' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    std::size_t start = i + 1;
    std::string_view name;
    std::size_t end;  // one past the reference
    if (text[start] == '{') {
      std::size_t close = text.find('}', start + 1);
      if (close == std::string_view::npos) {  // unclosed: not a reference
        out += text[i];
        continue;
      }
      name = text.substr(start + 1, close - start - 1);
      end = close + 1;
    } else if (IsSpecial(text[start])) {
      // Special parameters take exactly one character: "$12" looks up "1" and then copies "2".
      name = text.substr(start, 1);
      end = start + 1;
    } else {
      end = start;
      while (end < text.size() && IsNameChar(text[end])) ++end;
      name = text.substr(start, end - start);
      if (name.empty()) {  // "$" before something that is no name stays
        out += text[i];
        continue;
      }
    }
    if (auto v = lookup(name)) out += *v;
    // The loop's ++i lands on end: in "${A}x" end is 4, i becomes 3, and "x" at 4 is next.
    i = end - 1;
  }
  return out;
}

const std::string& HomeDir() {
  // The static is filled on the first call, so later changes to these variables are not seen.
  static const std::string home = [] {
    for (const char* name : {"HOME", "USERPROFILE"}) {
      if (std::string v = environ::Get(name); !v.empty()) return v;
    }
    std::string drive = environ::Get("HOMEDRIVE"), path = environ::Get("HOMEPATH");
    if (!drive.empty() && !path.empty()) return drive + path;
    return std::string();
  }();
  return home;
}

std::string ShellExpand(std::string_view text) {
  return Expand(text, HomeDir(), [](std::string_view name) { return environ::Lookup(name); });
}

}  // namespace ferrow::lib::env
