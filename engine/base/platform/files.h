// The file-system calls the local disk backend makes, one function each, as
// a narrow table over the system. Each gives the system's error number on
// failure (errno here) so that the caller names the operation and path in
// its own error.
//
// A file's mode is given in the engine's bits: the permission bits low and
// one bit per kind of entry (FileMode*), the same on every platform.
#pragma once

#include <cerrno>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/platform/path.h"
#include "base/time/time.h"

namespace ferrow::platform {

template <class T>
using SysResult = std::expected<T, int>;  // the value, or the error number

inline constexpr uint32_t FileModeDir = 0x80000000;
inline constexpr uint32_t FileModeSymlink = 0x08000000;
inline constexpr uint32_t FileModeDevice = 0x04000000;
inline constexpr uint32_t FileModeNamedPipe = 0x02000000;
inline constexpr uint32_t FileModeSocket = 0x01000000;
inline constexpr uint32_t FileModeCharDevice = 0x00200000;
inline constexpr uint32_t FileModeIrregular = 0x00080000;
inline constexpr uint32_t FileModePerm = 0777;

// ModeFromPosix maps an st_mode to the engine's bits.
uint32_t ModeFromPosix(uint32_t st_mode);

// ModeFromWindows makes the engine's bits from a Windows entry's attributes,
// its reparse tag (0 when none) and the type of its handle
// (kWindowsFileTypeChar, kWindowsFileTypePipe or another value): 0444 when
// read-only, else 0666; unless a name surrogate (a link or junction), a
// folder adds the folder bit and 0111, a character device or pipe its
// bits; a reparse point adds by its tag the link, socket or irregular bit
// (nothing for deduplication). A pure function, on every platform.
uint32_t ModeFromWindows(uint32_t attributes, uint32_t reparseTag, uint32_t fileType);
inline constexpr uint32_t kWindowsFileTypeChar = 2;
inline constexpr uint32_t kWindowsFileTypePipe = 3;

// Windows file times: 100-nanosecond units since 1601-01-01 UTC; the time
// given in the local zone.
uint64_t FiletimeFromTime(time::Time t);
time::Time TimeFromFiletime(uint64_t ft);

// What the system says of one file.
struct FileInfo {
  std::string name;  // the last element of the path
  int64_t size = 0;
  uint32_t mode = 0;
  time::Time mtime;  // last modification
  time::Time atime;  // last access
  time::Time ctime;  // last status change
  time::Time btime;  // birth; the modification time where the system keeps none
  bool hasBirthTime = false;
  // The volume and the file's number on it: together they tell one file
  // from another (from Stat, Lstat and Fstat only; 0 in listings).
  uint64_t device = 0;
  uint64_t inode = 0;
};

// Stat follows links; Lstat describes a link itself; Fstat an open file.
SysResult<FileInfo> Stat(std::string_view path);
SysResult<FileInfo> Lstat(std::string_view path);
SysResult<FileInfo> Fstat(int fd);

// A folder open for reading its entries. It reads them from the system
// a few kilobytes at a time, into a buffer of its own.
class DirReader {
 public:
  DirReader(const DirReader&) = delete;
  DirReader& operator=(const DirReader&) = delete;
  DirReader(DirReader&& o) noexcept;
  ~DirReader();
  static SysResult<DirReader> Open(std::string_view path);
  // ReadBatch puts up to n entries with their link-level information into
  // out (emptied first, so that a caller reading batch after batch keeps
  // one vector's room), leaving out "." and ".."; an empty batch at the
  // end. An entry that vanished between reading its name and its
  // information is left out. 0 or the system's error (out then holds
  // nothing).
  int ReadBatch(std::size_t n, std::vector<FileInfo>& out);
  // Close gives the error of closing; closing twice gives EBADF.
  int Close();

 private:
  static constexpr std::size_t kBufferSize = 4096;
#if defined(_WIN32)
  // A search of the folder; its first entry comes with the opening.
  DirReader(void* find, std::string dir);
  void* find_ = nullptr;
  bool first_ = true;
  std::string dir_;
#else
  explicit DirReader(int fd);
  int fd_ = -1;
#endif
  std::unique_ptr<char[]> buf_;
  std::size_t at_ = 0;   // the next entry in buf_
  std::size_t end_ = 0;  // the end of what the last read gave
};

// SetTimes sets access and modification times; a zero time leaves that one
// as it is. With onLink set a link itself gets the times.
int SetTimes(std::string_view path, time::Time atime, time::Time mtime, bool onLink);
// SetFileTimes does the same for an open file.
int SetFileTimes(int fd, time::Time atime, time::Time mtime);
// SetBirthTime sets the creation time where the system keeps one that can
// be set (Windows); elsewhere it changes nothing. A zero time is left.
int SetBirthTime(std::string_view path, time::Time btime, bool onLink);
int Rename(std::string_view from, std::string_view to);
// RenameNoReplace renames only when nothing stands under the new name:
// EEXIST when something does; EINVAL or ENOSYS where the file system
// cannot rename so (then look and Rename instead).
int RenameNoReplace(std::string_view from, std::string_view to);
int Symlink(std::string_view target, std::string_view path);
// Link gives the file at from a second name, to.
int Link(std::string_view from, std::string_view to);
SysResult<std::string> Readlink(std::string_view path);
int Chmod(std::string_view path, uint32_t perm);
// ClearReadOnly makes an entry that its attributes keep from being removed
// removable: on Windows it clears the read-only attribute. A POSIX system
// has no such attribute (the folder holding an entry decides whether it can
// go), so there it changes nothing and gives ENOTSUP.
int ClearReadOnly(std::string_view path);
// IsSharingViolation reports whether errnum (of Unlink, Rename, ...) says
// that another program holds the file open without sharing its deletion:
// Windows only, where that error is given as EBUSY.
inline constexpr bool IsSharingViolation(int errnum) {
  return kFileNameRules == FileNameRules::kWindows && errnum == EBUSY;
}
// Unlink removes a file or link; RemoveDir an empty folder.
int Unlink(std::string_view path);
int RemoveDir(std::string_view path);
int MakeDir(std::string_view path, uint32_t perm);

// CopyFileRange moves up to n bytes from the file at in's offset to the file
// at out's inside the kernel, advancing both offsets: the bytes moved, 0 at
// the end of in. EXDEV, EINVAL, EOPNOTSUPP or ENOSYS on a first call say
// that this pair of files cannot be copied so (read and write them instead).
SysResult<int64_t> CopyFileRange(int in, int out, std::size_t n);
// Pread reads up to p's size at offset without using the file's offset (on
// Windows the offset afterwards is not defined):
// the bytes read, 0 at the end.
SysResult<std::size_t> Pread(int fd, std::span<char> p, int64_t offset);

struct DiskSpace {
  uint64_t total = 0;      // size of the volume
  uint64_t free = 0;       // free bytes in all
  uint64_t available = 0;  // free bytes the calling user may use
};
// DiskFree tells the space of the volume holding path; a path holding a NUL
// is EINVAL.
SysResult<DiskSpace> DiskFree(std::string_view path);

// ReadFile gives the whole content of a file.
SysResult<std::string> ReadFile(std::string_view path);

// AbsolutePath makes path absolute against the current folder and cleans it;
// it does not follow links.
SysResult<std::string> AbsolutePath(std::string_view path);

}  // namespace ferrow::platform
