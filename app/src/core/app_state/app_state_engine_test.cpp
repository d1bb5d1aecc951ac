// The app state over the engine of this tree, across an end of the app in
// the middle of a run: an account of the type "local" stands for the cloud,
// over a temporary folder that is the working folder of the engine steps.
#include <gtest/gtest.h>

#include <QtCore/QProcess>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "src/core/app_state/app_state.h"
#include "src/core/platform/platform.h"
#include "src/core/sync_service/sync_service.h"
#include "testing/fake_engine.h"
#include "testing/helpers.h"
#include "testing/run_rig.h"

#ifndef _WIN32
#include <csignal>
#endif

namespace pellumar {
namespace {

namespace fs = std::filesystem;
using testing::await;

const char kProbePassword[] = "correct horse battery";

// The app's folders and the services of its state, as the app makes them
// but for an in-memory token store and small key derivation parameters.
struct RealApp {
  testing::TempDir tmp;
  fs::path profiles = tmp.path() / "Orlund Pellumar" / "profiles";
  fs::path local = tmp.path() / "Pictures";
  fs::path cloud = tmp.path() / "cloud";
  std::string engine = testing::realFerrow();

  RealApp() {
    fs::create_directories(local);
    fs::create_directories(cloud);
  }

  // A state started over the profile folder as it is on the disk.
  std::unique_ptr<AppState> start() {
    AppState::Services s;
    s.repo = std::make_shared<ProfileRepo>(profiles, std::make_shared<MemoryTokenStore>(), platformFileSystem());
    s.locateEngine = [e = engine] { return std::optional<std::string>(e); };
    s.noConfigFile = tmp.path() / "no-ferrow.conf";
    s.loadGoogleClient = [] { return GoogleClient{std::string(builtInGoogleClientId()), "the-secret"}; };
    s.runService = [](ProfileRepo& repo, FerrowRunner& runner, const DriveClient& client) {
      return std::make_shared<SyncService>(repo, runner, client);
    };
    s.newKeyFileKdf = KdfParams{8, 1, 1};
    auto state = std::make_unique<AppState>(s);
    await(state->init());
    return state;
  }

  // Started again and unlocked, with the account's token in its store.
  std::unique_ptr<AppState> unlocked() {
    auto state = start();
    await(state->unlock(kProbePassword));
    const SyncPair& pair = state->profile()->pairs.at(0);
    await(state->repo().writeToken(state->profile()->id, pair.accountId,
                                   OAuthToken{"access", "refresh", now() + std::chrono::hours(1)}));
    return state;
  }
};

// The window closed or the app killed while the upload runs: the pair's
// card no longer shows the summary of the run before, but a run that did
// not finish, until the next run ends.
TEST(AppStateEngineTest, RunKilledDuringItsUploadShowsAsStoppedUntilTheNextEnds) {
  if (platform::kWindows) GTEST_SKIP() << "the app and its engine are ended together as a POSIX process group";
  RealApp app;
  testing::WorkingFolder inCloud(app.cloud);
  {
    auto setup = app.start();
    await(setup->createProfile("Ann", kProbePassword));
    setup->recoverySaved();
    const Account account{"acctlocal1", "local", "This PC"};
    const SyncPair pair{.id = "pair-killed01", .name = "Photos", .localPath = platform::utf8Of(app.local),
                        .accountId = account.id, .cloudPath = "Pellumar/Photos", .encrypt = false};
    await(setup->repo().save(setup->profile()->copyWith({.accounts = std::vector{account}, .pairs = std::vector{pair}})));
  }
  {  // A first run with nothing to do.
    auto state = app.unlocked();
    const RunSummary first = await(state->runPair(state->profile()->pairs.at(0), {}, {}));
    ASSERT_TRUE(first.ok) << first.message;
    ASSERT_EQ(first.message, "Done. Everything was already up to date.");
  }
  testing::writeFile(app.local / "a.jpg", std::string(20000, 'a'));
  testing::writeFile(app.local / "b.jpg", std::string(20000, 'b'));
  testing::writeFile(app.local / "z.mp4", std::string(8 << 20, 'z'));

  // The app in a process of its own, over a slow engine; ended with its
  // engine once the upload reports its progress.
  const testing::EngineWrapper slow = testing::wrapEngine(app.tmp.path() / "slow-ferrow", app.engine,
                                                          {"--stats", "100ms", "--bwlimit", "100K", "--transfers", "1"});
  QProcess probe;
  probe.setWorkingDirectory(platform::qStringOf(app.cloud));
  probe.start(platform::qStringOf(testing::buildProgram(PELLUMAR_RUN_PROBE)),
              {platform::qStringOf(app.profiles), QString::fromStdString(slow.exe), kProbePassword});
  ASSERT_TRUE(probe.waitForStarted());
  std::string said;
  while (said.find('\n') == std::string::npos && probe.waitForReadyRead(60'000))
    said += probe.readAllStandardOutput().toStdString();
  ASSERT_EQ(said, "uploading\n") << probe.readAllStandardError().toStdString();
#ifndef _WIN32
  ::kill(-pid_t(probe.processId()), SIGKILL);
#endif
  ASSERT_TRUE(probe.waitForFinished(60'000));
  int uploaded = 0;
  for (const char* name : {"a.jpg", "b.jpg", "z.mp4"}) uploaded += fs::exists(app.cloud / "Pellumar/Photos" / name);
  ASSERT_LT(uploaded, 3);

  // Started again: the run that began shows as stopped at its start; the
  // summary before it is still stored.
  auto state = app.unlocked();
  const SyncPair interrupted = state->profile()->pairs.at(0);
  ASSERT_TRUE(interrupted.runStarted);
  ASSERT_TRUE(interrupted.lastRun);
  EXPECT_EQ(interrupted.lastRun->message, "Done. Everything was already up to date.");
  const std::optional<RunSummary> shown = interrupted.lastRunShown();
  ASSERT_TRUE(shown);
  EXPECT_FALSE(shown->ok);
  EXPECT_EQ(shown->message, "Stopped before it finished. Run again to back up the rest.");
  EXPECT_EQ(shown->finished, *interrupted.runStarted);
  EXPECT_GT(*interrupted.runStarted, interrupted.lastRun->finished);

  // The next run: still shown so while it runs, its own summary once it ended.
  std::vector<std::string> whileRunning;
  const RunSummary rest = await(state->runPair(interrupted, {}, [&](const RunUpdate&) {
    whileRunning.push_back(state->profile()->pairs.at(0).lastRunShown()->message);
  }));
  ASSERT_TRUE(rest.ok) << rest.message;
  EXPECT_EQ(rest.files, 3 - uploaded);
  ASSERT_FALSE(whileRunning.empty());
  EXPECT_EQ(whileRunning, std::vector<std::string>(whileRunning.size(), kRunInterrupted));
  for (const SyncPair& stored : {state->profile()->pairs.at(0), app.start()->profile()->pairs.at(0)}) {
    EXPECT_FALSE(stored.runStarted);
    EXPECT_EQ(stored.lastRunShown(), rest);
  }
}

}  // namespace
}  // namespace pellumar
