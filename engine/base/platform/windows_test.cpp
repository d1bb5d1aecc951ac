// What only Windows has: paths beyond the short form's length, files held
// open by others, the three file times, the event log and the user's
// folders. Run under Wine here.
#if defined(_WIN32)

#include <gtest/gtest.h>

#include "base/platform/winapi.h"

#include <condition_variable>
#include <csignal>
#include <mutex>
#include <string>
#include <vector>

#include "base/environ/environ.h"
#include "base/platform/dirs.h"
#include "base/platform/errno.h"
#include "base/platform/eventlog.h"
#include "base/platform/fd.h"
#include "base/platform/signals.h"
#include "base/platform/system.h"
#include "base/platform/files.h"
#include "base/process/process.h"
#include "base/time/time.h"
#include "testing/tempdir.h"

namespace ferrow::platform {
namespace {

// Wine on a Linux file system keeps no creation time of its own (it gives
// the status-change time) and sets a time passed as absent to now.
bool UnderWine() {
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

std::string WriteFile(const std::string& path, std::string_view data) {
  auto fd = Open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  EXPECT_TRUE(fd) << path << ": " << fd.error();
  if (!fd) return path;
  EXPECT_EQ(Write(*fd, data), 0);
  EXPECT_EQ(Close(*fd), 0);
  return path;
}

TEST(WindowsFiles, PathLongerThanTheShortForm) {
  testing::TempDir dir;
  std::string deep = dir.path().string();
  while (deep.size() < 300) {
    deep += "\\a-folder-name-of-forty-characters-or-so";
    ASSERT_EQ(MakeDir(deep, 0777), 0) << deep;
  }
  ASSERT_GT(deep.size(), 260u);
  const std::string file = WriteFile(deep + "\\photo.jpg", "12345");
  auto fi = Stat(file);
  ASSERT_TRUE(fi) << fi.error();
  EXPECT_EQ(fi->size, 5);

  auto reader = DirReader::Open(deep);
  ASSERT_TRUE(reader) << reader.error();
  std::vector<FileInfo> batch;
  ASSERT_EQ(reader->ReadBatch(10, batch), 0);
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0].name, "photo.jpg");

  const time::Time when = time::Time::Unix(1700000000, 123456700);
  ASSERT_EQ(SetTimes(file, when, when, false), 0);
  EXPECT_TRUE(Stat(file)->mtime.Equal(when));
  ASSERT_EQ(Rename(file, deep + "\\renamed.jpg"), 0);
  EXPECT_EQ(Unlink(deep + "\\renamed.jpg"), 0);
  EXPECT_EQ(Stat(deep + "\\renamed.jpg").error(), ENOENT);
}

TEST(WindowsFiles, HeldOpenByOthers) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    DWORD share;     // what the other handle allows
    bool removable;  // whether rename and delete go through meanwhile
  } cases[] = {
      {"full sharing", FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, true},
      {"no delete sharing", FILE_SHARE_READ | FILE_SHARE_WRITE, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = WriteFile(dir / "held.txt", "held");
    win::Handle other(::CreateFileW(win::SystemPath(path).c_str(), GENERIC_READ, c.share, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(other.Valid());
    // The engine's own open shares everything, so it opens beside the other.
    auto mine = Open(path, O_RDONLY, 0);
    ASSERT_TRUE(mine) << mine.error();
    Close(*mine);
    const int renamed = Rename(path, dir / "moved.txt");
    if (c.removable) {
      EXPECT_EQ(renamed, 0);
      EXPECT_EQ(Unlink(dir / "moved.txt"), 0);
    } else {
      EXPECT_TRUE(IsSharingViolation(renamed)) << renamed;
      const int removed = Unlink(path);
      EXPECT_TRUE(IsSharingViolation(removed)) << removed;
      other.Reset();
      EXPECT_EQ(Unlink(path), 0);
    }
  }
}

TEST(WindowsFiles, ThreeTimesIn100NanosecondUnits) {
  testing::TempDir dir;
  const std::string path = WriteFile(dir / "times.txt", "t");
  const time::Time a = time::Time::Unix(1600000000, 100);
  const time::Time m = time::Time::Unix(1650000000, 9999900);
  const time::Time b = time::Time::Unix(1500000000, 5000);
  ASSERT_EQ(SetTimes(path, a, m, false), 0);
  ASSERT_EQ(SetBirthTime(path, b, false), 0);
  auto fi = Stat(path);
  ASSERT_TRUE(fi);
  EXPECT_TRUE(fi->atime.Equal(a));
  EXPECT_TRUE(fi->mtime.Equal(m));
  EXPECT_TRUE(fi->hasBirthTime);
  if (UnderWine()) GTEST_SKIP() << "creation times and absent times are Wine's own under Wine";
  EXPECT_TRUE(fi->btime.Equal(b));
  // A zero time leaves that time as it is.
  ASSERT_EQ(SetTimes(path, time::Time(), time::Time::Unix(1660000000, 0), false), 0);
  fi = Stat(path);

  EXPECT_TRUE(fi->atime.Equal(a));
  EXPECT_TRUE(fi->mtime.Equal(time::Time::Unix(1660000000, 0)));
  EXPECT_TRUE(fi->btime.Equal(b));
}

TEST(WindowsFiles, ReadOnlyAttribute) {
  testing::TempDir dir;
  const std::string path = WriteFile(dir / "ro.txt", "r");
  ASSERT_EQ(Chmod(path, 0444), 0);
  EXPECT_EQ(Stat(path)->mode & FileModePerm, 0444u);
  EXPECT_NE(Unlink(path), 0);
  ASSERT_EQ(ClearReadOnly(path), 0);
  EXPECT_EQ(Stat(path)->mode & FileModePerm, 0666u);
  EXPECT_EQ(Unlink(path), 0);
}

TEST(WindowsFiles, EventLogSourceOpenedAndWritten) {
  // Registering needs the machine's registry; a refusal still lets the
  // source be opened, as on a machine where it was registered before.
  (void)EventLog::Register("ferrow-test");
  auto log = EventLog::Open("ferrow-test");
  ASSERT_TRUE(log) << log.error().Message();
  EXPECT_FALSE((*log)->Report(EventType::kInformation, 0, "{\"msg\":\"hello\"}\n"));
  EXPECT_FALSE((*log)->Report(EventType::kError, 1359, "{\"msg\":\"failed\"}\n"));
  EXPECT_FALSE((*log)->Close());
}

TEST(WindowsProcess, PipesAndExitCodes) {
  struct Case {
    std::vector<std::string> argv;
    std::string out;
    int code;
  } cases[] = {
      {{"cmd", "/c", "echo hello"}, "hello\r\n", 0},
      {{"cmd.exe", "/c", "exit 3"}, "", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv[2]);
    auto out = process::Run(context::Background(), process::Command{.argv = c.argv});
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(out->stdout_data, c.out);
    EXPECT_EQ(out->status.code, c.code);
  }
  auto missing = process::Run(context::Background(), process::Command{.argv = {"ferrow-no-such-program"}});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), process::ErrNotFound)) << missing.error().Message();
}

TEST(WindowsFiles, UserFolders) {
  // Put back afterwards: the environment's own tests compare it with the
  // system's.
  environ::ScopedSet local("LocalAppData", "C:\\Users\\me\\AppData\\Local");
  environ::ScopedSet profile("USERPROFILE", "C:\\Users\\me");
  environ::ScopedSet roaming("APPDATA", "C:\\Users\\me\\AppData\\Roaming");
  EXPECT_EQ(CacheDir().value_or(""), "C:\\Users\\me\\AppData\\Local");
  EXPECT_EQ(HomeDir().value_or(""), "C:\\Users\\me");
  EXPECT_EQ(AppDataDir(), "C:\\Users\\me\\AppData\\Roaming");
}

// The console's Ctrl+C reaches the running watch's handler on its thread;
// a watch stopped from its own handler makes room for the next one, and a
// stopped handler is never called again.
TEST(WindowsInterrupts, ConsoleCtrlCReachesTheWatch) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;
  auto add = [&](std::string what) {
    std::lock_guard lock(mu);
    seen.push_back(std::move(what));
    cv.notify_all();
  };
  auto wait_for = [&](std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return seen.size() >= n; });
  };

  ASSERT_FALSE(StartInterruptWatch([&](int sig) { add("first " + std::to_string(sig)); }));
  EXPECT_EQ(StartInterruptWatch([](int) {}).Message(), "an interrupt watch is already running");
  RaiseInterrupt();
  ASSERT_TRUE(wait_for(1));
  StopInterruptWatch();
  StopInterruptWatch();  // a second stop does nothing

  ASSERT_FALSE(StartInterruptWatch([&](int sig) {
    StopInterruptWatch();  // from the handler itself
    add("second " + std::to_string(sig));
  }));
  RaiseInterrupt();
  ASSERT_TRUE(wait_for(2));

  ASSERT_FALSE(StartInterruptWatch([&](int sig) { add("third " + std::to_string(sig)); }));
  RaiseInterrupt();
  ASSERT_TRUE(wait_for(3));
  StopInterruptWatch();
  const std::string sigint = std::to_string(SIGINT);
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{"first " + sigint, "second " + sigint, "third " + sigint}));
}

// The runtime's own texts stop at the classic numbers; the others read as
// they do on the other platforms, never "unknown error".
// The processors counted are the process's affinity, not the machine's.
TEST(WindowsProcess, UsableCoresFollowTheAffinity) {
  DWORD_PTR process = 0, system = 0;
  ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &process, &system));
  EXPECT_GE(platform::UsableCores(), 1u);
  if (!SetProcessAffinityMask(GetCurrentProcess(), 1)) GTEST_SKIP() << "the affinity cannot be set here";
  const unsigned held = platform::UsableCores();
  SetProcessAffinityMask(GetCurrentProcess(), process);
  EXPECT_EQ(held, 1u);
}

TEST(WindowsErrors, EveryErrnoHasItsText) {
  struct Case {
    int err;
    const char* want;
  } cases[] = {
      {ENOENT, "no such file or directory"},
      {ECONNRESET, "connection reset by peer"},
      {ETIMEDOUT, "connection timed out"},
      {ECONNREFUSED, "connection refused"},
      {ELOOP, "too many levels of symbolic links"},
      {EWOULDBLOCK, "resource temporarily unavailable"},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrnoText(c.err), c.want) << c.err;
}

}  // namespace
}  // namespace ferrow::platform

#endif  // defined(_WIN32)
