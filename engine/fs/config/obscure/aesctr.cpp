/*
 * Turns a 32-byte key into fifteen AES-256 round keys and XORs data with the counter-mode key
 * stream they produce. The key schedule runs once, in the constructor, and Crypt only reads it, so
 * one object can serve many calls. Supported() has to be true before an object is made, because
 * the code behind the constructor and Crypt runs the instructions without checking. Builds for
 * other compilers or processors get stubs: Supported() is false and Crypt writes nothing to out.
 */
#include "fs/config/obscure/aesctr.h"

#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define FERROW_AESNI 1
#include <immintrin.h>
#endif

namespace ferrow::fs::config::obscure {

#if FERROW_AESNI

namespace {

#define FERROW_AES_TARGET __attribute__((target("aes,sse4.1")))

// One half step of the key schedule: the previous round key of the same
// parity folded with the word the assist instruction made from the other.
FERROW_AES_TARGET inline __m128i Fold(__m128i key, __m128i word) {
  // Three shift-and-XOR steps make running XORs of the four words, lowest first: (a, b, c, d)
  // becomes (a, a^b, a^b^c, a^b^c^d).
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  return _mm_xor_si128(key, word);
}

// Round keys 2k+2 and 2k+3 from 2k and 2k+1 (the last step makes only 14).
template <int kRcon>
FERROW_AES_TARGET inline void Step(__m128i* rk, int at) {
  // 0xff spreads the top word of the assist result: the last key word substituted, rotated and
  // XORed with kRcon.
  rk[at] = Fold(rk[at - 2], _mm_shuffle_epi32(_mm_aeskeygenassist_si128(rk[at - 1], kRcon), 0xff));
  if (at + 1 < 15) {
    // 0xaa picks the word that is substituted but neither rotated nor given a constant, as AES-256
    // needs for its odd round keys. With at = 14 this half would write past rk[14].
    rk[at + 1] = Fold(rk[at - 1], _mm_shuffle_epi32(_mm_aeskeygenassist_si128(rk[at], 0), 0xaa));
  }
}

FERROW_AES_TARGET void Expand(const unsigned char* key, std::uint8_t* out) {
  __m128i rk[15];
  rk[0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key));
  rk[1] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key + 16));
  Step<0x01>(rk, 2);
  Step<0x02>(rk, 4);
  Step<0x04>(rk, 6);
  Step<0x08>(rk, 8);
  Step<0x10>(rk, 10);
  Step<0x20>(rk, 12);
  Step<0x40>(rk, 14);
  // An aligned store: out must lie on a 16-byte boundary, which alignas on rounds_ provides.
  for (int i = 0; i < 15; ++i) _mm_store_si128(reinterpret_cast<__m128i*>(out + 16 * i), rk[i]);
  std::memset(rk, 0, sizeof rk);
}

FERROW_AES_TARGET void CtrBlocks(const std::uint8_t* rounds, const unsigned char* iv, const char* in, char* out,
                                 std::size_t n) {
  __m128i rk[15];
  for (int i = 0; i < 15; ++i) rk[i] = _mm_load_si128(reinterpret_cast<const __m128i*>(rounds + 16 * i));
  // The counter as two host-order halves, high first.
  std::uint64_t hi = 0, lo = 0;
  for (int i = 0; i < 8; ++i) hi = hi << 8 | iv[i];
  for (int i = 8; i < 16; ++i) lo = lo << 8 | iv[i];
  for (std::size_t done = 0; done < n; done += 16) {
    // The swaps restore big-endian byte order, and hi lands in the first eight bytes of the block.
    __m128i block = _mm_set_epi64x(static_cast<long long>(__builtin_bswap64(lo)),
                                   static_cast<long long>(__builtin_bswap64(hi)));
    block = _mm_xor_si128(block, rk[0]);
    for (int r = 1; r < 14; ++r) block = _mm_aesenc_si128(block, rk[r]);
    block = _mm_aesenclast_si128(block, rk[14]);
    alignas(16) char stream[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(stream), block);
    // The last block may be short: n = 20 takes 16 bytes, then 4, and drops the other 12 of the
    // stream.
    const std::size_t take = n - done < 16 ? n - done : 16;
    for (std::size_t i = 0; i < take; ++i) out[done + i] = static_cast<char>(in[done + i] ^ stream[i]);
    // The carry into the high half; at all ones both halves wrap to zero.
    if (++lo == 0) ++hi;
  }
  std::memset(rk, 0, sizeof rk);
}

}  // namespace

bool AesCtr256::Supported() {
  static const bool supported = __builtin_cpu_supports("aes") && __builtin_cpu_supports("sse4.1");
  return supported;
}

AesCtr256::AesCtr256(const unsigned char* key) { Expand(key, rounds_.data()); }

void AesCtr256::Crypt(const unsigned char* iv, const char* in, char* out, std::size_t n) const {
  CtrBlocks(rounds_.data(), iv, in, out, n);
}

#else

bool AesCtr256::Supported() { return false; }
AesCtr256::AesCtr256(const unsigned char*) {}
void AesCtr256::Crypt(const unsigned char*, const char*, char*, std::size_t) const {}

#endif

AesCtr256::~AesCtr256() {
  // Writing through volatile keeps the compiler from dropping stores to an object that is about to
  // end.
  volatile std::uint8_t* p = rounds_.data();
  for (std::size_t i = 0; i < rounds_.size(); ++i) p[i] = 0;
}

}  // namespace ferrow::fs::config::obscure
