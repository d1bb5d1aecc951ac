#include "fs/hash/md5.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace ferrow::fs::hash::md5 {

namespace {

inline uint32_t Load(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

// Each round's function in two parts: what c and d give, known a step
// ahead (b is the value the step before has just made), and how b joins it.
inline uint32_t FEarly(uint32_t c, uint32_t d) { return c ^ d; }
inline uint32_t FJoin(uint32_t b, uint32_t early, uint32_t, uint32_t d, uint32_t& a) {
  return a + (d ^ (b & early));
}
// G's two terms have no bit in common: their sum is their union, and the
// one without b is added early.
inline uint32_t GEarly(uint32_t c, uint32_t d) { return c & ~d; }
inline uint32_t GJoin(uint32_t b, uint32_t early, uint32_t, uint32_t d, uint32_t& a) {
  a += early;
  return a + (b & d);
}
inline uint32_t HEarly(uint32_t c, uint32_t d) { return c ^ d; }
inline uint32_t HJoin(uint32_t b, uint32_t early, uint32_t, uint32_t, uint32_t& a) { return a + (b ^ early); }
inline uint32_t IEarly(uint32_t, uint32_t d) { return ~d; }
inline uint32_t IJoin(uint32_t b, uint32_t early, uint32_t c, uint32_t, uint32_t& a) { return a + (c ^ (b | early)); }

}  // namespace

// One step: a = b + ((a + f(b, c, d) + m[w] + k) <<< s). The word, the
// constant and what c and d give are added to a first: none of them waits
// for the step before, so only b's part of f, one addition and the
// rotation lie on the path from step to step.
#define MD5_STEP(f, a, b, c, d, w, s, k)                     \
  do {                                                       \
    const uint32_t early = f##Early(c, d);                   \
    a += m[w] + static_cast<uint32_t>(k);                    \
    a = b + std::rotl(f##Join(b, early, c, d, a), s);        \
  } while (0)

void Blocks(std::array<uint32_t, 4>& st, const uint8_t* in, std::size_t n) {
  uint32_t a = st[0], b = st[1], c = st[2], d = st[3];
  for (std::size_t blk = 0; blk < n; ++blk, in += 64) {
    uint32_t m[16];
    for (int i = 0; i < 16; ++i) m[i] = Load(in + 4 * i);
    const uint32_t a0 = a, b0 = b, c0 = c, d0 = d;
    MD5_STEP(F, a, b, c, d,  0,  7, 0xd76aa478);
    MD5_STEP(F, d, a, b, c,  1, 12, 0xe8c7b756);
    MD5_STEP(F, c, d, a, b,  2, 17, 0x242070db);
    MD5_STEP(F, b, c, d, a,  3, 22, 0xc1bdceee);
    MD5_STEP(F, a, b, c, d,  4,  7, 0xf57c0faf);
    MD5_STEP(F, d, a, b, c,  5, 12, 0x4787c62a);
    MD5_STEP(F, c, d, a, b,  6, 17, 0xa8304613);
    MD5_STEP(F, b, c, d, a,  7, 22, 0xfd469501);
    MD5_STEP(F, a, b, c, d,  8,  7, 0x698098d8);
    MD5_STEP(F, d, a, b, c,  9, 12, 0x8b44f7af);
    MD5_STEP(F, c, d, a, b, 10, 17, 0xffff5bb1);
    MD5_STEP(F, b, c, d, a, 11, 22, 0x895cd7be);
    MD5_STEP(F, a, b, c, d, 12,  7, 0x6b901122);
    MD5_STEP(F, d, a, b, c, 13, 12, 0xfd987193);
    MD5_STEP(F, c, d, a, b, 14, 17, 0xa679438e);
    MD5_STEP(F, b, c, d, a, 15, 22, 0x49b40821);
    MD5_STEP(G, a, b, c, d,  1,  5, 0xf61e2562);
    MD5_STEP(G, d, a, b, c,  6,  9, 0xc040b340);
    MD5_STEP(G, c, d, a, b, 11, 14, 0x265e5a51);
    MD5_STEP(G, b, c, d, a,  0, 20, 0xe9b6c7aa);
    MD5_STEP(G, a, b, c, d,  5,  5, 0xd62f105d);
    MD5_STEP(G, d, a, b, c, 10,  9, 0x02441453);
    MD5_STEP(G, c, d, a, b, 15, 14, 0xd8a1e681);
    MD5_STEP(G, b, c, d, a,  4, 20, 0xe7d3fbc8);
    MD5_STEP(G, a, b, c, d,  9,  5, 0x21e1cde6);
    MD5_STEP(G, d, a, b, c, 14,  9, 0xc33707d6);
    MD5_STEP(G, c, d, a, b,  3, 14, 0xf4d50d87);
    MD5_STEP(G, b, c, d, a,  8, 20, 0x455a14ed);
    MD5_STEP(G, a, b, c, d, 13,  5, 0xa9e3e905);
    MD5_STEP(G, d, a, b, c,  2,  9, 0xfcefa3f8);
    MD5_STEP(G, c, d, a, b,  7, 14, 0x676f02d9);
    MD5_STEP(G, b, c, d, a, 12, 20, 0x8d2a4c8a);
    MD5_STEP(H, a, b, c, d,  5,  4, 0xfffa3942);
    MD5_STEP(H, d, a, b, c,  8, 11, 0x8771f681);
    MD5_STEP(H, c, d, a, b, 11, 16, 0x6d9d6122);
    MD5_STEP(H, b, c, d, a, 14, 23, 0xfde5380c);
    MD5_STEP(H, a, b, c, d,  1,  4, 0xa4beea44);
    MD5_STEP(H, d, a, b, c,  4, 11, 0x4bdecfa9);
    MD5_STEP(H, c, d, a, b,  7, 16, 0xf6bb4b60);
    MD5_STEP(H, b, c, d, a, 10, 23, 0xbebfbc70);
    MD5_STEP(H, a, b, c, d, 13,  4, 0x289b7ec6);
    MD5_STEP(H, d, a, b, c,  0, 11, 0xeaa127fa);
    MD5_STEP(H, c, d, a, b,  3, 16, 0xd4ef3085);
    MD5_STEP(H, b, c, d, a,  6, 23, 0x04881d05);
    MD5_STEP(H, a, b, c, d,  9,  4, 0xd9d4d039);
    MD5_STEP(H, d, a, b, c, 12, 11, 0xe6db99e5);
    MD5_STEP(H, c, d, a, b, 15, 16, 0x1fa27cf8);
    MD5_STEP(H, b, c, d, a,  2, 23, 0xc4ac5665);
    MD5_STEP(I, a, b, c, d,  0,  6, 0xf4292244);
    MD5_STEP(I, d, a, b, c,  7, 10, 0x432aff97);
    MD5_STEP(I, c, d, a, b, 14, 15, 0xab9423a7);
    MD5_STEP(I, b, c, d, a,  5, 21, 0xfc93a039);
    MD5_STEP(I, a, b, c, d, 12,  6, 0x655b59c3);
    MD5_STEP(I, d, a, b, c,  3, 10, 0x8f0ccc92);
    MD5_STEP(I, c, d, a, b, 10, 15, 0xffeff47d);
    MD5_STEP(I, b, c, d, a,  1, 21, 0x85845dd1);
    MD5_STEP(I, a, b, c, d,  8,  6, 0x6fa87e4f);
    MD5_STEP(I, d, a, b, c, 15, 10, 0xfe2ce6e0);
    MD5_STEP(I, c, d, a, b,  6, 15, 0xa3014314);
    MD5_STEP(I, b, c, d, a, 13, 21, 0x4e0811a1);
    MD5_STEP(I, a, b, c, d,  4,  6, 0xf7537e82);
    MD5_STEP(I, d, a, b, c, 11, 10, 0xbd3af235);
    MD5_STEP(I, c, d, a, b,  2, 15, 0x2ad7d2bb);
    MD5_STEP(I, b, c, d, a,  9, 21, 0xeb86d391);
    a += a0;
    b += b0;
    c += c0;
    d += d0;
  }
  st = {a, b, c, d};
}

#undef MD5_STEP

void Hasher::Write(const void* data, std::size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  length_ += n;
  if (buffered_ > 0) {
    const std::size_t take = std::min(n, buf_.size() - buffered_);
    std::memcpy(buf_.data() + buffered_, p, take);
    buffered_ += take;
    p += take;
    n -= take;
    if (buffered_ < buf_.size()) return;
    Blocks(st_, buf_.data(), 1);
    buffered_ = 0;
  }
  const std::size_t whole = n / 64;
  if (whole > 0) Blocks(st_, p, whole);
  p += whole * 64;
  n -= whole * 64;
  std::memcpy(buf_.data(), p, n);
  buffered_ = n;
}

std::string Hasher::Sum() const {
  uint8_t last[128] = {};
  std::memcpy(last, buf_.data(), buffered_);
  last[buffered_] = 0x80;
  const std::size_t blocks = buffered_ < 56 ? 1 : 2;
  const uint64_t bits = length_ * 8;
  for (std::size_t i = 0; i < 8; ++i) last[blocks * 64 - 8 + i] = static_cast<uint8_t>(bits >> (8 * i));
  std::array<uint32_t, 4> st = st_;
  Blocks(st, last, blocks);
  std::string out(16, '\0');
  for (std::size_t w = 0; w < 4; ++w) {
    for (std::size_t i = 0; i < 4; ++i) out[4 * w + i] = static_cast<char>(st[w] >> (8 * i));
  }
  return out;
}

}  // namespace ferrow::fs::hash::md5
