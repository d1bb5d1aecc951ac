#include "fs/hash/blake3.h"

#include "fs/hash/blake3_lanes.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace ferrow::fs::hash {

namespace {

using blake3lanes::kChunkEnd;
using blake3lanes::kChunkStart;
using blake3lanes::kIV;
using blake3lanes::kParent;
using blake3lanes::kRoot;
using blake3lanes::kSchedule;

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

const std::vector<blake3lanes::Routine>& Routines() {
  static const std::vector<blake3lanes::Routine> routines = blake3lanes::VectorRoutines();
  return routines;
}

// HashMany compresses count inputs as a vector job each (see Job), through
// the widest routines of at most max_lanes lanes, and whatever inputs are
// left over one by one in portable code.
void HashMany(const uint8_t* const* inputs, std::size_t count, blake3lanes::Job job, std::size_t max_lanes) {
  std::size_t done = 0;
  const uint64_t counter = job.counter;
  uint32_t* out = job.out;
  for (const auto& routine : Routines()) {
    if (routine.lanes > max_lanes) continue;
    for (; count - done >= routine.lanes; done += routine.lanes) {
      job.inputs = inputs + done;
      job.counter = counter + (job.increment ? done : 0);
      job.out = out + 8 * done;
      routine.run(job);
    }
  }
  for (; done < count; ++done) {
    std::array<uint32_t, 8> cv;
    std::copy_n(job.key, 8, cv.begin());
    uint32_t m[16];
    for (std::size_t b = 0; b < job.blocks; ++b) {
      LoadWords(inputs[done] + 64 * b, m);
      uint32_t flags = job.flags | (b == 0 ? job.flags_start : 0) | (b + 1 == job.blocks ? job.flags_end : 0);
      cv = FirstEight(Compress(cv, m, counter + (job.increment ? done : 0), 64, flags));
    }
    std::copy(cv.begin(), cv.end(), out + 8 * done);
  }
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

Blake3::Blake3() : Blake3(LaneWidths().back()) {}

Blake3::Blake3(std::size_t max_lanes) : max_lanes_(max_lanes) { chunk_.cv = IV(); }

std::vector<std::size_t> Blake3::LaneWidths() {
  std::vector<std::size_t> out{0, 1};
  // The vector routines work on words in memory order.
  if constexpr (std::endian::native == std::endian::little) {
    for (auto it = Routines().rbegin(); it != Routines().rend(); ++it) out.push_back(it->lanes);
  }
  return out;
}

void Blake3::PushCv(const Cv& cv, uint64_t start) {
  // The subtrees before start are complete: one for each bit of start.
  while (cv_stack_len_ > std::popcount(start)) {
    --cv_stack_len_;
    cv_stack_[cv_stack_len_ - 1] = ParentOutput(cv_stack_[cv_stack_len_ - 1], cv_stack_[cv_stack_len_]).ChainingValue();
  }
  cv_stack_[cv_stack_len_++] = cv;
}

Blake3::Cv Blake3::SubtreeCv(const uint8_t* data, std::size_t n, uint64_t counter) const {
  // Chaining values of a level, two buffers in turn; each parent's input is
  // a pair of neighbouring values of the level below.
  uint32_t cvs[2][kMaxSubtree * 8];
  const uint8_t* inputs[kMaxSubtree] = {};
  for (std::size_t i = 0; i < n; ++i) inputs[i] = data + i * kChunkLen;
  HashMany(inputs, n, {nullptr, kChunkLen / kBlockLen, kIV, counter, true, 0, kChunkStart, kChunkEnd, cvs[0]},
           max_lanes_);
  int level = 0;
  for (; n > 1; n /= 2, level ^= 1) {
    for (std::size_t i = 0; i < n / 2; ++i) inputs[i] = reinterpret_cast<const uint8_t*>(cvs[level] + 16 * i);
    HashMany(inputs, n / 2, {nullptr, 1, kIV, 0, false, kParent, 0, 0, cvs[level ^ 1]}, max_lanes_);
  }
  Cv cv;
  std::copy_n(cvs[level], 8, cv.begin());
  return cv;
}

void Blake3::Update(std::span<const uint8_t> input) {
  while (!input.empty()) {
    // A full chunk is finished only once more input shows it is not the
    // only one, and so not the root.
    if (chunk_.Len() == kChunkLen) {
      uint32_t m[16];
      LoadWords(chunk_.block.data(), m);
      auto cv = FirstEight(Compress(chunk_.cv, m, chunk_.counter, kBlockLen, chunk_.StartFlag() | kChunkEnd));
      uint64_t start = chunk_.counter;
      PushCv(cv, start);
      chunk_ = ChunkState{};
      chunk_.cv = IV();
      chunk_.counter = start + 1;
    }
    // Whole chunks at a chunk boundary go as complete subtrees: aligned to
    // their size, and at the start in two halves at least, so the root is
    // made at the end whatever follows.
    if (max_lanes_ > 0 && chunk_.Len() == 0) {
      const std::size_t whole = input.size() / kChunkLen;
      const uint64_t start = chunk_.counter;
      if (whole >= (start == 0 ? 2 : 1)) {
        std::size_t n = std::bit_floor(std::min(whole, kMaxSubtree));
        n = start == 0 ? n / 2 : std::min<uint64_t>(n, start & (~start + 1));
        PushCv(SubtreeCv(input.data(), n, start), start);
        chunk_.counter = start + n;
        input = input.subspan(n * kChunkLen);
        continue;
      }
    }
    std::size_t take = std::min(kChunkLen - chunk_.Len(), input.size());
    chunk_.Update(input.first(take));
    input = input.subspan(take);
  }
}

std::array<uint8_t, Blake3::kOutLen> Blake3::Finalize() const {
  auto stack = cv_stack_;
  std::size_t len = cv_stack_len_;
  Output out;
  if (chunk_.Len() > 0 || chunk_.counter == 0) {
    // The open chunk is the last node: merge what is complete before it.
    while (len > static_cast<std::size_t>(std::popcount(chunk_.counter))) {
      --len;
      stack[len - 1] = ParentOutput(stack[len - 1], stack[len]).ChainingValue();
    }
    out = Output{chunk_.cv, {}, chunk_.counter, chunk_.block_len, chunk_.StartFlag() | kChunkEnd};
    uint8_t last[kBlockLen] = {};
    std::memcpy(last, chunk_.block.data(), chunk_.block_len);
    LoadWords(last, out.m);
  } else {
    // Everything went in whole subtrees: the last two are siblings.
    out = ParentOutput(stack[len - 2], stack[len - 1]);
    len -= 2;
  }
  for (std::size_t i = len; i-- > 0;) out = ParentOutput(stack[i], out.ChainingValue());
  auto words = Compress(out.cv, out.m, 0, out.block_len, out.flags | kRoot);
  std::array<uint8_t, kOutLen> bytes;
  for (std::size_t i = 0; i < 8; ++i) {
    for (std::size_t j = 0; j < 4; ++j) bytes[4 * i + j] = static_cast<uint8_t>(words[i] >> (8 * j));
  }
  return bytes;
}

}  // namespace ferrow::fs::hash
