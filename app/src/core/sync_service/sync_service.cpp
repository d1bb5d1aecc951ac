/*
 * Drives the engine through one pair's backup and turns whatever happens into a single RunSummary.
 * run() keeps a Run in its coroutine frame and lends it by reference to checkCloudFolder,
 * countDeletes and makePreviews, which it awaits one after another. A stop travels as a thrown
 * StopRun that carries its sentence, and run() catches it together with every other exception. The
 * order counts: the environment comes before the steps that use it, the key file before the data,
 * and the count before the uploads whose deletions it limits.
 */
#include "src/core/sync_service/sync_service.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <ranges>
#include <set>

#include "src/core/coro.h"
#include "src/core/platform/platform.h"
#include "src/core/text.h"
#include "src/core/thumbs/thumbs.h"

namespace pellumar {

namespace {

// The engine's own closing lines of a failed step, which name no cause: the
// command frame's end of retries, and a sync that keeps the files it would
// delete after read errors.
constexpr std::array<std::string_view, 4> kNoCauseLines{
    "Can't retry any of the errors - not attempting retries",
    "Fatal error received - not attempting retries",
    "not deleting files as there were IO errors",
    "not deleting directories as there were IO errors",
};

// A closing line matches alone or behind a prefix that ends in ": ". So "x: not deleting files as
// there were IO errors" matches, while the same words directly after other text do not.
bool namesNoCause(std::string_view line) {
  return std::ranges::any_of(kNoCauseLines, [&](std::string_view closing) {
    return line == closing || (line.ends_with(closing) && line.substr(0, line.size() - closing.size()).ends_with(": "));
  });
}

// Each line is taken by value because it is lowercased in place. The unsigned char parameter
// matters, as std::tolower is undefined for negative values.
bool containsMaxDelete(const std::vector<std::string>& lines) {
  return std::ranges::any_of(lines, [](std::string line) {
    std::ranges::transform(line, line.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return line.find("max-delete") != std::string::npos;
  });
}

// The sentence of a failed step: its cause line, else the step's own.
std::string stepFailure(const FerrowResult& result, std::string_view withoutLine) {
  // The fallback goes through friendlyError as well, so both sources end up as the same kind of
  // sentence.
  return friendlyError(causeLine(result.errorLines).value_or(std::string(withoutLine)));
}

RunUpdate report(RunPhase phase, std::string_view text) { return {.phase = phase, .text = std::string(text)}; }

}  // namespace

namespace run_text {
std::string localFolderMissing(std::string_view path) {
  return "The local folder " + std::string(path) + " is missing. Is the drive plugged in?";
}
std::string refusedDeletes(int64_t count) {
  return "Stopped by you: " + std::to_string(count) + " files would have been deleted in the cloud.";
}
std::string clashingFolder(const CloudFolderClash& clash) {
  const std::string other = "the pair \"" + clash.other.name + "\"";
  std::string where;
  // The kind is read from this pair's side: "inside" means this pair's folder lies within the
  // other's, "holds" the reverse.
  switch (clash.kind) {
    case FolderClash::same: where = "is also the cloud folder of " + other; break;
    case FolderClash::inside: where = "is inside the cloud folder of " + other; break;
    case FolderClash::holds: where = "holds the cloud folder of " + other; break;
  }
  return "This pair's cloud folder " + where +
         " in the same account, so a run could delete that pair's files. Make a new pair with a cloud folder of its "
         "own.";
}
}  // namespace run_text

std::optional<std::string> causeLine(const std::vector<std::string>& errorLines) {
  // Searched from the back, so the latest line with a cause wins: "a.jpg: permission denied"
  // followed by a "not attempting retries" line yields the former.
  for (auto it = errorLines.rbegin(); it != errorLines.rend(); ++it)
    if (!namesNoCause(*it)) return *it;
  if (errorLines.empty()) return std::nullopt;
  // Only closing lines were found; the last of them still tells more than nothing.
  return errorLines.back();
}

std::string doneText(const std::optional<RunProgress>& last, bool encrypted) {
  // A run that only deleted must be told apart first, or the next test would report it as up to
  // date.
  if (last && last->transfers == 0 && last->deletes >= 1)
    return "Done. " + std::to_string(last->deletes) + " deleted in the cloud.";
  if (!last || last->transfers == 0) return std::string(run_text::kUpToDate);
  // With 7 transfers, 2 deletions and encryption this builds "Done. 7 files (...) encrypted and
  // uploaded, 2 deleted in the cloud."
  std::string text = "Done. " + std::to_string(last->transfers) + " files (" + formatBytes(double(last->bytes)) + ") ";
  if (encrypted) text += "encrypted and ";
  text += "uploaded";
  if (last->deletes >= 1) text += ", " + std::to_string(last->deletes) + " deleted in the cloud";
  return text + ".";
}

// The state of one run.
struct SyncService::Run {
  SyncPair pair;
  ProfileData profile;
  // Required for an encrypted pair only; run() stops such a pair when they are absent.
  std::optional<DataKeys> keys;
  OnUpdate onUpdate;
  PairLayout layout;
  // Empty until run() has the token and the obscured keys; the engine steps of the helpers depend
  // on it.
  EnvMap env;
  // Stays empty if the run ends before the first statistics line, and the summary then shows 0
  // files and 0 bytes.
  std::optional<RunProgress> last;  // of the upload

  void send(const RunUpdate& update) const {
    if (onUpdate) onUpdate(update);
  }
};

// The repo and the runner are held by reference and must outlive the service and its unfinished
// runs.
SyncService::SyncService(ProfileRepo& repo, FerrowRunner& runner, DriveClient client)
    : repo_(repo), runner_(runner), client_(std::move(client)) {}

// The parameters are taken by value because a coroutine outlives the call: references to the
// caller's objects could dangle after the first co_await.
QFuture<RunSummary> SyncService::run(ConfirmDeletes confirm, std::optional<DataKeys> keys, OnUpdate onUpdate,
                                     SyncPair pair, ProfileData profile) {
  runner_.reset();
  // The pair is copied, not moved, since the code below goes on reading it; the keys, profile and
  // callback are reached through `run` from here on.
  Run run{.pair = pair, .profile = std::move(profile), .keys = std::move(keys), .onUpdate = std::move(onUpdate),
          .layout = PairLayout(pair)};
  bool ok = false;
  std::string message;
  try {
    // The local folder.
    run.send(report(RunPhase::checking, run_text::kChecking));
    // With the error code, a path that cannot be examined counts as missing instead of throwing a
    // filesystem error.
    std::error_code ec;
    if (!fs::is_directory(platform::pathFromUtf8(pair.localPath), ec)) throw StopRun(run_text::localFolderMissing(pair.localPath));
    // Pairs whose cloud folders meet would undo each other (a profile may
    // hold such pairs from before the editor refused them).
    if (auto clash = cloudFolderClash(run.profile.pairs, pair.accountId, pair.cloudPath, pair.id))
      throw StopRun(run_text::clashingFolder(*clash));

    // The engine's environment.
    const std::optional<OAuthToken> token = co_await repo_.readToken(run.profile.id, pair.accountId);
    if (!token) throw StopRun(std::string(run_text::kNotSignedIn));
    // Maps each clear secret to its obscured form for pairEnv; it stays empty for a plain pair.
    std::map<std::string, std::string> obscured;
    if (pair.encrypt) {
      if (!run.keys) throw StopRun(std::string(run_text::kUnlockFirst));
      obscured[run.keys->dataPassword] = co_await runner_.obscure(run.keys->dataPassword);
      obscured[run.keys->dataSalt] = co_await runner_.obscure(run.keys->dataSalt);
    }
    // A copy is narrowed to the pair's account, the only one a token was read for. The profile in
    // `run` stays whole.
    ProfileData narrowed = run.profile;
    std::erase_if(narrowed.accounts, [&](const Account& a) { return a.id != pair.accountId; });
    run.env = pairEnv(client_, run.keys, obscured, pair, narrowed, {{pair.accountId, *token}});

    co_await checkCloudFolder(run);

    // Stays all zero for a pair that does not mirror.
    DeleteCount accepted;
    if (pair.mirrorDeletes) {
      run.send(report(RunPhase::counting, run_text::kCounting));
      accepted = co_await countDeletes(run);
      // Strictly above the limit: with a limit of 25, 25 deletions pass without a question and 26
      // ask.
      if (accepted.files > run.profile.deleteSafetyLimit) {
        // Without a confirm callback the answer is no, so nothing above the limit is deleted
        // unasked.
        bool yes = false;
        if (confirm) yes = co_await confirm(accepted.files);
        if (!yes) throw StopRun(run_text::refusedDeletes(accepted.files));
      }
    }

    const fs::path cache = repo_.thumbCache(run.profile.id, pair.id);
    // The cached previews of deleted files go with them (the cloud's with
    // the previews upload), as the user accepted.
    if (pair.encrypt && pair.mirrorDeletes) co_await removeOrphanPreviews(platform::pathFromUtf8(pair.localPath), cache);
    if (pair.encrypt) co_await makePreviews(run);
    // makePreviews returns normally after a cancel, so this check is what keeps the upload from
    // starting.
    if (runner_.cancelled()) throw StopRun(std::string(run_text::kStopped));

    // The upload.
    run.send(report(RunPhase::uploading, run_text::kUploading));
    // The counted deletions go along as the upload's ceiling. If 26 were confirmed and one more
    // file vanishes meanwhile, the engine stops and the max-delete test below picks the safety
    // sentence.
    const FerrowResult upload =
        co_await runner_.run(uploadArgs(pair, run.profile.speed, accepted.data), run.env, [&run](const LogLine& line) {
          if (!line.stats) return;
          run.last = *line.stats;
          RunUpdate update = report(RunPhase::uploading, run_text::kUploading);
          update.progress = run.last;
          run.send(update);
        });
    // Asked before the exit code, because an engine that was stopped may also end with an error
    // code and would be reported as a failure.
    if (runner_.cancelled()) throw StopRun(std::string(run_text::kStopped));
    if (upload.exitCode != 0) {
      if (containsMaxDelete(upload.errorLines)) throw StopRun(std::string(run_text::kSafetyStop));
      throw StopRun(stepFailure(upload, "ferrow exit code " + std::to_string(upload.exitCode)));
    }

    // The previews.
    bool previewsUploaded = true;
    // Without a cache folder there is nothing to send, and previewsUploaded stays true.
    if (pair.encrypt && fs::is_directory(cache, ec)) {
      run.send(report(RunPhase::uploadingPreviews, run_text::kUploadingPreviews));
      // No value means the pair does not mirror, which differs from a mirroring pair with a
      // ceiling of 0. Previews have their own ceiling: 2 data files and 3 previews may go in the
      // same run.
      const std::optional<int64_t> previewDeletes =
          pair.mirrorDeletes ? std::optional(accepted.previews) : std::nullopt;
      const FerrowResult previews = co_await runner_.run(thumbsUploadArgs(platform::utf8Of(cache), previewDeletes), run.env);
      if (runner_.cancelled()) throw StopRun(std::string(run_text::kStopped));
      // A failed previews upload does not fail the run, since the data is already stored; only the
      // closing sentence changes.
      previewsUploaded = previews.exitCode == 0;
    }
    if (previewsUploaded) {
      RunUpdate done = report(RunPhase::done, run_text::kDone);
      done.progress = run.last;
      run.send(done);
      message = doneText(run.last, pair.encrypt);
    } else {
      message = std::string(run_text::kPreviewsNotUploaded);
    }
    // Reached only when nothing above threw, so every stop leaves `ok` false.
    ok = true;
  } catch (const StopRun& stop) {
    message = stop.message();
  } catch (...) {
    message = friendlyError(displayText(std::current_exception()));
  }
  // The counts come from the last statistics even after a stop, so files finished before it are
  // still reported.
  co_return RunSummary{.finished = now(),
                       .ok = ok,
                       .message = message,
                       .files = run.last ? run.last->transfers : 0,
                       .bytes = run.last ? run.last->bytes : 0};
}

// Stops the run unless the cloud folder suits the pair, then claims it for an encrypted pair by
// uploading the key file.
QFuture<void> SyncService::checkCloudFolder(Run& run) {
  const FerrowResult listing = co_await runner_.run(folderListingArgs(run.layout), run.env);
  std::vector<std::string> entries;
  if (listing.exitCode != 3) {  // 3: the folder does not exist yet, as good as empty
    if (listing.exitCode != 0) throw StopRun(stepFailure(listing, run_text::kListingFailed));
    size_t start = 0;
    const std::string& out = listing.stdoutText;
    // For "a\n" the loop takes "a", then an empty piece at start 2, which is dropped, and ends at
    // start 3. Replacing npos with the size keeps `end + 1` from wrapping to 0.
    while (start <= out.size()) {
      size_t end = out.find('\n', start);
      if (end == std::string::npos) end = out.size();
      std::string entry = trimText(std::string_view(out).substr(start, end - start));
      if (!entry.empty()) entries.push_back(std::move(entry));
      start = end + 1;
    }
  }
  const bool hasKeyFile = std::ranges::find(entries, kCloudKeyFileName) != entries.end();
  // A plain pair accepts a folder with other files in it; only a key file rules it out.
  if (!run.pair.encrypt) {
    if (hasKeyFile) throw StopRun(std::string(run_text::kPlainOnEncrypted));
    co_return;
  }
  const KeyFile local = co_await repo_.readKeyFile(run.profile.id);
  if (hasKeyFile) {
    const FerrowResult read = co_await runner_.run(keyFileReadArgs(run.layout), run.env);
    if (read.exitCode != 0) throw StopRun(stepFailure(read, run_text::kKeyReadFailed));
    // Only the key ids are compared, not the whole files.
    if (KeyFile::parse(read.stdoutText).keyId != local.keyId) throw StopRun(std::string(run_text::kOtherKey));
  } else if (!entries.empty()) {
    throw StopRun(std::string(run_text::kForeignFolder));
  }
  // The folder is this profile's (or new): its key file goes up on every run.
  const FerrowResult upload =
      co_await runner_.run(keyFileUploadArgs(run.layout, platform::utf8Of(repo_.keyFileFor(run.profile.id))), run.env);
  // A failure here must stop the run before data goes up: encrypted data without a key file beside
  // it would be refused as a foreign folder on the next run.
  if (upload.exitCode != 0) throw StopRun(stepFailure(upload, run_text::kKeyUploadFailed));
}

// Changes nothing in the cloud: it counts the deletions the engine reports as skipped, then adds
// previews without a source.
QFuture<SyncService::DeleteCount> SyncService::countDeletes(Run& run) {
  DeleteCount count;
  // The local files the deletions stand for: a photo's data and its
  // preview are one file to the user.
  std::set<std::string> gone;
  // Deletions logged without a name cannot be matched with a preview, so each counts as a file of
  // its own.
  int64_t unnamed = 0;
  const FerrowResult result = co_await runner_.run(deleteCountArgs(run.pair), run.env, [&](const LogLine& line) {
    if (line.skipped != "delete") return;
    ++count.data;
    if (line.object) gone.insert(*line.object);
    else ++unnamed;
  });
  // 3: the cloud folder does not exist yet, nothing to delete.
  if (result.exitCode != 0 && result.exitCode != 3) throw StopRun(stepFailure(result, run_text::kCountFailed));
  if (run.pair.encrypt) {
    // The previews in the cloud whose photo or video is gone, also those a
    // run that ended early left there.
    const FerrowResult listing = co_await runner_.run(thumbsListingArgs(), run.env);
    if (listing.exitCode != 0 && listing.exitCode != 3) throw StopRun(stepFailure(listing, run_text::kCountFailed));
    const fs::path local = platform::pathFromUtf8(run.pair.localPath);
    for (const std::string_view line : std::views::split(listing.stdoutText, '\n') |
                                           std::views::transform([](auto r) { return std::string_view(r); })) {
      // The listing's final line break leaves an empty piece, which is no preview.
      if (line.empty() || previewHasSource(local, line)) continue;
      ++count.previews;
      gone.insert(std::string(sourceOfPreview(line)));
    }
  }
  // If a.jpg and sub/d.jpg are gone and a preview of gone.jpg was left behind, data is 2, previews
  // 3 and files 3, as the set holds each source once.
  count.files = int64_t(gone.size()) + unnamed;
  co_return count;
}

QFuture<void> SyncService::makePreviews(Run& run) {
  const fs::path cache = repo_.thumbCache(run.profile.id, run.pair.id);
  std::vector<ThumbJob> jobs = co_await taking(findThumbJobs(platform::pathFromUtf8(run.pair.localPath), cache));
  // Leaving here also skips the phase's reports, so the page never sees "0 of 0".
  if (jobs.empty()) co_return;
  // Taken now because the jobs are moved away below.
  const int64_t total = int64_t(jobs.size());
  auto previews = [&run, total](int64_t done) {
    RunUpdate update = report(RunPhase::previews, run_text::kPreviews);
    update.previewsDone = done;
    update.previewsTotal = total;
    run.send(update);
  };
  // Shows the phase and its total before the first preview is finished.
  previews(0);
  // The number made is not used: a preview that fails is simply missing.
  co_await makeThumbs(std::move(jobs), [this] { return runner_.cancelled(); },
                      [&](int64_t done, int64_t) { previews(done); });
}

}  // namespace pellumar
