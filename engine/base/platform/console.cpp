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

int TerminalWidth(int fd) {
  CONSOLE_SCREEN_BUFFER_INFO info;
  HANDLE h = HandleOf(fd);
  if (h == INVALID_HANDLE_VALUE || GetConsoleScreenBufferInfo(h, &info) == 0) return 0;
  return info.srWindow.Right - info.srWindow.Left + 1;
}

#else

bool IsTerminal(int fd) { return ::isatty(fd) == 1; }

int TerminalWidth(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

#endif

}  // namespace ferrow::platform
