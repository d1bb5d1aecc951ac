#include "lib/cache/cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ferrow::lib::cache {
namespace {

struct Thing {
  int id = 0;
};
using Value = std::shared_ptr<Thing>;
using TestCache = Cache<Value>;

// Makes numbered values and records which were finalised, so a test can
// wait for the expiry task and check that nothing leaked.
class Tracker {
 public:
  TestCache::CreateFunc Maker() {
    return [this](const std::string&) -> TestCache::Created { return {Make(), true, nullptr}; };
  }
  Value Make() {
    std::lock_guard lock(mu_);
    auto v = std::make_shared<Thing>(Thing{next_++});
    made_.push_back(v);
    return v;
  }
  TestCache::FinalizeFunc Finalizer() {
    return [this](const Value& v) {
      {
        std::lock_guard lock(mu_);
        finalized_[v->id]++;
      }
      changed_.notify_all();
    };
  }
  int Finalized() {
    std::lock_guard lock(mu_);
    int n = 0;
    for (auto& [id, count] : finalized_) n += count;
    return n;
  }
  int FinalizedTimes(const Value& v) {
    std::lock_guard lock(mu_);
    return finalized_.contains(v->id) ? finalized_[v->id] : 0;
  }
  int Made() {
    std::lock_guard lock(mu_);
    return static_cast<int>(made_.size());
  }
  void WaitFinalized(int n) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] {
      int total = 0;
      for (auto& [id, count] : finalized_) total += count;
      return total >= n;
    });
  }
  // Every value made was finalised exactly once and is gone.
  void ExpectAllFinalizedOnce() {
    std::lock_guard lock(mu_);
    for (const std::weak_ptr<Thing>& w : made_) EXPECT_TRUE(w.expired());
    EXPECT_EQ(finalized_.size(), made_.size());
    for (auto& [id, count] : finalized_) EXPECT_EQ(count, 1) << "value " << id;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int next_ = 1;
  std::vector<std::weak_ptr<Thing>> made_;
  std::map<int, int> finalized_;
};

class CacheTest : public ::testing::Test {
 protected:
  CacheTest() {
    cache.SetExpireDuration(5 * time::Minute);
    cache.SetExpireInterval(time::Minute);
    cache.SetFinalizer(tracker.Finalizer());
  }
  // One check interval passes and the check finds entries that stay.
  void TickKeeping() {
    clock.Advance(time::Minute);
    clock.WaitForTimers(1);  // the check has run and scheduled the next
  }
  Tracker tracker;
  time::FakeClock clock;
  TestCache cache{clock};
};

TEST_F(CacheTest, HitsShareOneValueAndIdleEntriesExpire) {
  auto [a, errA] = cache.Get("remote:dir", tracker.Maker());
  auto [b, errB] = cache.Get("remote:dir", tracker.Maker());
  EXPECT_EQ(a, b);
  EXPECT_FALSE(errA);
  EXPECT_EQ(tracker.Made(), 1);
  EXPECT_EQ(clock.Pending(), 1u);

  for (int i = 0; i < 5; ++i) TickKeeping();  // idle for exactly the duration: kept
  EXPECT_EQ(cache.Entries(), 1);
  EXPECT_EQ(tracker.Finalized(), 0);

  clock.Advance(time::Minute);
  tracker.WaitFinalized(1);
  EXPECT_EQ(tracker.FinalizedTimes(a), 1);
  EXPECT_EQ(cache.Entries(), 0);
  EXPECT_EQ(clock.Pending(), 0u);  // no timer while the cache is empty

  auto [c, errC] = cache.Get("remote:dir", tracker.Maker());
  EXPECT_NE(c, a);
  EXPECT_EQ(clock.Pending(), 1u);
}

TEST_F(CacheTest, UseRestartsTheIdleTime) {
  auto [a, err] = cache.Get("k", tracker.Maker());
  for (int i = 0; i < 4; ++i) TickKeeping();
  cache.Get("k", tracker.Maker());
  for (int i = 0; i < 5; ++i) TickKeeping();
  EXPECT_EQ(tracker.Finalized(), 0);
  clock.Advance(time::Minute);
  tracker.WaitFinalized(1);
}

TEST_F(CacheTest, PinnedEntriesNeverExpire) {
  auto [a, err] = cache.Get("k", tracker.Maker());
  cache.Pin("k");
  cache.Pin("absent");  // ignored
  for (int i = 0; i < 100; ++i) TickKeeping();
  EXPECT_EQ(tracker.Finalized(), 0);
  cache.Unpin("k");
  for (int i = 0; i < 5; ++i) TickKeeping();
  clock.Advance(time::Minute);
  tracker.WaitFinalized(1);
  cache.Unpin("k");  // no longer cached: nothing happens
  EXPECT_EQ(cache.Entries(), 0);
}

TEST_F(CacheTest, CreationErrors) {
  const Error fatal = errors::Text("boom");
  const Error isFile = errors::Text("is a file not a directory");
  int calls = 0;
  auto failing = [&](const std::string&) -> TestCache::Created {
    calls++;
    return {nullptr, false, fatal};
  };
  EXPECT_EQ(cache.Get("bad", failing).second, fatal);
  EXPECT_EQ(cache.Get("bad", failing).second, fatal);
  EXPECT_EQ(calls, 2);  // not cached: tried again
  EXPECT_EQ(cache.Entries(), 0);

  Value file = tracker.Make();
  auto withFile = [&](const std::string&) -> TestCache::Created { return {file, true, isFile}; };
  EXPECT_EQ(cache.Get("remote:f", withFile), std::make_pair(file, isFile));
  EXPECT_EQ(cache.Get("remote:f", tracker.Maker()), std::make_pair(file, isFile));  // the error is kept
}

TEST_F(CacheTest, ZeroDurationStoresNothing) {
  cache.SetExpireDuration(time::Duration());
  auto [a, errA] = cache.Get("k", tracker.Maker());
  auto [b, errB] = cache.Get("k", tracker.Maker());
  EXPECT_NE(a, b);
  cache.Put("k", tracker.Make());
  EXPECT_EQ(cache.Entries(), 0);
  EXPECT_EQ(tracker.Finalized(), 0);
}

TEST_F(CacheTest, RenameAndPut) {
  auto [x, e1] = cache.Get("x", tracker.Maker());
  auto [y, e2] = cache.Get("y", tracker.Maker());

  // Onto an existing key: the existing value wins, the other is finalised.
  EXPECT_EQ(cache.Rename("x", "y"), y);
  EXPECT_EQ(tracker.FinalizedTimes(x), 1);
  EXPECT_EQ(cache.Entries(), 1);

  // The same value under both keys is not finalised.
  cache.Put("alias", y);
  EXPECT_EQ(cache.Rename("alias", "y"), y);
  EXPECT_EQ(tracker.FinalizedTimes(y), 0);

  // To a free key the entry moves whole, pins included.
  cache.Pin("y");
  EXPECT_EQ(cache.Rename("y", "z"), y);
  EXPECT_EQ(cache.Rename("gone", "nowhere"), std::nullopt);
  for (int i = 0; i < 10; ++i) TickKeeping();
  EXPECT_EQ(cache.Entries(), 1);

  // A replaced entry keeps its pins; the value it held is finalised.
  Value w = tracker.Make();
  cache.Put("z", w);
  EXPECT_EQ(tracker.FinalizedTimes(y), 1);
  for (int i = 0; i < 10; ++i) TickKeeping();
  EXPECT_EQ(cache.Get("z", tracker.Maker()).first, w);
  cache.Put("z", w);  // the same value again: nothing finalised
  EXPECT_EQ(tracker.FinalizedTimes(w), 0);
}

TEST_F(CacheTest, DeletePrefixAndClear) {
  for (std::string key : {"drive:", "drive:dir", "drive2:x", "other:"}) cache.Get(key, tracker.Maker());
  cache.Pin("drive:dir");
  EXPECT_EQ(cache.DeletePrefix("drive:"), 2);
  EXPECT_EQ(tracker.Finalized(), 2);
  cache.Pin("other:");
  cache.Clear();
  EXPECT_EQ(cache.Entries(), 0);
  tracker.ExpectAllFinalizedOnce();
}

// A value that unpins another entry when it is released, as an overlay
// releases the remote it wraps.
struct Overlay {
  TestCache* cache;
  std::string wrapped;
  ~Overlay() { cache->Unpin(wrapped); }
};

// Past the bound the entries used least recently leave, reported and
// finalised; pinned ones, ones in use and the one just made stay. Expired
// entries are reported too.
TEST_F(CacheTest, TheBoundDropsTheLeastRecentlyUsedIdleEntries) {
  std::vector<std::string> removed;
  cache.SetMaxEntries(4);
  cache.SetInUse([](const Value& v) { return v.use_count() > 1; });
  cache.SetRemoved([&](const std::string& key) { removed.push_back(key); });
  cache.Get("a", tracker.Maker());
  cache.Get("b", tracker.Maker());
  cache.Pin("b");
  Value held = cache.Get("c", tracker.Maker()).first;
  cache.Get("d", tracker.Maker());
  EXPECT_EQ(cache.Entries(), 4);
  EXPECT_TRUE(removed.empty()) << "nothing leaves below the bound";
  cache.Get("e", tracker.Maker());
  EXPECT_EQ(removed, std::vector<std::string>{"a"});
  cache.Get("d", tracker.Maker());  // used again: "e" is now the older
  cache.Get("f", tracker.Maker());
  EXPECT_EQ(removed, (std::vector<std::string>{"a", "e"}));
  EXPECT_EQ(cache.Get("b", tracker.Maker()).first->id, 2) << "pinned: still the first value";
  held.reset();  // no longer in use: the least recently used now
  cache.Put("g", tracker.Make());
  EXPECT_EQ(removed, (std::vector<std::string>{"a", "e", "c"}));
  EXPECT_EQ(cache.Entries(), 4);
  EXPECT_EQ(tracker.Finalized(), 3);

  cache.Unpin("b");
  clock.Advance(6 * time::Minute);
  tracker.WaitFinalized(7);
  std::sort(removed.begin() + 3, removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{"a", "e", "c", "b", "d", "f", "g"}));
}

TEST(Cache, FinalisersAndReleasesMayCallBack) {
  time::FakeClock clock;
  Cache<std::shared_ptr<Overlay>> overlays(clock);
  Tracker tracker;
  TestCache cache(clock);
  int finalized = 0;
  cache.SetFinalizer([&](const Value&) { finalized++; });
  cache.Get("base:", tracker.Maker());
  cache.Pin("base:");
  overlays.SetFinalizer([&](const std::shared_ptr<Overlay>& o) {
    o->cache->Get("base:", tracker.Maker());  // re-enters the other cache
    overlays.Entries();                       // and its own
  });
  overlays.Put("enc:", std::make_shared<Overlay>(Overlay{&cache, "base:"}));
  overlays.Clear();  // finalises, then releases the overlay, which unpins
  cache.SetFinalizer([&](const Value& v) {
    finalized++;
    cache.Put("again", v);  // even a finaliser storing into its own cache
  });
  cache.Clear();
  EXPECT_EQ(finalized, 1);
}

TEST(Cache, ConcurrentMissesKeepTheFirstValueAndFinaliseTheRest) {
  Tracker tracker;
  {
    time::FakeClock clock;
    TestCache cache(clock);
    cache.SetFinalizer(tracker.Finalizer());
    constexpr int kThreads = 8;
    constexpr int kKeys = 16;
    std::atomic<int> ready{0};
    std::vector<std::vector<Value>> got(kThreads);
    {
      std::vector<std::jthread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          ready++;
          while (ready.load() < kThreads) std::this_thread::yield();
          for (int k = 0; k < kKeys; ++k) {
            const std::string key = "k" + std::to_string(k);
            got[t].push_back(cache.Get(key, tracker.Maker()).first);
            if (k % 4 == 0) cache.Pin(key);
            if (k % 4 == 1) cache.Unpin(key);
          }
        });
      }
    }
    for (int k = 0; k < kKeys; ++k) {
      for (int t = 1; t < kThreads; ++t) EXPECT_EQ(got[t][k], got[0][k]) << "key " << k;
    }
    EXPECT_EQ(cache.Entries(), kKeys);
    EXPECT_EQ(tracker.Finalized(), tracker.Made() - kKeys);  // every duplicate, nothing else
    got.clear();
    clock.Advance(time::Hour);  // the expiry task runs alongside the destruction below
  }
  tracker.ExpectAllFinalizedOnce();
}

}  // namespace
}  // namespace ferrow::lib::cache
