/*
 * Finds the user's folders from environment variables, and the program's own path from the system.
 * An empty variable counts as not defined: HomeDir and CacheDir then fail, while TempDir falls
 * back to a default. SetTempDirEnv writes the variables that TempDir looks at first, so later
 * calls give the new folder. The folders are not created or checked for existence here.
 */
#include "base/platform/dirs.h"

#include "base/environ/environ.h"
#include "base/platform/errno.h"
#include "base/platform/path.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <climits>
#include <cerrno>
#include <unistd.h>
#endif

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

Result<std::string> ExecutablePath() {
  // Long Windows paths run to about 32767 characters, so this leaves room for the terminator.
  std::wstring buf(32768, L'\0');
  DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  // A path that does not fit is cut short and the buffer's size returned, so that value means
  // failure too.
  if (n == 0 || n == buf.size()) return Unexpected(errors::Text("cannot find the executable's path"));
  int size = ::WideCharToMultiByte(CP_UTF8, 0, buf.data(), static_cast<int>(n), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, buf.data(), static_cast<int>(n), out.data(), size, nullptr, nullptr);
  return out;
}

std::string TempDir() {
  for (const char* name : {"TMP", "TEMP", "USERPROFILE"}) {
    if (std::string dir = environ::Get(name); !dir.empty()) return dir;
  }
  std::string windir = environ::Get("SystemRoot");
  return windir.empty() ? std::string("C:\\Windows") : windir;
}

void SetTempDirEnv(std::string_view dir) {
  environ::Set("TMP", dir);
  environ::Set("TEMP", dir);
}

#else

Result<std::string> HomeDir() {
  std::string home = environ::Get("HOME");
  if (home.empty()) return Unexpected(errors::Text("$HOME is not defined"));
  return home;
}

Result<std::string> CacheDir() {
  std::string dir = environ::Get("XDG_CACHE_HOME");
  // A relative value is passed over as if unset, so the result does not depend on the current
  // folder; with HOME=/home/u it is then /home/u/.cache.
  if (!dir.empty() && IsAbsolutePath(dir)) return dir;
  std::string home = environ::Get("HOME");
  if (home.empty()) return Unexpected(errors::Text("neither $XDG_CACHE_HOME nor $HOME are defined"));
  return home + "/.cache";
}

std::string TempDir() {
  std::string dir = environ::Get("TMPDIR");
  return dir.empty() ? std::string("/tmp") : dir;
}

void SetTempDirEnv(std::string_view dir) {
  // TempDir reads only TMPDIR on this side; TMP and TEMP serve programs that look for those names.
  environ::Set("TMP", dir);
  environ::Set("TEMP", dir);
  environ::Set("TMPDIR", dir);
}

Result<std::string> ExecutablePath() {
  std::string buf(PATH_MAX, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return Unexpected(errors::New("readlink /proc/self/exe: %s", ErrnoText(errno)));
  // readlink cuts a long path without an error, so a completely filled buffer cannot be told from
  // a truncated one and is refused.
  if (static_cast<std::size_t>(n) == buf.size()) return Unexpected(errors::Text("executable path too long"));
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

#endif

std::string AppDataDir() { return environ::Get("APPDATA"); }

}  // namespace ferrow::platform
