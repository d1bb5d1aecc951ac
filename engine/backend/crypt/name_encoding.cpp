// The text forms of encrypted names.
#include <array>
#include <cstdint>
#include <string>

#include "backend/crypt/cipher.h"
#include "base/encoding/base64.h"
#include "base/strfmt/utf8.h"

namespace ferrow::backend::crypt {

const Error ErrorBadBase32Encoding = errors::Sentinel("bad base32 filename encoding");

namespace {

// RFC 4648 base32 with the extended-hex alphabet, lower case, unpadded:
// safe on remotes that ignore letter case.
class caseInsensitiveBase32Encoding final : public fileNameEncoding {
 public:
  std::string EncodeToString(std::string_view bytes) const override {
    static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuv";
    std::string out;
    out.reserve((bytes.size() * 8 + 4) / 5);
    uint32_t acc = 0;
    int bits = 0;
    for (char ch : bytes) {
      acc = (acc << 8) | static_cast<unsigned char>(ch);
      bits += 8;
      while (bits >= 5) {
        out.push_back(kDigits[(acc >> (bits - 5)) & 31]);
        bits -= 5;
      }
    }
    if (bits > 0) out.push_back(kDigits[(acc << (5 - bits)) & 31]);
    return out;
  }

  // Decodes in any letter case; the padding is never stored, so a text
  // with it is no name of ours.
  Result<std::string> DecodeString(std::string_view text) const override {
    if (text.ends_with('=')) return Unexpected(ErrorBadBase32Encoding);
    // A whole number of 8-character groups once padded, and no bits left over.
    std::size_t rem = text.size() % 8;
    if (rem == 1 || rem == 3 || rem == 6) return Unexpected(errors::New("illegal base32 data at input byte %d", text.size()));
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      char ch = text[i];
      int v;
      if (ch >= '0' && ch <= '9') v = ch - '0';
      else if (ch >= 'a' && ch <= 'v') v = ch - 'a' + 10;
      else if (ch >= 'A' && ch <= 'V') v = ch - 'A' + 10;
      else return Unexpected(errors::New("illegal base32 data at input byte %d", i));
      acc = (acc << 5) | static_cast<uint32_t>(v);
      bits += 5;
      if (bits >= 8) {
        out.push_back(static_cast<char>((acc >> (bits - 8)) & 0xff));
        bits -= 8;
      }
    }
    return out;
  }
};

class base64NameEncoding final : public fileNameEncoding {
 public:
  std::string EncodeToString(std::string_view bytes) const override {
    return base64::Encode(base64::RawURLEncoding, bytes);
  }
  Result<std::string> DecodeString(std::string_view text) const override {
    return base64::Decode(base64::RawURLEncoding, text);
  }
};

// The code point ranges of base32768, ascending. Each holds whole blocks of
// 32 code points, 32-aligned: 1024 blocks for 15-bit values, then 4 blocks
// for the final value of up to 7 bits.
struct Base32768Range {
  char32_t first, last;
};
constexpr Base32768Range kBase32768Ranges15[] = {
    {0x04A0, 0x04BF}, {0x0500, 0x051F}, {0x0680, 0x06BF}, {0x0760, 0x079F}, {0x07C0, 0x07DF}, {0x1000, 0x101F},
    {0x10A0, 0x10BF}, {0x1100, 0x115F}, {0x1180, 0x119F}, {0x11E0, 0x123F}, {0x1260, 0x127F}, {0x12E0, 0x12FF},
    {0x1320, 0x133F}, {0x13A0, 0x13DF}, {0x1420, 0x165F}, {0x16A0, 0x16DF}, {0x1780, 0x179F}, {0x1820, 0x185F},
    {0x18C0, 0x18DF}, {0x1980, 0x199F}, {0x19E0, 0x19FF}, {0x1A20, 0x1A3F}, {0x1BC0, 0x1BDF}, {0x1C00, 0x1C1F},
    {0x1D00, 0x1D1F}, {0x21E0, 0x21FF}, {0x22C0, 0x22DF}, {0x2340, 0x23DF}, {0x2400, 0x241F}, {0x2500, 0x275F},
    {0x2780, 0x27BF}, {0x2800, 0x297F}, {0x29A0, 0x29BF}, {0x2A20, 0x2A5F}, {0x2A80, 0x2ABF}, {0x2AE0, 0x2B5F},
    {0x2C00, 0x2C1F}, {0x2C80, 0x2CDF}, {0x2D00, 0x2D1F}, {0x2D40, 0x2D5F}, {0x2EA0, 0x2EDF}, {0x31C0, 0x31DF},
    {0x3400, 0x4D9F}, {0x4DC0, 0x9FBF}, {0xA000, 0xA47F}, {0xA4A0, 0xA4BF}, {0xA500, 0xA5FF}, {0xA640, 0xA65F},
    {0xA6A0, 0xA6DF}, {0xA700, 0xA75F}, {0xA780, 0xA79F}, {0xA840, 0xA85F},
};
constexpr Base32768Range kBase32768Ranges7[] = {{0x0180, 0x019F}, {0x0240, 0x025F}, {0x0260, 0x027F}, {0x0280, 0x029F}};

constexpr int kBase32768Blocks15 = 1024;
constexpr int kBase32768Blocks7 = 4;
constexpr char32_t kBase32768End = 0xA860;  // past the highest code point used

// The block starts in value order, and for every 32-aligned block of code
// points below kBase32768End the value block it holds (-1: none).
struct Base32768Tables {
  std::array<char32_t, kBase32768Blocks15> starts15{};
  std::array<char32_t, kBase32768Blocks7> starts7{};
  std::array<int16_t, kBase32768End / 32> block15{};
  std::array<int8_t, kBase32768End / 32> block7{};

  Base32768Tables() {
    block15.fill(-1);
    block7.fill(-1);
    int n = 0;
    for (Base32768Range r : kBase32768Ranges15) {
      for (char32_t s = r.first; s < r.last; s += 32, ++n) {
        starts15[n] = s;
        block15[s / 32] = static_cast<int16_t>(n);
      }
    }
    n = 0;
    for (Base32768Range r : kBase32768Ranges7) {
      for (char32_t s = r.first; s < r.last; s += 32, ++n) {
        starts7[n] = s;
        block7[s / 32] = static_cast<int8_t>(n);
      }
    }
  }
};

const Base32768Tables& Base32768Table() {
  static const Base32768Tables tables;
  return tables;
}

// Base32768: 15 bits per character from a repertoire of letters that most
// file systems count as one UTF-16 unit each, for short stored names on
// remotes that limit names in characters. The last character carries the
// remaining bits, padded with 1 bits, in 7 bits when they fit.
class base32768NameEncoding final : public fileNameEncoding {
 public:
  std::string EncodeToString(std::string_view bytes) const override {
    const Base32768Tables& tab = Base32768Table();
    std::string out;
    out.reserve((bytes.size() * 8 + 14) / 15 * 3);
    uint32_t acc = 0;
    int bits = 0;
    for (char ch : bytes) {
      acc = (acc << 8) | static_cast<unsigned char>(ch);
      bits += 8;
      if (bits >= 15) {
        const uint32_t k = (acc >> (bits - 15)) & 0x7FFF;
        utf8::AppendRune(out, tab.starts15[k >> 5] + (k & 31));
        bits -= 15;
      }
    }
    if (bits > 0) {
      const int width = bits <= 7 ? 7 : 15;
      const uint32_t k = ((acc << (width - bits)) | ((1u << (width - bits)) - 1)) & ((1u << width) - 1);
      const char32_t start = width == 7 ? tab.starts7[k >> 5] : tab.starts15[k >> 5];
      utf8::AppendRune(out, start + (k & 31));
    }
    return out;
  }

  Result<std::string> DecodeString(std::string_view text) const override {
    const Base32768Tables& tab = Base32768Table();
    std::string out;
    out.reserve(text.size());
    uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < text.size();) {
      auto [c, n] = utf8::DecodeRune(text.substr(i));
      int width = 0;
      uint32_t k = 0;
      if (c < kBase32768End && !(c == utf8::kRuneError && n == 1)) {
        if (int b = tab.block15[c / 32]; b >= 0) {
          width = 15;
          k = static_cast<uint32_t>(b) << 5 | (c & 31);
        } else if (int b7 = tab.block7[c / 32]; b7 >= 0 && i + n == text.size()) {
          width = 7;
          k = static_cast<uint32_t>(b7) << 5 | (c & 31);
        }
      }
      if (width == 0) return Unexpected(errors::New("illegal base32768 data at input byte %d", i));
      i += n;
      acc = (acc << width) | k;
      bits += width;
      while (bits >= 8) {
        out.push_back(static_cast<char>((acc >> (bits - 8)) & 0xFF));
        bits -= 8;
      }
      acc &= (1u << bits) - 1;
    }
    // What is left over is padding, all 1 bits.
    if (acc != (1u << bits) - 1) return Unexpected(errors::New("illegal base32768 padding"));
    return out;
  }
};

}  // namespace

Result<std::shared_ptr<const fileNameEncoding>> NewNameEncoding(std::string_view text) {
  std::string lower = utf8::ToLower(text);
  if (lower == "base32") return std::make_shared<const caseInsensitiveBase32Encoding>();
  if (lower == "base64") return std::make_shared<const base64NameEncoding>();
  if (lower == "base32768") return std::make_shared<const base32768NameEncoding>();
  return Unexpected(errors::New("unknown file name encoding mode %q", lower));
}

}  // namespace ferrow::backend::crypt
