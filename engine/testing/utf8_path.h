// Paths from and to the UTF-8 text the program takes and prints. On
// Windows a std::filesystem::path made of narrow text reads it in the
// system's code page, so a name such as "café.txt" would be made as
// another name than the one the program is given; these read and give
// UTF-8 there. Elsewhere a name is its bytes, UTF-8 or not.
//
//   std::ofstream(dir / testing::Utf8Path("café.txt")) << data;
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/platform/path.h"

namespace ferrow::testing {

inline std::filesystem::path Utf8Path(std::string_view text) {
  if constexpr (platform::kFileNameRules == platform::FileNameRules::kWindows) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
  } else {
    return std::filesystem::path(std::string(text));
  }
}

inline std::string Utf8String(const std::filesystem::path& p) {
  if constexpr (platform::kFileNameRules == platform::FileNameRules::kWindows) {
    const std::u8string u = p.u8string();
    return std::string(u.begin(), u.end());
  } else {
    return p.string();
  }
}

// The path as the program names a path below its root: UTF-8 with "/".
inline std::string Utf8Slashed(const std::filesystem::path& p) {
  std::string out = Utf8String(p);
  if constexpr (platform::kFileNameRules == platform::FileNameRules::kWindows) std::ranges::replace(out, '\\', '/');
  return out;
}

}  // namespace ferrow::testing
