// QuickXorHash: the 160-bit XOR-and-shift digest OneDrive reports for
// files, so local data can be hashed the same way and compared.
//
//   auto h = quickxorhash::New();
//   h->Write(io::AsBytes(data));
//   std::string raw = h->Sum();   // 20 bytes
//
// Input byte k lands at bit (k × 11) mod 160 of a 160-bit cell, wrapping
// past bit 159, and the 64-bit input length is XORed into the last 64
// bits. Since 1,760 = 11 × 160, bytes k and k + 1,760 land on the same
// bit: writing only XORs the input into a 1,760-byte buffer, and the
// shifting is done once per sum over that buffer, whatever the length.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/io/io.h"
#include "fs/hash/hash.h"

namespace ferrow::backend::onedrive::quickxorhash {

// The length of the sum in bytes, and the block size the digest prefers.
inline constexpr int kSize = 20;
inline constexpr int kBlockSize = 64;

// The digest state. A new or reset state is all zero.
class quickXorHash final : public fs::hash::Digest {
 public:
  // The cyclic accumulator's length: 11 times the 160 bits of the result.
  static constexpr std::size_t kDataSize = 1760;

  // Write folds the bytes into the state; it takes every byte, never fails
  // and allocates nothing.
  void Write(io::ConstBytes p) override;
  // Sum gives the 20-byte result without changing the state.
  std::string Sum() const override { return Sum(std::string()); }
  // Sum gives b with the 20-byte result appended.
  std::string Sum(std::string b) const;
  // Reset returns to the zero state.
  void Reset();
  static constexpr int Size() { return kSize; }
  static constexpr int BlockSize() { return kBlockSize; }

  // Two states are equal when their buffers and byte counts are.
  bool operator==(const quickXorHash& o) const { return data_ == o.data_ && size_ == o.size_; }

 private:
  // Byte k of the input since the last reset is XORed into data[k mod 1760].
  std::array<uint8_t, kDataSize> data_{};
  // The number of bytes written since the last reset.
  uint64_t size_ = 0;
};

// New gives a digest in the zero state.
std::unique_ptr<fs::hash::Digest> New();

}  // namespace ferrow::backend::onedrive::quickxorhash
