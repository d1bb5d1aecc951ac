/*
 * Answers questions about the machine and the process from what Linux offers: the os-release
 * files, uname, the scheduler's affinity mask and the environ array. The functions share no state
 * and need no call order, and a source that cannot be read leaves its fields empty or gives way to
 * another.
 */
#include "base/platform/system.h"

#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string_view>
#include <thread>

namespace ferrow::platform {
namespace {

// The value of KEY in an os-release file, without its quotes.
std::string OSReleaseValue(const std::vector<std::string>& lines, std::string_view key) {
  for (const std::string& line : lines) {
    // The '=' must follow the key at once, so ID does not match a line such as ID_LIKE=debian.
    if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 && line[key.size()] == '=') {
      std::string v = line.substr(key.size() + 1);
      if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
        v = v.substr(1, v.size() - 2);
      }
      return v;
    }
  }
  return {};
}

}  // namespace

HostInfo QueryHost() {
  HostInfo host;
  for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(file);
    if (!in) continue;
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    host.platform = OSReleaseValue(lines, "ID");
    host.platform_version = OSReleaseValue(lines, "VERSION_ID");
    // The first file that opens settles the answer, even when it lacks a key; the two are not
    // merged.
    break;
  }
  struct utsname u;
  if (uname(&u) == 0) {
    host.kernel_version = u.release;
    host.kernel_arch = u.machine;
    if (host.platform.empty()) host.platform = u.sysname;
  }
  // The release name (DisplayVersion/ReleaseId) exists only on Windows.
  return host;
}

unsigned UsableCores() {
  cpu_set_t set;
  // Pid 0 means the calling thread: pinned to 4 of 16 processors, it gets 4, not 16.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

std::vector<std::string> ProcessEnvironment() {
  std::vector<std::string> out;
  for (char** p = ::environ; p != nullptr && *p != nullptr; ++p) out.emplace_back(*p);
  return out;
}

std::vector<std::string> StartProgram(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

}  // namespace ferrow::platform
