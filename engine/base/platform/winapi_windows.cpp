/*
 * Translates between the engine's UTF-8 text and errno values and what Windows calls take and
 * return. Paths pass through Wide before SystemPath picks their form. An NTSTATUS is first turned
 * into a system error code, then follows the same route to errno as the others.
 */
#include "base/platform/winapi.h"

#include <io.h>

#include <cerrno>

#include "base/platform/errno.h"

namespace ferrow::platform::win {

std::wstring Wide(std::string_view s) {
  if (s.empty()) return {};
  // The first call only measures. With an explicit length no terminator is counted, so n is
  // exactly the size of the result.
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view s) {
  if (s.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring SystemPath(std::string_view path) {
  std::wstring w = Wide(path);
  // No name holds a "/": the long form, which the system takes as it
  // stands, gets backslashes too.
  for (wchar_t& c : w) {
    if (c == L'/') c = L'\\';
  }
  if (w.starts_with(L"\\\\?\\")) return w;
  // The short form holds up to MAX_PATH characters with the end; a folder
  // must leave room for an 8.3 name inside it.
  if (w.size() < MAX_PATH - 12) return w;
  // Reached from 248 characters up (260 - 12). The path is made full first because the long form
  // is taken literally: "." and ".." would no longer be resolved, nor a relative path. This size
  // includes the terminator.
  const DWORD n = ::GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (n == 0) return w;
  std::wstring full(n, L'\0');
  const DWORD got = ::GetFullPathNameW(w.c_str(), n, full.data(), nullptr);
  // On success the second call leaves the terminator out of its count, so got is below n. A larger
  // value means the buffer no longer suffices, as when the current directory changed between the
  // calls.
  if (got == 0 || got >= n) return w;
  full.resize(got);
  // Device paths, such as a reserved name may resolve to, must not get a second prefix.
  if (full.starts_with(L"\\\\?\\") || full.starts_with(L"\\\\.\\")) return full;
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  if (full.size() >= 3 && full[1] == L':' && full[2] == L'\\') return L"\\\\?\\" + full;
  return full;
}

int ErrnoOf(DWORD code) {
  const int e = ErrnoOfCode(code);
  // The message names the code itself (base/errors/syscall.h).
  if (e != 0) NoteSystemCode(code, e);
  return e;
}

int LastErrno() { return ErrnoOf(::GetLastError()); }

int ErrnoOfCode(DWORD code) {
  switch (code) {
    case ERROR_SUCCESS: return 0;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_INVALID_DRIVE:
    case ERROR_MOD_NOT_FOUND:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_LOCK_VIOLATION:
    case ERROR_PRIVILEGE_NOT_HELD:
    case ERROR_CANNOT_MAKE:
      return EACCES;
    case ERROR_SHARING_VIOLATION: return EBUSY;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DIR_NOT_EMPTY: return ENOTEMPTY;
    case ERROR_DIRECTORY: return ENOTDIR;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_NOT_SAME_DEVICE: return EXDEV;
    case ERROR_INVALID_PARAMETER:
    case ERROR_NEGATIVE_SEEK:
      return EINVAL;
    case ERROR_INVALID_HANDLE: return EBADF;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return EPIPE;
    case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
    case ERROR_WRITE_PROTECT: return EROFS;
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION:
    case ERROR_CALL_NOT_IMPLEMENTED:
      return ENOSYS;
    case ERROR_TOO_MANY_OPEN_FILES: return EMFILE;
    case ERROR_NOT_A_REPARSE_POINT: return EINVAL;
    case ERROR_CANT_RESOLVE_FILENAME: return ELOOP;
    default: return EIO;
  }
}

int ErrnoOfStatus(long status) {
  using RtlNtStatusToDosErrorFn = ULONG(WINAPI*)(LONG);
  // Looked up by name on the first call and kept for later ones.
  static const auto convert = reinterpret_cast<RtlNtStatusToDosErrorFn>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "RtlNtStatusToDosError")));
  if (convert == nullptr) return EIO;
  // Going through ErrnoOf also notes the converted code for the message.
  return ErrnoOf(convert(status));
}

HANDLE HandleOf(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

uint64_t FiletimeValue(const FILETIME& ft) {
  // Widened before the shift, which would otherwise exceed the 32 bits of a DWORD: high 1 and low
  // 2 give 4294967298.
  return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

FILETIME FiletimeOf(uint64_t value) {
  return FILETIME{static_cast<DWORD>(value & 0xffffffffu), static_cast<DWORD>(value >> 32)};
}

}  // namespace ferrow::platform::win
