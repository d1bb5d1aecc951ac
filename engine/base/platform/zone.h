// The local time zone as the system keeps it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ferrow::platform {

// LocalZone tells the offset east of UTC in seconds of the local zone at an
// instant, and the zone's abbreviation then ("CET"; on Windows the zone's
// name as the runtime gives it); false when the system cannot tell.
bool LocalZone(int64_t unix_seconds, int32_t& offset, std::string& name);

// SetZoneRule puts TZ (a rule such as "CET-1CEST,M3.5.0,M10.5.0/3", or
// nullopt to remove it) into the process's own environment, where the C
// runtime reads its local zone, and has the runtime read it again; it gives
// the value TZ had. For tests, before other threads run: the runtime's
// environment is not safe to change beside them. The Windows runtime reads
// only a name and an offset of a rule right: the daylight-saving name and
// dates it takes from one are wrong.
std::optional<std::string> SetZoneRule(std::optional<std::string_view> rule);

}  // namespace ferrow::platform
