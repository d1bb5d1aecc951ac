#include "src/google_oauth/browser_opener.h"

#include <QtCore/QUrl>
#include <QtGui/QDesktopServices>

#include "src/core/async.h"
#include "src/core/failure.h"

namespace pellumar {

BrowserOpener systemBrowserOpener() {
  return [](std::string url) {
    return runNow([&url] {
      if (!QDesktopServices::openUrl(QUrl(QString::fromStdString(url), QUrl::StrictMode)))
        throw StateError("Could not open the browser.");
    });
  };
}

}  // namespace pellumar
