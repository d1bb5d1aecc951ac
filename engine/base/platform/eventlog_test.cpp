/*
 * Tests the file-backed event log and the redirection of standard error by reading back the files
 * they write. The event log test moves the cache folder into a temporary one through the
 * environment. The redirection lasts for the rest of a process, so its test starts a child process
 * with a variable naming the file, and the child test does the redirecting and writing there.
 */
#include "base/platform/eventlog.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/environ/environ.h"
#include "base/platform/fd.h"
#include "base/platform/system.h"
#include "testing/child.h"
#include "testing/tempdir.h"

namespace ferrow::platform {
namespace {

namespace fsys = std::filesystem;

std::string ReadFile(const fsys::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(EventLog, EventsLandInTheSourcesFile) {
  if (OSType() == "windows") {
    GTEST_SKIP() << "Windows keeps the events in its own event log (WindowsFiles.EventLogSourceOpenedAndWritten)";
  }
  testing::TempDir tmp;
  // This folder is not made here, so Open has to create it.
  const fsys::path dir = tmp.path() / "cache";
  environ::ScopedSet cache("XDG_CACHE_HOME", dir.string());
  ASSERT_FALSE(EventLog::Register("ferrow"));
  auto log = EventLog::Open("ferrow");
  ASSERT_TRUE(log) << log.error().Message();
  // The message ends in a newline of its own; Report strips it, so the text expected below has
  // just one.
  ASSERT_FALSE((*log)->Report(EventType::kError, 1359, "{\"level\":\"error\"}\n"));
  ASSERT_FALSE((*log)->Report(EventType::kInformation, 0, "fine"));
  ASSERT_FALSE((*log)->Close());
  // The object outlives Close, and a later Report must give an error rather than use the closed
  // file.
  EXPECT_TRUE((*log)->Report(EventType::kWarning, 0, "after close"));
  std::string text = ReadFile(dir / "ferrow-events.log");
  EXPECT_NE(text.find(" error 1359 ferrow: {\"level\":\"error\"}\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" information 0 ferrow: fine\n"), std::string::npos) << text;
}

// Run by RedirectStderr.ReachesChildrenStartedLater in a process of its
// own; does nothing in a normal run.
TEST(RedirectStderrChild, WritesThroughTheFile) {
  std::optional<std::string> file = environ::Lookup("FERROW_TEST_STDERR_FILE");
  if (!file) GTEST_SKIP() << "runs only as a child";
  auto fd = Open(*file, O_WRONLY | O_CREAT | O_TRUNC, 0640);
  ASSERT_TRUE(fd) << fd.error();
  ASSERT_FALSE(RedirectStderr(*fd));
  std::fputs("from-process\n", stderr);
  // Flushed before the shell runs, so that the two lines keep their order in the file.
  std::fflush(stderr);
  // A child of the system's shell, which writes to the standard error it
  // was given.
  ASSERT_EQ(std::system("echo from-child>&2"), 0);
}

TEST(RedirectStderr, ReachesChildrenStartedLater) {
  testing::TempDir dir;
  const std::string file = dir / "stderr.log";
  auto out = testing::RunTestsInChild("RedirectStderrChild.*", {"FERROW_TEST_STDERR_FILE=" + file});
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_TRUE(out->status.Success()) << out->stdout_data << out->stderr_data;
  std::string text = ReadFile(file);
  std::erase(text, '\r');  // the Windows shell ends its lines so
  EXPECT_EQ(text, "from-process\nfrom-child\n");
}

}  // namespace
}  // namespace ferrow::platform
