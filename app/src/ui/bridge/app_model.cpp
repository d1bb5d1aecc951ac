#include "app_model.h"

#include <QtCore/QUrl>
#include <QtGui/QClipboard>
#include <QtGui/QDesktopServices>
#include <QtGui/QGuiApplication>
#include <QtQml/QJSEngine>

#include "src/core/async.h"
#include "src/core/failure.h"
#include "src/core/keyfile/keyfile.h"
#include "src/core/stats/stats.h"
#include "src/core/storage/file_system.h"

namespace pellumar::ui {

namespace {
std::string utf8(const QString& s) { return s.toStdString(); }
QString text(const std::string& s) { return QString::fromStdString(s); }
struct NoValue {};
}  // namespace

AppModel::AppModel(AppState& state, QObject* parent) : QObject(parent), state_(state) {
  connect(&state_, &AppState::changed, this, &AppModel::changed);
  setClipboard = [](const QString& value) { QGuiApplication::clipboard()->setText(value); };
  browser = [](std::string url) {
    return runNow([&url] {
      if (!QDesktopServices::openUrl(QUrl(text(url)))) throw StateError("Could not open the browser.");
    });
  };
}

QString AppModel::stage() const {
  switch (state_.stage()) {
    case AppState::Stage::loading: return "loading";
    case AppState::Stage::setup: return "setup";
    case AppState::Stage::showRecovery: return "showRecovery";
    case AppState::Stage::locked: return "locked";
    case AppState::Stage::ready: return "ready";
  }
  return "loading";
}

QStringList AppModel::problems() const {
  QStringList out;
  for (const std::string& p : state_.problems()) out << text(p);
  return out;
}

QString AppModel::recoveryKey() const { return text(state_.recoveryKeyToShow().value_or("")); }

QString AppModel::profileName() const { return state_.profile() ? text(state_.profile()->name) : QString(); }

QVariantList AppModel::accounts() const {
  QVariantList out;
  if (!state_.profile()) return out;
  for (const Account& a : state_.profile()->accounts) {
    QStringList names;
    for (const SyncPair& p : state_.pairsUsing(a)) names << text(p.name);
    out << QVariantMap{{"id", text(a.id)},
                       {"type", text(a.type)},
                       {"label", text(a.label)},
                       {"kind", a.type == "drive" ? QStringLiteral("Google Drive") : text(a.type)},
                       {"pairNames", names}};
  }
  return out;
}

int AppModel::deleteSafetyLimit() const {
  return state_.profile() ? int(state_.profile()->deleteSafetyLimit) : 0;
}

QJSValue AppModel::errorValue(std::exception_ptr failure) {
  QJSEngine* engine = qjsEngine(this);
  QJSValue error = engine->newErrorObject(QJSValue::GenericError, text(displayText(failure)));
  try {
    std::rethrow_exception(failure);
  } catch (const FormatException& e) {
    error.setProperty("formatMessage", QString::fromUtf8(e.what()));
  } catch (...) {
  }
  return error;
}

template <class T, class ToJs>
QJSValue AppModel::promise(QFuture<T> future, ToJs toJs) {
  QJSEngine* engine = qjsEngine(this);
  if (deferred_.isUndefined())
    deferred_ = engine->evaluate(
        "(function () { const d = {}; d.promise = new Promise((resolve, reject) => {"
        " d.resolve = resolve; d.reject = reject }); return d })");
  QJSValue d = deferred_.call();
  future.then(this, [this, d, toJs](QFuture<T> done) mutable {
    QJSValue value;
    try {
      if constexpr (std::is_void_v<T>) {
        done.waitForFinished();
        value = toJs(NoValue{});
      } else {
        value = toJs(done.result());
      }
    } catch (...) {
      d.property("reject").call({errorValue(std::current_exception())});
      return;
    }
    d.property("resolve").call({value});
  });
  return d.property("promise");
}

QJSValue AppModel::rejected(std::exception_ptr failure) {
  return promise(runNow([failure] { std::rethrow_exception(failure); }), [](NoValue) { return QJSValue(); });
}

namespace {
auto nothing = [](NoValue) { return QJSValue(); };
}

QJSValue AppModel::init() { return promise(state_.init(), nothing); }

QJSValue AppModel::createProfile(const QString& name, const QString& password) {
  return promise(state_.createProfile(utf8(name), utf8(password)), nothing);
}

void AppModel::recoverySaved() {
  try {
    state_.recoverySaved();
  } catch (...) {
    // Only asked for on the recovery screen, whose stage it needs.
  }
}

QJSValue AppModel::unlock(const QString& password) { return promise(state_.unlock(utf8(password)), nothing); }

QJSValue AppModel::recover(const QString& typedKey, const QString& newPassword) {
  std::string key = utf8(typedKey);
  try {
    std::string checked = normalizeRecoveryKey(key);
    crypto::wipe(checked);
  } catch (...) {
    crypto::wipe(key);
    return rejected(std::current_exception());
  }
  return promise(state_.recover(std::move(key), utf8(newPassword)), nothing);
}

void AppModel::lock() {
  try {
    state_.lock();
  } catch (...) {
    // Locking an already locked profile changes nothing.
  }
}

QJSValue AppModel::saveRecoveryKey(const QString& path) {
  const std::string name = state_.profile() ? state_.profile()->name : "";
  const std::string key = state_.recoveryKeyToShow().value_or("");
  auto writing = runCpu([file = fs::path(utf8(path)), body = recoveryKeyFileText(name, key, clock())]() mutable {
    auto files = platformFileSystem();
    files->writeFile(file, body);
    files->flushFile(file);
    crypto::wipe(body);
  });
  return promise(std::move(writing), [path](NoValue) { return QJSValue(path); });
}

BrowserOpener AppModel::opener() {
  return [b = browser](std::string url) { return b(std::move(url)); };
}

QJSValue AppModel::addGoogleDrive() {
  return promise(state_.addGoogleDrive(opener()), [](const Account& a) { return QJSValue(text(a.label)); });
}

std::optional<Account> AppModel::account(const QString& id) const {
  if (state_.profile())
    for (const Account& a : state_.profile()->accounts)
      if (a.id == utf8(id)) return a;
  return std::nullopt;
}

QJSValue AppModel::reconnectAccount(const QString& accountId) {
  auto a = account(accountId);
  if (!a) return rejected(std::make_exception_ptr(StateError("No such account.")));
  return promise(state_.reconnectAccount(*a, opener()), [label = text(a->label)](NoValue) { return QJSValue(label); });
}

QJSValue AppModel::removeAccount(const QString& accountId) {
  auto a = account(accountId);
  if (!a) return rejected(std::make_exception_ptr(StateError("No such account.")));
  return promise(state_.removeAccount(*a), nothing);
}

QString AppModel::formatBytes(double bytes) const { return text(pellumar::formatBytes(bytes)); }

QString AppModel::formatEta(const QVariant& seconds) const {
  if (!seconds.isValid() || seconds.isNull()) return text(pellumar::formatEta(std::nullopt));
  return text(pellumar::formatEta(seconds.toLongLong()));
}

QStringList AppModel::pairsUsing(const QString& accountId) const {
  QStringList names;
  if (auto a = account(accountId))
    for (const SyncPair& p : state_.pairsUsing(*a)) names << text(p.name);
  return names;
}

}  // namespace pellumar::ui
