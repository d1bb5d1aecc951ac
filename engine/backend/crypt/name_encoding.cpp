// The text forms of encrypted names.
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

}  // namespace

Result<std::shared_ptr<const fileNameEncoding>> NewNameEncoding(std::string_view text) {
  std::string lower = utf8::ToLower(text);
  if (lower == "base32") return std::make_shared<const caseInsensitiveBase32Encoding>();
  if (lower == "base64") return std::make_shared<const base64NameEncoding>();
  if (lower == "base32768") return Unexpected(errors::New("file name encoding %q is not available in this build", lower));
  return Unexpected(errors::New("unknown file name encoding mode %q", lower));
}

}  // namespace ferrow::backend::crypt
