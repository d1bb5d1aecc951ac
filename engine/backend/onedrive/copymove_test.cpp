// Server-side copy, move and directory move against the fake Graph service.
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include "backend/onedrive/fake_remote_test.h"
#include "base/io/io.h"
#include "base/strfmt/utf8.h"
#include "base/time/clock.h"
#include "fs/fs.h"

namespace ferrow::backend::onedrive {
namespace {

class CopyMoveTest : public GraphRemoteTest {
 protected:
  // The content of an object read through the remote.
  std::string Content(const std::shared_ptr<Fs>& f, std::string_view remote) {
    // A missing object gives "", the same as an empty file, so the tests compare against non-empty
    // content.
    auto o = Obj(f, remote);
    if (!o) return "";
    auto r = o->Open(ctx_, {});
    EXPECT_TRUE(r) << r.error().Message();
    if (!r) return "";
    auto data = io::ReadAll(**r);
    return data ? *data : "";
  }
  // Counts monitor requests in the service's log, so the number covers the time since the last
  // ClearLog.
  std::size_t Monitors() { return Requests("GET", "/monitor/").size(); }
  std::size_t CopyPosts() { return Requests("POST", "/copy").size(); }
};

// Every way a copy ends, against drives of each kind.
TEST_F(CopyMoveTest, CopyTable) {
  const std::string business = graph_.AddDrive("business", "Docs");
  const std::string business2 = graph_.AddDrive("business", "Other");
  // Each of the three drives gets the same photos/a.jpg, so one source name serves all the cases
  // and the content "AAAA" identifies a finished copy.
  for (const auto& d : {graph_.DefaultDriveID(), business, business2}) {
    std::string dir = graph_.AddFolder(Root(d), "photos");
    graph_.AddFile(dir, "a.jpg", "AAAA");
  }
  auto personal = MakeFs(Settings(), "photos");
  auto biz = MakeFs(Settings(business), "photos");
  auto biz2 = MakeFs(Settings(business2), "photos");
  // A separate Fs object on the same drive. A copy from biz to it passes the business drive check,
  // and skips the same-name check because the two remotes are different objects.
  auto bizOther = MakeFs(Settings(business));  // the same drive, another root

  struct Case {
    const char* name;
    std::shared_ptr<Fs> from, to;
    std::string dst;
    std::function<void()> arrange;
    std::string error;  // "" success; "incompatible" the fallback
    std::string debug;  // a DEBUG line the case must log
    bool posted;        // a copy request was sent
  };
  const std::string kCross =
      "Can't server-side copy - cross-drive between OneDrive Personal and OneDrive for business (SharePoint)";
  // The first three cases and the lower-case one are refused before a request goes out, so posted
  // is false. The later ones get past the POST and fail on its answer or on the job's outcome.
  std::vector<Case> cases = {
      {"personal to business", personal, biz, "x.jpg", nullptr, "incompatible", kCross, false},
      {"business to personal", biz, personal, "x.jpg", nullptr, "incompatible", kCross, false},
      {"two business drives", biz, biz2, "x.jpg", nullptr, "incompatible",
       "Can't server-side copy - cross-drive between difference OneDrive for business (Not SharePoint)", false},
      {"one business drive", biz, bizOther, "copied/a.jpg", nullptr, "", "", true},
      {"same name when lowercase", biz, biz, "A.JPG", nullptr,
       "can't copy \"a.jpg\" -> \"A.JPG\" as are same name when lowercase", "", false},
      {"no location", biz, biz, "b.jpg",
       [&] { graph_.AddFault({.method = "POST", .path = "*/copy", .status = 202, .body = "{}"}); },
       "didn't receive location header in copy response", "", true},
      {"access denied", biz, biz, "c.jpg", [&] { graph_.SetCopyOutcome("failed", "AccessDenied_x"); },
       "incompatible", "Server-side copy failed - file not shared between drives", true},
      {"failed", biz, biz, "d.jpg", [&] { graph_.SetCopyOutcome("failed", "generalException"); },
       "d.jpg: async operation returned \"failed\"", "", true},
      {"delete failed", biz, biz, "e.jpg", [&] { graph_.SetCopyOutcome("deleteFailed"); },
       "e.jpg: async operation returned \"deleteFailed\"", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fake service, so log, faults and outcome are reset before arrange sets
    // up the next one. In the other order the reset would undo the arrangement.
    graph_.ClearLog();
    graph_.ClearFaults();
    graph_.SetCopyOutcome("completed");
    if (c.arrange) c.arrange();
    testing::LogCapture logs;
    auto src = Obj(c.from, "a.jpg");
    ASSERT_TRUE(src);
    auto got = c.to->Copy(ctx_, src, c.dst);
    // For refused pairs this proves that the decision was made locally, without a copy request to
    // the service.
    EXPECT_EQ(CopyPosts() > 0, c.posted);
    if (!c.debug.empty()) EXPECT_TRUE(logs.Has("DEBUG: " + c.debug)) << c.debug;
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ((*got)->Remote(), c.dst);
      EXPECT_EQ(Content(c.to, c.dst), "AAAA");
      // The number of polls is not fixed here; CopyWaitsOnTheClock checks it exactly.
      EXPECT_GE(Monitors(), 1u);
      // The monitor URL must be fetched without credentials, which is why waitForJob uses a plain
      // client instead of the remote's own.
      for (const auto& m : Requests("GET", "/monitor/")) EXPECT_FALSE(m.authorization);
      auto post = Requests("POST", "/copy");
      ASSERT_EQ(post.size(), 1u);
      EXPECT_NE(post[0].target.find("@microsoft.graph.conflictBehavior=replace"), std::string::npos);
    } else if (c.error == "incompatible") {
      ASSERT_FALSE(got);
      // Compared with Is and not by text, because callers recognise the sentinel and not its
      // message.
      EXPECT_TRUE(Is(got.error(), fs::ErrorCopyIncompatible)) << got.error().Message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

// A job still running is polled once a second on the clock until the
// timeout; with timeout 0 it is polled on until it ends.
TEST_F(CopyMoveTest, CopyWaitsOnTheClock) {
  // The copy runs on a fake clock, so the waits take no real time and the number of polls is
  // exact.
  std::string dir = graph_.AddFolder(Root(), "photos");
  graph_.AddFile(dir, "a.jpg", "AAAA");
  auto f = MakeFs(Settings(), "photos");
  time::FakeClock clock;
  Context ctx = context::WithClock(ctx_, clock);

  struct Case {
    time::Duration timeout;
    int polls;
    std::string error;
    std::size_t monitors;
  };
  // With a 3s timeout the polls fall at 0, 1 and 2 seconds, far short of the 100 the job would
  // need. With timeout 0 the job is reported as running three times and the fourth poll sees it
  // completed.
  for (const Case& c : {Case{3 * time::Second, 100, "async operation didn't complete after 3s", 3},
                        Case{time::Duration(0), 3, "", 4}}) {
    SCOPED_TRACE(c.monitors);
    ci_->Timeout = c.timeout;
    graph_.SetCopyPolls(c.polls);
    graph_.ClearLog();
    auto src = Obj(f, "a.jpg");
    const std::string dst = c.error.empty() ? "done.jpg" : "late.jpg";
    // Copy blocks in its sleep until the fake clock moves, so it needs a thread of its own while
    // this one advances the clock.
    auto job = std::async(std::launch::async, [&] { return f->Copy(ctx, src, dst); });
    // Each poll waits a second on the clock before the next: one poll per
    // advance, never more.
    for (std::size_t i = 1; i < c.monitors; ++i) {
      clock.WaitForTimers(1);
      EXPECT_EQ(Monitors(), i);
      clock.Advance(time::Second);
    }
    // After its third poll, at 2 seconds, the timed-out copy sleeps once more. This last advance
    // brings the clock to the 3 second deadline; without it job.get() would never return. The
    // successful case ends on its last poll and has no timer left.
    if (!c.error.empty()) {
      clock.WaitForTimers(1);
      clock.Advance(time::Second);
    }
    auto got = job.get();
    EXPECT_EQ(Monitors(), c.monitors);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

// A destination in the way is set aside: deleted after success, restored
// after failure.
TEST_F(CopyMoveTest, CopyOverAnExistingDestination) {
  std::string dir = graph_.AddFolder(Root(), "photos");
  graph_.AddFile(dir, "a.jpg", "new");
  auto f = MakeFs(Settings(), "photos");
  // The failing round comes first: it must leave "old" in place, and the second round then
  // replaces that same file.
  for (bool fail : {true, false}) {
    SCOPED_TRACE(fail);
    if (!graph_.Item(dir)) break;
    auto old = f->NewObject(ctx_, "b.jpg");
    // Adds the file in the first round; in the second one the restored b.jpg is already there.
    if (!old) graph_.AddFile(dir, "b.jpg", "old");
    graph_.SetCopyOutcome(fail ? "failed" : "completed");
    auto got = f->Copy(ctx_, Obj(f, "a.jpg"), "b.jpg");
    EXPECT_EQ(got.has_value(), !fail);
    EXPECT_EQ(Content(f, "b.jpg"), fail ? "old" : "new");
    auto list = f->List(ctx_, "");
    ASSERT_TRUE(list);
    // A third entry would be the old destination still under the name it was set aside with.
    EXPECT_EQ(list->size(), 2u);  // a.jpg and b.jpg, nothing set aside left
  }
}

// Moves: one PATCH within a drive, a refusal between drives.
TEST_F(CopyMoveTest, Move) {
  const std::string drive = graph_.DefaultDriveID();
  std::string photos = graph_.AddFolder(Root(), "photos");
  std::string other = graph_.AddFolder(Root(), "other");
  // This Unix time is 2017-07-14T02:40:00Z, the text expected in the PATCH body below.
  const time::Time created = time::Time::Unix(1500000000);
  std::string a = graph_.AddFile(photos, "a.jpg", "AAAA", time::Time::Unix(1600000000));
  std::string b = graph_.AddFile(photos, "b.jpg", "BBBB");
  auto f = MakeFs(Settings());

  // A rename in one folder, then a move keeping the name; the PATCH carries
  // the source's creation time.
  auto src = Obj(f, "photos/a.jpg");
  ASSERT_TRUE(src);
  // Set by hand so that it differs from the modification time of 1600000000. The body then shows
  // that Move sent the creation time and did not fall back to the other one.
  src->meta()->btime = created;
  graph_.ClearLog();
  auto renamed = f->Move(ctx_, src, "photos/renamed.jpg");
  ASSERT_TRUE(renamed) << renamed.error().Message();
  // Looking the item up by its first identifier shows that it was renamed in place and not created
  // anew.
  EXPECT_EQ(graph_.Item(a)->name, "renamed.jpg");
  EXPECT_EQ(graph_.Item(a)->parent_id, photos);
  auto patches = Requests("PATCH");
  ASSERT_FALSE(patches.empty());
  // The first PATCH is the move itself; the check does not depend on whether others follow for
  // metadata.
  auto body = nlohmann::json::parse(patches[0].body);
  EXPECT_EQ(body["fileSystemInfo"]["createdDateTime"], "2017-07-14T02:40:00Z");
  EXPECT_EQ(body["name"], "renamed.jpg");
  auto moved = f->Move(ctx_, Obj(f, "photos/b.jpg"), "other/b.jpg");
  ASSERT_TRUE(moved) << moved.error().Message();
  EXPECT_EQ(graph_.Item(b)->name, "b.jpg");
  EXPECT_EQ(graph_.Item(b)->parent_id, other);
  EXPECT_EQ(Content(f, "other/b.jpg"), "BBBB");

  // The service naming the drive in other letter case than before: the
  // same drive, moved.
  auto source = Obj(f, "photos/renamed.jpg");
  graph_.SetUpperCaseReferences(drive, true);
  auto g = MakeFs(Settings(), "other");
  auto back = g->Move(ctx_, source, "a.jpg");
  // Switched back before the assertion, so the checks that follow run with the usual spelling.
  graph_.SetUpperCaseReferences(drive, false);
  // The request log is built only when the assertion fails, because the streamed expression is
  // evaluated just then.
  ASSERT_TRUE(back) << back.error().Message() << [&] {
    std::string out;
    for (const auto& r : graph_.Log()) out += r.method + " " + r.target + " " + std::to_string(r.status) + "\n";
    return out;
  }();
  EXPECT_EQ(graph_.Item(a)->parent_id, other);

  // Another drive: the fallback, with no PATCH.
  const std::string business = graph_.AddDrive("business", "Docs");
  // The remote on the business drive receives an object of the default drive. The drive
  // identifiers differ in more than letter case, so the move must be refused.
  auto h = MakeFs(Settings(business));
  graph_.ClearLog();
  testing::LogCapture logs;
  auto refused = h->Move(ctx_, Obj(f, "other/b.jpg"), "b.jpg");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), fs::ErrorMoveIncompatible));
  EXPECT_TRUE(logs.Logged("Can't move files between drives"));
  EXPECT_TRUE(Requests("PATCH").empty());
}

// Covers the three outcomes of DirMove: a destination that exists, a move within one drive, and a
// refusal between drives.
TEST_F(CopyMoveTest, DirMove) {
  std::string photos = graph_.AddFolder(Root(), "photos");
  std::string y2024 = graph_.AddFolder(photos, "2024");
  graph_.AddFile(y2024, "a.jpg", "AAAA");
  graph_.AddFolder(Root(), "taken");
  auto f = MakeFs(Settings());
  // This lookup matters for the end of the test: without a cached photos/2024, the check that the
  // old path is gone could pass even if the cache were not flushed.
  ASSERT_TRUE(Obj(f, "photos/2024/a.jpg"));  // the cache knows photos/2024 now

  // An existing destination: refused before any request of the move.
  graph_.ClearLog();
  Error err = f->DirMove(ctx_, f, "photos", "taken");
  EXPECT_TRUE(Is(err, fs::ErrorDestinationDirExists)) << (err ? err.Message() : "");
  EXPECT_TRUE(Requests("PATCH").empty());

  // A null Error converts to false, so ASSERT_FALSE here means that the move succeeded. The parent
  // "archive" does not exist beforehand.
  ASSERT_FALSE(f->DirMove(ctx_, f, "photos", "archive/photos")) << "move";
  // One request is enough for the whole tree, since the files below the folder follow their
  // parent.
  EXPECT_EQ(Requests("PATCH").size(), 1u);
  EXPECT_TRUE(Obj(f, "archive/photos/2024/a.jpg"));
  // The old path must no longer resolve, neither on the service nor through identifiers left in
  // the cache.
  EXPECT_FALSE(f->NewObject(ctx_, "photos/2024/a.jpg"));

  // Another drive: the fallback.
  const std::string business = graph_.AddDrive("business", "Docs");
  auto g = MakeFs(Settings(business));
  graph_.ClearLog();
  // The business drive has no "archive", so the check for an existing destination passes and the
  // comparison of drives is what refuses the move.
  err = g->DirMove(ctx_, f, "archive", "archive");
  EXPECT_TRUE(Is(err, fs::ErrorDirMoveIncompatible)) << (err ? err.Message() : "");
  EXPECT_TRUE(Requests("PATCH").empty());
}

}  // namespace
}  // namespace ferrow::backend::onedrive
