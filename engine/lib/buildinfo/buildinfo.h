// What the `version` output says about the machine and the build.
#pragma once

#include "base/platform/system.h"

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
using HostInfo = platform::HostInfo;

// DescribeOS composes the two texts of GetOSVersion from what the host told.
std::pair<std::string, std::string> DescribeOS(const HostInfo& host);

// LinkingAndTags composes GetLinkingAndTags from a list of build tags.
std::pair<std::string, std::string> LinkingAndTags(std::span<const std::string_view> tags);

}  // namespace ferrow::lib::buildinfo
