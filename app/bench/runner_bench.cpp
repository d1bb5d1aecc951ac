// The engine runner's costs, each beside a peer in the same run:
//
// (a) 200 `ferrow lsf` of a small folder through FerrowRunner::run beside
//     the same 200 started and waited by bench/cmd_runner (aim: the runner
//     adds at most 10 %);
// (b) 1,000,000 stats lines with eight transfers each, as the engine writes
//     them, through parseLogLine beside `jq -c .stats` over the same file
//     (aim: no slower than jq);
// (c) a fake engine writing 100,000 lines on standard error as fast as it
//     can: the longest lateness of a 10 ms timer on the event loop while
//     they are handled (aim: under 20 ms).
#include <QtCore/QCoreApplication>
#include <QtCore/QEventLoop>
#include <QtCore/QFutureWatcher>
#include <QtCore/QProcess>
#include <QtCore/QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "bench/bench_support.h"
#include "src/core/ferrow_runner/ferrow_runner.h"
#include "src/core/stats/stats.h"

using namespace pellumar;
using bench::await;
using bench::Clock;
using bench::seconds;
namespace fs = std::filesystem;

namespace {

void runnerBeside(const fs::path& tmp) {
  const fs::path folder = tmp / "small";
  fs::create_directories(folder / "sub");
  for (int i = 0; i < 10; ++i) std::ofstream(folder / (std::to_string(i) + ".jpg")) << "x";
  FerrowRunner runner(PELLUMAR_REAL_FERROW, tmp / "no-ferrow.conf");
  constexpr int kRuns = 200;
  double peer = 0;
  for (int i = 0; i < kRuns; ++i) {
    QProcess p;
    p.start(PELLUMAR_CMD_RUNNER, {"run", PELLUMAR_REAL_FERROW, "lsf", QString::fromStdString(folder.string())});
    p.waitForFinished(-1);
    const QString out = QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    peer += out.section(u'\n', -1).section(u' ', 0, 0).toDouble();
  }
  const auto start = Clock::now();
  for (int i = 0; i < kRuns; ++i) await(runner.run({"lsf", folder.string()}, {}));
  const double ours = seconds(Clock::now() - start);
  std::printf("runner lsf x%d: %.3f s, cmd_runner %.3f s, ratio %.3f (aim <= 1.10)\n", kRuns, ours, peer, ours / peer);
}

void parserBeside(const fs::path& tmp) {
  const fs::path file = tmp / "stats.jsonl";
  constexpr int kLines = 1'000'000;
  {
    std::ofstream out(file);
    std::string transfers;
    for (int t = 0; t < 8; ++t) {
      if (t) transfers += ',';
      transfers += R"({"bytes":123456,"dstFs":"acct:Backup","eta":12,"group":"global_stats","name":"photos/2024/IMG_)" +
                   std::to_string(1000 + t) + R"(.jpg","percentage":41,"size":3000000,"speed":1234567.5,"speedAvg":1200000.25,"srcFs":"/home/u/Photos"})";
    }
    for (int i = 0; i < kLines; ++i)
      out << R"({"time":"2026-12-15T20:00:00.123456789Z","level":"notice","msg":"stats line","source":"accounting/stats.cpp:500","stats":{"bytes":)"
          << i * 1000 << R"(,"checks":0,"deletes":0,"elapsedTime":12.5,"errors":0,"eta":42,"fatalError":false,"renames":0,"retryError":false,"speed":1234567.8,"totalBytes":999999999,"totalChecks":0,"totalTransfers":500,"transferTime":11.2,"transfers":3,"transferring":[)"
          << transfers << "]}}\n";
  }
  std::ifstream in(file);
  std::string line;
  int64_t sum = 0;
  const auto start = Clock::now();
  while (std::getline(in, line))
    if (auto l = parseLogLine(line); l && l->stats) sum += int64_t(l->stats->transferring.size());
  const double ours = seconds(Clock::now() - start);
  const auto jqStart = Clock::now();
  QProcess jq;
  jq.setStandardInputFile(QString::fromStdString(file.string()));
  jq.setStandardOutputFile(QProcess::nullDevice());
  jq.start("jq", {"-c", ".stats"});
  jq.waitForFinished(-1);
  const double peer = seconds(Clock::now() - jqStart);
  std::printf("parseLogLine x%d (%lld transfers): %.3f s, jq %.3f s, ratio %.3f (aim <= 1.0)\n", kLines,
              static_cast<long long>(sum), ours, peer, ours / peer);
  fs::remove(file);
}

void floodLateness(const fs::path& tmp) {
  const fs::path fake = tmp / "fake" / "ferrow";
  fs::create_directories(fake.parent_path());
  fs::copy_file(PELLUMAR_FAKE_FERROW, fake, fs::copy_options::overwrite_existing);
  std::ofstream(fake.string() + ".script.json")
      << R"({"sync":{"steps":[{"errRepeat":"{\"level\":\"info\",\"msg\":\"Copied (new)\",\"object\":\"a/b.jpg\"}\n","times":100000}]}})";
  FerrowRunner runner(fake.string(), tmp / "no-ferrow.conf");
  int64_t lines = 0;
  Clock::duration worst{};
  auto last = Clock::now();
  QTimer timer;
  timer.setTimerType(Qt::PreciseTimer);
  QObject::connect(&timer, &QTimer::timeout, [&] {
    const auto t = Clock::now();
    worst = std::max(worst, t - last - std::chrono::milliseconds(10));
    last = t;
  });
  timer.start(10);
  last = Clock::now();
  await(runner.run({"sync"}, {}, [&](const LogLine&) { ++lines; }));
  timer.stop();
  std::printf("flood of %lld lines: longest timer lateness %.1f ms (aim < 20 ms)\n", static_cast<long long>(lines),
              seconds(worst) * 1000);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const fs::path tmp = fs::temp_directory_path() / ("pellumar-runner-bench-" + std::to_string(::getpid()));
  fs::create_directories(tmp);
  // One part alone when named: "runner", "parser" or "flood".
  const std::string only = argc > 1 ? argv[1] : "";
  if (only.empty() || only == "runner") runnerBeside(tmp);
  if (only.empty() || only == "parser") parserBeside(tmp);
  if (only.empty() || only == "flood") floodLateness(tmp);
  fs::remove_all(tmp);
  return 0;
}
