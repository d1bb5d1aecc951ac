// The local time zone as the system keeps it.
#pragma once

#include <cstdint>
#include <string>

namespace ferrow::platform {

// LocalZone tells the offset east of UTC in seconds of the local zone at an
// instant, and the zone's abbreviation then ("CET"; on Windows the zone's
// name as the runtime gives it); false when the system cannot tell.
bool LocalZone(int64_t unix_seconds, int32_t& offset, std::string& name);

}  // namespace ferrow::platform
