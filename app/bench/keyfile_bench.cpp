// Key file derivations beside the argon2 command, and the event loop while
// a key is derived.
//
// `create` and `unlock` of a new key file each run one Argon2id derivation
// (64 MiB, 3 passes, 1 lane); the argon2 command derives from the same
// password and salt with the same parameters. Each is timed a few times in
// turn and the quickest runs are compared (aim: ratio at most 1.05). Then a 10 ms
// timer runs on the event loop while `unlock` runs on its worker; its worst
// lateness is the longest stall a window would see (aim: under 20 ms).
#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QFutureWatcher>
#include <QtCore/QProcess>
#include <QtCore/QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "bench/bench_support.h"
#include "src/core/keyfile/keyfile.h"

using namespace pellumar;
using bench::await;
using bench::Clock;
using bench::seconds;
using bench::worstLateness;

namespace {

const std::string kPassword = "correct horse battery staple";
const std::string kSalt = "printable-salt16";
constexpr int kRounds = 5;

template <class F>
double timed(F f) {
  auto start = Clock::now();
  f();
  return seconds(Clock::now() - start);
}

// The quickest run: the one least disturbed by the rest of the machine.
double best(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

bool argon2Command() {
  QProcess p;
  p.start("argon2", {QString::fromStdString(kSalt), "-id", "-m", "16", "-t", "3", "-p", "1", "-l", "32", "-r"});
  if (!p.waitForStarted()) return false;
  p.write(kPassword.data(), qint64(kPassword.size()));
  p.closeWriteChannel();
  p.waitForFinished(-1);
  return p.exitCode() == 0;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (!argon2Command()) {
    std::printf("keyfile: the argon2 command is missing (package argon2)\n");
    return 1;
  }
  // A key file whose password box is sealed under the printable salt, so
  // that unlocking derives exactly what the command derives.
  KeyFileCreation made = await(KeyFile::create(kPassword));
  KeyFile file = made.file;
  file.passwordSalt = kSalt;
  file.password = KeyFile::_seal(made.keys.toJsonString(), KeyFile::_passwordKey(kPassword, kSalt, file.kdf));

  std::vector<double> ours_create, ours_unlock, theirs;
  for (int i = 0; i < kRounds; ++i) {
    theirs.push_back(timed([] { argon2Command(); }));
    ours_create.push_back(timed([] { await(KeyFile::create(kPassword)); }));
    ours_unlock.push_back(timed([&] { await(file.unlock(kPassword)); }));
  }
  double t = best(theirs);
  std::printf("keyfile: argon2 command %.1f ms, create %.1f ms (ratio %.3f), unlock %.1f ms (ratio %.3f); aim <= 1.05\n",
              t * 1e3, best(ours_create) * 1e3, best(ours_create) / t, best(ours_unlock) * 1e3,
              best(ours_unlock) / t);

  // The event loop's worst lateness while unlock runs, and, as the floor of
  // this machine at this moment, while nothing runs for as long.
  int ticks = 0, idleTicks = 0;
  double worst = worstLateness(
      [&] {
        for (int i = 0; i < kRounds; ++i) await(file.unlock(kPassword));
      },
      ticks);
  double idle = worstLateness(
      [&] {
        QEventLoop loop;
        QTimer::singleShot(int(best(ours_unlock) * kRounds * 1e3), &loop, &QEventLoop::quit);
        loop.exec();
      },
      idleTicks);
  std::printf("keyfile: event loop during unlock: worst lateness of a 10 ms timer %.2f ms over %d ticks "
              "(idle floor %.2f ms over %d ticks); aim < 20 ms\n",
              worst * 1e3, ticks, idle * 1e3, idleTicks);
  return 0;
}
