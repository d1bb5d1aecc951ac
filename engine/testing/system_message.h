// The system's own message for one of its error codes, as a Windows
// program prints it: in English where the system has it, without its line
// end. A test compares an error's text with it, never with a fixed text,
// since Wine words its messages its own way.
#pragma once

#include <string>

#include "base/errors/syscall.h"

#if defined(_WIN32)
#include <windows.h>

#include "base/platform/winapi.h"
#endif

namespace ferrow::testing {

#if defined(_WIN32)
inline std::string SystemMessage(DWORD code) {
  for (DWORD language : {DWORD{MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)}, DWORD{0}}) {
    wchar_t buf[512];
    const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, language,
                                     buf, 512, nullptr);
    if (n == 0) continue;
    std::wstring text(buf, n);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) text.pop_back();
    return platform::win::Narrow(text);
  }
  return {};
}
#endif

// The Windows codes of the failures the tests meet on every platform.
inline constexpr unsigned long kWindowsFileNotFound = 2, kWindowsPathNotFound = 3;

// The text of a failed system call's error: on Windows the system's message
// for its code, elsewhere the text of its errno value ("no such file or
// directory").
inline std::string ErrorText([[maybe_unused]] int errnum, [[maybe_unused]] unsigned long windowsCode) {
#if defined(_WIN32)
  return SystemMessage(windowsCode);
#else
  return errors::FromErrno(errnum).Message();
#endif
}

}  // namespace ferrow::testing
