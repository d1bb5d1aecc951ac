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
#include "testing/on_windows.h"

namespace ferrow::fs::log {
namespace {

TEST(LogOptions, RotationSettingsFromOptions) {
  struct Case {
    int64_t size;
    time::Duration age;
    int want_mb;
    int want_days;
  };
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
  EXPECT_EQ(block->Options->size(), 10u);
  EXPECT_FALSE(block->Check());
  EXPECT_EQ(block->Options->Get("log_format")->Default.String(), "date,time");
  EXPECT_EQ(block->Options->Get("windows_event_log_level")->Default.String(), "OFF");
}

TEST(LogOptions, EventLogLevelMustNotBeMoreVerboseThanLogLevel) {
  config::Startup({});
  const Options saved = *Opt();
  Options info = saved;
  info.WindowsEventLogLevel = LogLevelInfo;
  SetOpt(info);
  ConfigInfo ci;
  Error err = LogReload(ci);
  SetOpt(saved);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "--windows-event-log-level \"INFO\" must be >= --log-level \"NOTICE\"");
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
    std::jthread writer([&] {
      for (int i = 0; i < 300; ++i) {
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
        if (!log.GetString("File")->empty()) {
          EXPECT_EQ(*log.GetString("File"), *log.GetString("SyslogFacility"));
        }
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

// The path of a file a death test's child writes: on Windows the child is
// a new run of this program, with a process number of its own, and finds
// its parent's path in the environment.
std::string PathSharedWithTheChild(const std::string& var, const std::string& prefix) {
  if (auto p = environ::Lookup(var)) return *p;
  return (std::filesystem::temp_directory_path() / (prefix + std::to_string(platform::ProcessID()))).string();
}

// InitLogging changes the process-wide handler and standard error, so these
// run in a child.
TEST(LogOptionsDeathTest, PlainLogFileAppendsAndTakesOverStderr) {
  const std::string path = PathSharedWithTheChild("FERROW_TEST_LOG_FILE", "ferrow-log-");
  environ::ScopedSet shared("FERROW_TEST_LOG_FILE", path);
  { std::ofstream(path, std::ios::binary) << "before\n"; }
  EXPECT_EXIT(
      {
        environ::ScopedSet file("FERROW_LOG_FILE", path);
        environ::ScopedSet size("FERROW_LOG_FILE_MAX_SIZE", "0");
        environ::ScopedSet json("FERROW_USE_JSON_LOG", "true");
        config::Startup({});
        InitLogging();
        bool json_set = (Opt()->Format.Uint64() & logFormatJSON.Uint64()) != 0 &&
                        Opt()->Format.String().find("json") != std::string::npos;
        Logf(nullptr, "hello log file");
        std::fputs("raw stderr\n", stderr);
        std::fflush(stderr);
        std::exit(json_set ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "");
  std::string text = ReadFile(path);
  std::filesystem::remove(path);
  EXPECT_TRUE(text.starts_with("before\n")) << text;
  EXPECT_NE(text.find("hello log file"), std::string::npos) << text;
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
  EXPECT_EQ(text.find("below the event level"), std::string::npos) << text;
  EXPECT_NE(text.find(" information 0 ferrow: {"), std::string::npos) << text;
  EXPECT_NE(text.find("a notice"), std::string::npos) << text;
  EXPECT_NE(text.find(" error 1359 ferrow: {"), std::string::npos) << text;
}

}  // namespace
}  // namespace ferrow::fs::log
