/*
 * Checks the path and flag rules with tables of inputs and expected results, which lets the
 * Windows rules be tested on any platform. The other tests work on real files in a TempDir of
 * their own. The preallocation tests skip themselves where a first reservation fails, and they
 * read size and reserved space back through the platform layer, not through File.
 */
#include "lib/file/file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "base/platform/fd.h"
#include "testing/system_message.h"
#include "testing/tempdir.h"

namespace ferrow::lib::file {
namespace {

namespace stdfs = std::filesystem;

using testing::TempDir;

TEST(FileTest, IsReserved) {
  // Only the last element counts, so "nul/file" passes; "dir/Lpt9/" fails because separators at
  // the end are dropped first and case is ignored.
  struct Case {
    std::string_view path, err;
  } cases[] = {
      {"", "path is empty"},
      {".", "path is '.'"},
      {"dir/.", "path is '.'"},
      {"///", "path consists entirely of separators"},
      {"\\\\", "path consists entirely of separators"},
      {"dir/name ", "base file name ends with a space"},
      {"name.", "base file name ends with a period"},
      {"C:\\dir\\con.txt", "base file name is reserved windows device name (CON, PRN, AUX, NUL, COM[1-9], LPT[1-9])"},
      {"COM1", "base file name is reserved windows device name (CON, PRN, AUX, NUL, COM[1-9], LPT[1-9])"},
      {"dir/Lpt9/", "base file name is reserved windows device name (CON, PRN, AUX, NUL, COM[1-9], LPT[1-9])"},
      {"console", ""},
      {"com0", ""},
      {"nul/file", ""},
      {"dir/ferrow.conf", ""},
  };
  for (const auto& c : cases) {
    Error err = IsReserved(c.path);
    EXPECT_EQ(err ? err.Message() : "", c.err) << c.path;
  }
}

TEST(FileTest, UNCPath) {
  // The first case makes sure that a path already in the long form is not prefixed a second time.
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"\\\\?\\C:\\x", "\\\\?\\C:\\x"},
      {"\\\\server\\share\\x", "\\\\?\\UNC\\server\\share\\x"},
      {"C:\\x", "\\\\?\\C:\\x"},
      {"c:\\", "\\\\?\\c:\\"},
      {"C:x", "C:x"},
      {"C:/x", "C:/x"},
      {"x\\y", "x\\y"},
      {"/x/y", "/x/y"},
  };
  for (const auto& c : cases) EXPECT_EQ(UNCPath(c.in), c.want) << c.in;
}

TEST(FileTest, WindowsCreateFileArgs) {
  using namespace win;
  // Two rows are easy to misread: O_CREAT with O_RDONLY asks for write access as well, and
  // O_APPEND swaps the general write right for the append right while O_RDWR keeps its read right.
  struct Case {
    int flags;
    uint32_t access, disposition;
  } cases[] = {
      {O_RDONLY, kGenericRead, kOpenExisting},
      {O_WRONLY, kGenericWrite, kOpenExisting},
      {O_RDWR, kGenericRead | kGenericWrite, kOpenExisting},
      {O_RDONLY | O_CREAT, kGenericRead | kGenericWrite, kOpenAlways},
      {O_WRONLY | O_CREAT | O_EXCL, kGenericWrite, kCreateNew},
      {O_WRONLY | O_CREAT | O_TRUNC, kGenericWrite, kCreateAlways},
      {O_WRONLY | O_TRUNC, kGenericWrite, kTruncateExisting},
      {O_WRONLY | O_APPEND | O_CREAT, kFileAppendData, kOpenAlways},
      {O_RDWR | O_APPEND, kGenericRead | kFileAppendData, kOpenExisting},
  };
  for (auto c : cases) {
    CreateFileArgs args = WindowsCreateFileArgs(c.flags);
    EXPECT_EQ(args.access, c.access) << c.flags;
    EXPECT_EQ(args.disposition, c.disposition) << c.flags;
    // Share mode and attributes are expected to be the same for each set of flags in the table.
    EXPECT_EQ(args.share, kShareAll);
    EXPECT_EQ(args.attributes, kAttributeNormal | kFlagBackupSemantics);
  }
}

TEST(FileTest, OpenFileSharesWithOthers) {
  TempDir dir;
  std::string name = dir / "shared";
  auto w = OpenFile(name, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_TRUE(w) << w.error().Message();
  // An Error tests true when it is set, so EXPECT_FALSE and ASSERT_FALSE on one mean that the call
  // succeeded.
  ASSERT_FALSE((*w)->WriteString("hello").err);
  // Others may open, rename and delete the file while it is open.
  auto r = Open(name);
  ASSERT_TRUE(r) << r.error().Message();
  std::string moved = dir / "moved";
  ASSERT_EQ(std::rename(name.c_str(), moved.c_str()), 0);
  // The reader was opened under the old name; it still reads the data because an open descriptor
  // follows the file and not its name.
  auto got = io::ReadAll(**r);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "hello");
  EXPECT_EQ(std::remove(moved.c_str()), 0);
  EXPECT_FALSE((*w)->Close());
  // The first Close left the descriptor at -1, so this one reports EBADF without reaching the
  // platform.
  EXPECT_TRUE((*w)->Close()) << "a second close fails";
}

TEST(FileTest, OpenFileErrors) {
  TempDir dir;
  auto empty = Open("");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(Is(empty.error(), ErrNotExist));
  auto missing = Open(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
  EXPECT_EQ(missing.error().Message(),
            "open " + (dir / "missing") + ": " + testing::ErrorText(ENOENT, testing::kWindowsFileNotFound));
  // The File returned here is a temporary and closes at the end of the statement. The file itself
  // stays on disk, so the same exclusive open must fail next.
  ASSERT_TRUE(OpenFile(dir / "x", O_WRONLY | O_CREAT | O_EXCL, 0600));
  auto again = OpenFile(dir / "x", O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrExist));
}

TEST(FileTest, PreAllocateRoundsToClusters) {
  EXPECT_EQ(RoundToClusters(1, 4096), 4096);
  EXPECT_EQ(RoundToClusters(4096, 4096), 4096);
  EXPECT_EQ(RoundToClusters(4097, 4096), 8192);

  TempDir dir;
  auto f = OpenFile(dir / "pre", O_RDWR | O_CREAT, 0600);
  ASSERT_TRUE(f);
  // Sizes of zero or less succeed before the file system is asked, so these two checks hold even
  // where the rest is skipped.
  EXPECT_FALSE(PreAllocate(0, **f));
  EXPECT_FALSE(PreAllocate(-5, **f));
  Error err = PreAllocate(1, **f);
  if (err) GTEST_SKIP() << "file system without preallocation: " << err.Message();
  auto st = platform::Fstat((*f)->Fd());
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(st->size, 0) << "preallocation keeps the size";
  // value_or(0) makes a failed query fail the check as well.
  EXPECT_GE(platform::AllocatedSize((*f)->Fd()).value_or(0), 1);
  EXPECT_FALSE(SetSparse(**f));
}

// With the cluster size known, a file that fits in one cluster is left to
// its write; a larger one gets its whole size, in clusters, reserved.
TEST(FileTest, PreAllocateInReservesBeyondOneCluster) {
  TempDir dir;
  auto probe = OpenFile(dir / "probe", O_RDWR | O_CREAT, 0600);
  ASSERT_TRUE(probe);
  auto cluster = ClusterSize(**probe);
  ASSERT_TRUE(cluster) << cluster.error().Message();
  ASSERT_GT(*cluster, 0);
  // The support check uses PreAllocate because PreAllocateIn returns success for a size this small
  // without trying anything.
  if (Error err = PreAllocate(1, **probe)) GTEST_SKIP() << "file system without preallocation: " << err.Message();
  const int64_t c = *cluster;
  struct Case {
    int64_t size;
    int64_t reservedAtLeast;  // bytes; 0: nothing reserved
  };
  // With c = 4096, c + 1 = 4097 needs two clusters, 8192 bytes, and 5 * c - 7 = 20473 rounds up to
  // 20480. The case of exactly c is the boundary that still reserves nothing.
  const Case cases[] = {{0, 0}, {1, 0}, {c, 0}, {c + 1, 2 * c}, {5 * c - 7, 5 * c}};
  int i = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.size);
    // Each case gets a new file, so space reserved for an earlier one cannot count for it.
    auto f = OpenFile(dir / ("f" + std::to_string(i++)), O_RDWR | O_CREAT, 0600);
    ASSERT_TRUE(f);
    ASSERT_FALSE(PreAllocateIn(k.size, c, **f));
    auto st = platform::Fstat((*f)->Fd());
    ASSERT_TRUE(st) << st.error();
    EXPECT_EQ(st->size, 0) << "preallocation keeps the size";
    auto reserved = platform::AllocatedSize((*f)->Fd());
    ASSERT_TRUE(reserved) << reserved.error();
    if (k.reservedAtLeast == 0) {
      EXPECT_EQ(*reserved, 0);
    } else {
      // A lower bound, since a file system may allocate more than it was asked for; the zero case
      // above is exact.
      EXPECT_GE(*reserved, k.reservedAtLeast);
    }
  }
}

TEST(FileTest, MkdirAllMakesParents) {
  TempDir dir;
  std::string deep = dir / "a/b/c";
  ASSERT_FALSE(MkdirAll(deep, 0700));
  EXPECT_TRUE(stdfs::is_directory(deep));
  // The separator at the end is trimmed before Stat, which then finds the folder made above.
  EXPECT_FALSE(MkdirAll(deep + "/", 0700)) << "an existing folder is fine";
  ASSERT_TRUE(OpenFile(dir / "file", O_WRONLY | O_CREAT, 0600));
  // The parent is a plain file, so the recursive call returns ENOTDIR and "sub" is never
  // attempted.
  EXPECT_TRUE(MkdirAll(dir / "file/sub", 0700));
}

// MkdirAll climbs to the folder below a root or volume and no further: a
// drive, the long-path form of a drive and a share are never made.
TEST(FileTest, ParentToMakeStopsAtTheVolume) {
  using platform::FileNameRules;
  // The rules are part of each case because the same text can differ: "x\y" has the parent "x"
  // under Windows rules and none under POSIX rules, where a backslash is an ordinary character.
  // "C:x" has no separator after its volume, so it gives nothing.
  struct Case {
    std::string_view path;
    FileNameRules rules;
    std::optional<std::string> want;
  } cases[] = {
      {"C:\\x", FileNameRules::kWindows, std::nullopt},
      {"C:\\x\\", FileNameRules::kWindows, std::nullopt},
      {"C:\\x\\y", FileNameRules::kWindows, "C:\\x"},
      {"\\\\?\\C:\\x", FileNameRules::kWindows, std::nullopt},
      {"\\\\?\\C:\\x\\y", FileNameRules::kWindows, "\\\\?\\C:\\x"},
      {"\\\\?\\C:\\x\\y\\z\\", FileNameRules::kWindows, "\\\\?\\C:\\x\\y"},
      {"\\\\?\\UNC\\server\\share\\x", FileNameRules::kWindows, std::nullopt},
      {"\\\\?\\UNC\\server\\share\\x\\y", FileNameRules::kWindows, "\\\\?\\UNC\\server\\share\\x"},
      {"\\\\server\\share\\x", FileNameRules::kWindows, std::nullopt},
      {"C:/x/y", FileNameRules::kWindows, "C:/x"},
      {"C:x", FileNameRules::kWindows, std::nullopt},
      {"x\\y", FileNameRules::kWindows, "x"},
      {"/x", FileNameRules::kPosix, std::nullopt},
      {"/x/y/", FileNameRules::kPosix, "/x"},
      {"x/y", FileNameRules::kPosix, "x"},
      {"x\\y", FileNameRules::kPosix, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParentToMake(c.path, c.rules), c.want) << c.path;
}

}  // namespace
}  // namespace ferrow::lib::file
