/*
 * Tests the accounting reader on a fake clock with small in-memory sources, so speeds and times
 * left come out exact. A test gets a reader from Open, moves bytes through it or counts them
 * directly, then compares the file's count from progress with the group's from GetBytes, since the
 * two can differ. The fixture holds one current transfer and one group: a test finishes the
 * current transfer before opening another, and drops or replaces the group when it needs counts
 * from zero.
 */
#include "fs/accounting/accounting.h"

#include <gtest/gtest.h>

#include "fs/accounting/accounting_test_helpers.h"
#include "fs/fserrors/fserrors.h"

namespace ferrow::fs::accounting {
namespace {

class AccountTest : public AccTest {
 protected:
  // A transfer of size bytes with its reader over a source of size bytes.
  AccountPtr Open(int64_t size, const std::string& name = "file") {
    // A group already set is kept, so counts add up over several calls in one test.
    if (!stats) stats = StatsInfo::NewStats(ctx);
    tr = stats->NewTransfer(AccTestEntry(name, size), nullptr);
    // A size of -1 means unknown, so the source still needs a real length.
    return tr->Account(ctx, std::make_unique<AccTestSource>(size < 0 ? 1000 : size, closes));
  }
  void TearDown() override {
    if (tr) tr->Done(ctx, nullptr);
  }

  StatsInfoPtr stats;
  TransferPtr tr;
  // Shared with the source, which the account owns, so the count can be read whatever becomes of
  // the source.
  std::shared_ptr<int> closes = std::make_shared<int>(0);
};

// A limit of 0 is a real limit; -1 turns it off. The 64 bytes still count for the group although
// none are handed on.
TEST_F(AccountTest, MaxTransferCutsHardReads) {
  ci->MaxTransfer = SizeSuffix(0);
  AccountPtr acc = Open(100);
  std::string buf(64, '\0');
  io::IOResult r = acc->Read(io::Bytes(buf.data(), buf.size()));
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err, errMaxTransferReachedFatal);
  EXPECT_EQ(stats->GetBytes(), 64);
  EXPECT_TRUE(fserrors::IsFatalError(r.err));
  EXPECT_TRUE(Is(r.err, errMaxTransferReached));
}

TEST_F(AccountTest, MaxTransferOfHundredWithSixtyFourByteReads) {
  ci->MaxTransfer = SizeSuffix(100);
  AccountPtr acc = Open(1000);
  std::string buf(64, '\0');
  struct Want {
    std::size_t n;
    bool fatal;
    int64_t group;
  };
  // The second read takes the group from 64 to 128 but hands on only the 36 bytes left under 100.
  // The third is refused before it reads, so the group stays at 128.
  for (Want w : {Want{64, false, 64}, Want{36, true, 128}, Want{0, true, 128}}) {
    io::IOResult r = acc->Read(io::Bytes(buf.data(), buf.size()));
    EXPECT_EQ(r.n, w.n);
    EXPECT_EQ(r.err == errMaxTransferReachedFatal, w.fatal);
    EXPECT_EQ(stats->GetBytes(), w.group);
  }
}

TEST_F(AccountTest, SoftAndCautiousNeverCut) {
  for (CutoffMode mode : {CutoffModeSoft, CutoffModeCautious}) {
    ci->MaxTransfer = SizeSuffix(10);
    ci->CutoffMode = mode;
    stats = StatsInfo::NewStats(ctx);
    // The group starts far above the limit of 10, where a hard cut-off would stop the first read.
    stats->Bytes(1000);
    AccountPtr acc = Open(500);
    EXPECT_EQ(ReadThrough(*acc, 64), 500);
    tr->Done(ctx, nullptr);
    tr = nullptr;
  }
}

TEST_F(AccountTest, AccountReadAndWriteToCountWithinTheLimit) {
  ci->MaxTransfer = SizeSuffix(100);
  AccountPtr acc = Open(1000);
  EXPECT_FALSE(acc->AccountRead(60));
  // Only 40 of the second 60 bytes fit under 100, and just those are counted, for file and group
  // alike; a cut Read counts in the group all it took.
  EXPECT_EQ(acc->AccountRead(60), errMaxTransferReachedFatal);
  EXPECT_EQ(acc->progress().first, 100);
  EXPECT_EQ(stats->GetBytes(), 100);

  tr->Done(ctx, nullptr);
  // Makes Open start a new group, so the 100 bytes above stay out of the 70000 expected below.
  stats = nullptr;
  ci->MaxTransfer = SizeSuffix(-1);
  AccountPtr acc2 = Open(70000);
  io::Buffer out;
  auto n = acc2->WriteTo(out);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 70000);
  EXPECT_EQ(out.Len(), 70000u);
  EXPECT_EQ(stats->GetBytes(), 70000);
}

TEST_F(AccountTest, ReadAheadBuffers) {
  struct Case {
    int64_t size;
    int64_t buffer_size;
    int64_t want;
  };
  // One buffer per whole MiB of the file, capped by the option: 500 KiB gives 0, 5 MiB gives 5, 64
  // MiB gives 16. A stream gets the full 16.
  for (Case c : {Case{500 * Kibi, 16 * Mebi, 0}, Case{5 * Mebi, 16 * Mebi, 5}, Case{-1, 16 * Mebi, 16},
                 Case{64 * Mebi, 16 * Mebi, 16}, Case{5 * Mebi, 0, 0}}) {
    EXPECT_EQ(readAheadBuffers(c.size, c.buffer_size), c.want) << c.size << " " << c.buffer_size;
  }
  EXPECT_FALSE(Open(500 * Kibi, "small")->WithBuffer().HasBuffer());
  tr->Done(ctx, nullptr);
  AccountPtr big = Open(5 * Mebi, "big");
  // True before the first read, although read-ahead starts only with that read.
  EXPECT_TRUE(big->WithBuffer().HasBuffer());
  EXPECT_EQ(ReadThrough(*big, 100000), 5 * Mebi);
}

TEST_F(AccountTest, CloseTwiceClosesOnce) {
  AccountPtr acc = Open(10);
  EXPECT_FALSE(acc->Close());
  EXPECT_FALSE(acc->Close());
  tr->Done(ctx, nullptr);
  tr = nullptr;
  // Checked after Done, so that a close made there would show up too.
  EXPECT_EQ(*closes, 1);
}

TEST_F(AccountTest, UpdateReaderRestartsTheFileNotTheGroup) {
  AccountPtr acc = Open(100);
  ReadThrough(*acc, 30);
  EXPECT_EQ(acc->progress().first, 100);
  // A second Account call on the same transfer gives back the same reader with its input replaced,
  // as a retry needs.
  EXPECT_EQ(tr->Account(ctx, std::make_unique<AccTestSource>(100)), acc);
  EXPECT_EQ(acc->progress().first, 0);
  EXPECT_NE(acc->String().find(":  0% /100,"), std::string::npos) << acc->String();
  EXPECT_EQ(stats->GetBytes(), 100);
  ReadThrough(*acc, 30);
  EXPECT_EQ(stats->GetBytes(), 200);

  // Reset drops the reader: the next one is fresh.
  tr->Reset(ctx);
  AccountPtr fresh = tr->Account(ctx, std::make_unique<AccTestSource>(100));
  EXPECT_NE(fresh, acc);
  EXPECT_EQ(fresh->progress().first, 0);
  // The in-progress map must hold the new reader under the unchanged name.
  EXPECT_EQ(stats->InProgress().get("file"), fresh);
}

TEST_F(AccountTest, ProgressLineSpeedAndTimeLeft) {
  AccountPtr acc = Open(10 * Mebi, "a/quarter/read.bin");
  EXPECT_EQ(acc->eta().second, false);
  ASSERT_FALSE(acc->AccountRead(Mebi));
  clock.Advance(time::Second);
  ASSERT_FALSE(acc->AccountRead(Mebi + Mebi / 2));
  // The averaging task saw 1 MiB in the first second, hence 1Mi/s. The count is then 2.5 of 10
  // MiB, which is 25%, and the remaining 7.5 MiB take 7 whole seconds. The 18-character name is
  // padded to 20.
  EXPECT_EQ(acc->String(), "  a/quarter/read.bin: 25% /10Mi, 1Mi/s, 7s");
  auto [left, ok] = acc->eta();
  EXPECT_TRUE(ok);
  EXPECT_EQ(left, 7 * time::Second);

  rc::Params item;
  acc->rcStats(item);
  EXPECT_EQ(*item["percentage"].AsInt(), 25);
  EXPECT_EQ(*item["eta"].AsFloat(), 7.0);
  EXPECT_EQ(*item["speedAvg"].AsFloat(), static_cast<double>(Mebi));
  // The mean since the first byte: 2.5 MiB in one second.
  EXPECT_EQ(*item["speed"].AsFloat(), 2.5 * Mebi);

  tr->Done(ctx, nullptr);
  ci->DataRateUnit = "bits";
  ci->StatsFileNameLength = 0;
  AccountPtr stream = Open(-1, "stream");
  ASSERT_FALSE(stream->AccountRead(100));
  // The clock has not moved since Open, so the speed is 0; the unknown size gives 0%, "off" and no
  // time left.
  EXPECT_EQ(stream->String(), "stream:  0% /off, 0/s, -");
}

TEST_F(AccountTest, ServerSideAndDryRunCounting) {
  AccountPtr acc = Open(100);
  acc->DryRun(40);
  EXPECT_EQ(acc->progress().first, 40);
  EXPECT_EQ(stats->GetBytes(), 40);
  acc->ServerSideCopyEnd(10);
  EXPECT_EQ(stats->GetBytes(), 50);

  TransferPtr check = stats->NewCheckingTransfer(AccTestEntry("checked", 7), "checking");
  AccountPtr cacc = check->Account(ctx, std::make_unique<AccTestSource>(7));
  // For a checking transfer, server-side copies and moves leave the group at 50.
  cacc->ServerSideCopyEnd(7);
  cacc->ServerSideMoveEnd(7);
  EXPECT_EQ(stats->GetBytes(), 50);
  check->Done(ctx, nullptr);
  EXPECT_EQ(stats->GetChecks(), 1);
}

TEST_F(AccountTest, UnWrapKeepsAccountingOutermost) {
  io::StringReader plain("abc");
  auto [in, wrap] = UnWrap(plain);
  EXPECT_EQ(&in, &plain);
  auto same = std::make_unique<io::StringReader>("x");
  io::Reader* raw = same.get();
  EXPECT_EQ(wrap(std::move(same)).get(), raw);

  AccountPtr acc = Open(10);
  auto [inner, rewrap] = UnWrap(*acc);
  // Twelve bytes go through a transfer of size 10: the count follows what is read and is not held
  // to the expected size.
  std::unique_ptr<io::Reader> outer = rewrap(std::make_unique<io::StringReader>("0123456789ab"));
  EXPECT_NE(dynamic_cast<Accounter*>(outer.get()), nullptr);
  EXPECT_EQ(ReadThrough(*outer, 5), 12);
  EXPECT_EQ(acc->progress().first, 12);
  // A further stream unwraps to its own inner stream.
  auto [inner2, wrap2] = UnWrap(*outer);
  EXPECT_EQ(dynamic_cast<io::StringReader*>(&inner2) != nullptr, true);
  (void)inner;
  (void)wrap2;
}

TEST_F(AccountTest, FinishedRecordsSnapshotAndLeaveTheMaps) {
  AccountPtr acc = Open(10, "done.txt");
  ReadThrough(*acc, 4);
  tr->Done(ctx, errors::Text("lost connection"));
  EXPECT_EQ(stats->InProgress().get("done.txt"), nullptr);
  TransferSnapshot s = tr->Snapshot();
  EXPECT_EQ(s.Bytes, 10);
  EXPECT_EQ(s.What, "transferring");
  const std::string json = s.MarshalJSON();
  // A result of 0 from rfind at position 0 means the text starts with this prefix, which fixes the
  // order of the keys.
  EXPECT_EQ(json.rfind("{\"error\":\"lost connection\",\"name\":\"done.txt\",\"size\":10,\"bytes\":10,", 0), 0u)
      << json;
  EXPECT_EQ(json.find("srcFs"), std::string::npos);
  tr->Done(ctx, nullptr);  // a second Done changes nothing
  EXPECT_EQ(stats->GetErrors(), 1);
  tr = nullptr;
}

TEST_F(AccountTest, ListTextAndShortenedNames) {
  struct Case {
    const char* in;
    int n;
    const char* want;
  };
  // The ellipsis counts towards the length: 5 + 1 + 4 makes 10. Lengths are in characters, not
  // bytes, as the two-byte letters show.
  for (Case c : {Case{"abcdefghijklmnop", 10, "abcde\u2026mnop"}, Case{"abcdefghij", 10, "abcdefghij"},
                 Case{"abcdefghijklmnop", 0, "abcdefghijklmnop"}, Case{"abc", 1, "\u2026"},
                 Case{"\u00e9\u00e9\u00e9\u00e9", 3, "\u00e9\u2026\u00e9"}}) {
    EXPECT_EQ(shortenName(c.in, c.n), c.want);
  }
  ci->StatsFileNameLength = 10;
  stats = StatsInfo::NewStats(ctx);
  TransferPtr b = stats->NewCheckingTransfer(AccTestEntry("b", 1), "hashing");
  TransferPtr a = stats->NewCheckingTransfer(AccTestEntry("a", 1), "hashing");
  TransferPtr both = stats->NewCheckingTransfer(AccTestEntry("c", 1), "checking");
  TransferPtr moving = stats->NewTransfer(AccTestEntry("c", 1), nullptr);
  transferMap m(4, "checking");
  for (const TransferPtr& t : {a, b, both}) m.add(t);
  transferMap excl(4, "transferring");
  excl.add(moving);
  // The checking record "c" is left out because the other map holds a transfer of the same name,
  // though remotes still lists it.
  EXPECT_EQ(m.String(ctx, stats->InProgress(), &excl), " *          a: hashing\n *          b: hashing");
  EXPECT_EQ(m.remotes(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(a->Snapshot().Checked);
  EXPECT_EQ(a->Snapshot().What, "hashing");
  for (const TransferPtr& t : {a, b, both, moving}) t->Done(ctx, nullptr);
}

}  // namespace
}  // namespace ferrow::fs::accounting
