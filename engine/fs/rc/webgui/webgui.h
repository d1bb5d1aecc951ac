// The web GUI: fetched as a ZIP archive from the latest release of its
// project on the code-hosting site, checked against a signature made with
// the build's signing key, unpacked into the cache folder and updated on
// request; and its plugins, fetched the same way, listed in a registry
// file and managed by the pluginsctl/ calls.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "lib/http/request.h"

namespace ferrow::fs::rc::webgui {

// Where releases and plugins come from, and the key their signatures are
// checked with: the build's settings, which tests replace.
struct Settings {
  std::string Host;        // the code-hosting site's host name
  std::string RawURL;      // its raw-file endpoint, ending in "/"
  std::string APIURL;      // its releases API base, ending in "/"
  std::string SigningKey;  // base64 of the DER public key; empty: every archive is refused
};
Settings& GetSettings();

// What the latest release offers: its first asset and that asset's
// signature (the asset of the same name plus ".sig"; empty when none).
struct Release {
  std::string URL;  // download address of the first asset
  std::string Tag;
  int64_t Size = 0;
  std::string AssetName;
  std::string SignatureURL;
};

// DecodeRelease reads a release record; a value of the wrong JSON type
// fails it whole.
Result<Release> DecodeRelease(std::string_view json);

Result<Release> GetLatestReleaseURL(const Context& ctx, std::string_view endpoint);
Error DownloadFile(const Context& ctx, const std::string& path, const std::string& url);
// Unzip unpacks the archive into dest. Entry names are joined to dest as
// text, "\" counting as a separator; a name that is absolute, has a drive
// letter or leads outside dest fails "%s: illegal file path". Every entry
// is written as a folder or a regular file, never as a link.
Error Unzip(const std::string& archive, const std::string& dest);
Error CreatePathIfNotExist(const std::string& path);

// ValidTag accepts tags of [A-Za-z0-9._+-], not "." or "..": a tag names
// files of the cache folder.
bool ValidTag(std::string_view tag);
// VerifyArchive checks the downloaded archive against the signature of
// the release; a refused archive is deleted.
Error VerifyArchive(const Context& ctx, const std::string& archive, const Release& release);

Error CheckAndDownloadWebGUIRelease(const Context& ctx, bool checkUpdate, bool forceUpdate, std::string_view endpoint,
                                    const std::string& cacheDir);

// Plugins.

struct FerrowConfig {
  std::vector<std::string> HandlesType;
  std::string PluginType;
  bool RedirectReferrer = false;
};

struct PackageJSON {
  std::string Name, Version, Description, Author, Copyright, License;
  bool Private = false;
  std::string Homepage, TestURL;
  std::string RepositoryType, RepositoryURL;
  std::string BugsURL;
  FerrowConfig Ferrow;
};

// The author and repository of a plugin path ("plugins/<a>/<r>/rest"),
// each of [A-Za-z0-9._-] and neither "." nor "..".
struct PluginPath {
  std::string author, repo, rest;
};
std::optional<PluginPath> MatchPluginPath(std::string_view path);

struct AuthorRepoBranch {
  std::string author, repo, branch;
};
Result<AuthorRepoBranch> getAuthorRepoBranchGitHub(std::string_view url);

// ServePluginWithReferrerOK answers a request made from a plugin's page
// with a redirect into the plugin's folder when that plugin asks for it.
bool ServePluginWithReferrerOK(lib::http::ResponseWriter& w, lib::http::Request& r, std::string_view path);
// ServePluginOK leaves plugin files to the server: always false.
bool ServePluginOK(lib::http::ResponseWriter& w, lib::http::Request& r, const PluginPath& p);

// RegisterPluginCalls adds the six pluginsctl/ calls.
void RegisterPluginCalls();
// ResetPluginsForTest forgets the registry, so that the next call sets it
// up again from the cache folder.
void ResetPluginsForTest();

}  // namespace ferrow::fs::rc::webgui
