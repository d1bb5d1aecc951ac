/*
 * Exercises the registration of backends and of global option blocks against the process-wide
 * registry. Block builds an option table bound to a BlockOptions record; the tests either register
 * it, which fills the record from defaults and FERROW_ environment variables, or only run Check on
 * it. What is registered stays for later tests in the process, so each test uses a name of its
 * own.
 */
#include "fs/registry.h"

#include <gtest/gtest.h>

#include "base/environ/environ.h"
#include "fs/config_info.h"
#include "fs/choices.h"
#include "fs/sizesuffix.h"

namespace ferrow::fs {
namespace {

TEST(Register, CompletesAndFinds) {
  RegInfo info;
  info.Name = "test backend";
  info.Options->push_back({.Name = "level", .Default = AnyValue::Of(LogLevelNotice)});
  Register(info);
  auto found = Find("test backend");
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)->Prefix, "test backend");
  EXPECT_EQ((*found)->Options->back().Name, "description");
  EXPECT_TRUE((*found)->Options->back().Advanced);
  // The option was given neither of these: Exclusive and the nine examples are derived from its
  // default.
  EXPECT_TRUE((*found)->Options->front().Exclusive);
  EXPECT_EQ((*found)->Options->front().Examples.size(), 9u);
  EXPECT_TRUE(Find("testbackend"));
  EXPECT_EQ(Find("nope").error().Message(), "didn't find backend called \"nope\"");
}

struct BlockOptions {
  int Transfers = 4;
  SizeSuffix Buffer{16 << 20};
  std::string Name;
  static constexpr auto Fields() {
    using config::configstruct::Field;
    // Each entry ties an option name to a member; the last string is what the option's FieldName
    // becomes.
    return std::tuple{Field{"transfers", &BlockOptions::Transfers, "Transfers"},
                      Field{"buffer_size", &BlockOptions::Buffer, "Buffer"}, Field{"name", &BlockOptions::Name, "Name"}};
  }
};

OptionsInfo Block(std::string name, BlockOptions& rec, int* reloads = nullptr) {
  OptionsInfo info;
  info.Name = std::move(name);
  info.Options = std::make_shared<Options>(Options{{.Name = "transfers", .Default = AnyValue::Of(4)},
                                                   {.Name = "buffer_size", .Default = AnyValue::Of(SizeSuffix(16 << 20))},
                                                   {.Name = "name"}});
  BindRecord(info, rec);
  // The comma expression counts the call, then returns an empty Error, which means success.
  if (reloads) info.Reload = [reloads](const Context&) { return ++*reloads, Error(); };
  return info;
}

TEST(RegisterGlobalOptions, LoadsDefaultsAndEnvironment) {
  // Static because the registered block goes on writing to it: GlobalOptionsInit below loads it a
  // second time.
  static BlockOptions rec;
  int reloads = 0;
  environ::ScopedSet env("FERROW_BUFFER_SIZE", "1M");
  RegisterGlobalOptions(Block("zz_test", rec, &reloads));
  EXPECT_EQ(rec.Buffer.String(), "1Mi");
  EXPECT_EQ(reloads, 1);
  EXPECT_EQ(OptionBlocks()["zz_test"]->Options->Get("buffer_size")->FieldName, "Buffer");
  {
    // The reload reaches every registered block, "main" too when another
    // test registered it: the global record is put back afterwards.
    const ConfigInfo saved = *GetConfig();
    environ::ScopedSet again("FERROW_TRANSFERS", "12");
    Error err = GlobalOptionsInit();
    // Restored before the assertion, which would leave the test on failure with the reloaded
    // config in place.
    SetConfig(saved);
    ASSERT_FALSE(err) << err.Message();
  }
  EXPECT_EQ(rec.Transfers, 12);
  EXPECT_EQ(reloads, 2);
}

TEST(RegisterGlobalOptionsDeathTest, BadEnvironmentValueStopsTheProgram) {
  static BlockOptions rec;
  // The statement runs in a child process, so neither the variable nor the "zz_bad" block reaches
  // the other tests.
  EXPECT_EXIT(
      {
        environ::ScopedSet env("FERROW_TRANSFERS", "x");
        RegisterGlobalOptions(Block("zz_bad", rec));
      },
      ::testing::ExitedWithCode(1), "Failed to load \"zz_bad\" default values: failed to initialise \"zz_bad\" options");
}

TEST(OptionsInfo, CheckFindsTableAndRecordMismatches) {
  BlockOptions rec;
  OptionsInfo info = Block("zz_check", rec);
  info.Options->push_back({.Name = "Bad-Name"});
  info.Options->push_back({.Name = "missing"});
  Error err = info.Check();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("internal error: options block \"zz_check\""), std::string::npos) << err.Message();
  EXPECT_EQ(info.Options->Get("transfers")->FieldName, "Transfers");
}

}  // namespace
}  // namespace ferrow::fs
