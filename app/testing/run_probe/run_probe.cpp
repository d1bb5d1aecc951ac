// The app's core running a pair as the app runs it, for the tests that end
// the app in the middle of a run: over the profiles folder given (a test
// made it), with the account's token put in an in-memory store, it unlocks
// the profile, runs its first pair and writes "uploading" on its standard
// output at the first progress report of the upload; then it goes on until
// it is killed, or ends with "ended: " and the run's message. It leads a
// process group of its own (not on Windows), with the engine steps it
// starts, so that a test can end them all at once as a crash would.
//
//   run_probe PROFILES_FOLDER ENGINE PASSWORD
//
// The engine steps run in the current folder (a local cloud's root).
#include <QtCore/QCoreApplication>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "src/core/app_state/app_state.h"
#include "src/core/coro.h"
#include "src/core/google/drive_client.h"
#include "src/core/platform/platform.h"
#include "src/core/storage/file_system.h"
#include "src/core/sync_service/sync_service.h"
#include "src/secrets/token_store.h"

#ifndef _WIN32
#include <unistd.h>
#endif

using namespace pellumar;

namespace {

[[noreturn]] void quit(const std::string& why) {
  std::fprintf(stderr, "run_probe: %s\n", why.c_str());
  std::fflush(stderr);
  std::exit(1);
}

QFuture<void> runFirstPair(std::shared_ptr<AppState> state, std::string password) {
  try {
    auto starting = state->init();
    co_await starting;
    auto unlocking = state->unlock(password);
    co_await unlocking;
    if (!state->profile() || state->profile()->pairs.empty()) quit("the profile has no pair");
    const SyncPair pair = state->profile()->pairs.front();
    auto storing = state->repo().writeToken(state->profile()->id, pair.accountId,
                                            OAuthToken{"access", "refresh", now() + std::chrono::hours(1)});
    co_await storing;
    auto shown = std::make_shared<bool>(false);
    auto running = state->runPair(
        pair, [](int64_t) { return QtFuture::makeReadyFuture(true); },
        [shown](const RunUpdate& u) {
          if (*shown || u.phase != RunPhase::uploading || !u.progress) return;
          *shown = true;
          std::printf("uploading\n");
          std::fflush(stdout);
        });
    const RunSummary summary = co_await running;
    std::printf("ended: %s\n", summary.message.c_str());
    std::fflush(stdout);
    QCoreApplication::exit(0);
  } catch (const std::exception& e) {
    quit(e.what());
  }
}

}  // namespace

int main(int argc, char** argv) {
#ifndef _WIN32
  setpgid(0, 0);
#endif
  QCoreApplication app(argc, argv);
  if (argc != 4) {
    std::fprintf(stderr, "usage: run_probe PROFILES_FOLDER ENGINE PASSWORD\n");
    return 2;
  }
  const std::filesystem::path profiles = platform::pathFromQString(app.arguments()[1]);
  const std::string engine = app.arguments()[2].toStdString();
  const std::string password = app.arguments()[3].toStdString();

  AppState::Services services;
  services.repo = std::make_shared<ProfileRepo>(profiles, std::make_shared<MemoryTokenStore>(), platformFileSystem());
  services.locateEngine = [engine] { return std::optional<std::string>(engine); };
  services.noConfigFile = profiles.parent_path() / "no-ferrow.conf";
  services.loadGoogleClient = [] { return GoogleClient{std::string(builtInGoogleClientId()), "probe-secret"}; };
  services.runService = [](ProfileRepo& repo, FerrowRunner& runner, const DriveClient& client) {
    return std::make_shared<SyncService>(repo, runner, client);
  };
  auto state = std::make_shared<AppState>(services);
  runFirstPair(state, password);
  return app.exec();
}
