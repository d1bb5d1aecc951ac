/*
 * Checks the three results of Err: no error, one wrapped error that keeps its class, and a counted
 * summary filled from four threads.
 */
#include "lib/errcount/errcount.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "fs/fserrors/fserrors.h"

namespace ferrow::lib::errcount {
namespace {

TEST(ErrCountTest, CombinesWhatWasAdded) {
  ErrCount none;
  none.Add(Error{});
  EXPECT_FALSE(none.Err("failed"));

  auto one = New();
  one.Add(fs::fserrors::FatalError(ferrow::errors::Text("boom")));
  Error err = one.Err("failed to copy");
  EXPECT_EQ(err.Message(), "failed to copy: boom");
  EXPECT_TRUE(fs::fserrors::IsFatalError(err));

  ErrCount many;
  std::vector<std::jthread> workers;
  for (int i = 0; i < 4; ++i) {
    workers.emplace_back([&many] {
      for (int j = 0; j < 25; ++j) many.Add(ferrow::errors::Text("last"));
    });
  }
  // Destroying the jthreads joins them, so all 4 * 25 = 100 Adds are done before Err reads the
  // count.
  workers.clear();
  EXPECT_EQ(many.Err("failed").Message(), "failed: 100 errors: last error: last");
}

}  // namespace
}  // namespace ferrow::lib::errcount
