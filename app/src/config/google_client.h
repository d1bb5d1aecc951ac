// The Google client file: the app's Google client identifier is built in,
// its client secret comes from the JSON file Google's console issues for
// that client, saved in the developer folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pellumar {

// The app's Google client as read from the client file.
struct GoogleClient {
  std::string clientId;      // always the built-in identifier
  std::string clientSecret;  // from the file
  bool operator==(const GoogleClient&) const = default;
};

// The folder searched for the client file: $APPDATA/Pellumar-dev, else
// $HOME (or ".") joined with ".config/Pellumar-dev".
std::filesystem::path devFolder();
std::filesystem::path devFolder(const std::optional<std::string>& appData, const std::optional<std::string>& home);

// The client file in the folder: "google-client.json", else
// "google-client.json.json", else the first file of the folder's listing
// whose lower-cased name begins with "client_secret" or "google-client"
// and ends with ".json"; none when there is none or the folder is missing.
std::optional<std::filesystem::path> findGoogleClientFile(const std::filesystem::path& folder);

// The client of a client file's text: the "installed" section, else the
// "web" one. Fails with a FormatException.
GoogleClient parseGoogleClientJson(std::string_view text);

// The client of the client file in `folder` (devFolder() by default). A
// missing file fails with a StateError that lists the folder's entries.
GoogleClient loadGoogleClient();
GoogleClient loadGoogleClient(const std::filesystem::path& folder);

}  // namespace pellumar
