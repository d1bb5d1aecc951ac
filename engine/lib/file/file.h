// File access with the rules the engine needs on Windows: files opened so
// that others may read, write, rename and delete them meanwhile, reserved
// file names, preallocation, sparse files and the long-path form.
//
// The Windows rules are pure functions here, tested on every platform; the
// operations run on the platform layer's calls (base/platform/fd.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "base/errors/errors.h"
#include "base/io/io.h"
#include "base/platform/fd.h"
#include "base/platform/path.h"

namespace ferrow::lib::file {

// A file does not exist (found along the chain of a PathError).
extern const Error ErrNotExist;
// A file exists where it must not.
extern const Error ErrExist;
// The fixed error of a preallocation that does not fit on the disk.
extern const Error ErrDiskFull;

// A failed system call on a path: "open /x: no such file or directory".
// Its cause is the errors::Errno of the call.
class PathError : public ErrorNode {
 public:
  PathError(std::string op, std::string path, int errnum);
  std::string Message() const override;
  const Error* Cause(std::size_t i) const override;
  bool Is(const Error& target) const override;
  std::string_view TypeName() const override { return "*fs.PathError"; }
  int Errno() const { return errnum_; }

 private:
  std::string op_, path_;
  int errnum_;
  Error cause_;
};

// An open file; closed when destroyed.
class File : public io::ReadWriteCloser, public io::Seeker {
 public:
  File(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~File() override;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  io::IOResult Read(io::Bytes p) override;
  io::IOResult Write(io::ConstBytes p) override;
  Result<int64_t> Seek(int64_t offset, io::Whence whence) override;
  Error Close() override;
  // Sync flushes the file's data to the disk.
  Error Sync();
  int Fd() const { return fd_; }
  const std::string& Name() const { return name_; }

 private:
  int fd_;
  std::string name_;
};

// OpenFile opens path with O_* flags, sharing reading, writing and deleting
// with everyone. An empty path fails as a missing file.
Result<std::unique_ptr<File>> OpenFile(std::string_view path, int flags, mode_t perm);
// Open opens path for reading.
Result<std::unique_ptr<File>> Open(std::string_view path);

// IsReserved gives an error when the last element of path cannot be a
// Windows file name, nil otherwise.
Error IsReserved(std::string_view path);

// PreAllocate reserves size bytes, rounded up to whole clusters, for f.
// Preallocations run one at a time. A disk that is too full gives
// ErrDiskFull.
Error PreAllocate(int64_t size, File& f);
// ClusterSize gives the allocation unit of the file system f is on.
Result<int64_t> ClusterSize(File& f);
// PreAllocateIn is PreAllocate with the cluster size of f's file system
// known (ClusterSize), for a writer of many files that asks it once. A file
// of one cluster or less is left to its write, which allocates exactly
// that: reserving it first spares no fragmentation.
Error PreAllocateIn(int64_t size, int64_t cluster, File& f);

// SetSparse marks f as a sparse file (files are sparse already here).
Error SetSparse(File& f);

// UNCPath gives the Windows long-path form: "\\?\C:\x" for "C:\x",
// "\\?\UNC\server\share" for "\\server\share"; others stay as they are.
std::string UNCPath(std::string_view path);

// MkdirAll creates the folder path with every missing parent.
Error MkdirAll(std::string_view path, mode_t perm);

// ParentToMake gives the folder above path that MkdirAll makes first, by
// the rules of the platform given, or nothing when path's parent is the
// root or a volume: "C:", "\\?\C:", "\\?\UNC\server\share" and
// "\\server\share" are never made. Trailing separators of path are
// taken off first. A pure function, on every platform.
std::optional<std::string> ParentToMake(std::string_view path, platform::FileNameRules rules);

// The arguments of the Windows create-file call for a set of O_* flags.
using CreateFileArgs = platform::WindowsOpenArgs;
namespace win = platform::winopen;
CreateFileArgs WindowsCreateFileArgs(int flags);

// The allocation size that covers size bytes in clusters of cluster bytes.
int64_t RoundToClusters(int64_t size, int64_t cluster);

}  // namespace ferrow::lib::file
