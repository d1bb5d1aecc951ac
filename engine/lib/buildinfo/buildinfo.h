// What the `version` output says about the machine and the build.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace ferrow::lib::buildinfo {

// GetOSVersion gives the operating system's name and version ("debian 12.4
// (64 bit)") and the kernel's version ("6.1.0-17-amd64 (x86_64)"); either
// may be empty when the system does not tell.
std::pair<std::string, std::string> GetOSVersion();

// GetLinkingAndTags gives the linking mode and the build tags of this
// executable: "static" and "none" for this system's builds.
std::pair<std::string, std::string> GetLinkingAndTags();

// What the host tells about itself; an empty field is unknown.
struct HostInfo {
  std::string platform;         // "debian", "Microsoft Windows 10 Pro"
  std::string platform_version;  // "12.4", "10.0.19045.3803 Build 19045.3803"
  std::string kernel_version;    // "6.1.0-17-amd64"
  std::string kernel_arch;       // "x86_64"
  std::string release;           // Windows DisplayVersion, else ReleaseId ("22H2")
};

// DescribeOS composes the two texts of GetOSVersion from what the host told.
std::pair<std::string, std::string> DescribeOS(const HostInfo& host);

// LinkingAndTags composes GetLinkingAndTags from a list of build tags.
std::pair<std::string, std::string> LinkingAndTags(std::span<const std::string_view> tags);

}  // namespace ferrow::lib::buildinfo
