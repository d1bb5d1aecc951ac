#include "base/platform/console.h"

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace ferrow::platform {

#if defined(_WIN32)

namespace {
HANDLE HandleOf(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }
}  // namespace

bool IsTerminal(int fd) {
  DWORD mode = 0;
  HANDLE h = HandleOf(fd);
  return h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) != 0;
}

std::optional<TerminalSize> GetTerminalSize(int fd) {
  CONSOLE_SCREEN_BUFFER_INFO info;
  HANDLE h = HandleOf(fd);
  if (h == INVALID_HANDLE_VALUE || GetConsoleScreenBufferInfo(h, &info) == 0) return std::nullopt;
  return TerminalSize{info.srWindow.Right - info.srWindow.Left + 1, info.srWindow.Bottom - info.srWindow.Top + 1};
}

bool EnableEscapeSequences(int fd) {
  DWORD mode = 0;
  HANDLE h = HandleOf(fd);
  if (h == INVALID_HANDLE_VALUE || GetConsoleMode(h, &mode) == 0) return false;
  if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) return true;
  return SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

void HideConsoleWindow() {
  // Looked up at run time, from the system folder only, so that a library
  // of the same name beside the program is never loaded.
  HMODULE kernel32 = LoadLibraryExW(L"kernel32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  HMODULE user32 = LoadLibraryExW(L"user32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (kernel32 == nullptr || user32 == nullptr) return;
  using GetConsoleWindowFn = HWND(WINAPI*)();
  using ShowWindowFn = BOOL(WINAPI*)(HWND, int);
  auto get_window = reinterpret_cast<GetConsoleWindowFn>(GetProcAddress(kernel32, "GetConsoleWindow"));
  auto show_window = reinterpret_cast<ShowWindowFn>(GetProcAddress(user32, "ShowWindow"));
  if (get_window == nullptr || show_window == nullptr) return;
  if (HWND w = get_window(); w != nullptr) show_window(w, SW_HIDE);
}

#else

bool IsTerminal(int fd) { return ::isatty(fd) == 1; }

std::optional<TerminalSize> GetTerminalSize(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0) return std::nullopt;
  return TerminalSize{ws.ws_col, ws.ws_row};
}

bool EnableEscapeSequences(int fd) { return IsTerminal(fd); }

void HideConsoleWindow() {}

#endif

int TerminalWidth(int fd) {
  auto size = GetTerminalSize(fd);
  return size ? size->width : 0;
}

}  // namespace ferrow::platform
