/*
 * Checks the buffer pool, the memory limit and the RW byte store against exact counts. Most pool
 * tests run on a fake clock, so flushes and retry waits happen only when a test advances time. The
 * RW tests share the fixture's small pool and read its in-use count to see which pages a store
 * holds and when they come back. The last test runs a writer and a reader on separate threads over
 * a pool with the system clock.
 */
#include "lib/pool/pool.h"

#include <gtest/gtest.h>

#include <thread>

#include "lib/logseam/logseam.h"

namespace ferrow::lib::pool {
namespace {

// Small enough that a few dozen bytes span several pages: 40 bytes need three.
constexpr int kSize = 16;

class PoolTest : public ::testing::Test {
 protected:
  // Declared before pool_ because the pool refers to the clock: members are built in this order
  // and destroyed in reverse, so the clock outlives the pool's timer.
  time::FakeClock clock_;
  Pool pool_{5 * time::Second, kSize, 4, false, clock_};
};

TEST_F(PoolTest, ReusesLastReturnedBuffer) {
  Buffer a = pool_.Get();
  EXPECT_EQ(a.size(), static_cast<std::size_t>(kSize));
  pool_.Put(a);
  // Alloced counts cached buffers as well as those handed out, so it stays at 1 through the return
  // and the second Get.
  EXPECT_EQ(pool_.Alloced(), 1);
  Buffer b = pool_.Get();
  EXPECT_EQ(b.data(), a.data());
  EXPECT_EQ(pool_.Alloced(), 1);
  EXPECT_EQ(pool_.InUse(), 1);
  pool_.Put(b);
}

TEST_F(PoolTest, KeepsAtMostPoolSize) {
  std::vector<Buffer> bufs = pool_.GetN(5);
  EXPECT_EQ(pool_.InUse(), 5);
  EXPECT_EQ(pool_.Alloced(), 5);
  pool_.PutN(bufs);
  // Five buffers come back to a cache that holds four, so one is freed at once and Alloced falls
  // from 5 to 4.
  EXPECT_EQ(pool_.InPool(), 4);
  EXPECT_EQ(pool_.Alloced(), 4);
  EXPECT_EQ(pool_.InUse(), 0);
  pool_.Flush();
  EXPECT_EQ(pool_.InPool(), 0);
  EXPECT_EQ(pool_.Alloced(), 0);
}

TEST_F(PoolTest, FreesIdleBuffersAfterOneToTwoIntervals) {
  // The cache was empty earlier in this first interval, so its lowest fill is 0 and the first
  // flush frees nothing. Only a second interval with both buffers untouched lets them go.
  pool_.PutN(pool_.GetN(2));
  EXPECT_EQ(pool_.InPool(), 2);
  clock_.Advance(5 * time::Second);  // the buffers were needed in this interval
  EXPECT_EQ(pool_.InPool(), 2);
  // Stops one nanosecond short of the second flush to pin down the exact moment at which the
  // buffers are freed.
  clock_.Advance(5 * time::Second - time::Nanosecond);
  EXPECT_EQ(pool_.InPool(), 2);
  clock_.Advance(time::Nanosecond);
  EXPECT_EQ(pool_.InPool(), 0);
  EXPECT_EQ(pool_.Alloced(), 0);
  EXPECT_EQ(clock_.Pending(), 0u);  // an empty pool stops its timer
  // Using it again re-arms the flush.
  pool_.Put(pool_.Get());
  EXPECT_EQ(clock_.Pending(), 1u);
}

TEST_F(PoolTest, PartlyUsedCacheKeepsWhatWasNeeded) {
  pool_.PutN(pool_.GetN(3));
  clock_.Advance(5 * time::Second);  // min fill is reset to 3
  // Taking one of three buffers and putting it back leaves the fill at 3 but the lowest fill at 2.
  // The flush goes by the lowest fill, so it frees 2 and keeps 1.
  Buffer b = pool_.Get();            // min fill drops to 2
  pool_.Put(b);
  clock_.Advance(5 * time::Second);  // frees the 2 never touched
  EXPECT_EQ(pool_.InPool(), 1);
}

TEST_F(PoolTest, WrongSizeIsFatal) {
  // The threadsafe style starts the test program afresh for the dying child instead of continuing
  // from a plain fork, which matters when other threads may be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  char other[kSize + 1];
  EXPECT_DEATH(pool_.Put(Buffer(other, sizeof other)), "Returning buffer sized 17 but expecting 16");
}

TEST(Pool, AllocationFailureWaitsAndRetries) {
  time::FakeClock clock;
  // Two failures before success give the waits of 1 ms and 2 ms, enough to see the doubling.
  int failures = 2;
  Allocator alloc{[&](std::size_t size) -> Result<Buffer> {
                    if (failures > 0) {
                      --failures;
                      return Unexpected(errors::New("boom"));
                    }
                    return Buffer(new char[size], size);
                  },
                  [](Buffer b) -> Error {
                    delete[] b.data();
                    // The memory is released and an error is still returned, so the test can see
                    // that a failing free is logged and the buffer no longer counted.
                    return errors::New("free failed");
                  }};
  std::vector<std::string> notices;
  // Notices come from the getter thread (failed allocations) and from this thread (the failed
  // free), so the list needs a lock.
  std::mutex mu;
  logseam::Set([&](logseam::Level, std::string_view, const std::string& text) {
    std::lock_guard lock(mu);
    notices.push_back(text);
  });
  {
    Pool pool(5 * time::Second, kSize, 4, alloc, clock);
    std::jthread getter([&] { pool.Put(pool.Get()); });
    clock.WaitForTimers(2);  // the flush timer and the first retry wait
    clock.Advance(time::Millisecond);
    // Waiting until two timers are pending again proves that the second attempt has failed and set
    // its own wait; advancing sooner could miss that timer.
    clock.WaitForTimers(2);
    clock.Advance(2 * time::Millisecond);
    getter.join();
    EXPECT_EQ(pool.Alloced(), 1);
    pool.Flush();
    EXPECT_EQ(pool.Alloced(), 0);
  }
  // Removes the handler, which refers to locals of this test, once the pool's scope has ended and
  // before those locals go away.
  logseam::Set(nullptr);
  ASSERT_EQ(notices.size(), 3u);
  EXPECT_EQ(notices[0], "Failed to get memory for buffer, waiting for 1ms: boom");
  EXPECT_EQ(notices[1], "Failed to get memory for buffer, waiting for 2ms: boom");
  EXPECT_EQ(notices[2], "Failed to free memory: free failed");
}

TEST(Pool, MemoryLimit) {
  // A returned Error tests as true when it holds a failure. One byte less than a buffer is
  // refused, while 0 and -1 mean no limit and pass.
  EXPECT_TRUE(CheckMaxBufferMemory(kBufferSize - 1));
  EXPECT_FALSE(CheckMaxBufferMemory(kBufferSize));
  EXPECT_FALSE(CheckMaxBufferMemory(-1));
  EXPECT_FALSE(CheckMaxBufferMemory(0));

  MemoryLimit limit(100);
  limit.Acquire(60);
  std::atomic<bool> got{false};
  std::jthread big([&] {
    limit.Acquire(250);  // more than the whole limit: takes all of it
    got = true;
  });
  while (limit.InUse() != 60) std::this_thread::yield();
  EXPECT_FALSE(got);
  limit.Release(60);
  big.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(limit.InUse(), 100);
  // The request for 250 took 100 and left 150 owed. Releasing 250 first settles the 150, then
  // gives back the 100, so the count ends at 0 and not below.
  limit.Release(250);
  EXPECT_EQ(limit.InUse(), 0);
}

// The letters repeat every 23 bytes, which shares no factor with the page sizes of 16 and 64, so
// neighbouring pages differ: with 16-byte pages, the first starts with 'a', the second with 'q'. A
// swapped or repeated page would show.
std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 23);
  return s;
}

TEST_F(PoolTest, RWReadsBackAcrossPages) {
  // 40 bytes: two full pages and a third holding 8.
  const std::string data = Pattern(kSize * 5 / 2);
  {
    RW rw(pool_);
    ASSERT_FALSE(rw.Write(io::AsBytes(data)).err);
    EXPECT_EQ(rw.Size(), static_cast<int64_t>(data.size()));
    EXPECT_EQ(pool_.InUse(), 3);
    char empty[1];
    EXPECT_EQ(rw.Read(io::Bytes(empty, 0)).n, 0u);
    std::string got(data.size(), '\0');
    io::IOResult r = rw.Read(io::Bytes(got.data(), got.size()));
    EXPECT_EQ(r.n, data.size());
    EXPECT_FALSE(r.err);
    EXPECT_EQ(got, data);
    char c;
    r = rw.Read(io::Bytes(&c, 1));
    EXPECT_EQ(r.n, 0u);
    EXPECT_TRUE(Is(r.err, io::ErrEOF));
    // And again, through WriteTo, after a seek.
    ASSERT_TRUE(rw.Seek(0, io::Whence::kStart));
    io::Buffer out;
    auto n = rw.WriteTo(out);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, static_cast<int64_t>(data.size()));
    EXPECT_EQ(out.String(), data);
    EXPECT_FALSE(rw.Close());
    // Checked here after Close and again after the destructor, so pages given back twice would
    // show in the count.
    EXPECT_EQ(pool_.InUse(), 0);
  }
  EXPECT_EQ(pool_.InUse(), 0);
}

TEST_F(PoolTest, RWReadFromLeavesAnEmptyPageAtABoundary) {
  RW rw(pool_);
  io::StringReader src(Pattern(kSize));
  auto n = rw.ReadFrom(src);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, kSize);
  // The source fills the first page exactly, but its end is only seen by reading once more, and
  // that read needs a page with room.
  EXPECT_EQ(pool_.InUse(), 2);
}

TEST_F(PoolTest, RWSeek) {
  RW rw(pool_);
  rw.Write(io::AsBytes(Pattern(20)));
  // The cases share one RW and run in order, so each starts from the position the one before left:
  // -5 from the end of 20 bytes gives 15, then 2 further gives 17.
  struct Case {
    int64_t offset;
    io::Whence whence;
    int64_t want;  // -1: fails
    std::string err;
  } cases[] = {
      {20, io::Whence::kStart, 20, ""},
      {21, io::Whence::kStart, -1, "pool.RW Seek: attempt to seek past end of data"},
      {-5, io::Whence::kEnd, 15, ""},  // a seek past the end left the position alone
      {2, io::Whence::kCurrent, 17, ""},
      {-1, io::Whence::kStart, -1, "pool.RW Seek: negative position"},
      {0, io::Whence::kCurrent, 0, ""},  // a negative seek leaves it at 0
      {3, static_cast<io::Whence>(3), -1, "pool.RW Seek: invalid whence"},
  };
  for (const Case& c : cases) {
    auto r = rw.Seek(c.offset, c.whence);
    if (c.want < 0) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.err);
    } else {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST_F(PoolTest, RWReserve) {
  RW rw(pool_);
  rw.Reserve(0);
  EXPECT_EQ(pool_.InUse(), 0);
  rw.Reserve(kSize + 1);
  // 17 bytes round up to two pages of 16, taken from the pool before anything is written.
  EXPECT_EQ(pool_.InUse(), 2);
  rw.Write(io::AsBytes(Pattern(kSize + 1)));
  EXPECT_EQ(pool_.InUse(), 2);  // the pages came from the reservation
  rw.Reserve(kSize);            // a new reservation replaces the old one
  // Two pages hold data and one is newly reserved; Close must give back all three, the unused one
  // included.
  EXPECT_EQ(pool_.InUse(), 3);
  rw.Close();
  EXPECT_EQ(pool_.InUse(), 0);
}

TEST_F(PoolTest, RWDelayedAccounting) {
  RW rw(pool_);
  int64_t reported = 0;
  rw.SetAccounting([&](int n) {
    reported += n;
    return Error();
  });
  // The first pass goes unreported; seeking to 0 and reading again starts the second, whose 40
  // bytes are reported.
  rw.DelayAccounting(2);
  rw.Write(io::AsBytes(Pattern(40)));
  char buf[64];
  rw.Read(io::Bytes(buf, sizeof buf));
  EXPECT_EQ(reported, 0);
  rw.Seek(0, io::Whence::kStart);
  rw.Read(io::Bytes(buf, sizeof buf));
  EXPECT_EQ(reported, 40);

  rw.SetAccounting([](int) { return errors::New("stop"); });
  rw.Seek(0, io::Whence::kStart);
  io::IOResult r = rw.Read(io::Bytes(buf, sizeof buf));
  EXPECT_EQ(r.err.Message(), "stop");
  // Accounting is called page by page, so its error ends the read after the first page, and those
  // 16 bytes still count as read.
  EXPECT_EQ(r.n, static_cast<std::size_t>(kSize));
}

// One writer and one reader at once (run under ThreadSanitizer too).
TEST(RW, OneWriterOneReader) {
  Pool pool(5 * time::Second, 64, 8, false);
  RW rw(pool);
  // Writes of 13 bytes and reads of up to 50 do not line up with the 64-byte pages, so both sides
  // keep crossing page boundaries.
  const std::string data = Pattern(64 * 20 + 7);
  std::jthread writer([&] {
    for (std::size_t i = 0; i < data.size(); i += 13) {
      rw.Write(io::AsBytes(std::string_view(data).substr(i, 13)));
    }
  });
  std::string got;
  char buf[50];
  while (got.size() < data.size()) {
    io::IOResult r = rw.Read(io::Bytes(buf, sizeof buf));
    got.append(buf, r.n);
    if (r.err) {
      ASSERT_TRUE(Is(r.err, io::ErrEOF));
      // End of file here only means that the reader has caught up, so the byte count decides when
      // to stop. WaitWrite returns after a second at the latest, so a write that lands just before
      // the wait cannot hang the loop.
      if (got.size() < data.size()) rw.WaitWrite(context::Background());
    }
  }
  writer.join();
  EXPECT_EQ(got, data);
}

}  // namespace
}  // namespace ferrow::lib::pool
