#include "lib/file/file.h"

#include <re2/re2.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/errors/syscall.h"
#include "base/strfmt/format.h"

namespace ferrow::lib::file {

const Error ErrNotExist = errors::Sentinel("file does not exist");
const Error ErrExist = errors::Sentinel("file already exists");
const Error ErrDiskFull = errors::Sentinel("preallocate: file too big for remaining disk space");

namespace {

Error SysError(std::string op, std::string_view path, int errnum) {
  return errors::Make<PathError>(std::move(op), std::string(path), errnum);
}

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

}  // namespace

PathError::PathError(std::string op, std::string path, int errnum)
    : op_(std::move(op)), path_(std::move(path)), errnum_(errnum), cause_(errors::FromErrno(errnum)) {}

std::string PathError::Message() const { return op_ + " " + path_ + ": " + cause_.Message(); }

const Error* PathError::Cause(std::size_t i) const { return i == 0 ? &cause_ : nullptr; }

bool PathError::Is(const Error& target) const {
  return (target == ErrNotExist && errnum_ == ENOENT) || (target == ErrExist && errnum_ == EEXIST);
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

io::IOResult File::Read(io::Bytes p) {
  if (p.empty()) return {};
  for (;;) {
    ssize_t n = ::read(fd_, p.data(), p.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {0, SysError("read", name_, errno)};
    if (n == 0) return {0, io::ErrEOF};
    return {static_cast<std::size_t>(n), {}};
  }
}

io::IOResult File::Write(io::ConstBytes p) {
  std::size_t done = 0;
  while (done < p.size()) {
    ssize_t n = ::write(fd_, p.data() + done, p.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {done, SysError("write", name_, errno)};
    done += static_cast<std::size_t>(n);
  }
  return {done, {}};
}

Result<int64_t> File::Seek(int64_t offset, io::Whence whence) {
  int w = whence == io::Whence::kStart ? SEEK_SET : whence == io::Whence::kCurrent ? SEEK_CUR : SEEK_END;
  off_t at = ::lseek(fd_, offset, w);
  if (at < 0) return Unexpected(SysError("seek", name_, errno));
  return static_cast<int64_t>(at);
}

Error File::Close() {
  if (fd_ < 0) return SysError("close", name_, EBADF);
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) return SysError("close", name_, errno);
  return {};
}

Error File::Sync() {
  if (::fsync(fd_) != 0) return SysError("sync", name_, errno);
  return {};
}

Result<std::unique_ptr<File>> OpenFile(std::string_view path, int flags, mode_t perm) {
  if (path.empty()) return Unexpected(SysError("open", path, ENOENT));
  std::string p(path);
  int fd;
  do {
    // POSIX never locks a file against others: sharing is the default.
    fd = ::open(p.c_str(), flags | O_CLOEXEC, perm);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Unexpected(SysError("open", path, errno));
  return std::make_unique<File>(fd, std::move(p));
}

Result<std::unique_ptr<File>> Open(std::string_view path) { return OpenFile(path, O_RDONLY, 0); }

CreateFileArgs WindowsCreateFileArgs(int flags) {
  CreateFileArgs args;
  switch (flags & O_ACCMODE) {
    case O_RDONLY: args.access = win::kGenericRead; break;
    case O_WRONLY: args.access = win::kGenericWrite; break;
    case O_RDWR: args.access = win::kGenericRead | win::kGenericWrite; break;
  }
  if (flags & O_CREAT) args.access |= win::kGenericWrite;
  if (flags & O_APPEND) {
    args.access &= ~win::kGenericWrite;
    args.access |= win::kFileAppendData;
  }
  args.share = win::kShareAll;
  const bool create = flags & O_CREAT, excl = flags & O_EXCL, trunc = flags & O_TRUNC;
  if (create && excl) {
    args.disposition = win::kCreateNew;
  } else if (create && trunc) {
    args.disposition = win::kCreateAlways;
  } else if (create) {
    args.disposition = win::kOpenAlways;
  } else if (trunc) {
    args.disposition = win::kTruncateExisting;
  } else {
    args.disposition = win::kOpenExisting;
  }
  args.attributes = win::kAttributeNormal | win::kFlagBackupSemantics;
  return args;
}

Error IsReserved(std::string_view path) {
  if (path.empty()) return errors::New("path is empty");
  std::string_view trimmed = path;
  while (!trimmed.empty() && IsSeparator(trimmed.back())) trimmed.remove_suffix(1);
  if (trimmed.empty()) return errors::New("path consists entirely of separators");
  std::string_view base = trimmed;
  for (std::size_t i = trimmed.size(); i-- > 0;) {
    if (IsSeparator(trimmed[i])) {
      base = trimmed.substr(i + 1);
      break;
    }
  }
  if (base == ".") return errors::New("path is '.'");
  if (base.ends_with(' ')) return errors::New("base file name ends with a space");
  if (base.ends_with('.')) return errors::New("base file name ends with a period");
  static const RE2 device(R"(^(?i:con|prn|aux|nul|com[1-9]|lpt[1-9])(?:\.|$))");
  if (RE2::PartialMatch(base, device)) {
    return errors::New("base file name is reserved windows device name (CON, PRN, AUX, NUL, COM[1-9], LPT[1-9])");
  }
  return {};
}

int64_t RoundToClusters(int64_t size, int64_t cluster) {
  return (size + cluster - 1) / cluster * cluster;
}

namespace {

std::mutex preAllocateMu;

// reserve allocates want bytes for f without changing its size, as an
// allocation size does.
Error reserve(int64_t want, File& f) {
  int rc;
  do {
    rc = ::fallocate(f.Fd(), FALLOC_FL_KEEP_SIZE, 0, want);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == ENOSPC || errno == EDQUOT) return ErrDiskFull;
    return errors::New("preAllocate fallocate failed: %w", SysError("fallocate", f.Name(), errno));
  }
  return {};
}

}  // namespace

Result<int64_t> ClusterSize(File& f) {
  struct statvfs vfs;
  if (::fstatvfs(f.Fd(), &vfs) != 0) {
    return Unexpected(errors::New("preAllocate fstatvfs failed: %w", SysError("fstatvfs", f.Name(), errno)));
  }
  const auto cluster = static_cast<int64_t>(vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize);
  if (cluster <= 0) return Unexpected(errors::New("preAllocate clusterSize %d <= 0", cluster));
  return cluster;
}

Error PreAllocate(int64_t size, File& f) {
  if (size <= 0) return {};
  std::lock_guard lock(preAllocateMu);
  auto cluster = ClusterSize(f);
  if (!cluster) return cluster.error();
  return reserve(RoundToClusters(size, *cluster), f);
}

Error PreAllocateIn(int64_t size, int64_t cluster, File& f) {
  if (size <= 0 || size <= cluster) return {};
  std::lock_guard lock(preAllocateMu);
  return reserve(RoundToClusters(size, cluster), f);
}

Error SetSparse(File&) { return {}; }

std::string UNCPath(std::string_view path) {
  if (path.starts_with("\\\\")) {
    if (path.starts_with("\\\\?\\")) return std::string(path);
    return "\\\\?\\UNC\\" + std::string(path.substr(2));
  }
  if (path.size() >= 3 && ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z')) &&
      path[1] == ':' && path[2] == '\\') {
    return "\\\\?\\" + std::string(path);
  }
  return std::string(path);
}

Error MkdirAll(std::string_view path, mode_t perm) {
  std::string p(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty()) return SysError("mkdir", path, ENOENT);
  struct stat st;
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return SysError("mkdir", p, ENOTDIR);
  }
  if (std::size_t slash = p.rfind('/'); slash != std::string::npos && slash > 0) {
    if (Error err = MkdirAll(std::string_view(p).substr(0, slash), perm)) return err;
  }
  if (::mkdir(p.c_str(), perm) != 0) {
    int e = errno;
    // Made meanwhile by someone else: fine when it is a folder.
    if (e == EEXIST && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return SysError("mkdir", p, e);
  }
  return {};
}

}  // namespace ferrow::lib::file
