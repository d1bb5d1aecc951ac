// The console: whether a descriptor is one, and reading a password from it
// without showing what is typed.
#pragma once

#include <string>

#include "base/errors/errors.h"

namespace ferrow::lib::terminal {

// IsTerminal reports whether fd is a console.
bool IsTerminal(int fd);

// ReadPassword reads one line from the console on fd without echoing it and
// gives it without the line end. The console's mode is restored afterwards,
// also when the read fails. The end of the input before a line end gives
// what was typed so far; nothing typed at all gives io::ErrEOF.
Result<std::string> ReadPassword(int fd);

}  // namespace ferrow::lib::terminal
