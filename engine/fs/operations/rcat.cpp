/*
 * Moves bytes between remotes and plain streams. Cat hands the objects that ListFn finds to
 * catObject, and one mutex shared by those calls keeps their output in whole blocks. Rcat goes
 * through rcatSrc, which first reads up to the streaming cutoff into memory and then picks one of
 * three ways: Put from memory if the source has ended, PutStream if the remote offers it,
 * otherwise a spool file followed by Put. All three meet in one comparison with what was read, and
 * an upload that fails it is removed. RcatSize with a known size goes straight to Put, without
 * that comparison.
 */
#include "fs/operations/rcat.h"
#include "base/platform/fd.h"


#include <cerrno>
#include <limits>
#include <mutex>

#include "base/errors/syscall.h"
#include "base/platform/dirs.h"
#include "fs/accounting/accounting.h"
#include "fs/accounting/stats_groups.h"
#include "fs/config_info.h"
#include "fs/fs.h"
#include "fs/log.h"
#include "fs/object/object.h"
#include "fs/open_options.h"
#include "fs/operations/copy.h"
#include "fs/operations/equal.h"
#include "fs/operations/operations.h"
#include "fs/operations/reopen.h"
#include "lib/readers/readers.h"

namespace ferrow::fs::operations {

namespace {

// Callers go on with the error returned here, not the one passed in, so the log, the transfer and
// the caller see the same value.
Error CountErr(const Context& ctx, Error err) { return ErrorCountHook(ctx, std::move(err)); }

// Counts the bytes read through it.
class countingReader final : public io::Reader {
 public:
  explicit countingReader(io::Reader& in) : in_(in) {}
  // The count is added even if the read also reports an error, so N() stays exact when the last
  // bytes arrive together with the end of the stream.
  io::IOResult Read(io::Bytes p) override {
    io::IOResult r = in_.Read(p);
    n_ += static_cast<int64_t>(r.n);
    return r;
  }
  int64_t N() const { return n_; }

 private:
  // Borrowed: the wrapped reader must outlive this one.
  io::Reader& in_;
  int64_t n_ = 0;
};

// The spool file of an upload to a remote that takes no stream of unknown
// size: a temporary file, removed when this goes.
class spoolFile final : public io::ReadSeeker, public io::Writer {
 public:
  static Result<std::unique_ptr<spoolFile>> Make() {
    std::string name = platform::TempDir() + "/ferrow-spool-XXXXXX";
    auto fd = platform::CreateTemp(name);  // mode 0600
    if (!fd) return Unexpected(errors::FromErrno(fd.error()));
    // The name is moved in only after CreateTemp has worked on it, because the destructor unlinks
    // the file by this string.
    return std::unique_ptr<spoolFile>(new spoolFile(*fd, std::move(name)));
  }
  // Failures are only logged, as a destructor cannot return them. Because the file belongs to the
  // object, the early returns in rcatSrc after a failed copy or upload delete it too.
  ~spoolFile() override {
    if (int e = fd_ >= 0 ? platform::Close(fd_) : 0) {
      Errorf(name_, "Failed to close temporary spool file: %v", errors::FromErrno(e));
    }
    if (int e = platform::Unlink(name_)) Errorf(name_, "Failed to delete temporary spool file: %v", errors::FromErrno(e));
  }
  spoolFile(const spoolFile&) = delete;
  spoolFile& operator=(const spoolFile&) = delete;

  io::IOResult Read(io::Bytes p) override {
    // A system read into an empty buffer gives 0, which the check further down would report as the
    // end of the file.
    if (p.empty()) return {};
    auto n = platform::Read(fd_, std::span<char>(reinterpret_cast<char*>(p.data()), p.size()));
    if (!n) return {0, errors::FromErrno(n.error())};
    if (*n == 0) return {0, io::ErrEOF};
    return {*n, {}};
  }
  io::IOResult Write(io::ConstBytes p) override {
    // platform::Write gives back an error code and no count: zero is reported as all of p written,
    // a failure as none of it.
    if (int e = platform::Write(fd_, std::span<const char>(reinterpret_cast<const char*>(p.data()), p.size()))) {
      return {0, errors::FromErrno(e)};
    }
    return {p.size(), {}};
  }
  Result<int64_t> Seek(int64_t offset, io::Whence whence) override {
    // The enum value is passed on as a number, so io::Whence has to number its cases the way
    // platform::Seek expects them.
    auto pos = platform::Seek(fd_, offset, static_cast<int>(whence));
    if (!pos) return Unexpected(errors::FromErrno(pos.error()));
    return *pos;
  }

 private:
  spoolFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  int fd_;
  std::string name_;
};

}  // namespace

// Returns nothing: a failure is counted, logged and given to the transfer, and the walk in Cat
// goes on with the other objects.
void catObject(const Context& ctx, const ObjectPtr& o, io::Writer& w, int64_t offset, int64_t count,
               std::string_view sep, std::mutex& mu) {
  auto ci = GetConfig(ctx);
  accounting::TransferPtr tr = accounting::Stats(ctx)->NewTransfer(*o, nullptr);
  Error err;
  OpenOptions options;
  if (offset < 0 && o->Size() < 0) {
    // The size is not known: ask for the last bytes, counted from the end.
    const int64_t last = offset == std::numeric_limits<int64_t>::min() ? std::numeric_limits<int64_t>::max() : -offset;
    // Offset -10 gives the range (-1, 10). INT64_MIN has no positive counterpart in int64_t, so
    // the largest value takes its place.
    options.push_back(std::make_shared<RangeOption>(-1, last));
  } else {
    int64_t start = offset;
    // An end of -1 leaves the range open. With size 16, offset -10 starts at 6; with size 100,
    // offset -300 and count 3 give start 0 and end 2.
    int64_t end = -1;
    // A start before the beginning of a short file reads it from its
    // beginning, never as a range counted from its end.
    if (start < 0) start = std::max<int64_t>(o->Size() + start, 0);
    // A count whose last byte lies past the largest offset reads to the end.
    if (count == 0 || (count > 0 && count - 1 <= std::numeric_limits<int64_t>::max() - start)) {
      // The end is inclusive: start 10 and count 5 end at 14. Taking 1 off the count first lets
      // start 1 with count INT64_MAX end exactly at INT64_MAX; start 2 with that count fails the
      // condition and keeps the open end.
      end = start + (count - 1);
    }
    // Offset 0 with count 0 has an end of -1 and so asks for no range; the limit of 0 bytes set on
    // the reader below is what keeps its output empty.
    if (start > 0 || end >= 0) options.push_back(std::make_shared<RangeOption>(start, end));
  }
  for (const auto& h : ci->DownloadHeaders) options.push_back(h);
  auto opened = Open(ctx, o, options);
  // An object that cannot be opened writes no separator either, but its transfer still has to be
  // ended.
  if (!opened) {
    err = CountErr(ctx, opened.error());
    Errorf(o, "Failed to open: %v", err);
    tr->Done(ctx, err);
    return;
  }
  std::unique_ptr<io::ReadCloser> in = std::move(*opened);
  // At most count bytes, even from a remote that reads past the range.
  if (count >= 0) in = std::make_unique<lib::readers::LimitedReadCloser>(std::move(in), count);
  accounting::AccountPtr acc = tr->Account(ctx, std::move(in));
  // Opening and buffering are set up before mu is taken, so only the copying waits for other
  // objects.
  acc->WithBuffer();
  {
    // Each object's bytes and its separator go out as one block.
    std::lock_guard lock(mu);
    if (auto copied = io::Copy(w, *acc); !copied) {
      err = CountErr(ctx, copied.error());
      Errorf(o, "Failed to send to output: %v", err);
    }
    // A failed copy does not skip the separator, so the output of the next object still starts
    // after one.
    if (!sep.empty()) {
      if (Error sepErr = io::WriteAll(w, sep)) {
        // A failed copy is already counted: the transfer ends with its error.
        Error counted = CountErr(ctx, sepErr);
        Errorf(o, "Failed to send separator to output: %v", counted);
        if (!err) err = counted;
      }
    }
  }
  tr->Done(ctx, err);
}

Error Cat(const Context& ctx, const FsPtr& f, io::Writer& w, int64_t offset, int64_t count, std::string_view sep) {
  // The lambda holds mu and the arguments by reference, so ListFn must be done with all its calls
  // when it returns.
  std::mutex mu;
  return ListFn(ctx, f, [&](const ObjectPtr& o) { catObject(ctx, o, w, offset, count, sep, mu); });
}

Result<ObjectPtr> rcatSrc(const Context& ctx, const FsPtr& fdst, std::string_view dstFileName,
                          std::unique_ptr<io::ReadCloser> in, const std::optional<Metadata>& meta, time::Time modTime,
                          const InfoPtr& srcFs) {
  auto ci = GetConfig(ctx);
  const std::string name(dstFileName);
  // Closing comes before either result is looked at, so a failed read still closes the input, and
  // the read error wins over the close error. Success is a null object here: callers must check
  // the pointer as well as the result.
  if (SkipDestructive(ctx, name, "upload from pipe")) {
    auto drained = io::Copy(io::Discard(), *in);
    Error closeErr = in->Close();
    if (!drained) return Unexpected(drained.error());
    if (closeErr) return Unexpected(closeErr);
    return nullptr;
  }

  accounting::TransferPtr tr = accounting::Stats(ctx)->NewTransferRemoteSize(name, -1, srcFs, fdst);
  Error err;
  // The upload is a lambda so that its many early returns all reach the single tr->Done below. It
  // moves the input into the account and can therefore run only once.
  auto body = [&]() -> Result<ObjectPtr> {
    accounting::AccountPtr acc = tr->Account(ctx, std::move(in));
    acc->WithBuffer();
    // Layers are stacked from the inside out: the account, the tee into the hasher if checksums
    // are on, then the counter. Each byte taken from the source passes the hasher once; retries
    // read from buf or the spool file and do not feed it again.
    io::Reader* reader = acc.get();

    OpenOptions options;
    std::optional<hash::MultiHasher> hasher;
    std::unique_ptr<io::TeeReader> tee;
    if (!ci->IgnoreChecksum) {
      // One hash type is enough for the comparison, and it has to be one the destination supports,
      // or there would be nothing to compare it with.
      const hash::Set set(fdst->Hashes().GetOne().Int64());
      options.push_back(std::make_shared<HashesOption>(set));
      auto made = hash::NewMultiHasherTypes(set);
      if (!made) return Unexpected(made.error());
      hasher.emplace(std::move(*made));
      tee = std::make_unique<io::TeeReader>(*reader, *hasher);
      reader = tee.get();
    }
    for (const auto& h : ci->UploadHeaders) options.push_back(h);
    if (!ci->MetadataSet.empty()) options.push_back(std::make_shared<MetadataOption>(ci->MetadataSet));
    countingReader counted(*reader);

    // Ask for sums only once the source is read to its end, as the hasher covers just the bytes
    // seen so far.
    auto describe = [&](int64_t size, bool withSums, InfoPtr f) {
      object::Hashes sums;
      if (withSums && hasher) {
        for (const auto& [t, sum] : hasher->Sums()) sums[t] = sum;
      }
      auto info = object::NewStaticObjectInfo(name, modTime, size, false, sums, std::move(f));
      if (meta) info->WithMetadata(*meta);
      return info;
    };

    // A negative cutoff counts as 0; cast to size_t it would become a huge length. With 0 the
    // buffer is empty, the loop below does not run, and even an empty source is streamed or
    // spooled.
    const int64_t cutoff = std::max<int64_t>(ci->StreamingUploadCutoff.Int64(), 0);
    std::string buf(static_cast<std::size_t>(cutoff), '\0');
    // Only the source's own end before the buffer is full makes the file
    // a small one. A read that failed while the buffer filled ends the
    // upload, a source cut short ("unexpected EOF": a request body whose
    // connection dropped) among them: what was not read must never be
    // uploaded as data.
    io::IOResult filled;
    // A read may return less than asked, so this goes on until the buffer is full or the source
    // reports an error. Bytes that come along with an error are kept.
    while (filled.n < buf.size() && !filled.err) {
      io::IOResult got = counted.Read(io::Bytes(buf.data() + filled.n, buf.size() - filled.n));
      filled.n += got.n;
      filled.err = got.err;
    }
    if (filled.err && filled.err != io::ErrEOF) return Unexpected(filled.err);
    // With a cutoff of 102400, a source of 102399 bytes is small. One of 102400 is not, even if
    // its end was reported with the last byte.
    const bool small = filled.err == io::ErrEOF && filled.n < buf.size();
    // Drops the unfilled zero bytes at the end of buf, which would otherwise be uploaded as data.
    buf.resize(filled.n);

    Result<ObjectPtr> dst = Unexpected(Error());
    std::unique_ptr<spoolFile> spool;
    if (small) {
      Debugf(fdst, "File to upload is small (%d bytes), uploading instead of streaming", filled.n);
    } else if (fdst->Features()->PutStream) {
      // The bytes already in buf go first, then the rest straight from the source. Size and sums
      // are not known yet, so info carries -1 and none. There is no retry, as the source cannot be
      // read twice.
      io::StringReader head(buf);
      io::MultiReader all({&head, &counted});
      auto info = describe(-1, false, srcFs);
      dst = fdst->Features()->PutStream(ctx, all, info, options);
      if (!dst) return dst;
    } else {
      Debugf(fdst, "Target remote doesn't support streaming uploads, creating temporary local FS to spool file");
      auto made = spoolFile::Make();
      if (!made) return Unexpected(errors::New("failed to create temporary spool file: %v", made.error()));
      spool = std::move(*made);
      // The buffered head has to be written before the rest to keep the order. After the copy the
      // counter and the hasher have seen the whole source, so size and sums are final for Put.
      Error copyErr = io::WriteAll(*spool, buf);
      if (!copyErr) {
        if (auto rest = io::Copy(*spool, counted); !rest) copyErr = rest.error();
      }
      if (copyErr) return Unexpected(errors::New("failed to copy to temporary spool file: %v", copyErr));
    }

    if (small || spool) {
      io::StringReader memory(buf);
      io::ReadSeeker& data = spool ? static_cast<io::ReadSeeker&>(*spool) : memory;
      auto info = describe(counted.N(), true, srcFs);
      Error uploadErr = Retry(ctx, info, ci->LowLevelRetries, [&]() -> Error {
        // A failed Put may have read part of the data. The first try needs the rewind too, since
        // writing leaves the spool file positioned at its end.
        if (auto pos = data.Seek(0, io::Whence::kStart); !pos) {
          return errors::New("failed to rewind temporary spool file: %v", pos.error());
        }
        dst = fdst->Put(ctx, data, info, options);
        return dst ? Error() : dst.error();
      });
      if (uploadErr) return Unexpected(uploadErr);
    }

    // Described anew after the upload, because a streamed one has its size and sums only now.
    auto src = describe(counted.N(), true, fdst);
    const bool same = equal(ctx, src, *dst,
                            equalOpt{.sizeOnly = ci->SizeOnly,
                                     .checkSum = ci->CheckSum || hasher.has_value(),
                                     .updateModTime = !ci->NoUpdateModTime});
    if (same) return dst;
    // A corrupted upload is not kept.
    Error corrupted = CountErr(ctx, errors::Text("corrupted on transfer"));
    Errorf(*dst, "%v", corrupted);
    removeFailedCopy(ctx, *dst);
    return Unexpected(corrupted);
  };
  Result<ObjectPtr> result = body();
  if (!result) err = result.error();
  tr->Done(ctx, err);
  return result;
}

Result<ObjectPtr> Rcat(const Context& ctx, const FsPtr& fdst, std::string_view dstFileName,
                       std::unique_ptr<io::ReadCloser> in, time::Time modTime, const std::optional<Metadata>& meta) {
  return rcatSrc(ctx, fdst, dstFileName, std::move(in), meta, modTime, nullptr);
}

Result<ObjectPtr> RcatSize(const Context& ctx, const FsPtr& fdst, std::string_view dstFileName, io::Reader& in,
                           int64_t size, time::Time modTime, const std::optional<Metadata>& meta) {
  const std::string name(dstFileName);
  // io::Borrowed wraps the reader without taking it over, so the close done by Rcat does not reach
  // the caller's stream.
  if (size < 0) {
    auto obj = Rcat(ctx, fdst, name, io::Borrowed(in), modTime, meta);
    if (!obj) Errorf(name, "Post request rcat error: %v", obj.error());
    return obj;
  }
  accounting::TransferPtr tr = accounting::Stats(ctx)->NewTransferRemoteSize(name, size, nullptr, fdst);
  accounting::AccountPtr acc = tr->Account(ctx, io::Borrowed(in));
  // The account already wraps the input here, so a dry run's bytes go through the transfer, unlike
  // in rcatSrc, which drains before it creates one.
  if (SkipDestructive(ctx, name, "upload from pipe")) {
    // Read to the end, so that a writer at the other end of a pipe is not
    // cut off.
    auto drained = io::Copy(io::Discard(), *acc);
    Error err = drained ? Error() : drained.error();
    tr->Done(ctx, err);
    if (err) return Unexpected(err);
    return nullptr;
  }
  auto info = object::NewStaticObjectInfo(name, modTime, size, true, object::Hashes{}, fdst);
  if (meta) info->WithMetadata(*meta);
  // Tried once, without Retry: a plain reader cannot be rewound for a second attempt.
  Result<ObjectPtr> obj = fdst->Put(ctx, *acc, info, OpenOptions{});
  if (!obj) {
    Errorf(name, "Post request put error: %v", obj.error());
    tr->Done(ctx, obj.error());
    return obj;
  }
  tr->Done(ctx, nullptr);
  return obj;
}

}  // namespace ferrow::fs::operations
