// Time stamps in file names, as versioned copies of a file are named:
// "file-v2024-03-05-140709-042.txt" is "file.txt" as it was at 14:07:09.042
// on 5 March 2024.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/time/time.h"

namespace ferrow::lib::version {

// Add puts the stamp of t (in t's own zone, milliseconds cut) before the
// name's extension. The extension starts at the last dot of the last path
// element; a name that is nothing but its extension (".config") has none.
std::string Add(std::string_view name, const time::Time& t);

// Remove finds a stamp right before the extension and gives its time (UTC)
// with the name without it; without one, the zero time and the name as it is.
// A stamp is taken off only when Add puts it back in the same place, so
// Add(Remove(x)) is x for every name that has one.
std::pair<time::Time, std::string> Remove(std::string_view name);

// Match reports whether a stamp occurs anywhere in the name.
bool Match(std::string_view name);

}  // namespace ferrow::lib::version
