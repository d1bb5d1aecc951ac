// Blocks of one size for records that one thread makes and others drop,
// such as the entries of a listing, made by the listing threads and dropped
// by the checkers once their pairs are checked.
//
//   auto o = std::allocate_shared<Record>(sync::PoolAllocator<Record>(), ...);
//
// Each thread takes blocks from and gives them back to a cache of its own;
// the caches trade whole batches with the pool of the size under its lock.
// A block costs a lock once per batch, and one dropped on another thread
// goes to that thread's cache rather than back to the allocator arena of the
// thread that made it (where it would wait for that arena's lock). Blocks
// are never given back to the system: a pool keeps as many as were ever in
// use at once, plus a few batches in the threads' caches.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace ferrow::sync {

namespace blockpool {

struct Node {
  Node* next;
};

// A list of free blocks with its length.
struct Batch {
  Node* head = nullptr;
  std::size_t n = 0;
};

// The blocks a thread keeps of one size: the batch it takes from and gives
// to, and one spare batch. Trivial, so that it is there (and empty) even
// after the thread's caches were given back at its end.
struct ThreadCache {
  Batch cur;
  Batch spare;
  bool ended = false;  // given back: blocks go straight to the pool
};

// The blocks of one size, shared by all threads.
class Depot {
 public:
  static constexpr std::size_t kBatch = 16;

  explicit Depot(std::size_t size);
  Depot(const Depot&) = delete;
  Depot& operator=(const Depot&) = delete;

  void* Allocate(ThreadCache& cache);
  void Deallocate(ThreadCache& cache, void* p) noexcept;
  // Gives the thread's blocks back, at its end.
  void Release(ThreadCache& cache) noexcept;
  // The number of blocks made so far.
  std::size_t Made();
  std::size_t Size() const { return size_; }

 private:
  // A batch from the pool, made when it has none.
  Batch Take();
  void Give(Batch b) noexcept;
  // Marks the block at p free (for the address sanitizer: all of it but
  // its link) or in use.
  void Poison(void* p) const noexcept;
  void Unpoison(void* p) const noexcept;

  const std::size_t size_;
  std::mutex mu_;
  std::vector<Batch> batches_;
  std::size_t made_ = 0;
};

// Gives a thread's cache back when the thread ends.
struct CacheReleaser {
  Depot* depot;
  ThreadCache* cache;
  ~CacheReleaser() { depot->Release(*cache); }
};

}  // namespace blockpool

// SizedPool is the pool of blocks of Size bytes (a multiple of 16).
template <std::size_t Size>
class SizedPool {
  static_assert(Size % 16 == 0 && Size >= sizeof(blockpool::Node));

 public:
  static void* Allocate() {
    auto& c = cache();
    return depot().Allocate(c);
  }
  static void Deallocate(void* p) noexcept {
    auto& c = cache();
    depot().Deallocate(c, p);
  }
  static std::size_t Made() { return depot().Made(); }

 private:
  static blockpool::Depot& depot() {
    // Never destroyed: blocks may be dropped by static destructors.
    static blockpool::Depot* d = new blockpool::Depot(Size);
    return *d;
  }
  static blockpool::ThreadCache& cache() {
    static thread_local blockpool::ThreadCache c;
    static thread_local blockpool::CacheReleaser releaser{&depot(), &c};
    (void)releaser;
    return c;
  }
};

// PoolAllocator allocates single objects of T from the pool of its size
// (arrays from the heap), for std::allocate_shared.
template <class T>
class PoolAllocator {
 public:
  using value_type = T;
  PoolAllocator() noexcept = default;
  template <class U>
  PoolAllocator(const PoolAllocator<U>&) noexcept {}  // NOLINT: rebinding

  T* allocate(std::size_t n) {
    if (n == 1) return static_cast<T*>(Pool::Allocate());
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n == 1) {
      Pool::Deallocate(p);
    } else {
      std::allocator<T>().deallocate(p, n);
    }
  }
  friend bool operator==(const PoolAllocator&, const PoolAllocator&) noexcept { return true; }

 private:
  static_assert(alignof(T) <= alignof(std::max_align_t), "a pool block is aligned as the heap's are");
  using Pool = SizedPool<(sizeof(T) + 15) / 16 * 16>;
};

}  // namespace ferrow::sync
