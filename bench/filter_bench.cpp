// Filter decisions per second for rule lists of 10 and 100 rules, with and
// without --ignore-case. Most paths walk the whole list before a rule
// decides, the slow case of a first-match list.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "fs/filter/filter.h"

namespace {

using namespace ferrow;

std::shared_ptr<fs::filter::Filter> BuildFilter(int rules, bool ignoreCase) {
  fs::filter::Options opt;
  opt.IgnoreCase = ignoreCase;
  for (int i = 0; i < rules - 2; ++i) opt.RulesOpt.FilterRule.push_back("- *.ext" + std::to_string(i));
  opt.RulesOpt.FilterRule.push_back("+ *.{jpg,heic,mp4}");
  opt.RulesOpt.FilterRule.push_back("- *");
  return *fs::filter::NewFilter(opt);
}

void BM_FilterInclude(benchmark::State& state) {
  auto f = BuildFilter(static_cast<int>(state.range(0)), state.range(1) != 0);
  const std::vector<std::string> paths = {
      "photos/2024/07/IMG_0001.jpg", "photos/2024/07/IMG_0002.HEIC", "videos/clip.mp4",
      "docs/notes.txt",              "x/Thumbs.db",                  "a/b/c/d/e/file.ext3",
  };
  const auto modTime = time::Time::Unix(1'700'000'000);
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(f->Include(paths[i], 1024, modTime, nullptr));
    if (++i == paths.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FilterInclude)->ArgNames({"rules", "ignore_case"})->ArgsProduct({{10, 100}, {0, 1}});

}  // namespace
