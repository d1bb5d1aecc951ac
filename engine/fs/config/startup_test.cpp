#include "fs/config/startup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fs/registry.h"

namespace ferrow::fs::config {
namespace {

// Whether a row's name says it holds a secret: a password, a client secret
// or a token.
bool NamedLikeASecret(std::string_view name) {
  return name.ends_with("pass") || name.ends_with("password") || name.ends_with("client_secret") ||
         name.ends_with("token");
}

// Every text row of every registered table that holds a secret is marked,
// so that it is never logged, shown as a default or handed out; rows that
// only sound alike (a switch, a key file's path) are not.
TEST(RegisteredOptionTables, EverySecretIsMarked) {
  Startup({});
  std::vector<std::pair<std::string, const fs::Options*>> tables;
  for (const auto& [name, block] : OptionBlocks()) tables.emplace_back("block " + name, block->Options.get());
  for (const RegInfoPtr& backend : Registry()) tables.emplace_back("backend " + backend->Name, backend->Options.get());
  ASSERT_GE(tables.size(), 4u);
  int secrets = 0;
  for (const auto& [table, options] : tables) {
    ASSERT_NE(options, nullptr) << table;
    for (const Option& o : *options) {
      const bool text = o.GetValue().As<std::string>() != nullptr;
      if (text && NamedLikeASecret(o.Name)) {
        ++secrets;
        EXPECT_TRUE(o.IsSecret()) << table << ": " << o.Name;
      }
    }
  }
  EXPECT_GE(secrets, 3) << "rc_pass, metrics_pass, client_pass at least";
  const fs::Options& main = *OptionBlocks().at("main")->Options;
  EXPECT_FALSE(main.Get("ask_password")->IsSecret());
  EXPECT_FALSE(OptionBlocks().at("rc")->Options->Get("rc_key")->IsSecret());
}

}  // namespace
}  // namespace ferrow::fs::config
