/*
 * Reads an object as one continuous stream, opening the source again at the byte where a failed
 * read stopped. The constructor turns the open options into a start, an end and a range for
 * resuming, and open uses them together with offset_, the position relative to that start. Seek
 * only notes a target, and the next Read acts on it. An error left in err_ ends the use of the
 * stream: Read and Seek return it from then on. open and reopen must run with mu_ held.
 */
#include "fs/operations/reopen.h"

#include <limits>
#include <utility>

#include "fs/config_info.h"
#include "fs/fserrors/fserrors.h"
#include "fs/log.h"

namespace ferrow::fs::operations {

namespace {

const Error errTooManyTries = errors::Sentinel("failed to reopen: too many retries");
const Error errFileClosed = errors::Sentinel("file already closed");

}  // namespace

ReOpen::ReOpen(const Context& ctx, fs::ObjectPtr src, int maxTries, const fs::OpenOptions& options)
    : ctx_(ctx), src_(std::move(src)), baseOptions_(options), maxTries_(maxTries) {
  size_ = src_->Size();
  int64_t length = -1;
  for (const fs::OpenOptionPtr& option : options) {
    if (dynamic_cast<const fs::HashesOption*>(option.get())) continue;
    if (const auto* range = dynamic_cast<const fs::RangeOption*>(option.get())) {
      startUnknown_ = false;
      if (range->Start >= 0) {
        start_ = range->Start;
        // The end is inclusive, hence the + 1. Range 0 to INT64_MAX would overflow by it and is
        // read as open-ended instead.
        length = range->End >= 0 && range->End - range->Start < std::numeric_limits<int64_t>::max()
                     ? range->End - range->Start + 1
                     : -1;
      } else {
        // The last End bytes. Of an object of unknown size they can only be
        // asked for as they are; more bytes than the object holds are the
        // whole object.
        if (range->End >= 0 && size_ < 0) startUnknown_ = true;
        // With size 100, a range of the last 10 bytes starts at 90, and one of the last 300 starts
        // at 0.
        start_ = range->End >= 0 && size_ >= 0 ? std::max<int64_t>(size_ - range->End, 0) : 0;
        length = -1;
      }
      // A range that reaches past the largest offset reads to the end.
      if (length > std::numeric_limits<int64_t>::max() - start_) length = -1;
      continue;
    }
    if (const auto* seek = dynamic_cast<const fs::SeekOption*>(option.get())) {
      startUnknown_ = false;
      start_ = seek->Offset;
      length = -1;
      continue;
    }
    // Only options other than hashes, ranges and seeks are kept for resuming: open adds a range of
    // its own, and a hash of the whole does not fit a part.
    options_.push_back(option);
  }
  rangeOption_.Start = start_;
  if (length >= 0 && size_ >= 0) {
    end_ = start_ + length;
    rangeOption_.End = end_ - 1;
  } else {
    end_ = size_;
    // A reopen of a bounded range still ends where the range ends.
    rangeOption_.End = length >= 0 ? start_ + length - 1 : -1;
  }
}

ReOpen::~ReOpen() {
  if (opened_) (void)rc_->Close();
}

Result<std::unique_ptr<ReOpen>> NewReOpen(const Context& ctx, fs::ObjectPtr src, int maxTries,
                                          const fs::OpenOptions& options) {
  std::unique_ptr<ReOpen> h(new ReOpen(ctx, std::move(src), maxTries, options));
  std::lock_guard lock(h->mu_);
  if (Error err = h->open()) return Unexpected(err);
  return h;
}

Result<std::unique_ptr<ReOpen>> Open(const Context& ctx, fs::ObjectPtr src, const fs::OpenOptions& options) {
  return NewReOpen(ctx, std::move(src), fs::GetConfig(ctx)->LowLevelRetries, options);
}

Error ReOpen::open() {
  fs::OpenOptions opts;
  // At offset 0 the caller's options are used as given, so a range counted from the end still
  // works on an object of unknown size.
  if (offset_ == 0) {
    opts = baseOptions_;
  } else {
    rangeOption_.Start = start_ + offset_;
    // Each open gets a list and a range of its own: a backend may keep them.
    opts = options_;
    opts.push_back(std::make_shared<fs::RangeOption>(rangeOption_));
  }
  ++tries_;
  // The first open counts as well: a limit of 3 allows it and two more. An unknown start cannot be
  // resumed midway, as there is no position to add the offset to.
  if (tries_ > maxTries_ || (offset_ != 0 && startUnknown_)) {
    err_ = errTooManyTries;
  } else {
    auto opened = src_->Open(ctx_, opts);
    if (opened) {
      rc_ = std::move(*opened);
      err_ = nullptr;
    } else {
      err_ = opened.error();
    }
  }
  if (err_) {
    if (tries_ > 1) fs::Debugf(src_, "Reopen failed after offset %d bytes read: %v", offset_, err_);
    return err_;
  }
  opened_ = true;
  return nullptr;
}

Error ReOpen::reopen() {
  if (opened_) {
    opened_ = false;
    (void)rc_->Close();
  }
  return open();
}

io::Reader* ReOpen::Unread() {
  std::lock_guard lock(mu_);
  // The raw stream is handed out only if it stands for the whole reader: nothing read, no seek
  // waiting, a start of 0 and no accounting that would be bypassed.
  if (err_ || !rc_ || account_ || offset_ != 0 || newOffset_ >= 0 || start_ != 0 || startUnknown_) return nullptr;
  return rc_.get();
}

io::IOResult ReOpen::Read(io::Bytes p) {
  std::lock_guard lock(mu_);
  if (err_) return {0, err_};

  if (newOffset_ >= 0) {
    if (newOffset_ != offset_) {
      fs::Debugf(src_, "Seek from %d to %d", offset_, newOffset_);
      offset_ = newOffset_;
      if (Error err = reopen()) {
        newOffset_ = -1;
        return {0, err};
      }
    }
    newOffset_ = -1;
  }

  std::size_t n = 0;
  Error pending;
  while (n < p.size() && !pending) {
    io::IOResult r = rc_->Read(p.subspan(n));
    n += r.n;
    offset_ += static_cast<int64_t>(r.n);
    if (!r.err) continue;
    pending = r.err;
    if (r.err == io::ErrEOF) break;
    // Stays set if the error may not be retried or the reopen fails; a successful open clears it.
    // The end of the data is never stored, so a Seek back remains possible.
    err_ = r.err;
    if (fserrors::IsNoLowLevelRetryError(r.err)) break;
    fs::Debugf(src_, "Reopening on read failure after offset %d bytes: retry %d/%d: %v", offset_, tries_, maxTries_,
               r.err);
    if (!reopen()) pending = nullptr;  // cured: go on reading the new stream
  }
  // Called once per Read with the total, even if several streams supplied it. A read error takes
  // precedence over its error.
  if (account_) {
    Error accountErr = account_(static_cast<int>(n));
    if (!pending) pending = accountErr;
  }
  return {n, pending};
}

Result<int64_t> ReOpen::Seek(int64_t offset, io::Whence whence) {
  std::lock_guard lock(mu_);
  if (err_) return Unexpected(err_);
  const int64_t readable = end_ - start_;
  int64_t target = 0;
  switch (whence) {
    case io::Whence::kStart:
      target = offset;
      break;
    case io::Whence::kCurrent:
      // Counts from a seek not yet carried out, if there is one, so seeks in a row add up.
      target = offset + (newOffset_ >= 0 ? newOffset_ : offset_);
      break;
    case io::Whence::kEnd:
      if (size_ < 0) return Unexpected(errors::New("reopen Seek: can't seek from end with unknown sized object"));
      target = offset + readable;
      break;
    default:
      return Unexpected(errors::New("reopen Seek: invalid whence"));
  }
  if (target < 0) return Unexpected(errors::New("reopen Seek: negative position"));
  if (size_ >= 0 && target > readable) return Unexpected(errors::New("reopen Seek: attempt to seek past end of data"));
  // A seek starts a fresh count, so the reopen it may cause is not charged with earlier failures.
  tries_ = 0;
  newOffset_ = target;
  return target;
}

Error ReOpen::Close() {
  std::lock_guard lock(mu_);
  // Also the answer after a failed reopen, which has already closed the old stream.
  if (!opened_) return errFileClosed;
  opened_ = false;
  err_ = errFileClosed;
  return rc_->Close();
}

ReOpen& ReOpen::SetAccounting(AccountFn account) {
  std::lock_guard lock(mu_);
  account_ = std::move(account);
  return *this;
}

}  // namespace ferrow::fs::operations
