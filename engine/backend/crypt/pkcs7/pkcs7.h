// PKCS#7 padding: n bytes of value n fill the data up to the next multiple of
// the block size (a whole block when it is already a multiple).
#pragma once

#include <string>
#include <string_view>

#include "base/errors/errors.h"

namespace ferrow::backend::crypt::pkcs7 {

extern const Error ErrorPaddingNotFound;       // "bad PKCS#7 padding - not padded"
extern const Error ErrorPaddingNotAMultiple;   // "bad PKCS#7 padding - not a multiple of blocksize"
extern const Error ErrorPaddingTooLong;        // "bad PKCS#7 padding - too long"
extern const Error ErrorPaddingTooShort;       // "bad PKCS#7 padding - too short"
extern const Error ErrorPaddingNotAllTheSame;  // "bad PKCS#7 padding - not all the same"

// Pad appends 1 to n bytes of padding; n must be from 2 to 255.
std::string Pad(int n, std::string_view buf);

// PadInto writes buf and its padding to out, which has room for buf.size()
// + n bytes, and gives the padded size.
std::size_t PadInto(int n, std::string_view buf, unsigned char* out);

// Unpad checks the padding and gives buf without it; n must be from 2 to 255.
Result<std::string> Unpad(int n, std::string_view buf);
// UnpaddedSize checks the padding as Unpad does and gives the size of buf
// without it.
Result<std::size_t> UnpaddedSize(int n, std::string_view buf);

}  // namespace ferrow::backend::crypt::pkcs7
