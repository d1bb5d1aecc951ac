// The update's download beside `curl -o` and its digest beside `sha256sum`,
// over the same 200 MB installer from a loopback server, in turn, the
// quickest of three runs compared (aims: download ratio at most 1.25,
// digest at most 1.1). The download includes the app's own digest of the
// whole file and the start of the installer, as a user meets it.
#include <QtCore/QCoreApplication>
#include <QtCore/QProcess>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "src/core/update/update_check.h"
#include "testing/update_server.h"

namespace {

namespace fs = std::filesystem;
using pellumar::bench::Clock;
using pellumar::bench::seconds;

struct Run {
  int code = -1;
  std::string out;
};

Run run(const QString& program, const QStringList& args, const QByteArray& input = {}) {
  QProcess p;
  p.start(program, args);
  if (!p.waitForStarted()) return {};
  p.write(input);
  p.closeWriteChannel();
  p.waitForFinished(-1);
  return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAllStandardOutput().toStdString()};
}

QString q(const fs::path& p) { return QString::fromStdString(p.string()); }

// The quickest of three runs of fn, in seconds.
template <class F>
double quickest(F fn) {
  double best = 1e9;
  for (int i = 0; i < 3; ++i) {
    const auto start = Clock::now();
    fn();
    best = std::min(best, seconds(Clock::now() - start));
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (run("curl", {"--version"}).code != 0 || run("sha256sum", {"--version"}).code != 0) {
    std::printf("update: curl or sha256sum is missing\n");
    return 0;
  }
  const fs::path dir = fs::temp_directory_path() / ("pellumar-update-bench-" + std::to_string(app.applicationPid()));
  fs::create_directories(dir / "tmp");
  qputenv("TMPDIR", QByteArray::fromStdString((dir / "tmp").string()));

  // A script that ends at once, padded to 200 MB with bytes that do not
  // compress.
  std::string body = "#!/bin/sh\nexit 0\n";
  body.reserve(200u << 20);
  uint64_t x = 0x9e3779b97f4a7c15;
  while (body.size() < (200u << 20)) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    body.append(reinterpret_cast<const char*>(&x), 8);
  }
  const fs::path expected = dir / "expected";
  std::ofstream(expected, std::ios::binary) << body;
  const std::string sha256 = run("sha256sum", {q(expected)}).out.substr(0, 64);

  // The publisher's key and signature, made by the openssl command.
  const fs::path pem = dir / "key.pem";
  run("openssl", {"genpkey", "-algorithm", "ed25519", "-out", q(pem)});
  const std::string der = run("openssl", {"pkey", "-in", q(pem), "-pubout", "-outform", "DER"}).out;
  auto base64 = [](const std::string& bytes) { return run("openssl", {"base64", "-A"}, QByteArray::fromStdString(bytes)).out; };

  pellumar::testing::UpdateServer server;
  auto settings = pellumar::UpdateChecker::builtIn();
  settings.baseUrl = server.base();
  settings.publicKey = base64(der.substr(der.size() - 32));
  const pellumar::UpdateChecker checker(settings);
  pellumar::UpdateInfo offer{"9.9.9", "Pellumar-Setup.exe", server.base() + "/updates/Pellumar-Setup.exe", sha256, ""};
  std::ofstream(dir / "message", std::ios::binary) << pellumar::updateMessage(offer, settings.label);
  offer.signature = base64(run("openssl", {"pkeyutl", "-sign", "-rawin", "-inkey", q(pem), "-in", q(dir / "message")}).out);
  server.answer("/updates/Pellumar-Setup.exe", {.body = std::move(body)});

  auto clearTmp = [&] {
    fs::remove_all(dir / "tmp");
    fs::create_directories(dir / "tmp");
  };
  double download = 1e9, curl = 1e9;
  for (int i = 0; i < 3; ++i) {
    clearTmp();
    auto start = Clock::now();
    pellumar::bench::await(checker.downloadAndInstall(offer));
    download = std::min(download, seconds(Clock::now() - start));
    clearTmp();
    start = Clock::now();
    run("curl", {"-s", "-o", q(dir / "tmp" / "curl.bin"), QString::fromStdString(offer.url)});
    curl = std::min(curl, seconds(Clock::now() - start));
  }
  std::printf("update: download of 200 MB: curl -o %.3f s, downloadAndInstall %.3f s (ratio %.3f); aim <= 1.25\n",
              curl, download, download / curl);

  const fs::path file = dir / "tmp" / "curl.bin";
  std::string digest;
  const double ours = quickest([&] { digest = pellumar::bench::await(pellumar::sha256Hex(file)); });
  const double peer = quickest([&] { run("sha256sum", {q(file)}); });
  std::printf("update: SHA-256 of 200 MB: sha256sum %.3f s, sha256Hex %.3f s (ratio %.3f)%s; aim <= 1.1\n", peer, ours,
              ours / peer, digest == sha256 ? "" : " DIGEST DIFFERS");
  fs::remove_all(dir);
  return 0;
}
