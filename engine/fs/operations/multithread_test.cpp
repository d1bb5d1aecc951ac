#include "fs/operations/multithread.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "backend/local/local.h"
#include "fs/accounting/stats.h"
#include "fs/config/configmap/configmap.h"
#include "fs/operations/copy.h"
#include "fs/operations/operations_testing.h"
#include "testing/faulty_object.h"

namespace ferrow::fs::operations {
namespace {

using ferrow::testing::LogCapture;

class MultiThreadTest : public OpsTest {
 protected:
  ObjectPtr Source(const std::string& remote, const std::string& data, ferrow::testing::MemStore::TransferOptions t = {}) {
    Store()->PutFile("src/" + remote, data, time::Time::Unix(1700000000));
    return Obj(Mem("src", t), remote);
  }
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
    bool set;
    int64_t cutoff;
    int64_t size;
    ferrow::testing::MemStore::TransferOptions srcOpt, dstOpt;
    bool want;
  };
  const ferrow::testing::MemStore::TransferOptions writerAt{.writerAt = true};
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
  auto unknown = std::make_shared<ferrow::testing::FaultyObject>(Source("u", "data"));
  unknown->SetSize(-1);
  EXPECT_FALSE(doMultiThreadCopy(ctx, Mem("dst", writerAt), unknown));
}

TEST_F(MultiThreadTest, ChunksAndStreams) {
  for (auto [size, chunk, want] : std::vector<std::tuple<int64_t, int64_t, int64_t>>{
           {268435456, 67108864, 4}, {104857600, 67108864, 2}, {1, 64, 1}, {64, 64, 1}, {65, 64, 2}}) {
    EXPECT_EQ(calculateNumChunks(size, chunk), want) << size << " " << chunk;
  }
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
    tr->Done(ctx, got ? Error() : got.error());
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(Store()->GetFile("dst/f")->data, Pattern(100));
    EXPECT_TRUE(log.Has("DEBUG: Starting multi-thread copy with 10 chunks of size 10 with " + std::to_string(c.want) +
                        " parallel streams"));
  }
}

// Writes nowhere; for the arithmetic of large chunks.
class NullWriterAt final : public WriterAtCloser {
 public:
  Error Close() override { return nullptr; }
  io::IOResult WriteAt(io::ConstBytes p, int64_t) override { return {p.size(), {}}; }
};

class ZeroReader final : public io::ReadSeeker {
 public:
  explicit ZeroReader(int64_t n) : left_(n) {}
  io::IOResult Read(io::Bytes p) override {
    if (left_ == 0) return {0, io::ErrEOF};
    const auto n = static_cast<std::size_t>(std::min<int64_t>(left_, static_cast<int64_t>(p.size())));
    std::fill_n(p.data(), n, '\0');
    left_ -= static_cast<int64_t>(n);
    return {n, {}};
  }
  Result<int64_t> Seek(int64_t, io::Whence) override { return 0; }

 private:
  int64_t left_;
};

TEST_F(MultiThreadTest, TheLastChunkExpectsTheRest) {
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
  src->SetSize(100);  // the source delivers 5 bytes fewer than it said
  auto dst = Mem("dst", {.writerAt = true});
  auto tr = Stats()->NewTransfer(*src, dst);
  auto got = multiThreadCopy(ctx, dst, "f", src, 4, tr, {});
  tr->Done(ctx, got ? Error() : got.error());
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Message().find("multi-thread copy: "), std::string::npos) << got.error().Message();
  EXPECT_FALSE(Store()->GetFile("dst/f"));
}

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
  EXPECT_TRUE(log.Has("INFO: Copied (new)"));
  EXPECT_EQ(Store()->GetFile("dst/empty")->data, "");
}

TEST_F(MultiThreadTest, FourStreamsIntoALocalFile) {
  backend::local::Register();
  std::string tmpl = (std::filesystem::temp_directory_path() / "ferrow-mt-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  ci->MultiThreadSet = true;
  ci->MultiThreadStreams = 4;
  ci->MultiThreadCutoff = SizeSuffix(1);
  ci->MultiThreadChunkSize = SizeSuffix(64 * 1024);
  const std::string data = Pattern(1024 * 1024 + 7);
  auto src = Source("big.bin", data);
  config::configmap::Simple settings;
  auto dst = backend::local::Fs::NewFs(ctx, "local", tmpl, settings);
  ASSERT_TRUE(dst);
  LogCapture log;
  auto got = Copy(ctx, *dst, nullptr, "big.bin", src);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(log.Has("INFO: Multi-thread Copied (new)"));
  std::ifstream in(tmpl + "/big.bin", std::ios::binary);
  std::string back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(back == data);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(tmpl)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"big.bin"});
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace ferrow::fs::operations
