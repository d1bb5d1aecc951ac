/*
 * Checks, with tables of inputs and expected results, how a root becomes a long Windows path, how
 * paths join and split, how attributes and reparse tags turn into a file mode, and how times
 * become FILETIME values. The root cases hand FullPath to CleanRootPath as the resolver of
 * relative paths, so their results do not depend on the folder the tests run in. The checks are
 * EXPECT, not ASSERT, so one failing row does not hide the rows after it.
 */
#include "backend/local/windows.h"

#include <gtest/gtest.h>

#include "backend/local/local.h"
#include "base/platform/files.h"

namespace ferrow::backend::local::windows {
namespace {

// The current folder of these cases is C:\cwd.
std::optional<std::string> FullPath(std::string_view p) {
  // Drive and UNC forms come back unchanged, with any separators at their end, so trimming those
  // is left to CleanRootPath. Only a relative path gets the folder in front: rel\dir gives
  // C:\cwd\rel\dir.
  std::string s(p);
  if (s.size() >= 2 && s[1] == ':') return s;
  if (s.starts_with("\\\\")) return s;
  return "C:\\cwd\\" + s;
}

TEST(WindowsRoot, LongPathForms) {
  struct Case {
    std::string root;
    bool noUNC;
    std::string want;
  } cases[] = {
      {R"(C:\x)", false, R"(\\?\C:\x)"},
      {R"(C:\x)", true, R"(C:\x)"},
      {R"(\\server\share\folder)", false, R"(\\?\UNC\server\share\folder)"},
      {R"(\\?\C:\x)", false, R"(\\?\C:\x)"},
      {R"(rel\dir)", false, R"(\\?\C:\cwd\rel\dir)"},
      // A separator at the end names the folder itself, but the volume's root keeps its own.
      {R"(C:\x\)", false, R"(\\?\C:\x)"},
      {R"(C:\x\\)", true, R"(C:\x)"},
      {R"(C:\x/)", false, R"(\\?\C:\x)"},
      {R"(C:\)", false, R"(\\?\C:\)"},
      {R"(\\?\C:\x\)", false, R"(\\?\C:\x)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CleanRootPath(c.root, c.noUNC, kWindowsEncoding, FullPath), c.want) << c.root;
  }
}

TEST(WindowsRoot, LocalPathsJoinAndSplitWithBackslashes) {
  struct Case {
    std::string dir, rel, joined, parent;
  } cases[] = {
      {R"(\\?\C:\Photos)", "2024/summer/a.jpg", R"(\\?\C:\Photos\2024\summer\a.jpg)", R"(\\?\C:\Photos\2024\summer)"},
      {R"(\\?\C:\)", "a.jpg", R"(\\?\C:\a.jpg)", R"(\\?\C:\)"},
      {R"(C:\Photos)", "a.jpg", R"(C:\Photos\a.jpg)", R"(C:\Photos)"},
      {R"(\\?\UNC\host\share\x)", "y", R"(\\?\UNC\host\share\x\y)", R"(\\?\UNC\host\share\x)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir + " + " + c.rel);
    // The rel side uses "/" and must come out with backslashes. Joining to a volume root must not
    // double its separator, and Dir must give that root back with its backslash.
    EXPECT_EQ(Join(c.dir, c.rel), c.joined);
    EXPECT_EQ(Join(c.dir, ""), c.dir);
    EXPECT_EQ(Dir(c.joined), c.parent);
  }
}

// The expected text is split before "b" because a hex escape takes in every hex digit that
// follows, and "b" is one.
TEST(WindowsRoot, SegmentsAreEncodedButDotsNever) {
  // "*" and a trailing period are stored as look-alikes; "." and ".." stay.
  EXPECT_EQ(CleanRootPath(R"(C:\a*b\.\..\c.)", true, kWindowsEncoding, FullPath),
            "C:\\a\xEF\xBC\x8A" "b\\.\\..\\c\xEF\xBC\x8E");
  // Four characters of prefix and two for the drive make 6; the separator after them is not
  // counted.
  EXPECT_EQ(VolumeNameLen(R"(\\?\C:\x)"), 6u);
}

TEST(WindowsMode, AttributesAndReparseTags) {
  struct Case {
    uint32_t attrs, tag, type, want;
  } cases[] = {
      {0x20, 0, 1, 0666},
      {kAttributeReadOnly, 0, 1, 0444},
      {kAttributeDirectory, 0, 1, platform::FileModeDir | 0777},
      {0, 0, kFileTypeChar, platform::FileModeDevice | platform::FileModeCharDevice | 0666},
      {0, 0, kFileTypePipe, platform::FileModeNamedPipe | 0666},
      // A link to a folder is a link, not a folder.
      {kAttributeDirectory | kAttributeReparsePoint, kReparseTagSymlink, 1, platform::FileModeSymlink | 0666},
      {kAttributeDirectory | kAttributeReparsePoint, kReparseTagMountPoint, 1, platform::FileModeIrregular | 0666},
      {kAttributeReparsePoint, kReparseTagAfUnix, 1, platform::FileModeSocket | 0666},
      {kAttributeReparsePoint, kReparseTagDedup, 1, 0666},
      // A cloud placeholder folder: a folder, and irregular.
      {kAttributeDirectory | kAttributeReparsePoint, 0x9000001A, 1,
       platform::FileModeDir | platform::FileModeIrregular | 0777},
  };
  for (const auto& c : cases) EXPECT_EQ(Mode(c.attrs, c.tag, c.type), c.want) << std::hex << c.attrs << " " << c.tag;
  // A mount point's mode says irregular, not symlink, yet it must still count as a link.
  EXPECT_TRUE(IsLinkMode(Mode(kAttributeDirectory | kAttributeReparsePoint, kReparseTagMountPoint, 1)));
}

TEST(WindowsTimes, FiletimesAndSetTimesCall) {
  const time::Time t = time::Time::Unix(1700000000, 123456700);
  EXPECT_EQ(ToFiletime(time::Time::Unix(0)), 116444736000000000ULL);
  // FILETIME counts steps of 100 ns: 1700000000 s gives 17000000000000000 steps and 123456700 ns
  // gives 1234567 more. As the nanoseconds are a multiple of 100, the round trip below is exact.
  EXPECT_EQ(ToFiletime(t), 116444736000000000ULL + 17000000001234567ULL);
  EXPECT_TRUE(FromFiletime(ToFiletime(t)).Equal(t));

  // Zero times mean "leave as it is": just lastWrite is filled in here. Passing true as the last
  // argument adds the bit 0x00200000 to the flags.
  auto call = SetTimesArgs(time::Time(), t, time::Time(), false);
  EXPECT_EQ(call.access, 0x100u);
  EXPECT_EQ(call.share, 2u);
  EXPECT_EQ(call.disposition, 3u);
  EXPECT_EQ(call.flags, 0x02000000u);
  EXPECT_FALSE(call.creation);
  EXPECT_FALSE(call.lastAccess);
  EXPECT_EQ(call.lastWrite, ToFiletime(t));
  EXPECT_EQ(SetTimesArgs(t, t, t, true).flags, 0x02200000u);
  EXPECT_TRUE(IsSharingViolation(32));
  EXPECT_FALSE(IsSharingViolation(5));
}

}  // namespace
}  // namespace ferrow::backend::local::windows
