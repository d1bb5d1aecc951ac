/*
 * Checks how exceptions become the text the app shows, and how they travel out of work started
 * with runCpu. The first test fixes the shown form of each exception type listed. The others let a
 * worker throw or return and look at the future, either by waiting on it or through a typed
 * onFailed handler.
 */
#include "src/core/failure.h"

#include <gtest/gtest.h>

#include "src/core/async.h"
#include "testing/helpers.h"

namespace pellumar {
namespace {

TEST(DisplayText, EachKindOfFailureHasItsForm) {
  struct Case {
    std::exception_ptr failure;
    std::string shown;
  } cases[] = {
      {std::make_exception_ptr(StateError("No profile is loaded.")), "Bad state: No profile is loaded."},
      {std::make_exception_ptr(FormatException("Not a Pellumar key file.")),
       "FormatException: Not a Pellumar key file."},
      {std::make_exception_ptr(WrongPasswordException("Wrong password.")), "Wrong password."},
      {std::make_exception_ptr(std::runtime_error("Could not write \"x\": No space left on device")),
       "Could not write \"x\": No space left on device"},
  };
  for (const Case& c : cases) EXPECT_EQ(displayText(c.failure), c.shown);
}

// A failure on a worker reaches the caller's future with its own type.
TEST(RunCpu, FailureKeepsItsType) {
  // The return type is spelled out because a lambda that only throws would deduce void, not int.
  QFuture<int> f = runCpu([]() -> int { throw WrongPasswordException("Wrong password."); });
  EXPECT_THROW(testing::await(f), WrongPasswordException);
  EXPECT_EQ(testing::failureOf(runCpu([] { throw FormatException("bad"); })), "FormatException: bad");
  EXPECT_EQ(testing::await(runCpu([] { return 7; })), 7);
}

// A continuation on the event loop can name the failure it catches.
TEST(RunCpu, OnFailedCatchesByType) {
  // The context object makes the handler run in its own thread, through that thread's event loop.
  QObject context;
  QFuture<std::string> f = runCpu([]() -> std::string { throw StateError("x"); })
                               .onFailed(&context, [](const StateError& e) { return std::string("caught ") + e.what(); });
  EXPECT_EQ(testing::await(f), "caught x");
}

}  // namespace
}  // namespace pellumar
