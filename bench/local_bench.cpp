// The local disk remote beside the tools a user would otherwise run on the
// same files in the same run: listing a folder of 10,000 files beside
// `ls -l`, and writing then reading 1,000 files of 4 KiB beside `cp`.
// Each benchmark reports the peer's time and ferrow's time as a ratio
// (below 1: ferrow is quicker).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "backend/local/local.h"
#include "fs/config/configmap/configmap.h"
#include "fs/hash/hash.h"
#include "fs/object/object.h"

namespace ferrow::backend::local {
namespace {

namespace sfs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string MakeTemp() {
  std::string tmpl = (sfs::temp_directory_path() / "ferrow-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

void Fill(const std::string& dir, int files, std::size_t size) {
  sfs::create_directories(dir);
  const std::string data(size, 'x');
  for (int i = 0; i < files; ++i) std::ofstream(dir + "/file" + std::to_string(i), std::ios::binary) << data;
}

// The best of three runs of a shell command, in seconds; "#" in it stands
// for the number of the run.
double Peer(const std::string& command) {
  double best = 1e9;
  for (int i = 0; i < 3; ++i) {
    std::string run;
    for (char c : command) run += c == '#' ? std::to_string(i) : std::string(1, c);
    auto start = Clock::now();
    if (std::system(run.c_str()) != 0) std::abort();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

fs::FsPtr Remote(const std::string& root) {
  fs::hash::RegisterBuiltins();
  fs::config::configmap::Simple none;
  auto f = Fs::NewFs(context::Background(), "local", root, none);
  if (!f) std::abort();
  return *f;
}

void Report(benchmark::State& state, double ferrowSeconds, double peerSeconds, const char* peer) {
  const double each = ferrowSeconds / static_cast<double>(state.iterations());
  state.counters["ferrow_ms"] = each * 1e3;
  state.counters[std::string(peer) + "_ms"] = peerSeconds * 1e3;
  state.counters["ratio"] = each / peerSeconds;
}

void BM_List10000BesideLsL(benchmark::State& state) {
  const std::string dir = MakeTemp();
  Fill(dir, 10000, 0);
  const double peer = Peer("ls -l '" + dir + "' >/dev/null");
  auto f = Remote(dir);
  Context ctx = context::Background();
  double spent = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    auto list = f->List(ctx, "");
    spent += std::chrono::duration<double>(Clock::now() - start).count();
    if (!list || list->size() != 10000) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(list);
  }
  Report(state, spent, peer, "ls_l");
  sfs::remove_all(dir);
}
BENCHMARK(BM_List10000BesideLsL)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WriteRead1000x4KiBBesideCp(benchmark::State& state) {
  const std::string dir = MakeTemp();
  Fill(dir + "/src", 1000, 4096);
  const double peer = Peer("cp -r '" + dir + "/src' '" + dir + "/cp#'");
  auto src = Remote(dir + "/src");
  auto dst = Remote(dir + "/dst");
  Context ctx = context::Background();
  auto list = src->List(ctx, "");
  if (!list) std::abort();
  std::string buf;
  double spent = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    for (const auto& e : *list) {
      auto o = std::dynamic_pointer_cast<fs::Object>(e);
      auto in = o->Open(ctx, {});
      if (!in) {
        state.SkipWithError("open failed");
        break;
      }
      auto info = fs::object::NewStaticObjectInfo(o->Remote(), o->ModTime(ctx), o->Size(), true);
      auto put = dst->Put(ctx, **in, info, {});
      (*in)->Close();
      if (!put) {
        state.SkipWithError("write failed");
        break;
      }
    }
    spent += std::chrono::duration<double>(Clock::now() - start).count();
    // Fresh files each time, as cp makes them.
    sfs::remove_all(dir + "/dst");
  }
  Report(state, spent, peer, "cp");
  sfs::remove_all(dir);
}
BENCHMARK(BM_WriteRead1000x4KiBBesideCp)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace ferrow::backend::local
