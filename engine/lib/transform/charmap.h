// Legacy single-byte code pages: which characters a page can hold.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"

namespace ferrow::lib::transform {

// MapToCodePage keeps each character of s that the named code page can hold
// (as the character its byte stands for) and writes "_" for every other
// one. The page name is matched without regard to case against
// CharmapChoices(); an unknown name is an error.
Result<std::string> MapToCodePage(std::string_view s, std::string_view page);

}  // namespace ferrow::lib::transform
