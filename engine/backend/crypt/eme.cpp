#include "backend/crypt/eme.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace ferrow::backend::crypt {
namespace {

using EmeBlock = std::array<unsigned char, kEmeBlockSize>;

// Multiplication by x in GF(2^128), bytes taken least significant first.
void EmeMultByTwo(EmeBlock& b) {
  const unsigned char carry = b[15] >> 7;
  for (int i = 15; i > 0; --i) b[i] = static_cast<unsigned char>(b[i] << 1 | b[i - 1] >> 7);
  b[0] = static_cast<unsigned char>(b[0] << 1);
  if (carry) b[0] ^= 0x87;
}

void EmeXorInto(unsigned char* dst, const unsigned char* src) {
  for (int i = 0; i < kEmeBlockSize; ++i) dst[i] ^= src[i];
}

EVP_CIPHER_CTX* EmePreparedContext(const std::array<unsigned char, 32>& key, int encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return nullptr;
  if (EVP_CipherInit_ex(ctx, EVP_aes_256_ecb(), nullptr, key.data(), nullptr, encrypt) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

}  // namespace

Result<std::unique_ptr<aesBlock>> aesBlock::New(const std::array<unsigned char, 32>& key) {
  std::unique_ptr<aesBlock> b(new aesBlock());
  b->encrypt_ = EmePreparedContext(key, 1);
  b->decrypt_ = EmePreparedContext(key, 0);
  if (b->encrypt_ == nullptr || b->decrypt_ == nullptr) return Unexpected(errors::New("failed to set up AES-256"));
  return b;
}

aesBlock::~aesBlock() {
  EVP_CIPHER_CTX_free(encrypt_);
  EVP_CIPHER_CTX_free(decrypt_);
}

void aesBlock::apply(EVP_CIPHER_CTX* prepared, unsigned char* data, std::size_t size) const {
  // The copy carries the key schedule, so the key is not expanded again.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int out_len = 0;
  const bool ok = ctx != nullptr && EVP_CIPHER_CTX_copy(ctx, prepared) == 1 &&
                  EVP_CipherUpdate(ctx, data, &out_len, data, static_cast<int>(size)) == 1 &&
                  static_cast<std::size_t>(out_len) == size;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) {
    // Only memory exhaustion gets here; going on would store garbage names.
    std::fprintf(stderr, "crypt: AES block operation failed\n");
    std::abort();
  }
}

void aesBlock::Encrypt(unsigned char* data, std::size_t size) const { apply(encrypt_, data, size); }
void aesBlock::Decrypt(unsigned char* data, std::size_t size) const { apply(decrypt_, data, size); }

Result<std::string> emeTransform(const aesBlock& block, const std::array<unsigned char, 16>& tweak,
                                 std::string_view data, emeDirection direction) {
  if (data.empty() || data.size() % kEmeBlockSize != 0) {
    return Unexpected(errors::New("EME: data length %d is not a positive multiple of %d", data.size(), kEmeBlockSize));
  }
  const std::size_t m = data.size() / kEmeBlockSize;
  if (m > static_cast<std::size_t>(kEmeMaxBlocks)) {
    return Unexpected(errors::New("EME: %d blocks is more than %d", m, kEmeMaxBlocks));
  }
  auto transform = [&](unsigned char* p, std::size_t size) {
    if (direction == emeDirection::kEncrypt) {
      block.Encrypt(p, size);
    } else {
      block.Decrypt(p, size);
    }
  };

  // L_j = 2^(j+1) * E(0) for block j.
  std::vector<EmeBlock> masks(m);
  EmeBlock l{};
  block.Encrypt(l.data(), l.size());
  for (std::size_t j = 0; j < m; ++j) {
    EmeMultByTwo(l);
    masks[j] = l;
  }

  std::string out(data);
  auto* c = reinterpret_cast<unsigned char*>(out.data());
  for (std::size_t j = 0; j < m; ++j) EmeXorInto(c + j * kEmeBlockSize, masks[j].data());
  transform(c, out.size());

  // MP = T xor all PPP_j; MC = E(MP); M = MP xor MC.
  EmeBlock mp = tweak;
  for (std::size_t j = 0; j < m; ++j) EmeXorInto(mp.data(), c + j * kEmeBlockSize);
  EmeBlock mc = mp;
  transform(mc.data(), mc.size());
  EmeBlock mask = mp;
  EmeXorInto(mask.data(), mc.data());

  // CCC_j = PPP_j xor 2^j * M for j >= 1; CCC_0 = MC xor T xor the others.
  EmeBlock ccc0 = mc;
  EmeXorInto(ccc0.data(), tweak.data());
  for (std::size_t j = 1; j < m; ++j) {
    EmeMultByTwo(mask);
    EmeXorInto(c + j * kEmeBlockSize, mask.data());
    EmeXorInto(ccc0.data(), c + j * kEmeBlockSize);
  }
  std::memcpy(c, ccc0.data(), kEmeBlockSize);

  transform(c, out.size());
  for (std::size_t j = 0; j < m; ++j) EmeXorInto(c + j * kEmeBlockSize, masks[j].data());
  return out;
}

}  // namespace ferrow::backend::crypt
