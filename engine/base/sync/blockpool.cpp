/*
 * Hands out blocks of one size from per-thread caches that trade batches with a shared depot.
 * Allocate takes from cur, then spare, then Take; Deallocate fills cur and passes full batches
 * through spare to Give. The lock guards only batches_ and made_, so a ThreadCache must be used by
 * its own thread alone.
 */
#include "base/sync/blockpool.h"

#include <utility>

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

// The batch must not be empty, as head is followed unchecked.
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
  // The link stays accessible because the free lists are still followed through it.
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
  // Runs from the last block to the first, so the list starts at the lowest address.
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
  if (b.n == 0) return;
  std::lock_guard lock(mu_);
  try {
    batches_.push_back(b);
  } catch (...) {
    // No room to note them: the blocks are lost, not handed out twice.
  }
}

void* Depot::Allocate(ThreadCache& c) {
  if (c.ended) {
    Batch b = Take();
    Node* n = pop(b);
    // An ended cache won't be released again, so the rest of the batch goes back at once.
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
  c.ended = true;
}

std::size_t Depot::Made() {
  std::lock_guard lock(mu_);
  return made_;
}

}  // namespace ferrow::sync::blockpool
