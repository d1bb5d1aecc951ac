// The Google client the app signs in with and hands to the engine's Drive
// remotes. It exists only once the Google client file was read.
#pragma once

#include <string>
#include <string_view>

namespace pellumar {

// The identifier of the app's own Google desktop client (a build setting).
std::string_view builtInGoogleClientId();

struct DriveClient {
  std::string clientId;      // the built-in identifier
  std::string clientSecret;  // from the Google client file
  bool operator==(const DriveClient&) const = default;
};

}  // namespace pellumar
