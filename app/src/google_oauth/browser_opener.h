// The browser opener of the accounts page: the system's default handler
// for web links.
#pragma once

#include "src/google_oauth/google_oauth.h"

namespace pellumar {

// Opens the URL with the desktop's handler; fails with a StateError "Could
// not open the browser." when that is refused.
BrowserOpener systemBrowserOpener();

}  // namespace pellumar
