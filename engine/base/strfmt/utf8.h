// UTF-8 decoding and encoding of single characters.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace ferrow::utf8 {

// The replacement character, given for bytes that are not valid UTF-8.
inline constexpr char32_t kRuneError = 0xfffd;

// DecodeRune decodes the first character of s and gives it with its length
// in bytes; an invalid or short sequence gives (kRuneError, 1), and an empty
// text (kRuneError, 0). Overlong forms and surrogates are invalid.
std::pair<char32_t, std::size_t> DecodeRune(std::string_view s);

// AppendRune appends the UTF-8 form of r; an invalid r appends kRuneError.
void AppendRune(std::string& out, char32_t r);

// RuneCount counts characters, an invalid byte counting as one.
std::size_t RuneCount(std::string_view s);

// TruncateRunes gives the first n characters of s.
std::string_view TruncateRunes(std::string_view s, std::size_t n);

// Valid reports whether s is entirely valid UTF-8.
bool Valid(std::string_view s);

// EqualFold reports whether a and b are equal under simple Unicode case
// folding ("Debug" and "DEBUG", "K" and the Kelvin sign); bytes that are not
// UTF-8 compare as themselves.
bool EqualFold(std::string_view a, std::string_view b);

// SimpleFold gives the simple Unicode case folding of r ("K" and the
// Kelvin sign to "k", "ẞ" to "ß"); characters without one, and the
// dotless and dotted i's, are their own.
char32_t SimpleFold(char32_t r);

// ToLower maps every character to its simple Unicode lower case; bytes
// that are not UTF-8 are kept as they are.
std::string ToLower(std::string_view s);

// NFC gives s in Unicode normalisation form C; text that is not valid UTF-8
// is given back as it is.
std::string NFC(std::string_view s);

}  // namespace ferrow::utf8
