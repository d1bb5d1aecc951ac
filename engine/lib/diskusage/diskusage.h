// Disk usage of the volume that holds a path.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors/errors.h"

namespace ferrow::lib::diskusage {

// Byte counts of one volume; as JSON the keys Free, Available, Total.
struct Info {
  uint64_t Free = 0;       // free bytes of the volume in all
  uint64_t Available = 0;  // free bytes the calling user may use
  uint64_t Total = 0;      // size of the volume

  std::string MarshalJSON() const;
};

// New gives the usage of the volume holding path. A path holding a NUL is
// refused: it would name another path than the one asked for.
Result<Info> New(std::string_view path);

}  // namespace ferrow::lib::diskusage
