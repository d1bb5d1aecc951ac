/*
 * Asks the platform layer to open a web link and turns a refusal into the caller's failed future.
 */
#include "src/google_oauth/browser_opener.h"

#include "src/core/async.h"
#include "src/core/failure.h"
#include "src/core/platform/process.h"

namespace pellumar {

BrowserOpener systemBrowserOpener() {
  return [](std::string url) {
    return runNow([&url] {
      if (!platform::openWebLink(url)) throw StateError("Could not open the browser.");
    });
  };
}

}  // namespace pellumar
