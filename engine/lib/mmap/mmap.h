// Buffers taken straight from the operating system's virtual memory rather
// than the heap, so that large buffers go back to the system when freed.
#pragma once

#include <cstddef>
#include <span>

#include "base/errors/errors.h"

namespace ferrow::lib::mmap {

// Alloc commits size bytes of read-write memory.
Result<std::span<char>> Alloc(std::size_t size);

// Free releases the whole allocation that begins at buf's first byte.
Error Free(std::span<char> buf);

}  // namespace ferrow::lib::mmap
