/*
 * Builds the texts about the host and the build as pairs of strings. The host path takes queried
 * facts through DescribeOS, which strips, shortens and then decorates them; the build path sorts a
 * tag list into a linking mode and a joined text. Both composers work only from their arguments,
 * so they can be run on made-up input.
 */
#include "lib/buildinfo/buildinfo.h"

#include <re2/re2.h>

#include <algorithm>
#include <vector>

namespace ferrow::lib::buildinfo {

namespace {

std::string Trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

std::pair<std::string, std::string> DescribeOS(const HostInfo& host) {
  std::string system;
  if (!host.platform.empty()) {
    system = host.platform;
    if (!host.platform_version.empty()) system += " " + host.platform_version;
  }
  std::string kernel = host.kernel_version;
  if (!kernel.empty()) {
    // Must run before the kernel text is shortened below, since it looks for the full text:
    // "Microsoft Windows 10 Pro 10.0.19045.3803 Build 19045.3803" becomes "Microsoft Windows 10
    // Pro".
    if (std::size_t at = system.find(kernel); at != std::string::npos) {
      std::string rest = Trim(std::string(system).erase(at, kernel.size()));
      if (!rest.empty()) system = rest;
    }
    static const RE2 build(R"(^(\d+\.\d+\.(\d+\.\d+)) Build (\d+\.\d+)$)");
    std::string whole, second, third;
    // Shortens only when the build repeats the version's last two groups, so no information is
    // lost.
    if (RE2::FullMatch(kernel, build, &whole, &second, &third) && second == third) kernel = whole;
  }
  if (!system.empty() && !host.release.empty()) system += " " + host.release;
  if (!host.kernel_arch.empty()) {
    if (!system.empty() && host.kernel_arch.ends_with("64")) system += " (64 bit)";
    if (!kernel.empty()) kernel += " (" + host.kernel_arch + ")";
  }
  return {system, kernel};
}

std::pair<std::string, std::string> LinkingAndTags(std::span<const std::string_view> tags) {
  std::string linking = "static";
  std::vector<std::string_view> rest;
  for (std::string_view tag : tags) {
    // "cgo" decides the mode and is not listed as a tag.
    if (tag == "cgo") {
      linking = "dynamic";
    } else {
      rest.push_back(tag);
    }
  }
  // Sorting makes the text independent of the order of the input.
  std::sort(rest.begin(), rest.end());
  std::string joined;
  for (std::string_view tag : rest) {
    if (!joined.empty()) joined += ' ';
    joined += tag;
  }
  return {linking, joined.empty() ? "none" : joined};
}

std::pair<std::string, std::string> GetOSVersion() { return DescribeOS(platform::QueryHost()); }

std::pair<std::string, std::string> GetLinkingAndTags() {
  // This system's executables are built without tags.
  return LinkingAndTags({});
}

}  // namespace ferrow::lib::buildinfo
