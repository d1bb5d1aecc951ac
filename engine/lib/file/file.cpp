/*
 * Wraps a platform file descriptor in an owning File and reports failed opens, reads, writes and
 * the like as PathErrors with operation, path and cause. OpenFile creates the File, whose methods
 * use the descriptor until Close or the destructor gives it up. Preallocation rounds a size up to
 * clusters and reserves it under one mutex. The path helpers work on strings alone, and MkdirAll
 * uses ParentToMake to climb to a folder that exists before it creates those below.
 */
#include "lib/file/file.h"

#include <re2/re2.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/errors/syscall.h"
#include "base/platform/errno.h"
#include "base/platform/fd.h"
#include "base/platform/files.h"
#include "base/platform/path.h"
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

// Lets a search for a sentinel succeed by error number, since the cause is an errno error and not
// the sentinel itself: ENOENT matches ErrNotExist, EEXIST matches ErrExist, other numbers match
// neither.
bool PathError::Is(const Error& target) const {
  return (target == ErrNotExist && errnum_ == ENOENT) || (target == ErrExist && errnum_ == EEXIST);
}

File::~File() {
  // A failure of this close is dropped; a writer that must know about it calls Close first.
  if (fd_ >= 0) platform::Close(fd_);
}

io::IOResult File::Read(io::Bytes p) {
  // An empty buffer must return early: a read of 0 bytes is taken for the end of the file below.
  if (p.empty()) return {};
  auto n = platform::Read(fd_, std::span<char>(reinterpret_cast<char*>(p.data()), p.size()));
  if (!n) return {0, SysError("read", name_, n.error())};
  if (*n == 0) return {0, io::ErrEOF};
  return {*n, {}};
}

io::IOResult File::Write(io::ConstBytes p) {
  if (int e = platform::Write(fd_, std::span<const char>(reinterpret_cast<const char*>(p.data()), p.size()))) {
    return {0, SysError("write", name_, e)};
  }
  return {p.size(), {}};
}

Result<int64_t> File::Seek(int64_t offset, io::Whence whence) {
  int w = whence == io::Whence::kStart ? SEEK_SET : whence == io::Whence::kCurrent ? SEEK_CUR : SEEK_END;
  auto at = platform::Seek(fd_, offset, w);
  if (!at) return Unexpected(SysError("seek", name_, at.error()));
  return *at;
}

Error File::Close() {
  if (fd_ < 0) return SysError("close", name_, EBADF);
  int fd = fd_;
  // Marked closed before the call, so neither a second Close nor the destructor closes the same
  // number again, even when this close fails; by then it may belong to another file.
  fd_ = -1;
  if (int e = platform::Close(fd)) return SysError("close", name_, e);
  return {};
}

Error File::Sync() {
  if (int e = platform::Sync(fd_)) return SysError("sync", name_, e);
  return {};
}

Result<std::unique_ptr<File>> OpenFile(std::string_view path, int flags, mode_t perm) {
  if (path.empty()) return Unexpected(SysError("open", path, ENOENT));
  // Opened sharing reading, writing and deleting with everyone.
  auto fd = platform::Open(path, flags, perm);
  if (!fd) return Unexpected(SysError("open", path, fd.error()));
  return std::make_unique<File>(*fd, std::string(path));
}

Result<std::unique_ptr<File>> Open(std::string_view path) { return OpenFile(path, O_RDONLY, 0); }

CreateFileArgs WindowsCreateFileArgs(int flags) { return platform::WindowsOpenArgsOf(flags); }

Error IsReserved(std::string_view path) {
  if (path.empty()) return errors::New("path is empty");
  std::string_view trimmed = path;
  while (!trimmed.empty() && IsSeparator(trimmed.back())) trimmed.remove_suffix(1);
  if (trimmed.empty()) return errors::New("path consists entirely of separators");
  std::string_view base = trimmed;
  // i-- > 0 tests before it decrements, so index 0 is still examined although i is unsigned.
  // Without a separator, base stays the whole of trimmed.
  for (std::size_t i = trimmed.size(); i-- > 0;) {
    if (IsSeparator(trimmed[i])) {
      base = trimmed.substr(i + 1);
      break;
    }
  }
  // Must come before the check for a final period, which would match "." as well and give the
  // other message.
  if (base == ".") return errors::New("path is '.'");
  if (base.ends_with(' ')) return errors::New("base file name ends with a space");
  if (base.ends_with('.')) return errors::New("base file name ends with a period");
  // The device name must be followed by a dot or the end: "con.txt" matches, "console" does not.
  // The pattern is compiled once, on first use.
  static const RE2 device(R"(^(?i:con|prn|aux|nul|com[1-9]|lpt[1-9])(?:\.|$))");
  if (RE2::PartialMatch(base, device)) {
    return errors::New("base file name is reserved windows device name (CON, PRN, AUX, NUL, COM[1-9], LPT[1-9])");
  }
  return {};
}

int64_t RoundToClusters(int64_t size, int64_t cluster) {
  // Adding cluster - 1 makes the division round up: for 4097 and 4096, 8192 / 4096 * 4096 = 8192,
  // while 4096 gives 8191 / 4096 * 4096 = 4096. cluster must not be zero.
  return (size + cluster - 1) / cluster * cluster;
}

namespace {

// Shared by PreAllocate and PreAllocateIn across all files; both hold it when they call reserve.
std::mutex preAllocateMu;

// reserve allocates want bytes for f without changing its size, as an
// allocation size does.
Error reserve(int64_t want, File& f) {
  if (int e = platform::Allocate(f.Fd(), want)) {
    // A used-up quota counts as a full disk. The plain sentinel is returned, without path or call
    // name.
    if (e == ENOSPC || e == EDQUOT) return ErrDiskFull;
    return errors::New("preAllocate %s failed: %w", platform::kAllocateCall,
                       SysError(platform::kAllocateCall, f.Name(), e));
  }
  return {};
}

}  // namespace

Result<int64_t> ClusterSize(File& f) {
  auto cluster = platform::ClusterSize(f.Fd());
  if (!cluster) {
    return Unexpected(errors::New("preAllocate %s failed: %w", platform::kClusterSizeCall,
                                  SysError(platform::kClusterSizeCall, f.Name(), cluster.error())));
  }
  // RoundToClusters divides by this value, so zero must not get through.
  if (*cluster <= 0) return Unexpected(errors::New("preAllocate clusterSize %d <= 0", *cluster));
  return *cluster;
}

Error PreAllocate(int64_t size, File& f) {
  if (size <= 0) return {};
  std::lock_guard lock(preAllocateMu);
  auto cluster = ClusterSize(f);
  if (!cluster) return cluster.error();
  return reserve(RoundToClusters(size, *cluster), f);
}

Error PreAllocateIn(int64_t size, int64_t cluster, File& f) {
  // With clusters of 4096, a size of 4096 returns here and 4097 goes on to reserve 8192.
  if (size <= 0 || size <= cluster) return {};
  std::lock_guard lock(preAllocateMu);
  return reserve(RoundToClusters(size, cluster), f);
}

Error SetSparse(File& f) {
  if (int e = platform::SetSparse(f.Fd())) return errors::New("%s: %w", platform::kSetSparseCall, errors::FromErrno(e));
  return {};
}

std::string UNCPath(std::string_view path) {
  if (path.starts_with("\\\\")) {
    if (path.starts_with("\\\\?\\")) return std::string(path);
    // substr(2) takes off the two leading backslashes, which the UNC prefix replaces.
    return "\\\\?\\UNC\\" + std::string(path.substr(2));
  }
  // The long form switches off Windows' own path handling, so only a drive path that is absolute
  // and starts with a backslash qualifies: "C:x" and "C:/x" are returned unchanged.
  if (path.size() >= 3 && ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z')) &&
      path[1] == ':' && path[2] == '\\') {
    return "\\\\?\\" + std::string(path);
  }
  return std::string(path);
}

namespace {

bool IsSeparatorBy(platform::FileNameRules rules, char c) {
  return c == '/' || (rules == platform::FileNameRules::kWindows && c == '\\');
}

// The volume at the start of path ("C:", "\\?\C:", a share); none on POSIX.
std::size_t VolumeLen(std::string_view path, platform::FileNameRules rules) {
  return rules == platform::FileNameRules::kWindows ? platform::WindowsVolumeNameLen(path) : 0;
}

// path without separators at its end, but the one of a root ("/", "C:\\"),
// which makes the root a folder rather than the volume's device.
std::string_view TrimSeparators(std::string_view path, platform::FileNameRules rules) {
  // The volume plus one separator is kept: 3 characters for "C:\", 1 on POSIX, so "/" survives
  // while "/x/y/" becomes "/x/y".
  const std::size_t keep = VolumeLen(path, rules) + 1;
  while (path.size() > keep && IsSeparatorBy(rules, path.back())) path.remove_suffix(1);
  return path;
}

}  // namespace

std::optional<std::string> ParentToMake(std::string_view path, platform::FileNameRules rules) {
  path = TrimSeparators(path, rules);
  const std::size_t volume = VolumeLen(path, rules);
  // slash ends up just past the last separator, or at volume when there is none. For "/x/y" it
  // stops at 3 and the parent is the first 2 characters, "/x"; for "/x" it stops at 1, so there is
  // no parent to make.
  std::size_t slash = path.size();
  while (slash > volume && !IsSeparatorBy(rules, path[slash - 1])) --slash;
  // The parent ends before its separator; the root ("/", "C:\\") and the
  // volume itself are there already.
  if (slash <= volume + 1) return std::nullopt;
  return std::string(path.substr(0, slash - 1));
}

Error MkdirAll(std::string_view path, mode_t perm) {
  const std::string p(TrimSeparators(path, platform::kFileNameRules));
  if (p.empty()) return SysError("mkdir", path, ENOENT);
  // A failed Stat counts as no folder, so its result can be passed in unchecked.
  auto isDir = [](const platform::SysResult<platform::FileInfo>& fi) {
    return fi && (fi->mode & platform::FileModeDir) != 0;
  };
  // Any failure of Stat falls through, whatever its cause; the error reported then comes from a
  // parent or from MakeDir.
  if (auto fi = platform::Stat(p)) {
    if (isDir(fi)) return {};
    return SysError("mkdir", p, ENOTDIR);
  }
  if (auto parent = ParentToMake(p, platform::kFileNameRules)) {
    // Parents come first, and the first failure ends the whole call; folders made before it stay.
    if (Error err = MkdirAll(*parent, perm)) return err;
  }
  if (int e = platform::MakeDir(p, perm)) {
    // Made meanwhile by someone else: fine when it is a folder.
    if (e == EEXIST && isDir(platform::Stat(p))) return {};
    return SysError("mkdir", p, e);
  }
  return {};
}

}  // namespace ferrow::lib::file
