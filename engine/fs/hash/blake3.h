// BLAKE3 (unkeyed, 32-byte output), portable C++.
//
// Input is cut into 1 KiB chunks of 64-byte blocks; each chunk's chaining
// value comes from compressing its blocks in turn, and the chaining values
// are merged pairwise into a binary tree whose root gives the output. The
// stack of subtree chaining values merges as soon as a subtree is complete,
// so memory is bounded by the tree's height.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace ferrow::fs::hash {

class Blake3 {
 public:
  static constexpr std::size_t kOutLen = 32;

  Blake3();
  // Update adds bytes; any number of calls of any sizes.
  void Update(std::span<const uint8_t> input);
  // Finalize gives the hash of everything added so far; adding may go on.
  std::array<uint8_t, kOutLen> Finalize() const;

 private:
  static constexpr std::size_t kBlockLen = 64;
  static constexpr std::size_t kChunkLen = 1024;

  struct ChunkState {
    std::array<uint32_t, 8> cv;
    uint64_t counter = 0;
    std::array<uint8_t, kBlockLen> block{};
    uint8_t block_len = 0;
    uint8_t blocks_compressed = 0;

    std::size_t Len() const { return kBlockLen * blocks_compressed + block_len; }
    uint32_t StartFlag() const;
    void Update(std::span<const uint8_t> input);
  };

  void PushChunkCv(std::array<uint32_t, 8> cv, uint64_t total_chunks);

  ChunkState chunk_;
  // Chaining values of complete subtrees, largest first; 54 levels cover
  // 2^64 bytes.
  std::array<std::array<uint32_t, 8>, 54> cv_stack_;
  uint8_t cv_stack_len_ = 0;
};

}  // namespace ferrow::fs::hash
