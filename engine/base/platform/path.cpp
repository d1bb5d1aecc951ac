#include "base/platform/path.h"

namespace ferrow::platform {
namespace {

bool IsWindowsSeparator(char c) { return c == '\\' || c == '/'; }

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The end of the path element that starts at i.
std::size_t ElementEnd(std::string_view path, std::size_t i) {
  while (i < path.size() && !IsWindowsSeparator(path[i])) ++i;
  return i;
}

}  // namespace

bool IsPathSeparator(char c) {
#if defined(_WIN32)
  return IsWindowsSeparator(c);
#else
  return c == '/';
#endif
}

bool IsAbsolutePath(std::string_view path) {
#if defined(_WIN32)
  return IsAbsoluteWindowsPath(path);
#else
  return !path.empty() && path[0] == '/';
#endif
}

std::size_t WindowsVolumeNameLen(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':' && IsAsciiLetter(path[0])) return 2;
  // Two separators and a name that is not a separator: UNC or device.
  if (path.size() < 3 || !IsWindowsSeparator(path[0]) || !IsWindowsSeparator(path[1]) ||
      IsWindowsSeparator(path[2])) {
    return 0;
  }
  std::size_t host_end = ElementEnd(path, 2);
  std::string_view host = path.substr(2, host_end - 2);
  if (host == "." || host == "?") {
    // "\\.\NAME" or "\\?\NAME": the device (or drive) element is the volume,
    // and for "\\?\UNC\host\share" the share as well.
    if (host_end >= path.size()) return path.size();
    std::size_t dev_end = ElementEnd(path, host_end + 1);
    std::string_view dev = path.substr(host_end + 1, dev_end - host_end - 1);
    if ((dev == "UNC" || dev == "unc") && dev_end < path.size()) {
      std::size_t server_end = ElementEnd(path, dev_end + 1);
      if (server_end >= path.size()) return path.size();
      return ElementEnd(path, server_end + 1);
    }
    return dev_end;
  }
  // "\\host\share": a UNC volume needs both parts.
  if (host_end + 1 >= path.size() || IsWindowsSeparator(path[host_end + 1])) return 0;
  return ElementEnd(path, host_end + 1);
}

bool IsAbsoluteWindowsPath(std::string_view path) {
  std::size_t n = WindowsVolumeNameLen(path);
  if (n == 0) return false;
  // A UNC share or device path is absolute by itself.
  if (IsWindowsSeparator(path[0])) return true;
  return n < path.size() && IsWindowsSeparator(path[n]);
}

}  // namespace ferrow::platform
