// The engine's sync into a mega remote over the in-memory service and
// back, plain and through an encrypting remote over it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "backend/crypt/crypt.h"
#include "backend/local/local.h"
#include "backend/mega/mega_testing.h"
#include "base/platform/fd.h"
#include "fs/accounting/stats.h"
#include "fs/accounting/stats_groups.h"
#include "fs/config_info.h"
#include "fs/newfs.h"
#include "fs/sync/sync.h"

namespace ferrow::backend::mega {
namespace {

namespace stdfs = std::filesystem;

// A generated photo folder: a few camera folders of pictures and videos
// of assorted sizes, an empty file among them.
std::map<std::string, std::string> PhotoFolder() {
  std::map<std::string, std::string> files;
  const std::vector<std::string> folders = {"DCIM/100CAMERA", "DCIM/101CAMERA", "Holidays 2024", "Holidays 2024/Beach"};
  int n = 0;
  for (const auto& folder : folders) {
    // n runs on across the folders, from 0 to 15, so no two of the 16 files share a base name.
    for (int i = 0; i < 4; ++i, ++n) {
      const bool video = i == 3;
      const std::string name = folder + "/" + (video ? "VID_" : "IMG_") + std::to_string(1000 + n) + (video ? ".mp4" : ".jpg");
      // Sizes grow with n: 17 bytes for 0, 1065 for 1 and 44507 for 15. File 5, the second picture
      // in DCIM/101CAMERA, is the empty one.
      const std::size_t size = n == 5 ? 0 : static_cast<std::size_t>(137 * n * n + 911 * n + 17);
      std::string data(size, '\0');
      // n shifts the pattern, so files differ from their first byte and contents stored under the
      // wrong name are noticed.
      for (std::size_t k = 0; k < size; ++k) data[k] = static_cast<char>((k * 31 + static_cast<std::size_t>(n)) & 0xff);
      files[name] = std::move(data);
    }
  }
  return files;
}

// Keys are paths relative to root with "/" as separator, the same form PhotoFolder uses, so the
// two maps can be compared directly. Folders are left out.
std::map<std::string, std::string> ReadTree(const stdfs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : stdfs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    out[stdfs::relative(e.path(), root).generic_string()] = std::string((std::istreambuf_iterator<char>(in)), {});
  }
  return out;
}

class MegaSyncTest : public MegaTest {
 protected:
  void SetUp() override {
    MegaTest::SetUp();
    static std::once_flag once;
    // Separate from the base fixture's flag, as these two backends are registered only for the
    // sync tests.
    std::call_once(once, [] {
      local::Register();
      crypt::Register();
    });
    std::string tmpl = (stdfs::temp_directory_path() / "ferrow-mega-sync-XXXXXX").string();
    // The template is filled in place, which is why dir is taken from tmpl afterwards.
    ASSERT_EQ(platform::CreateTempDir(tmpl), 0);
    dir = tmpl;
    photos = PhotoFolder();
    for (const auto& [name, data] : photos) {
      stdfs::create_directories((dir / "photos" / name).parent_path());
      std::ofstream(dir / "photos" / name, std::ios::binary) << data;
    }
  }
  void TearDown() override {
    stdfs::remove_all(dir);
    MegaTest::TearDown();
  }
  // Creates the folder if needed, so "back" starts out as an empty destination.
  fs::FsPtr Local(const std::string& sub) {
    stdfs::create_directories(dir / sub);
    fs::config::configmap::Simple settings;
    auto f = local::Fs::NewFs(ctx, "local", (dir / sub).string(), settings);
    EXPECT_TRUE(f);
    return f ? *f : nullptr;
  }
  // Builds the remote from a connection string through the general fs::NewFs, so the lookup of the
  // backend and the parsing of its settings are exercised too, unlike with Make.
  fs::FsPtr Remote(const std::string& path) {
    auto made = fs::NewFs(ctx, path);
    EXPECT_FALSE(made.err) << made.err.Message();
    return made.f;
  }
  // The quote can be chosen because a crypt remote holds this whole string inside its own single
  // quotes; the inner one then needs double quotes.
  std::string MegaPath(const std::string& root, char quote = '\'') const {
    const std::string q(1, quote);
    return ":mega,user=" + q + user + q + ",pass=" + q + fs::config::obscure::MustObscure(password) + q + ":" + root;
  }
  // Runs a sync as a new command would, with a stats group of its own;
  // gives the number of transfers.
  int64_t SyncCounting(const fs::FsPtr& dst, const fs::FsPtr& src) {
    static std::atomic<int> runs{0};
    // The number gives every run a new group. Counts therefore start from nothing, and an expected
    // 0 is not hidden by the transfers of the run before.
    Context c = fs::accounting::WithStatsGroup(ctx, "mega-sync-" + std::to_string(++runs));
    auto [cc, ci] = fs::AddConfig(c);
    // More than one transfer at a time, so files are also uploaded and read side by side.
    ci->Transfers = 3;
    ci->Checkers = 3;
    Error err = fs::sync::Sync(cc, dst, src, false);
    EXPECT_FALSE(err) << err.Message();
    return fs::accounting::Stats(cc)->GetTransfers();
  }
  // The tree of the account below folder, as the source's file list would
  // give it (folders with a "/" at the end), sorted.
  std::vector<std::string> Stored(const std::string& folder) {
    std::vector<std::string> out = svc->Paths(user, svc->Find(user, folder));
    std::sort(out.begin(), out.end());
    return out;
  }

  stdfs::path dir;
  std::map<std::string, std::string> photos;
};

TEST_F(MegaSyncTest, SyncIntoMegaAndBack) {
  auto src = Local("photos");
  auto remote = Remote(MegaPath("backup"));
  ASSERT_TRUE(remote);
  EXPECT_EQ(SyncCounting(remote, src), static_cast<int64_t>(photos.size()));

  std::vector<std::string> want;
  for (const auto& [name, data] : photos) {
    want.push_back(name);
    // Adds each parent folder: "Holidays 2024/Beach/IMG_1012.jpg" yields "Holidays 2024/" and
    // "Holidays 2024/Beach/".
    for (std::size_t at = name.find('/'); at != std::string::npos; at = name.find('/', at + 1)) {
      want.push_back(name.substr(0, at + 1));
    }
  }
  std::sort(want.begin(), want.end());
  // Every file in a folder pushed that folder again. unique drops only neighbours that are equal,
  // so the sort has to come first.
  want.erase(std::unique(want.begin(), want.end()), want.end());
  EXPECT_EQ(Stored("backup"), want);
  // The listing proves names only; the stored bytes are compared here, the empty file included.
  for (const auto& [name, data] : photos) EXPECT_EQ(svc->Data(user, "backup/" + name), data) << name;

  EXPECT_EQ(SyncCounting(remote, src), 0) << "sizes match: nothing to send again";

  auto back = Local("back");
  EXPECT_EQ(SyncCounting(back, remote), static_cast<int64_t>(photos.size()));
  // Comparing with the generated map rather than the source folder covers both directions at once.
  EXPECT_EQ(ReadTree(dir / "back"), photos);
  EXPECT_EQ(SyncCounting(back, remote), 0);
}

TEST_F(MegaSyncTest, SyncThroughCryptOverMega) {
  auto src = Local("photos");
  const std::string pw = fs::config::obscure::MustObscure("potato");
  // Two levels of quoting: single quotes around the mega string, double quotes within it for user
  // and pass.
  auto vault = Remote(":crypt,remote='" + MegaPath("vault", '"') + "',password='" + pw + "':");
  ASSERT_TRUE(vault);
  EXPECT_EQ(SyncCounting(vault, src), static_cast<int64_t>(photos.size()));

  // Stored under encrypted names only: as many files, none of their names.
  std::vector<std::string> stored = Stored("vault");
  int files = 0;
  for (const auto& p : stored) {
    // Folder entries end in "/" and are not counted, since only files are compared with the number
    // of photos.
    files += !p.ends_with('/');
    for (const auto& [name, data] : photos) {
      // Looks for every plain base name anywhere in the stored path, so a name kept as part of a
      // longer one would also be found.
      EXPECT_EQ(p.find(stdfs::path(name).filename().string()), std::string::npos) << p;
    }
  }
  EXPECT_EQ(files, static_cast<int>(photos.size()));
  // The second run must recognise the files through their encrypted names and sizes, or it would
  // send them again.
  EXPECT_EQ(SyncCounting(vault, src), 0);

  auto back = Local("back");
  EXPECT_EQ(SyncCounting(back, vault), static_cast<int64_t>(photos.size()));
  // Names and contents must both come back decrypted for the maps to be equal.
  EXPECT_EQ(ReadTree(dir / "back"), photos);
  EXPECT_EQ(SyncCounting(back, vault), 0);
}

}  // namespace
}  // namespace ferrow::backend::mega
