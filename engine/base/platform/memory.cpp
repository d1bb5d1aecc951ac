/*
 * Reports the process's own identifier, threads, heap and resource use, and adjusts how memory is
 * taken and given back, with the body for each system chosen at compile time. The heap functions
 * act only under glibc; elsewhere they do nothing or give zeros. Pages from AllocatePages must go
 * back through FreePages with the same size, since munmap needs it.
 */
#include "base/platform/memory.h"

#include <cerrno>

#if defined(_WIN32)
#include "base/platform/winapi.h"

#include <psapi.h>
#include <tlhelp32.h>
#else
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#endif

namespace ferrow::platform {

int64_t ProcessID() {
#if defined(_WIN32)
  return static_cast<int64_t>(::GetCurrentProcessId());
#else
  return static_cast<int64_t>(::getpid());
#endif
}

HeapStats ReadHeapStats() {
  HeapStats s;
#if defined(__GLIBC__)
  struct mallinfo2 mi = ::mallinfo2();
  // glibc counts separately mapped blocks (hblkhd) apart from its arenas, so they are added to
  // both sums: 10 MB used in arenas and 4 MB mapped make 14 MB in use.
  s.in_use = mi.uordblks + mi.hblkhd;
  s.free = mi.fordblks;
  s.system = mi.arena + mi.hblkhd;
#endif
  return s;
}

#if defined(_WIN32)
ResourceUsage ReadResourceUsage() {
  ResourceUsage u;
  FILETIME created, exited, kernel, user;
  if (::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user)) {
    auto ns = [](const FILETIME& ft) {
      // FILETIME counts steps of 100 ns in two 32-bit halves. The high half is widened before the
      // shift so that its bits survive; high 0 and low 5 give 500 ns.
      return static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime) * 100;
    };
    u.user_ns = ns(user);
    u.system_ns = ns(kernel);
  }
  PROCESS_MEMORY_COUNTERS pmc{};
  if (::GetProcessMemoryInfo(::GetCurrentProcess(), &pmc, sizeof pmc)) u.max_rss = pmc.PeakWorkingSetSize;
  return u;
}

int ThreadCount() {
  HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return 0;
  int n = 0;
  THREADENTRY32 te{};
  // Thread32First fails unless dwSize is set beforehand.
  te.dwSize = sizeof te;
  const DWORD self = ::GetCurrentProcessId();
  for (BOOL ok = ::Thread32First(snap, &te); ok; ok = ::Thread32Next(snap, &te)) {
    if (te.th32OwnerProcessID == self) ++n;
  }
  ::CloseHandle(snap);
  return n;
}
#else
ResourceUsage ReadResourceUsage() {
  ResourceUsage u;
  struct rusage ru {};
  if (::getrusage(RUSAGE_SELF, &ru) != 0) return u;
  auto ns = [](const struct timeval& tv) { return int64_t{tv.tv_sec} * 1'000'000'000 + int64_t{tv.tv_usec} * 1000; };
  u.user_ns = ns(ru.ru_utime);
  u.system_ns = ns(ru.ru_stime);
  u.max_rss = static_cast<uint64_t>(ru.ru_maxrss) * 1024;  // kilobytes here
  return u;
}

int ThreadCount() {
  std::error_code ec;
  int n = 0;
  // Each entry of /proc/self/task is one thread. A directory that cannot be opened gives 0, and
  // passing ec to increment keeps a failure from throwing.
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}
#endif

void* AllocatePages(std::size_t size, int& err) {
#if defined(_WIN32)
  void* p = ::VirtualAlloc(nullptr, size, MEM_COMMIT, PAGE_READWRITE);
  err = p == nullptr ? win::LastErrno() : 0;
  return p;
#else
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  err = p == MAP_FAILED ? errno : 0;
  return p == MAP_FAILED ? nullptr : p;
#endif
}

int FreePages(void* p, [[maybe_unused]] std::size_t size) {
#if defined(_WIN32)
  // MEM_RELEASE takes the base address and a size of 0; with the real size the call would fail.
  return ::VirtualFree(p, 0, MEM_RELEASE) ? 0 : win::LastErrno();
#else
  return ::munmap(p, size) == 0 ? 0 : errno;
#endif
}

void ReleaseFreeMemory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

void LimitAllocatorArenas([[maybe_unused]] int n) {
#if defined(__GLIBC__)
  // The allocator fixes its limit when it next needs an arena beyond the
  // first few, so a limit set before the program's pools start holds for
  // them.
  ::mallopt(M_ARENA_MAX, n);
#endif
}

void MapLargeAllocations([[maybe_unused]] std::size_t bytes) {
#if defined(__GLIBC__)
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(bytes));
#endif
}

}  // namespace ferrow::platform
