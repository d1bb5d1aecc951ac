// Streams: readers, writers, closers and seekers with the familiar
// semantics. Read gives the number of bytes read and an error; at the end of
// the stream the error is io::ErrEOF (possibly with the last bytes). Write
// writes all of p or gives an error saying why not.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"

namespace ferrow::io {

using Bytes = std::span<char>;
using ConstBytes = std::span<const char>;

inline ConstBytes AsBytes(std::string_view s) { return ConstBytes(s.data(), s.size()); }
inline std::string_view AsText(ConstBytes b) { return std::string_view(b.data(), b.size()); }

// End of stream: not a failure, the normal end of reading.
extern const Error ErrEOF;
// The stream ended in the middle of a record that was expected whole.
extern const Error ErrUnexpectedEOF;
extern const Error ErrShortWrite;
extern const Error ErrShortBuffer;
extern const Error ErrNoProgress;
extern const Error ErrClosedPipe;
// A seek to a position before the start.
extern const Error ErrNegativeSeek;

struct IOResult {
  std::size_t n = 0;
  Error err;
};

enum class Whence { kStart = 0, kCurrent = 1, kEnd = 2 };

// SeekPosition gives the position a seek asks for: offset from the start,
// from pos or from size. A position before the start is ErrNegativeSeek,
// one beyond the int64 range "seek position out of range", and a whence
// other than the three "invalid whence".
Result<int64_t> SeekPosition(int64_t pos, int64_t size, int64_t offset, Whence whence);

class Reader {
 public:
  virtual ~Reader() = default;
  virtual IOResult Read(Bytes p) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual IOResult Write(ConstBytes p) = 0;
  IOResult WriteString(std::string_view s) { return Write(AsBytes(s)); }
};

class Closer {
 public:
  virtual ~Closer() = default;
  virtual Error Close() = 0;
};

class Seeker {
 public:
  virtual ~Seeker() = default;
  virtual Result<int64_t> Seek(int64_t offset, Whence whence) = 0;
};

class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  // ReadAt reads len(p) bytes at off; fewer only with an error.
  virtual IOResult ReadAt(Bytes p, int64_t off) = 0;
};

class WriterAt {
 public:
  virtual ~WriterAt() = default;
  virtual IOResult WriteAt(ConstBytes p, int64_t off) = 0;
};

// A reader that can write itself out without a copy buffer.
class WriterTo {
 public:
  virtual ~WriterTo() = default;
  virtual Result<int64_t> WriteTo(Writer& w) = 0;
};

// A writer that can fill itself from a reader without a copy buffer.
class ReaderFrom {
 public:
  virtual ~ReaderFrom() = default;
  virtual Result<int64_t> ReadFrom(Reader& r) = 0;
};

// A reader standing over another whose bytes it passes on unchanged.
// Unread gives that other one while nothing has been read through this one
// (nullptr otherwise), so that a copy may move the bytes by other means,
// such as a copy inside the kernel, and close this one after.
class PassThrough {
 public:
  virtual ~PassThrough() = default;
  virtual Reader* Unread() = 0;
};

class ReadCloser : public virtual Reader, public virtual Closer {};
class WriteCloser : public virtual Writer, public virtual Closer {};
class ReadWriter : public virtual Reader, public virtual Writer {};
class ReadSeeker : public virtual Reader, public virtual Seeker {};
class ReadSeekCloser : public virtual ReadSeeker, public virtual ReadCloser {};
class ReadWriteCloser : public virtual ReadWriter, public virtual ReadCloser, public virtual WriteCloser {};

// Copy copies src to dst until the end of src, through src's WriteTo or
// dst's ReadFrom when present, else through a 32 KiB buffer. It gives the
// bytes copied; reaching the end is not an error.
Result<int64_t> Copy(Writer& dst, Reader& src);
// CopyBuffer is Copy with a buffer of the caller's (used when neither side
// copies by itself).
Result<int64_t> CopyBuffer(Writer& dst, Reader& src, Bytes buf);
// CopyN copies exactly n bytes, or gives ErrEOF with the count copied.
struct CopyNResult {
  int64_t n = 0;
  Error err;
};
CopyNResult CopyN(Writer& dst, Reader& src, int64_t n);

// ReadFull reads exactly len(p) bytes: ErrEOF when none were read,
// ErrUnexpectedEOF when some but not all.
IOResult ReadFull(Reader& r, Bytes p);
IOResult ReadAtLeast(Reader& r, Bytes p, std::size_t min);
// ReadAll reads to the end.
Result<std::string> ReadAll(Reader& r);
// WriteAll writes all of s.
Error WriteAll(Writer& w, std::string_view s);

// A reader over a text it owns, with seeking and ReadAt.
class StringReader : public ReadSeekCloser, public ReaderAt, public WriterTo {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  IOResult Read(Bytes p) override;
  Result<int64_t> Seek(int64_t offset, Whence whence) override;
  IOResult ReadAt(Bytes p, int64_t off) override;
  Result<int64_t> WriteTo(Writer& w) override;
  Error Close() override { return {}; }
  int64_t Size() const { return static_cast<int64_t>(data_.size()); }
  int64_t Len() const { return static_cast<int64_t>(data_.size()) - pos_; }

 private:
  std::string data_;
  int64_t pos_ = 0;
};

// A growable buffer: writes append, reads consume from the front.
class Buffer : public ReadWriter, public WriterTo, public ReaderFrom {
 public:
  Buffer() = default;
  explicit Buffer(std::string data) : data_(std::move(data)) {}
  IOResult Read(Bytes p) override;
  IOResult Write(ConstBytes p) override;
  Result<int64_t> WriteTo(Writer& w) override;
  Result<int64_t> ReadFrom(Reader& r) override;
  // The unread part.
  std::string_view View() const { return std::string_view(data_).substr(pos_); }
  std::string String() const { return std::string(View()); }
  std::size_t Len() const { return data_.size() - pos_; }
  void Reset() {
    data_.clear();
    pos_ = 0;
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

// A writer that keeps nothing.
class DiscardWriter : public Writer, public ReaderFrom {
 public:
  IOResult Write(ConstBytes p) override { return {p.size(), {}}; }
  Result<int64_t> ReadFrom(Reader& r) override;
};
Writer& Discard();

// Reads at most n bytes of r, then ErrEOF.
class LimitedReader : public Reader {
 public:
  LimitedReader(Reader& r, int64_t n) : r_(r), n_(n) {}
  IOResult Read(Bytes p) override;
  int64_t Remaining() const { return n_; }

 private:
  Reader& r_;
  int64_t n_;
};

// Reads the readers one after another.
class MultiReader : public Reader {
 public:
  explicit MultiReader(std::vector<Reader*> readers) : readers_(std::move(readers)) {}
  IOResult Read(Bytes p) override;

 private:
  std::vector<Reader*> readers_;
  std::size_t current_ = 0;
};

// Writes to every writer; the first failure stops it.
class MultiWriter : public Writer {
 public:
  explicit MultiWriter(std::vector<Writer*> writers) : writers_(std::move(writers)) {}
  IOResult Write(ConstBytes p) override;

 private:
  std::vector<Writer*> writers_;
};

// Writes to w what is read from r.
class TeeReader : public Reader {
 public:
  TeeReader(Reader& r, Writer& w) : r_(r), w_(w) {}
  IOResult Read(Bytes p) override;

 private:
  Reader& r_;
  Writer& w_;
};

// Reads the bytes of a ReaderAt from off to off+n.
class SectionReader : public ReadSeeker, public ReaderAt {
 public:
  SectionReader(ReaderAt& r, int64_t off, int64_t n) : r_(r), base_(off), pos_(off), limit_(off + n) {}
  IOResult Read(Bytes p) override;
  Result<int64_t> Seek(int64_t offset, Whence whence) override;
  IOResult ReadAt(Bytes p, int64_t off) override;
  int64_t Size() const { return limit_ - base_; }

 private:
  ReaderAt& r_;
  int64_t base_, pos_, limit_;
};

// Owns a reader and gives it a Close that does nothing.
std::unique_ptr<ReadCloser> NopCloser(std::unique_ptr<Reader> r);

// Reads a reader the caller keeps (it must outlive the result); Close does
// nothing, so the caller's stream stays open for whatever comes next.
std::unique_ptr<ReadCloser> Borrowed(Reader& r);

}  // namespace ferrow::io
