/*
 * Checks the equality decisions against in-memory remotes, judging a call by its verdict, by the
 * log lines it leaves, by the per-file report or by what the store holds afterwards. A test puts
 * files into the shared store, opens them through remotes whose options limit hashes, time
 * precision or case handling, and then compares them. Failures are queued in the store for one
 * operation and path, so they have to be queued before the call that is to meet them. The settings
 * come from the config in the context, and a change made there stays in force for the later steps
 * of the same test.
 */
#include "fs/operations/equal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "fs/dir.h"
#include "fs/operations/logger.h"
#include "fs/operations/operations_testing.h"
#include "testing/faulty_object.h"

namespace ferrow::fs::operations {
namespace {

using ferrow::testing::LogCapture;
using ferrow::testing::MemOp;

// Source files carry this time, and a time difference is made by adding to it on the destination
// side.
const time::Time kT0 = time::Time::Unix(1700000000);

class EqualTest : public OpsTest {};

// Runs each row on a freshly reset store with a window of one second. The window is set before the
// row's own changes, so a row may override it.
TEST_F(EqualTest, Decisions) {
  struct Case {
    std::string name;
    std::string srcData, dstData;
    time::Duration dstLater;  // destination time minus source time
    std::function<void(ConfigInfo&)> set;
    // Applies to the destination remote only; the source keeps the defaults. With hashes at -1 the
    // remote offers no hash kind at all.
    ferrow::testing::MemStore::TransferOptions dstOpt;
    // Met by the SetModTime call on dst/f; null lets that call succeed.
    Error setModTimeErr;
    bool want;
    std::string line;  // a line that must be logged, "" for none to check
    bool timeSet;      // the destination got the source's time
  };
  auto none = [](ConfigInfo&) {};
  const time::Duration s = time::Second;
  // The window excludes its end. At 900ms under a 1s window the times count as the same, so abc
  // and abd pass as equal with no look at the content; at exactly 1s they count as different and
  // the md5 decides. When the content matches but setting the time fails with an ordinary error,
  // the answer is still true, because another transfer would bring no new data. The two special
  // errors give false, since only an upload can then correct the time.
  const std::vector<Case> cases = {
      {"sizes differ", "abc", "abcd", {}, none, {}, nullptr, false, "DEBUG: Sizes differ (src 3 vs dst 4)", false},
      {"ignore size, size only", "abc", "abcd", {}, [](ConfigInfo& c) { c.IgnoreSize = c.SizeOnly = true; }, {}, nullptr,
       true, "DEBUG: Sizes identical", false},
      {"size only, other content", "abc", "xyz", 5 * s, [](ConfigInfo& c) { c.SizeOnly = true; }, {}, nullptr, true,
       "DEBUG: Sizes identical", false},
      {"checksum same", "abc", "abc", 5 * s, [](ConfigInfo& c) { c.CheckSum = true; }, {}, nullptr, true,
       "DEBUG: Size and md5 of src and dst objects identical", false},
      {"checksum differs", "abc", "abd", {}, [](ConfigInfo& c) { c.CheckSum = true; }, {}, nullptr, false,
       "DEBUG: md5 differ", false},
      {"within the window", "abc", "abd", 900 * time::Millisecond, none, {}, nullptr, true,
       "DEBUG: Size and modification time the same (differ by 900ms, within tolerance 1s)", false},
      {"window reached, same content", "abc", "abc", s, none, {}, nullptr, true,
       "INFO: Updated modification time in destination", true},
      {"window reached, other content", "abc", "abd", s, none, {}, nullptr, false, "DEBUG: md5 differ", false},
      {"dry run", "abc", "abc", 5 * s, [](ConfigInfo& c) { c.DryRun = true; }, {}, nullptr, true,
       "NOTICE: Skipped update modification time as --dry-run is set (size 3)", false},
      {"no update modtime", "abc", "abc", 5 * s, [](ConfigInfo& c) { c.NoUpdateModTime = true; }, {}, nullptr, true, "",
       false},
      {"immutable", "abc", "abc", 5 * s, [](ConfigInfo& c) { c.Immutable = true; }, {}, nullptr, false,
       "ERROR: Timestamp mismatch between immutable objects", false},
      {"can't set time", "abc", "abc", 5 * s, none, {}, ErrorModTimeUnsettable, false,
       "INFO: src and dst identical but can't set mod time without re-uploading", false},
      {"can't set time without delete", "abc", "abc", 5 * s, none, {}, ErrorModTimeNeedsDelete, false,
       "INFO: src and dst identical but can't set mod time without deleting and re-uploading", false},
      {"setting the time fails", "abc", "abc", 5 * s, none, {}, errors::Text("boom"), true,
       "ERROR: Failed to set modification time: boom", false},
      {"no common hash", "abc", "abc", 5 * s, none, {.hashes = -1}, nullptr, false, "", false},
      {"no common hash, refresh times", "abc", "abc", 5 * s, [](ConfigInfo& c) { c.RefreshTimes = true; },
       {.hashes = -1}, nullptr, true, "INFO: Updated modification time in destination", true},
      {"no times kept", "abc", "abd", 5 * s, none, {.precision = ModTimeUnsupported}, nullptr, true,
       "DEBUG: Sizes identical", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ferrow::testing::MemStore::ResetAll();
    auto [cctx, cci] = AddConfig(ctx);
    cci->ModifyWindow = time::Second;
    c.set(*cci);
    Store()->PutFile("src/f", c.srcData, kT0);
    Store()->PutFile("dst/f", c.dstData, kT0.Add(c.dstLater));
    auto src = Obj(Mem("src"), "f");
    auto dst = Obj(Mem("dst", c.dstOpt), "f");
    // Queued after both objects have been opened, right before the comparison that should run into
    // it.
    if (c.setModTimeErr) Store()->FailNext(MemOp::SetModTime, "dst/f", c.setModTimeErr);
    LogCapture log;
    // The three flags in the option struct are passed by hand, while the other settings, such as
    // DryRun or Immutable, reach the check through cctx.
    EXPECT_EQ(equal(cctx, src, dst,
                    {.sizeOnly = cci->SizeOnly, .checkSum = cci->CheckSum, .updateModTime = !cci->NoUpdateModTime}),
              c.want);
    if (!c.line.empty()) {
      EXPECT_TRUE(log.Has(c.line)) << ::testing::PrintToString(log.Lines());
    }
    auto stored = Store()->GetFile("dst/f");
    ASSERT_TRUE(stored) << "the destination must never be deleted here";
    // The stored time equals kT0 if the check set it or if the row had no offset to begin with.
    // The dry run row has neither, so its destination must still be 5s ahead, while the first row
    // starts with equal times and passes though nothing was set.
    EXPECT_EQ(stored->modTime.Equal(kT0), c.timeSet || c.dstLater == time::Duration());
  }
}

TEST_F(EqualTest, NoticesOncePerProcessAndTheReport) {
  Store()->PutFile("src/f", "abc", kT0);
  Store()->PutFile("dst/f", "abc", kT0.Add(5 * time::Second));
  Store()->PutFile("src/g", "abc", kT0);
  Store()->PutFile("dst/g", "abc", kT0);
  auto src = Obj(Mem("src"), "f");
  auto srcG = Obj(Mem("src"), "g");
  // The missing hashes on this side are what makes --checksum fall back.
  auto dst = Obj(Mem("dst", {.hashes = -1}), "g");
  ci->CheckSum = true;
  LoggerOpt opt = GetLoggerOpt(ctx);
  // Collects one line per decision: '=' for equal, '*' for different.
  auto combined = std::make_shared<io::Buffer>();
  opt.Combined = combined;
  Context rctx = WithSyncLogger(ctx, opt);
  LogCapture log;
  EXPECT_TRUE(Equal(rctx, srcG, dst));
  // The same call again gives the same verdict and another report line, but must not repeat the
  // notice.
  EXPECT_TRUE(Equal(rctx, srcG, dst));
  // Without a hash to compare, --checksum falls back to the size and the
  // time, not to the size alone: another time differs.
  EXPECT_FALSE(Equal(rctx, src, Obj(Mem("dst", {.hashes = -1}), "f")));
  EXPECT_TRUE(log.Logged("Modification times differ by 5s: ")) << ::testing::PrintToString(log.Lines());
  // Three calls fell back, and a single notice is expected for all of them.
  EXPECT_EQ(log.At(LogLevelNotice),
            std::vector<std::string>{"--checksum is in use but the source and destination have no hashes in common; "
                                     "falling back to --size-only"});
  EXPECT_EQ(combined->String(), "= g\n= g\n* f\n");

  // With --checksum off the times are compared first, so the 5s difference leads to an attempt to
  // set the destination's time.
  ci->CheckSum = false;
  auto same = Obj(Mem("dst"), "f");
  for (int i = 0; i < 2; ++i) {
    // Queued in each round, because one call uses the failure up. Without it the second round
    // would set the time and return true.
    Store()->FailNext(MemOp::SetModTime, "dst/f", ErrorModTimeUnsettable);
    EXPECT_FALSE(Equal(rctx, src, same));
  }
  // Another test may have had the notice first: never more than once.
  auto forced = log.At(LogLevelNotice);
  EXPECT_LE(std::count(forced.begin(), forced.end(), "Forced to upload files to set modification times on this backend."),
            1);
  // Matching content doesn't make the report say '=': the file has to be uploaded again for its
  // time, so both rounds add a '*'.
  EXPECT_EQ(combined->String(), "= g\n= g\n* f\n* f\n* f\n");
}

TEST_F(EqualTest, HashesCompared) {
  Store()->PutFile("src/f", "abc", kT0);
  Store()->PutFile("dst/f", "abc", kT0);
  auto src = Obj(Mem("src"), "f");
  auto dst = Obj(Mem("dst"), "f");
  // Both remotes have their default hashes here, and MD5 comes first among the shared kinds.
  HashCheck same = CheckHashes(ctx, src, dst);
  EXPECT_TRUE(same.equal);
  EXPECT_EQ(same.ht, hash::MD5);

  // With only SHA1 on the destination the choice moves to SHA1, which shows that the kind depends
  // on both remotes.
  auto onlySha1 = Obj(Mem("dst", {.hashes = hash::SHA1.Int64()}), "f");
  EXPECT_EQ(CheckHashes(ctx, src, onlySha1).ht, hash::SHA1);
  auto noHashes = Obj(Mem("dst", {.hashes = -1}), "f");
  // Equal with kind None means that nothing was compared, so a caller has to look at ht before
  // taking equal as proof of the same content.
  HashCheck none = CheckHashes(ctx, src, noHashes);
  EXPECT_TRUE(none.equal);
  EXPECT_EQ(none.ht, hash::None);

  Store()->FailNext(MemOp::Hash, "dst/f", errors::Text("unreadable"));
  LogCapture log;
  // Names the kind directly, so the queued failure hits the hash under test. A failed hash is not
  // equal, unlike an empty one.
  HashCheck failed = checkHashes(ctx, src, dst, hash::MD5);
  EXPECT_FALSE(failed.equal);
  EXPECT_EQ(failed.err.Message(), "unreadable");
  EXPECT_TRUE(log.Has("ERROR: Failed to calculate dst hash: unreadable"));
  EXPECT_EQ(Stats()->GetErrors(), 1);

  // The first remote offers SHA1 and CRC32 but no MD5, so SHA1 is chosen, and the option asks for
  // that one kind and no other.
  auto [ht, option] = CommonHash(ctx, *Mem("dst", {.hashes = hash::SHA1.Int64() | hash::CRC32.Int64()}), *src->Fs());
  EXPECT_EQ(ht, hash::SHA1);
  EXPECT_EQ(option->Hashes, hash::NewHashSet(hash::SHA1));
  // Stays set for the rest of the test, which is why this check comes last.
  ci->IgnoreChecksum = true;
  EXPECT_EQ(CommonHash(ctx, *Mem("dst"), *src->Fs()).first, hash::None);
}

// One side answers with an empty hash at once and the other blocks until cancelled, so a check
// that merely waited for both would hang here.
TEST_F(EqualTest, AnEmptyHashOnEitherSideCancelsTheOther) {
  Store()->PutFile("src/f", "abc", kT0);
  Store()->PutFile("dst/f", "abc", kT0);
  for (bool srcEmpty : {true, false}) {
    SCOPED_TRACE(srcEmpty ? "source empty" : "destination empty");
    // Atomic because the hash function that sets it may run on another thread than the test.
    std::atomic<bool> sawCancel{false};
    using HashFn = std::function<Result<std::string>(const Context&)>;
    HashFn empty = [](const Context&) -> Result<std::string> { return std::string(); };
    // Answers only once its request is cancelled.
    HashFn waits = [&](const Context& c) -> Result<std::string> {
      // Returns once the context given to the hash call ends; the reason must be a cancellation
      // and not, say, a deadline.
      Error err = c.Wait();
      sawCancel = err == context::Canceled;
      return Unexpected(err);
    };
    auto src = std::make_shared<ferrow::testing::FaultyObject>(Obj(Mem("src"), "f"));
    src->SetHash(srcEmpty ? empty : waits);
    auto dst = std::make_shared<ferrow::testing::FaultyObject>(Obj(Mem("dst"), "f"));
    dst->SetHash(srcEmpty ? waits : empty);
    // Compared as a difference, so errors counted earlier don't matter.
    const int64_t errorsBefore = Stats()->GetErrors();
    LogCapture log;
    HashCheck check = checkHashes(ctx, src, dst, hash::MD5);
    EXPECT_TRUE(check.equal);
    EXPECT_EQ(check.ht, hash::None);
    EXPECT_FALSE(check.err);
    // Read after checkHashes has returned, so the check must also have waited for the side it
    // cancelled.
    EXPECT_TRUE(sawCancel.load());
    EXPECT_TRUE(log.Has(srcEmpty ? "DEBUG: Src hash empty - aborting Dst hash check"
                                 : "DEBUG: Dst hash empty - aborting Src hash check"));
    // The cancelled side does return an error, but one the check caused itself, so it is neither
    // logged nor counted.
    EXPECT_FALSE(log.Logged("Failed to calculate"));
    EXPECT_EQ(Stats()->GetErrors(), errorsBefore);
  }
}

TEST_F(EqualTest, SameObjectAndDirectories) {
  // Two separate files whose paths differ only in case.
  Store()->PutFile("Dir/File.TXT", "x", kT0);
  Store()->PutFile("dir/file.txt", "y", kT0);
  auto ci1 = Obj(Mem("", {}), "Dir/File.TXT");
  auto insensitive = ferrow::testing::MakeMemFs(ctx, "", {.caseInsensitive = true});
  auto lower = Obj(insensitive, "dir/file.txt");
  auto sensitive = Obj(Mem(""), "dir/file.txt");
  // Ignoring case on one of the two remotes is enough for the paths to match.
  EXPECT_TRUE(SameObject(*ci1, *lower));
  EXPECT_FALSE(SameObject(*ci1, *sensitive));
  // Root and remote path are joined before comparing: "Dir" with "File.TXT" names the same file as
  // an empty root with "Dir/File.TXT".
  EXPECT_TRUE(SameObject(*Obj(Mem("Dir"), "File.TXT"), *ci1));

  auto srcDir = std::make_shared<Dir>(nullptr, "d", kT0);
  auto zeroDir = std::make_shared<Dir>(nullptr, "d", time::Time());
  auto nearDir = std::make_shared<Dir>(nullptr, "d", kT0.Add(500 * time::Millisecond));
  // A window of one second, with directory times to be set and metadata left alone.
  const DirsEqualOpt setting{time::Second, true, false};
  EXPECT_FALSE(DirsEqual(ctx, srcDir, nullptr, setting));
  EXPECT_FALSE(DirsEqual(ctx, srcDir, zeroDir, setting));
  // With directory times not being set, even a zero time needs no update.
  EXPECT_TRUE(DirsEqual(ctx, srcDir, zeroDir, {time::Second, false, false}));
  EXPECT_TRUE(DirsEqual(ctx, srcDir, nearDir, setting));
  // A window of ModTimeUnsupported turns the time comparison off, although setting times is asked
  // for.
  EXPECT_TRUE(DirsEqual(ctx, srcDir, zeroDir, {ModTimeUnsupported, true, false}));
}

}  // namespace
}  // namespace ferrow::fs::operations
