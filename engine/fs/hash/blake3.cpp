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

inline void G(uint32_t* s, int a, int b, int c, int d, uint32_t x, uint32_t y) {
  s[a] = s[a] + s[b] + x;
  s[d] = std::rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = std::rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + y;
  s[d] = std::rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = std::rotr(s[b] ^ s[c], 7);
}

// Compress runs the compression function and gives all sixteen output words.
inline std::array<uint32_t, 16> Compress(const std::array<uint32_t, 8>& cv, const uint32_t m[16],
                                         uint64_t counter, uint32_t block_len, uint32_t flags) {
  uint32_t s[16] = {cv[0],  cv[1],  cv[2],  cv[3],  cv[4],  cv[5],
                    cv[6],  cv[7],  kIV[0], kIV[1], kIV[2], kIV[3],
                    static_cast<uint32_t>(counter), static_cast<uint32_t>(counter >> 32), block_len, flags};
  for (const auto& r : kSchedule) {
    G(s, 0, 4, 8, 12, m[r[0]], m[r[1]]);
    G(s, 1, 5, 9, 13, m[r[2]], m[r[3]]);
    G(s, 2, 6, 10, 14, m[r[4]], m[r[5]]);
    G(s, 3, 7, 11, 15, m[r[6]], m[r[7]]);
    G(s, 0, 5, 10, 15, m[r[8]], m[r[9]]);
    G(s, 1, 6, 11, 12, m[r[10]], m[r[11]]);
    G(s, 2, 7, 8, 13, m[r[12]], m[r[13]]);
    G(s, 3, 4, 9, 14, m[r[14]], m[r[15]]);
  }
  std::array<uint32_t, 16> out;
  for (int i = 0; i < 8; ++i) {
    out[i] = s[i] ^ s[i + 8];
    out[i + 8] = s[i + 8] ^ cv[i];
  }
  return out;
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
