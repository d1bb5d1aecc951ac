#include "base/platform/memory.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#if defined(__GLIBC__)
#include <link.h>
#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>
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

#if !defined(_WIN32)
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
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}
#endif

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

#if defined(__GLIBC__) && !defined(_WIN32)
namespace {

using pageRange = std::pair<uintptr_t, uintptr_t>;

// The page ranges of one loaded object that may be let go: its segments
// that are neither writable nor relocated, less every page they share with
// one that is.
void addReleasable(const dl_phdr_info& info, uintptr_t page, std::vector<pageRange>& out) {
  const auto down = [page](uintptr_t a) { return a & ~(page - 1); };
  const auto up = [page](uintptr_t a) { return (a + page - 1) & ~(page - 1); };
  std::vector<pageRange> kept;  // written at some time: never released
  std::vector<pageRange> clean;
  for (int i = 0; i < info.dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info.dlpi_phdr[i];
    const uintptr_t start = info.dlpi_addr + ph.p_vaddr;
    const uintptr_t end = start + ph.p_memsz;
    if (ph.p_memsz == 0) continue;
    if (ph.p_type == PT_GNU_RELRO || (ph.p_type == PT_LOAD && (ph.p_flags & PF_W) != 0)) {
      kept.emplace_back(down(start), up(end));
    } else if (ph.p_type == PT_LOAD) {
      clean.emplace_back(down(start), up(end));
    }
  }
  for (auto [start, end] : clean) {
    // A written range cuts a clean one; pieces on either side stay.
    std::vector<pageRange> pieces{{start, end}};
    for (auto [ks, ke] : kept) {
      std::vector<pageRange> next;
      for (auto [s, e] : pieces) {
        if (ke <= s || ks >= e) {
          next.emplace_back(s, e);
          continue;
        }
        if (s < ks) next.emplace_back(s, ks);
        if (ke < e) next.emplace_back(ke, e);
      }
      pieces = std::move(next);
    }
    out.insert(out.end(), pieces.begin(), pieces.end());
  }
}

// Whether a debugger or tracer is attached: it writes its breakpoints into
// the code pages, which a release would take back to the file's bytes.
bool traced() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return true;  // unknown: keep the pages
  char line[256];
  bool attached = false;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::strncmp(line, "TracerPid:", 10) == 0) {
      attached = std::strtol(line + 10, nullptr, 10) != 0;
      break;
    }
  }
  std::fclose(status);
  return attached;
}

}  // namespace

void ReleaseStartupPages() {
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  if (pageSize <= 0 || traced()) return;
  struct walk {
    uintptr_t page;
    bool first = true;
    std::vector<pageRange> ranges;
  } w{static_cast<uintptr_t>(pageSize)};
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto& w = *static_cast<walk*>(data);
        const bool program = std::exchange(w.first, false);
        // The program itself, then the libraries mapped from files; the
        // kernel's own shared object has no file to come back from.
        if (program || (info->dlpi_name != nullptr && info->dlpi_name[0] == '/')) {
          addReleasable(*info, w.page, w.ranges);
        }
        return 0;
      },
      &w);
  for (auto [start, end] : w.ranges) {
    ::madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
  }
}
#else
void ReleaseStartupPages() {}
#endif

}  // namespace ferrow::platform
