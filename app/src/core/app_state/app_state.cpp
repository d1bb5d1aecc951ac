/*
 * Drives the app from start-up through creating, unlocking and locking a profile to editing,
 * running and updating. The stage decides which operations are allowed: init leaves loading for
 * setup or locked, and createProfile, recoverySaved, unlock, recover and lock move it on from
 * there. Operations are coroutines on one event loop, so at each co_await another may run and
 * change the members; code after an await therefore checks the stage again or works on copies
 * taken before it. Profile edits pass through _save and writeChanges, while key files and tokens
 * go straight to the repository.
 */
#include "src/core/app_state/app_state.h"

#include "src/core/coro.h"
#include "src/core/crypto.h"
#include "src/core/failure.h"
#include "src/core/platform/platform.h"
#include "src/core/sync_service/sync_service.h"
#include "src/core/text.h"
#include "src/core/update/update_check.h"

namespace pellumar {

namespace fs = std::filesystem;

namespace {

void wipe(DataKeys& keys) {
  crypto::wipe(keys.dataPassword);
  crypto::wipe(keys.dataSalt);
}

// Wipes a copy of the data keys when it goes.
struct KeysWiper {
  // A reference, so the caller's own variable is wiped on every way out of its scope, exceptions
  // included. Declare the wiper after the keys, so that it is destroyed before them.
  DataKeys& keys;
  ~KeysWiper() { wipe(keys); }
};

// Works on its own copy of the list. A pair with a known id is replaced in place, so the order
// stays; a new id goes to the end.
std::vector<SyncPair> withPair(std::vector<SyncPair> pairs, const SyncPair& pair) {
  for (SyncPair& p : pairs) {
    if (p.id == pair.id) {
      p = pair;
      return pairs;
    }
  }
  pairs.push_back(pair);
  return pairs;
}

// A start-up problem is a display text already: one that came from a state
// error begins "Bad state: ", which the state error made of it would add
// once more.
std::string withoutStatePrefix(const std::string& problem) {
  constexpr std::string_view prefix = "Bad state: ";
  return problem.starts_with(prefix) ? problem.substr(prefix.size()) : problem;
}

}  // namespace

AppState::Services AppState::Services::platform() {
  Services s;
  s.repo = std::make_shared<ProfileRepo>();
  s.locateEngine = [] { return FerrowRunner::locate(); };
  s.noConfigFile = appDataRoot() / "no-ferrow.conf";
  // The qualified name is needed: inside Services a plain loadGoogleClient would mean the member
  // being assigned.
  s.loadGoogleClient = [] { return pellumar::loadGoogleClient(); };
  s.updates = std::make_shared<CheckerUpdates>();
  s.runService = [](ProfileRepo& repo, FerrowRunner& runner, const DriveClient& client) {
    return std::make_shared<SyncService>(repo, runner, client);
  };
  return s;
}

// services_ is declared before signIn_ in the class and so is built first; signIn_ must read the
// member, as the parameter has been moved from by then.
AppState::AppState(Services services, QObject* parent)
    : QObject(parent), services_(std::move(services)), signIn_(std::make_unique<GoogleSignIn>(services_.signIn)) {}

AppState::~AppState() {
  wipeKeys();
  if (recoveryKeyToShow_) crypto::wipe(*recoveryKeyToShow_);
}

void AppState::wipeKeys() {
  // Wiped before the reset, which would only end the object's life and could leave the key bytes
  // in memory.
  if (keys_) wipe(*keys_);
  keys_.reset();
}

// The message follows from the stage the caller needs, not from the current one. Callers use it on
// entry and, where an await could have let the stage move, once more before they adopt results.
void AppState::requireStage(Stage wanted) const {
  if (stage_ == wanted) return;
  switch (wanted) {
    case Stage::setup: throw StateError("A profile can be made only on the setup screen.");
    case Stage::locked: throw StateError("The profile is not locked.");
    case Stage::ready: throw StateError("Unlock the profile first.");
    default: throw StateError("Not available now.");
  }
}

QStringList AppState::problemList() const {
  QStringList out;
  for (const auto& p : problems_) out << QString::fromStdString(p);
  return out;
}

void AppState::addProblem(const fs::path& folder, std::exception_ptr failure) {
  problems_.push_back(platform::utf8Of(folder) + ": " + displayText(failure));
}

// ---- start-up ----

QFuture<void> AppState::init() {
  if (initStarted_) throw StateError("Start-up has run already.");
  // Set before the first co_await, so a second call is refused even while the first is still
  // suspended.
  initStarted_ = true;
  ProfileRepo& repo = *services_.repo;
  try {
    if (std::optional<std::string> exe = services_.locateEngine ? services_.locateEngine() : std::nullopt) {
      runner_ = std::make_unique<FerrowRunner>(*exe, services_.noConfigFile);
      try {
        auto versioning = runner_->version();
        engineVersion_ = co_await versioning;
      } catch (...) {
        // A failed version query is not a start-up problem: the runner stays usable and only the
        // version text shows it.
        engineVersion_ = "unknown";
      }
    } else {
      problems_.push_back(kEngineNotFoundProblem);
    }
    try {
      // Thrown inside the try so that a missing loader ends up among the problems just as a
      // failing one does.
      if (!services_.loadGoogleClient) throw StateError(kClientNotLoaded);
      GoogleClient client = services_.loadGoogleClient();
      driveClient_ = DriveClient{client.clientId, client.clientSecret};
    } catch (...) {
      problems_.push_back(displayText(std::current_exception()));
    }
    // The first folder whose files read; one that does not read is left as
    // it is and named among the problems.
    auto listing = repo.candidates();
    const std::vector<fs::path> folders = co_await listing;
    for (size_t i = 0; i < folders.size(); ++i) {
      auto opening = openFolder(folders[i]);
      const bool opened = co_await opening;
      // Later folders are not tried. If the first of three fails to read and the second opens,
      // there is one problem listed and the third is never touched.
      if (opened) break;
    }
  } catch (...) {
    // Takes what the inner handlers let through, such as a failed folder listing, so that the
    // stage is still settled below.
    problems_.push_back(displayText(std::current_exception()));
  }
  // openFolder sets the stage when it succeeds, so loading here means that no folder opened.
  if (stage_ == Stage::loading) stage_ = Stage::setup;
  emit changed();
}

// Reads everything into locals and assigns the members only at the end, so a folder that fails
// leaves no half-loaded profile behind for the next try.
QFuture<bool> AppState::openFolder(fs::path folder) {
  ProfileRepo& repo = *services_.repo;
  std::optional<ProfileData> loaded;
  std::exception_ptr failure;
  try {
    auto loading = repo.load(folder);
    loaded = co_await loading;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    addProblem(folder, failure);
    co_return false;
  }
  FileSystem* files = &repo.writer().files();
  auto checking = repo.writer().run([files, folder] { return files->isFile(folder / "keyfile.json"); });
  const bool hasKeyFile = co_await checking;
  // A profile without a key file counts as opened, which ends init's search, but there is nothing
  // to unlock, so the user goes to setup.
  if (!hasKeyFile) {
    profile_ = std::move(loaded);
    stage_ = Stage::setup;
    co_return true;
  }
  std::optional<KeyFile> keyFile;
  try {
    auto reading = repo.readKeyFile(loaded->id);
    keyFile = co_await reading;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    addProblem(folder, failure);
    co_return false;
  }
  profile_ = std::move(loaded);
  loadedKeyFile_ = std::move(keyFile);
  // The locked stage promises that profile_ and loadedKeyFile_ are set; unlock, recover and reseal
  // dereference them on the strength of it.
  stage_ = Stage::locked;
  co_return true;
}

// ---- the key file ----

QFuture<void> AppState::createProfile(std::string profileName, std::string password) {
  requireStage(Stage::setup);
  ProfileRepo& repo = *services_.repo;
  const std::string id = newProfileId();
  auto making = KeyFile::create(std::move(password), now(), services_.newKeyFileKdf);
  KeyFileCreation made = co_await making;
  // Covers the keys if a write below fails, and also after success, when keys_ holds its own copy.
  KeysWiper wiper{made.keys};
  std::string name = trimText(profileName);
  ProfileData p{.id = id, .name = name.empty() ? "Me" : name};
  // The key file goes first: an end between the writes in the other order would leave a profile
  // without one, which openFolder sends back to setup.
  auto writingKeyFile = repo.writeKeyFile(id, made.file);
  co_await writingKeyFile;
  auto writingProfile = repo.save(p);
  co_await writingProfile;
  // Another createProfile may have finished during the awaits. The later one then fails here
  // instead of replacing the adopted profile and keys.
  requireStage(Stage::setup);
  wipeKeys();
  profile_ = std::move(p);
  loadedKeyFile_ = made.file;
  keys_ = made.keys;
  recoveryKeyToShow_ = made.recoveryKey;
  // The wiper covers only the data keys, so this local copy of the recovery key is cleared by
  // hand.
  crypto::wipe(made.recoveryKey);
  stage_ = Stage::showRecovery;
  emit changed();
}

void AppState::recoverySaved() {
  // A repeated call is ignored rather than failed, unlike the operations that use requireStage.
  if (stage_ != Stage::showRecovery) return;
  if (recoveryKeyToShow_) crypto::wipe(*recoveryKeyToShow_);
  recoveryKeyToShow_.reset();
  stage_ = Stage::ready;
  emit changed();
  _autoCheck();
}

QFuture<void> AppState::unlock(std::string password) {
  requireStage(Stage::locked);
  // A copy, because loadedKeyFile_ can be replaced by another operation while this one waits.
  const KeyFile file = *loadedKeyFile_;
  auto opening = file.unlock(std::move(password));
  DataKeys keys = co_await opening;
  KeysWiper wiper{keys};
  // With two unlocks in flight, the first to finish moves the stage to ready and the second fails
  // here, its keys wiped on the way out.
  requireStage(Stage::locked);
  keys_ = keys;
  stage_ = Stage::ready;
  emit changed();
  _autoCheck();
}

QFuture<void> AppState::recover(std::string typedRecoveryKey, std::string newPassword) {
  requireStage(Stage::locked);
  const KeyFile file = *loadedKeyFile_;
  auto opening = file.unlockWithRecovery(std::move(typedRecoveryKey));
  DataKeys keys = co_await opening;
  KeysWiper wiper{keys};
  auto resealing = reseal(file, keys, std::move(newPassword));
  co_await resealing;
  // (The key file now opens with the new password alone, whatever the
  // stage became meanwhile; the keys are kept only when still locked.)
  if (stage_ == Stage::locked) {
    keys_ = keys;
    stage_ = Stage::ready;
  }
  emit changed();
}

QFuture<void> AppState::reseal(KeyFile file, DataKeys keys, std::string newPassword) {
  KeysWiper wiper{keys};
  // Copied before the awaits, so the file is written for the profile that was open at the call.
  const std::string profileId = profile_->id;
  auto sealing = file.withNewPassword(keys, std::move(newPassword));
  KeyFile changedFile = co_await sealing;
  auto writing = services_.repo->writeKeyFile(profileId, changedFile);
  co_await writing;
  // Adopted only after the write, so when the write fails, the file in memory still opens with the
  // old password.
  loadedKeyFile_ = std::move(changedFile);
}

void AppState::lock() {
  if (stage_ != Stage::ready) return;
  // Only the keys go; the profile and key file stay loaded, since unlock works from them without
  // reading the disk again.
  wipeKeys();
  stage_ = Stage::locked;
  emit changed();
}

QFuture<void> AppState::changePassword(std::string currentPassword, std::string newPassword) {
  requireStage(Stage::ready);
  const KeyFile file = *loadedKeyFile_;
  // Opens the key file afresh although keys_ is already there: this is what tests the current
  // password, and a wrong one fails before anything is written. The data keys themselves do not
  // change, so keys_ stays valid.
  auto opening = file.unlock(std::move(currentPassword));
  DataKeys keys = co_await opening;
  KeysWiper wiper{keys};
  auto resealing = reseal(file, keys, std::move(newPassword));
  co_await resealing;
  emit changed();
}

// ---- profile changes ----

QFuture<void> AppState::_save(ProfileChange change, bool limit) {
  auto done = std::make_shared<QPromise<void>>();
  done->start();
  QFuture<void> future = done->future();
  changes_.push_back({std::move(change), done, limit});
  // When a write is under way, its loop picks up the new entry; starting a second loop would let
  // two writes overlap and the later one undo the earlier.
  if (!writing_) writeChanges();
  return future;
}

QFuture<void> AppState::writeChanges() {
  writing_ = true;
  while (!changes_.empty()) {
    QueuedChange next = std::move(changes_.front());
    // Taken off the queue before the write, so setDeleteLimit cannot swap a change that is already
    // being written.
    changes_.pop_front();
    try {
      if (!profile_) throw StateError("No profile is open.");
      // Applied now, not when it was queued. Two savePair calls for different pairs therefore both
      // survive, the second building on the first one's result.
      ProfileData changedProfile = next.change(*profile_);
      auto writing = services_.repo->save(changedProfile);
      co_await writing;
      profile_ = std::move(changedProfile);
      emit changed();
    } catch (...) {
      // The failure reaches only this change's future; profile_ keeps its old value and the loop
      // goes on with the next change.
      next.done->setException(std::current_exception());
    }
    next.done->finish();
  }
  writing_ = false;
}

QFuture<void> AppState::savePair(SyncPair pair) {
  requireStage(Stage::ready);
  auto saving = _save([pair](const ProfileData& p) { return p.copyWith({.pairs = withPair(p.pairs, pair)}); });
  co_await saving;
}

QFuture<void> AppState::removePair(SyncPair pair) {
  requireStage(Stage::ready);
  // Matches by id alone, so a pair edited since the caller read it is still removed.
  auto saving = _save([id = pair.id](const ProfileData& p) {
    std::vector<SyncPair> kept;
    for (const SyncPair& q : p.pairs)
      if (q.id != id) kept.push_back(q);
    return p.copyWith({.pairs = kept});
  });
  co_await saving;
}

std::vector<SyncPair> AppState::pairsUsing(const Account& account) const {
  std::vector<SyncPair> out;
  if (!profile_) return out;
  for (const SyncPair& p : profile_->pairs)
    if (p.accountId == account.id) out.push_back(p);
  return out;
}

QFuture<void> AppState::setSpeed(SpeedMode mode) {
  requireStage(Stage::ready);
  auto saving = _save([mode](const ProfileData& p) { return p.copyWith({.speed = mode}); });
  co_await saving;
}

QFuture<void> AppState::setDeleteLimit(int64_t limit) {
  requireStage(Stage::ready);
  ProfileChange change = [limit](const ProfileData& p) { return p.copyWith({.deleteSafetyLimit = limit}); };
  // Only the last entry is looked at, so a limit never jumps over another kind of change. With 10
  // being written and 20 waiting, a call with 30 replaces 20, and both callers complete once 30 is
  // written.
  if (!changes_.empty() && changes_.back().limit) {
    changes_.back().change = std::move(change);
    auto waiting = changes_.back().done->future();
    co_await waiting;
    co_return;
  }
  auto saving = _save(std::move(change), true);
  co_await saving;
}

// ---- accounts ----

QFuture<AppState::SignedIn> AppState::signIn(BrowserOpener open) {
  requireStage(Stage::ready);
  if (!driveClient_) throw StateError(withoutStatePrefix(problems_.empty() ? kClientNotLoaded : problems_.back()));
  auto signingIn = signIn_->signInWithGoogle(GoogleClient{driveClient_->clientId, driveClient_->clientSecret},
                                             std::move(open));
  GoogleTokens tokens = co_await signingIn;
  auto labelling = signIn_->fetchDriveUserLabel(tokens.accessToken);
  std::string label = co_await labelling;
  co_return SignedIn{OAuthToken{tokens.accessToken, tokens.refreshToken, tokens.expiry}, label};
}

QFuture<Account> AppState::addGoogleDrive(BrowserOpener open) {
  // The id may be empty here, but signIn then fails on its stage check, so no token is written
  // under it.
  const std::string profileId = profile_ ? profile_->id : "";
  auto signingIn = signIn(std::move(open));
  SignedIn in = co_await signingIn;
  Account account{newAccountId(), "drive", in.label};
  // The token is stored before the account joins the profile, so a failed write does not leave an
  // account listed without one.
  auto storing = services_.repo->writeToken(profileId, account.id, in.token);
  co_await storing;
  in.wipe();
  auto saving = _save([account](const ProfileData& p) {
    std::vector<Account> accounts = p.accounts;
    accounts.push_back(account);
    return p.copyWith({.accounts = accounts});
  });
  co_await saving;
  co_return account;
}

QFuture<void> AppState::reconnectAccount(Account account, BrowserOpener open) {
  const std::string profileId = profile_ ? profile_->id : "";
  auto signingIn = signIn(std::move(open));
  SignedIn in = co_await signingIn;
  // Keeps a token of one Google account from being stored under another. The label "Google Drive"
  // is accepted for every account.
  if (in.label != account.label && in.label != "Google Drive")
    throw StateError("You signed in as " + in.label + ", but this account is " + account.label +
                     ". Try again and pick " + account.label + ".");
  auto storing = services_.repo->writeToken(profileId, account.id, in.token);
  co_await storing;
  in.wipe();
  // Only the token changed, not the profile, so nothing is queued and the signal has to be sent
  // here.
  emit changed();
}

QFuture<void> AppState::removeAccount(Account account) {
  requireStage(Stage::ready);
  // The token goes first; if deleting it fails, the account stays listed and can be removed again.
  // Pairs that use the account are not touched, and pairsUsing finds them.
  auto deleting = services_.repo->deleteToken(profile_->id, account.id);
  co_await deleting;
  auto saving = _save([id = account.id](const ProfileData& p) {
    std::vector<Account> kept;
    for (const Account& a : p.accounts)
      if (a.id != id) kept.push_back(a);
    return p.copyWith({.accounts = kept});
  });
  co_await saving;
}

// ---- runs ----

std::shared_ptr<PairRunService> AppState::service() {
  // The order of the checks decides which message is given when several parts are absent, and the
  // dereferences below rely on them.
  if (!runner_) throw StateError(kEngineNotFound);
  if (!driveClient_) throw StateError(kClientNotLoaded);
  if (!services_.runService) throw StateError("The run service is not available.");
  return services_.runService(*services_.repo, *runner_, *driveClient_);
}

QFuture<RunSummary> AppState::runPair(SyncPair pair, ConfirmDeletes confirm, OnRunUpdate onUpdate) {
  requireStage(Stage::ready);
  std::shared_ptr<PairRunService> run;
  RunSummary summary;
  try {
    run = service();
  } catch (const std::exception& e) {
    // A run that cannot start becomes a failed summary, which is stored and returned like that of
    // a finished run.
    summary = RunSummary{.finished = now(), .ok = false, .message = e.what()};
  }
  if (run) {
    // The start goes into the profile file first: should the app end before
    // the summary is stored, the pair shows a run that did not finish, not
    // the summary of the one before. A start that cannot be recorded runs
    // nothing (the failure is the caller's).
    auto marking = _save([id = pair.id, started = now()](const ProfileData& p) {
      std::vector<SyncPair> pairs = p.pairs;
      for (SyncPair& q : pairs)
        if (q.id == id) q = q.copyWith({.runStarted = started});
      return p.copyWith({.pairs = pairs});
    });
    co_await marking;
    // Uses profile_ as it stands after the start was marked. The local shared_ptr keeps the
    // service alive across the await.
    auto running = run->run(std::move(confirm), keys_, std::move(onUpdate), pair, *profile_);
    summary = co_await running;
  };
  // On the pair as it stands when the summary is stored; the run has ended.
  auto saving = _save([pair, summary](const ProfileData& p) {
    SyncPair current = pair;
    for (const SyncPair& q : p.pairs)
      if (q.id == pair.id) current = q;
    // An empty optional passed explicitly clears runStarted; leaving the field out would keep the
    // old start.
    const SyncPair ended = current.copyWith({.lastRun = summary, .runStarted = std::optional<DateTime>()});
    return p.copyWith({.pairs = withPair(p.pairs, ended)});
  });
  co_await saving;
  co_return summary;
}

void AppState::stopRun() {
  // Only tells the runner to cancel; runPair stores the summary once its run returns.
  if (runner_) runner_->cancel();
}

// ---- updates ----

QFuture<void> AppState::checkUpdates(bool quiet) {
  // A quiet check clears an earlier status text and shows none of its own, not even on failure.
  updateStatus_ = quiet ? std::nullopt : std::optional<std::string>("Checking...");
  emit changed();
  try {
    if (!services_.updates) throw StateError("The update check is not available.");
    auto checking = services_.updates->checkForUpdate();
    std::optional<UpdateInfo> offer = co_await checking;
    if (offer) {
      update_ = std::move(offer);
      updateStatus_.reset();
    } else {
      // A check that finds nothing withdraws an earlier offer, while one that fails leaves update_
      // as it was.
      update_.reset();
      if (!quiet) updateStatus_ = std::string("You have the latest version (") + std::string(appVersion()) + ").";
    }
  } catch (...) {
    updateStatus_ = quiet ? std::nullopt : std::optional(displayText(std::current_exception()));
  }
  emit changed();
}

void AppState::_autoCheck() {
  if (autoChecked_) return;
  // Set before the check starts and never cleared, so locking and unlocking again does not repeat
  // it. The future can be dropped because checkUpdates handles its own failures.
  autoChecked_ = true;
  checkUpdates(true);
}

}  // namespace pellumar
