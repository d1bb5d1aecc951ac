// BLAKE3 (unkeyed, 32-byte output).
//
// Input is cut into 1 KiB chunks of 64-byte blocks; each chunk's chaining
// value comes from compressing its blocks in turn, and the chaining values
// are merged pairwise into a binary tree whose root gives the output. The
// stack of subtree chaining values is merged as late as possible (before
// the next subtree goes on, or at the end), so the last node is known
// when it is the root; memory is bounded by the tree's height.
//
// Whole chunks that arrive together are hashed as complete subtrees, many
// chunks at once in the lanes of the widest vector unit the processor
// has; the rest goes chunk by chunk through the portable code.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace ferrow::fs::hash {

class Blake3 {
 public:
  static constexpr std::size_t kOutLen = 32;

  // With the widest vector routine of this processor.
  Blake3();
  // With vector routines of at most max_lanes lanes; 1 hashes subtrees
  // with the portable compression, 0 hashes chunk by chunk only.
  explicit Blake3(std::size_t max_lanes);
  // Update adds bytes; any number of calls of any sizes.
  void Update(std::span<const uint8_t> input);
  // Finalize gives the hash of everything added so far; adding may go on.
  std::array<uint8_t, kOutLen> Finalize() const;

  // LaneWidths gives the widths the constructor takes on this processor:
  // 0, 1, then the lanes of each vector routine, widest last.
  static std::vector<std::size_t> LaneWidths();

 private:
  static constexpr std::size_t kBlockLen = 64;
  static constexpr std::size_t kChunkLen = 1024;
  // The largest subtree hashed at once, in chunks.
  static constexpr std::size_t kMaxSubtree = 64;
  using Cv = std::array<uint32_t, 8>;

  struct ChunkState {
    Cv cv;
    uint64_t counter = 0;
    std::array<uint8_t, kBlockLen> block{};
    uint8_t block_len = 0;
    uint8_t blocks_compressed = 0;

    std::size_t Len() const { return kBlockLen * blocks_compressed + block_len; }
    uint32_t StartFlag() const;
    void Update(std::span<const uint8_t> input);
  };

  // PushCv adds the chaining value of the subtree whose first chunk is
  // start, after merging the subtrees before it that are complete.
  void PushCv(const Cv& cv, uint64_t start);
  // SubtreeCv hashes n whole chunks (a power of two) from chunk counter on.
  Cv SubtreeCv(const uint8_t* data, std::size_t n, uint64_t counter) const;

  std::size_t max_lanes_;
  ChunkState chunk_;
  // Chaining values of subtrees, largest first; 54 levels cover 2^64 bytes,
  // one more the subtree not merged yet.
  std::array<Cv, 55> cv_stack_;
  uint8_t cv_stack_len_ = 0;
};

}  // namespace ferrow::fs::hash
