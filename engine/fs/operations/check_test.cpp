#include "fs/operations/check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fs/fserrors/fserrors.h"
#include "fs/newfs.h"
#include "fs/operations/opstest.h"
#include "testing/log_capture.h"

namespace ferrow::fs::operations {
namespace {

using ferrow::testing::LogCapture;

class CheckTest : public OpsTreeTest {
 protected:
  void SetUp() override {
    OpsTreeTest::SetUp();
    hash::RegisterBuiltins();
    root = TempDir();
  }
  void Write(const std::string& path, const std::string& data) {
    std::filesystem::create_directories((root / path).parent_path());
    std::ofstream(root / path, std::ios::binary) << data;
  }
  FsPtr Local(const std::string& dir) {
    auto made = NewFs(ctx, (root / dir).string());
    EXPECT_TRUE(made.f) << made.err.Message();
    return made.f;
  }

  std::filesystem::path root;
};

TEST_F(CheckTest, IdenticalTrees) {
  for (const char* side : {"src", "dst"}) {
    Write(std::string(side) + "/a.txt", "hello");
    Write(std::string(side) + "/sub/b.txt", "world");
  }
  LogCapture log;
  io::Buffer combined;
  Error err = Check(ctx, {.Fdst = Local("dst"), .Fsrc = Local("src"), .Combined = &combined});
  EXPECT_FALSE(err) << err.Message();
  EXPECT_TRUE(log.Logged("0 differences found"));
  EXPECT_TRUE(log.Has("NOTICE: 2 matching files"));
  EXPECT_EQ(combined.String().size(), std::string("= a.txt\n= sub/b.txt\n").size());
}

TEST_F(CheckTest, MissingAndDifferingFiles) {
  Write("src/same.txt", "same");
  Write("dst/same.txt", "same");
  Write("src/only-src.txt", "x");
  Write("dst/only-dst.txt", "y");
  Write("src/changed.txt", "aaaa");
  Write("dst/changed.txt", "bbbb");
  for (bool oneWay : {false, true}) {
    SCOPED_TRACE(oneWay);
    LogCapture log;
    io::Buffer missingOnDst, missingOnSrc, differ, match;
    Error err = Check(ctx, {.Fdst = Local("dst"),
                            .Fsrc = Local("src"),
                            .OneWay = oneWay,
                            .MissingOnSrc = &missingOnSrc,
                            .MissingOnDst = &missingOnDst,
                            .Match = &match,
                            .Differ = &differ});
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), oneWay ? "2 differences found" : "3 differences found");
    EXPECT_TRUE(fserrors::IsCounted(err));
    EXPECT_EQ(missingOnDst.String(), "only-src.txt\n");
    EXPECT_EQ(missingOnSrc.String(), oneWay ? "" : "only-dst.txt\n");
    EXPECT_EQ(differ.String(), "changed.txt\n");
    EXPECT_EQ(match.String(), "same.txt\n");
    EXPECT_TRUE(log.Logged("1 files missing"));
  }
}

TEST_F(CheckTest, DownloadFindsADifferencePastTheFirstBlock) {
  std::string data(70000, 'z');
  Write("src/big.bin", data);
  data[68000] = 'y';
  Write("dst/big.bin", data);
  Write("src/same.bin", std::string(65536, 'q'));
  Write("dst/same.bin", std::string(65536, 'q'));
  io::Buffer differ, match;
  Error err = CheckDownload(ctx, {.Fdst = Local("dst"), .Fsrc = Local("src"), .Match = &match, .Differ = &differ});
  EXPECT_EQ(err.Message(), "1 differences found");
  EXPECT_EQ(differ.String(), "big.bin\n");
  EXPECT_EQ(match.String(), "same.bin\n");

  struct Case {
    std::string a, b;
    bool differ;
  };
  for (const auto& c : {Case{"", "", false}, Case{std::string(65536, 'x'), std::string(65537, 'x'), true},
                        Case{std::string(65536, 'x'), std::string(65536, 'x'), false}, Case{"ab", "ac", true}}) {
    io::StringReader a(c.a), b(c.b);
    auto [d, e] = CheckEqualReaders(a, b);
    EXPECT_EQ(d, c.differ) << c.a.size() << " " << c.b.size();
    EXPECT_FALSE(e);
  }
}

}  // namespace
}  // namespace ferrow::fs::operations
