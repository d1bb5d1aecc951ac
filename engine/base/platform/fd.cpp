/*
 * Wraps the POSIX and Linux file calls so that errno comes back as a value, either as the error of
 * a SysResult or as a plain int where 0 is success. Open, Read, Write, Pwrite, Truncate and
 * Allocate start again when a signal interrupts them, and the two writers also go on after a
 * partial write. Descriptors are plain numbers that the caller has to close.
 */
#include "base/platform/fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace ferrow::platform {

const char* const kClusterSizeCall = "fstatvfs";
const char* const kAllocateCall = "fallocate";
const char* const kSetSparseCall = "";

SysResult<int> Open(std::string_view path, int flags, uint32_t perm) {
  if (path.empty()) return std::unexpected(ENOENT);
  // A C string ends at the first null, so a path other than the one given would be opened.
  if (path.find('\0') != std::string_view::npos) return std::unexpected(EINVAL);
  const std::string p(path);
  for (;;) {
    const int fd = ::open(p.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(perm));
    if (fd >= 0) return fd;
    if (errno != EINTR) return std::unexpected(errno);
  }
}

SysResult<std::size_t> Read(int fd, std::span<char> p) {
  for (;;) {
    const ssize_t n = ::read(fd, p.data(), p.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(errno);
  }
}

int Write(int fd, std::span<const char> p) {
  std::size_t done = 0;
  while (done < p.size()) {
    const ssize_t n = ::write(fd, p.data() + done, p.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

int Pwrite(int fd, std::span<const char> p, int64_t offset) {
  std::size_t done = 0;
  while (done < p.size()) {
    // Each round starts after what is written already: for 10 bytes at offset 100 of which 4 went
    // out, the next call writes 6 at 104.
    const ssize_t n = ::pwrite(fd, p.data() + done, p.size() - done, offset + static_cast<int64_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

SysResult<int64_t> Seek(int fd, int64_t offset, int whence) {
  const off_t at = ::lseek(fd, offset, whence);
  if (at < 0) return std::unexpected(errno);
  return static_cast<int64_t>(at);
}

// Not retried after EINTR: Linux has released the descriptor by then, and its number may already
// belong to a file opened by another thread.
int Close(int fd) { return ::close(fd) != 0 && errno != EINTR ? errno : 0; }

int Sync(int fd) { return ::fsync(fd) != 0 ? errno : 0; }

int Truncate(int fd, int64_t size) {
  for (;;) {
    if (::ftruncate(fd, size) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

SysResult<int> CreateTemp(std::string& path) {
  const int fd = ::mkstemp(path.data());  // mode 0600
  if (fd < 0) return std::unexpected(errno);
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

int CreateTempDir(std::string& path) { return ::mkdtemp(path.data()) != nullptr ? 0 : errno; }

SysResult<int64_t> ClusterSize(int fd) {
  struct statvfs vfs;
  if (::fstatvfs(fd, &vfs) != 0) return std::unexpected(errno);
  return static_cast<int64_t>(vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize);
}

int Allocate(int fd, int64_t size) {
  for (;;) {
    // KEEP_SIZE reserves the blocks but leaves the file's length as it was, so an empty file still
    // reads as empty.
    if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, size) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

SysResult<int64_t> AllocatedSize(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(errno);
  // st_blocks counts units of 512 bytes whatever the block size of the file system: 8 blocks are
  // 4096 bytes.
  return static_cast<int64_t>(st.st_blocks) * 512;
}

int SetSparse(int) { return 0; }

}  // namespace ferrow::platform

namespace ferrow::platform {

int Link(std::string_view from, std::string_view to) {
  if (from.find('\0') != std::string_view::npos || to.find('\0') != std::string_view::npos) return EINVAL;
  return ::link(std::string(from).c_str(), std::string(to).c_str()) == 0 ? 0 : errno;
}

// Sets nothing here; only a path with a null in it is refused.
int SetBirthTime(std::string_view path, time::Time, bool) { return path.find('\0') != std::string_view::npos ? EINVAL : 0; }

}  // namespace ferrow::platform
