// The console: whether a descriptor is a terminal, its size, escape
// sequences on it, and the console window.
#pragma once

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

// HideConsoleWindow hides the console window of the process, when it has
// one; nothing on systems without console windows.
void HideConsoleWindow();

}  // namespace ferrow::platform
