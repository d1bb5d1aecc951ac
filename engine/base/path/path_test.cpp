/*
 * Checks the path functions against fixed inputs, relative and rooted, with empty elements and
 * repeated slashes.
 */
#include "base/path/path.h"

#include <gtest/gtest.h>

namespace ferrow::path {
namespace {

TEST(Path, Clean) {
  // In "x/../../y/.." the first ".." removes x, the second finds nothing to remove and stays, and
  // the last removes y, which leaves "..".
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},          {"a/b/../c", "a/c"}, {"/../a", "/a"},  {"../a/..", ".."},
      {"a//b/./c/", "a/b/c"}, {"/", "/"},       {"./", "."},      {"a/../..", ".."},
      {"/a/b/../../..", "/"}, {"../../x/./y", "../../x/y"}, {"..a/.b/c..", "..a/.b/c.."}, {"//a//", "/a"},
      {"a/b/c", "a/b/c"},    {"x/../../y/..", ".."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Clean(in), want) << in;
}

TEST(Path, JoinSplitBaseDirExt) {
  EXPECT_EQ(Join({"a", "", "b/../c"}), "a/c");
  EXPECT_EQ(Join({"", ""}), "");
  EXPECT_EQ(Join({"/root/dir", "a/b"}), "/root/dir/a/b");
  // Joining gives "/root//./a//b/" first; cleaning then drops the extra slashes and the dot.
  EXPECT_EQ(Join({"/root/", "./a//b/"}), "/root/a/b");
  EXPECT_EQ(Split("a/b/c").first, "a/b/");
  EXPECT_EQ(Split("c").second, "c");
  EXPECT_EQ(Base("a/b/"), "b");
  EXPECT_EQ(Base("///"), "/");
  EXPECT_EQ(Dir("a/b/c"), "a/b");
  EXPECT_EQ(Dir("c"), ".");
  EXPECT_EQ(Ext("dir.x/file.tar.gz"), ".gz");
  EXPECT_EQ(Ext("dir.x/file"), "");
}

}  // namespace
}  // namespace ferrow::path
