// The test binary run again as a child process of a test, running only the
// tests a filter names, for what must happen in a process of its own: the
// real standard streams, a standard error handed to a file, an exit.
//
//   auto out = testing::RunTestsInChild("TerminalChildTest.*", {"FERROW_TEST_TERMINAL_MODE=AUTO"});
//   ASSERT_TRUE(out) << out.error().Message();
//   EXPECT_TRUE(out->status.Success()) << out->stdout_data;
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/environ/environ.h"
#include "base/errors/errors.h"
#include "base/platform/dirs.h"
#include "base/process/process.h"

namespace ferrow::testing {

// RunTestsInChild runs this test binary with --gtest_filter=filter; the
// child's environment is this process's with the "KEY=value" entries of
// env set in it while the child runs.
inline Result<process::Output> RunTestsInChild(std::string_view filter, const std::vector<std::string>& env = {}) {
  auto self = platform::ExecutablePath();
  if (!self) return Unexpected(self.error());
  std::vector<std::unique_ptr<environ::ScopedSet>> set;
  for (std::string_view e : env) {
    const std::size_t eq = e.find('=', 1);
    set.push_back(std::make_unique<environ::ScopedSet>(e.substr(0, eq), e.substr(eq + 1)));
  }
  return process::Run(context::Background(), process::Command{.argv = {*self, "--gtest_filter=" + std::string(filter)}});
}

}  // namespace ferrow::testing
