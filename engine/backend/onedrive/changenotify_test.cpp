// Change notification against the fake Graph service, its ticks on a
// fake clock.
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "backend/onedrive/fake_remote_test.h"
#include "base/time/clock.h"

namespace ferrow::backend::onedrive {
namespace {

class ChangeNotifyTest : public GraphRemoteTest {
 protected:
  using Reported = std::vector<std::string>;

  // Starts the task of f; each poll's token goes to polls_.
  void Start(const std::shared_ptr<Fs>& f) {
    f->changeNotifyPolled = [this](std::string_view token) { (void)polls_.Send(std::string(token)); };
    ctx_ = context::WithClock(ctx_, clock_);
    f->ChangeNotify(
        ctx_,
        [this](std::string_view path, fs::EntryType type) {
          std::lock_guard lock(mu_);
          reported_.push_back(std::string(type == fs::EntryDirectory ? "dir " : "obj ") + std::string(path));
        },
        intervals_);
  }
  // One tick of the interval, waited out: the token the poll kept.
  std::string Tick(time::Duration d = time::Second) {
    clock_.WaitForTimers(1);
    clock_.Advance(d);
    auto t = polls_.Recv(ctx_);
    EXPECT_TRUE(t);
    return t ? *t : "";
  }
  Reported Take() {
    std::lock_guard lock(mu_);
    return std::exchange(reported_, {});
  }
  // A change entry of an item with this parent path.
  std::string Change(std::string_view name, std::string_view parentPath, bool folder = false) {
    nlohmann::json j = {{"id", "x-" + std::string(name)},
                        {"name", name},
                        {"parentReference", {{"id", "p"}, {"path", parentPath}}}};
    j[folder ? "folder" : "file"] = nlohmann::json::object();
    return j.dump();
  }
  std::vector<std::string> DeltaTokens() {
    std::vector<std::string> out;
    for (const auto& r : Requests("GET", "/root/delta")) {
      auto at = r.target.find("token=");
      out.push_back(at == std::string::npos ? "" : r.target.substr(at + 6, r.target.find('&', at) - at - 6));
    }
    return out;
  }
  void Stop(const std::shared_ptr<Fs>& f) {
    intervals_->Close();
    f->changeNotifyTasks->Wait();
  }

  time::FakeClock clock_;
  std::shared_ptr<sync::Channel<time::Duration>> intervals_ = std::make_shared<sync::Channel<time::Duration>>(4);
  sync::Channel<std::string> polls_{16};
  std::mutex mu_;
  Reported reported_;
};

// Which items are reported, and how, below a root and without one.
TEST_F(ChangeNotifyTest, ReportsItemsInsideTheRoot) {
  const std::string d = graph_.DefaultDriveID();
  std::string photos = graph_.AddFolder(Root(), "photos");
  graph_.AddFolder(photos, "2024");
  auto f = MakeFs(Settings(), "photos");
  auto top = MakeFs(Settings());
  testing::LogCapture logs;
  Start(f);
  ASSERT_FALSE(intervals_->Send(time::Second));
  clock_.WaitForTimers(1);  // the task has its first token
  graph_.AddChange(d, Change("a.jpg", "/drive/root:/photos/2024"));
  graph_.AddChange(d, Change("b.jpg", "/drive/root:/photosets"));
  graph_.AddChange(d, Change("photos", "/drive/root:", true));
  graph_.AddChange(d, Change("2024", "/drive/root:/photos", true));
  graph_.AddChange(d, Change("c.jpg", "nocolon"));
  Tick();
  EXPECT_EQ(Take(), (Reported{"obj 2024/a.jpg", "dir 2024"}));
  EXPECT_TRUE(logs.Logged("Could not get item full path: invalid parent path: nocolon"));
  EXPECT_TRUE(logs.Logged("Checking for changes on remote"));
  Stop(f);

  // With an empty root an item at the top is reported by its name.
  intervals_ = std::make_shared<sync::Channel<time::Duration>>(4);
  Start(top);
  ASSERT_FALSE(intervals_->Send(time::Second));
  clock_.WaitForTimers(1);  // the task has its first token
  graph_.AddChange(d, Change("top.jpg", "/drive/root:"));
  Tick();
  EXPECT_EQ(Take(), (Reported{"obj top.jpg"}));
  Stop(top);
}

// Pages are followed to the delta link; a failed poll keeps its token; an
// interval of 0 stops the ticks until another comes.
TEST_F(ChangeNotifyTest, PagesTokensAndIntervals) {
  const std::string d = graph_.DefaultDriveID();
  graph_.SetChangePageSize(2);
  auto f = MakeFs(Settings());
  testing::LogCapture logs;
  Start(f);
  ASSERT_FALSE(intervals_->Send(time::Second));
  clock_.WaitForTimers(1);
  const std::string start = graph_.ChangeToken(d);
  for (const char* n : {"1", "2", "3", "4", "5"}) graph_.AddChange(d, Change(n, "/drive/root:"));
  graph_.ClearLog();
  const std::string end = graph_.ChangeToken(d);
  EXPECT_EQ(Tick(), end);
  EXPECT_EQ(Take(), (Reported{"obj 1", "obj 2", "obj 3", "obj 4", "obj 5"}));
  EXPECT_EQ(Requests("GET", "/root/delta").size(), 3u);  // three pages
  EXPECT_EQ(DeltaTokens().front(), start);

  // A failed poll keeps the token; the next asks with it again.
  graph_.AddChange(d, Change("6", "/drive/root:"));
  graph_.AddFault({.method = "GET", .path = "/v1.0/drives/*/root/delta", .status = 500});
  graph_.ClearLog();
  EXPECT_EQ(Tick(), end);
  EXPECT_TRUE(logs.Logged("Change notify listener failure: "));
  EXPECT_TRUE(Take().empty());
  EXPECT_EQ(Tick(), graph_.ChangeToken(d));
  EXPECT_EQ(Take(), (Reported{"obj 6"}));
  EXPECT_EQ(DeltaTokens(), (std::vector<std::string>{end, end}));

  // A page failing after the first: the token is kept too, and the next
  // poll reports the changes again.
  const std::string before = graph_.ChangeToken(d);
  for (const char* n : {"7", "8", "9"}) graph_.AddChange(d, Change(n, "/drive/root:"));
  graph_.AddFault({.method = "GET", .path = "/v1.0/drives/*/root/delta", .after = 1, .status = 500});
  EXPECT_EQ(Tick(), before);
  Take();
  EXPECT_EQ(Tick(), graph_.ChangeToken(d));
  EXPECT_EQ(Take(), (Reported{"obj 7", "obj 8", "obj 9"}));

  // Interval 0: no timer, no poll, until a new interval.
  graph_.ClearLog();
  ASSERT_FALSE(intervals_->Send(time::Duration(0)));
  while (clock_.Pending() != 0) std::this_thread::yield();
  clock_.Advance(time::Minute);
  EXPECT_TRUE(Requests("GET", "/root/delta").empty());
  ASSERT_FALSE(intervals_->Send(2 * time::Second));
  Tick(2 * time::Second);
  EXPECT_EQ(Requests("GET", "/root/delta").size(), 1u);
  Stop(f);
  EXPECT_EQ(f.use_count(), 1);  // the task let go of the remote
}

// Without a first token the task logs and ends.
TEST_F(ChangeNotifyTest, NoFirstToken) {
  auto f = MakeFs(Settings());
  graph_.AddFault({.method = "GET", .path = "/v1.0/drives/*/root/delta", .status = 400});
  testing::LogCapture logs;
  Start(f);
  f->changeNotifyTasks->Wait();
  EXPECT_TRUE(logs.Logged("Could not get first deltaLink: "));
}

}  // namespace
}  // namespace ferrow::backend::onedrive
