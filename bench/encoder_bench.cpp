// Name encoder cost per name: a name that needs nothing (the common case,
// returned without building a new one) and a name full of replaced
// characters, through a backend-like encoding.
#include <benchmark/benchmark.h>

#include <string>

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

void BM_Decode(benchmark::State& state, const std::string& name) {
  const std::string encoded = kBackend.Encode(name);
  for (auto _ : state) benchmark::DoNotOptimize(kBackend.Decode(encoded));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_Decode, plain, kPlain);
BENCHMARK_CAPTURE(BM_Decode, busy, kBusy);

}  // namespace
}  // namespace ferrow::lib::encoder
