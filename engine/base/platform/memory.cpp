#include "base/platform/memory.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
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
  s.in_use = mi.uordblks + mi.hblkhd;
  s.free = mi.fordblks;
  s.system = mi.arena + mi.hblkhd;
#endif
  return s;
}

void ReleaseFreeMemory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace ferrow::platform
