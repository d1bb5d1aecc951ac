// MD5 of several streams at once, each in a lane of the vector unit: eight
// streams cost about what one costs alone, which is what the verification
// of local copies needs (both files of every copy, several copies at once).
//
//   auto h = md5lanes::FileHasher::Start(readAt);
//   if (h) { h->Advance(written); ...; auto sum = h->Finish(); }  // 16 raw bytes
//
// A FileHasher reads the bytes itself (a file from the page cache, as far
// as it is told they are there), on the thread that tells it of them, into
// a ring of its own; a worker shared with the other streams hashes them out
// of it, so the worker's one core does nothing but hash. A worker with one
// or two streams to hash hashes them on the core's own units, each at the
// pace of one stream alone: the two streams one thread reads (both files of
// a copy) go to a worker of their own, on up to half the cores.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"

namespace ferrow::fs::hash::md5lanes {

inline constexpr std::size_t kLanes = 8;

// The chaining value of one stream.
using State = std::array<uint32_t, 4>;
inline constexpr State kInitial = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};

// Available: the processor runs the lanes (AVX2).
bool Available();

// RoutineNames gives the instruction sets this processor runs the lanes
// with ("avx512vl", "avx2"), the quickest first (the one used unless told
// otherwise); UseRoutine runs them
// with the one named from now on (false when it is not among them).
std::vector<std::string_view> RoutineNames();
bool UseRoutine(std::string_view name);

// Blocks hashes n blocks of 64 bytes from in[i] into *st[i], for each of
// the kLanes lanes (lanes not in use point at any n blocks and a spare
// state). Only when Available().
void Blocks(State* const st[kLanes], const uint8_t* const in[kLanes], std::size_t n);

// Sum ends a stream: the state after its whole blocks, the bytes after them
// (fewer than 64) and the stream's length give the raw digest.
std::string Sum(State st, const uint8_t* tail, std::size_t tailLen, uint64_t length);

// The MD5 of one open file, hashed beside whatever writes or copies it.
class FileHasher {
 public:
  // Reads up to p's size at offset: the bytes read, at least one, or the
  // error (running out of bytes before the offset told is one).
  using ReadAt = std::function<Result<std::size_t>(std::span<uint8_t> p, int64_t offset)>;
  // Start gives the hasher of what read reads, or none when the lanes are
  // not available. read is called by Advance, on its caller.
  static std::unique_ptr<FileHasher> Start(ReadAt read);
  FileHasher(const FileHasher&) = delete;
  FileHasher& operator=(const FileHasher&) = delete;
  // Waits for the hashing of what it was told of.
  ~FileHasher();

  // The file's bytes up to `to` are there to hash: Advance reads them as
  // the ring has room, waiting for the worker when it has none. After a
  // read error it reads nothing more (Finish tells the error).
  void Advance(int64_t to);
  // Finish waits until all it was told of is hashed: the raw digest of
  // those bytes, or the read error.
  Result<std::string> Finish();

  struct Stream;

 private:
  explicit FileHasher(std::shared_ptr<Stream> s) : s_(std::move(s)) {}
  std::shared_ptr<Stream> s_;
  bool finished_ = false;
};

}  // namespace ferrow::fs::hash::md5lanes
