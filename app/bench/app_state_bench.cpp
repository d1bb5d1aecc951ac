// The event loop while the app state derives keys: `unlock`, `recover` and
// `changePassword` each run one or two Argon2id derivations (64 MiB, 3
// passes) on a worker. A 10 ms timer runs on the loop meanwhile; its worst
// lateness is the longest stall a window would see (aim: under 20 ms),
// printed beside the same timer's floor while the loop idles as long.
#include <QtCore/QCoreApplication>
#include <QtCore/QTemporaryDir>

#include <cstdio>

#include "bench/bench_support.h"
#include "src/core/app_state/app_state.h"

using namespace pellumar;
using bench::await;
using bench::Clock;
using bench::seconds;
using bench::worstLateness;

namespace {

const std::string kPassword = "correct horse battery staple";

void report(const char* what, double worst, int ticks, double took) {
  std::printf("app state: event loop during %s (%.0f ms): worst lateness of a 10 ms timer %.2f ms over %d ticks; "
              "aim < 20 ms\n",
              what, took * 1e3, worst * 1e3, ticks);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QTemporaryDir dir;
  AppState::Services services;
  services.repo = std::make_shared<ProfileRepo>(std::filesystem::path(dir.path().toStdString()) / "profiles",
                                                std::make_shared<MemoryTokenStore>());
  services.loadGoogleClient = [] { return GoogleClient{"id", "secret"}; };
  AppState state(services);
  await(state.init());
  await(state.createProfile("Bench", kPassword));
  const std::string recoveryKey = *state.recoveryKeyToShow();
  state.recoverySaved();

  auto measure = [&](const char* what, auto op) {
    int ticks = 0;
    const auto start = Clock::now();
    const double worst = worstLateness([&] { await(op()); }, ticks);
    report(what, worst, ticks, seconds(Clock::now() - start));
  };
  state.lock();
  measure("unlock (1 derivation)", [&] { return state.unlock(kPassword); });
  measure("changePassword (2 derivations)", [&] { return state.changePassword(kPassword, kPassword + "!"); });
  state.lock();
  measure("recover (1 derivation)", [&] { return state.recover(recoveryKey, kPassword); });

  int idleTicks = 0;
  const double idle = worstLateness(
      [] {
        QEventLoop loop;
        QTimer::singleShot(500, &loop, &QEventLoop::quit);
        loop.exec();
      },
      idleTicks);
  std::printf("app state: idle floor of the same timer %.2f ms over %d ticks\n", idle * 1e3, idleTicks);
  return 0;
}
