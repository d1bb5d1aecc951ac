// Throughput of the multi-hasher, one kind at a time and all kinds at
// once, in bytes per second. bench/hash_compare sets the kinds beside
// their peers in the same run.
#include <benchmark/benchmark.h>

#include <string>

#include "backend/onedrive/onedrive.h"
#include "fs/hash/hash.h"
#include "fs/hash/md5lanes.h"

namespace ferrow::fs::hash {
namespace {

// One write of a size the copy loops of the engine use.
constexpr std::size_t kWrite = 1 << 20;

const std::string& Data() {
  static const std::string data = [] {
    std::string s(kWrite, '\0');
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i * 131 + (i >> 9));
    return s;
  }();
  return data;
}

void BM_MultiHasher(benchmark::State& state, Set set) {
  RegisterBuiltins();
  auto m = NewMultiHasherTypes(set);
  if (!m) {
    state.SkipWithError(m.error().Message().c_str());
    return;
  }
  const std::string& data = Data();
  for (auto _ : state) {
    m->Write(io::AsBytes(data));
    benchmark::ClobberMemory();
  }
  benchmark::DoNotOptimize(m->Sums());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kWrite));
}

BENCHMARK_CAPTURE(BM_MultiHasher, md5, NewHashSet(MD5));

// MD5 in the eight lanes that verify local copies, all lanes busy: bytes
// per second over all lanes, beside BM_MultiHasher/md5 (one stream).
void BM_MD5Lanes(benchmark::State& state) {
  if (!md5lanes::Available()) {
    state.SkipWithError("no vector unit for the lanes");
    return;
  }
  const auto* p = reinterpret_cast<const uint8_t*>(Data().data());
  md5lanes::State states[md5lanes::kLanes];
  md5lanes::State* st[md5lanes::kLanes];
  const uint8_t* in[md5lanes::kLanes];
  for (std::size_t i = 0; i < md5lanes::kLanes; ++i) {
    states[i] = md5lanes::kInitial;
    st[i] = &states[i];
    in[i] = p;
  }
  constexpr std::size_t kBlocks = (64 << 10) / 64;  // a lane's buffer
  for (auto _ : state) {
    md5lanes::Blocks(st, in, kBlocks);
    benchmark::ClobberMemory();
  }
  benchmark::DoNotOptimize(states);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * int64_t{64 << 10} *
                          static_cast<int64_t>(md5lanes::kLanes));
}
BENCHMARK(BM_MD5Lanes);
BENCHMARK_CAPTURE(BM_MultiHasher, sha1, NewHashSet(SHA1));
BENCHMARK_CAPTURE(BM_MultiHasher, whirlpool, NewHashSet(Whirlpool));
BENCHMARK_CAPTURE(BM_MultiHasher, crc32, NewHashSet(CRC32));
BENCHMARK_CAPTURE(BM_MultiHasher, sha256, NewHashSet(SHA256));
BENCHMARK_CAPTURE(BM_MultiHasher, sha512, NewHashSet(SHA512));
BENCHMARK_CAPTURE(BM_MultiHasher, blake3, NewHashSet(BLAKE3));
BENCHMARK_CAPTURE(BM_MultiHasher, xxh3, NewHashSet(XXH3));
BENCHMARK_CAPTURE(BM_MultiHasher, xxh128, NewHashSet(XXH128));

// The OneDrive backend's kind, registered after the built-in ones.
void BM_QuickXor(benchmark::State& state) {
  backend::onedrive::Register();
  BM_MultiHasher(state, NewHashSet(backend::onedrive::QuickXorHashType()));
}
BENCHMARK(BM_QuickXor)->Name("BM_MultiHasher/quickxor");

// Several kinds run on threads of their own: wall time is what counts.
BENCHMARK_CAPTURE(BM_MultiHasher, md5_sha1_crc32, NewHashSet(MD5, SHA1, CRC32))->UseRealTime();
BENCHMARK_CAPTURE(BM_MultiHasher, all, Set(511))->UseRealTime();

}  // namespace
}  // namespace ferrow::fs::hash
