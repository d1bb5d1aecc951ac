// Everything the app tells the engine about a pair: its remote names, the
// layout of its cloud folder, the command line of every step and the
// environment that configures the remotes. Pure planning: nothing here
// starts a process or reads a file.
//
// A pair's cloud folder `root` holds, for an encrypted pair, the key file
// "pellumar-key.json" (unencrypted), "data" (the encrypting remote "enc:",
// the pair's files) and "thumbs" (the encrypting remote "thumbs:", the
// previews); a plain pair's files lie in `root` itself.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/google/drive_client.h"
#include "src/core/keyfile/keyfile.h"
#include "src/core/models/models.h"

namespace pellumar {

using Args = std::vector<std::string>;
using EnvMap = std::map<std::string, std::string>;

inline constexpr std::string_view kCloudKeyFileName = "pellumar-key.json";
inline constexpr std::string_view kDataFolder = "data";
inline constexpr std::string_view kThumbsFolder = "thumbs";
// The encrypting remotes of an encrypted pair, as named in the environment.
inline constexpr std::string_view kEncRemote = "ENC";
inline constexpr std::string_view kThumbsRemote = "THUMBS";

// Never uploaded from any pair, in the order they are tested.
inline constexpr std::string_view kJunkPatterns[] = {"Thumbs.db", "desktop.ini", ".DS_Store",
                                                     "*.tmp",     "~$*",         ".pellumar-*"};

// A cloud path as the engine is given it: backslashes to "/", each part
// trimmed, empty parts dropped (a backslash path with a trailing separator, or
// " Pellumar / Photos", is "Pellumar/Photos").
std::string cleanCloudPath(std::string path);

// How one pair's cloud folder meets another pair's of the same account:
// the same folder, inside it, or holding it. Pairs whose folders meet undo
// each other's uploads (a mirroring pair deletes what the other stored), so
// neither the editor nor a run allows them.
enum class FolderClash { same, inside, holds };
struct CloudFolderClash {
  FolderClash kind;
  SyncPair other;
};
// The first pair of `pairs` (other than the one with `exceptId`) of the
// account whose cloud folder meets `cloudPath`, both cleaned and compared
// without regard to case; the top of the drive holds every folder.
std::optional<CloudFolderClash> cloudFolderClash(const std::vector<SyncPair>& pairs, std::string_view accountId,
                                                 std::string_view cloudPath, std::string_view exceptId = {});
// The pair editor's sentence for a clash.
std::string clashText(const CloudFolderClash& clash);

// A pair's engine remote root, upload target and cloud key file.
class PairLayout {
 public:
  explicit PairLayout(SyncPair pair);
  const SyncPair& pair() const { return pair_; }
  // The account's remote name, ":" and the cloud path cleaned (backslashes
  // to "/", parts trimmed, empty parts dropped).
  const std::string& root() const { return root_; }
  // "enc:" for an encrypted pair, else `root`.
  std::string target() const;
  // `root` + "/pellumar-key.json".
  std::string keyFile() const;

 private:
  SyncPair pair_;
  std::string root_;
};

// The engine's transfers, checkers and chunk size (MiB) of a speed mode.
struct SpeedSettings {
  int transfers;
  int checkers;
  int chunkMiB;
  static SpeedSettings of(SpeedMode mode);
};

Args speedArgs(SpeedMode mode);
Args filterArgs(const SyncPair& pair);
// "sync" (mirroring) or "copy" of the pair's folder to `target`; a mirroring
// pair stops after `acceptedDeletes` deletions.
Args uploadArgs(const SyncPair& pair, SpeedMode mode, int64_t acceptedDeletes);
// The dry-run sync whose "skipped":"delete" lines count the deletions.
Args deleteCountArgs(const SyncPair& pair);
// The copy of the preview cache to "thumbs:"; with `maxDelete` (a pair that
// mirrors deletions) a sync that stops after that many deletions.
Args thumbsUploadArgs(std::string_view previewCache, std::optional<int64_t> maxDelete = std::nullopt);
// The previews in the cloud, one relative path a line.
Args thumbsListingArgs();
Args folderListingArgs(const PairLayout& layout);
Args keyFileReadArgs(const PairLayout& layout);
Args keyFileUploadArgs(const PairLayout& layout, std::string_view localKeyFile);

// The token as the engine reads it: access_token, token_type "Bearer",
// refresh_token and expiry in UTC.
std::string ferrowToken(const OAuthToken& token);

// The variables that configure the pair's remotes. `profile` holds only the
// pair's account; `obscured` maps each plain data key to its obscured form.
// Fails with a StateError when an encrypted pair has no keys ("Unlock the
// profile first.") or no obscured keys.
EnvMap pairEnv(const DriveClient& client, const std::optional<DataKeys>& keys,
               const std::map<std::string, std::string>& obscured, const SyncPair& pair,
               const ProfileData& profile, const std::map<std::string, OAuthToken>& tokens);

}  // namespace pellumar
