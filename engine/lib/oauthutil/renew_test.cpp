/*
 * Checks that a token expiry leads to a refresh only while uploads are counted. The renewal task
 * runs on its own thread, so the test moves a fake clock and then waits for the task's log lines
 * before it looks at the request counts.
 */
#include "lib/oauthutil/renew.h"

#include <gtest/gtest.h>

#include <thread>

#include "fs/config_info.h"
#include "fs/fshttp/transport.h"
#include "testing/log_capture.h"
#include "testing/oauthserver.h"

namespace ferrow::lib::oauthutil {
namespace {

using fs::config::configmap::Simple;

// Waits until the renewal task has logged text.
void WaitLogged(const testing::LogCapture& log, std::string_view text, int times = 1) {
  // Polls in real time, since the fake clock says nothing about the other thread's progress. The
  // count covers the whole capture, so times = 2 waits for a second message after the first.
  for (;;) {
    int n = 0;
    for (const auto& m : log.Messages()) n += m.find(text) != std::string::npos;
    if (n >= times) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

TEST(RenewTest, RefreshesOnlyWhileUploadsRun) {
  testing::FakeOAuth provider;
  time::FakeClock clock;
  Context ctx = context::WithClock(Context(), clock);
  auto saved = fs::FileHasSectionHook;
  fs::FileHasSectionHook = [](std::string_view) { return true; };
  Config cfg;
  cfg.ClientID = "id";
  cfg.TokenURL = provider.TokenURL();
  // Each round has its own log, settings and source, but provider and clock are shared, hence the
  // count taken in before.
  for (int uploads : {0, 2}) {
    testing::LogCapture log;
    Simple m{{"token", MarshalToken(Token{"a", "Bearer", "r", clock.Now().Add(time::Hour)})}};
    auto c = NewClientWithBaseClient(ctx, "od", m, cfg, fshttp::NewClient(ctx));
    ASSERT_TRUE(c);
    auto ts = c->ts;
    const int before = provider.Requests();
    auto renew = NewRenew("od", ts, [ts]() -> Error {
      auto t = ts->Token();
      return t ? Error() : t.error();
    });
    for (int i = 0; i < uploads; ++i) renew->Start();
    // The task makes the timer on its own thread; advancing sooner would move the time before the
    // timer is set.
    clock.WaitForTimers(1);
    clock.Advance(time::Hour);
    if (uploads == 0) {
      WaitLogged(log, "Token expired but no uploads in progress - doing nothing");
      EXPECT_EQ(provider.Requests(), before);
      // Without a refresh there is no new expiry, so the timer is not armed again.
      EXPECT_EQ(clock.Pending(), 0u);
    } else {
      WaitLogged(log, "Token refresh successful");
      EXPECT_TRUE(log.Logged("Token expired - 2 uploads in progress - refreshing"));
      EXPECT_EQ(provider.Requests(), before + 1);
      // The new token armed the timer again: its expiry refreshes once more.
      EXPECT_EQ(clock.Pending(), 1u);
      clock.Advance(time::Hour);
      WaitLogged(log, "Token refresh successful", 2);
      EXPECT_EQ(provider.Requests(), before + 2);
    }
    renew->Shutdown();
    renew->Shutdown();
  }
  Shutdown(nullptr);
  fs::FileHasSectionHook = saved;
}

}  // namespace
}  // namespace ferrow::lib::oauthutil
