#include "cmd/version/version.h"

#include "base/platform/stdio.h"
#include "base/platform/system.h"
#include "base/strfmt/format.h"
#include "cmd/cmd.h"
#include "fs/version.h"
#include "lib/buildinfo/buildinfo.h"

namespace ferrow::cmd {

std::string VersionLines() {
  auto [osVersion, osKernel] = lib::buildinfo::GetOSVersion();
  auto [linking, tags] = lib::buildinfo::GetLinkingAndTags();
  auto known = [](const std::string& s) { return s.empty() ? std::string("unknown") : s; };
  std::string out = strfmt::Sprintf("ferrow %s\n", fs::VersionString());
  out += strfmt::Sprintf("- os/version: %s\n", known(osVersion));
  out += strfmt::Sprintf("- os/kernel: %s\n", known(osKernel));
  out += strfmt::Sprintf("- os/type: %s\n", platform::OSType());
  out += strfmt::Sprintf("- os/arch: %s\n", platform::Arch());
  out += strfmt::Sprintf("- compiler: g++ %s\n", __VERSION__);
  out += strfmt::Sprintf("- linking: %s\n", linking);
  out += strfmt::Sprintf("- tags: %s\n", tags);
  return out;
}

void ShowVersion() { platform::Stdout().WriteString(VersionLines()); }

namespace version {

void Register() {
  Root().AddCommand({
      .Use = "version",
      .Short = "Show the version number.",
      .Long = "Show the ferrow version number, the operating system, the processor\n"
              "and the build, e.g.\n"
              "\n"
              "    ferrow v1.2.0\n"
              "    - os/version: debian 12.4 (64 bit)\n"
              "    - os/kernel: 6.1.0-17-amd64 (x86_64)\n"
              "    - os/type: linux\n"
              "    - os/arch: amd64\n"
              "    - compiler: g++ 12.2.0\n"
              "    - linking: dynamic\n"
              "    - tags: none\n",
      .RunE = [](command::Command& c, std::span<const std::string> args) -> Error {
        CheckArgs(0, 0, c, args);
        ShowVersion();
        return nullptr;
      },
  });
}

}  // namespace version
}  // namespace ferrow::cmd
