// The app state as the screens see it: its fields as properties in QML's
// own types, its operations as methods that give a JavaScript promise. A
// promise resolves with the operation's result and rejects with an Error
// whose message is the failure's display text; a format error also carries
// its bare sentence as `formatMessage`.
//
// Nothing here logs: passwords and keys pass through on their way to the
// app state and are not kept.
#pragma once

#include <QtCore/QFuture>
#include <QtCore/QObject>
#include <QtCore/QStringList>
#include <QtCore/QVariant>
#include <QtQml/QJSValue>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <string>

#include "src/core/app_state/app_state.h"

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

  QString stage() const;
  QStringList problems() const;
  QString recoveryKey() const;
  QString profileName() const;
  QVariantList accounts() const;
  int deleteSafetyLimit() const;

  Q_INVOKABLE QJSValue init();
  Q_INVOKABLE QJSValue createProfile(const QString& name, const QString& password);
  Q_INVOKABLE void recoverySaved();
  Q_INVOKABLE QJSValue unlock(const QString& password);
  // Checks the key's form first, then recovers with the new password.
  Q_INVOKABLE QJSValue recover(const QString& typedKey, const QString& newPassword);
  Q_INVOKABLE void lock();

  // Writes the recovery key text file to exactly `path`; resolves with it.
  Q_INVOKABLE QJSValue saveRecoveryKey(const QString& path);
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

 signals:
  void changed();

 private:
  template <class T, class ToJs>
  QJSValue promise(QFuture<T> future, ToJs toJs);
  QJSValue rejected(std::exception_ptr failure);
  QJSValue errorValue(std::exception_ptr failure);
  std::optional<Account> account(const QString& id) const;
  BrowserOpener opener();

  AppState& state_;
  QJSValue deferred_;  // makes {promise, resolve, reject}
};

}  // namespace pellumar::ui
