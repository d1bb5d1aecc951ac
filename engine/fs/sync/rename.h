// Rename tracking: how an untracked destination file may be matched with a
// new source file so that it is renamed instead of uploaded again.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/errors/errors.h"

namespace ferrow::fs::sync {

// The ways of telling that two files are the same, as bits.
enum trackRenamesStrategy : uint8_t {
  trackRenamesStrategyHash = 1 << 0,
  trackRenamesStrategyModtime = 1 << 1,
  trackRenamesStrategyLeaf = 1 << 2,
};

// parseTrackRenamesStrategy reads a comma-separated list of "hash",
// "modtime", "leaf" and "size" ("size" is always compared and sets no bit).
Result<uint8_t> parseTrackRenamesStrategy(std::string_view strategies);

}  // namespace ferrow::fs::sync
