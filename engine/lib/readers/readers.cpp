/*
 * Wraps readers to add one behaviour each: filling a buffer, replaying, counting, limiting, hiding
 * close or obeying a context. Most wrappers pass the source's byte count and error on together.
 * Several hold their source by reference, so it must outlive them; others own or share it.
 */
#include "lib/readers/readers.h"

#include <algorithm>

#include "lib/logseam/logseam.h"

namespace ferrow::lib::readers {

io::IOResult ReadFill(io::Reader& r, io::Bytes buf) {
  std::size_t n = 0;
  Error err;
  while (n < buf.size() && !err) {
    io::IOResult res = r.Read(buf.subspan(n));
    // Bytes are counted before the error ends the loop, since one read may return both. A source
    // that ends after 10 bytes of a 16-byte buffer gives 10 and its error.
    n += res.n;
    err = res.err;
  }
  return {n, err};
}

RepeatableReader::RepeatableReader(io::Reader& in, std::string storage) : in_(in), b_(std::move(storage)) {
  b_.clear();
}

// limited_ is declared before in_ and so is built first; in_ can then refer to it, and later reads
// go through the limit without a special case.
RepeatableReader::RepeatableReader(io::Reader& in, std::string storage, int64_t limit)
    : limited_(std::make_unique<io::LimitedReader>(in, limit)), in_(*limited_), b_(std::move(storage)) {
  b_.clear();
}

io::IOResult RepeatableReader::Read(io::Bytes p) {
  std::lock_guard lock(mu_);
  // i_ stays between 0 and the stored size. Only at that size is the source read, so new bytes
  // always join the end of the store in source order.
  if (i_ == static_cast<int64_t>(b_.size())) {
    io::IOResult res = in_.Read(p);
    if (res.n > 0) b_.append(p.data(), res.n);
    i_ += static_cast<int64_t>(res.n);
    return res;
  }
  // A replay stops at the end of the store: with 10 bytes stored and i_ at 6, a request for 8
  // gives 4, and the next read goes to the source.
  std::size_t n = std::min(p.size(), b_.size() - static_cast<std::size_t>(i_));
  std::copy_n(b_.data() + i_, n, p.data());
  i_ += static_cast<int64_t>(n);
  return {n, {}};
}

Result<int64_t> RepeatableReader::Seek(int64_t offset, io::Whence whence) {
  std::lock_guard lock(mu_);
  // Seeking from the end counts from the bytes stored so far, not from the end of the source,
  // which may not have been reached.
  const int64_t size = static_cast<int64_t>(b_.size());
  auto target = io::SeekPosition(i_, size, offset, whence);
  if (!target) return Unexpected(errors::New("fs.RepeatableReader.Seek: %s", target.error().Message()));
  // Refused before i_ changes, so a failed seek leaves the reading position where it was.
  if (*target > size) return Unexpected(errors::New("fs.RepeatableReader.Seek: offset is unavailable"));
  i_ = *target;
  return i_;
}

std::unique_ptr<RepeatableReader> NewRepeatableReader(io::Reader& in) { return std::make_unique<RepeatableReader>(in); }

std::unique_ptr<RepeatableReader> NewRepeatableReaderBuffer(io::Reader& in, std::string buf) {
  return std::make_unique<RepeatableReader>(in, std::move(buf));
}

std::unique_ptr<RepeatableReader> NewRepeatableLimitReaderBuffer(io::Reader& in, std::string buf, int64_t size) {
  return std::make_unique<RepeatableReader>(in, std::move(buf), size);
}

io::IOResult ViewReader::Read(io::Bytes p) {
  // The comparison also covers a position past the end, so the subtraction below cannot go
  // negative.
  if (pos_ >= Size()) return {0, io::ErrEOF};
  const std::size_t n = std::min<std::size_t>(p.size(), static_cast<std::size_t>(Size() - pos_));
  std::copy_n(data_.data() + pos_, n, p.data());
  pos_ += static_cast<int64_t>(n);
  return {n, {}};
}

Result<int64_t> ViewReader::Seek(int64_t offset, io::Whence whence) {
  auto pos = io::SeekPosition(pos_, Size(), offset, whence);
  // Moves only on success; a failed seek keeps the old position.
  if (pos) pos_ = *pos;
  return pos;
}

io::IOResult CountingReader::Read(io::Bytes p) {
  io::IOResult res = in_.Read(p);
  // Counts the bytes of a read that also returned an error.
  read_ += res.n;
  return res;
}

std::unique_ptr<CountingReader> NewCountingReader(io::Reader& in) { return std::make_unique<CountingReader>(in); }

// limited_ reads from *in_, so in_ must be declared, and therefore built, first. The parameter is
// already moved from by then.
LimitedReadCloser::LimitedReadCloser(std::unique_ptr<io::ReadCloser> in, int64_t limit)
    : in_(std::move(in)), limited_(*in_, limit) {}

Error LimitedReadCloser::Close() {
  Error err = in_->Close();
  // With a limit of 100, a close error is dropped once 100 bytes were read, but returned after 99,
  // when the data may be cut short.
  if (err && limited_.Remaining() == 0) {
    logseam::Log(logseam::Level::kDebug, "", "ignoring close error because we already got all the data");
    return {};
  }
  return err;
}

std::unique_ptr<io::ReadCloser> NewLimitedReadCloser(std::unique_ptr<io::ReadCloser> in, int64_t limit) {
  if (limit < 0) return in;
  return std::make_unique<LimitedReadCloser>(std::move(in), limit);
}

namespace {

// Derives from io::Reader alone, so a cast to io::Closer finds nothing. It shares ownership, which
// keeps the source alive as long as the wrapper.
class NoClose : public io::Reader {
 public:
  explicit NoClose(std::shared_ptr<io::Reader> in) : in_(std::move(in)) {}
  io::IOResult Read(io::Bytes p) override { return in_->Read(p); }

 private:
  std::shared_ptr<io::Reader> in_;
};

class ContextReader : public io::Reader {
 public:
  ContextReader(Context ctx, io::Reader& r) : ctx_(std::move(ctx)), r_(r) {}
  io::IOResult Read(io::Bytes p) override {
    // Checked before each read only; a read already under way is not interrupted from here.
    if (ctx_.Done()) return {0, ctx_.Err()};
    return r_.Read(p);
  }

 private:
  Context ctx_;
  io::Reader& r_;
};

}  // namespace

std::shared_ptr<io::Reader> NoCloser(std::shared_ptr<io::Reader> in) {
  // The cast looks at the object's real class, so a closable reader is recognised even when held
  // as a plain io::Reader.
  if (!in || dynamic_cast<io::Closer*>(in.get()) == nullptr) return in;
  return std::make_shared<NoClose>(std::move(in));
}

std::unique_ptr<io::Reader> NewContextReader(const Context& ctx, io::Reader& in) {
  return std::make_unique<ContextReader>(ctx, in);
}

}  // namespace ferrow::lib::readers
