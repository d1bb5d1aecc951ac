// What the Windows files of the platform layer share: text between UTF-8
// and UTF-16, paths in the form the system's calls take, and the system's
// error codes as errno values. Windows only; nothing above the platform
// layer includes it.
#pragma once

#if defined(_WIN32)

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace ferrow::platform::win {

std::wstring Wide(std::string_view s);
std::string Narrow(std::wstring_view s);

// SystemPath gives path as the system's calls take it: in UTF-16 with
// backslashes, and in long-path form ("\\?\C:\x", "\\?\UNC\host\share\x")
// when it is absolute and too long for the short form. A path given in
// long-path form already is kept as it is.
std::wstring SystemPath(std::string_view path);

// ErrnoOf maps a system error code to the errno value the engine compares;
// a sharing violation is EBUSY, a code without its own errno value EIO.
// The code is noted for the error's message (NoteSystemCode, errno.h);
// ErrnoOfCode only maps it.
int ErrnoOf(DWORD code);
int ErrnoOfCode(DWORD code);
// LastErrno is ErrnoOf(GetLastError()).
int LastErrno();
// ErrnoOfStatus maps an NTSTATUS through the system's own table.
int ErrnoOfStatus(long status);

// The system's handle behind a runtime descriptor, or INVALID_HANDLE_VALUE.
HANDLE HandleOf(int fd);

// File times: 100-nanosecond units since 1601-01-01 UTC.
uint64_t FiletimeValue(const FILETIME& ft);
FILETIME FiletimeOf(uint64_t value);

// A handle closed when it goes.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(Handle&& o) noexcept : h_(o.h_) { o.h_ = INVALID_HANDLE_VALUE; }
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      Reset();
      h_ = o.h_;
      o.h_ = INVALID_HANDLE_VALUE;
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { Reset(); }
  HANDLE Get() const { return h_; }
  bool Valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  HANDLE Release() {
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    return h;
  }
  void Reset() {
    if (Valid()) ::CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE h_ = INVALID_HANDLE_VALUE;
};

}  // namespace ferrow::platform::win

#endif  // defined(_WIN32)
