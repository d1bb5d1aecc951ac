/*
 * Checks the version lookup and the ordering of versions, with a local HTTP server giving the
 * answers. A test registers its answers with Serve, then Check starts the server, points the base
 * URLs at it and collects the output in a buffer. Errors are read from the captured log, because
 * checkVersion logs a failed lookup instead of returning it. GetVersion and CompareSemver are also
 * called directly, for date forms and for precedence.
 */
#include "cmd/version/version.h"

#include <gtest/gtest.h>

#include <string>

#include "base/io/io.h"
#include "fs/version.h"
#include "testing/httpserver.h"
#include "testing/log_capture.h"

namespace ferrow::cmd::version {
namespace {

// A release and a beta server on one loopback server, each serving its
// version.txt with a Last-Modified date.
class CheckVersionTest : public ::testing::Test {
 protected:
  void Serve(const std::string& dir, std::string body, int status = 200) {
    srv_.Http().Get("/" + dir + "/version.txt", [body, status](const httplib::Request&, httplib::Response& r) {
      r.status = status;
      r.set_header("Last-Modified", "Tue, 03 Nov 2026 10:00:00 GMT");
      r.set_content(body, "text/plain");
    });
  }
  std::string Check() {
    srv_.Start();
    SetServerURLs(srv_.URL("/release/"), srv_.URL("/beta/"));
    io::Buffer out;
    checkVersion(context::Background(), out);
    // The URLs are shared by the whole process, so the built-in ones are put back for later tests.
    SetServerURLs("", "");
    return out.String();
  }
  testing::TestServer srv_;
  testing::LogCapture log_;
};

TEST_F(CheckVersionTest, NewerVersionsGiveUpgradeLines) {
  Serve("release", "ferrow v99.0.0\n");
  // The bytes ce b2 are one β in UTF-8. The outer blanks go first, then both β, which leaves
  // v99.1.0-beta.7.
  Serve("beta", "  v99.1.0-beta.7\xce\xb2\xce\xb2 \n");
  std::string out = Check();
  // The yours line is printed without the leading v.
  const std::string mine(fs::VersionString().substr(1));
  EXPECT_TRUE(out.starts_with("yours:  " + mine)) << out;
  EXPECT_NE(out.find("latest: v99.0.0"), std::string::npos) << out;
  EXPECT_NE(out.find("(released 2026-11-03)\n  upgrade: " + srv_.URL("/release/v99.0.0") + "\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("beta:   v99.1.0-beta.7 "), std::string::npos) << out;
  EXPECT_NE(out.find("  upgrade: " + srv_.URL("/beta/v99.1.0-beta.7") + "\n"), std::string::npos) << out;
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(CheckVersionTest, OlderVersionsAndFailingServers) {
  Serve("release", "v0.0.1");
  Serve("beta", "gone", 500);
  std::string out = Check();
  EXPECT_NE(out.find("latest: v0.0.1"), std::string::npos) << out;
  EXPECT_EQ(out.find("upgrade:"), std::string::npos) << out;
  EXPECT_EQ(out.find("beta:"), std::string::npos) << out;
  auto lines = log_.Lines();
  // Only the beta lookup failed; the release answer, older than the running version, gives neither
  // an error nor an upgrade line.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "ERROR: Failed to get ferrow beta version: 500 Internal Server Error");
}

TEST(GetVersionTest, TheThreeDateFormsAndABadOne) {
  testing::TestServer srv;
  // The first three are the date forms HTTP allows, all for the same moment; the last must make
  // GetVersion fail although its version text is valid.
  const char* dates[] = {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                         "Sun Nov  6 08:49:37 1994", "yesterday"};
  for (int i = 0; i < 4; ++i) {
    srv.Http().Get("/" + std::to_string(i), [d = std::string(dates[i])](const httplib::Request&, httplib::Response& r) {
      r.set_header("Last-Modified", d);
      r.set_content("1.2.3", "text/plain");
    });
  }
  srv.Start();
  for (int i = 0; i < 3; ++i) {
    auto got = GetVersion(context::Background(), srv.URL("/" + std::to_string(i)));
    ASSERT_TRUE(got.has_value()) << dates[i] << ": " << got.error().Message();
    EXPECT_EQ(std::get<1>(*got), "1.2.3");
    EXPECT_EQ(std::get<2>(*got).Format(time::kDateTime), "1994-11-06 08:49:37") << dates[i];
  }
  EXPECT_FALSE(GetVersion(context::Background(), srv.URL("/3")).has_value());
}

TEST(SemverTest, Precedence) {
  // Lowest first. Only neighbours are compared, in both directions; beta.2 before beta.11 fails if
  // numbers are compared as text.
  const char* ordered[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta.2",
                           "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.1", "1.2.0", "2.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    auto a = fs::rc::ParseSemver(ordered[i]);
    auto b = fs::rc::ParseSemver(ordered[i + 1]);
    ASSERT_TRUE(a && b);
    EXPECT_LT(CompareSemver(*a, *b), 0) << ordered[i];
    EXPECT_GT(CompareSemver(*b, *a), 0) << ordered[i];
    EXPECT_EQ(CompareSemver(*a, *a), 0) << ordered[i];
  }
}

}  // namespace
}  // namespace ferrow::cmd::version
