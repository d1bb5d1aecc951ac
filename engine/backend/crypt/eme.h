// The EME wide-block mode over AES-256: a tweakable cipher over 1 to 128
// blocks of 16 bytes in which every output byte depends on every input byte,
// so equal names give equal stored names and nothing else leaks.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "base/errors/errors.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace ferrow::backend::crypt {

inline constexpr int kEmeBlockSize = 16;
inline constexpr int kEmeMaxBlocks = 128;

// aesBlock is an AES-256 key whose key schedules are made once. It is safe
// for concurrent use: every call works on its own copy of the prepared
// OpenSSL context, as a shared EVP context may not be used by two threads.
class aesBlock {
 public:
  static Result<std::unique_ptr<aesBlock>> New(const std::array<unsigned char, 32>& key);
  ~aesBlock();
  aesBlock(const aesBlock&) = delete;
  aesBlock& operator=(const aesBlock&) = delete;

  // Encrypt and Decrypt transform whole 16-byte blocks of data in place.
  void Encrypt(unsigned char* data, std::size_t size) const;
  void Decrypt(unsigned char* data, std::size_t size) const;

 private:
  aesBlock() = default;
  void apply(EVP_CIPHER_CTX* prepared, unsigned char* data, std::size_t size) const;

  EVP_CIPHER_CTX* encrypt_ = nullptr;
  EVP_CIPHER_CTX* decrypt_ = nullptr;
};

enum class emeDirection { kEncrypt, kDecrypt };

// emeTransform encrypts or decrypts data (1 to 128 whole blocks) under the
// 16-byte tweak.
Result<std::string> emeTransform(const aesBlock& block, const std::array<unsigned char, 16>& tweak,
                                 std::string_view data, emeDirection direction);

}  // namespace ferrow::backend::crypt
