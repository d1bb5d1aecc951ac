// File names a POSIX disk holds but a Windows volume would not, through the
// built program: copied, synced (plain and into an encrypting remote) and
// read back exactly as rsync copies them; and the names an encrypted backup
// holds: read with a wrong key, and the partial files of killed runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context/context.h"
#include "base/environ/environ.h"
#include "base/platform/memory.h"
#include "base/process/process.h"
#include "base/strfmt/format.h"
#include "cmd/drive_program_testing.h"
#include "testing/on_windows.h"
#include "testing/tree_diff.h"
#include "testing/utf8_path.h"

namespace ferrow::cmd {
namespace {

namespace sfs = std::filesystem;

class LocalNamesProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = sfs::temp_directory_path() / ("ferrow-names-" + std::to_string(platform::ProcessID()));
    sfs::remove_all(dir_);
    sfs::create_directories(dir_ / "src");
  }
  void TearDown() override { sfs::remove_all(dir_); }

  std::string Path(const std::string& rel) const { return (dir_ / rel).string(); }
  void Write(const std::string& rel, const std::string& data) {
    sfs::create_directories((dir_ / rel).parent_path());
    std::ofstream(dir_ / rel, std::ios::binary) << data;
  }

  // Runs a program with the environment plus the variables given.
  static process::Output Exec(std::vector<std::string> argv, const std::vector<std::string>& env = {},
                              std::optional<std::string> in = std::nullopt) {
    process::Command c{.argv = std::move(argv), .env = environ::Environ(), .stdin_data = std::move(in)};
    c.env->insert(c.env->end(), env.begin(), env.end());
    auto out = process::Run(context::Background(), c);
    EXPECT_TRUE(out.has_value());
    return out ? *out : process::Output{};
  }
  process::Output Ferrow(std::vector<std::string> args) const {
    args.insert(args.begin(), environ::Get("FERROW_TEST_BINARY_DIR") + "/engine/ferrow");
    return Exec(std::move(args), env_);
  }
  // What differs between two folders: empty when they are the same.
  static std::string Diff(const std::string& a, const std::string& b) { return ferrow::testing::DiffTrees(a, b); }

  // The variables of an encrypting remote "enc:" over the folder given.
  static std::vector<std::string> CryptEnv(const std::string& remote, const std::string& password,
                                           const std::string& salt) {
    auto obscured = [](const std::string& secret) {
      auto out = Exec({environ::Get("FERROW_TEST_BINARY_DIR") + "/engine/ferrow", "obscure", "-"}, {}, secret + "\n");
      EXPECT_EQ(out.status.code, 0);
      return out.stdout_data.substr(0, out.stdout_data.find('\n'));
    };
    return {"FERROW_CONFIG_ENC_TYPE=crypt", "FERROW_CONFIG_ENC_REMOTE=" + remote,
            "FERROW_CONFIG_ENC_FILENAME_ENCRYPTION=standard", "FERROW_CONFIG_ENC_DIRECTORY_NAME_ENCRYPTION=true",
            "FERROW_CONFIG_ENC_PASSWORD=" + obscured(password), "FERROW_CONFIG_ENC_PASSWORD2=" + obscured(salt)};
  }

  // The variables of a Drive remote "gd:" on the fake drive, with the scope
  // when one is given.
  std::vector<std::string> DriveEnv(const AppFakeDrive& drive, std::string_view scope = "") const {
    auto env = AppFakeDrive::RemoteEnv("GD", scope);
    env.push_back("FERROW_CONFIG=" + Path("none.conf"));
    env.push_back("FERROW_TEST_DRIVE_ENDPOINT=" + drive.URL());
    return env;
  }
  // A sync of the folder src into remote, and a second one that finds
  // nothing to transfer.
  void SyncTwice(const std::string& remote) const {
    auto up = Ferrow({"sync", Path("src"), remote});
    EXPECT_EQ(up.status.code, 0) << up.stderr_data;
    auto upAgain = Ferrow({"sync", Path("src"), remote, "--error-on-no-transfer"});
    EXPECT_EQ(upAgain.status.code, 9) << "a second sync transfers nothing\n" << upAgain.stderr_data;
  }

  sfs::path dir_;
  std::vector<std::string> env_;
};

TEST_F(LocalNamesProgramTest, NamesRoundTripAsRsyncCopiesThem) {
  FERROW_SKIP_ON_WINDOWS("names a Windows volume cannot hold, with rsync's copy as the reference");
  const std::vector<std::string> names = {"a*b?.txt",       "12:30:00.jpg",   "x<y>|\"q.txt", "back\\slash.txt",
                                          "trailing. ",     "line\nbreak.txt", "tab\there.txt"};
  for (const std::string& name : names) {
    Write("src/" + name, "data of " + name);
    Write("src/dir: *?. /" + name, "inner " + name);
  }
  ASSERT_EQ(Exec({"rsync", "-a", Path("src") + "/", Path("ref") + "/"}).status.code, 0);

  auto lsf = Ferrow({"lsf", Path("src")});
  EXPECT_EQ(lsf.status.code, 0) << lsf.stderr_data;
  EXPECT_EQ(lsf.stdout_data,
            "12:30:00.jpg\na*b?.txt\nback\\slash.txt\ndir: *?. /\nline\xE2\x90\x8A" "break.txt\n"
            "tab\xE2\x90\x89" "here.txt\ntrailing. \nx<y>|\"q.txt\n");
  EXPECT_EQ(Ferrow({"cat", Path("src/a*b?.txt")}).stdout_data, "data of a*b?.txt");
  auto tail = Ferrow({"cat", "--offset", "1", "--count", "9223372036854775807", Path("src/a*b?.txt")});
  EXPECT_EQ(tail.status.code, 0) << tail.stderr_data;
  EXPECT_EQ(tail.stdout_data, "ata of a*b?.txt");

  auto copy = Ferrow({"copy", Path("src"), Path("copied")});
  EXPECT_EQ(copy.status.code, 0) << copy.stderr_data;
  EXPECT_EQ(Diff(Path("ref"), Path("copied")), "");

  auto sync = Ferrow({"sync", Path("src"), Path("synced")});
  EXPECT_EQ(sync.status.code, 0) << sync.stderr_data;
  EXPECT_EQ(Diff(Path("ref"), Path("synced")), "");
  auto again = Ferrow({"sync", Path("src"), Path("synced"), "--error-on-no-transfer"});
  EXPECT_EQ(again.status.code, 9) << "a second sync transfers nothing\n" << again.stderr_data;
  EXPECT_EQ(Diff(Path("ref"), Path("synced")), "");

  // Into an encrypting remote over a local folder, from the environment
  // only, as the app runs it; and back out of it.
  auto obscured = [&](const std::string& secret) {
    auto out = Exec({environ::Get("FERROW_TEST_BINARY_DIR") + "/engine/ferrow", "obscure", "-"}, {}, secret + "\n");
    EXPECT_EQ(out.status.code, 0);
    return out.stdout_data.substr(0, out.stdout_data.find('\n'));
  };
  env_ = {"FERROW_CONFIG_ACCT1_TYPE=local",
          "FERROW_CONFIG_ENC_TYPE=crypt",
          "FERROW_CONFIG_ENC_REMOTE=acct1:" + Path("cloud") + "/data",
          "FERROW_CONFIG_ENC_FILENAME_ENCRYPTION=standard",
          "FERROW_CONFIG_ENC_DIRECTORY_NAME_ENCRYPTION=true",
          "FERROW_CONFIG_ENC_PASSWORD=" + obscured("names password"),
          "FERROW_CONFIG_ENC_PASSWORD2=" + obscured("names salt")};
  auto up = Ferrow({"sync", Path("src"), "enc:"});
  EXPECT_EQ(up.status.code, 0) << up.stderr_data;
  auto upAgain = Ferrow({"sync", Path("src"), "enc:", "--error-on-no-transfer"});
  EXPECT_EQ(upAgain.status.code, 9) << "a second sync transfers nothing\n" << upAgain.stderr_data;
  EXPECT_EQ(Ferrow({"lsf", "enc:"}).stdout_data, lsf.stdout_data);
  auto down = Ferrow({"copy", "enc:", Path("restored")});
  EXPECT_EQ(down.status.code, 0) << down.stderr_data;
  EXPECT_EQ(Diff(Path("ref"), Path("restored")), "");
}

// Names whose bytes are not UTF-8 (Latin-1 from an old camera or a zip
// archive), in files and folders: every road there and back gives the tree
// rsync gives.
TEST_F(LocalNamesProgramTest, NamesThatAreNotUtf8KeepTheirBytes) {
  FERROW_SKIP_ON_WINDOWS("names that are not UTF-8, with rsync's copy as the reference");
  const std::string latin1 = "caf\xE9";
  const std::vector<std::string> files = {"bad\xFFname.jpg", "photo " + latin1 + ".jpg", latin1 + "/in\xFE.jpg",
                                          latin1 + "/ok.jpg", "plain/x\xC3.jpg"};
  for (const std::string& name : files) Write("src/" + name, "data of " + name);
  ASSERT_EQ(Exec({"rsync", "-a", Path("src") + "/", Path("ref") + "/"}).status.code, 0);

  auto copy = Ferrow({"copy", Path("src"), Path("copied")});
  EXPECT_EQ(copy.status.code, 0) << copy.stderr_data;
  EXPECT_EQ(Diff(Path("ref"), Path("copied")), "");
  // A mirror deletes what the source no longer holds, such names included.
  Write("synced/gone\xE9.jpg", "old");
  auto sync = Ferrow({"sync", Path("src"), Path("synced")});
  EXPECT_EQ(sync.status.code, 0) << sync.stderr_data;
  EXPECT_EQ(Diff(Path("ref"), Path("synced")), "");
  sfs::remove(Path("src/bad\xFFname.jpg"));
  sfs::remove(Path("ref/bad\xFFname.jpg"));
  auto mirror = Ferrow({"sync", Path("src"), Path("synced")});
  EXPECT_EQ(mirror.status.code, 0) << mirror.stderr_data;
  EXPECT_EQ(Diff(Path("ref"), Path("synced")), "");

  // Through an encrypting remote over a local folder, and back.
  env_ = CryptEnv(Path("cloud"), "names password", "names salt");
  SyncTwice("enc:");
  auto down = Ferrow({"copy", "enc:", Path("restored")});
  EXPECT_EQ(down.status.code, 0) << down.stderr_data;
  EXPECT_EQ(Diff(Path("ref"), Path("restored")), "");

  // Into Google Drive (the fake) and back.
  AppFakeDrive drive;
  env_ = DriveEnv(drive, "drive.file");
  auto toDrive = Ferrow({"sync", Path("src"), "gd:Backup"});
  EXPECT_EQ(toDrive.status.code, 0) << toDrive.stderr_data;
  auto fromDrive = Ferrow({"copy", "gd:Backup", Path("fromdrive")});
  EXPECT_EQ(fromDrive.status.code, 0) << fromDrive.stderr_data;
  EXPECT_EQ(Diff(Path("ref"), Path("fromdrive")), "");
}

// Names holding the quote of the name encodings (U+201B), as a user or
// another program writes them: alone ("‛x"), doubled as the engine writes
// a quote of the name itself ("‛‛x"), before digits, and beside the
// fullwidth full stop. Copied, stored in an encrypting remote as the app
// stores them, read back with cat, restored into a new folder, and through
// Google Drive (the fake) there and back, they stay the names they are.
TEST_F(LocalNamesProgramTest, NamesWithQuotesAreBackedUpAndRestoredAsTheyAre) {
  struct Name {
    std::string disk;
    std::optional<std::string> standard;  // as the engine names it, when not the name itself
  };
  std::vector<Name> names = {{"\u201bx.jpg"},      {"a\u201bb.jpg"},   {"end\u201b"},
                             {"\u201b\u201bx.jpg"}, {"\u201b70s.jpg"},   {"\u201bcafe.jpg"},
                             {"\uff0e\u201b\uff0e"}, {"x\u201b\uff0ey"}, {"\u201bdir/\u201bin.jpg"},
                             {"\u201bdir/\u201b\u201bin.jpg"}};
  if (testing::kOnWindows) {
    // A period at the end is no name there: ".．" stands for itself, and
    // takes a quote in the standard form. A quote before the upper-case
    // digits of a byte is that byte, which makes no UTF-8 to name it by.
    names.push_back({".\uff0e", ".\u201b\uff0e"});
    names.push_back({"\u201b80s.jpg", ""});
  } else {
    names.push_back({".\uff0e"});
  }
  for (const Name& name : names) {
    const sfs::path p = dir_ / "src" / testing::Utf8Path(name.disk);
    sfs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << "data of " << name.disk;
  }
  auto copy = Ferrow({"copy", Path("src"), Path("copied")});
  EXPECT_EQ(copy.status.code, 0) << copy.stderr_data;
  EXPECT_EQ(Diff(Path("src"), Path("copied")), "");

  env_ = CryptEnv(Path("cloud"), "quote password", "quote salt");
  SyncTwice("enc:");
  for (const Name& name : names) {
    const std::string standard = name.standard.value_or(name.disk);
    if (standard.empty()) continue;
    auto cat = Ferrow({"cat", "enc:" + standard});
    EXPECT_EQ(cat.status.code, 0) << standard << "\n" << cat.stderr_data;
    EXPECT_EQ(cat.stdout_data, "data of " + name.disk);
  }
  auto down = Ferrow({"sync", "enc:", Path("restored")});
  EXPECT_EQ(down.status.code, 0) << down.stderr_data;
  EXPECT_EQ(Diff(Path("src"), Path("restored")), "");

  AppFakeDrive drive;
  const std::string made = drive.AddFolder(drive.RootID(), "Made");
  for (const char* name : {"\u201by.jpg", "\u201b\u201by.jpg", "b\u201b"}) drive.AddFile(made, name, name);
  env_ = DriveEnv(drive);
  SyncTwice("gd:Backup");
  auto fromDrive = Ferrow({"copy", "gd:Backup", Path("fromdrive")});
  EXPECT_EQ(fromDrive.status.code, 0) << fromDrive.stderr_data;
  EXPECT_EQ(Diff(Path("src"), Path("fromdrive")), "");
  std::set<std::string> inDrive;
  for (const auto& held : drive.Tree()) {
    if (held.path.starts_with("Backup/")) inDrive.insert(held.path.substr(7));
  }
  // Drive holds every name a Windows disk holds, and the standard form
  // of the others.
  for (const Name& name : names) {
    const std::string inCloud = name.standard && !name.standard->empty() ? *name.standard : name.disk;
    EXPECT_TRUE(inDrive.contains(inCloud)) << inCloud;
  }
  // Names made in Drive arrive on the disk as they stand there.
  auto fromMade = Ferrow({"copy", "gd:Made", Path("made")});
  EXPECT_EQ(fromMade.status.code, 0) << fromMade.stderr_data;
  for (const char* name : {"\u201by.jpg", "\u201b\u201by.jpg", "b\u201b"}) {
    std::ifstream in(dir_ / "made" / testing::Utf8Path(name), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), name) << name;
  }
}

// Two files whose names one standard name stands for (a quote alone before
// a character the standard form escapes is written doubled there): the
// one it stands for is backed up, the other fails the run naming both, and
// the failure holds the mirror's deletions.
TEST_F(LocalNamesProgramTest, TwoNamesOfOneStandardNameFailTheRunNamingBoth) {
  for (const char* name : {"\u201b\u2421.jpg", "\u201b\u201b\u2421.jpg", "ok.jpg"}) {
    std::ofstream(dir_ / "src" / testing::Utf8Path(name), std::ios::binary) << name;
  }
  Write("dst/stale.jpg", "stale");
  for (const std::string command : {"copy", "sync"}) {
    SCOPED_TRACE(command);
    auto out = Ferrow({command, Path("src"), Path("dst"), "--retries", "1"});
    EXPECT_EQ(out.status.code, 1) << out.stderr_data;
    EXPECT_NE(out.stderr_data.find("Duplicate object found: \"\\u201b\\u201b\\u2421.jpg\" and \"\\u201b\\u2421.jpg\" "
                                   "have the same name \"\\u201b\\u201b\\u201b\\u2421.jpg\" - \"\\u201b\\u2421.jpg\" "
                                   "is not listed"),
              std::string::npos)
        << out.stderr_data;
    std::ifstream in(dir_ / "dst" / testing::Utf8Path("\u201b\u201b\u2421.jpg"), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "\u201b\u201b\u2421.jpg");
    EXPECT_FALSE(sfs::exists(dir_ / "dst" / testing::Utf8Path("\u201b\u2421.jpg")));
    EXPECT_TRUE(sfs::exists(dir_ / "dst" / "ok.jpg"));
  }
  EXPECT_NE(Ferrow({"sync", Path("src"), Path("dst")}).stderr_data.find("not deleting files as there were IO errors"),
            std::string::npos);
  EXPECT_TRUE(sfs::exists(dir_ / "dst" / "stale.jpg"));
}

// The stored files below a folder, by path, with their contents.
std::map<std::string, std::string> Tree(const sfs::path& root) {
  std::map<std::string, std::string> tree;
  for (const auto& e : sfs::recursive_directory_iterator(root)) {
    if (e.is_directory()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    tree[sfs::relative(e.path(), root).string()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return tree;
}

// A backup read with the wrong key shows no name: that is no folder of
// strays but a wrong password or salt, and nothing is written beside it.
TEST_F(LocalNamesProgramTest, WrongKeyOverABackupWritesNothing) {
  for (const std::string name : {"a.jpg", "b.jpg", "c.jpg", "sub/d.jpg", "sub/e.jpg"}) Write("src/" + name, name);
  env_ = CryptEnv(Path("cloud"), "right password", "right salt");
  auto first = Ferrow({"sync", Path("src"), "enc:"});
  ASSERT_EQ(first.status.code, 0) << first.stderr_data;
  // A stray name beside the backup is skipped, as before.
  Write("cloud/desktop.ini", "stray");
  Write("src/f.jpg", "f.jpg");
  auto withStray = Ferrow({"sync", Path("src"), "enc:"});
  EXPECT_EQ(withStray.status.code, 0) << withStray.stderr_data;
  EXPECT_NE(withStray.stderr_data.find("Skipping undecryptable file name"), std::string::npos);
  const auto stored = Tree(Path("cloud"));
  ASSERT_EQ(stored.size(), 7u);  // six files and the stray

  // The configuration file cut just before its salt's line.
  std::string cut = "[enc]\n";
  for (const std::string& e : CryptEnv(Path("cloud"), "right password", "right salt")) {
    if (e.starts_with("FERROW_CONFIG_ENC_PASSWORD2=")) break;
    const std::string line = e.substr(std::string("FERROW_CONFIG_ENC_").size());
    std::string key = line.substr(0, line.find('='));
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    cut += key + " = " + line.substr(line.find('=') + 1) + "\n";
  }
  Write("cut.conf", cut);
  struct Case {
    std::string name;
    std::vector<std::string> env;
  } cases[] = {
      {"wrong password", CryptEnv(Path("cloud"), "wrong password", "right salt")},
      {"wrong salt", CryptEnv(Path("cloud"), "right password", "wrong salt")},
      {"file cut before the salt", {"FERROW_CONFIG=" + Path("cut.conf")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env_ = c.env;
    Write("src/g.jpg", "g.jpg");
    auto sync = Ferrow({"sync", Path("src"), "enc:"});
    EXPECT_NE(sync.status.code, 0) << sync.stderr_data;
    // The folder as the remote names its root: with slashes.
    EXPECT_NE(sync.stderr_data.find((dir_ / "cloud").generic_string() + ": no name decrypts: wrong password or salt?"),
              std::string::npos)
        << sync.stderr_data;
    EXPECT_EQ(Tree(Path("cloud")), stored);
    auto lsf = Ferrow({"lsf", "enc:"});
    EXPECT_NE(lsf.status.code, 0) << lsf.stdout_data;
  }
}

// How often needle stands in text.
std::size_t Occurrences(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) n++;
  return n;
}

// A wrong key still lets about one stored name in 290 through the padding
// check, so a big backup always holds a few names that "decrypt" (to random
// bytes): they must not pass for the backup itself. The right key, with
// stray names beside the backup, still reads it.
TEST_F(LocalNamesProgramTest, WrongKeyOverABigBackupWritesNothing) {
  constexpr int kFiles = 3000;
  for (int i = 0; i < kFiles; i++) Write(strfmt::Sprintf("src/IMG_%04d.jpg", i), "");
  const auto right = CryptEnv(Path("cloud"), "right password", "right salt");
  env_ = right;
  auto first = Ferrow({"sync", Path("src"), "enc:"});
  ASSERT_EQ(first.status.code, 0) << first.stderr_data;
  const auto stored = Tree(Path("cloud"));
  ASSERT_EQ(stored.size(), std::size_t{kFiles});

  env_ = CryptEnv(Path("cloud"), "wrong password", "right salt");
  Write("src/new.jpg", "new");
  auto wrong = Ferrow({"sync", Path("src"), "enc:", "--retries", "1"});
  EXPECT_NE(wrong.status.code, 0) << wrong.stderr_data.substr(0, 2000);
  EXPECT_NE(wrong.stderr_data.find((dir_ / "cloud").generic_string() + ": no name decrypts: wrong password or salt?"),
            std::string::npos);
  EXPECT_EQ(Tree(Path("cloud")), stored);
  const std::size_t skipped = Occurrences(wrong.stderr_data, "Skipping undecryptable file name");
  EXPECT_LT(skipped, stored.size()) << "some names pass with the wrong key, so no name decrypting is no test of it";
  EXPECT_GT(skipped, stored.size() * 15 / 16);

  env_ = right;
  Write("cloud/desktop.ini", "stray");
  Write("cloud/Thumbs.db", "stray");
  auto read = Ferrow({"sync", Path("src"), "enc:"});
  EXPECT_EQ(read.status.code, 0) << read.stderr_data.substr(0, 2000);
  EXPECT_EQ(Tree(Path("cloud")).size(), stored.size() + 3) << "the new file and the strays";
}

// Names whose bytes are not UTF-8 decrypt to no text even with the right
// key: beside stray names (fewer than fifteen to one of them) they are
// still read as a backup, not as a wrong key.
TEST_F(LocalNamesProgramTest, RightKeyReadsNamesThatAreNotUtf8BesideStrays) {
  FERROW_SKIP_ON_WINDOWS("names that are not UTF-8");
  Write("src/old/caf\xE9 1.jpg", "1");
  Write("src/old/caf\xE9 2.jpg", "2");
  env_ = CryptEnv(Path("cloud"), "right password", "right salt");
  auto first = Ferrow({"sync", Path("src"), "enc:"});
  ASSERT_EQ(first.status.code, 0) << first.stderr_data;
  sfs::path folder;
  for (const auto& e : sfs::directory_iterator(Path("cloud"))) folder = e.path();
  ASSERT_TRUE(sfs::is_directory(folder));
  for (int strays : {3, 29}) {
    SCOPED_TRACE(strays);
    for (int i = 0; i < strays; i++) std::ofstream(folder / ("stray" + std::to_string(i) + ".txt")) << "stray";
    sfs::remove_all(Path("restored"));
    auto down = Ferrow({"copy", "enc:", Path("restored")});
    EXPECT_EQ(down.status.code, 0) << down.stderr_data.substr(0, 2000);
    EXPECT_EQ(Diff(Path("src"), Path("restored")), "");
  }
}

// A run killed while it writes a video leaves the video's partial file,
// under a name that follows the source's size and time and that the app's
// filters leave out. Once the video is stored the partial file goes; a
// mirror removes one whose file has left the source. A dry run touches
// neither.
TEST_F(LocalNamesProgramTest, PartialFilesOfKilledRunsGo) {
  const std::vector<std::string> filters = {"--filter", "+ *.{jpg,mp4}", "--filter", "- *"};
  auto args = [&](std::vector<std::string> head) {
    head.insert(head.end(), filters.begin(), filters.end());
    return head;
  };
  auto video = [&](const std::string& name, std::size_t n, char fill) { Write("src/" + name, std::string(n, fill)); };
  Write("src/photo.jpg", "photo");
  video("video.mp4", 6 << 20, 'v');
  env_ = CryptEnv(Path("cloud"), "partial password", "partial salt");
  std::vector<std::string> base = environ::Environ();
  base.insert(base.end(), env_.begin(), env_.end());
  // Starts a slow run and kills it once a large file stands in the cloud.
  auto killedRun = [&](const std::string& command) {
    std::map<std::string, std::string> before;
    if (sfs::exists(Path("cloud"))) {
      for (auto& [rel, data] : Tree(Path("cloud"))) before.emplace((sfs::path(Path("cloud")) / rel).string(), "");
    }
    std::vector<std::string> argv = args({environ::Get("FERROW_TEST_BINARY_DIR") + "/engine/ferrow", command,
                                          Path("src"), "enc:", "--bwlimit", "2M"});
    // The run is killed by ending its context.
    auto [runCtx, kill] = context::WithCancel(context::Background());
    auto child = process::Start(runCtx, process::Command{.argv = argv,
                                                                        .env = base,
                                                                        .stdout_sink = process::Sink::kDiscard,
                                                                        .stderr_sink = process::Sink::kDiscard});
    ASSERT_TRUE(child.has_value());
    bool started = false;
    for (int i = 0; i < 400 && !started; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      std::error_code ec;
      for (auto it = sfs::recursive_directory_iterator(Path("cloud"), ec); !ec && it != sfs::end(it); it.increment(ec)) {
        // A file renamed away since the walk met it (the photo's partial
        // file) has no size, which file_size gives as the largest number.
        std::error_code sizeEc;
        const std::uintmax_t size = it->file_size(sizeEc);
        if (!sizeEc && it->is_regular_file(sizeEc) && !before.contains(it->path().string()) && size > (1 << 20)) {
          started = true;
        }
      }
    }
    kill();
    (void)(*child)->Wait();
    ASSERT_TRUE(started);
  };
  auto listed = [&]() {
    auto out = Ferrow({"lsf", "-R", "--files-only", "enc:"});
    EXPECT_EQ(out.status.code, 0) << out.stderr_data;
    return out.stdout_data;
  };

  killedRun("copy");
  EXPECT_NE(listed().find(".partial"), std::string::npos) << "the killed run left its partial file";
  video("video.mp4", (6 << 20) + 1, 'w');  // the source changes before the next run
  auto dry = Ferrow(args({"copy", Path("src"), "enc:", "--dry-run"}));
  EXPECT_EQ(dry.status.code, 0) << dry.stderr_data;
  EXPECT_NE(listed().find(".partial"), std::string::npos) << "a dry run removes nothing";
  for (int run = 0; run < 2; ++run) {
    auto copy = Ferrow(args({"copy", Path("src"), "enc:"}));
    EXPECT_EQ(copy.status.code, 0) << copy.stderr_data;
    EXPECT_EQ(listed(), "photo.jpg\nvideo.mp4\n");
  }
  EXPECT_EQ(Tree(Path("cloud")).size(), 2u);

  // A video that leaves the source before a run could store it.
  video("clip.mp4", 6 << 20, 'c');
  killedRun("sync");
  sfs::remove(Path("src/clip.mp4"));
  auto copy = Ferrow(args({"copy", Path("src"), "enc:"}));
  EXPECT_EQ(copy.status.code, 0) << copy.stderr_data;
  EXPECT_NE(listed().find("clip.mp4."), std::string::npos) << "a copy deletes nothing";
  auto mirror = Ferrow(args({"sync", Path("src"), "enc:"}));
  EXPECT_EQ(mirror.status.code, 0) << mirror.stderr_data;
  EXPECT_EQ(listed(), "photo.jpg\nvideo.mp4\n");
  EXPECT_EQ(Tree(Path("cloud")).size(), 2u);
}

}  // namespace
}  // namespace ferrow::cmd
