/*
 * Turns a sync pair into engine command lines and the environment they need. Cloud paths pass
 * through cleanCloudPath both for a PairLayout root and for the comparison of two pairs, so a
 * clash is judged on the spelling the engine gets. The upload and key file builders take their
 * remote from PairLayout. For an encrypted pair, "enc:" and "thumbs:" get their folder and keys
 * only from the variables of pairEnv, so a command line and its environment must come from the
 * same pair.
 */
#include "src/core/ferrow_plan/ferrow_plan.h"

#include <nlohmann/json.hpp>

#include <QtCore/QString>

#include <algorithm>
#include <cctype>

#include "src/core/failure.h"
#include "src/core/media/media.h"
#include "src/core/models/datetime.h"
#include "src/core/text.h"

namespace pellumar {

namespace {

std::string upper(std::string s) {
  // The unsigned char parameter matters: toupper is undefined for negative values, which bytes
  // above 127 can have as plain char.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::toupper(c)); });
  return s;
}

void append(Args& to, const Args& more) { to.insert(to.end(), more.begin(), more.end()); }

const Args kJsonLog{"--use-json-log"};
// Carries the JSON log flag itself, so a builder appends either this or kJsonLog, not both.
const Args kStats{"--use-json-log", "--stats", "1s", "--stats-log-level", "NOTICE"};

}  // namespace

// Walks the parts between slashes and joins those that are not blank. "/Backup//Photos/" gives "",
// "Backup", "", "Photos", "" and so "Backup/Photos"; a path of slashes and spaces gives an empty
// string, the top of the drive.
std::string cleanCloudPath(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  std::string out;
  // A view into `path`, which must not change from here on.
  std::string_view rest = path;
  while (true) {
    const auto slash = rest.find('/');
    const std::string_view part = trimView(rest.substr(0, slash));
    if (!part.empty()) {
      if (!out.empty()) out += '/';
      out += part;
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return out;
}

std::optional<CloudFolderClash> cloudFolderClash(const std::vector<SyncPair>& pairs, std::string_view accountId,
                                                 std::string_view cloudPath, std::string_view exceptId) {
  // Folder names as the engine is given them, in lower case, with a "/" at
  // the end so that "Backup" holds "Backup/Photos" but not "Backups".
  auto folderOf = [](std::string_view path) {
    // QString lowers letters beyond ASCII too, which a bytewise tolower on UTF-8 would not.
    QString folder = QString::fromStdString(cleanCloudPath(std::string(path))).toLower();
    // The top of the drive stays empty instead of becoming "/", so that every folder starts with
    // it in the tests below.
    if (!folder.isEmpty()) folder += u'/';
    return folder;
  };
  const QString wanted = folderOf(cloudPath);
  for (const SyncPair& other : pairs) {
    if (other.accountId != accountId || (!exceptId.empty() && other.id == exceptId)) continue;
    const QString theirs = folderOf(other.cloudPath);
    // Equality goes first, because equal folders also start with each other and would be reported
    // as `inside`. With "backup/" wanted, "backup/photos/" gives `holds`, and an empty folder of
    // the other pair gives `inside`.
    if (theirs == wanted) return CloudFolderClash{FolderClash::same, other};
    if (wanted.startsWith(theirs)) return CloudFolderClash{FolderClash::inside, other};
    if (theirs.startsWith(wanted)) return CloudFolderClash{FolderClash::holds, other};
  }
  return std::nullopt;
}

std::string clashText(const CloudFolderClash& clash) {
  const std::string other = "the pair \"" + clash.other.name + "\"";
  switch (clash.kind) {
    case FolderClash::inside:
      return "That cloud folder is inside the cloud folder of " + other + " in that account. Pick a folder outside it.";
    case FolderClash::holds:
      return "That cloud folder holds the cloud folder of " + other + " in that account. Pick a folder outside it.";
    case FolderClash::same:
      break;
  }
  return "Another pair already uses that cloud folder in that account.";
}

// The root is built from the member, since the parameter has been moved from.
PairLayout::PairLayout(SyncPair pair) : pair_(std::move(pair)) {
  root_ = pair_.accountId + ":" + cleanCloudPath(pair_.cloudPath);
}

std::string PairLayout::target() const { return pair_.encrypt ? "enc:" : root_; }

std::string PairLayout::keyFile() const { return root_ + "/" + std::string(kCloudKeyFileName); }

SpeedSettings SpeedSettings::of(SpeedMode mode) {
  switch (mode) {
    case SpeedMode::max:
      return {8, 16, 128};
    case SpeedMode::balanced:
      break;
  }
  // Reached through the `balanced` case, and also the answer for any value the switch does not
  // name.
  return {4, 8, 64};
}

Args speedArgs(SpeedMode mode) {
  const SpeedSettings s = SpeedSettings::of(mode);
  return {"--transfers",         std::to_string(s.transfers), "--checkers", std::to_string(s.checkers),
          "--drive-chunk-size", std::to_string(s.chunkMiB) + "M"};
}

// The order of the rules carries meaning: the junk rules come before the media rule, so "~$a.jpg"
// meets its "- ~$*" before the "+" rule for jpg. The closing "- *" must stay last, as it matches
// whatever the earlier rules left over.
Args filterArgs(const SyncPair& pair) {
  Args args{"--ignore-case"};
  for (std::string_view junk : kJunkPatterns) {
    args.push_back("--filter");
    args.push_back("- " + std::string(junk));
  }
  if (pair.mediaOnly) {
    std::string include = "+ *.{";
    for (size_t i = 0; i < kMediaExtensions.size(); ++i) {
      if (i) include += ',';
      include += kMediaExtensions[i];
    }
    include += '}';
    append(args, {"--filter", include, "--filter", "- *"});
  }
  return args;
}

Args uploadArgs(const SyncPair& pair, SpeedMode mode, int64_t acceptedDeletes) {
  Args args{pair.mirrorDeletes ? "sync" : "copy", pair.localPath, PairLayout(pair).target()};
  append(args, speedArgs(mode));
  append(args, filterArgs(pair));
  // Only "sync" deletes at the target, so a copying pair ignores `acceptedDeletes`.
  if (pair.mirrorDeletes) append(args, {"--max-delete", std::to_string(acceptedDeletes)});
  append(args, kStats);
  return args;
}

// Uses the same folder, target and filters as uploadArgs, so that the count speaks of the files
// the real run would delete. It has no deletion limit, which could cut the count short, and it
// says "sync" whatever `mirrorDeletes` holds.
Args deleteCountArgs(const SyncPair& pair) {
  Args args{"sync", pair.localPath, PairLayout(pair).target()};
  append(args, filterArgs(pair));
  append(args, {"--dry-run", "--use-json-log"});
  return args;
}

Args thumbsUploadArgs(std::string_view previewCache, std::optional<int64_t> maxDelete) {
  // Tests whether a limit is present, not its value: a limit of 0 still gives a "sync", one that
  // may delete nothing.
  Args args{maxDelete ? "sync" : "copy", std::string(previewCache), "thumbs:", "--transfers", "8", "--checkers", "16"};
  if (maxDelete) append(args, {"--max-delete", std::to_string(*maxDelete)});
  append(args, kStats);
  return args;
}

Args thumbsListingArgs() {
  Args args{"lsf", "-R", "--files-only", "thumbs:"};
  append(args, kJsonLog);
  return args;
}

Args folderListingArgs(const PairLayout& layout) {
  Args args{"lsf", layout.root(), "--max-depth", "1"};
  append(args, kJsonLog);
  return args;
}

Args keyFileReadArgs(const PairLayout& layout) {
  Args args{"cat", layout.keyFile()};
  append(args, kJsonLog);
  return args;
}

Args keyFileUploadArgs(const PairLayout& layout, std::string_view localKeyFile) {
  Args args{"copyto", std::string(localKeyFile), layout.keyFile()};
  append(args, kJsonLog);
  return args;
}

std::string ferrowToken(const OAuthToken& token) {
  // The ordered type keeps the fields in the order they are set here; the plain json type would
  // sort them by name.
  nlohmann::ordered_json j;
  j["access_token"] = token.accessToken;
  j["token_type"] = "Bearer";
  j["refresh_token"] = token.refreshToken;
  j["expiry"] = toIsoUtc(token.expiry);
  return j.dump();
}

EnvMap pairEnv(const DriveClient& client, const std::optional<DataKeys>& keys,
               const std::map<std::string, std::string>& obscured, const SyncPair& pair,
               const ProfileData& profile, const std::map<std::string, OAuthToken>& tokens) {
  EnvMap env;
  for (const Account& account : profile.accounts) {
    const auto token = tokens.find(account.id);
    if (token == tokens.end()) continue;
    // The remote name is in upper case inside a variable name: the account "acctq2w3e4" gets
    // "FERROW_CONFIG_ACCTQ2W3E4_TYPE" and so on, while command lines keep the id as it is.
    const std::string p = "FERROW_CONFIG_" + upper(account.id);
    env[p + "_TYPE"] = account.type;
    env[p + "_CLIENT_ID"] = builtInGoogleClientId();
    env[p + "_CLIENT_SECRET"] = client.clientSecret;
    env[p + "_SCOPE"] = "drive.file";
    env[p + "_TOKEN"] = ferrowToken(token->second);
  }
  // A plain pair needs no keys, so a locked profile does not stop it.
  if (!pair.encrypt) return env;
  if (!keys) throw StateError("Unlock the profile first.");
  // The map is looked up by the plain keys; both obscured forms must be there before any
  // encrypting remote is written.
  const auto password = obscured.find(keys->dataPassword);
  const auto salt = obscured.find(keys->dataSalt);
  if (password == obscured.end() || salt == obscured.end())
    throw StateError("Encryption keys were not prepared for ferrow.");
  const PairLayout layout(pair);
  // Both remotes share the keys and differ in name and folder only: "ENC" lies over root/data and
  // "THUMBS" over root/thumbs, beside the unencrypted key file.
  for (const auto& [remote, folder] : {std::pair{kEncRemote, kDataFolder}, std::pair{kThumbsRemote, kThumbsFolder}}) {
    const std::string q = "FERROW_CONFIG_" + std::string(remote);
    env[q + "_TYPE"] = "crypt";
    env[q + "_REMOTE"] = layout.root() + "/" + std::string(folder);
    env[q + "_FILENAME_ENCRYPTION"] = "standard";
    env[q + "_DIRECTORY_NAME_ENCRYPTION"] = "true";
    env[q + "_PASSWORD"] = password->second;
    env[q + "_PASSWORD2"] = salt->second;
  }
  return env;
}

}  // namespace pellumar
