/*
 * Lets threads wait for counts, join one another, share units in order of arrival and cancel a
 * group of tasks on its first error, and pools memory blocks of one size. The counting types
 * change plain integers under their own mutex and sleep on a condition variable until another call
 * moves the count. In the pool, free blocks travel as linked batches between a thread's cache,
 * used without a lock, and the depot, whose mutex guards the shared list.
 */
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/sync/blockpool.h"
#include "base/sync/channel.h"
#include "base/sync/errgroup.h"
#include "base/sync/errors.h"
#include "base/sync/semaphore.h"
#include "base/sync/waitgroup.h"

namespace ferrow::sync {

const Error ErrClosed = errors::Sentinel("channel closed");

void WaitGroup::Add(int64_t n) {
  std::lock_guard lock(mu_);
  count_ += n;
  if (count_ < 0) {
    std::fputs("sync: negative WaitGroup counter\n", stderr);
    std::abort();
  }
  if (count_ == 0) zero_.notify_all();
}

void WaitGroup::Wait() {
  std::unique_lock lock(mu_);
  zero_.wait(lock, [&] { return count_ == 0; });
}

void ThreadGroup::Go(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  threads_.emplace_back(std::move(fn));
}

void ThreadGroup::Join() {
  // The list is emptied under the lock but joined outside it, so a running task can still call Go.
  // A thread added after the swap is left for a later Join.
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

Error Semaphore::Acquire(const Context& ctx, int64_t n) {
  std::unique_lock lock(mu_);
  if (waiters_.empty() && size_ - cur_ >= n) {
    cur_ += n;
    return {};
  }
  // Such a request stays out of waiters_: at the head it could never be granted and would block
  // everyone behind it.
  if (n > size_) {
    changed_.wait(lock, ctx.StopToken(), [] { return false; });
    return ctx.Err();
  }
  auto it = waiters_.insert(waiters_.end(), Waiter{n});
  changed_.wait(lock, ctx.StopToken(), [&] { return it->granted; });
  // GrantWaiters has already charged n to cur_ by now, so success only has to leave the line.
  if (it->granted) {
    waiters_.erase(it);
    if (!ctx.Done()) return {};
    // Granted as the context ended: give it back, as if never taken.
    cur_ -= n;
    GrantWaiters();
    return ctx.Err();
  }
  // It may have been the first one not granted, behind waiters granted but
  // not yet woken: those behind it may fit now.
  waiters_.erase(it);
  GrantWaiters();
  return ctx.Err();
}

bool Semaphore::TryAcquire(int64_t n) {
  std::lock_guard lock(mu_);
  if (waiters_.empty() && size_ - cur_ >= n) {
    cur_ += n;
    return true;
  }
  return false;
}

void Semaphore::Release(int64_t n) {
  std::lock_guard lock(mu_);
  cur_ -= n;
  if (cur_ < 0) {
    std::fputs("sync: semaphore released more than held\n", stderr);
    std::abort();
  }
  GrantWaiters();
}

int64_t Semaphore::InUse() {
  std::lock_guard lock(mu_);
  return cur_;
}

std::size_t Semaphore::Waiters() {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  // A granted waiter stays in the list until its thread wakes, but no longer counts as waiting.
  for (const auto& w : waiters_) n += w.granted ? 0 : 1;
  return n;
}

// Grants waiters in order while the head fits; called with mu_ held.
void Semaphore::GrantWaiters() {
  bool any = false;
  for (auto& w : waiters_) {
    if (w.granted) continue;
    // Stopping here, not skipping, keeps the order. With size 10, cur_ 6 and requests of 5 and 1,
    // four units are free and neither is granted; at cur_ 5 the first takes all five and the
    // second still waits.
    if (size_ - cur_ < w.n) break;
    cur_ += w.n;
    w.granted = true;
    any = true;
  }
  // All waiters share one condition variable and each checks its own flag, so waking a single
  // thread could pick one that was not granted.
  if (any) changed_.notify_all();
}

ErrGroup::ErrGroup(const Context& parent) {
  auto [ctx, cancel] = context::WithCancel(parent);
  ctx_ = ctx;
  cancel_ = cancel;
}

ErrGroup::~ErrGroup() { Wait(); }

void ErrGroup::SetLimit(int n) {
  std::lock_guard lock(mu_);
  limit_ = n;
}

void ErrGroup::Go(std::function<Error()> fn) {
  {
    std::unique_lock lock(mu_);
    slot_free_.wait(lock, [&] { return limit_ <= 0 || active_ < limit_; });
    // The place is taken before the thread exists, so two callers cannot both claim the last one.
    ++active_;
  }
  Start(std::move(fn));
}

bool ErrGroup::TryGo(std::function<Error()> fn) {
  {
    std::lock_guard lock(mu_);
    if (limit_ > 0 && active_ >= limit_) return false;
    ++active_;
  }
  Start(std::move(fn));
  return true;
}

void ErrGroup::Start(std::function<Error()> fn) {
  std::lock_guard lock(mu_);
  threads_.emplace_back([this, fn = std::move(fn)] { Finish(fn()); });
}

void ErrGroup::Finish(Error err) {
  bool first = false;
  {
    std::lock_guard lock(mu_);
    if (err && !first_) {
      first_ = err;
      first = true;
    }
  }
  // Cancelled before the place is given up, so that a task started in it
  // already sees the failure.
  if (first) cancel_(err);
  std::lock_guard lock(mu_);
  --active_;
  slot_free_.notify_all();
}

Error ErrGroup::Wait() {
  // A task may add tasks while it is being joined, hence the repeat until a swap finds no threads.
  // Joining happens without mu_, which Finish needs.
  for (;;) {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      threads.swap(threads_);
    }
    if (threads.empty()) break;
    for (auto& t : threads) t.join();
  }
  cancel_();
  std::lock_guard lock(mu_);
  return first_;
}

}  // namespace ferrow::sync

#if defined(__SANITIZE_ADDRESS__)
#define FERROW_POOL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FERROW_POOL_ASAN 1
#endif
#endif
#ifdef FERROW_POOL_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace ferrow::sync::blockpool {

namespace {

// The batch must hold at least one block; nothing is checked here.
Node* pop(Batch& b) noexcept {
  Node* n = b.head;
  b.head = n->next;
  --b.n;
  return n;
}

}  // namespace

Depot::Depot(std::size_t size) : size_(size) {}

void Depot::Poison(void* p) const noexcept {
#ifdef FERROW_POOL_ASAN
  // The leading Node stays accessible because the free list keeps its link there.
  ASAN_POISON_MEMORY_REGION(static_cast<char*>(p) + sizeof(Node), size_ - sizeof(Node));
#else
  (void)p;
#endif
}

void Depot::Unpoison(void* p) const noexcept {
#ifdef FERROW_POOL_ASAN
  ASAN_UNPOISON_MEMORY_REGION(p, size_);
#else
  (void)p;
#endif
}

Batch Depot::Take() {
  {
    std::lock_guard lock(mu_);
    if (!batches_.empty()) {
      Batch b = batches_.back();
      batches_.pop_back();
      return b;
    }
    made_ += kBatch;
  }
  // A new run of blocks, linked up outside the lock.
  char* run = static_cast<char*>(::operator new(size_ * kBatch));
  Batch b;
  // Linking from the last block down leaves the list in address order, with the run's first block
  // at the head.
  for (std::size_t i = kBatch; i-- > 0;) {
    auto* n = reinterpret_cast<Node*>(run + i * size_);
    n->next = b.head;
    b.head = n;
    Poison(n);
  }
  b.n = kBatch;
  return b;
}

void Depot::Give(Batch b) noexcept {
  // Empty batches are never stored, so whatever Take returns has a block to pop. It may still hold
  // fewer than kBatch.
  if (b.n == 0) return;
  std::lock_guard lock(mu_);
  try {
    batches_.push_back(b);
  } catch (...) {
    // No room to note them: the blocks are lost, not handed out twice.
  }
}

void* Depot::Allocate(ThreadCache& c) {
  // A released cache must not be refilled, so one block is taken and the rest of the batch goes
  // straight back.
  if (c.ended) {
    Batch b = Take();
    Node* n = pop(b);
    Give(b);
    Unpoison(n);
    return n;
  }
  if (c.cur.n == 0) {
    if (c.spare.n > 0) {
      std::swap(c.cur, c.spare);
    } else {
      c.cur = Take();
    }
  }
  Node* n = pop(c.cur);
  Unpoison(n);
  return n;
}

void Depot::Deallocate(ThreadCache& c, void* p) noexcept {
  auto* n = static_cast<Node*>(p);
  n->next = nullptr;
  Poison(n);
  if (c.ended) {
    Give(Batch{n, 1});
    return;
  }
  // Two batches keep a thread that frees and allocates around a boundary away from the depot: with
  // cur full and spare empty, a free moves the full batch to spare and starts cur at 1, and later
  // allocations use up that block, then swap spare back in.
  if (c.cur.n == kBatch) {
    // A full batch goes to the spare; a full spare first to the pool.
    Give(std::exchange(c.spare, Batch{}));
    c.spare = std::exchange(c.cur, Batch{});
  }
  n->next = c.cur.head;
  c.cur.head = n;
  ++c.cur.n;
}

void Depot::Release(ThreadCache& c) noexcept {
  Give(std::exchange(c.cur, Batch{}));
  Give(std::exchange(c.spare, Batch{}));
  // From here on, calls with this cache bypass it and go to the depot block by block.
  c.ended = true;
}

std::size_t Depot::Made() {
  std::lock_guard lock(mu_);
  return made_;
}

}  // namespace ferrow::sync::blockpool
