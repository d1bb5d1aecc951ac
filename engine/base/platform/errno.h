// The text of a system error number, in the lower-case form messages use
// ("no such file or directory").
#pragma once

#include <string>

namespace ferrow::platform {

// ErrnoText describes err (an errno value); safe from any thread.
std::string ErrnoText(int err);

}  // namespace ferrow::platform
