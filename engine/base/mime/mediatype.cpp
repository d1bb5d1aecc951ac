/*
 * Parses and writes header values. The parsing helpers take text off the front of a string_view,
 * so the position is simply what remains of it. ParseMediaType reads a type, an optional subtype
 * and then one parameter per semicolon; FormatMediaType does the reverse. Both rely on
 * IsTokenChar, so a value written without quotes is also read without them.
 */
#include "base/mime/mediatype.h"

#include <optional>

#include "base/errors/new.h"
#include "base/strfmt/utf8.h"

namespace ferrow::mime {

namespace {

bool IsTokenChar(char c) {
  // Unsigned, so that bytes from 0x80 up are refused by the upper bound even where char is signed.
  const auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7f) return false;
  static constexpr std::string_view kSpecials = "()<>@,;:\\\"/[]?=";
  return kSpecials.find(c) == std::string_view::npos;
}

void SkipSpace(std::string_view& s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
}

// Token takes the leading token of s.
std::string_view Token(std::string_view& s) {
  // Stays 0 when s opens with a special character; the token is then empty and s is left as it
  // was.
  std::size_t n = 0;
  while (n < s.size() && IsTokenChar(s[n])) n++;
  std::string_view tok = s.substr(0, n);
  s.remove_prefix(n);
  return tok;
}

// Value takes a token or a quoted string from s; nullopt when there is
// neither, or the quote is not closed.
std::optional<std::string> Value(std::string_view& s) {
  if (s.empty() || s.front() != '"') {
    std::string_view tok = Token(s);
    if (tok.empty()) return std::nullopt;
    return std::string(tok);
  }
  std::string out;
  for (std::size_t i = 1; i < s.size(); i++) {
    const char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return out;
    }
    // A backslash escapes only a special character: file names such as
    // C:\dir\f.txt come unescaped from some clients.
    if (c == '\\' && i + 1 < s.size() && !IsTokenChar(s[i + 1]) && s[i + 1] != ' ') {
      // Stepping over the escaped character here keeps an escaped quote from ending the value.
      out += s[++i];
    } else {
      // A backslash before a space is kept too, like one before a letter.
      out += c;
    }
  }
  return std::nullopt;
}

}  // namespace

Result<MediaType> ParseMediaType(std::string_view v) {
  MediaType mt;
  SkipSpace(v);
  std::string_view first = Token(v);
  if (first.empty()) return Unexpected(errors::Text("mime: no media type"));
  mt.type = utf8::ToLower(first);
  SkipSpace(v);
  if (!v.empty() && v.front() == '/') {
    v.remove_prefix(1);
    SkipSpace(v);
    std::string_view second = Token(v);
    if (second.empty()) return Unexpected(errors::Text("mime: expected token after slash"));
    mt.type += "/" + utf8::ToLower(second);
    SkipSpace(v);
  }
  if (!v.empty() && v.front() != ';') return Unexpected(errors::Text("mime: unexpected content after media subtype"));
  while (!v.empty()) {
    // The checks before the loop and at the end of each round let only a ";" stand here.
    v.remove_prefix(1);  // the ";"
    SkipSpace(v);
    if (v.empty()) break;  // a trailing ";" is allowed
    std::string key = utf8::ToLower(Token(v));
    SkipSpace(v);
    if (key.empty() || v.empty() || v.front() != '=') return Unexpected(errors::Text("mime: invalid media parameter"));
    v.remove_prefix(1);
    SkipSpace(v);
    auto value = Value(v);
    if (!value) return Unexpected(errors::Text("mime: invalid media parameter"));
    SkipSpace(v);
    if (!v.empty() && v.front() != ';') return Unexpected(errors::Text("mime: invalid media parameter"));
    // Names are already in lower case, so "a=1; A=2" collides here and the whole value is refused.
    if (!mt.params.emplace(std::move(key), std::move(*value)).second) {
      return Unexpected(errors::Text("mime: duplicate parameter name"));
    }
  }
  return mt;
}

std::string FormatMediaType(std::string_view type, const std::map<std::string, std::string>& params) {
  auto is_token = [](std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
      if (!IsTokenChar(c)) return false;
    }
    return true;
  };
  std::string out;
  const auto slash = type.find('/');
  if (slash == std::string_view::npos) {
    if (!is_token(type)) return "";
    out = utf8::ToLower(type);
  } else {
    // A second slash is refused as well: "a/b/c" leaves "b/c", and a slash is no token character.
    if (!is_token(type.substr(0, slash)) || !is_token(type.substr(slash + 1))) return "";
    out = utf8::ToLower(type);
  }
  for (const auto& [key, value] : params) {  // std::map: in name order
    if (!is_token(key)) return "";
    out += "; " + utf8::ToLower(key) + "=";
    // An empty value is not a token, so it is written as a pair of quotes, which parses back to
    // empty.
    if (is_token(value)) {
      out += value;
      continue;
    }
    out += '"';
    for (char c : value) {
      const auto u = static_cast<unsigned char>(c);
      // A tab and bytes from 0x80 up may stand inside quotes; CR and LF may not, as they would
      // break the header line.
      if ((u < 0x20 && c != '\t') || u == 0x7f) return "";
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out;
}

}  // namespace ferrow::mime
