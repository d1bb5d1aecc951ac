/*
 * Checks replacing, splitting, joining and trimming, above all where parts are empty or separators
 * touch.
 */
#include "base/strfmt/strings.h"

#include <gtest/gtest.h>

namespace ferrow::strfmt {
namespace {

TEST(Strings, ReplaceAllAndSplit) {
  EXPECT_EQ(ReplaceAll("a,b,,c", ",", ";"), "a;b;;c");
  EXPECT_EQ(ReplaceAll("\n\n\n", "\n\n", "\n"), "\n\n");  // left to right, no overlaps
  EXPECT_EQ(ReplaceAll("abc", "", "x"), "abc");
  // The replacement contains the searched text; scanning the result again would never end.
  EXPECT_EQ(ReplaceAll("aaa", "a", "aa"), "aaaaaa");
  EXPECT_EQ(Split("a,,b", ","), (std::vector<std::string_view>{"a", "", "b"}));
  EXPECT_EQ(Split("", ","), (std::vector<std::string_view>{""}));
  // A separator at the very end leaves an empty last part.
  EXPECT_EQ(Split("a::b::", "::"), (std::vector<std::string_view>{"a", "b", ""}));
  // Join is Split's inverse, empty items included.
  EXPECT_EQ(Join(Split("a,,b,", ","), ","), "a,,b,");
  EXPECT_EQ(Join(std::vector<std::string>{}, ", "), "");
  // The empty first item still counts as an item, so a separator follows it.
  EXPECT_EQ(Join(std::vector<std::string>{"", "x"}, ", "), ", x");
}

TEST(StringsTest, TrimSpace) {
  EXPECT_EQ(TrimSpace(" \t a b \r\n"), "a b");
  EXPECT_EQ(TrimSpace(" \n "), "");
  EXPECT_EQ(TrimSpace(""), "");
  EXPECT_EQ(TrimSpace("x"), "x");
}

}  // namespace
}  // namespace ferrow::strfmt
