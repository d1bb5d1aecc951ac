// Whether the tests run on Windows, for the few that exercise what only a
// POSIX system has (its modes, signals, shell children, symbolic links):
//
//   FERROW_SKIP_ON_WINDOWS("the mapper is a shell script");
#pragma once

#include <gtest/gtest.h>

#include "base/platform/dynlib.h"
#include "base/platform/path.h"

namespace ferrow::testing {

inline constexpr bool kOnWindows = platform::kFileNameRules == platform::FileNameRules::kWindows;

// Whether the tests run under Wine, which keeps on a Linux file system no
// access time set through it, nor a creation time of its own.
inline bool UnderWine() {
  if (!kOnWindows) return false;
  auto ntdll = platform::OpenLibrary("ntdll.dll");
  return ntdll && platform::LibrarySymbol(*ntdll, "wine_get_version").has_value();
}

}  // namespace ferrow::testing

// Skips the rest of the test (or of the fixture's SetUp) on Windows, saying why.
#define FERROW_SKIP_ON_WINDOWS(why)  \
  if (!::ferrow::testing::kOnWindows) \
    ;                                 \
  else                                \
    GTEST_SKIP() << "not on Windows: " << (why)
