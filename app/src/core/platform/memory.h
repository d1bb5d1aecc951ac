// The process's memory, where the systems differ.
#pragma once

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace pellumar::platform {

// Hands memory that was freed but is still held by the allocator's pools
// back to the system, where the allocator allows it.
inline void releaseFreedMemory() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

}  // namespace pellumar::platform
