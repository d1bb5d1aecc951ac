// The vector routines of BLAKE3 on x86-64: 4 lanes with SSE4.1, 8 with
// AVX2, 16 with AVX-512. Each is compiled for its own instruction set and
// only called once the processor is known to have it.
#include "fs/hash/blake3_lanes.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>

namespace ferrow::fs::hash::blake3lanes {

#pragma GCC push_options
#pragma GCC target("sse4.1")
namespace sse41 {

// Four 32-bit words of four inputs become four vectors, one per word.
inline void Transpose(__m128i& a, __m128i& b, __m128i& c, __m128i& d) {
  // Tracing a = a0 a1 a2 a3 and the others likewise, ab_low is a0 b0 a1 b1 and cd_low is c0 d0 c1
  // d1, while the high forms hold words 2 and 3. All four inputs are read here, before the lines
  // below overwrite them.
  __m128i ab_low = _mm_unpacklo_epi32(a, b), ab_high = _mm_unpackhi_epi32(a, b);
  __m128i cd_low = _mm_unpacklo_epi32(c, d), cd_high = _mm_unpackhi_epi32(c, d);
  // Joining the low 64-bit halves gives a0 b0 c0 d0, which is word 0 of each input, with input i
  // in lane i.
  a = _mm_unpacklo_epi64(ab_low, cd_low);
  b = _mm_unpackhi_epi64(ab_low, cd_low);
  c = _mm_unpacklo_epi64(ab_high, cd_high);
  d = _mm_unpackhi_epi64(ab_high, cd_high);
}

// The vector operations that Lanes is instantiated with. The AVX2 and AVX-512 namespaces offer the
// same names at their own widths, so a member added or changed here needs its counterpart there.
struct Ops {
  using V = __m128i;
  static constexpr std::size_t N = 4;
  static V Add(V a, V b) { return _mm_add_epi32(a, b); }
  static V Xor(V a, V b) { return _mm_xor_si128(a, b); }
  static V Set1(uint32_t x) { return _mm_set1_epi32(static_cast<int>(x)); }
  // A rotation by whole bytes is a single byte shuffle: each word's bytes b0 b1 b2 b3 become b2 b3
  // b0 b1.
  static V RotateRight16(V x) {
    return _mm_shuffle_epi8(x, _mm_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
  }
  // 12 is not a whole number of bytes, so the rotation is put together from two shifts whose
  // counts add up to 32.
  static V RotateRight12(V x) { return _mm_or_si128(_mm_srli_epi32(x, 12), _mm_slli_epi32(x, 20)); }
  // For example, 0x44332211 lies in memory order as 11 22 33 44, becomes 22 33 44 11, and so reads
  // 0x11443322.
  static V RotateRight8(V x) {
    return _mm_shuffle_epi8(x, _mm_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12));
  }
  static V RotateRight7(V x) { return _mm_or_si128(_mm_srli_epi32(x, 7), _mm_slli_epi32(x, 25)); }
  // The unaligned form is needed because message data may start at any byte address.
  static V Load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
  static void Store(void* p, V v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }
  // Reads the block at byte offset of each input so that m[w] ends up holding word w of all four.
  // Group g covers words 4 g to 4 g + 3: with g = 2 and i = 1, bytes 32-47 of input 1 go to m[9],
  // which after the transposition is word 9 of inputs 0-3.
  static void LoadBlock(const uint8_t* const* in, std::size_t offset, V m[16]) {
    for (std::size_t g = 0; g < 4; ++g) {
      for (std::size_t i = 0; i < 4; ++i) m[4 * g + i] = Load(in[i] + offset + 16 * g);
      Transpose(m[4 * g], m[4 * g + 1], m[4 * g + 2], m[4 * g + 3]);
    }
  }
};

#include "fs/hash/blake3_lanes.inc"

// A plain function whose address fits Routine::run. The job carries no lane count, so the caller
// must supply N inputs and room for 8 N output words.
void Run(const Job& job) { Lanes<Ops>(job); }

}  // namespace sse41
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx2")
namespace avx2 {

// Eight 32-bit words of eight inputs become eight vectors, one per word.
inline void Transpose(__m256i* r) {
  __m256i t[8], u[8];
  for (int i = 0; i < 4; ++i) {
    // The 256-bit unpacks work within each 128-bit half, so t[0] holds words 0 and 1 of inputs 0
    // and 1 in its low half and their words 4 and 5 in its high half.
    t[2 * i] = _mm256_unpacklo_epi32(r[2 * i], r[2 * i + 1]);
    t[2 * i + 1] = _mm256_unpackhi_epi32(r[2 * i], r[2 * i + 1]);
  }
  for (int i = 0; i < 2; ++i) {
    u[4 * i] = _mm256_unpacklo_epi64(t[4 * i], t[4 * i + 2]);
    u[4 * i + 1] = _mm256_unpackhi_epi64(t[4 * i], t[4 * i + 2]);
    u[4 * i + 2] = _mm256_unpacklo_epi64(t[4 * i + 1], t[4 * i + 3]);
    u[4 * i + 3] = _mm256_unpackhi_epi64(t[4 * i + 1], t[4 * i + 3]);
  }
  // u[w] holds words w and w + 4 of inputs 0-3, u[4 + w] those of 4-7.
  for (int w = 0; w < 4; ++w) {
    // 0x20 pairs the two low halves and 0x31 the two high ones. With w = 1, r[1] gets word 1 and
    // r[5] word 5 of inputs 0-7.
    r[w] = _mm256_permute2x128_si256(u[w], u[4 + w], 0x20);
    r[w + 4] = _mm256_permute2x128_si256(u[w], u[4 + w], 0x31);
  }
}

struct Ops {
  using V = __m256i;
  static constexpr std::size_t N = 8;
  static V Add(V a, V b) { return _mm256_add_epi32(a, b); }
  static V Xor(V a, V b) { return _mm256_xor_si256(a, b); }
  static V Set1(uint32_t x) { return _mm256_set1_epi32(static_cast<int>(x)); }
  static V RotateRight16(V x) {
    // The shuffle indexes bytes within each 128-bit half, so the 16-byte pattern is repeated
    // instead of running on to 31.
    return _mm256_shuffle_epi8(x, _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2, 3, 0, 1,
                                                   6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
  }
  static V RotateRight12(V x) { return _mm256_or_si256(_mm256_srli_epi32(x, 12), _mm256_slli_epi32(x, 20)); }
  static V RotateRight8(V x) {
    return _mm256_shuffle_epi8(x, _mm256_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12, 1, 2, 3, 0,
                                                   5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12));
  }
  static V RotateRight7(V x) { return _mm256_or_si256(_mm256_srli_epi32(x, 7), _mm256_slli_epi32(x, 25)); }
  static V Load(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
  static void Store(void* p, V v) { _mm256_storeu_si256(static_cast<__m256i*>(p), v); }
  static void LoadBlock(const uint8_t* const* in, std::size_t offset, V m[16]) {
    // A register holds half a block, so g = 0 yields words 0-7 and g = 1 words 8-15, each from its
    // own transposition.
    for (std::size_t g = 0; g < 2; ++g) {
      for (std::size_t i = 0; i < 8; ++i) m[8 * g + i] = Load(in[i] + offset + 32 * g);
      Transpose(m + 8 * g);
    }
  }
};

#include "fs/hash/blake3_lanes.inc"

void Run(const Job& job) { Lanes<Ops>(job); }

}  // namespace avx2
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx512f")
// g++ 12 takes the deliberately undefined lanes inside its own 512-bit
// shuffle intrinsics for uninitialised values.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
namespace avx512 {

// Sixteen words of sixteen inputs become sixteen vectors, one per word.
inline void Transpose(__m512i* r) {
  __m512i t[16], u[16];
  for (int i = 0; i < 8; ++i) {
    t[2 * i] = _mm512_unpacklo_epi32(r[2 * i], r[2 * i + 1]);
    t[2 * i + 1] = _mm512_unpackhi_epi32(r[2 * i], r[2 * i + 1]);
  }
  for (int i = 0; i < 4; ++i) {
    u[4 * i] = _mm512_unpacklo_epi64(t[4 * i], t[4 * i + 2]);
    u[4 * i + 1] = _mm512_unpackhi_epi64(t[4 * i], t[4 * i + 2]);
    u[4 * i + 2] = _mm512_unpacklo_epi64(t[4 * i + 1], t[4 * i + 3]);
    u[4 * i + 3] = _mm512_unpackhi_epi64(t[4 * i + 1], t[4 * i + 3]);
  }
  // u[4 q + s] holds, in its four 128-bit lanes, words s, s + 4, s + 8 and
  // s + 12 of inputs 4 q .. 4 q + 3; gather lane k of the four groups.
  for (int s = 0; s < 4; ++s) {
    // 0x88 picks lanes 0 and 2 of each source, 0xDD lanes 1 and 3. So v0 has words s and s + 8 of
    // inputs 0-3, then of inputs 4-7, and v1 has words s + 4 and s + 12; v2 and v3 are the same
    // for inputs 8-15.
    __m512i v0 = _mm512_shuffle_i32x4(u[s], u[4 + s], 0x88), v1 = _mm512_shuffle_i32x4(u[s], u[4 + s], 0xDD);
    __m512i v2 = _mm512_shuffle_i32x4(u[8 + s], u[12 + s], 0x88), v3 = _mm512_shuffle_i32x4(u[8 + s], u[12 + s], 0xDD);
    // The same selection again separates the two words left in each vector, which is why v0 and v2
    // yield r[s] and r[s + 8], not r[s + 4].
    r[s] = _mm512_shuffle_i32x4(v0, v2, 0x88);
    r[s + 8] = _mm512_shuffle_i32x4(v0, v2, 0xDD);
    r[s + 4] = _mm512_shuffle_i32x4(v1, v3, 0x88);
    r[s + 12] = _mm512_shuffle_i32x4(v1, v3, 0xDD);
  }
}

struct Ops {
  using V = __m512i;
  static constexpr std::size_t N = 16;
  static V Add(V a, V b) { return _mm512_add_epi32(a, b); }
  static V Xor(V a, V b) { return _mm512_xor_si512(a, b); }
  static V Set1(uint32_t x) { return _mm512_set1_epi32(static_cast<int>(x)); }
  // AVX-512F rotates 32-bit lanes directly, so no shuffles or shift pairs are needed.
  static V RotateRight16(V x) { return _mm512_ror_epi32(x, 16); }
  static V RotateRight12(V x) { return _mm512_ror_epi32(x, 12); }
  static V RotateRight8(V x) { return _mm512_ror_epi32(x, 8); }
  static V RotateRight7(V x) { return _mm512_ror_epi32(x, 7); }
  static V Load(const void* p) { return _mm512_loadu_si512(p); }
  static void Store(void* p, V v) { _mm512_storeu_si512(p, v); }
  static void LoadBlock(const uint8_t* const* in, std::size_t offset, V m[16]) {
    // One register takes a whole 64-byte block, so each input needs one load and the block one
    // transposition.
    for (std::size_t i = 0; i < 16; ++i) m[i] = Load(in[i] + offset);
    Transpose(m);
  }
};

#include "fs/hash/blake3_lanes.inc"

void Run(const Job& job) { Lanes<Ops>(job); }

}  // namespace avx512
#pragma GCC diagnostic pop
#pragma GCC pop_options

// The order matters: HashMany uses the routines as listed, and LaneWidths reverses them to end
// with the widest. With all three present and no lower limit, 23 inputs go as 16, then 4, and the
// last 3 through the portable code.
std::vector<Routine> VectorRoutines() {
  // The checks below read processor data that this call fills in, so it comes first.
  __builtin_cpu_init();
  std::vector<Routine> out;
  // The lane count must equal N of the same namespace's Ops, since HashMany advances its inputs
  // and output by it.
  if (__builtin_cpu_supports("avx512f")) out.push_back({16, "avx512", avx512::Run});
  if (__builtin_cpu_supports("avx2")) out.push_back({8, "avx2", avx2::Run});
  if (__builtin_cpu_supports("sse4.1")) out.push_back({4, "sse4.1", sse41::Run});
  return out;
}

}  // namespace ferrow::fs::hash::blake3lanes

#else

namespace ferrow::fs::hash::blake3lanes {
// With an empty list HashMany compresses every input in portable code, and LaneWidths gives just 0
// and 1, so a default Blake3 uses 1.
std::vector<Routine> VectorRoutines() { return {}; }
}  // namespace ferrow::fs::hash::blake3lanes

#endif
