/*
 * Drives coroutines through finished values, failures after a wait and a failure before any wait.
 * Each outcome is read from the returned future, as a caller would see it.
 */
#include "src/core/coroutine.h"

#include <gtest/gtest.h>

#include <QtCore/QThread>

#include "src/core/async.h"
#include "src/core/failure.h"
#include "testing/helpers.h"

namespace pellumar {
namespace {

using testing::await;

QFuture<int> twiceOnWorker(int n, Qt::HANDLE* resumedOn) {
  int a = co_await runCpu([n] { return n; });
  *resumedOn = QThread::currentThreadId();
  co_await runCpu([] {});
  co_return a * 2;
}

QFuture<void> failsAfterAWait() {
  co_await runCpu([] {});
  co_await runCpu([]() -> int { throw WrongPasswordException("Wrong password."); });
}

// The failure crosses two coroutines: it leaves the inner one into that one's future, and the wait
// here throws it again with its type.
QFuture<std::string> catches() {
  try {
    co_await failsAfterAWait();
  } catch (const WrongPasswordException& e) {
    co_return std::string("caught ") + e.what();
  }
  co_return std::string("not caught");
}

QFuture<int> failsAtOnce() {
  throw StateError("no");
  // Never reached, but a `co_return` makes this function a coroutine; without it the throw would
  // reach the caller instead of the future.
  co_return 1;
}

TEST(CoroutineTest, ValuesFailuresAndTheThread) {
  Qt::HANDLE resumedOn = nullptr;
  EXPECT_EQ(await(twiceOnWorker(21, &resumedOn)), 42);
  EXPECT_EQ(resumedOn, QThread::currentThreadId());
  EXPECT_EQ(testing::failureOf(failsAfterAWait()), "Wrong password.");
  EXPECT_EQ(await(catches()), "caught Wrong password.");
  QFuture<int> f = failsAtOnce();
  EXPECT_TRUE(f.isFinished());
  EXPECT_EQ(testing::failureOf(f), "Bad state: no");
}

}  // namespace
}  // namespace pellumar
