/*
 * Checks how the "log" block turns into rotation settings and what the process does once it is
 * applied. The published record is shared by the whole test process, so a test that calls SetOpt
 * first copies the record and puts it back. InitLogging replaces the process-wide handler and
 * standard error, so it runs only in a child test run or inside a death test, which ends with its
 * own process.
 */
#include "fs/log/options.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/environ/environ.h"
#include "base/platform/memory.h"
#include "fs/config/startup.h"
#include "fs/rc/registry.h"
#include "fs/registry.h"
#include "lib/atexit/atexit.h"
#include "testing/child.h"
#include "testing/on_windows.h"
#include "testing/tempdir.h"

namespace ferrow::fs::log {
namespace {

TEST(LogOptions, RotationSettingsFromOptions) {
  struct Case {
    int64_t size;
    time::Duration age;
    int want_mb;
    int want_days;
  };
  // A size of -1 and an age of zero give 0. One byte and 12 hours are fractions that still count
  // as 1. 1.5 MiB and 36 hours (1.5 days) go up to 2, 2.4 MiB goes down to 2, and 60 hours (2.5
  // days) goes up to 3.
  for (const Case& c : {Case{-1, time::Duration(0), 0, 0}, Case{1, 12 * time::Hour, 1, 1},
                        Case{3 * Mebi / 2, 36 * time::Hour, 2, 2}, Case{int64_t(2.4 * Mebi), 60 * time::Hour, 2, 3}}) {
    Options opt;
    opt.File = "ferrow.log";
    opt.MaxSize = SizeSuffix(c.size);
    opt.MaxAge = Duration(c.age);
    opt.MaxBackups = 7;
    RotateSettings s = RotateSettingsOf(opt);
    EXPECT_EQ(s.max_size_mb, c.want_mb) << c.size;
    EXPECT_EQ(s.max_age_days, c.want_days) << c.age.String();
    EXPECT_EQ(s.max_backups, 7);
    EXPECT_TRUE(s.local_time);
  }
}

TEST(LogOptions, BlockTableMatchesRecord) {
  config::Startup({});
  auto block = OptionBlocks()["log"];
  ASSERT_TRUE(block);
  // One option for each entry of Options::Fields(), so adding or dropping a field there means
  // changing this count.
  EXPECT_EQ(block->Options->size(), 10u);
  EXPECT_FALSE(block->Check());
  EXPECT_EQ(block->Options->Get("log_format")->Default.String(), "date,time");
  EXPECT_EQ(block->Options->Get("windows_event_log_level")->Default.String(), "OFF");
}

TEST(LogOptions, EventLogLevelMustNotBeMoreVerboseThanLogLevel) {
  config::Startup({});
  // A copy of the record itself, as the changed version below is built from it and it is published
  // again at the end.
  const Options saved = *Opt();
  Options info = saved;
  info.WindowsEventLogLevel = LogLevelInfo;
  SetOpt(info);
  ConfigInfo ci;
  Error err = LogReload(ci);
  // Put back before the assertion: a failing ASSERT_TRUE leaves the test at once, and later tests
  // would run with the INFO event level.
  SetOpt(saved);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "--windows-event-log-level \"INFO\" must be >= --log-level \"NOTICE\"");
  // With the log level at DEBUG, the event level INFO is the less verbose of the two and the same
  // record passes.
  ci.LogLevel = LogLevelDebug;
  SetOpt(info);
  EXPECT_FALSE(LogReload(ci));
  SetOpt(saved);
  EXPECT_FALSE(LogReload(ConfigInfo{}));
}

// options/set on the block while options/get and the log's own outputs
// read it: readers see whole versions, never one being written.
TEST(LogOptions, SetWhileReadSeesWholeVersions) {
  config::Startup({});
  const Options saved = *Opt();
  auto call = [](std::string_view path) { return rc::Calls().Get(path)->Fn; };
  auto set = call("options/set");
  auto get = call("options/get");
  std::atomic<bool> done{false};
  {
    // Both threads are joined when this block ends. The lambdas take no stop token, so the reader
    // goes on until the writer sets done.
    std::jthread writer([&] {
      for (int i = 0; i < 300; ++i) {
        // The same text goes into File and SyslogFacility, so a mix of two versions shows up as
        // two different strings. Its changing length, well past what a std::string usually keeps
        // inline, makes a read of a half-replaced string more likely to fail.
        const std::string file = "/nowhere/log-" + std::string(40 + i % 7, 'x') + std::to_string(i);
        auto out = set(Context(), rc::Params{{"log", rc::Params{{"File", file}, {"SyslogFacility", file}}}});
        ASSERT_TRUE(out) << out.error().Message();
      }
      done = true;
    });
    std::jthread reader([&] {
      while (!done) {
        auto out = get(Context(), rc::Params{{"blocks", "log"}});
        ASSERT_TRUE(out);
        const rc::Params log = *out->Get("log")->AsParams();
        // File is empty until the first set lands, and there is nothing to compare before that.
        if (!log.GetString("File")->empty()) {
          EXPECT_EQ(*log.GetString("File"), *log.GetString("SyslogFacility"));
        }
        // Both fields are read through one held pointer. Two calls of Opt() could fall on either
        // side of a set and differ rightly.
        std::shared_ptr<const Options> now = Opt();
        if (!now->File.empty()) {
          EXPECT_EQ(now->File, now->SyslogFacility);
        }
      }
    });
  }
  EXPECT_TRUE(Opt()->File.ends_with("299"));
  SetOpt(saved);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Run by LogOptions.PlainLogFileAppendsAndTakesOverStderr in a process of
// its own, the log file named by the environment as a user would name it:
// InitLogging changes the process-wide handler and standard error. Does
// nothing in a normal run.
TEST(LogOptionsChild, LogsToThePlainLogFile) {
  if (!environ::Lookup("FERROW_TEST_LOG_CHILD")) GTEST_SKIP() << "runs only as a child";
  config::Startup({});
  InitLogging();
  // FERROW_USE_JSON_LOG ends up as a bit of the published format, so code that reads the format
  // needs no second option.
  ASSERT_NE(Opt()->Format.Uint64() & logFormatJSON.Uint64(), 0u);
  ASSERT_NE(Opt()->Format.String().find("json"), std::string::npos);
  Logf(nullptr, "hello log file");
  // Written past the logger, to show that standard error itself now leads to the log file.
  std::fputs("raw stderr\n", stderr);
  std::fflush(stderr);
}

TEST(LogOptions, PlainLogFileAppendsAndTakesOverStderr) {
  testing::TempDir dir;
  const std::string path = dir / "ferrow.log";
  { std::ofstream(path, std::ios::binary) << "before\n"; }
  auto out = testing::RunTestsInChild("LogOptionsChild.*", {"FERROW_TEST_LOG_CHILD=1", "FERROW_LOG_FILE=" + path,
                                                             "FERROW_LOG_FILE_MAX_SIZE=0", "FERROW_USE_JSON_LOG=true"});
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_TRUE(out->status.Success()) << out->stdout_data << out->stderr_data;
  const std::string text = ReadFile(path);
  // The line from before the run must still come first, which fails if the file is truncated on
  // opening.
  EXPECT_TRUE(text.starts_with("before\n")) << text;
  EXPECT_NE(text.find("hello log file"), std::string::npos) << text;
  // The key of a JSON line, so the message was written in that form and not as plain text.
  EXPECT_NE(text.find("\"msg\""), std::string::npos) << text;
  EXPECT_NE(text.find("raw stderr\n"), std::string::npos) << text;
}

TEST(LogOptionsDeathTest, SyslogStopsTheProgram) {
  EXPECT_EXIT(
      {
        environ::ScopedSet syslog("FERROW_SYSLOG", "true");
        config::Startup({});
        InitLogging();
      },
      ::testing::ExitedWithCode(1), "--syslog not supported on windows platform");
}

TEST(LogOptionsDeathTest, EventLogTakesJSONLinesFromItsLevel) {
  FERROW_SKIP_ON_WINDOWS("the events go to the system's event log there (WindowsFiles.EventLogSourceOpenedAndWritten)");
  // The process id keeps runs at the same time out of each other's folder.
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("ferrow-events-" + std::to_string(platform::ProcessID()));
  std::filesystem::remove_all(dir);
  EXPECT_EXIT(
      {
        environ::ScopedSet cache("XDG_CACHE_HOME", dir.string());
        environ::ScopedSet level("FERROW_WINDOWS_EVENT_LOG_LEVEL", "NOTICE");
        config::Startup({});
        InitLogging();
        Infof(nullptr, "below the event level");
        Logf(nullptr, "a notice");
        Errorf(nullptr, "an error");
        lib::atexit::Run();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  std::string text = ReadFile((dir / "ferrow-events.log").string());
  std::filesystem::remove_all(dir);
  // The info line is below NOTICE and must be absent. The notice is filed as "information 0" and
  // the error as "error 1359", each followed by its JSON line.
  EXPECT_EQ(text.find("below the event level"), std::string::npos) << text;
  EXPECT_NE(text.find(" information 0 ferrow: {"), std::string::npos) << text;
  EXPECT_NE(text.find("a notice"), std::string::npos) << text;
  EXPECT_NE(text.find(" error 1359 ferrow: {"), std::string::npos) << text;
}

}  // namespace
}  // namespace ferrow::fs::log
