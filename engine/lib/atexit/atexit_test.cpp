#include "lib/atexit/atexit.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "base/platform/signals.h"
#include "fs/log.h"

namespace ferrow::lib::atexit {
namespace {

// Every case runs in a child process of its own: exit handling is once per
// process, and registering starts the interrupt watcher.
class AtexitDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

void Say(const char* text) {
  std::fputs(text, stderr);
  std::fflush(stderr);
}

TEST_F(AtexitDeathTest, RunsEachHandlerOnce) {
  EXPECT_EXIT(
      {
        Register([] { Say("[a]"); });
        FnHandle gone = Register([] { Say("[gone]"); });
        Unregister(gone);
        Unregister(nullptr);
        atexit::Run();
        atexit::Run();
        EXPECT_EQ(Register([] { Say("[late]"); }), nullptr);
        atexit::Run();
        Say("[end]");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "^\\[a\\]\\[end\\]$");
}

TEST_F(AtexitDeathTest, OnErrorRunsOnlyForAFailureOrAtExit) {
  EXPECT_EXIT(
      {
        Error failed = ferrow::errors::Text("failed");
        auto finish_failed = OnError(&failed, [] { Say("[failed]"); });
        Error ok;
        auto finish_ok = OnError(&ok, [] { Say("[ok]"); });
        finish_failed();
        finish_ok();
        Error pending;
        auto finish_pending = OnError(&pending, [] { Say("[pending]"); });
        atexit::Run();
        pending = ferrow::errors::Text("too late");
        finish_pending();  // already ran at exit: not again
        Say("[end]");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "^\\[failed\\]\\[pending\\]\\[end\\]$");
}

TEST_F(AtexitDeathTest, InterruptRunsHandlersOnceAndExitsWithOne) {
  EXPECT_EXIT(
      {
        fs::detail::SetConfiguredLogLevel(fs::LogLevelInfo);
        Register([] { Say("[cleanup]\n"); });
        ::kill(::getpid(), SIGINT);
        for (;;) ::pause();
      },
      ::testing::ExitedWithCode(1),
      "INFO: Signal received: interrupt\n\\[cleanup\\]\n.*INFO: Exiting...\n$");
}

TEST_F(AtexitDeathTest, InterruptThroughThePlatformWatcherWhenSignalsAreBlocked) {
  EXPECT_EXIT(
      {
        platform::BlockInterruptSignals();
        fs::detail::SetConfiguredLogLevel(fs::LogLevelInfo);
        Register([] { Say("[cleanup]\n"); });
        ::kill(::getpid(), SIGINT);
        for (;;) ::pause();
      },
      ::testing::ExitedWithCode(1),
      "INFO: Signal received: interrupt\n\\[cleanup\\]\n.*INFO: Exiting...\n$");
}

TEST_F(AtexitDeathTest, WithoutHandlersAnInterruptTakesTheDefaultAction) {
  EXPECT_EXIT(
      {
        ::kill(::getpid(), SIGINT);
        for (;;) ::pause();
      },
      ::testing::KilledBySignal(SIGINT), "");
}

}  // namespace
}  // namespace ferrow::lib::atexit
