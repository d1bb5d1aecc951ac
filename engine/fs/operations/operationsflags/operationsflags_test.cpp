/*
 * Runs the report options from flag to finished file against an in-memory source and destination.
 * The fixture registers the flags on its own set; the tests then give them values by name, as a
 * command line would, call ConfigureLoggers, and look at the writers' output or the resulting
 * options. Report files go into a temporary folder made for each test. A report must be closed
 * through the returned function before its file is read back.
 */
#include "fs/operations/operationsflags/operationsflags.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/flagset/flagset.h"
#include "base/platform/fd.h"
#include "fs/dir.h"
#include "fs/operations/operations.h"
#include "fs/operations/operations_testing.h"
#include "testing/on_windows.h"
#include "testing/system_message.h"

namespace ferrow::fs::operations::operationsflags {
namespace {

class ReportFlagsTest : public OpsTest {
 protected:
  // The base SetUp comes first because it creates ctx and resets the store. The logger function is
  // made while opt has no writers yet; the first test expects its output in the writers that
  // ConfigureLoggers sets later.
  void SetUp() override {
    OpsTest::SetUp();
    AddLoggerFlags(set, opt, names);
    opt.LoggerFn = NewDefaultLoggerFn(opt);
    std::string tmpl = (std::filesystem::temp_directory_path() / "reportflags-XXXXXX").string();
    // CreateTempDir fills in the name in tmpl itself, which is why dir is taken from it
    // afterwards.
    ASSERT_EQ(platform::CreateTempDir(tmpl), 0);
    dir = tmpl;
  }
  void TearDown() override {
    std::filesystem::remove_all(dir);
    OpsTest::TearDown();
  }
  // Binary mode keeps line endings as they were written, so the comparison is exact.
  static std::string Slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  flagset::FlagSet set;
  LoggerOpt opt;
  AddLoggerFlagsOptions names;
  std::filesystem::path dir;
};

TEST_F(ReportFlagsTest, CombinedOnStandardOutputAndPerSigilFiles) {
  EXPECT_EQ(opt.Format, "p");
  EXPECT_EQ(opt.Separator, ";");
  EXPECT_TRUE(opt.DirSlash);
  EXPECT_TRUE(opt.FilesOnly);
  EXPECT_EQ(opt.HashType, hash::MD5);
  ASSERT_TRUE(set.Lookup("timeformat"));
  EXPECT_EQ(set.Lookup("error")->Usage, "Report all files with errors (hashing or reading) to this file");

  Store()->PutFile("src/photos/a.jpg", "a", time::Time::Unix(1000));
  Store()->PutFile("src/photos/new.jpg", "n", time::Time::Unix(1000));
  Store()->PutFile("dst/photos/a.jpg", "a", time::Time::Unix(1000));
  Store()->PutFile("dst/photos/old.jpg", "o", time::Time::Unix(1000));
  auto src = Mem("src");
  auto dst = Mem("dst");
  ASSERT_FALSE(set.Set("combined", "-"));
  ASSERT_FALSE(set.Set("match", (dir / "match.txt").string()));
  ASSERT_TRUE(names.AnySet());

  std::string out;
  // The "-" report is expected to arrive through the standard output printer, so it is collected
  // here and the old printer is put back after the run.
  PrinterFn old = SetStdoutPrinter([&out](std::string_view text) { out += text; });
  auto closeFn = ConfigureLoggers(ctx, dst, &set, opt, names);
  ASSERT_TRUE(closeFn) << closeFn.error().Message();
  const Context c = WithSyncLogger(ctx, opt);
  auto [logger, found] = GetLogger(c);
  ASSERT_TRUE(found);
  // One match has to appear in two places: with its sign in the combined report, and as a bare
  // name in the match file.
  logger(c, Match, Obj(src, "photos/a.jpg"), Obj(dst, "photos/a.jpg"), nullptr);
  logger(c, MissingOnDst, Obj(src, "photos/new.jpg"), nullptr, nullptr);
  logger(c, MissingOnSrc, nullptr, Obj(dst, "photos/old.jpg"), nullptr);
  // A matching pair of directories is logged too, yet neither expected text below has a line for
  // it; FilesOnly is on by default.
  logger(c, Match, NewDir("photos", time::Time::Unix(1000)), NewDir("photos", time::Time::Unix(1000)), nullptr);
  (*closeFn)();
  SetStdoutPrinter(old);

  EXPECT_EQ(out, "= photos/a.jpg\n+ photos/new.jpg\n- photos/old.jpg\n");
  EXPECT_EQ(Slurp(dir / "match.txt"), "photos/a.jpg\n");
}

TEST_F(ReportFlagsTest, MaxTimeFormatFollowsPrecision) {
  struct Case {
    time::Duration precision;
    std::string want;
  };
  // Each factor of ten in precision costs one digit: 10ns leaves eight, 1µs six and 100ms one. A
  // value between two powers is rounded to the coarser one, so 2ms gives two digits, not three.
  for (const Case& c :
       {Case{time::Nanosecond, "2006-01-02 15:04:05.000000000"},
        Case{10 * time::Nanosecond, "2006-01-02 15:04:05.00000000"},
        Case{time::Microsecond, "2006-01-02 15:04:05.000000"}, Case{2 * time::Millisecond, "2006-01-02 15:04:05.00"},
        Case{100 * time::Millisecond, "2006-01-02 15:04:05.0"}, Case{time::Second, "2006-01-02 15:04:05"}}) {
    EXPECT_EQ(MaxTimeFormat(c.precision), c.want) << c.precision.String();
  }
  // The same rule is checked through ConfigureLoggers, which takes the precision from the
  // destination. No report is named, so the close function has nothing to close.
  auto dst = Mem("dst", {.precision = time::Second});
  ASSERT_FALSE(set.Set("timeformat", "max"));
  auto closeFn = ConfigureLoggers(ctx, dst, &set, opt, names);
  ASSERT_TRUE(closeFn);
  EXPECT_EQ(opt.TimeFormat, "2006-01-02 15:04:05");
  EXPECT_FALSE(names.AnySet());
  (*closeFn)();
}

TEST_F(ReportFlagsTest, UnopenableReportFailsAndKeepsEarlierFiles) {
  std::ofstream(dir / "file", std::ios::binary) << "x";
  ASSERT_FALSE(set.Set("combined", (dir / "combined.txt").string()));
  // The parent of this path is a regular file, so opening it must fail. ConfigureLoggers handles
  // combined before differ, so the combined file has already been created by then.
  ASSERT_FALSE(set.Set("differ", (dir / "file" / "x").string()));
  auto closeFn = ConfigureLoggers(ctx, Mem("dst"), &set, opt, names);
  ASSERT_FALSE(closeFn);
  // Windows finds no path through a file.
  EXPECT_NE(closeFn.error().Message().find(ferrow::testing::kOnWindows
                                               ? ferrow::testing::ErrorText(ENOENT, ferrow::testing::kWindowsPathNotFound)
                                               : "not a directory"),
            std::string::npos)
      << closeFn.error().Message();
  EXPECT_TRUE(std::filesystem::exists(dir / "combined.txt"));
  EXPECT_EQ(std::filesystem::file_size(dir / "combined.txt"), 0u);
}

}  // namespace
}  // namespace ferrow::fs::operations::operationsflags
