// The app's date-times: a moment to the microsecond, written in UTC as
// 2024-05-01T09:30:00.250Z (three more digits when the microseconds are not
// zero) and read with an ISO 8601 parser.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace pellumar {

using DateTime = std::chrono::sys_time<std::chrono::microseconds>;

// The current moment.
DateTime now();

// The UTC text of a moment, ending in "Z".
std::string toIsoUtc(DateTime t);

// The local date and time of a moment without zone, as
// "2024-05-01 11:30:00.250" (three more digits for microseconds).
std::string toLocalText(DateTime t);

// Reads an ISO 8601 date-time: date, "T" (or a blank), time with optional
// fraction, then "Z", an offset, or nothing for local time. None when the
// text is not one.
std::optional<DateTime> parseIso(std::string_view text);

}  // namespace pellumar
