// Opening a URL in the user's default browser.
#pragma once

#include <string_view>

#include "base/errors/errors.h"

namespace ferrow::platform {

// OpenBrowser hands url to the desktop's opener ("xdg-open" here), started
// directly without a shell, and does not wait for it.
Error OpenBrowser(std::string_view url);

}  // namespace ferrow::platform
