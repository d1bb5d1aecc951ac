#include "src/core/update/update_check.h"

#include "src/core/update/install_flow.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QProcess>
#include <QtCore/QThread>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "src/core/platform/platform.h"
#include "src/core/text.h"
#include "testing/fake_engine.h"
#include "testing/helpers.h"
#include "testing/signing_key.h"
#include "testing/update_server.h"

namespace pellumar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::await;
using testing::failureOf;
using testing::readFile;
using testing::runProgram;
using testing::SigningKey;
using testing::TempDir;
using testing::UpdateServer;
using testing::writeFile;

// Expected from both the check and the download: an offer that fails its verification is refused
// with the same sentence at either step.
constexpr char kSafety[] = "An update is on the website but it didn't pass its safety check, so it was ignored.";
// Expected only once the bytes have arrived: the offer itself is well signed, but the file's
// digest is not the signed one.
constexpr char kMismatch[] = "The downloaded update didn't match its safety check, so it wasn't installed.";
constexpr char kManifestPath[] = "/updates/latest.json";

// The file's SHA-256 by another implementation (Qt's own), in hex.
std::string sha256sum(const fs::path& file) {
  const std::string bytes = readFile(file);
  // The view carries the size along, so zero bytes within the file are hashed too. toHex() writes
  // lower case, the form in which sha256Hex gives its digest.
  return QCryptographicHash::hash(QByteArrayView(bytes.data(), qsizetype(bytes.size())), QCryptographicHash::Sha256)
      .toHex()
      .toStdString();
}

// Writes the signature as it stands in the offer and never signs anew, so a field changed after
// signing goes out with a signature that no longer fits.
std::string manifestJson(const UpdateInfo& i) {
  return nlohmann::json{{"version", i.version}, {"file", i.file}, {"url", i.url}, {"sha256", i.sha256},
                        {"signature", i.signature}}
      .dump();
}

// The loopback server and the two keys (made once for the suite).
class UpdateTest : public ::testing::Test {
 protected:
  // The derived fixtures inherit this pair of functions, and gtest runs them for each suite, so
  // each gets fresh keys after the previous suite has deleted its own.
  static void SetUpTestSuite() {
    key_ = new SigningKey;
    otherKey_ = new SigningKey;
  }
  static void TearDownTestSuite() {
    delete key_;
    delete otherKey_;
  }

  // The time limits are long but for the cases that run into them.
  UpdateChecker checker(std::string base = "", bool shortLimits = false) const {
    // Starting from the build's settings keeps its label and version. offer() signs with the
    // built-in label, so another label here would make each offer fail.
    UpdateChecker::Settings s = UpdateChecker::builtIn();
    s.baseUrl = base.empty() ? server_.base() : base;
    s.publicKey = key_->publicKey();
    // 300 ms lets the stalled cases end quickly; 30 s keeps a slow machine from turning an
    // ordinary case into a timeout.
    s.checkTimeout = shortLimits ? 300ms : 30s;
    s.downloadStallTimeout = shortLimits ? 300ms : 30s;
    return UpdateChecker(s);
  }

  // An offer of the version with the file below the server's "/updates/",
  // signed by the key (the publisher's when none).
  UpdateInfo offer(const std::string& version, const std::string& sha256 = std::string(64, 'a'),
                   const SigningKey* by = nullptr) const {
    // The default digest of 64 times "a" is well formed but belongs to no file served here. It
    // does for the manifest checks; a download needs the real one, which offerOf() puts in.
    UpdateInfo i{version, "Pellumar-Setup-" + version + ".exe",
                 server_.base() + "/updates/Pellumar-Setup-" + version + ".exe", sha256, ""};
    // Signed last, once version, file and digest are set, because the message is made of them. The
    // signature field is not part of the message, so it may still be empty here.
    i.signature = (by ? by : key_)->sign(updateMessage(i));
    return i;
  }

  void serveManifest(const std::string& body, int status = 200, const std::string& type = "application/json") {
    server_.answer(kManifestPath, {.status = status, .body = body, .type = type});
  }

  // Static because the suite's set-up has no fixture object to work on; the server below is a
  // plain member, so each test gets a new one.
  static SigningKey* key_;
  static SigningKey* otherKey_;
  UpdateServer server_;
};

SigningKey* UpdateTest::key_ = nullptr;
SigningKey* UpdateTest::otherKey_ = nullptr;

TEST(UpdateSettingsTest, BuiltIn) {
  const auto s = UpdateChecker::builtIn();
  // The version is pinned on purpose: the cases below count "0.1.4" as newer and "0.1.3" as not,
  // so a new app version means going through them as well.
  EXPECT_EQ(appVersion(), "0.1.3");
  EXPECT_EQ(s.appVersion, "0.1.3");
  EXPECT_EQ(s.label, "pellumar-update");
  // Base64 writes 4 characters for each 3 bytes begun: 32 bytes make 11 groups, hence 44
  // characters with the padding.
  EXPECT_EQ(s.publicKey.size(), 44u);
  EXPECT_TRUE(s.baseUrl.starts_with("https://"));
  EXPECT_EQ(s.checkTimeout, 20s);
  EXPECT_EQ(s.downloadStallTimeout, 60s);
  EXPECT_EQ(UpdateChecker::installerArgs(),
            (std::vector<std::string>{"/SILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/CLOSEAPPLICATIONS"}));
}

TEST(IsNewerTest, AgainstTheAppsVersion) {
  const struct {
    const char* offered;
    bool newer;
  } cases[] = {
      {"0.1.4", true},  {"0.2", true},        {"1.0.0", true},     {"0.1.10", true}, {"0.1.3", false},
      {"0.1.3+7", false}, {"0.1.3.9", false}, {"0.1.2", false},    {"0.x.9", false}, {"0.0.99", false},
      {"", false},      {"0.1.4+build", true}, {"0.1.-4", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isNewer(c.offered), c.newer) << c.offered;
  // The cut at "+" applies to the current version too: 1.9.9+3 is taken as 1.9.9. In the next line
  // the missing third part of "1.2" counts as 0, which makes the two equal and thus not newer.
  EXPECT_TRUE(isNewer("2.0.0", "1.9.9+3"));
  EXPECT_FALSE(isNewer("1.2", "1.2.0"));
}

TEST(UpdateMessageTest, LabelAndFieldsJoinedByBars) {
  const UpdateInfo i{"0.1.4", "Setup.exe", "https://x/updates/Setup.exe", "ab12", "sig"};
  // The url is no part of the signed message. A signature therefore says nothing about where the
  // file comes from, and the url needs the check of its own that the server cases below cover.
  EXPECT_EQ(updateMessage(i), "pellumar-update|0.1.4|Setup.exe|ab12");
  EXPECT_EQ(updateMessage(i, "other-label-xyz"), "other-label-xyz|0.1.4|Setup.exe|ab12");
}

TEST(Sha256HexTest, MatchesAnotherDigest) {
  TempDir dir;
  // Empty, short, and just past the size the file is read in.
  for (size_t size : {size_t(0), size_t(3), size_t(1 << 20), size_t((1 << 20) + 1)}) {
    const fs::path f = dir.path() / ("f" + std::to_string(size));
    std::string bytes(size, '\0');
    // i * 7 alone would repeat every 256 bytes; adding i / 251 shifts the pattern as it goes. Byte
    // 0 is 0, while byte 256 is 1792 + 1, which is 1 in a char.
    for (size_t i = 0; i < size; ++i) bytes[i] = char(i * 7 + i / 251);
    writeFile(f, bytes);
    EXPECT_EQ(await(sha256Hex(f)), sha256sum(f)) << size;
  }
  // The message names the file alone, without its folder.
  EXPECT_EQ(failureOf(sha256Hex(dir.path() / "missing")), "Couldn't read missing.");
}

TEST_F(UpdateTest, CheckAgainstTheServer) {
  const UpdateInfo good = offer("0.1.4");
  // Keeps the signature of the good offer, so the changed field no longer agrees with it.
  auto with = [&](auto change) {
    UpdateInfo i = good;
    change(i);
    return manifestJson(i);
  };
  // Re-signed after the change, so that only the changed field can refuse it.
  auto signedWith = [&](auto change) {
    UpdateInfo i = good;
    change(i);
    i.signature = key_->sign(updateMessage(i));
    return manifestJson(i);
  };
  // An empty failure means the check must complete with `expected`, where none stands for "no
  // update": a 404 and an HTML page end that way, a 500 does not. The manifests with a missing or
  // wrong key also hold a url and a signature that could not pass, yet the expected text is about
  // the key, so the manifest's shape is judged first. The broken JSON is 11 bytes long; byte 12 is
  // where its text ends too soon.
  const struct {
    const char* name;
    std::string body;
    int status;
    std::string type;
    std::optional<UpdateInfo> expected;
    std::string failure;
  } cases[] = {
      {"signed newer offer", manifestJson(good), 200, "application/json", good, ""},
      {"blanks around the manifest", "\n  " + manifestJson(good) + "\n", 200, "application/json", good, ""},
      {"not newer", manifestJson(offer("0.1.3")), 200, "application/json", std::nullopt, ""},
      {"url on another host", signedWith([](UpdateInfo& i) { i.url = "http://127.0.0.2/updates/" + i.file; }), 200,
       "application/json", std::nullopt, kSafety},
      {"url outside /updates/", signedWith([&](UpdateInfo& i) { i.url = server_.base() + "/files/" + i.file; }),
       200, "application/json", std::nullopt, kSafety},
      {"file with /", signedWith([](UpdateInfo& i) { i.file = "x/Setup.exe"; }), 200, "application/json",
       std::nullopt, kSafety},
      {"file with \\", signedWith([](UpdateInfo& i) { i.file = "x\\Setup.exe"; }), 200, "application/json",
       std::nullopt, kSafety},
      {"signature not base64", with([](UpdateInfo& i) { i.signature = "not base64!"; }), 200, "application/json",
       std::nullopt, kSafety},
      {"signature by another key", manifestJson(offer("0.1.4", std::string(64, 'a'), otherKey_)), 200,
       "application/json", std::nullopt, kSafety},
      {"version changed after signing", with([](UpdateInfo& i) { i.version = "0.1.5"; }), 200, "application/json",
       std::nullopt, kSafety},
      {"digest changed after signing", with([](UpdateInfo& i) { i.sha256 = std::string(64, 'b'); }), 200,
       "application/json", std::nullopt, kSafety},
      {"404", "gone", 404, "text/plain", std::nullopt, ""},
      {"HTML page", "<!doctype html><html><body>Maintenance</body></html>", 200, "text/html", std::nullopt, ""},
      {"500", "oops", 500, "text/plain", std::nullopt, "The update check failed (500)."},
      {"missing sha256", R"({"version":"0.1.4","file":"a.exe","url":"u","signature":"s"})", 200,
       "application/json", std::nullopt, "FormatException: The update manifest: \"sha256\" is missing."},
      {"a key that is no text", R"({"version":4,"file":"a.exe","url":"u","sha256":"x","signature":"s"})", 200,
       "application/json", std::nullopt, "FormatException: The update manifest: \"version\" must be a text."},
      {"broken JSON", "{\"version\":", 200, "application/json", std::nullopt,
       "FormatException: The update manifest is not valid JSON (at byte 12)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serveManifest(c.body, c.status, c.type);
    // The failure's text picks the branch, so a case with a failure never looks at its `expected`.
    if (c.failure.empty()) {
      EXPECT_EQ(await(checker().checkForUpdate()), c.expected);
    } else {
      EXPECT_EQ(failureOf(checker().checkForUpdate()), c.failure);
    }
  }
}

// The signed message joins its fields with "|": an offer whose version or
// file name could hold it, or whose file name is no plain name on Windows,
// is refused before its signature is looked at, however it was signed.
TEST_F(UpdateTest, OnlyPlainVersionsAndFileNamesPass) {
  // Every version here counts as newer than 0.1.3, even the malformed ones ("v0.2.0" reads as
  // 0.2.0), so a refusal can't be mistaken for an offer that is merely too old. The literal with
  // \x7F is written in two pieces because "b" is a hexadecimal digit and would otherwise be taken
  // into the escape.
  const struct {
    // Windows keeps device names such as CON, NUL, COM1 and LPT0 for itself, in either case and
    // whatever follows the first dot: "con.exe" and "Aux.tar.gz" are refused, and so is "NUL .exe"
    // with its blank before the dot. COM followed by the superscript one (\xC2\xB9) counts as
    // COM1. Only the whole name is reserved, so "CONSOLE.exe", "COM10.exe", "LPT.exe" and
    // "nul-setup.exe" pass.
    std::string version, file;
    bool passes;
  } cases[] = {
      {"0.2.0", "Orlund Pellumar-0.1.4-setup.exe", true},
      {"0.2", "Setup.exe", true},
      {"1.0.0+build.7-rc", "setup", true},
      {"0.2.0", "Fotos Zo\xC3\xAB setup (64 bit).exe", true},
      {"0.2.0", "CONSOLE.exe", true},
      {"0.2.0", "nul-setup.exe", true},
      {"0.2.0", "COM10.exe", true},
      {"0.2.0", "LPT.exe", true},
      {"0.2.0|Setup", "0.2.0.exe", false},
      {"0.2.0 ", "Setup.exe", false},
      {"v0.2.0", "Setup.exe", false},
      {"0.2..0", "Setup.exe", false},
      {"0.2.0.", "Setup.exe", false},
      {"0.2.0+", "Setup.exe", false},
      {"0.2.0+a|b", "Setup.exe", false},
      {"0.2.0+a b", "Setup.exe", false},
      {"0.2.0", "Setup|0.2.0.exe", false},
      {"0.2.0", "D:setup.exe", false},
      {"0.2.0", "setup.exe:stream", false},
      {"0.2.0", "a<b.exe", false},
      {"0.2.0", "a>b.exe", false},
      {"0.2.0", "a\"b.exe", false},
      {"0.2.0", "a?b.exe", false},
      {"0.2.0", "a*b.exe", false},
      {"0.2.0", "a\tb.exe", false},
      {"0.2.0", "a\x7F" "b.exe", false},
      {"0.2.0", "setup.exe ", false},
      {"0.2.0", "setup.exe.", false},
      {"0.2.0", "", false},
      {"0.2.0", "..", false},
      {"0.2.0", "CON", false},
      {"0.2.0", "con.exe", false},
      {"0.2.0", "NUL.exe", false},
      {"0.2.0", "NUL .exe", false},
      {"0.2.0", "Aux.tar.gz", false},
      {"0.2.0", "prn", false},
      {"0.2.0", "COM1.exe", false},
      {"0.2.0", "lpt0.msi", false},
      {"0.2.0", "COM\xC2\xB9.exe", false},
      {"0.2.0", "CONIN$", false},
      {"0.2.0", "conout$.txt", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version + " / " + c.file);
    // The url stays a good one and the signature is made over the odd field itself, which leaves
    // the version or the file name as the only ground for a refusal.
    UpdateInfo i{c.version, c.file, server_.base() + "/updates/setup.exe", std::string(64, 'a'), ""};
    i.signature = key_->sign(updateMessage(i));
    serveManifest(manifestJson(i));
    if (c.passes) {
      EXPECT_EQ(await(checker().checkForUpdate()), i);
    } else {
      EXPECT_EQ(failureOf(checker().checkForUpdate()), kSafety);
    }
  }
  // One signature, two readings: signed as version 0.2.0 of a file
  // "Setup|0.2.0.exe", shown as version "0.2.0|Setup" of "0.2.0.exe".
  UpdateInfo signedOne{"0.2.0", "Setup|0.2.0.exe", server_.base() + "/updates/setup.exe", std::string(64, 'a'), ""};
  signedOne.signature = key_->sign(updateMessage(signedOne));
  // The copy takes the signature along; only the two fields around the bar change.
  UpdateInfo otherReading = signedOne;
  otherReading.version = "0.2.0|Setup";
  otherReading.file = "0.2.0.exe";
  // Both give "pellumar-update|0.2.0|Setup|0.2.0.exe|" and the digest, so the signature is valid
  // for either reading. Were the messages to differ, the refusal below would show no more than a
  // signature that doesn't fit, hence the ASSERT.
  ASSERT_EQ(updateMessage(otherReading), updateMessage(signedOne));
  serveManifest(manifestJson(otherReading));
  EXPECT_EQ(failureOf(checker().checkForUpdate()), kSafety);
}

TEST_F(UpdateTest, DigestInTheManifestIsComparedInLowerCase) {
  // Signed over the lower-case digest, written in upper case.
  UpdateInfo i = offer("0.1.4", std::string(64, 'c'));
  // Copied before the digest is put in upper case: the offer returned must hold the lower-case
  // digest, not the manifest's spelling.
  const UpdateInfo expected = i;
  // Not signed again. The signature covers the lower-case digest, so it only fits if the digest is
  // lowered before the message is built.
  i.sha256 = std::string(64, 'C');
  serveManifest(manifestJson(i));
  EXPECT_EQ(await(checker().checkForUpdate()), expected);
}

TEST_F(UpdateTest, SignatureOkNeedsTheRightKey) {
  const UpdateInfo i = offer("0.1.4");
  EXPECT_TRUE(await(checker().signatureOk(i)));
  auto s = checker().settings();
  s.publicKey = otherKey_->publicKey();
  EXPECT_FALSE(await(UpdateChecker(s).signatureOk(i)));
  // Five characters can't hold a key of 32 bytes. An unusable key has to give false like a wrong
  // one, not a failed future.
  s.publicKey = "short";
  EXPECT_FALSE(await(UpdateChecker(s).signatureOk(i)));
}

// The publisher's signing step (scripts/update-signing, over the openssl
// program) writes the offer this app takes: its own key pair, the build's
// label, the installer's digest and its name in the url; and it writes
// nothing the app would refuse.
TEST(PublishersSigningTest, MakesTheOfferTheAppTakes) {
  if (platform::kWindows) GTEST_SKIP() << "the signing step is a shell script over the openssl program";
  TempDir dir;
  const std::string script = PELLUMAR_SOURCE_DIR "/scripts/update-signing";
  const std::string key = (dir.path() / "key.pem").string(), other = (dir.path() / "other.pem").string();
  // new-key writes the private key to the path and prints the public one; the output is trimmed
  // below because the key is later handed on as an argument and a setting.
  const auto made = runProgram(script, {"new-key", key});
  ASSERT_EQ(made.exitCode, 0);
  ASSERT_EQ(runProgram(script, {"new-key", other}).exitCode, 0);
  const std::string publicKey = trimText(made.out);
  const fs::path installer = dir.path() / "Orlund Pellumar-0.1.4-setup.exe";
  writeFile(installer, std::string(100'000, 'x') + "installer");
  const std::string base = "https://updates.example";
  const fs::path manifest = dir.path() / "latest.json";
  ASSERT_EQ(runProgram(script, {"sign", "--public-key", publicKey, installer.string(), "0.1.4", base, key}).exitCode, 0);

  const auto j = nlohmann::json::parse(readFile(manifest));
  const UpdateInfo offer{j.at("version"), j.at("file"), j.at("url"), j.at("sha256"), j.at("signature")};
  EXPECT_EQ(offer.version, "0.1.4");
  EXPECT_EQ(offer.file, "Orlund Pellumar-0.1.4-setup.exe");
  // The blank is escaped in the url only; `file` above keeps it, since that is the name the
  // download is saved under and the one that is signed.
  EXPECT_EQ(offer.url, base + "/updates/Orlund%20Pellumar-0.1.4-setup.exe");
  EXPECT_EQ(offer.sha256, sha256sum(installer));
  UpdateChecker::Settings s = UpdateChecker::builtIn();
  s.baseUrl = base;
  s.publicKey = publicKey;
  EXPECT_TRUE(await(UpdateChecker(s).signatureOk(offer)));
  // The key and the offer stay the same, so the label alone makes the signature fail: it is the
  // head of the signed message.
  s.label = "another-label-x";
  EXPECT_FALSE(await(UpdateChecker(s).signatureOk(offer)));

  // Refused, and nothing written: what the app would not take, and a key
  // that is not the build's.
  fs::remove(manifest);
  // A name with a bar can be created here because the test is skipped on Windows, which doesn't
  // allow it.
  writeFile(dir.path() / "Setup|1.exe", "x");
  // Besides a version, a url scheme and a file name that don't pass, two cases are about keys: one
  // names the first pair's public key but signs with the other pair's file, and the last asks for
  // a new key at a path that already holds one.
  const std::vector<std::vector<std::string>> refused{
      {"sign", installer.string(), "0.1.4|x", base, key},
      {"sign", installer.string(), "0.1.4", "http://updates.example", key},
      {"sign", (dir.path() / "Setup|1.exe").string(), "0.1.4", base, key},
      {"sign", "--public-key", publicKey, installer.string(), "0.1.4", base, other},
      {"new-key", key},
  };
  for (const auto& args : refused) {
    EXPECT_NE(runProgram(script, args).exitCode, 0) << args[1] << " " << args[2];
    EXPECT_FALSE(fs::exists(manifest)) << args[2];
  }
  EXPECT_FALSE(fs::exists(dir.path() / "latest.json"));
}

TEST_F(UpdateTest, UnreachableServerAndTimeLimit) {
  const std::string closed = "http://127.0.0.1:" + std::to_string(testing::closedPort());
  // Runs with the long limits, so the failure comes from the refused connection and not from a
  // timer. The message names the host without its port.
  EXPECT_EQ(failureOf(checker(closed).checkForUpdate()),
            "Couldn't reach 127.0.0.1. Check your internet and try again.");
  // The held answer would be a good offer; the 300 ms limit of the next line is what ends the
  // wait.
  server_.answer(kManifestPath, {.body = manifestJson(offer("0.1.4")), .type = "application/json", .hold = true});
  EXPECT_EQ(failureOf(checker("", true).checkForUpdate()), "The update server didn't answer in time.");
}

// The installer stand-in: adds its arguments, the permissions of its own
// folder (not on Windows, where the user's temporary folder keeps it
// private) and "end" to a log beside the test, one block per start; a
// program of ours on Windows, which reads the log's path from the
// environment.
class Installer {
 public:
  // The same bytes are served as the download and then run, so on systems other than Windows the
  // log's path is written into the script itself. Each start appends to the log, which lets a test
  // see a start too many.
  explicit Installer(const fs::path& dir)
      : log_(dir / "installer.log"), logVariable_(testing::kInstallerLogVariable, log_.string().c_str()) {
    if (platform::kWindows) {
      script_ = testing::windowsInstallerStandIn();
      return;
    }
    script_ = "#!/bin/sh\n"
              "{ printf '%s\\n' \"$@\"; stat -c %a \"$(dirname \"$0\")\"; } >> '" + log_.string() + "'\n"
              // Started by the probe: whether it outlives the app (waits 10 s at the most).
              "if [ -n \"$UPDATE_PROBE_PID\" ]; then\n"
              "  i=0; while kill -0 \"$UPDATE_PROBE_PID\" 2>/dev/null && [ $i -lt 400 ]; do sleep 0.025; i=$((i+1)); done\n"
              "  if kill -0 \"$UPDATE_PROBE_PID\" 2>/dev/null; then echo 'app still runs'; else echo 'app ended'; fi >> '" +
              log_.string() + "'\n"
              "fi\n"
              "echo end >> '" + log_.string() + "'\n";
  }
  const std::string& bytes() const { return script_; }
  // The lines of a start with these arguments and these lines after the
  // folder's permissions.
  static std::vector<std::string> lines(std::vector<std::string> tail) {
    std::vector<std::string> out{"/SILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/CLOSEAPPLICATIONS"};
    // 700 is what stat prints for a folder that only its owner may read, write or enter.
    if (!platform::kWindows) out.push_back("700");
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
  }
  // Needed before a second start in the same test: the "end" of the earlier block would otherwise
  // satisfy ran() at once.
  void forget() const { fs::remove(log_); }
  // The lines of the log once a start has finished writing (it runs on its
  // own, so this waits for it for a while).
  std::vector<std::string> ran() const {
    std::vector<std::string> lines;
    // Looks up to 500 times with 10 ms between, about 5 seconds in all. The log is read from its
    // start each time, so nothing half written is carried over.
    for (int i = 0; i < 500; ++i, QThread::msleep(10)) {
      lines.clear();
      std::string line;
      for (char ch : fs::exists(log_) ? readFile(log_) : "") {
        if (ch != '\n') {
          line += ch;
        } else {
          // Only lines closed by a newline count; exchange() hands over the text and leaves `line`
          // empty for the next one.
          lines.push_back(std::exchange(line, ""));
        }
      }
      if (!lines.empty() && lines.back() == "end") break;
    }
    return lines;
  }

 private:
  // Declared before the variable, whose initialiser reads this path; members are built in the
  // order of their declaration.
  fs::path log_;
  testing::EnvVar logVariable_;
  std::string script_;
};

class DownloadTest : public UpdateTest {
 protected:
  // The system's temporary folder is the test's (Windows reads TMP).
  DownloadTest()
      : tmp_(platform::kWindows ? "TMP" : "TMPDIR", temp_.path().string().c_str()), installer_(work_.path()) {}

  // A signed offer of the given installer bytes (the digest from Qt's own).
  UpdateInfo offerOf(const std::string& bytes) {
    // Written to the work folder and not the temporary one, where leftOver() would count it.
    writeFile(work_.path() / "expected", bytes);
    return offer("0.1.4", sha256sum(work_.path() / "expected"));
  }
  std::string filePath(const UpdateInfo& i) const { return "/updates/" + i.file; }
  // What is left in the system's temporary folder.
  std::vector<fs::path> leftOver() const {
    std::vector<fs::path> all;
    // Folders are listed as well as files, so even an emptied download folder left behind would be
    // noticed.
    for (const auto& e : fs::recursive_directory_iterator(temp_.path())) all.push_back(e.path());
    return all;
  }

  // Both folders must stand before the two members below, since the constructor takes their paths
  // for the environment variable and the installer's log.
  TempDir temp_, work_;
  testing::EnvVar tmp_;
  Installer installer_;
};

TEST_F(DownloadTest, GoodInstallerStartsWithItsArgumentsFromAPrivateFolder) {
  for (bool withLength : {true, false}) {
    SCOPED_TRACE(withLength ? "with a length" : "without a length");
    installer_.forget();
    // Several pieces (loopback hands over a few hundred kB at a time): a
    // script padded with a comment.
    const std::string bytes = installer_.bytes() + "# " + std::string(4 << 20, 'x') + "\n";
    const UpdateInfo i = offerOf(bytes);
    server_.answer(filePath(i), {.body = bytes, .withLength = withLength});
    std::vector<std::optional<double>> progress;
    // The callback holds `progress` by reference, which is fine as await() returns only after the
    // download has completed.
    await(checker().downloadAndInstall(i, [&](std::optional<double> f) { progress.push_back(f); }));
    EXPECT_EQ(installer_.ran(), Installer::lines({"end"}));
    // Without a length the reports carry no figure, and a system may hand
    // the whole body over at once (Wine does).
    ASSERT_GE(progress.size(), withLength ? 2u : 1u);
    if (withLength) {
      // Strictly rising: no fraction may be reported twice. The last must be exactly 1, the whole
      // length received.
      for (size_t k = 1; k < progress.size(); ++k) EXPECT_GT(progress[k], progress[k - 1]);
      EXPECT_EQ(progress.back(), 1.0);
    } else {
      for (const auto& p : progress) EXPECT_EQ(p, std::nullopt);
    }
    // The installer stays where it was started from.
    const auto left = leftOver();
    // The private folder and the installer in it. A recursive listing names a folder before what
    // it holds, so the first entry is the folder.
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(readFile(temp_.path() / left[0].filename() / i.file), bytes);
    // Clears the way for the second round, which again counts two entries.
    fs::remove_all(left[0]);
  }
}

TEST_F(DownloadTest, FailuresStartNothingAndLeaveNothing) {
  // A working installer, so that a start by mistake would show in the log. With 200,000 bytes of
  // padding, a stall after 70,000 falls in the middle of the body.
  const std::string bytes = installer_.bytes() + "# " + std::string(200'000, 'y') + "\n";
  const UpdateInfo good = offerOf(bytes);
  // Properly signed, but for a digest that the served bytes don't have: it passes the signature
  // check and can fail only after the download.
  UpdateInfo otherDigest = offer("0.1.4", std::string(64, 'e'));
  const struct {
    const char* name;
    UpdateInfo info;
    UpdateServer::Answer answer;
    std::string failure;
  } cases[] = {
      {"digest differs", otherDigest, {.body = bytes}, kMismatch},
      {"404", good, {.status = 404, .body = "no"}, "The download failed (404)."},
      {"500 without a body", good, {.status = 500, .body = ""}, "The download failed (500)."},
      {"stalled with a length", good, {.body = bytes, .stallAfter = 70'000},
       "The download stopped sending data, so it was cancelled."},
      {"stalled without a length", good, {.body = bytes, .withLength = false, .stallAfter = 70'000},
       "The download stopped sending data, so it was cancelled."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.answer(filePath(c.info), c.answer);
    // Only the stalling answers get the 300 ms limits; the others must fail for their own reason,
    // not for time.
    EXPECT_EQ(failureOf(checker("", c.answer.stallAfter.has_value()).downloadAndInstall(c.info)), c.failure);
    EXPECT_EQ(leftOver(), std::vector<fs::path>{});
  }
  // One good start after them all: its block is the only one in the log.
  server_.answer(filePath(good), {.body = bytes});
  await(checker().downloadAndInstall(good));
  EXPECT_EQ(installer_.ran(), Installer::lines({"end"}));
}

TEST_F(DownloadTest, UnverifiedOfferDownloadsNothing) {
  UpdateInfo byOther = offerOf(installer_.bytes());
  byOther.signature = otherKey_->sign(updateMessage(byOther));
  // Signed with the right key, but named for another place than the
  // download's own folder on Windows: a drive-relative name, a stream.
  std::vector<UpdateInfo> offers{byOther};
  for (const char* name : {"D:setup.exe", "setup.exe:stream"}) {
    UpdateInfo i = offerOf(installer_.bytes());
    i.file = name;
    i.signature = key_->sign(updateMessage(i));
    offers.push_back(i);
  }
  for (const UpdateInfo& i : offers) {
    SCOPED_TRACE(i.file);
    // Taken from the url and not from filePath(): the file name was changed above, while the url
    // still leads to a file the server would hand out.
    const std::string path = i.url.substr(server_.base().size());
    server_.answer(path, {.body = installer_.bytes()});
    EXPECT_EQ(failureOf(checker().downloadAndInstall(i)), kSafety);
    // No request at all shows that the offer is refused before anything is fetched, not merely
    // before the start.
    EXPECT_EQ(server_.requests(path), 0);
    EXPECT_EQ(leftOver(), std::vector<fs::path>{});
  }
}

// The install flow over a view that records what it is asked to show.
class InstallFlowTest : public DownloadTest {
 protected:
  // The progress reports are kept apart from the events because their number depends on how the
  // bytes arrive; the events can then be compared exactly. The exit code stays empty unless the
  // flow asks the app to end.
  struct Seen {
    std::vector<std::string> events;
    std::vector<std::optional<double>> progress;
    std::optional<int> exitCode;
  };

  Seen run(std::optional<UpdateInfo> offer, bool confirm = true, bool windowCloses = false, bool shortLimits = false) {
    // Shared, and held by the callbacks themselves, so both objects last as long as any copy of
    // the view does.
    auto seen = std::make_shared<Seen>();
    auto shown = std::make_shared<bool>(true);
    InstallFlowView view{
        .confirm =
            [seen, confirm](const std::string& title, const std::string& message, const std::string& button) {
              seen->events.push_back("confirm " + title + " / " + message + " / " + button);
              return QtFuture::makeReadyFuture(confirm);
            },
        .shown = [shown] { return *shown; },
        .openProgress = [seen] { seen->events.push_back("open"); },
        .progress =
            [seen, shown, windowCloses](std::optional<double> f) {
              seen->progress.push_back(f);
              // The window counts as gone from the first report on, so what the flow does after
              // the download meets a closed window.
              if (windowCloses) *shown = false;
            },
        .closeProgress = [seen] { seen->events.push_back("close"); },
        .showError = [seen](const std::string& text) { seen->events.push_back("error " + text); },
        .exitApp = [seen](int code) { seen->exitCode = code; },
    };
    await(installUpdateFlow(checker("", shortLimits), std::move(offer), view));
    return *seen;
  }

  static std::string confirmation(const std::string& version) {
    return "confirm Install " + version +
           "? / Pellumar closes, installs the update and opens again. Your profile, accounts and pairs are kept."
           "\n\nDon't do this while a sync is running. / Install";
  }
};

TEST(ProgressPercentTest, WholePercentOrNothing) {
  EXPECT_EQ(progressPercent(std::nullopt), "");
  EXPECT_EQ(progressPercent(0.0), "0%");
  EXPECT_EQ(progressPercent(0.4), "40%");
  // 0.125 is exact in binary, so this is a true half: 12.5 rounds up to 13, while 99.4 in the next
  // line rounds down to 99.
  EXPECT_EQ(progressPercent(0.125), "13%");
  EXPECT_EQ(progressPercent(0.994), "99%");
  EXPECT_EQ(progressPercent(1.0), "100%");
}

TEST_F(InstallFlowTest, NoOfferOrNoConfirmationDownloadsNothing) {
  const std::string bytes = installer_.bytes();
  const UpdateInfo i = offerOf(bytes);
  server_.answer(filePath(i), {.body = bytes});
  Seen none = run(std::nullopt);
  // Without an offer not even the question is asked; with one, a "no" leaves the question as the
  // only event.
  EXPECT_EQ(none.events, std::vector<std::string>{});
  Seen cancelled = run(i, /*confirm=*/false);
  EXPECT_EQ(cancelled.events, std::vector<std::string>{confirmation("0.1.4")});
  EXPECT_EQ(cancelled.exitCode, std::nullopt);
  EXPECT_EQ(server_.requests(filePath(i)), 0);
  EXPECT_EQ(leftOver(), std::vector<fs::path>{});
}

TEST_F(InstallFlowTest, DownloadShowsItsProgressThenEndsTheApp) {
  for (bool withLength : {true, false}) {
    SCOPED_TRACE(withLength ? "with a length" : "without a length");
    installer_.forget();
    const std::string bytes = installer_.bytes() + "# " + std::string(4 << 20, 'z') + "\n";
    const UpdateInfo i = offerOf(bytes);
    server_.answer(filePath(i), {.body = bytes, .withLength = withLength});
    Seen seen = run(i);
    // No "close" after a success: the progress dialog stays open until the app ends.
    EXPECT_EQ(seen.events, (std::vector<std::string>{confirmation("0.1.4"), "open"}));
    EXPECT_EQ(seen.exitCode, 0);
    std::vector<std::string> percents;
    for (const auto& f : seen.progress) percents.push_back(progressPercent(f));
    // (That the fractions rise is the download's own test.)
    ASSERT_FALSE(percents.empty());
    if (!withLength) {
      EXPECT_EQ(percents, std::vector<std::string>(percents.size(), ""));
    }
    EXPECT_EQ(percents.back(), withLength ? "100%" : "");
    EXPECT_EQ(installer_.ran(), Installer::lines({"end"}));
    // The list holds the folder and the file in it. Removing the folder takes the file along, and
    // remove_all() on a path that is already gone is no error.
    for (const auto& left : leftOver()) fs::remove_all(left);
  }
}

TEST_F(InstallFlowTest, FailureClosesTheDialogAndShowsItsText) {
  const std::string bytes = installer_.bytes() + "# " + std::string(200'000, 'w') + "\n";
  const UpdateInfo good = offerOf(bytes);
  const UpdateInfo otherDigest = offer("0.1.4", std::string(64, 'e'));
  const struct {
    const char* name;
    UpdateInfo info;
    UpdateServer::Answer answer;
    std::string error;
  } cases[] = {
      {"digest differs", otherDigest, {.body = bytes}, kMismatch},
      {"stalled", good, {.body = bytes, .stallAfter = 70'000}, "The download stopped sending data, so it was cancelled."},
      {"500", good, {.status = 500, .body = "no"}, "The download failed (500)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.answer(filePath(c.info), c.answer);
    Seen seen = run(c.info, true, false, c.answer.stallAfter.has_value());
    // The dialog is closed before the error is shown, and the app keeps running, as the missing
    // exit code below confirms.
    EXPECT_EQ(seen.events, (std::vector<std::string>{confirmation("0.1.4"), "open", "close", "error " + c.error}));
    EXPECT_EQ(seen.exitCode, std::nullopt);
    EXPECT_EQ(leftOver(), std::vector<fs::path>{});
  }
  // A window gone meanwhile shows nothing.
  server_.answer(filePath(otherDigest), {.body = bytes});
  // The differing digest suits this case because it fails only after the whole body has arrived,
  // so a progress report has closed the window by then. Neither "close" nor "error" may follow.
  Seen gone = run(otherDigest, true, /*windowCloses=*/true);
  EXPECT_EQ(gone.events, (std::vector<std::string>{confirmation("0.1.4"), "open"}));
}

TEST_F(InstallFlowTest, TheInstallerOutlivesTheAppThatEndedWithZero) {
  const UpdateInfo i = offerOf(installer_.bytes());
  server_.answer(filePath(i), {.body = installer_.bytes()});
  // A process of its own, since whether the installer outlives the app can only be seen when a
  // real program ends.
  QProcess probe;
  // The arguments go by position: server, public key, then the offer's version, file, url, digest
  // and signature.
  probe.start(platform::qStringOf(testing::buildProgram(PELLUMAR_UPDATE_PROBE)), {QString::fromStdString(server_.base()), QString::fromStdString(key_->publicKey()),
                                      QString::fromStdString(i.version), QString::fromStdString(i.file),
                                      QString::fromStdString(i.url), QString::fromStdString(i.sha256),
                                      QString::fromStdString(i.signature)});
  ASSERT_TRUE(probe.waitForFinished(60'000));
  EXPECT_EQ(probe.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(probe.exitCode(), 0) << probe.readAllStandardError().toStdString();
  EXPECT_EQ(installer_.ran(), Installer::lines({"app ended", "end"}));
}

}  // namespace
}  // namespace pellumar
