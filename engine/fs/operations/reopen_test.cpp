/*
 * Drives ReOpen against a 3000-byte in-memory object whose streams can be told to break, and
 * checks both the bytes that come out and the opens that were asked for. A test schedules its
 * faults on the object first, then makes the reader, since making it already performs the first
 * open. The object's record of opens is the main evidence: each entry holds the first and last
 * offset requested, with -1 for an end left open. Tests with several parts call SetUp again
 * between them, which gives a new object with no faults and an empty record.
 */
#include "fs/operations/reopen.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fs/config_info.h"
#include "fs/fs.h"
#include "fs/fserrors/fserrors.h"
#include "testing/faulty_object.h"
#include "testing/log_capture.h"
#include "testing/memfs.h"

namespace ferrow::fs::operations {
namespace {

using ferrow::testing::FaultyObject;
using OpenCall = FaultyObject::OpenCall;

class ReOpenTest : public ::testing::Test {
 protected:
  // Also called from inside tests to start over, so it has to rebuild everything it touches.
  void SetUp() override {
    ferrow::testing::MemStore::ResetAll();
    auto store = ferrow::testing::MemStore::Get("reopen");
    // Without the clear, a second SetUp would append to the old text and store 6000 bytes.
    data.clear();
    // 7 and 26 share no factor, so any 26 neighbouring bytes differ. A stream resumed at a wrong
    // offset therefore gives other text, unless it is off by a multiple of 26.
    for (int i = 0; i < 3000; ++i) data.push_back(static_cast<char>('a' + (i * 7) % 26));
    store->PutFile("file", data, time::Time::Unix(1));
    auto f = ferrow::testing::MemFs::Make(ctx, "reopen", "", store, "", "");
    auto o = f->NewObject(ctx, "file");
    ASSERT_TRUE(o.has_value());
    obj = std::make_shared<FaultyObject>(*o);
  }

  // Gives null when the first open fails, after recording the failure, so callers assert on the
  // pointer before using it.
  std::unique_ptr<ReOpen> Make(const fs::OpenOptions& options, int maxTries = 10) {
    auto r = NewReOpen(ctx, obj, maxTries, options);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r ? std::move(*r) : nullptr;
  }

  Context ctx;
  std::string data;
  std::shared_ptr<FaultyObject> obj;
  const Error reset = errors::Text("connection reset");
};

// An error discards the bytes read before it and gives an empty string, so comparing the result
// with the expected text also catches a failed read.
std::string ReadAllOf(ReOpen& r, Error* err = nullptr) {
  auto all = io::ReadAll(r);
  if (err) *err = all ? nullptr : all.error();
  return all ? *all : std::string();
}

TEST_F(ReOpenTest, ReopensABrokenRangeWhereItBroke) {
  // One stream breaks after 100 bytes, so the second open starts at 1000 + 100 = 1100 and keeps
  // the end of 1999.
  obj->FailReads(100, 1, reset);
  // The range comes second on purpose of the check: it must be found, and replaced at the reopen,
  // with another option ahead of it.
  auto r = Make({std::make_shared<fs::HashesOption>(fs::hash::Set()), std::make_shared<fs::RangeOption>(1000, 1999)});
  ASSERT_TRUE(r);
  EXPECT_EQ(ReadAllOf(*r), data.substr(1000, 1000));
  EXPECT_EQ(obj->Opens(), (std::vector<OpenCall>{{1000, 1999}, {1100, 1999}}));
}

TEST_F(ReOpenTest, RangesFromTheEnd) {
  struct Case {
    const char* name;
    int64_t size;                 // what the object reports
    fs::RangeOption range;
    std::vector<OpenCall> opens;  // with one failure after 100 bytes
    std::string want;
  };
  // With the size known, a suffix turns into an absolute start: 3000 - 500 = 2500, and 100 bytes
  // later the reopen asks for 2600. A suffix of 5000 starts at 0, so its reopen asks for 100.
  const std::vector<Case> cases = {
      // The last 500 bytes of 3000: a reopen asks from 2600 on.
      {"known size", 3000, {-1, 500}, {{-1, 500}, {2600, -1}}, data.substr(2500)},
      // A suffix longer than the object is the whole object.
      {"longer than the object", 3000, {-1, 5000}, {{-1, 5000}, {100, -1}}, data},
      // A bounded range of an object of unknown size ends where it ends.
      {"bounded, unknown size", -1, {1000, 1999}, {{1000, 1999}, {1100, 1999}}, data.substr(1000, 1000)},
  };
  for (const Case& c : cases) {
    // Each case needs its own object, or the opens and faults of the case before would be counted
    // in.
    SetUp();
    obj->SetSize(c.size);
    obj->FailReads(100, 1, reset);
    auto r = Make({std::make_shared<fs::RangeOption>(c.range)});
    ASSERT_TRUE(r);
    Error err;
    EXPECT_EQ(ReadAllOf(*r, &err), c.want) << c.name;
    EXPECT_FALSE(err) << c.name << ": " << err.Message();
    EXPECT_EQ(obj->Opens(), c.opens) << c.name;
  }
}

TEST_F(ReOpenTest, LastBytesOfAnUnknownSizeAreNeverReopenedElsewhere) {
  obj->SetSize(-1);
  obj->FailReads(100, 1, reset);
  // With no size, the start of the last 500 bytes cannot be worked out, so there is no offset at
  // which to resume after the break.
  auto r = Make({std::make_shared<fs::RangeOption>(-1, 500)});
  ASSERT_TRUE(r);
  std::string buf(1000, '\0');
  io::IOResult first = r->Read(io::Bytes(buf.data(), buf.size()));
  // The bytes got before the break are delivered together with the error that ended the stream.
  EXPECT_EQ(first.n, 100u);
  EXPECT_EQ(first.err, reset);
  EXPECT_EQ(buf.substr(0, 100), data.substr(2500, 100));
  EXPECT_EQ(r->Read(io::Bytes(buf.data(), buf.size())).err.Message(), "failed to reopen: too many retries");
  // Only the range as given ever reached the object.
  EXPECT_EQ(obj->Opens(), (std::vector<OpenCall>{{-1, 500}}));

  // From its start it can be read again: the range as given.
  SetUp();
  // The size has to be hidden again, because SetUp replaced the object.
  obj->SetSize(-1);
  auto again = Make({std::make_shared<fs::RangeOption>(-1, 500)});
  ASSERT_TRUE(again);
  ASSERT_EQ(again->Read(io::Bytes(buf.data(), 10)).n, 10u);
  // Offset 0 is the one place that needs no computed start, so the second open repeats {-1, 500}
  // unchanged.
  ASSERT_EQ(again->Seek(0, io::Whence::kStart), 0);
  EXPECT_EQ(ReadAllOf(*again), data.substr(2500));
  EXPECT_EQ(obj->Opens(), (std::vector<OpenCall>{{-1, 500}, {-1, 500}}));
}

TEST_F(ReOpenTest, OpensAreLimitedCountingTheFirst) {
  ferrow::testing::LogCapture log;
  // Ten opens by default: nine broken streams, then a whole one.
  obj->FailReads(10, 9, reset);
  auto r = Open(ctx, obj);
  ASSERT_TRUE(r.has_value());
  Error err;
  EXPECT_EQ(ReadAllOf(**r, &err), data);
  EXPECT_FALSE(err);
  EXPECT_EQ(obj->Opens().size(), 10u);
  // Nine streams of 10 bytes each bring the offset to 90, where the tenth open starts.
  EXPECT_EQ(obj->Opens()[9], (OpenCall{90, -1}));
  EXPECT_TRUE(log.Has("DEBUG: Reopening on read failure after offset 10 bytes: retry 1/10: connection reset"));

  // A tenth failure is the last: the read gets it, the next read the end of
  // the opens.
  SetUp();
  auto [ctx2, ci] = fs::AddConfig(ctx);
  // Open takes its limit from the config of the context it is given, hence ctx2 below.
  ci->LowLevelRetries = 3;
  obj->FailReads(10, 3, reset);
  auto limited = Open(ctx2, obj);
  ASSERT_TRUE(limited.has_value());
  std::string buf(100, '\0');
  io::IOResult res = (*limited)->Read(io::Bytes(buf.data(), buf.size()));
  // A single Read carries on across reopens: three opens give 10 bytes each before the limit stops
  // it.
  EXPECT_EQ(res.n, 30u);
  EXPECT_EQ(res.err, reset);
  EXPECT_EQ((*limited)->Read(io::Bytes(buf.data(), buf.size())).err.Message(), "failed to reopen: too many retries");
  EXPECT_EQ((*limited)->Seek(0, io::Whence::kStart).error().Message(), "failed to reopen: too many retries");
  EXPECT_EQ(obj->Opens().size(), 3u);
  EXPECT_TRUE(log.Has("DEBUG: Reopen failed after offset 30 bytes read: failed to reopen: too many retries"));

  // A failing first open gives no reader; no limit above 0, nothing opened.
  SetUp();
  obj->FailOpens(1, fs::ErrorObjectMissing);
  auto missing = NewReOpen(ctx, obj, 10, {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), fs::ErrorObjectMissing);
  auto none = NewReOpen(ctx, obj, 0, {});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "failed to reopen: too many retries");
  // The one open is the failed first try. It was not repeated despite the limit of 10, and the
  // limit of 0 added none.
  EXPECT_EQ(obj->Opens().size(), 1u);
}

// With the default of ten opens, a tenth broken stream ends the read: no
// eleventh open is made.
TEST_F(ReOpenTest, TenthFailureWithTheDefaultEndsTheRead) {
  // One more fault than in the test above, so the tenth stream breaks as well and there is no
  // whole one to finish on.
  obj->FailReads(10, 10, reset);
  auto r = Open(ctx, obj);
  ASSERT_TRUE(r.has_value());
  Error err;
  (void)ReadAllOf(**r, &err);
  ASSERT_TRUE(err);
  // The caller sees what broke the last stream; running out of opens is reported only by the read
  // after it.
  EXPECT_EQ(err, reset) << err.Message();
  EXPECT_EQ(obj->Opens().size(), 10u);
  std::string buf(10, '\0');
  EXPECT_EQ((*r)->Read(io::Bytes(buf.data(), buf.size())).err.Message(), "failed to reopen: too many retries");
  EXPECT_EQ(obj->Opens().size(), 10u);
}

TEST_F(ReOpenTest, ErrorsThatMustNotBeRetriedStick) {
  const Error fatal = fserrors::NoLowLevelRetryError(errors::Text("quota exceeded"));
  obj->FailReads(50, 1, fatal);
  auto r = Make({});
  ASSERT_TRUE(r);
  std::string buf(100, '\0');
  io::IOResult res = r->Read(io::Bytes(buf.data(), buf.size()));
  EXPECT_EQ(res.n, 50u);
  EXPECT_EQ(res.err, fatal);
  // The error is kept and given again without touching the object, although nine opens are left.
  EXPECT_EQ(r->Read(io::Bytes(buf.data(), buf.size())).err, fatal);
  EXPECT_EQ(obj->Opens().size(), 1u);
}

TEST_F(ReOpenTest, SeeksOpenOnlyAtTheNextRead) {
  // Positions count from object offset 1000, so the reader sees 2000 bytes and its position 10 is
  // byte 1010 of the data.
  auto r = Make({std::make_shared<fs::SeekOption>(1000)});
  ASSERT_TRUE(r);
  std::string buf(10, '\0');
  ASSERT_EQ(r->Read(io::Bytes(buf.data(), buf.size())).n, 10u);

  // To where it is: nothing opened.
  EXPECT_EQ(r->Seek(10, io::Whence::kStart), 10);
  EXPECT_EQ(r->Seek(0, io::Whence::kCurrent), 10);
  ASSERT_EQ(r->Read(io::Bytes(buf.data(), buf.size())).n, 10u);
  EXPECT_EQ(buf, data.substr(1010, 10));
  EXPECT_EQ(obj->Opens().size(), 1u);

  // Elsewhere: recorded, opened once at the next read.
  EXPECT_EQ(r->Seek(-5, io::Whence::kEnd), 1995);
  // A relative seek counts from the pending target, not from where the stream stands: 1995 - 95 =
  // 1900, while only 20 bytes have been read.
  EXPECT_EQ(r->Seek(-95, io::Whence::kCurrent), 1900);
  EXPECT_EQ(obj->Opens().size(), 1u);
  EXPECT_EQ(ReadAllOf(*r), data.substr(2900));
  // Only the last target is opened, at 1000 + 1900 = 2900; the passing stop at 1995 leaves no
  // trace.
  EXPECT_EQ(obj->Opens(), (std::vector<OpenCall>{{1000, -1}, {2900, -1}}));

  // Seek errors leave the reader usable.
  struct Case {
    int64_t offset;
    io::Whence whence;
    std::string want;
  };
  const std::vector<Case> cases = {
      {-1, io::Whence::kStart, "reopen Seek: negative position"},
      {2001, io::Whence::kStart, "reopen Seek: attempt to seek past end of data"},
      {1, io::Whence::kEnd, "reopen Seek: attempt to seek past end of data"},
      {0, static_cast<io::Whence>(7), "reopen Seek: invalid whence"},
  };
  for (const Case& c : cases) {
    auto res = r->Seek(c.offset, c.whence);
    ASSERT_FALSE(res.has_value()) << c.want;
    EXPECT_EQ(res.error().Message(), c.want);
  }
  EXPECT_EQ(r->Seek(1990, io::Whence::kStart), 1990);
  EXPECT_EQ(ReadAllOf(*r), data.substr(2990));

  // Of an object of unknown size: nothing from the end, anything from the start.
  SetUp();
  obj->SetSize(-1);
  auto unknown = Make({});
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->Seek(0, io::Whence::kEnd).error().Message(),
            "reopen Seek: can't seek from end with unknown sized object");
  // The start needs no size, so this is accepted as it is.
  EXPECT_EQ(unknown->Seek(2990, io::Whence::kStart), 2990);
  EXPECT_EQ(ReadAllOf(*unknown), data.substr(2990));
}

TEST_F(ReOpenTest, SeekingBackGivesAFreshSetOfOpens) {
  obj->FailReads(10, 4, reset);
  auto r = Make({}, 3);
  ASSERT_TRUE(r);
  std::string buf(20, '\0');
  ASSERT_EQ(r->Read(io::Bytes(buf.data(), buf.size())).n, 20u);  // three opens, all broken
  ASSERT_EQ(r->Seek(0, io::Whence::kStart), 0);
  Error err;
  EXPECT_EQ(ReadAllOf(*r, &err), data);  // two more, the last whole
  EXPECT_FALSE(err);
  // Three opens before the seek and two after it exceed the limit of 3 in total, which passes only
  // if the seek restarts the count.
  EXPECT_EQ(obj->Opens().size(), 5u);
}

TEST_F(ReOpenTest, AccountingSeesEveryRead) {
  auto r = Make({});
  ASSERT_TRUE(r);
  std::vector<int> counts;
  const Error limit = errors::Text("limit reached");
  r->SetAccounting([&](int n) {
    counts.push_back(n);
    // The count is stored before the test, so it is the second call that returns the limit error.
    return counts.size() == 2 ? limit : nullptr;
  });
  std::string buf(2000, '\0');
  EXPECT_FALSE(r->Read(io::Bytes(buf.data(), buf.size())).err);
  io::IOResult second = r->Read(io::Bytes(buf.data(), buf.size()));
  EXPECT_EQ(second.n, 1000u);
  EXPECT_EQ(second.err, io::ErrEOF);  // the read's own error comes first
  // An empty read still reaches the hook, with 0, and gives no end of stream even though the data
  // is used up.
  EXPECT_EQ(r->Read(io::Bytes(buf.data(), 0)).err, nullptr);
  EXPECT_EQ(counts, (std::vector<int>{2000, 1000, 0}));

  auto again = Make({});
  ASSERT_TRUE(again);
  again->SetAccounting([&](int) { return limit; });
  // Here the read itself succeeds, so the hook's error takes its place.
  EXPECT_EQ(again->Read(io::Bytes(buf.data(), 10)).err, limit);
}

TEST_F(ReOpenTest, CloseTwice) {
  auto r = Make({});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Close());
  EXPECT_EQ(r->Close().Message(), "file already closed");
  std::string buf(10, '\0');
  EXPECT_EQ(r->Read(io::Bytes(buf.data(), buf.size())).err.Message(), "file already closed");
}

}  // namespace
}  // namespace ferrow::fs::operations
