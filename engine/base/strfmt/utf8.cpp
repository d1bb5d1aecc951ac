/*
 * Decodes and encodes UTF-8 by hand and leaves case mapping and normalisation to utf8proc. The
 * functions that walk a text move on by the length DecodeRune gives, which is at least 1 while
 * bytes are left, so their loops end. kRuneError with length 1 marks a bad byte; a U+FFFD really
 * present in the text has length 3, so callers must test both values.
 */
#include "base/strfmt/utf8.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>

namespace ferrow::utf8 {

std::pair<char32_t, std::size_t> DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len;
  char32_t r;
  char32_t min;
  // The bytes c0 and c1 could only start overlong forms of ASCII, so two-byte leads begin at c2.
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    len = 2;
    r = b0 & 0x1f;
    // The lowest character that needs this many bytes; a smaller result is an overlong form.
    min = 0x80;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    len = 3;
    r = b0 & 0x0f;
    min = 0x800;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    len = 4;
    r = b0 & 0x07;
    min = 0x10000;
  } else {
    return {kRuneError, 1};
  }
  if (s.size() < len) return {kRuneError, 1};
  for (std::size_t i = 1; i < len; ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    // Giving length 1 skips only the lead, so the byte that broke the sequence is decoded afresh
    // and may start a valid character.
    if ((b & 0xc0) != 0x80) return {kRuneError, 1};
    // Each further byte adds six bits: c3 a9 gives 0x03, then 0x03 << 6 | 0x29 = 0xe9, "é".
    r = (r << 6) | (b & 0x3f);
  }
  // The upper limit is still needed, as a lead of f4 can reach 0x13ffff.
  if (r < min || r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff)) return {kRuneError, 1};
  return {r, len};
}

void AppendRune(std::string& out, char32_t r) {
  if (r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3f)));
  } else if (r < 0x10000) {
    // For example 0x20ac splits into 2, 2 and 0x2c and is written as e2 82 ac.
    out.push_back(static_cast<char>(0xe0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3f)));
  }
}

std::size_t RuneCount(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++count) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
    } else {
      i += DecodeRune(s.substr(i)).second;
    }
  }
  return count;
}

std::string_view TruncateRunes(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  // Moves by whole characters, so the cut never falls inside one; a text with fewer than n is kept
  // whole.
  for (std::size_t count = 0; i < s.size() && count < n; ++count) i += DecodeRune(s.substr(i)).second;
  return s.substr(0, i);
}

bool Valid(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s.substr(i));
    if (r == kRuneError && n == 1) return false;
    i += n;
  }
  return true;
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const unsigned char c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
      s.remove_prefix(1);
      continue;
    }
    auto [r, n] = DecodeRune(s);
    if (r == kRuneError && n == 1) {
      // AppendRune would write the three bytes of the replacement character here and lose the
      // original byte.
      out += s[0];
    } else {
      AppendRune(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r))));
    }
    s.remove_prefix(n);
  }
  return out;
}

char32_t SimpleFold(char32_t r) {
  const auto c = static_cast<utf8proc_int32_t>(r);
  utf8proc_int32_t folded[4];
  int boundclass = UTF8PROC_BOUNDCLASS_START;
  const utf8proc_ssize_t n = utf8proc_decompose_char(c, folded, 4, UTF8PROC_CASEFOLD, &boundclass);
  if (n == 1) return static_cast<char32_t>(folded[0]);
  // Zero or a negative error code means there is no folding to use.
  if (n <= 0) return r;
  // Only a full folding of several characters: the simple one is the
  // lower case where there is one ("ẞ" to "ß"), but the dotted capital I
  // folds simply to itself.
  if (r == 0x130) return r;
  return static_cast<char32_t>(utf8proc_tolower(c));
}

namespace {

bool RuneEqualFold(char32_t a, char32_t b) { return a == b || SimpleFold(a) == SimpleFold(b); }

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    auto [ra, na] = DecodeRune(a);
    auto [rb, nb] = DecodeRune(b);
    bool invalid_a = ra == kRuneError && na == 1;
    bool invalid_b = rb == kRuneError && nb == 1;
    if (invalid_a || invalid_b) {
      // Invalid bytes all decode to kRuneError, so the raw bytes decide: ff equals ff but not fe.
      if (!(invalid_a && invalid_b && a[0] == b[0])) return false;
    } else if (!RuneEqualFold(ra, rb)) {
      return false;
    }
    // Each side moves by its own length, as equal characters may differ in size: "K" has one byte,
    // the Kelvin sign three.
    a.remove_prefix(na);
    b.remove_prefix(nb);
  }
  // Bytes left on one side mean that the other is only a prefix of it.
  return a.empty() && b.empty();
}

std::string NFC(std::string_view s) {
  // Plain ASCII is already composed, and most names are plain ASCII.
  if (std::ranges::all_of(s, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) return std::string(s);
  utf8proc_uint8_t* out = nullptr;
  utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                                    static_cast<utf8proc_ssize_t>(s.size()), &out,
                                    static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  // utf8proc_map reports invalid UTF-8 and other failures as a negative number.
  if (n < 0) return std::string(s);
  std::string result(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
  // utf8proc_map allocates its result with malloc and leaves it to the caller to free.
  std::free(out);
  return result;
}

}  // namespace ferrow::utf8
