// Name encoder cost per name: a name that needs nothing (the common case,
// returned without building a new one) and a name full of replaced
// characters, through a backend-like encoding.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <string>
#include <string_view>

#include "lib/encoder/encoder.h"

namespace ferrow::lib::encoder {
namespace {

const MultiEncoder kBackend = Slash | LtGt | DoubleQuote | Colon | Question | Asterisk | Pipe | BackSlash | Del |
                              Ctl | RightSpace | RightPeriod | InvalidUtf8 | Dot;

const std::string kPlain = "Holiday photos 2024 IMG_20240305_140709.jpg";
const std::string kBusy = "what? \"quoted\" <a|b> c:d*e\\f ‛x‛ ．";

void BM_Encode(benchmark::State& state, const std::string& name) {
  for (auto _ : state) benchmark::DoNotOptimize(kBackend.Encode(name));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_Encode, plain, kPlain);
BENCHMARK_CAPTURE(BM_Encode, busy, kBusy);

// The yardstick of a name that needs nothing: a copy of it and one scan of
// its bytes against a table, the least an encoder handing back a new name
// can do. "vs_copy_scan" is the yardstick's time over Encode's (1 is as
// fast); the two alternate in batches so that the machine's load meets
// both alike.
void BM_EncodePlainVsCopyScan(benchmark::State& state) {
  static const auto table = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = true;
    for (unsigned char c : std::string_view("/<>\":?*|\\\x7f")) t[c] = true;
    for (int c = 0x80; c < 0x100; ++c) t[c] = true;
    return t;
  }();
  double spent = 0, reference = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 1000; ++i) benchmark::DoNotOptimize(kBackend.Encode(kPlain));
    const auto mid = std::chrono::steady_clock::now();
    for (int i = 0; i < 1000; ++i) {
      std::string copy = kPlain;
      bool special = false;
      for (unsigned char c : copy) special |= table[c];
      benchmark::DoNotOptimize(special);
      benchmark::DoNotOptimize(copy);
    }
    const auto end = std::chrono::steady_clock::now();
    spent += std::chrono::duration<double>(mid - start).count();
    reference += std::chrono::duration<double>(end - mid).count();
  }
  state.counters["vs_copy_scan"] = spent > 0 ? reference / spent : 0;
}
BENCHMARK(BM_EncodePlainVsCopyScan);

void BM_Decode(benchmark::State& state, const std::string& name) {
  const std::string encoded = kBackend.Encode(name);
  for (auto _ : state) benchmark::DoNotOptimize(kBackend.Decode(encoded));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_Decode, plain, kPlain);
BENCHMARK_CAPTURE(BM_Decode, busy, kBusy);

}  // namespace
}  // namespace ferrow::lib::encoder
