/*
 * Asks the platform layer for a volume's byte counts, returns them as an Info or turns the errno
 * into an error, and formats an Info as JSON.
 */
#include "lib/diskusage/diskusage.h"

#include "base/errors/syscall.h"
#include "base/platform/files.h"
#include "base/strfmt/format.h"

namespace ferrow::lib::diskusage {

std::string Info::MarshalJSON() const {
  return strfmt::Sprintf("{\"Free\":%d,\"Available\":%d,\"Total\":%d}", Free, Available, Total);
}

Result<Info> New(std::string_view path) {
  // Checked first, so DiskFree isn't called with such a path.
  if (path.find('\0') != std::string_view::npos) {
    return Unexpected(errors::New("disk usage: path %q holds a NUL character", path));
  }
  auto space = platform::DiskFree(path);
  if (!space) return Unexpected(errors::FromErrno(space.error()));
  return Info{.Free = space->free, .Available = space->available, .Total = space->total};
}

}  // namespace ferrow::lib::diskusage
