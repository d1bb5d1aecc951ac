/*
 * Queries and changes terminals through the console API on Windows and through ioctl and termios
 * elsewhere. EchoOff::Start reads the current mode, sets a quiet one and gives the old one to the
 * object as raw bytes; the destructor writes them back, so the descriptor must stay open as long
 * as the object lives. TerminalWidth is common to both systems and rests on whichever
 * GetTerminalSize was built.
 */
#include "base/platform/console.h"

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>

namespace ferrow::platform {

#if defined(_WIN32)

namespace {
HANDLE HandleOf(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }
}  // namespace

bool IsTerminal(int fd) {
  DWORD mode = 0;
  HANDLE h = HandleOf(fd);
  // GetConsoleMode fails on files and pipes, so its success is what tells a console.
  return h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) != 0;
}

std::optional<TerminalSize> GetTerminalSize(int fd) {
  CONSOLE_SCREEN_BUFFER_INFO info;
  HANDLE h = HandleOf(fd);
  if (h == INVALID_HANDLE_VALUE || GetConsoleScreenBufferInfo(h, &info) == 0) return std::nullopt;
  // The edges are inclusive, hence the + 1: Left 0 and Right 119 give 120 columns. This is the
  // visible window, not the whole scroll-back buffer.
  return TerminalSize{info.srWindow.Right - info.srWindow.Left + 1, info.srWindow.Bottom - info.srWindow.Top + 1};
}

bool EnableEscapeSequences(int fd) {
  DWORD mode = 0;
  HANDLE h = HandleOf(fd);
  if (h == INVALID_HANDLE_VALUE || GetConsoleMode(h, &mode) == 0) return false;
  if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) return true;
  return SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

std::expected<std::unique_ptr<EchoOff>, TerminalCallError> EchoOff::Start(int fd) {
  HANDLE h = HandleOf(fd);
  DWORD mode = 0;
  if (h == INVALID_HANDLE_VALUE || !GetConsoleMode(h, &mode)) {
    // errnum holds an errno value on both systems, so a fixed one is given here instead of the
    // Windows error code.
    return std::unexpected(TerminalCallError{"GetConsoleMode", ENOTTY});
  }
  // Line input keeps editing and Enter working, and processed input leaves Ctrl+C to the system,
  // even if the mode found had them off.
  DWORD quiet = (mode & ~DWORD{ENABLE_ECHO_INPUT}) | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT;
  if (!SetConsoleMode(h, quiet)) return std::unexpected(TerminalCallError{"SetConsoleMode", EIO});
  auto saved = std::make_unique<char[]>(sizeof mode);
  std::memcpy(saved.get(), &mode, sizeof mode);
  return std::unique_ptr<EchoOff>(new EchoOff(fd, std::move(saved)));
}

EchoOff::~EchoOff() {
  DWORD mode = 0;
  std::memcpy(&mode, saved_.get(), sizeof mode);
  SetConsoleMode(HandleOf(fd_), mode);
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
  // A process without a console has no window, and then there is nothing to hide.
  if (HWND w = get_window(); w != nullptr) show_window(w, SW_HIDE);
}

#else

bool IsTerminal(int fd) { return ::isatty(fd) == 1; }

std::optional<TerminalSize> GetTerminalSize(int fd) {
  winsize ws{};
  // A terminal whose size was never set can report 0 columns or rows; that counts as unknown.
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0) return std::nullopt;
  return TerminalSize{ws.ws_col, ws.ws_row};
}

bool EnableEscapeSequences(int fd) { return IsTerminal(fd); }

std::expected<std::unique_ptr<EchoOff>, TerminalCallError> EchoOff::Start(int fd) {
  auto saved = std::make_unique<char[]>(sizeof(struct termios));
  struct termios old_mode;
  if (::tcgetattr(fd, &old_mode) != 0) return std::unexpected(TerminalCallError{"tcgetattr", errno});
  struct termios quiet = old_mode;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // ICANON keeps line editing and ISIG the Ctrl+C signal; ICRNL below turns the carriage return of
  // Enter into the newline that ends a line. All are set in case the terminal was in raw mode.
  quiet.c_lflag |= ICANON | ISIG;
  quiet.c_iflag |= ICRNL;
  if (::tcsetattr(fd, TCSANOW, &quiet) != 0) return std::unexpected(TerminalCallError{"tcsetattr", errno});
  std::memcpy(saved.get(), &old_mode, sizeof old_mode);
  return std::unique_ptr<EchoOff>(new EchoOff(fd, std::move(saved)));
}

EchoOff::~EchoOff() {
  struct termios old_mode;
  std::memcpy(&old_mode, saved_.get(), sizeof old_mode);
  ::tcsetattr(fd_, TCSANOW, &old_mode);
}

void HideConsoleWindow() {}

#endif

int TerminalWidth(int fd) {
  auto size = GetTerminalSize(fd);
  return size ? size->width : 0;
}

}  // namespace ferrow::platform
