// The operating system and processor the program runs on, in the short
// names the version output uses.
#pragma once

#include <string>

namespace ferrow::platform {

// OSType gives "windows", "linux", "darwin", ...
std::string OSType();
// Arch gives "amd64", "arm64", "386", ... ("unknown" when not known).
std::string Arch();

// StackTrace gives the calling thread's stack as text, one frame a line,
// as far as the platform can tell; empty when it cannot.
std::string StackTrace();

}  // namespace ferrow::platform
