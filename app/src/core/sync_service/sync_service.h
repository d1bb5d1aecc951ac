// One run of one pair, from the local folder check to its summary: the
// engine's environment, the cloud folder check and claim (the key file of an
// encrypted pair), the count and confirmation of deletions, previews, the
// upload with its progress, the previews upload and the sentence the pair
// card shows. A run never fails to its caller: every stop and failure ends
// in a summary with `ok` false.
#pragma once

#include <QtCore/QFuture>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/app_state/pair_run.h"
#include "src/core/failure.h"
#include "src/core/ferrow_plan/ferrow_plan.h"
#include "src/core/ferrow_runner/ferrow_runner.h"
#include "src/core/google/drive_client.h"
#include "src/core/keyfile/keyfile.h"
#include "src/core/models/models.h"
#include "src/core/stats/stats.h"
#include "src/core/storage/profile_repo.h"

namespace pellumar {

// The phases of a run, in the order a run passes through them.
enum class RunPhase { checking, counting, previews, uploading, uploadingPreviews, done };

// A progress report of a run.
struct RunUpdate {
  RunPhase phase = RunPhase::checking;
  std::string text;
  std::optional<RunProgress> progress;
  // Preview jobs handled so far and in all; only in the previews phase.
  std::optional<int64_t> previewsDone;
  std::optional<int64_t> previewsTotal;
  bool operator==(const RunUpdate&) const = default;
};

// The failure that ends a run with a prepared sentence.
class StopRun : public NamedFailure {
 public:
  using NamedFailure::NamedFailure;
  std::string message() const { return what(); }
};

// The sentences of a run.
namespace run_text {
inline constexpr std::string_view kChecking = "Checking the folders...";
inline constexpr std::string_view kCounting = "Counting what would be deleted in the cloud...";
inline constexpr std::string_view kPreviews = "Making previews...";
inline constexpr std::string_view kUploading = "Uploading...";
inline constexpr std::string_view kUploadingPreviews = "Uploading previews...";
inline constexpr std::string_view kDone = "Done";
inline constexpr std::string_view kNotSignedIn =
    "This pair's cloud account is not signed in. Add it again on the Accounts page.";
inline constexpr std::string_view kUnlockFirst = "Unlock the profile first.";
inline constexpr std::string_view kListingFailed = "Could not read the cloud folder.";
inline constexpr std::string_view kPlainOnEncrypted =
    "That cloud folder holds encrypted Pellumar files. Pick another folder for a plain pair.";
inline constexpr std::string_view kKeyReadFailed = "Could not read the key file in the cloud.";
inline constexpr std::string_view kOtherKey =
    "That cloud folder was encrypted with a different key (another profile or a reset). Pick another folder.";
inline constexpr std::string_view kForeignFolder =
    "That cloud folder already has files that are not Pellumar encrypted files. Pick an empty or new folder for an "
    "encrypted pair.";
inline constexpr std::string_view kKeyUploadFailed = "Could not upload the key file.";
inline constexpr std::string_view kCountFailed = "Could not check for deletes.";
inline constexpr std::string_view kStopped = "Stopped. Finished files are kept and skipped next time.";
inline constexpr std::string_view kSafetyStop = "Safety stop: more files would be deleted than you confirmed.";
inline constexpr std::string_view kPreviewsNotUploaded =
    "Done. Previews did not all upload, they will be retried next run.";
inline constexpr std::string_view kUpToDate = "Done. Everything was already up to date.";
std::string localFolderMissing(std::string_view path);
std::string refusedDeletes(int64_t count);
// The pair's cloud folder meets another pair's of the same account.
std::string clashingFolder(const CloudFolderClash& clash);
}  // namespace run_text

// The error line that says why a failed step failed: the last one that is
// not one of the engine's closing lines naming no cause ("not attempting
// retries", "there were IO errors"), else the last one; none without lines.
std::optional<std::string> causeLine(const std::vector<std::string>& errorLines);

// The sentence of a run that ended well, from the upload's last statistics.
std::string doneText(const std::optional<RunProgress>& last, bool encrypted);

class SyncService final : public PairRunService {
 public:
  using OnUpdate = OnRunUpdate;

  SyncService(ProfileRepo& repo, FerrowRunner& runner, DriveClient client);

  // One run of the pair of the profile; `keys` are the unlocked data keys
  // (needed by an encrypted pair). Progress goes to `onUpdate` and the
  // confirmation of deletions above the profile's limit to `confirm`, both
  // on the event loop. Never fails.
  QFuture<RunSummary> run(ConfirmDeletes confirm, std::optional<DataKeys> keys, OnUpdate onUpdate, SyncPair pair,
                          ProfileData profile) override;

 private:
  struct Run;
  QFuture<void> checkCloudFolder(Run& run);
  // What a mirroring run would delete in the cloud.
  struct DeleteCount {
    int64_t data = 0;      // the pair's files
    int64_t previews = 0;  // previews whose photo or video is gone
    int64_t files = 0;     // the local files these stand for, each once
  };
  QFuture<DeleteCount> countDeletes(Run& run);
  QFuture<void> makePreviews(Run& run);

  ProfileRepo& repo_;
  FerrowRunner& runner_;
  DriveClient client_;
};

}  // namespace pellumar
