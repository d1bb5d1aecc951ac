#include "backend/crypt/pkcs7/pkcs7.h"

#include <cstdio>
#include <cstdlib>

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
  const std::size_t length = static_cast<std::size_t>(n) - buf.size() % static_cast<std::size_t>(n);
  std::string out;
  out.reserve(buf.size() + length);
  out.append(buf);
  out.append(length, static_cast<char>(length));
  return out;
}

Result<std::string> Unpad(int n, std::string_view buf) {
  Pkcs7CheckBlockSize(n);
  if (buf.empty()) return Unexpected(ErrorPaddingNotFound);
  if (buf.size() % static_cast<std::size_t>(n) != 0) return Unexpected(ErrorPaddingNotAMultiple);
  const std::size_t length = static_cast<unsigned char>(buf.back());
  if (length > static_cast<std::size_t>(n)) return Unexpected(ErrorPaddingTooLong);
  if (length == 0) return Unexpected(ErrorPaddingTooShort);
  for (std::size_t i = buf.size() - length; i < buf.size(); ++i) {
    if (static_cast<unsigned char>(buf[i]) != length) return Unexpected(ErrorPaddingNotAllTheSame);
  }
  return std::string(buf.substr(0, buf.size() - length));
}

}  // namespace ferrow::backend::crypt::pkcs7
