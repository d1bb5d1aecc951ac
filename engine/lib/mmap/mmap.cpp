/*
 * Turns the platform layer's page calls into results, wrapping the errno of a failed call in an
 * error that names the operation and carries the system's text.
 */
#include "lib/mmap/mmap.h"

#include "base/platform/errno.h"
#include "base/platform/memory.h"

namespace ferrow::lib::mmap {
namespace {

// The system's own text of an errno value.
Error SystemError(int err) {
  return errors::Text(platform::SystemErrorText(err));
}

}  // namespace

Result<std::span<char>> Alloc(std::size_t size) {
  int err = 0;
  void* p = platform::AllocatePages(size, err);
  if (p == nullptr) return Unexpected(errors::New("mmap: failed to allocate memory for buffer: %w", SystemError(err)));
  return std::span<char>(static_cast<char*>(p), size);
}

Error Free(std::span<char> buf) {
  // Zero means released; anything else is itself the errno value.
  if (int err = platform::FreePages(buf.data(), buf.size())) {
    return errors::New("mmap: failed to unmap memory: %w", SystemError(err));
  }
  return {};
}

}  // namespace ferrow::lib::mmap
