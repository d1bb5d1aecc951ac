// A pool of large fixed-size buffers, reused last-in first-out, freed when
// idle for a whole flush interval, optionally taken from mapped memory, and
// capped process-wide by the memory limit (`max_buffer_memory`).
//
// RW, on top, is an in-memory byte store made of pool buffers ("pages"):
// data is appended at the end and read from a movable position, so it can be
// read again from the start. One writer and one reader may use it at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/io/io.h"
#include "base/sync/channel.h"
#include "base/sync/semaphore.h"
#include "base/time/clock.h"

namespace ferrow::lib::pool {

// One pool buffer: always the pool's buffer size long.
using Buffer = std::span<char>;

// The global options the pools read (`max_buffer_memory`, `use_mmap`); the
// options layer installs the real source, which is read by the first pool
// made (the memory limit) and by Global.
struct GlobalOptions {
  int64_t max_buffer_memory = -1;  // bytes; 0 or less: no limit
  bool use_mmap = false;
};
void SetGlobalOptionsSource(std::function<GlobalOptions()> source);

// The buffer size of the global pool.
inline constexpr int kBufferSize = 1024 * 1024;

// CheckMaxBufferMemory refuses a memory limit that could never hold one
// buffer, under which every buffer request would wait forever.
Error CheckMaxBufferMemory(int64_t max_buffer_memory);

// The process-wide memory limit, counted in bytes of buffers handed out
// (not of buffers resting in a cache); waiting requests are served in
// arrival order. A request larger than the whole limit takes the whole
// limit, and so waits until every other buffer is back, instead of waiting
// forever; the bytes beyond it are owed and given back first.
class MemoryLimit {
 public:
  explicit MemoryLimit(int64_t bytes);
  void Acquire(int64_t n);
  void Release(int64_t n);
  int64_t InUse();

 private:
  sync::Semaphore sem_;
  std::mutex mu_;
  int64_t owed_ = 0;
};

// How a pool gets and releases its memory; replaceable for tests.
struct Allocator {
  std::function<Result<Buffer>(std::size_t size)> alloc;
  std::function<Error(Buffer)> free;
};

class Pool {
 public:
  // The timer of the aged flush runs on clock.
  Pool(time::Duration flush_time, int buffer_size, int pool_size, bool use_mmap,
       time::Clock& clock = time::SystemClock());
  Pool(time::Duration flush_time, int buffer_size, int pool_size, Allocator allocator, time::Clock& clock);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Get gives one buffer; GetN gives n, all or nothing. They never fail:
  // they wait for the memory limit, and retry a failing allocation with a
  // doubling wait.
  Buffer Get();
  std::vector<Buffer> GetN(int n);
  // Put and PutN give buffers back. A buffer that is not of this pool's size
  // is a programming error and stops the program.
  void Put(Buffer buf);
  void PutN(std::vector<Buffer> bufs);
  // Flush frees every cached buffer.
  void Flush();

  int InUse();
  int InPool();
  int Alloced();
  int BufferSize() const { return buffer_size_; }

 private:
  struct State;
  std::shared_ptr<State> state_;
  const int buffer_size_;
};

// Global gives the process-wide pool: 1 MiB buffers, at most 64 kept, a
// flush interval of 5 seconds, mapped memory when `use_mmap` says so.
Pool& Global();

// RWAccount is called with each count of bytes read once accounting is on.
using RWAccount = std::function<Error(int n)>;

class RW : public io::ReadSeekCloser, public io::Writer, public io::ReaderFrom, public io::WriterTo {
 public:
  explicit RW(Pool& pool);
  ~RW() override;

  // Reserve takes ceil(size / buffer size) pages in one request, used before
  // the pool is asked again.
  RW& Reserve(int64_t size);
  RW& SetAccounting(RWAccount account);
  // DelayAccounting reports reads only from the n-th read pass on (a pass
  // starts each time reading starts at position 0).
  void DelayAccounting(int n);

  io::IOResult Read(io::Bytes p) override;
  io::IOResult Write(io::ConstBytes p) override;
  Result<int64_t> Seek(int64_t offset, io::Whence whence) override;
  Result<int64_t> ReadFrom(io::Reader& r) override;
  Result<int64_t> WriteTo(io::Writer& w) override;
  // Close gives every page back; the RW holds nothing afterwards.
  Error Close() override;

  // WaitWrite returns after the next write, when ctx ends, or after 1 second.
  void WaitWrite(const Context& ctx);
  int64_t Size();

 private:
  io::Bytes WritePage();
  io::ConstBytes ReadPage(int64_t pos);
  void Wrote(std::size_t n);
  Error AccountRead(std::size_t n);

  Pool& pool_;
  RWAccount account_;
  int account_on_ = 0;
  std::mutex mu_;
  std::vector<Buffer> pages_;
  int64_t size_ = 0;
  int64_t last_offset_ = 0;
  sync::Channel<char> written_{1};
  int64_t out_ = 0;
  int reads_ = 0;
  std::vector<Buffer> reserved_;
};

}  // namespace ferrow::lib::pool
