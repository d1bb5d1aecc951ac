// Change polling against the fake Drive: the paths a page of changes
// gives, and the polling task on a fake clock.
#include <gtest/gtest.h>

#include "backend/drive/drive_rc_testing.h"
#include "base/sync/channel.h"
#include "testing/log_capture.h"

namespace ferrow::backend::drive {
namespace {

using fs::config::configmap::Simple;

class DriveChangesTest : public DriveRcTest {
 protected:
  // The paths notified by one run of the runner from token, as "path:kind"
  // with kind "d" or "o", and the token it gave.
  std::pair<std::vector<std::string>, std::string> Run(Fs& f, const std::string& token) {
    std::vector<std::string> got;
    auto next = OnClock([&] {
      return f.changeNotifyRunner(ctx_, [&](std::string_view path, fs::EntryType t) {
        got.push_back(std::string(path) + (t == fs::EntryDirectory ? ":d" : ":o"));
      }, token);
    });
    EXPECT_TRUE(next) << next.error().Message();
    return {got, next ? *next : ""};
  }
  std::string Token(Fs& f) {
    auto t = OnClock([&] { return f.changeNotifyStartPageToken(ctx_); });
    EXPECT_TRUE(t) << t.error().Message();
    return t ? *t : "";
  }
  // A move of an item between folders, as Drive's API makes it.
  void Move(Fs& f, const std::string& id, const std::string& from, const std::string& to) {
    auto moved = OnClock([&] {
      return f.svc()->FilesUpdate(ctx_, id, api::File{},
                                  {{"addParents", {to}}, {"removeParents", {from}}, {"fields", {"id"}}});
    });
    ASSERT_TRUE(moved) << moved.error().Message();
  }
};

// The cases of one page: a moved file at its new paths only; a known
// folder at its old and new paths; a file without parents by its name;
// a path once per page.
TEST_F(DriveChangesTest, PathsOfAPage) {
  const std::string a = drive_.AddFolder(drive_.RootID(), "a");
  const std::string b = drive_.AddFolder(drive_.RootID(), "b");
  const std::string c = drive_.AddFolder(a, "c");
  const std::string file = drive_.AddFile(a, "f.txt", "x");
  auto f = Open();
  ASSERT_TRUE(f);
  ASSERT_TRUE(OnClock([&] { return f->dirCache->FindDir(ctx_, "a/c", false); }));
  ASSERT_TRUE(OnClock([&] { return f->dirCache->FindDir(ctx_, "b", false); }));

  struct Case {
    std::string name;
    std::function<void()> change;
    std::vector<std::string> want;
  } cases[] = {
      {"a moved file", [&] { Move(*f, file, a, b); }, {"b/f.txt:o"}},
      {"a moved known folder", [&] { Move(*f, c, a, b); }, {"a/c:d", "b/c:d"}},
      {"a file without parents", [&] { drive_.AddFile("", "orphan", "o"); }, {"orphan:o"}},
      {"one path twice in a page",
       [&] {
         drive_.AddFile(b, "g", "1");
         drive_.AddFile(b, "g", "2");
       },
       {"b/g:o"}},
      {"a file in a folder not known", [&] { drive_.AddFile(drive_.AddFolder(b, "new"), "h", "3"); }, {"b/new:d"}},
  };
  for (auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    const std::string token = Token(*f);
    cs.change();
    const int lists = drive_.Count("changes.list");
    auto [paths, next] = Run(*f, token);
    EXPECT_EQ(paths, cs.want);
    EXPECT_FALSE(next.empty());
    EXPECT_EQ(drive_.Count("changes.list") - lists, 1);
  }

  // Page by page: the same path once on each page, the pages requested
  // until the one with a new start token, which is what comes back.
  auto small = Open({{"list_chunk", "1"}}, "small");
  ASSERT_TRUE(small);
  ASSERT_TRUE(OnClock([&] { return small->dirCache->FindDir(ctx_, "b", false); }));
  const std::string token = Token(*small);
  drive_.AddFile(b, "k", "1");
  drive_.AddFile(b, "k", "2");
  drive_.ClearLog();
  const int lists = drive_.Count("changes.list");
  auto [paths, next] = Run(*small, token);
  EXPECT_EQ(paths, (std::vector<std::string>{"b/k:o", "b/k:o"}));
  EXPECT_EQ(drive_.Count("changes.list") - lists, 2);
  EXPECT_EQ(next, Token(*small));
  auto log = drive_.Log();
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log.front().query.find("restrictToMyDrive=true"), std::string::npos) << log.front().query;
  EXPECT_NE(log.front().query.find("pageSize=1"), std::string::npos) << log.front().query;
}

// The polling task on the engine's clock: nothing before the first
// interval, 0 stops the timer and a later interval starts it again; failed
// token reads and runs are logged at INFO and polling goes on; closing the
// queue ends it.
TEST_F(DriveChangesTest, PollingTask) {
  const std::string dir = drive_.AddFolder(drive_.RootID(), "dir");
  auto f = Open();
  ASSERT_TRUE(f);
  ASSERT_TRUE(OnClock([&] { return f->dirCache->FindDir(ctx_, "dir", false); }));
  time::FakeClock ticks;
  Context ctx = context::WithClock(ctx_, ticks);
  auto intervals = std::make_shared<sync::Channel<time::Duration>>(1);
  sync::Channel<std::string> notified(100);
  testing::LogCapture logs;
  auto startReads = [&](int n) {
    while (drive_.Count("changes.getStartPageToken") < n) std::this_thread::yield();
  };
  auto tick = [&](int lists) {
    ticks.WaitForTimers(1);
    ticks.AdvanceToNext();
    while (drive_.Count("changes.list") < lists) std::this_thread::yield();
  };
  auto next = [&] {
    auto p = notified.Recv();
    return p ? *p : "(closed)";
  };

  // The first token read fails; the first tick reads one again.
  drive_.AddFault({.route = "changes.getStartPageToken", .status = 400});
  f->ChangeNotify(ctx, [&](std::string_view path, fs::EntryType) {
    std::string p(path);
    notified.Send(p);
  }, intervals);
  startReads(1);
  EXPECT_EQ(ticks.Pending(), 0u);
  time::Duration second = time::Second;
  intervals->Send(second);
  tick(1);
  drive_.AddFile(dir, "one", "1");
  tick(2);
  EXPECT_EQ(next(), "dir/one");
  EXPECT_EQ(drive_.Count("changes.getStartPageToken"), 2);

  // A failed run drops the position; the next tick starts afresh.
  drive_.AddFault({.route = "changes.list", .status = 400});
  drive_.AddFile(dir, "lost", "2");
  tick(3);
  // The next tick reads a fresh position: what changed before it is not
  // told ("lost", "two"), what changed after it is.
  drive_.AddFile(dir, "two", "3");
  tick(4);
  EXPECT_EQ(drive_.Count("changes.getStartPageToken"), 3);
  drive_.AddFile(dir, "three", "4");
  tick(5);
  EXPECT_EQ(next(), "dir/three");

  // 0 stops the timer; a later interval starts it again.
  time::Duration off(0);
  intervals->Send(off);
  while (ticks.Pending() != 0) std::this_thread::yield();
  intervals->Send(second);
  drive_.AddFile(dir, "four", "5");
  tick(6);
  EXPECT_EQ(next(), "dir/four");

  intervals->Close();
  while (ticks.Pending() != 0) std::this_thread::yield();
  EXPECT_TRUE(logs.Logged("Failed to get StartPageToken: Error 400")) << strfmt::Join(logs.Lines(), "\n");
  EXPECT_TRUE(logs.Logged("Change notify listener failure: Error 400")) << strfmt::Join(logs.Lines(), "\n");
  EXPECT_TRUE(logs.Has("DEBUG: Checking for changes on remote"));
  for (const auto& r : logs.Records()) {
    if (r.message.starts_with("Failed to get StartPageToken") || r.message.starts_with("Change notify listener")) {
      EXPECT_EQ(r.level, static_cast<int>(fs::LogLevelToSlog(fs::LogLevelInfo))) << r.message;
    }
  }
}

// DirCacheFlush forgets the folders: a folder's old place is no longer
// told after it.
TEST_F(DriveChangesTest, FlushForgetsKnownFolders) {
  const std::string a = drive_.AddFolder(drive_.RootID(), "a");
  const std::string b = drive_.AddFolder(drive_.RootID(), "b");
  const std::string c = drive_.AddFolder(a, "c");
  auto f = Open();
  ASSERT_TRUE(f);
  ASSERT_TRUE(OnClock([&] { return f->dirCache->FindDir(ctx_, "a/c", false); }));
  f->DirCacheFlush();
  const std::string token = Token(*f);
  Move(*f, c, a, b);
  EXPECT_EQ(Run(*f, token).first, std::vector<std::string>{});
}

}  // namespace
}  // namespace ferrow::backend::drive
