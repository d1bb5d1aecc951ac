/*
 * Runs Cat, catObject, Rcat and RcatSize against an in-memory store and checks the stored bytes,
 * the store calls, the log and the error count. The sources and writers defined here fail on
 * demand or record what reaches them, while FailNext plants errors on the store's side. The
 * fixture points TMPDIR at a directory of its own for the length of a test, which lets SpoolLeft
 * tell whether an upload left its temporary file behind.
 */
#include "fs/operations/rcat.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "base/environ/environ.h"
#include "base/platform/fd.h"
#include "base/strfmt/strings.h"
#include "fs/fserrors/fserrors.h"
#include "fs/operations/operations_testing.h"
#include "testing/faulty_object.h"

namespace ferrow::fs::operations {
namespace {

using ferrow::testing::LogCapture;
using ferrow::testing::MemOp;

// A stream of n bytes that fails with err after them (none: ends normally).
class Source final : public io::ReadCloser {
 public:
  Source(std::string data, Error err = nullptr) : data_(std::move(data)), err_(std::move(err)) {}
  // The error comes on a read of its own after the last byte, never together with data: 1000 bytes
  // with an error are delivered in full first. Empty data reports it at once.
  io::IOResult Read(io::Bytes p) override {
    if (pos_ == data_.size()) return {0, err_ ? err_ : io::ErrEOF};
    const std::size_t n = std::min(p.size(), data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, p.data());
    pos_ += n;
    return {n, {}};
  }
  Error Close() override {
    *closed = true;
    return nullptr;
  }
  // Shared, so a test can still look at it after the stream has been moved into Rcat and
  // destroyed.
  std::shared_ptr<bool> closed = std::make_shared<bool>(false);

 private:
  std::string data_;
  Error err_;
  std::size_t pos_ = 0;
};

class RcatTest : public OpsTest {
 protected:
  void SetUp() override {
    OpsTest::SetUp();
    std::string tmpl = (std::filesystem::temp_directory_path() / "ferrow-rcat-XXXXXX").string();
    // The template is filled in place, so tmpl is the real path only after this call. The
    // assertion ends SetUp before TMPDIR could point at a directory that was not made.
    ASSERT_EQ(platform::CreateTempDir(tmpl), 0);
    tmp = tmpl;
    // SpoolLeft depends on this: if spool files went elsewhere, it would find nothing and the
    // checks would pass for no reason.
    tmpEnv.emplace("TMPDIR", tmp);
  }
  void TearDown() override {
    // The old TMPDIR comes back before the directory is deleted, so the variable does not name a
    // path that is gone.
    tmpEnv.reset();
    std::filesystem::remove_all(tmp);
    OpsTest::TearDown();
  }
  bool SpoolLeft() {
    for (const auto& e : std::filesystem::directory_iterator(tmp)) {
      if (e.path().filename().string().starts_with("ferrow-spool")) return true;
    }
    return false;
  }
  static std::string Data(std::size_t n) {
    std::string s(n, '\0');
    // The pattern repeats every 251 bytes, which is no power of two, so lost or doubled blocks
    // show up: dropping 1024 bytes shifts what follows by 20.
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
    return s;
  }
  std::string tmp;
  std::optional<environ::ScopedSet> tmpEnv;
};

// The boundary is 102400 bytes. One fewer ends while the buffer fills and goes through Put even
// where PutStream exists; exactly that many fill it and are streamed or spooled.
TEST_F(RcatTest, SmallStreamedAndSpooled) {
  struct Case {
    std::size_t size;
    bool putStream;
    std::string op;  // the store call that uploads
  };
  const std::vector<Case> cases = {
      {0, false, "Put"},          {102399, false, "Put"}, {102399, true, "Put"},
      {102400, true, "PutStream"}, {102400, false, "Put"}, {1 << 20, false, "Put"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + (c.putStream ? " stream" : ""));
    // Without a reset, the calls of earlier cases would turn up in uploads.
    ferrow::testing::MemStore::ResetAll();
    auto dst = Mem("dst", {.putStream = c.putStream});
    LogCapture log;
    auto got = Rcat(ctx, dst, "f.bin", std::make_unique<Source>(Data(c.size)), time::Time::Unix(1700000000));
    ASSERT_TRUE(got) << got.error().Message();
    // A successful result may hold a null object, as after a dry run, so the pointer is checked
    // separately.
    ASSERT_NE(*got, nullptr);
    EXPECT_EQ(Store()->GetFile("dst/f.bin")->data, Data(c.size));
    std::vector<std::string> uploads;
    for (const auto& call : Store()->Calls()) {
      // The prefix matches Put and PutStream alike, so an extra upload by the other way would be
      // noticed too.
      if (call.starts_with("Put")) uploads.push_back(call);
    }
    EXPECT_EQ(uploads, std::vector<std::string>{c.op + " dst/f.bin"});
    // Has to match the streaming cutoff in the config the tests run with.
    const bool small = c.size < 102400;
    EXPECT_EQ(log.Logged("uploading instead of streaming"), small);
    EXPECT_EQ(log.Logged("creating temporary local FS to spool file"), !small && !c.putStream);
    EXPECT_FALSE(SpoolLeft());
  }
}

TEST_F(RcatTest, FailuresLeaveNothing) {
  // A read error while the first buffer fills ends the upload with it.
  auto dst = Mem("dst");
  auto got = Rcat(ctx, dst, "a", std::make_unique<Source>(Data(1000), errors::Text("disk gone")), time::Time::Unix(1));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "disk gone");
  EXPECT_TRUE(Store()->Paths().empty());
  // So does a source cut short ("unexpected EOF"): it is never a small
  // file of what came.
  got = Rcat(ctx, dst, "a", std::make_unique<Source>(Data(1000), io::ErrUnexpectedEOF), time::Time::Unix(1));
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), io::ErrUnexpectedEOF)) << got.error().Message();
  EXPECT_TRUE(Store()->Paths().empty());

  // A failing upload of a spooled stream leaves no spool file.
  Store()->FailNext(MemOp::Put, "dst/b", errors::Text("refused"), 100);
  // 300000 bytes overfill the buffer, so the spool file already exists when Put is refused.
  got = Rcat(ctx, dst, "b", std::make_unique<Source>(Data(300000)), time::Time::Unix(1));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "refused");
  EXPECT_FALSE(SpoolLeft());
}

// A retried upload reads its source again from the start, from memory and
// from the spool file alike.
TEST_F(RcatTest, RetriedUploadRewinds) {
  // Leaves room for one failed attempt and the one that succeeds.
  ci->LowLevelRetries = 3;
  // 5000 bytes stay in memory and 300000 go through the spool file, which covers both data sources
  // of rcatSrc.
  for (std::size_t size : {std::size_t{5000}, std::size_t{300000}}) {
    SCOPED_TRACE(size);
    const std::string name = "r" + std::to_string(size);
    Store()->FailNext(MemOp::Stored, "dst/" + name, fserrors::RetryErrorText("try again"));
    auto got = Rcat(ctx, Mem("dst"), name, std::make_unique<Source>(Data(size)), time::Time::Unix(1));
    ASSERT_TRUE(got) << got.error().Message();
    // An attempt that carried on where the failed one stopped would store too little and differ
    // here.
    EXPECT_EQ(Store()->GetFile("dst/" + name)->data, Data(size));
    EXPECT_FALSE(SpoolLeft());
  }
}

TEST_F(RcatTest, CorruptedUploadIsRemoved) {
  auto dst = Mem("dst");
  Store()->FailNext(MemOp::Corrupt, "dst/c", errors::Text("marker"));
  LogCapture log;
  auto got = Rcat(ctx, dst, "c", std::make_unique<Source>(Data(5000)), time::Time::Unix(1));
  ASSERT_FALSE(got);
  // This text comes from the comparison after the upload and not from the planted error, so Put
  // itself had reported success.
  EXPECT_EQ(got.error().Message(), "corrupted on transfer");
  EXPECT_EQ(Stats()->GetErrors(), 1);
  EXPECT_FALSE(Store()->GetFile("dst/c"));
}

TEST_F(RcatTest, DryRunReadsTheInputAway) {
  ci->DryRun = true;
  auto in = std::make_unique<Source>(Data(5000));
  // Taken before the move, after which in is null.
  auto closed = in->closed;
  auto got = Rcat(ctx, Mem("dst"), "d", std::move(in), time::Time::Unix(1));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, nullptr);
  EXPECT_TRUE(*closed);
  EXPECT_TRUE(Store()->Paths().empty());
}

TEST_F(RcatTest, CatRangesAndSeparators) {
  Store()->PutFile("cat/a.txt", "0123456789abcdef", time::Time::Unix(1));
  Store()->PutFile("cat/b.txt", "wxyz", time::Time::Unix(1));
  struct Case {
    int64_t offset, count;
    std::string sep, want;
  };
  // The offset applies to each file by itself: -10 starts the 16 bytes of a.txt at 6, while b.txt
  // with its 4 bytes is read whole. Offset 2 with count 3 finds only two bytes in b.txt. Count 0
  // leaves just the separators. The expected strings need a.txt to come first.
  const std::vector<Case> cases = {
      {0, -1, "\n", "0123456789abcdef\nwxyz\n"},
      {-10, -1, "", "6789abcdefwxyz"},
      {2, 3, "|", "234|yz|"},
      {0, 0, ";", ";;"},
  };
  auto f = Mem("cat");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    io::Buffer out;
    ASSERT_FALSE(Cat(ctx, f, out, c.offset, c.count, c.sep));
    EXPECT_EQ(out.String(), c.want);
  }
  // A file that cannot be opened is counted and skipped.
  Store()->FailNext(MemOp::Open, "cat/a.txt", errors::Text("gone"), 100);
  LogCapture log;
  io::Buffer out;
  // Cat returns the walk's error only, so the failed open shows in the log and the error count.
  EXPECT_FALSE(Cat(ctx, f, out, 0, -1, ""));
  EXPECT_EQ(out.String(), "wxyz");
  EXPECT_TRUE(log.Has("ERROR: Failed to open: gone"));
  EXPECT_EQ(Stats()->GetErrors(), 1);
}

// A writer whose first write fails; later writes land in out.
class FailFirstWrite final : public io::Writer {
 public:
  io::IOResult Write(io::ConstBytes p) override {
    if (!failed_) {
      failed_ = true;
      return {0, errors::Text("pipe closed")};
    }
    out.append(reinterpret_cast<const char*>(p.data()), p.size());
    return {p.size(), {}};
  }
  std::string out;

 private:
  bool failed_ = false;
};

// Records every write; checks that no two run at once.
class WatchingWriter final : public io::Writer {
 public:
  io::IOResult Write(io::ConstBytes p) override {
    // exchange returns the former value: true means another Write had not yet reached the reset
    // below. The yield widens that gap, so an overlap is more likely to be seen.
    if (busy_.exchange(true)) overlapped_ = true;
    std::this_thread::yield();
    {
      // Guards out on its own, so that overlapping writes raise the flag instead of damaging the
      // string.
      std::lock_guard lock(mu_);
      out.append(reinterpret_cast<const char*>(p.data()), p.size());
    }
    busy_ = false;
    return {p.size(), {}};
  }
  std::string out;
  std::atomic<bool> overlapped_{false};

 private:
  std::mutex mu_;
  std::atomic<bool> busy_{false};
};

// The range asked for and the bytes written are checked separately, because catObject also limits
// the output itself. With the size unknown, offset -10 and count 4 ask for the last ten bytes and
// write the first four of them.
TEST_F(RcatTest, CatOneObjectRanges) {
  const std::string data = Data(100);
  Store()->PutFile("one/f.bin", data, time::Time::Unix(1));
  struct Case {
    int64_t offset, count;
    bool unknownSize;
    ferrow::testing::FaultyObject::OpenCall asked;  // the range the object was opened with
    std::string want;
  } cases[] = {
      {0, -1, false, {0, -1}, data},
      {-10, -1, false, {90, -1}, data.substr(90)},
      {10, 5, false, {10, 14}, data.substr(10, 5)},
      {0, 0, false, {0, -1}, ""},  // no range, and nothing written
      {-300, 3, false, {0, 2}, data.substr(0, 3)},
      // Unknown size: the last bytes, never a negative start.
      {-10, -1, true, {-1, 10}, data.substr(90)},
      {-10, 4, true, {-1, 10}, data.substr(90, 4)},
      {10, 5, true, {10, 14}, data.substr(10, 5)},
      // Counts and offsets at the edges of int64: to the end, no overflow.
      {1, INT64_MAX, false, {1, INT64_MAX}, data.substr(1)},
      {1, INT64_MAX, true, {1, INT64_MAX}, data.substr(1)},
      {2, INT64_MAX, false, {2, -1}, data.substr(2)},
      {0, INT64_MAX, false, {0, INT64_MAX - 1}, data},
      {INT64_MAX, 1, false, {INT64_MAX, INT64_MAX}, ""},
      {INT64_MIN, 2, false, {0, 1}, data.substr(0, 2)},
      {INT64_MIN, -1, true, {-1, INT64_MAX}, data},
  };
  auto f = Mem("one");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "/" + std::to_string(c.count) + (c.unknownSize ? " unknown" : ""));
    auto obj = std::make_shared<ferrow::testing::FaultyObject>(Obj(f, "f.bin"));
    // A size of -1 sends negative offsets down the branch that asks for a range counted from the
    // end.
    if (c.unknownSize) obj->SetSize(-1);
    io::Buffer out;
    std::mutex mu;
    catObject(ctx, obj, out, c.offset, c.count, "", mu);
    EXPECT_EQ(out.String(), c.want);
    // A second open would mean that the reader had resumed or retried.
    ASSERT_EQ(obj->Opens().size(), 1u);
    EXPECT_EQ(obj->Opens()[0], c.asked);
  }
  // Starting past the end, as offset INT64_MAX does on 100 bytes, gives empty output and no error.
  EXPECT_EQ(Stats()->GetErrors(), 0);
}

TEST_F(RcatTest, CatSeparatorFollowsAFailedCopy) {
  Store()->PutFile("sep/a.txt", "abc", time::Time::Unix(1));
  auto f = Mem("sep");
  LogCapture log;
  FailFirstWrite out;
  std::mutex mu;
  catObject(ctx, Obj(f, "a.txt"), out, 0, -1, "--\n", mu);
  // The copy uses up the one failing write, so the separator is the first that lands in out.
  EXPECT_EQ(out.out, "--\n");
  EXPECT_TRUE(log.Has("ERROR: Failed to send to output: pipe closed"));
  EXPECT_EQ(Stats()->GetErrors(), 1);  // counted once
}

TEST_F(RcatTest, CatConcurrentObjectsNeverInterleave) {
  const std::size_t size = 300000;
  std::string want;
  for (char c = 'a'; c < 'a' + 12; ++c) {
    // Each file repeats a letter of its own, so any mixture of two files inside a block is
    // visible.
    Store()->PutFile(std::string("many/") + c + "/f.bin", std::string(size, c), time::Time::Unix(1));
  }
  ci->Checkers = 8;
  WatchingWriter out;
  ASSERT_FALSE(Cat(ctx, Mem("many"), out, 0, -1, "\n"));
  EXPECT_FALSE(out.overlapped_);
  std::vector<std::string_view> blocks = strfmt::Split(out.out, "\n");
  // The files hold no newline, so twelve separators cut the output into twelve blocks and an empty
  // rest.
  ASSERT_EQ(blocks.size(), 13u);
  EXPECT_EQ(blocks.back(), "");
  blocks.pop_back();
  std::set<char> seen;
  // Full length and a single letter mean that a block is one file, unbroken. Twelve different
  // letters among twelve blocks then show that no file is missing or doubled.
  for (const auto& b : blocks) {
    ASSERT_EQ(b.size(), size);
    EXPECT_EQ(std::string(b), std::string(size, b[0]));
    seen.insert(b[0]);
  }
  EXPECT_EQ(seen.size(), 12u);
}

TEST_F(RcatTest, RcatSizeKnownAndUnknown) {
  auto dst = Mem("dst");
  LogCapture log;
  Source known(Data(5000));
  auto got = RcatSize(ctx, dst, "known.bin", known, 5000, time::Time::Unix(1700000000));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ((*got)->Size(), 5000);
  EXPECT_EQ(Store()->GetFile("dst/known.bin")->data, Data(5000));
  EXPECT_FALSE(*known.closed);  // the caller's stream stays open
  // The small-file message is logged by rcatSrc, so its absence shows that a known size does not
  // go that way.
  EXPECT_FALSE(log.Logged("uploading instead of streaming"));

  Source unknown(Data(5000));
  got = RcatSize(ctx, dst, "unknown.bin", unknown, -1, time::Time::Unix(1700000000));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(Store()->GetFile("dst/unknown.bin")->data, Data(5000));
  EXPECT_TRUE(log.Logged("uploading instead of streaming"));  // through Rcat
  EXPECT_FALSE(*unknown.closed);

  Store()->FailNext(MemOp::Put, "dst/refused.bin", errors::Text("no room"), 100);
  Source refused(Data(10));
  got = RcatSize(ctx, dst, "refused.bin", refused, 10, time::Time::Unix(1));
  ASSERT_FALSE(got);
  EXPECT_TRUE(log.Has("ERROR: Post request put error: no room"));
  // A new source, as the failed attempt may have read from the other one. The same refusal is
  // logged as an rcat error here and as a put error above.
  Source refusedStream(Data(10));
  got = RcatSize(ctx, dst, "refused.bin", refusedStream, -1, time::Time::Unix(1));
  ASSERT_FALSE(got);
  EXPECT_TRUE(log.Has("ERROR: Post request rcat error: no room"));
}

TEST_F(RcatTest, RcatSizeDryRunDrainsAndUploadsNothing) {
  ci->DryRun = true;
  // The two sizes are drained in different places: 5000 in RcatSize itself, -1 in rcatSrc.
  for (int64_t size : {int64_t{5000}, int64_t{-1}}) {
    SCOPED_TRACE(size);
    Source in(Data(5000));
    auto got = RcatSize(ctx, Mem("dst"), "d", in, size, time::Time::Unix(1));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, nullptr);
    // All of the input was read.
    char probe;
    // A source with bytes left would return one here without an error.
    EXPECT_EQ(in.Read(io::Bytes(&probe, 1)).err, io::ErrEOF);
    EXPECT_TRUE(Store()->Paths().empty());
    for (const auto& call : Store()->Calls()) EXPECT_FALSE(call.starts_with("Put")) << call;
  }
}

}  // namespace
}  // namespace ferrow::fs::operations
