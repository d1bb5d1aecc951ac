// The copy of single objects local to local beside `cp -r` and `rsync -a`
// on the same files in the same run: 10,000 files of 4 KiB, and 4 files of
// 256 MiB with one stream and with --multi-thread-streams 4 given. The
// source files are read once first, so every tool reads from a warm page
// cache. Each reports its rate and the ratio of its time to the peers'
// (below 1: ferrow is quicker).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "backend/local/local.h"
#include "fs/accounting/stats_groups.h"
#include "fs/config/configmap/configmap.h"
#include "fs/config_info.h"
#include "fs/hash/hash.h"
#include "fs/operations/copy.h"

namespace ferrow::fs::operations {
namespace {

namespace sfs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string MakeTemp() {
  std::string tmpl = (sfs::temp_directory_path() / "ferrow-copy-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

void Fill(const std::string& dir, int files, std::size_t size) {
  sfs::create_directories(dir);
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 7 % 251);
  for (int i = 0; i < files; ++i) std::ofstream(dir + "/file" + std::to_string(i), std::ios::binary) << data;
}

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double Run(const std::string& command) {
  auto start = Clock::now();
  if (std::system(command.c_str()) != 0) std::abort();
  return Seconds(start);
}

FsPtr Remote(const Context& ctx, const std::string& root) {
  hash::RegisterBuiltins();
  backend::local::Register();
  config::configmap::Simple none;
  auto f = backend::local::Fs::NewFs(ctx, "local", root, none);
  if (!f) std::abort();
  return *f;
}

// Copies every file of src to dst through Copy, one after another.
double CopyAll(const Context& ctx, const std::string& src, const std::string& dst) {
  sfs::create_directories(dst);
  auto fsrc = Remote(ctx, src);
  auto fdst = Remote(ctx, dst);
  auto entries = fsrc->List(ctx, "");
  if (!entries) std::abort();
  auto start = Clock::now();
  for (const auto& e : *entries) {
    auto o = std::dynamic_pointer_cast<Object>(e);
    if (!o) continue;
    if (!Copy(ctx, fdst, nullptr, o->Remote(), o)) std::abort();
  }
  return Seconds(start);
}

void Bench(benchmark::State& state, int files, std::size_t size, int streams) {
  const std::string dir = MakeTemp();
  const std::string src = dir + "/src";
  Fill(src, files, size);
  Run("cat '" + src + "'/* >/dev/null");  // warm the page cache
  auto [ctx, ci] = AddConfig(Context());
  ci->LogLevel = LogLevelError;
  if (streams > 1) {
    ci->MultiThreadStreams = streams;
    ci->MultiThreadSet = true;
  }
  const double cp = Run("cp -r '" + src + "' '" + dir + "/cp'");
  const double rsync = Run("rsync -a '" + src + "/' '" + dir + "/rsync/'");
  double spent = 0;
  int n = 0;
  for (auto _ : state) {
    const std::string dst = dir + "/ferrow" + std::to_string(n++);
    spent += CopyAll(ctx, src, dst);
    state.PauseTiming();
    sfs::remove_all(dst);
    accounting::groups().reset();
    state.ResumeTiming();
  }
  const double each = spent / static_cast<double>(state.iterations());
  const double mib = static_cast<double>(files) * static_cast<double>(size) / (1024.0 * 1024.0);
  state.counters["ferrow_MiB/s"] = mib / each;
  state.counters["cp_MiB/s"] = mib / cp;
  state.counters["rsync_MiB/s"] = mib / rsync;
  state.counters["ratio_cp"] = each / cp;
  state.counters["ratio_rsync"] = each / rsync;
  sfs::remove_all(dir);
}

void BM_Copy10000Small(benchmark::State& state) { Bench(state, 10000, 4096, 1); }
void BM_Copy4Large(benchmark::State& state) { Bench(state, 4, 256u << 20, 1); }
void BM_Copy4LargeMultiThread4(benchmark::State& state) { Bench(state, 4, 256u << 20, 4); }

BENCHMARK(BM_Copy10000Small)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Copy4Large)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Copy4LargeMultiThread4)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace ferrow::fs::operations
