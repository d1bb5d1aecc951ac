// What the package's built-in calls share between their files.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"
#include "base/time/duration.h"

namespace ferrow::fs::rc {

// How long core/quit waits before it ends the process, so that its reply
// reaches the client.
inline constexpr time::Duration kQuitDelay = 1500 * time::Millisecond;

// A semantic version: major.minor.patch, an optional pre-release after
// "-" and optional build data after "+" (dropped).
struct Semver {
  int64_t major = 0;
  int64_t minor = 0;
  int64_t patch = 0;
  std::string pre_release;
};
Result<Semver> ParseSemver(std::string_view text);

// CommandArgs gives core/command's arguments for the program: the command
// when not empty, the arguments in order, then for each option "-k" (a
// one-letter key) or "--key" followed by its value.
std::vector<std::string> CommandArgs(std::string_view command, const std::vector<std::string>& arg,
                                     const std::map<std::string, std::string>& opt);

// AddCommandCall registers core/command.
void AddCommandCall();

}  // namespace ferrow::fs::rc
