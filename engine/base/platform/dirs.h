// The user's folders: home, application data, cache and temporary files.
// All read the environment through base/environ.
#pragma once

#include <string>
#include <string_view>

#include "base/errors/errors.h"

namespace ferrow::platform {

// HomeDir gives the user's home folder: $HOME (on Windows %USERPROFILE%),
// or an error when that is not set.
Result<std::string> HomeDir();

// AppDataDir gives the roaming application data folder, %APPDATA%, which is
// set on Windows; elsewhere it too is read from APPDATA, and is "" when that
// is not set.
std::string AppDataDir();

// CacheDir gives the user's cache folder: $XDG_CACHE_HOME when it is an
// absolute path, else $HOME/.cache (on Windows %LocalAppData%); an error
// when neither can be found.
Result<std::string> CacheDir();

// TempDir gives the folder for temporary files: $TMPDIR, else "/tmp" (on
// Windows %TMP%, %TEMP% or %USERPROFILE%, else the Windows folder).
std::string TempDir();
// SetTempDirEnv points the variables of the temporary folder at dir, for
// this process and its children: TMP and TEMP, and on POSIX TMPDIR.
void SetTempDirEnv(std::string_view dir);

// ExecutablePath gives the absolute path of the running program, or an
// error when the system cannot tell it.
Result<std::string> ExecutablePath();

}  // namespace ferrow::platform
