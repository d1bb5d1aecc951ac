/*
 * Compares New with the standard library's figures for the temporary directory, and checks the
 * JSON text and the refused paths.
 */
#include "lib/diskusage/diskusage.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace ferrow::lib::diskusage {
namespace {

TEST(DiskUsage, EqualsTheSpaceOfTheVolume) {
  const std::filesystem::path tmp = std::filesystem::temp_directory_path();
  auto info = New(tmp.string());
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->Total, std::filesystem::space(tmp).capacity);
  EXPECT_LE(info->Available, info->Free);
  EXPECT_LE(info->Free, info->Total);
  EXPECT_EQ(Info({1, 2, 3}).MarshalJSON(), R"({"Free":1,"Available":2,"Total":3})");
}

TEST(DiskUsage, RefusesNulAndMissingPaths) {
  // The explicit length 7 keeps the NUL and what follows; without it the string would end at
  // "/tmp".
  auto nul = New(std::string("/tmp\0/x", 7));
  ASSERT_FALSE(nul);
  EXPECT_NE(nul.error().Message().find("NUL"), std::string::npos);
  EXPECT_FALSE(New("/no/such/folder/here"));
}

}  // namespace
}  // namespace ferrow::lib::diskusage
