/*
 * Counts the bytes of one transfer as they are read, written out or reported by a caller, holds
 * them to the transfer and bandwidth limits, and works out speed, percentage and time left. The
 * reading paths ask checkReadBefore how much is left, move the bytes, then hand them to
 * accountRead, which adds them to the account and its stats before it waits on the limiters. mu_
 * guards the choice of input and its read-ahead, values_.mu the counters, so progress can be read
 * while a transfer waits. newAccountSizeName enters an account as in progress and Done takes it
 * out.
 */
#include "fs/accounting/accounting.h"

#include <cmath>

#include "base/strfmt/format.h"
#include "base/strfmt/utf8.h"
#include "fs/accounting/stats.h"
#include "fs/accounting/token_bucket.h"
#include "fs/asyncreader/asyncreader.h"
#include "fs/fserrors/fserrors.h"
#include "fs/log.h"
#include "fs/sizesuffix.h"

namespace ferrow::fs::accounting {

// Objects at namespace scope in one file are initialised in the order of their definition, so this
// one must stay above the two built from it.
const Error errMaxTransferReached = errors::Sentinel("max transfer limit reached as set by --max-transfer");
const Error errMaxTransferReachedFatal = fserrors::FatalError(errMaxTransferReached);
const Error errMaxTransferReachedGraceful = fserrors::NoRetryError(errMaxTransferReached);

namespace {

// No limit: the bytes a read may give when max_transfer is off.
constexpr int64_t kUnlimited = int64_t{1} << 62;

// Lends an input to the read-ahead reader, which closes it through this.
class lentReadCloser final : public io::ReadCloser {
 public:
  explicit lentReadCloser(io::ReadCloser& in) : in_(in) {}
  io::IOResult Read(io::Bytes p) override { return in_.Read(p); }
  Error Close() override { return in_.Close(); }

 private:
  // Borrowed: the account keeps the input in origIn_, which has to outlive the read-ahead reader
  // holding this.
  io::ReadCloser& in_;
};

// The size text of the progress line: "off", "0", "1.500Mi".
std::string sizeText(int64_t n) { return SizeSuffix(n).Readable(); }

// The time left of the progress line: hours, minutes and seconds.
std::string etaText(time::Duration d, bool ok) {
  if (!ok) return "-";
  // Whole seconds, rounded down. 3725 s gives "1h2m5s" and 3600 s gives "1h0m0s": once hours show,
  // zero minutes are kept.
  int64_t s = d.Nanoseconds() / time::Second.Nanoseconds();
  if (s == 0) return "0s";
  std::string out;
  int64_t h = s / 3600, m = (s / 60) % 60;
  if (h > 0) out += std::to_string(h) + "h";
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  out += std::to_string(s % 60) + "s";
  return out;
}

}  // namespace

int64_t etaSeconds(double remaining, double speed) {
  double secs = remaining / speed;
  // A speed of zero makes the quotient infinite or NaN; both end at the cap, before a cast to an
  // integer that could not hold them.
  if (!std::isfinite(secs) || secs >= static_cast<double>(kMaxETASeconds)) return kMaxETASeconds;
  return static_cast<int64_t>(secs);
}

int64_t readAheadBuffers(int64_t size, int64_t bufferSize) {
  // One buffer per Mebi. An unknown size (below 0) gets the full count, a file of 5.5 Mebi under a
  // 16 Mebi setting gets 5, and one below 1 Mebi gets 0, which means no read-ahead.
  return (size < 0 || size >= bufferSize) ? bufferSize / Mebi : size / Mebi;
}

// Cuts the middle out of a name longer than size, counted in characters rather than bytes so that
// no UTF-8 sequence is split. The ellipsis takes one place and the front gets the odd one:
// "abcdefghij" becomes "ab…ij" at 5 and "ab…j" at 4. A size of 0 or less leaves the name whole.
std::string shortenName(std::string_view in, int size) {
  if (size <= 0) return std::string(in);
  std::vector<std::string_view> chars;
  for (std::size_t i = 0; i < in.size();) {
    std::size_t n = utf8::DecodeRune(in.substr(i)).second;
    if (n == 0) n = 1;
    chars.push_back(in.substr(i, n));
    i += n;
  }
  const auto n = static_cast<std::size_t>(size);
  if (chars.size() <= n) return std::string(in);
  const std::size_t k = (n - 1) / 2;
  std::string out;
  for (std::size_t i = 0; i < n - k - 1; ++i) out += chars[i];
  out += "\u2026";
  for (std::size_t i = chars.size() - k; i < chars.size(); ++i) out += chars[i];
  return out;
}

// ---- Making and finishing ----

Account::Account(const Context& ctx, StatsInfoPtr stats, std::unique_ptr<io::ReadCloser> in, int64_t size,
                 std::string name)
    : name_(std::move(name)),
      group_(stats->Group()),
      size_(size),
      ci_(GetConfig(ctx)),
      stats_(std::move(stats)),
      ctx_(ctx),
      origIn_(std::move(in)) {
  // in_ is what reads go to and close_ what Close closes; neither owns anything. Both move to the
  // read-ahead reader once it starts.
  in_ = origIn_.get();
  close_ = origIn_.get();
  values_.lpTime = ctx.Clock().Now();
  // A negative max switches off the check in checkReadBefore; only the hard cutoff stops a
  // transfer midway.
  values_.max = ci_->CutoffMode == CutoffModeHard ? ci_->MaxTransfer.Int64() : -1;
}

AccountPtr Account::newAccountSizeName(const Context& ctx, StatsInfoPtr stats, std::unique_ptr<io::ReadCloser> in,
                                       int64_t size, std::string name) {
  AccountPtr acc(new Account(ctx, stats, std::move(in), size, std::move(name)));
  // The limit per file is looked up once, for the time the account is made.
  BwPair limit = acc->ci_->BwLimitFile.LimitAt(ctx.Clock().Now()).Bandwidth;
  if (limit.IsSet()) {
    fs::Debugf(acc->name_, "Limiting file transfer to {%s %s}", limit.Tx.String(), limit.Rx.String());
    acc->tokenBucket_ = newTokenBucket(ctx.Clock(), limit);
  }
  Account* raw = acc.get();
  // The callback holds a plain pointer, so the ticker has to be stopped before the account goes;
  // Done and the destructor both do so.
  acc->ticker_ = std::make_unique<time::Ticker>(ctx.Clock(), time::Second, [raw](time::Time t) { raw->averageTick(t); });
  stats->InProgress().set(acc->name_, acc);
  return acc;
}

Account::~Account() {
  if (ticker_) ticker_->Stop();
  // The read-ahead reader borrows the input: it goes first.
  async_.reset();
}

// Works once; later calls return at done_. The stats are moved out under the lock and the entry is
// cleared after it is released.
void Account::Done() {
  StatsInfoPtr s;
  {
    std::lock_guard lock(mu_);
    if (done_) return;
    done_ = true;
    s = std::move(stats_);
  }
  if (ticker_) ticker_->Stop();
  if (s) s->InProgress().clear(name_);
}

// The input is closed once, and only that call reports its error; later calls return none until
// UpdateReader brings a new input.
Error Account::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return nullptr;
  closed_ = true;
  if (close_ == nullptr) return nullptr;
  return close_->Close();
}

StatsInfoPtr Account::stats() {
  return stats_;
}

// ---- Counting ----

Result<int64_t> Account::checkReadBefore(const Context& ctx) {
  if (Error err = ctx.Err()) return Unexpected(err);
  int64_t left = kUnlimited;
  if (values_.max >= 0) {
    StatsInfoPtr s = stats();
    left = values_.max - (s ? s->GetBytes() : 0);
    // The limit is held against the bytes of the stats, not of this account alone. Exactly 0 left
    // still passes, so a reader at its end can report that; any byte it gives then fails in the
    // caller.
    if (left < 0) return Unexpected(errMaxTransferReachedFatal);
  }
  std::lock_guard lock(values_.mu);
  if (values_.start.IsZero()) values_.start = ctx.Clock().Now();
  return left;
}

// Counts first and waits after, so the limiters delay the next read. lpBytes feeds the average and
// is emptied at every tick; bytes is the running total. The waits are outside values_.mu.
void Account::accountRead(const Context& ctx, int64_t n) {
  {
    std::lock_guard lock(values_.mu);
    values_.lpBytes += n;
    values_.bytes += n;
  }
  if (StatsInfoPtr s = stats()) s->Bytes(n);
  LimitBandwidth(ctx, TokenBucketSlotAccounting, n);
  limitPerFileBandwidth(ctx, n);
}

void Account::limitPerFileBandwidth(const Context& ctx, int64_t n) {
  limiterPtr l;
  {
    std::lock_guard lock(values_.mu);
    l = tokenBucket_[TokenBucketSlotAccounting];
  }
  if (!l) return;
  // The error goes no further than the log; a cancelled context is returned by the next
  // checkReadBefore.
  logWaitError(ctx, l->WaitAll(ctx, n));
}

io::IOResult Account::read(const Context& ctx, io::Reader& r, io::Bytes p) {
  Result<int64_t> left = checkReadBefore(ctx);
  if (!left) return {0, left.error()};
  io::IOResult res = r.Read(p);
  const auto n = static_cast<int64_t>(res.n);
  if (n > 0) accountRead(ctx, n);
  // With 10 bytes left and 16 read, all 16 are counted, but the caller gets 10 and the fatal error
  // in place of the reader's own result.
  if (*left - n < 0) return {static_cast<std::size_t>(*left > 0 ? *left : 0), errMaxTransferReachedFatal};
  return res;
}

// mu_ is held through the read and its bandwidth waits, so a Close from another thread waits for
// them.
io::IOResult Account::Read(io::Bytes p) {
  std::lock_guard lock(mu_);
  startBufferLocked();
  return read(ctx_, *in_, p);
}

// Shares the account's counters and limits, but takes no mu_ and starts no read-ahead.
io::IOResult accountStream::Read(io::Bytes p) { return acc_.read(acc_.ctx_, *in_, p); }

// Counts n bytes that were moved by other means, and tells in counted how many fitted. With 10
// left and n at 16, 10 are counted and the fatal error is returned.
Error Account::accountPart(const Context& ctx, int64_t n, int64_t* counted) {
  Result<int64_t> left = checkReadBefore(ctx);
  if (!left) {
    *counted = 0;
    return left.error();
  }
  if (*left - n < 0) {
    *counted = *left > 0 ? *left : 0;
    if (*counted > 0) accountRead(ctx, *counted);
    return errMaxTransferReachedFatal;
  }
  *counted = n;
  if (n > 0) accountRead(ctx, n);
  return nullptr;
}

Error Account::AccountRead(int64_t n) {
  std::lock_guard lock(mu_);
  int64_t counted = 0;
  return accountPart(ctx_, n, &counted);
}

// The counting writer of WriteTo.
class accountWriteTo final : public io::Writer {
 public:
  accountWriteTo(io::Writer& w, Account& acc, Context ctx) : w_(w), acc_(acc), ctx_(std::move(ctx)) {}
  io::IOResult Write(io::ConstBytes p) override {
    Result<int64_t> left = acc_.checkReadBefore(ctx_);
    if (!left) return {0, left.error()};
    // The writer takes the bytes first and the limit then decides how many count: with 10 left and
    // 16 taken, 10 are counted and returned with the fatal error.
    io::IOResult res = w_.Write(p);
    const auto m = static_cast<int64_t>(res.n);
    if (*left - m < 0) {
      int64_t part = *left > 0 ? *left : 0;
      if (part > 0) acc_.accountRead(ctx_, part);
      return {static_cast<std::size_t>(part), errMaxTransferReachedFatal};
    }
    if (m > 0) acc_.accountRead(ctx_, m);
    return res;
  }

 private:
  io::Writer& w_;
  Account& acc_;
  Context ctx_;
};

Result<int64_t> Account::WriteTo(io::Writer& w) {
  io::Reader* in;
  Context ctx;
  {
    // Only picking the input needs mu_; the copy runs without it, so calls that take mu_ can go on
    // meanwhile.
    std::lock_guard lock(mu_);
    startBufferLocked();
    in = in_;
    ctx = ctx_;
  }
  accountWriteTo cw(w, *this, ctx);
  // An input that can write itself out does so through the counting writer; any other is copied
  // through a buffer of 32 KiB.
  if (auto* wt = dynamic_cast<io::WriterTo*>(in)) return wt->WriteTo(cw);
  std::vector<char> buf(32 * 1024);
  return io::CopyBuffer(cw, *in, io::Bytes(buf.data(), buf.size()));
}

void Account::ServerSideTransferStart() {
  std::lock_guard lock(values_.mu);
  if (values_.start.IsZero()) values_.start = ctx_.Clock().Now();
}

void Account::ServerSideTransferEnd(int64_t n) {
  {
    std::lock_guard lock(values_.mu);
    // Neither lpBytes nor the limiters are touched, so these bytes count as progress but do not
    // raise the average or cause a wait.
    values_.bytes += n;
  }
  if (StatsInfoPtr s = stats()) s->Bytes(n);
}

void Account::ServerSideCopyEnd(int64_t n) {
  StatsInfoPtr s = stats();
  if (!s) return;
  s->AddServerSideCopy(n);
  if (!checking_) s->BytesNoNetwork(n);
}

void Account::ServerSideMoveEnd(int64_t n) {
  StatsInfoPtr s = stats();
  if (!s) return;
  s->AddServerSideMove(n);
  if (!checking_) s->BytesNoNetwork(n);
}

void Account::DryRun(int64_t n) {
  ServerSideTransferStart();
  ServerSideTransferEnd(n);
}

// ---- Buffering ----

// The read-ahead starts with the first read: a copy that moves the bytes by
// other means (Direct) has none reading ahead of it.
void Account::withBufferLocked() {
  // withBuf_ records that buffering was asked for, and UpdateReader carries it over;
  // bufferPending_ says that the reader is still to be made.
  if (withBuf_) return;
  withBuf_ = true;
  bufferPending_ = readAheadBuffers(size_, ci_->BufferSize.Int64()) > 0;
}

void Account::startBufferLocked() {
  if (!bufferPending_) return;
  // Cleared before the attempt, so a failure is logged once and reading goes on straight from the
  // input.
  bufferPending_ = false;
  const int64_t buffers = readAheadBuffers(size_, ci_->BufferSize.Int64());
  auto r = asyncreader::AsyncReader::New(ctx_, std::make_unique<lentReadCloser>(*origIn_), static_cast<int>(buffers));
  if (!r) {
    fs::Errorf(name_, "Failed to make buffer: %v", r.error());
    return;
  }
  async_ = std::move(*r);
  in_ = async_.get();
  close_ = async_.get();
}

Account& Account::WithBuffer() {
  std::lock_guard lock(mu_);
  withBufferLocked();
  return *this;
}

bool Account::HasBuffer() {
  std::lock_guard lock(mu_);
  return bufferPending_ || (async_ != nullptr && in_ == async_.get());
}

// Gives the bare input for moving bytes past Read, or null once it is closed, read ahead or
// replaced by a stream. Bytes taken this way count only if reported, as through AccountRead.
io::Reader* Account::Direct() {
  std::lock_guard lock(mu_);
  if (closed_ || async_ != nullptr || !set_.empty() || in_ != origIn_.get()) return nullptr;
  io::Reader* r = origIn_.get();
  // Down through the readers that pass the bytes on unchanged.
  while (auto* through = dynamic_cast<io::PassThrough*>(r)) r = through->Unread();
  return r;
}

io::ReadCloser& Account::GetReader() {
  std::lock_guard lock(mu_);
  return *origIn_;
}

asyncreader::AsyncReader* Account::GetAsyncReader() {
  std::lock_guard lock(mu_);
  // Null too when SetStream has put another stream in front of the read-ahead.
  return async_ != nullptr && in_ == async_.get() ? async_.get() : nullptr;
}

void Account::StopBuffering() {
  {
    std::lock_guard lock(mu_);
    // A read-ahead not yet started is called off here. The block ends before GetAsyncReader, which
    // takes mu_ itself.
    bufferPending_ = false;
  }
  if (asyncreader::AsyncReader* a = GetAsyncReader()) a->StopBuffering();
}

void Account::Abandon() {
  {
    std::lock_guard lock(mu_);
    bufferPending_ = false;
  }
  if (asyncreader::AsyncReader* a = GetAsyncReader()) a->Abandon();
}

// Swaps in a new input and counts from zero again, keeping the start time and the average. The
// read-ahead borrows the old input, so it is abandoned and destroyed before origIn_ is replaced;
// if buffering was on, it is set up afresh for the next read.
void Account::UpdateReader(const Context& ctx, std::unique_ptr<io::ReadCloser> in) {
  {
    std::lock_guard lock(mu_);
    const bool buffered = withBuf_;
    if (withBuf_) {
      if (async_) async_->Abandon();
      withBuf_ = false;
      bufferPending_ = false;
    }
    async_.reset();
    set_.clear();
    origIn_ = std::move(in);
    in_ = origIn_.get();
    close_ = origIn_.get();
    ctx_ = ctx;
    closed_ = false;
    if (buffered) withBufferLocked();
  }
  std::lock_guard lock(values_.mu);
  values_.lpBytes = 0;
  values_.bytes = 0;
}

// ---- Streams ----

io::Reader& Account::OldStream() {
  // The read-ahead is started here, before a caller wraps the stream and hands it to SetStream;
  // started later, it would point in_ back at itself.
  std::lock_guard lock(mu_);
  startBufferLocked();
  return *in_;
}

void Account::SetStream(std::unique_ptr<io::Reader> in) {
  std::lock_guard lock(mu_);
  in_ = in.get();
  // Earlier streams are kept until UpdateReader, since a later one may still read through them.
  set_.push_back(std::move(in));
}

std::unique_ptr<io::Reader> Account::WrapStream(std::unique_ptr<io::Reader> in) {
  return std::make_unique<accountStream>(*this, std::move(in));
}

// ---- Speed and progress ----

void Account::averageTick(time::Time t) {
  std::lock_guard lock(values_.mu);
  const double elapsed = t.Sub(values_.lpTime).Seconds();
  const double rate = elapsed > 0 ? static_cast<double>(values_.lpBytes) / elapsed : 0;
  if (values_.samples < 16) ++values_.samples;
  // A plain mean for the first 16 ticks, then each new rate weighs one sixteenth: an average of
  // 1600 followed by a tick without bytes falls to 1500.
  values_.avg = (rate + (values_.samples - 1) * values_.avg) / values_.samples;
  values_.lpBytes = 0;
  values_.lpTime = t;
}

std::pair<int64_t, int64_t> Account::progress() {
  std::lock_guard lock(values_.mu);
  return {values_.bytes, size_};
}

// The mean since the first read, then the moving average; both are 0 until a byte is counted.
std::pair<double, double> Account::speed() {
  std::lock_guard lock(values_.mu);
  if (values_.bytes == 0) return {0, 0};
  const double secs = ctx_.Clock().Now().Sub(values_.start).Seconds();
  return {secs > 0 ? static_cast<double>(values_.bytes) / secs : 0, values_.avg};
}

std::pair<time::Duration, bool> Account::eta() {
  std::lock_guard lock(values_.mu);
  // No estimate without a known size and a positive average, or when more bytes were counted than
  // the size. With 300 bytes left at 100 a second it is 3 s.
  if (size_ <= 0 || values_.bytes < 0 || values_.avg <= 0 || size_ - values_.bytes < 0) return {{}, false};
  return {time::Second * etaSeconds(static_cast<double>(size_ - values_.bytes), values_.avg), true};
}

namespace {
int percentOf(int64_t bytes, int64_t size) {
  if (size < 1) return 0;
  // Rounded down, so 999 of 1000 is 99 and 100 shows only when every byte is in.
  return static_cast<int>(100.0 * static_cast<double>(bytes) / static_cast<double>(size));
}
}  // namespace

std::string Account::String() {
  auto [bytes, size] = progress();
  double avg;
  {
    std::lock_guard lock(values_.mu);
    avg = values_.avg;
  }
  auto [left, ok] = eta();
  // Only the displayed rate changes to bits; eta has already worked from the average in bytes.
  if (ci_->DataRateUnit == "bits") avg *= 8;
  const int n = ci_->StatsFileNameLength;
  return strfmt::Sprintf("%*s:%3d%% /%s, %s/s, %s", n, shortenName(name_, n), percentOf(bytes, size), sizeText(size),
                         sizeText(static_cast<int64_t>(avg)), etaText(left, ok));
}

void Account::rcStats(rc::Params& out) {
  auto [bytes, size] = progress();
  auto [mean, avg] = speed();
  auto [left, ok] = eta();
  out["bytes"] = bytes;
  out["size"] = size;
  out["speed"] = mean;
  out["speedAvg"] = avg;
  if (ok) {
    out["eta"] = static_cast<double>(left.Nanoseconds() / time::Second.Nanoseconds());
  } else {
    // Null tells an unknown time left from one of 0 seconds.
    out["eta"] = nullptr;
  }
  out["name"] = name_;
  out["percentage"] = percentOf(bytes, size);
  out["group"] = group_;
}

}  // namespace ferrow::fs::accounting
