#include "base/platform/lazylib.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/platform/dynlib.h"

namespace {

[[noreturn]] void cannotCall(const std::string& why) {
  std::fprintf(stderr, "ferrow: %s\n", why.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace

extern "C" void* ferrow_lazy_bind(ferrow::platform::LazyLibrary* lib, unsigned index) noexcept {
  std::call_once(lib->once, [lib] {
    auto opened = ferrow::platform::OpenLibrary(lib->soname);
    if (!opened) cannotCall("cannot load a shared library: " + opened.error().Message());
    lib->handle = opened->handle;
  });
  const char* name = lib->names + lib->offsets[index];
  auto fn = ferrow::platform::LibrarySymbol(ferrow::platform::DynamicLibrary{lib->handle}, name);
  // The error names the library and the function.
  if (!fn) cannotCall(fn.error().Message());
  // Two threads may resolve one slot at once: both store the same address.
  __atomic_store_n(&lib->slots[index], *fn, __ATOMIC_RELEASE);
  return *fn;
}
