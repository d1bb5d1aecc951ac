/*
 * Gives the QML screen tests an AppModel over an AppState whose surroundings are under the test's
 * control: tokens in memory, a scripted or real engine, a fake Google, scripted browsers and a
 * temporary folder. make builds a new Impl, takes the state to the asked stage through its own
 * operations, then sets the model's callbacks to record what they get. Methods that work through
 * d_ need make to have run first. The Publisher, with its signing key and update server, is apart
 * from the Impl: it is built on first need and stays when make replaces the rest.
 */
#include "screen_rig.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QCryptographicHash>
#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>
#include <QtCore/QUrl>
#include <QtQml/QQmlEngine>

#include "src/core/async.h"
#include "src/core/platform/platform.h"
#include "src/core/sync_service/sync_service.h"
#include "src/core/update_check/update_info.h"
#include "src/secrets/token_store.h"
#include "testing/fake_engine.h"
#include "testing/fake_google.h"
#include "testing/helpers.h"
#include "testing/media_fixtures.h"
#include "testing/signing_key.h"
#include "testing/update_server.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace pellumar::ui::testing {

namespace fs = std::filesystem;
using pellumar::testing::await;
using pellumar::testing::FakeEngine;
using pellumar::testing::FakeGoogle;
using pellumar::testing::ScriptedBrowser;
using pellumar::testing::TempDir;

namespace {
const char kPassword[] = "correct horse battery";
// A fixed time makes the saved recovery key file the same on every run, so expectedRecoveryFile
// can give its exact text.
DateTime fixedTime() { return DateTime(std::chrono::seconds(1781000000)); }

// The update check as the rig sets it.
class RigUpdates final : public UpdateSource {
 public:
  // "hold" leaves a check pending until release, "fail" ends it with an exception, "offer" gives
  // the offer below; any other word means no update.
  QString answer = "none";
  std::optional<UpdateInfo> offer;
  // Kept alive here, because destroying an unfinished QPromise cancels its future.
  std::vector<std::shared_ptr<QPromise<std::optional<UpdateInfo>>>> held;

  QFuture<std::optional<UpdateInfo>> checkForUpdate() override {
    auto p = std::make_shared<QPromise<std::optional<UpdateInfo>>>();
    p->start();
    QFuture<std::optional<UpdateInfo>> f = p->future();
    if (answer == "hold") {
      held.push_back(p);
      return f;
    }
    if (answer == "fail")
      p->setException(std::make_exception_ptr(UpdateException("Couldn't reach 127.0.0.1. Check your internet and try again.")));
    else
      p->addResult(answer == "offer" ? offer : std::nullopt);
    p->finish();
    return f;
  }
  // Ends the held checks with "no update", whatever answer says by now.
  void release() {
    for (auto& p : held) {
      p->addResult(std::nullopt);
      p->finish();
    }
    held.clear();
  }
};
}  // namespace

// The publisher: its key and update server, and the installer it serves.
struct ScreenRig::Publisher {
  // The order of the members matters: log lies in dir, and installer and logVariable are built
  // from log.
  TempDir dir;
  pellumar::testing::SigningKey key;
  pellumar::testing::UpdateServer server;
  fs::path log = dir.path() / "installer.log";
  // Its arguments, a line each (on Windows a program of ours, which writes
  // "end" after them).
  std::string installer = platform::kWindows
                              ? pellumar::testing::windowsInstallerStandIn()
                              : "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + log.string() + "'\n";
  pellumar::testing::EnvVar logVariable{pellumar::testing::kInstallerLogVariable, log.string().c_str()};
  // The system's temporary folder (Windows reads TMP) as it was before the
  // publisher's: back once it goes, for the rigs of the test files after
  // this one.
  static constexpr const char* kTmpVariable = platform::kWindows ? "TMP" : "TMPDIR";
  pellumar::testing::EnvVar tmp{kTmpVariable, nullptr};
};

// Built on first use, so a test that offers no update starts no update server.
ScreenRig::Publisher& ScreenRig::publisher() {
  if (!publisher_) {
    publisher_ = std::make_unique<Publisher>();
    // Downloads go below the system's temporary folder: here, the rig's.
    fs::create_directories(publisher_->dir.path() / "tmp");
    // Set after the Publisher is built, so that its tmp member has met the variable's earlier
    // value, the one to put back.
    qputenv(Publisher::kTmpVariable, QByteArray::fromStdString((publisher_->dir.path() / "tmp").string()));
  }
  return *publisher_;
}

struct ScreenRig::Impl {
  // Declared first and so destroyed last: the folder outlives the engine, the state and the
  // working folder that use it.
  TempDir tmp;
  fs::path profiles = tmp.path() / "Orlund Pellumar" / "profiles";
  std::shared_ptr<MemoryTokenStore> tokens = std::make_shared<MemoryTokenStore>();
  std::unique_ptr<FakeEngine> engine;
  bool realEngine = false;
  // While a run over the engine may go: the cloud folder is the working one.
  std::unique_ptr<pellumar::testing::WorkingFolder> inCloud;
  FakeGoogle google;
  bool clientFile = true;
  std::string recoveryKey;
  std::vector<std::unique_ptr<ScriptedBrowser>> browsers;
  std::vector<std::string> waiting;  // URLs of sign-ins the user has not answered
  // The model holds a reference to the state, so it is declared after it and goes before it.
  std::unique_ptr<AppState> state;
  std::unique_ptr<AppModel> model;
  std::shared_ptr<RigUpdates> updates = std::make_shared<RigUpdates>();
  QVariantList exits;
  QStringList opened;

  // Each call makes a new repo over the same profiles folder and token store, so a new state finds
  // what the one before it saved.
  AppState::Services services() {
    AppState::Services s;
    s.repo = std::make_shared<ProfileRepo>(profiles, tokens, platformFileSystem());
    // The real engine wins over the fake one; with neither, locateEngine finds nothing, as on a
    // machine without an engine.
    std::optional<std::string> exe = realEngine ? std::optional(pellumar::testing::realFerrow())
                                     : engine ? std::optional(engine->exe())
                                              : std::nullopt;
    s.locateEngine = [exe] { return exe; };
    s.noConfigFile = tmp.path() / "no-ferrow.conf";
    const fs::path clientFolder = tmp.path() / "Pellumar-dev";
    // The choice is copied in, so clientFile has to be set before fresh. Without the client file
    // the app's own loader runs on a folder the rig does not create.
    s.loadGoogleClient = [loads = clientFile, clientFolder] {
      if (loads) return GoogleClient{std::string(builtInGoogleClientId()), "the-secret"};
      return loadGoogleClient(clientFolder);
    };
    s.signIn = google.settings();
    // Small costs keep key derivation quick, as make creates a profile for each stage after
    // "setup".
    s.newKeyFileKdf = KdfParams{8, 1, 1};
    s.updates = updates;
    s.runService = [](ProfileRepo& repo, FerrowRunner& runner, const DriveClient& client) {
      return std::make_shared<SyncService>(repo, runner, client);
    };
    return s;
  }
  // Acts as a restart of the app: a new state over the same stored files, with no password given
  // yet. The model goes first because it refers to the old state, and the callbacks set on it go
  // too, so make calls this before it builds the model.
  void fresh() {
    model.reset();
    state = std::make_unique<AppState>(services());
  }
};

// Defined here, where Impl and Publisher are complete types, as their unique_ptr members need that
// to delete them.
ScreenRig::ScreenRig() = default;
ScreenRig::~ScreenRig() = default;

// The stages build on each other and the walk stops at the asked one: "loading" does not call
// init, "setup" stops after it, "showRecovery" after the profile is created, "locked" after a
// restart over the saved profile. Any other name, such as "ready", leaves the profile open.
AppModel* ScreenRig::make(const QString& stage, const QVariantMap& options) {
  if (d_) {
    // Checks still held never finish: the state that waits for them goes.
    static auto* parked = new std::vector<std::shared_ptr<QPromise<std::optional<UpdateInfo>>>>;
    // The vector is deliberately not freed: destroying these promises would cancel their futures
    // and wake the old state's waiting code.
    for (auto& p : d_->updates->held) parked->push_back(std::move(p));
    d_->updates->held.clear();
    // The model QML still holds goes at the next turn of the loop.
    d_->model.release()->deleteLater();
    // The rest of the old rig (its fake servers and its folder) goes after
    // the state: once the state's connections to the servers are closed, a
    // server stops at once instead of waiting out their keep-alive.
    AppState* state = d_->state.release();
    // The state is released from the old Impl before this, so deleting the Impl does not delete
    // the state again. Model and state are deleted in the order they were posted, the Impl last.
    QObject::connect(state, &QObject::destroyed, [old = d_.release()] { delete old; });
    state->deleteLater();
  }
  d_ = std::make_unique<Impl>();
  opens_ = 0;
  d_->clientFile = options.value("clientFile", true).toBool();
  d_->realEngine = options.value("engine").toString() == "real";
  // A fake engine is the default and false gives none. "real" has to be ruled out first, since
  // that text also converts to true.
  if (!d_->realEngine && options.value("engine", true).toBool()) {
    d_->engine = std::make_unique<FakeEngine>(d_->tmp.path() / "bin");
    d_->engine->script("version", {{"steps", {{{"out", "ferrow v1.2.3\n"}}}}, {"exit", 0}});
  }
  d_->google.setToken(200, FakeGoogle::tokens("acc-1", "ref-1"));
  d_->fresh();
  if (stage != "loading") {
    await(d_->state->init());
    if (stage != "setup") {
      await(d_->state->createProfile("Ann", kPassword));
      // Copied while the state still offers the key to show; recoveryKey and expectedRecoveryFile
      // use this copy later.
      d_->recoveryKey = d_->state->recoveryKeyToShow().value_or("");
      if (stage != "showRecovery") {
        d_->state->recoverySaved();
        if (stage == "locked") {
          d_->fresh();
          await(d_->state->init());
        }
      }
    }
  }
  // Has to come before the model is built, because it calls fresh. It also needs a stage with an
  // open profile.
  if (options.value("realRun").toBool()) prepareRealRun();
  d_->model = std::make_unique<AppModel>(*d_->state);
  // make returns a QObject without a parent, which QML would otherwise take as its own and could
  // collect while the Impl still owns it.
  QQmlEngine::setObjectOwnership(d_->model.get(), QQmlEngine::CppOwnership);
  d_->model->clock = fixedTime;
  clipboard_.clear();
  d_->model->setClipboard = [this](const QString& value) { clipboard_ = value; };
  d_->model->exitApp = [this](int code) { d_->exits << code; };
  d_->model->openFolder = [this](const fs::path& folder) { d_->opened << QString::fromStdString(folder.string()); };
  // browserChoice_ is read at each opening, so setBrowser also works after make. opens_ counts
  // refused openings too.
  d_->model->browser = [this](std::string url) -> QFuture<void> {
    ++opens_;
    Impl& d = *d_;
    if (browserChoice_ == "refuse")
      return runNow([] { throw StateError("Could not open the browser."); });
    // The opening succeeds but nobody answers the sign-in page; the URL waits for release.
    if (browserChoice_ == "wait") {
      d.waiting.push_back(url);
      return runNow([] {});
    }
    // Kept in the Impl, as the scripted browser has to outlive this call while the sign-in goes
    // on.
    d.browsers.push_back(std::make_unique<ScriptedBrowser>(ScriptedBrowser::Choice::approve));
    return d.browsers.back()->opener()(std::move(url));
  };
  return d_->model.get();
}

// Signs in through the state's own flow, with the label as the e-mail address Google reports. The
// label goes into the JSON unescaped, so it must hold no quote or backslash. Each pair then gets a
// local folder path in the rig's folder: "Trip" also has the cloud path "Backup/Trip".
QString ScreenRig::addAccount(const QString& label, const QStringList& pairNames) {
  d_->google.setAbout(200, R"({"user":{"emailAddress":")" + label.toStdString() + R"("}})");
  ScriptedBrowser browser(ScriptedBrowser::Choice::approve);
  const Account account = await(d_->state->addGoogleDrive(browser.opener()));
  browser.join();
  int n = 0;
  for (const QString& name : pairNames) {
    const std::string id = "pair-" + std::to_string(10000000 + d_->state->profile()->pairs.size() + ++n);
    await(d_->state->savePair(SyncPair{.id = id, .name = name.toStdString(),
                                       .localPath = (d_->tmp.path() / name.toStdString()).string(),
                                       .accountId = account.id, .cloudPath = "Backup/" + name.toStdString()}));
  }
  return QString::fromStdString(account.id);
}

// A plain file in place of the folder makes storing a profile fail even for root, whom folder
// permissions would not stop.
void ScreenRig::blockProfiles() {
  fs::remove_all(d_->profiles);
  fs::create_directories(d_->profiles.parent_path());
  pellumar::testing::writeFile(d_->profiles, "not a folder");
}

void ScreenRig::setBrowser(const QString& choice) { browserChoice_ = choice; }

// Approves the sign-ins left open by the choice "wait". The list is emptied, so a second call
// answers nothing twice.
void ScreenRig::release() {
  for (std::string& url : d_->waiting) {
    d_->browsers.push_back(std::make_unique<ScriptedBrowser>(ScriptedBrowser::Choice::approve));
    d_->browsers.back()->opener()(url);
  }
  d_->waiting.clear();
}

// Tries the password on the key file as stored, not on the state in memory, so it shows whether a
// change reached the disk. Any failure, also a missing file, counts as false.
bool ScreenRig::opensWith(const QString& password) {
  try {
    KeyFile file = await(d_->state->repo().readKeyFile(d_->state->profile()->id));
    await(file.unlock(password.toStdString()));
    return true;
  } catch (...) {
    return false;
  }
}

QString ScreenRig::expectedRecoveryFile() const {
  return QString::fromStdString(recoveryKeyFileText("Ann", d_->recoveryKey, fixedTime()));
}

QString ScreenRig::readFile(const QString& path) const {
  QFile f(path);
  // A text of its own, so a test can tell a missing file from an empty one.
  if (!f.open(QIODevice::ReadOnly)) return "(unreadable)";
  return QString::fromUtf8(f.readAll());
}

bool ScreenRig::exists(const QString& path) const { return QFile::exists(path); }

// Returns the folder a picture dialog should open in: the Pictures folder, created if needed, or
// the home folder once Pictures is removed. An empty result tells the test to skip the case.
QString ScreenRig::homePictures(bool present) const {
  const QString pictures = QDir::homePath() + "/Pictures";
  if (!present) {
    // Only the tests' own home (HOME as the test runner sets it) is emptied,
    // never a user's: run by hand, or on Windows, where the home is the
    // user's profile whatever HOME says (under Wine its Pictures folder may
    // be the Unix home itself), the case is skipped.
    if (QDir(QDir::homePath()).canonicalPath() != QDir(QStringLiteral(PELLUMAR_TEST_HOME)).canonicalPath()) return {};
    QDir(pictures).removeRecursively();
    return QDir::homePath();
  }
  QDir().mkpath(pictures);
  return pictures;
}

void ScreenRig::writeFile(const QString& path, const QString& text) const {
  QFile f(path);
  if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) f.write(text.toUtf8());
}

void ScreenRig::makeFolder(const QString& path) const { QDir().mkpath(path); }

// Sets up a pair whose run copies real files with the engine. The profile is written directly to
// the repo, so the state has to be restarted and unlocked to see it.
void ScreenRig::prepareRealRun() {
  Impl& d = *d_;
  const fs::path local = d.tmp.path() / "Pictures";
  const fs::path cloud = d.tmp.path() / "cloud";
  fs::create_directories(local / "2024");
  fs::create_directories(cloud);
  const fs::path& media = pellumar::testing::mediaFixtures();
  // Together with the two copies below, the local folder holds six files: four at the top, one in
  // a subfolder and one that is not media.
  for (const char* name : {"small.jpg", "IMG_0001.JPG", "photo.png", "clip.mp4"}) fs::copy_file(media / name, local / name);
  fs::copy_file(media / "rotated.jpg", local / "2024" / "rotated.jpg");
  fs::copy_file(media / "notes.txt", local / "notes.txt");
  // An account of the local type stands for the cloud: its folder is the
  // working folder of the engine steps.
  const Account account{"acctlocal1", "local", "This PC"};
  // copyWith gets whole new lists here, so accounts and pairs the profile had before are replaced,
  // not added to.
  ProfileData profile = d.state->profile()->copyWith({.accounts = std::vector<Account>{account}});
  profile = profile.copyWith({.pairs = std::vector<SyncPair>{SyncPair{
                                  .id = "pair-realrun1", .name = "Photos", .localPath = local.string(),
                                  .accountId = account.id, .cloudPath = "Pellumar/Photos", .encrypt = true}}});
  await(d.state->repo().save(profile));
  await(d.state->repo().writeToken(profile.id, account.id,
                                   OAuthToken{"access", "refresh", DateTime(std::chrono::seconds(1900000000))}));
  d.fresh();
  await(d.state->init());
  await(d.state->unlock(kPassword));
  // Comes last, once the setup is done. The pair's cloud path is relative, so "Pellumar/Photos"
  // then lies below the cloud folder.
  d.inCloud = std::make_unique<pellumar::testing::WorkingFolder>(cloud);
}

QString ScreenRig::cloudFolder() const { return QString::fromStdString((d_->tmp.path() / "cloud").string()); }

// Fills in what the map leaves out: the first account, a local folder in the rig's folder, and for
// the name "Trip" the cloud path "Pellumar/Trip". mediaOnly is on unless given, encrypt and
// mirrorDeletes are off.
QString ScreenRig::addPair(const QVariantMap& m) {
  const ProfileData& profile = *d_->state->profile();
  std::string account = m.value("accountId").toString().toStdString();
  if (account.empty() && !profile.accounts.empty()) account = profile.accounts.front().id;
  const std::string name = m.value("name").toString().toStdString();
  SyncPair pair{.id = newPairId(),
                .name = name,
                .localPath = m.contains("localPath") ? m.value("localPath").toString().toStdString()
                                                     : (d_->tmp.path() / name).string(),
                .accountId = account,
                .cloudPath = m.value("cloudPath", QString::fromStdString("Pellumar/" + name)).toString().toStdString(),
                .encrypt = m.value("encrypt").toBool(),
                .mediaOnly = m.value("mediaOnly", true).toBool(),
                .mirrorDeletes = m.value("mirrorDeletes").toBool()};
  // A JavaScript Date arrives as a QDateTime with milliseconds, while DateTime is built from
  // microseconds.
  const auto dateTime = [](const QVariant& v) {
    const auto ms = std::chrono::milliseconds(v.toDateTime().toMSecsSinceEpoch());
    return DateTime(std::chrono::duration_cast<std::chrono::microseconds>(ms));
  };
  if (m.contains("lastRun")) {
    const QVariantMap run = m.value("lastRun").toMap();
    pair.lastRun = RunSummary{.finished = dateTime(run.value("finished")),
                              .ok = run.value("ok").toBool(),
                              .message = run.value("message").toString().toStdString()};
  }
  // Given without lastRun, this makes a pair whose run began but stored no summary.
  if (m.contains("runStarted")) pair.runStarted = dateTime(m.value("runStarted"));
  await(d_->state->savePair(pair));
  return QString::fromStdString(pair.id);
}

// Puts one file into the pair's preview cache and returns the folder, so a test can look whether
// it is still there later.
QString ScreenRig::makePreviews(const QString& pairId) {
  const fs::path folder = d_->state->repo().thumbCache(d_->state->profile()->id, pairId.toStdString());
  fs::create_directories(folder);
  pellumar::testing::writeFile(folder / "preview.jpg", "jpeg");
  return QString::fromStdString(folder.string());
}

// Loads the profile from disk again, so the value is the stored one and not the state's copy.
int ScreenRig::storedDeleteLimit() const {
  const ProfileData p = await(d_->state->repo().load(d_->state->repo().dirFor(d_->state->profile()->id)));
  return int(p.deleteSafetyLimit);
}

// Does nothing before make. Call it again after each make, since both the update source and the
// model's checker are new then.
void ScreenRig::setUpdates(const QString& answer) {
  if (!d_) return;
  d_->updates->answer = answer;
  if (answer != "offer") return;
  Publisher& pub = publisher();
  UpdateInfo offer{"0.1.4", "Pellumar-Setup-0.1.4.exe", pub.server.base() + "/updates/Pellumar-Setup-0.1.4.exe",
                   QCryptographicHash::hash(QByteArray::fromStdString(pub.installer), QCryptographicHash::Sha256).toHex().toStdString(), ""};
  // Signed last, because the message is made from the offer's other fields; a field changed after
  // this would no longer match the signature.
  offer.signature = pub.key.sign(updateMessage(offer));
  d_->updates->offer = offer;
  // Starts from the app's own settings and replaces the server and key with the publisher's. The
  // short timeout lets a stalled download end after half a second.
  UpdateChecker::Settings settings = UpdateChecker::builtIn();
  settings.baseUrl = pub.server.base();
  settings.publicKey = pub.key.publicKey();
  settings.downloadStallTimeout = std::chrono::milliseconds(500);
  d_->model->updateChecker = UpdateChecker(settings);
  serveInstaller("good");
}

void ScreenRig::releaseUpdates() { d_->updates->release(); }

// "mismatch" changes the body while the offer keeps the old hash, "nolength" leaves out the
// length, "stall" stops halfway; any other word serves the installer whole. The log is removed, so
// installerRan then reports later starts.
void ScreenRig::serveInstaller(const QString& how) {
  Publisher& pub = publisher();
  pellumar::testing::UpdateServer::Answer a{.body = pub.installer};
  if (how == "mismatch") a.body += "# changed\n";
  if (how == "nolength") a.withLength = false;
  if (how == "stall") a.stallAfter = a.body.size() / 2;
  pub.server.answer("/updates/Pellumar-Setup-0.1.4.exe", a);
  fs::remove(pub.log);
}

int ScreenRig::installerRequests() const {
  return publisher_ ? publisher_->server.requests("/updates/Pellumar-Setup-0.1.4.exe") : 0;
}

// The arguments the installer was started with, one per line; empty when it has not run.
QStringList ScreenRig::installerRan() const {
  QStringList lines;
  if (!publisher_ || !fs::exists(publisher_->log)) return lines;
  for (const QString& line : QString::fromStdString(pellumar::testing::readFile(publisher_->log)).split('\n'))
    if (!line.isEmpty() && line != "end") lines << line;
  return lines;
}

QVariantList ScreenRig::exits() const { return d_->exits; }
QStringList ScreenRig::openedFolders() const { return d_->opened; }

QString ScreenRig::keyFileFolder() const {
  // Written the same way as the openFolder callback records folders, so the two texts can be
  // compared.
  return QString::fromStdString(d_->state->repo().keyFileFor(d_->state->profile()->id).parent_path().string());
}
QString ScreenRig::keyFile() const {
  return QDir::toNativeSeparators(platform::qStringOf(d_->state->repo().keyFileFor(d_->state->profile()->id)));
}

QString ScreenRig::recoveryKey() const { return QString::fromStdString(d_->recoveryKey); }

QString ScreenRig::folder() const { return QDir::toNativeSeparators(platform::qStringOf(d_->tmp.path())); }
QString ScreenRig::pathIn(const QString& name) const {
  return QDir::toNativeSeparators(platform::qStringOf(d_->tmp.path() / platform::pathFromQString(name)));
}
QUrl ScreenRig::folderUrl() const { return QUrl::fromLocalFile(platform::qStringOf(d_->tmp.path())); }

namespace {
constexpr char kTaskVariable[] = "PELLUMAR_UI_OTHER_USER_TASK";
constexpr int kNobody = 65534;
}  // namespace

bool ScreenRig::canRunAsAnotherUser() const {
#ifdef _WIN32
  return false;
#else
  // Changing the user takes root and the setpriv tool. Root passes file permission checks, so a
  // refused write needs another user to show.
  return ::geteuid() == 0 && !QStandardPaths::findExecutable("setpriv").isEmpty();
#endif
}

// Starts this same test program again as the other user, for one test function, and hands it the
// task through the environment. The exit code is -1 when it cannot be prepared or when the program
// crashes.
QVariantMap ScreenRig::runAsAnotherUser(const QString& testFunction, const QString& task) const {
  if (!canRunAsAnotherUser()) return {{"exitCode", -1}, {"output", "cannot run as another user here"}};
  // The other user's home, and the folders its own rigs make below the
  // system's temporary folder.
  const fs::path home = d_->tmp.path() / "other-home";
  fs::create_directories(home);
#ifndef _WIN32
  // The other user has to own its home to write there, and to be able to pass through the rig's
  // folder to reach it.
  if (::chown(home.c_str(), kNobody, kNobody) != 0 || ::chmod(d_->tmp.path().c_str(), 0755) != 0)
    return {{"exitCode", -1}, {"output", "cannot prepare the other user's home"}};
#endif
  QProcess p;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("HOME", platform::qStringOf(home));
  env.insert(kTaskVariable, task);
  // These two would point the other user at folders of the present one; TMPDIR may even name the
  // publisher's folder.
  env.remove("XDG_RUNTIME_DIR");
  env.remove("TMPDIR");
  p.setProcessEnvironment(env);
  p.setProcessChannelMode(QProcess::MergedChannels);
  p.setWorkingDirectory(platform::qStringOf(home));
  const QString id = QString::number(kNobody);
  // The same number serves as user and group. Without --clear-groups the new process would keep
  // root's further groups and their rights.
  p.start("setpriv", {"--reuid=" + id, "--regid=" + id, "--clear-groups", "--", QCoreApplication::applicationFilePath(),
                      testFunction});
  // Waits without a time limit, so a test function that hangs there hangs this test too.
  p.waitForFinished(-1);
  return {{"exitCode", p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1},
          {"output", QString::fromUtf8(p.readAll())}};
}

// Empty in an ordinary run; in the process runAsAnotherUser starts, it tells the test function
// what to do.
QString ScreenRig::anotherUserTask() const { return qEnvironmentVariable(kTaskVariable); }

QString ScreenRig::folderOthersCannotWrite() const {
  const fs::path dir = d_->tmp.path() / "locked";
  fs::create_directories(dir);
  // Both folders get mode 0755: others may enter and read, but only the owner may write. The outer
  // one needs it too, or the inner one could not be reached.
  fs::permissions(d_->tmp.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                           fs::perms::others_exec);
  return QDir::toNativeSeparators(platform::qStringOf(dir));
}

}  // namespace pellumar::ui::testing
