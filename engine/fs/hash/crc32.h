// CRC-32 of zlib and gzip (the reflected polynomial 0xEDB88320, started and
// finished with all ones), with carry-less multiplication where the
// processor has it.
//
//   uint32_t crc = hash::Crc32Update(0, data, len);   // as zlib's crc32_z(0, ...)
//   crc = hash::Crc32Update(crc, more, more_len);
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ferrow::fs::hash {

// Crc32Update continues crc over data with the fastest routine this
// processor runs; 0 starts a new sum.
uint32_t Crc32Update(uint32_t crc, const void* data, std::size_t len);

// One way of computing the same sum, named for tests and benchmarks.
struct Crc32Routine {
  const char* name;
  uint32_t (*update)(uint32_t crc, const uint8_t* data, std::size_t len);
};

// Crc32Routines gives the routines this processor runs, the portable one
// (zlib's) first and the one Crc32Update uses last.
std::vector<Crc32Routine> Crc32Routines();

}  // namespace ferrow::fs::hash
