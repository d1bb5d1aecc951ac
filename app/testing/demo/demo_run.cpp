// The app's road without its window, for `make run`: the app state over a
// profile with one account of the local type (a folder standing for the
// cloud) and one encrypted, mirroring, photos-and-videos-only pair, three
// runs through the engine (the first; after one photo was deleted and one
// added; one with nothing to do), each phase, a progress line at most once
// a second and the summary printed; last the cloud folder's top level and
// the engine's listing of the two encrypting remotes, and what the window
// needs to open the profile (password, APPDATA, working folder).
//
//   pellumar_demo path/to/ferrow WORK_FOLDER
//
// Everything lives below WORK_FOLDER (made afresh): the photos, the app
// data root (APPDATA), the cloud. The token goes to the platform's secret
// store: run it under app/scripts/with-secret-service. Demo keys only.
#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QProcess>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "src/core/app_state/app_state.h"
#include "src/core/async.h"
#include "src/core/ferrow_plan/ferrow_plan.h"
#include "src/core/platform/platform.h"
#include "src/core/sync_service/sync_service.h"
#include "src/core/thumbs/thumbs.h"

namespace fs = std::filesystem;
using namespace pellumar;

namespace {

const char kPassword[] = "demo password 2024";

// Turns the event loop until the future is finished.
using pellumar::bench::await;

// Runs a tool; stops the demo when it fails.
std::string tool(const QString& program, const QStringList& args, const QProcessEnvironment& env = {}) {
  QProcess p;
  if (!env.isEmpty()) p.setProcessEnvironment(env);
  p.start(program, args);
  p.waitForFinished(-1);
  if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
    std::fprintf(stderr, "%s failed: %s\n", qPrintable(program), p.readAllStandardError().constData());
    std::exit(1);
  }
  return p.readAllStandardOutput().toStdString();
}

QString q(const fs::path& p) { return QString::fromStdString(p.string()); }

// ImageMagick and ffmpeg are Linux programs: on Windows the app's own JPEG
// encoder makes the photos (without the EXIF orientation) and the video is
// a stand-in of a few bytes (it gets no preview there either way).
void windowsPhoto(const fs::path& file, const QString& colour) {
  const std::map<QString, std::array<int, 3>> rgb{
      {"red", {255, 0, 0}}, {"orange", {255, 165, 0}}, {"green", {0, 128, 0}}, {"blue", {0, 0, 255}}, {"purple", {128, 0, 128}}};
  const auto [r, g, b] = rgb.at(colour);
  platform::RgbImage image{800, 600, std::string(800 * 600 * 3, '\0')};
  for (int y = 0; y < 600; ++y) {
    for (int x = 0; x < 800; ++x) {
      char* p = image.pixels.data() + (size_t(y) * 800 + size_t(x)) * 3;
      p[0] = char(r + (255 - r) * y / 599), p[1] = char(g + (255 - g) * y / 599), p[2] = char(b + (255 - b) * y / 599);
    }
  }
  std::ofstream(file, std::ios::binary) << jpegOf(image).value();
}

void photo(const fs::path& file, const QString& colour, const QStringList& extra = {}) {
  if (platform::kWindows) return windowsPhoto(file, colour);
  tool("convert", QStringList{"-size", "800x600", "gradient:" + colour + "-white"} + extra + QStringList{q(file)});
}

// The photo folder: JPEGs in subfolders, one stored rotated with its EXIF
// orientation, a video, a text file and the system's junk.
void makePhotos(const fs::path& dir) {
  fs::create_directories(dir / "2024" / "summer");
  fs::create_directories(dir / "2025");
  photo(dir / "2024" / "summer" / "IMG_0001.jpg", "red");
  photo(dir / "2024" / "summer" / "IMG_0002.jpg", "orange");
  photo(dir / "2024" / "IMG_0003.jpg", "green", {"-orient", "RightTop"});
  photo(dir / "2025" / "IMG_0100.JPG", "blue");
  if (platform::kWindows) {
    std::ofstream(dir / "2025" / "clip.mp4", std::ios::binary) << std::string(4096, 'v');
  } else {
    tool("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=duration=2:size=640x360:rate=15", "-pix_fmt",
                    "yuv420p", q(dir / "2025" / "clip.mp4")});
  }
  std::ofstream(dir / "notes.txt") << "not a photo\n";
  std::ofstream(dir / "2024" / "Thumbs.db") << "junk";
}

const char* phaseName(RunPhase p) {
  switch (p) {
    case RunPhase::checking: return "checking";
    case RunPhase::counting: return "counting";
    case RunPhase::previews: return "previews";
    case RunPhase::uploading: return "uploading";
    case RunPhase::uploadingPreviews: return "uploading previews";
    case RunPhase::done: return "done";
  }
  return "";
}

void runOnce(AppState& state, const std::string& title) {
  std::printf("\n== run: %s\n", title.c_str());
  std::optional<RunPhase> phase;
  auto lastLine = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  auto onUpdate = [&](const RunUpdate& u) {
    if (u.phase != phase) {
      phase = u.phase;
      std::printf("  [%s] %s\n", phaseName(u.phase), u.text.c_str());
    }
    const auto now = std::chrono::steady_clock::now();
    if (u.progress && now - lastLine >= std::chrono::seconds(1)) {
      lastLine = now;
      const RunProgress& p = *u.progress;
      std::printf("    %s of %s, %lld of %lld files, %s/s\n", formatBytes(double(p.bytes)).c_str(),
                  formatBytes(double(p.totalBytes)).c_str(), (long long)p.transfers, (long long)p.totalTransfers,
                  formatBytes(p.speed).c_str());
    }
    std::fflush(stdout);
  };
  auto confirm = [](int64_t count) {
    std::printf("  asked: delete %lld files in the cloud? yes\n", (long long)count);
    return runNow([] { return true; });
  };
  const SyncPair pair = state.profile()->pairs.front();
  const RunSummary s = await(state.runPair(pair, confirm, onUpdate));
  std::printf("  summary: %s (%s)\n", s.message.c_str(), s.ok ? "ok" : "not ok");
  std::fflush(stdout);
  if (!s.ok) std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc != 3) {
    std::fprintf(stderr, "usage: pellumar_demo FERROW WORK_FOLDER\n");
    return 2;
  }
  // The arguments through Qt: whole on Windows, whatever their letters.
  const std::string ferrow = platform::utf8Of(fs::absolute(platform::pathFromQString(app.arguments()[1])));
  const fs::path work = fs::absolute(platform::pathFromQString(app.arguments()[2]));
  fs::remove_all(work);
  const fs::path photos = work / "Pictures", appData = work / "appdata", cloud = work / "cloud";
  fs::create_directories(cloud);
  makePhotos(photos);
  // The app data root and the developer folder with the Google client file
  // (the built-in client identifier; no sign-in happens here).
  qputenv("APPDATA", QByteArray::fromStdString(appData.string()));
  fs::create_directories(devFolder());
  std::ofstream(devFolder() / "google-client.json")
      << R"({"installed":{"client_id":")" << builtInGoogleClientId() << R"(","client_secret":"demo-secret"}})";
  // A local remote's path is relative to the working folder: the cloud.
  QDir::setCurrent(q(cloud));

  AppState::Services services = AppState::Services::platform();
  services.locateEngine = [ferrow] { return std::optional<std::string>(ferrow); };
  {
    // The profile: made as on the setup screen, then given the account and
    // the pair through the profile folder, the token in the secret store.
    AppState setup(services);
    await(setup.init());
    await(setup.createProfile("Demo", kPassword));
    setup.recoverySaved();
    const Account account{newAccountId(), "local", "This PC (demo cloud)"};
    const SyncPair pair{.id = newPairId(), .name = "Photos", .localPath = platform::utf8Of(photos), .accountId = account.id,
                        .cloudPath = "Pellumar/Photos", .encrypt = true, .mediaOnly = true, .mirrorDeletes = true};
    const ProfileData profile = setup.profile()->copyWith({.accounts = std::vector{account}, .pairs = std::vector{pair}});
    await(setup.repo().save(profile));
    await(setup.repo().writeToken(profile.id, account.id,
                                 OAuthToken{"demo-access", "demo-refresh", now() + std::chrono::hours(1)}));
    std::printf("profile \"%s\" in %s\n", profile.name.c_str(), setup.repo().dirFor(profile.id).string().c_str());
  }

  AppState state(services);
  await(state.init());
  for (const std::string& p : state.problems()) std::printf("start-up problem: %s\n", p.c_str());
  std::printf("engine: %s\nunlocking with the demo password \"%s\"\n", state.engineVersion().c_str(), kPassword);
  await(state.unlock(kPassword));
  const SyncPair pair = state.profile()->pairs.front();
  std::printf("pair \"%s\": %s -> %s (encrypted, mirroring, photos and videos only)\n", pair.name.c_str(),
              pair.localPath.c_str(), platform::utf8Of((cloud / pair.cloudPath).make_preferred()).c_str());

  runOnce(state, "the first");
  fs::remove(photos / "2024" / "summer" / "IMG_0002.jpg");
  photo(photos / "2025" / "IMG_0101.jpg", "purple");
  std::printf("\n(deleted 2024/summer/IMG_0002.jpg, added 2025/IMG_0101.jpg)\n");
  runOnce(state, "after one photo deleted and one added");
  runOnce(state, "nothing to do");

  std::printf("\n== the cloud folder %s\n", platform::utf8Of((cloud / pair.cloudPath).make_preferred()).c_str());
  std::vector<std::string> top;
  for (const auto& e : fs::directory_iterator(cloud / pair.cloudPath))
    top.push_back(e.path().filename().string() + (e.is_directory() ? "/" : ""));
  std::sort(top.begin(), top.end());
  for (const std::string& name : top) std::printf("  %s\n", name.c_str());
  // The engine's view through the pair's remotes.
  FerrowRunner& runner = *state.runner();
  const DataKeys keys = *state.keys();
  const std::map<std::string, std::string> obscured{{keys.dataPassword, await(runner.obscure(keys.dataPassword))},
                                                    {keys.dataSalt, await(runner.obscure(keys.dataSalt))}};
  const auto token = await(state.repo().readToken(state.profile()->id, pair.accountId));
  const EnvMap env = pairEnv(*state.driveClient(), keys, obscured, pair, *state.profile(), {{pair.accountId, *token}});
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert("FERROW_CONFIG", q(work / "no-ferrow.conf"));
  for (const auto& [k, v] : env) environment.insert(QString::fromStdString(k), QString::fromStdString(v));
  for (const char* remote : {"enc:", "thumbs:"}) {
    std::printf("\n== ferrow lsf -R %s\n", remote);
    std::printf("%s", tool(QString::fromStdString(ferrow), {"lsf", "-R", remote}, environment).c_str());
  }
  // What the window needs to open this profile; its token is in this run's
  // secret store (`make demo` opens the window in the same session).
  std::printf("\n== the profile for the window\n  password: %s\n  APPDATA: %s\n  working folder: %s\n", kPassword,
              platform::utf8Of(fs::path(appData).make_preferred()).c_str(), platform::utf8Of(fs::path(cloud).make_preferred()).c_str());
  std::fflush(stdout);
  return 0;
}
