// The tree commands as a user meets them: the built program on temporary
// folders, for what folder times, names, permissions and signals do to a
// backup.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context/context.h"
#include "base/environ/environ.h"
#include "base/io/io.h"
#include "base/process/process.h"

namespace ferrow::cmd::treeprogram {
namespace {

namespace stdfs = std::filesystem;

constexpr uid_t kNobody = 65534;

class TreeProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = stdfs::temp_directory_path() / ("ferrow-tree-" + std::to_string(::getpid()) + "-" + test->name());
    stdfs::remove_all(dir_);
    stdfs::create_directories(dir_ / "home");
    // A user without privileges may walk in, and has a home of its own.
    stdfs::permissions(dir_, stdfs::perms::owner_all | stdfs::perms::group_read | stdfs::perms::group_exec |
                                 stdfs::perms::others_read | stdfs::perms::others_exec);
    Own("home");
  }
  void TearDown() override { stdfs::remove_all(dir_); }

  std::string Path(const std::string& name = "") const { return (dir_ / name).string(); }
  void Write(const std::string& name, const std::string& data) {
    stdfs::create_directories((dir_ / name).parent_path());
    std::ofstream(dir_ / name, std::ios::binary) << data;
  }
  // Own gives name to the user without privileges.
  void Own(const std::string& name) { ASSERT_EQ(::chown(Path(name).c_str(), kNobody, kNobody), 0) << name; }
  uint32_t Mode(const std::string& name) const {
    struct stat st {};
    EXPECT_EQ(::stat(Path(name).c_str(), &st), 0) << name;
    return st.st_mode & 07777;
  }

  // Command runs the built program, or with asUser the same through a child
  // that drops root's privileges first (the tests run as root, who may
  // write anywhere).
  process::Command Command(std::vector<std::string> args, bool asUser = false) const {
    args.insert(args.begin(), environ::Get("FERROW_TEST_BINARY_DIR") + "/engine/ferrow");
    process::Command c;
    if (asUser) {
      args.insert(args.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
      std::vector<std::string> env;
      for (auto& kv : environ::Environ()) {
        if (!kv.starts_with("HOME=")) env.push_back(std::move(kv));
      }
      env.push_back("HOME=" + Path("home"));
      c.env = std::move(env);
    }
    c.argv = std::move(args);
    return c;
  }
  process::Output Run(std::vector<std::string> args, bool asUser = false) const {
    Result<process::Output> out = process::Run(context::Background(), Command(std::move(args), asUser));
    EXPECT_TRUE(out.has_value());
    return out ? *out : process::Output{};
  }

  stdfs::path dir_;
};

// What is below a folder the user may not change stays as it is, its
// permissions included, when the sync cannot remove it.
TEST_F(TreeProgramTest, FolderThatCannotBeRemovedKeepsItsMode) {
  Write("src/keep.txt", "k");
  Write("dst/keep.txt", "k");
  stdfs::create_directories(dir_ / "dst/locked/empty");
  for (const char* name : {"dst", "dst/keep.txt", "dst/locked", "dst/locked/empty"}) Own(name);
  ASSERT_EQ(::chmod(Path("dst/locked/empty").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(Path("dst/locked").c_str(), 0555), 0);

  // A folder that stays is no failure of the sync: it says so at DEBUG.
  auto out = Run({"sync", Path("src"), Path("dst"), "-vv"}, true);
  EXPECT_EQ(out.status.code, 0) << out.stderr_data;
  EXPECT_NE(out.stderr_data.find("Failed to Rmdir: remove " + Path("dst/locked/empty") + ": permission denied"),
            std::string::npos)
      << out.stderr_data;
  EXPECT_TRUE(stdfs::is_directory(dir_ / "dst/locked/empty"));
  EXPECT_EQ(Mode("dst/locked/empty"), 0755u);
  EXPECT_EQ(Mode("dst/locked"), 0555u);
  ASSERT_EQ(::chmod(Path("dst/locked").c_str(), 0755), 0);
}

// Above the listing cut-off the folders are sorted on disk, and still take
// their source's times to the destination.
TEST_F(TreeProgramTest, FoldersKeepTheirTimesAboveTheListingCutoff) {
  const std::vector<std::string> folders = {"a", "b", "c", "d", "a/sub", "a/sub/deep"};
  for (const auto& f : folders) {
    for (const char* file : {"1.jpg", "2.jpg", "3.jpg", "4.jpg"}) Write("src/" + f + "/" + file, f + file);
  }
  // Deepest first: dating a folder never changes the time of the one above.
  const auto base = stdfs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
  for (std::size_t i = folders.size(); i-- > 0;) {
    stdfs::last_write_time(dir_ / "src" / folders[i], base + std::chrono::hours(24 * i) + std::chrono::nanoseconds(i));
  }
  auto out = Run({"sync", Path("src"), Path("dst"), "--list-cutoff", "3", "-v"});
  ASSERT_EQ(out.status.code, 0) << out.stderr_data;
  EXPECT_NE(out.stderr_data.find("Switching to on disk sorting"), std::string::npos) << out.stderr_data;
  for (const auto& f : folders) {
    EXPECT_EQ(stdfs::last_write_time(dir_ / "dst" / f), stdfs::last_write_time(dir_ / "src" / f)) << f;
  }
  // A second run finds them equal and changes nothing.
  auto again = Run({"sync", Path("src"), Path("dst"), "--list-cutoff", "3", "--error-on-no-transfer"});
  EXPECT_EQ(again.status.code, 9) << again.stderr_data;
  for (const auto& f : folders) {
    EXPECT_EQ(stdfs::last_write_time(dir_ / "dst" / f), stdfs::last_write_time(dir_ / "src" / f)) << f;
  }
}

TEST_F(TreeProgramTest, FixCaseRenamesFiles) {
  Write("src/Photo.JPG", "photo");
  Write("src/album/Beach.jpg", "beach");
  Write("dst/photo.jpg", "photo");
  Write("dst/album/beach.jpg", "beach");
  for (const char* name : {"Photo.JPG", "album/Beach.jpg"}) {
    stdfs::last_write_time(dir_ / "src" / name, stdfs::last_write_time(dir_ / "dst" / "photo.jpg"));
  }
  stdfs::last_write_time(dir_ / "dst/album/beach.jpg", stdfs::last_write_time(dir_ / "dst" / "photo.jpg"));
  auto out = Run({"sync", Path("src"), Path("dst"), "--fix-case", "--ignore-case-sync", "-v"});
  ASSERT_EQ(out.status.code, 0) << out.stderr_data;
  EXPECT_NE(out.stderr_data.find("photo.jpg: Fixed case by renaming to: Photo.JPG"), std::string::npos)
      << out.stderr_data;
  std::vector<std::string> names;
  for (const auto& e : stdfs::recursive_directory_iterator(dir_ / "dst")) {
    names.push_back(stdfs::relative(e.path(), dir_ / "dst").string());
  }
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"Photo.JPG", "album", "album/Beach.jpg"}));
  std::ifstream in(dir_ / "dst/Photo.JPG");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "photo");
  // Renamed, not copied again.
  EXPECT_EQ(out.stderr_data.find("Copied (new)"), std::string::npos) << out.stderr_data;
}

// A folder renamed to the source's spelling is matched under its new name:
// what lies below is renamed too, not copied beside a stale old entry.
TEST_F(TreeProgramTest, FixCaseRenamesFolders) {
  Write("src/Album/Beach.jpg", "beach");
  Write("src/Album/Deep/Sea.jpg", "sea");
  Write("dst/album/beach.jpg", "beach");
  Write("dst/album/deep/sea.jpg", "sea");
  Write("dst/album/gone.jpg", "gone");
  const auto when = stdfs::last_write_time(dir_ / "dst/album/beach.jpg") - std::chrono::hours(24);
  for (const char* name : {"src/Album/Beach.jpg", "src/Album/Deep/Sea.jpg", "dst/album/beach.jpg",
                           "dst/album/deep/sea.jpg"}) {
    stdfs::last_write_time(dir_ / name, when);
  }
  stdfs::last_write_time(dir_ / "src/Album/Deep", when - std::chrono::hours(1));
  stdfs::last_write_time(dir_ / "src/Album", when - std::chrono::hours(2));
  auto out = Run({"sync", Path("src"), Path("dst"), "--fix-case", "--ignore-case-sync", "-v"});
  ASSERT_EQ(out.status.code, 0) << out.stderr_data;
  EXPECT_NE(out.stderr_data.find("album: Fixed case by renaming to: Album"), std::string::npos) << out.stderr_data;
  EXPECT_NE(out.stderr_data.find("Album/deep: Fixed case by renaming to: Album/Deep"), std::string::npos)
      << out.stderr_data;
  EXPECT_NE(out.stderr_data.find("Album/beach.jpg: Fixed case by renaming to: Album/Beach.jpg"), std::string::npos)
      << out.stderr_data;
  EXPECT_EQ(out.stderr_data.find("Copied"), std::string::npos) << out.stderr_data;
  EXPECT_EQ(out.stderr_data.find("ERROR"), std::string::npos) << out.stderr_data;
  std::vector<std::string> names;
  for (const auto& e : stdfs::recursive_directory_iterator(dir_ / "dst")) {
    names.push_back(stdfs::relative(e.path(), dir_ / "dst").string());
  }
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"Album", "Album/Beach.jpg", "Album/Deep", "Album/Deep/Sea.jpg"}));
  // The renamed folders take the source's times under their new names.
  for (const char* name : {"Album", "Album/Deep"}) {
    EXPECT_EQ(stdfs::last_write_time(dir_ / "dst" / name), stdfs::last_write_time(dir_ / "src" / name)) << name;
  }
  // Nothing is left to do.
  auto again = Run({"sync", Path("src"), Path("dst"), "--fix-case", "--ignore-case-sync", "-v",
                    "--error-on-no-transfer"});
  EXPECT_EQ(again.status.code, 9) << again.stderr_data;
  EXPECT_EQ(again.stderr_data.find("Fixed case"), std::string::npos) << again.stderr_data;
  EXPECT_EQ(again.stderr_data.find("Duplicate"), std::string::npos) << again.stderr_data;
}

// A request to terminate in the middle of a copy ends the program through
// its exit handlers, which take the partial file away.
TEST_F(TreeProgramTest, TerminateDuringACopyLeavesNoPartialFile) {
  Write("src/big.bin", std::string(8 << 20, 'x'));
  stdfs::create_directories(dir_ / "dst");
  process::Command c = Command({"copy", Path("src"), Path("dst"), "--bwlimit", "256k", "-v"});
  c.stdout_sink = process::Sink::kDiscard;
  auto child = process::Start(context::Background(), c);
  ASSERT_TRUE(child.has_value());
  auto partial = [&] {
    for (const auto& e : stdfs::directory_iterator(dir_ / "dst")) {
      if (e.path().string().ends_with(".partial")) return true;
    }
    return false;
  };
  // The copy takes half a minute at that rate: wait until it is under way.
  bool started = false;
  for (int i = 0; i < 3000 && !(started = partial()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(started);
  ASSERT_EQ(::kill((*child)->Pid(), SIGTERM), 0);
  auto log = io::ReadAll((*child)->Stderr());
  auto status = (*child)->Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 1);
  ASSERT_TRUE(log.has_value());
  EXPECT_NE(log->find("Signal received: terminated"), std::string::npos) << *log;
  EXPECT_FALSE(partial());
  EXPECT_FALSE(stdfs::exists(dir_ / "dst/big.bin"));
}

// A folder the user may not write into names the refusal itself, not a
// missing file.
TEST_F(TreeProgramTest, ReadOnlyDestinationFolderSaysPermissionDenied) {
  Write("src/a.txt", "a");
  stdfs::create_directories(dir_ / "dst");
  auto out = Run({"copy", Path("src"), Path("dst"), "--retries", "1"}, true);
  EXPECT_EQ(out.status.code, 1) << out.stderr_data;
  EXPECT_NE(out.stderr_data.find(".partial: permission denied"), std::string::npos) << out.stderr_data;
  EXPECT_EQ(out.stderr_data.find("no such file or directory"), std::string::npos) << out.stderr_data;
  EXPECT_TRUE(stdfs::is_empty(dir_ / "dst"));
}

}  // namespace
}  // namespace ferrow::cmd::treeprogram
