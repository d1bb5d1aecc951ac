#include "fs/operations/copyurl.h"

#include <gtest/gtest.h>

#include "fs/operations/operations_testing.h"
#include "testing/httpserver.h"

namespace ferrow::fs::operations {
namespace {

using ferrow::testing::LogCapture;
using ferrow::testing::URLServer;

class CopyURLTest : public OpsTest {
 protected:
  void SetUp() override {
    OpsTest::SetUp();
    dst = Mem("dst");
  }
  // The object copyURL made, or the error's text.
  std::string Copy(std::string_view name, std::string_view path, bool autoFilename, bool fromHeader,
                   bool noClobber = false) {
    auto got = CopyURL(ctx, dst, name, srv.URL(path), autoFilename, fromHeader, noClobber);
    if (!got) return "error: " + got.error().Message();
    return (*got)->Remote();
  }
  URLServer srv;
  std::shared_ptr<ferrow::testing::MemFs> dst;
};

TEST_F(CopyURLTest, NamesFromTheURLAndTheHeader) {
  srv.AddFile("/files/dir/", "from a folder URL");
  srv.AddFile("/", "root");
  srv.AddFile("/files/plain.bin", "plain");
  srv.AddRedirect("/old", "/files/moved.bin");
  srv.AddFile("/files/moved.bin", "moved");
  srv.AddFile("/cd/windows", "win", {{"Content-Disposition", R"(attachment; filename="..\a\b.txt")"}});
  srv.AddFile("/cd/none", "none", {{"Content-Disposition", "attachment"}});
  srv.AddFile("/cd/dots", "dots", {{"Content-Disposition", R"(attachment; filename="a/..")"}});
  srv.AddFile("/cd/bad", "bad", {{"Content-Disposition", "attachment; filename"}});
  srv.Start();
  struct Case {
    std::string name, path;
    bool autoFilename, fromHeader;
    std::string want;
  } cases[] = {
      {"", "/files/dir/", true, false, "dir"},
      {"", "/", true, false, "error: CopyURL failed: file name wasn't found in url"},
      {"given.bin", "/files/plain.bin", false, false, "given.bin"},
      {"", "/old", true, false, "moved.bin"},  // the URL after redirects
      {"", "/cd/windows", true, true, "b.txt"},
      {"", "/cd/none", true, true, "error: CopyURL failed: filename not found in the Content-Disposition header"},
      {"", "/cd/dots", true, true, "error: CopyURL failed: filename not found in the Content-Disposition header"},
      {"", "/cd/bad", true, true, "error: CopyURL failed: filename not found in the Content-Disposition header"},
      {"", "/files/plain.bin", true, true, "error: CopyURL failed: filename not found in the Content-Disposition header"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Copy(c.name, c.path, c.autoFilename, c.fromHeader), c.want) << c.path;
  }
  EXPECT_EQ(Store()->GetFile("dst/dir")->data, "from a folder URL");
  EXPECT_EQ(Store()->GetFile("dst/b.txt")->data, "win");
  EXPECT_EQ(Store()->GetFile("dst/moved.bin")->data, "moved");
}

TEST_F(CopyURLTest, LastModifiedInEveryForm) {
  const time::Time want = time::Time::Unix(784111777);  // 1994-11-06 08:49:37 UTC
  const std::string forms[] = {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                               "Sun Nov  6 08:49:37 1994"};
  for (std::size_t i = 0; i < std::size(forms); ++i) {
    srv.AddFile("/d" + std::to_string(i), "x", {{"Last-Modified", forms[i]}});
  }
  srv.AddFile("/unreadable", "x", {{"Last-Modified", "yesterday"}});
  srv.Start();
  for (std::size_t i = 0; i < std::size(forms); ++i) {
    const std::string name = "d" + std::to_string(i);
    ASSERT_EQ(Copy(name, "/" + name, false, false), name);
    EXPECT_TRUE(Store()->GetFile("dst/" + name)->modTime.Equal(want)) << forms[i];
  }
  const time::Time before = time::SystemClock().Now();
  ASSERT_EQ(Copy("u", "/unreadable", false, false), "u");
  EXPECT_FALSE(Store()->GetFile("dst/u")->modTime.Before(before.Add(-time::Second)));
}

TEST_F(CopyURLTest, LengthStatusAndClobbering) {
  const std::string big(200000, 'z');
  srv.AddFile("/sized", big);
  srv.AddFile("/chunked", big, {}, true);
  srv.Start();

  LogCapture log;
  ASSERT_EQ(Copy("sized", "/sized", false, false), "sized");
  EXPECT_FALSE(log.Logged("spool") || log.Logged("streaming"));
  // Without a length the body goes through the streamed upload.
  ASSERT_EQ(Copy("chunked", "/chunked", false, false), "chunked");
  EXPECT_EQ(Store()->GetFile("dst/chunked")->data, big);
  EXPECT_TRUE(log.Logged("creating temporary local FS to spool file"));

  EXPECT_EQ(Copy("x", "/missing", false, false), "error: CopyURL failed: 404 Not Found");
  EXPECT_FALSE(Store()->GetFile("dst/x"));

  // No clobbering: refused before any of the body is read.
  Store()->PutFile("dst/kept", "old", time::Time::Unix(1));
  const int64_t bytes = Stats()->GetBytes();
  EXPECT_EQ(Copy("kept", "/sized", false, false, true), "error: CopyURL failed: file already exist");
  EXPECT_EQ(Stats()->GetBytes(), bytes);
  EXPECT_EQ(Store()->GetFile("dst/kept")->data, "old");
  // A name not there yet is copied.
  EXPECT_EQ(Copy("fresh", "/sized", false, false, true), "fresh");
}

// Only http and https URLs are fetched, also along redirects; anything else
// fails before a request is made.
TEST_F(CopyURLTest, OnlyHTTPSchemes) {
  srv.AddRedirect("/to-file", "file:///etc/hostname");
  srv.AddRedirect("/to-ftp", "ftp://127.0.0.1/x");
  srv.Start();
  for (std::string url : {"file:///etc/hostname", "FILE:///etc/hostname", "ftp://127.0.0.1/x", "gopher://h/"}) {
    auto got = CopyURL(ctx, dst, "x", url, false, false, false);
    ASSERT_FALSE(got) << url;
    EXPECT_TRUE(got.error().Message().starts_with("CopyURL failed: URL scheme ")) << got.error().Message();
  }
  EXPECT_TRUE(srv.Requests().empty());
  EXPECT_EQ(Copy("x", "/to-file", false, false),
            "error: CopyURL failed: redirect to \"file:///etc/hostname\" refused: only http and https URLs are followed");
  EXPECT_EQ(Copy("x", "/to-ftp", false, false),
            "error: CopyURL failed: redirect to \"ftp://127.0.0.1/x\" refused: only http and https URLs are followed");
  EXPECT_TRUE(Store()->Paths().empty());
}

// A URL's password never reaches the error of a failed copy: neither for an
// address that does not answer nor along a refused redirect.
TEST_F(CopyURLTest, PasswordsMaskedInErrors) {
  srv.AddRedirect("/to-ftp", "ftp://user:PW@127.0.0.1/x");
  srv.Start();
  auto refused = CopyURL(ctx, dst, "x", "http://user:PW@127.0.0.1:1/file", false, false, false);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Message().starts_with("Get \"http://user:xxxxx@127.0.0.1:1/file\": "))
      << refused.error().Message();
  EXPECT_EQ(Copy("x", "/to-ftp", false, false),
            "error: CopyURL failed: redirect to \"ftp://user:xxxxx@127.0.0.1/x\" refused: only http and https URLs are "
            "followed");
}

}  // namespace
}  // namespace ferrow::fs::operations
