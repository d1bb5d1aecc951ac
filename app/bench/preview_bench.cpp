// Previews and the run of a pair, each beside a peer in the same run:
//
// (a) photo:  one preview of a 24-megapixel JPEG (6000 x 4000) on one core
//             beside `vipsthumbnail --size 640` of the same file (aim: within
//             0.25 s; the peer decodes at a reduced size, which nearest-
//             neighbour sampling of the full image cannot, so the ratio is
//             shown, not aimed at). Peers are timed by bench/cmd_runner
//             and compared by CPU time as well as wall time;
//     video:  one preview of a 60-second 1080p MP4 beside
//             `ffmpegthumbnailer -s 320` (aim: within 1.2 x);
//     small:  previews of 1,000 small JPEGs beside one vipsthumbnail over
//             the same files, the cost per file;
//     memory: the peak memory of makeThumbs over 80 such photos (aim: at
//             most 3 x one decoded image);
// (b) run:    an encrypted mirroring run of 10,000 small JPEG files
//             (previews included) through SyncService::run with the engine,
//             beside `ferrow sync` alone of the same files with the same
//             filters into the same kind of encrypting remote; the run's
//             added wall time by step, and the app process's peak memory at
//             1,000 and at 10,000 files (aim: within 10 % of each other).
//
// One part alone when named: "photo", "small", "video", "memory" or "run".
#include <QtCore/QCoreApplication>
#include <QtCore/QProcess>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "src/core/ferrow_plan/ferrow_plan.h"
#include "src/core/ferrow_runner/ferrow_runner.h"
#include "src/core/storage/profile_repo.h"
#include "src/core/sync_service/sync_service.h"
#include "src/core/thumbs/thumbs.h"

using namespace pellumar;
using bench::await;
using bench::Clock;
using bench::outputOf;
using bench::peakKiB;
using bench::resetPeak;
using bench::seconds;
namespace fs = std::filesystem;

namespace {

// The wall and CPU seconds of one piece of work.
struct Cost {
  double wall = 1e9;
  double cpu = 1e9;
};

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto s = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return s(usage.ru_utime) + s(usage.ru_stime);
}

// A program run to its end by bench/cmd_runner, which reports its wall and
// CPU time; fails the benchmark when it fails.
Cost timed(const QString& program, const QStringList& args) {
  QProcess p;
  p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  p.start(PELLUMAR_CMD_RUNNER, QStringList{"run", program} + args);
  p.waitForFinished(-1);
  const QString last = QString::fromUtf8(p.readAllStandardOutput()).trimmed().section(u'\n', -1);
  if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
    std::fprintf(stderr, "%s failed\n", program.toStdString().c_str());
    std::exit(1);
  }
  return {last.section(u' ', 0, 0).toDouble(), last.section(u' ', 2, 2).toDouble()};
}

// The same for work of this process.
template <class F>
Cost measured(F fn) {
  const double cpu = cpuSeconds();
  const auto start = Clock::now();
  fn();
  return {seconds(Clock::now() - start), cpuSeconds() - cpu};
}

// The calling process (and what it starts) on one core while it lives.
class OneCore {
 public:
  OneCore() {
    sched_getaffinity(0, sizeof old_, &old_);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &old_)) {
        CPU_SET(c, &one);
        break;
      }
    sched_setaffinity(0, sizeof one, &one);
  }
  ~OneCore() { sched_setaffinity(0, sizeof old_, &old_); }

 private:
  cpu_set_t old_;
};

// The run of three with the least CPU time.
template <class F>
Cost best(F fn) {
  Cost out;
  for (int i = 0; i < 3; ++i)
    if (Cost c = fn(); c.cpu < out.cpu) out = c;
  return out;
}

fs::path bigPhoto(const fs::path& tmp) {
  const fs::path photo = tmp / "big.jpg";
  if (!fs::exists(photo))
    // Smooth shapes with a grain of noise: about 8 MB, as a camera's photo.
    outputOf("convert", {"-size", "1200x800", "plasma:", "-resize", "6000x4000!", "-attenuate", "0.3", "+noise",
                         "Gaussian", "-quality", "90", QString::fromStdString(photo.string())});
  return photo;
}

void photoBeside(const fs::path& tmp) {
  const fs::path photo = bigPhoto(tmp);
  const ThumbJob job{.sourcePath = photo.string(), .cachePath = (tmp / "cache" / "big.jpg.jpg").string(),
                     .partialDir = (tmp / "cache.partial").string()};
  OneCore one;
  const Cost ours = best([&] {
    return measured([&] {
      if (!makeThumb(job)) std::exit(1);
    });
  });
  const Cost peer = best([&] {
    return timed("vipsthumbnail", {"--size", "640", "-o", QString::fromStdString((tmp / "peer.jpg").string()),
                                   QString::fromStdString(photo.string())});
  });
  std::printf("photo preview of 6000x4000 on one core: %.3f s wall, %.3f s CPU (aim <= 0.25 s); vipsthumbnail "
              "--size 640 %.3f s wall, %.3f s CPU; CPU ratio %.2f\n",
              ours.wall, ours.cpu, peer.wall, peer.cpu, ours.cpu / peer.cpu);
}

void videoBeside(const fs::path& tmp) {
  const fs::path video = tmp / "long.mp4";
  outputOf("ffmpeg", {"-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=duration=60:size=1920x1080:rate=30",
                      "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                      QString::fromStdString(video.string())});
  const ThumbJob job{.sourcePath = video.string(), .cachePath = (tmp / "cache" / "long.mp4.jpg").string(),
                     .partialDir = (tmp / "cache.partial").string()};
  const Cost ours = best([&] {
    return measured([&] {
      if (!makeThumb(job)) std::exit(1);
    });
  });
  const Cost peer = best([&] {
    return timed("ffmpegthumbnailer", {"-s", "320", "-i", QString::fromStdString(video.string()), "-o",
                                       QString::fromStdString((tmp / "peer-video.jpg").string())});
  });
  std::printf("video preview of 60 s 1080p: %.3f s wall, %.3f s CPU; ffmpegthumbnailer -s 320 %.3f s wall, %.3f s "
              "CPU; wall ratio %.2f, CPU ratio %.2f (aim <= 1.20)\n",
              ours.wall, ours.cpu, peer.wall, peer.cpu, ours.wall / peer.wall, ours.cpu / peer.cpu);
  fs::remove(video);
}

// Previews of many small photos, as a run of a photo library makes them:
// makeThumbs over 1,000 small JPEGs (160 x 120) into a fresh cache, beside
// one `vipsthumbnail --size 640` over the same files; the cost per file.
void smallBeside(const fs::path& tmp) {
  constexpr int kFiles = 1000;
  const fs::path dir = tmp / "small", seed = tmp / "seed-small.jpg";
  fs::create_directories(dir / "out");
  outputOf("convert", {"-size", "160x120", "plasma:", QString::fromStdString(seed.string())});
  QStringList peerArgs{"--size", "640", "-o", QString::fromStdString((dir / "out").string()) + "/%s.jpg"};
  std::vector<ThumbJob> jobs;
  for (int i = 0; i < kFiles; ++i) {
    const fs::path photo = dir / ("IMG_" + std::to_string(10000 + i) + ".jpg");
    fs::copy_file(seed, photo);
    peerArgs << QString::fromStdString(photo.string());
    jobs.push_back({.sourcePath = photo.string(), .cachePath = (dir / "cache" / (photo.filename().string() + ".jpg")).string(),
                    .partialDir = (dir / "cache.partial").string()});
  }
  const Cost ours = best([&] {
    fs::remove_all(dir / "cache");
    return measured([&] {
      if (await(makeThumbs(jobs, {}, {})) != kFiles) std::exit(1);
    });
  });
  const Cost peer = best([&] { return timed("vipsthumbnail", peerArgs); });
  std::printf("previews of %d small JPEGs (160x120), written durably: %.2f ms a file wall, %.2f ms CPU; "
              "vipsthumbnail --size 640 over the same files %.2f ms wall, %.2f ms CPU; wall ratio %.2f\n",
              kFiles, ours.wall * 1000 / kFiles, ours.cpu * 1000 / kFiles, peer.wall * 1000 / kFiles,
              peer.cpu * 1000 / kFiles, ours.wall / peer.wall);
  fs::remove_all(dir);
}

// In a process of its own: makeThumbs over `count` jobs of the big photo.
int memoryChild(const fs::path& tmp, int count) {
  const fs::path photo = bigPhoto(tmp);
  std::vector<ThumbJob> jobs;
  for (int i = 0; i < count; ++i)
    jobs.push_back({.sourcePath = photo.string(), .cachePath = (tmp / "mem" / (std::to_string(i) + ".jpg")).string(),
                    .partialDir = (tmp / "mem.partial").string()});
  const long before = peakKiB();
  const int64_t made = await(makeThumbs(jobs, {}, {}));
  std::printf("%lld %ld %ld\n", static_cast<long long>(made), before, peakKiB());
  return made == count ? 0 : 1;
}

void memoryBeside(const fs::path& tmp, const QString& self) {
  bigPhoto(tmp);
  const double decodedKiB = 6000.0 * 4000 * 3 / 1024;
  for (int count : {1, 80}) {
    const std::string out =
        outputOf(self, {"memory-child", QString::fromStdString(tmp.string()), QString::number(count)});
    long long made = 0;
    long before = 0, peak = 0;
    std::sscanf(out.c_str(), "%lld %ld %ld", &made, &before, &peak);
    std::printf("makeThumbs over %lld photos of 6000x4000: peak %.0f MiB (%.0f MiB before), one decoded image "
                "%.0f MiB, ratio %.2f (aim <= 3.0 over 80)\n",
                made, peak / 1024.0, before / 1024.0, decodedKiB / 1024, peak / decodedKiB);
  }
}

// In a process of its own: one encrypted mirroring run of `count` files,
// then the engine's sync alone of the same files into a second folder.
int runChild(const fs::path& tmp, int count) {
  const fs::path local = tmp / "local", cloud = tmp / "cloud";
  fs::create_directories(cloud);
  const fs::path seed = tmp / "seed.jpg";
  outputOf("convert", {"-size", "160x120", "plasma:", QString::fromStdString(seed.string())});
  for (int i = 0; i < count; ++i) {
    const fs::path dir = local / ("d" + std::to_string(i % 20));
    if (i < 20) fs::create_directories(dir);
    fs::copy_file(seed, dir / ("IMG_" + std::to_string(10000 + i) + ".jpg"));
  }
  fs::current_path(cloud);

  auto tokens = std::make_shared<MemoryTokenStore>();
  ProfileRepo repo(tmp / "profiles", tokens);
  const KeyFileCreation made = await(KeyFile::create("bench password"));
  // The key derivation's memory is no part of a run.
  resetPeak();
  ProfileData profile{.id = "p-benchpro", .name = "Bench",
                      .accounts = {{.id = "acctbench1", .type = "local", .label = "bench"}}};
  await(repo.writeKeyFile(profile.id, made.file));
  const OAuthToken token{.accessToken = "a", .refreshToken = "r", .expiry = now()};
  await(repo.writeToken(profile.id, "acctbench1", token));
  const SyncPair pair{.id = "pair-benchpai", .name = "Photos", .localPath = local.string(), .accountId = "acctbench1",
                      .cloudPath = "Backup/Photos", .encrypt = true, .mediaOnly = true, .mirrorDeletes = true};
  const DriveClient client{std::string(builtInGoogleClientId()), "secret"};
  FerrowRunner runner(PELLUMAR_REAL_FERROW, tmp / "no-ferrow.conf");
  SyncService service(repo, runner, client);

  // When each report and each engine step began.
  std::vector<std::pair<std::string, Clock::time_point>> marks;
  int starts = 0;
  runner.afterStartRequested = [&] { marks.emplace_back("start " + std::to_string(++starts), Clock::now()); };
  std::map<RunPhase, Clock::time_point> phaseAt;
  auto onUpdate = [&](const RunUpdate& u) { phaseAt.try_emplace(u.phase, Clock::now()); };
  auto confirm = [](int64_t) {
    QPromise<bool> yes;
    yes.start();
    yes.addResult(true);
    yes.finish();
    return yes.future();
  };
  const auto begin = Clock::now();
  const RunSummary s = await(service.run(confirm, made.keys, onUpdate, pair, profile));
  const auto end = Clock::now();
  if (!s.ok) {
    std::fprintf(stderr, "run failed: %s\n", s.message.c_str());
    return 1;
  }
  // Engine steps of a new encrypted mirroring pair: listing, key file
  // upload, delete count, upload, previews upload.
  auto start = [&](int n) { return marks.at(size_t(n - 1)).second; };
  const double obscure = seconds(start(1) - phaseAt.at(RunPhase::checking));
  const double check = seconds(start(2) - start(1));
  const double key = seconds(phaseAt.at(RunPhase::counting) - start(2));
  const double countStep = seconds(phaseAt.at(RunPhase::previews) - phaseAt.at(RunPhase::counting));
  const double previews = seconds(phaseAt.at(RunPhase::uploading) - phaseAt.at(RunPhase::previews));
  const double upload = seconds(phaseAt.at(RunPhase::uploadingPreviews) - phaseAt.at(RunPhase::uploading));
  const double previewsUpload = seconds(phaseAt.at(RunPhase::done) - phaseAt.at(RunPhase::uploadingPreviews));
  const double total = seconds(end - begin);
  const long peak = peakKiB();

  // The engine alone: the same upload line into a second folder.
  SyncPair other = pair;
  other.cloudPath = "Backup/Peer";
  const std::map<std::string, std::string> obscured{{made.keys.dataPassword, await(runner.obscure(made.keys.dataPassword))},
                                                    {made.keys.dataSalt, await(runner.obscure(made.keys.dataSalt))}};
  const EnvMap env = pairEnv(client, made.keys, obscured, other, profile, {{"acctbench1", token}});
  const auto peerStart = Clock::now();
  const FerrowResult peerRun = await(runner.run(uploadArgs(other, profile.speed, 0), env));
  const double peer = seconds(Clock::now() - peerStart);
  if (peerRun.exitCode != 0) return 1;
  std::printf("%.3f %.3f %.3f %.3f %.3f %.3f %.3f %.3f %.3f %ld %lld\n", total, obscure, check, key, countStep, previews,
              upload, previewsUpload, peer, peak, static_cast<long long>(s.files));
  return 0;
}

void runBeside(const fs::path& tmp, const QString& self) {
  std::map<int, long> peaks;
  for (int count : {1000, 10000}) {
    const fs::path dir = tmp / ("run-" + std::to_string(count));
    fs::create_directories(dir);
    const std::string out =
        outputOf(self, {"run-child", QString::fromStdString(dir.string()), QString::number(count)});
    double total, obscure, check, key, countStep, previews, upload, previewsUpload, peer;
    long peak;
    long long files;
    std::sscanf(out.c_str(), "%lf %lf %lf %lf %lf %lf %lf %lf %lf %ld %lld", &total, &obscure, &check, &key,
                &countStep, &previews, &upload, &previewsUpload, &peer, &peak, &files);
    peaks[count] = peak;
    std::printf("encrypted mirroring run of %d files (%lld uploaded): %.2f s, upload %.2f s, ferrow sync alone %.2f s; "
                "added by the run %.2f s: obscure %.2f, folder check %.2f, key file %.2f, count %.2f, previews %.2f, "
                "previews upload %.2f; peak memory %.1f MiB\n",
                count, files, total, upload, peer, total - upload, obscure, check, key, countStep, previews,
                previewsUpload, peak / 1024.0);
    fs::remove_all(dir);
  }
  std::printf("peak memory at 10,000 files / at 1,000: %.3f (aim <= 1.10)\n", double(peaks[10000]) / peaks[1000]);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const std::string only = argc > 1 ? argv[1] : "";
  if (only.ends_with("-child")) resetPeak();
  if (only == "memory-child") return memoryChild(argv[2], std::stoi(argv[3]));
  if (only == "run-child") return runChild(argv[2], std::stoi(argv[3]));
  const QString self = QCoreApplication::applicationFilePath();
  const fs::path tmp = fs::temp_directory_path() / ("pellumar-preview-bench-" + std::to_string(::getpid()));
  fs::create_directories(tmp);
  if (only.empty() || only == "photo") photoBeside(tmp);
  if (only.empty() || only == "small") smallBeside(tmp);
  if (only.empty() || only == "video") videoBeside(tmp);
  if (only.empty() || only == "memory") memoryBeside(tmp, self);
  if (only.empty() || only == "run") runBeside(tmp, self);
  fs::remove_all(tmp);
  return 0;
}
