// The engine's version, shown by `ferrow version` and in the User-Agent.
#pragma once

#include <string_view>

namespace ferrow {

inline constexpr std::string_view kVersion = "v0.1.0-DEV";

}  // namespace ferrow
