// The EME wide-block mode over AES-256: a tweakable cipher over 1 to 128
// blocks of 16 bytes in which every output byte depends on every input byte,
// so equal names give equal stored names and nothing else leaks.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/errors/errors.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace ferrow::backend::crypt {

inline constexpr int kEmeBlockSize = 16;
inline constexpr int kEmeMaxBlocks = 128;

// aesBlock is an AES-256 key whose key schedules are made once. It is safe
// for concurrent use: a shared EVP context may not be used by two threads,
// so each thread keeps its own copies of the prepared contexts (made on its
// first call for this key) and uses them for every later call.
class aesBlock {
 public:
  static Result<std::unique_ptr<aesBlock>> New(const std::array<unsigned char, 32>& key);
  ~aesBlock();
  aesBlock(const aesBlock&) = delete;
  aesBlock& operator=(const aesBlock&) = delete;

  // Encrypt and Decrypt transform whole 16-byte blocks of data in place.
  void Encrypt(unsigned char* data, std::size_t size) const;
  void Decrypt(unsigned char* data, std::size_t size) const;

  // EME's mask of block j (below kEmeMaxBlocks): 2^(j+1) * E(0), made once.
  const unsigned char* emeMask(std::size_t j) const { return masks_[j].data(); }

 private:
  aesBlock() = default;
  void apply(bool encrypt, unsigned char* data, std::size_t size) const;

  uint64_t id_ = 0;  // tells this key's contexts apart in a thread's cache
  EVP_CIPHER_CTX* encrypt_ = nullptr;
  EVP_CIPHER_CTX* decrypt_ = nullptr;
  std::array<std::array<unsigned char, kEmeBlockSize>, kEmeMaxBlocks> masks_{};
};

enum class emeDirection { kEncrypt, kDecrypt };

// emeTransformInPlace encrypts or decrypts data (1 to 128 whole blocks)
// under the 16-byte tweak, in place.
Error emeTransformInPlace(const aesBlock& block, const std::array<unsigned char, 16>& tweak, unsigned char* data,
                          std::size_t size, emeDirection direction);

// emeTransform is emeTransformInPlace on a copy of data.
Result<std::string> emeTransform(const aesBlock& block, const std::array<unsigned char, 16>& tweak,
                                 std::string_view data, emeDirection direction);

}  // namespace ferrow::backend::crypt
