// AsyncReader reads a source ahead of its consumer: a thread of its own
// fills buffers from the global buffer pool while the consumer drains the
// ones already filled. At most the given number of buffers belong to one
// reader at a time; the first buffers are small (4 KiB doubling up to
// 512 KiB) so that a short read starts quickly.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/context/context.h"
#include "base/io/io.h"
#include "base/sync/channel.h"
#include "lib/pool/pool.h"

namespace ferrow::fs::asyncreader {

class AsyncReader : public io::ReadCloser, public io::WriterTo {
 public:
  // New starts reading ahead from in with the given number of buffers.
  // Errors: "number of buffers too small", "nil reader supplied".
  static Result<std::unique_ptr<AsyncReader>> New(const Context& ctx, std::unique_ptr<io::ReadCloser> in,
                                                  int buffers);
  // The same over a pool of the caller's (for tests and benchmarks).
  static Result<std::unique_ptr<AsyncReader>> New(const Context& ctx, std::unique_ptr<io::ReadCloser> in,
                                                  int buffers, lib::pool::Pool& pool);
  ~AsyncReader() override;

  // Read gives the source's end or error together with the last bytes
  // before it, and again on every later call.
  io::IOResult Read(io::Bytes p) override;
  // WriteTo hands each filled buffer to w directly.
  Result<int64_t> WriteTo(io::Writer& w) override;
  // SkipBytes moves the read position by skip (back only within the current
  // buffer) using only buffers already filled; a failure abandons the reader.
  bool SkipBytes(int64_t skip);
  // StopBuffering stops the read-ahead; buffers already filled can still be
  // read. It waits for a source read in progress.
  void StopBuffering();
  // Abandon stops the read-ahead and gives every buffer back; later reads
  // give the recorded error or "stream abandoned". The source stays open.
  void Abandon();
  // Close abandons the reader and closes the source, once.
  Error Close() override;

 private:
  struct Filled {
    lib::pool::Buffer buf;  // the whole pool buffer
    std::size_t len = 0;    // bytes read into it
    Error err;              // what the source said after them
    std::size_t offset = 0;
    bool UsedUp() const { return offset >= len; }
  };

  AsyncReader(std::unique_ptr<io::ReadCloser> in, int buffers, lib::pool::Pool& pool);
  void ReadAhead();
  Error Fill();
  void GiveBack(Filled& b, bool token);
  void ReturnTokens(int n);

  std::unique_ptr<io::ReadCloser> in_;
  ferrow::sync::Channel<Filled> ready_;
  ferrow::sync::Channel<char> token_;
  Context exit_;
  CancelFunc raise_exit_;
  const int buffers_;
  Error err_;
  std::optional<Filled> cur_;
  std::size_t size_ = 4096;
  bool closed_ = false;
  std::mutex mu_;
  lib::pool::Pool& pool_;
  std::mutex stop_mu_;
  bool stopped_ = false;
  std::thread task_;
};

}  // namespace ferrow::fs::asyncreader
