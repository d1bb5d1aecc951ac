// Not on Windows: a user without privileges (setpriv, chown, POSIX modes) and SIGTERM
// The tree commands as a user without privileges meets them, and as a
// request to terminate leaves them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "base/io/io.h"
#include "cmd/sync/tree_program_testing.h"

namespace ferrow::cmd::treeprogram {
namespace {

constexpr uid_t kNobody = 65534;

// Own gives path to the user without privileges.
void Own(const std::string& path) { ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0) << path; }

// What is below a folder the user may not change stays as it is, its
// permissions included, when the sync cannot remove it.
TEST_F(TreeProgramTest, FolderThatCannotBeRemovedKeepsItsMode) {
  Write("src/keep.txt", "k");
  Write("dst/keep.txt", "k");
  stdfs::create_directories(dir_ / "dst/locked/empty");
  for (const char* name : {"home", "dst", "dst/keep.txt", "dst/locked", "dst/locked/empty"}) Own(Path(name));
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
  Own(Path("home"));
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
