// What the screen tests work with: an app state over fakes (a profile
// folder in a temporary folder, the in-memory token store, the scripted
// engine, the fake Google and a scripted browser, small key derivation
// parameters), brought to a chosen stage and given to QML as an app model;
// and a run service whose reports the tests feed by hand.
#pragma once

#include <QtCore/QObject>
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
  // engine (true), clientFile (true).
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

  // The recovery key shown when the profile was made, and a scratch folder.
  Q_INVOKABLE QString recoveryKey() const;
  Q_INVOKABLE QString folder() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> d_;
  int opens_ = 0;
  QString clipboard_;
  QString browserChoice_ = "approve";
};

}  // namespace pellumar::ui::testing
