// Matching two trees of 100,000 entries each (100 folders of 1,000 files, a
// tenth of them differing) on the in-memory backend, beside a plain merge
// of the same two sorted name lists: the ratio is what listing, sorting by
// key, the job queue and the callbacks cost over the bare merge.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "fs/config_info.h"
#include "fs/march/march.h"
#include "testing/memfs.h"
#include "fs/newfs.h"

namespace ferrow::fs::march {
namespace {

constexpr int kDirs = 100;
constexpr int kFiles = 1000;

class Counter final : public Marcher {
 public:
  bool DstOnly(const DirEntryPtr& d) override { return count(d); }
  bool Match(const Context&, DirEntryPtr& d, const DirEntryPtr&) override { return count(d); }
  bool SrcOnly(const DirEntryPtr& s) override { return count(s); }
  std::atomic<int64_t> calls{0};

 private:
  bool count(const DirEntryPtr& e) {
    calls++;
    return dynamic_cast<const Directory*>(e.get()) != nullptr;
  }
};

std::string FileName(int d, int i) { return "dir" + std::to_string(d) + "/file" + std::to_string(i) + ".dat"; }

double PeakMiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

void BM_March100k(benchmark::State& state) {
  testing::RegisterTestBackends();
  testing::MemStore::ResetAll();
  auto store = testing::MemStore::Get(":testmem");
  std::vector<std::string> srcNames, dstNames;
  for (int d = 0; d < kDirs; d++) {
    for (int i = 0; i < kFiles; i++) {
      // Every tenth file differs: half only on the source, half only on
      // the destination.
      const bool differs = i % 10 == 0;
      const std::string name = FileName(d, i);
      if (!differs || i % 20 == 0) {
        store->PutFile("src/" + name, "x", time::Time::Unix(1000));
        srcNames.push_back(name);
      }
      if (!differs || i % 20 != 0) {
        store->PutFile("dst/" + name, "x", time::Time::Unix(1000));
        dstNames.push_back(name);
      }
    }
  }
  Context ctx = context::Background();
  auto src = fs::NewFs(ctx, ":testmem:src").f;
  auto dst = fs::NewFs(ctx, ":testmem:dst").f;

  // The plain merge of the two sorted name lists.
  std::ranges::sort(srcNames);
  std::ranges::sort(dstNames);
  const auto mergeStart = std::chrono::steady_clock::now();
  int64_t merged = 0;
  for (std::size_t a = 0, b = 0; a < srcNames.size() || b < dstNames.size(); merged++) {
    if (b == dstNames.size() || (a < srcNames.size() && srcNames[a] < dstNames[b])) {
      a++;
    } else if (a == srcNames.size() || dstNames[b] < srcNames[a]) {
      b++;
    } else {
      a++, b++;
    }
  }
  benchmark::DoNotOptimize(merged);
  const double mergeSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - mergeStart).count();

  const double before = PeakMiB();
  double marchSeconds = 0;
  int64_t calls = 0;
  for (auto _ : state) {
    Counter counter;
    March m;
    m.Ctx = ctx;
    m.Fsrc = src;
    m.Fdst = dst;
    m.Callback = &counter;
    const auto start = std::chrono::steady_clock::now();
    if (Error err = m.Run(ctx)) state.SkipWithError(err.Message().c_str());
    marchSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    calls = counter.calls;
  }
  marchSeconds /= static_cast<double>(state.iterations());
  state.counters["calls"] = static_cast<double>(calls);
  state.counters["merge_ms"] = mergeSeconds * 1e3;
  state.counters["vs_plain_merge"] = marchSeconds / mergeSeconds;
  state.counters["peak_MiB"] = PeakMiB();
  state.counters["march_peak_growth_MiB"] = PeakMiB() - before;
}

BENCHMARK(BM_March100k)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace ferrow::fs::march
