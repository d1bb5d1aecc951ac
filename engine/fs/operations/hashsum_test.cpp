/*
 * Checks the listing against known checksums, on a real folder and on an in-memory remote, and how
 * it treats files whose hash can't be had. Lines are sorted before comparing, because several
 * hashers write them in no fixed order.
 */
#include "fs/operations/hashsum.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/strfmt/strings.h"
#include "fs/newfs.h"
#include "fs/operations/opstest.h"
#include "testing/log_capture.h"
#include "testing/memtree.h"

namespace ferrow::fs::operations {
namespace {

using ferrow::testing::MakeMemFs;
using ferrow::testing::MemOp;

class HashSumTest : public TreeOpsTest {
 protected:
  void SetUp() override {
    TreeOpsTest::SetUp();
    // The hash kinds have to be registered before a test uses them.
    hash::RegisterBuiltins();
  }
};

std::vector<std::string> SortedLines(const std::string& text) {
  std::vector<std::string> lines;
  for (auto line : strfmt::Split(text, "\n")) {
    // Skips the empty piece that Split leaves after the final newline.
    if (!line.empty()) lines.emplace_back(line);
  }
  std::ranges::sort(lines);
  return lines;
}

TEST_F(HashSumTest, LinesMatchMd5sum) {
  const auto dir = TempDir();
  std::filesystem::create_directories(dir / "sub");
  std::ofstream(dir / "a.txt", std::ios::binary) << "hello";
  std::ofstream(dir / "sub/b.bin", std::ios::binary) << std::string(70000, 'z');
  std::ofstream(dir / "empty", std::ios::binary);
  // As `md5sum a.txt sub/b.bin empty` prints them in the folder.
  const std::string expected =
      "5d41402abc4b2a76b9719d911017c592  a.txt\n"
      "3428362a02d2dbe9b9537f64dd0f8632  sub/b.bin\n"
      "d41d8cd98f00b204e9800998ecf8427e  empty\n";
  auto made = NewFs(ctx, dir.string());
  ASSERT_TRUE(made.f) << made.err.Message();
  // Asking the backend and reading the content must give the same lines.
  for (bool download : {false, true}) {
    SCOPED_TRACE(download);
    io::Buffer out;
    EXPECT_FALSE(HashLister(ctx, hash::MD5, false, download, made.f, &out));
    EXPECT_EQ(SortedLines(out.String()), SortedLines(expected));
  }
  // Two passes over three files count 3 transfers and not 6, as hashes taken from the remote are
  // recorded as checks.
  EXPECT_EQ(accounting::Stats(ctx)->GetTransfers(), 3);  // the downloads
}

TEST_F(HashSumTest, WidthsAndFailures) {
  store->PutFile("d/a", "hello", time::Time::Unix(1, 0));
  store->PutFile("d/b", "other", time::Time::Unix(1, 0));
  auto f = MakeMemFs(ctx, "d");

  // MD5 of "hello" in URL base64, padded: a field of 24.
  io::Buffer out;
  EXPECT_FALSE(HashLister(ctx, hash::MD5, true, false, f, &out));
  auto lines = SortedLines(out.String());
  ASSERT_EQ(lines.size(), 2u);
  // The 16 bytes of the MD5 make 22 characters and two of padding, which fills the field exactly,
  // so no blanks precede the hash.
  EXPECT_EQ(lines[0], "XUFAKrxLKna5cZ2REBfFkg==  a");
  EXPECT_EQ(hash::Width(hash::MD5, false), 32);

  // A kind the remote lacks: no lines, no error, one counted error a file.
  testing::LogCapture log;
  io::Buffer none;
  EXPECT_FALSE(HashLister(ctx, hash::SHA256, false, false, f, &none));
  EXPECT_EQ(none.String(), "");
  EXPECT_EQ(accounting::Stats(ctx)->GetErrors(), 2);
  EXPECT_TRUE(log.Logged("hash unsupported: "));

  // A failed open in download mode leaves the other files alone.
  store->FailNext(MemOp::Open, "d/a", errors::New("gone"), 100);
  io::Buffer some;
  EXPECT_FALSE(HashLister(ctx, hash::MD5, false, true, f, &some));
  // Only b has a line. The listing itself succeeded, so no error came back for a.
  EXPECT_EQ(SortedLines(some.String()), std::vector<std::string>{"795f3202b17cb6bc3d4b771d8c6c9eaf  b"});
  auto r = HashSum(ctx, hash::MD5, false, true, *f->NewObject(ctx, "a"));
  // The marker text comes with the error; HashLister checks the error first and so never prints
  // the marker as a hash.
  EXPECT_EQ(r.sum, "ERROR");
  EXPECT_TRUE(r.err.Message().starts_with("failed to open file a: ")) << r.err.Message();
}

}  // namespace
}  // namespace ferrow::fs::operations
