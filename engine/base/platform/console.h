// The console: whether a descriptor is a terminal, its size, escape
// sequences on it, and the console window.
#pragma once

#include <expected>
#include <memory>
#include <optional>

namespace ferrow::platform {

// IsTerminal reports whether fd (0, 1, 2 or any open descriptor) is a
// terminal (a console on Windows).
bool IsTerminal(int fd);

// TerminalWidth gives the width in columns of the terminal on fd, or 0 when
// fd is not a terminal or its size is unknown.
int TerminalWidth(int fd);

// The size of a terminal in character cells.
struct TerminalSize {
  int width = 0;
  int height = 0;
  bool operator==(const TerminalSize&) const = default;
};

// GetTerminalSize gives the size of the terminal on fd, or nullopt when fd
// is not a terminal or its size is unknown.
std::optional<TerminalSize> GetTerminalSize(int fd);

// EnableEscapeSequences makes the console on fd carry out ANSI escape
// sequences (colours, cursor movement) written to it; false when it cannot.
// Terminals of POSIX systems always do; a Windows console does once its
// virtual terminal processing is switched on.
bool EnableEscapeSequences(int fd);

// A failed call on a terminal: its name and the system's error number.
struct TerminalCallError {
  const char* call;
  int errnum;
};

// The echo of the terminal on fd switched off (typed lines are still
// edited and ended by Enter), until the value goes.
class EchoOff {
 public:
  static std::expected<std::unique_ptr<EchoOff>, TerminalCallError> Start(int fd);
  ~EchoOff();
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  EchoOff(int fd, std::unique_ptr<char[]> saved) : fd_(fd), saved_(std::move(saved)) {}
  int fd_;
  std::unique_ptr<char[]> saved_;  // the mode to restore
};

// HideConsoleWindow hides the console window of the process, when it has
// one; nothing on systems without console windows.
void HideConsoleWindow();

}  // namespace ferrow::platform
