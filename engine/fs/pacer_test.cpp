/*
 * Runs one failing call through a pacer on a fake clock, then checks the number of tries, the
 * marking of the returned error and the captured log lines.
 */
#include "fs/pacer.h"

#include <gtest/gtest.h>

#include <thread>

#include "fs/config_info.h"
#include "fs/fserrors/fserrors.h"
#include "testing/log_capture.h"

namespace ferrow::fs {
namespace {

TEST(NewPacer, TakesTriesFromTheOptionsAndLogsRetries) {
  auto [ctx, ci] = AddConfig(Context());
  // The attempt below asks for a retry, yet the limit of one ends the call, hence "1/1" in the
  // log.
  ci->LowLevelRetries = 0;  // still one try
  ferrow::testing::LogCapture capture;

  time::FakeClock clock;
  auto calc = lib::pacer::NewDefault(lib::pacer::MinSleep{time::Millisecond}, lib::pacer::MaxSleep{time::Second});
  auto p = NewPacer(ctx, calc, clock);
  int calls = 0;
  Error err = p->Call(ctx, [&] {
    ++calls;
    return lib::pacer::Attempt{true, errors::Text("boom")};
  });
  // The call token comes back through the clock's timers; let them run.
  while (clock.AdvanceToNext()) {
  }
  const std::vector<std::string> lines = capture.Messages();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(fserrors::IsRetryError(err));
  EXPECT_EQ(err.Message(), "boom");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "low level retry 1/1 (error boom)"), lines.end());
  // One retry doubles the 1ms minimum sleep to 2ms.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Rate limited, increasing sleep to 2ms"), lines.end());
}

}  // namespace
}  // namespace ferrow::fs
