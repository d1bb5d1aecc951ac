// The profile folder and the token store: the one class that reads and
// writes the app's files under the application-data folder and the OAuth
// tokens in the protected store.
#pragma once

#include <QtCore/QFuture>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/core/keyfile/keyfile.h"
#include "src/core/models/models.h"
#include "src/core/storage/file_system.h"
#include "src/core/storage/file_writer.h"
#include "src/secrets/token_store.h"

namespace pellumar {

// The app data root: $APPDATA, else $HOME (or ".") joined with ".config";
// then "Orlund Pellumar".
fs::path appDataRoot();
fs::path appDataRoot(const std::optional<std::string>& appData, const std::optional<std::string>& home);

class ProfileRepo {
 public:
  // The profiles folder below the app data root and the platform's store.
  ProfileRepo();
  ProfileRepo(fs::path profilesDir, std::shared_ptr<SecureTokenStore> tokens,
              std::shared_ptr<FileSystem> files = platformFileSystem());

  const fs::path& profilesDir() const { return profilesDir_; }
  fs::path dirFor(const std::string& profileId) const;
  fs::path keyFileFor(const std::string& profileId) const;
  fs::path thumbCache(const std::string& profileId, const std::string& pairId) const;

  // The profile folders start-up may load, in the order to try them: first
  // those that hold both "profile.json" and "keyfile.json", then those that
  // hold only "profile.json", each group in ordinal order of the path.
  QFuture<std::vector<fs::path>> candidates();
  // The profile of one folder's "profile.json".
  QFuture<ProfileData> load(fs::path profileDir);
  // The profile of the first candidate, or none.
  QFuture<std::optional<ProfileData>> loadFirst();

  QFuture<void> save(ProfileData profile);
  QFuture<KeyFile> readKeyFile(std::string profileId);
  QFuture<void> writeKeyFile(std::string profileId, KeyFile file);

  QFuture<std::optional<OAuthToken>> readToken(std::string profileId, std::string accountId);
  QFuture<void> writeToken(std::string profileId, std::string accountId, OAuthToken token);
  QFuture<void> deleteToken(std::string profileId, std::string accountId);

  // "pellumar." + profile id + ".token." + account id.
  static std::string _tokenKey(const std::string& profileId, const std::string& accountId);

  FileWriter& writer() { return *writer_; }

 private:
  fs::path profilesDir_;
  std::shared_ptr<SecureTokenStore> tokens_;
  std::shared_ptr<FileSystem> files_;
  std::unique_ptr<FileWriter> writer_;
};

}  // namespace pellumar
