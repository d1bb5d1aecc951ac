/*
 * Exercises the reader wrappers against ChunkReader, an in-memory source that records how it was
 * used. Each test wraps such a source, or a plain string or buffer, reads through the wrapper,
 * then checks both the bytes that came out and what the source saw. The source's counters and
 * position show what the bytes cannot: that a wrapper replayed kept data, stopped before its limit
 * or never asked the source.
 */
#include "lib/readers/readers.h"

#include <gtest/gtest.h>

namespace ferrow::lib::readers {
namespace {

// Gives at most chunk bytes per read and counts the reads.
class ChunkReader : public io::ReadCloser {
 public:
  // chunk must be above 0: with 0, Read would give no bytes and no error for as long as data is
  // left.
  ChunkReader(std::string data, std::size_t chunk, Error close_err = {})
      : data_(std::move(data)), chunk_(chunk), close_err_(std::move(close_err)) {}
  io::IOResult Read(io::Bytes p) override {
    ++reads;
    // The end is reported by a read of its own, after the last bytes, and that read is counted
    // too.
    if (pos_ == data_.size()) return {0, io::ErrEOF};
    std::size_t n = std::min({p.size(), chunk_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, p.data());
    pos_ += n;
    return {n, {}};
  }
  Error Close() override {
    ++closes;
    return close_err_;
  }
  int reads = 0;
  int closes = 0;
  std::size_t pos() const { return pos_; }

 private:
  std::string data_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
  Error close_err_;
};

TEST(ReadFill, FillsInSeveralReads) {
  ChunkReader src("abcdefghijklmnop", 3);
  char buf[10];
  io::IOResult r = ReadFill(src, io::Bytes(buf, sizeof buf));
  EXPECT_EQ(r.n, 10u);
  EXPECT_FALSE(r.err);
  // Chunks of 3 fill 10 bytes as 3+3+3+1; the last read is cut by the room left in buf.
  EXPECT_EQ(src.reads, 4);
  EXPECT_EQ(std::string(buf, 10), "abcdefghij");
  r = ReadFill(src, io::Bytes(buf, sizeof buf));
  // 16 - 10 leaves 6 bytes, so the short count and the end arrive together.
  EXPECT_EQ(r.n, 6u);
  EXPECT_TRUE(Is(r.err, io::ErrEOF));
}

// A view reads the caller's bytes again after a seek, and reads only
// them: the bytes beyond its part stay unread.
TEST(ViewReader, ReadsItsPartAgainAfterASeek) {
  const std::string buffer = "0123456789";
  // The view covers "3456" of buffer, so its positions run from 0 to 4 whatever surrounds it.
  ViewReader part(std::string_view(buffer).substr(3, 4));
  EXPECT_EQ(part.Size(), 4);
  auto all = io::ReadAll(part);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, "3456");
  char none[1];
  EXPECT_EQ(part.Read(io::Bytes(none, 1)).err, io::ErrEOF);
  ASSERT_EQ(*part.Seek(1, io::Whence::kStart), 1);
  char two[2];
  EXPECT_EQ(ReadFill(part, io::Bytes(two, 2)).n, 2u);
  EXPECT_EQ(std::string(two, 2), "45");
  // One before the end of a 4-byte part is position 3, which holds the "6".
  ASSERT_EQ(*part.Seek(-1, io::Whence::kEnd), 3);
  EXPECT_EQ(*io::ReadAll(part), "6");
  EXPECT_FALSE(part.Seek(-1, io::Whence::kStart));
}

TEST(RepeatableReader, ReadsAgainWithoutTheSource) {
  std::string data(150, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i);
  ChunkReader src(data, 1000);
  // The buffer handed in has 64 bytes, fewer than the 100 read below, so the read also goes past
  // its size.
  auto rr = NewRepeatableReaderBuffer(src, std::string(64, 'x'));
  char buf[100];
  ASSERT_EQ(ReadFill(*rr, io::Bytes(buf, 100)).n, 100u);
  const int reads = src.reads;
  ASSERT_EQ(*rr->Seek(0, io::Whence::kStart), 0);
  char again[100];
  ASSERT_EQ(ReadFill(*rr, io::Bytes(again, 100)).n, 100u);
  // An unchanged count shows that the second pass was served from kept bytes.
  EXPECT_EQ(src.reads, reads);
  EXPECT_EQ(std::string(buf, 100), std::string(again, 100));

  // At this point 100 bytes are kept and the position is 100. So 101 is one past what can be
  // replayed, and INT64_MAX from the current position would overflow.
  struct Case {
    int64_t offset;
    io::Whence whence;
    std::string err;
  } failures[] = {
      {101, io::Whence::kStart, "fs.RepeatableReader.Seek: offset is unavailable"},
      {0, static_cast<io::Whence>(3), "fs.RepeatableReader.Seek: invalid whence"},
      {-1, io::Whence::kStart, "fs.RepeatableReader.Seek: negative position"},
      {INT64_MAX, io::Whence::kCurrent, "fs.RepeatableReader.Seek: seek position out of range"},
  };
  for (const Case& c : failures) {
    auto r = rr->Seek(c.offset, c.whence);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.err);
  }
  EXPECT_EQ(*rr->Seek(0, io::Whence::kCurrent), 100);  // failures left the position
  // The end is that of the 100 bytes read so far, not of the source's 150: 100 - 10 = 90.
  EXPECT_EQ(*rr->Seek(-10, io::Whence::kEnd), 90);
}

TEST(RepeatableReader, Limited) {
  ChunkReader src("0123456789", 100);
  // The source would hand out all 10 bytes in one read, so the limit alone cuts the result to 4.
  auto rr = NewRepeatableLimitReaderBuffer(src, {}, 4);
  auto all = io::ReadAll(*rr);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, "0123");
}

TEST(CountingReader, Counts) {
  ChunkReader src("hello world", 4);
  auto cr = NewCountingReader(src);
  ASSERT_TRUE(io::ReadAll(*cr));
  EXPECT_EQ(cr->BytesRead(), 11u);
}

TEST(LimitedReadCloser, LimitAndClose) {
  auto src = std::make_unique<ChunkReader>("0123456789abc", 100, errors::New("close failed"));
  // raw stays usable after the moves because the wrappers own the source and keep it alive.
  ChunkReader* raw = src.get();
  // A negative limit means no limit, and the very same object comes back.
  auto none = NewLimitedReadCloser(std::move(src), -1);
  EXPECT_EQ(none.get(), raw);

  auto limited = NewLimitedReadCloser(std::move(none), 10);
  auto all = io::ReadAll(*limited);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, "0123456789");
  EXPECT_EQ(raw->pos(), 10u);  // the 11th byte was never read
  // With the limit reached, Close reports success although the source's own Close gives an error.
  EXPECT_FALSE(limited->Close());

  auto partial = NewLimitedReadCloser(std::make_unique<ChunkReader>("0123", 100, errors::New("close failed")), 10);
  ASSERT_TRUE(io::ReadAll(*partial));
  // Here the source ended after 4 of 10 bytes, before the limit, and its close error comes
  // through.
  EXPECT_EQ(partial->Close().Message(), "close failed");
}

TEST(NoCloser, HidesClose) {
  EXPECT_EQ(NoCloser(nullptr), nullptr);
  auto plain = std::make_shared<io::Buffer>("abc");
  EXPECT_EQ(NoCloser(plain), plain);
  auto closable = std::make_shared<ChunkReader>("abc", 10);
  auto hidden = NoCloser(closable);
  // A reader that can be closed is wrapped, so a cast to io::Closer no longer finds Close.
  ASSERT_NE(hidden, closable);
  EXPECT_EQ(dynamic_cast<io::Closer*>(hidden.get()), nullptr);
  auto all = io::ReadAll(*hidden);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, "abc");
}

TEST(ContextReader, StopsWhenCancelled) {
  ChunkReader src("abc", 10);
  auto [ctx, cancel] = context::WithCancel(context::Background());
  auto r = NewContextReader(ctx, src);
  char buf[2];
  EXPECT_EQ(r->Read(io::Bytes(buf, 2)).n, 2u);
  cancel();
  io::IOResult res = r->Read(io::Bytes(buf, 2));
  EXPECT_EQ(res.n, 0u);
  EXPECT_TRUE(Is(res.err, context::Canceled));
  // One byte was still left, so the empty result comes from the cancelled context and the source
  // was not asked again.
  EXPECT_EQ(src.reads, 1);
}

}  // namespace
}  // namespace ferrow::lib::readers
