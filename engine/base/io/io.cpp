/*
 * Moves bytes between readers and writers: copy loops, whole-stream reads, in-memory sources and
 * sinks, and wrappers that limit, join, duplicate or window a stream. A read yields a count and an
 * error together, so the loops take the bytes before they act on the error. ErrEOF marks a normal
 * end: CopyBuffer and ReadAll turn it into success, while ReadAtLeast reports an end that comes
 * too early. Copy prefers a type's own WriteTo or ReadFrom and otherwise runs CopyBuffer.
 */
#include "base/io/io.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace ferrow::io {

const Error ErrEOF = errors::Sentinel("EOF");
const Error ErrUnexpectedEOF = errors::Sentinel("unexpected EOF");
const Error ErrShortWrite = errors::Sentinel("short write");
const Error ErrShortBuffer = errors::Sentinel("short buffer");
const Error ErrNoProgress = errors::Sentinel("multiple Read calls return no data or error");
const Error ErrClosedPipe = errors::Sentinel("io: read/write on closed pipe");
const Error ErrNegativeSeek = errors::Sentinel("negative position");

namespace {

constexpr std::size_t kCopyBuffer = 32 * 1024;

}  // namespace

// Adds the offset to the base that whence picks. With pos 2 and size 10, an offset of -3 gives 7
// from the end, but -1 from the current position, which is refused. A result beyond size is
// allowed, and the readers below then report ErrEOF.
Result<int64_t> SeekPosition(int64_t pos, int64_t size, int64_t offset, Whence whence) {
  int64_t base;
  switch (whence) {
    case Whence::kStart:
      base = 0;
      break;
    case Whence::kCurrent:
      base = pos;
      break;
    case Whence::kEnd:
      base = size;
      break;
    default:
      return Unexpected(errors::New("invalid whence"));
  }
  int64_t abs;
  // Signed overflow is undefined in C++, so the sum is checked as it is made rather than
  // afterwards.
  if (__builtin_add_overflow(base, offset, &abs)) return Unexpected(errors::New("seek position out of range"));
  if (abs < 0) return Unexpected(ErrNegativeSeek);
  return abs;
}

Result<int64_t> Copy(Writer& dst, Reader& src) {
  if (auto* wt = dynamic_cast<WriterTo*>(&src)) return wt->WriteTo(dst);
  if (auto* rf = dynamic_cast<ReaderFrom*>(&dst)) return rf->ReadFrom(src);
  // Every byte of it is read into before it is written: no need to clear.
  auto buf = std::make_unique_for_overwrite<char[]>(kCopyBuffer);
  return CopyBuffer(dst, src, Bytes(buf.get(), kCopyBuffer));
}

// buf must not be empty: Buffer::Read, for one, reports no end for an empty span, and the loop
// would never finish.
Result<int64_t> CopyBuffer(Writer& dst, Reader& src, Bytes buf) {
  int64_t written = 0;
  for (;;) {
    IOResult r = src.Read(buf);
    // The bytes go out before r.err is examined, because a reader may deliver its last bytes
    // together with ErrEOF.
    if (r.n > 0) {
      IOResult w = dst.Write(ConstBytes(buf.data(), r.n));
      written += static_cast<int64_t>(w.n);
      if (w.err) return Unexpected(w.err);
      if (w.n != r.n) return Unexpected(ErrShortWrite);
    }
    if (r.err) {
      if (r.err == ErrEOF) return written;
      return Unexpected(r.err);
    }
  }
}

CopyNResult CopyN(Writer& dst, Reader& src, int64_t n) {
  // The limit also hides any WriteTo of src from Copy, which would otherwise run past n.
  LimitedReader lr(src, n);
  auto res = Copy(dst, lr);
  CopyNResult out;
  if (!res) {
    out.n = n - lr.Remaining();
    out.err = res.error();
    return out;
  }
  out.n = *res;
  // Asking for 10 bytes of a source that holds 4 gives n = 4 and ErrEOF.
  if (out.n < n) out.err = ErrEOF;
  return out;
}

// Offers all of p on each read, so more than min bytes may arrive. Once min is reached an error
// from the last read is dropped. With min 4, an end after 3 bytes becomes ErrUnexpectedEOF, while
// an end before the first byte stays ErrEOF.
IOResult ReadAtLeast(Reader& r, Bytes p, std::size_t min) {
  if (p.size() < min) return {0, ErrShortBuffer};
  IOResult out;
  while (out.n < min && !out.err) {
    IOResult got = r.Read(p.subspan(out.n));
    out.n += got.n;
    out.err = got.err;
  }
  if (out.n >= min) {
    out.err = nullptr;
  } else if (out.n > 0 && out.err == ErrEOF) {
    out.err = ErrUnexpectedEOF;
  }
  return out;
}

IOResult ReadFull(Reader& r, Bytes p) { return ReadAtLeast(r, p, p.size()); }

Result<std::string> ReadAll(Reader& r) {
  std::string out;
  std::size_t len = 0;
  out.resize(512);
  for (;;) {
    // Doubling when full, from 512 to 1024 and on, means a read is never given an empty span.
    if (len == out.size()) out.resize(out.size() * 2);
    IOResult got = r.Read(Bytes(out.data() + len, out.size() - len));
    len += got.n;
    if (got.err) {
      // The string was sized for reading, so the unused tail is cut off before it is returned.
      out.resize(len);
      if (got.err == ErrEOF) return out;
      return Unexpected(got.err);
    }
  }
}

Error WriteAll(Writer& w, std::string_view s) {
  IOResult r = w.Write(AsBytes(s));
  if (r.err) return r.err;
  if (r.n != s.size()) return ErrShortWrite;
  return {};
}

IOResult StringReader::Read(Bytes p) {
  if (pos_ >= Size()) return {0, ErrEOF};
  std::size_t n = std::min<std::size_t>(p.size(), static_cast<std::size_t>(Size() - pos_));
  std::memcpy(p.data(), data_.data() + pos_, n);
  pos_ += static_cast<int64_t>(n);
  return {n, {}};
}

Result<int64_t> StringReader::Seek(int64_t offset, Whence whence) {
  auto pos = SeekPosition(pos_, Size(), offset, whence);
  // A refused seek leaves the position where it was.
  if (pos) pos_ = *pos;
  return pos;
}

// Leaves pos_ alone. A short read carries ErrEOF at once: two bytes asked at offset 2 of "abc"
// return one byte and ErrEOF.
IOResult StringReader::ReadAt(Bytes p, int64_t off) {
  if (off < 0) return {0, errors::New("strings.Reader.ReadAt: negative offset")};
  if (off >= Size()) return {0, ErrEOF};
  std::size_t n = std::min<std::size_t>(p.size(), static_cast<std::size_t>(Size() - off));
  std::memcpy(p.data(), data_.data() + off, n);
  return {n, n < p.size() ? ErrEOF : Error{}};
}

Result<int64_t> StringReader::WriteTo(Writer& w) {
  if (pos_ >= Size()) return 0;
  std::string_view rest = std::string_view(data_).substr(static_cast<std::size_t>(pos_));
  IOResult r = w.Write(AsBytes(rest));
  // Advanced before the error checks, so a later call resumes after the bytes the writer accepted.
  pos_ += static_cast<int64_t>(r.n);
  if (r.err) return Unexpected(r.err);
  if (r.n != rest.size()) return Unexpected(ErrShortWrite);
  return static_cast<int64_t>(r.n);
}

IOResult Buffer::Read(Bytes p) {
  if (pos_ >= data_.size()) {
    Reset();
    // An empty request is not told of the end, since it asked for nothing.
    return {0, p.empty() ? Error{} : ErrEOF};
  }
  std::size_t n = std::min(p.size(), data_.size() - pos_);
  std::memcpy(p.data(), data_.data() + pos_, n);
  pos_ += n;
  return {n, {}};
}

IOResult Buffer::Write(ConstBytes p) {
  // Everything stored has been read, so starting over keeps consumed bytes from piling up.
  if (pos_ > 0 && pos_ == data_.size()) Reset();
  data_.append(p.data(), p.size());
  return {p.size(), {}};
}

Result<int64_t> Buffer::WriteTo(Writer& w) {
  std::string_view rest = View();
  IOResult r = w.Write(AsBytes(rest));
  pos_ += r.n;
  if (r.err) return Unexpected(r.err);
  if (r.n != rest.size()) return Unexpected(ErrShortWrite);
  Reset();
  return static_cast<int64_t>(r.n);
}

Result<int64_t> Buffer::ReadFrom(Reader& r) {
  int64_t total = 0;
  for (;;) {
    std::size_t len = data_.size();
    data_.resize(len + kCopyBuffer);
    IOResult got = r.Read(Bytes(data_.data() + len, kCopyBuffer));
    // Trims the space added for the read to what arrived, before the error check, so bytes that
    // came with an error stay in the buffer. A read of 100 bytes onto 10 leaves 110.
    data_.resize(len + got.n);
    total += static_cast<int64_t>(got.n);
    if (got.err) {
      if (got.err == ErrEOF) return total;
      return Unexpected(got.err);
    }
  }
}

Result<int64_t> DiscardWriter::ReadFrom(Reader& r) {
  std::vector<char> buf(8192);
  int64_t total = 0;
  for (;;) {
    IOResult got = r.Read(buf);
    total += static_cast<int64_t>(got.n);
    if (got.err) {
      if (got.err == ErrEOF) return total;
      return Unexpected(got.err);
    }
  }
}

Writer& Discard() {
  static DiscardWriter discard;
  return discard;
}

IOResult LimitedReader::Read(Bytes p) {
  if (n_ <= 0) return {0, ErrEOF};
  // Shrinks the request so that the underlying reader cannot be drawn past the limit.
  if (static_cast<int64_t>(p.size()) > n_) p = p.first(static_cast<std::size_t>(n_));
  IOResult r = r_.Read(p);
  n_ -= static_cast<int64_t>(r.n);
  return r;
}

IOResult MultiReader::Read(Bytes p) {
  while (current_ < readers_.size()) {
    IOResult r = readers_[current_]->Read(p);
    if (r.err == ErrEOF) {
      ++current_;
      // The end of one reader is not the end of the sequence. Bytes that come with the last
      // reader's ErrEOF are returned without it, and the next call reports the end.
      if (r.n > 0 || current_ < readers_.size()) return {r.n, {}};
      return r;
    }
    if (r.n > 0 || r.err || p.empty()) return r;
  }
  return {0, ErrEOF};
}

// Stops at the first writer that fails or falls short; those before it have already received p.
IOResult MultiWriter::Write(ConstBytes p) {
  for (Writer* w : writers_) {
    IOResult r = w->Write(p);
    if (r.err) return r;
    if (r.n != p.size()) return {r.n, ErrShortWrite};
  }
  return {p.size(), {}};
}

IOResult TeeReader::Read(Bytes p) {
  IOResult r = r_.Read(p);
  if (r.n > 0) {
    IOResult w = w_.Write(ConstBytes(p.data(), r.n));
    // The bytes were already taken from the reader, so their count is returned along with the
    // write error.
    if (w.err) return {r.n, w.err};
  }
  return r;
}

IOResult SectionReader::Read(Bytes p) {
  if (pos_ >= limit_) return {0, ErrEOF};
  if (static_cast<int64_t>(p.size()) > limit_ - pos_) p = p.first(static_cast<std::size_t>(limit_ - pos_));
  IOResult r = r_.ReadAt(p, pos_);
  pos_ += static_cast<int64_t>(r.n);
  return r;
}

Result<int64_t> SectionReader::Seek(int64_t offset, Whence whence) {
  // Seeks are relative to the section. In one covering 100 to 150, an offset of -10 from the end
  // gives 40, and pos_ becomes 140.
  auto pos = SeekPosition(pos_ - base_, Size(), offset, whence);
  if (!pos) return pos;
  pos_ = base_ + *pos;
  return *pos;
}

IOResult SectionReader::ReadAt(Bytes p, int64_t off) {
  if (off < 0 || off >= Size()) return {0, ErrEOF};
  off += base_;
  if (static_cast<int64_t>(p.size()) > limit_ - off) {
    IOResult r = r_.ReadAt(p.first(static_cast<std::size_t>(limit_ - off)), off);
    // The request was cut at the section's end, so even a full read must report it. For a section
    // from 100 to 150, 20 bytes asked at 40 become 10 bytes and ErrEOF.
    if (!r.err) r.err = ErrEOF;
    return r;
  }
  return r_.ReadAt(p, off);
}

namespace {

class NopCloserImpl : public ReadCloser {
 public:
  explicit NopCloserImpl(std::unique_ptr<Reader> r) : r_(std::move(r)) {}
  IOResult Read(Bytes p) override { return r_->Read(p); }
  Error Close() override { return {}; }

 private:
  // Close leaves the reader alone; it is destroyed together with this wrapper.
  std::unique_ptr<Reader> r_;
};

class BorrowedImpl : public ReadCloser {
 public:
  explicit BorrowedImpl(Reader& r) : r_(r) {}
  IOResult Read(Bytes p) override { return r_.Read(p); }
  Error Close() override { return {}; }

 private:
  // Not owned: the reader must outlive this wrapper.
  Reader& r_;
};

}  // namespace

std::unique_ptr<ReadCloser> NopCloser(std::unique_ptr<Reader> r) { return std::make_unique<NopCloserImpl>(std::move(r)); }

std::unique_ptr<ReadCloser> Borrowed(Reader& r) { return std::make_unique<BorrowedImpl>(r); }

}  // namespace ferrow::io
