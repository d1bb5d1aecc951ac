// Not on Windows: the process sends itself POSIX signals; a Windows console's Ctrl+C would reach every process on it
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "base/platform/signals.h"
#include "fs/log.h"
#include "lib/atexit/atexit.h"
#include "lib/atexit/atexit_testing.h"

namespace ferrow::lib::atexit {
namespace {

using AtexitSignalDeathTest = AtexitDeathTest;

// An interrupt and a request to terminate alike, whether the program keeps
// the signals blocked for the platform's watcher or not.
TEST_F(AtexitSignalDeathTest, ExitSignalRunsHandlersOnceAndExitsWithOne) {
  struct Case {
    int signo;
    const char* name;
    bool blocked;
  };
  for (const Case& c : {Case{SIGINT, "interrupt", false}, Case{SIGTERM, "terminated", false},
                        Case{SIGINT, "interrupt", true}, Case{SIGTERM, "terminated", true}}) {
    SCOPED_TRACE(std::string(c.name) + (c.blocked ? " blocked" : ""));
    EXPECT_EXIT(
        {
          if (c.blocked) platform::BlockInterruptSignals();
          fs::detail::SetConfiguredLogLevel(fs::LogLevelInfo);
          Register([] { Say("[cleanup]\n"); });
          ::kill(::getpid(), c.signo);
          for (;;) ::pause();
        },
        ::testing::ExitedWithCode(1),
        std::string("INFO: Signal received: ") + c.name + "\n\\[cleanup\\]\n.*INFO: Exiting...\n$");
  }
}

TEST_F(AtexitSignalDeathTest, WithoutHandlersAnInterruptTakesTheDefaultAction) {
  EXPECT_EXIT(
      {
        ::kill(::getpid(), SIGINT);
        for (;;) ::pause();
      },
      ::testing::KilledBySignal(SIGINT), "");
}

}  // namespace
}  // namespace ferrow::lib::atexit
