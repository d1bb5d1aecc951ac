// The console: whether a descriptor is a terminal and how wide it is.
#pragma once

namespace ferrow::platform {

// IsTerminal reports whether fd (0, 1, 2 or any open descriptor) is a
// terminal (a console on Windows).
bool IsTerminal(int fd);

// TerminalWidth gives the width in columns of the terminal on fd, or 0 when
// fd is not a terminal or its size is unknown.
int TerminalWidth(int fd);

}  // namespace ferrow::platform
