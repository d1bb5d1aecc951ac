/*
 * Checks the shared helpers behind the file operations: how two remotes are compared, when a
 * source and a destination overlap, how failed calls are retried, and what is printed or logged
 * when a destructive step is skipped. Remotes are built over an in-memory store that the fixture
 * resets around each test. Options and filters are set through AddConfig, which returns a derived
 * context beside the object to change, so the fixture's own context keeps its defaults. Log output
 * is read back through a LogCapture, which has to be in scope before the call under test.
 */
#include "fs/operations/operations.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/strfmt/strings.h"
#include "fs/config/password.h"
#include "fs/config_info.h"
#include "fs/filter/filter.h"
#include "fs/fserrors/fserrors.h"
#include "fs/log/handler.h"
#include "fs/object/object.h"
#include "lib/pacer/pacer.h"
#include "testing/log_capture.h"
#include "testing/memtree.h"

namespace ferrow::fs::operations {
namespace {

using ferrow::testing::LogCapture;
using ferrow::testing::MakeMemFs;
using ferrow::testing::MemStore;

// Separate MakeMemFs calls see the same stored files, so leftovers of one test would reach the
// next. The reset before a test covers whatever ran earlier, and the one after it leaves nothing
// behind for other fixtures.
class OperationsTest : public ::testing::Test {
 protected:
  void SetUp() override { MemStore::ResetAll(); }
  void TearDown() override { MemStore::ResetAll(); }
  Context ctx;
};

// A remote of the shared store under another configuration name.
FsPtr OtherConfig(const Context& ctx, const std::string& root) {
  // The opt=other parameter in the connection string is enough to make SameConfig false against a
  // MakeMemFs remote, while the backend type stays the same.
  return NewFs(ctx, ":testmem,opt=other:" + root).f;
}

// Same needs equal configuration and root, SameDir also forgives letter case on case-insensitive
// remotes, SameConfig ignores the root, and SameRemoteType ignores the options too. The slashes
// around /backup/ make no difference to the root.
TEST_F(OperationsTest, IdentityOfRemotes) {
  auto a = MakeMemFs(ctx, "backup");
  auto aSlash = MakeMemFs(ctx, "/backup/");
  auto b = MakeMemFs(ctx, "Backup");
  auto other = OtherConfig(ctx, "backup");
  auto ci = MakeMemFs(ctx, "Backup", {.caseInsensitive = true});
  auto ci2 = MakeMemFs(ctx, "backup", {.caseInsensitive = true});
  ASSERT_TRUE(a && aSlash && b && other && ci && ci2);

  EXPECT_TRUE(Same(*a, *aSlash));
  EXPECT_FALSE(Same(*a, *b));  // case counts
  EXPECT_FALSE(Same(*a, *other));
  EXPECT_TRUE(SameDir(*a, *aSlash));
  EXPECT_FALSE(SameDir(*a, *b));
  // These two roots differ in case alone, and the pair is what separates the two functions:
  // SameDir folds the case, Same compares the roots as written.
  EXPECT_TRUE(SameDir(*ci, *ci2));
  EXPECT_FALSE(Same(*ci, *ci2));

  EXPECT_TRUE(SameConfig(*a, *b));
  EXPECT_FALSE(SameConfig(*a, *other));
  // One match in the list is enough: other fails, but b has the configuration of a. A list without
  // a match gives false, and so does an empty one.
  EXPECT_TRUE(SameConfigArr(*a, {other, b}));
  EXPECT_FALSE(SameConfigArr(*a, {other}));
  EXPECT_FALSE(SameConfigArr(*a, {}));

  EXPECT_TRUE(SameRemoteType(*a, *other));
  EXPECT_FALSE(SameRemoteType(*a, *object::MemoryFs()));
}

TEST_F(OperationsTest, OverlappingRootsAndFilters) {
  struct Case {
    std::string dst, src;
    bool caseInsensitive;
    std::string rule;  // a filter rule, or ""
    bool overlap;
  };
  const std::vector<Case> cases = {
      {"backup", "backup/photos", false, "", true},
      {"backup/photos", "backup", false, "", true},
      {"backup", "backup/photos", false, "- photos/**", false},
      {"backup/photos", "backup", false, "- photos/**", false},
      {"backup", "backup/photos/2024", false, "- photos/**", false},
      {"backup", "backup/photos", false, "- other/**", true},
      {"backup", "backup2", false, "", false},
      {"a/b", "a/bc", false, "", false},
      {"", "anything/below", false, "", true},
      {"backup", "backup", false, "- **", true},
      {"Backup", "backup", false, "", false},
      {"Backup", "backup", true, "", true},
      {"backup\\photos", "backup/photos", false, "", true},
      {"BACKUP", "backup/photos", true, "- photos/**", false},
      // Lower-casing makes this root longer in bytes: the cut still falls
      // after whole path elements.
      {"\u023A", "\u2C65/photos", true, "- photos/**", false},
      {"\u023A", "\u2C65/photos", true, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dst + " | " + c.src + " | " + c.rule);
    auto dst = MakeMemFs(ctx, c.dst, {.caseInsensitive = c.caseInsensitive});
    auto src = MakeMemFs(ctx, c.src, {.caseInsensitive = c.caseInsensitive});
    // A new filter for each row keeps the rule of one case from applying to the next.
    auto [fctx, fi] = filter::AddConfig(ctx);
    if (!c.rule.empty()) {
      // An Error tests true when it holds a failure, so ASSERT_FALSE means that the rule was
      // accepted.
      ASSERT_FALSE(fi->AddRule(c.rule));
    }
    EXPECT_EQ(OverlappingFilterCheck(fctx, dst, src), c.overlap);
  }
  // Another configuration never overlaps, even on the same store and root.
  EXPECT_FALSE(OverlappingFilterCheck(ctx, MakeMemFs(ctx, "backup"), OtherConfig(ctx, "backup")));
}

// One pair of remotes and one filter serve the whole test, and what changes is the store: first no
// marker file, then a marker in the inner root, then a marker whose look-up fails.
TEST_F(OperationsTest, OverlapExcludedByMarkerFileOrUndecidable) {
  auto outer = MakeMemFs(ctx, "backup");
  auto inner = MakeMemFs(ctx, "backup/photos");
  auto [fctx, fi] = filter::AddConfig(ctx);
  fi->Opt.ExcludeFile = {".nosync"};
  EXPECT_TRUE(OverlappingFilterCheck(fctx, outer, inner));
  outer->Store()->PutFile("backup/photos/.nosync", "", time::Time::Unix(1));
  EXPECT_FALSE(OverlappingFilterCheck(fctx, outer, inner));

  // A look-up that fails counts as overlapping, and says so.
  LogCapture log;
  // The marker still exists here, so a working look-up would give false as it did above. The
  // failure is tied to NewObject on that one path, which shows that the check asks the store for
  // the marker.
  outer->Store()->FailNext(ferrow::testing::MemOp::NewObject, "backup/photos/.nosync", errors::Text("boom"));
  EXPECT_TRUE(OverlappingFilterCheck(fctx, outer, inner));
  EXPECT_TRUE(log.Has("ERROR: Failed to discover whether directory is included: boom"));
}

TEST_F(OperationsTest, RetryCountsTriesAndStops) {
  struct Case {
    std::string name;
    int maxTries;
    Error err;
    int calls;
  };
  const Error retriable = fserrors::RetryError(errors::Text("flaky"));
  // The maximum counts calls, not repeats after the first, so 3 gives three calls. An error that
  // is not marked as retriable ends the loop after one call, and a maximum of 0 still makes one.
  const std::vector<Case> cases = {
      {"retriable", 3, retriable, 3},
      {"plain", 3, errors::Text("bad"), 1},
      {"no low-level retry", 3, fserrors::NoLowLevelRetryError(errors::Text("bad")), 1},
      {"no tries asked", 0, retriable, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    int calls = 0;
    Error got = Retry(ctx, "subject", c.maxTries, [&] {
      calls++;
      return c.err;
    });
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(got, c.err);
    if (c.name == "retriable") {
      // The last failed try is logged as well, as 3/3, although no further call follows it.
      EXPECT_EQ(log.At(LogLevelDebug), (std::vector<std::string>{"Received error: flaky - low level retry 1/3",
                                                                 "Received error: flaky - low level retry 2/3",
                                                                 "Received error: flaky - low level retry 3/3"}));
    }
  }
  int calls = 0;
  // The first call raises calls to 1 and fails; the second raises it to 2 and returns an empty
  // Error, so the loop stops with one try unused.
  EXPECT_FALSE(Retry(ctx, "subject", 3, [&] { return ++calls < 2 ? retriable : Error(); }));
  EXPECT_EQ(calls, 2);

  // A finished context ends the loop after the try it was finished in.
  auto [cctx, cancel] = context::WithCancel(ctx);
  calls = 0;
  // The lambda holds its own copy of cancel, which is a structured binding. Retry is expected to
  // hand back the error of this try, not a cancellation error, and to leave the other four tries
  // unused.
  Error got = Retry(cctx, "subject", 5, [&, cancel = cancel] {
    calls++;
    cancel();
    return retriable;
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(got, retriable);
}

// The wait runs on a fake clock, so the five seconds cost no real time.
TEST_F(OperationsTest, RetryWaitsAsTheServerAsks) {
  time::FakeClock clock;
  Context cctx = context::WithClock(ctx, clock);
  LogCapture log;
  int calls = 0;
  // The helper thread blocks until a timer is set and then moves the clock. Moving it earlier
  // would let the five seconds pass before the timer exists, and Retry would wait for an advance
  // that never comes. The thread is declared after the clock, so it is joined before the clock is
  // destroyed.
  std::jthread advancer([&] {
    clock.WaitForTimers(1);
    clock.Advance(5 * time::Second);
  });
  Error got = Retry(cctx, "subject", 3, [&] {
    return ++calls == 1 ? lib::pacer::RetryAfterError(errors::Text("slow down"), 5 * time::Second) : Error();
  });
  EXPECT_FALSE(got);
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(log.Logged("Sleeping for 5s (as indicated by the server) to obey Retry-After error: "));
}

// With the default options the recursive flag decides between 1 and -1. A MaxDepth of 3 wins over
// the flag in both cases.
TEST_F(OperationsTest, ConfigMaxDepth) {
  EXPECT_EQ(ConfigMaxDepth(ctx, false), 1);
  EXPECT_EQ(ConfigMaxDepth(ctx, true), -1);
  auto [dctx, ci] = AddConfig(ctx);
  ci->MaxDepth = 3;
  EXPECT_EQ(ConfigMaxDepth(dctx, false), 3);
  EXPECT_EQ(ConfigMaxDepth(dctx, true), 3);
}

TEST_F(OperationsTest, SyncFprintfKeepsLinesWhole) {
  io::Buffer out;
  {
    // The inner scope ends by destroying this vector, which joins the threads, so the buffer is
    // read below after the last write.
    std::vector<std::jthread> writers;
    for (int t = 0; t < 8; ++t) {
      // t is copied because the loop changes it while threads run; out is shared so that the
      // writers compete for it.
      writers.emplace_back([&out, t] {
        for (int i = 0; i < 200; ++i) SyncFprintf(&out, "writer %d line %d of a report\n", t, i);
      });
    }
  }
  auto lines = strfmt::Split(out.View(), "\n");
  // Eight writers of 200 lines give 1600 lines. The text ends in a line break, so the split adds
  // one empty piece, 1601 in all, and the loop below stops before it. Lines mixed into each other
  // would fail the start or end test there.
  ASSERT_EQ(lines.size(), 8u * 200u + 1u);
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    EXPECT_TRUE(lines[i].starts_with("writer ") && lines[i].ends_with(" of a report")) << lines[i];
  }

  // Standard output (given as no writer) goes through the printer in place.
  std::string printed;
  // The printer refers to a local string, so the previous printer has to be back in place before
  // the test returns.
  PrinterFn previous = SetStdoutPrinter([&](std::string_view text) { printed += text; });
  SyncFprintf(nullptr, "%s;%d\n", "a.txt", 4);
  SetStdoutPrinter(previous);
  EXPECT_EQ(printed, "a.txt;4\n");
}

TEST_F(OperationsTest, SkipDestructiveLines) {
  auto obj = object::NewMemoryObject("dir/file.txt", time::Time::Unix(1), std::string(1536, 'x'));
  auto empty = object::NewMemoryObject("empty.txt", time::Time::Unix(1), "");
  struct Case {
    bool dryRun, interactive;
    std::string subject;  // "obj", "empty" or a path text
    bool skip;
    std::string line;
  };
  // With both options set, dry run wins and no question is asked. 1536 bytes are 1.5 times 1024,
  // hence 1.500Ki. An empty object still shows its size, while a path text has none to show.
  const std::vector<Case> cases = {
      {true, false, "obj", true, "NOTICE: Skipped copy as --dry-run is set (size 1.500Ki)"},
      {true, true, "obj", true, "NOTICE: Skipped copy as --dry-run is set (size 1.500Ki)"},
      {true, false, "empty", true, "NOTICE: Skipped copy as --dry-run is set (size 0)"},
      {true, false, "some/path", true, "NOTICE: Skipped copy as --dry-run is set"},
      {false, true, "obj", true, "NOTICE: Skipped copy as --interactive is set (size 1.500Ki)"},
      {false, false, "obj", false, ""},
  };
  // The one question asked (the interactive case without --dry-run) is
  // answered "n".
  io::StringReader answers("n\n");
  io::Buffer questions;
  config::SetPromptInput({&answers, -1});
  config::SetPromptOutput(&questions);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto [cctx, ci] = AddConfig(ctx);
    ci->DryRun = c.dryRun;
    ci->Interactive = c.interactive;
    LogCapture log;
    bool skip = c.subject == "obj"     ? SkipDestructive(cctx, obj, "copy")
                : c.subject == "empty" ? SkipDestructive(cctx, empty, "copy")
                                       : SkipDestructive(cctx, c.subject, "copy");
    EXPECT_EQ(skip, c.skip);
    if (c.line.empty()) {
      EXPECT_TRUE(log.Lines().empty());
    } else {
      EXPECT_EQ(log.Lines(), std::vector<std::string>{c.line});
    }
  }
  // The prompt still points at the local reader and buffer, so both are detached before they go
  // out of scope.
  config::SetPromptInput({});
  config::SetPromptOutput(nullptr);
  // A used-up answer proves that the question was asked. Had the row with both options asked too,
  // it would have taken the answer meant for the interactive row.
  EXPECT_EQ(answers.Len(), 0);
}

TEST_F(OperationsTest, SkipDestructiveJSONCarriesActionAndSize) {
  auto obj = object::NewMemoryObject("file.txt", time::Time::Unix(1), std::string(1536, 'x'));
  auto [cctx, ci] = AddConfig(ctx);
  ci->DryRun = true;
  LogCapture log;
  ASSERT_TRUE(SkipDestructive(cctx, obj, "copy"));
  ASSERT_EQ(log.Records().size(), 1u);
  io::Buffer sink;
  log::OutputHandler h(sink, 0, log::logFormatJSON);
  const std::string line = h.JSONLine(log.Records()[0]);
  // The search is for one unbroken run of text, so it fixes the order of the keys as well as their
  // values.
  EXPECT_NE(line.find("\"msg\":\"Skipped copy as --dry-run is set (size 1.500Ki)\",\"skipped\":\"copy\",\"size\":1536,"
                      "\"object\":\"file.txt\",\"objectType\":\"*object.MemoryObject\""),
            std::string::npos)
      << line;
}

// The whole JSON line of a dry-run delete, its time fixed: the message,
// then the action and size keys, then the object keys.
TEST_F(OperationsTest, DryRunDeleteJSONLines) {
  struct Case {
    int64_t size;
    std::string want;  // the line up to its source key
  };
  const std::string head = "{\"time\":\"2026-01-02T03:04:05Z\",\"level\":\"notice\",";
  const std::string tail = "\"object\":\"a.txt\",\"objectType\":\"*object.staticObjectInfo\",";
  // A size below zero is left out of both the message and the keys, as the -1 and -7 rows show,
  // while 0 is a real size and appears in both.
  const std::vector<Case> cases = {
      {1536, head + "\"msg\":\"Skipped delete as --dry-run is set (size 1.500Ki)\",\"skipped\":\"delete\",\"size\":1536," + tail},
      {0, head + "\"msg\":\"Skipped delete as --dry-run is set (size 0)\",\"skipped\":\"delete\",\"size\":0," + tail},
      {-1, head + "\"msg\":\"Skipped delete as --dry-run is set\",\"skipped\":\"delete\"," + tail},
      {-7, head + "\"msg\":\"Skipped delete as --dry-run is set\",\"skipped\":\"delete\"," + tail},
  };
  auto [cctx, ci] = AddConfig(ctx);
  ci->DryRun = true;
  io::Buffer sink;
  log::OutputHandler h(sink, 0, log::logFormatJSON);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    auto obj = object::NewStaticObjectInfo("a.txt", time::Time::Unix(1), c.size, true);
    LogCapture log;
    ASSERT_TRUE(SkipDestructive(cctx, obj, "delete"));
    ASSERT_EQ(log.Records().size(), 1u);
    auto record = log.Records()[0];
    // The time of the copied record is overwritten so that the line can match the literal time in
    // head.
    record.time = time::Time::Date(2026, 1, 2, 3, 4, 5);
    const std::string line = h.JSONLine(record);
    // The comparison ends where the source key begins; the value of that key is left unchecked.
    EXPECT_EQ(line.substr(0, c.want.size()), c.want) << line;
    EXPECT_TRUE(line.substr(c.want.size()).starts_with("\"source\":")) << line;
  }
}

}  // namespace
}  // namespace ferrow::fs::operations
