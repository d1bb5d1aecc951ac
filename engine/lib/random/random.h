// Random texts: pronounceable names for temporary files and random
// passwords.
#pragma once

#include <string>

#include "base/errors/errors.h"
#include "base/io/io.h"

namespace ferrow::lib::random {

// StringFn gives a pronounceable text of n characters made from n bytes of
// source: consonant, vowel, consonant, vowel, consonant, vowel, consonant,
// digit, and again. A source that cannot deliver stops the program; it is
// meant for sources that cannot fail.
std::string StringFn(std::size_t n, io::Reader& source);

// String is StringFn over the cryptographic random source.
std::string String(std::size_t n);

// Password gives bits of cryptographic randomness (rounded up to whole
// bytes) in unpadded URL-safe base64: 128 bits give 22 characters.
Result<std::string> Password(int bits);

// CryptoReader reads from the system's cryptographic random source.
io::Reader& CryptoReader();

// StoredCryptoReader gives the same bytes from a store of its own, filled
// from CryptoReader a few kilobytes at a time, each byte given out once:
// for values drawn for every file (nonces), without a call into the system
// for each. Safe from several threads; a read larger than the store goes to
// CryptoReader itself. A child forked from the process would hold a copy
// of the store: this program forks only to run another program at once.
io::Reader& StoredCryptoReader();

}  // namespace ferrow::lib::random
