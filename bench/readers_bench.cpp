// Read-ahead throughput against a plain read of the same source, in bytes
// per second. The source does a little work per byte (as decryption or a
// network stack would) and so does the consumer (as hashing would): the
// read-ahead overlaps the two on separate cores.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>

#include "fs/asyncreader/asyncreader.h"

namespace ferrow::fs::asyncreader {
namespace {

constexpr int64_t kTotal = 64 << 20;

// Makes kTotal bytes, each by a small computation.
class WorkSource : public io::ReadCloser {
 public:
  io::IOResult Read(io::Bytes p) override {
    if (pos_ >= kTotal) return {0, io::ErrEOF};
    std::size_t n = static_cast<std::size_t>(std::min<int64_t>(static_cast<int64_t>(p.size()), kTotal - pos_));
    uint32_t x = static_cast<uint32_t>(pos_);
    for (std::size_t i = 0; i < n; ++i) {
      x = x * 1664525u + 1013904223u;
      p[i] = static_cast<char>(x >> 24);
    }
    pos_ += static_cast<int64_t>(n);
    return {n, {}};
  }
  Error Close() override { return {}; }

 private:
  int64_t pos_ = 0;
};

uint32_t Consume(io::Reader& r) {
  std::string buf(64 << 10, '\0');
  uint32_t sum = 0;
  while (true) {
    io::IOResult res = r.Read(io::Bytes(buf.data(), buf.size()));
    for (std::size_t i = 0; i < res.n; ++i) sum = sum * 31 + static_cast<unsigned char>(buf[i]);
    if (res.err) return sum;
  }
}

void BM_PlainRead(benchmark::State& state) {
  for (auto _ : state) {
    WorkSource src;
    benchmark::DoNotOptimize(Consume(src));
  }
  state.SetBytesProcessed(state.iterations() * kTotal);
}
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadAhead(benchmark::State& state) {
  for (auto _ : state) {
    auto r = AsyncReader::New(context::Background(), std::make_unique<WorkSource>(), static_cast<int>(state.range(0)));
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(Consume(**r));
    (void)(*r)->Close();
  }
  state.SetBytesProcessed(state.iterations() * kTotal);
}
BENCHMARK(BM_ReadAhead)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace ferrow::fs::asyncreader
