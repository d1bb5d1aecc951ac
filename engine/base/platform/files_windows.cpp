// The file-system table on Windows: wide-character calls on paths in the
// system's form (winapi.h), file information from the attributes, the three
// Windows file times, and error codes as errno values.
#include "base/platform/files.h"

#include "base/platform/winapi.h"

#include <io.h>
#include <winioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/path/path.h"
#include "base/platform/path.h"
#include "base/platform/fd.h"

namespace ferrow::platform {
namespace {

bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Converts through the 64-bit tick count, since a FILETIME holds it as two 32-bit halves.
time::Time TimeOf(const FILETIME& ft) { return TimeFromFiletime(win::FiletimeValue(ft)); }

// The base name of a path written with either separator.
std::string BaseName(std::string_view path) {
  while (path.size() > 1 && (path.back() == '\\' || path.back() == '/')) path.remove_suffix(1);
  // With no separator the whole path is the name; otherwise the part after the last one, so
  // "a/b\\c\\" gives "c" once the loop has removed the trailing separator.
  const std::size_t at = path.find_last_of("\\/");
  return std::string(at == std::string_view::npos ? path : path.substr(at + 1));
}

// Shared by handle queries and folder listings, which get the same facts in different structures.
// Device and inode stay 0 here; only InfoOfHandle fills them in.
FileInfo InfoOf(std::string name, DWORD attributes, DWORD reparseTag, uint64_t size, const FILETIME& created,
                const FILETIME& accessed, const FILETIME& written) {
  FileInfo fi;
  fi.name = std::move(name);
  // The size fields carry no meaning for a folder, so it reports 0.
  fi.size = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? 0 : static_cast<int64_t>(size);
  // File type 0 adds no device or pipe bit. InfoOfHandle, which has a handle to ask, adds those
  // itself afterwards.
  fi.mode = ModeFromWindows(attributes, reparseTag, 0);
  fi.mtime = TimeOf(written);
  fi.atime = TimeOf(accessed);
  // Windows keeps no status-change time: the last write stands for it.
  fi.ctime = fi.mtime;
  fi.btime = TimeOf(created);
  fi.hasBirthTime = true;
  return fi;
}

SysResult<FileInfo> InfoOfHandle(HANDLE h, std::string name) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return std::unexpected(win::LastErrno());
  // The tag needs a second query, made only for reparse points. It stays 0 if that query fails.
  DWORD tag = 0;
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    FILE_ATTRIBUTE_TAG_INFO ti{};
    if (::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &ti, sizeof ti)) tag = ti.ReparseTag;
  }
  // The system splits 64-bit values into halves: a high part of 1 and a low part of 5 make
  // 4294967301. The widening must come before the shift, or the high half would be lost.
  const uint64_t size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  FileInfo fi = InfoOf(std::move(name), info.dwFileAttributes, tag, size, info.ftCreationTime,
                       info.ftLastAccessTime, info.ftLastWriteTime);
  fi.device = info.dwVolumeSerialNumber;
  fi.inode = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  const DWORD type = ::GetFileType(h);
  if (type == FILE_TYPE_CHAR) fi.mode |= FileModeDevice | FileModeCharDevice;
  if (type == FILE_TYPE_PIPE) fi.mode |= FileModeNamedPipe;
  return fi;
}

// Asks by default only for the attributes and shares everything, so that looking at a file gets in
// the way of other programs as little as possible. SetTimes and SetBirthTime ask for
// FILE_WRITE_ATTRIBUTES instead, and Readlink for no access at all.
win::Handle OpenForInfo(std::string_view path, bool follow, DWORD access = FILE_READ_ATTRIBUTES) {
  // CreateFileW opens a folder only with this flag.
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;
  // Opens the link itself; without the flag the system goes on to its target.
  if (!follow) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  return win::Handle(::CreateFileW(win::SystemPath(path).c_str(), access,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                   flags, nullptr));
}

// The common body of Stat and Lstat, which differ only in follow. An empty path is ENOENT, as on
// POSIX.
SysResult<FileInfo> StatPath(std::string_view path, bool follow) {
  if (HasNul(path) || path.empty()) return std::unexpected(path.empty() ? ENOENT : EINVAL);
  win::Handle h = OpenForInfo(path, follow);
  if (!h.Valid()) {
    // Taken at once, since the attribute query below would replace the last error.
    const DWORD code = ::GetLastError();
    // A file held without any sharing still tells its attributes.
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (code == ERROR_SHARING_VIOLATION &&
        ::GetFileAttributesExW(win::SystemPath(path).c_str(), GetFileExInfoStandard, &data)) {
      const uint64_t size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
      // No handle means no reparse tag, volume or file number, so the tag is passed as 0 and
      // device and inode stay 0.
      return InfoOf(BaseName(path), data.dwFileAttributes, 0, size, data.ftCreationTime, data.ftLastAccessTime,
                    data.ftLastWriteTime);
    }
    return std::unexpected(win::ErrnoOf(code));
  }
  return InfoOfHandle(h.Get(), BaseName(path));
}

int Check(BOOL ok) { return ok ? 0 : win::LastErrno(); }

int SetHandleTimes(HANDLE h, time::Time atime, time::Time mtime) {
  FILETIME a{}, m{};
  if (!atime.IsZero()) a = win::FiletimeOf(FiletimeFromTime(atime));
  if (!mtime.IsZero()) m = win::FiletimeOf(FiletimeFromTime(mtime));
  // A null pointer tells SetFileTime to leave that time alone, which is how a zero time is passed
  // on. The first one is the creation time, never changed here.
  return Check(::SetFileTime(h, nullptr, atime.IsZero() ? nullptr : &a, mtime.IsZero() ? nullptr : &m));
}

// The reparse data of a symbolic link or junction, as the system gives it.
struct ReparseData {
  ULONG ReparseTag;
  USHORT ReparseDataLength;
  USHORT Reserved;
  USHORT SubstituteNameOffset;
  USHORT SubstituteNameLength;
  USHORT PrintNameOffset;
  USHORT PrintNameLength;
};

}  // namespace

// Spells the POSIX kinds as octal numbers because the Windows headers do not define all the S_IF
// names. For example, 0120777 becomes FileModeSymlink | 0777.
uint32_t ModeFromPosix(uint32_t st_mode) {
  uint32_t mode = st_mode & FileModePerm;
  switch (st_mode & 0170000) {
    case 0040000: mode |= FileModeDir; break;
    case 0120000: mode |= FileModeSymlink; break;
    case 0010000: mode |= FileModeNamedPipe; break;
    case 0140000: mode |= FileModeSocket; break;
    case 0060000: mode |= FileModeDevice; break;
    case 0020000: mode |= FileModeDevice | FileModeCharDevice; break;
    default: break;
  }
  return mode;
}

SysResult<FileInfo> Stat(std::string_view path) { return StatPath(path, true); }

SysResult<FileInfo> Lstat(std::string_view path) { return StatPath(path, false); }

// An open descriptor carries no path, so the name is left empty.
SysResult<FileInfo> Fstat(int fd) {
  HANDLE h = win::HandleOf(fd);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(EBADF);
  return InfoOfHandle(h, "");
}

// buf_ holds exactly one find record, and its presence marks the reader as open. find_ cannot
// serve for that: it is null for an empty folder and after the last entry too.
DirReader::DirReader(void* find, std::string dir)
    : find_(find), dir_(std::move(dir)), buf_(std::make_unique_for_overwrite<char[]>(sizeof(WIN32_FIND_DATAW))) {}

// Leaves the source without search handle or buffer, so its destructor closes nothing. first_ has
// to come along, or an entry already waiting in the buffer would be lost or given twice.
DirReader::DirReader(DirReader&& o) noexcept
    : find_(std::exchange(o.find_, nullptr)),
      first_(o.first_),
      dir_(std::move(o.dir_)),
      buf_(std::move(o.buf_)),
      at_(o.at_),
      end_(o.end_) {}

DirReader::~DirReader() { Close(); }

SysResult<DirReader> DirReader::Open(std::string_view path) {
  if (HasNul(path)) return std::unexpected(EINVAL);
  if (path.empty()) return std::unexpected(ENOENT);
  std::wstring pattern = win::SystemPath(path);
  // The search wants a pattern, so "dir" becomes "dir\\*"; a path already ending in a backslash,
  // such as a drive's root, gets no second one.
  if (!pattern.ends_with(L"\\")) pattern += L"\\";
  pattern += L"*";
  // The opening call already delivers an entry, before there is a reader to keep it. It waits here
  // and is copied into the reader's buffer on success.
  auto data = std::make_unique<WIN32_FIND_DATAW>();
  HANDLE find = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, data.get(), FindExSearchNameMatch, nullptr,
                                   FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    // A file named as a folder.
    if (code == ERROR_DIRECTORY || code == ERROR_INVALID_NAME) {
      const DWORD attrs = ::GetFileAttributesW(win::SystemPath(path).c_str());
      if (attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY)) return std::unexpected(ENOTDIR);
    }
    // An empty folder has no entry at all, not even "." (a drive's root).
    if (code == ERROR_FILE_NOT_FOUND) {
      DirReader r(nullptr, std::string(path));
      // With no search handle ReadBatch gives an empty batch at once, so an empty folder reads as
      // an open one at its end.
      r.first_ = false;
      return r;
    }
    return std::unexpected(win::ErrnoOf(code));
  }
  DirReader r(find, std::string(path));
  std::memcpy(r.buf_.get(), data.get(), sizeof(WIN32_FIND_DATAW));
  return r;
}

// Each turn takes the record in buf_, fetching the next one first unless the opening's entry is
// still unread. The size test comes before the fetch, so a full batch loses nothing. With ".",
// "..", a and b, calls with n = 1 return a, then b, then nothing.
int DirReader::ReadBatch(std::size_t n, std::vector<FileInfo>& out) {
  out.clear();
  if (!buf_) return EBADF;
  if (find_ == nullptr) return 0;
  auto* data = reinterpret_cast<WIN32_FIND_DATAW*>(buf_.get());
  out.reserve(std::min<std::size_t>(n, 128));
  while (out.size() < n) {
    if (!first_) {
      if (!::FindNextFileW(find_, data)) {
        const DWORD code = ::GetLastError();
        if (code == ERROR_NO_MORE_FILES) {
          ::FindClose(find_);
          // Lets later calls report the end again without asking the system, and keeps Close from
          // closing the search twice.
          find_ = nullptr;
          break;
        }
        out.clear();
        return win::ErrnoOf(code);
      }
    }
    first_ = false;
    const std::wstring_view wname(data->cFileName);
    if (wname == L"." || wname == L"..") continue;
    // dwReserved0 holds the reparse tag only when the attribute says so; otherwise its content is
    // undefined.
    const DWORD tag = (data->dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? data->dwReserved0 : 0;
    const uint64_t size = (static_cast<uint64_t>(data->nFileSizeHigh) << 32) | data->nFileSizeLow;
    out.push_back(InfoOf(win::Narrow(wname), data->dwFileAttributes, tag, size, data->ftCreationTime,
                         data->ftLastAccessTime, data->ftLastWriteTime));
  }
  return 0;
}

int DirReader::Close() {
  // Also true of a reader that was moved from, whose buffer went to the new one.
  if (!buf_) return EBADF;
  if (find_ != nullptr) ::FindClose(std::exchange(find_, nullptr));
  buf_.reset();
  return 0;
}

int SetTimes(std::string_view path, time::Time atime, time::Time mtime, bool onLink) {
  if (HasNul(path)) return EINVAL;
  // The open follows links exactly when the times are not meant for the link itself.
  win::Handle h = OpenForInfo(path, !onLink, FILE_WRITE_ATTRIBUTES);
  if (!h.Valid()) return win::LastErrno();
  return SetHandleTimes(h.Get(), atime, mtime);
}

int SetFileTimes(int fd, time::Time atime, time::Time mtime) {
  HANDLE h = win::HandleOf(fd);
  if (h == INVALID_HANDLE_VALUE) return EBADF;
  return SetHandleTimes(h, atime, mtime);
}

int SetBirthTime(std::string_view path, time::Time btime, bool onLink) {
  if (HasNul(path)) return EINVAL;
  // Returns before the file is opened, so a zero time succeeds even for a path that does not
  // exist.
  if (btime.IsZero()) return 0;
  win::Handle h = OpenForInfo(path, !onLink, FILE_WRITE_ATTRIBUTES);
  if (!h.Valid()) return win::LastErrno();
  const FILETIME b = win::FiletimeOf(FiletimeFromTime(btime));
  return Check(::SetFileTime(h.Get(), &b, nullptr, nullptr));
}

// Replaces an existing file under the new name. Without MOVEFILE_COPY_ALLOWED a move of a file to
// another volume fails instead of turning into a copy.
int Rename(std::string_view from, std::string_view to) {
  if (HasNul(from) || HasNul(to)) return EINVAL;
  return Check(
      ::MoveFileExW(win::SystemPath(from).c_str(), win::SystemPath(to).c_str(), MOVEFILE_REPLACE_EXISTING));
}

int RenameNoReplace(std::string_view from, std::string_view to) {
  if (HasNul(from) || HasNul(to)) return EINVAL;
  // With no flags MoveFileExW refuses a new name that is already taken, so no separate look is
  // needed.
  return Check(::MoveFileExW(win::SystemPath(from).c_str(), win::SystemPath(to).c_str(), 0));
}

int Symlink(std::string_view target, std::string_view path) {
  if (HasNul(target) || HasNul(path)) return EINVAL;
  // The target is stored in the link as given, without SystemPath, so a relative one stays
  // relative. Its slashes must be turned here, because the system does not do it when it follows
  // the link.
  std::wstring wtarget = win::Wide(target);
  for (wchar_t& c : wtarget) {
    if (c == L'/') c = L'\\';
  }
  DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  // A link to a folder is made as one, resolved beside the link.
  std::string resolved(target);
  if (!IsAbsoluteWindowsPath(target)) {
    const std::size_t at = path.find_last_of("\\/");
    // A relative target counts from the link's folder, not the current one: target "data" for a
    // link at "a\\b\\link" is looked up as "a\\b\\data".
    if (at != std::string_view::npos) resolved = std::string(path.substr(0, at + 1)) + std::string(target);
  }
  const DWORD attrs = ::GetFileAttributesW(win::SystemPath(resolved).c_str());
  // Windows fixes the kind of link when it is made. A target that does not exist yet gives a file
  // link.
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
  return Check(::CreateSymbolicLinkW(win::SystemPath(path).c_str(), wtarget.c_str(), flags) != 0);
}

int Link(std::string_view from, std::string_view to) {
  if (HasNul(from) || HasNul(to)) return EINVAL;
  // CreateHardLinkW takes the new name first, the reverse of this function's order.
  return Check(::CreateHardLinkW(win::SystemPath(to).c_str(), win::SystemPath(from).c_str(), nullptr));
}

SysResult<std::string> Readlink(std::string_view path) {
  if (HasNul(path)) return std::unexpected(EINVAL);
  win::Handle h = OpenForInfo(path, false, 0);
  if (!h.Valid()) return std::unexpected(win::LastErrno());
  std::vector<char> buf(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
  DWORD got = 0;
  if (!::DeviceIoControl(h.Get(), FSCTL_GET_REPARSE_POINT, nullptr, 0, buf.data(), static_cast<DWORD>(buf.size()),
                         &got, nullptr)) {
    return std::unexpected(win::LastErrno());
  }
  ReparseData rd;
  std::memcpy(&rd, buf.data(), sizeof rd);
  std::size_t pathBuffer;
  if (rd.ReparseTag == IO_REPARSE_TAG_SYMLINK) {
    // The names begin at byte 20 for a symbolic link and at byte 16 for a junction.
    pathBuffer = sizeof rd + sizeof(ULONG);  // the symbolic link's flags come first
  } else if (rd.ReparseTag == IO_REPARSE_TAG_MOUNT_POINT) {
    pathBuffer = sizeof rd;
  } else {
    // Another kind of reparse point is not a link; EINVAL is also what POSIX readlink gives for a
    // non-link.
    return std::unexpected(EINVAL);
  }
  // The name the user gave (print name), else the system's (substitute).
  USHORT offset = rd.PrintNameOffset, length = rd.PrintNameLength;
  if (length == 0) {
    offset = rd.SubstituteNameOffset;
    length = rd.SubstituteNameLength;
  }
  // The offsets come from the file system's data, so the name must end within the bytes received.
  // For a junction with offset 0 and length 20, got has to be at least 36.
  if (pathBuffer + offset + length > got) return std::unexpected(EINVAL);
  std::wstring name(length / sizeof(wchar_t), L'\0');
  std::memcpy(name.data(), buf.data() + pathBuffer + offset, length);
  if (name.starts_with(L"\\??\\")) name = name.substr(4);
  return win::Narrow(name);
}

int Chmod(std::string_view path, uint32_t perm) {
  if (HasNul(path)) return EINVAL;
  const std::wstring p = win::SystemPath(path);
  const DWORD attrs = ::GetFileAttributesW(p.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return win::LastErrno();
  // Only the owner's write bit means anything here: without it the entry
  // is read-only.
  DWORD next = (perm & 0200) ? (attrs & ~DWORD{FILE_ATTRIBUTE_READONLY}) : (attrs | FILE_ATTRIBUTE_READONLY);
  // Saves a write when the attribute already agrees, as for 0644 on a file that is not read-only.
  if (next == attrs) return 0;
  // When read-only was the sole attribute, clearing it leaves 0. An entry without attributes is
  // written as FILE_ATTRIBUTE_NORMAL.
  if (next == 0) next = FILE_ATTRIBUTE_NORMAL;
  return Check(::SetFileAttributesW(p.c_str(), next));
}

int ClearReadOnly(std::string_view path) {
  if (HasNul(path)) return EINVAL;
  const std::wstring p = win::SystemPath(path);
  const DWORD attrs = ::GetFileAttributesW(p.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return win::LastErrno();
  if (!(attrs & FILE_ATTRIBUTE_READONLY)) return 0;
  DWORD next = attrs & ~DWORD{FILE_ATTRIBUTE_READONLY};
  if (next == 0) next = FILE_ATTRIBUTE_NORMAL;
  return Check(::SetFileAttributesW(p.c_str(), next));
}

// Tries the plain deletion first and looks at the attributes only if that is denied, so the usual
// case costs one call. A real folder gives EISDIR, while a link or junction to one is removed
// without touching what it points to.
int Unlink(std::string_view path) {
  if (HasNul(path)) return EINVAL;
  const std::wstring p = win::SystemPath(path);
  if (::DeleteFileW(p.c_str())) return 0;
  const DWORD code = ::GetLastError();
  // A link to a folder goes as a folder does.
  if (code == ERROR_ACCESS_DENIED) {
    const DWORD attrs = ::GetFileAttributesW(p.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) {
      if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) return Check(::RemoveDirectoryW(p.c_str()));
      return EISDIR;
    }
  }
  return win::ErrnoOf(code);
}

int RemoveDir(std::string_view path) {
  if (HasNul(path)) return EINVAL;
  return Check(::RemoveDirectoryW(win::SystemPath(path).c_str()));
}

// The permissions are ignored: a null security descriptor gives the folder its parent's inherited
// access rules.
int MakeDir(std::string_view path, uint32_t) {
  if (HasNul(path)) return EINVAL;
  return Check(::CreateDirectoryW(win::SystemPath(path).c_str(), nullptr));
}

SysResult<DiskSpace> DiskFree(std::string_view path) {
  if (HasNul(path)) return std::unexpected(EINVAL);
  // The first figure is what the calling user may still take and can be below the free total where
  // quotas apply.
  ULARGE_INTEGER available{}, total{}, free{};
  if (!::GetDiskFreeSpaceExW(win::SystemPath(path).c_str(), &available, &total, &free)) {
    return std::unexpected(win::LastErrno());
  }
  return DiskSpace{.total = total.QuadPart, .free = free.QuadPart, .available = available.QuadPart};
}

SysResult<std::string> ReadFile(std::string_view path) {
  auto fd = Open(path, O_RDONLY, 0);
  if (!fd) return std::unexpected(fd.error());
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = Read(*fd, buf);
    if (!n) {
      Close(*fd);
      return std::unexpected(n.error());
    }
    if (*n == 0) break;
    out.append(buf, *n);
  }
  Close(*fd);
  return out;
}

SysResult<std::string> AbsolutePath(std::string_view path) {
  if (HasNul(path)) return std::unexpected(EINVAL);
  std::wstring w = win::Wide(path);
  if (w.empty()) w = L".";
  // Such a path is taken literally by the system, so it is returned unchanged.
  if (w.starts_with(L"\\\\?\\")) return std::string(path);
  // Asked with no buffer, the call gives the size including the terminator; on success the second
  // call gives the length without it. For "C:\\a" that is 5 and then 4.
  const DWORD n = ::GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (n == 0) return std::unexpected(win::LastErrno());
  std::wstring full(n, L'\0');
  const DWORD got = ::GetFullPathNameW(w.c_str(), n, full.data(), nullptr);
  if (got == 0 || got >= n) return std::unexpected(win::LastErrno());
  full.resize(got);
  return win::Narrow(full);
}

// ENOSYS sends the caller to its read-and-write fallback.
SysResult<int64_t> CopyFileRange(int, int, std::size_t) { return std::unexpected(ENOSYS); }

SysResult<std::size_t> Pread(int fd, std::span<char> p, int64_t offset) {
  HANDLE h = win::HandleOf(fd);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(EBADF);
  OVERLAPPED ov{};
  // The offset travels in two halves: 0x100000005 becomes Offset 5 and OffsetHigh 1.
  ov.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset) & 0xffffffffu);
  ov.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
  DWORD got = 0;
  // ReadFile counts in 32 bits, so a larger request is cut to 1 GiB and comes back as a short
  // read.
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(p.size(), 1u << 30));
  if (!::ReadFile(h, p.data(), want, &got, &ov)) {
    // With an explicit offset, reading at or past the end is an error to the system; here it is
    // the ordinary 0 bytes.
    if (::GetLastError() == ERROR_HANDLE_EOF) return 0;
    return std::unexpected(win::LastErrno());
  }
  return static_cast<std::size_t>(got);
}

}  // namespace ferrow::platform
