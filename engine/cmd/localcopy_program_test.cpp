// Copies between folders of the local disk as a user meets them, through
// the built program: large files moved inside the kernel and small ones
// read and written arrive whole with their times, counted once; a source
// rewritten during the copy and a destination that refuses the files fail
// the copy and leave nothing behind.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/context/context.h"
#include "base/platform/files.h"
#include "base/process/process.h"
#include "cmd/sync/tree_program_testing.h"
#include "testing/on_windows.h"
#include "testing/tree_diff.h"

namespace ferrow::cmd::localcopy {
namespace {

namespace stdfs = std::filesystem;

class LocalCopyProgramTest : public treeprogram::TreeProgramTest {
 protected:
  using TreeProgramTest::Write;
  // Write makes a file of n random bytes with a modification time of its
  // own in the past.
  void Write(const std::string& name, std::size_t n, int age) {
    std::mt19937_64 rng(n + static_cast<std::size_t>(age));
    std::string data(n, '\0');
    for (char& c : data) c = static_cast<char>(rng());
    Write(name, data);
    stdfs::last_write_time(dir_ / name, stdfs::file_time_type::clock::now() - std::chrono::hours(age) -
                                            std::chrono::nanoseconds(123456789));
  }

  static std::string Diff(const std::string& a, const std::string& b) { return ferrow::testing::DiffTrees(a, b); }
  // The files below a folder, with their paths relative to it.
  static std::vector<std::string> Files(const stdfs::path& root) {
    std::vector<std::string> out;
    if (!stdfs::exists(root)) return out;
    for (const auto& e : stdfs::recursive_directory_iterator(root)) {
      if (e.is_regular_file()) out.push_back(stdfs::relative(e.path(), root).string());
    }
    return out;
  }
};

// Files on both sides of the size moved inside the kernel, copied plainly,
// without the verification and under a bandwidth limit: the same bytes,
// sizes and times arrive, and the JSON stats count every byte once.
TEST_F(LocalCopyProgramTest, FilesArriveWholeWithTimesCountedOnce) {
  const std::vector<std::pair<std::string, std::size_t>> files = {
      {"big", (3u << 20) + 5}, {"a/exact", 1u << 20}, {"a/b/below", (1u << 20) - 1}, {"a/small", 100}, {"empty", 0}};
  int64_t total = 0;
  int age = 1;
  for (const auto& [name, size] : files) {
    Write("src/" + name, size, age++);
    total += static_cast<int64_t>(size);
  }
  const std::vector<std::vector<std::string>> variants = {{}, {"--ignore-checksum"}, {"--bwlimit", "64M"}};
  int n = 0;
  for (const auto& extra : variants) {
    const std::string dst = "dst" + std::to_string(n++);
    SCOPED_TRACE(extra.empty() ? "verified" : extra[0]);
    std::vector<std::string> args = {"copy", "-v", "--use-json-log", "--transfers", "4", Path("src"), Path(dst)};
    args.insert(args.begin() + 1, extra.begin(), extra.end());
    auto out = Run(args);
    ASSERT_EQ(out.status.code, 0) << out.stderr_data;
    EXPECT_EQ(Diff(Path("src"), Path(dst)), "");
    for (const auto& [name, size] : files) {
      SCOPED_TRACE(name);
      EXPECT_EQ(stdfs::file_size(dir_ / dst / name), size);
      EXPECT_EQ(stdfs::last_write_time(dir_ / dst / name), stdfs::last_write_time(dir_ / "src" / name));
    }
    EXPECT_NE(out.stderr_data.find("\"stats\":{\"bytes\":" + std::to_string(total) + ","), std::string::npos)
        << out.stderr_data;
    EXPECT_NE(out.stderr_data.find("\"errors\":0,"), std::string::npos);
  }
}

// Syncs whose queues hold far fewer pairs than a folder has files, with
// more listing threads than folders can be handed on at once: the march
// threads take turns at the full queues, and every file still arrives,
// changes and deletions included.
TEST_F(LocalCopyProgramTest, SyncThroughQueuesSmallerThanAFolderMissesNothing) {
  for (int d = 0; d < 24; ++d) {
    for (int f = 0; f < 15; ++f) Write("src/d" + std::to_string(d) + "/f" + std::to_string(f), 10 + f, 2);
  }
  const std::vector<std::string> flags = {"--max-backlog", "3", "--checkers", "8", "--transfers", "2"};
  auto sync = [&] {
    std::vector<std::string> args = {"sync", "--use-json-log", "-v", Path("src"), Path("dst")};
    args.insert(args.end(), flags.begin(), flags.end());
    return Run(args);
  };
  auto out = sync();
  ASSERT_EQ(out.status.code, 0) << out.stderr_data;
  EXPECT_EQ(Diff(Path("src"), Path("dst")), "");
  // Every folder changed: a file rewritten (another size), one gone, one new.
  for (int d = 0; d < 24; ++d) {
    const std::string dir = "src/d" + std::to_string(d) + "/";
    Write(dir + "f3", 99, 1);
    stdfs::remove(dir_ / (dir + "f7"));
    Write(dir + "new", 5, 1);
  }
  out = sync();
  ASSERT_EQ(out.status.code, 0) << out.stderr_data;
  EXPECT_EQ(Diff(Path("src"), Path("dst")), "");
  EXPECT_EQ(Files(dir_ / "dst").size(), 24u * 15u);
  out = sync();
  ASSERT_EQ(out.status.code, 0) << out.stderr_data;
  EXPECT_NE(out.stderr_data.find("There was nothing to transfer"), std::string::npos) << out.stderr_data;
}

// A source rewritten while it is copied (slowly, under a bandwidth limit)
// fails its copy, which leaves neither the file nor a partial one.
TEST_F(LocalCopyProgramTest, SourceRewrittenDuringTheCopyFails) {
  Write("src/f", 6u << 20, 5);
  process::Output out;
  std::thread copy([&] { out = Run({"copy", "--bwlimit", "4M", "--low-level-retries", "1", "--retries", "1",
                                    Path("src"), Path("dst")}); });
  // Once the copy has begun (its partial file is there), the source is
  // rewritten in place: same size, new bytes and time.
  bool begun = false;
  for (int i = 0; i < 4000 && !begun; ++i) {
    begun = !Files(dir_ / "dst").empty();
    if (!begun) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (begun) {
    std::ofstream(dir_ / "src/f", std::ios::binary | std::ios::in | std::ios::out) << "rewritten";
  }
  copy.join();
  ASSERT_TRUE(begun);
  EXPECT_NE(out.status.code, 0);
  EXPECT_NE(out.stderr_data.find("can't copy - source file is being updated"), std::string::npos) << out.stderr_data;
  EXPECT_TRUE(Files(dir_ / "dst").empty());
}

// A destination folder the user may not write to fails the copy of every
// file, large or small, with the permission error, and nothing is left.
TEST_F(LocalCopyProgramTest, DestinationThatRefusesFails) {
  FERROW_SKIP_ON_WINDOWS("the user without privileges is made by setpriv");
  auto own = process::Run(context::Background(), process::Command{.argv = {"chown", "65534:65534", Path("home")}});
  ASSERT_TRUE(own && own->status.Success());
  Write("src/big", 2u << 20, 1);
  Write("src/small", 10, 2);
  stdfs::create_directories(dir_ / "dst");
  ASSERT_EQ(platform::Chmod(Path("dst"), 0555), 0);
  auto out = Run({"copy", "--low-level-retries", "1", "--retries", "1", Path("src"), Path("dst")}, true);
  EXPECT_NE(out.status.code, 0);
  for (const char* name : {"big", "small"}) {
    EXPECT_NE(out.stderr_data.find("ERROR : " + std::string(name) + ": Failed to copy: "), std::string::npos)
        << out.stderr_data;
  }
  EXPECT_NE(out.stderr_data.find("permission denied"), std::string::npos) << out.stderr_data;
  EXPECT_TRUE(Files(dir_ / "dst").empty());
}

}  // namespace
}  // namespace ferrow::cmd::localcopy
