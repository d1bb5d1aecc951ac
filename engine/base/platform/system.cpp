/*
 * Names the system and processor from the compiler's predefined macros, so the answers are fixed
 * at build time, and takes stack traces where glibc offers backtrace.
 */
#include "base/platform/system.h"

#if defined(__GLIBC__)
#include <execinfo.h>

#include <cstdlib>
#endif

namespace ferrow::platform {

std::string OSType() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#else
  return "unknown";
#endif
}

std::string Arch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__i386__) || defined(_M_IX86)
  return "386";
#else
  return "unknown";
#endif
}

std::string StackTrace() {
  std::string out;
#if defined(__GLIBC__)
  void* frames[64];
  // At most 64 frames are kept, starting from the innermost.
  const int n = backtrace(frames, 64);
  char** names = backtrace_symbols(frames, n);
  if (names == nullptr) return out;
  for (int i = 0; i < n; ++i) {
    out += names[i];
    out += '\n';
  }
  // The strings live in the same block as the array.
  std::free(names);
#endif
  return out;
}

}  // namespace ferrow::platform
