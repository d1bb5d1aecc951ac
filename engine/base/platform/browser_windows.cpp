#include "base/platform/browser.h"

#include "base/platform/winapi.h"

#include <shellapi.h>

#include <string>

namespace ferrow::platform {

Error OpenBrowser(std::string_view url) {
  // Only web addresses: the shell would start a program named by a path.
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    return errors::New("exec: %q: not a web address", std::string(url));
  }
  const std::wstring wurl = win::Wide(url);
  const auto rc = reinterpret_cast<intptr_t>(
      ::ShellExecuteW(nullptr, L"open", wurl.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (rc <= 32) return errors::New("exec: %q: could not start the opener (error %d)", std::string("open"), rc);
  return {};
}

}  // namespace ferrow::platform
