/*
 * Encrypts or decrypts 1 to 128 blocks of 16 bytes as one unit: a masked AES pass over the blocks,
 * a mixing step that ties them together through the tweak, then a second masked AES pass.
 * aesBlock::New prepares one context per direction and the table of masks. A call to Encrypt or
 * Decrypt goes through apply, which finds the calling thread's own copies of those contexts by key
 * id. Bad lengths come back as errors, while a failing AES call ends the process.
 */
#include "backend/crypt/eme.h"

#include <openssl/evp.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ferrow::backend::crypt {
namespace {

using EmeBlock = std::array<unsigned char, kEmeBlockSize>;

// Multiplication by x in GF(2^128), bytes taken least significant first.
void EmeMultByTwo(EmeBlock& b) {
  // The top bit is saved first because the loop overwrites b[15]. The loop runs downwards so that
  // b[i - 1] still holds its old value. With only b[15] = 0x80 set, the result is b[0] = 0x87 and
  // zeros elsewhere.
  const unsigned char carry = b[15] >> 7;
  for (int i = 15; i > 0; --i) b[i] = static_cast<unsigned char>(b[i] << 1 | b[i - 1] >> 7);
  b[0] = static_cast<unsigned char>(b[0] << 1);
  if (carry) b[0] ^= 0x87;
}

void EmeXorInto(unsigned char* dst, const unsigned char* src) {
  // Going through memcpy lets dst and src have any alignment. Both are 16 bytes.
  uint64_t d[2], s[2];
  std::memcpy(d, dst, sizeof d);
  std::memcpy(s, src, sizeof s);
  d[0] ^= s[0];
  d[1] ^= s[1];
  std::memcpy(dst, d, sizeof d);
}

[[noreturn]] void EmeFailed() {
  // Only memory exhaustion gets here; going on would store garbage names.
  std::fprintf(stderr, "crypt: AES block operation failed\n");
  std::abort();
}

EVP_CIPHER_CTX* EmePreparedContext(const std::array<unsigned char, 32>& key, int encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return nullptr;
  // Padding is off because a padding decrypt context holds back the last block until a final call,
  // and apply makes none.
  if (EVP_CipherInit_ex(ctx, EVP_aes_256_ecb(), nullptr, key.data(), nullptr, encrypt) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

EVP_CIPHER_CTX* EmeCopyContext(const EVP_CIPHER_CTX* prepared) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr || EVP_CIPHER_CTX_copy(ctx, prepared) != 1) EmeFailed();
  return ctx;
}

// A thread's copies of the prepared contexts of the last few keys it used.
// A key's contexts are copied on the thread's first call for it (keys are
// told apart by id, never by address, which a later key may reuse) and
// freed when a newer key takes the slot or the thread ends.
class EmeThreadContexts {
 public:
  struct Slot {
    uint64_t id = 0;
    uint64_t used = 0;
    EVP_CIPHER_CTX* encrypt = nullptr;
    EVP_CIPHER_CTX* decrypt = nullptr;
  };

  ~EmeThreadContexts() {
    for (Slot& s : slots_) Release(s);
  }

  // Empty slots have used 0 and clock_ starts at 1, so they are taken before any key is evicted.
  // With keys 1 to 4 cached and 1 used again, key 5 replaces key 2. The returned slot holds until
  // a later call on this thread reuses it.
  Slot& For(uint64_t id, const EVP_CIPHER_CTX* encrypt, const EVP_CIPHER_CTX* decrypt) {
    ++clock_;
    Slot* oldest = &slots_[0];
    for (Slot& s : slots_) {
      if (s.id == id) {
        s.used = clock_;
        return s;
      }
      if (s.used < oldest->used) oldest = &s;
    }
    // Waits for the end of the scan, since the wanted id may sit in a later slot than the oldest
    // one.
    Release(*oldest);
    oldest->encrypt = EmeCopyContext(encrypt);
    oldest->decrypt = EmeCopyContext(decrypt);
    oldest->id = id;
    oldest->used = clock_;
    return *oldest;
  }

 private:
  static void Release(Slot& s) {
    // Freeing null does nothing, so an empty slot can be released too.
    EVP_CIPHER_CTX_free(s.encrypt);
    EVP_CIPHER_CTX_free(s.decrypt);
    s = Slot{};
  }

  std::array<Slot, 4> slots_{};
  uint64_t clock_ = 0;
};

// Starts at 1 because id 0 marks an empty slot.
std::atomic<uint64_t> eme_next_id{1};

}  // namespace

Result<std::unique_ptr<aesBlock>> aesBlock::New(const std::array<unsigned char, 32>& key) {
  std::unique_ptr<aesBlock> b(new aesBlock());
  // Relaxed order is enough: the ids need to be distinct, nothing more.
  b->id_ = eme_next_id.fetch_add(1, std::memory_order_relaxed);
  b->encrypt_ = EmePreparedContext(key, 1);
  b->decrypt_ = EmePreparedContext(key, 0);
  if (b->encrypt_ == nullptr || b->decrypt_ == nullptr) return Unexpected(errors::New("failed to set up AES-256"));
  // L = E(0), then L_j = 2^(j+1) * L.
  EmeBlock l{};
  // Encrypt already goes through apply, so id_ and both contexts must be set by now.
  b->Encrypt(l.data(), l.size());
  for (EmeBlock& mask : b->masks_) {
    EmeMultByTwo(l);
    mask = l;
  }
  return b;
}

aesBlock::~aesBlock() {
  EVP_CIPHER_CTX_free(encrypt_);
  EVP_CIPHER_CTX_free(decrypt_);
}

void aesBlock::apply(bool encrypt, unsigned char* data, std::size_t size) const {
  thread_local EmeThreadContexts contexts;
  EmeThreadContexts::Slot& slot = contexts.For(id_, encrypt_, decrypt_);
  int out_len = 0;
  const int ok = encrypt ? EVP_EncryptUpdate(slot.encrypt, data, &out_len, data, static_cast<int>(size))
                         : EVP_DecryptUpdate(slot.decrypt, data, &out_len, data, static_cast<int>(size));
  // A size that is not whole blocks ends here as well: for 20 bytes ECB puts out 16 and keeps 4
  // back.
  if (ok != 1 || static_cast<std::size_t>(out_len) != size) {
    EmeFailed();
  }
}

void aesBlock::Encrypt(unsigned char* data, std::size_t size) const { apply(true, data, size); }
void aesBlock::Decrypt(unsigned char* data, std::size_t size) const { apply(false, data, size); }

Error emeTransformInPlace(const aesBlock& block, const std::array<unsigned char, 16>& tweak, unsigned char* c,
                          std::size_t size, emeDirection direction) {
  // Both limits must hold before the loops below: emeMask has entries for 128 blocks, and an empty
  // input has no first block to write.
  if (size == 0 || size % kEmeBlockSize != 0) {
    return errors::New("EME: data length %d is not a positive multiple of %d", size, kEmeBlockSize);
  }
  const std::size_t m = size / kEmeBlockSize;
  if (m > static_cast<std::size_t>(kEmeMaxBlocks)) {
    return errors::New("EME: %d blocks is more than %d", m, kEmeMaxBlocks);
  }
  auto transform = [&](unsigned char* p, std::size_t n) {
    if (direction == emeDirection::kEncrypt) {
      block.Encrypt(p, n);
    } else {
      block.Decrypt(p, n);
    }
  };

  for (std::size_t j = 0; j < m; ++j) EmeXorInto(c + j * kEmeBlockSize, block.emeMask(j));
  transform(c, size);

  // MP = T xor all PPP_j; MC = E(MP); M = MP xor MC.
  EmeBlock mp = tweak;
  // Folds every block into one, which is how a change in one block reaches all the others.
  for (std::size_t j = 0; j < m; ++j) EmeXorInto(mp.data(), c + j * kEmeBlockSize);
  EmeBlock mc = mp;
  transform(mc.data(), mc.size());
  EmeBlock mask = mp;
  EmeXorInto(mask.data(), mc.data());

  // CCC_j = PPP_j xor 2^j * M for j >= 1; CCC_0 = MC xor T xor the others.
  EmeBlock ccc0 = mc;
  EmeXorInto(ccc0.data(), tweak.data());
  // With a single block this loop does not run, and the block becomes MC xor T.
  for (std::size_t j = 1; j < m; ++j) {
    EmeMultByTwo(mask);
    EmeXorInto(c + j * kEmeBlockSize, mask.data());
    EmeXorInto(ccc0.data(), c + j * kEmeBlockSize);
  }
  // Block 0 can be overwritten now, as its PPP_0 is already folded into mp.
  std::memcpy(c, ccc0.data(), kEmeBlockSize);

  transform(c, size);
  for (std::size_t j = 0; j < m; ++j) EmeXorInto(c + j * kEmeBlockSize, block.emeMask(j));
  return {};
}

Result<std::string> emeTransform(const aesBlock& block, const std::array<unsigned char, 16>& tweak,
                                 std::string_view data, emeDirection direction) {
  std::string out(data);
  if (Error err = emeTransformInPlace(block, tweak, reinterpret_cast<unsigned char*>(out.data()), out.size(),
                                      direction)) {
    return Unexpected(err);
  }
  return out;
}

}  // namespace ferrow::backend::crypt
