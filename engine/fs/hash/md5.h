// MD5 of one stream, on one core.
//
//   md5::Hasher h;
//   h.Write(data);
//   std::string raw = h.Sum();  // 16 bytes; h can take more after it
//
// The verification of local copies hashes most bytes in the lanes of
// md5lanes; this is the MD5 of everything else (small files, the
// multi-hasher), without the crypto library and its start-up.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace ferrow::fs::hash::md5 {

// Blocks hashes n blocks of 64 bytes from in into the chaining value st.
void Blocks(std::array<uint32_t, 4>& st, const uint8_t* in, std::size_t n);
// Blocks2 hashes n blocks of each of two streams at once, in about the time
// Blocks takes for one.
void Blocks2(std::array<uint32_t, 4>& st0, const uint8_t* in0, std::array<uint32_t, 4>& st1, const uint8_t* in1,
             std::size_t n);

class Hasher {
 public:
  void Write(const void* data, std::size_t n);
  // The raw digest of all written so far; the state stays as it was.
  std::string Sum() const;

 private:
  std::array<uint32_t, 4> st_ = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  std::array<uint8_t, 64> buf_{};
  std::size_t buffered_ = 0;
  uint64_t length_ = 0;
};

}  // namespace ferrow::fs::hash::md5
