/*
 * Wraps an object so that opens and reads break on a set schedule. The setters store the schedule
 * under one mutex; Open logs the call, uses up one failure under that lock, then reads the inner
 * object's whole content and cuts the range out of it. The resulting stream holds its own copy of
 * bytes and error, so later setter calls don't touch streams already open.
 */
#include "testing/faulty_object.h"

#include <algorithm>
#include <utility>

#include "base/io/io.h"
#include "fs/open_options.h"

namespace ferrow::testing {

namespace {

// Serves data, then err once `left` bytes have been delivered (no fault
// when err is none).
class FaultyStream final : public io::ReadCloser {
 public:
  FaultyStream(std::string data, int64_t left, Error err)
      : data_(std::move(data)), left_(left), err_(std::move(err)) {}

  io::IOResult Read(io::Bytes p) override {
    // Tested before the end of data, so a limit of 0 fails the first read even on empty content.
    // Content shorter than the limit ends in plain EOF and the error never shows.
    if (err_ && left_ <= 0) return {0, err_};
    if (pos_ >= data_.size()) return {0, io::ErrEOF};
    std::size_t n = std::min(p.size(), data_.size() - pos_);
    if (err_) n = std::min<std::size_t>(n, static_cast<std::size_t>(left_));
    std::copy_n(data_.data() + pos_, n, p.data());
    pos_ += n;
    if (err_) {
      left_ -= static_cast<int64_t>(n);
      // Bytes and error come together: with a limit of 100 and a 64-byte buffer, reads give 64,
      // then 36 plus the error.
      if (left_ <= 0) return {n, err_};
    }
    return {n, {}};
  }
  Error Close() override { return {}; }

 private:
  std::string data_;
  std::size_t pos_ = 0;
  int64_t left_;
  Error err_;
};

}  // namespace

FaultyObject::FaultyObject(fs::ObjectPtr inner) : inner_(std::move(inner)) {}

void FaultyObject::FailOpens(int times, Error err) {
  std::lock_guard lock(mu_);
  failOpens_ = times;
  openErr_ = std::move(err);
}

void FaultyObject::FailReads(int64_t after, int times, Error err) {
  std::lock_guard lock(mu_);
  readAfter_ = after;
  failReads_ = times;
  readErr_ = std::move(err);
}

void FaultyObject::SetSize(int64_t size) {
  std::lock_guard lock(mu_);
  size_ = size;
}

int64_t FaultyObject::Size() const {
  std::lock_guard lock(mu_);
  return size_ ? *size_ : inner_->Size();
}

std::vector<FaultyObject::OpenCall> FaultyObject::Opens() const {
  std::lock_guard lock(mu_);
  return opens_;
}

int FaultyObject::FailedOpens() const {
  std::lock_guard lock(mu_);
  return failedOpens_;
}

Result<std::unique_ptr<io::ReadCloser>> FaultyObject::Open(const Context& ctx, const fs::OpenOptions& options) {
  OpenCall call;
  fs::RangeOption range(0, -1);
  for (const fs::OpenOptionPtr& option : options) {
    if (const auto* r = dynamic_cast<const fs::RangeOption*>(option.get())) {
      range = *r;
    } else if (const auto* s = dynamic_cast<const fs::SeekOption*>(option.get())) {
      range = fs::RangeOption(s->Offset, -1);
    }
  }
  call.Start = range.Start;
  call.End = range.End;

  Error readErr;
  int64_t readAfter = 0;
  {
    std::lock_guard lock(mu_);
    opens_.push_back(call);
    if (failOpens_ > 0) {
      --failOpens_;
      ++failedOpens_;
      // Returns before the read faults are looked at, so a failed open uses up none of them.
      return Unexpected(openErr_);
    }
    if (failReads_ > 0) {
      --failReads_;
      readErr = readErr_;
      readAfter = readAfter_;
    }
  }

  auto whole = inner_->Open(ctx, {});
  if (!whole) return Unexpected(whole.error());
  auto data = io::ReadAll(**whole);
  (void)(*whole)->Close();
  if (!data) return Unexpected(data.error());
  const int64_t size = static_cast<int64_t>(data->size());
  auto [start, length] = range.Decode(size);
  // With 10 bytes, start 12 becomes 10 and yields an empty stream; start 8 with length 5 is cut to
  // 2.
  start = std::clamp<int64_t>(start, 0, size);
  if (length < 0 || start + length > size) length = size - start;
  return std::unique_ptr<io::ReadCloser>(
      std::make_unique<FaultyStream>(data->substr(static_cast<std::size_t>(start), static_cast<std::size_t>(length)),
                                     readAfter, std::move(readErr)));
}

}  // namespace ferrow::testing
