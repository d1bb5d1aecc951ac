// Pipes between sync stages beside a plain queue under one mutex, and the
// min-max heap behind ordered pipes beside std::multiset. Each iteration runs
// ours and the peer on the same work; "ratio" is the peer's time over ours
// (above 1: ours is faster).
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fs/object/object.h"
#include "fs/sync/minmaxheap.h"
#include "fs/sync/pipe.h"

namespace ferrow::fs::sync {
namespace {

constexpr int kProducers = 8;
constexpr int kTakers = 4;
constexpr int kPairs = 200000;
// Both the pipe and the peer queue get this same bound, so neither gains from a longer backlog.
constexpr int64_t kBacklog = 10000;

using Clock = std::chrono::steady_clock;

// Built once, on the first call, and then only read. The fixed seed gives the same object sizes, 0
// to 63 bytes, in each run of the program.
const std::vector<fs::ObjectPair>& Pairs() {
  static const std::vector<fs::ObjectPair> pairs = [] {
    std::mt19937 rng(1);
    std::vector<fs::ObjectPair> out;
    out.reserve(kPairs);
    for (int i = 0; i < kPairs; ++i) {
      std::string remote = std::to_string(i);
      out.push_back({object::NewMemoryObject(std::move(remote), time::Time::Unix(i), std::string(rng() % 64, 'x')), nullptr});
    }
    return out;
  }();
  return pairs;
}

// Runs producers and takers through put and take; gives the seconds taken.
template <class PutFn, class TakeFn, class CloseFn>
double Run(PutFn put, TakeFn take, CloseFn close) {
  // Fetched before the clock starts, so building the pairs is not timed.
  const auto& pairs = Pairs();
  const auto start = Clock::now();
  {
    // The scopes set the order of the shutdown: the inner one joins the producers, then close
    // runs, then the outer one joins the takers. The time therefore covers starting the threads
    // and draining the last pairs.
    std::vector<std::jthread> takers;
    for (int t = 0; t < kTakers; ++t) {
      takers.emplace_back([&, t] {
        int64_t sum = 0;
        while (take(t, sum)) {
        }
        benchmark::DoNotOptimize(sum);
      });
    }
    {
      std::vector<std::jthread> producers;
      for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
          // Producers stride through the list without sharing a counter: producer 3 puts pairs 3,
          // 11, 19 and so on, so each pair is put exactly once, 25000 by each producer.
          for (int i = p; i < kPairs; i += kProducers) put(pairs[static_cast<std::size_t>(i)]);
        });
      }
    }
    // Must come after the producers are joined, so that nothing is put into a closed queue, and
    // before the takers are joined, since they may be waiting for more pairs.
    close();
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The peer: a bounded std::deque under one mutex with two condition
// variables.
class MutexQueue {
 public:
  void Put(const fs::ObjectPair& pair) {
    std::unique_lock lock(mu_);
    // Blocks while 10000 pairs are queued. Closing does not end this wait; only a Take makes room.
    room_.wait(lock, [&] { return static_cast<int64_t>(q_.size()) < kBacklog; });
    q_.push_back(pair);
    ready_.notify_one();
  }
  bool Take(int64_t& sum) {
    std::unique_lock lock(mu_);
    ready_.wait(lock, [&] { return !q_.empty() || closed_; });
    // Empty here means closed as well, because of the wait above. Pairs still queued at Close are
    // handed out before any taker gets false.
    if (q_.empty()) return false;
    sum += q_.front().Src->Size();
    q_.pop_front();
    room_.notify_one();
    return true;
  }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    // Several takers may be waiting and each has to see closed_; waking one would leave the others
    // blocked.
    ready_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable room_, ready_;
  std::deque<fs::ObjectPair> q_;
  bool closed_ = false;
};

// Gives 0 seconds if the pipe cannot be made for this order.
double RunPipe(std::string_view order) {
  auto p = newPipe(order, [](int, int64_t) {}, kBacklog);
  if (!p) return 0;
  pipe& pp = **p;
  const Context ctx;
  return Run([&](const fs::ObjectPair& pair) { pp.Put(ctx, pair); },
             [&](int t, int64_t& sum) {
               // The second argument differs by taker: with four takers it is 0, 25, 50 and 75. An
               // empty result ends that taker's loop.
               auto pair = pp.GetMax(ctx, (100 * t) / kTakers);
               if (!pair) return false;
               sum += pair->Src->Size();
               return true;
             },
             [&] { pp.Close(); });
}

double RunMutexQueue() {
  MutexQueue q;
  return Run([&](const fs::ObjectPair& pair) { q.Put(pair); }, [&](int, int64_t& sum) { return q.Take(sum); },
             [&] { q.Close(); });
}

void BM_PipeThroughput(benchmark::State& state, std::string_view order) {
  Pairs();
  double ours = 0, peer = 0;
  for (auto _ : state) {
    const double t = RunPipe(order);
    // The peer runs in the same iteration, so both meet a similar machine load, but only the
    // pipe's time is passed to SetIterationTime. That is why the registrations below need
    // UseManualTime.
    peer += RunMutexQueue();
    ours += t;
    state.SetIterationTime(t);
  }
  state.SetItemsProcessed(state.iterations() * kPairs);
  state.counters["deque_pairs/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kPairs / peer);
  // Total times over the same number of runs: 30 ms for the queue against 20 ms for the pipe gives
  // 1.5.
  state.counters["ratio"] = peer / ours;
}
BENCHMARK_CAPTURE(BM_PipeThroughput, fifo, "")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PipeThroughput, size, "size")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PipeThroughput, size_mixed, "size,mixed")->UseManualTime()->Unit(benchmark::kMillisecond);

// The heap on its own: kHeap pushes, then pops from one end (or both in
// turn), beside a multiset doing the same.
constexpr int kHeap = 1 << 18;

// The pop cases also fill the containers first, but only their pops count towards the result.
enum class Op { Push, PopMin, PopMax, Mixed };

void BM_Heap(benchmark::State& state, Op op) {
  std::mt19937_64 rng(2);
  std::vector<int64_t> keys(kHeap);
  // Keys lie in 0 to 999999 and may repeat, so the peer has to be a multiset; a plain set would
  // drop the repeats.
  for (auto& k : keys) k = static_cast<int64_t>(rng() % 1000000);
  double ours = 0, peer = 0;
  for (auto _ : state) {
    int64_t sum = 0;
    auto start = Clock::now();
    minmaxheap::VectorHeap<int64_t> heap;
    for (int64_t k : keys) heap.Insert(k);
    const double ourPush = std::chrono::duration<double>(Clock::now() - start).count();
    start = Clock::now();
    // Push skips this loop and leaves the heap full. Mixed takes the minimum on even turns and the
    // maximum on odd ones.
    for (int i = 0; op != Op::Push && !heap.Empty(); ++i) {
      const bool min = op == Op::PopMin || (op == Op::Mixed && i % 2 == 0);
      sum += min ? heap.TakeMin() : heap.TakeMax();
    }
    const double ourPop = std::chrono::duration<double>(Clock::now() - start).count();

    start = Clock::now();
    std::multiset<int64_t> set;
    for (int64_t k : keys) set.insert(k);
    const double setPush = std::chrono::duration<double>(Clock::now() - start).count();
    start = Clock::now();
    for (int i = 0; op != Op::Push && !set.empty(); ++i) {
      const bool min = op == Op::PopMin || (op == Op::Mixed && i % 2 == 0);
      auto it = min ? set.begin() : std::prev(set.end());
      // Subtracts what the heap's pops added, so sum returns to 0 when both gave out the same
      // keys. It is not checked, only kept so the pops are not optimized away.
      sum -= *it;
      // Erasing by iterator removes one element; erasing by value would remove all equal keys at
      // once.
      set.erase(it);
    }
    const double setPop = std::chrono::duration<double>(Clock::now() - start).count();
    benchmark::DoNotOptimize(sum);

    // Picks the one phase this case measures; the peer's matching phase is added below.
    const double t = op == Op::Push ? ourPush : ourPop;
    ours += t;
    peer += op == Op::Push ? setPush : setPop;
    state.SetIterationTime(t);
  }
  // Counts 262144 operations an iteration, pushes or pops according to the case.
  state.SetItemsProcessed(state.iterations() * kHeap);
  state.counters["multiset_ops/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kHeap / peer);
  state.counters["ratio"] = peer / ours;
}
BENCHMARK_CAPTURE(BM_Heap, push, Op::Push)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Heap, pop_min, Op::PopMin)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Heap, pop_max, Op::PopMax)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Heap, pop_both, Op::Mixed)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ferrow::fs::sync
