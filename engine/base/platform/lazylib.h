// Shared libraries bound at the first call into them.
//
// A library that only some commands need is linked into the program as a
// table of stubs (generated at build time by cmake/lazy_stubs.sh, one stub
// per function the library exports) instead of as a dependency of the
// program: the dynamic loader then does not load and relocate it at every
// start. The first call of any stub opens the library by its run-time name;
// the first call of each stub resolves its function, and later calls jump
// straight to it.
#pragma once

#include <mutex>

namespace ferrow::platform {

// The generated table of one library. The stubs read slots without a lock:
// a slot is written, with release order, before any stub jumps through it.
struct LazyLibrary {
  const char* soname;      // the run-time name dlopen is given
  const char* names;       // the exported names, each ended by a NUL
  const unsigned* offsets; // where each slot's name starts in names
  void** slots;            // the resolved addresses; null until resolved
  unsigned count;          // the number of names and slots
  std::once_flag once;     // the library is opened once
  void* handle = nullptr;  // set once opened
};

}  // namespace ferrow::platform

// Called by a stub whose slot is still empty: opens lib (once, whichever
// thread gets there first), resolves the function of slot index and gives
// its address. A library that cannot be opened, or that lacks the
// function, ends the program with a message: the call cannot be made.
extern "C" void* ferrow_lazy_bind(ferrow::platform::LazyLibrary* lib, unsigned index) noexcept;
