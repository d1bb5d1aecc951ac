/*
 * Checks how a time stamp is put into a file name, taken out again and recognised, all for one
 * fixed moment. The tables pin which dot starts the extension. The round trips run both ways:
 * removing an added stamp gives the old name, and adding a removed one gives the name it came
 * from.
 */
#include "lib/version/version.h"

#include <gtest/gtest.h>

namespace ferrow::lib::version {
namespace {

// This is 42.999 ms, so a stamp that rounded would end in 043; the expected 042 shows that it
// cuts.
const time::Time kWhen = time::Time::Date(2024, 3, 5, 14, 7, 9, 42'999'000);

TEST(VersionTest, AddPutsTheStampBeforeTheExtension) {
  struct Case {
    std::string_view name, want;
  } cases[] = {
      {"dir/file.txt", "dir/file-v2024-03-05-140709-042.txt"},
      {"file.tar.gz", "file.tar-v2024-03-05-140709-042.gz"},
      {"dir.d/file", "dir.d/file-v2024-03-05-140709-042"},
      {".config", ".config-v2024-03-05-140709-042"},
      {"dir/.config", "dir/.config-v2024-03-05-140709-042"},
      {"", "-v2024-03-05-140709-042"},
  };
  for (const auto& c : cases) EXPECT_EQ(Add(c.name, kWhen), c.want) << c.name;
}

TEST(VersionTest, AddUsesTheTimesOwnZone) {
  // One hour east turns 14:07:09 into 15:07:09.
  EXPECT_EQ(Add("a.txt", kWhen.In(3600)), "a-v2024-03-05-150709-042.txt");
}

TEST(VersionTest, RemoveGivesBackNameAndTime) {
  for (std::string_view name : {"dir/file.txt", "dir.d/file", ".config", "x"}) {
    auto [t, back] = Remove(Add(name, kWhen));
    EXPECT_EQ(back, name);
    EXPECT_TRUE(t.Equal(time::Time::Date(2024, 3, 5, 14, 7, 9, 42'000'000))) << t.String();
    EXPECT_EQ(t.Offset(), 0);
  }
}

TEST(VersionTest, RemoveLeavesNamesWithoutAStampAtTheEnd) {
  // The "x" keeps a stamp from ending the base, and month 13 has the right shape but is no date.
  for (std::string_view name : {"file.txt", "file-v2024-03-05-140709-042x.txt", "short-v1.txt",
                                "file-v2024-13-45-140709-042.txt"}) {
    auto [t, back] = Remove(name);
    EXPECT_TRUE(t.IsZero()) << name;
    EXPECT_EQ(back, name);
  }
}

// A stamp is only taken off where Add would put it back.
TEST(VersionTest, AddOfRemoveGivesTheName) {
  for (std::string_view name :
       {"-v2024-03-05-140709-042.txt", "dir/-v2024-03-05-140709-042.txt", "-v2024-03-05-140709-042",
        "a-v2024-03-05-140709-042.txt", ".x-v2024-03-05-140709-042", "-v2024-03-05-140709-042.tar.gz"}) {
    auto [t, back] = Remove(name);
    if (t.IsZero()) {
      EXPECT_EQ(back, name);
    } else {
      EXPECT_EQ(Add(back, t), name);
    }
  }
  // Taking this stamp off would leave ".txt", and Add would then write behind it.
  EXPECT_EQ(Remove("-v2024-03-05-140709-042.txt").second, "-v2024-03-05-140709-042.txt");
  EXPECT_EQ(Remove("-v2024-03-05-140709-042").second, "");
}

TEST(VersionTest, MatchFindsAStampAnywhere) {
  EXPECT_TRUE(Match("file-v2024-03-05-140709-042x.txt"));
  EXPECT_TRUE(Match("dir-v2024-03-05-140709-042/file"));
  EXPECT_FALSE(Match("file-v2024-03-05-140709.txt"));
}

}  // namespace
}  // namespace ferrow::lib::version
