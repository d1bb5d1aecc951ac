/*
 * Lends out buffers of one size per pool, caches returned ones and frees those that stay idle, and
 * builds a paged in-memory stream on top. GetN takes bytes from the process-wide memory limit,
 * then fills its list from the cache and the allocator; a put gives the bytes back and caches or
 * frees the buffer. A timer trims the cache. RW appends to its last page on the writing side and
 * walks the pages by position on the reading side, and Close returns them to the pool.
 */
#include "lib/pool/pool.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/strfmt/format.h"
#include "base/sync/semaphore.h"
#include "lib/logseam/logseam.h"
#include "lib/mmap/mmap.h"

namespace ferrow::lib::pool {
namespace {

std::mutex options_mu;
std::function<GlobalOptions()> options_source;

GlobalOptions ReadGlobalOptions() {
  // The source runs with options_mu held, so it must not call SetGlobalOptionsSource.
  std::lock_guard lock(options_mu);
  return options_source ? options_source() : GlobalOptions{};
}

// Made once, by the first pool of the process; null when the limit is off.
MemoryLimit* TheMemoryLimit() {
  static MemoryLimit* limit = []() -> MemoryLimit* {
    int64_t bytes = ReadGlobalOptions().max_buffer_memory;
    return bytes > 0 ? new MemoryLimit(bytes) : nullptr;  // lives until the process ends
  }();
  return limit;
}

Allocator HeapAllocator() {
  // The bytes are not initialised. delete[] needs the pointer that new gave, so a borrower must
  // return the whole buffer, not a part of it.
  return {[](std::size_t size) -> Result<Buffer> { return Buffer(new char[size], size); },
          [](Buffer buf) -> Error {
            delete[] buf.data();
            return {};
          }};
}

Allocator MappedAllocator() { return {mmap::Alloc, mmap::Free}; }

void Notice(const std::string& text) { logseam::Log(logseam::Level::kNotice, "", text); }

}  // namespace

MemoryLimit::MemoryLimit(int64_t bytes) : sem_(bytes) {}

void MemoryLimit::Acquire(int64_t n) {
  // A request larger than the whole limit takes all of it and owes the rest, since the semaphore
  // could never give more. With room for 3 buffers, a request for 5 takes 3 and owes 2.
  int64_t take = std::min(n, sem_.Size());
  // No deadline and no cancellation: a buffer request waits as long as it takes.
  (void)sem_.Acquire(context::Background(), take);
  std::lock_guard lock(mu_);
  owed_ += n - take;
}

void MemoryLimit::Release(int64_t n) {
  {
    std::lock_guard lock(mu_);
    // Debt is paid first: in that example the first two buffers released free nothing, and the
    // next three free one each.
    int64_t forgiven = std::min(n, owed_);
    owed_ -= forgiven;
    n -= forgiven;
  }
  if (n > 0) sem_.Release(n);
}

int64_t MemoryLimit::InUse() { return sem_.InUse(); }

// Has to run before the first pool is made: the limit is read once then, and Global reads use_mmap
// once on its first use.
void SetGlobalOptionsSource(std::function<GlobalOptions()> source) {
  std::lock_guard lock(options_mu);
  options_source = std::move(source);
}

Error CheckMaxBufferMemory(int64_t max_buffer_memory) {
  // Zero and below pass because they turn the limit off.
  if (max_buffer_memory > 0 && max_buffer_memory < kBufferSize) {
    return errors::New("max_buffer_memory %d is smaller than one buffer of %d bytes: no buffer could ever be given out",
                       max_buffer_memory, kBufferSize);
  }
  return {};
}

// The fields that change are guarded by mu. Whenever mu is free, alloced equals in_use plus the
// number of cached buffers.
struct Pool::State : std::enable_shared_from_this<Pool::State> {
  std::mutex mu;
  std::vector<Buffer> cache;
  std::size_t min_fill = 0;
  std::size_t buffer_size = 0;
  std::size_t pool_size = 0;
  time::Clock* clock = nullptr;
  time::TimerId timer = 0;
  int in_use = 0;
  int alloced = 0;
  time::Duration flush_time;
  bool flush_pending = false;
  Allocator allocator;
  MemoryLimit* limit = nullptr;

  // min_fill is the lowest the cache has been since the last flush, so that many buffers went
  // unused all that time. A cache that fell from 5 to 2 and rose to 6 loses 2 in FlushAged, and
  // min_fill restarts at 4.
  void UpdateMinFill() { min_fill = std::min(min_fill, cache.size()); }

  void FreeBuffer(Buffer buf) {
    if (Error err = allocator.free(buf)) Notice(strfmt::Sprintf("Failed to free memory: %v", err));
    --alloced;
  }

  void FlushN(std::size_t n) {
    for (std::size_t i = 0; i < n && !cache.empty(); ++i) {
      FreeBuffer(cache.back());
      cache.pop_back();
    }
    min_fill = cache.size();
  }

  // Arms the timer; the callback holds the state only while it runs.
  void Arm() {
    flush_pending = true;
    // A strong pointer here would keep the state alive for as long as a timer is armed.
    std::weak_ptr<State> weak = weak_from_this();
    timer = clock->AfterFunc(flush_time, [weak] {
      if (auto self = weak.lock()) self->FlushAged();
    });
  }

  void KickFlusher() {
    if (!flush_pending) Arm();
  }

  void FlushAged() {
    std::lock_guard lock(mu);
    flush_pending = false;
    FlushN(min_fill);
    // An empty cache leaves the timer off; the next put starts it again through KickFlusher.
    if (!cache.empty()) Arm();
  }

  void CheckSize(Buffer buf) const {
    if (buf.size() != buffer_size) {
      std::string msg = strfmt::Sprintf("Returning buffer sized %d but expecting %d", buf.size(), buffer_size);
      logseam::Log(logseam::Level::kError, "", msg);
      std::fprintf(stderr, "%s\n", msg.c_str());
      std::abort();
    }
  }

  // Steps shared by Put and PutN for one buffer, under mu.
  void PutOne(Buffer buf) {
    CheckSize(buf);
    if (cache.size() < pool_size) {
      cache.push_back(buf);
    } else {
      FreeBuffer(buf);
    }
    // Given back even when the buffer stays cached: the limit counts bytes lent out, not bytes
    // allocated.
    if (limit != nullptr) limit->Release(static_cast<int64_t>(buffer_size));
  }
};

Pool::Pool(time::Duration flush_time, int buffer_size, int pool_size, bool use_mmap, time::Clock& clock)
    : Pool(flush_time, buffer_size, pool_size, use_mmap ? MappedAllocator() : HeapAllocator(), clock) {}

Pool::Pool(time::Duration flush_time, int buffer_size, int pool_size, Allocator allocator, time::Clock& clock)
    : state_(std::make_shared<State>()), buffer_size_(buffer_size) {
  State& s = *state_;
  s.flush_time = flush_time;
  s.buffer_size = static_cast<std::size_t>(buffer_size);
  s.pool_size = static_cast<std::size_t>(std::max(pool_size, 0));
  s.cache.reserve(s.pool_size);
  s.allocator = std::move(allocator);
  s.clock = &clock;
  s.limit = TheMemoryLimit();
  std::lock_guard lock(s.mu);
  s.Arm();
}

// A timer callback that gets mu only after this finds an empty cache, frees nothing and does not
// arm again. Buffers still lent out are not freed here.
Pool::~Pool() {
  std::lock_guard lock(state_->mu);
  state_->clock->StopTimer(state_->timer);
  state_->FlushN(state_->cache.size());
}

Buffer Pool::Get() { return GetN(1).front(); }

std::vector<Buffer> Pool::GetN(int n) {
  State& s = *state_;
  const int64_t bytes = static_cast<int64_t>(n) * static_cast<int64_t>(s.buffer_size);
  time::Duration wait = time::Millisecond;
  const Context sleeper = context::WithClock(context::Background(), *s.clock);
  while (true) {
    // Taken before mu: waiting here with mu held would shut out the put that has to give the bytes
    // back.
    if (s.limit != nullptr) s.limit->Acquire(bytes);
    std::unique_lock lock(s.mu);
    std::vector<Buffer> bufs;
    bufs.reserve(static_cast<std::size_t>(n));
    std::size_t from_cache = std::min(static_cast<std::size_t>(n), s.cache.size());
    for (std::size_t i = 0; i < from_cache; ++i) {
      bufs.push_back(s.cache.back());
      s.cache.pop_back();
    }
    Error err;
    while (bufs.size() < static_cast<std::size_t>(n)) {
      Result<Buffer> buf = s.allocator.alloc(s.buffer_size);
      if (!buf) {
        err = buf.error();
        break;
      }
      ++s.alloced;
      bufs.push_back(*buf);
    }
    if (!err) {
      s.in_use += n;
      s.UpdateMinFill();
      return bufs;
    }
    // Keep what was got for the next try; they stay allocated.
    s.cache.insert(s.cache.end(), bufs.begin(), bufs.end());
    // The buffers kept are cached, not lent, so their bytes go back; the next round asks for all n
    // again.
    if (s.limit != nullptr) s.limit->Release(bytes);
    Notice(strfmt::Sprintf("Failed to get memory for buffer, waiting for %v: %v", wait, err));
    lock.unlock();
    (void)time::Sleep(sleeper, wait);
    wait = wait * 2;
  }
}

void Pool::Put(Buffer buf) {
  State& s = *state_;
  std::lock_guard lock(s.mu);
  s.PutOne(buf);
  --s.in_use;
  s.UpdateMinFill();
  s.KickFlusher();
}

void Pool::PutN(std::vector<Buffer> bufs) {
  State& s = *state_;
  std::lock_guard lock(s.mu);
  for (Buffer buf : bufs) s.PutOne(buf);
  s.in_use -= static_cast<int>(bufs.size());
  s.UpdateMinFill();
  s.KickFlusher();
}

void Pool::Flush() {
  std::lock_guard lock(state_->mu);
  state_->FlushN(state_->cache.size());
}

int Pool::InUse() {
  std::lock_guard lock(state_->mu);
  return state_->in_use;
}

int Pool::InPool() {
  std::lock_guard lock(state_->mu);
  return static_cast<int>(state_->cache.size());
}

int Pool::Alloced() {
  std::lock_guard lock(state_->mu);
  return state_->alloced;
}

Pool& Global() {
  static Pool* pool = new Pool(5 * time::Second, kBufferSize, 64, ReadGlobalOptions().use_mmap);
  return *pool;
}

// ---- RW ----

RW::RW(Pool& pool) : pool_(pool) { pages_.reserve(16); }

RW::~RW() { Close(); }

// Needs mu_ held. Gives the free tail of the last page, or a new page, reserved ones first, when
// that page is full or there is none.
io::Bytes RW::WritePage() {
  const int64_t page_size = pool_.BufferSize();
  if (!pages_.empty() && last_offset_ < page_size) return pages_.back().subspan(static_cast<std::size_t>(last_offset_));
  Buffer buf;
  if (!reserved_.empty()) {
    buf = reserved_.back();
    reserved_.pop_back();
  } else {
    buf = pool_.Get();
  }
  pages_.push_back(buf);
  last_offset_ = 0;
  return buf;
}

void RW::Wrote(std::size_t n) {
  {
    std::lock_guard lock(mu_);
    size_ += static_cast<int64_t>(n);
    last_offset_ += static_cast<int64_t>(n);
  }
  char c = 0;
  written_.TrySend(c);  // a raise while one is pending is dropped
}

// The copy runs without mu_ because readers stop at the sizes that Wrote moves afterwards. Two
// writers at once would be given the same tail.
io::IOResult RW::Write(io::ConstBytes p) {
  std::size_t done = 0;
  while (done < p.size()) {
    io::Bytes tail;
    {
      std::lock_guard lock(mu_);
      tail = WritePage();
    }
    std::size_t n = std::min(tail.size(), p.size() - done);
    std::copy_n(p.data() + done, n, tail.data());
    Wrote(n);
    done += n;
  }
  return {p.size(), {}};
}

Result<int64_t> RW::ReadFrom(io::Reader& r) {
  int64_t total = 0;
  while (true) {
    io::Bytes tail;
    {
      std::lock_guard lock(mu_);
      tail = WritePage();
    }
    io::IOResult res = r.Read(tail);
    // Counted before the error is looked at, so bytes that arrive together with the end or a
    // failure are kept.
    Wrote(res.n);
    total += static_cast<int64_t>(res.n);
    if (res.err) {
      if (Is(res.err, io::ErrEOF)) return total;
      return Unexpected(res.err);
    }
  }
}

// pos must not lie past the written data; callers check Size first. With pages of 10 and 4 bytes
// in the third, pos 12 gives the 8 bytes left in the second page and pos 20 gives 4. A read at 0
// counts as a new pass.
io::ConstBytes RW::ReadPage(int64_t pos) {
  std::lock_guard lock(mu_);
  if (pos == 0) ++reads_;
  const int64_t page_size = pool_.BufferSize();
  const auto index = static_cast<std::size_t>(pos / page_size);
  const int64_t offset = pos % page_size;
  if (index >= pages_.size()) return {};
  int64_t end = index + 1 == pages_.size() ? last_offset_ : page_size;
  return io::ConstBytes(pages_[index]).subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(end - offset));
}

Error RW::AccountRead(std::size_t n) {
  if (!account_) return {};
  int reads;
  {
    std::lock_guard lock(mu_);
    reads = reads_;
  }
  // After DelayAccounting(2) the first pass from position 0 is not reported and the second is. The
  // callback runs without mu_, so it may call Size.
  if (reads < account_on_) return {};
  return account_(static_cast<int>(n));
}

// With 10 bytes stored, a 16-byte p gets 10 and ErrEOF together; a 10-byte p gets no error until
// the next call. out_ has no lock, so reading belongs to one thread at a time.
io::IOResult RW::Read(io::Bytes p) {
  std::size_t done = 0;
  while (done < p.size()) {
    if (out_ >= Size()) return {done, io::ErrEOF};
    io::ConstBytes page = ReadPage(out_);
    std::size_t n = std::min(page.size(), p.size() - done);
    std::copy_n(page.data(), n, p.data() + done);
    out_ += static_cast<int64_t>(n);
    done += n;
    if (Error err = AccountRead(n)) return {done, err};
  }
  return {done, {}};
}

Result<int64_t> RW::WriteTo(io::Writer& w) {
  int64_t total = 0;
  while (out_ < Size()) {
    io::ConstBytes page = ReadPage(out_);
    io::IOResult res = w.Write(page);
    // Moved by what w accepted, even on an error, so a later call resumes at the first byte not
    // written.
    out_ += static_cast<int64_t>(res.n);
    total += static_cast<int64_t>(res.n);
    if (res.err) return Unexpected(res.err);
    if (Error err = AccountRead(res.n)) return Unexpected(err);
  }
  return total;
}

Result<int64_t> RW::Seek(int64_t offset, io::Whence whence) {
  const int64_t size = Size();
  auto target = io::SeekPosition(out_, size, offset, whence);
  if (!target) {
    out_ = 0;
    return Unexpected(errors::New("pool.RW Seek: %s", target.error().Message()));
  }
  if (*target > size) return Unexpected(errors::New("pool.RW Seek: attempt to seek past end of data"));
  out_ = *target;
  return out_;
}

RW& RW::Reserve(int64_t size) {
  const int64_t page_size = pool_.BufferSize();
  // Rounds up: with pages of 10, 25 bytes need 3 buffers and 0 bytes need none.
  const int n = static_cast<int>((size + page_size - 1) / page_size);
  std::lock_guard lock(mu_);
  // Buffers of an earlier reservation not used yet go back first.
  if (!reserved_.empty()) pool_.PutN(std::exchange(reserved_, {}));
  if (n > 0) reserved_ = pool_.GetN(n);
  return *this;
}

RW& RW::SetAccounting(RWAccount account) {
  // Set without mu_, and AccountRead reads it that way too, so set it before reading starts.
  account_ = std::move(account);
  return *this;
}

void RW::DelayAccounting(int n) {
  std::lock_guard lock(mu_);
  account_on_ = n;
  reads_ = 0;
}

// Returns after a write, Close, the end of ctx or one second, without saying which; an earlier
// write's pending raise also ends it at once. The caller has to look at Size again.
void RW::WaitWrite(const Context& ctx) {
  auto [wait_ctx, cancel] = context::WithTimeout(ctx, time::Second);
  (void)written_.Recv(wait_ctx);
  cancel();
}

int64_t RW::Size() {
  std::lock_guard lock(mu_);
  return size_;
}

// The raise wakes a reader in WaitWrite. Spans from ReadPage or WritePage must not be used
// afterwards, as the pool may lend their buffers again. A second Close, such as the destructor's,
// finds nothing to return.
Error RW::Close() {
  std::lock_guard lock(mu_);
  char c = 0;
  written_.TrySend(c);
  std::vector<Buffer> all = std::move(pages_);
  all.insert(all.end(), reserved_.begin(), reserved_.end());
  pages_.clear();
  reserved_.clear();
  size_ = 0;
  last_offset_ = 0;
  if (!all.empty()) pool_.PutN(std::move(all));
  return {};
}

}  // namespace ferrow::lib::pool
