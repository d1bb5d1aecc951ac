/*
 * Checks Expand against a fixed variable map and given home folders, so its table does not depend
 * on the machine, then runs ShellExpand against the real process environment.
 */
#include "lib/env/env.h"

#include <gtest/gtest.h>

#include <map>

#include "base/environ/environ.h"

namespace ferrow::lib::env {
namespace {

TEST(EnvTest, ExpandTildeAndVariables) {
  // std::less<> lets find take the string_view directly, without building a std::string key.
  std::map<std::string, std::string, std::less<>> vars = {{"A", "alpha"}, {"DIR", "/conf"}, {"EMPTY", ""}};
  auto lookup = [&](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  struct Case {
    std::string_view in, home, want;
  } cases[] = {
      {"", "/home/u", ""},
      {"~", "/home/u", "/home/u"},
      {"~/x", "/home/u", "/home/u/x"},
      {"~\\x", "C:\\Users\\u", "C:\\Users\\u\\x"},
      {"~/x", "/home/u/", "/home/u/x"},
      {"~user/x", "/home/u", "~user/x"},
      {"~/x", "", "~/x"},
      {"x/~", "/home/u", "x/~"},
      {"$A/x", "", "alpha/x"},
      {"${A}x", "", "alphax"},
      {"$UNSET/x", "", "/x"},
      {"${DIR}/sa.json", "", "/conf/sa.json"},
      {"$EMPTY.", "", "."},
      {"~/$A", "/h", "/h/alpha"},
      {"cost $", "", "cost $"},
      {"a$-b", "", "ab"},
      {"${unclosed", "", "${unclosed"},
      {"$ x", "", "$ x"},
  };
  // In "a$-b" the "-" is a special parameter that the map lacks, so both characters vanish; in "$
  // x" a space starts no name and the dollar stays.
  for (const auto& c : cases) EXPECT_EQ(Expand(c.in, c.home, lookup), c.want) << c.in;
}

TEST(EnvTest, ShellExpandReadsTheProcessEnvironment) {
  environ::ScopedSet set("FERROW_TEST_SHELL_EXPAND", "value");
  EXPECT_EQ(ShellExpand("${FERROW_TEST_SHELL_EXPAND}/$FERROW_TEST_SHELL_EXPAND"), "value/value");
  // Without a home folder the tilde would be left as it is, so there is nothing to compare.
  if (!HomeDir().empty()) {
    EXPECT_EQ(ShellExpand("~/f"), HomeDir() + "/f");
  }
}

}  // namespace
}  // namespace ferrow::lib::env
