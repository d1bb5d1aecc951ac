// Regular-expression replacement with "$1" and "${name}" references.
#pragma once

#include <string>
#include <string_view>

#include "base/errors/errors.h"

namespace ferrow::lib::transform {

// RegexReplaceAll replaces every match of pattern (RE2 syntax) in s by
// replacement, where "$n", "${n}", "$name" and "${name}" stand for a
// submatch (empty when there is none) and "$$" for "$". A pattern that does
// not compile is an error.
Result<std::string> RegexReplaceAll(std::string_view s, std::string_view pattern, std::string_view replacement);

}  // namespace ferrow::lib::transform
