#include "screen_rig.h"

#include <QtCore/QFile>
#include <QtQml/QQmlEngine>

#include "src/core/async.h"
#include "src/secrets/token_store.h"
#include "testing/fake_engine.h"
#include "testing/fake_google.h"
#include "testing/helpers.h"

namespace pellumar::ui::testing {

namespace fs = std::filesystem;
using pellumar::testing::await;
using pellumar::testing::FakeEngine;
using pellumar::testing::FakeGoogle;
using pellumar::testing::ScriptedBrowser;
using pellumar::testing::TempDir;

namespace {
const char kPassword[] = "correct horse battery";
DateTime fixedTime() { return DateTime(std::chrono::seconds(1781000000)); }
}  // namespace

struct ScreenRig::Impl {
  TempDir tmp;
  fs::path profiles = tmp.path() / "Orlund Pellumar" / "profiles";
  std::shared_ptr<MemoryTokenStore> tokens = std::make_shared<MemoryTokenStore>();
  std::unique_ptr<FakeEngine> engine;
  FakeGoogle google;
  bool clientFile = true;
  std::string recoveryKey;
  std::vector<std::unique_ptr<ScriptedBrowser>> browsers;
  std::vector<std::string> waiting;  // URLs of sign-ins the user has not answered
  std::unique_ptr<AppState> state;
  std::unique_ptr<AppModel> model;

  AppState::Services services() {
    AppState::Services s;
    s.repo = std::make_shared<ProfileRepo>(profiles, tokens, platformFileSystem());
    std::optional<std::string> exe = engine ? std::optional(engine->exe()) : std::nullopt;
    s.locateEngine = [exe] { return exe; };
    s.noConfigFile = tmp.path() / "no-ferrow.conf";
    const fs::path clientFolder = tmp.path() / "Pellumar-dev";
    s.loadGoogleClient = [loads = clientFile, clientFolder] {
      if (loads) return GoogleClient{std::string(builtInGoogleClientId()), "the-secret"};
      return loadGoogleClient(clientFolder);
    };
    s.signIn = google.settings();
    s.newKeyFileKdf = KdfParams{8, 1, 1};
    return s;
  }
  void fresh() {
    model.reset();
    state = std::make_unique<AppState>(services());
  }
};

ScreenRig::ScreenRig() = default;
ScreenRig::~ScreenRig() = default;

AppModel* ScreenRig::make(const QString& stage, const QVariantMap& options) {
  if (d_) {
    // The model QML still holds goes at the next turn of the loop.
    d_->model.release()->deleteLater();
    d_->state.release()->deleteLater();
  }
  d_ = std::make_unique<Impl>();
  opens_ = 0;
  d_->clientFile = options.value("clientFile", true).toBool();
  if (options.value("engine", true).toBool()) {
    d_->engine = std::make_unique<FakeEngine>(d_->tmp.path() / "bin");
    d_->engine->script("version", {{"steps", {{{"out", "ferrow v1.2.3\n"}}}}, {"exit", 0}});
  }
  d_->google.setToken(200, FakeGoogle::tokens("acc-1", "ref-1"));
  d_->fresh();
  if (stage != "loading") {
    await(d_->state->init());
    if (stage != "setup") {
      await(d_->state->createProfile("Ann", kPassword));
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
  d_->model = std::make_unique<AppModel>(*d_->state);
  QQmlEngine::setObjectOwnership(d_->model.get(), QQmlEngine::CppOwnership);
  d_->model->clock = fixedTime;
  clipboard_.clear();
  d_->model->setClipboard = [this](const QString& value) { clipboard_ = value; };
  d_->model->browser = [this](std::string url) -> QFuture<void> {
    ++opens_;
    Impl& d = *d_;
    if (browserChoice_ == "refuse")
      return runNow([] { throw StateError("Could not open the browser."); });
    if (browserChoice_ == "wait") {
      d.waiting.push_back(url);
      return runNow([] {});
    }
    d.browsers.push_back(std::make_unique<ScriptedBrowser>(ScriptedBrowser::Choice::approve));
    return d.browsers.back()->opener()(std::move(url));
  };
  return d_->model.get();
}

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

void ScreenRig::blockProfiles() {
  fs::remove_all(d_->profiles);
  fs::create_directories(d_->profiles.parent_path());
  pellumar::testing::writeFile(d_->profiles, "not a folder");
}

void ScreenRig::setBrowser(const QString& choice) { browserChoice_ = choice; }

void ScreenRig::release() {
  for (std::string& url : d_->waiting) {
    d_->browsers.push_back(std::make_unique<ScriptedBrowser>(ScriptedBrowser::Choice::approve));
    d_->browsers.back()->opener()(url);
  }
  d_->waiting.clear();
}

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
  if (!f.open(QIODevice::ReadOnly)) return "(unreadable)";
  return QString::fromUtf8(f.readAll());
}

bool ScreenRig::exists(const QString& path) const { return QFile::exists(path); }

QString ScreenRig::recoveryKey() const { return QString::fromStdString(d_->recoveryKey); }

QString ScreenRig::folder() const { return QString::fromStdString(d_->tmp.path().string()); }

}  // namespace pellumar::ui::testing
