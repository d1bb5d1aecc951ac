// Whether the tests run on Windows, for the few that exercise what only a
// POSIX system has (its modes, signals, shell children, symbolic links):
//
//   FERROW_SKIP_ON_WINDOWS("the mapper is a shell script");
#pragma once

#include <gtest/gtest.h>

#include "base/platform/path.h"

namespace ferrow::testing {

inline constexpr bool kOnWindows = platform::kFileNameRules == platform::FileNameRules::kWindows;

}  // namespace ferrow::testing

// Skips the rest of the test (or of the fixture's SetUp) on Windows, saying why.
#define FERROW_SKIP_ON_WINDOWS(why)  \
  if (!::ferrow::testing::kOnWindows) \
    ;                                 \
  else                                \
    GTEST_SKIP() << "not on Windows: " << (why)
