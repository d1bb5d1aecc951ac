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
#define MD5_ONE(f, a, b, c, d, m, w, s, k)                   \
  do {                                                       \
    const uint32_t early = f##Early(c, d);                   \
    a += m[w] + static_cast<uint32_t>(k);                    \
    a = b + std::rotl(f##Join(b, early, c, d, a), s);        \
  } while (0)
#define MD5_STEP(f, a, b, c, d, w, s, k) MD5_ONE(f, a, b, c, d, m, w, s, k)

void Blocks(std::array<uint32_t, 4>& st, const uint8_t* in, std::size_t n) {
  uint32_t a = st[0], b = st[1], c = st[2], d = st[3];
  for (std::size_t blk = 0; blk < n; ++blk, in += 64) {
    uint32_t m[16];
    for (int i = 0; i < 16; ++i) m[i] = Load(in + 4 * i);
    const uint32_t a0 = a, b0 = b, c0 = c, d0 = d;
#include "fs/hash/md5_steps.inc"
    a += a0;
    b += b0;
    c += c0;
    d += d0;
  }
  st = {a, b, c, d};
}

#undef MD5_STEP

// Two streams at once: each step of one beside the same step of the other,
// so that the core works on the second while the first waits for the
// step before. The core has the units for both: two streams take about
// the time of one.
#define MD5_STEP(f, a, b, c, d, w, s, k)                       \
  do {                                                         \
    MD5_ONE(f, a##0, b##0, c##0, d##0, m0, w, s, k);           \
    MD5_ONE(f, a##1, b##1, c##1, d##1, m1, w, s, k);           \
  } while (0)

void Blocks2(std::array<uint32_t, 4>& st0, const uint8_t* in0, std::array<uint32_t, 4>& st1, const uint8_t* in1,
             std::size_t n) {
  uint32_t a0 = st0[0], b0 = st0[1], c0 = st0[2], d0 = st0[3];
  uint32_t a1 = st1[0], b1 = st1[1], c1 = st1[2], d1 = st1[3];
  for (std::size_t blk = 0; blk < n; ++blk, in0 += 64, in1 += 64) {
    uint32_t m0[16], m1[16];
    for (int i = 0; i < 16; ++i) {
      m0[i] = Load(in0 + 4 * i);
      m1[i] = Load(in1 + 4 * i);
    }
    const uint32_t sa0 = a0, sb0 = b0, sc0 = c0, sd0 = d0;
    const uint32_t sa1 = a1, sb1 = b1, sc1 = c1, sd1 = d1;
#include "fs/hash/md5_steps.inc"
    a0 += sa0;
    b0 += sb0;
    c0 += sc0;
    d0 += sd0;
    a1 += sa1;
    b1 += sb1;
    c1 += sc1;
    d1 += sd1;
  }
  st0 = {a0, b0, c0, d0};
  st1 = {a1, b1, c1, d1};
}

#undef MD5_STEP
#undef MD5_ONE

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
