#include "fs/operations/listformat.h"

#include <gtest/gtest.h>
#include <time.h>

#include <string>
#include <vector>

namespace ferrow::fs::operations {
namespace {

ListJSONItem File(std::string path, int64_t size = 5) {
  ListJSONItem item;
  item.Path = std::move(path);
  item.Size = size;
  return item;
}

ListJSONItem Dir(std::string path) {
  ListJSONItem item;
  item.Path = std::move(path);
  item.IsDir = true;
  item.Size = -1;  // as the list command gives directories
  return item;
}

// The default line of the time column, made here with the C library.
std::string LocalTime(int64_t unix) {
  const time_t t = static_cast<time_t>(unix);
  struct tm tm {};
#if defined(_WIN32)
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// The list command's default line is what the desktop app looks for: the
// path, with a slash after a directory.
TEST(ListFormatTest, PlainLines) {
  ListFormat lf;
  lf.SetSeparator(";");
  lf.SetDirSlash(true);
  lf.AddPath();
  EXPECT_EQ(lf.Format(File("a.txt")), "a.txt");
  EXPECT_EQ(lf.Format(Dir("data")), "data/");

  ListFormat tsp;
  tsp.SetSeparator(";");
  tsp.SetDirSlash(true);
  tsp.AddModTime("");
  tsp.AddSize();
  tsp.AddPath();
  ListJSONItem file = File("photos/a.jpg", 60295);
  file.ModTime.When = time::Time::Unix(1709647629, 500000000);
  EXPECT_EQ(tsp.Format(file), LocalTime(1709647629) + ";60295;photos/a.jpg");
  ListJSONItem dir = Dir("photos");
  dir.ModTime.When = time::Time::Unix(1709647629);
  EXPECT_EQ(tsp.Format(dir), LocalTime(1709647629) + ";-1;photos/");

  // A directory has no sum: the line starts with the empty column.
  ListFormat hp;
  hp.SetSeparator("  ");
  hp.SetDirSlash(true);
  hp.AddHash(hash::MD5);
  hp.AddPath();
  EXPECT_EQ(hp.Format(Dir("data")), "  data/");
  ListJSONItem summed = File("a.txt");
  summed.Hashes = {{"md5", "0cc175b9c0f1b6a831c399e269772661"}, {"sha1", "x"}};
  EXPECT_EQ(hp.Format(summed), "0cc175b9c0f1b6a831c399e269772661  a.txt");
  EXPECT_EQ(hp.Format(File("b.txt")), "  b.txt");

  // Plain mode escapes nothing and joins with the whole separator.
  ListFormat ps;
  ps.SetSeparator("|;");
  ps.AddPath();
  ps.AddSize();
  EXPECT_EQ(ps.Format(File("a|;b")), "a|;b|;5");
}

TEST(ListFormatTest, AbsoluteAndDirSlash) {
  struct Case {
    bool absolute, dirSlash, isDir;
    std::string path, want;
  } cases[] = {
      {true, true, true, "photos/2024", "/photos/2024/"},
      {false, true, true, "photos/2024", "photos/2024/"},
      {true, false, true, "photos/2024", "/photos/2024"},
      {true, true, false, "/already", "/already"},
      {true, true, false, "a.txt", "/a.txt"},
      {false, false, false, "a.txt", "a.txt"},
  };
  for (const auto& c : cases) {
    ListFormat lf;
    lf.SetAbsolute(c.absolute);
    lf.SetDirSlash(c.dirSlash);
    lf.AddPath();
    lf.AddEncrypted();
    ListJSONItem item = c.isDir ? Dir(c.path) : File(c.path);
    item.Encrypted = c.path;
    EXPECT_EQ(lf.Format(item), c.want + c.want) << c.path;
  }
}

TEST(ListFormatTest, CSVQuoting) {
  struct Case {
    std::string separator, path, want;
  } cases[] = {
      {"", "plain.txt", "plain.txt,5"},
      {"", "a,b.txt", "\"a,b.txt\",5"},
      {"", "say \"hi\".txt", "\"say \"\"hi\"\".txt\",5"},
      {"", " lead.txt", "\" lead.txt\",5"},
      {"", "\u00a0nbsp.txt", "\"\u00a0nbsp.txt\",5"},  // any white space in front
      {"", "trail .txt", "trail .txt,5"},
      {"", "\\.", "\"\\.\",5"},
      {"", "two\nlines\r", "\"two\nlines\r\",5"},
      {"|", "a,b.txt", "a,b.txt|5"},
      {"|", "a|b.txt", "\"a|b.txt\"|5"},
      {"|;", "a;b.txt", "a;b.txt|5"},  // only the first character delimits
      {"\"", "a.txt", ""},              // no delimiter: every line empty
  };
  for (const auto& c : cases) {
    ListFormat lf;
    lf.SetSeparator(c.separator);
    lf.SetCSV(true);
    lf.AddPath();
    lf.AddSize();
    EXPECT_EQ(lf.Format(File(c.path)), c.want) << c.separator << " " << c.path;
  }
  // An empty field is written as nothing.
  ListFormat empty;
  empty.SetCSV(true);
  empty.AddID();
  empty.AddPath();
  empty.AddTier();
  EXPECT_EQ(empty.Format(File("x")), ",x,");
}

TEST(ListFormatTest, MetadataAsCompactJSON) {
  ListFormat lf;
  lf.AddMetadata();
  EXPECT_EQ(lf.Format(File("a")), "{}");
  ListJSONItem item = File("a");
  item.Metadata = {{"z", "1"}, {"content-type", "text/html"}, {"a", "<b>&\"x\"\xff"}};
  EXPECT_EQ(lf.Format(item), R"({"a":"\u003cb\u003e\u0026\"x\"\ufffd","content-type":"text/html","z":"1"})");
}

TEST(ListFormatTest, OtherColumnsAndEmptyLines) {
  ListJSONItem item = File("a");
  item.ID = "id-1";
  item.OrigID = "orig-1";
  item.Tier = "hot";
  item.MimeType = "text/plain";
  ListFormat lf;
  lf.SetSeparator(";");
  lf.AddID();
  lf.AddOrigID();
  lf.AddTier();
  lf.AddMimeType();
  lf.AddID();  // a column asked twice is there twice
  EXPECT_EQ(lf.Format(item), "id-1;orig-1;hot;text/plain;id-1");

  // SetOutput replaces the columns, AppendOutput adds one.
  lf.SetOutput({});
  EXPECT_EQ(lf.Format(item), "");
  lf.AppendOutput([](const ListFormat&, const ListJSONItem& i) { return i.Path + "!"; });
  EXPECT_EQ(lf.Format(item), "a!");

  ListFormat csv;
  csv.SetCSV(true);
  EXPECT_EQ(csv.Format(item), "");
  ListFormat plain;
  EXPECT_EQ(plain.Format(item), "");
}

}  // namespace
}  // namespace ferrow::fs::operations
