/*
 * Runs the tree checks against real files in a temporary directory and, where a failure must be
 * injected, against an in-memory store. Each test writes a source and a destination side, runs a
 * check with buffers as its report writers, then compares the returned error, the marked paths and
 * the captured log lines. Statistics are shared across a whole test, so a test that counts errors
 * twice resets them between its halves.
 */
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

class CheckTest : public TreeOpsTest {
 protected:
  // The base fixture is set up first; the hash types are then registered before a test makes a
  // remote or compares sums.
  void SetUp() override {
    TreeOpsTest::SetUp();
    hash::RegisterBuiltins();
    root = TempDir();
  }
  // A stream does not create directories, so the parents are made first. Binary mode keeps every
  // byte as given, which the hashes and the "\r\n" test line depend on.
  void Write(const std::string& path, const std::string& data) {
    std::filesystem::create_directories((root / path).parent_path());
    std::ofstream(root / path, std::ios::binary) << data;
  }
  // A failed NewFs is reported with EXPECT because an ASSERT cannot be used in a function that
  // returns a value; the caller then gets whatever made.f holds.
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
  // The summary is logged on success too, though no error is returned.
  EXPECT_TRUE(log.Logged("0 differences found"));
  EXPECT_TRUE(log.Has("NOTICE: 2 matching files"));
  // Only the length is compared, so the two lines may come in either order.
  EXPECT_EQ(combined.String().size(), std::string("= a.txt\n= sub/b.txt\n").size());
}

TEST_F(CheckTest, MissingAndDifferingFiles) {
  Write("src/same.txt", "same");
  Write("dst/same.txt", "same");
  Write("src/only-src.txt", "x");
  Write("dst/only-dst.txt", "y");
  Write("src/changed.txt", "aaaa");
  Write("dst/changed.txt", "bbbb");
  // Both directions run on the same trees. The three differences are only-src.txt, only-dst.txt
  // and changed.txt; one way drops only-dst.txt, which leaves two.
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
    // The returned error already carries the counted mark, so a caller can tell that the
    // statistics have it.
    EXPECT_TRUE(fserrors::IsCounted(err));
    EXPECT_EQ(missingOnDst.String(), "only-src.txt\n");
    EXPECT_EQ(missingOnSrc.String(), oneWay ? "" : "only-dst.txt\n");
    EXPECT_EQ(differ.String(), "changed.txt\n");
    EXPECT_EQ(match.String(), "same.txt\n");
    EXPECT_TRUE(log.Logged("1 files missing"));
  }
}

TEST_F(CheckTest, DownloadFindsADifferencePastTheFirstBlock) {
  // Both files are 70000 bytes long and first differ at index 68000, past the first 65536 bytes,
  // so neither the sizes nor the start of the data tells them apart.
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
  // The second case has one stream as a prefix of the other: 65536 equal bytes, then one byte more
  // on one side, which must count as a difference. The third ends both streams exactly on that
  // boundary, and the first has nothing to read at all.
  for (const auto& c : {Case{"", "", false}, Case{std::string(65536, 'x'), std::string(65537, 'x'), true},
                        Case{std::string(65536, 'x'), std::string(65536, 'x'), false}, Case{"ab", "ac", true}}) {
    io::StringReader a(c.a), b(c.b);
    auto [d, e] = CheckEqualReaders(a, b);
    EXPECT_EQ(d, c.differ) << c.a.size() << " " << c.b.size();
    EXPECT_FALSE(e);
  }
}

TEST_F(CheckTest, SumFileWrittenByMd5sum) {
  Write("tree/a.txt", "hello");
  Write("tree/sub/b.txt", "world");
  Write("tree/extra.txt", "not in the sums");
  // As `md5sum a.txt sub/b.txt` writes them in the tree, and one more.
  std::ofstream(root / "sums.md5", std::ios::binary) << "5d41402abc4b2a76b9719d911017c592  a.txt\n"
                                                       "7d793037a0760186574b0282f2f435e7  sub/b.txt\n"
                                                       "0123456789abcdef0123456789abcdef  gone.txt\n";
  // Stored hashes and downloaded bytes must lead to the same report.
  for (bool download : {false, true}) {
    SCOPED_TRACE(download);
    LogCapture log;
    io::Buffer combined;
    CheckOpt opt{.Combined = &combined};
    Error err = CheckSum(ctx, Local("tree"), Local(""), "sums.md5", hash::MD5, &opt, download);
    ASSERT_TRUE(err);
    // The tree holds extra.txt, which no sum names, and that decides the error text even though
    // gone.txt is missing as well.
    EXPECT_EQ(err.Message(), "file not in " + Local("tree")->String()) << err.Message();
    auto lines = combined.String();
    EXPECT_NE(lines.find("= a.txt\n"), std::string::npos) << lines;
    EXPECT_NE(lines.find("= sub/b.txt\n"), std::string::npos);
    // The marks are seen from the sum file: "-" is a file of the tree without a sum, "+" a sum
    // without its file.
    EXPECT_NE(lines.find("- extra.txt\n"), std::string::npos);
    EXPECT_NE(lines.find("+ gone.txt\n"), std::string::npos);
    EXPECT_TRUE(log.Logged("2 matching files"));
    EXPECT_TRUE(log.Logged("1 hashes missing"));
  }
  // Every sum matching, one way: success.
  Write("sums2.md5", "5d41402abc4b2a76b9719d911017c592 *a.txt\n");
  // The tree still holds extra.txt and sub/b.txt, which sums2.md5 does not list; one way they are
  // no error. The "*" before the name is the other separator a sum line may use.
  CheckOpt oneWay{.OneWay = true};
  EXPECT_FALSE(CheckSum(ctx, Local("tree"), Local(""), "sums2.md5", hash::MD5, &oneWay, false));
}

// A pair or a sum that cannot be compared is one error: counted once,
// reported with "!", and the end of its check carries it.
TEST_F(CheckTest, AFailedComparisonIsOneError) {
  Put("src/a.txt", "same");
  Put("dst/a.txt", "same");
  Put("src/b.txt", "also");
  Put("dst/b.txt", "also");
  // The two a.txt files have the same size, so the comparison has to reach the hash, where the
  // injected error waits.
  store->FailNext(testing::MemOp::Hash, "src/a.txt", errors::Text("hash lost"));
  io::Buffer errs, match;
  Error err = Check(ctx, {.Fdst = Mem("dst"), .Fsrc = Mem("src"), .Match = &match, .Error = &errs});
  EXPECT_FALSE(err) << "a failed comparison is no difference";
  EXPECT_EQ(errs.String(), "a.txt\n");
  EXPECT_EQ(match.String(), "b.txt\n");
  EXPECT_EQ(Stats()->GetErrors(), 1);
  int failedChecks = 0;
  // The error must also sit on the finished check of a.txt, and on exactly one such entry, so a
  // pair entered twice would fail here.
  for (const auto& t : Stats()->Transferred()) {
    if (t.Name == "a.txt" && t.Checked) {
      EXPECT_EQ(t.Error.Message(), "hash lost") << t.What;
      failedChecks++;
    }
  }
  EXPECT_EQ(failedChecks, 1);

  // A sum-file check by download whose file cannot be opened.
  accounting::groups().reset();
  Put("sums.md5", "5d41402abc4b2a76b9719d911017c592  a.txt\n");
  Put("tree/a.txt", "hello");
  store->FailNext(testing::MemOp::Open, "tree/a.txt", errors::Text("open lost"));
  LogCapture log;
  io::Buffer sumErrs;
  CheckOpt opt{.Error = &sumErrs};
  EXPECT_FALSE(CheckSum(ctx, Mem("tree"), Mem(""), "sums.md5", hash::MD5, &opt, true));
  EXPECT_EQ(sumErrs.String(), "a.txt\n");
  EXPECT_TRUE(log.Logged("Failed to calculate hash: open lost"));
  EXPECT_EQ(Stats()->GetErrors(), 1);
}

TEST_F(CheckTest, ParseSumFileWarnings) {
  Write("sums", "ABCDEF *empty.txt\r\n"
                "abc one-blank-no-star.txt\n"
                "\n"
                "abc  two blanks.txt\n"
                "def  two blanks.txt\n"
                "nothing\n"
                "x\n"
                "y\n");
  LogCapture log;
  auto f = Local("");
  auto sums = ParseSumFile(ctx, *f->NewObject(ctx, "sums"));
  ASSERT_TRUE(sums) << sums.error().Message();
  // The hash is lower-cased and the "\r" dropped from the name. Of the two sums for "two
  // blanks.txt" the first, "abc", stays.
  EXPECT_EQ(*sums, (HashSums{{"empty.txt", "abcdef"}, {"two blanks.txt", "abc"}}));
  EXPECT_EQ(log.At(LogLevelNotice), (std::vector<std::string>{
                                          "improperly formatted checksum line 1",
                                          "duplicate file on checksum line 4",
                                          "improperly formatted checksum line 5",
                                          "2 warning(s) suppressed...",
                                      }));
  // "e" followed by the combining acute accent becomes the single character U+00E9, and "C"
  // becomes "c".
  EXPECT_EQ(ToNormal("Cafe\xcc\x81", true, true), "caf\xc3\xa9");
}

}  // namespace
}  // namespace ferrow::fs::operations
