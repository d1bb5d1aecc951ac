#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

#include "base/sync/channel.h"
#include "base/sync/counter.h"
#include "base/sync/errgroup.h"
#include "base/sync/foreach.h"
#include "base/sync/jobqueue.h"
#include "base/sync/semaphore.h"
#include "base/sync/spinlock.h"
#include "base/sync/waitgroup.h"
#include "base/sync/workerpool.h"

namespace ferrow::sync {
namespace {

TEST(Channel, ManyProducersAndConsumersLoseNothing) {
  for (std::size_t cap : {0u, 1u, 16u}) {
    Channel<int> ch(cap);
    std::atomic<long> sum{0};
    std::atomic<int> count{0};
    {
      ThreadGroup consumers;
      for (int c = 0; c < 3; ++c) {
        consumers.Go([&] {
          while (auto v = ch.Recv()) {
            sum += *v;
            ++count;
          }
        });
      }
      ThreadGroup producers;
      for (int p = 0; p < 4; ++p) {
        producers.Go([&, p] {
          for (int i = 0; i < 500; ++i) ASSERT_FALSE(ch.Send(p * 1000 + i));
        });
      }
      producers.Join();
      ch.Close();
    }
    long want = 0;
    for (int p = 0; p < 4; ++p)
      for (int i = 0; i < 500; ++i) want += p * 1000 + i;
    EXPECT_EQ(count.load(), 2000) << "capacity " << cap;
    EXPECT_EQ(sum.load(), want) << "capacity " << cap;
  }
}

TEST(Channel, CloseDrainsThenEnds) {
  Channel<std::string> ch(4);
  ASSERT_FALSE(ch.Send("a"));
  ASSERT_FALSE(ch.Send("b"));
  ch.Close();
  EXPECT_EQ(ch.Send("c"), ErrClosed);
  EXPECT_EQ(*ch.Recv(), "a");
  EXPECT_EQ(*ch.Recv(), "b");
  EXPECT_FALSE(ch.Recv().has_value());
  auto r = ch.Recv(Context());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ErrClosed);
}

TEST(Channel, CancelReachesBlockedSendAndRecv) {
  Channel<int> full(1);
  ASSERT_FALSE(full.Send(1));
  Channel<int> empty(1);
  auto [ctx, cancel] = context::WithCancel(Context());
  Error send_err, recv_err;
  ThreadGroup g;
  g.Go([&] { send_err = full.Send(ctx, 2); });
  g.Go([&] { recv_err = empty.Recv(ctx).error(); });
  cancel();
  g.Join();
  EXPECT_EQ(send_err, context::Canceled);
  EXPECT_EQ(recv_err, context::Canceled);
  EXPECT_EQ(full.Len(), 1u);
}

TEST(Channel, UnbufferedSendWaitsForItsReceiver) {
  Channel<int> ch(0);
  int value = 0;
  {
    int v = 5;
    EXPECT_FALSE(ch.TrySend(v));
  }
  ThreadGroup g;
  g.Go([&] { value = *ch.Recv(); });
  ASSERT_FALSE(ch.Send(7));
  g.Join();
  EXPECT_EQ(value, 7);
}

TEST(ForEach, EveryItemOnceWithinTheBoundEvenWithoutWorkers) {
  for (int workers : {-1, 0, 1, 3, 50}) {
    SCOPED_TRACE(workers);
    constexpr std::size_t kItems = 40;
    std::vector<std::atomic<int>> seen(kItems);
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    ForEach(Context(), kItems, workers, [&](std::size_t i) {
      const int now = running.fetch_add(1) + 1;
      int prev = most.load();
      while (now > prev && !most.compare_exchange_weak(prev, now)) {
      }
      seen[i].fetch_add(1);
      running.fetch_sub(1);
    });
    for (const auto& n : seen) EXPECT_EQ(n.load(), 1);
    EXPECT_LE(most.load(), std::max(1, workers));
  }
}

TEST(ForEach, CancelledContextStartsNothingMore) {
  auto [ctx, cancel] = context::WithCancel(Context());
  std::atomic<int> done{0};
  // One worker takes the items in order: the one that cancels is the last.
  ForEach(ctx, 100, 1, [&, cancel = cancel](std::size_t i) {
    done.fetch_add(1);
    if (i == 4) cancel();
  });
  EXPECT_EQ(done.load(), 5);
  for (int workers : {1, 4}) ForEach(ctx, 10, workers, [&](std::size_t) { done.fetch_add(1); });
  EXPECT_EQ(done.load(), 5);
}

TEST(JobQueue, JobsThatMakeJobsEndWhenNoneIsLeft) {
  // A full binary tree of depth 10, each node a job making its two children,
  // on four workers: every node is visited once and the workers end.
  JobQueue<int> q;
  std::atomic<int> visited{0};
  q.Push(1);
  {
    std::vector<std::jthread> workers;
    for (int w = 0; w < 4; w++) {
      workers.emplace_back([&] {
        while (auto job = q.Next(Context())) {
          visited++;
          if (*job < 1024) q.Push(std::vector<int>{*job * 2, *job * 2 + 1});
          q.Done();
        }
      });
    }
  }
  EXPECT_EQ(visited.load(), 2047);

  // Stop drops what is queued and ends every wait, also of idle workers.
  JobQueue<int> stopped;
  stopped.Push(1);
  ASSERT_TRUE(stopped.Next(Context()));  // in hand: the idle worker waits
  std::jthread idle([&] { EXPECT_FALSE(stopped.Next(Context())); });
  stopped.Stop();
  idle.join();
  stopped.Push(std::vector<int>{2, 3});
  EXPECT_FALSE(stopped.Next(Context()));
}

TEST(ErrGroup, FirstErrorWinsAndCancelsTheRest) {
  ErrGroup g;
  Error boom = errors::Text("boom");
  std::atomic<int> cancelled{0};
  for (int i = 0; i < 4; ++i) {
    g.Go([&] {
      Error err = g.Ctx().Wait();
      if (err == context::Canceled) ++cancelled;
      return Error(errors::Text("late"));
    });
  }
  g.Go([&] { return boom; });
  EXPECT_EQ(g.Wait(), boom);
  EXPECT_EQ(cancelled.load(), 4);
  EXPECT_EQ(g.Ctx().Err(), context::Canceled);
  EXPECT_EQ(context::Cause(g.Ctx()), boom);
}

TEST(ErrGroup, ATaskInTheFailedTasksPlaceSeesTheCancellation) {
  for (int round = 0; round < 200; ++round) {
    ErrGroup g;
    g.SetLimit(1);
    g.Go([] { return Error(errors::Text("boom")); });
    // Go returns once the failed task's place is free: by then the group
    // must be cancelled, so a caller checking it starts nothing more.
    g.Go([] { return Error(); });
    ASSERT_TRUE(g.Ctx().Done()) << "round " << round;
    EXPECT_TRUE(g.Wait());
  }
}

TEST(ErrGroup, LimitBoundsTasksRunningAtOnce) {
  ErrGroup g;
  g.SetLimit(3);
  std::atomic<int> running{0}, peak{0}, done{0};
  for (int i = 0; i < 40; ++i) {
    g.Go([&] {
      int now = ++running;
      int p = peak.load();
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      std::this_thread::yield();
      --running;
      ++done;
      return Error();
    });
  }
  EXPECT_FALSE(g.Wait());
  EXPECT_EQ(done.load(), 40);
  EXPECT_LE(peak.load(), 3);
  EXPECT_GE(peak.load(), 1);
}

TEST(Semaphore, LargeRequestAtTheHeadIsNotOvertaken) {
  Semaphore sem(10);
  ASSERT_TRUE(sem.TryAcquire(8));
  ThreadGroup g;
  g.Go([&] { ASSERT_FALSE(sem.Acquire(Context(), 5)); });
  while (sem.Waiters() < 1) std::this_thread::yield();
  g.Go([&] { ASSERT_FALSE(sem.Acquire(Context(), 1)); });
  while (sem.Waiters() < 2) std::this_thread::yield();
  EXPECT_FALSE(sem.TryAcquire(1)) << "a try must not jump the line";
  sem.Release(2);  // 4 free: enough for the second request, not the first
  EXPECT_EQ(sem.Waiters(), 2u);
  sem.Release(1);  // 5 free: the head is served, nothing is left
  EXPECT_EQ(sem.Waiters(), 1u);
  sem.Release(5);
  g.Join();
  EXPECT_EQ(sem.Waiters(), 0u);
  EXPECT_EQ(sem.InUse(), 6);
}

TEST(Semaphore, CancelledWaiterTakesNothingAndUnblocksTheLine) {
  Semaphore sem(4);
  ASSERT_TRUE(sem.TryAcquire(3));
  auto [ctx, cancel] = context::WithCancel(Context());
  Error big_err;
  bool small_ok = false;
  ThreadGroup g;
  g.Go([&] { big_err = sem.Acquire(ctx, 4); });
  while (sem.Waiters() < 1) std::this_thread::yield();
  g.Go([&] { small_ok = !sem.Acquire(Context(), 1); });
  while (sem.Waiters() < 2) std::this_thread::yield();
  cancel();
  g.Join();
  EXPECT_EQ(big_err, context::Canceled);
  EXPECT_TRUE(small_ok);
  EXPECT_EQ(sem.InUse(), 4);
}

// A waiter that gives up behind one already granted (but not yet woken)
// must not leave the waiters after it blocked while their units are free.
// Which of the two wakes first is up to the scheduler, so the line is
// rebuilt many times.
TEST(Semaphore, WaiterGivingUpBehindAGrantedOneUnblocksTheRest) {
  for (int round = 0; round < 200; ++round) {
    Semaphore sem(10);
    ASSERT_TRUE(sem.TryAcquire(10));
    auto [ctx, cancel] = context::WithCancel(Context());
    ThreadGroup first_two, last;
    first_two.Go([&] { ASSERT_FALSE(sem.Acquire(Context(), 2)); });
    while (sem.Waiters() < 1) std::this_thread::yield();
    first_two.Go([&] { ASSERT_EQ(sem.Acquire(ctx, 10), context::Canceled); });
    while (sem.Waiters() < 2) std::this_thread::yield();
    last.Go([&] { ASSERT_FALSE(sem.Acquire(Context(), 3)); });
    while (sem.Waiters() < 3) std::this_thread::yield();
    sem.Release(5);  // grants the first; the second does not fit and blocks the third
    cancel();        // the second leaves: 3 units are free for the third
    first_two.Join();
    EXPECT_EQ(sem.Waiters(), 0u) << "round " << round;
    sem.Release(2);  // let a stuck third waiter go, so the round can end
    last.Join();
    if (HasFailure()) break;
  }
}

TEST(Semaphore, ContendedUseKeepsTheCount) {
  Semaphore sem(3);
  std::atomic<int> inside{0}, peak{0};
  ThreadGroup g;
  for (int t = 0; t < 6; ++t) {
    g.Go([&] {
      for (int i = 0; i < 200; ++i) {
        ASSERT_FALSE(sem.Acquire(Context(), 1));
        int now = ++inside;
        int p = peak.load();
        while (now > p && !peak.compare_exchange_weak(p, now)) {
        }
        --inside;
        sem.Release(1);
      }
    });
  }
  g.Join();
  EXPECT_LE(peak.load(), 3);
  EXPECT_EQ(sem.InUse(), 0);
}

TEST(SpinLock, OneHolderAtATime) {
  SpinLock mu;
  ASSERT_TRUE(mu.try_lock());
  EXPECT_FALSE(mu.try_lock());
  mu.unlock();
  // Two fields written together are always seen together.
  int64_t a = 0, b = 0;
  std::atomic<bool> torn{false};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 20000; ++i) {
          std::lock_guard lock(mu);
          if (a != b) torn = true;
          ++a;
          ++b;
        }
      });
    }
  }
  EXPECT_FALSE(torn.load());
  EXPECT_EQ(a, 6 * 20000);
  EXPECT_EQ(b, a);
}

TEST(WaitGroup, WaitsForEveryDone) {
  WaitGroup wg;
  std::atomic<int> done{0};
  ThreadGroup g;
  wg.Add(5);
  for (int i = 0; i < 5; ++i) {
    g.Go([&] {
      ++done;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(done.load(), 5);
}

// Tasks that wait for one another all run at once while no more are
// given than the bound, and the threads never pass it.
TEST(WorkerPool, TasksUpToTheBoundRunTogetherAndThreadsAreReused) {
  constexpr int kMax = 6;
  WorkerPool pool(kMax);
  for (int round = 0; round < 3; ++round) {
    WaitGroup started, done;
    started.Add(kMax);
    done.Add(kMax);
    for (int i = 0; i < kMax; ++i) {
      pool.Go([&] {
        started.Done();
        started.Wait();  // only returns once every task of the round runs
        done.Done();
      });
    }
    done.Wait();
  }
  EXPECT_EQ(pool.Threads(), static_cast<std::size_t>(kMax));

  WorkerPool one(kMax);
  std::atomic<int> ran{0};
  for (int i = 0; i < 20; ++i) {
    WaitGroup done;
    done.Add(1);
    one.Go([&] {
      ++ran;
      done.Done();
    });
    done.Wait();
  }
  EXPECT_EQ(ran.load(), 20);
  EXPECT_LE(one.Threads(), static_cast<std::size_t>(kMax));

  // The destructor runs what is queued.
  std::atomic<int> late{0};
  {
    WorkerPool p(1);
    for (int i = 0; i < 50; ++i) p.Go([&] { ++late; });
  }
  EXPECT_EQ(late.load(), 50);
}

TEST(Counter, AdditionsFromManyThreadsAreNeverLost) {
  Counter<int64_t> c(5);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int n = 0; n < 10000; ++n) {
        ++c;
        c += 2;
        c -= 1;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(c.load(), 5 + 8 * 10000 * 2);
  EXPECT_EQ(c += 3, 5 + 8 * 10000 * 2 + 3);
  c = 0;
  EXPECT_EQ(int64_t(c), 0);
}

}  // namespace
}  // namespace ferrow::sync
