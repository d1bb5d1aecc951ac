/*
 * Tries the multi-stream copy, the choice to use it and the transfer check against in-memory
 * remotes, plus one real local folder. Sources are stored below "src/" in a shared store and
 * results read back from "dst/", so table-driven tests reset the store between cases. For a closer
 * look at chunk handling, ProbeFs wraps a memory remote and hands the copy a ProbeWriter, which
 * follows the orders in a ChunkProbe and records what happened there. Both hold the ChunkProbe by
 * reference, so it has to outlive the copy. Tests that run exit handlers or need a fresh once-only
 * notice do so in a child process.
 */
#include "fs/operations/multithread.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "backend/local/local.h"
#include "base/platform/fd.h"
#include "base/platform/files.h"
#include "fs/accounting/stats.h"
#include "fs/config/configmap/configmap.h"
#include "fs/operations/copy.h"
#include "fs/operations/need_transfer.h"
#include "lib/atexit/atexit.h"
#include "fs/operations/operations_testing.h"
#include "testing/faulty_object.h"

namespace ferrow::fs::operations {
namespace {

using ferrow::testing::LogCapture;
using ferrow::testing::MemOp;

// Base of the tests here. Source writes the data into the store and then looks the object up
// through a remote made with the given options, so that flags such as isLocal or noMultiThreading
// belong to the source side of the copy.
class MultiThreadTest : public OpsTest {
 protected:
  ObjectPtr Source(const std::string& remote, const std::string& data, ferrow::testing::MemStore::TransferOptions t = {}) {
    Store()->PutFile("src/" + remote, data, time::Time::Unix(1700000000));
    return Obj(Mem("src", t), remote);
  }
  // The pattern repeats every 23 bytes, which shares no factor with the chunk sizes used. With
  // chunks of 10, for instance, chunk 0 starts at 'a', chunk 1 at 'k' and chunk 2 at 'u', so a
  // chunk written at the wrong offset changes the data and the comparison catches it.
  static std::string Pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 23);
    return s;
  }
};

TEST_F(MultiThreadTest, WhenSeveralStreamsAreUsed) {
  struct Case {
    std::string name;
    int streams;
    // Whether the stream count was asked for explicitly. The two local-to-local cases differ in
    // this flag alone: a default of 4 streams is turned down there, while an explicit 4 is
    // accepted.
    bool set;
    int64_t cutoff;
    int64_t size;
    ferrow::testing::MemStore::TransferOptions srcOpt, dstOpt;
    bool want;
  };
  const ferrow::testing::MemStore::TransferOptions writerAt{.writerAt = true};
  // The cut-off is inclusive: at 100, a file of 100 bytes qualifies and one of 99 does not. The
  // empty file meets its cut-off of 0, so its refusal has to come from a rule of its own about
  // size.
  const std::vector<Case> cases = {
      {"at the cut-off", 4, false, 100, 100, {}, writerAt, true},
      {"one byte below", 4, false, 100, 99, {}, writerAt, false},
      {"one stream", 1, true, 10, 100, {}, writerAt, false},
      {"source refuses", 4, true, 10, 100, {.noMultiThreading = true}, writerAt, false},
      {"destination can't", 4, true, 10, 100, {}, {}, false},
      {"chunk writer", 4, false, 10, 100, {}, {.chunkWriter = 4, .chunkSize = 10}, true},
      {"local to local", 4, false, 10, 100, {.isLocal = true}, {.isLocal = true, .writerAt = true}, false},
      {"local to local, asked", 4, true, 10, 100, {.isLocal = true}, {.isLocal = true, .writerAt = true}, true},
      {"empty with cut-off 0", 4, true, 0, 0, {}, writerAt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ferrow::testing::MemStore::ResetAll();
    ci->MultiThreadStreams = c.streams;
    ci->MultiThreadSet = c.set;
    ci->MultiThreadCutoff = SizeSuffix(c.cutoff);
    auto src = Source("f", std::string(static_cast<std::size_t>(c.size), 'x'), c.srcOpt);
    EXPECT_EQ(doMultiThreadCopy(ctx, Mem("dst", c.dstOpt), src), c.want);
  }
  // A source of unknown size never.
  ci->MultiThreadCutoff = SizeSuffix(0);
  // The stream count of 4 and the explicit flag are still in force from the last case of the
  // table, and the destination can write at offsets. With the cut-off at 0 this leaves the size of
  // -1 as the ground for refusal.
  auto unknown = std::make_shared<ferrow::testing::FaultyObject>(Source("u", "data"));
  unknown->SetSize(-1);
  EXPECT_FALSE(doMultiThreadCopy(ctx, Mem("dst", writerAt), unknown));
}

TEST_F(MultiThreadTest, ChunksAndStreams) {
  // Each row is size, chunk size and expected count. An exact multiple adds no empty chunk (64
  // over 64 is 1), while a single byte more starts another (65 over 64 is 2).
  for (auto [size, chunk, want] : std::vector<std::tuple<int64_t, int64_t, int64_t>>{
           {268435456, 67108864, 4}, {104857600, 67108864, 2}, {1, 64, 1}, {64, 64, 1}, {65, 64, 2}}) {
    EXPECT_EQ(calculateNumChunks(size, chunk), want) << size << " " << chunk;
  }
  // want is the number of streams after all adjustments. An explicit count below the writer's
  // concurrency is raised to it (2 becomes 4), a default count gives way to it (8 becomes 4), and
  // no more streams run than there are chunks (16 becomes 10).
  struct Case {
    int streams;
    bool set;
    int want;
  };
  // A writer of concurrency 4; 10 chunks of 10 bytes.
  for (const Case& c : {Case{8, true, 8}, Case{2, true, 4}, Case{8, false, 4}, Case{16, true, 10}}) {
    SCOPED_TRACE(c.streams);
    ferrow::testing::MemStore::ResetAll();
    ci->MultiThreadSet = c.set;
    auto src = Source("f", Pattern(100));
    auto dst = Mem("dst", {.chunkWriter = 4, .chunkSize = 10});
    auto tr = Stats()->NewTransfer(*src, dst);
    LogCapture log;
    auto got = multiThreadCopy(ctx, dst, "f", src, c.streams, tr, {});
    // The transfer is finished before the first assertion, because a failing ASSERT leaves the
    // test at once and would skip this call.
    tr->Done(ctx, got ? Error() : got.error());
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(Store()->GetFile("dst/f")->data, Pattern(100));
    // The copy does not return the stream count it settled on, so the test takes it from the debug
    // line.
    EXPECT_TRUE(log.Has("DEBUG: Starting multi-thread copy with 10 chunks of size 10 with " + std::to_string(c.want) +
                        " parallel streams"));
  }
}

// Writes nowhere; for the arithmetic of large chunks.
class NullWriterAt final : public WriterAtCloser {
 public:
  Error Close() override { return nullptr; }
  // Claims every byte as written, so a count that WriteChunk finds short must stem from the
  // reader.
  io::IOResult WriteAt(io::ConstBytes p, int64_t) override { return {p.size(), {}}; }
};

// Yields a given number of zero bytes without storing them, which keeps chunks of many megabytes
// cheap.
class ZeroReader final : public io::ReadSeeker {
 public:
  explicit ZeroReader(int64_t n) : left_(n) {}
  io::IOResult Read(io::Bytes p) override {
    // The end is reported by a read of its own with no bytes, after the one that delivered the
    // last of them.
    if (left_ == 0) return {0, io::ErrEOF};
    const auto n = static_cast<std::size_t>(std::min<int64_t>(left_, static_cast<int64_t>(p.size())));
    std::fill_n(p.data(), n, '\0');
    left_ -= static_cast<int64_t>(n);
    return {n, {}};
  }
  // The position is ignored and left_ is not restored, so one instance serves for a single pass.
  Result<int64_t> Seek(int64_t, io::Whence) override { return 0; }

 private:
  int64_t left_;
};

// What the chunk writer of a ProbeFs was given, and how it behaves.
struct ChunkProbe {
  // Chunk size, concurrency and leavePartsOnError are what ProbeFs tells the copy about its
  // writer, in place of the values of the wrapped remote.
  int64_t chunkSize = 4;
  int concurrency = 1;
  bool leavePartsOnError = false;
  bool pairUp = false;  // hold each chunk until a second one runs (or all came)
  int total = 0;        // chunks of the copy, for pairUp
  // Chunk numbers here count from 0, as WriteChunk receives them, whereas the log counts from 1.
  // The value -1 matches no chunk and so switches the behaviour off.
  int failChunk = -1;   // this chunk fails
  int holdChunk = -1;   // this chunk waits for its context to end
  std::function<void()> onChunk;      // run once, as the first chunk is written
  std::function<void()> onNewObject;  // run once, when the copy looks its result up

  // Guards the records from written to heldSawCancel, and onChunk while a chunk takes it. The
  // counters aborts and closes are atomic because ProbeWriter raises them without this lock.
  std::mutex mu;
  std::condition_variable cv;
  std::map<int, std::string> written;
  std::set<int> entered;
  int running = 0;
  int peak = 0;
  bool heldSawCancel = false;
  std::atomic<int> aborts{0};
  std::atomic<int> closes{0};
};

// Stands between the copy and the real chunk writer: it counts Abort and Close, and lets a chunk
// wait, fail or pass as the ChunkProbe orders. Chunks that pass go on to the inner writer, so the
// file in the store is real as well.
class ProbeWriter final : public ChunkWriter {
 public:
  ProbeWriter(std::shared_ptr<ChunkWriter> inner, ChunkProbe& p) : inner_(std::move(inner)), p_(p) {}
  Error Abort(const Context& ctx) override {
    ++p_.aborts;
    return inner_->Abort(ctx);
  }
  Error Close(const Context& ctx) override {
    ++p_.closes;
    return inner_->Close(ctx);
  }
  Result<int64_t> WriteChunk(const Context& ctx, int chunk, io::ReadSeeker& reader) override {
    std::function<void()> fn;
    {
      std::unique_lock lock(p_.mu);
      // Taking the callback and leaving null behind in one step under the lock gives it to the
      // first chunk that enters; later ones find nothing to run.
      fn = std::exchange(p_.onChunk, nullptr);
      p_.entered.insert(chunk);
      p_.peak = std::max(p_.peak, ++p_.running);
      p_.cv.notify_all();
      if (p_.pairUp) {
        // A chunk waits here until a second one runs beside it. The other condition is for the odd
        // one out: of five chunks on two streams, the last to enter may find no partner, and
        // without the count of entered chunks it would wait forever. A chunk that wakes after its
        // partner has already left simply waits for the next one.
        p_.cv.wait(lock, [&] { return p_.running >= 2 || static_cast<int>(p_.entered.size()) == p_.total; });
      }
    }
    // Failure is the starting value, so failChunk needs no branch of its own: it skips both
    // branches below and returns this error.
    Result<int64_t> out = Unexpected(errors::Text("chunk lost"));
    if (chunk == p_.holdChunk) {
      // Blocks without holding mu until the context of this chunk ends, so other chunks can still
      // enter and fail. The error it returns shows whether the end was a cancellation.
      Error err = ctx.Wait();
      std::lock_guard lock(p_.mu);
      p_.heldSawCancel = err == context::Canceled;
      out = Unexpected(err);
    } else if (chunk != p_.failChunk) {
      // Reading the chunk for the record uses the reader up, so it is rewound before the inner
      // writer gets it; otherwise that writer would find no bytes left.
      auto data = io::ReadAll(reader);
      if (!data || !reader.Seek(0, io::Whence::kStart)) return Unexpected(errors::Text("probe could not read"));
      {
        std::lock_guard lock(p_.mu);
        p_.written[chunk] = *data;
      }
      out = inner_->WriteChunk(ctx, chunk, reader);
    }
    // Runs after the chunk went to the inner writer and with mu released. A callback that cancels
    // the copy thus strikes when this chunk is already written, not in the middle of it.
    if (fn) fn();
    std::lock_guard lock(p_.mu);
    --p_.running;
    p_.cv.notify_all();
    return out;
  }

 private:
  std::shared_ptr<ChunkWriter> inner_;
  ChunkProbe& p_;
};

// A destination over an in-memory remote that takes chunked uploads only,
// through a ProbeWriter.
class ProbeFs final : public Fs {
 public:
  ProbeFs(std::shared_ptr<ferrow::testing::MemFs> inner, ChunkProbe& p) : inner_(std::move(inner)), p_(p) {
    // Features start as a copy of the wrapped remote's. Clearing OpenWriterAt then leaves
    // OpenChunkWriter as the way to write in chunks, which makes the copy pass through
    // ProbeWriter.
    features_ = *inner_->Features();
    features_.OpenWriterAt = nullptr;
    features_.OpenChunkWriter = [this](const Context& ctx, std::string_view remote, const ObjectInfoPtr& src,
                                       const OpenOptions& options) -> Result<ChunkWriterStart> {
      auto started = inner_->OpenChunkWriter(ctx, remote, src, options);
      if (!started) return started;
      // The inner upload is opened as usual, but its own chunk size and concurrency are dropped:
      // the copy cuts the file by the numbers in the ChunkProbe.
      ChunkWriterInfo info{p_.chunkSize, p_.concurrency, p_.leavePartsOnError};
      return ChunkWriterStart{info, std::make_shared<ProbeWriter>(started->second, p_)};
    };
  }
  const fs::Features* Features() const override { return &features_; }
  hash::Set Hashes() const override { return inner_->Hashes(); }
  std::string Name() const override { return inner_->Name(); }
  time::Duration Precision() const override { return inner_->Precision(); }
  std::string Root() const override { return inner_->Root(); }
  std::string String() const override { return inner_->String(); }
  std::string_view TypeName() const override { return "*operations.ProbeFs"; }
  Result<DirEntries> List(const Context& ctx, std::string_view dir) override { return inner_->List(ctx, dir); }
  Error Mkdir(const Context& ctx, std::string_view dir) override { return inner_->Mkdir(ctx, dir); }
  Result<ObjectPtr> NewObject(const Context& ctx, std::string_view remote) override {
    // The callback is cleared before it runs and comes ahead of the lookup, so it fires on the
    // first lookup alone.
    if (auto fn = std::exchange(p_.onNewObject, nullptr)) fn();
    return inner_->NewObject(ctx, remote);
  }
  Result<ObjectPtr> Put(const Context& ctx, io::Reader& in, const ObjectInfoPtr& src,
                        const OpenOptions& options) override {
    return inner_->Put(ctx, in, src, options);
  }
  Error Rmdir(const Context& ctx, std::string_view dir) override { return inner_->Rmdir(ctx, dir); }

 private:
  std::shared_ptr<ferrow::testing::MemFs> inner_;
  ChunkProbe& p_;
  fs::Features features_;
};

class ChunkTaskTest : public MultiThreadTest {
 protected:
  void SetUp() override {
    MultiThreadTest::SetUp();
    // Makes the streams argument count as an explicit request. A default count would give way to
    // the probe's concurrency of 1, and with one stream a pairUp wait would have no second chunk
    // to release it.
    ci->MultiThreadSet = true;
  }
  // Copies data through a ProbeFs with streams; the copy's result.
  Result<ObjectPtr> CopyThrough(ChunkProbe& p, const std::string& data, int streams) {
    auto src = Source("f", data);
    // The options open the memory remote for chunked uploads; the chunk size of 1 given here is
    // replaced by the one in the ChunkProbe.
    auto dst = std::make_shared<ProbeFs>(Mem("dst", {.chunkWriter = 1, .chunkSize = 1}), p);
    auto tr = Stats()->NewTransfer(*src, dst);
    auto got = multiThreadCopy(ctx, dst, "f", src, streams, tr, {});
    tr->Done(ctx, got ? Error() : got.error());
    return got;
  }
};

// Ten bytes over chunks of 4 make three: offsets 0 to 4, 4 to 8 and a rest of 2 bytes from 8 to
// 10. The four requested streams are cut to three to match.
TEST_F(ChunkTaskTest, TenBytesInChunksOfFour) {
  ChunkProbe p;
  LogCapture log;
  auto got = CopyThrough(p, "0123456789", 4);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(p.written, (std::map<int, std::string>{{0, "0123"}, {1, "4567"}, {2, "89"}}));
  EXPECT_EQ(Store()->GetFile("dst/f")->data, "0123456789");
  for (const char* range : {"1/3 (0-4) size 4", "2/3 (4-8) size 4", "3/3 (8-10) size 2"}) {
    EXPECT_TRUE(log.Logged(std::string("multi-thread copy: chunk ") + range)) << range;
  }
  EXPECT_TRUE(log.Has("DEBUG: multi-thread copy: number of streams 4 was bigger than number of chunks 3"));
  EXPECT_EQ(p.aborts.load(), 0);
}

// pairUp holds chunks until two overlap, so the peak reaches at least 2, and the exact comparison
// shows that a third did not join. The rounds repeat this because thread timing differs from run
// to run.
TEST_F(ChunkTaskTest, TwoStreamsOverFiveChunks) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    ferrow::testing::MemStore::ResetAll();
    ChunkProbe p;
    p.chunkSize = 2;
    p.pairUp = true;
    p.total = 5;
    auto got = CopyThrough(p, "abcdefghij", 2);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(p.peak, 2);
    EXPECT_EQ(p.written.size(), 5u);
    EXPECT_EQ(Store()->GetFile("dst/f")->data, "abcdefghij");
  }
}

TEST_F(ChunkTaskTest, AFailingChunkStopsTheOthersAndAbortsTheUpload) {
  for (bool leaveParts : {false, true}) {
    SCOPED_TRACE(leaveParts);
    ferrow::testing::MemStore::ResetAll();
    ChunkProbe p;
    p.chunkSize = 2;
    p.leavePartsOnError = leaveParts;
    // Counted from 0, so this is the chunk the log calls 3/5.
    p.failChunk = 2;
    p.holdChunk = 3;  // runs beside chunk 2 until the failure stops it
    LogCapture log;
    auto got = CopyThrough(p, "abcdefghij", 2);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "multi-thread copy: failed to write chunk: chunk lost");
    EXPECT_TRUE(log.Has("DEBUG: multi-thread copy: chunk 3/5 failed: multi-thread copy: failed to write chunk: "
                        "chunk lost"));
    EXPECT_FALSE(p.entered.contains(4)) << "no chunk starts after the failure";
    // The failure of chunk 2 may come before the other stream has started chunk 3, so the
    // cancellation is checked just when chunk 3 did enter.
    if (p.entered.contains(3)) {
      EXPECT_TRUE(p.heldSawCancel);
    }
    EXPECT_FALSE(p.written.contains(3));
    EXPECT_EQ(p.closes.load(), 0);
    // With leavePartsOnError the copy must leave the parts uploaded so far in place, so Abort is
    // not called and the log line about cancelling is absent too. Close stays uncalled either way.
    EXPECT_EQ(p.aborts.load(), leaveParts ? 0 : 1);
    EXPECT_EQ(log.Has("DEBUG: multi-thread copy: cancelling transfer on exit"), !leaveParts);
    EXPECT_FALSE(Store()->GetFile("dst/f"));
  }
}

// In the second round the first chunk succeeds and the cancellation follows it, so no chunk write
// has an error to report. The copy must notice the ended context itself instead of closing an
// upload that lacks chunks.
TEST_F(ChunkTaskTest, CancelledBetweenChunksNeverCompletesTheUpload) {
  for (bool beforeStart : {true, false}) {
    SCOPED_TRACE(beforeStart ? "cancelled before the first chunk" : "cancelled as the first chunk is written");
    ferrow::testing::MemStore::ResetAll();
    auto [cctx, cancel] = context::WithCancel(ctx);
    ChunkProbe p;
    p.chunkSize = 2;
    if (beforeStart) {
      cancel();
    } else {
      p.onChunk = [cancel = cancel] { cancel(); };
    }
    auto src = Source("f", "abcdefghij");
    auto dst = std::make_shared<ProbeFs>(Mem("dst", {.chunkWriter = 1, .chunkSize = 1}), p);
    auto tr = Stats()->NewTransfer(*src, dst);
    auto got = multiThreadCopy(cctx, dst, "f", src, 1, tr, {});
    tr->Done(ctx, got ? Error() : got.error());
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error() == context::Canceled) << got.error().Message();
    EXPECT_EQ(p.closes.load(), 0);
    EXPECT_EQ(p.aborts.load(), 1);
    EXPECT_FALSE(Store()->GetFile("dst/f"));
  }
}

// An interrupt runs the exit handlers; each case runs in a child process of
// its own, since they run once per process.
TEST_F(ChunkTaskTest, InterruptAbortsOnlyAnUnfinishedUpload) {
  // In this style the child runs the test binary anew instead of continuing from a fork, which
  // suits code that starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::string name;
    bool afterClose;
    int aborts;
  };
  for (const Case& c : {Case{"during a chunk", false, 1}, Case{"after the upload completed", true, 0}}) {
    SCOPED_TRACE(c.name);
    // Expectations inside the child do not reach the parent, so the child prints its counts to
    // stderr, where the pattern is matched. An interrupt during a chunk must give one abort in
    // total, not a second one when the copy then fails; after completion there must be none, and
    // the copy still succeeds.
    EXPECT_EXIT(
        {
          ChunkProbe p;
          p.chunkSize = 2;
          (c.afterClose ? p.onNewObject : p.onChunk) = [] { lib::atexit::Run(); };
          auto got = CopyThrough(p, "abcdefghij", 1);
          std::fprintf(stderr, "aborts=%d copied=%d\n", p.aborts.load(), got ? 1 : 0);
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "aborts=" + std::to_string(c.aborts) + " copied=" + (c.afterClose ? "1" : "0"));
  }
}

// The notice of a destination that cannot set times, in a process of its
// own so that its once-only latch is fresh.
TEST_F(MultiThreadTest, ForcedUploadNoticeOnceForManyFiles) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const int n = 20;
        for (int i = 0; i < n; ++i) {
          // Both sides hold the same content, but the source is dated later. As setting the time
          // on the destination fails, each file has to be uploaded again, which gives 20 occasions
          // for the notice.
          Store()->PutFile("src/f" + std::to_string(i), "same", time::Time::Unix(1700000000));
          Store()->PutFile("dst/f" + std::to_string(i), "same", time::Time::Unix(1600000000));
        }
        Store()->FailNext(MemOp::SetModTime, "dst/*", ErrorModTimeUnsettable, 1000);
        auto srcFs = Mem("src");
        auto dstFs = Mem("dst");
        LogCapture log;
        std::vector<std::jthread> copiers;
        std::atomic<int> copied{0};
        for (int t = 0; t < 4; ++t) {
          // Thread t takes every fourth file from t on, so thread 1 handles 1, 5, 9, 13 and 17. No
          // two threads touch the same file, yet all of them compete for the one notice.
          copiers.emplace_back([&, t] {
            for (int i = t; i < n; i += 4) {
              auto src = Obj(srcFs, "f" + std::to_string(i));
              auto dst = Obj(dstFs, "f" + std::to_string(i));
              if (NeedTransfer(ctx, dst, src) && Copy(ctx, dstFs, dst, src->Remote(), src)) ++copied;
            }
          });
        }
        copiers.clear();
        auto notices = log.At(LogLevelNotice);
        std::fprintf(stderr, "notices=%d copied=%d\n",
                     static_cast<int>(std::count(notices.begin(), notices.end(),
                                                 "Forced to upload files to set modification times on this backend.")),
                     copied.load());
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "notices=1 copied=20");
}

TEST_F(MultiThreadTest, TheLastChunkExpectsTheRest) {
  // Filled in by hand so that WriteChunk can be tried alone. Of 104857600 bytes the first chunk
  // covers 67108864, which leaves 37748736 for chunk 1; one byte fewer must be an error.
  writerAtChunkWriter w;
  w.remote = "big";
  w.size = 104857600;
  w.chunkSize = 67108864;
  w.chunks = calculateNumChunks(w.size, w.chunkSize);
  w.writeBufferSize = 131072;
  w.writerAt = std::make_unique<NullWriterAt>();
  ZeroReader whole(37748736);
  auto n = w.WriteChunk(ctx, 1, whole);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 37748736);
  ZeroReader shortOne(37748735);
  auto bad = w.WriteChunk(ctx, 1, shortOne);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "expected to write 37748736 bytes for chunk 1, but wrote 37748735 bytes");
}

TEST_F(MultiThreadTest, AShortChunkCancelsAndRemovesTheFile) {
  ci->MultiThreadChunkSize = SizeSuffix(10);
  auto inner = Source("f", Pattern(95));
  auto src = std::make_shared<ferrow::testing::FaultyObject>(inner);
  // With chunks of 10 the copy plans ten of them, and the last, from 90 to 100, finds 5 bytes
  // where it expects 10.
  src->SetSize(100);  // the source delivers 5 bytes fewer than it said
  auto dst = Mem("dst", {.writerAt = true});
  auto tr = Stats()->NewTransfer(*src, dst);
  auto got = multiThreadCopy(ctx, dst, "f", src, 4, tr, {});
  tr->Done(ctx, got ? Error() : got.error());
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Message().find("multi-thread copy: "), std::string::npos) << got.error().Message();
  EXPECT_FALSE(Store()->GetFile("dst/f"));
}

// A chunk size can come from the option or from the destination's writer, so both are tried. Zero
// has to be stopped before calculateNumChunks, which divides by it.
TEST_F(MultiThreadTest, ChunkSizesBelowOneByteAreRefused) {
  ci->MultiThreadChunkSize = SizeSuffix(0);
  Error err = ci->Reload(ctx);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("--multi-thread-chunk-size"), std::string::npos);

  auto src = Source("f", Pattern(100));
  auto dst = Mem("dst", {.chunkWriter = 4, .chunkSize = 0});
  auto tr = Stats()->NewTransfer(*src, dst);
  auto got = multiThreadCopy(ctx, dst, "f", src, 4, tr, {});
  tr->Done(ctx, got ? Error() : got.error());
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Message().find("asks for chunks of 0 bytes"), std::string::npos) << got.error().Message();
}

TEST_F(MultiThreadTest, EmptyFileWithCutoffZeroCopies) {
  ci->MultiThreadCutoff = SizeSuffix(0);
  ci->MultiThreadSet = true;
  auto src = Source("empty", "");
  LogCapture log;
  auto got = Copy(ctx, Mem("dst", {.noCopy = true, .writerAt = true}), nullptr, "empty", src);
  ASSERT_TRUE(got) << got.error().Message();
  // This wording marks a copy by a single stream; a copy by several logs "Multi-thread Copied
  // (new)" instead.
  EXPECT_TRUE(log.Has("INFO: Copied (new)"));
  EXPECT_EQ(Store()->GetFile("dst/empty")->data, "");
}

TEST_F(MultiThreadTest, FourStreamsIntoALocalFile) {
  backend::local::Register();
  std::string tmpl = (std::filesystem::temp_directory_path() / "ferrow-mt-XXXXXX").string();
  ASSERT_EQ(platform::CreateTempDir(tmpl), 0);
  ci->MultiThreadSet = true;
  ci->MultiThreadStreams = 4;
  ci->MultiThreadCutoff = SizeSuffix(1);
  ci->MultiThreadChunkSize = SizeSuffix(64 * 1024);
  // One MiB and 7 bytes in chunks of 64 KiB make 17 chunks, the last of just 7 bytes, so the rest
  // is tested on a real file as well.
  const std::string data = Pattern(1024 * 1024 + 7);
  auto src = Source("big.bin", data);
  config::configmap::Simple settings;
  auto dst = backend::local::Fs::NewFs(ctx, "local", tmpl, settings);
  ASSERT_TRUE(dst);
  LogCapture log;
  auto got = Copy(ctx, *dst, nullptr, "big.bin", src);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(log.Has("INFO: Multi-thread Copied (new)"));
  // Read and closed again before the folder goes: Windows removes no file
  // that is open without sharing its deletion.
  EXPECT_TRUE(platform::ReadFile(tmpl + "/big.bin").value_or("") == data);
  // The finished file must be alone in the folder: a leftover under a temporary name would show up
  // here.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(tmpl)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"big.bin"});
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace ferrow::fs::operations
