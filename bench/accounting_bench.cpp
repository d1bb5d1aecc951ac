// The cost of counting: 64 KiB reads through an accounting reader, without
// a bandwidth limit and with one too high to ever wait, beside bare reads
// of the same source in the same run. Reports ns per read and the ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "fs/accounting/stats.h"
#include "fs/accounting/token_bucket.h"
#include "fs/config_info.h"
#include "fs/hash/hash.h"

namespace ferrow::fs::accounting {
namespace {

constexpr std::size_t kRead = 64 << 10;
constexpr int kReads = 4096;

// Copies from a block in memory, as a read from the page cache would.
class EndlessSource final : public io::ReadCloser {
 public:
  io::IOResult Read(io::Bytes p) override {
    std::memcpy(p.data(), block_.data(), p.size());
    return {p.size(), {}};
  }
  Error Close() override { return {}; }

 private:
  std::string block_ = std::string(kRead, 'x');
};

class Entry final : public ObjectInfo {
 public:
  InfoPtr Fs() const override { return nullptr; }
  time::Time ModTime(const Context&) const override { return {}; }
  std::string Remote() const override { return "bench.bin"; }
  int64_t Size() const override { return -1; }
  std::string String() const override { return "bench.bin"; }
  std::string_view TypeName() const override { return "*bench.Entry"; }
  Result<std::string> Hash(const Context&, hash::Type) const override { return std::string(); }
  bool Storable() const override { return true; }
};

double NsPerRead(io::Reader& r, std::string& buf) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kReads; ++i) benchmark::DoNotOptimize(r.Read(io::Bytes(buf.data(), buf.size())).n);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
  return static_cast<double>(ns) / kReads;
}

void BM_AccountRead(benchmark::State& state) {
  auto [ctx, ci] = AddConfig(Context());
  if (state.range(0) != 0 && ci->BwLimit.Set("1P")) {
    state.SkipWithError("bad limit");
    return;
  }
  Start(ctx);
  StatsInfoPtr stats = StatsInfo::NewStats(ctx);
  TransferPtr tr = stats->NewTransfer(Entry(), nullptr);
  AccountPtr acc = tr->Account(ctx, std::make_unique<EndlessSource>());
  EndlessSource bare;
  std::string buf(kRead, '\0');
  double bareNs = 0, accNs = 0;
  for (auto _ : state) {
    bareNs += NsPerRead(bare, buf);  // the same source, bare
    accNs += NsPerRead(*acc, buf);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["bare_ns_per_read"] = bareNs / n;
  state.counters["account_ns_per_read"] = accNs / n;
  state.counters["ratio"] = accNs / bareNs;
  tr->Done(ctx, nullptr);
  auto [off, oci] = AddConfig(Context());
  Start(off);
}
BENCHMARK(BM_AccountRead)->ArgName("limit")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ferrow::fs::accounting
