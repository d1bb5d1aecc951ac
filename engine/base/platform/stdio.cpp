/*
 * Reads and writes raw descriptors, with the differences between the Windows runtime and POSIX
 * confined to two small wrappers. A read returns after one successful call, perhaps with fewer
 * bytes than asked, while a write loops until everything is out. Both retry a call that a signal
 * interrupted.
 */
#include "base/platform/stdio.h"

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "base/errors/syscall.h"

namespace ferrow::platform {

#if defined(_WIN32)
namespace {
// The runtime refuses counts above INT_MAX (its invalid-parameter handler
// ends the process), so larger requests go through in parts.
unsigned ClampedCount(std::size_t n) { return static_cast<unsigned>(std::min<std::size_t>(n, INT_MAX)); }
int SysRead(int fd, void* p, std::size_t n) { return ::_read(fd, p, ClampedCount(n)); }
int SysWrite(int fd, const void* p, std::size_t n) { return ::_write(fd, p, ClampedCount(n)); }
}  // namespace
#else
namespace {
ssize_t SysRead(int fd, void* p, std::size_t n) { return ::read(fd, p, n); }
ssize_t SysWrite(int fd, const void* p, std::size_t n) { return ::write(fd, p, n); }
}  // namespace
#endif

io::IOResult FdReader::Read(io::Bytes p) {
  // Without this, a count of 0 would make the system call return 0, which below means the end of
  // the input.
  if (p.empty()) return {0, {}};
  for (;;) {
    auto n = SysRead(fd_, p.data(), p.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {0, errors::New("read: %w", errors::FromErrno(errno))};
    if (n == 0) return {0, io::ErrEOF};
    return {static_cast<std::size_t>(n), {}};
  }
}

io::IOResult FdWriter::Write(io::ConstBytes p) {
  std::size_t done = 0;
  while (done < p.size()) {
    auto n = SysWrite(fd_, p.data() + done, p.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // The count tells how much went out before the failure: 10 bytes with 6 taken give 6 and the
    // error.
    if (n < 0) return {done, errors::New("write: %w", errors::FromErrno(errno))};
    done += static_cast<std::size_t>(n);
  }
  return {done, {}};
}

FdReader& Stdin() {
  static FdReader r(0);
  return r;
}

FdWriter& Stdout() {
  static FdWriter w(1);
  return w;
}

FdWriter& Stderr() {
  static FdWriter w(2);
  return w;
}

void Exit(int code) {
  // A null argument flushes all open output streams.
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace ferrow::platform
