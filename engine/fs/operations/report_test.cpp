/*
 * Checks what the listing and sync reports write: JSON records for whole listings and single
 * entries, timestamps, formatted text lines, and the lines a sync logger sends to its outputs.
 * Most tests share a small tree of one file at the root and one in a subdirectory, and compare
 * complete output strings, so field order, quoting and separators are all pinned down. The logger
 * test follows the setup in sequence: choose the format, prepare the listing, make the logger
 * function, then attach it to a context and fetch it back from there.
 */
#include <gtest/gtest.h>

#include "fs/dir.h"
#include "fs/operations/listformat.h"
#include "fs/operations/logger.h"
#include "fs/operations/lsjson.h"
#include "fs/operations/operations_testing.h"

namespace ferrow::fs::operations {
namespace {

using ferrow::testing::LogCapture;

class ReportTest : public OpsTest {
 protected:
  // The base class goes first, as the store used below comes from it. The file system is rooted at
  // "r", so reported paths lack that part.
  void SetUp() override {
    OpsTest::SetUp();
    Store()->PutFile("r/a.txt", "a.txt", time::Time::Unix(1000));
    // The 5 nanoseconds show whether a timestamp keeps its full precision.
    Store()->PutFile("r/data/b.txt", "bee", time::Time::Unix(2000, 5));
    f = Mem("r");
  }
  // Records are sorted as text, so tests do not depend on the order of the walk. Each begins with
  // its path, which makes that the sort key in effect.
  std::vector<std::string> List(ListJSONOpt opt) {
    std::vector<std::string> out;
    EXPECT_FALSE(ListJSON(ctx, f, "", opt, [&](const ListJSONItem& item) {
      out.push_back(item.MarshalJSON());
      return Error();
    }));
    std::sort(out.begin(), out.end());
    return out;
  }
  std::shared_ptr<ferrow::testing::MemFs> f;
};

TEST_F(ReportTest, ListJSONRecords) {
  // Without a time the field stays in the record as an empty string, while the MIME type
  // disappears altogether. A directory has size -1.
  EXPECT_EQ(List({.NoModTime = true, .NoMimeType = true}),
            (std::vector<std::string>{R"({"Path":"a.txt","Name":"a.txt","Size":5,"ModTime":"","IsDir":false})",
                                      R"({"Path":"data","Name":"data","Size":-1,"ModTime":"","IsDir":true})"}));
  // Two records remain, because the directory "data" is filtered out yet still walked into. Naming
  // a hash type is enough to get hashes.
  auto recursive = List({.Recurse = true, .NoMimeType = true, .FilesOnly = true, .HashTypes = {"md5"}});
  ASSERT_EQ(recursive.size(), 2u);
  EXPECT_EQ(recursive[1], R"({"Path":"data/b.txt","Name":"b.txt","Size":3,"ModTime":"1970-01-01T00:33:20.000000005Z",)"
                          R"("IsDir":false,"Hashes":{"md5":"9dfd70fdf15a3cb1ea00d7799ac6651b"}})");
  // Each filter removes what the other would keep, so the result is empty rather than an error.
  EXPECT_TRUE(List({.DirsOnly = true, .FilesOnly = true}).empty());

  auto bad = ListJSON(ctx, f, "", {.HashTypes = {"nope"}}, [](const ListJSONItem&) { return Error(); });
  EXPECT_EQ(bad.Message(), "unknown hash type \"nope\"");
  auto notCrypt = ListJSON(ctx, f, "", {.ShowEncrypted = true}, [](const ListJSONItem&) { return Error(); });
  EXPECT_EQ(notCrypt.Message(), "the remote needs to be of type \"crypt\"");
  // An error from the callback ends the listing and comes back wrapped, once for the callback and
  // once for the listing.
  auto stop = ListJSON(ctx, f, "", {}, [](const ListJSONItem&) { return errors::Text("enough"); });
  EXPECT_EQ(stop.Message(), "error in ListJSON: callback failed in ListJSON: enough");
}

TEST_F(ReportTest, TimesByPrecision) {
  const time::Time t = time::Time::Unix(1700000000, 120000000);
  struct Case {
    time::Duration precision;
    std::string want;
  };
  // The precision decides the number of decimals: 100 ns is a ten-millionth of a second, so seven
  // digits, and a millisecond gives three. At 150 ms not even a tenth of a second is exact, so the
  // fraction is dropped.
  for (const Case& c : {Case{time::Nanosecond, "\"2023-11-14T22:13:20.120000000Z\""},
                        Case{100 * time::Nanosecond, "\"2023-11-14T22:13:20.1200000Z\""},
                        Case{time::Millisecond, "\"2023-11-14T22:13:20.120Z\""},
                        Case{150 * time::Millisecond, "\"2023-11-14T22:13:20Z\""},
                        Case{time::Second, "\"2023-11-14T22:13:20Z\""}}) {
    EXPECT_EQ((Timestamp{t, FormatForPrecision(c.precision)}.MarshalJSON()), c.want);
  }
  // The zone offset is in seconds: an hour ahead shows 23:13:20 with +01:00 for the same instant.
  EXPECT_EQ((Timestamp{t.In(3600), FormatForPrecision(time::Second)}.MarshalJSON()), "\"2023-11-14T23:13:20+01:00\"");
  EXPECT_EQ(Timestamp{}.MarshalJSON(), "\"\"");
}

TEST_F(ReportTest, StatJSON) {
  const ListJSONOpt opt{.NoModTime = true, .NoMimeType = true};
  auto root = StatJSON(ctx, f, "", opt);
  // Two checks in one: the look-up did not fail, and it found an entry.
  ASSERT_TRUE(root && *root);
  EXPECT_EQ((*root)->MarshalJSON(), R"({"Path":"","Name":"","Size":-1,"ModTime":"","IsDir":true})");
  auto dir = StatJSON(ctx, f, "data/", opt);
  ASSERT_TRUE(dir && *dir);
  EXPECT_TRUE((*dir)->IsDir);
  // The trailing slash says it is a directory, so no object look-up may be spent on it. This has
  // to run before the look-up of data/b.txt, whose own call could begin with the same prefix.
  for (const auto& call : Store()->Calls()) EXPECT_FALSE(call.starts_with("NewObject r/data")) << call;
  auto file = StatJSON(ctx, f, "data/b.txt", opt);
  ASSERT_TRUE(file && *file);
  EXPECT_EQ((*file)->Name, "b.txt");
  for (const std::string missing : {"data/none.txt", "nowhere/none.txt"}) {
    auto none = StatJSON(ctx, f, missing, opt);
    ASSERT_TRUE(none) << missing;
    // Not finding an entry is a success holding null, whether the file or its whole parent
    // directory is absent.
    EXPECT_EQ(*none, nullptr) << missing;
  }
}

TEST_F(ReportTest, ListFormatLines) {
  ListJSONItem file{.Path = "a.txt", .Size = 60295, .ModTime = {time::Time::Unix(1700000000), ""}};
  file.Hashes["md5"] = "abc";
  ListJSONItem dir{.Path = "photos/2024", .Size = -1, .IsDir = true};
  struct Case {
    std::string format, sep;
    bool csv, absolute;
    const ListJSONItem* item;
    std::string want;
  };
  // Builds a formatter with one column per letter, in the order of the letters; the letters are
  // this test's own shorthand.
  auto build = [](const Case& c) {
    ListFormat lf;
    lf.SetSeparator(c.sep);
    lf.SetDirSlash(true);
    lf.SetAbsolute(c.absolute);
    lf.SetCSV(c.csv);
    for (char ch : c.format) {
      if (ch == 'p') lf.AddPath();
      if (ch == 's') lf.AddSize();
      if (ch == 't') lf.AddModTime("");
      if (ch == 'h') lf.AddHash(hash::MD5);
      if (ch == 'M') lf.AddMetadata();
    }
    return lf;
  };
  ListJSONItem comma{.Path = "a,b \"c\".txt", .Size = 1};
  ListJSONItem spaced{.Path = " lead", .Size = 2};
  ListJSONItem meta{.Path = "m", .Metadata = {{"z", "<&>"}, {"a", "1"}}};
  // Directories get a trailing slash, and a hash that is absent leaves an empty column with its
  // separator still in place. CSV doubles inner quotes, also quotes a leading space, and uses only
  // the first character of the separator, so "|;" gives "|" there and "|;" in plain lines.
  // Metadata keys come out sorted, with <, > and & escaped; no metadata is written as {}.
  const std::vector<Case> cases = {
      {"p", ";", false, false, &file, "a.txt"},
      {"p", ";", false, false, &dir, "photos/2024/"},
      {"p", ";", false, true, &dir, "/photos/2024/"},
      {"tsp", ";", false, false, &file, "2023-11-14 22:13:20;60295;a.txt"},
      {"sp", ";", false, false, &dir, "-1;photos/2024/"},
      {"hp", "  ", false, false, &dir, "  photos/2024/"},
      {"hp", "  ", false, false, &file, "abc  a.txt"},
      {"ps", ",", true, false, &comma, "\"a,b \"\"c\"\".txt\",1"},
      {"ps", ",", true, false, &spaced, "\" lead\",2"},
      {"ps", "|", true, false, &comma, "\"a,b \"\"c\"\".txt\"|1"},
      {"ps", "|", true, false, &spaced, "\" lead\"|2"},
      {"ps", "|;", true, false, &file, "a.txt|60295"},
      {"ps", "|;", false, false, &file, "a.txt|;60295"},
      {"M", ";", false, false, &meta, R"({"a":"1","z":"\u003c\u0026\u003e"})"},
      {"M", ";", false, false, &file, "{}"},
      {"", ";", false, false, &file, ""},
      {"", ";", true, false, &file, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format + " " + c.want);
    EXPECT_EQ(build(c).Format(*c.item), c.want);
  }
}

TEST_F(ReportTest, SigilsAndDefaultOutputs) {
  for (auto [sigil, name] : std::vector<std::pair<Sigil, std::string>>{{MissingOnDst, "MissingOnDst"},
                                                                        {MissingOnSrc, "MissingOnSrc"},
                                                                        {Match, "Match"},
                                                                        {Differ, "Differ"},
                                                                        {TransferError, "Error"},
                                                                        {Other, "Other"},
                                                                        {Sigil(U'x'), "unknown"}}) {
    EXPECT_EQ(sigil.String(), name);
  }
  // Without a logger in the context the function returned is still callable, which the next lines
  // rely on, and the flag tells the two cases apart.
  auto [noop, found] = GetLogger(ctx);
  EXPECT_FALSE(found);
  noop(ctx, Match, nullptr, nullptr, nullptr);
  LoggerOpt defaults = GetLoggerOpt(ctx);
  // Outputs nobody set are usable writers rather than null.
  ASSERT_TRUE(defaults.Combined && defaults.Match && defaults.DestAfter && defaults.JSON);
  EXPECT_FALSE(defaults.Combined->WriteString("kept").err);
}

TEST_F(ReportTest, DefaultReportLines) {
  LoggerOpt opt;
  auto combined = std::make_shared<io::Buffer>();
  auto missing = std::make_shared<io::Buffer>();
  auto destAfter = std::make_shared<io::Buffer>();
  opt.Combined = combined;
  opt.MissingOnDst = missing;
  opt.DestAfter = destAfter;
  opt.Format = "p";
  opt.Separator = ";";
  opt.DirSlash = true;
  opt.FilesOnly = true;
  // The format, separator and filter fields have to be filled in by now, as this call works from
  // them.
  SetListFormat(opt, ctx, nullptr);
  NewListJSON(opt, ctx, f, "");
  opt.LoggerFn = NewDefaultLoggerFn(opt);
  Context rctx = WithSyncLogger(ctx, opt);
  auto [logger, found] = GetLogger(rctx);
  ASSERT_TRUE(found);

  auto a = Obj(f, "a.txt");
  auto b = Obj(f, "data/b.txt");
  // With FilesOnly set, the Differ call on this directory must leave no line in any output.
  auto dirEntry = std::make_shared<Dir>(f, "data", time::Time());
  LogCapture log;
  logger(rctx, MissingOnDst, a, nullptr, nullptr);
  logger(rctx, Match, a, b, nullptr);
  logger(rctx, Other, a, nullptr, nullptr);
  logger(rctx, Sigil(U'x'), a, nullptr, nullptr);
  logger(rctx, Differ, dirEntry, dirEntry, nullptr);
  logger(rctx, MissingOnSrc, nullptr, b, nullptr);
  EXPECT_EQ(missing->String(), "a.txt\n");
  // A match is listed under its destination name, hence data/b.txt. The unknown sigil still gets
  // its line, in addition to the debug message checked next.
  EXPECT_EQ(combined->String(), "+ a.txt\n= data/b.txt\n? a.txt\nx a.txt\n- data/b.txt\n");
  EXPECT_TRUE(log.Has("DEBUG: Sync Logger: unknown: x a.txt\n"));
  // After the run the destination holds the new and matching files; a
  // file missing on the source is deleted.
  EXPECT_EQ(destAfter->String(), "a.txt\na.txt\n");

  // Under a dry run nothing new arrives and nothing is deleted.
  destAfter->Reset();
  // Changed after the logger was made, and the same logger obeys it, so the setting is looked up
  // when a line is reported.
  ci->DryRun = true;
  logger(rctx, MissingOnDst, a, nullptr, nullptr);
  logger(rctx, MissingOnSrc, nullptr, b, nullptr);
  // The file missing on the destination is not copied, so it is absent here, while the one missing
  // on the source stays.
  EXPECT_EQ(destAfter->String(), "data/b.txt\n");
}

TEST_F(ReportTest, SetListFormatOptions) {
  LoggerOpt opt;
  // The letters also decide what the listing has to fetch: t asks for times and h for hashes,
  // while the MIME type stays off. The q stands for no column; it is logged and the rest goes on.
  opt.Format = "pthq";
  opt.Csv = true;
  opt.Separator = ";";
  opt.HashType = hash::SHA1;
  LogCapture log;
  SetListFormat(opt, ctx, nullptr);
  // The separator given above is replaced, since CSV was asked for.
  EXPECT_EQ(opt.Separator, ",");
  EXPECT_FALSE(opt.JSONOpt.NoModTime);
  EXPECT_TRUE(opt.JSONOpt.NoMimeType);
  EXPECT_TRUE(opt.JSONOpt.ShowHash);
  EXPECT_EQ(opt.JSONOpt.HashTypes, std::vector<std::string>{"sha1"});
  EXPECT_TRUE(log.Has("ERROR: unknown format character \"q\""));
}

}  // namespace
}  // namespace ferrow::fs::operations
