/*
 * Reads a source ahead on a background thread and passes filled pool buffers to the consumer
 * through ready_. Tokens bound the buffers: ReadAhead takes one before each fill, and Fill returns
 * it once the consumer has used a buffer up. Read, WriteTo and SkipBytes share the current buffer
 * under mu_. Abandon and Close stop and join the thread before they collect the buffers or close
 * the source.
 */
#include "fs/asyncreader/asyncreader.h"

#include <algorithm>

#include "lib/readers/readers.h"

namespace ferrow::fs::asyncreader {

Result<std::unique_ptr<AsyncReader>> AsyncReader::New(const Context& ctx, std::unique_ptr<io::ReadCloser> in,
                                                      int buffers) {
  return New(ctx, std::move(in), buffers, lib::pool::Global());
}

Result<std::unique_ptr<AsyncReader>> AsyncReader::New(const Context&, std::unique_ptr<io::ReadCloser> in, int buffers,
                                                      lib::pool::Pool& pool) {
  if (buffers <= 0) return Unexpected(errors::New("number of buffers too small"));
  if (!in) return Unexpected(errors::New("nil reader supplied"));
  return std::unique_ptr<AsyncReader>(new AsyncReader(std::move(in), buffers, pool));
}

AsyncReader::AsyncReader(std::unique_ptr<io::ReadCloser> in, int buffers, lib::pool::Pool& pool)
    : in_(std::move(in)),
      ready_(static_cast<std::size_t>(buffers)),
      token_(static_cast<std::size_t>(buffers)),
      buffers_(buffers),
      pool_(pool) {
  auto [exit, raise] = context::WithCancel(context::Background());
  exit_ = exit;
  raise_exit_ = std::move(raise);
  ReturnTokens(buffers);
  task_ = std::thread([this] { ReadAhead(); });
}

AsyncReader::~AsyncReader() { (void)Close(); }

void AsyncReader::ReadAhead() {
  const auto page = static_cast<std::size_t>(pool_.BufferSize());
  while (token_.Recv(exit_)) {
    Filled b;
    b.buf = pool_.Get();
    std::size_t want = page;
    // Fills grow from 4 KiB by doubling until size_ reaches the page. With 1 MiB pages the eighth
    // fill is 512 KiB and the ninth a whole page.
    if (size_ < page) {
      want = size_;
      size_ *= 2;
    }
    io::IOResult res = lib::readers::ReadFill(*in_, b.buf.first(want));
    b.len = res.n;
    b.err = res.err;
    const bool done = static_cast<bool>(b.err);
    (void)ready_.Send(std::move(b));  // never waits: no more buffers than tokens
    if (done) break;
  }
  // The consumer can still drain what is ready; after that Recv gives nothing and Fill returns an
  // error instead of waiting forever.
  ready_.Close();
}

void AsyncReader::ReturnTokens(int n) {
  for (int i = 0; i < n; ++i) {
    char t = 0;
    token_.TrySend(t);  // never full: a token comes back only for a buffer taken
  }
}

void AsyncReader::GiveBack(Filled& b, bool token) {
  pool_.Put(b.buf);
  if (token) ReturnTokens(1);
}

Error AsyncReader::Fill() {
  if (cur_ && !cur_->UsedUp()) return {};
  if (cur_) {
    GiveBack(*cur_, true);
    cur_.reset();
  }
  auto next = ready_.Recv(context::Background());
  if (!next) return err_ ? err_ : errors::New("stream abandoned");
  cur_ = std::move(*next);
  return {};
}

io::IOResult AsyncReader::Read(io::Bytes p) {
  std::lock_guard lock(mu_);
  if (Error err = Fill()) return {0, err};
  Filled& b = *cur_;
  std::size_t n = std::min(p.size(), b.len - b.offset);
  std::copy_n(b.buf.data() + b.offset, n, p.data());
  b.offset += n;
  // The source's error waits for the last byte of its buffer. Ten bytes with an end, read 4 at a
  // time, give 4, 4, then 2 with the end.
  if (!b.UsedUp()) return {n, {}};
  if (b.err) err_ = b.err;
  return {n, b.err};
}

Result<int64_t> AsyncReader::WriteTo(io::Writer& w) {
  std::lock_guard lock(mu_);
  int64_t total = 0;
  while (true) {
    if (Error err = Fill()) {
      if (Is(err, io::ErrEOF)) return total;
      return Unexpected(err);
    }
    Filled& b = *cur_;
    io::IOResult res = w.Write(io::ConstBytes(b.buf.data() + b.offset, b.len - b.offset));
    b.offset += res.n;
    total += static_cast<int64_t>(res.n);
    if (res.err) return Unexpected(res.err);
    if (b.err) {
      err_ = b.err;
      if (Is(b.err, io::ErrEOF)) return total;
      return Unexpected(b.err);
    }
  }
}

bool AsyncReader::SkipBytes(int64_t skip) {
  bool ok = [&] {
    std::lock_guard lock(mu_);
    if (err_) return false;
    if (skip < 0) {
      if (cur_ && static_cast<int64_t>(cur_->offset) + skip >= 0) {
        cur_->offset = static_cast<std::size_t>(static_cast<int64_t>(cur_->offset) + skip);
        return true;
      }
      return false;
    }
    // Only the rest of cur_ and the ready buffers can be crossed. With 1 MiB pages and two buffers
    // ready, a skip of 3 MiB is refused at once.
    if (skip >= static_cast<int64_t>(ready_.Len() + 1) * pool_.BufferSize()) return false;
    int given_back = 0;
    while (true) {
      if (!cur_ || cur_->UsedUp()) {
        if (cur_) {
          // The token is held back until the skip succeeds, so no new fill starts on account of a
          // skip that may still fail.
          GiveBack(*cur_, false);
          ++given_back;
          cur_.reset();
        }
        auto next = ready_.TryRecv();
        if (!next) return false;
        cur_ = std::move(*next);
      }
      auto n = std::min<int64_t>(skip, static_cast<int64_t>(cur_->len - cur_->offset));
      cur_->offset += static_cast<std::size_t>(n);
      skip -= n;
      if (skip == 0) {
        ReturnTokens(given_back);
        // A skip that lands exactly on the end records the error itself. The next Fill drops this
        // buffer and would otherwise report "stream abandoned".
        if (cur_->UsedUp() && cur_->err) err_ = cur_->err;
        return true;
      }
      if (cur_->err) {
        err_ = cur_->err;
        return false;
      }
    }
  }();
  // Abandon takes mu_, so it has to run after the lambda has released it.
  if (!ok) Abandon();
  return ok;
}

void AsyncReader::StopBuffering() {
  std::lock_guard lock(stop_mu_);
  if (stopped_) return;
  stopped_ = true;
  raise_exit_();
  if (task_.joinable()) task_.join();
}

void AsyncReader::Abandon() {
  // Stopping comes before mu_ is taken, because a Read may hold mu_ while it waits in Fill and is
  // woken when the ending thread closes ready_. After the join nothing more is sent, so the drain
  // below is complete.
  StopBuffering();
  std::lock_guard lock(mu_);
  if (cur_) {
    GiveBack(*cur_, false);
    cur_.reset();
  }
  while (auto b = ready_.TryRecv()) GiveBack(*b, false);
}

Error AsyncReader::Close() {
  Abandon();
  std::lock_guard lock(mu_);
  if (closed_) return {};
  closed_ = true;
  return in_->Close();
}

}  // namespace ferrow::fs::asyncreader
