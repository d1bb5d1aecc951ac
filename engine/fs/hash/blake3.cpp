#include "fs/hash/blake3.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace ferrow::fs::hash {

namespace {

constexpr uint32_t kIV[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                             0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

constexpr uint32_t kChunkStart = 1, kChunkEnd = 2, kParent = 4, kRoot = 8;

// The message word order of each of the seven rounds: round 0 takes the
// words in order, each later round applies the fixed permutation
// 2,6,3,10,7,0,4,13,1,11,12,5,9,14,15,8 to the one before.
constexpr uint8_t kSchedule[7][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8},
    {3, 4, 10, 12, 13, 2, 7, 14, 6, 5, 9, 0, 11, 15, 8, 1},
    {10, 7, 12, 9, 14, 3, 13, 15, 4, 0, 11, 2, 5, 8, 1, 6},
    {12, 13, 9, 11, 15, 10, 14, 8, 7, 2, 5, 3, 0, 1, 6, 4},
    {9, 14, 11, 5, 8, 12, 15, 1, 13, 3, 0, 10, 2, 6, 4, 7},
    {11, 15, 5, 0, 1, 9, 8, 6, 14, 10, 2, 12, 3, 4, 7, 13},
};

#define FERROW_BLAKE3_G(a, b, c, d, x, y) \
  a = a + b + (x);                         \
  d = std::rotr(d ^ a, 16);                \
  c = c + d;                               \
  b = std::rotr(b ^ c, 12);                \
  a = a + b + (y);                         \
  d = std::rotr(d ^ a, 8);                 \
  c = c + d;                               \
  b = std::rotr(b ^ c, 7)

// One round: the columns, then the diagonals. R is a constant, so every
// message word index is one too and the state stays in registers.
template <int R>
inline void Round(uint32_t& v0, uint32_t& v1, uint32_t& v2, uint32_t& v3, uint32_t& v4, uint32_t& v5,
                  uint32_t& v6, uint32_t& v7, uint32_t& v8, uint32_t& v9, uint32_t& v10, uint32_t& v11,
                  uint32_t& v12, uint32_t& v13, uint32_t& v14, uint32_t& v15, const uint32_t* m) {
  constexpr const uint8_t* r = kSchedule[R];
  FERROW_BLAKE3_G(v0, v4, v8, v12, m[r[0]], m[r[1]]);
  FERROW_BLAKE3_G(v1, v5, v9, v13, m[r[2]], m[r[3]]);
  FERROW_BLAKE3_G(v2, v6, v10, v14, m[r[4]], m[r[5]]);
  FERROW_BLAKE3_G(v3, v7, v11, v15, m[r[6]], m[r[7]]);
  FERROW_BLAKE3_G(v0, v5, v10, v15, m[r[8]], m[r[9]]);
  FERROW_BLAKE3_G(v1, v6, v11, v12, m[r[10]], m[r[11]]);
  FERROW_BLAKE3_G(v2, v7, v8, v13, m[r[12]], m[r[13]]);
  FERROW_BLAKE3_G(v3, v4, v9, v14, m[r[14]], m[r[15]]);
}

#undef FERROW_BLAKE3_G

// Compress runs the compression function and gives all sixteen output words.
inline std::array<uint32_t, 16> Compress(const std::array<uint32_t, 8>& cv, const uint32_t m[16],
                                         uint64_t counter, uint32_t block_len, uint32_t flags) {
  uint32_t v0 = cv[0], v1 = cv[1], v2 = cv[2], v3 = cv[3], v4 = cv[4], v5 = cv[5], v6 = cv[6], v7 = cv[7];
  uint32_t v8 = kIV[0], v9 = kIV[1], v10 = kIV[2], v11 = kIV[3];
  uint32_t v12 = static_cast<uint32_t>(counter), v13 = static_cast<uint32_t>(counter >> 32);
  uint32_t v14 = block_len, v15 = flags;
#define FERROW_BLAKE3_ROUND(R) Round<R>(v0, v1, v2, v3, v4, v5, v6, v7, v8, v9, v10, v11, v12, v13, v14, v15, m)
  FERROW_BLAKE3_ROUND(0);
  FERROW_BLAKE3_ROUND(1);
  FERROW_BLAKE3_ROUND(2);
  FERROW_BLAKE3_ROUND(3);
  FERROW_BLAKE3_ROUND(4);
  FERROW_BLAKE3_ROUND(5);
  FERROW_BLAKE3_ROUND(6);
#undef FERROW_BLAKE3_ROUND
  return {v0 ^ v8,     v1 ^ v9,     v2 ^ v10,    v3 ^ v11,    v4 ^ v12,    v5 ^ v13,    v6 ^ v14,    v7 ^ v15,
          v8 ^ cv[0], v9 ^ cv[1], v10 ^ cv[2], v11 ^ cv[3], v12 ^ cv[4], v13 ^ cv[5], v14 ^ cv[6], v15 ^ cv[7]};
}

// LoadWords reads a 64-byte block as sixteen little-endian words.
inline void LoadWords(const uint8_t* p, uint32_t m[16]) {
  std::memcpy(m, p, 64);
  if constexpr (std::endian::native == std::endian::big) {
    for (int i = 0; i < 16; ++i) m[i] = std::byteswap(m[i]);
  }
}

inline std::array<uint32_t, 8> FirstEight(const std::array<uint32_t, 16>& w) {
  std::array<uint32_t, 8> cv;
  std::copy_n(w.begin(), 8, cv.begin());
  return cv;
}

constexpr std::array<uint32_t, 8> IV() { return {kIV[0], kIV[1], kIV[2], kIV[3], kIV[4], kIV[5], kIV[6], kIV[7]}; }

// A node waiting to be compressed: as the root it gives the output, else
// its chaining value.
struct Output {
  std::array<uint32_t, 8> cv;
  uint32_t m[16];
  uint64_t counter;
  uint32_t block_len;
  uint32_t flags;

  std::array<uint32_t, 8> ChainingValue() const { return FirstEight(Compress(cv, m, counter, block_len, flags)); }
};

Output ParentOutput(const std::array<uint32_t, 8>& left, const std::array<uint32_t, 8>& right) {
  Output o{IV(), {}, 0, 64, kParent};
  std::copy(left.begin(), left.end(), o.m);
  std::copy(right.begin(), right.end(), o.m + 8);
  return o;
}

}  // namespace

uint32_t Blake3::ChunkState::StartFlag() const { return blocks_compressed == 0 ? kChunkStart : 0; }

void Blake3::ChunkState::Update(std::span<const uint8_t> input) {
  uint32_t m[16];
  while (!input.empty()) {
    // A full buffered block is compressed only once more input shows it is
    // not the chunk's last block.
    if (block_len == kBlockLen) {
      LoadWords(block.data(), m);
      cv = FirstEight(Compress(cv, m, counter, kBlockLen, StartFlag()));
      ++blocks_compressed;
      block_len = 0;
    }
    // Whole blocks that are not the last of the input skip the buffer.
    while (block_len == 0 && input.size() > kBlockLen) {
      LoadWords(input.data(), m);
      cv = FirstEight(Compress(cv, m, counter, kBlockLen, StartFlag()));
      ++blocks_compressed;
      input = input.subspan(kBlockLen);
    }
    std::size_t take = std::min(kBlockLen - block_len, input.size());
    std::memcpy(block.data() + block_len, input.data(), take);
    block_len = static_cast<uint8_t>(block_len + take);
    input = input.subspan(take);
  }
}

Blake3::Blake3() { chunk_.cv = IV(); }

void Blake3::PushChunkCv(std::array<uint32_t, 8> cv, uint64_t total_chunks) {
  // Each trailing zero bit of the chunk count completes one subtree.
  while ((total_chunks & 1) == 0) {
    cv = ParentOutput(cv_stack_[--cv_stack_len_], cv).ChainingValue();
    total_chunks >>= 1;
  }
  cv_stack_[cv_stack_len_++] = cv;
}

void Blake3::Update(std::span<const uint8_t> input) {
  while (!input.empty()) {
    if (chunk_.Len() == kChunkLen) {
      uint32_t m[16];
      LoadWords(chunk_.block.data(), m);
      auto cv = FirstEight(Compress(chunk_.cv, m, chunk_.counter, kBlockLen, chunk_.StartFlag() | kChunkEnd));
      uint64_t total = chunk_.counter + 1;
      PushChunkCv(cv, total);
      chunk_ = ChunkState{};
      chunk_.cv = IV();
      chunk_.counter = total;
    }
    std::size_t take = std::min(kChunkLen - chunk_.Len(), input.size());
    chunk_.Update(input.first(take));
    input = input.subspan(take);
  }
}

std::array<uint8_t, Blake3::kOutLen> Blake3::Finalize() const {
  Output out{chunk_.cv, {}, chunk_.counter, chunk_.block_len, chunk_.StartFlag() | kChunkEnd};
  uint8_t last[kBlockLen] = {};
  std::memcpy(last, chunk_.block.data(), chunk_.block_len);
  LoadWords(last, out.m);
  for (int i = cv_stack_len_ - 1; i >= 0; --i) out = ParentOutput(cv_stack_[i], out.ChainingValue());
  auto words = Compress(out.cv, out.m, 0, out.block_len, out.flags | kRoot);
  std::array<uint8_t, kOutLen> bytes;
  for (std::size_t i = 0; i < 8; ++i) {
    for (std::size_t j = 0; j < 4; ++j) bytes[4 * i + j] = static_cast<uint8_t>(words[i] >> (8 * j));
  }
  return bytes;
}

}  // namespace ferrow::fs::hash
