#include "lib/atexit/atexit.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "lib/atexit/atexit_testing.h"

namespace ferrow::lib::atexit {
namespace {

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

// A handler takes a lock of its owner's, and the owner registers while it
// holds that lock (as a server does when it starts): the handlers run
// without the registry's lock, so the two orders never meet (the thread
// sanitizer reports the inversion, and with a registration racing the exit
// it would be a deadlock).
TEST_F(AtexitDeathTest, HandlersRunOutsideTheRegistryLock) {
  EXPECT_EXIT(
      {
        std::mutex owner;
        {
          std::lock_guard lock(owner);
          Register([&owner] {
            std::lock_guard held(owner);
            Say("[stopped]");
          });
        }
        std::thread other([] { atexit::Run(); });
        atexit::Run();
        other.join();
        Say("[end]");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "^\\[stopped\\]\\[end\\]$");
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

}  // namespace
}  // namespace ferrow::lib::atexit
