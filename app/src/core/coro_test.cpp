/*
 * Checks `co_await` on a QFuture with small coroutines whose awaited work runs on pool threads
 * through `runCpu`. The test drives each one to its end and compares the value, the resuming
 * thread and the failure it ends with.
 */
#include "src/core/coro.h"

#include <gtest/gtest.h>

#include <thread>

#include "src/core/async.h"
#include "src/core/failure.h"
#include "testing/helpers.h"

namespace pellumar {
namespace {

QFuture<int> addOnWorkers(int a, int b, std::thread::id* resumedOn) {
  const int x = co_await runCpu([a] { return a; });
  const int y = co_await runCpu([b] { return b; });
  *resumedOn = std::this_thread::get_id();
  co_return x + y;
}

QFuture<std::string> catchesWithItsType() {
  try {
    co_await runCpu([]() -> int { throw StateError("late"); });
  } catch (const StateError& e) {
    co_return std::string("caught ") + e.what();
  }
  co_return std::string("not caught");
}

// The second wait shows that taking a result still throws a stored failure with its type. The size
// is returned from the handler, so 1000 proves both the move and the throw, while 0 means nothing
// was thrown.
QFuture<size_t> takesTheResult() {
  std::vector<int> v = co_await taking(runCpu([] { return std::vector<int>(1000, 7); }));
  try {
    co_await taking(runCpu([]() -> std::vector<int> { throw StateError("taken late"); }));
  } catch (const StateError&) {
    co_return v.size();
  }
  co_return 0;
}

QFuture<void> failsOut() {
  co_await runCpu([] {});
  throw FormatException("bad");
}

TEST(CoroutineTest, ResumesOnTheCallingThreadAndKeepsFailureTypes) {
  std::thread::id resumedOn;
  EXPECT_EQ(testing::await(addOnWorkers(2, 3, &resumedOn)), 5);
  EXPECT_EQ(resumedOn, std::this_thread::get_id());
  EXPECT_EQ(testing::await(catchesWithItsType()), "caught late");
  EXPECT_EQ(testing::failureOf(failsOut()), "FormatException: bad");
  EXPECT_EQ(testing::await(takesTheResult()), 1000u);
}

}  // namespace
}  // namespace pellumar
