// The app's window under Xvfb, each part beside a peer in the same run:
//
// (a) start:  start to first frame of the `pellumar` program on a profile
//             ready to unlock, beside a minimal Qt Quick window in the
//             Material style with one button (pellumar_minimal_window), the
//             same Qt, started alike and in turn; the first frame is the
//             first the scene graph reports rendered. Medians of several
//             rounds, the ratio (aim: <= 1.5 x and under 1 second).
// (b) frames: the run page over the app state while a scripted engine
//             writes a stats line with eight transfers every 100 ms and
//             1,000 other log lines a second for 30 seconds. A small item
//             turning in a corner asks for a frame at every tick, so that a
//             gap between frames is time the window could not draw; the gaps
//             are printed as median, p99 and worst (aim: p99 <= 33 ms, none
//             over 100 ms), beside the floor: the same window with the page
//             showing one such report and no run.
// (c) memory: the app's peak memory while the run page shows a real run of
//             1,000 and of 10,000 small photos (encrypted, previews made) over
//             an account of the local type, each in a process of its own;
//             both printed with their ratio (aim: within 10 %).
//
// One part alone when named: "start", "frames" or "memory". Runs under Xvfb
// (bench/run).
#include <QtCore/QCoreApplication>
#include <QtGui/QGuiApplication>
#include <QtPlugin>
#include <QtQml/QQmlContext>
#include <QtQml/QQmlEngine>
#include <QtQml/QQmlExtensionPlugin>
#include <QtQuickControls2/QQuickStyle>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/bench_support.h"
#include "bench/frame_support.h"
#include "bridge/app_model.h"
#include "src/core/app_state/app_state.h"
#include "src/core/sync_service/sync_service.h"

Q_IMPORT_QML_PLUGIN(PellumarPlugin)

extern char** environ;

using namespace pellumar;
using bench::await;
using bench::Clock;
using bench::seconds;
namespace fs = std::filesystem;

namespace {

constexpr const char* kPassword = "correct horse battery staple";

// The services of an app state whose profiles are below `profiles` and
// whose engine is `engine`.
AppState::Services servicesFor(const fs::path& profiles, const std::string& engine) {
  AppState::Services s;
  s.repo = std::make_shared<ProfileRepo>(profiles, std::make_shared<MemoryTokenStore>());
  s.locateEngine = [engine]() -> std::optional<std::string> { return engine; };
  s.noConfigFile = profiles.parent_path() / "no-ferrow.conf";
  s.loadGoogleClient = [] { return GoogleClient{"id", "secret"}; };
  s.newKeyFileKdf = KdfParams{8, 1, 1};
  s.runService = [](ProfileRepo& repo, FerrowRunner& runner, const DriveClient& client) {
    return std::make_shared<SyncService>(repo, runner, client);
  };
  return s;
}

// A fresh profile "Bench" with one account of the local type and one pair
// "Photos" over `local`, then an app state over it, unlocked.
std::unique_ptr<AppState> readyState(const fs::path& profiles, const std::string& engine, const fs::path& local,
                                     bool encrypt) {
  {
    AppState first(servicesFor(profiles, engine));
    await(first.init());
    await(first.createProfile("Bench", kPassword));
    first.recoverySaved();
    const Account account{"acctlocal1", "local", "This PC"};
    ProfileData profile = first.profile()->copyWith({.accounts = std::vector<Account>{account}});
    profile = profile.copyWith({.pairs = std::vector<SyncPair>{SyncPair{
                                    .id = "pair-benchrun", .name = "Photos", .localPath = local.string(),
                                    .accountId = account.id, .cloudPath = "Pellumar/Photos", .encrypt = encrypt}}});
    await(first.repo().save(profile));
  }
  auto state = std::make_unique<AppState>(servicesFor(profiles, engine));
  await(state->init());
  // The token store is the state's own (in memory): written after start-up.
  await(state->repo().writeToken(state->profile()->id, "acctlocal1",
                                 OAuthToken{"access", "refresh", DateTime(std::chrono::seconds(1900000000))}));
  await(state->unlock(kPassword));
  return state;
}

// The run page of the pair "Photos" in the bench window; `run` is the run
// seam (QML); with `ticker`, the window asks for every frame.
QByteArray runPageQml(const QByteArray& run, bool ticker) {
  QByteArray qml =
      "RunPage { objectName: \"page\"; anchors.fill: parent; app: appModel\n"
      "  pair: ({ name: \"Photos\", localPath: \"/home/you/Pictures\" })\n"
      "  run: " + run + " }\n";
  if (ticker) qml += bench::kTicker;
  return qml;
}

// ---- (a) start to first frame ----

// Whether the scene graph's timing lines in `log` report a frame drawn: a
// "rendered in" line with any time spent (the render loop reports the
// frames it skipped while the window was not ready in the same words, all
// times 0).
bool drewFrame(const std::string& log) {
  for (size_t at = log.find("rendered"); at != std::string::npos; at = log.find("rendered", at + 1)) {
    const size_t end = log.find('\n', at);
    if (end == std::string::npos) return false;
    const std::string line = log.substr(at, end - at);
    for (size_t i = 0; i < line.size(); ++i)
      if (line[i] >= '1' && line[i] <= '9') return true;
  }
  return false;
}

// Seconds from starting `exe` to the first frame its scene graph reports
// (on standard error), or a negative number when none came within
// 20 seconds. The program is killed then.
double firstFrame(const std::string& exe, const std::vector<std::string>& env) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
  pid_t pid = 0;
  const auto start = Clock::now();
  const int spawned = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  double took = -1;
  if (spawned == 0) {
    std::string seen;
    char buf[4096];
    for (;;) {
      pollfd p{fds[0], POLLIN, 0};
      const int left = 20000 - int(seconds(Clock::now() - start) * 1000);
      if (left <= 0 || poll(&p, 1, left) <= 0) break;
      const ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, size_t(n));
      if (drewFrame(seen)) {
        took = seconds(Clock::now() - start);
        break;
      }
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  close(fds[0]);
  return took;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void startBeside(const fs::path& tmp) {
  // A profile ready to unlock in the app's own place below a home folder of
  // the benchmark's.
  const fs::path home = tmp / "home";
  const fs::path profiles = appDataRoot(std::nullopt, home.string()) / "profiles";
  {
    AppState state(servicesFor(profiles, PELLUMAR_REAL_FERROW));
    await(state.init());
    await(state.createProfile("Bench", kPassword));
    state.recoverySaved();
  }
  // The environment of both: this one with the home folder, the engine
  // found on the search path, and the scene graph's frame timing on
  // standard error.
  std::vector<std::string> env;
  const std::string engineDir = fs::path(PELLUMAR_REAL_FERROW).parent_path().string();
  const char* const replaced[] = {"HOME=", "APPDATA=", "XDG_CONFIG_HOME=", "QT_LOGGING_RULES=", "PATH=", "QSG_INFO="};
  for (char** e = environ; *e; ++e) {
    const std::string kv(*e);
    if (std::none_of(std::begin(replaced), std::end(replaced), [&](const char* r) { return kv.starts_with(r); }))
      env.push_back(kv);
  }
  env.push_back("HOME=" + home.string());
  env.push_back("PATH=" + engineDir + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"));
  env.push_back("QT_LOGGING_RULES=qt.scenegraph.time.renderloop.debug=true");
  env.push_back("QT_FORCE_STDERR_LOGGING=1");

  constexpr int kRounds = 9;
  std::vector<double> app, peer;
  // One start each first, for the file cache.
  firstFrame(PELLUMAR_APP, env);
  firstFrame(PELLUMAR_MINIMAL_WINDOW, env);
  for (int i = 0; i < kRounds; ++i) {
    app.push_back(firstFrame(PELLUMAR_APP, env));
    peer.push_back(firstFrame(PELLUMAR_MINIMAL_WINDOW, env));
  }
  if (*std::min_element(app.begin(), app.end()) < 0 || *std::min_element(peer.begin(), peer.end()) < 0) {
    std::printf("start to first frame: no frame reported\n");
    return;
  }
  const double a = median(app), p = median(peer);
  std::printf("start to first frame, median of %d: pellumar on a profile ready to unlock %.0f ms (best %.0f), "
              "minimal Material window with one button %.0f ms (best %.0f); ratio %.2f (aim <= 1.5, under 1 s)\n",
              kRounds, a * 1000, *std::min_element(app.begin(), app.end()) * 1000, p * 1000,
              *std::min_element(peer.begin(), peer.end()) * 1000, a / p);
}

// ---- (b) frames while the engine writes ----

// A stats line of the engine with eight transfers, `i` of the run's steps.
std::string statsLine(int i) {
  nlohmann::json transferring = nlohmann::json::array();
  for (int t = 0; t < 8; ++t)
    transferring.push_back({{"name", "2024/IMG_" + std::to_string(1000 + i / 10 * 8 + t) + ".jpg"},
                            {"percentage", (i * 7 + t * 13) % 100},
                            {"size", 3000000 + t * 1000},
                            {"bytes", 30000 * ((i * 7 + t * 13) % 100)},
                            {"speed", 1234567.5 + i},
                            {"eta", 12}});
  nlohmann::json stats = {{"bytes", int64_t(i) * 1000000},  {"totalBytes", int64_t(400000000)},
                          {"transfers", i / 2},             {"totalTransfers", 500},
                          {"errors", i % 50 == 0 ? 1 : 0},  {"speed", 9876543.2},
                          {"eta", 300 - i / 5},             {"elapsedTime", i / 10.0},
                          {"transferring", transferring}};
  return nlohmann::json{{"level", "notice"}, {"msg", "stats"}, {"stats", stats}}.dump() + "\n";
}

// The fake engine's script: the listing finds no folder; the upload writes,
// every 20 ms for 30 seconds, 20 log lines, and every fifth time a stats
// line too.
nlohmann::json floodScript() {
  nlohmann::json steps = nlohmann::json::array();
  for (int step = 0; step < 1500; ++step) {
    std::string lines;
    for (int l = 0; l < 20; ++l)
      lines += nlohmann::json{{"level", "info"},
                              {"msg", "Copied (new)"},
                              {"object", "2024/IMG_" + std::to_string(step * 20 + l) + ".jpg"}}
                   .dump() +
               "\n";
    if (step % 5 == 0) lines += statsLine(step / 5);
    steps.push_back({{"err", lines}});
  }
  return {{"version", {{"steps", {{{"out", "ferrow v1.2.3\n"}}}}}},
          {"lsf", {{"exit", 3}}},
          {"copy", {{"steps", steps}}}};
}

// The frames of the window while `page` (QML) runs, until the page's run
// finished or `limitMs` passed.
struct Frames {
  bench::FrameGaps gaps, guiWork;
};
Frames framesOf(QQmlEngine& engine, const QByteArray& page, int limitMs) {
  std::unique_ptr<QQuickWindow> window = bench::makeWindow(engine, page);
  if (!window) return {};
  QQuickItem* runPage = bench::itemNamed(window.get(), "page");
  bench::FrameClock frames(window.get());
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < limitMs && !(runPage && runPage->property("finished").toBool())) bench::turn(50);
  frames.stop();
  if (runPage && runPage->property("finished").toBool()) {
    const QVariantMap summary = runPage->property("summary").toMap();
    std::printf("  the run ended: %s\n", qPrintable(summary.value("message").toString()));
  }
  return {frames.gaps(), frames.guiWork()};
}

void framesBeside(const fs::path& tmp) {
  const fs::path bin = tmp / "bin", local = tmp / "Pictures";
  fs::create_directories(bin);
  fs::create_directories(local);
  const fs::path fake = bin / "ferrow";
  fs::copy_file(PELLUMAR_FAKE_FERROW, fake, fs::copy_options::overwrite_existing);
  std::ofstream(fake.string() + ".script.json") << floodScript().dump();
  std::unique_ptr<AppState> state = readyState(tmp / "profiles", fake.string(), local, false);
  ui::AppModel model(*state);
  QQmlEngine engine;
  engine.addImportPath(QStringLiteral("qrc:/"));
  engine.rootContext()->setContextProperty("appModel", &model);

  // The floor first: the page showing one report of the same form (from
  // the same stats line), no run and no engine.
  const nlohmann::json sample = nlohmann::json::parse(statsLine(40))["stats"];
  nlohmann::json report = {{"phase", "uploading"}, {"text", "Uploading..."}};
  report["progress"] = {{"bytes", sample["bytes"]}, {"totalBytes", sample["totalBytes"]},
                        {"transfers", sample["transfers"]}, {"totalTransfers", sample["totalTransfers"]},
                        {"errors", 0}, {"speed", sample["speed"]}, {"eta", sample["eta"]},
                        {"fraction", 0.1}, {"transferring", sample["transferring"]}};
  const Frames floor = framesOf(
      engine,
      runPageQml("({ start: (confirm, update) => { update(" + QByteArray::fromStdString(report.dump()) +
                     "); return new Promise(() => {}) }, stop: () => {} })",
                 true),
      10000);
  const auto started = Clock::now();
  const Frames page = framesOf(
      engine,
      runPageQml("({ start: (confirm, update) => appModel.runPair(\"pair-benchrun\", confirm, update),"
                 " stop: () => appModel.stopRun() })",
                 true),
      60000);
  const double took = seconds(Clock::now() - started);
  if (page.gaps.empty() || floor.gaps.empty()) {
    std::printf("run page frames: no frames drawn\n");
    return;
  }
  std::printf("run page, a stats line with eight transfers every 100 ms and 1,000 log lines a second for %.0f s: "
              "%zu frames, interval median %.1f ms, p99 %.1f ms, worst %.1f ms (aim p99 <= 33 ms, worst <= 100 ms); "
              "GUI thread's work between frames p99 %.1f ms, worst %.1f ms\n",
              took, page.gaps.frames(), page.gaps.at(0.5), page.gaps.at(0.99), page.gaps.worst(),
              page.guiWork.at(0.99), page.guiWork.worst());
  std::printf("  floor, the same page with one report and no run: %zu frames, median %.1f ms, p99 %.1f ms, "
              "worst %.1f ms; GUI thread's work p99 %.1f ms; p99 ratio %.2f\n",
              floor.gaps.frames(), floor.gaps.at(0.5), floor.gaps.at(0.99), floor.gaps.worst(),
              floor.guiWork.at(0.99), page.gaps.at(0.99) / floor.gaps.at(0.99));
}

// ---- (c) peak memory of a real run ----

// In a process of its own: `count` small photos run from the run page over
// the engine of this tree; prints the peak memory (KiB) and the files done.
int memoryChild(const fs::path& tmp, int count) {
  const fs::path local = tmp / "Pictures", cloud = tmp / "cloud";
  fs::create_directories(cloud);
  const fs::path seed = tmp / "seed.jpg";
  bench::outputOf("convert", {"-size", "160x120", "plasma:", QString::fromStdString(seed.string())});
  for (int i = 0; i < count; ++i) {
    const fs::path dir = local / ("d" + std::to_string(i % 20));
    if (i < 20) fs::create_directories(dir);
    fs::copy_file(seed, dir / ("IMG_" + std::to_string(10000 + i) + ".jpg"));
  }
  // The local account's cloud is the engine's working folder.
  fs::current_path(cloud);
  std::unique_ptr<AppState> state = readyState(tmp / "profiles", PELLUMAR_REAL_FERROW, local, true);
  ui::AppModel model(*state);
  QQmlEngine engine;
  engine.addImportPath(QStringLiteral("qrc:/"));
  engine.rootContext()->setContextProperty("appModel", &model);
  std::unique_ptr<QQuickWindow> window = bench::makeWindow(
      engine, runPageQml("({ start: (confirm, update) => appModel.runPair(\"pair-benchrun\", confirm, update),"
                         " stop: () => appModel.stopRun() })",
                         false));
  QQuickItem* page = window ? bench::itemNamed(window.get(), "page") : nullptr;
  if (!page) return 1;
  while (!page->property("finished").toBool()) bench::turn(50);
  const QVariantMap summary = page->property("summary").toMap();
  if (!summary.value("ok").toBool()) {
    std::fprintf(stderr, "run failed: %s\n", qPrintable(summary.value("message").toString()));
    return 1;
  }
  std::printf("%ld %lld\n", bench::peakKiB(), static_cast<long long>(summary.value("files").toDouble()));
  return 0;
}

void memoryBeside(const fs::path& tmp, const QString& self) {
  long peaks[2] = {0, 0};
  const int counts[2] = {1000, 10000};
  for (int i = 0; i < 2; ++i) {
    const fs::path dir = tmp / ("run-" + std::to_string(counts[i]));
    fs::create_directories(dir);
    const auto start = Clock::now();
    const std::string out = bench::outputOf(
        self, {"memory-child", QString::fromStdString(dir.string()), QString::number(counts[i])});
    long long files = 0;
    std::sscanf(out.c_str(), "%ld %lld", &peaks[i], &files);
    std::printf("app with the run page, a real encrypted run of %d small photos (%lld uploaded) over a local "
                "account: %.1f s, peak memory %.1f MiB\n",
                counts[i], files, seconds(Clock::now() - start), peaks[i] / 1024.0);
    fs::remove_all(dir);
  }
  std::printf("app peak memory at 10,000 files / at 1,000: %.3f (aim within 10 %%)\n", double(peaks[1]) / peaks[0]);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  QGuiApplication app(argc, argv);
  QQuickStyle::setStyle("Material");
  if (only == "memory-child") {
    bench::resetPeak();
    return memoryChild(argv[2], std::stoi(argv[3]));
  }
  const QString self = QCoreApplication::applicationFilePath();
  const fs::path tmp = fs::temp_directory_path() / ("pellumar-window-bench-" + std::to_string(::getpid()));
  fs::create_directories(tmp);
  if (only.empty() || only == "start") startBeside(tmp);
  if (only.empty() || only == "frames") framesBeside(tmp / "frames");
  if (only.empty() || only == "memory") memoryBeside(tmp, self);
  fs::remove_all(tmp);
  return 0;
}
