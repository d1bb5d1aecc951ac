// The operating system and processor the program runs on, in the short
// names the version output uses.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ferrow::platform {

// OSType gives "windows", "linux", "darwin", ...
std::string OSType();
// Arch gives "amd64", "arm64", "386", ... ("unknown" when not known).
std::string Arch();

// UsableCores gives the number of processors this process may run on (its
// affinity), at least 1.
unsigned UsableCores();

// StackTrace gives the calling thread's stack as text, one frame a line,
// as far as the platform can tell; empty when it cannot.
std::string StackTrace();

// What the machine tells of itself, for the version output.
struct HostInfo {
  std::string platform;          // "debian", "Microsoft Windows 10 Pro"
  std::string platform_version;  // "12.4", "10.0.19045.3803 Build 19045.3803"
  std::string kernel_version;    // "6.1.0-17-amd64"
  std::string kernel_arch;       // "x86_64"
  std::string release;           // Windows DisplayVersion, else ReleaseId ("22H2")
};
// QueryHost asks the system: os-release and uname on POSIX; on Windows the
// registry key "SOFTWARE\Microsoft\Windows NT\CurrentVersion" of the
// local machine (64-bit view) and the processor. What it cannot find stays
// empty.
HostInfo QueryHost();

// ProcessEnvironment gives the environment the process started with, one
// "NAME=value" a line in UTF-8 (on Windows read from the system's own
// block in UTF-16, since the runtime's copy is in the console's code page).
std::vector<std::string> ProcessEnvironment();
// Whether the names of environment variables ignore case, as on Windows.
#if defined(_WIN32)
inline constexpr bool kEnvironmentIgnoresCase = true;
#else
inline constexpr bool kEnvironmentIgnoresCase = false;
#endif

// StartProgram readies the process as the program expects it and gives its
// arguments in UTF-8: on Windows it reads them from the system's wide
// command line, makes the console take UTF-8 and starts the sockets
// library; elsewhere argv as it stands.
std::vector<std::string> StartProgram(int argc, char** argv);

}  // namespace ferrow::platform
