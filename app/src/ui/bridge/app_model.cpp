/*
 * Carries the QML side's calls into the application state and brings values back as Qt copies.
 * What is read from the profile is built afresh on each call, with an empty or default value when
 * there is none. Actions that take time return a JavaScript promise: `promise` settles it from a
 * QFuture on the application's loop, and `rejected` sends early failures down the same path. In
 * the other direction, `answerOf` turns a script's answer into a future, for the questions of pair
 * runs and update installs.
 */
#include "app_model.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QPointer>
#include <QtCore/QStandardPaths>
#include <QtCore/QUrl>
#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>
#include <QtQml/QJSEngine>

#include "src/core/async.h"
#include "src/core/ferrow_plan/ferrow_plan.h"
#include "src/core/platform/process.h"
#include "src/google_oauth/browser_opener.h"
#include "src/core/update/install_flow.h"
#include "src/core/failure.h"
#include "src/core/keyfile/keyfile.h"
#include "src/core/platform/platform.h"
#include "src/core/stats/stats.h"
#include "src/core/storage/file_system.h"
#include "src/core/sync_service/sync_service.h"

namespace pellumar::ui {

namespace {
// QString holds UTF-16 and these std::strings hold UTF-8; text crosses between the two through
// this pair of helpers.
std::string utf8(const QString& s) { return s.toStdString(); }
QString text(const std::string& s) { return QString::fromStdString(s); }
// Stands in for the result of a `QFuture<void>`, so that `promise` can call its converter with one
// argument in both cases.
struct NoValue {};
}  // namespace

// The state is held by reference and must outlive the model. Its `changed` signal is passed on as
// the model's own, which tells listeners to read the values again.
AppModel::AppModel(AppState& state, QObject* parent) : QObject(parent), state_(state) {
  connect(&state_, &AppState::changed, this, &AppModel::changed);
  // These effects on the system sit in function members, so replacing one needs no change in the
  // methods that call it.
  setClipboard = [](const QString& value) { QGuiApplication::clipboard()->setText(value); };
  openFolder = [](const std::filesystem::path& folder) { platform::openFolder(folder); };
  exitApp = [](int code) { QCoreApplication::exit(code); };
  browser = systemBrowserOpener();
}

QString AppModel::stage() const {
  switch (state_.stage()) {
    case AppState::Stage::loading: return "loading";
    case AppState::Stage::setup: return "setup";
    case AppState::Stage::showRecovery: return "showRecovery";
    case AppState::Stage::locked: return "locked";
    case AppState::Stage::ready: return "ready";
  }
  // The switch has no default label, so a compiler can warn about a stage without a case; this
  // line only serves a value outside the enum.
  return "loading";
}

QStringList AppModel::problems() const {
  QStringList out;
  for (const std::string& p : state_.problems()) out << text(p);
  return out;
}

// Empty when no key is waiting to be shown.
QString AppModel::recoveryKey() const { return text(state_.recoveryKeyToShow().value_or("")); }

QString AppModel::profileName() const { return state_.profile() ? text(state_.profile()->name) : QString(); }

// `type` stays the raw value for code to compare, while `kind` is the text for display; a type
// other than "drive" is shown as it is.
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

// Builds a JavaScript Error whose message is the display text. Two kinds of failure get an extra
// property, so a script can tell them apart without comparing messages: `formatMessage` with the
// exception's own text, and `wrongPassword` as a flag. Others keep the message alone, which is why
// the last handler is empty.
QJSValue AppModel::errorValue(std::exception_ptr failure) {
  QJSEngine* engine = qjsEngine(this);
  QJSValue error = engine->newErrorObject(QJSValue::GenericError, text(displayText(failure)));
  try {
    std::rethrow_exception(failure);
  } catch (const FormatException& e) {
    error.setProperty("formatMessage", QString::fromUtf8(e.what()));
  } catch (const WrongPasswordException&) {
    error.setProperty("wrongPassword", true);
  } catch (...) {
  }
  return error;
}

// Links a future to a new JavaScript promise: `toJs` makes the resolved value, and a stored
// exception, or one from `toJs`, rejects with `errorValue`. The model must already belong to a QML
// engine, because `qjsEngine` finds none otherwise.
template <class T, class ToJs>
QJSValue AppModel::promise(QFuture<T> future, ToJs toJs) {
  QJSEngine* engine = qjsEngine(this);
  // The script function is compiled once and kept; each call of it returns a new object holding a
  // promise with its own `resolve` and `reject`, so calls in progress do not mix.
  if (deferred_.isUndefined())
    deferred_ = engine->evaluate(
        "(function () { const d = {}; d.promise = new Promise((resolve, reject) => {"
        " d.resolve = resolve; d.reject = reject }); return d })");
  QJSValue d = deferred_.call();
  // (On the application's loop: a model that is gone by then answers nothing.)
  future.then(QCoreApplication::instance(), [self = QPointer<AppModel>(this), d, toJs](QFuture<T> done) mutable {
    if (!self) return;
    AppModel* model = self.data();
    QJSValue value;
    try {
      // The continuation takes the future rather than its value, so it also runs after a failure.
      // `waitForFinished` does not block here, as the future is done, but it rethrows the stored
      // exception; `result` does the same in the other branch.
      if constexpr (std::is_void_v<T>) {
        done.waitForFinished();
        value = toJs(NoValue{});
      } else {
        value = toJs(done.result());
      }
    } catch (...) {
      d.property("reject").call({model->errorValue(std::current_exception())});
      return;
    }
    d.property("resolve").call({value});
  });
  return d.property("promise");
}

// The exception goes through a failed future, so the script sees an early refusal just like a
// failure of the action itself. The converter is there for the signature; it is not reached.
QJSValue AppModel::rejected(std::exception_ptr failure) {
  return promise(runNow([failure] { std::rethrow_exception(failure); }), [](NoValue) { return QJSValue(); });
}

namespace {
// For actions whose completion is their whole result: the promise resolves with undefined.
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

// The typed key is checked first, so a malformed one is rejected before the state is asked for
// anything. The normalized copy serves only this check and is wiped at once; the typed copy is
// wiped on failure and otherwise moved into the call.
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
  // The file's text is built here, before the task starts, so the task holds its own copies and
  // does not touch the model. It is `mutable` because it wipes that text after the file is written
  // and flushed.
  auto writing = runCpu([file = platform::pathFromQString(path), body = recoveryKeyFileText(name, key, clock())]() mutable {
    auto files = platformFileSystem();
    files->writeFile(file, body);
    files->flushFile(file);
    crypto::wipe(body);
  });
  // Resolves with the path as it was given, so the caller can show where the key went.
  return promise(std::move(writing), [path](NoValue) { return QJSValue(path); });
}

// The returned function holds a copy of `browser`, so a sign-in under way keeps its opener even if
// the member is replaced or the model goes.
BrowserOpener AppModel::opener() {
  return [b = browser](std::string url) { return b(std::move(url)); };
}

QJSValue AppModel::addGoogleDrive() {
  return promise(state_.addGoogleDrive(opener()), [](const Account& a) { return QJSValue(text(a.label)); });
}

// Returns a copy, which stays valid when the profile's account list changes.
std::optional<Account> AppModel::account(const QString& id) const {
  if (state_.profile())
    for (const Account& a : state_.profile()->accounts)
      if (a.id == utf8(id)) return a;
  return std::nullopt;
}

QJSValue AppModel::reconnectAccount(const QString& accountId) {
  auto a = account(accountId);
  if (!a) return rejected(std::make_exception_ptr(StateError("No such account.")));
  // The label is taken before the call, because the promise resolves only later and needs a value
  // of its own.
  return promise(state_.reconnectAccount(*a, opener()), [label = text(a->label)](NoValue) { return QJSValue(label); });
}

QJSValue AppModel::removeAccount(const QString& accountId) {
  auto a = account(accountId);
  if (!a) return rejected(std::make_exception_ptr(StateError("No such account.")));
  return promise(state_.removeAccount(*a), nothing);
}

QString AppModel::formatBytes(double bytes) const { return text(pellumar::formatBytes(bytes)); }

// Both undefined and null from a script mean an unknown time and reach the formatter as no value;
// a 0 is passed on as a real number of seconds.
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


// Only the first answer counts, since a promise can be finished once. Deletion is deferred because
// the call may come from a script that is still using this object.
void JsAnswer::give(bool yes) {
  if (given_) return;
  given_ = true;
  promise_.addResult(yes);
  promise_.finish();
  deleteLater();
}

namespace {
QVariant lastRunValue(const std::optional<RunSummary>& run) {
  // A null pointer in the variant becomes null in a script, so a pair that never ran can be told
  // from one with a result.
  if (!run) return QVariant::fromValue(nullptr);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(run->finished.time_since_epoch()).count();
  return QVariantMap{{"finished", QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC)},
                     {"ok", run->ok},
                     {"message", text(run->message)}};
}
}  // namespace

QVariantList AppModel::pairs() const {
  QVariantList out;
  if (!state_.profile()) return out;
  const ProfileData& profile = *state_.profile();
  for (const SyncPair& p : profile.pairs) {
    // The account may be absent from the profile; the pair is still listed, with placeholder texts
    // for the account's kind and label.
    const std::optional<Account> a = profile.account(p.accountId);
    out << QVariantMap{{"id", text(p.id)},
                       {"name", text(p.name)},
                       {"localPath", text(p.localPath)},
                       {"accountId", text(p.accountId)},
                       {"cloudPath", text(p.cloudPath)},
                       {"encrypt", p.encrypt},
                       {"mediaOnly", p.mediaOnly},
                       {"mirrorDeletes", p.mirrorDeletes},
                       {"accountKind", !a ? QStringLiteral("missing account")
                                          : a->type == "drive" ? QStringLiteral("Google Drive") : text(a->type)},
                       {"accountLabel", a ? text(a->label) : QStringLiteral("?")},
                       {"lastRun", lastRunValue(p.lastRunShown())}};
  }
  return out;
}

QString AppModel::speed() const {
  // Without a profile the balanced mode's name is given.
  return text(std::string(speedModeName(state_.profile() ? state_.profile()->speed : SpeedMode::balanced)));
}

QString AppModel::keyFilePath() const {
  if (!state_.profile()) return {};
  return QDir::toNativeSeparators(platform::qStringOf(state_.repo().keyFileFor(state_.profile()->id)));
}

QString AppModel::appVersion() const { return text(std::string(pellumar::appVersion())); }

namespace {
// The user's folder of the kind when it is there, else the home folder.
QUrl folderOrHome(QStandardPaths::StandardLocation kind) {
  const QString folder = QStandardPaths::writableLocation(kind);
  return QUrl::fromLocalFile(!folder.isEmpty() && QDir(folder).exists() ? folder : QDir::homePath());
}
}  // namespace

QUrl AppModel::documentsFolder() const { return folderOrHome(QStandardPaths::DocumentsLocation); }
QUrl AppModel::picturesFolder() const { return folderOrHome(QStandardPaths::PicturesLocation); }
bool AppModel::fileExists(const QString& path) const { return QFileInfo::exists(path); }
QString AppModel::localPath(const QUrl& url) const { return QDir::toNativeSeparators(url.toLocalFile()); }
QUrl AppModel::fileUrl(const QString& path) const { return QUrl::fromLocalFile(QDir::fromNativeSeparators(path)); }

// Works out the path to save to. A URL picked in a dialog wins over typed text. A relative typed
// path is placed in `folder`, and an existing directory gets `defaultName` added. Otherwise
// `suffix` is added only when the name has none: with folder /home/u/docs and suffix "txt",
// "keys/a" becomes /home/u/docs/keys/a.txt, while "keys/a.bak" keeps its ending. An empty typed
// text leads to `folder` itself, so it ends in `defaultName` when that folder exists.
QString AppModel::savePath(const QUrl& folder, const QUrl& chosen, const QString& typed, const QString& defaultName,
                           const QString& suffix) const {
  if (chosen.isLocalFile() || !chosen.scheme().isEmpty()) return localPath(chosen);
  QString path = QDir::fromNativeSeparators(typed);
  if (!QDir::isAbsolutePath(path)) path = QDir(folder.toLocalFile()).filePath(path);
  path = QDir::cleanPath(path);
  const QFileInfo file(path);
  if (file.isDir()) {
    path = QDir(path).filePath(defaultName);
  } else if (!suffix.isEmpty() && file.suffix().isEmpty()) {
    path += "." + suffix;
  }
  return QDir::toNativeSeparators(path);
}
QString AppModel::engineVersion() const { return text(state_.engineVersion()); }
QString AppModel::updateStatus() const { return text(state_.updateStatus().value_or("")); }
QString AppModel::updateVersion() const { return state_.update() ? text(state_.update()->version) : QString(); }

QString AppModel::newPairId() const { return text(pellumar::newPairId()); }

// Saves a new pair or edits a known one, decided by whether the id is already in the profile.
QJSValue AppModel::savePair(const QVariantMap& map) {
  const std::string id = utf8(map.value("id").toString());
  std::optional<SyncPair> pair;
  // For a known pair only the name and the two switches are taken from the map. Its local path,
  // account, cloud path and encryption stay as stored, whatever the map says.
  if (state_.profile())
    for (const SyncPair& p : state_.profile()->pairs)
      if (p.id == id)
        pair = p.copyWith({.name = utf8(map.value("name").toString()),
                           .mediaOnly = map.value("mediaOnly").toBool(),
                           .mirrorDeletes = map.value("mirrorDeletes").toBool()});
  // With an unknown id every field comes from the map; a missing key reads as an empty text or
  // false.
  if (!pair)
    pair = SyncPair{.id = id,
                    .name = utf8(map.value("name").toString()),
                    .localPath = utf8(map.value("localPath").toString()),
                    .accountId = utf8(map.value("accountId").toString()),
                    .cloudPath = utf8(map.value("cloudPath").toString()),
                    .encrypt = map.value("encrypt").toBool(),
                    .mediaOnly = map.value("mediaOnly").toBool(),
                    .mirrorDeletes = map.value("mirrorDeletes").toBool()};
  // An exception thrown before there is a future would otherwise leave this method directly; here
  // it becomes a rejected promise, so the caller handles one form of failure.
  try {
    return promise(state_.savePair(*pair), nothing);
  } catch (...) {
    return rejected(std::current_exception());
  }
}

QJSValue AppModel::removePair(const QString& pairId) {
  if (state_.profile())
    for (const SyncPair& p : state_.profile()->pairs)
      if (p.id == utf8(pairId)) {
        try {
          return promise(state_.removePair(p), nothing);
        } catch (...) {
          return rejected(std::current_exception());
        }
      }
  return rejected(std::make_exception_ptr(StateError("No such pair.")));
}

// An empty text means that there is no clash, or no profile to look in.
QString AppModel::cloudFolderClash(const QString& accountId, const QString& cloudFolder) const {
  if (!state_.profile()) return {};
  const auto clash = pellumar::cloudFolderClash(state_.profile()->pairs, utf8(accountId), utf8(cloudFolder));
  return clash ? text(clashText(*clash)) : QString();
}

// The memory figure is transfers times chunk size, as each transfer is counted with one chunk: 4
// transfers of 8 MiB would give 4 * 8 * 1048576 = 33554432 bytes. The factor is a double, so the
// product cannot overflow an integer type at that step.
QString AppModel::speedLabel(const QString& mode) const {
  const SpeedMode m = speedModeFromName(utf8(mode));
  const SpeedSettings s = SpeedSettings::of(m);
  return QString("%1: %2 files at once, %3 MB chunks (about %4 of memory)")
      .arg(m == SpeedMode::max ? "Max speed" : "Balanced")
      .arg(s.transfers)
      .arg(s.chunkMiB)
      .arg(text(pellumar::formatBytes(double(s.transfers) * s.chunkMiB * 1048576.0)));
}

// The mode's name is parsed inside the try, so a failure there also rejects the promise.
QJSValue AppModel::setSpeed(const QString& mode) {
  try {
    return promise(state_.setSpeed(speedModeFromName(utf8(mode))), nothing);
  } catch (...) {
    return rejected(std::current_exception());
  }
}

QJSValue AppModel::setDeleteLimit(int limit) {
  try {
    return promise(state_.setDeleteLimit(limit), nothing);
  } catch (...) {
    return rejected(std::current_exception());
  }
}

QJSValue AppModel::changePassword(const QString& current, const QString& newPassword) {
  try {
    return promise(state_.changePassword(utf8(current), utf8(newPassword)), nothing);
  } catch (...) {
    return rejected(std::current_exception());
  }
}

QJSValue AppModel::checkUpdates() { return promise(state_.checkUpdates(false), nothing); }

void AppModel::openKeyFileFolder() {
  if (!state_.profile()) return;
  // The key file's path comes from the repository; only its parent folder is opened.
  openFolder(state_.repo().keyFileFor(state_.profile()->id).parent_path());
}

// Turns what a script callback returned into a future yes or no. The callback may return a promise
// or a plain value. A fulfilled promise is judged by JavaScript truth and a rejected one counts as
// no; one that never settles leaves the future open.
QFuture<bool> AppModel::answerOf(QJSValue promise) {
  QJSEngine* engine = qjsEngine(this);
  auto* answer = new JsAnswer(this);
  // Taken before any answer is given, because `give` schedules the object's deletion while the
  // future stays usable.
  QFuture<bool> future = answer->future();
  // Without a `then` function the value is the answer itself; undefined, as from a callback that
  // returns nothing, means no.
  if (!promise.property("then").isCallable()) {
    answer->give(promise.toBool());
    return future;
  }
  QJSValue answering = engine->evaluate(
      "(function (promise, answer) { promise.then(yes => answer.give(!!yes), () => answer.give(false)) })");
  answering.call({promise, engine->newQObject(answer)});
  return future;
}

namespace {

QString phaseName(RunPhase phase) {
  switch (phase) {
    case RunPhase::checking: return "checking";
    case RunPhase::counting: return "counting";
    case RunPhase::previews: return "previews";
    case RunPhase::uploading: return "uploading";
    case RunPhase::uploadingPreviews: return "uploadingPreviews";
    case RunPhase::done: return "done";
  }
  return "checking";
}

// Counts are passed as doubles, the number type of JavaScript, which is exact for whole numbers up
// to 2^53 (9007199254740992).
QVariantMap reportOf(const RunUpdate& u) {
  QVariantMap report{{"phase", phaseName(u.phase)}, {"text", text(u.text)}};
  if (u.progress) {
    const RunProgress& p = *u.progress;
    QVariantList transferring;
    for (const InFlight& f : p.transferring)
      transferring << QVariantMap{{"name", text(f.name)},
                                  {"percentage", f.percentage},
                                  {"size", double(f.size)},
                                  {"speed", f.speed}};
    QVariantMap progress{{"bytes", double(p.bytes)},
                         {"totalBytes", double(p.totalBytes)},
                         {"transfers", double(p.transfers)},
                         {"totalTransfers", double(p.totalTransfers)},
                         {"errors", double(p.errors)},
                         {"speed", p.speed},
                         {"fraction", p.fraction()},
                         {"transferring", transferring}};
    // Optional values are left out when unknown, so a script reads undefined rather than a
    // misleading 0.
    if (p.eta) progress["eta"] = double(*p.eta);
    report["progress"] = progress;
  }
  if (u.previewsDone) report["previewsDone"] = double(*u.previewsDone);
  if (u.previewsTotal) report["previewsTotal"] = double(*u.previewsTotal);
  return report;
}

QVariantMap summaryOf(const RunSummary& s) {
  return {{"ok", s.ok}, {"message", text(s.message)}, {"files", double(s.files)}, {"bytes", double(s.bytes)}};
}

}  // namespace

// Starts a run and resolves with its summary. An unknown pair, or a standard exception while
// starting, also resolves, with `ok` false and the reason as message, so the caller can show it
// like a finished run. A failure stored in the run's future rejects instead.
QJSValue AppModel::runPair(const QString& pairId, const QJSValue& confirmDeletes, const QJSValue& onUpdate) {
  // Using `this` here is sound because `promise` checks that the model still exists before it
  // calls the converter.
  auto toJs = [this](const RunSummary& s) { return qjsEngine(this)->toScriptValue(summaryOf(s)); };
  std::optional<SyncPair> pair;
  if (state_.profile())
    for (const SyncPair& p : state_.profile()->pairs)
      if (p.id == utf8(pairId)) pair = p;
  auto failed = [&](const std::string& message) {
    return promise(runNow([s = RunSummary{.finished = now(), .ok = false, .message = message}] { return s; }), toJs);
  };
  if (!pair) return failed("No such pair.");
  // A run goes on after the screen that started it is gone.
  QPointer<AppModel> self(this);
  // With the model gone nobody can be asked, so the answer is no. The callback gets the number of
  // deletes as its argument.
  ConfirmDeletes confirm = [self, confirmDeletes](int64_t count) mutable {
    if (!self) return QtFuture::makeReadyFuture(false);
    return self->answerOf(confirmDeletes.call({QJSValue(double(count))}));
  };
  // Updates are optional: they are dropped when no function was passed or the model is gone, and
  // the run itself continues.
  OnRunUpdate update = [self, onUpdate](const RunUpdate& u) mutable {
    if (self && onUpdate.isCallable()) onUpdate.call({qjsEngine(self.data())->toScriptValue(reportOf(u))});
  };
  try {
    return promise(state_.runPair(*pair, std::move(confirm), std::move(update)), toJs);
  } catch (const std::exception& e) {
    return failed(e.what());
  }
}

// Wraps a script object's functions as the view of the install flow: the flow asks, shows progress
// and reports errors through them, and the promise settles when the flow ends.
QJSValue AppModel::installUpdate(const QJSValue& view) {
  // The view's parts run later: each does nothing once the model is gone.
  QPointer<AppModel> self(this);
  InstallFlowView v;
  v.confirm = [self, view](const std::string& title, const std::string& message, const std::string& label) mutable {
    if (!self) return QtFuture::makeReadyFuture(false);
    return self->answerOf(view.property("confirm").call({text(title), text(message), text(label)}));
  };
  // Gives false once the model is gone, so the flow does not take a vanished view for a visible
  // one.
  v.shown = [self, view]() mutable { return self && view.property("shown").call().toBool(); };
  v.openProgress = [self, view]() mutable {
    if (self) view.property("openProgress").call();
  };
  // An unknown fraction is passed as null, which a script can tell from a real 0.
  v.progress = [self, view](std::optional<double> f) mutable {
    if (self) view.property("progress").call({f ? QJSValue(*f) : QJSValue(QJSValue::NullValue)});
  };
  v.closeProgress = [self, view]() mutable {
    if (self) view.property("closeProgress").call();
  };
  v.showError = [self, view](const std::string& message) mutable {
    if (self) view.property("showError").call({text(message)});
  };
  v.exitApp = [self](int code) {
    if (self) self->exitApp(code);
  };
  return promise(installUpdateFlow(updateChecker, state_.update(), std::move(v)), nothing);
}

// As in `formatEta`, undefined and null mean unknown, while 0 is a real fraction.
QString AppModel::progressPercent(const QVariant& fraction) const {
  if (!fraction.isValid() || fraction.isNull()) return text(pellumar::progressPercent(std::nullopt));
  return text(pellumar::progressPercent(fraction.toDouble()));
}

}  // namespace pellumar::ui
