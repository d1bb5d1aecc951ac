/*
 * Turns a JSON file on disk into the client id and secret the app signs in with. Control runs from
 * the environment to a folder, from the folder to one file, and from its text to a checked
 * GoogleClient; loadGoogleClient joins the steps. The overloads that take arguments do the work,
 * and those without supply the environment's values. Nothing is cached, so each load searches and
 * reads the disk again.
 */
#include "src/config/google_client.h"

#include <QtCore/QString>
#include <QtCore/QtGlobal>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <vector>

#include "src/core/failure.h"
#include "src/core/google/drive_client.h"
#include "src/core/json_fields.h"
#include "src/core/platform/platform.h"
#include "src/core/storage/file_system.h"

namespace pellumar {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> env(const char* name) {
  if (!qEnvironmentVariableIsSet(name)) return std::nullopt;
  return qEnvironmentVariable(name).toStdString();
}

std::string nameOf(const fs::path& p) { return platform::utf8Of(p.filename()); }

std::string lower(std::string s) {
  // The parameter is unsigned char because std::tolower is undefined for negative values, which
  // bytes above 127 give where char is signed.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

}  // namespace

fs::path devFolder(const std::optional<std::string>& appData, const std::optional<std::string>& home) {
  if (appData) return platform::pathFromUtf8(*appData) / "Pellumar-dev";
  return platform::pathFromUtf8(home.value_or(".")) / ".config" / "Pellumar-dev";
}

fs::path devFolder() { return devFolder(env("APPDATA"), env("HOME")); }

std::optional<fs::path> findGoogleClientFile(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return std::nullopt;
  for (const char* name : {"google-client.json", "google-client.json.json"})
    if (isRegularFile(folder / name)) return folder / name;
  // The constructor and increment both report through ec, so a listing error ends the search with
  // no result instead of throwing. Listing order is unspecified, so with several matches the one
  // returned is not fixed.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!isRegularFile(it->path())) continue;
    const std::string name = lower(nameOf(it->path()));
    if ((name.starts_with("client_secret") || name.starts_with("google-client")) && name.ends_with(".json"))
      return it->path();
  }
  return std::nullopt;
}

GoogleClient parseGoogleClientJson(std::string_view text) {
  json::Json j = json::parseObject(text, "google-client.json");
  json::Fields top(j, "google-client.json");
  // A null "installed" counts as absent and falls through to "web". With neither present the name
  // is "web" and the next check fails.
  const char* sectionName = top.find("installed") ? "installed" : "web";
  if (!top.find(sectionName)) throw FormatException("google-client.json has no \"installed\" section.");
  json::Fields section = top.object(sectionName);
  // An absent or null field gets this message; one of the wrong type passes here and fails in
  // text() below.
  if (!section.find("client_id") || !section.find("client_secret"))
    throw FormatException("google-client.json is missing client_id or client_secret.");
  const std::string id = section.text("client_id");
  const std::string secret = section.text("client_secret");
  if (id != builtInGoogleClientId())
    throw FormatException("google-client.json is for a different client (" + id +
                          "). Download the one for \"Pellumar Windows\".");
  return GoogleClient{std::string(builtInGoogleClientId()), secret};
}

GoogleClient loadGoogleClient() { return loadGoogleClient(devFolder()); }

GoogleClient loadGoogleClient(const fs::path& folder) {
  std::optional<fs::path> file = findGoogleClientFile(folder);
  if (!file) {
    std::string list;
    std::error_code ec;
    // Asked again because findGoogleClientFile gives the same empty result for a missing folder
    // and for one without a match.
    if (!fs::is_directory(folder, ec)) {
      list = "(folder not found)";
    } else {
      std::vector<std::string> names;
      for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(nameOf(it->path()));
      for (const auto& n : names) list += (list.empty() ? "" : ", ") + n;
      if (names.empty()) list = "(none)";
    }
    throw StateError("No Google client file in " + platform::utf8Of(folder) + ". Files there: " + list +
                     ". Save the JSON for the \"Pellumar Windows\" client there as google-client.json. "
                     "See docs/setup/03-google-cloud.md, step 5.");
  }
  // Binary mode keeps the bytes as they are, so a byte position in a JSON error matches the file.
  std::ifstream in(*file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in) throw std::runtime_error("Could not read \"" + file->string() + "\".");
  return parseGoogleClientJson(text.str());
}

}  // namespace pellumar
