/*
 * Pads data to a whole number of blocks and strips that padding again, with each padding byte
 * holding the padding's length. Pad sizes a string and lets PadInto fill it, while Unpad cuts at
 * the size UnpaddedSize has verified. A bad block size aborts the process, but bad data comes back
 * as an error.
 */
#include "backend/crypt/pkcs7/pkcs7.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ferrow::backend::crypt::pkcs7 {

const Error ErrorPaddingNotFound = errors::Sentinel("bad PKCS#7 padding - not padded");
const Error ErrorPaddingNotAMultiple = errors::Sentinel("bad PKCS#7 padding - not a multiple of blocksize");
const Error ErrorPaddingTooLong = errors::Sentinel("bad PKCS#7 padding - too long");
const Error ErrorPaddingTooShort = errors::Sentinel("bad PKCS#7 padding - too short");
const Error ErrorPaddingNotAllTheSame = errors::Sentinel("bad PKCS#7 padding - not all the same");

namespace {

// A block size outside 2..255 is a fault of the caller, never of the data.
void Pkcs7CheckBlockSize(int n) {
  if (n < 2 || n > 255) {
    std::fprintf(stderr, "pkcs7: invalid block size %d\n", n);
    std::abort();
  }
}

}  // namespace

std::string Pad(int n, std::string_view buf) {
  Pkcs7CheckBlockSize(n);
  // Room for the largest padding, a full block; resize then trims the excess.
  std::string out(buf.size() + static_cast<std::size_t>(n), '\0');
  out.resize(PadInto(n, buf, reinterpret_cast<unsigned char*>(out.data())));
  return out;
}

std::size_t PadInto(int n, std::string_view buf, unsigned char* out) {
  Pkcs7CheckBlockSize(n);
  // Ranges from 1 to n, never 0: with n = 16, 5 bytes gain 11, and 16 bytes gain 16. The caller's
  // buffer must hold the padded total.
  const std::size_t length = static_cast<std::size_t>(n) - buf.size() % static_cast<std::size_t>(n);
  std::memcpy(out, buf.data(), buf.size());
  std::memset(out + buf.size(), static_cast<int>(length), length);
  return buf.size() + length;
}

Result<std::size_t> UnpaddedSize(int n, std::string_view buf) {
  Pkcs7CheckBlockSize(n);
  if (buf.empty()) return Unexpected(ErrorPaddingNotFound);
  if (buf.size() % static_cast<std::size_t>(n) != 0) return Unexpected(ErrorPaddingNotAMultiple);
  const std::size_t length = static_cast<unsigned char>(buf.back());
  if (length > static_cast<std::size_t>(n)) return Unexpected(ErrorPaddingTooLong);
  if (length == 0) return Unexpected(ErrorPaddingTooShort);
  // The start cannot underflow: length is at most n, and a non-empty multiple of n holds at least
  // n bytes.
  for (std::size_t i = buf.size() - length; i < buf.size(); ++i) {
    if (static_cast<unsigned char>(buf[i]) != length) return Unexpected(ErrorPaddingNotAllTheSame);
  }
  return buf.size() - length;
}

Result<std::string> Unpad(int n, std::string_view buf) {
  Result<std::size_t> size = UnpaddedSize(n, buf);
  if (!size) return Unexpected(size.error());
  return std::string(buf.substr(0, *size));
}

}  // namespace ferrow::backend::crypt::pkcs7
