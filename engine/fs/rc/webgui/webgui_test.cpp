/*
 * Runs the installer, the unpacker and the plugin calls against a local HTTP server that plays the
 * release host. WebGUITest keeps one published release in fields guarded by mu_: Publish replaces
 * them, the handlers serve them, and Check installs into a cache folder of the test's own.
 * PluginsTest adds the WebUI option, the cache folder setting and the plugin registry, and undoes
 * them afterwards. Tests can sign or mis-sign releases because the key in GetSettings is one they
 * generated, and they judge the outcome by error texts, log lines, download counts and the files
 * on disk.
 */
#include "fs/rc/webgui/webgui.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <zip.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>

#include "base/encoding/base64.h"
#include "base/platform/files.h"
#include "base/platform/memory.h"
#include "base/strfmt/format.h"
#include "fs/config/config.h"
#include "fs/rc/rc.h"
#include "fs/rc/registry.h"
#include "fs/rc/rcserver/rcserver.h"
#include "testing/httpserver.h"
#include "testing/log_capture.h"
#include "testing/on_windows.h"

namespace ferrow::fs::rc::webgui {
namespace {

namespace stdfs = std::filesystem;

std::string Slurp(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A fresh Ed25519 key pair.
std::shared_ptr<EVP_PKEY> NewSigningKey() {
  // EVP_PKEY_free is the deleter, so the key is freed with its last holder. A failed generation
  // gives a null pointer, which SetUp asserts against.
  return std::shared_ptr<EVP_PKEY>(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
}

// The public key in DER form, as `openssl pkey -pubout -outform DER` writes it.
std::string PublicDER(EVP_PKEY* key) {
  // The first call, with a null output, only returns the length. The second writes the bytes and
  // moves the pointer past them, which is why p is separate from der.
  const int n = i2d_PUBKEY(key, nullptr);
  if (n <= 0) return "";
  std::string der(static_cast<std::size_t>(n), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_PUBKEY(key, &p);
  return der;
}

// The Ed25519 signature of msg.
std::string SignMessage(EVP_PKEY* key, const std::string& msg) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // An Ed25519 signature takes 64 bytes; n carries the buffer's size in and the written length
  // out. A failed signing gives an empty string besides the failed expectation.
  std::string sig(64, '\0');
  std::size_t n = sig.size();
  const bool ok = EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key) == 1 &&
                  EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &n,
                                 reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
  EVP_MD_CTX_free(md);
  EXPECT_TRUE(ok);
  sig.resize(ok ? n : 0);
  return sig;
}

// A ZIP archive of the entries, made with libzip.
std::string MakeZip(const stdfs::path& dir, const std::vector<std::pair<std::string, std::string>>& entries) {
  // Each call rebuilds the same made.zip in dir. The bytes are returned for serving, but the file
  // also stays there, and the unpacking test opens it directly.
  const std::string file = (dir / "made.zip").string();
  stdfs::remove(file);
  int code = 0;
  zip_t* z = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  EXPECT_NE(z, nullptr);
  for (const auto& [name, data] : entries) {
    if (name.ends_with('/')) {
      zip_dir_add(z, name.c_str(), ZIP_FL_ENC_UTF_8);
      continue;
    }
    // libzip reads the data only in zip_close and, because the last argument of zip_source_buffer
    // is 1, releases it with free. So each entry gets its own malloc copy; the extra byte keeps
    // the request above zero for an empty entry.
    char* copy = static_cast<char*>(malloc(data.size() + 1));
    memcpy(copy, data.data(), data.size());
    zip_source_t* src = zip_source_buffer(z, copy, data.size(), 1);
    zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
  }
  zip_close(z);
  return Slurp(file);
}

// A release server with one archive and, when signed, its signature; a
// fresh key pair per test, set as the build's key.
class WebGUITest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep test runs at the same time out of each other's
    // folders.
    dir_ = stdfs::temp_directory_path() / ("ferrow-webgui-" + std::to_string(platform::ProcessID()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    stdfs::remove_all(dir_);
    stdfs::create_directories(dir_ / "cache");
    key_ = NewSigningKey();
    ASSERT_NE(key_, nullptr);
    // The settings are one object for the whole process, so they are copied before the first
    // change and TearDown puts the copy back.
    saved_ = GetSettings();
    GetSettings().SigningKey = base64::Encode(base64::StdEncoding, PublicDER(key_.get()));
    GetSettings().Host = "code.example";

    // The published fields are read under mu_, because the server answers while the test may be
    // publishing. The counters are atomic, so tests read them without the lock.
    server_.Http().Get("/latest", [this](const httplib::Request&, httplib::Response& res) {
      asked_++;
      std::lock_guard lock(mu_);
      res.set_content(ReleaseJSON(), "application/json");
    });
    server_.Http().Get(R"(/dl/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      const std::string name = req.matches[1];
      // Signature requests are served here too but not counted, so downloads_ is the number of
      // archives fetched.
      if (name.ends_with(".sig")) {
        res.set_content(signature_, "text/plain");
      } else {
        downloads_++;
        res.set_content(archive_, "application/zip");
      }
    });
    server_.Http().Get(R"(/raw/(.*))", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      res.set_content(package_, "application/json");
    });
    // The author and repository in the address are ignored: each plugin is offered the release
    // that is published at that moment.
    server_.Http().Get(R"(/api/repos/([^/]*)/([^/]*)/releases/latest)",
                       [this](const httplib::Request&, httplib::Response& res) {
                         std::lock_guard lock(mu_);
                         res.set_content(ReleaseJSON(), "application/json");
                       });
    server_.Start();
    GetSettings().RawURL = server_.URL("/raw/");
    GetSettings().APIURL = server_.URL("/api/");
    Publish("v1", {{"build/index.html", "<html>v1</html>"}}, true);
  }
  void TearDown() override {
    GetSettings() = saved_;
    stdfs::remove_all(dir_);
  }

  // Publish makes the release tag with an archive of entries, signed
  // (over tag, or signedTag when given) or not.
  void Publish(const std::string& tag, const std::vector<std::pair<std::string, std::string>>& entries, bool sign,
               const std::string& signedTag = "") {
    std::string zip = MakeZip(dir_, entries);
    std::string sig;
    if (sign) {
      EVP_MD_CTX* md = EVP_MD_CTX_new();
      unsigned char digest[32];
      unsigned int n = 0;
      EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
      EVP_DigestUpdate(md, zip.data(), zip.size());
      EVP_DigestFinal_ex(md, digest, &n);
      EVP_MD_CTX_free(md);
      std::string hex;
      for (unsigned char c : digest) hex += strfmt::Sprintf("%02x", c);
      // This must equal the message VerifyArchive builds, byte for byte: for tag v1 it is
      // "ferrow-webgui-v1|v1|webgui.zip|" and 64 lower-case hex digits. The prefix is spelled out
      // instead of shared, so changing it in the installer alone makes the signed cases fail.
      const std::string msg = "ferrow-webgui-v1|" + (signedTag.empty() ? tag : signedTag) + "|webgui.zip|" + hex;
      // The newline after the base64 text makes the tests depend on VerifyArchive trimming it.
      sig = base64::Encode(base64::StdEncoding, SignMessage(key_.get(), msg)) + "\n";
    }
    // The archive and signature are finished before the lock is taken, then stored together, so no
    // request sees a half-replaced release.
    std::lock_guard lock(mu_);
    tag_ = tag;
    archive_ = std::move(zip);
    signature_ = sig;
    signed_ = sign;
  }

  // Reads tag_, archive_ and signed_ without locking, so the caller must hold mu_, as both
  // handlers do. The archive is listed ahead of its signature because DecodeRelease takes the
  // first asset as the archive.
  std::string ReleaseJSON() {
    std::string assets = R"({"name": "webgui.zip", "size": )" + std::to_string(archive_.size()) +
                         R"(, "id": 1, "browser_download_url": ")" + server_.URL("/dl/webgui.zip") + "\"}";
    if (signed_) {
      assets += R"(, {"name": "webgui.zip.sig", "browser_download_url": ")" + server_.URL("/dl/webgui.zip.sig") + "\"}";
    }
    return R"({"tag_name": ")" + tag_ + R"(", "prerelease": false, "created_at": "2024-01-02T03:04:05Z", "assets": [)" +
           assets + "]}";
  }

  Error Check(bool update, bool force) {
    return CheckAndDownloadWebGUIRelease(context::Background(), update, force, server_.URL("/latest"),
                                         (dir_ / "cache").string());
  }
  stdfs::path Web(const std::string& p = "") const { return dir_ / "cache" / "webgui" / p; }

  stdfs::path dir_;
  Settings saved_;
  std::shared_ptr<EVP_PKEY> key_;
  testing::TestServer server_;
  std::mutex mu_;
  std::string tag_, archive_, signature_, package_;
  bool signed_ = false;
  std::atomic<int> asked_ = 0, downloads_ = 0;
};

TEST_F(WebGUITest, FirstStartInstallsAndLaterStartsAskOnly) {
  testing::LogCapture log;
  // On a first start there is no tag file, so the installer turns checkUpdate on by itself and
  // downloads although both flags are false.
  ASSERT_FALSE(Check(false, false));
  EXPECT_EQ(Slurp(Web("current/build/index.html")), "<html>v1</html>");
  EXPECT_EQ(Slurp(Web("tag")), "v1");
  EXPECT_FALSE(stdfs::exists(Web("v1.zip"))) << "the archive is deleted";
  EXPECT_EQ(downloads_.load(), 1);

  log.Clear();
  ASSERT_FALSE(Check(false, false));
  EXPECT_TRUE(log.Has("NOTICE: Web GUI exists. Update skipped.")) << ::testing::PrintToString(log.Lines());
  EXPECT_EQ(asked_.load(), 2) << "the endpoint is asked on every start";

  // With checkUpdate the call gets past the "exists" test but stops at the equal tags, so the
  // count stays at 1. Only the forced call after it raises the count to 2.
  ASSERT_FALSE(Check(true, false));
  EXPECT_TRUE(log.Has("NOTICE: No update to Web GUI available."));
  EXPECT_EQ(downloads_.load(), 1);
  ASSERT_FALSE(Check(true, true));
  EXPECT_TRUE(log.Has("NOTICE: Force update the Web GUI binary."));
  EXPECT_EQ(downloads_.load(), 2);

  // With the tag gone the installed version is unknown, so the same release is fetched a third
  // time even though the current folder exists and no flag is set.
  stdfs::remove(Web("tag"));
  log.Clear();
  ASSERT_FALSE(Check(false, false));
  EXPECT_TRUE(log.Logged("Error reading tag file at ")) << ::testing::PrintToString(log.Lines());
  EXPECT_EQ(downloads_.load(), 3);
  EXPECT_EQ(Slurp(Web("tag")), "v1");

  // No current copy, but the tag says the release is installed.
  stdfs::remove_all(Web("current"));
  // The missing folder gets the call past the skip test, but the tag file still says "v1", and
  // equal tags without force end the call before a download.
  ASSERT_FALSE(Check(false, false));
  EXPECT_EQ(downloads_.load(), 3);
  EXPECT_FALSE(stdfs::exists(Web("current")));

  Publish("v2", {{"build/index.html", "<html>v2</html>"}}, true);
  ASSERT_FALSE(Check(true, false));
  EXPECT_EQ(Slurp(Web("current/build/index.html")), "<html>v2</html>");
  EXPECT_EQ(Slurp(Web("tag")), "v2");
}

TEST_F(WebGUITest, UnsignedOrWronglySignedArchivesAreRefused) {
  // A good v1 is installed first, so that each refused v2 can be shown to leave the page and the
  // tag file as they were.
  ASSERT_FALSE(Check(false, false));
  struct Case {
    const char* name;
    std::function<void()> publish;
    const char* reason;
  };
  const Case cases[] = {
      {"no signature asset", [&] { Publish("v2", {{"build/index.html", "bad"}}, false); }, "no signature asset"},
      {"signature of another tag", [&] { Publish("v2", {{"build/index.html", "bad"}}, true, "v1"); },
       "a signature that does not verify"},
      {"signature of other bytes",
       [&] {
         // The good archive is signed and then only archive_ is swapped, so the tag and asset name
         // still match the signature and the digest alone differs.
         Publish("v2", {{"build/index.html", "good"}}, true);
         std::string other = MakeZip(dir_, {{"build/index.html", "bad"}});
         std::lock_guard lock(mu_);
         archive_ = other;
       },
       "a signature that does not verify"},
      {"no key in this build",
       [&] {
         Publish("v2", {{"build/index.html", "bad"}}, true);
         GetSettings().SigningKey.clear();
       },
       nullptr},
  };
  const std::string key = GetSettings().SigningKey;
  for (const Case& c : cases) {
    // The last case clears the key, so it is set again before each one and the cases do not depend
    // on their order.
    GetSettings().SigningKey = key;
    c.publish();
    // checkUpdate is needed here: with v1 in place and no flag set, the call would stop before
    // fetching v2.
    Error err = Check(true, false);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Message(),
              c.reason != nullptr
                  ? strfmt::Sprintf("archive %q refused: its digest does not match the signed digest (%s)", "v2.zip",
                                    c.reason)
                  : "archive \"v2.zip\" refused: this build has no web GUI signing key, so no web GUI or plugin "
                    "archive can be verified (a release build sets FERROW_WEBGUI_SIGNING_KEY)")
        << c.name;
    EXPECT_EQ(Slurp(Web("current/build/index.html")), "<html>v1</html>") << c.name;
    EXPECT_EQ(Slurp(Web("tag")), "v1") << c.name;
    EXPECT_FALSE(stdfs::exists(Web("v2.zip"))) << c.name;
  }
}

TEST_F(WebGUITest, TagsThatNameOtherFilesAreRefusedBeforeAnyDownload) {
  for (const char* tag : {"../x", "..", ".", "a/b", "a\\b", ""}) {
    // No signature is needed, as the call has to stop long before verification. Both flags are on,
    // so a skipped update cannot be mistaken for a refusal.
    Publish(tag, {{"build/index.html", "x"}}, false);
    Error err = Check(true, true);
    ASSERT_TRUE(err) << tag;
    EXPECT_NE(err.Message().find("refused"), std::string::npos) << err.Message();
  }
  // A refused archive also has "refused" in its message, so the zero count is what shows that the
  // tag stopped the call.
  EXPECT_EQ(downloads_.load(), 0);
  EXPECT_FALSE(stdfs::exists(dir_ / "cache" / "x.zip"));
}

// A release endpoint or a download that stops sending ends with an error
// once nothing came for a minute on the request's clock, so it holds the
// server's start no longer; an install already there is kept.
TEST_F(WebGUITest, StalledTransfersEndAfterAMinuteOfSilence) {
  ASSERT_FALSE(Check(false, false));
  testing::TestServer stalled;
  stalled.Http().Get("/latest", [&](const httplib::Request&, httplib::Response& res) {
    stalled.WaitForRelease();
    res.set_content("{}", "application/json");
  });
  stalled.Http().Get("/webgui.zip", [&](const httplib::Request&, httplib::Response& res) {
    // Announces 1000 bytes, sends 100 and then blocks, so the silence falls in the middle of the
    // body, after the headers have arrived.
    res.set_content_provider(1000, "application/zip", [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
      if (offset == 0) return sink.write(std::string(100, 'x').data(), 100);
      stalled.WaitForRelease();
      return false;
    });
  });
  stalled.Start();
  struct Case {
    const char* name;
    std::function<Error(const Context&)> run;
  };
  const Case cases[] = {
      {"release endpoint sends no headers",
       [&](const Context& ctx) {
         return CheckAndDownloadWebGUIRelease(ctx, true, true, stalled.URL("/latest"), (dir_ / "cache").string());
       }},
      {"archive stops after a tenth",
       [&](const Context& ctx) { return DownloadFile(ctx, (dir_ / "part.zip").string(), stalled.URL("/webgui.zip")); }},
  };
  for (const Case& c : cases) {
    time::FakeClock clock;
    const Context ctx = context::WithClock(context::Background(), clock);
    const time::Time start = clock.Now();
    auto result = std::async(std::launch::async, [&] { return c.run(ctx); });
    // Each turn waits up to 10 real milliseconds and then moves the fake clock by one second. A
    // minute of silence thus costs about 0.6 seconds, and the limit of 600 turns is ten fake
    // minutes, or roughly six real seconds.
    for (int i = 0; i < 600 && result.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready; ++i) {
      clock.Advance(time::Second);
    }
    // A future from std::async waits for its task when it is destroyed, so failing without
    // releasing the handler first would hang the test instead of reporting.
    if (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      stalled.Release();
      (void)result.get();
      FAIL() << c.name << ": still waiting after ten minutes of silence";
    }
    const Error err = result.get();
    ASSERT_TRUE(err) << c.name;
    EXPECT_NE(err.Message().find("timeout"), std::string::npos) << c.name << ": " << err.Message();
    // An error that came at once, such as a refused connection, would leave the clock short of a
    // minute and fail here.
    EXPECT_GE(clock.Now().Sub(start), 60 * time::Second) << c.name << ": not before a minute of silence";
  }
  stalled.Release();
  EXPECT_EQ(Slurp(Web("current/build/index.html")), "<html>v1</html>");
  EXPECT_EQ(Slurp(Web("tag")), "v1");
}

TEST_F(WebGUITest, UnzipRefusesEntriesOutsideTheFolder) {
  const std::string dest = (dir_ / "out").string();
  // The names fail in different ways. "../x" and "a/../../x" clean to a path beside dest, and "."
  // to dest itself; "/abs" and "C:\x" are turned down by EntryPath; "..\x" becomes "../x" once its
  // backslash is converted.
  for (const char* name : {"../x", ".", "/abs", "..\\x", "C:\\x", "a/../../x"}) {
    // Entries are checked as they are reached, so ok.txt is already written to dest when the
    // second entry ends the unpacking with an error.
    MakeZip(dir_, {{"ok.txt", "1"}, {name, "evil"}});
    Error err = Unzip((dir_ / "made.zip").string(), dest);
    ASSERT_TRUE(err) << name;
    EXPECT_TRUE(err.Message().ends_with(": illegal file path")) << name << ": " << err.Message();
    // dest is the "out" folder inside dir_, so this is where "../x" would land.
    EXPECT_FALSE(stdfs::exists(dir_ / "x")) << name;
  }
  EXPECT_FALSE(stdfs::exists("/abs"));
  // "d\e.txt" has to land in the folder made by "d/", while "f" has no entry of its own and is
  // created as the parent of f/g.txt.
  MakeZip(dir_, {{"d/", ""}, {"d\\e.txt", "e"}, {"f/g.txt", "g"}});
  ASSERT_FALSE(Unzip((dir_ / "made.zip").string(), dest));
  EXPECT_EQ(Slurp(dir_ / "out" / "d" / "e.txt"), "e");
  EXPECT_EQ(Slurp(dir_ / "out" / "f" / "g.txt"), "g");
  // symlink_status does not follow links, so a link to a regular file would fail this check.
  EXPECT_TRUE(stdfs::is_regular_file(stdfs::symlink_status(dir_ / "out" / "f" / "g.txt")));
}

TEST(PluginURLTest, AuthorRepositoryAndBranch) {
  const Settings saved = GetSettings();
  GetSettings().Host = "code.example";
  struct Case {
    const char* url;
    const char* author;
    const char* repo;
    const char* branch;  // nullptr: refused
  };
  // Only "tree" names a branch: after "blob" the last part is ignored and the branch is "master",
  // as it is when the address ends at the repository. Another host, a missing repository, extra
  // parts and an author that is empty or ".." are refused.
  const Case cases[] = {
      {"https://code.example/a/b/tree/dev", "a", "b", "dev"},
      {"https://code.example/a/b/blob/dev", "a", "b", "master"},
      {"http://code.example/a/b", "a", "b", "master"},
      {"https://other.example/a/b", nullptr, nullptr, nullptr},
      {"https://code.example/a", nullptr, nullptr, nullptr},
      {"https://code.example/a/b/c/d/e", nullptr, nullptr, nullptr},
      {"https://code.example/../b", nullptr, nullptr, nullptr},
      {"https://code.example//b", nullptr, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    auto got = getAuthorRepoBranchGitHub(c.url);
    if (c.branch == nullptr) {
      ASSERT_FALSE(got.has_value()) << c.url;
      EXPECT_EQ(got.error().Message(), std::string("invalid github url: ") + c.url);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.url;
    EXPECT_EQ(got->author, c.author);
    EXPECT_EQ(got->repo, c.repo);
    EXPECT_EQ(got->branch, c.branch);
  }
  GetSettings() = saved;
}

// What a handler sees of a request, for the referrer redirect.
class FakeRequest final : public lib::http::Request {
 public:
  explicit FakeRequest(std::string referer) : referer_(std::move(referer)) {}
  std::string Method() const override { return "GET"; }
  std::string URL() const override { return "/x.js"; }
  // Only "Referer" in exactly this spelling is answered; other names count as absent.
  std::optional<std::string> Header(std::string_view name) const override {
    if (name == "Referer") return referer_;
    return std::nullopt;
  }
  io::Reader& Body() override { return body_; }

 private:
  std::string referer_;
  io::StringReader body_{""};
};

class FakeWriter final : public lib::http::ResponseWriter {
 public:
  void SetHeader(std::string_view name, std::string_view value) override { headers[std::string(name)] = value; }
  void WriteHeader(int s) override { status = s; }
  io::IOResult Write(io::ConstBytes p) override { return {p.size(), nullptr}; }
  Error Flush() override { return nullptr; }
  std::map<std::string, std::string> headers;
  // Stays 0 until WriteHeader is called, which lets a test show that a handler left the request
  // alone.
  int status = 0;
};

class PluginsTest : public WebGUITest {
 protected:
  // The base part runs first because it creates dir_, which the cache setting then points into.
  // The registry is reset after that change, so the next call sets it up from this test's folder
  // and not from an earlier one.
  void SetUp() override {
    WebGUITest::SetUp();
    savedOpt_ = rc::GetOpt();
    rc::Options opt = savedOpt_;
    opt.WebUI = true;
    rc::SetOpt(opt);
    savedCache_ = config::GetCacheDir();
    ASSERT_FALSE(config::SetCacheDir((dir_ / "cache").string()));
    ResetPluginsForTest();
    RegisterPluginCalls();
  }
  void TearDown() override {
    // The settings go back before the base TearDown deletes the folder that the cache setting
    // still points to.
    rc::SetOpt(savedOpt_);
    (void)config::SetCacheDir(savedCache_);
    ResetPluginsForTest();
    WebGUITest::TearDown();
  }
  Result<Params> Call(const std::string& path, const Params& in = Params()) {
    auto call = Calls().Get(path);
    EXPECT_TRUE(call) << path;
    // The function is run directly, without the server and its login, so the flag that demands a
    // login is checked here for each call a test makes.
    EXPECT_TRUE(call->AuthRequired) << path;
    return call->Fn(context::Background(), in);
  }
  // types is pasted into the JSON list as it stands, so a type has to bring its own quotes, as
  // "video/mp4" does in the callers, and an empty string gives an empty list.
  void Package(const std::string& pluginType, const std::string& types, bool redirect) {
    std::lock_guard lock(mu_);
    package_ = R"({"name": "p", "author": "someone", "ferrow": {"handlesType": [)" + types + R"(], "pluginType": ")" +
               pluginType + R"(", "redirectReferrer": )" + (redirect ? "true" : "false") + "}}";
  }

  rc::Options savedOpt_;
  std::string savedCache_;
};

TEST_F(PluginsTest, AddListFilterAndRemove) {
  // Both plugins below come from this one release; only the package description is changed between
  // the two calls.
  Publish("p1", {{"build/main.js", "js"}}, true);
  Package("FileHandler", R"("video/mp4")", true);
  ASSERT_TRUE(Call("pluginsctl/addPlugin", Params{{"url", "https://code.example/a/b"}}).has_value());
  Package("TERMINAL", "", false);
  auto second = Call("pluginsctl/addPlugin", Params{{"url", "https://code.example/c/d"}});
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_EQ(Slurp(Web("plugins/a/b/app/build/main.js")), "js");

  const auto registry = Web("plugins/config/availablePlugins.json");
  auto st = platform::Stat(registry.string());
  ASSERT_TRUE(st);
  if (!::ferrow::testing::kOnWindows) {  // POSIX modes
    EXPECT_EQ(st->mode & platform::FileModePerm, 0644u);
  }
  // The registry is compared as text, which pins the indentation of one space per level and "name"
  // as the first field of an entry.
  EXPECT_TRUE(Slurp(registry).starts_with("{\n \"loadedPlugins\": {\n  \"a/b\": {\n   \"name\": \"p\",")) << Slurp(registry);

  auto listed = Call("pluginsctl/listPlugins");
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ((*listed)["loadedPlugins"].AsParams()->size(), 2u);
  EXPECT_EQ((*listed)["loadedTestPlugins"], Value(Params()));

  auto files = Call("pluginsctl/getPluginsForType", Params{{"pluginType", "FileHandler"}, {"type", "video/mp4"}});
  ASSERT_TRUE(files.has_value());
  EXPECT_TRUE((*files)["loadedPlugins"].AsParams()->Contains("a/b"));
  EXPECT_EQ((*files)["loadedPlugins"].AsParams()->size(), 1u);
  // The terminal plugin is expected although its list of handled types is empty and a type is
  // asked for, while a/b is left out because its plugin type differs.
  auto terminals = Call("pluginsctl/getPluginsForType", Params{{"pluginType", "TERMINAL"}, {"type", "video/mp4"}});
  EXPECT_TRUE((*terminals)["loadedPlugins"].AsParams()->Contains("c/d"));
  EXPECT_EQ((*terminals)["loadedPlugins"].AsParams()->size(), 1u);

  // A page of a plugin that asks for it is redirected into its folder.
  FakeWriter w;
  FakeRequest withQuery("http://127.0.0.1:5572/plugins/a/b/?v=1");
  EXPECT_TRUE(ServePluginWithReferrerOK(w, withQuery, "x.js"));
  EXPECT_EQ(w.status, 301);
  EXPECT_EQ(w.headers["Location"], "/plugins/a/b/x.js");
  // Two requests that must be left alone: the same page as before but without a query in the
  // referrer, and a page of c/d, whose package sets redirectReferrer to false.
  FakeWriter none;
  FakeRequest withoutQuery("http://127.0.0.1:5572/plugins/a/b/");
  EXPECT_FALSE(ServePluginWithReferrerOK(none, withoutQuery, "x.js"));
  FakeRequest notRedirecting("http://127.0.0.1:5572/plugins/c/d/?v=1");
  EXPECT_FALSE(ServePluginWithReferrerOK(none, notRedirecting, "x.js"));
  EXPECT_EQ(none.status, 0);

  EXPECT_TRUE(Call("pluginsctl/removePlugin", Params{{"name", "a/b"}}).has_value());
  // The second removal fails because the first one took a/b out of the registry, although its
  // files are still on disk.
  EXPECT_EQ(Call("pluginsctl/removePlugin", Params{{"name", "a/b"}}).error().Message(), "plugin a/b not loaded");
  EXPECT_TRUE(stdfs::exists(Web("plugins/a/b/app"))) << "removing keeps the files";
  EXPECT_EQ(Call("pluginsctl/listTestPlugins")->size(), 1u);
}

TEST_F(PluginsTest, UnsignedPluginsAndOutsideFoldersAreRefused) {
  Publish("p1", {{"build/main.js", "js"}}, false);
  Package("FileHandler", "", false);
  auto unsigned_ = Call("pluginsctl/addPlugin", Params{{"url", "https://code.example/a/b"}});
  ASSERT_FALSE(unsigned_.has_value());
  EXPECT_NE(unsigned_.error().Message().find("refused"), std::string::npos);
  EXPECT_FALSE(stdfs::exists(Web("plugins/a/b/app")));

  // For the address "/../keep" the author is ".." and the repository "keep", so the plugin's
  // folder would be plugins/../keep/app, which is this one. It has to survive the refusal.
  stdfs::create_directories(Web("keep/app"));
  for (const char* url : {"https://code.example/../keep", "https://code.example/a/..", "https://code.example/./b"}) {
    auto refused = Call("pluginsctl/addPlugin", Params{{"url", url}});
    ASSERT_FALSE(refused.has_value()) << url;
    EXPECT_EQ(refused.error().Message(), std::string("invalid github url: ") + url);
  }
  EXPECT_TRUE(stdfs::exists(Web("keep/app")));
  EXPECT_FALSE(MatchPluginPath("plugins/../x/y").has_value());
  EXPECT_FALSE(MatchPluginPath("plugins/a/../y").has_value());
  auto ok = MatchPluginPath("plugins/a/b/static/x.js");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->rest, "static/x.js");
}

TEST_F(PluginsTest, EveryCallNeedsTheWebGUI) {
  rc::Options opt = rc::GetOpt();
  opt.WebUI = false;
  rc::SetOpt(opt);
  for (const char* path : {"pluginsctl/listTestPlugins", "pluginsctl/removeTestPlugin", "pluginsctl/addPlugin",
                           "pluginsctl/listPlugins", "pluginsctl/removePlugin", "pluginsctl/getPluginsForType"}) {
    // The same parameters go to each call, and the exact message shows that the disabled option is
    // what was reported.
    auto got = Call(path, Params{{"name", "a/b"}, {"url", "https://code.example/a/b"}});
    ASSERT_FALSE(got.has_value()) << path;
    EXPECT_EQ(got.error().Message(), "WebUI needs to be enabled for plugins to work") << path;
  }
}

}  // namespace
}  // namespace ferrow::fs::rc::webgui

namespace ferrow::fs::rc::webgui {
namespace {

// What the server answers to a GET of url (its path sent as it stands),
// with basic authentication when creds ("user:pass") are given.
struct Fetched {
  // Remains 0 when the request got no answer at all, which no real status equals.
  int status = 0;
  std::string contentType, body;
};
Fetched Fetch(const std::string& url, const std::string& creds = "") {
  const std::size_t pathAt = url.find('/', url.find("://") + 3);
  httplib::Client client(url.substr(0, pathAt));
  // Encoding is off so that sequences such as "..%2F" and "%00" reach the server as written, which
  // the bad paths in the test below depend on.
  client.set_url_encode(false);
  if (const std::size_t colon = creds.find(':'); colon != std::string::npos) {
    client.set_basic_auth(creds.substr(0, colon), creds.substr(colon + 1));
  }
  auto res = client.Get(url.substr(pathAt));
  if (!res) return {};
  return {res->status, res->get_header_value("Content-Type"), res->body};
}

TEST_F(PluginsTest, ServedByTheRemoteControlServer) {
  Publish("p1", {{"build/main.js", "plugin js"}}, true);
  Package("FileHandler", "", false);
  ASSERT_TRUE(Call("pluginsctl/addPlugin", Params{{"url", "https://code.example/a/b"}}).has_value());
  // The plugin must be added before this line, since both releases are served from the same
  // fields. From here on the endpoint offers the GUI's own archive, which the server installs from
  // WebGUIFetchURL.
  Publish("v1", {{"build/index.html", "<html>gui</html>"}, {"build/app.wasm", "w"}}, true);

  testing::LogCapture log;
  rc::Options opt = rc::GetOpt();
  // Port 0 lets the system pick a free port, so the address in use is read back from URLs() below.
  opt.HTTP.ListenAddr = {"127.0.0.1:0"};
  opt.WebGUINoOpenBrowser = true;
  opt.WebGUIFetchURL = server_.URL("/latest");
  auto srv = rcserver::NewServer(context::Background(), opt);
  ASSERT_TRUE(srv.has_value()) << srv.error().Message();
  ASSERT_FALSE((*srv)->Serve());
  const std::string url = (*srv)->URLs().at(0);
  const std::string& user = (*srv)->Opt().Auth.BasicUser;
  const std::string& pass = (*srv)->Opt().Auth.BasicPass;
  EXPECT_EQ(user, "gui");
  EXPECT_EQ(pass.size(), 22u);
  EXPECT_TRUE(log.Has("NOTICE: Web GUI is not automatically opening browser. Navigate to " + url + " to use."))
      << ::testing::PrintToString(log.Lines());
  // The user name and password were not set in the options, so they come from the server, and
  // neither the password nor a login token may show up in the log.
  EXPECT_FALSE(log.Logged(pass));
  EXPECT_FALSE(log.Logged("login_token"));

  const std::string creds = user + ":" + pass;
  // The same address without credentials is refused, so the answers below depend on the login and
  // not on an open server.
  EXPECT_EQ(Fetch(url).status, 401);
  auto index = Fetch(url, creds);
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.body, "<html>gui</html>");
  EXPECT_EQ(Fetch(url + "app.wasm", creds).contentType, "application/wasm");
  // The address leaves out the inner folders: the file is stored as plugins/a/b/app/build/main.js.
  EXPECT_EQ(Fetch(url + "plugins/a/b/main.js", creds).body, "plugin js");
  // These hide "..", a slash or a backslash behind percent codes to climb towards the tag file, or
  // put a zero byte into a name. The credentials are valid, so a 404 shows that the path was
  // turned down and not the login.
  for (const char* bad : {"plugins/a/b/..%2F..%2F..%2Ftag", "%2e%2e/tag", "a%5C..%5Ctag", "x%00.html"}) {
    EXPECT_EQ(Fetch(url + bad, creds).status, 404) << bad;
  }
  EXPECT_FALSE((*srv)->Shutdown());
}

}  // namespace
}  // namespace ferrow::fs::rc::webgui
