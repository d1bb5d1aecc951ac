/*
 * Drives an app state through start-up, set-up, locking, pairs, accounts, runs and update checks,
 * with fakes for the engine, Google and the update source. A Rig builds the services over a
 * temporary folder and brings a fresh state to the stage a test needs, and a later start() reads
 * back what the former state wrote there. Tests then compare the state in memory, the files on
 * disk and the count of change signals. The file system wrapper can hold or fail writes, which
 * makes overlapping changes and failed steps repeatable. Options of a Rig count from the next
 * state it makes, so they are set before start() or at().
 */
#include "src/core/app_state/app_state.h"

#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QEventLoop>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "src/core/async.h"
#include "src/core/failure.h"
#include "src/core/platform/platform.h"
#include "testing/fake_engine.h"
#include "testing/fake_google.h"
#include "testing/helpers.h"

namespace pellumar {
namespace {

namespace fs = std::filesystem;
using Stage = AppState::Stage;
using testing::await;
using testing::failureOf;
using testing::FakeEngine;
using testing::FakeGoogle;
using testing::ScriptedBrowser;
using testing::TempDir;

// Passes the ten-character rule and opens the key file of a profile that at() creates.
const char kPassword[] = "correct horse battery";
// The refusal expected for a new password that is too short, both when a profile is created and
// when a recovery sets a new one.
const char kPasswordRule[] = "FormatException: Use at least 10 characters. A few random words works well.";

// The platform's file system, whose writes of one file name can be made to
// fail and whose writes can be held back until released.
class TestFileSystem : public FileSystem {
 public:
  std::string failing;  // a write to a file whose name begins so fails

  // Holds back writes that reach the wait in writeFile from now on. A write that is already past
  // the wait goes through.
  void hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void release() {
    std::lock_guard lock(mu_);
    held_ = false;
    // Wakes all held writes; each checks held_ again under the lock before it goes on.
    cv_.notify_all();
  }
  int writes() const { return writes_; }

  // Apart from writeFile, the operations go straight to the platform's file system, so holding and
  // failing touch writes alone.
  void createFolders(const fs::path& dir) override { real_->createFolders(dir); }
  void writeFile(const fs::path& file, std::string_view bytes) override {
    // Counted on arrival, before the failure check and the wait. Tests can so see that a write is
    // being held, and a write that fails counts as well.
    ++writes_;
    // A prefix is compared, so a name that merely starts with the given one, such as
    // "profile.json.x" for "profile.json", fails too. The check comes before the wait: setting
    // failing while a write is held does not fail that write.
    if (!failing.empty() && file.filename().string().starts_with(failing))
      throw FileError("Could not write \"" + file.string() + "\": Permission denied");
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !held_; });
    // The lock is given up before the disk is touched, so hold() and release() do not wait for a
    // slow write.
    lock.unlock();
    real_->writeFile(file, bytes);
  }
  void flushFile(const fs::path& file) override { real_->flushFile(file); }
  void replace(const fs::path& from, const fs::path& to) override { real_->replace(from, to); }
  void removeFile(const fs::path& file) noexcept override { real_->removeFile(file); }
  void flushFolder(const fs::path& dir) override { real_->flushFolder(dir); }
  std::optional<std::string> readFile(const fs::path& file) override { return real_->readFile(file); }
  bool isFile(const fs::path& p) override { return real_->isFile(p); }
  bool isFolder(const fs::path& p) override { return real_->isFolder(p); }
  std::vector<fs::path> listFolders(const fs::path& dir) override { return real_->listFolders(dir); }

 private:
  std::shared_ptr<FileSystem> real_ = platformFileSystem();
  // Atomic because a test polls it from its own thread while a write is held on another.
  std::atomic<int> writes_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
};

// An update source whose answer a test picks beforehand. It counts its calls, which is how the
// tests tell whether the automatic check ran.
class FakeUpdates : public UpdateSource {
 public:
  enum class Gives { none, offer, failure } gives = Gives::none;
  int calls = 0;
  static UpdateInfo offer() { return {"0.2.0", "setup.exe", "https://u/updates/setup.exe", "ab", "c2ln"}; }
  QFuture<std::optional<UpdateInfo>> checkForUpdate() override {
    ++calls;
    // The answer is copied when the check is called, so a later change of gives does not alter it.
    // A failure reaches the caller through the future and is not thrown by the call itself.
    return runNow([g = gives]() -> std::optional<UpdateInfo> {
      if (g == Gives::failure) throw NamedFailure("Couldn't reach u. Check your internet and try again.");
      if (g == Gives::offer) return offer();
      return std::nullopt;
    });
  }
};

// The run service's stand-in: one engine step through the runner it was
// given; the summary's message is the step's output.
struct RunCall {
  std::string pairId;
  // Whether the run was handed the data keys; the keys themselves are not kept.
  bool keys = false;
};
class StandInRuns : public PairRunService {
 public:
  // Both references must outlive this object. The calls go to a vector of the Rig, where they can
  // be read after the service is gone.
  StandInRuns(FerrowRunner& runner, std::vector<RunCall>& calls) : runner_(runner), calls_(calls) {}
  QFuture<RunSummary> run(ConfirmDeletes, std::optional<DataKeys> keys, OnRunUpdate, SyncPair pair,
                          ProfileData) override {
    // Recorded before the engine step starts, so a run whose step fails is still on the list.
    calls_.push_back({pair.id, keys.has_value()});
    return runner_.run({"copy", pair.localPath, "enc:"}, {}).then([](FerrowResult r) {
      // An exit code of 0 makes the run ok. The 3 files and 4 bytes are fixed and say nothing
      // about the step.
      return RunSummary{.finished = now(), .ok = r.exitCode == 0, .message = r.stdoutText, .files = 3, .bytes = 4};
    });
  }

 private:
  FerrowRunner& runner_;
  std::vector<RunCall>& calls_;
};

// One test's world: folders, fakes and the state over them. The state is declared last and is
// therefore destroyed first, while the engine, the run list and the folder it uses still exist.
// The run service captures the Rig's address, so a Rig must stay where it was made.
struct Rig {
  TempDir tmp;
  fs::path root = tmp.path() / "Orlund Pellumar";
  fs::path profiles = root / "profiles";
  std::shared_ptr<TestFileSystem> files = std::make_shared<TestFileSystem>();
  std::shared_ptr<MemoryTokenStore> tokens = std::make_shared<MemoryTokenStore>();
  std::shared_ptr<SecureTokenStore> store = tokens;  // the store the state uses
  std::shared_ptr<FakeUpdates> updates = std::make_shared<FakeUpdates>();
  std::unique_ptr<FakeEngine> engine;
  // When false, the client is looked for in a folder that the Rig does not create, so loading
  // fails and start-up reports a problem.
  bool clientFile = true;
  // Not owned. A test that sets it keeps the fake alive longer than the state; while null, the
  // sign-in settings stay at their defaults.
  FakeGoogle* google = nullptr;
  std::vector<RunCall> runs;
  // Filled by at() from the showRecovery stage on, and empty for loading and setup.
  std::string recoveryKey;
  KdfParams kdf{8, 1, 1};  // small, so that the tests do not spend their time deriving
  std::unique_ptr<AppState> state;

  // With the scripted engine, or with none to be found.
  explicit Rig(bool withEngine = true) {
    if (!withEngine) return;
    engine = std::make_unique<FakeEngine>(tmp.path() / "bin");
    // Start-up asks the engine for its version, so this step is scripted for each Rig that has an
    // engine.
    engine->script("version", {{"steps", {{{"out", "ferrow v1.2.3\n"}}}}, {"exit", 0}});
  }

  // Builds the services from the options as they are now. The repository is new each time but
  // stands on the same folder, token store and file system, which is what makes a second start
  // behave like the app being opened again.
  AppState::Services services() {
    AppState::Services s;
    s.repo = std::make_shared<ProfileRepo>(profiles, store, files);
    // Without an engine the locator answers nullopt, which start-up turns into a problem and a
    // null runner.
    std::optional<std::string> exe = engine ? std::optional(engine->exe()) : std::nullopt;
    s.locateEngine = [exe] { return exe; };
    s.noConfigFile = root / "no-ferrow.conf";
    const fs::path clientFolder = tmp.path() / "Pellumar-dev";
    const bool loads = clientFile;
    s.loadGoogleClient = [loads, clientFolder] {
      if (loads) return GoogleClient{std::string(builtInGoogleClientId()), "the-secret"};
      return loadGoogleClient(clientFolder);
    };
    if (google) s.signIn = google->settings();
    s.updates = updates;
    s.runService = [this](ProfileRepo&, FerrowRunner& runner, const DriveClient&) {
      return std::make_shared<StandInRuns>(runner, runs);
    };
    s.newKeyFileKdf = kdf;
    return s;
  }

  // A new app state, started.
  AppState& start() {
    // The old state goes before the new one opens the same folder. References from an earlier
    // start() or at() dangle from here on.
    state.reset();
    state = std::make_unique<AppState>(services());
    await(state->init());
    return *state;
  }

  // Reaches a stage by the steps a user would take. For locked these are: start, create a profile,
  // confirm the recovery key, start again. For loading the state is made but init() is not run.
  AppState& at(Stage stage) {
    if (stage == Stage::loading) {
      state = std::make_unique<AppState>(services());
      return *state;
    }
    AppState& s = start();
    if (stage == Stage::setup) return s;
    await(s.createProfile("  Ann  ", kPassword));
    // Copied now because recoverySaved() clears the key in the state, and later tests need it to
    // recover.
    recoveryKey = *s.recoveryKeyToShow();
    if (stage == Stage::showRecovery) return s;
    s.recoverySaved();
    if (stage == Stage::ready) return s;
    // A second start, not lock(), so the profile and key file in use come from the disk.
    return start();
  }
};

// Every regular file below a folder with its content.
std::map<std::string, std::string> filesBelow(const fs::path& dir) {
  std::map<std::string, std::string> out;
  // With an error code instead of exceptions, a folder that does not exist gives an empty map.
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file()) out[fs::relative(it->path(), dir).string()] = testing::readFile(it->path());
  return out;
}

// Builds a pair whose paths follow from its name: "one" gives "/photos/one" and "Backup/one". The
// local folder need not exist, since the runs here go to a scripted engine.
SyncPair pair(std::string id, std::string name, std::string accountId = "acct-none") {
  return SyncPair{.id = std::move(id), .name = name, .localPath = "/photos/" + name,
                  .accountId = std::move(accountId), .cloudPath = "Backup/" + name};
}

std::string textOf(const QFuture<void>& f) { return failureOf(f); }

TEST(AppStateTest, NoEngineNoClientFileThenSetupWorks) {
  Rig r(false);
  r.clientFile = false;
  AppState& s = r.start();
  EXPECT_EQ(s.stage(), Stage::setup);
  // The engine's problem comes first and the client's second; the checks below rely on that order.
  ASSERT_EQ(s.problems().size(), 2u);
  EXPECT_EQ(s.problems()[0], "ferrow was not found. Run build.bat (it bundles ferrow next to the app).");
  // Compared as a prefix because the rest of the message names a temporary folder.
  EXPECT_TRUE(s.problems()[1].starts_with("Bad state: No Google client file in ")) << s.problems()[1];
  EXPECT_EQ(s.runner(), nullptr);
  EXPECT_EQ(s.engineVersion(), "");
  EXPECT_FALSE(s.driveClient());
  // A name of Unicode spaces alone is no name.
  await(s.createProfile("\u00A0\u2002\u3000\uFEFF", kPassword));
  EXPECT_EQ(s.stage(), Stage::showRecovery);
  // Once the spaces are trimmed nothing is left, and the profile gets the fallback name.
  EXPECT_EQ(s.profile()->name, "Me");
  // Without a client, adding an account names the last problem, as it
  // reads among the problems ("Bad state: " once).
  s.recoverySaved();
  EXPECT_EQ(failureOf(s.addGoogleDrive({})), s.problems()[1]);
  EXPECT_EQ(failureOf(s.reconnectAccount({}, {})), s.problems()[1]);
}

TEST(AppStateTest, StartUpWithEngineAndClient) {
  Rig r;
  AppState& s = r.start();
  EXPECT_TRUE(s.problems().empty());
  EXPECT_EQ(s.engineVersion(), "ferrow v1.2.3");
  ASSERT_NE(s.runner(), nullptr);
  EXPECT_EQ(s.runner()->exe(), r.engine->exe());
  EXPECT_EQ(s.driveClient(), (DriveClient{std::string(builtInGoogleClientId()), "the-secret"}));
  EXPECT_EQ(s.stage(), Stage::setup);
  EXPECT_FALSE(s.profile());
  // A state can be initialised once. Opening the app again is modelled by a new state, as start()
  // does.
  EXPECT_EQ(failureOf(s.init()), "Bad state: Start-up has run already.");
}

TEST(AppStateTest, CreateProfileWritesTheKeyFileThenTheProfile) {
  Rig r(false);
  AppState& s = r.start();
  int notified = 0;
  // Connected after start-up, so the count covers createProfile() alone.
  QObject::connect(&s, &AppState::changed, [&] { ++notified; });
  await(s.createProfile(" \t\u00A0Ann Lee\u3000\n", kPassword));
  EXPECT_EQ(notified, 1);
  const ProfileData& p = *s.profile();
  // "p-" and eight more characters make ten.
  EXPECT_TRUE(p.id.starts_with("p-") && p.id.size() == 10) << p.id;
  // Comparing with a profile that sets only id and name shows that the remaining fields hold their
  // defaults.
  EXPECT_EQ(p, (ProfileData{.id = p.id, .name = "Ann Lee"}));
  EXPECT_EQ(p.speed, SpeedMode::balanced);
  EXPECT_EQ(p.deleteSafetyLimit, 25);
  EXPECT_TRUE(s.keys());
  EXPECT_EQ(s.loadedKeyFile()->kdf, (KdfParams{8, 1, 1}));
  EXPECT_EQ(await(s.repo().readKeyFile(p.id)), *s.loadedKeyFile());
  // The password and the recovery key both open the key file to the same data keys, the ones the
  // state already holds.
  EXPECT_EQ(await(s.loadedKeyFile()->unlock(kPassword)), *s.keys());
  EXPECT_EQ(await(s.loadedKeyFile()->unlockWithRecovery(*s.recoveryKeyToShow())), *s.keys());
  // The key file first: when the profile's write fails, the key file is there.
  Rig failing;
  // The name prefix leaves the key file's write alone and stops the profile's write that follows
  // it.
  failing.files->failing = "profile.json";
  AppState& f = failing.start();
  EXPECT_TRUE(failureOf(f.createProfile("Ann", kPassword)).starts_with("Could not write \""));
  const auto written = filesBelow(failing.profiles);
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(std::filesystem::path(written.begin()->first).filename(), "keyfile.json") << written.begin()->first;
  // The key file left on disk does not move the stage: without a written profile the state remains
  // in setup, with none loaded.
  EXPECT_EQ(f.stage(), Stage::setup);
  EXPECT_FALSE(f.profile());
}

// The one test whose key file is derived as the app derives it.
TEST(AppStateTest, TheAppsOwnKeyDerivation) {
  Rig r(false);
  r.kdf = KdfParams{};
  AppState& s = r.at(Stage::locked);
  // After the restart inside at(), these parameters come from the stored key file, and the unlock
  // below derives with them.
  EXPECT_EQ(s.loadedKeyFile()->kdf, (KdfParams{65536, 3, 1}));
  await(s.unlock(kPassword));
  EXPECT_EQ(s.stage(), Stage::ready);
}

// Each case runs an operation that must fail, then compares everything observable with a copy
// taken before it: stage, profile, keys, tokens and files.
TEST(AppStateTest, FailingStepsChangeNothing) {
  struct Case {
    std::string what;
    Stage stage;
    std::function<QFuture<void>(AppState&, Rig&)> op;
    std::string failure;  // a prefix of the display text
  } cases[] = {
      {"9-character password", Stage::setup, [](AppState& s, Rig&) { return s.createProfile("Ann", "123456789"); },
       kPasswordRule},
      {"key file write", Stage::setup,
       [](AppState& s, Rig& r) {
         // Set inside the operation, since at() may need writes to succeed on the way to the
         // stage.
         r.files->failing = "keyfile.json";
         return s.createProfile("Ann", kPassword);
       },
       "Could not write \""},
      {"wrong recovery key", Stage::locked,
       [](AppState& s, Rig&) { return s.recover(newRecoveryKey(), "a new password"); },
       "That recovery key does not match this key file."},
      {"short new password in recover", Stage::locked,
       [](AppState& s, Rig& r) { return s.recover(r.recoveryKey, "short"); }, kPasswordRule},
      {"wrong password", Stage::locked, [](AppState& s, Rig&) { return s.unlock("not the password"); },
       "Wrong password."},
      {"wrong current password", Stage::ready,
       [](AppState& s, Rig&) { return s.changePassword("not the password", "a new password"); }, "Wrong password."},
      {"profile write in savePair", Stage::ready,
       [](AppState& s, Rig& r) {
         r.files->failing = "profile.json";
         return s.savePair(pair("pair-1", "one"));
       },
       "Could not write \""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig r(false);
    AppState& s = r.at(c.stage);
    // The whole temporary folder is compared, not just the profiles, so a half-written or leftover
    // file would show up too.
    const auto before = filesBelow(r.tmp.path());
    const auto stage = s.stage();
    const auto profile = s.profile();
    const auto keyFile = s.loadedKeyFile();
    const auto keys = s.keys();
    const auto recovery = s.recoveryKeyToShow();
    const auto tokens = r.tokens->entries();
    const int writes = r.files->writes();
    int notified = 0;
    QObject::connect(&s, &AppState::changed, [&] { ++notified; });
    const std::string failure = textOf(c.op(s, r));
    EXPECT_TRUE(failure.starts_with(c.failure)) << failure;
    EXPECT_EQ(s.stage(), stage);
    EXPECT_EQ(s.profile(), profile);
    EXPECT_EQ(s.loadedKeyFile(), keyFile);
    EXPECT_EQ(s.keys(), keys);
    EXPECT_EQ(s.recoveryKeyToShow(), recovery);
    EXPECT_EQ(r.tokens->entries(), tokens);
    EXPECT_EQ(filesBelow(r.tmp.path()), before);
    // A failed step sends no change signal, so the window is not told to redraw for nothing.
    EXPECT_EQ(notified, 0);
    // Refusals for a password or recovery key come before any write. The write failures are left
    // out because the file system counts a write before it fails it.
    if (c.failure != "Could not write \"") {
      EXPECT_EQ(r.files->writes(), writes);
    }
  }
}


// Runs 16 operations in each of the five stages, 80 combinations, each in a new Rig, so no
// combination inherits the effects of another. It checks the stage alone; results and failures are
// dropped.
TEST(AppStateTest, EveryOperationInEveryStage) {
  FakeGoogle google;
  using Op = std::function<void(AppState&, Rig&)>;
  // Waits for the operation to end and discards its failure text. The wait also keeps the browsers
  // below alive until their sign-in is over.
  auto ignore = [](auto future) { (void)failureOf(std::move(future)); };
  const std::vector<std::pair<std::string, Op>> ops = {
      {"createProfile", [&](AppState& s, Rig&) { ignore(s.createProfile("Bo", kPassword)); }},
      {"recoverySaved", [&](AppState& s, Rig&) { s.recoverySaved(); }},
      {"unlock", [&](AppState& s, Rig&) { ignore(s.unlock(kPassword)); }},
      {"recover", [&](AppState& s, Rig& r) { ignore(s.recover(r.recoveryKey, "another password")); }},
      {"lock", [&](AppState& s, Rig&) { s.lock(); }},
      {"changePassword", [&](AppState& s, Rig&) { ignore(s.changePassword(kPassword, "another password")); }},
      {"savePair", [&](AppState& s, Rig&) { ignore(s.savePair(pair("pair-1", "one"))); }},
      {"removePair", [&](AppState& s, Rig&) { ignore(s.removePair(pair("pair-1", "one"))); }},
      {"addGoogleDrive",
       [&](AppState& s, Rig&) {
         ScriptedBrowser browser(ScriptedBrowser::Choice::approve);
         ignore(s.addGoogleDrive(browser.opener()));
       }},
      {"reconnectAccount",
       [&](AppState& s, Rig&) {
         ScriptedBrowser browser(ScriptedBrowser::Choice::approve);
         ignore(s.reconnectAccount(Account{"acct-x", "drive", "someone@example.com"}, browser.opener()));
       }},
      {"removeAccount", [&](AppState& s, Rig&) { ignore(s.removeAccount(Account{"acct-x", "drive", "x"})); }},
      {"runPair", [&](AppState& s, Rig&) { ignore(s.runPair(pair("pair-1", "one"), {}, {})); }},
      {"stopRun", [&](AppState& s, Rig&) { s.stopRun(); }},
      {"setSpeed", [&](AppState& s, Rig&) { ignore(s.setSpeed(SpeedMode::max)); }},
      {"setDeleteLimit", [&](AppState& s, Rig&) { ignore(s.setDeleteLimit(7)); }},
      {"checkUpdates", [&](AppState& s, Rig&) { ignore(s.checkUpdates()); }},
  };
  // The allowed moves. Whatever is not listed must leave the stage as it was: createProfile moves
  // setup to showRecovery, but in locked it changes nothing.
  const std::map<std::pair<Stage, std::string>, Stage> moves = {
      {{Stage::setup, "createProfile"}, Stage::showRecovery},
      {{Stage::showRecovery, "recoverySaved"}, Stage::ready},
      {{Stage::locked, "unlock"}, Stage::ready},
      {{Stage::locked, "recover"}, Stage::ready},
      {{Stage::ready, "lock"}, Stage::locked},
  };
  // Indexed by the number of the stage, so the order must match that of the enum.
  const char* names[] = {"loading", "setup", "showRecovery", "locked", "ready"};
  for (Stage from : {Stage::loading, Stage::setup, Stage::showRecovery, Stage::locked, Stage::ready}) {
    for (const auto& [name, op] : ops) {
      SCOPED_TRACE(std::string(names[int(from)]) + " " + name);
      Rig r(false);
      r.google = &google;
      AppState& s = r.at(from);
      ASSERT_EQ(s.stage(), from);
      op(s, r);
      auto move = moves.find({from, name});
      EXPECT_EQ(s.stage(), move == moves.end() ? from : move->second);
    }
  }
}

TEST(AppStateTest, DamagedFoldersAreSkippedAndNamed) {
  Rig r;
  // Three full folders: a damaged profile file, a damaged key file, a good one.
  {
    AppState& s = r.start();
    await(s.createProfile("Good", kPassword));
  }
  const std::string good = r.state->profile()->id;
  // Both names sort before "p-", so the damaged folders come ahead of the good one and must not
  // stop the search.
  const fs::path a = r.profiles / "a-first", b = r.profiles / "b-second";
  // The text breaks off after seven bytes, so the parser fails at byte 8, just past the end.
  testing::writeFile(a / "profile.json", "{\"id\": ");
  // A sound key file is put beside the damaged profile, and below a sound profile beside the
  // damaged key file, so that each folder has one fault.
  testing::writeFile(a / "keyfile.json", testing::readFile(r.profiles / good / "keyfile.json"));
  testing::writeFile(b / "profile.json", ProfileData{.id = "b-second", .name = "B"}.toJsonString());
  testing::writeFile(b / "keyfile.json", "{\"format\": \"pellumar-keyfile\", \"version\": 7}");
  const auto before = filesBelow(r.profiles);
  // Made by hand and not through start(), because the handler has to be connected before init()
  // runs.
  r.state = std::make_unique<AppState>(r.services());
  std::vector<Stage> seen;
  QObject::connect(r.state.get(), &AppState::changed, [&] { seen.push_back(r.state->stage()); });
  await(r.state->init());
  AppState& s = *r.state;
  // Start-up signals once, when the stage is settled; listeners see no stage in between.
  EXPECT_EQ(seen, std::vector<Stage>{Stage::locked});
  EXPECT_EQ(s.profile()->id, good);
  EXPECT_TRUE(s.loadedKeyFile());
  ASSERT_EQ(s.problems().size(), 2u);
  EXPECT_EQ(s.problems()[0], a.string() + ": FormatException: Profile file is not valid JSON (at byte 8).");
  EXPECT_EQ(s.problems()[1], b.string() + ": FormatException: Key file version 7 needs a newer Pellumar.");
  // Damaged folders are reported but left exactly as they were found.
  EXPECT_EQ(filesBelow(r.profiles), before);

  // When no folder reads, setup.
  fs::remove_all(r.profiles / good);
  AppState& again = r.start();
  EXPECT_EQ(again.stage(), Stage::setup);
  EXPECT_FALSE(again.profile());
  EXPECT_EQ(again.problems().size(), 2u);
}

TEST(AppStateTest, ProfileWithoutKeyFileLeadsToSetupAndANewFolder) {
  Rig r;
  const ProfileData old{.id = "p-aaaaaaaa", .name = "Old"};
  testing::writeFile(r.profiles / old.id / "profile.json", old.toJsonString());
  const auto before = testing::readFile(r.profiles / old.id / "profile.json");
  AppState& s = r.start();
  EXPECT_EQ(s.stage(), Stage::setup);
  // The profile is shown although its key file is missing. Without the key file it can't be
  // unlocked, so the stage is setup, and this is not listed as a problem.
  EXPECT_EQ(s.profile(), old);
  EXPECT_TRUE(s.problems().empty());
  await(s.createProfile("New", kPassword));
  const std::string made = s.profile()->id;
  EXPECT_NE(made, old.id);
  // The new profile gets a folder of its own, and the old one keeps its single file byte for byte.
  EXPECT_EQ(filesBelow(r.profiles / old.id), (std::map<std::string, std::string>{{"profile.json", before}}));
  AppState& next = r.start();
  EXPECT_EQ(next.stage(), Stage::locked);
  // With two folders present, the next start picks the one that has a key file as well.
  EXPECT_EQ(next.profile()->id, made);
}

TEST(AppStateTest, LockUnlockAndTheOneAutomaticCheck) {
  Rig r;
  AppState& s = r.at(Stage::showRecovery);
  EXPECT_EQ(r.updates->calls, 0);
  s.recoverySaved();
  EXPECT_FALSE(s.recoveryKeyToShow());
  EXPECT_TRUE(s.autoChecked());
  EXPECT_EQ(r.updates->calls, 1);
  // Copied before lock() drops the keys, to compare with those the unlock brings back.
  const DataKeys keys = *s.keys();
  s.lock();
  EXPECT_EQ(s.stage(), Stage::locked);
  EXPECT_FALSE(s.keys());
  // Locking drops the keys alone. The profile, the key file and the runner stay loaded, so
  // unlocking needs no new start-up.
  EXPECT_TRUE(s.profile() && s.loadedKeyFile() && s.runner());
  await(s.unlock(kPassword));
  EXPECT_EQ(s.keys(), keys);
  EXPECT_EQ(r.updates->calls, 1);

  // After a start: once after the first unlock, never after a recovery.
  AppState& started = r.start();
  await(started.unlock(kPassword));
  started.lock();
  await(started.unlock(kPassword));
  // The fake is shared by the states of this Rig, so its count adds up: one from the first state,
  // one from the first unlock here, none from the second.
  EXPECT_EQ(r.updates->calls, 2);
  AppState& recovered = r.start();
  await(recovered.recover(r.recoveryKey, "0123456789"));
  EXPECT_EQ(recovered.stage(), Stage::ready);
  EXPECT_FALSE(recovered.autoChecked());
  EXPECT_EQ(r.updates->calls, 2);
}

TEST(AppStateTest, RecoverReplacesThePassword) {
  Rig r(false);
  AppState& s = r.at(Stage::locked);
  // Spaces around a pasted recovery key are ignored. The new password has ten characters, the
  // shortest length that is accepted.
  await(s.recover(" " + r.recoveryKey + " ", "0123456789"));
  const DataKeys keys = *s.keys();
  s.lock();
  EXPECT_EQ(failureOf(s.unlock(kPassword)), "Wrong password.");
  await(s.unlock("0123456789"));
  // Recovery changes the password but not the data keys, so whatever was encrypted with them stays
  // readable.
  EXPECT_EQ(s.keys(), keys);
  // On disk too.
  AppState& next = r.start();
  EXPECT_EQ(failureOf(next.unlock(kPassword)), "Wrong password.");
  await(next.unlock("0123456789"));
  EXPECT_EQ(next.keys(), keys);
  // A password change in the same way.
  await(next.changePassword("0123456789", "ninetynine bottles"));
  next.lock();
  EXPECT_EQ(failureOf(next.unlock("0123456789")), "Wrong password.");
  await(next.unlock("ninetynine bottles"));
  EXPECT_EQ(next.keys(), keys);
}

TEST(AppStateTest, PairsReplaceInPlaceAppendAndRemove) {
  Rig r(false);
  AppState& s = r.at(Stage::ready);
  for (const char* id : {"pair-1", "pair-2", "pair-3"}) await(s.savePair(pair(id, id, "acct-a")));
  // The id decides: "pair-2" keeps its place in the middle and takes the new name and account. An
  // unknown id, such as "pair-4" below, goes to the end.
  await(s.savePair(pair("pair-2", "renamed", "acct-b")));
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& p : s.profile()->pairs) out.push_back(p.id + "=" + p.name);
    return out;
  };
  EXPECT_EQ(names(), (std::vector<std::string>{"pair-1=pair-1", "pair-2=renamed", "pair-3=pair-3"}));
  await(s.savePair(pair("pair-4", "four", "acct-a")));
  EXPECT_EQ(names().back(), "pair-4=four");
  std::vector<std::string> using_;
  for (const auto& p : s.pairsUsing(Account{"acct-a", "drive", "x"})) using_.push_back(p.id);
  // "pair-2" is missing because it was saved again with another account.
  EXPECT_EQ(using_, (std::vector<std::string>{"pair-1", "pair-3", "pair-4"}));
  // An empty name is enough here, since the pair to remove is found by its id.
  await(s.removePair(pair("pair-1", "")));
  EXPECT_EQ(names().front(), "pair-2=renamed");
  // The file, read back, equals the profile in memory, so no change lives in one of them alone.
  EXPECT_EQ(ProfileData::fromJsonString(testing::readFile(r.profiles / s.profile()->id / "profile.json")),
            *s.profile());
  await(s.setSpeed(SpeedMode::max));
  await(s.setDeleteLimit(100));
  EXPECT_EQ(s.profile()->speed, SpeedMode::max);
  EXPECT_EQ(s.profile()->deleteSafetyLimit, 100);
}

TEST(AppStateTest, AccountsThroughSignIn) {
  FakeGoogle google;
  Rig r(false);
  r.google = &google;
  AppState& s = r.at(Stage::ready);
  const std::string profileId = s.profile()->id;
  google.setToken(200, FakeGoogle::tokens("acc-1", "ref-1"));
  ScriptedBrowser first(ScriptedBrowser::Choice::approve);
  const Account added = await(s.addGoogleDrive(first.opener()));
  // "acct" and six more characters make ten.
  EXPECT_TRUE(added.id.starts_with("acct") && added.id.size() == 10) << added.id;
  EXPECT_EQ(added.type, "drive");
  EXPECT_EQ(added.label, "someone@example.com");
  EXPECT_EQ(s.profile()->accounts, std::vector<Account>{added});
  const std::string key = ProfileRepo::_tokenKey(profileId, added.id);
  // Reads the store anew at each call, so the checks below see the token as it is at that moment.
  const auto stored = [&] { return OAuthToken::fromJsonString(r.tokens->entries().at(key)); };
  EXPECT_EQ(stored().refreshToken, "ref-1");

  // Another Google account: refused, the old token kept.
  google.setToken(200, FakeGoogle::tokens("acc-2", "ref-2"));
  google.setAbout(200, R"({"user":{"emailAddress":"other@example.com"}})");
  ScriptedBrowser second(ScriptedBrowser::Choice::approve);
  // The address of the new sign-in is compared with the account's label before the token is
  // stored; a mismatch must not overwrite a token that still works.
  EXPECT_EQ(failureOf(s.reconnectAccount(added, second.opener())),
            "Bad state: You signed in as other@example.com, but this account is someone@example.com. Try again and "
            "pick someone@example.com.");
  EXPECT_EQ(stored().refreshToken, "ref-1");
  // No label to compare: replaced.
  google.setAbout(401, "{}");
  ScriptedBrowser third(ScriptedBrowser::Choice::approve);
  await(s.reconnectAccount(added, third.opener()));
  EXPECT_EQ(stored().refreshToken, "ref-2");
  // Reconnecting swaps the token alone. The account keeps its id and label, so pairs that refer to
  // it stay valid.
  EXPECT_EQ(s.profile()->accounts, std::vector<Account>{added});
  // A failed sign-in stores nothing.
  ScriptedBrowser denied(ScriptedBrowser::Choice::deny);
  EXPECT_EQ(failureOf(s.addGoogleDrive(denied.opener())),
            "Bad state: Google sign-in was cancelled or failed (access_denied).");
  EXPECT_EQ(r.tokens->entries().size(), 1u);
  EXPECT_EQ(s.profile()->accounts.size(), 1u);

  await(s.removeAccount(added));
  // The token goes together with the account, leaving no secret behind without an owner.
  EXPECT_TRUE(r.tokens->entries().empty());
  EXPECT_TRUE(s.profile()->accounts.empty());
}

TEST(AppStateTest, RunsStoreTheirSummaryOnTheCurrentPair) {
  {  // Without the engine: a failed summary, stored.
    Rig r(false);
    AppState& s = r.at(Stage::ready);
    await(s.savePair(pair("pair-1", "one")));
    const DateTime before = now();
    // A run that can't start still resolves to a summary with ok false; the future itself does not
    // fail.
    const RunSummary summary = await(s.runPair(pair("pair-1", "one"), {}, {}));
    EXPECT_FALSE(summary.ok);
    EXPECT_EQ(summary.message, "ferrow was not found.");
    EXPECT_EQ(summary.files, 0);
    EXPECT_GE(summary.finished, before);
    EXPECT_EQ(s.profile()->pairs.at(0).lastRun, summary);
    // service() throws directly, so it is wrapped in a future for failureOf to read the text.
    EXPECT_EQ(failureOf(QFuture<void>(runNow([&] { s.service(); }))), "Bad state: ferrow was not found.");
  }
  {  // Without the Google client.
    Rig r;
    r.clientFile = false;
    AppState& s = r.at(Stage::ready);
    EXPECT_EQ(await(s.runPair(pair("pair-1", "one"), {}, {})).message, "Google client not loaded.");
  }
  // Over the fake engine; the pair is renamed while it runs.
  Rig r;
  AppState& s = r.at(Stage::ready);
  r.engine->script("copy", {{"steps", {{{"out", "copied\n"}}}}, {"exit", 0}});
  await(s.savePair(pair("pair-1", "one")));
  await(s.savePair(pair("pair-2", "two")));
  QFuture<RunSummary> running = s.runPair(pair("pair-1", "one"), {}, {});
  // Saved after the run was started and before its result is awaited. The run must not put its
  // older copy of the pair back over this one.
  await(s.savePair(pair("pair-1", "renamed")));
  const RunSummary summary = await(running);
  EXPECT_TRUE(summary.ok);
  EXPECT_EQ(summary.message, "copied");
  ASSERT_EQ(r.runs.size(), 1u);
  EXPECT_EQ(r.runs[0].pairId, "pair-1");
  EXPECT_TRUE(r.runs[0].keys);
  // The engine got "/photos/one": a run works on the pair it was given, not on the one saved
  // meanwhile.
  EXPECT_EQ(r.engine->record()["args"], nlohmann::json({"copy", "/photos/one", "enc:"}));
  const SyncPair& stored = s.profile()->pairs.at(0);
  EXPECT_EQ(stored.name, "renamed");
  // The summary is set on the stored pair with the same id, which keeps its new name.
  EXPECT_EQ(stored.lastRun, summary);
  EXPECT_FALSE(s.profile()->pairs.at(1).lastRun);
}

TEST(AppStateTest, UpdateChecks) {
  using Gives = FakeUpdates::Gives;
  struct Case {
    bool quiet;
    Gives gives;
    // The status text left after the check. A quiet check leaves none, even on failure, while an
    // offer is taken up either way.
    std::optional<std::string> status;
    bool offer;
  } cases[] = {
      {false, Gives::none, "You have the latest version (0.1.3).", false},
      {true, Gives::none, std::nullopt, false},
      {false, Gives::offer, std::nullopt, true},
      {true, Gives::offer, std::nullopt, true},
      {false, Gives::failure, "Couldn't reach u. Check your internet and try again.", false},
      {true, Gives::failure, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(int(c.gives)) + (c.quiet ? " quiet" : ""));
    Rig r(false);
    AppState& s = r.at(Stage::setup);
    std::vector<std::optional<std::string>> statuses;
    QObject::connect(&s, &AppState::changed, [&] { statuses.push_back(s.updateStatus()); });
    r.updates->gives = c.gives;
    await(s.checkUpdates(c.quiet));
    EXPECT_EQ(s.updateStatus(), c.status);
    EXPECT_EQ(s.update().has_value(), c.offer);
    // One signal when the check starts and one when it ends.
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses[0], c.quiet ? std::nullopt : std::optional<std::string>("Checking..."));
  }
  // A failure keeps an offer found before.
  Rig r(false);
  AppState& s = r.at(Stage::setup);
  r.updates->gives = Gives::offer;
  await(s.checkUpdates());
  r.updates->gives = Gives::failure;
  await(s.checkUpdates());
  EXPECT_EQ(s.update(), FakeUpdates::offer());
}

// Holds one write so that two more changes pile up behind it. Each must build on the profile the
// one before it left; starting from a copy taken at the call would lose the account or a limit.
TEST(AppStateTest, ChangesThatOverlapAreAllKept) {
  FakeGoogle google;
  Rig r(false);
  r.google = &google;
  AppState& s = r.at(Stage::ready);
  r.files->hold();
  QFuture<void> first = s.setDeleteLimit(30);
  ScriptedBrowser browser(ScriptedBrowser::Choice::approve);
  QFuture<Account> added = s.addGoogleDrive(browser.opener());
  // Turn the loop until the sign-in has queued its change behind the held write.
  while (s._waitingChanges() == 0 && !added.isFinished())
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  // If the sign-in ended first, the write is released before FAIL leaves the test, or it would
  // stay held while the state is torn down.
  if (s._waitingChanges() != 1) {
    r.files->release();
    FAIL() << "the sign-in ended without queueing its change: " << failureOf(added);
  }
  QFuture<void> last = s.setDeleteLimit(40);
  r.files->release();
  await(first);
  const Account account = await(added);
  await(last);
  EXPECT_EQ(s.profile()->accounts, std::vector<Account>{account});
  // The limit of 40 was queued last, after 30 and the account, so it wins without undoing the
  // account.
  EXPECT_EQ(s.profile()->deleteSafetyLimit, 40);
  EXPECT_EQ(ProfileData::fromJsonString(testing::readFile(r.profiles / s.profile()->id / "profile.json")),
            *s.profile());
  // A change whose write fails is dropped alone.
  r.files->hold();
  const int writes = r.files->writes();
  QFuture<void> kept = s.setSpeed(SpeedMode::max);
  while (r.files->writes() == writes) std::this_thread::yield();  // its write is held, past the failing test
  r.files->failing = "profile.json";
  QFuture<void> dropped = s.setDeleteLimit(1);
  r.files->release();
  await(kept);
  EXPECT_TRUE(failureOf(dropped).starts_with("Could not write \""));
  EXPECT_EQ(s.profile()->speed, SpeedMode::max);
  // The limit stays at 40, not 1: the failed change is not kept in memory either, and the speed
  // written before it stands.
  EXPECT_EQ(s.profile()->deleteSafetyLimit, 40);
}

TEST(AppStateTest, LimitsWaitingBehindAWriteAreWrittenOnceAsTheLast) {
  Rig r(false);
  AppState& s = r.at(Stage::ready);
  QFuture<void> speed = s.setSpeed(SpeedMode::max);
  await(speed);
  r.files->hold();
  const int writes = r.files->writes();
  QFuture<void> first = s.setDeleteLimit(30);
  while (r.files->writes() == writes) std::this_thread::yield();  // held inside its write
  std::vector<QFuture<void>> later;
  for (int limit : {35, 40, 45}) later.push_back(s.setDeleteLimit(limit));
  // 35, 40 and 45 share a single place in the queue and the last value counts. The 30 is already
  // being written and can't be merged any more.
  EXPECT_EQ(s._waitingChanges(), 1u);
  // Another change after them keeps its place, and a limit after it is queued anew.
  QFuture<void> balanced = s.setSpeed(SpeedMode::balanced);
  QFuture<void> last = s.setDeleteLimit(50);
  // Waiting are the limit 45, the speed and the limit 50. Merging 50 into 45 would move it ahead
  // of the speed change.
  EXPECT_EQ(s._waitingChanges(), 3u);
  r.files->release();
  await(first);
  // Calls that were merged away finish as well, so no caller is left waiting.
  for (auto& f : later) await(f);
  await(balanced);
  await(last);
  // Five limits and one speed were set, but four writes happen: 30, 45, balanced and 50.
  EXPECT_EQ(r.files->writes() - writes, 4);
  EXPECT_EQ(s.profile()->deleteSafetyLimit, 50);
  EXPECT_EQ(s.profile()->speed, SpeedMode::balanced);
  EXPECT_EQ(ProfileData::fromJsonString(testing::readFile(r.profiles / s.profile()->id / "profile.json")),
            *s.profile());
}

// Accounts with the platform's secret store (run through
// app/scripts/with-secret-service).
TEST(AppStateSecretServiceTest, AccountTokensInTheSecretStore) {
  if (!platform::kWindows && !std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    // Where the variable is set, a missing session fails the test, so a run that is meant to cover
    // the store can't pass by skipping it.
    if (std::getenv("PELLUMAR_REQUIRE_SECRET_SERVICE")) FAIL() << "no D-Bus session";
    GTEST_SKIP() << "run through app/scripts/with-secret-service";
  }
  FakeGoogle google;
  google.setToken(200, FakeGoogle::tokens("acc-k", "ref-k"));
  Rig r(false);
  r.google = &google;
  // Replaces the in-memory store before at() builds the services; afterwards it would have no
  // effect on the running state.
  r.store = platformTokenStore();
  AppState& s = r.at(Stage::ready);
  ScriptedBrowser browser(ScriptedBrowser::Choice::approve);
  const Account added = await(s.addGoogleDrive(browser.opener()));
  // A fresh handle on the store reads what the state wrote.
  ProfileRepo other(r.profiles, platformTokenStore());
  const std::optional<OAuthToken> token = await(other.readToken(s.profile()->id, added.id));
  ASSERT_TRUE(token);
  EXPECT_EQ(token->accessToken, "acc-k");
  EXPECT_EQ(token->refreshToken, "ref-k");
  await(s.removeAccount(added));
  // Asked through the second repository, so the answer comes from the secret store and not from
  // anything the state remembers.
  EXPECT_EQ(await(other.readToken(s.profile()->id, added.id)), std::nullopt);
}

}  // namespace
}  // namespace pellumar
