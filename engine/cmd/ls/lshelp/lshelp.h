// The help text every listing command ends its long help with.
#pragma once

#include <string_view>

namespace ferrow::cmd::ls::lshelp {

inline constexpr std::string_view Help =
    "Any of the filtering options can be applied to this command.\n"
    "\n"
    "Listing a folder does not recurse into it unless -R is given (or\n"
    "--max-depth is set); listing a folder that does not exist is an\n"
    "error, except on remotes that cannot hold empty folders.\n";

}  // namespace ferrow::cmd::ls::lshelp
