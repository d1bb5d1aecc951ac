#include "fs/hash/crc32.h"

#include <algorithm>
#include <array>

#include <zlib.h>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define FERROW_CRC32_FOLDING 1
#endif

namespace ferrow::fs::hash {

namespace {

uint32_t Crc32Zlib(uint32_t crc, const uint8_t* data, std::size_t len) {
  // zlib takes at most 4 GiB per call where its length type is 32 bits.
  while (len > 0) {
    auto n = static_cast<z_size_t>(std::min<std::size_t>(len, std::size_t{1} << 30));
    crc = static_cast<uint32_t>(crc32_z(crc, data, n));
    data += n;
    len -= n;
  }
  return crc;
}

#ifdef FERROW_CRC32_FOLDING

// Folding. Bytes are taken 16 at a time into 128-bit registers, least
// significant bit first, so register bit i is the coefficient of x^(127-i)
// of that block (the first bit of the message is the highest power). The
// low 64-bit half of a register is then the high-degree part H of the
// block A = H·x^64 + L, and the high half is L.
//
// A block followed, N bits further on, by the data D stands for
// A·x^N + D ≡ H·(x^(N+64) mod P) + L·(x^N mod P) + D  (mod P),
// a value of fewer than 128 bits again: folding A onto D costs two
// carry-less products. On registers in this bit order the product of
// two 64-bit halves a, b carries one extra factor x (the 127-bit product
// lands one place low), so the constant for x^n is the reflection, into
// 64 bits, of x^(n-1) mod P. All constants below are computed from P here.
constexpr uint64_t kPoly = 0x104C11DB7;  // P = x^32 + x^26 + ... + 1, normal bit order

// XPowModP gives x^n mod P by repeated multiplication by x.
constexpr uint32_t XPowModP(unsigned n) {
  uint64_t r = 1;
  for (unsigned i = 0; i < n; ++i) {
    r <<= 1;
    if (r & (uint64_t{1} << 32)) r ^= kPoly;
  }
  return static_cast<uint32_t>(r);
}

constexpr uint32_t Reflect32(uint32_t v) {
  uint32_t r = 0;
  for (int i = 0; i < 32; ++i) r |= ((v >> i) & 1u) << (31 - i);
  return r;
}

// FoldConstant is the multiplier, for a register half, of x^n.
constexpr uint64_t FoldConstant(unsigned n) { return uint64_t{Reflect32(XPowModP(n - 1))} << 32; }

// The pair for a fold across N bits: the low half's multiplier (x^(N+64))
// and the high half's (x^N).
struct FoldPair {
  uint64_t low, high;
};
constexpr FoldPair Fold(unsigned bits) { return {FoldConstant(bits + 64), FoldConstant(bits)}; }

// A known value as a check of the derivation: x^32 mod P is P's low part.
static_assert(XPowModP(32) == 0x04C11DB7);

constexpr std::size_t kBlock = 16;

// The spans folded across: one block, four blocks (the 64-byte round), 256
// bytes (the wide round), and the fifteen spans of the wide round's lanes
// from the last one back (index i folds across i blocks; 0 is no span).
constexpr FoldPair kFold128 = Fold(128), kFold512 = Fold(512), kFold2048 = Fold(2048);
constexpr auto kLaneFolds = [] {
  std::array<FoldPair, 16> out{};
  for (unsigned i = 1; i < out.size(); ++i) out[i] = Fold(128 * i);
  return out;
}();

__attribute__((target("pclmul,sse4.1"))) inline __m128i FoldInto(__m128i a, __m128i k, __m128i d) {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(a, k, 0x00), _mm_clmulepi64_si128(a, k, 0x11)), d);
}

__attribute__((target("pclmul,sse4.1"))) inline __m128i Pair(FoldPair f) {
  return _mm_set_epi64x(static_cast<long long>(f.high), static_cast<long long>(f.low));
}

__attribute__((target("pclmul,sse4.1"))) inline __m128i Load(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Finish folds the remaining whole blocks into x, then hands the folded
// value and the last bytes to zlib. The message so far is congruent to x
// taken as its last 16 bytes, with the starting value already applied, so
// its sum is zlib's sum of those bytes from a zero register (crc ~0).
__attribute__((target("pclmul,sse4.1"))) uint32_t Finish(__m128i x, const uint8_t* p, std::size_t len) {
  const __m128i k128 = Pair(kFold128);
  for (; len >= kBlock; p += kBlock, len -= kBlock) x = FoldInto(x, k128, Load(p));
  alignas(16) uint8_t folded[kBlock];
  _mm_store_si128(reinterpret_cast<__m128i*>(folded), x);
  return Crc32Zlib(Crc32Zlib(0xFFFFFFFFu, folded, kBlock), p, len);
}

// Four registers in flight, 64 bytes a round.
__attribute__((target("pclmul,sse4.1"))) uint32_t Crc32Pclmul(uint32_t crc, const uint8_t* p, std::size_t len) {
  constexpr std::size_t kRound = 4 * kBlock;
  if (len < 2 * kRound) return Crc32Zlib(crc, p, len);
  // The starting value is the inverted sum, added to the first 32 bits.
  __m128i x0 = _mm_xor_si128(Load(p), _mm_cvtsi32_si128(static_cast<int>(~crc)));
  __m128i x1 = Load(p + 16), x2 = Load(p + 32), x3 = Load(p + 48);
  p += kRound;
  len -= kRound;
  const __m128i k512 = Pair(kFold512);
  for (; len >= kRound; p += kRound, len -= kRound) {
    x0 = FoldInto(x0, k512, Load(p));
    x1 = FoldInto(x1, k512, Load(p + 16));
    x2 = FoldInto(x2, k512, Load(p + 32));
    x3 = FoldInto(x3, k512, Load(p + 48));
  }
  const __m128i k128 = Pair(kFold128);
  __m128i x = FoldInto(FoldInto(FoldInto(x0, k128, x1), k128, x2), k128, x3);
  return Finish(x, p, len);
}

// g++ 12 takes the deliberately undefined lanes inside its own 512-bit
// shuffle and extract intrinsics for uninitialised values.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#define FERROW_CRC32_WIDE "pclmul,sse4.1,avx2,avx512f,avx512bw,avx512vl,vpclmulqdq"

__attribute__((target(FERROW_CRC32_WIDE))) inline __m512i FoldInto512(__m512i a, __m512i k, __m512i d) {
  return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(a, k, 0x00), _mm512_clmulepi64_epi128(a, k, 0x11), d,
                                   0x96);
}

// The multipliers of four 128-bit lanes, each folded across its own span.
__attribute__((target(FERROW_CRC32_WIDE))) inline __m512i Lanes(FoldPair a, FoldPair b, FoldPair c, FoldPair d) {
  auto q = [](uint64_t v) { return static_cast<long long>(v); };
  return _mm512_set_epi64(q(d.high), q(d.low), q(c.high), q(c.low), q(b.high), q(b.low), q(a.high), q(a.low));
}

__attribute__((target(FERROW_CRC32_WIDE))) inline __m512i Load512(const uint8_t* p) { return _mm512_loadu_si512(p); }

// The products of a register's four lanes, lane l folded across the span
// of lane first + l of the sixteen (lane 15 is the last block).
__attribute__((target(FERROW_CRC32_WIDE))) inline __m512i FoldLanes(__m512i z, int first) {
  auto span = [first](int l) { return kLaneFolds[static_cast<std::size_t>(15 - first - l)]; };
  const __m512i k = Lanes(span(0), span(1), span(2), span(3));
  return _mm512_xor_si512(_mm512_clmulepi64_epi128(z, k, 0x00), _mm512_clmulepi64_epi128(z, k, 0x11));
}

// Sixteen 128-bit lanes in flight, in four 512-bit registers: 256 bytes a
// round.
__attribute__((target(FERROW_CRC32_WIDE))) uint32_t Crc32Vpclmul(uint32_t crc, const uint8_t* p, std::size_t len) {
  constexpr std::size_t kRound = 256;
  if (len < 2 * kRound) return Crc32Pclmul(crc, p, len);
  __m512i z0 = _mm512_xor_si512(Load512(p), _mm512_zextsi128_si512(_mm_cvtsi32_si128(static_cast<int>(~crc))));
  __m512i z1 = Load512(p + 64), z2 = Load512(p + 128), z3 = Load512(p + 192);
  p += kRound;
  len -= kRound;
  const __m512i k = Lanes(kFold2048, kFold2048, kFold2048, kFold2048);
  for (; len >= kRound; p += kRound, len -= kRound) {
    z0 = FoldInto512(z0, k, Load512(p));
    z1 = FoldInto512(z1, k, Load512(p + 64));
    z2 = FoldInto512(z2, k, Load512(p + 128));
    z3 = FoldInto512(z3, k, Load512(p + 192));
  }
  // Fold every lane across its span to the last block at once and add them
  // up; the last lane, with no span (zero multipliers), is added as it is.
  __m512i t = _mm512_ternarylogic_epi64(FoldLanes(z0, 0), FoldLanes(z1, 4), FoldLanes(z2, 8), 0x96);
  t = _mm512_xor_si512(t, FoldLanes(z3, 12));
  // Sum the four lanes into the lowest one by swapping halves, then pairs.
  t = _mm512_xor_si512(t, _mm512_shuffle_i64x2(t, t, 0x4E));
  t = _mm512_xor_si512(t, _mm512_shuffle_i64x2(t, t, 0xB1));
  __m128i x = _mm512_castsi512_si128(_mm512_xor_si512(t, _mm512_shuffle_i64x2(z3, z3, 0xFF)));
  return Finish(x, p, len);
}

#undef FERROW_CRC32_WIDE
#pragma GCC diagnostic pop

#endif  // FERROW_CRC32_FOLDING

std::vector<Crc32Routine> Available() {
  std::vector<Crc32Routine> out{{"zlib", Crc32Zlib}};
#ifdef FERROW_CRC32_FOLDING
  __builtin_cpu_init();
  if (__builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1")) {
    out.push_back({"pclmulqdq", Crc32Pclmul});
    if (__builtin_cpu_supports("vpclmulqdq") && __builtin_cpu_supports("avx512f") &&
        __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl")) {
      out.push_back({"vpclmulqdq", Crc32Vpclmul});
    }
  }
#endif
  return out;
}

}  // namespace

std::vector<Crc32Routine> Crc32Routines() { return Available(); }

uint32_t Crc32Update(uint32_t crc, const void* data, std::size_t len) {
  static const auto update = Available().back().update;
  return update(crc, static_cast<const uint8_t*>(data), len);
}

}  // namespace ferrow::fs::hash
