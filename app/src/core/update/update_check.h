// The app's own updates: the signed manifest on the publisher's update
// server, the offer it makes, and the download and start of its installer.
//
// An offer counts only when it is newer than this app and its manifest is
// signed with the built-in Ed25519 key; the installer starts only when its
// SHA-256 digest is the signed one. Everything runs on the event loop of the
// thread that calls (the app's); the installer's digest is taken of its bytes
// as they are written, so the file is never read back.
#pragma once

#include <QtCore/QFuture>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/failure.h"

class QNetworkReply;

namespace pellumar {

// The version of this app ("0.1.3"; a build setting).
std::string_view appVersion();

// A failure of the update check or the download, with the sentence shown to
// the user as its message.
class UpdateException : public NamedFailure {
 public:
  using NamedFailure::NamedFailure;
  std::string message() const { return what(); }
};

// An offer as the manifest "latest.json" gives it; `sha256` in lower case.
struct UpdateInfo {
  std::string version;
  std::string file;
  std::string url;
  std::string sha256;
  std::string signature;  // standard base64
  bool operator==(const UpdateInfo&) const = default;
};

// True when the version is newer than `current`: each cut at its first
// "+", the first three dotted parts compared as decimal numbers (missing
// ones and ones that are no number count as 0).
bool isNewer(std::string_view version, std::string_view current);
// ... than this app's version.
inline bool isNewer(std::string_view version) { return isNewer(version, appVersion()); }

// The bytes the publisher signs: label "|" version "|" file "|" sha256.
std::string updateMessage(const UpdateInfo& info, std::string_view label);
std::string updateMessage(const UpdateInfo& info);  // with the built-in label

// The lower-case hexadecimal SHA-256 of the file's contents (read on a
// worker thread). Fails when the file cannot be read.
QFuture<std::string> sha256Hex(std::filesystem::path file);

// The fraction of the download received (0 to 1), or none when the server
// gave no length.
using UpdateProgress = std::function<void(std::optional<double>)>;

class UpdateChecker {
 public:
  struct Settings {
    std::string baseUrl;    // the update server, without a "/" at the end
    std::string publicKey;  // Ed25519, standard base64 of 32 bytes
    std::string label;      // the head of the signed message
    std::string appVersion;
    // The longest wait for the manifest's whole answer.
    std::chrono::milliseconds checkTimeout{20'000};
    // The longest a download may go without receiving anything.
    std::chrono::milliseconds downloadStallTimeout{60'000};
  };

  // The build's own server, key, label and version.
  static Settings builtIn();

  UpdateChecker() : UpdateChecker(builtIn()) {}
  explicit UpdateChecker(Settings settings) : s_(std::move(settings)) {}

  const Settings& settings() const { return s_; }

  // A verified newer offer, or none. Fails with an UpdateException for an
  // unexpected status, an unreachable server or an offer that fails its
  // signature check; a bad manifest or the time limit fail with their own
  // text.
  QFuture<std::optional<UpdateInfo>> checkForUpdate() const;

  // True when the url lies below the server's "/updates/", the version is
  // dotted numbers with an optional "+" part, the file name is a plain
  // name on every system (platform::isPlainFileName) and the signature is
  // the built-in key's over `updateMessage`. Any error on the way gives
  // false.
  QFuture<bool> signatureOk(const UpdateInfo& info) const;

  // Downloads the installer into a fresh private folder below the system's
  // temporary folder, checks its digest and starts it detached; completes
  // once it has been started. An offer whose signature does not check out
  // downloads nothing; a file whose digest differs is deleted unstarted.
  QFuture<void> downloadAndInstall(const UpdateInfo& info, UpdateProgress onProgress = {}) const;

  // The installer's arguments, in order.
  static const std::vector<std::string>& installerArgs();

 private:
  bool verify(const UpdateInfo& info) const;
  std::optional<UpdateInfo> readManifest(QNetworkReply* reply, bool timedOut) const;

  Settings s_;
};

// The checks with the built-in settings, as the app state calls them.
inline QFuture<std::optional<UpdateInfo>> checkForUpdate() { return UpdateChecker().checkForUpdate(); }

}  // namespace pellumar
