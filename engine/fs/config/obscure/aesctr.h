// AES-256 in counter mode on the processor's AES instructions.
//
// Obscured passwords are a few dozen bytes under one key: starting the
// whole crypto library for them (loading it, its configuration, its
// algorithm tables) costs many times what the cipher does. This is the
// cipher alone, for x86-64 processors with the AES instructions; callers
// fall back to the crypto library where Supported() is false.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace ferrow::fs::config::obscure {

class AesCtr256 {
 public:
  // Whether this processor (and this build) has the instructions.
  static bool Supported();

  // The key schedule of a 32-byte key. Only where Supported().
  explicit AesCtr256(const unsigned char* key);
  ~AesCtr256();
  AesCtr256(const AesCtr256&) = delete;
  AesCtr256& operator=(const AesCtr256&) = delete;

  // XORs n bytes of in with the key stream whose first counter block is iv
  // (16 bytes, counted up as one 128-bit big-endian number), into out.
  // in and out may be the same.
  void Crypt(const unsigned char* iv, const char* in, char* out, std::size_t n) const;

 private:
  alignas(16) std::array<std::uint8_t, 15 * 16> rounds_{};
};

}  // namespace ferrow::fs::config::obscure
