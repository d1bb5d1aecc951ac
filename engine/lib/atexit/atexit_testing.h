// What the exit-handling tests share: a child process for every case (exit
// handling is once per process, and registering starts the interrupt
// watcher), and words written at once to the standard error that the
// parent matches.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>

namespace ferrow::lib::atexit {

class AtexitDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

inline void Say(const char* text) {
  std::fputs(text, stderr);
  std::fflush(stderr);
}

}  // namespace ferrow::lib::atexit
