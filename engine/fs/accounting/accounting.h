// The accounting reader: every byte a transfer moves flows through one
// Account, which counts it for the file and its stats group, waits on the
// bandwidth limiters and cuts the run off at the max-transfer limit.
//
// Taking accounting off a stream and putting it back: a layer that
// transforms data between the accounting and the destination (the
// encryption overlay) reads the inner stream and hands on its own stream
// wrapped again, so accounting stays outermost and counts the bytes the
// destination reads.
//
//   auto [inner, wrap] = accounting::UnWrap(in);
//   std::unique_ptr<io::Reader> out = wrap(MakeTransform(inner));
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/io/io.h"
#include "base/time/ticker.h"
#include "fs/bwtimetable.h"
#include "fs/config_info.h"
#include "fs/rc/params.h"

namespace ferrow::fs::asyncreader {
class AsyncReader;
}

namespace ferrow::fs::accounting {

class StatsInfo;
class Transfer;
class Account;
using StatsInfoPtr = std::shared_ptr<StatsInfo>;
using TransferPtr = std::shared_ptr<Transfer>;
using AccountPtr = std::shared_ptr<Account>;

// Accounter is a stream that counts what is read through it.
class Accounter {
 public:
  virtual ~Accounter() = default;
  // The stream being counted.
  virtual io::Reader& OldStream() = 0;
  // Replaces the stream being counted; the previous one stays alive as long
  // as the accounter, since the new one may read from it.
  virtual void SetStream(std::unique_ptr<io::Reader> in) = 0;
  // A stream that reads in and counts into the same transfer.
  virtual std::unique_ptr<io::Reader> WrapStream(std::unique_ptr<io::Reader> in) = 0;
};

using WrapFn = std::function<std::unique_ptr<io::Reader>(std::unique_ptr<io::Reader>)>;

struct UnWrapped {
  io::Reader& in;
  WrapFn wrap;
};

// UnWrap gives the stream inside any accounting and the function that puts
// another stream into the same accounting; a stream without accounting is
// given back unchanged with a wrap that changes nothing.
inline UnWrapped UnWrap(io::Reader& in) {
  if (auto* acc = dynamic_cast<Accounter*>(&in)) {
    return {acc->OldStream(), [acc](std::unique_ptr<io::Reader> r) { return acc->WrapStream(std::move(r)); }};
  }
  return {in, [](std::unique_ptr<io::Reader> r) { return r; }};
}

// The max-transfer limit: one text in a plain form (the command line maps
// it to its exit code), a fatal form (HARD cut-off) and a no-retry form
// (SOFT and CAUTIOUS: no new transfers start). Compared by identity.
extern const Error errMaxTransferReached;
extern const Error errMaxTransferReachedFatal;
extern const Error errMaxTransferReachedGraceful;

// ---- Token buckets ----

// limiter is a token bucket filled at rate tokens per second up to burst;
// it starts full. Waits reserve their tokens at once, so concurrent waiters
// are served in the order they asked.
class limiter {
 public:
  limiter(time::Clock& clock, double rate, int64_t burst);
  limiter(const limiter&) = delete;
  limiter& operator=(const limiter&) = delete;

  double Limit() const { return rate_; }
  int64_t Burst() const { return burst_; }
  // WaitN waits until n tokens are there, on ctx's clock. Errors: n above
  // the burst, a wait that would pass ctx's deadline (nothing is taken),
  // ctx's own error (the tokens are given back).
  Error WaitN(const Context& ctx, int64_t n);
  // WaitAll waits for n tokens in burst-sized parts, however long that
  // takes past ctx's deadline, but ends with ctx's error once ctx ends.
  Error WaitAll(const Context& ctx, int64_t n);

 private:
  // One wait of n tokens; a wait that would pass ctx's deadline is refused
  // only when checkDeadline.
  Error wait(const Context& ctx, int64_t n, bool checkDeadline);

  time::Clock& clock_;
  const double rate_;
  const int64_t burst_;
  std::mutex mu_;
  double tokens_;
  time::Time last_;
};
using limiterPtr = std::shared_ptr<limiter>;

// The slots of a bucket set.
enum TokenBucketSlot : int {
  TokenBucketSlotAccounting = 0,      // bytes of all transfers
  TokenBucketSlotTransportRx = 1,     // bytes read from network connections
  TokenBucketSlotTransportTx = 2,     // bytes written to network connections
  TokenBucketSlots = 3,
};

// buckets: a limiter per slot; a slot without one is not limited.
using buckets = std::array<limiterPtr, TokenBucketSlots>;

// newEmptyTokenBucket makes the limiter of a bandwidth (bytes per second,
// above 0), emptied so that traffic is limited from its first byte. The
// burst is a sixty-fourth of a second's worth of bytes, at least 4 MiB.
limiterPtr newEmptyTokenBucket(time::Clock& clock, int64_t bandwidth);
// newTokenBucket makes the limiters of a pair: transmit on slot 2, receive
// on slot 1, and the larger of both on slot 0 when both are set.
buckets newTokenBucket(time::Clock& clock, const BwPair& bandwidth);

// LimitBandwidth waits until the process-wide limiter of the slot allows n
// bytes; at once when the slot has none, and no longer than ctx lasts. Used
// by the accounting readers and the HTTP transport's connections.
void LimitBandwidth(const Context& ctx, TokenBucketSlot slot, int64_t n);

// ---- The accounting reader ----

class Account final : public io::ReadCloser, public io::WriterTo, public Accounter {
 public:
  // newAccountSizeName makes the reader of a transfer (called by
  // Transfer::Account): registered in the group's in-progress map under
  // name, with its speed-averaging task running.
  static AccountPtr newAccountSizeName(const Context& ctx, StatsInfoPtr stats, std::unique_ptr<io::ReadCloser> in,
                                       int64_t size, std::string name);
  ~Account() override;
  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;

  // A counted read.
  io::IOResult Read(io::Bytes p) override;
  // WriteTo copies the stream to w, counting what is written.
  Result<int64_t> WriteTo(io::Writer& w) override;
  // AccountRead counts n bytes read by other means.
  Error AccountRead(int64_t n);

  // WithBuffer asks for read-ahead buffering, started by the first read.
  Account& WithBuffer();
  bool HasBuffer();
  // Direct gives the reader of the bytes the account reads when nothing
  // that changes them stands between (no read-ahead started, no stream set
  // over it; readers that pass them on unread are looked through): a copy
  // may then move the bytes by other means, counting them with AccountRead.
  io::Reader* Direct();
  io::ReadCloser& GetReader();
  asyncreader::AsyncReader* GetAsyncReader();
  void StopBuffering();
  void Abandon();
  // UpdateReader points the reader at a new input for a retry: buffering
  // stays as it was, the file's counts restart from zero, the group keeps
  // what it counted.
  void UpdateReader(const Context& ctx, std::unique_ptr<io::ReadCloser> in);

  // Counting without a stream: server-side transfers and dry runs.
  void ServerSideTransferStart();
  void ServerSideTransferEnd(int64_t n);
  void ServerSideCopyEnd(int64_t n);
  void ServerSideMoveEnd(int64_t n);
  void DryRun(int64_t n);

  // Close closes the input once; later calls give none.
  Error Close() override;
  // Done stops the averaging task and leaves the group's in-progress map.
  void Done();

  // Bytes counted and the expected size (-1 when unknown).
  std::pair<int64_t, int64_t> progress();
  // The mean speed since the first byte and the averaged speed, bytes/s.
  std::pair<double, double> speed();
  // The time left and whether it could be computed.
  std::pair<time::Duration, bool> eta();
  // The progress line: "name: 25% /10Mi, 1Mi/s, 7s".
  std::string String();
  // Adds this file's keys to a transferring item.
  void rcStats(rc::Params& out);

  io::Reader& OldStream() override;
  void SetStream(std::unique_ptr<io::Reader> in) override;
  std::unique_ptr<io::Reader> WrapStream(std::unique_ptr<io::Reader> in) override;

  // For checks, whose server-side copies and moves leave the group's bytes alone.
  void SetChecking(bool checking) { checking_ = checking; }

 private:
  friend class accountStream;
  friend class accountWriteTo;
  Account(const Context& ctx, StatsInfoPtr stats, std::unique_ptr<io::ReadCloser> in, int64_t size,
          std::string name);

  // The bytes a read may still give under the limit, or an error.
  Result<int64_t> checkReadBefore(const Context& ctx);
  // Counts n bytes read and waits for the bandwidth limits, no longer than
  // ctx lasts.
  void accountRead(const Context& ctx, int64_t n);
  void limitPerFileBandwidth(const Context& ctx, int64_t n);
  // A counted read of r.
  io::IOResult read(const Context& ctx, io::Reader& r, io::Bytes p);
  // Counts n bytes of an AccountRead or a write, within the limit.
  Error accountPart(const Context& ctx, int64_t n, int64_t* counted);
  void averageTick(time::Time now);
  void withBufferLocked();
  void startBufferLocked();
  StatsInfoPtr stats();

  // Set at creation, then only read.
  const std::string name_;
  const std::string group_;
  const int64_t size_;
  const ConfigInfoPtr ci_;
  bool checking_ = false;

  std::mutex mu_;  // held for the whole of a Read
  StatsInfoPtr stats_;
  Context ctx_;
  std::unique_ptr<io::ReadCloser> origIn_;
  std::unique_ptr<asyncreader::AsyncReader> async_;
  std::vector<std::unique_ptr<io::Reader>> set_;  // streams given by SetStream
  io::Reader* in_ = nullptr;
  io::Closer* close_ = nullptr;
  bool closed_ = false;
  bool withBuf_ = false;
  bool bufferPending_ = false;  // asked for, starts with the first read
  bool done_ = false;
  buckets tokenBucket_;

  std::unique_ptr<time::Ticker> ticker_;
  struct accountValues {
    std::mutex mu;
    int64_t bytes = 0;
    int64_t max = -1;
    time::Time start;
    time::Time lpTime;
    int64_t lpBytes = 0;
    double avg = 0;
    int samples = 0;
  } values_;
};

// accountStream is a further stream counted by an Account.
class accountStream final : public io::Reader, public Accounter {
 public:
  accountStream(Account& acc, std::unique_ptr<io::Reader> in) : acc_(acc), in_(in.get()) {
    owned_.push_back(std::move(in));
  }
  io::IOResult Read(io::Bytes p) override;
  io::Reader& OldStream() override { return *in_; }
  void SetStream(std::unique_ptr<io::Reader> in) override {
    in_ = in.get();
    owned_.push_back(std::move(in));
  }
  std::unique_ptr<io::Reader> WrapStream(std::unique_ptr<io::Reader> in) override {
    return std::make_unique<accountStream>(acc_, std::move(in));
  }

 private:
  Account& acc_;
  io::Reader* in_;
  std::vector<std::unique_ptr<io::Reader>> owned_;
};

// readAheadBuffers gives the number of 1 MiB read-ahead buffers of a file
// of size bytes (-1: a stream) with the buffer_size option bufferSize.
int64_t readAheadBuffers(int64_t size, int64_t bufferSize);

// shortenName cuts a name to n characters with an ellipsis in the middle;
// n <= 0 leaves it whole.
std::string shortenName(std::string_view in, int size);

// The cap of every time left: the largest whole number of seconds a signed
// 64-bit count of nanoseconds holds.
inline constexpr int64_t kMaxETASeconds = 9223372036;
// etaSeconds gives the whole seconds left for remaining bytes at speed
// (both checked by the caller), capped.
int64_t etaSeconds(double remaining, double speed);

}  // namespace ferrow::fs::accounting
