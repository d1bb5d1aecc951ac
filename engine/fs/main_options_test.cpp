/*
 * Checks the option table against ConfigInfo, and registration against values set in the
 * environment. The table test works in the test process on a copy, while the registration tests
 * run in child processes and report through their exit codes.
 */
#include "fs/main_options.h"

#include <gtest/gtest.h>

#include "base/environ/environ.h"
#include "fs/config_info.h"

namespace ferrow::fs {
namespace {

TEST(MainOptions, EveryRowHasAFieldAndItsDefault) {
  OptionsInfo info = ConfigOptionsInfo();
  // Check gets a table of its own, so that nothing it does to the rows reaches the shared block.
  info.Options = std::make_shared<Options>(*info.Options);
  // Adding or removing a row means changing this count as well.
  ASSERT_EQ(info.Options->size(), 101u);
  EXPECT_FALSE(info.Check());
  const ConfigInfo defaults;
  struct Case {
    const char* name;
    const char* field;
    std::string value;
  };
  // The expected texts are printed forms: a buffer size prints as "16Mi", an unset size limit as
  // "off".
  for (const Case& c : {Case{"transfers", "Transfers", "4"}, Case{"checksum", "CheckSum", "false"},
                        Case{"fast_list", "UseListR", "false"}, Case{"buffer_size", "BufferSize", "16Mi"},
                        Case{"user_agent", "UserAgent", defaults.UserAgent},
                        Case{"default_time", "DefaultTime", defaults.DefaultTime.String()},
                        Case{"max_delete_size", "MaxDeleteSize", "off"}}) {
    const Option* o = info.Options->Get(c.name);
    ASSERT_NE(o, nullptr) << c.name;
    EXPECT_EQ(o->FieldName, c.field) << c.name;
    EXPECT_EQ(o->Default.String(), c.value) << c.name;
  }
  EXPECT_EQ(defaults.UserAgent, "ferrow/" + VersionString());
  // The rest of the text shows that MakeTable replaced the row's help, which stops after "from: ".
  EXPECT_TRUE(info.Options->Get("dump")->Help.starts_with("List of items to dump from: headers"));
  EXPECT_TRUE(info.Options->Get("client_pass")->IsSecret());
  EXPECT_TRUE(info.Options->Get("max_connections")->Advanced);
  EXPECT_EQ(info.Options->Get("checksum")->ShortOpt, "c");
  for (const char* flags_only : {"delete_mode", "bind_addr", "disable", "headers", "traffic_class"}) {
    EXPECT_EQ(info.Options->Get(flags_only), nullptr) << flags_only;
  }
}

// Registering the block changes the process-wide record, so each case runs
// in a child.
TEST(MainOptionsDeathTest, LoadsDefaultsEnvironmentAndReloads) {
  // A value of 0 transfers is raised to 1, "1M" prints as "1Mi", and Checkers, not set here, keeps
  // its default of 8. Exit code 2 tells a wrong value from a failed load, which exits with 1.
  EXPECT_EXIT(
      {
        environ::ScopedSet transfers("FERROW_TRANSFERS", "0");
        environ::ScopedSet buffer("FERROW_BUFFER_SIZE", "1M");
        environ::ScopedSet dry("FERROW_DRY_RUN", "true");
        RegisterMainOptions();
        ConfigInfoPtr ci = GetConfig();
        bool ok = ci->Transfers == 1 && ci->BufferSize.String() == "1Mi" && ci->DryRun &&
                  ci->StatsLogLevel == LogLevelNotice && ci->LogLevel == LogLevelNotice && ci->Checkers == 8;
        std::exit(ok ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        environ::ScopedSet level("FERROW_LOG_LEVEL", "DEBUG");
        RegisterMainOptions();
        std::exit(GetConfig()->LogLevel == LogLevelDebug ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(MainOptionsDeathTest, BadEnvironmentValueStopsTheProgram) {
  // The statement has no exit of its own, so the test passes only if registration itself ends the
  // child.
  EXPECT_EXIT(
      {
        environ::ScopedSet env("FERROW_TRANSFERS", "x");
        RegisterMainOptions();
      },
      ::testing::ExitedWithCode(1), "Failed to load \"main\" default values: ");
}

}  // namespace
}  // namespace ferrow::fs
