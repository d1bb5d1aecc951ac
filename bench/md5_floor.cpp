// The floor under the verified copy of large local files: the MD5 of the
// bytes alone, from memory, with no copy, read or file around it. bench/commands
// prints it beside `cp -a` so that a copy slower than cp shows how much of
// it the hash itself takes.
//
//   md5_floor lanes STREAMS BYTES   STREAMS streams of BYTES each through the
//                                   lanes, on one thread, in the worker's
//                                   buffer-sized steps
//   md5_floor one BYTES             one stream of BYTES on one core (the
//                                   multi-hasher's MD5)
//   md5_floor pair BYTES            two streams of BYTES on one core, side
//                                   by side, as the copy hashes both files
//                                   of one copy
//
// Prints "WALL CPU" in seconds, of the hashing only.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fs/hash/hash.h"
#include "fs/hash/md5.h"
#include "fs/hash/md5lanes.h"

namespace {

using namespace ferrow::fs::hash;

double Clock(clockid_t id) {
  timespec t{};
  clock_gettime(id, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

std::vector<uint8_t> Data(std::size_t n) {
  std::vector<uint8_t> d(n);
  for (std::size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(i * 7 % 251);
  return d;
}

// Lanes hashes streams of n bytes each, a lane's buffer at a time, as the
// hashing worker does; more streams than lanes are hashed group after group.
void Lanes(std::size_t streams, const std::vector<uint8_t>& data) {
  constexpr std::size_t kStep = (64 << 10) / 64;  // blocks of a lane's buffer
  const std::size_t blocks = data.size() / 64;
  std::vector<md5lanes::State> states(streams, md5lanes::kInitial);
  md5lanes::State spare = md5lanes::kInitial;
  for (std::size_t first = 0; first < streams; first += md5lanes::kLanes) {
    md5lanes::State* st[md5lanes::kLanes];
    const uint8_t* in[md5lanes::kLanes];
    for (std::size_t at = 0; at < blocks; at += kStep) {
      const std::size_t n = std::min(kStep, blocks - at);
      for (std::size_t i = 0; i < md5lanes::kLanes; ++i) {
        st[i] = first + i < streams ? &states[first + i] : &spare;
        in[i] = data.data() + at * 64;
      }
      md5lanes::Blocks(st, in, n);
    }
  }
  for (const auto& s : states) {
    if (md5lanes::Sum(s, nullptr, 0, data.size()).size() != 16) std::abort();
  }
}

void One(const std::vector<uint8_t>& data) {
  RegisterBuiltins();
  auto mh = NewMultiHasherTypes(NewHashSet(MD5));
  if (!mh) std::abort();
  mh->Write(ferrow::io::ConstBytes(reinterpret_cast<const char*>(data.data()), data.size()));
  if (!mh->Sum(MD5)) std::abort();
}

// Pair hashes two streams step by step beside each other, in the lane
// worker's largest takes.
void Pair(const std::vector<uint8_t>& one, const std::vector<uint8_t>& other) {
  constexpr std::size_t kStep = (256 << 10) / 64;
  const std::size_t blocks = one.size() / 64;
  md5lanes::State a = md5lanes::kInitial, b = md5lanes::kInitial;
  for (std::size_t at = 0; at < blocks; at += kStep) {
    md5::Blocks2(a, one.data() + at * 64, b, other.data() + at * 64, std::min(kStep, blocks - at));
  }
  if (md5lanes::Sum(a, nullptr, 0, one.size()) != md5lanes::Sum(b, nullptr, 0, other.size())) std::abort();
}

}  // namespace

// Timed runs hash() and prints its wall and CPU time.
template <class F>
int Timed(F hash) {
  const double w = Clock(CLOCK_MONOTONIC), c = Clock(CLOCK_PROCESS_CPUTIME_ID);
  hash();
  std::printf("%.3f %.3f\n", Clock(CLOCK_MONOTONIC) - w, Clock(CLOCK_PROCESS_CPUTIME_ID) - c);
  return 0;
}

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "lanes" && argc == 4) {
    if (!md5lanes::Available()) {
      std::fprintf(stderr, "md5_floor: no vector unit for the lanes\n");
      return 1;
    }
    const auto data = Data(std::strtoull(argv[3], nullptr, 10));
    return Timed([&] { Lanes(std::strtoull(argv[2], nullptr, 10), data); });
  }
  if (mode == "pair" && argc == 3) {
    const auto one = Data(std::strtoull(argv[2], nullptr, 10));
    const auto other = one;
    return Timed([&] { Pair(one, other); });
  }
  if (mode == "one" && argc == 3) {
    const auto data = Data(std::strtoull(argv[2], nullptr, 10));
    return Timed([&] { One(data); });
  }
  std::fprintf(stderr, "usage: md5_floor lanes STREAMS BYTES | md5_floor one BYTES | md5_floor pair BYTES\n");
  return 2;
}
