/*
 * Converts between bytes and base64 text by packing three 8-bit bytes into four 6-bit values.
 * Encode looks the values up in the alphabet's 64 characters, and Decode reverses that through a
 * 256-entry table per alphabet. Decode gathers values in an accumulator, writes three bytes for
 * each full group of four, and settles a short last group and its padding after the loop.
 */
#include "base/encoding/base64.h"

#include <array>

namespace ferrow::base64 {

namespace {

constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string_view Chars(Alphabet a) { return a == Alphabet::kStd ? kStd : kURL; }

// Maps a byte to its value 0 to 63, or to -1 when the alphabet lacks it; covering 256 entries lets
// any byte be an index.
std::array<int8_t, 256> Table(Alphabet a) {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  std::string_view chars = Chars(a);
  for (std::size_t i = 0; i < chars.size(); ++i) t[static_cast<unsigned char>(chars[i])] = static_cast<int8_t>(i);
  return t;
}

Error Illegal(std::size_t at) { return errors::New("illegal base64 data at input byte %d", at); }

}  // namespace

std::string Encode(Encoding enc, std::string_view data) {
  std::string_view chars = Chars(enc.alphabet);
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // The unsigned casts keep bytes from 0x80 up from spreading sign bits over their neighbours.
    // "foo" becomes 0x666f6f, which splits into 25, 38, 61, 47, or "Zm9v".
    uint32_t v = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8) |
                 static_cast<unsigned char>(data[i + 2]);
    out.push_back(chars[v >> 18]);
    out.push_back(chars[(v >> 12) & 63]);
    out.push_back(chars[(v >> 6) & 63]);
    out.push_back(chars[v & 63]);
  }
  std::size_t rest = data.size() - i;
  if (rest > 0) {
    // The missing low bytes count as zero: "f" gives 0x660000, whose top values 25 and 32 are
    // written "Zg".
    uint32_t v = static_cast<unsigned char>(data[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    out.push_back(chars[v >> 18]);
    out.push_back(chars[(v >> 12) & 63]);
    if (rest == 2) out.push_back(chars[(v >> 6) & 63]);
    if (enc.padded) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

Result<std::string> Decode(Encoding enc, std::string_view text) {
  static const auto std_table = Table(Alphabet::kStd);
  static const auto url_table = Table(Alphabet::kURL);
  const auto& table = enc.alphabet == Alphabet::kStd ? std_table : url_table;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  uint32_t acc = 0;
  int have = 0;        // sextets in acc
  std::size_t pad = 0;  // "=" seen
  std::size_t pad_at = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      // Padding needs at least two characters before it in the group, since one holds only 6 bits,
      // less than a byte.
      if (!enc.padded || have < 2) return Unexpected(Illegal(i));
      if (pad == 0) pad_at = i;
      ++pad;
      if (have + static_cast<int>(pad) > 4) return Unexpected(Illegal(i));
      continue;
    }
    // After the first "=", only more padding and line breaks may follow.
    if (pad > 0) return Unexpected(Illegal(i));
    int8_t v = table[static_cast<unsigned char>(c)];
    if (v < 0) return Unexpected(Illegal(i));
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (++have == 4) {
      // Four values fill exactly 24 bits, so the top byte needs no mask.
      out.push_back(static_cast<char>(acc >> 16));
      out.push_back(static_cast<char>((acc >> 8) & 0xff));
      out.push_back(static_cast<char>(acc & 0xff));
      acc = 0;
      have = 0;
    }
  }
  if (have == 1) return Unexpected(Illegal(text.size()));
  // A short group must be filled up to four: "Zg=" has 2 + 1 = 3 and fails at the end of the text.
  if (enc.padded && have > 0 && have + static_cast<int>(pad) != 4) return Unexpected(Illegal(text.size()));
  if (pad > 0 && have == 0) return Unexpected(Illegal(pad_at));
  // Bits left over in the last character are ignored, as encoders write
  // them as zero and readers of these formats accept any.
  if (have == 2) {
    // Two characters hold 12 bits, one byte and 4 spare: "Zg" gives 25 * 64 + 32 = 1632, and 1632
    // >> 4 is 102, "f".
    out.push_back(static_cast<char>(acc >> 4));
  } else if (have == 3) {
    // Three characters hold 18 bits, two bytes and 2 spare.
    out.push_back(static_cast<char>(acc >> 10));
    out.push_back(static_cast<char>((acc >> 2) & 0xff));
  }
  return out;
}

}  // namespace ferrow::base64
