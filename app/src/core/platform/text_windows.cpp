/*
 * Converts text between UTF-8 and UTF-16 and words Windows error codes. Both conversions call the
 * system twice, first to measure and then to fill a string of that length; systemMessage uses
 * narrow for its result.
 */
#include "src/core/platform/text_windows.h"

#include <windows.h>

#include <cstdio>

namespace pellumar::platform {

std::wstring wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  // The length is passed explicitly, so no terminating null is counted or written.
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), nullptr, 0);
  std::wstring out(size_t(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), int(utf16.size()), nullptr, 0, nullptr, nullptr);
  std::string out(size_t(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), int(utf16.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string systemMessage(unsigned long code) {
  wchar_t* text = nullptr;
  // With ALLOCATE_BUFFER the system stores its own buffer's address in `text`, hence the cast and
  // the LocalFree. IGNORE_INSERTS leaves placeholders such as %1 alone, as no arguments are given.
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out;
  if (n && text) out = narrow(std::wstring_view(text, n));
  if (text) LocalFree(text);
  // "Access is denied.\r\n" becomes "Access is denied", ready to be placed inside a longer
  // sentence.
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.'))
    out.pop_back();
  if (out.empty()) {
    char hexCode[16];
    std::snprintf(hexCode, sizeof hexCode, "0x%08lx", code);
    out = std::string("error ") + hexCode;
  }
  return out;
}

}  // namespace pellumar::platform
