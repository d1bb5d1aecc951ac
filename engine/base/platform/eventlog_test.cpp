#include "base/platform/eventlog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/environ/environ.h"

namespace ferrow::platform {
namespace {

namespace fsys = std::filesystem;

std::string ReadFile(const fsys::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(EventLog, EventsLandInTheSourcesFile) {
  fsys::path dir = fsys::temp_directory_path() / ("eventlog-" + std::to_string(::getpid()));
  fsys::remove_all(dir);
  environ::ScopedSet cache("XDG_CACHE_HOME", dir.string());
  ASSERT_FALSE(EventLog::Register("ferrow"));
  auto log = EventLog::Open("ferrow");
  ASSERT_TRUE(log) << log.error().Message();
  ASSERT_FALSE((*log)->Report(EventType::kError, 1359, "{\"level\":\"error\"}\n"));
  ASSERT_FALSE((*log)->Report(EventType::kInformation, 0, "fine"));
  ASSERT_FALSE((*log)->Close());
  EXPECT_TRUE((*log)->Report(EventType::kWarning, 0, "after close"));
  std::string text = ReadFile(dir / "ferrow-events.log");
  EXPECT_NE(text.find(" error 1359 ferrow: {\"level\":\"error\"}\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" information 0 ferrow: fine\n"), std::string::npos) << text;
  fsys::remove_all(dir);
}

TEST(RedirectStderr, ReachesChildrenStartedLater) {
  fsys::path file = fsys::temp_directory_path() / ("stderr-" + std::to_string(::getpid()) + ".log");
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0640);
    if (fd < 0 || RedirectStderr(fd)) ::_exit(10);
    ::execl("/bin/sh", "sh", "-c", "echo from-child >&2", static_cast<char*>(nullptr));
    ::_exit(11);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ReadFile(file), "from-child\n");
  fsys::remove(file);
}

}  // namespace
}  // namespace ferrow::platform
