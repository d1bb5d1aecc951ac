// The app's one state object: where the user is (the stage), the loaded
// profile with its key file and, while unlocked, its data keys; the engine
// runner and its version; the Google client; the start-up problems; the
// update status. Every screen reads it and calls its operations; each
// change ends with `changed`. It alone writes the profile, the key file and
// the tokens, always through the profile repository.
//
// Every operation runs on the event loop; those that return a future
// complete later, with their failure (a StateError, or what the parts they
// call raised) when they fail. A failed operation changes nothing.
//
// It is made once, when the window opens, and kept for the app's whole run:
// its operations continue on the event loop after it returned their futures.
//
// Profile changes go through one queue: each is applied to the profile as
// the change before it left it, written, then adopted, in order; a change
// whose write fails is dropped alone.
#pragma once

#include <QtCore/QObject>
#include <QtCore/QPromise>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/config/google_client.h"
#include "src/core/app_state/pair_run.h"
#include "src/core/crypto.h"
#include "src/core/ferrow_runner/ferrow_runner.h"
#include "src/core/google/drive_client.h"
#include "src/core/keyfile/keyfile.h"
#include "src/core/models/models.h"
#include "src/core/storage/profile_repo.h"
#include "src/core/update_check/update_info.h"
#include "src/google_oauth/google_oauth.h"

namespace pellumar {

inline constexpr char kEngineNotFoundProblem[] =
    "ferrow was not found. Run build.bat (it bundles ferrow next to the app).";
inline constexpr char kEngineNotFound[] = "ferrow was not found.";
inline constexpr char kClientNotLoaded[] = "Google client not loaded.";

class AppState : public QObject {
  Q_OBJECT
  Q_PROPERTY(Stage stage READ stage NOTIFY changed)
  Q_PROPERTY(QStringList problems READ problemList NOTIFY changed)
  Q_PROPERTY(QString engineVersion READ engineVersionText NOTIFY changed)
  Q_PROPERTY(QString recoveryKeyToShow READ recoveryKeyText NOTIFY changed)
  Q_PROPERTY(QString updateStatus READ updateStatusText NOTIFY changed)
  Q_PROPERTY(bool updateAvailable READ updateAvailable NOTIFY changed)
  Q_PROPERTY(bool googleClientLoaded READ googleClientLoaded NOTIFY changed)

 public:
  enum class Stage { loading, setup, showRecovery, locked, ready };
  Q_ENUM(Stage)

  // What the state works with; `platform()` gives the app's own.
  struct Services {
    std::shared_ptr<ProfileRepo> repo;
    std::function<std::optional<std::string>()> locateEngine;
    std::filesystem::path noConfigFile;  // FERROW_CONFIG of every engine step
    std::function<GoogleClient()> loadGoogleClient;
    SignInSettings signIn;
    std::shared_ptr<UpdateSource> updates;  // none: every check fails
    RunServiceFactory runService;            // none: `service` fails
    KdfParams newKeyFileKdf;                 // of the key files `createProfile` makes
    static Services platform();
  };

  explicit AppState(Services services, QObject* parent = nullptr);
  ~AppState() override;

  // The fields.
  ProfileRepo& repo() { return *services_.repo; }
  Stage stage() const { return stage_; }
  const std::optional<ProfileData>& profile() const { return profile_; }
  const std::optional<KeyFile>& loadedKeyFile() const { return loadedKeyFile_; }
  const std::optional<DataKeys>& keys() const { return keys_; }
  const std::optional<std::string>& recoveryKeyToShow() const { return recoveryKeyToShow_; }
  FerrowRunner* runner() const { return runner_.get(); }
  const std::string& engineVersion() const { return engineVersion_; }
  const std::optional<DriveClient>& driveClient() const { return driveClient_; }
  const std::vector<std::string>& problems() const { return problems_; }
  const std::optional<UpdateInfo>& update() const { return update_; }
  const std::optional<std::string>& updateStatus() const { return updateStatus_; }
  bool autoChecked() const { return autoChecked_; }

  // Start-up, once: the engine, the Google client, then the first profile
  // folder whose files read. Never fails and never leaves the stage at
  // `loading`.
  QFuture<void> init();
  // setup to showRecovery: a new profile with a new key file.
  QFuture<void> createProfile(std::string profileName, std::string password);
  // showRecovery to ready.
  void recoverySaved();
  // locked to ready.
  QFuture<void> unlock(std::string password);
  // locked to ready, with the key file under a new password.
  QFuture<void> recover(std::string typedRecoveryKey, std::string newPassword);
  // ready to locked; the data keys are wiped.
  void lock();
  QFuture<void> changePassword(std::string currentPassword, std::string newPassword);

  QFuture<void> savePair(SyncPair pair);
  QFuture<void> removePair(SyncPair pair);
  std::vector<SyncPair> pairsUsing(const Account& account) const;

  QFuture<Account> addGoogleDrive(BrowserOpener open);
  QFuture<void> reconnectAccount(Account account, BrowserOpener open);
  QFuture<void> removeAccount(Account account);

  // A run service for one run; fails with a StateError without engine or
  // Google client.
  std::shared_ptr<PairRunService> service();
  // Runs the pair and stores its summary as the pair's last run. The run's
  // start is stored in the pair first (`runStarted`, cleared with the
  // summary); a failure to store it fails the call and runs nothing.
  QFuture<RunSummary> runPair(SyncPair pair, ConfirmDeletes confirm, OnRunUpdate onUpdate);
  void stopRun();

  QFuture<void> setSpeed(SpeedMode mode);
  // A limit queued while the one before it still waits to be written
  // replaces it: a slider's drag writes the steps it can and its last one.
  QFuture<void> setDeleteLimit(int64_t limit);

  // The update check with its status text (none when quiet). Never fails.
  QFuture<void> checkUpdates(bool quiet = false);

  // Test seam: the profile changes waiting behind the one being written.
  size_t _waitingChanges() const { return changes_.size(); }

 signals:
  void changed();

 private:
  using ProfileChange = std::function<ProfileData(const ProfileData&)>;
  struct QueuedChange {
    ProfileChange change;
    std::shared_ptr<QPromise<void>> done;
    bool limit = false;  // sets the delete safety limit only
  };

  // Queues a change of the profile; completes once it is written and adopted.
  QFuture<void> _save(ProfileChange change, bool limit = false);
  QFuture<void> writeChanges();
  // The key file under a new password, written and adopted.
  QFuture<void> reseal(KeyFile file, DataKeys keys, std::string newPassword);
  // A sign-in with the account's label.
  struct SignedIn {
    OAuthToken token;
    std::string label;
    void wipe() {
      crypto::wipe(token.accessToken);
      crypto::wipe(token.refreshToken);
    }
  };
  QFuture<SignedIn> signIn(BrowserOpener open);
  // Start-up's try of one profile folder; true when it stops there.
  QFuture<bool> openFolder(std::filesystem::path folder);
  void _autoCheck();
  void requireStage(Stage wanted) const;
  void wipeKeys();
  void addProblem(const std::filesystem::path& folder, std::exception_ptr failure);

  QStringList problemList() const;
  QString engineVersionText() const { return QString::fromStdString(engineVersion_); }
  QString recoveryKeyText() const { return QString::fromStdString(recoveryKeyToShow_.value_or("")); }
  QString updateStatusText() const { return QString::fromStdString(updateStatus_.value_or("")); }
  bool updateAvailable() const { return update_.has_value(); }
  bool googleClientLoaded() const { return driveClient_.has_value(); }

  Services services_;
  std::unique_ptr<GoogleSignIn> signIn_;
  Stage stage_ = Stage::loading;
  std::optional<ProfileData> profile_;
  std::optional<KeyFile> loadedKeyFile_;
  std::optional<DataKeys> keys_;
  std::optional<std::string> recoveryKeyToShow_;
  std::unique_ptr<FerrowRunner> runner_;
  std::string engineVersion_;
  std::optional<DriveClient> driveClient_;
  std::vector<std::string> problems_;
  std::optional<UpdateInfo> update_;
  std::optional<std::string> updateStatus_;
  bool autoChecked_ = false;

  bool initStarted_ = false;
  bool writing_ = false;
  std::deque<QueuedChange> changes_;
};

}  // namespace pellumar
