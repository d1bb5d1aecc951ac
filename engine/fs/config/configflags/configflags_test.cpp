/*
 * Tests the configuration flags the way the command line uses them: Apply defines the flags in a
 * new set, parses the arguments and applies the result to a new record, which the tests then
 * inspect. Since flag values, paths and option rows are process-wide, the fixture saves and
 * restores what a run changes. ParseDSCP and ParseHeaders are called directly and need no fixture.
 * Faults end the process, so they are checked in death tests, where a child does its own start-up
 * and its changes are lost when it exits.
 */
#include "fs/config/configflags/configflags.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/environ/environ.h"
#include "fs/config/config.h"
#include "fs/config/config_testing.h"
#include "fs/config/flags/flags.h"
#include "fs/config/startup.h"
#include "fs/registry.h"

namespace ferrow::fs::config::configflags {
namespace {

using Args = std::vector<std::string>;
using platform::IP;

// Parses args with a fresh flag set and applies them to a new record.
ConfigInfo Apply(const Args& args) {
  // With a new set, no flag carries a changed mark from an earlier call. AddFlags also puts the
  // shared values back to their defaults, so a second Apply in the same test does not see the
  // arguments of the first.
  flagset::FlagSet set("test");
  AddFlags(set);
  // A parse error marks the test as failed but does not stop it, so later failures in the same
  // test may only be its result.
  if (Error err = set.Parse(args)) ADD_FAILURE() << err.Message();
  ConfigInfo ci;
  SetFlags(ci);
  return ci;
}

// The main block's option rows, the paths and the temporary folder are
// process-wide: each test gets them back as they were.
class ConfigFlagsTest : public ::testing::Test {
 protected:
  // Start-up has to come before SetUp, which reads the rows of the "main" block. It runs once for
  // the suite and not at program start, which leaves the death tests free to run it in their
  // children.
  static void SetUpTestSuite() { Startup({}); }

  void SetUp() override {
    // Values are saved in row order and TearDown puts them back by position, so a test must not
    // add, remove or reorder rows.
    for (const Option& opt : Rows()) values_.push_back(opt.Value);
    config_path_ = GetConfigPath();
    cache_dir_ = GetCacheDir();
  }
  void TearDown() override {
    std::size_t i = 0;
    for (Option& opt : Rows()) opt.Value = values_[i++];
    // The setters return an Error, so false means that the path was restored.
    EXPECT_FALSE(SetConfigPath(config_path_));
    EXPECT_FALSE(SetCacheDir(cache_dir_));
    (void)LogReloadHook(ConfigInfo{});  // the handler's level as before
  }
  // The lookup throws when the "main" block is not registered, so this works only after Startup.
  static Options& Rows() { return *OptionBlocks().at("main")->Options; }

  testing::TempDir scratch_;
  // SetFlags sets the temporary folder through these.
  environ::ScopedSet tmp_{"TMP", environ::Lookup("TMP")};
  // Like its neighbours, this sets the variable to the value it already has. The aim is the
  // restore when the fixture object is destroyed, after the test has changed the temporary folder.
  environ::ScopedSet temp_{"TEMP", environ::Lookup("TEMP")};
  environ::ScopedSet tmpdir_{"TMPDIR", environ::Lookup("TMPDIR")};

 private:
  std::vector<AnyValue> values_;
  std::string config_path_;
  std::string cache_dir_;
};

// The -v counts 0 to 3 cover each branch: 0 leaves the record's own level, Notice, 1 gives Info,
// and both 2 and 3 give Debug.
TEST_F(ConfigFlagsTest, VerbosityAndQuiet) {
  struct Case {
    Args args;
    LogLevel want;
  } cases[] = {
      {{}, LogLevelNotice},
      {{"-v"}, LogLevelInfo},
      {{"-vv"}, LogLevelDebug},
      {{"-v", "-v", "-v"}, LogLevelDebug},
      {{"-q"}, LogLevelError},
      {{"--log-level", "ERROR"}, LogLevelNotice},  // the option reaches the record when the blocks load
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Apply(c.args).LogLevel, c.want) << ::testing::PrintToString(c.args);
  }
}

TEST_F(ConfigFlagsTest, ObsoleteDumpSwitchesSetBitsAndReload) {
  // The capture must exist before Apply, because SetFlags logs the notices while it runs.
  testing::ScopedLogCapture log;
  ConfigInfo ci = Apply({"--dump-headers", "--dump-bodies"});
  EXPECT_EQ(ci.Dump, DumpHeaders | DumpBodies);
  EXPECT_EQ(ci.LogLevel, LogLevelDebug) << "the reload raises the level for --dump";
  EXPECT_TRUE(log->Has("NOTICE: --dump-headers is obsolete - please use --dump headers instead"));
  EXPECT_TRUE(log->Has("NOTICE: --dump-bodies is obsolete - please use --dump bodies instead"));
}

TEST_F(ConfigFlagsTest, DeleteModes) {
  struct Case {
    Args args;
    DeleteMode want;
  } cases[] = {
      {{}, DeleteModeAfter},
      {{"--delete-before"}, DeleteModeBefore},
      {{"--delete-during"}, DeleteModeDuring},
      {{"--delete-after"}, DeleteModeAfter},
  };
  // Combined switches are left to the death tests, since they end the process.
  for (const Case& c : cases) EXPECT_EQ(Apply(c.args).DeleteMode, c.want) << ::testing::PrintToString(c.args);
}

TEST(ConfigFlags, ParseDSCP) {
  // The cases sit at the edges: 63 is the last number taken and 64 the first refused, a leading
  // zero is fine, and signs and spaces are not. "99999999999" does not fit the integer it is read
  // into and is refused instead of wrapping round.
  struct Case {
    std::string_view text;
    std::optional<uint8_t> want;
  } cases[] = {
      {"46", 46},  {"ef", 46},           {"EF", 46},           {"af21", 18},         {"Le", 1},
      {"CS6", 48}, {"df", 0},            {"0", 0},             {"063", 63},          {"63", 63},
      {"64", {}},  {"CS7", {}},          {"-1", {}},           {"+5", {}},           {"", {}},
      {" 46", {}}, {"46 ", {}},          {"AF14", {}},         {"99999999999", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parseDSCP(c.text), c.want) << c.text;
}

TEST_F(ConfigFlagsTest, DSCPBecomesTrafficClass) {
  // 46 shifted left by two bits is 184. The number and the name in either letter case must give
  // the same result.
  for (const char* dscp : {"46", "ef", "EF"}) EXPECT_EQ(Apply({"--dscp", dscp}).TrafficClass, 184) << dscp;
  EXPECT_EQ(Apply({}).TrafficClass, 0);
}

TEST(ConfigFlags, ParseHeaders) {
  // These inputs show the split at the first colon, the trimming of spaces and tabs on both sides,
  // and that an empty value or an empty key is kept.
  auto headers = ParseHeaders({"X-Time: 12:30:00", "  Key  :\t spaced value  ", "Empty:", ":no key"});
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& h : headers) got.emplace_back(h->Key, h->Value);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"X-Time", "12:30:00"}, {"Key", "spaced value"}, {"Empty", ""}, {"", "no key"}}));
}

TEST_F(ConfigFlagsTest, HeaderFlagsFillTheirOwnLists) {
  // The flags are interleaved on purpose: each must fill only its own list, and the two --header
  // values must keep their order.
  ConfigInfo ci = Apply({"--header-upload", "U: 1", "--header", "A: 1", "--header-download", "D: 1", "--header",
                         "A: 2"});
  // The lists hold shared pointers, which would compare by address, so they are turned into
  // "key=value" texts first.
  auto keys_values = [](const std::vector<std::shared_ptr<HTTPOption>>& list) {
    std::vector<std::string> out;
    for (const auto& h : list) out.push_back(h->Key + "=" + h->Value);
    return out;
  };
  EXPECT_EQ(keys_values(ci.UploadHeaders), Args{"U=1"});
  EXPECT_EQ(keys_values(ci.DownloadHeaders), Args{"D=1"});
  EXPECT_EQ(keys_values(ci.Headers), (Args{"A=1", "A=2"}));
}

TEST_F(ConfigFlagsTest, MetadataSet) {
  testing::ScopedLogCapture log;
  ConfigInfo ci = Apply({"--metadata-set", "Content-Type=text/plain", "--metadata-set", "X-Formula=a=b",
                         "--metadata-set", "content-type=text/html", "--metadata-set", "\u00c4rger="});
  // Four items give three entries: the two spellings of "content-type" become one key with the
  // later value. The second "=" of "X-Formula=a=b" stays in the value, and lower-casing also works
  // outside ASCII.
  EXPECT_EQ(ci.MetadataSet, (Metadata{{"content-type", "text/html"}, {"x-formula", "a=b"}, {"\u00e4rger", ""}}));
  EXPECT_TRUE(log->Has("DEBUG: MetadataUpload map[content-type:text/html x-formula:a=b \u00e4rger:]"));
  // A later run without the flag starts with an empty list, as AddFlags has reset the shared
  // values.
  EXPECT_TRUE(Apply({}).MetadataSet.empty());
}

TEST_F(ConfigFlagsTest, BindAddress) {
  // A literal address passes through the default resolver and gives 4 bytes for IPv4 and 16 for
  // IPv6.
  EXPECT_EQ(Apply({"--bind", "192.0.2.7"}).BindAddr, (IP{192, 0, 2, 7}));
  EXPECT_EQ(Apply({"--bind", "::1"}).BindAddr, (IP{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
  // The fake resolver knows one name, so the test depends on no name server.
  Resolver previous = SetResolver([](std::string_view host) -> Result<std::vector<IP>> {
    if (host == "one.example") return std::vector<IP>{{10, 0, 0, 1}};
    return Unexpected(errors::New("lookup %s: no such host", host));
  });
  ConfigInfo ci = Apply({"--bind", "one.example"});
  // Put back right after use, because the resolver is process-wide and TearDown does not restore
  // it.
  SetResolver(previous);
  EXPECT_EQ(ci.BindAddr, (IP{10, 0, 0, 1}));
  EXPECT_TRUE(Apply({}).BindAddr.empty());
}

TEST_F(ConfigFlagsTest, DisableListIsSplitNotTrimmed) {
  EXPECT_EQ(Apply({"--disable", "Copy, move,,ListR"}).DisableFeatures, (Args{"Copy", " move", "", "ListR"}));
  EXPECT_TRUE(Apply({}).DisableFeatures.empty());
}

TEST_F(ConfigFlagsTest, PathsAndMultiThreadSet) {
  // A relative cache directory is expected to come back as an absolute path below the current
  // directory.
  const std::string cache = (std::filesystem::current_path() / "rel" / "cache").string();
  ConfigInfo ci = Apply({"--config", scratch_ / "my.conf", "--cache-dir", "rel/cache", "--temp-dir", scratch_.path()});
  EXPECT_EQ(GetConfigPath(), scratch_ / "my.conf");
  EXPECT_EQ(GetCacheDir(), cache);
  EXPECT_EQ(environ::Get("TEMP"), scratch_.path());
  EXPECT_FALSE(ci.MultiThreadSet);

  // Left alone, the paths keep what was in force when the flags were added.
  Apply({});
  EXPECT_EQ(GetConfigPath(), scratch_ / "my.conf");
  EXPECT_EQ(GetCacheDir(), cache);

  EXPECT_TRUE(Apply({"--multi-thread-streams", "2"}).MultiThreadSet);
  // The preset has to be in place before Apply, since the flags read it while they are being
  // defined.
  environ::ScopedSet preset("FERROW_MULTI_THREAD_STREAMS", "3");
  EXPECT_TRUE(Apply({}).MultiThreadSet) << "a preset counts as given";
}

TEST_F(ConfigFlagsTest, ProcessWideForm) {
  // Kept so that the end of the test can put the process-wide record back, which TearDown does not
  // do.
  ConfigInfoPtr before = GetConfig();
  flagset::FlagSet set("test");
  AddFlags(set);
  ASSERT_FALSE(set.Parse(Args{"-q", "--delete-before"}));
  SetFlags();
  // The record is fetched again after SetFlags, as the pointer taken before stands for the old
  // state.
  EXPECT_EQ(GetConfig()->LogLevel, LogLevelError);
  EXPECT_EQ(GetConfig()->DeleteMode, DeleteModeBefore);
  SetConfig(*before);
}

// Death tests run before the others and must leave start-up to their
// children: other death tests of this binary depend on running it there
// first, with presets of their own. Whatever a child changes dies with it.

// Every fault ends the program with its CRITICAL line and exit code 1.
TEST(ConfigFlagsDeathTest, FaultsAreFatal) {
  struct Case {
    Args args;
    // A preset for the log level, or none. It shows that -v and -q clash with a level from the
    // environment as well as with one from the arguments.
    std::optional<std::string_view> env_log_level;
    // A regular expression searched for in the child's error output, so the start of a message is
    // enough and ".*" can stand for the features between the named ones.
    std::string message;
  } cases[] = {
      {{"-v", "-q"}, {}, "Can't set -v and -q"},
      {{"-v", "--log-level", "INFO"}, {}, "Can't set -v and --log-level"},
      {{"-q", "--log-level=DEBUG"}, {}, "Can't set -q and --log-level"},
      {{"-v"}, "INFO", "Can't set -v and --log-level"},
      {{"-q"}, "DEBUG", "Can't set -q and --log-level"},
      {{"--delete-during", "--delete-after"}, {},
       "Only one of --delete-before, --delete-during or --delete-after can be used"},
      {{"--delete-before", "--delete-during", "--delete-after"}, {}, "Only one of --delete-before"},
      {{"--dscp", "64"}, {}, "--dscp: Invalid DSCP name: 64"},
      {{"--dscp", "CS7"}, {}, "--dscp: Invalid DSCP name: CS7"},
      {{"--header", "A: 1", "--header", "NoColon"}, {},
       "Failed to parse 'NoColon' as an HTTP header. Expecting a string like: 'Content-Encoding: gzip'"},
      {{"--header-upload", "x"}, {}, "Failed to parse 'x' as an HTTP header"},
      {{"--metadata-set", "a=1", "--metadata-set", "novalue"}, {}, "Failed to parse 'novalue' as metadata key=value"},
      {{"--config", "dir/CON"}, {},
       "--config: Failed to set \"dir/CON\" as config path: base file name is reserved windows device name"},
      {{"--cache-dir", ""}, {}, "--cache-dir: Failed to set \"\" as cache dir: "},
      {{"--disable", "help"}, {},
       "CRITICAL: Possible backend features are: CaseInsensitive, DuplicateFiles, ReadMimeType, .*DoubleSlash, "
       "Purge, Copy, .*, Command, Shutdown\n"},
  };
  for (const Case& c : cases) {
    // Each case gets a child of its own, so the preset is set before that child's start-up and
    // nothing carries over to the next case.
    EXPECT_EXIT(
        {
          environ::ScopedSet level("FERROW_LOG_LEVEL", c.env_log_level);
          Startup({});
          Apply(c.args);
        },
        ::testing::ExitedWithCode(1), c.message)
        << ::testing::PrintToString(c.args);
  }
}

// The main flag set lives as long as the process, so this runs in a child:
// the configuration flags sit beside the option flags without a clash and
// join their help groups.
TEST(ConfigFlagsDeathTest, InstallsIntoTheMainSet) {
  // The child exits with 2 when a check fails, which keeps that apart from the 1 of a fatal error.
  // That "quiet" is missing from "Important" shows that a flag joins only the groups it names.
  EXPECT_EXIT(
      {
        Startup({});
        flagset::FlagSet& set = flags::MainFlagSet();
        AddFlags(set);
        auto in_group = [](std::string_view group, std::string_view name) {
          return flags::All().ByName.at(std::string(group))->Flags->Lookup(name) != nullptr;
        };
        bool ok = set.Lookup("log-level") && set.ShorthandLookup('v') == set.Lookup("verbose") &&
                  in_group("Logging", "verbose") && in_group("Important", "verbose") &&
                  in_group("Networking", "header") && in_group("Metadata", "metadata-set") &&
                  !in_group("Important", "quiet");
        std::exit(ok ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ConfigFlagsDeathTest, BindNeedsExactlyOneAddress) {
  // The resolver is replaced without keeping the old one, since this runs only in a child that is
  // about to exit.
  auto apply_with_fake_resolver = [](std::string_view bind) {
    Startup({});
    SetResolver([](std::string_view host) -> Result<std::vector<IP>> {
      // One IPv4 and one IPv6 address: the lookup succeeds, so it is the count of 2 that is
      // refused.
      if (host == "two.example") return std::vector<IP>{{10, 0, 0, 1}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}};
      return Unexpected(errors::New("lookup %s: no such host", host));
    });
    Apply({"--bind", std::string(bind)});
  };
  EXPECT_EXIT(apply_with_fake_resolver("two.example"), ::testing::ExitedWithCode(1),
              "--bind: Expecting 1 IP address for \"two.example\" but got 2");
  // Here the lookup itself fails, and the resolver's own message must appear after the flag's.
  EXPECT_EXIT(apply_with_fake_resolver("none.example"), ::testing::ExitedWithCode(1),
              "--bind: Failed to parse \"none.example\" as IP address: lookup none.example: no such host");
}

}  // namespace
}  // namespace ferrow::fs::config::configflags
