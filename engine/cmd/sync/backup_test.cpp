// Backups as a user meets them: the built program syncing temporary
// folders, plainly and into an encrypting remote.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/environ/environ.h"
#include "base/platform/fd.h"
#include "base/process/process.h"
#include "fs/config/obscure/obscure.h"
#include "testing/on_windows.h"
#include "testing/utf8_path.h"

namespace ferrow::cmd {
namespace {

namespace sfs = std::filesystem;

class BackupProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (sfs::temp_directory_path() / "ferrow-backup-XXXXXX").string();
    ASSERT_EQ(platform::CreateTempDir(tmpl), 0);
    dir_ = tmpl;
    Write("ferrow.conf", "");
  }
  void TearDown() override { sfs::remove_all(dir_); }

  // Names are UTF-8, as the program takes and prints them.
  sfs::path At(const std::string& rel) const { return dir_ / testing::Utf8Path(rel); }
  std::string P(const std::string& rel) const { return testing::Utf8String(At(rel)); }
  void Write(const std::string& rel, const std::string& data) {
    sfs::create_directories(At(rel).parent_path());
    std::ofstream(At(rel), std::ios::binary) << data;
  }
  // Writes a file dated a day ago, so that any later write changes its time.
  void WriteOld(const std::string& rel, const std::string& data) {
    Write(rel, data);
    sfs::last_write_time(At(rel), sfs::file_time_type::clock::now() - std::chrono::hours(24));
  }
  std::string Read(const std::string& rel) const {
    std::ifstream in(At(rel), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool Exists(const std::string& rel) const { return sfs::exists(At(rel)); }
  // The files below rel, relative to it, sorted.
  std::vector<std::string> Files(const std::string& rel) const {
    std::vector<std::string> out;
    if (!sfs::exists(At(rel))) return out;
    for (const auto& e : sfs::recursive_directory_iterator(At(rel))) {
      if (e.is_regular_file()) out.push_back(testing::Utf8Slashed(sfs::relative(e.path(), At(rel))));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // Runs the built program with the remote "enc:", an encrypting remote over
  // the folder "enc", and no configuration file of the user's.
  process::Output Run(std::vector<std::string> args) const {
    args.insert(args.begin(), environ::Get("FERROW_TEST_BINARY_DIR") + "/engine/ferrow");
    process::Command c{.argv = std::move(args), .env = environ::Environ()};
    c.env->push_back("FERROW_CONFIG=" + P("ferrow.conf"));
    c.env->push_back("FERROW_CONFIG_ENC_TYPE=crypt");
    c.env->push_back("FERROW_CONFIG_ENC_REMOTE=" + P("enc"));
    c.env->push_back("FERROW_CONFIG_ENC_PASSWORD=" + *fs::config::obscure::Obscure("backup password"));
    auto out = process::Run(context::Background(), c);
    EXPECT_TRUE(out.has_value());
    return out ? *out : process::Output{};
  }
  static bool Has(const process::Output& out, const std::string& text) {
    return out.stderr_data.find(text) != std::string::npos;
  }

  sfs::path dir_;
};

// A folder whose marker file keeps it out of the backup keeps its earlier
// backup: the destination holds no marker, the source's decides.
TEST_F(BackupProgramTest, MarkerFolderKeepsItsBackup) {
  Write("src/keep/a", "a");
  Write("src/private/b", "b");
  ASSERT_EQ(Run({"sync", P("src"), P("dst")}).status.code, 0);
  Write("src/private/.nobackup", "");
  std::filesystem::remove(dir_ / "src/keep/a");
  auto out = Run({"sync", P("src"), P("dst"), "--exclude-if-present", ".nobackup"});
  EXPECT_EQ(out.status.code, 0) << out.stderr_data;
  EXPECT_EQ(Files("dst"), std::vector<std::string>{"private/b"});

  out = Run({"sync", P("src"), P("dst"), "--exclude-if-present", ".nobackup", "--delete-excluded"});
  EXPECT_EQ(out.status.code, 0) << out.stderr_data;
  EXPECT_EQ(Files("dst"), std::vector<std::string>{});
}

// A file rewritten in place while it is uploaded into the encrypting remote
// (which shares no hash with the disk) fails that attempt and leaves
// nothing behind; the next run stores the new bytes. No copy holds a mix.
TEST_F(BackupProgramTest, FileRewrittenDuringUploadIntoCryptIsNeverStoredTorn) {
  const std::size_t size = 4 << 20;
  WriteOld("src/big", std::string(size, 'o'));
  process::Output out;
  // Slow enough that the upload is still going when its file appears.
  std::thread sync([&] {
    out = Run({"sync", P("src"), "enc:", "--bwlimit", "512K", "--retries", "1", "--low-level-retries", "1"});
  });
  bool started = false;
  for (int i = 0; i < 20000 && !started; ++i) {
    started = !Files("enc").empty();
    if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Rewritten in place: same size, other bytes, a new time.
  std::ofstream(dir_ / "src/big", std::ios::binary | std::ios::in | std::ios::out) << std::string(size, 'n');
  sync.join();
  ASSERT_TRUE(started);
  EXPECT_EQ(out.status.code, 6) << out.stderr_data;
  EXPECT_TRUE(Has(out, "can't copy - source file is being updated")) << out.stderr_data;
  EXPECT_EQ(Files("enc"), std::vector<std::string>{}) << "a failed upload leaves no file";

  out = Run({"sync", P("src"), "enc:"});
  ASSERT_EQ(out.status.code, 0) << out.stderr_data;
  auto back = Run({"cat", "enc:big"});
  EXPECT_TRUE(back.stdout_data == std::string(size, 'n')) << "read back " << back.stdout_data.size() << " bytes";
}

// --checksum into the encrypting remote has no hash to compare: the size
// and the time decide, so a same-size change with a new time is uploaded.
TEST_F(BackupProgramTest, ChecksumWithoutCommonHashComparesTimes) {
  WriteOld("src/a.txt", "hello");
  ASSERT_EQ(Run({"sync", P("src"), "enc:", "--checksum"}).status.code, 0);
  Write("src/a.txt", "jello");
  auto out = Run({"sync", P("src"), "enc:", "--checksum", "-v"});
  EXPECT_EQ(out.status.code, 0) << out.stderr_data;
  EXPECT_TRUE(Has(out, "--checksum is in use but the source and destination have no hashes in common"))
      << out.stderr_data;
  EXPECT_EQ(Run({"cat", "enc:a.txt"}).stdout_data, "jello");
  // Unchanged now: nothing to transfer.
  EXPECT_EQ(Run({"sync", P("src"), "enc:", "--checksum", "--error-on-no-transfer"}).status.code, 9);
}

// Two source files under one destination name: the run fails naming both,
// and the failure holds the mirror's deletions.
TEST_F(BackupProgramTest, TwinNamesFailTheRunNamingBoth) {
  struct Case {
    std::string name, first, second;
    std::vector<std::string> flags;
    std::string firstQuoted, secondQuoted;  // as the error names them
  };
  const Case cases[] = {
      {"normal forms", "cafe\u0301.txt", "caf\u00e9.txt", {}, "\"cafe\\u0301.txt\"", "\"caf\\u00e9.txt\""},
      {"case", "Photo.jpg", "photo.jpg", {"--local-case-insensitive"}, "\"Photo.jpg\"", "\"photo.jpg\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A Windows folder holds one of two names that differ only in case.
    if (testing::kOnWindows && c.name == "case") continue;
    sfs::remove_all(dir_ / "src");
    sfs::remove_all(dir_ / "dst");
    Write("dst/stale.txt", "stale");
    Write("src/" + c.first, "first");
    Write("src/" + c.second, "second");
    std::vector<std::string> args{"sync", P("src"), P("dst"), "--retries", "1"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto out = Run(args);
    EXPECT_EQ(out.status.code, 1) << out.stderr_data;
    EXPECT_TRUE(Has(out, "Duplicate object found in source: ")) << out.stderr_data;
    EXPECT_TRUE(Has(out, "have the same name on the destination")) << out.stderr_data;
    EXPECT_TRUE(Has(out, c.firstQuoted) && Has(out, c.secondQuoted)) << out.stderr_data;
    EXPECT_TRUE(Has(out, "not deleting files as there were IO errors")) << out.stderr_data;
    EXPECT_EQ(Read("dst/stale.txt"), "stale");
  }
}

// A folder that has become a file, and a file that has become a folder:
// sync replaces the one with the other in one run, within the deletion
// limit, through the backup folder and not under --dry-run; copy counts one
// error for each and goes on.
TEST_F(BackupProgramTest, FolderReplacedByFileAndTheReverse) {
  auto before = [&] {
    sfs::remove_all(dir_ / "src");
    Write("src/x/k", "k");
    Write("src/x/sub/k2", "k2");
    Write("src/d", "file d");
    Write("src/stale.txt", "stale");
    Write("src/ok", "ok");
  };
  auto after = [&] {
    sfs::remove_all(dir_ / "src");
    Write("src/x", "file x");
    Write("src/d/f", "file d/f");
    Write("src/ok", "ok");
  };
  auto fresh = [&] {
    sfs::remove_all(dir_ / "dst");
    sfs::remove_all(dir_ / "bak");
    before();
    ASSERT_EQ(Run({"sync", P("src"), P("dst")}).status.code, 0);
    after();
  };
  const std::vector<std::string> old{"d", "ok", "stale.txt", "x/k", "x/sub/k2"};
  const std::vector<std::string> mirror{"d/f", "ok", "x"};

  fresh();
  auto out = Run({"sync", P("src"), P("dst"), "--dry-run"});
  EXPECT_EQ(out.status.code, 0) << out.stderr_data;
  EXPECT_EQ(Files("dst"), old);

  out = Run({"sync", P("src"), P("dst"), "--max-delete", "1", "--retries", "1"});
  EXPECT_EQ(out.status.code, 7) << out.stderr_data;
  EXPECT_TRUE(sfs::is_directory(dir_ / "dst/x"));

  fresh();
  out = Run({"sync", P("src"), P("dst")});
  EXPECT_EQ(out.status.code, 0) << out.stderr_data;
  EXPECT_EQ(Files("dst"), mirror);
  EXPECT_EQ(Read("dst/x"), "file x");
  EXPECT_EQ(Read("dst/d/f"), "file d/f");
  EXPECT_EQ(Run({"sync", P("src"), P("dst"), "--error-on-no-transfer"}).status.code, 9);

  fresh();
  out = Run({"sync", P("src"), P("dst"), "--backup-dir", P("bak")});
  EXPECT_EQ(out.status.code, 0) << out.stderr_data;
  EXPECT_EQ(Files("dst"), mirror);
  EXPECT_EQ(Files("bak"), (std::vector<std::string>{"d", "stale.txt", "x/k", "x/sub/k2"}));
  EXPECT_EQ(Read("bak/d"), "file d");

  // Into the encrypting remote, deleting during the run.
  before();
  ASSERT_EQ(Run({"sync", P("src"), "enc:"}).status.code, 0);
  after();
  out = Run({"sync", P("src"), "enc:", "--delete-during"});
  EXPECT_EQ(out.status.code, 0) << out.stderr_data;
  EXPECT_EQ(Run({"lsf", "-R", "enc:"}).stdout_data, "d/\nok\nx\nd/f\n");

  fresh();
  out = Run({"copy", P("src"), P("dst"), "--retries", "1"});
  EXPECT_EQ(out.status.code, 1) << out.stderr_data;
  EXPECT_TRUE(Has(out, "can't overwrite directory with file")) << out.stderr_data;
  EXPECT_TRUE(Has(out, "can't overwrite file with directory")) << out.stderr_data;
  EXPECT_TRUE(Has(out, "Failed to copy with 2 errors")) << out.stderr_data;
  EXPECT_EQ(Files("dst"), old);
}

}  // namespace
}  // namespace ferrow::cmd
