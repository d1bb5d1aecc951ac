#include "fs/pacer.h"

#include <gtest/gtest.h>

#include <thread>

#include "fs/config_info.h"
#include "fs/fserrors/fserrors.h"
#include "fs/log.h"

namespace ferrow::fs {
namespace {

class Capture final : public LogHandler {
 public:
  bool Enabled(int) const override { return true; }
  void Handle(const LogRecord& r) override {
    std::lock_guard lock(mu);
    lines.push_back(r.message);
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

TEST(NewPacer, TakesTriesFromTheOptionsAndLogsRetries) {
  auto [ctx, ci] = AddConfig(Context());
  ci->LowLevelRetries = 0;  // still one try
  auto capture = std::make_shared<Capture>();
  auto previous = SetLogHandler(capture);
  LogLevel old = ConfiguredLogLevel();
  detail::SetConfiguredLogLevel(LogLevelDebug);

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
  detail::SetConfiguredLogLevel(old);
  SetLogHandler(previous);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(fserrors::IsRetryError(err));
  EXPECT_EQ(err.Message(), "boom");
  std::lock_guard lock(capture->mu);
  ASSERT_FALSE(capture->lines.empty());
  EXPECT_NE(std::find(capture->lines.begin(), capture->lines.end(), "low level retry 1/1 (error boom)"),
            capture->lines.end());
  EXPECT_NE(std::find(capture->lines.begin(), capture->lines.end(), "Rate limited, increasing sleep to 2ms"),
            capture->lines.end());
}

}  // namespace
}  // namespace ferrow::fs
