// The reader every download goes through: it opens an object and, when a
// read fails part way, opens it again at the offset reached, so that the
// consumer sees one unbroken stream. Opens are limited (the first one
// included); a seek only records its target and reopens at the next read.
//
//   auto in = operations::Open(ctx, obj, {std::make_shared<fs::RangeOption>(1000, 1999)});
//   if (!in) return in.error();
//   (*in)->SetAccounting([&](int n) { return acc.AccountRead(n); });
//   io::Copy(out, **in);
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/io/io.h"
#include "fs/open_options.h"
#include "fs/types.h"

namespace ferrow::fs::operations {

// Told the bytes one Read delivered; an error it gives becomes the read's
// error when the read has none.
using AccountFn = std::function<Error(int n)>;

class ReOpen final : public io::ReadSeekCloser, public io::PassThrough {
 public:
  ReOpen(const ReOpen&) = delete;
  ReOpen& operator=(const ReOpen&) = delete;
  ~ReOpen() override;

  // Read fills p unless the stream ends or fails for good.
  io::IOResult Read(io::Bytes p) override;
  // Seek counts from the start of the range read (the object's start when
  // none was asked). Its errors leave the reader usable; a seek past the end
  // of an object of known size fails without moving.
  Result<int64_t> Seek(int64_t offset, io::Whence whence) override;
  // A second Close, and every read after one, fails with "file already
  // closed".
  Error Close() override;

  // SetAccounting attaches the hook and gives the reader.
  ReOpen& SetAccounting(AccountFn account);

  // The stream opened at the start, while nothing has been read or sought
  // and no accounting hook needs to see the bytes.
  io::Reader* Unread() override;

 private:
  friend Result<std::unique_ptr<ReOpen>> NewReOpen(const Context& ctx, fs::ObjectPtr src, int maxTries,
                                                   const fs::OpenOptions& options);
  ReOpen(const Context& ctx, fs::ObjectPtr src, int maxTries, const fs::OpenOptions& options);
  Error open();
  Error reopen();

  Context ctx_;
  std::mutex mu_;
  fs::ObjectPtr src_;
  fs::OpenOptions baseOptions_;  // as given, for opens at offset 0
  fs::OpenOptions options_;      // for later offsets, rangeOption_ appended at each open
  fs::RangeOption rangeOption_;
  std::unique_ptr<io::ReadCloser> rc_;
  int64_t size_ = -1;
  int64_t start_ = 0;
  int64_t end_ = -1;
  int64_t offset_ = 0;
  int64_t newOffset_ = -1;
  int maxTries_ = 0;
  int tries_ = 0;
  Error err_;
  bool opened_ = false;
  // The start is not known (the last bytes of an object of unknown size):
  // the range can be opened only as given, never at a computed offset.
  bool startUnknown_ = false;
  AccountFn account_;
};

// NewReOpen gives the reader already open, or the error of opening it. At
// most maxTries opens are made, the first included.
Result<std::unique_ptr<ReOpen>> NewReOpen(const Context& ctx, fs::ObjectPtr src, int maxTries,
                                          const fs::OpenOptions& options);

// Open is NewReOpen with the low_level_retries option as the most opens.
Result<std::unique_ptr<ReOpen>> Open(const Context& ctx, fs::ObjectPtr src, const fs::OpenOptions& options = {});

}  // namespace ferrow::fs::operations
