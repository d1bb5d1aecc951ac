/*
 * Checks the composers against fixed input with exact results, and the live host query only
 * loosely. The host table covers repeated kernel text, differing build groups and empty fields.
 */
#include "lib/buildinfo/buildinfo.h"

#include <gtest/gtest.h>

namespace ferrow::lib::buildinfo {
namespace {

TEST(BuildinfoTest, DescribeOS) {
  // The braces of host fill HostInfo by position, so its field order matters here: platform,
  // platform version, kernel version, architecture, release.
  struct Case {
    HostInfo host;
    std::string system, kernel;
  } cases[] = {
      {{"debian", "12.4", "6.1.0-17-amd64", "x86_64", ""}, "debian 12.4 (64 bit)", "6.1.0-17-amd64 (x86_64)"},
      {{"Microsoft Windows 10 Pro", "10.0.19045.3803 Build 19045.3803", "10.0.19045.3803 Build 19045.3803",
        "x86_64", "22H2"},
       "Microsoft Windows 10 Pro 22H2 (64 bit)",
       "10.0.19045.3803 (x86_64)"},
      // Groups that differ keep the kernel text whole.
      {{"w", "", "10.0.19045.3803 Build 19045.3804", "", ""}, "w", "10.0.19045.3803 Build 19045.3804"},
      // A system text that is nothing but the kernel version keeps it.
      {{"5.0", "", "5.0", "arm", ""}, "5.0", "5.0 (arm)"},
      {{"", "", "", "x86_64", "22H2"}, "", ""},
      {{"", "", "6.1", "aarch64", ""}, "", "6.1 (aarch64)"},
  };
  for (const auto& c : cases) {
    auto [system, kernel] = DescribeOS(c.host);
    EXPECT_EQ(system, c.system) << c.host.platform;
    EXPECT_EQ(kernel, c.kernel) << c.host.platform;
  }
}

TEST(BuildinfoTest, LinkingAndTags) {
  using Pair = std::pair<std::string, std::string>;
  EXPECT_EQ(GetLinkingAndTags(), Pair("static", "none"));
  // Unsorted, with "cgo" in the middle, so the result shows both its removal and the sorting.
  std::string_view tags[] = {"noselfupdate", "cgo", "cmount"};
  EXPECT_EQ(LinkingAndTags(tags), Pair("dynamic", "cmount noselfupdate"));
}

// Asks the real machine, whose text varies, so only a non-empty kernel is required.
TEST(BuildinfoTest, GetOSVersionTellsTheKernel) {
  auto [system, kernel] = GetOSVersion();
  EXPECT_FALSE(kernel.empty());
}

}  // namespace
}  // namespace ferrow::lib::buildinfo
