// Expansion of "~" and environment variables in paths given in settings.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ferrow::lib::env {

// ShellExpand replaces a leading "~" (alone, or followed by "/" or "\") by
// the user's home folder, then every $NAME and ${NAME} by the value of that
// environment variable (empty when unset). "~user" forms and a home folder
// that cannot be found leave the tilde as it is.
std::string ShellExpand(std::string_view text);

// The home folder: the first non-empty of HOME and USERPROFILE, else
// HOMEDRIVE followed by HOMEPATH when both are set; empty when none is.
// Looked up once per process.
const std::string& HomeDir();

// Expand is ShellExpand with the home folder and the variable lookup given.
std::string Expand(std::string_view text, std::string_view home,
                   const std::function<std::optional<std::string>(std::string_view)>& lookup);

}  // namespace ferrow::lib::env
