/*
 * Makes a fresh Ed25519 key pair for each object, keeps its public half as base64 text and signs
 * messages with the private half.
 */
#include "testing/signing_key.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>

namespace pellumar::testing {

namespace {

std::string base64(const unsigned char* bytes, size_t size) {
  // Base64 turns each 3 bytes or part of them into 4 characters: 32 bytes give 44, 64 give 88. The
  // extra byte takes the NUL that EVP_EncodeBlock writes, cut off again below.
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes, int(size));
  out.resize(size_t(n));
  return out;
}

}  // namespace

SigningKey::SigningKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free) {
  EXPECT_NE(key_, nullptr);
  unsigned char raw[32];
  size_t size = sizeof raw;
  EXPECT_EQ(EVP_PKEY_get_raw_public_key(key_.get(), raw, &size), 1);
  EXPECT_EQ(size, sizeof raw);
  publicKey_ = base64(raw, size);
}

SigningKey::~SigningKey() = default;

std::string SigningKey::sign(const std::string& message) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char sig[64];
  size_t size = sizeof sig;
  // No digest is named, as Ed25519 does its own hashing.
  EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()), 1);
  EXPECT_EQ(EVP_DigestSign(ctx.get(), sig, &size, reinterpret_cast<const unsigned char*>(message.data()), message.size()),
            1);
  return base64(sig, size);
}

}  // namespace pellumar::testing
