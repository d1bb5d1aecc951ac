// The walks that do one thing per object: counting, feeding a queue,
// hash lines, and the look-up of one listing entry.
#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/strfmt/strings.h"
#include "fs/operations/dirs.h"
#include "fs/operations/hashsum.h"
#include "fs/operations/lsjson.h"
#include "fs/operations/operations.h"
#include "fs/operations/opstest.h"
#include "testing/log_capture.h"
#include "testing/memtree.h"

namespace ferrow::fs::operations {
namespace {

using ferrow::testing::LogCapture;
using ferrow::testing::MakeMemFs;
using ferrow::testing::MemOp;

class WalkersTest : public TreeOpsTest {};

TEST_F(WalkersTest, CountTellsSizelessObjectsApart) {
  Put("d/empty", "");
  Put("d/sub/ten", "0123456789");
  Put("d/sub/unknown", "abc");
  store->MarkSizeless("d/sub/unknown");
  auto f = MakeMemFs(ctx, "d", {.listR = true});
  auto got = Count(ctx, f);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->objects, 3);
  EXPECT_EQ(got->size, 10);
  EXPECT_EQ(got->sizeless, 1);

  // A failed walk gives its error and no counts.
  store->FailNext(MemOp::List, "d*", ErrorAccessDenied, 100);
  auto failed = Count(ctx, MakeMemFs(ctx, "d"));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(Is(failed.error(), ErrorAccessDenied)) << failed.error().Message();
}

TEST_F(WalkersTest, ListToChanOfAMissingDirectoryClosesEmptyAndQuietly) {
  Put("d/a");
  auto f = MakeMemFs(ctx, "d");
  LogCapture log;
  ObjectsFeed feed = listToChan(ctx, f, "nosuch");
  EXPECT_FALSE(feed.objects->Recv(ctx));
  feed.task.join();
  EXPECT_TRUE(log.Lines().empty()) << ::testing::PrintToString(log.Lines());
  EXPECT_EQ(Stats()->GetErrors(), 0);

  // Any other listing failure is counted and logged.
  store->FailNext(MemOp::List, "d*", ErrorAccessDenied, 100);
  ObjectsFeed failing = listToChan(ctx, f, "");
  EXPECT_FALSE(failing.objects->Recv(ctx));
  failing.task.join();
  EXPECT_TRUE(log.Has("ERROR: failed to list: permission denied")) << ::testing::PrintToString(log.Lines());
  EXPECT_GE(Stats()->GetErrors(), 1);
}

// A writer that takes its bytes one at a time, letting other threads run
// between them, so that two writes running at once would mix.
class TricklingWriter : public io::Writer {
 public:
  io::IOResult Write(io::ConstBytes p) override {
    for (char b : p) {
      {
        std::lock_guard lock(mu_);
        text_ += b;
      }
      std::this_thread::yield();
    }
    return {p.size(), nullptr};
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

TEST_F(WalkersTest, HashLinesOfConcurrentTasksStayWhole) {
  hash::RegisterBuiltins();
  constexpr int kFiles = 200;
  for (int i = 0; i < kFiles; ++i) Put("d/f" + std::to_string(i), std::string(static_cast<std::size_t>(i), 'x'));
  auto f = MakeMemFs(ctx, "d");
  ci->Checkers = 8;
  TricklingWriter out;
  ASSERT_FALSE(HashLister(ctx, hash::MD5, false, false, f, &out));
  const std::regex line("[0-9a-f]{32}  f[0-9]+");
  int lines = 0;
  const std::string text = out.Text();
  for (auto l : strfmt::Split(text, "\n")) {
    if (l.empty()) continue;
    ++lines;
    EXPECT_TRUE(std::regex_match(std::string(l), line)) << l;
  }
  EXPECT_EQ(lines, kFiles);
}

// Pools sized by --checkers or --transfers run one task when the option
// is below 1, rather than none that would never drain their queue.
TEST_F(WalkersTest, PoolsSizedBelowOneStillRunOneTask) {
  hash::RegisterBuiltins();
  ci->Checkers = 0;
  ci->Transfers = 0;
  for (int i = 0; i < 5; ++i) Put("d/sub" + std::to_string(i) + "/f", "x");
  store->AddDir("d/empty/deeper");
  auto f = MakeMemFs(ctx, "d");
  for (bool download : {false, true}) {
    SCOPED_TRACE(download);
    io::Buffer out;
    ASSERT_FALSE(HashLister(ctx, hash::MD5, false, download, f, &out));
    EXPECT_EQ(strfmt::Split(out.String(), "\n").size(), 6u) << out.String();
  }
  ASSERT_FALSE(Delete(ctx, f));
  EXPECT_TRUE(store->Paths().empty());
  ASSERT_FALSE(Rmdirs(ctx, f, "", true));
  EXPECT_FALSE(store->DirExists("d/empty"));
  EXPECT_FALSE(store->DirExists("d/sub0"));
}

TEST_F(WalkersTest, StatJSONFindsNamesBySimpleCaseFolding) {
  struct Case {
    std::string name;
    bool caseInsensitive;
    std::string asked;
    std::string found;  // "" : none
  };
  const std::vector<Case> cases = {
      {"exact", false, "Photos", "Photos"},
      {"case_sensitive", false, "PHOTOS", ""},
      {"folded", true, "pHOTOS/", "Photos"},
      {"kelvin_sign", true, "\u212aeys", "keys"},
      // Simple folding leaves the dotless i alone.
      {"dotless_i", true, "L\u0131st", ""},
      {"sharp_s", true, "Stra\u1e9ee", "Stra\u00dfe"},
  };
  store->AddDir("d/Photos");
  store->AddDir("d/keys");
  store->AddDir("d/List");
  store->AddDir("d/Stra\u00dfe");
  ListJSONOpt opt;
  opt.DirsOnly = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = MakeMemFs(ctx, "d", {.caseInsensitive = c.caseInsensitive});
    auto got = StatJSON(ctx, f, c.asked, opt);
    ASSERT_TRUE(got) << got.error().Message();
    if (c.found.empty()) {
      EXPECT_EQ(*got, nullptr);
    } else {
      ASSERT_NE(*got, nullptr);
      EXPECT_EQ((*got)->Path, c.found);
      EXPECT_TRUE((*got)->IsDir);
    }
  }
}

}  // namespace
}  // namespace ferrow::fs::operations
