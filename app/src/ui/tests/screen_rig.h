// What the screen tests work with: an app state over fakes (a profile
// folder in a temporary folder, the in-memory token store, the scripted
// engine, the fake Google and a scripted browser, small key derivation
// parameters), brought to a chosen stage and given to QML as an app model;
// and a run service whose reports the tests feed by hand.
#pragma once

#include <QtCore/QObject>
#include <QtCore/QUrl>
#include <QtCore/QVariant>

#include <memory>
#include <vector>

#include "bridge/app_model.h"

namespace pellumar::ui::testing {

class ScreenRig : public QObject {
  Q_OBJECT

 public:
  ScreenRig();
  ~ScreenRig() override;

  // A fresh app state at `stage` ("loading" before start-up, "setup",
  // "showRecovery", "locked" or "ready", with the profile "Ann"). Options:
  // engine (true; false for none, "real" for the engine of this tree),
  // clientFile (true), realRun (false; with the real engine: the profile
  // has one account of the local type whose cloud is `cloudFolder`, the
  // working folder until the next make, and one encrypted pair "Photos"
  // over a folder of photos, a video and a text file).
  Q_INVOKABLE pellumar::ui::AppModel* make(const QString& stage, const QVariantMap& options = {});
  // Adds a signed-in Google account with the label and pairs of the
  // names; gives its id.
  Q_INVOKABLE QString addAccount(const QString& label, const QStringList& pairNames);
  // What the browser does with the next sign-ins: "approve", "refuse"
  // (it cannot be opened) or "wait" (the user never answers until
  // `release`).
  Q_INVOKABLE void setBrowser(const QString& choice);
  Q_INVOKABLE void release();
  Q_INVOKABLE int browserOpens() const { return opens_; }
  // Whether the key file opens with the password.
  // The profile folders cannot be made: a file stands in their place.
  Q_INVOKABLE void blockProfiles();
  Q_INVOKABLE bool opensWith(const QString& password);
  // The recovery key file the model should write now.
  Q_INVOKABLE QString expectedRecoveryFile() const;
  // What the screens put on the clipboard last.
  Q_INVOKABLE QString clipboard() const { return clipboard_; }
  Q_INVOKABLE QString readFile(const QString& path) const;
  Q_INVOKABLE bool exists(const QString& path) const;
  Q_INVOKABLE void writeFile(const QString& path, const QString& text) const;
  Q_INVOKABLE void makeFolder(const QString& path) const;
  // Makes or removes the pictures folder of the home folder; gives it, or
  // the home folder when removed, or "" when the home is not the test's own
  // (it is never emptied then).
  Q_INVOKABLE QString homePictures(bool present) const;

  Q_INVOKABLE QString cloudFolder() const;
  // Adds a pair: {name, accountId ("" the first account; another id not
  // in the profile), localPath, cloudPath, encrypt, mediaOnly,
  // mirrorDeletes, lastRun {finished (a Date), ok, message}, runStarted (a
  // Date: a run began then and stored no summary)}; gives its id.
  Q_INVOKABLE QString addPair(const QVariantMap& pair);
  // Makes the pair's preview folder with a file in it; gives its path.
  Q_INVOKABLE QString makePreviews(const QString& pairId);
  // The delete safety limit as the profile file has it.
  Q_INVOKABLE int storedDeleteLimit() const;

  // What the update check answers: "none" (no newer version), "offer" (a
  // signed 0.1.4 on the rig's update server), "fail" (a failure) or
  // "hold" (no answer until `releaseUpdates`).
  Q_INVOKABLE void setUpdates(const QString& answer);
  Q_INVOKABLE void releaseUpdates();
  // How the update server sends the offer's installer: "good", "mismatch"
  // (other bytes than signed), "nolength" (in chunks) or "stall" (half,
  // then nothing; the download's stall limit is short).
  Q_INVOKABLE void serveInstaller(const QString& how);
  Q_INVOKABLE int installerRequests() const;
  // The lines the installer script wrote: its arguments.
  Q_INVOKABLE QStringList installerRan() const;
  // The codes the app was asked to end with.
  Q_INVOKABLE QVariantList exits() const;
  // The folders handed to the file manager.
  Q_INVOKABLE QStringList openedFolders() const;
  Q_INVOKABLE QString keyFileFolder() const;
  // The key file's path as the system writes paths.
  Q_INVOKABLE QString keyFile() const;

  // The recovery key shown when the profile was made, a scratch folder, and
  // the path of a name in it (both as the system writes paths), and the file
  // URL of that folder (what the platform's dialogs take).
  Q_INVOKABLE QString recoveryKey() const;
  Q_INVOKABLE QString folder() const;
  Q_INVOKABLE QString pathIn(const QString& name) const;
  Q_INVOKABLE QUrl folderUrl() const;

  // Cases that need a user whom file modes stop (the tests run as root):
  // `runAsAnotherUser` starts this program again for one test function
  // ("Case::test_x") as the user nobody (through setpriv), with a home of
  // its own and `task` in its environment; gives {exitCode, output}. In
  // that program `anotherUserTask` gives the task, else "". A case can run
  // so only where `canRunAsAnotherUser` (root, with setpriv; not Windows).
  Q_INVOKABLE bool canRunAsAnotherUser() const;
  Q_INVOKABLE QVariantMap runAsAnotherUser(const QString& testFunction, const QString& task) const;
  Q_INVOKABLE QString anotherUserTask() const;
  // A new folder that everyone may enter and only its owner may write (as
  // the system writes paths).
  Q_INVOKABLE QString folderOthersCannotWrite() const;

 private:
  void prepareRealRun();
  struct Impl;
  std::unique_ptr<Impl> d_;
  int opens_ = 0;
  QString clipboard_;
  QString browserChoice_ = "approve";
  struct Publisher;
  std::unique_ptr<Publisher> publisher_;  // the update server and key, made at first use
  Publisher& publisher();
};

}  // namespace pellumar::ui::testing
