#include "fs/sync/rename.h"



namespace ferrow::fs::sync {

Result<uint8_t> parseTrackRenamesStrategy(std::string_view strategies) {
  uint8_t out = 0;
  if (strategies.empty()) return out;
  std::size_t start = 0;
  while (start <= strategies.size()) {
    std::size_t end = strategies.find(',', start);
    if (end == std::string_view::npos) end = strategies.size();
    const std::string_view s = strategies.substr(start, end - start);
    if (s == "hash") {
      out |= trackRenamesStrategyHash;
    } else if (s == "modtime") {
      out |= trackRenamesStrategyModtime;
    } else if (s == "leaf") {
      out |= trackRenamesStrategyLeaf;
    } else if (s != "size") {
      return Unexpected(errors::New("unknown track renames strategy %q", std::string(s)));
    }
    start = end + 1;
  }
  return out;
}

}  // namespace ferrow::fs::sync
