/*
 * Checks the instruction-based cipher against a published vector and against OpenSSL over many
 * lengths and counter values, then checks that it can work in place. Each test skips itself where
 * the processor lacks the instructions, since building the cipher there is not allowed. The
 * helpers take keys, IVs and data as byte strings, so the same input can go to both
 * implementations.
 */
#include "fs/config/obscure/aesctr.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace ferrow::fs::config::obscure {
namespace {

// Reads two digits per byte, so "f0f1" gives two bytes; an odd last digit is dropped, and
// std::stoi throws on a pair that does not start with a hex digit.
std::string Unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

// The crypto library's AES-256-CTR of in, the reference.
std::string Reference(const std::string& key, const std::string& iv, const std::string& in) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(in.size(), '\0');
  int n = 0;
  // EXPECT rather than ASSERT, because ASSERT needs a function returning void.
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                               reinterpret_cast<const unsigned char*>(iv.data())),
            1);
  // Counter mode has no padding, so this one call yields all in.size() bytes and no final call is
  // needed.
  EXPECT_EQ(EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                              reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size())),
            1);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

std::string Ours(const std::string& key, const std::string& iv, const std::string& in) {
  AesCtr256 cipher(reinterpret_cast<const unsigned char*>(key.data()));
  std::string out(in.size(), '\0');
  cipher.Crypt(reinterpret_cast<const unsigned char*>(iv.data()), in.data(), out.data(), in.size());
  return out;
}

TEST(AesCtr256, KnownAnswer) {
  if (!AesCtr256::Supported()) GTEST_SKIP() << "no AES instructions";
  // The published CTR-AES256 example: two blocks under one key.
  const std::string key = Unhex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  const std::string iv = Unhex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  const std::string plain = Unhex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
  EXPECT_EQ(Ours(key, iv, plain), Unhex("601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"));
}

TEST(AesCtr256, MatchesTheCryptoLibrary) {
  if (!AesCtr256::Supported()) GTEST_SKIP() << "no AES instructions";
  // A fixed seed, so a failure comes back with the same keys and data on the next run.
  std::mt19937 gen(7);
  auto random = [&](std::size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(gen());
    return s;
  };
  // Counters whose increments carry across bytes, across the two 64-bit
  // halves and around the whole block.
  const std::string ivs[] = {std::string(16, '\0'), random(16), Unhex("000000000000000000000000000000fe"),
                             Unhex("0123456789abcdefffffffffffffffff"), std::string(16, '\xff')};
  // From 17 bytes on, the IV ending in eight ff bytes carries into the high half and the all-ff
  // one wraps to zero. The one ending in fe needs a third block, so 33 bytes, to carry into the
  // next byte.
  for (const std::string& iv : ivs) {
    const std::string key = random(32);
    // Lengths on both sides of one and two blocks, plus the empty text. 4101 bytes are 257 blocks,
    // enough for the lowest counter byte to go all the way round from any start.
    for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 33u, 100u, 4096u + 5}) {
      const std::string in = random(n);
      EXPECT_EQ(Ours(key, iv, in), Reference(key, iv, in)) << "iv " << ::testing::PrintToString(iv) << ", " << n << " bytes";
    }
  }
}

TEST(AesCtr256, InPlace) {
  if (!AesCtr256::Supported()) GTEST_SKIP() << "no AES instructions";
  // The text is 41 bytes, two whole blocks and 9 bytes of a third, so the partial block is tried
  // in place too.
  const std::string key(32, 'k'), iv(16, 'i'), plain = "an obscured password, longer than a block";
  AesCtr256 cipher(reinterpret_cast<const unsigned char*>(key.data()));
  std::string text = plain;
  cipher.Crypt(reinterpret_cast<const unsigned char*>(iv.data()), text.data(), text.data(), text.size());
  EXPECT_EQ(text, Reference(key, iv, plain));
  // Crypt keeps no position between calls: the same IV starts the same key stream again, and the
  // second XOR undoes the first.
  cipher.Crypt(reinterpret_cast<const unsigned char*>(iv.data()), text.data(), text.data(), text.size());
  EXPECT_EQ(text, plain);
}

}  // namespace
}  // namespace ferrow::fs::config::obscure
