/*
 * Runs RotatingWriter in a scratch folder under a fake clock, a 1 MiB limit and UTC names, so the
 * backup names can be written out in full. Cleanup works on the writer's own thread, so tests that
 * compare the folder's contents call WaitForCleanup first. The clock moves only when a test
 * advances it, which fixes both the stamps and the ages of backups.
 */
#include "fs/log/rotate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "base/platform/memory.h"
#include "testing/on_windows.h"

namespace ferrow::fs::log {
namespace {

namespace fsys = std::filesystem;

class RotateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests that run at the same time apart. What a
    // crashed run with the same id left behind is removed below.
    dir_ = fsys::temp_directory_path() / ("rotate-" + std::to_string(platform::ProcessID()) + "-" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fsys::remove_all(dir_);
    fsys::create_directories(dir_);
  }
  void TearDown() override { fsys::remove_all(dir_); }

  // A set of bare names, so the order in which the folder is listed does not matter.
  std::set<std::string> Files() const {
    std::set<std::string> out;
    for (const auto& e : fsys::directory_iterator(dir_)) out.insert(e.path().filename().string());
    return out;
  }
  static std::string Read(const fsys::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // gzread gives 0 at the end and a negative number on an error, and either ends the loop.
  static std::string Gunzip(const fsys::path& p) {
    gzFile f = gzopen(p.string().c_str(), "rb");
    std::string out;
    char buf[4096];
    int n;
    while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    gzclose(f);
    return out;
  }

  RotateSettings Settings() const {
    RotateSettings s;
    s.filename = (dir_ / "ferrow.log").string();
    s.max_size_mb = 1;
    // UTC keeps the expected names the same in any time zone.
    s.local_time = false;
    return s;
  }

  fsys::path dir_;
  // The last argument is nanoseconds: 42000000 is the .042 in the backup names.
  time::FakeClock clock_{time::Time::Date(2024, 3, 5, 14, 7, 9, 42000000)};
};

TEST(RoundSetting, HalvesGoUp) {
  // 1.0 / 1048576 is one byte in mebibytes, the smallest size above zero, and must not turn into
  // 0.
  const std::pair<double, int> cases[] = {{-1, 0}, {0, 0}, {1.0 / 1048576, 1}, {1, 1}, {1.5, 2}, {2.4, 2}, {0.5, 1}};
  for (auto [x, want] : cases) EXPECT_EQ(RoundSetting(x), want) << x;
}

TEST_F(RotateTest, MovesTheFileAsideWhenAWriteWouldNotFit) {
  RotatingWriter w(Settings(), clock_);
  // Each piece fits in 1 MiB, but both together are 1,228,800 bytes against 1,048,576. The first
  // write finds no file and makes no backup; the second moves the first aside.
  const std::string a(600 * 1024, 'a'), b(600 * 1024, 'b');
  ASSERT_FALSE(w.WriteString(a).err);
  ASSERT_FALSE(w.WriteString(b).err);
  w.WaitForCleanup();
  EXPECT_EQ(Files(), (std::set<std::string>{"ferrow.log", "ferrow-2024-03-05T14-07-09.042.log"}));
  EXPECT_EQ(Read(dir_ / "ferrow.log"), b);
  EXPECT_EQ(Read(dir_ / "ferrow-2024-03-05T14-07-09.042.log"), a);

  // One byte over the limit. It is refused for its own length, however full the current file is.
  auto too_big = w.WriteString(std::string(1024 * 1024 + 1, 'x'));
  EXPECT_EQ(too_big.err.Message(), "write length 1048577 exceeds maximum file size 1048576");
}

TEST_F(RotateTest, AppendsToAnExistingFile) {
  { std::ofstream(dir_ / "ferrow.log", std::ios::binary) << "old\n"; }
  RotatingWriter w(Settings(), clock_);
  ASSERT_FALSE(w.WriteString("new\n").err);
  EXPECT_EQ(Read(dir_ / "ferrow.log"), "old\nnew\n");
}

TEST_F(RotateTest, KeepsTheNewestBackupsCompressed) {
  RotateSettings s = Settings();
  s.max_backups = 2;
  s.compress = true;
  RotatingWriter w(s, clock_);
  std::vector<std::string> contents;
  for (int i = 0; i < 4; ++i) {
    contents.push_back("generation " + std::to_string(i) + "\n");
    ASSERT_FALSE(w.WriteString(contents.back()).err);
    // Advanced before the rotation, so generations 0 to 3 are stamped 14:08 to 14:11. The two
    // newest, 2 and 3, must survive.
    clock_.Advance(time::Minute);
    ASSERT_FALSE(w.Rotate());
  }
  w.WaitForCleanup();
  EXPECT_EQ(Files(), (std::set<std::string>{"ferrow.log", "ferrow-2024-03-05T14-10-09.042.log.gz",
                                            "ferrow-2024-03-05T14-11-09.042.log.gz"}));
  EXPECT_EQ(Gunzip(dir_ / "ferrow-2024-03-05T14-11-09.042.log.gz"), contents[3]);
  EXPECT_EQ(Gunzip(dir_ / "ferrow-2024-03-05T14-10-09.042.log.gz"), contents[2]);
  // A compressed backup is no more readable than the log it was (Windows
  // keeps no permission bits but its read-only attribute).
  const fsys::perms want = ferrow::testing::kOnWindows
                               ? fsys::perms::owner_read | fsys::perms::owner_write | fsys::perms::group_read |
                                     fsys::perms::group_write | fsys::perms::others_read | fsys::perms::others_write
                               : fsys::perms::owner_read | fsys::perms::owner_write | fsys::perms::group_read;
  // The log and a compressed backup are held to the same mode, 0640 away from Windows.
  for (const char* name : {"ferrow.log", "ferrow-2024-03-05T14-10-09.042.log.gz"}) {
    EXPECT_EQ(fsys::status(dir_ / name).permissions(), want) << name;
  }
}

TEST_F(RotateTest, DropsBackupsPastTheirAge) {
  RotateSettings s = Settings();
  s.max_age_days = 2;
  RotatingWriter w(s, clock_);
  ASSERT_FALSE(w.WriteString("first\n").err);
  ASSERT_FALSE(w.Rotate());
  // The first backup is stamped 5 March. Three days on, a limit of two days puts the cutoff at 6
  // March, so that backup goes and the one stamped 8 March stays.
  clock_.Advance(time::Hour * 24 * 3);
  ASSERT_FALSE(w.WriteString("second\n").err);
  ASSERT_FALSE(w.Rotate());
  w.WaitForCleanup();
  EXPECT_EQ(Files(), (std::set<std::string>{"ferrow.log", "ferrow-2024-03-08T14-07-09.042.log"}));
}

TEST_F(RotateTest, RotationsInOneMillisecondLoseNothing) {
  RotatingWriter w(Settings(), clock_);
  // The clock stands still, so the backups need the stamps .042, .043 and .044. With the current
  // log that makes four files.
  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(w.WriteString("x").err);
    ASSERT_FALSE(w.Rotate());
  }
  w.WaitForCleanup();
  EXPECT_EQ(Files().size(), 4u);
}

}  // namespace
}  // namespace ferrow::fs::log
