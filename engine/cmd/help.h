// Help: the usage text every command's usage goes through, the help
// command with flags, backends and backend, and the argument completion of
// remote names and paths.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/command/command.h"

namespace ferrow::cmd {

// setupHelp sets root's usage function and adds the help commands.
void setupHelp(command::Command& root);

// usage renders cmd's usage text.
std::string usage(command::Command& cmd);

// showBackend writes the options of the named backend to standard output;
// a name that is no backend ends the process with exit code 1.
void showBackend(std::string_view name);

// validArgs completes a command's argument: a remote path's entries, or
// the configured remote names and the local files.
command::Completion validArgs(command::Command& cmd, std::span<const std::string> args,
                              std::string_view toComplete);

}  // namespace ferrow::cmd
