/*
 * Maps profile ids to paths below the profiles folder and turns loads and saves into jobs for one
 * FileWriter. Reads and writes of profile and key files share that writer's queue, so a load sees
 * the saves asked for before it. Tokens take another way: they go to the SecureTokenStore under a
 * key made of both ids and have no order relative to the file jobs. The methods return futures,
 * and a job that throws hands its failure to whoever waits on them.
 */
#include "src/core/storage/profile_repo.h"

#include <QtCore/QByteArray>
#include <QtCore/QtGlobal>

#include <algorithm>

#include "src/core/platform/platform.h"

namespace pellumar {

namespace {

// Keeps "not set" apart from any value, because appDataRoot turns to HOME only when APPDATA is not
// set at all.
std::optional<std::string> env(const char* name) {
  if (!qEnvironmentVariableIsSet(name)) return std::nullopt;
  return qEnvironmentVariable(name).toStdString();
}


}  // namespace

// Takes the variables as arguments so that the choice can be tested without changing the
// environment. With no appData and the home "/home/z" the result is "/home/z/.config/Orlund
// Pellumar"; appData, when given, is used without ".config".
fs::path appDataRoot(const std::optional<std::string>& appData, const std::optional<std::string>& home) {
  fs::path base = appData ? platform::pathFromUtf8(*appData) : platform::pathFromUtf8(home.value_or(".")) / ".config";
  return base / "Orlund Pellumar";
}

fs::path appDataRoot() { return appDataRoot(env("APPDATA"), env("HOME")); }

ProfileRepo::ProfileRepo()
    : ProfileRepo(appDataRoot() / "profiles", platformTokenStore(), platformFileSystem()) {}

// The writer is built from files_, not from the parameter, which has been moved from by then. This
// relies on files_ being declared before writer_ in the class, since members are initialised in
// that order.
ProfileRepo::ProfileRepo(fs::path profilesDir, std::shared_ptr<SecureTokenStore> tokens,
                         std::shared_ptr<FileSystem> files)
    : profilesDir_(std::move(profilesDir)),
      tokens_(std::move(tokens)),
      files_(std::move(files)),
      writer_(std::make_unique<FileWriter>(files_)) {}

fs::path ProfileRepo::dirFor(const std::string& profileId) const { return profilesDir_ / platform::pathFromUtf8(profileId); }
fs::path ProfileRepo::keyFileFor(const std::string& profileId) const { return dirFor(profileId) / "keyfile.json"; }
fs::path ProfileRepo::thumbCache(const std::string& profileId, const std::string& pairId) const {
  return dirFor(profileId) / "thumbs" / platform::pathFromUtf8(pairId);
}

namespace {

// The folders are sorted first and then split into two lists, so each group keeps the path order.
// With "a" holding only a profile and "b" holding both files, the result is b, a. A missing
// profiles folder gives an empty list, not a failure.
std::vector<fs::path> findCandidates(FileSystem& files, const fs::path& dir) {
  std::vector<fs::path> full, profileOnly;
  if (!files.isFolder(dir)) return full;
  std::vector<fs::path> folders = files.listFolders(dir);
  // listFolders promises no order; comparing the native strings makes the choice of the first
  // profile the same on every start.
  std::sort(folders.begin(), folders.end(), [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
  for (const fs::path& f : folders) {
    if (!files.isFile(f / "profile.json")) continue;
    (files.isFile(f / "keyfile.json") ? full : profileOnly).push_back(f);
  }
  full.insert(full.end(), profileOnly.begin(), profileOnly.end());
  return full;
}

}  // namespace

QFuture<std::vector<fs::path>> ProfileRepo::candidates() {
  // The job holds copies of the pointer and the path instead of `this`, so it does not depend on
  // the repo's members while it waits in the queue.
  return writer_->run([files = files_, dir = profilesDir_] { return findCandidates(*files, dir); });
}

namespace {

// Turns "does not exist" into a FileError, for callers to whom a missing file is a failure and not
// an answer.
std::string readWhole(FileSystem& files, const fs::path& file) {
  auto text = files.readFile(file);
  if (!text) throw FileError("Could not read \"" + platform::utf8Of(file) + "\": No such file or directory");
  return *text;
}

}  // namespace

QFuture<ProfileData> ProfileRepo::load(fs::path profileDir) {
  return writer_->run([files = files_, profileDir = std::move(profileDir)] {
    return ProfileData::fromJsonString(readWhole(*files, profileDir / "profile.json"));
  });
}

QFuture<std::optional<ProfileData>> ProfileRepo::loadFirst() {
  // Search and read are one job, so no queued write can come between them. Only the first
  // candidate is read: when its file does not parse, the future fails and the next folder is not
  // tried.
  return writer_->run([files = files_, dir = profilesDir_]() -> std::optional<ProfileData> {
    std::vector<fs::path> found = findCandidates(*files, dir);
    if (found.empty()) return std::nullopt;
    return ProfileData::fromJsonString(readWhole(*files, found.front() / "profile.json"));
  });
}

QFuture<void> ProfileRepo::save(ProfileData profile) {
  // The profile is turned into text on the calling thread; only the finished bytes are queued. The
  // folder follows from the profile's own id.
  return writer_->write(dirFor(profile.id) / "profile.json", profile.toJsonString());
}

QFuture<KeyFile> ProfileRepo::readKeyFile(std::string profileId) {
  return writer_->run([files = files_, file = keyFileFor(profileId)] { return KeyFile::parse(readWhole(*files, file)); });
}

QFuture<void> ProfileRepo::writeKeyFile(std::string profileId, KeyFile file) {
  return writer_->write(keyFileFor(profileId), file.toJsonString());
}

std::string ProfileRepo::_tokenKey(const std::string& profileId, const std::string& accountId) {
  return "pellumar." + profileId + ".token." + accountId;
}

QFuture<std::optional<OAuthToken>> ProfileRepo::readToken(std::string profileId, std::string accountId) {
  // An entry that does not exist passes through as none; only a stored text is parsed.
  return tokens_->read(_tokenKey(profileId, accountId)).then([](std::optional<std::string> value) {
    return value ? std::optional(OAuthToken::fromJsonString(*value)) : std::nullopt;
  });
}

QFuture<void> ProfileRepo::writeToken(std::string profileId, std::string accountId, OAuthToken token) {
  return tokens_->write(_tokenKey(profileId, accountId), token.toJsonString());
}

QFuture<void> ProfileRepo::deleteToken(std::string profileId, std::string accountId) {
  return tokens_->remove(_tokenKey(profileId, accountId));
}

}  // namespace pellumar
