// The parts of BLAKE3 shared by the portable code and the vector routines
// that compress many inputs at once, one input in each lane.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ferrow::fs::hash::blake3lanes {

inline constexpr uint32_t kIV[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                    0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

inline constexpr uint32_t kChunkStart = 1, kChunkEnd = 2, kParent = 4, kRoot = 8;

// The message word order of each of the seven rounds: round 0 takes the
// words in order, each later round applies the fixed permutation
// 2,6,3,10,7,0,4,13,1,11,12,5,9,14,15,8 to the one before.
inline constexpr uint8_t kSchedule[7][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8},
    {3, 4, 10, 12, 13, 2, 7, 14, 6, 5, 9, 0, 11, 15, 8, 1},
    {10, 7, 12, 9, 14, 3, 13, 15, 4, 0, 11, 2, 5, 8, 1, 6},
    {12, 13, 9, 11, 15, 10, 14, 8, 7, 2, 5, 3, 0, 1, 6, 4},
    {9, 14, 11, 5, 8, 12, 15, 1, 13, 3, 0, 10, 2, 6, 4, 7},
    {11, 15, 5, 0, 1, 9, 8, 6, 14, 10, 2, 12, 3, 4, 7, 13},
};

// One call of a vector routine: as many inputs as the routine has lanes,
// each of the same number of whole 64-byte blocks, chained from the same
// key. Input i counts counter + i when increment is set (chunks), else
// counter (parents). Every block carries flags, the first one also
// flags_start and the last one flags_end. Input i's chaining value goes to
// out[8 i .. 8 i + 7].
struct Job {
  const uint8_t* const* inputs;
  std::size_t blocks;
  const uint32_t* key;
  uint64_t counter;
  bool increment;
  uint32_t flags, flags_start, flags_end;
  uint32_t* out;
};

struct Routine {
  std::size_t lanes;
  const char* name;
  void (*run)(const Job& job);
};

// VectorRoutines gives the vector routines this processor runs, widest
// first (none on other processors).
std::vector<Routine> VectorRoutines();

}  // namespace ferrow::fs::hash::blake3lanes
