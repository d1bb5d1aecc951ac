// The version command, and the version lines the root's --version prints.
#pragma once

#include <string>

namespace ferrow::cmd {

// VersionLines gives the eight lines of the version output: the engine's
// version, the system, and the build.
std::string VersionLines();
// ShowVersion writes VersionLines to standard output.
void ShowVersion();

namespace version {
// Register adds the version command under the root command.
void Register();
}  // namespace version

}  // namespace ferrow::cmd
