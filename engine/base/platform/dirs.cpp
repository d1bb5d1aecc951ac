#include "base/platform/dirs.h"

#include "base/environ/environ.h"
#include "base/platform/path.h"

namespace ferrow::platform {

#if defined(_WIN32)

Result<std::string> HomeDir() {
  std::string home = environ::Get("USERPROFILE");
  if (home.empty()) return Unexpected(errors::Text("%userprofile% is not defined"));
  return home;
}

Result<std::string> CacheDir() {
  std::string dir = environ::Get("LocalAppData");
  if (dir.empty()) return Unexpected(errors::Text("%LocalAppData% is not defined"));
  return dir;
}

std::string TempDir() {
  for (const char* name : {"TMP", "TEMP", "USERPROFILE"}) {
    if (std::string dir = environ::Get(name); !dir.empty()) return dir;
  }
  std::string windir = environ::Get("SystemRoot");
  return windir.empty() ? std::string("C:\\Windows") : windir;
}

#else

Result<std::string> HomeDir() {
  std::string home = environ::Get("HOME");
  if (home.empty()) return Unexpected(errors::Text("$HOME is not defined"));
  return home;
}

Result<std::string> CacheDir() {
  std::string dir = environ::Get("XDG_CACHE_HOME");
  if (!dir.empty() && IsAbsolutePath(dir)) return dir;
  std::string home = environ::Get("HOME");
  if (home.empty()) return Unexpected(errors::Text("neither $XDG_CACHE_HOME nor $HOME are defined"));
  return home + "/.cache";
}

std::string TempDir() {
  std::string dir = environ::Get("TMPDIR");
  return dir.empty() ? std::string("/tmp") : dir;
}

#endif

std::string AppDataDir() { return environ::Get("APPDATA"); }

}  // namespace ferrow::platform
