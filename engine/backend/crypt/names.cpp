// Name encryption: the standard (EME), obfuscated and plain forms of stored
// names, applied segment by segment to "/"-separated paths.
#include <cstdint>
#include <string>
#include <vector>

#include "backend/crypt/cipher.h"
#include "backend/crypt/pkcs7/pkcs7.h"
#include "base/strconv/strconv.h"
#include "base/strfmt/utf8.h"
#include "lib/version/version.h"

namespace ferrow::backend::crypt {

const Error ErrorNotAMultipleOfBlocksize = errors::Sentinel("not a multiple of blocksize");
const Error ErrorTooShortAfterDecode = errors::Sentinel("too short after base32 decode");
const Error ErrorTooLongAfterDecode = errors::Sentinel("too long after base32 decode");
const Error ErrorNotAnEncryptedFileName = errors::Sentinel("not an encrypted file - does not match suffix");
const Error ErrorBadDecryptedName = errors::Sentinel("not an encrypted file - decrypts to a name that can't be a path segment");

namespace {

// The longest padded segment EME takes.
constexpr std::size_t kNameMaxPadded = static_cast<std::size_t>(kEmeBlockSize) * kEmeMaxBlocks;

// Walks the segments of path, changing each with change when directory names
// are encrypted or it is the last one. A version tag before the last
// segment's extension stays readable: it is taken off, and put back into the
// changed name at the same time.
template <typename Change>
Result<std::string> NamesWalkPath(std::string_view path, bool dirNameEncrypt, Change change) {
  std::string out;
  std::size_t slash = path.find('/');
  if (slash != std::string_view::npos) out.reserve(path.size() * 2);
  std::size_t start = 0;
  for (;; slash = path.find('/', start)) {
    const bool last = slash == std::string_view::npos;
    std::string_view segment = path.substr(start, last ? std::string_view::npos : slash - start);
    if (start > 0) out.push_back('/');
    if (!dirNameEncrypt && !last) {
      out.append(segment);
      start = slash + 1;
      continue;
    }
    // Every version tag holds "-v": most names skip the pattern search.
    if (last && segment.find("-v") != std::string_view::npos && lib::version::Match(segment)) {
      auto [stamp, bare] = lib::version::Remove(segment);
      if (bare != segment) {
        Result<std::string> changed = change(bare);
        if (!changed) return Unexpected(changed.error());
        out.append(lib::version::Add(*changed, stamp));
        return out;
      }
    }
    Result<std::string> changed = change(segment);
    if (!changed) return Unexpected(changed.error());
    if (start == 0 && last) return changed;  // a single segment: no copy
    out.append(*changed);
    if (last) return out;
    start = slash + 1;
  }
}

// A decrypted segment must name one entry inside its directory: ".", ".."
// or a segment holding "/" or NUL would let whoever writes to the wrapped
// remote steer a local destination outside its folder.
Result<std::string> NamesCheckDecrypted(Result<std::string> segment) {
  if (!segment) return segment;
  if (*segment == "." || *segment == ".." || segment->find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
    return Unexpected(ErrorBadDecryptedName);
  }
  return segment;
}

// K of the obfuscation: the sum of the name key's bytes.
int NamesObfuscationKey(const std::array<unsigned char, 32>& nameKey) {
  int k = 0;
  for (unsigned char b : nameKey) k += b;
  return k;
}

// A letter's number: "A".."Z" are 0..25, "a".."z" 26..51; -1 for no letter.
int NamesLetterNumber(char32_t c) {
  if (c >= U'A' && c <= U'Z') return static_cast<int>(c - U'A');
  if (c >= U'a' && c <= U'z') return static_cast<int>(c - U'a') + 26;
  return -1;
}

char32_t NamesLetterOf(int number) {
  return number < 26 ? U'A' + static_cast<char32_t>(number) : U'a' + static_cast<char32_t>(number - 26);
}

// In mode off a name that is nothing but a version stamp is not a name of
// ours: it would list as a file without a name.
bool NamesOffBareStamp(std::string_view plain) {
  return lib::version::Match(plain) && lib::version::Remove(plain).second.empty();
}

// x mod m in 0..m-1 for any sign of x.
int64_t NamesWrap(int64_t x, int64_t m) { return ((x % m) + m) % m; }

}  // namespace

// ---- Standard mode ----

Result<std::string> Cipher::encryptSegment(std::string_view plaintext) const {
  if (plaintext.empty()) return std::string();
  if (plaintext.size() >= kNameMaxPadded) {
    return Unexpected(errors::New("file name segment too long to encrypt: %d bytes, at most %d",
                                  plaintext.size(), kNameMaxPadded - 1));
  }
  // Padded and sealed in place on the stack.
  unsigned char padded[kNameMaxPadded];
  const std::size_t size = pkcs7::PadInto(kEmeBlockSize, plaintext, padded);
  if (Error err = emeTransformInPlace(*block_, nameTweak_, padded, size, emeDirection::kEncrypt)) {
    return Unexpected(err);
  }
  return fileNameEnc_->EncodeToString(std::string_view(reinterpret_cast<const char*>(padded), size));
}

Result<std::string> Cipher::decryptSegment(std::string_view ciphertext) const {
  if (ciphertext.empty()) return std::string();
  Result<std::string> raw = fileNameEnc_->DecodeString(ciphertext);
  if (!raw) return Unexpected(raw.error());
  if (raw->size() % kEmeBlockSize != 0) return Unexpected(ErrorNotAMultipleOfBlocksize);
  if (raw->empty()) return Unexpected(ErrorTooShortAfterDecode);
  if (raw->size() > kNameMaxPadded) return Unexpected(ErrorTooLongAfterDecode);
  // Opened and unpadded in the decoded string itself.
  if (Error err = emeTransformInPlace(*block_, nameTweak_, reinterpret_cast<unsigned char*>(raw->data()), raw->size(),
                                      emeDirection::kDecrypt)) {
    return Unexpected(err);
  }
  Result<std::size_t> size = pkcs7::UnpaddedSize(kEmeBlockSize, *raw);
  if (!size) return Unexpected(size.error());
  raw->resize(*size);
  return raw;
}

// ---- Obfuscation ----

std::string Cipher::obfuscateSegment(std::string_view plaintext) const {
  if (plaintext.empty()) return std::string();
  if (!utf8::Valid(plaintext)) return "!." + std::string(plaintext);

  std::vector<char32_t> runes;
  int64_t sum = 0;
  for (std::size_t i = 0; i < plaintext.size();) {
    auto [c, n] = utf8::DecodeRune(plaintext.substr(i));
    runes.push_back(c);
    sum += c;
    i += n;
  }
  const int64_t dir = sum % 256;
  std::string out = std::to_string(dir) + ".";
  const int64_t d = dir + NamesObfuscationKey(nameKey_);

  for (char32_t c : runes) {
    if (c == U'!') {
      out += "!!";
    } else if (c >= U'0' && c <= U'9') {
      const int64_t t = d % 9 + 1;
      out.push_back(static_cast<char>('0' + (c - U'0' + t) % 10));
    } else if (int number = NamesLetterNumber(c); number >= 0) {
      const int64_t t = d % 25 + 1;
      utf8::AppendRune(out, NamesLetterOf(static_cast<int>((number + t) % 52)));
    } else if (c >= 0xA0 && c <= 0xFF) {
      const int64_t t = d % 95 + 1;
      utf8::AppendRune(out, static_cast<char32_t>(0xA0 + (c - 0xA0 + t) % 96));
    } else if (c < 0x100) {
      utf8::AppendRune(out, c);
    } else {
      const int64_t t = d % 127 + 1;
      const char32_t base = c & ~char32_t{0xFF};
      const char32_t r = base + static_cast<char32_t>((c - base + t) % 256);
      if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) {
        out.push_back('!');
        utf8::AppendRune(out, c);
      } else {
        utf8::AppendRune(out, r);
      }
    }
  }
  return out;
}

Result<std::string> Cipher::deobfuscateSegment(std::string_view ciphertext) const {
  if (ciphertext.empty()) return std::string();
  const std::size_t dot = ciphertext.find('.');
  if (dot == std::string_view::npos) return Unexpected(ErrorNotAnEncryptedFileName);
  std::string_view number = ciphertext.substr(0, dot);
  std::string_view rest = ciphertext.substr(dot + 1);
  if (number == "!") return std::string(rest);
  Result<int64_t> dir = strconv::ParseInt(number);
  if (!dir) return Unexpected(ErrorNotAnEncryptedFileName);
  // We only ever write 0 to 255; a number so large that adding the key
  // overflows is no name of ours.
  int64_t d = 0;
  if (__builtin_add_overflow(*dir, NamesObfuscationKey(nameKey_), &d)) return Unexpected(ErrorNotAnEncryptedFileName);

  // The rotations are taken back modulo the size of each class, so a stored
  // name with a negative number (whose remainders are negative) still gives
  // characters of the same class.
  std::string out;
  out.reserve(rest.size());
  bool quoted = false;
  for (std::size_t i = 0; i < rest.size();) {
    auto [c, n] = utf8::DecodeRune(rest.substr(i));
    i += n;
    if (quoted) {
      utf8::AppendRune(out, c);
      quoted = false;
    } else if (c == U'!') {
      quoted = true;
    } else if (c >= U'0' && c <= U'9') {
      const int64_t t = d % 9 + 1;
      out.push_back(static_cast<char>('0' + NamesWrap(c - U'0' - t, 10)));
    } else if (int letter = NamesLetterNumber(c); letter >= 0) {
      const int64_t t = d % 25 + 1;
      utf8::AppendRune(out, NamesLetterOf(static_cast<int>(NamesWrap(letter - t, 52))));
    } else if (c >= 0xA0 && c <= 0xFF) {
      const int64_t t = d % 95 + 1;
      utf8::AppendRune(out, static_cast<char32_t>(0xA0 + NamesWrap(static_cast<int64_t>(c) - 0xA0 - t, 96)));
    } else if (c < 0x100) {
      utf8::AppendRune(out, c);
    } else {
      const int64_t t = d % 127 + 1;
      const char32_t base = c & ~char32_t{0xFF};
      utf8::AppendRune(out, base + static_cast<char32_t>(NamesWrap(static_cast<int64_t>(c - base) - t, 256)));
    }
  }
  return out;
}

// ---- Paths ----

Result<std::string> Cipher::encryptFileName(std::string_view path) const {
  return NamesWalkPath(path, dirNameEncrypt_, [this](std::string_view segment) -> Result<std::string> {
    if (mode_ == crypt::NameEncryptionMode::kObfuscate) return obfuscateSegment(segment);
    return encryptSegment(segment);
  });
}

Result<std::string> Cipher::decryptFileName(std::string_view path) const {
  return NamesWalkPath(path, dirNameEncrypt_, [this](std::string_view segment) -> Result<std::string> {
    if (mode_ == crypt::NameEncryptionMode::kObfuscate) return NamesCheckDecrypted(deobfuscateSegment(segment));
    return NamesCheckDecrypted(decryptSegment(segment));
  });
}

Result<std::string> Cipher::EncryptFileName(std::string_view path) const {
  if (mode_ == crypt::NameEncryptionMode::kOff) {
    // What the listing would refuse is never stored.
    if (NamesOffBareStamp(path)) {
      return Unexpected(errors::New("can't store %q with name encryption off: the name is only a version stamp", path));
    }
    return std::string(path) + encryptedSuffix_;
  }
  return encryptFileName(path);
}

Result<std::string> Cipher::EncryptDirName(std::string_view path) const {
  if (mode_ == crypt::NameEncryptionMode::kOff || !dirNameEncrypt_) return std::string(path);
  return encryptFileName(path);
}

Result<std::string> Cipher::DecryptFileName(std::string_view path) const {
  if (mode_ != crypt::NameEncryptionMode::kOff) return decryptFileName(path);
  if (path.size() <= encryptedSuffix_.size() || !path.ends_with(encryptedSuffix_)) {
    return Unexpected(ErrorNotAnEncryptedFileName);
  }
  std::string plain(path.substr(0, path.size() - encryptedSuffix_.size()));
  if (NamesOffBareStamp(plain)) return Unexpected(ErrorNotAnEncryptedFileName);
  const std::size_t slash = plain.rfind('/');
  std::string_view last = std::string_view(plain).substr(slash == std::string::npos ? 0 : slash + 1);
  if (last == "." || last == ".." || last.find('\0') != std::string_view::npos) {
    return Unexpected(ErrorBadDecryptedName);
  }
  return plain;
}

Result<std::string> Cipher::DecryptDirName(std::string_view path) const {
  if (mode_ == crypt::NameEncryptionMode::kOff || !dirNameEncrypt_) return std::string(path);
  return decryptFileName(path);
}

}  // namespace ferrow::backend::crypt
