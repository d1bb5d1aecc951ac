#include "lib/mmap/mmap.h"

#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#endif

namespace ferrow::lib::mmap {
namespace {

Error SystemError() {
#ifdef _WIN32
  return errors::New("system error %d", static_cast<int>(GetLastError()));
#else
  return errors::Text(std::strerror(errno));
#endif
}

}  // namespace

Result<std::span<char>> Alloc(std::size_t size) {
#ifdef _WIN32
  void* p = VirtualAlloc(nullptr, size, MEM_COMMIT, PAGE_READWRITE);
  if (p == nullptr) return Unexpected(errors::New("mmap: failed to allocate memory for buffer: %w", SystemError()));
#else
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return Unexpected(errors::New("mmap: failed to allocate memory for buffer: %w", SystemError()));
#endif
  return std::span<char>(static_cast<char*>(p), size);
}

Error Free(std::span<char> buf) {
#ifdef _WIN32
  if (!VirtualFree(buf.data(), 0, MEM_RELEASE)) return errors::New("mmap: failed to unmap memory: %w", SystemError());
#else
  if (::munmap(buf.data(), buf.size()) != 0) return errors::New("mmap: failed to unmap memory: %w", SystemError());
#endif
  return {};
}

}  // namespace ferrow::lib::mmap
