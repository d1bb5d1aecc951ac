// Dating files and folders from a test. std::filesystem::last_write_time
// cannot date a folder on Windows (its C library opens the folder as a
// file and is refused); there the platform's own call does it.
//
//   testing::SetModTime(dir / "album", stdfs::last_write_time(file) - 24h);
#pragma once

#include <chrono>
#include <filesystem>
#include <system_error>

#include "base/platform/files.h"
#include "base/platform/path.h"
#include "base/time/time.h"
#include "testing/utf8_path.h"

namespace ferrow::testing {

inline void SetModTime(const std::filesystem::path& p, std::filesystem::file_time_type t) {
  if constexpr (platform::kFileNameRules != platform::FileNameRules::kWindows) {
    std::filesystem::last_write_time(p, t);
  } else {
    const auto since = std::filesystem::file_time_type::clock::to_sys(t).time_since_epoch();
    const time::Time when = time::Time::UnixNano(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
    if (int e = platform::SetTimes(Utf8String(p), time::Time{}, when, false)) {
      throw std::filesystem::filesystem_error("cannot set file time", p, std::error_code(e, std::generic_category()));
    }
  }
}

}  // namespace ferrow::testing
