// The local time zone as the system keeps it.
#pragma once

#include <cstdint>
#include <string>

namespace ferrow::platform {

// LocalZone tells the offset east of UTC in seconds of the local zone at an
// instant, and the zone's abbreviation then ("CET"; on Windows the zone's
// name as the runtime gives it); false when the system cannot tell.
bool LocalZone(int64_t unix_seconds, int32_t& offset, std::string& name);

// SetZoneRule makes the local zone of the process the one a TZ rule names
// ("UTC-2": two hours east of UTC, no summer time) and gives the rule it
// replaced; an empty rule puts the system's own zone back. For tests: the
// rule is read by the C runtime, and other threads may be reading it.
std::string SetZoneRule(const std::string& rule);

}  // namespace ferrow::platform
