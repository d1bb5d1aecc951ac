// Small reader adapters shared by the backends, the encryption overlay, the
// REST layer and the transfer operations.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/io/io.h"

namespace ferrow::lib::readers {

// ReadFill reads into buf until it is full or a read returns an error; a
// full buffer comes with no error, even if the source ended exactly there.
io::IOResult ReadFill(io::Reader& r, io::Bytes buf);

// RepeatableReader keeps every byte it has read, so that it can seek back
// and read them again; seeking never reads ahead from the source.
class RepeatableReader : public io::ReadSeeker {
 public:
  // The source must outlive the reader. Stored bytes go into storage,
  // which starts empty and keeps its capacity.
  explicit RepeatableReader(io::Reader& in, std::string storage = {});
  // Reads at most limit bytes of the source.
  RepeatableReader(io::Reader& in, std::string storage, int64_t limit);

  io::IOResult Read(io::Bytes p) override;
  Result<int64_t> Seek(int64_t offset, io::Whence whence) override;

 private:
  std::mutex mu_;
  std::unique_ptr<io::LimitedReader> limited_;
  io::Reader& in_;
  int64_t i_ = 0;
  std::string b_;
};

std::unique_ptr<RepeatableReader> NewRepeatableReader(io::Reader& in);
std::unique_ptr<RepeatableReader> NewRepeatableReaderBuffer(io::Reader& in, std::string buf);
std::unique_ptr<RepeatableReader> NewRepeatableLimitReaderBuffer(io::Reader& in, std::string buf, int64_t size);

// ViewReader reads bytes the caller keeps (they must outlive it and stay
// unchanged while it reads), with seeking: a part of a buffer that may be
// sent again.
class ViewReader : public io::ReadSeeker {
 public:
  explicit ViewReader(std::string_view data) : data_(data) {}
  io::IOResult Read(io::Bytes p) override;
  Result<int64_t> Seek(int64_t offset, io::Whence whence) override;
  int64_t Size() const { return static_cast<int64_t>(data_.size()); }

 private:
  std::string_view data_;
  int64_t pos_ = 0;
};

// CountingReader counts the bytes read through it.
class CountingReader : public io::Reader {
 public:
  explicit CountingReader(io::Reader& in) : in_(in) {}
  io::IOResult Read(io::Bytes p) override;
  uint64_t BytesRead() const { return read_; }

 private:
  io::Reader& in_;
  uint64_t read_ = 0;
};

std::unique_ptr<CountingReader> NewCountingReader(io::Reader& in);

// LimitedReadCloser reads at most N bytes of its source and closes it.
class LimitedReadCloser : public io::ReadCloser {
 public:
  LimitedReadCloser(std::unique_ptr<io::ReadCloser> in, int64_t limit);
  io::IOResult Read(io::Bytes p) override { return limited_.Read(p); }
  // A close error after all N bytes were read is dropped: the data is whole.
  Error Close() override;

 private:
  std::unique_ptr<io::ReadCloser> in_;
  io::LimitedReader limited_;
};

// NewLimitedReadCloser gives the source itself when limit is below 0.
std::unique_ptr<io::ReadCloser> NewLimitedReadCloser(std::unique_ptr<io::ReadCloser> in, int64_t limit);

// NoCloser hides the close operation of a reader: no reader for none, the
// reader itself when it cannot be closed, else a wrapper that only reads.
std::shared_ptr<io::Reader> NoCloser(std::shared_ptr<io::Reader> in);

// NewContextReader gives a reader whose reads fail with the context's error
// once ctx has ended, without reading.
std::unique_ptr<io::Reader> NewContextReader(const Context& ctx, io::Reader& in);

}  // namespace ferrow::lib::readers
