/*
 * Carries out the engine's file operations on Linux by direct system calls, giving errno values
 * back for their failures. Paths arrive as string views, so a call that hands one to the kernel
 * first refuses an embedded NUL, which would cut the name short, and then makes a terminated copy.
 * Single-file queries and folder listings share one statx route that turns the kernel's record
 * into a FileInfo. A folder reader owns its descriptor and one buffer; a batch resumes where the
 * one before stopped, and closing releases both.
 */
#include "base/platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <utility>

#include "base/path/path.h"

namespace ferrow::platform {
namespace {

bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

time::Time FromTimestamp(const struct statx_timestamp& t) { return time::Time::Unix(t.tv_sec, t.tv_nsec).Local(); }

FileInfo FromStatx(const struct statx& sx, std::string_view path) {
  FileInfo fi;
  fi.name = path::Base(path);
  fi.size = static_cast<int64_t>(sx.stx_size);
  fi.mode = ModeFromPosix(sx.stx_mode);
  fi.mtime = FromTimestamp(sx.stx_mtime);
  fi.atime = FromTimestamp(sx.stx_atime);
  fi.ctime = FromTimestamp(sx.stx_ctime);
  fi.hasBirthTime = (sx.stx_mask & STATX_BTIME) != 0;
  // The returned mask says which fields the file system really filled in. Without its STATX_BTIME
  // bit stx_btime means nothing, so the modification time is used.
  fi.btime = fi.hasBirthTime ? FromTimestamp(sx.stx_btime) : fi.mtime;
  fi.device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  fi.inode = sx.stx_ino;
  return fi;
}

// The folder argument takes three forms: AT_FDCWD from Stat and Lstat, the open folder from
// ReadBatch, and from Fstat the file itself, which works only with an empty path and
// AT_EMPTY_PATH.
SysResult<FileInfo> StatxAt(int dirfd, const char* path, int flags, std::string_view name) {
  struct statx sx;
  std::memset(&sx, 0, sizeof sx);
  if (::statx(dirfd, path, flags | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
    return std::unexpected(errno);
  }
  return FromStatx(sx, name);
}

struct timespec ToTimespec(time::Time t) {
  struct timespec ts;
  if (t.IsZero()) {
    ts.tv_sec = 0;
    // With UTIME_OMIT the kernel ignores tv_sec and leaves that timestamp alone, so one time can
    // be set without reading the other first.
    ts.tv_nsec = UTIME_OMIT;
  } else {
    ts.tv_sec = t.UnixSeconds();
    ts.tv_nsec = t.Nanosecond();
  }
  return ts;
}

// Callers pass the system call itself as the argument, so errno is read here before the temporary
// path strings of that expression are destroyed.
int Check(int rc) { return rc == 0 ? 0 : errno; }

}  // namespace

// Keeps the low nine permission bits and drops set-id and sticky: 041755 gives FileModeDir | 0755,
// or 0x800001ed. A regular file gets no kind bit.
uint32_t ModeFromPosix(uint32_t st_mode) {
  uint32_t mode = st_mode & FileModePerm;
  switch (st_mode & S_IFMT) {
    case S_IFDIR: mode |= FileModeDir; break;
    case S_IFLNK: mode |= FileModeSymlink; break;
    case S_IFIFO: mode |= FileModeNamedPipe; break;
    case S_IFSOCK: mode |= FileModeSocket; break;
    case S_IFBLK: mode |= FileModeDevice; break;
    case S_IFCHR: mode |= FileModeDevice | FileModeCharDevice; break;
    default: break;
  }
  return mode;
}

SysResult<FileInfo> Stat(std::string_view path) {
  if (HasNul(path)) return std::unexpected(EINVAL);
  std::string p(path);
  return StatxAt(AT_FDCWD, p.c_str(), 0, path);
}

SysResult<FileInfo> Lstat(std::string_view path) {
  if (HasNul(path)) return std::unexpected(EINVAL);
  std::string p(path);
  return StatxAt(AT_FDCWD, p.c_str(), AT_SYMLINK_NOFOLLOW, path);
}

SysResult<FileInfo> Fstat(int fd) {
  auto fi = StatxAt(fd, "", AT_EMPTY_PATH, "");
  return fi;
}

// The buffer starts uninitialised, which does no harm: at_ and end_ are both 0, so ReadBatch fills
// it before parsing a record.
DirReader::DirReader(int fd) : fd_(fd), buf_(std::make_unique_for_overwrite<char[]>(kBufferSize)) {}

// The source is left with fd_ at -1, so its destructor closes nothing. The positions move with the
// buffer, which keeps records already read but not yet returned.
DirReader::DirReader(DirReader&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), buf_(std::move(o.buf_)), at_(o.at_), end_(o.end_) {}

DirReader::~DirReader() { Close(); }

SysResult<DirReader> DirReader::Open(std::string_view path) {
  if (HasNul(path)) return std::unexpected(EINVAL);
  const int fd = ::open(std::string(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  return DirReader(fd);
}

// Records left over when the batch is full wait in buf_. If one read gives ".", "..", a, b and c,
// calls with n = 2 return a and b, then c, then nothing. An n of 0 also gives an empty batch, so
// it cannot be told from the end.
int DirReader::ReadBatch(std::size_t n, std::vector<FileInfo>& out) {
  out.clear();
  if (fd_ < 0) return EBADF;
  out.reserve(std::min<std::size_t>(n, 128));
  while (out.size() < n) {
    if (at_ >= end_) {
      const long got = ::syscall(SYS_getdents64, fd_, buf_.get(), kBufferSize);
      if (got < 0) {
        if (errno == EINTR) continue;
        const int e = errno;
        out.clear();
        return e;
      }
      if (got == 0) break;
      at_ = 0;
      end_ = static_cast<std::size_t>(got);
    }
    const char* rec = buf_.get() + at_;
    unsigned short reclen = 0;
    std::memcpy(&reclen, rec + offsetof(struct dirent64, d_reclen), sizeof reclen);
    // Stepping on before the record is examined lets the continues below skip it without meeting
    // it again.
    at_ += reclen;
    const char* cname = rec + offsetof(struct dirent64, d_name);
    std::string_view name(cname);
    if (name == "." || name == "..") continue;
    // Looking the name up relative to fd_ keeps it in this folder even if the folder is renamed
    // meanwhile.
    auto fi = StatxAt(fd_, cname, AT_SYMLINK_NOFOLLOW, name);
    if (!fi) {
      if (fi.error() == ENOENT) continue;
      out.clear();
      return fi.error();
    }
    out.push_back(std::move(*fi));
  }
  return 0;
}

int DirReader::Close() {
  if (fd_ < 0) return EBADF;
  // fd_ is cleared whatever close returns: Linux releases the descriptor even on most errors, and
  // a second close could hit a number already reused.
  const int rc = ::close(std::exchange(fd_, -1));
  buf_.reset();
  return rc == 0 ? 0 : errno;
}

int SetTimes(std::string_view path, time::Time atime, time::Time mtime, bool onLink) {
  if (HasNul(path)) return EINVAL;
  std::string p(path);
  struct timespec ts[2] = {ToTimespec(atime), ToTimespec(mtime)};
  return Check(::utimensat(AT_FDCWD, p.c_str(), ts, onLink ? AT_SYMLINK_NOFOLLOW : 0));
}

int SetFileTimes(int fd, time::Time atime, time::Time mtime) {
  struct timespec ts[2] = {ToTimespec(atime), ToTimespec(mtime)};
  return Check(::futimens(fd, ts));
}

int RenameNoReplace(std::string_view from, std::string_view to) {
  if (HasNul(from) || HasNul(to)) return EINVAL;
  // The kernel tests for the new name and renames in one step, so nothing can appear there in
  // between.
  return Check(::renameat2(AT_FDCWD, std::string(from).c_str(), AT_FDCWD, std::string(to).c_str(), RENAME_NOREPLACE));
}

int Rename(std::string_view from, std::string_view to) {
  if (HasNul(from) || HasNul(to)) return EINVAL;
  return Check(::rename(std::string(from).c_str(), std::string(to).c_str()));
}

int Symlink(std::string_view target, std::string_view path) {
  if (HasNul(target) || HasNul(path)) return EINVAL;
  return Check(::symlink(std::string(target).c_str(), std::string(path).c_str()));
}

SysResult<std::string> ReadFile(std::string_view path) {
  if (HasNul(path)) return std::unexpected(EINVAL);
  const int fd = ::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return std::unexpected(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

SysResult<std::string> Readlink(std::string_view path) {
  if (HasNul(path)) return std::unexpected(EINVAL);
  std::string p(path);
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(p.c_str(), buf.data(), buf.size());
    if (n < 0) return std::unexpected(errno);
    // readlink cuts a long target silently, so a full buffer counts as too small. A target of 255
    // bytes fits at once; one of 256 goes round again with 512.
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

int Chmod(std::string_view path, uint32_t perm) {
  if (HasNul(path)) return EINVAL;
  // Strips the engine's kind bits but lets set-id and sticky through.
  return Check(::chmod(std::string(path).c_str(), perm & 07777));
}

int ClearReadOnly(std::string_view path) {
  if (HasNul(path)) return EINVAL;
  return ENOTSUP;
}

int Unlink(std::string_view path) {
  if (HasNul(path)) return EINVAL;
  return Check(::unlink(std::string(path).c_str()));
}

int RemoveDir(std::string_view path) {
  if (HasNul(path)) return EINVAL;
  return Check(::rmdir(std::string(path).c_str()));
}

int MakeDir(std::string_view path, uint32_t perm) {
  if (HasNul(path)) return EINVAL;
  return Check(::mkdir(std::string(path).c_str(), perm));
}

SysResult<DiskSpace> DiskFree(std::string_view path) {
  if (HasNul(path)) return std::unexpected(EINVAL);
  struct statvfs vfs;
  if (::statvfs(std::string(path).c_str(), &vfs) != 0) return std::unexpected(errno);
  // The block counts are in units of f_frsize; f_bsize serves only where that is 0. With 1000
  // blocks of 4096 the total is 4096000 bytes.
  const uint64_t unit = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
  return DiskSpace{.total = vfs.f_blocks * unit, .free = vfs.f_bfree * unit, .available = vfs.f_bavail * unit};
}

SysResult<std::string> AbsolutePath(std::string_view path) {
  if (HasNul(path)) return std::unexpected(EINVAL);
  if (path::IsAbs(path)) return path::Clean(path);
  std::string cwd(4096, '\0');
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return std::unexpected(errno);
    cwd.resize(cwd.size() * 2);
  }
  // Drops the zero padding after the terminator, which would otherwise end up inside the joined
  // path.
  cwd.resize(std::strlen(cwd.c_str()));
  return path::Join({cwd, path});
}

SysResult<int64_t> CopyFileRange(int in, int out, std::size_t n) {
  for (;;) {
    const ssize_t got = ::copy_file_range(in, nullptr, out, nullptr, n, 0);
    // A short count is returned as it is, so a caller wanting all n bytes has to loop.
    if (got >= 0) return static_cast<int64_t>(got);
    if (errno != EINTR) return std::unexpected(errno);
  }
}

SysResult<std::size_t> Pread(int fd, std::span<char> p, int64_t offset) {
  for (;;) {
    const ssize_t got = ::pread(fd, p.data(), p.size(), offset);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return std::unexpected(errno);
  }
}

}  // namespace ferrow::platform
