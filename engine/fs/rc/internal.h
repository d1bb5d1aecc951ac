// What the package's built-in calls share between their files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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

// AddCommandCall registers core/command.
void AddCommandCall();

}  // namespace ferrow::fs::rc
