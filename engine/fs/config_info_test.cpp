/*
 * Tests of the option record that a Context carries and of the process-wide one behind it: lookup,
 * copy, publication of updates, and the clean-up Reload does. The process-wide record and the
 * hooks outlive a single test, so a test that changes them puts them back before it ends. Reload
 * is run on local records instead, which leaves the shared one alone.
 */
#include "fs/config_info.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "fs/log.h"
#include "testing/log_capture.h"

namespace ferrow::fs {
namespace {

TEST(ConfigContextTest, GetAddAndCopy) {
  ConfigInfoPtr global = GetConfig();
  // A context without a record of its own falls back to the process-wide one, the same record and
  // not an equal copy.
  EXPECT_EQ(GetConfig(Context()), global);
  EXPECT_EQ(global->Checkers, 8);
  EXPECT_EQ(global->DeleteMode, DeleteModeAfter);
  EXPECT_EQ(global->UserAgent, "ferrow/" + VersionString());

  Context base;
  auto [ctx, ci] = AddConfig(base);
  // Writing through ci after AddConfig is visible through ctx, since both lead to one record; base
  // and the process-wide record keep 4 transfers.
  ci->Transfers = 99;
  ci->DisableFeatures = {"move"};
  EXPECT_EQ(GetConfig(ctx)->Transfers, 99);
  EXPECT_EQ(GetConfig(base)->Transfers, 4);
  EXPECT_EQ(GetConfig()->Transfers, 4);
  EXPECT_TRUE(GetConfig()->DisableFeatures.empty());

  // Without a record in the source, the destination comes back unchanged.
  auto [dst, cancel] = context::WithCancel(base);
  Context same = CopyConfig(dst, base);
  EXPECT_EQ(GetConfig(same), GetConfig());
  // With one, it is shared, and the destination keeps its cancellation.
  Context copied = CopyConfig(dst, ctx);
  EXPECT_EQ(GetConfig(copied).get(), ci.get());
  cancel();
  EXPECT_TRUE(copied.Done());
}

TEST(ConfigContextTest, UpdatePublishesANewSnapshot) {
  ConfigInfoPtr before = GetConfig();
  // The reader races with the update on purpose. Whichever record it gets, Checkers is 8 or 16, so
  // the check holds for every interleaving.
  std::jthread reader([] {
    for (int i = 0; i < 1000; ++i) EXPECT_GE(GetConfig()->Checkers, 8);
  });
  Error err = UpdateConfig([](ConfigInfo& ci) {
    ci.Checkers = 16;
    ci.LogLevel = LogLevelDebug;
    return Error{};
  });
  reader.join();
  EXPECT_FALSE(err);
  EXPECT_EQ(before->Checkers, 8);  // a reader's snapshot never changes
  EXPECT_EQ(GetConfig()->Checkers, 16);
  EXPECT_EQ(ConfiguredLogLevel(), LogLevelDebug);
  // Puts the defaults back for tests that run later in the process, such as those expecting 8
  // checkers, and shows that the configured log level follows the published record back down.
  SetConfig(ConfigInfo{});
  EXPECT_EQ(ConfiguredLogLevel(), LogLevelNotice);
}

TEST(InitialLogLevelTest, RawArguments) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string_view> env;
    bool debug;
  };
  // Two or more v's mean debug, but a foreign letter as in "-vvx" spoils the argument. Level names
  // match by exact case in both arguments and environment, and a trailing "--log-level" without a
  // value is ignored.
  const Case cases[] = {
      {{"ferrow", "-vv"}, {}, true},
      {{"ferrow", "copy", "-vvvv"}, {}, true},
      {{"ferrow", "--log-level=DEBUG"}, {}, true},
      {{"ferrow", "--log-level", "DEBUG"}, {}, true},
      {{"ferrow", "--verbose=2"}, {}, true},
      {{"ferrow", "-vvx"}, {}, false},
      {{"ferrow", "-v"}, {}, false},
      {{"ferrow", "--verbose=1"}, {}, false},
      {{"ferrow", "--verbose=2x"}, {}, false},
      {{"ferrow", "--log-level=debug"}, {}, false},
      {{"ferrow", "--log-level", "INFO"}, {}, false},
      {{"ferrow", "--log-level"}, {}, false},
      {{"ferrow"}, "DEBUG", true},
      {{"ferrow"}, "debug", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(InitialLogLevel(c.args, c.env), c.debug ? LogLevelDebug : LogLevelNotice);
  }
}

TEST(ReloadTest, Normalisation) {
  // Declared first so that it sees the messages of all the reloads below. The exact list at the
  // end therefore also proves that raising Transfers and Retries to 1 logs nothing.
  ferrow::testing::LogCapture capture;

  ConfigInfo dump;
  dump.Dump = DumpHeaders;
  EXPECT_FALSE(dump.Reload(Context()));
  EXPECT_EQ(dump.LogLevel, LogLevelDebug);

  ConfigInfo dry;
  dry.DryRun = true;
  EXPECT_FALSE(dry.Reload(Context()));
  EXPECT_EQ(dry.StatsLogLevel, LogLevelNotice);

  ConfigInfo date;
  date.StatsOneLineDate = true;
  EXPECT_FALSE(date.Reload(Context()));
  EXPECT_TRUE(date.StatsOneLine);
  EXPECT_EQ(date.StatsOneLineDateFormat, "2006/01/02 15:04:05 - ");
  // The implication runs both ways: the date flag fills in a format, and a format alone turns on
  // both flags.
  ConfigInfo format;
  format.StatsOneLineDateFormat = "%x";
  EXPECT_FALSE(format.Reload(Context()));
  EXPECT_TRUE(format.StatsOneLine);
  EXPECT_TRUE(format.StatsOneLineDate);

  ConfigInfo counts;
  counts.Transfers = 0;
  counts.Retries = -5;
  counts.DataRateUnit = "nibbles";
  EXPECT_FALSE(counts.Reload(Context()));
  EXPECT_EQ(counts.Transfers, 1);
  EXPECT_EQ(counts.Retries, 1);
  EXPECT_EQ(counts.DataRateUnit, "bytes");

  ConfigInfo suffix;
  suffix.PartialSuffix = std::string(16, 's');
  EXPECT_FALSE(suffix.Reload(Context()));
  // 16 characters just passed; one more on the same record makes 17, the shortest suffix refused.
  suffix.PartialSuffix += "s";
  suffix.Checkers = 0;
  Error err = suffix.Reload(Context());
  EXPECT_EQ(err.Message(), "--partial-suffix: Expecting suffix length not greater than 16 but got 17");
  EXPECT_EQ(suffix.Checkers, 0);  // the steps after the failure did not run

  ConfigInfo both;
  both.CompareDest = {"a:"};
  both.CopyDest = {"b:"};
  EXPECT_EQ(both.Reload(Context()).Message(), "can't use --compare-dest with --copy-dest");

  EXPECT_EQ(capture.Messages(), (std::vector<std::string>{"Automatically setting -vv as --dump is enabled",
                                                       "Unknown unit \"nibbles\" passed to --stats-unit. Defaulting to bytes."}));
}

TEST(ReloadTest, CallsTheLogReloadHookLast) {
  // The hook is global and the lambda holds a reference to a local, so it must be restored before
  // this test returns.
  auto saved = LogReloadHook;
  // Starts at -1 so that the 1 seen later proves both that the hook ran and that Transfers had
  // already been raised from 0.
  int seen_transfers = -1;
  LogReloadHook = [&](const ConfigInfo& ci) {
    seen_transfers = ci.Transfers;
    return errors::Text("log options refused");
  };
  ConfigInfo ci;
  ci.Transfers = 0;
  EXPECT_EQ(ci.Reload(Context()).Message(), "log options refused");
  EXPECT_EQ(seen_transfers, 1);
  LogReloadHook = saved;
}

TEST(ConfigInfoTest, TimeoutOrInfinite) {
  ConfigInfo ci;
  EXPECT_EQ(ci.TimeoutOrInfinite(), 5 * time::Minute);
  ci.Timeout = Duration(0);
  // A zero timeout stands for no limit and comes back as 36500 days, about a century, so callers
  // can use it as an ordinary duration.
  EXPECT_EQ(ci.TimeoutOrInfinite(), 36500 * 24 * time::Hour);
}

// Expects the hooks as they are before anything is installed, which is why the test above has to
// restore LogReloadHook.
TEST(HooksTest, HarmlessDefaults) {
  EXPECT_FALSE(FileGetHook("remote", "type"));
  EXPECT_EQ(FileSetHook("remote", "type", "local").Message(), "no config file set handler");
  EXPECT_FALSE(FileHasSectionHook("remote"));
  Error err = errors::Text("x");
  EXPECT_EQ(ErrorCountHook(Context(), err), err);
  EXPECT_FALSE(LogReloadHook(ConfigInfo{}));
}

}  // namespace
}  // namespace ferrow::fs
