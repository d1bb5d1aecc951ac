// MD5 of several streams at once, each in a lane of the vector unit: eight
// streams cost about what one costs alone, which is what the verification
// of local copies needs (both files of every copy, several copies at once).
//
//   auto h = md5lanes::FileHasher::Start(readAt);
//   if (h) { h->Advance(written); ...; auto sum = h->Finish(); }  // 16 raw bytes
//
//   auto h = md5lanes::FileHasher::StartFed();  // bytes handed over in place
//   if (h) { h->Feed(part); ...; h->WaitHashed(end); ...; auto sum = h->Finish(); }
//
// A FileHasher either reads the bytes itself (a file from the page cache,
// as far as it is told they are there), on the thread that tells it of
// them, into a ring of its own, or is handed them where they stand; a
// worker shared with other streams hashes them, so the worker's one core
// does nothing but hash. Which worker a stream joins follows the cores the
// process may run on: while every stream can have half a core's worth of
// its own, a stream is hashed alone on a core's own units (the quickest
// road for one stream); past that, streams share a worker, whose lanes hash
// up to eight at the cost of about one (a worker with two streams hashes
// them side by side on the core's units, as quickly as the lanes).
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
  // StartFed gives the hasher of bytes its owner hands over where they
  // stand (Feed), or none when the lanes are not available.
  static std::unique_ptr<FileHasher> StartFed();
  // Feed gives the next bytes of a fed stream, hashed where they stand:
  // they stay unchanged until WaitHashed of their end (or Finish) returns.
  // Every part but the last holds whole blocks of 64 bytes; a part after
  // one that does not fails the stream.
  void Feed(std::span<const uint8_t> p);
  // WaitHashed waits until the bytes fed up to `to` are hashed, or the
  // stream failed (Finish tells why). The bytes of a last part after its
  // whole blocks are hashed by Finish.
  void WaitHashed(int64_t to);
  // Hashed tells, without waiting, whether the bytes fed up to `to` are
  // hashed (or the stream failed).
  bool Hashed(int64_t to);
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
