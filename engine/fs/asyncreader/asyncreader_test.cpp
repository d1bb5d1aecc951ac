/*
 * Runs AsyncReader over an in-memory source to check where the end or an error appears, how skips
 * behave, and that buffers and the source are released. Make wraps a Source in a reader over the
 * fixture's pool, and Read makes one read and cuts the text to the bytes received. The tests then
 * compare bytes, errors, the pool's InUse and the source's close count.
 */
#include "fs/asyncreader/asyncreader.h"

#include <gtest/gtest.h>

namespace ferrow::fs::asyncreader {
namespace {

// A source over a text that reports its end on a read of its own, or fails
// after its data; it counts closes.
class Source : public io::ReadCloser {
 public:
  explicit Source(std::string data, Error fail = {}) : data_(std::move(data)), fail_(std::move(fail)) {}
  io::IOResult Read(io::Bytes p) override {
    if (pos_ == data_.size()) return {0, fail_ ? fail_ : io::ErrEOF};
    std::size_t n = std::min(p.size(), data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, p.data());
    pos_ += n;
    return {n, {}};
  }
  Error Close() override {
    ++*closes;
    return {};
  }
  // Shared, so a test can read the count after the reader has destroyed its source.
  std::shared_ptr<int> closes = std::make_shared<int>(0);

 private:
  std::string data_;
  std::size_t pos_ = 0;
  Error fail_;
};

std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  // The values repeat every 251 bytes, and no power of two is a multiple of 251. Losing a
  // 4096-byte buffer would shift the pattern by 80, so the comparison would fail.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 % 251);
  return s;
}

class AsyncReaderTest : public ::testing::Test {
 protected:
  std::unique_ptr<AsyncReader> Make(std::string data, int buffers = 4, Error fail = {}) {
    auto src = std::make_unique<Source>(std::move(data), std::move(fail));
    // Fetched before src is moved away. A second Make in one test points closes_ at the newer
    // source.
    closes_ = src->closes;
    auto r = AsyncReader::New(context::Background(), std::move(src), buffers, pool_);
    EXPECT_TRUE(r);
    return std::move(*r);
  }
  io::IOResult Read(AsyncReader& r, std::size_t n, std::string* out = nullptr) {
    std::string buf(n, '\0');
    io::IOResult res = r.Read(io::Bytes(buf.data(), n));
    if (out) *out = buf.substr(0, res.n);
    return res;
  }

  lib::pool::Pool pool_{5 * time::Second, 1 << 20, 8, false};
  std::shared_ptr<int> closes_;
};

TEST_F(AsyncReaderTest, NewChecksItsArguments) {
  auto r = AsyncReader::New(context::Background(), std::make_unique<Source>("x"), 0, pool_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "number of buffers too small");
  r = AsyncReader::New(context::Background(), nullptr, 1, pool_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "nil reader supplied");
  EXPECT_EQ(pool_.InUse(), 0);
}

TEST_F(AsyncReaderTest, ShortSourceEndsWithItsBytes) {
  auto r = Make("0123456789");
  std::string got;
  io::IOResult res = Read(*r, 100, &got);
  EXPECT_EQ(got, "0123456789");
  EXPECT_TRUE(Is(res.err, io::ErrEOF));
  res = Read(*r, 100);
  EXPECT_EQ(res.n, 0u);
  EXPECT_TRUE(Is(res.err, io::ErrEOF));
}

TEST_F(AsyncReaderTest, EndOnASeparateRead) {
  // The first fill is 4096 bytes, so that buffer is full before the source has reported its end.
  // The end then comes in a second, empty buffer.
  auto r = Make(Pattern(4096));
  io::IOResult res = Read(*r, 10000);
  EXPECT_EQ(res.n, 4096u);
  EXPECT_FALSE(res.err);
  res = Read(*r, 10000);
  EXPECT_EQ(res.n, 0u);
  EXPECT_TRUE(Is(res.err, io::ErrEOF));
}

TEST_F(AsyncReaderTest, SourceErrorComesWithTheLastBytes) {
  const Error boom = errors::New("boom");
  // The buffers hold 4096 bytes, then 904 with the error. Reads of 1000 therefore give 1000 four
  // times, then 96, then 904 together with boom.
  auto r = Make(Pattern(5000), 4, boom);
  std::string got, part;
  io::IOResult res;
  do {
    res = Read(*r, 1000, &part);
    got += part;
  } while (!res.err);
  EXPECT_EQ(res.err, boom);
  EXPECT_EQ(got, Pattern(5000));
  EXPECT_EQ(Read(*r, 10).err, boom);
}

TEST_F(AsyncReaderTest, LargeSourceThroughReadAndWriteTo) {
  const std::string data = Pattern(3 * (1 << 20) + 12345);
  // Two buffers have to be used again and again to carry this much data, which exercises the
  // return of tokens.
  auto r = Make(data, 2);
  std::string got, part;
  while (!Read(*r, 70000, &part).err) got += part;
  // The last bytes arrive with the end, which stops the loop before it adds them.
  got += part;
  EXPECT_EQ(got, data);

  auto w = Make(data, 2);
  io::Buffer out;
  auto n = w->WriteTo(out);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, static_cast<int64_t>(data.size()));
  EXPECT_EQ(out.String(), data);
  // Destroying a reader closes it and gives its buffers back, so the pool is checked after both
  // are gone.
  w.reset();
  r.reset();
  EXPECT_EQ(pool_.InUse(), 0);
}

TEST_F(AsyncReaderTest, AbandonGivesBuffersBack) {
  auto r = Make(Pattern(100));
  r->Abandon();
  EXPECT_EQ(pool_.InUse(), 0);
  io::IOResult res = Read(*r, 10);
  EXPECT_EQ(res.err.Message(), "stream abandoned");

  // Reading all of "ab" records the end, which then survives Abandon.
  auto done = Make("ab");
  EXPECT_TRUE(Is(Read(*done, 10).err, io::ErrEOF));
  done->Abandon();
  EXPECT_TRUE(Is(Read(*done, 10).err, io::ErrEOF));  // the recorded error
  EXPECT_EQ(*closes_, 0);                           // Abandon leaves the source open
}

TEST_F(AsyncReaderTest, SkipBytes) {
  const std::string data = Pattern(100);
  auto r = Make(data);
  std::string got;
  Read(*r, 1, &got);
  ASSERT_TRUE(r->SkipBytes(-1));
  Read(*r, 1, &got);
  EXPECT_EQ(got, data.substr(0, 1));
  // The position is 1 after the repeated read, so skipping 9 brings it to 10.
  ASSERT_TRUE(r->SkipBytes(9));
  Read(*r, 5, &got);
  EXPECT_EQ(got, data.substr(10, 5));
  EXPECT_FALSE(r->SkipBytes(-100));  // not within the current buffer
  EXPECT_EQ(Read(*r, 5).err.Message(), "stream abandoned");

  auto big = Make(data);
  EXPECT_FALSE(big->SkipBytes(int64_t{5} << 20));  // more than the buffers could hold
  EXPECT_EQ(pool_.InUse(), 0);
}

TEST_F(AsyncReaderTest, CloseOnce) {
  auto r = Make("abc");
  EXPECT_FALSE(r->Close());
  EXPECT_FALSE(r->Close());
  EXPECT_EQ(*closes_, 1);
  // The destructor calls Close once more, and the count must stay at 1.
  r.reset();
  EXPECT_EQ(*closes_, 1);
}

}  // namespace
}  // namespace ferrow::fs::asyncreader
