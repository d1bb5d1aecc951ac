// What the process can tell about itself: its identifier, its threads, the
// memory its allocator holds and the resources it used.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ferrow::platform {

// ProcessID gives the identifier of this process.
int64_t ProcessID();

// The allocator's counts in bytes; zero where the system does not tell.
struct HeapStats {
  uint64_t in_use = 0;  // handed out to the program
  uint64_t free = 0;    // held by the allocator, not in use
  uint64_t system = 0;  // obtained from the system in all
};
HeapStats ReadHeapStats();

// The processor time and peak memory of the process so far.
struct ResourceUsage {
  int64_t user_ns = 0;
  int64_t system_ns = 0;
  uint64_t max_rss = 0;  // bytes
};
ResourceUsage ReadResourceUsage();

// ThreadCount gives the number of threads of the process; 0 when unknown.
int ThreadCount();

// ReleaseFreeMemory gives free allocator memory back to the system where
// the allocator can.
void ReleaseFreeMemory();

// LimitAllocatorArenas caps the arenas the allocator makes for the threads
// that allocate from now on at n; arenas made already stay. Where the
// allocator has no such setting it does nothing.
void LimitAllocatorArenas(int n);

// MapLargeAllocations has every block of at least `bytes` mapped from the
// system and given back to it when freed. Without it the allocator raises
// that bound to the largest mapped block freed so far, and later blocks of
// up to that size stay in its arenas once freed. Where the allocator has no
// such setting it does nothing.
void MapLargeAllocations(std::size_t bytes);

// AllocatePages maps size bytes of zeroed, private, readable and writable
// memory straight from the system (VirtualAlloc on Windows); null on
// failure, with its errno value in err. FreePages gives it back: the
// errno value of a failure, or 0.
void* AllocatePages(std::size_t size, int& err);
int FreePages(void* p, std::size_t size);

}  // namespace ferrow::platform
