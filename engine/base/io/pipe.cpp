/*
 * Hands bytes from a writing thread to a reading one without a buffer of its own. Write publishes
 * a view of its caller's bytes in the shared state, Read copies from the front of that view and
 * shortens it, and Write returns once the view is empty or an end has closed. Both ends hold the
 * state by shared_ptr, under one mutex.
 */
#include "base/io/pipe.h"

#include <condition_variable>
#include <cstring>
#include <mutex>

namespace ferrow::io {

class PipeState {
 public:
  std::mutex mu;
  std::condition_variable cv;
  ConstBytes pending;  // the data of the write in progress
  bool reader_closed = false, writer_closed = false;
  Error reader_err, writer_err;  // what the other end sees after a close
};

PipeReader::~PipeReader() { (void)CloseWithError(nullptr); }

IOResult PipeReader::Read(Bytes p) {
  std::unique_lock lock(s_->mu);
  s_->cv.wait(lock, [&] { return !s_->pending.empty() || s_->writer_closed || s_->reader_closed; });
  if (s_->reader_closed) return {0, ErrClosedPipe};
  // With nothing pending, the wait can only have ended because the writer closed; a close without
  // an error reads as ErrEOF.
  if (s_->pending.empty()) return {0, s_->writer_err ? s_->writer_err : ErrEOF};
  std::size_t n = std::min(p.size(), s_->pending.size());
  std::memcpy(p.data(), s_->pending.data(), n);
  s_->pending = s_->pending.subspan(n);
  s_->cv.notify_all();
  return {n, {}};
}

Error PipeReader::CloseWithError(Error err) {
  std::lock_guard lock(s_->mu);
  if (!s_->reader_closed) {
    s_->reader_closed = true;
    s_->reader_err = err ? err : ErrClosedPipe;
  }
  s_->cv.notify_all();
  return {};
}

IOResult PipeWriter::Write(ConstBytes p) {
  std::unique_lock lock(s_->mu);
  if (s_->writer_closed) return {0, ErrClosedPipe};
  if (s_->reader_closed) return {0, s_->reader_err};
  s_->pending = p;
  s_->cv.notify_all();
  s_->cv.wait(lock, [&] { return s_->pending.empty() || s_->reader_closed || s_->writer_closed; });
  // If the reader closes after taking 4 of 10 bytes, 6 are still pending and done is 4. The view
  // is then dropped, as the caller may reuse p after the return.
  std::size_t done = p.size() - s_->pending.size();
  s_->pending = {};
  if (done < p.size()) return {done, s_->reader_closed ? s_->reader_err : ErrClosedPipe};
  return {done, {}};
}

Error PipeWriter::CloseWithError(Error err) {
  std::lock_guard lock(s_->mu);
  if (!s_->writer_closed) {
    s_->writer_closed = true;
    s_->writer_err = err;
  }
  s_->cv.notify_all();
  return {};
}

std::pair<std::shared_ptr<PipeReader>, std::shared_ptr<PipeWriter>> Pipe() {
  auto s = std::make_shared<PipeState>();
  return {std::make_shared<PipeReader>(s), std::make_shared<PipeWriter>(s)};
}

}  // namespace ferrow::io
