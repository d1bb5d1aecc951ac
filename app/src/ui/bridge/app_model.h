// The app state as the screens see it: its fields as properties in QML's
// own types, its operations as methods that give a JavaScript promise. A
// promise resolves with the operation's result and rejects with an Error
// whose message is the failure's display text; a format error also carries
// its bare sentence as `formatMessage`, and a wrong password or recovery key
// is marked `wrongPassword`.
//
// Nothing here logs: passwords and keys pass through on their way to the
// app state and are not kept.
#pragma once

#include <QtCore/QFuture>
#include <QtCore/QObject>
#include <QtCore/QPromise>
#include <QtCore/QStringList>
#include <QtCore/QUrl>
#include <QtCore/QVariant>
#include <QtQml/QJSValue>
#include <QtQml/qqmlregistration.h>

#include <filesystem>
#include <functional>
#include <string>

#include "src/core/app_state/app_state.h"
#include "src/core/update/update_check.h"

namespace pellumar::ui {

class AppModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("The program gives the one app model.")
  // "loading", "setup", "showRecovery", "locked" or "ready".
  Q_PROPERTY(QString stage READ stage NOTIFY changed)
  Q_PROPERTY(QStringList problems READ problems NOTIFY changed)
  Q_PROPERTY(QString recoveryKey READ recoveryKey NOTIFY changed)
  Q_PROPERTY(QString profileName READ profileName NOTIFY changed)
  // Each {id, type, label, kind, pairNames}, in the profile's order.
  Q_PROPERTY(QVariantList accounts READ accounts NOTIFY changed)
  Q_PROPERTY(int deleteSafetyLimit READ deleteSafetyLimit NOTIFY changed)
  // Each {id, name, localPath, accountId, cloudPath, encrypt, mediaOnly,
  // mirrorDeletes, accountKind, accountLabel, lastRun}: the kind "missing
  // account" and the label "?" when the profile has no such account;
  // lastRun {finished (a Date), ok, message} or null, as the card shows
  // it (a run that began and stored no summary: stopped at its start).
  Q_PROPERTY(QVariantList pairs READ pairs NOTIFY changed)
  // "balanced" or "max".
  Q_PROPERTY(QString speed READ speed NOTIFY changed)
  Q_PROPERTY(QString keyFilePath READ keyFilePath NOTIFY changed)
  Q_PROPERTY(QString appVersion READ appVersion CONSTANT)
  // Where the save dialog opens: the user's documents folder, else the
  // home folder (a file URL).
  Q_PROPERTY(QUrl documentsFolder READ documentsFolder CONSTANT)
  // The engine's version text, "" without an engine.
  Q_PROPERTY(QString engineVersion READ engineVersion NOTIFY changed)
  // The update check's status text, "" for none.
  Q_PROPERTY(QString updateStatus READ updateStatus NOTIFY changed)
  // The offered update's version, "" without an offer.
  Q_PROPERTY(QString updateVersion READ updateVersion NOTIFY changed)

 public:
  // Opens a URL in the user's browser; the program's asks the system.
  using Browser = std::function<QFuture<void>(std::string url)>;

  explicit AppModel(AppState& state, QObject* parent = nullptr);

  AppState& state() { return state_; }
  Browser browser;
  // Puts a text on the clipboard; the program's is the system's.
  std::function<void(const QString&)> setClipboard;
  // The time written into a saved recovery key file.
  std::function<DateTime()> clock = [] { return now(); };
  // Shows a folder in the file manager; the program's is the system's.
  std::function<void(const std::filesystem::path&)> openFolder;
  // Ends the app with the exit code; the program's ends its event loop.
  std::function<void(int)> exitApp;
  // Downloads and starts the offered installer: the build's server and key.
  UpdateChecker updateChecker;

  QString stage() const;
  QStringList problems() const;
  QString recoveryKey() const;
  QString profileName() const;
  QVariantList accounts() const;
  int deleteSafetyLimit() const;
  QVariantList pairs() const;
  QString speed() const;
  QString keyFilePath() const;
  QString appVersion() const;
  QUrl documentsFolder() const;
  QString engineVersion() const;
  QString updateStatus() const;
  QString updateVersion() const;

  Q_INVOKABLE QJSValue init();
  Q_INVOKABLE QJSValue createProfile(const QString& name, const QString& password);
  Q_INVOKABLE void recoverySaved();
  Q_INVOKABLE QJSValue unlock(const QString& password);
  // Checks the key's form first, then recovers with the new password.
  Q_INVOKABLE QJSValue recover(const QString& typedKey, const QString& newPassword);
  Q_INVOKABLE void lock();

  // Writes the recovery key text file to exactly `path`; resolves with it.
  Q_INVOKABLE QJSValue saveRecoveryKey(const QString& path);
  // Whether something is at the path (a file URL's local path).
  Q_INVOKABLE bool fileExists(const QString& path) const;
  // Where the folder dialog of a new pair opens: the user's pictures
  // folder, else the home folder (a file URL).
  Q_INVOKABLE QUrl picturesFolder() const;
  // A file URL's local path as this system writes paths (with backslashes
  // on Windows), and the file URL of such a path: what the platform's
  // dialogs take and give.
  Q_INVOKABLE QString localPath(const QUrl& url) const;
  Q_INVOKABLE QUrl fileUrl(const QString& path) const;
  // The file a save dialog in `folder` chose, as this system writes
  // paths. The system's dialogs give the whole path as a file URL
  // (`chosen`). Qt's own dialog, where the system has none, gives a name
  // or path typed into it joined to its folder, without the file scheme
  // and with any "#" or "%" taken as parts of a URL, or nothing: then
  // `typed`, the text the user typed last, counts, joined to the folder
  // unless it is a whole path. A typed folder gets `defaultName` in it; a
  // name without an extension gets `suffix` (as the system's dialogs do).
  Q_INVOKABLE QString savePath(const QUrl& folder, const QUrl& chosen, const QString& typed,
                               const QString& defaultName, const QString& suffix) const;
  Q_INVOKABLE void copyText(const QString& text) { setClipboard(text); }

  // Resolves with the new account's label.
  Q_INVOKABLE QJSValue addGoogleDrive();
  Q_INVOKABLE QJSValue reconnectAccount(const QString& accountId);
  Q_INVOKABLE QJSValue removeAccount(const QString& accountId);
  // The texts of sizes and times left: "1.5 KB", "2m 5s" ("-" for none).
  Q_INVOKABLE QString formatBytes(double bytes) const;
  Q_INVOKABLE QString formatEta(const QVariant& seconds) const;

  // The names of the pairs that use the account, in the profile's order.
  Q_INVOKABLE QStringList pairsUsing(const QString& accountId) const;

  // "pair-" and 8 random symbols.
  Q_INVOKABLE QString newPairId() const;
  // Saves {id, name, localPath, accountId, cloudPath, encrypt, mediaOnly,
  // mirrorDeletes}: a pair of the profile with that id takes only the name
  // and the two switches, another id is a new pair.
  Q_INVOKABLE QJSValue savePair(const QVariantMap& pair);
  Q_INVOKABLE QJSValue removePair(const QString& pairId);
  // Why a new pair of the account may not have the cloud folder: a pair of
  // the account has the same folder, one around it or one inside it (as the
  // engine sees them, cleaned, and in lower case). "" when it may.
  Q_INVOKABLE QString cloudFolderClash(const QString& accountId, const QString& cloudFolder) const;

  // "Balanced: 4 files at once, 64 MB chunks (about 256.0 MB of memory)".
  Q_INVOKABLE QString speedLabel(const QString& mode) const;
  Q_INVOKABLE QJSValue setSpeed(const QString& mode);
  Q_INVOKABLE QJSValue setDeleteLimit(int limit);
  Q_INVOKABLE QJSValue changePassword(const QString& current, const QString& newPassword);
  // The update check, not quiet.
  Q_INVOKABLE QJSValue checkUpdates();
  // Shows the key file's folder in the file manager.
  Q_INVOKABLE void openKeyFileFolder();
  // The install flow of the offer over the view's dialogs: view gives
  // confirm(title, message, label) (a promise of true to go on), shown(),
  // openProgress(), progress(fraction or null), closeProgress() and
  // showError(text). Resolves when the flow ends without ending the app.
  Q_INVOKABLE QJSValue installUpdate(const QJSValue& view);
  // Runs the pair: confirmDeletes(n) gives a promise of true to go on,
  // onUpdate(report) gets each report ({phase, text, progress,
  // previewsDone, previewsTotal}). Resolves with the summary {ok, message,
  // files, bytes}, which the pair keeps as its last run; never rejects.
  Q_INVOKABLE QJSValue runPair(const QString& pairId, const QJSValue& confirmDeletes, const QJSValue& onUpdate);
  Q_INVOKABLE void stopRun() { state_.stopRun(); }
  // A download's fraction as a whole percentage ("40%"), "" for none.
  Q_INVOKABLE QString progressPercent(const QVariant& fraction) const;

 signals:
  void changed();

 private:
  template <class T, class ToJs>
  QJSValue promise(QFuture<T> future, ToJs toJs);
  QJSValue rejected(std::exception_ptr failure);
  QJSValue errorValue(std::exception_ptr failure);
  std::optional<Account> account(const QString& id) const;
  BrowserOpener opener();
  // A JavaScript promise's answer as a future (false when it rejects).
  QFuture<bool> answerOf(QJSValue promise);

  AppState& state_;
  QJSValue deferred_;  // makes {promise, resolve, reject}
};

// Takes the answer of a JavaScript promise back to C++ once.
class JsAnswer : public QObject {
  Q_OBJECT
 public:
  explicit JsAnswer(QObject* parent) : QObject(parent) { promise_.start(); }
  QFuture<bool> future() { return promise_.future(); }
  Q_INVOKABLE void give(bool yes);

 private:
  QPromise<bool> promise_;
  bool given_ = false;
};

}  // namespace pellumar::ui
