/*
 * Carries out the descriptor calls on Windows, with failures given as errno values. Open and
 * CreateTemp create a system handle and pass it to Adopt, which wraps it in a C runtime descriptor
 * that owns it; Close then releases both. Read, Write and Seek go through the runtime, while the
 * other calls on an open descriptor fetch its handle with win::HandleOf and use the system
 * directly, giving EBADF when there is none. ClusterSize and Allocate need two ntdll functions,
 * which Nt looks up once and which may be null.
 */
#include "base/platform/fd.h"

#include "base/platform/winapi.h"

#include <io.h>
#include <winioctl.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <random>

namespace ferrow::platform {

const char* const kClusterSizeCall = "NtQueryVolumeInformationFile";
const char* const kAllocateCall = "NtSetInformationFile";
const char* const kSetSparseCall = "DeviceIoControl FSCTL_SET_SPARSE";

namespace {

// The records of the two volume and file calls of ntdll.
struct IoStatusBlock {
  union {
    LONG Status;
    PVOID Pointer;
  };
  ULONG_PTR Information;
};
struct FileFsSizeInformation {
  LARGE_INTEGER TotalAllocationUnits;
  LARGE_INTEGER AvailableAllocationUnits;
  ULONG SectorsPerAllocationUnit;
  ULONG BytesPerSector;
};
// The system fills this record by its layout: two 8-byte counts and two 4-byte ones make 24, with
// no padding.
static_assert(sizeof(FileFsSizeInformation) == 24);
struct FileAllocationInformation {
  LARGE_INTEGER AllocationSize;
};
static_assert(sizeof(FileAllocationInformation) == 8);
// These tell ntdll which record the buffer holds, so each must go with its own struct.
constexpr int kFileFsSizeInformation = 3;
constexpr int kFileAllocationInformation = 19;

using NtQueryVolumeInformationFileFn = LONG(WINAPI*)(HANDLE, IoStatusBlock*, PVOID, ULONG, int);
using NtSetInformationFileFn = LONG(WINAPI*)(HANDLE, IoStatusBlock*, PVOID, ULONG, int);

// Bound from ntdll on first use.
struct NtCalls {
  NtQueryVolumeInformationFileFn queryVolume = nullptr;
  NtSetInformationFileFn setInformation = nullptr;
};
const NtCalls& Nt() {
  // A local static is initialized once even when threads race for it. A function that is not found
  // stays null, and the callers answer ENOSYS.
  static const NtCalls calls = [] {
    NtCalls c;
    if (HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll")) {
      c.queryVolume = reinterpret_cast<NtQueryVolumeInformationFileFn>(
          reinterpret_cast<void*>(::GetProcAddress(ntdll, "NtQueryVolumeInformationFile")));
      c.setInformation = reinterpret_cast<NtSetInformationFileFn>(
          reinterpret_cast<void*>(::GetProcAddress(ntdll, "NtSetInformationFile")));
    }
    return c;
  }();
  return calls;
}

// The runtime's calls return an int, so one call may move INT_MAX bytes at most. The loop in Write
// sends the rest: 3 GiB go out as 2147483647 and then 1073741825 bytes when no call falls short.
unsigned Clamped(std::size_t n) { return static_cast<unsigned>(std::min<std::size_t>(n, INT_MAX)); }

// A descriptor of the runtime over h, which it then owns.
SysResult<int> Adopt(HANDLE h, int flags) {
  // Binary mode keeps the runtime from translating line ends, and no-inherit keeps the descriptor
  // from children.
  int crt = _O_BINARY | _O_NOINHERIT;
  if ((flags & O_ACCMODE) == O_RDONLY) crt |= _O_RDONLY;
  if (flags & O_APPEND) crt |= _O_APPEND;
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), crt);
  // On failure the runtime has not taken the handle, which would leak if it were not closed here.
  if (fd < 0) {
    ::CloseHandle(h);
    return std::unexpected(EMFILE);
  }
  return fd;
}

bool IsSymlink(HANDLE h) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) return false;
  // Junctions are reparse points too, so the attribute alone is not enough; the tag tells them
  // from symbolic links.
  return (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && tag.ReparseTag == IO_REPARSE_TAG_SYMLINK;
}

}  // namespace

SysResult<int> Open(std::string_view path, int flags, uint32_t) {
  if (path.empty()) return std::unexpected(ENOENT);
  if (path.find('\0') != std::string_view::npos) return std::unexpected(EINVAL);
  const WindowsOpenArgs args = WindowsOpenArgsOf(flags);
  DWORD attributes = args.attributes;
  // Opens a link itself instead of its target; otherwise IsSymlink below would be shown the target
  // and never the link.
  if (flags & O_NOFOLLOW) attributes |= FILE_FLAG_OPEN_REPARSE_POINT;
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
  HANDLE h = ::CreateFileW(win::SystemPath(path).c_str(), args.access, args.share, &sa, args.disposition, attributes,
                           nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(win::LastErrno());
  if ((flags & O_NOFOLLOW) && IsSymlink(h)) {
    ::CloseHandle(h);
    return std::unexpected(ELOOP);
  }
  // CreateFileW cannot be asked for a folder only, so this is checked on the open handle.
  if (flags & O_DIRECTORY) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h, &info) || !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
      ::CloseHandle(h);
      return std::unexpected(ENOTDIR);
    }
  }
  return Adopt(h, flags);
}

SysResult<std::size_t> Read(int fd, std::span<char> p) {
  const int n = ::_read(fd, p.data(), Clamped(p.size()));
  if (n < 0) return std::unexpected(errno);
  return static_cast<std::size_t>(n);
}

int Write(int fd, std::span<const char> p) {
  std::size_t done = 0;
  while (done < p.size()) {
    const int n = ::_write(fd, p.data() + done, Clamped(p.size() - done));
    if (n < 0) return errno;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

int Pwrite(int fd, std::span<const char> p, int64_t offset) {
  HANDLE h = win::HandleOf(fd);
  if (h == INVALID_HANDLE_VALUE) return EBADF;
  std::size_t done = 0;
  while (done < p.size()) {
    const uint64_t at = static_cast<uint64_t>(offset) + done;
    OVERLAPPED ov{};
    // The position is split into two 32-bit halves: 0x100000005 gives Offset 5 and OffsetHigh 1.
    ov.Offset = static_cast<DWORD>(at & 0xffffffffu);
    ov.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD wrote = 0;
    if (!::WriteFile(h, p.data() + done, Clamped(p.size() - done), &wrote, &ov)) return win::LastErrno();
    done += wrote;
  }
  return 0;
}

SysResult<int64_t> Seek(int fd, int64_t offset, int whence) {
  const int64_t at = ::_lseeki64(fd, offset, whence);
  if (at < 0) return std::unexpected(errno);
  return at;
}

int Close(int fd) { return ::_close(fd) != 0 ? errno : 0; }

int Sync(int fd) {
  HANDLE h = win::HandleOf(fd);
  if (h == INVALID_HANDLE_VALUE) return EBADF;
  return ::FlushFileBuffers(h) ? 0 : win::LastErrno();
}

int Truncate(int fd, int64_t size) {
  HANDLE h = win::HandleOf(fd);
  if (h == INVALID_HANDLE_VALUE) return EBADF;
  // Sets the end directly, without moving the descriptor's offset as a seek followed by
  // SetEndOfFile would.
  FILE_END_OF_FILE_INFO info{};
  info.EndOfFile.QuadPart = size;
  return ::SetFileInformationByHandle(h, FileEndOfFileInfo, &info, sizeof info) ? 0 : win::LastErrno();
}

namespace {

// Puts six random letters and digits in place of the "XXXXXX" ending path.
void Randomize(std::string& path) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static thread_local std::random_device rd;
  // The path must have at least 6 characters, or the start index would wrap around; both callers
  // check its ending first. The minus 1 leaves out the array's ending null, so that one of 62
  // characters is drawn.
  for (std::size_t i = path.size() - 6; i < path.size(); ++i) path[i] = kLetters[rd() % (sizeof kLetters - 1)];
}

}  // namespace

int CreateTempDir(std::string& path) {
  if (!path.ends_with("XXXXXX")) return EINVAL;
  for (int attempt = 0; attempt < 100; ++attempt) {
    Randomize(path);
    if (::CreateDirectoryW(win::SystemPath(path).c_str(), nullptr)) return 0;
    // Only a name already taken is worth another try.
    if (::GetLastError() != ERROR_ALREADY_EXISTS) return win::LastErrno();
  }
  return EEXIST;
}

SysResult<int> CreateTemp(std::string& path) {
  if (!path.ends_with("XXXXXX")) return std::unexpected(EINVAL);
  for (int attempt = 0; attempt < 100; ++attempt) {
    Randomize(path);
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
    // CREATE_NEW fails when the name exists, so finding a free name and claiming it are one step
    // that no other process can come between.
    HANDLE h = ::CreateFileW(win::SystemPath(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) return Adopt(h, O_RDWR);
    if (::GetLastError() != ERROR_FILE_EXISTS && ::GetLastError() != ERROR_ALREADY_EXISTS) {
      return std::unexpected(win::LastErrno());
    }
  }
  return std::unexpected(EEXIST);
}

SysResult<int64_t> ClusterSize(int fd) {
  HANDLE h = win::HandleOf(fd);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(EBADF);
  if (Nt().queryVolume == nullptr) return std::unexpected(ENOSYS);
  IoStatusBlock iosb{};
  FileFsSizeInformation info{};
  const LONG status = Nt().queryVolume(h, &iosb, &info, sizeof info, kFileFsSizeInformation);
  // An NTSTATUS below zero is a failure.
  if (status < 0) return std::unexpected(win::ErrnoOfStatus(status));
  // With 512 bytes per sector and 8 sectors per unit this gives 4096.
  return static_cast<int64_t>(info.BytesPerSector) * static_cast<int64_t>(info.SectorsPerAllocationUnit);
}

int Allocate(int fd, int64_t size) {
  HANDLE h = win::HandleOf(fd);
  if (h == INVALID_HANDLE_VALUE) return EBADF;
  if (Nt().setInformation == nullptr) return ENOSYS;
  IoStatusBlock iosb{};
  FileAllocationInformation info{};
  info.AllocationSize.QuadPart = size;
  const LONG status = Nt().setInformation(h, &iosb, &info, sizeof info, kFileAllocationInformation);
  return status < 0 ? win::ErrnoOfStatus(status) : 0;
}

SysResult<int64_t> AllocatedSize(int fd) {
  HANDLE h = win::HandleOf(fd);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(EBADF);
  FILE_STANDARD_INFO info{};
  if (!::GetFileInformationByHandleEx(h, FileStandardInfo, &info, sizeof info)) return std::unexpected(win::LastErrno());
  return static_cast<int64_t>(info.AllocationSize.QuadPart);
}

int SetSparse(int fd) {
  HANDLE h = win::HandleOf(fd);
  if (h == INVALID_HANDLE_VALUE) return EBADF;
  DWORD got = 0;
  // Without an input buffer this control sets the sparse mark. The count in got is not used, but
  // has to be passed because there is no OVERLAPPED.
  return ::DeviceIoControl(h, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &got, nullptr) ? 0 : win::LastErrno();
}

}  // namespace ferrow::platform
