// The tree commands as a user meets them: the built program on temporary
// folders, for what folder times and names do to a backup.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cmd/sync/tree_program_testing.h"
#include "testing/file_times.h"

namespace ferrow::cmd::treeprogram {
namespace {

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
    testing::SetModTime(dir_ / "src" / folders[i], base + std::chrono::hours(24 * i) + std::chrono::nanoseconds(i));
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
    names.push_back(stdfs::relative(e.path(), dir_ / "dst").generic_string());
  }
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"Photo.JPG", "album", "album/Beach.jpg"}));
  std::ifstream in(dir_ / "dst/Photo.JPG", std::ios::binary);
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
  testing::SetModTime(dir_ / "src/Album/Deep", when - std::chrono::hours(1));
  testing::SetModTime(dir_ / "src/Album", when - std::chrono::hours(2));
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
    names.push_back(stdfs::relative(e.path(), dir_ / "dst").generic_string());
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

}  // namespace
}  // namespace ferrow::cmd::treeprogram
