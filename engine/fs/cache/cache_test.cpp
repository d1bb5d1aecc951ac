/*
 * Exercises the process-wide remote cache against in-memory remotes and a fake clock. The fixture
 * rebuilds the cache on that clock before each test, and the tests move time forward one expiry
 * check at a time. The store behind the remotes counts how many were made and shut down, which
 * shows whether a call hit the cache and when an entry left it. Since checks run apart from the
 * test's own thread, tests wait for timers or shutdowns before they look at results.
 */
#include "fs/cache/cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "base/environ/environ.h"
#include "base/time/clock.h"
#include "fs/config_info.h"
#include "fs/fs.h"
#include "testing/memfs.h"

namespace ferrow::fs::cache {
namespace {

using testing::MemFs;
using testing::MemStore;

class RemoteCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::RegisterTestBackends();
    MemStore::ResetAll();
    ResetForTest(clock);
  }
  // The cache outlives the fixture, whose clock does not, so the cache is moved to the system
  // clock before the members are destroyed.
  void TearDown() override { ResetForTest(time::SystemClock()); }

  // One expiry check while entries remain: it runs and schedules the next.
  void Check() {
    // Waiting for the next timer keeps the steps apart: a second advance made before the next
    // check was scheduled would not trigger it. Use this only where an entry is left after the
    // check, or no timer follows to wait for.
    clock.Advance(time::Minute);
    clock.WaitForTimers(1);
  }

  time::FakeClock clock;
  environ::ScopedSet type{"FERROW_CONFIG_MEM_TYPE", "testmem"};
  Context ctx = context::Background();
};

TEST_F(RemoteCacheTest, SharesRemotesAndShutsDownIdleOnes) {
  auto store = MemStore::Get("mem");
  auto a = Get(ctx, "mem:dir");
  auto b = Get(ctx, "mem:dir");
  ASSERT_FALSE(a.err) << a.err.Message();
  EXPECT_EQ(a.f, b.f);
  EXPECT_EQ(store->Made(), 1);

  for (int i = 0; i < 5; i++) Check();  // five minutes idle: not more than the duration yet
  EXPECT_EQ(store->Shutdowns(), 0);
  // The sixth minute exceeds the idle limit and empties the cache, so this step advances the clock
  // directly and waits for the shutdown instead of calling Check.
  clock.Advance(time::Minute);
  store->WaitShutdowns(1);
  // The test still holds this remote, so a reference held outside the cache does not stop expiry;
  // that takes a pin.
  EXPECT_TRUE(std::dynamic_pointer_cast<MemFs>(a.f)->IsShutdown());

  auto c = Get(ctx, "mem:dir");
  EXPECT_NE(c.f, a.f);
  EXPECT_EQ(store->Made(), 2);
}

TEST_F(RemoteCacheTest, PinnedRemoteSurvivesUntilUnpinned) {
  auto store = MemStore::Get("mem");
  auto r = Get(ctx, "mem:dir");
  Pin(r.f);
  // An hour of checks, far beyond the idle limit that drops an unpinned remote at the sixth.
  for (int i = 0; i < 60; i++) Check();
  EXPECT_EQ(store->Shutdowns(), 0);
  EXPECT_EQ(Get(ctx, "mem:dir").f, r.f);
  Unpin(r.f);
  for (int i = 0; i < 5; i++) Check();
  clock.Advance(time::Minute);
  store->WaitShutdowns(1);
  EXPECT_EQ(Entries(), 0);
}

// GetFn first stores the remote under "mem:dir/", then renames the entry to its canonical text and
// records the mapping. Both spellings therefore reach one entry, and only one remote is made.
TEST_F(RemoteCacheTest, UserTextsMapToCanonicalKeys) {
  auto slash = Get(ctx, "mem:dir/");
  ASSERT_FALSE(slash.err);
  EXPECT_EQ(ConfigString(*slash.f), "mem:dir");
  EXPECT_EQ(Canonicalize("mem:dir/"), "mem:dir");
  EXPECT_EQ(Get(ctx, "mem:dir").f, slash.f);
  EXPECT_EQ(Get(ctx, "mem:dir/").f, slash.f);
  EXPECT_EQ(Entries(), 1);
  EXPECT_EQ(MemStore::Get("mem")->Made(), 1);
}

TEST_F(RemoteCacheTest, FilePathsKeepTellingTheyNamedAFile) {
  MemStore::Get("mem")->PutFile("dir/file.txt", "x", time::Time::Unix(1));
  auto file = Get(ctx, "mem:dir/file.txt");
  EXPECT_TRUE(Is(file.err, ErrorPathIsFile));
  ASSERT_NE(file.f, nullptr);
  EXPECT_EQ(file.f->Root(), "dir");

  // The cached entry is the parent directory's and carries no error. The error on this second call
  // comes from the table of file texts, which is why "mem:dir" below gets the same remote without
  // it.
  auto again = Get(ctx, "mem:dir/file.txt");
  EXPECT_EQ(again.f, file.f);
  EXPECT_TRUE(Is(again.err, ErrorPathIsFile));

  auto dir = Get(ctx, "mem:dir");
  EXPECT_EQ(dir.f, file.f);
  EXPECT_FALSE(dir.err);
}

TEST_F(RemoteCacheTest, ClearConfigRemovesOnlyThatRemote) {
  environ::ScopedSet other("FERROW_CONFIG_MEM2_TYPE", "testmem");
  Get(ctx, "mem:");
  Get(ctx, "mem:dir/");
  Get(ctx, "mem2:x");
  // The two are "mem:" and "mem:dir". The prefix used for deletion ends in a colon, so "mem2:x" is
  // not taken along.
  EXPECT_EQ(ClearConfig("mem"), 2);
  EXPECT_EQ(Entries(), 1);
  // With its mapping gone the text stands for itself again.
  EXPECT_EQ(Canonicalize("mem:dir/"), "mem:dir/");
  EXPECT_EQ(MemStore::Get("mem")->Shutdowns(), 2);
}

TEST_F(RemoteCacheTest, GetArrStopsAtTheFirstError) {
  // The middle name is invalid, so "mem:b" is never asked for, and the remote already obtained is
  // returned beside the error.
  auto [remotes, err] = GetArr(ctx, {"mem:a", "rem*ote:x", "mem:b"});
  ASSERT_EQ(remotes.size(), 1u);
  EXPECT_EQ(remotes[0]->Root(), "a");
  EXPECT_TRUE(err);
}

TEST_F(RemoteCacheTest, FailedCreationIsNotCached) {
  auto store = MemStore::Get("mem");
  // Makes the next creation fail. GetFn tells the cache not to keep such a result, so the second
  // Get runs the creation again and succeeds.
  store->FailNext(testing::MemOp::NewFs, "dir", ErrorAccessDenied);
  auto failed = Get(ctx, "mem:dir");
  EXPECT_EQ(failed.f, nullptr);
  EXPECT_TRUE(Is(failed.err, ErrorAccessDenied));
  auto ok = Get(ctx, "mem:dir");
  EXPECT_NE(ok.f, nullptr);
  EXPECT_FALSE(ok.err);
}

TEST_F(RemoteCacheTest, JobRemotesStayPinnedUntilTheJobFinishes) {
  // The hooks are global, so they are put back by a destructor, which also runs when an ASSERT
  // leaves the test early.
  struct RestoreHooks {
    decltype(JobIDHook) id = JobIDHook;
    decltype(JobOnFinishHook) finish = JobOnFinishHook;
    ~RestoreHooks() {
      JobIDHook = id;
      JobOnFinishHook = finish;
    }
  } restore;
  static const ContextKey<int64_t> kJob;
  std::vector<std::function<void()>> onFinish;
  JobIDHook = [](const Context& c) -> std::optional<int64_t> {
    if (auto job = c.Value(kJob)) return *job;
    return std::nullopt;
  };
  JobOnFinishHook = [&](int64_t, std::function<void()> fn) -> Result<std::function<void()>> {
    // Keeps the operation instead of running it, so the test decides when the job finishes.
    onFinish.push_back(std::move(fn));
    return std::function<void()>([] {});
  };
  auto store = MemStore::Get("mem");
  // The job is looked up in the caller's context, not in the detached one the remote is made with.
  auto r = Get(context::WithValue(ctx, kJob, int64_t{7}), "mem:job");
  ASSERT_EQ(onFinish.size(), 1u);
  for (int i = 0; i < 30; i++) Check();
  EXPECT_EQ(store->Shutdowns(), 0);
  // Stands for the end of the job: the stored operation unpins the remote by its canonical key,
  // and normal expiry follows.
  onFinish[0]();
  for (int i = 0; i < 5; i++) Check();
  clock.Advance(time::Minute);
  store->WaitShutdowns(1);
}


TEST_F(RemoteCacheTest, OverlayPinsWhatItWraps) {
  auto store = MemStore::Get("mem");
  struct Holder {
    FsPtr inner;
    Pinned pin;
  };
  auto holder = std::make_shared<Holder>();
  std::promise<void> released;
  // The overlay is a remote of its own whose life ends with its holder: it
  // is released when the cache drops it.
  auto make = [&](const Context& c, std::string_view) -> Remote {
    auto inner = Get(c, "mem:inner");
    holder->inner = inner.f;
    holder->pin = PinUntilFinalized(inner.f);
    auto outer = MemFs::Make(c, "outer", "", store, "", "");
    // Tie the holder's life to the overlay's.
    return {std::shared_ptr<Fs>(outer.get(), [outer, h = std::exchange(holder, nullptr), &released](Fs*) mutable {
              h.reset();
              outer.reset();
              released.set_value();
            }),
            nullptr};
  };
  auto outer = GetFn(ctx, "outer:", make);
  ASSERT_FALSE(outer.err);
  EXPECT_EQ(Entries(), 2);
  // Leaves the cache with the last reference; otherwise the deleter would not run when the entry
  // expires.
  outer.f.reset();

  // The overlay expires at the sixth check; the inner remote stays pinned
  // until the overlay is gone and expires after its own idle time.
  for (int i = 0; i < 5; i++) Check();
  clock.Advance(time::Minute);
  store->WaitShutdowns(1);  // the overlay
  // The shutdown count rises before the cache's reference is gone, so the release needs a wait of
  // its own.
  released.get_future().wait();
  clock.WaitForTimers(1);
  EXPECT_EQ(Entries(), 1);
  for (int i = 0; i < 5; i++) Check();
  clock.Advance(time::Minute);
  store->WaitShutdowns(2);  // the inner remote, no longer pinned
}

TEST_F(RemoteCacheTest, ConcurrentMissesKeepOneAndShutTheRestDown) {
  auto store = MemStore::Get("mem");
  constexpr int kTasks = 8;
  std::vector<FsPtr> got(kTasks);
  {
    // The block ends by joining the threads, so the results are complete before they are compared.
    // Each task writes only its own element, which needs no lock.
    std::vector<std::jthread> tasks;
    for (int i = 0; i < kTasks; i++) {
      tasks.emplace_back([&, i] { got[i] = Get(ctx, "mem:race").f; });
    }
  }
  for (const auto& f : got) EXPECT_EQ(f, got[0]);
  EXPECT_EQ(Entries(), 1);
  // Every duplicate made by a losing task is already shut down.
  EXPECT_EQ(store->Shutdowns(), store->Made() - 1);
  got.clear();
  Clear();
  EXPECT_EQ(store->Shutdowns(), store->Made());
}

TEST_F(RemoteCacheTest, ZeroExpiryCachesNothing) {
  ConfigInfo saved = *GetConfig();
  UpdateConfig([](ConfigInfo& ci) {
    ci.FsCacheExpireDuration = Duration(0);
    return Error();
  });
  // The expiry options are read when the cache is built, so the changed option takes effect only
  // after this reset.
  ResetForTest(clock);
  auto a = Get(ctx, "mem:dir");
  auto b = Get(ctx, "mem:dir");
  // These checks must not end the test early, or the saved options below would not be restored for
  // later tests.
  EXPECT_NE(a.f, b.f);
  EXPECT_EQ(Entries(), 0);
  SetConfig(saved);
}

}  // namespace
}  // namespace ferrow::fs::cache
