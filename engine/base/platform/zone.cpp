#include "base/platform/zone.h"

#include <cstdlib>
#include <ctime>

namespace ferrow::platform {

bool LocalZone(int64_t unix_seconds, int32_t& offset, std::string& name) {
  const auto t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
#if defined(_WIN32)
  if (localtime_s(&tm, &t) != 0) return false;
  // The runtime keeps no offset in its record: the local reading taken as
  // UTC, less the instant, is the offset.
  struct tm copy = tm;
  offset = static_cast<int32_t>(_mkgmtime(&copy) - t);
  name = _tzname[tm.tm_isdst > 0 ? 1 : 0];
#else
  if (localtime_r(&t, &tm) == nullptr) return false;
  offset = static_cast<int32_t>(tm.tm_gmtoff);
  name = tm.tm_zone != nullptr ? tm.tm_zone : "";
#endif
  return true;
}

std::string SetZoneRule(const std::string& rule) {
  const char* old = std::getenv("TZ");
  std::string previous = old ? old : "";
#if defined(_WIN32)
  (void)_putenv_s("TZ", rule.c_str());  // an empty value removes it
  _tzset();
#else
  if (rule.empty()) {
    ::unsetenv("TZ");
  } else {
    ::setenv("TZ", rule.c_str(), 1);
  }
  ::tzset();
#endif
  return previous;
}

}  // namespace ferrow::platform
