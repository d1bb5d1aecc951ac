// The files of the local remote: reading with hashing and change detection,
// writing, times, metadata, link files and deletion.
#include "backend/local/object.h"


#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/errors/syscall.h"
#include "base/path/path.h"
#include "base/platform/fd.h"
#include "base/platform/path.h"
#include "base/strfmt/format.h"
#include "fs/accounting/accounting.h"
#include "fs/config_info.h"
#include "fs/fserrors/fserrors.h"
#include "fs/hash/md5lanes.h"
#include "fs/log.h"
#include "fs/metadata.h"
#include "fs/open_options.h"
#include "lib/file/file.h"

namespace ferrow::backend::local {

time::Time ReadTime(uint8_t timeType, const platform::FileInfo& info) {
  switch (timeType) {
    case kTimeTypeAtime: return info.atime;
    case kTimeTypeBtime: return info.btime;
    case kTimeTypeCtime: return info.ctime;
    default: return info.mtime;
  }
}

namespace {

// Contents that are a text held in memory: a link file's target.
class TextReader final : public io::ReadCloser {
 public:
  explicit TextReader(std::string text) : r_(std::move(text)) {}
  io::IOResult Read(io::Bytes p) override { return r_.Read(p); }
  Error Close() override { return nullptr; }

 private:
  io::StringReader r_;
};

}  // namespace

// A file cut after a number of bytes; closing closes the file.
class FileReader final : public io::ReadCloser {
 public:
  FileReader(std::unique_ptr<lib::file::File> f, int64_t limit) : f_(std::move(f)), limit_(limit) {}
  io::IOResult Read(io::Bytes p) override {
    if (limit_ >= 0) {
      if (limit_ == 0) return {0, io::ErrEOF};
      if (static_cast<int64_t>(p.size()) > limit_) p = p.first(static_cast<std::size_t>(limit_));
    }
    auto r = f_->Read(p);
    if (limit_ >= 0) limit_ -= static_cast<int64_t>(r.n);
    return r;
  }
  Error Close() override { return f_->Close(); }
  lib::file::File& File() { return *f_; }

  // CopyTo moves up to n of the next bytes into the file out inside the
  // kernel (through the destination's seam when set): the bytes moved, 0 at
  // the end; the errno when it fails.
  platform::SysResult<int64_t> CopyTo(const Seams& seams, int out, int64_t n) {
    if (limit_ >= 0) n = std::min(n, limit_);
    if (n <= 0) return 0;
    const auto want = static_cast<std::size_t>(n);
    auto got = seams.CopyFileRange ? seams.CopyFileRange(f_->Fd(), out, want)
                                   : platform::CopyFileRange(f_->Fd(), out, want);
    if (got && limit_ >= 0) limit_ -= *got;
    return got;
  }

 private:
  std::unique_ptr<lib::file::File> f_;
  int64_t limit_;
};

namespace {

// The bytes written for a link file, kept until the link is made.
class nopWriterCloser final : public io::WriteCloser {
 public:
  io::IOResult Write(io::ConstBytes p) override { return buf_.Write(p); }
  Error Close() override { return nullptr; }
  std::string Text() const { return buf_.String(); }

 private:
  io::Buffer buf_;
};

class FileWriterAt final : public fs::WriterAtCloser {
 public:
  explicit FileWriterAt(std::unique_ptr<lib::file::File> f) : f_(std::move(f)) {}
  Error Close() override { return f_->Close(); }
  io::IOResult WriteAt(io::ConstBytes p, int64_t off) override {
    if (int e = platform::Pwrite(f_->Fd(), std::span<const char>(reinterpret_cast<const char*>(p.data()), p.size()),
                                 off)) {
      return {0, PathError("write", f_->Name(), e)};
    }
    return {p.size(), nullptr};
  }

 private:
  std::unique_ptr<lib::file::File> f_;
};

// Stops with the context's error once it is cancelled.
class ContextReader final : public io::Reader {
 public:
  ContextReader(const Context& ctx, io::Reader& r) : ctx_(ctx), r_(r) {}
  io::IOResult Read(io::Bytes p) override {
    if (ctx_.Done()) return {0, ctx_.Err()};
    return r_.Read(p);
  }

 private:
  const Context& ctx_;
  io::Reader& r_;
};

// Files from this size up are copied inside the kernel (see Update), in
// parts of this size, each counted as it is moved: the size of a read of
// the read-ahead buffer, so that a bandwidth limit paces a kernel copy as
// it paces reads and its progress advances as often.
constexpr int64_t kKernelCopyMin = 1 << 20;
// Files smaller than this are copied through a buffer on the stack.
constexpr std::size_t kSmallCopyBuffer = 16 << 10;
constexpr int64_t kKernelCopyChunk = 1 << 20;

// The errors of a pair of files the kernel cannot copy between.
bool cannotCopyInKernel(int e) { return e == EXDEV || e == EINVAL || e == EOPNOTSUPP || e == ENOSYS; }

Result<std::unique_ptr<lib::file::File>> OpenWith(const Seams& seams, std::string_view path, int flags, mode_t perm) {
  if (seams.OpenFile) {
    if (Error err = seams.OpenFile(path)) return Unexpected(err);
  }
  return lib::file::OpenFile(path, flags, perm);
}

std::once_flag sparseNotice;

}  // namespace

// Hashes a file's bytes from the page cache beside whatever copies them, as
// far as it is told they are there: a copy made inside the kernel is hashed
// on another core without its bytes passing through a buffer of the copy's.
// An MD5 alone (the verification of most local copies) is hashed in a lane
// beside the other files' (hash::md5lanes); other kinds on a thread of this
// file's own.
class behindHasher {
 public:
  behindHasher(int fd, std::string path, fs::hash::MultiHasher& hash) : fd_(fd), path_(std::move(path)), hash_(hash) {
    if (hash.Only() == fs::hash::MD5 && hash.Size() == 0) {
      lanes_ = fs::hash::md5lanes::FileHasher::Start(
          [fd, path = path_](std::span<uint8_t> p, int64_t at) -> Result<std::size_t> {
            auto got = platform::Pread(fd, std::span<char>(reinterpret_cast<char*>(p.data()), p.size()), at);
            if (!got) return Unexpected(PathError("read", path, got.error()));
            if (*got == 0) return Unexpected(endedError(path, at));
            return *got;
          });
    }
  }
  behindHasher(const behindHasher&) = delete;
  behindHasher& operator=(const behindHasher&) = delete;
  ~behindHasher() { (void)Finish(); }

  // The file's bytes up to `to` are there to hash.
  void Advance(int64_t to) {
    if (lanes_) {
      told_ = to;
      lanes_->Advance(to);
      return;
    }
    {
      std::lock_guard lock(mu_);
      to_ = to;
    }
    if (!thread_.joinable()) {
      thread_ = std::thread([this] { run(); });
    } else {
      more_.notify_one();
    }
  }

  // Waits until all it was told of is hashed; the read error, if any.
  Error Finish() {
    if (lanes_) {
      auto sum = lanes_->Finish();
      lanes_.reset();
      if (sum) {
        hash_.Adopt(std::move(*sum), told_);
      } else {
        err_ = sum.error();
      }
      return err_;
    }
    {
      std::lock_guard lock(mu_);
      finishing_ = true;
    }
    more_.notify_one();
    if (thread_.joinable()) thread_.join();
    return err_;
  }

 private:
  static constexpr std::size_t kChunk = 1 << 20;

  static Error endedError(std::string_view path, int64_t at) {
    return errors::New("can't hash %q: it ended at %d bytes while being copied", path, at);
  }

  void run() {
    std::vector<char> buf(kChunk);
    int64_t at = 0;
    std::unique_lock lock(mu_);
    for (;;) {
      more_.wait(lock, [&] { return finishing_ || to_ > at; });
      if (to_ <= at) return;  // finishing and all hashed
      const int64_t to = to_;
      lock.unlock();
      while (at < to) {
        const auto want = static_cast<std::size_t>(std::min<int64_t>(to - at, kChunk));
        auto got = platform::Pread(fd_, std::span<char>(buf.data(), want), at);
        if (!got || *got == 0) {
          lock.lock();
          err_ = got ? endedError(path_, at) : PathError("read", path_, got.error());
          return;
        }
        hash_.Write(io::ConstBytes(buf.data(), *got));
        at += static_cast<int64_t>(*got);
      }
      lock.lock();
    }
  }

  const int fd_;
  const std::string path_;
  fs::hash::MultiHasher& hash_;
  std::unique_ptr<fs::hash::md5lanes::FileHasher> lanes_;
  int64_t told_ = 0;
  std::mutex mu_;
  std::condition_variable more_;
  int64_t to_ = 0;
  bool finishing_ = false;
  Error err_;
  std::thread thread_;
};

// Reads an open file while checking that it does not change meanwhile (its
// size and time, before every read or kernel copy part, after each such
// part, and at the close, unless the remote is told not to), and hashes what
// it reads or copies when asked to. A file rewritten while it is read or
// copied fails, so no copy holds a mix of old and new.
class localOpenFile final : public io::ReadCloser {
 public:
  // at is the offset in the file where in stands.
  localOpenFile(std::shared_ptr<const Object> o, std::unique_ptr<FileReader> in,
                std::optional<fs::hash::MultiHasher> hash, int64_t at)
      : o_(std::move(o)), in_(std::move(in)), hash_(std::move(hash)), at_(at) {}

  io::IOResult Read(io::Bytes p) override {
    if (Error err = finishBehind()) return {0, err};
    // Before the first read the status read by the open stands: a change
    // since is seen by the check before the next read or at the close.
    const bool checked = read_ || copied_ > 0;
    if (checked) {
      if (Error err = checkUnchanged()) return {0, err};
    }
    read_ = true;
    // Read up to the size its status still gives, the file is at its end:
    // no read is needed to tell.
    if (at_ > 0 && at_ == o_->Size() && !o_->fs_->opt_.NoCheckUpdated) {
      endChecked_ = checked;
      return {0, io::ErrEOF};
    }
    auto r = in_->Read(p);
    endChecked_ = checked && r.n == 0 && r.err == io::ErrEOF;
    if (r.n > 0) {
      at_ += static_cast<int64_t>(r.n);
      if (hash_) hash_->Write(io::ConstBytes(p.data(), r.n));
    }
    return r;
  }

  // CopyTo moves up to n of the next bytes into the file out inside the
  // kernel, hashed (when asked to) from the page cache on a worker: the
  // bytes moved, 0 at the end; nullopt when this pair of files cannot be
  // copied so and nothing was moved. The file is checked for changes before
  // and after each part, as a read is.
  Result<std::optional<int64_t>> CopyTo(const Seams& seams, int out, int64_t n) {
    if (read_) return std::nullopt;  // the hashing follows the bytes in order
    if (Error err = checkUnchanged()) return Unexpected(err);
    auto got = in_->CopyTo(seams, out, n);
    if (!got) {
      const int e = got.error();
      if (copied_ == 0 && cannotCopyInKernel(e)) return std::nullopt;
      return Unexpected(PathError("copy_file_range", o_->path(), e));
    }
    if (*got > 0) {
      copied_ += *got;
      at_ += *got;
      if (hash_) {
        if (!behind_) behind_.emplace(in_->File().Fd(), o_->path(), *hash_);
        behind_->Advance(copied_);
      }
      if (Error err = checkUnchanged()) return Unexpected(err);
    }
    return std::optional<int64_t>(*got);
  }

  Error Close() override {
    // The hashing of copied bytes ends before the last check, so that a
    // change while they were hashed is seen too. A read that found the end
    // checked the status after the last byte: what changes since was never
    // read, so it needs no second look.
    Error hashErr = finishBehind();
    Error changed = endChecked_ ? Error() : checkUnchanged();
    Error err = in_->Close();
    if (changed) return changed;
    if (!err && !hashErr && hash_ && hash_->Size() == o_->Size()) {
      auto sums = hash_->Sums();
      std::lock_guard lock(o_->metaMu_);
      o_->hashes_ = std::move(sums);
      o_->hashFresh_ = !o_->fs_->opt_.NoCheckUpdated;
    }
    return err;
  }

 private:
  // What a kernel copy moved is hashed before anything more.
  Error finishBehind() {
    if (!behind_) return nullptr;
    Error err = behind_->Finish();
    behind_.reset();
    return err;
  }

  // The error of a file whose size or time is no longer the one it had when
  // it was opened.
  Error checkUnchanged() {
    const Options& opt = o_->fs_->opt_;
    if (opt.NoCheckUpdated) return nullptr;
    auto fi = platform::Fstat(in_->File().Fd());
    if (!fi) {
      return errors::New("can't read status of source file while transferring: %w",
                         PathError("stat", o_->path(), fi.error()));
    }
    int64_t size;
    time::Time modTime;
    {
      std::lock_guard lock(o_->metaMu_);
      size = o_->size_;
      modTime = o_->modTime_;
    }
    if (size != fi->size) {
      return fs::fserrors::NoLowLevelRetryError(
          errors::New("can't copy - source file is being updated (size changed from %d to %d)", size, fi->size));
    }
    time::Time now = ReadTime(opt.TimeType.Index(), *fi);
    if (!modTime.Equal(now)) {
      return fs::fserrors::NoLowLevelRetryError(
          errors::New("can't copy - source file is being updated (mod time changed from %v to %v)", modTime, now));
    }
    return nullptr;
  }

  std::shared_ptr<const Object> o_;
  std::unique_ptr<FileReader> in_;
  std::optional<fs::hash::MultiHasher> hash_;
  int64_t copied_ = 0;
  bool read_ = false;
  // The last read found the end after checking the status, nothing since.
  bool endChecked_ = false;
  int64_t at_;
  std::optional<behindHasher> behind_;
};

time::Time Object::ModTime(const Context&) const {
  std::lock_guard lock(metaMu_);
  return modTime_;
}

int64_t Object::Size() const {
  std::lock_guard lock(metaMu_);
  return size_;
}

uint32_t Object::Mode() const {
  std::lock_guard lock(metaMu_);
  return mode_;
}

Result<std::string> Object::readLink() const {
  auto target = platform::Readlink(path());
  if (!target) return Unexpected(PathError("readlink", path(), target.error()));
  return *target;
}

void Object::setMetadata(const platform::FileInfo& info) const {
  {
    std::lock_guard lock(metaMu_);
    hashFresh_ = false;
    written_ = false;
    if (fs_->opt_.NoCheckUpdated && !modTime_.IsZero()) return;
    size_ = info.size;
    modTime_ = ReadTime(fs_->opt_.TimeType.Index(), info);
    mode_ = info.mode;
  }
  if (translatedLink_) {
    auto target = readLink();
    if (!target) {
      fs::Errorf(this, "Failed to read link size: %v", target.error());
      return;
    }
    std::lock_guard lock(metaMu_);
    size_ = static_cast<int64_t>(target->size());
  }
}

namespace {
// Whether p is root's path followed by remote: what a path on the disk is
// unless a name was encoded.
// On Windows the disk's separator stands for each "/" of the remote.
bool rootAndRemote(std::string_view root, std::string_view remote, std::string_view p) {
  constexpr char kSep = platform::kPathSeparator;
  if (remote.empty() || !p.starts_with(root)) return false;
  const std::size_t sep = root.ends_with(kSep) ? 0 : 1;
  if (p.size() != root.size() + sep + remote.size() || (sep == 1 && p[root.size()] != kSep)) return false;
  const std::string_view rest = p.substr(root.size() + sep);
  for (std::size_t i = 0; i < remote.size(); ++i) {
    if (rest[i] != (remote[i] == '/' ? kSep : remote[i])) return false;
  }
  return true;
}
}  // namespace

packedName::packedName(std::string_view s) {
  std::memset(bytes_, 0, sizeof bytes_);
  if (s.size() < kTag + 1) {
    if (!s.empty()) std::memcpy(bytes_, s.data(), s.size());
    bytes_[kTag] = static_cast<char>(s.size());
    return;
  }
  char* data = new char[s.size()];
  std::memcpy(data, s.data(), s.size());
  std::memcpy(bytes_, &data, sizeof data);
  // The length in the 7 bytes after the pointer, lowest first.
  uint64_t size = s.size();
  for (std::size_t i = sizeof data; i < kTag; ++i, size >>= 8) bytes_[i] = static_cast<char>(size & 0xff);
  bytes_[kTag] = kHeap;
}

packedName::~packedName() {
  if (bytes_[kTag] != kHeap) return;
  char* data = nullptr;
  std::memcpy(&data, bytes_, sizeof data);
  delete[] data;
}

Object::Object(std::shared_ptr<local::Fs> f, std::string_view remote, std::string path, bool translatedLink)
    : fs_(std::move(f)), remote_(remote), translatedLink_(translatedLink) {
  // An empty path is the root's and the remote.
  if (!path.empty() && !rootAndRemote(fs_->root_, remote, path)) path_ = std::make_unique<const std::string>(std::move(path));
}

std::string Object::path() const {
  if (path_) return *path_;
  return Fs::joinOnDisk(fs_->root_, remote_.view());
}

Error Object::lstat() const {
  auto info = fs_->lstat(path());
  if (!info) return PathError("lstat", path(), info.error());
  setMetadata(*info);
  return nullptr;
}

void Object::clearHashCache() const {
  std::lock_guard lock(metaMu_);
  hashes_.clear();
  hashFresh_ = false;
  written_ = false;
}

bool Object::takeHashFresh() const {
  std::lock_guard lock(metaMu_);
  return std::exchange(hashFresh_, false);
}

bool Object::takeWritten() const {
  std::lock_guard lock(metaMu_);
  return std::exchange(written_, false);
}

void Object::takeStatusOf(const Object& o) const {
  // Read under o's lock, then written under ours: never both at once.
  int64_t size;
  time::Time modTime;
  uint32_t mode;
  hashCache hashes;
  {
    std::lock_guard lock(o.metaMu_);
    size = o.size_;
    modTime = o.modTime_;
    mode = o.mode_;
    hashes = o.hashes_;
  }
  std::lock_guard lock(metaMu_);
  size_ = size;
  modTime_ = modTime;
  mode_ = mode;
  hashes_ = std::move(hashes);
  hashFresh_ = false;
  written_ = false;
}

Error Object::mkdirAll() const { return fs_->mkdirAll(Fs::dirOnDisk(path())); }

bool Object::Storable() const {
  const uint32_t mode = Mode();
  if (IsLinkMode(mode) && !fs_->opt_.TranslateSymlinks) {
    if (!fs_->opt_.SkipSymlinks) fs::Logf(this, "Can't follow symlink without -L/--copy-links");
    return false;
  }
  if (IsSpecialMode(mode)) {
    fs::Logf(this, "Can't transfer non file/directory");
    return false;
  }
  return !IsDirMode(mode);
}

Result<std::unique_ptr<io::ReadCloser>> Object::openTranslatedLink(int64_t offset, int64_t limit) const {
  auto target = readLink();
  if (!target) return Unexpected(target.error());
  std::string text = std::move(*target);
  if (offset > static_cast<int64_t>(text.size())) offset = static_cast<int64_t>(text.size());
  text.erase(0, static_cast<std::size_t>(offset));
  if (limit >= 0 && limit < static_cast<int64_t>(text.size())) text.resize(static_cast<std::size_t>(limit));
  return std::unique_ptr<io::ReadCloser>(std::make_unique<TextReader>(std::move(text)));
}

Result<std::unique_ptr<io::ReadCloser>> Object::Open(const Context&, const fs::OpenOptions& options) {
  int64_t offset = 0, limit = -1;
  std::optional<fs::hash::MultiHasher> hasher;
  for (const auto& option : options) {
    if (auto* seek = dynamic_cast<const fs::SeekOption*>(option.get())) {
      offset = seek->Offset;
    } else if (auto* range = dynamic_cast<const fs::RangeOption*>(option.get())) {
      std::tie(offset, limit) = range->Decode(Size());
    } else if (auto* hashes = dynamic_cast<const fs::HashesOption*>(option.get())) {
      if (hashes->Hashes.Count() > 0) {
        auto mh = fs::hash::NewMultiHasherTypes(hashes->Hashes);
        if (!mh) return Unexpected(mh.error());
        hasher.emplace(std::move(*mh));
      }
    } else if (option->Mandatory()) {
      fs::Logf(this, "Unsupported mandatory option: %v", option->String());
    }
  }
  if (translatedLink_) {
    if (Error err = lstat()) return Unexpected(err);
    if (limit < 0 && fs_->opt_.NoCheckUpdated) limit = Size();
    return openTranslatedLink(offset, limit);
  }
  // The file is opened first and its status read on the open handle: the
  // status of the very file that is read, without looking the path up
  // twice. A link is never followed unless links are.
  const int nofollow = fs_->opt_.FollowSymlinks ? 0 : O_NOFOLLOW;
  auto f = OpenWith(fs_->seams_, path(), O_RDONLY | nofollow, 0);
  if (!f) {
    // What the status of the path says (a missing file) is the reason
    // given, as when the status is read before the open.
    if (Error err = lstat()) return Unexpected(err);
    return Unexpected(f.error());
  }
  if (auto fi = platform::Fstat((*f)->Fd())) {
    setMetadata(*fi);
  } else {
    return Unexpected(PathError("lstat", path(), fi.error()));
  }
  if (limit < 0 && fs_->opt_.NoCheckUpdated) limit = Size();
  auto reader = std::make_unique<FileReader>(std::move(*f), limit);
  if (offset != 0) {
    auto at = reader->File().Seek(offset, io::Whence::kStart);
    if (!at) return Unexpected(at.error());  // the reader closes the file
    hasher.reset();  // a part of the file has no hash of the file
  }
  if (!hasher && fs_->opt_.NoCheckUpdated) return std::unique_ptr<io::ReadCloser>(std::move(reader));
  // Every read is watched for changes, whatever hashes were asked for: a
  // destination that shares no hash with the disk cannot tell a torn copy.
  return std::unique_ptr<io::ReadCloser>(
      std::make_unique<localOpenFile>(shared_from_this(), std::move(reader), std::move(hasher), offset));
}

Result<std::string> Object::Hash(const Context& ctx, fs::hash::Type type) const {
  if (type == fs::hash::None) return std::string();
  int64_t oldSize;
  time::Time oldTime;
  {
    std::lock_guard lock(metaMu_);
    oldSize = size_;
    oldTime = modTime_;
  }
  bool changed = false;
  if (takeHashFresh()) {
    // The cache was filled as the file was read or written, its status
    // read on the open handle after the last byte: it stands.
  } else if (Error err = lstat()) {
    if (!IsNotExist(err)) return Unexpected(errors::New("hash: failed to stat: %w", err));
    changed = true;
  } else {
    std::lock_guard lock(metaMu_);
    changed = !modTime_.Equal(oldTime) || size_ != oldSize;
  }
  if (!changed) {
    std::lock_guard lock(metaMu_);
    if (const std::string* sum = hashes_.find(type)) return *sum;
  }
  std::unique_ptr<io::ReadCloser> in;
  if (translatedLink_) {
    auto r = openTranslatedLink(0, -1);
    if (!r) return Unexpected(errors::New("hash: failed to open: %w", r.error()));
    in = std::move(*r);
  } else {
    auto f = OpenWith(fs_->seams_, path(), O_RDONLY, 0);
    if (!f) return Unexpected(errors::New("hash: failed to open: %w", f.error()));
    int64_t limit = -1;
    if (fs_->opt_.NoCheckUpdated && Size() >= 0) limit = Size();
    in = std::make_unique<FileReader>(std::move(*f), limit);
  }
  ContextReader cr(ctx, *in);
  auto sums = fs::hash::StreamTypes(cr, fs::hash::Set(type.Int64()));
  Error closeErr = in->Close();
  if (!sums) return Unexpected(errors::New("hash: failed to read: %w", sums.error()));
  if (closeErr) return Unexpected(errors::New("hash: failed to close: %w", closeErr));
  std::string sum = (*sums)[type];
  std::lock_guard lock(metaMu_);
  if (hashes_.empty()) {
    hashes_ = std::move(*sums);
  } else {
    hashes_.set(type, sum);
  }
  return sum;
}

std::optional<Error> Object::copyInKernel(fs::accounting::Account& acc, io::Reader& direct, lib::file::File& out,
                                          fs::hash::MultiHasher* hasher) const {
  auto* hashed = dynamic_cast<localOpenFile*>(&direct);
  auto* plain = hashed != nullptr ? nullptr : dynamic_cast<FileReader*>(&direct);
  if (hashed == nullptr && plain == nullptr) return std::nullopt;
  std::optional<behindHasher> dstHash;
  int64_t done = 0;
  for (;;) {
    int64_t n = 0;
    if (hashed != nullptr) {
      auto got = hashed->CopyTo(fs_->seams_, out.Fd(), kKernelCopyChunk);
      if (!got) return got.error();
      if (!*got) return std::nullopt;  // nothing moved yet: read and write instead
      n = **got;
    } else {
      auto got = plain->CopyTo(fs_->seams_, out.Fd(), kKernelCopyChunk);
      if (!got) {
        if (done == 0 && cannotCopyInKernel(got.error())) return std::nullopt;
        return PathError("copy_file_range", out.Name(), got.error());
      }
      n = *got;
    }
    if (n == 0) break;
    done += n;
    if (hasher != nullptr) {
      if (!dstHash) dstHash.emplace(out.Fd(), out.Name(), *hasher);
      dstHash->Advance(done);
    }
    if (Error err = acc.AccountRead(n)) return err;
  }
  if (dstHash) {
    if (Error err = dstHash->Finish()) return err;
  }
  return Error();
}

Error Object::Update(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                     const fs::OpenOptions& options) {
  const std::string onDisk = path();
  std::optional<fs::hash::MultiHasher> hasher;
  for (const auto& option : options) {
    if (auto* hashes = dynamic_cast<const fs::HashesOption*>(option.get()); hashes && hashes->Hashes.Count() > 0) {
      auto mh = fs::hash::NewMultiHasherTypes(hashes->Hashes);
      if (!mh) return mh.error();
      hasher.emplace(std::move(*mh));
    }
  }
  if (translatedLink_) {
    if (Error err = mkdirAll()) return err;
  } else {
    // The file itself is written as it stands, never through a link: its
    // open does not follow one (below); the walk here covers its folders,
    // which are then made unless it found them all.
    bool foldersThere = false;
    if (Error err = fs_->checkNoLinks(onDisk, false, &foldersThere)) return err;
    if (!foldersThere) {
      if (Error err = lib::file::MkdirAll(Fs::dirOnDisk(onDisk), 0777)) return err;
    }
  }
  clearHashCache();

  const int nofollow = fs_->opt_.FollowSymlinks ? 0 : O_NOFOLLOW;
  // A large file of this disk read unchanged is moved inside the kernel;
  // its hash is then read back from the page cache, so the file is opened
  // for reading too.
  io::Reader* direct = nullptr;
  fs::accounting::Account* acc = dynamic_cast<fs::accounting::Account*>(&in);
  if (!translatedLink_ && acc != nullptr && src->Size() >= kKernelCopyMin) {
    direct = acc->Direct();
    if (!dynamic_cast<localOpenFile*>(direct) && !dynamic_cast<FileReader*>(direct)) direct = nullptr;
  }
  std::unique_ptr<lib::file::File> file;
  nopWriterCloser linkBuf;
  io::WriteCloser* out = &linkBuf;
  if (!translatedLink_) {
    Result<std::unique_ptr<lib::file::File>> f = Unexpected(Error());
    if (direct != nullptr && hasher) {
      f = OpenWith(fs_->seams_, onDisk, O_RDWR | O_CREAT | O_TRUNC | nofollow, 0666);
      if (!f && IsPermission(f.error())) direct = nullptr;
    }
    if (!f) f = OpenWith(fs_->seams_, onDisk, O_WRONLY | O_CREAT | O_TRUNC | nofollow, 0666);
    if (!f && IsPermission(f.error())) {
      // An existing file the first open was refused (a hidden one) opens
      // without creating, a read-only one once its attribute is cleared; a
      // file that is not there is refused for the first reason, the
      // folder's permissions, not for being missing.
      Result<std::unique_ptr<lib::file::File>> again = Unexpected(Error());
      WithReadOnlyCleared(onDisk, [&] {
        again = OpenWith(fs_->seams_, onDisk, O_WRONLY | O_TRUNC | nofollow, 0666);
        return again ? 0 : errors::ErrnoOf(again.error());
      });
      if (again || !IsNotExist(again.error())) f = std::move(again);
    }
    if (!f) {
      if (nofollow != 0 && errors::ErrnoOf(f.error()) == ELOOP) {
        if (auto info = platform::Lstat(onDisk); info && (info->mode & platform::FileModeSymlink)) {
          return Fs::linkRefused(onDisk);
        }
      }
      return f.error();
    }
    file = std::move(*f);
    out = file.get();
    if (!fs_->opt_.NoPreAllocate) {
      if (Error err = fs_->preAllocate(onDisk, src->Size(), *file)) {
        fs::Debugf(this, "Failed to pre-allocate: %v", err);
        if (Is(err, lib::file::ErrDiskFull)) {
          // Not left behind emptied under its name.
          file->Close();
          if (Error rerr = fs_->removeFile(ctx, onDisk)) fs::Errorf(this, "Failed to remove partially written file: %v", rerr);
          return err;
        }
      }
    }
  }

  // Without metadata to write, a file is finished on its open handle: its
  // times set and its status read there before it is closed.
  const bool onHandle = file != nullptr && !fs::GetConfig(ctx)->Metadata;
  Error err;        // of the copy or the close: the file is removed
  Error finishErr;  // of setting the times or reading the status: it stays
  std::optional<platform::FileInfo> status;
  {
    Error copyErr;
    std::optional<Error> inKernel;
    if (direct != nullptr) inKernel = copyInKernel(*acc, *direct, *file, hasher ? &*hasher : nullptr);
    if (inKernel) {
      copyErr = *inKernel;
    } else {
      io::Reader* source = &in;
      std::optional<io::TeeReader> tee;
      if (hasher) {
        tee.emplace(in, *hasher);
        source = &*tee;
      }
      // A small file that neither side copies by itself goes through a
      // buffer on the stack, which its one read fills.
      char small[kSmallCopyBuffer];
      const int64_t size = src->Size();
      const bool itself = dynamic_cast<io::WriterTo*>(source) != nullptr || dynamic_cast<io::ReaderFrom*>(out) != nullptr;
      auto copied = !itself && size >= 0 && size < static_cast<int64_t>(sizeof small)
                        ? io::CopyBuffer(*out, *source, io::Bytes(small, sizeof small))
                        : io::Copy(*out, *source);
      if (!copied) copyErr = copied.error();
    }
    if (!copyErr && onHandle) finishErr = finishOnHandle(ctx, *file, *src, status);
    Error closeErr = out->Close();
    err = copyErr ? copyErr : closeErr;
  }

  if (translatedLink_ && !err) {
    if (platform::Lstat(onDisk)) {
      if (int e = platform::Unlink(onDisk)) {
        Error rerr = PathError("remove", onDisk, e);
        fs::Errorf(this, "Failed to remove previous file: %v", rerr);
        return rerr;
      }
    }
    if (int e = platform::Symlink(linkBuf.Text(), onDisk)) err = PathError("symlink", onDisk, e);
  }
  if (err) {
    if (!translatedLink_) {
      fs::Logf(this, "Removing partially written file on error: %v", err);
      if (int e = platform::Unlink(onDisk)) {
        fs::Errorf(this, "Failed to remove partially written file: %v", PathError("remove", onDisk, e));
      }
    }
    return err;
  }
  if (hasher) {
    auto sums = hasher->Sums();
    std::lock_guard lock(metaMu_);
    hashes_ = std::move(sums);
  }
  if (finishErr) return finishErr;
  if (status) {
    setMetadata(*status);
    std::lock_guard lock(metaMu_);
    hashFresh_ = hasher.has_value();
    written_ = true;
    return nullptr;
  }
  // The times are set here; the status is read once, at the end.
  if (!fs_->opt_.NoSetModTime) {
    const time::Time t = src->ModTime(ctx);
    if (Error err2 = setTimes(t, t)) return err2;
  }
  auto meta = fs::GetMetadataOptions(ctx, *fs_, *src, options);
  if (!meta) return errors::New("failed to read metadata from source object: %w", meta.error());
  if (fs::GetConfig(ctx)->Metadata) {
    if (Error merr = writeMetadata(ctx, *meta)) return errors::New("failed to set metadata: %w", merr);
  }
  return lstat();
}

Error Object::finishOnHandle(const Context& ctx, lib::file::File& file, const fs::ObjectInfo& src,
                             std::optional<platform::FileInfo>& status) const {
  if (!fs_->opt_.NoSetModTime) {
    const time::Time t = src.ModTime(ctx);
    if (int e = platform::SetFileTimes(file.Fd(), t, t)) return PathError("chtimes", path(), e);
  }
  auto info = platform::Fstat(file.Fd());
  if (!info) return PathError("lstat", path(), info.error());
  status = std::move(*info);
  return nullptr;
}

Result<std::unique_ptr<fs::WriterAtCloser>> Fs::OpenWriterAt(const Context&, std::string_view remote, int64_t size) {
  auto o = newObject(remote);
  if (!o) return Unexpected(o.error());
  if (Error err = (*o)->mkdirAll()) return Unexpected(err);
  if ((*o)->translatedLink_) return Unexpected(errors::New("can't open a symlink for random writing"));
  if (Error err = checkNoLinks((*o)->path(), true)) return Unexpected(err);
  const int nofollow = opt_.FollowSymlinks ? 0 : O_NOFOLLOW;
  auto f = OpenWith(seams_, (*o)->path(), O_WRONLY | O_CREAT | O_TRUNC | nofollow, 0666);
  if (!f) return Unexpected(f.error());
  if (!opt_.NoPreAllocate) {
    if (Error err = preAllocate((*o)->path(), size, **f)) fs::Debugf(o->get(), "Failed to pre-allocate: %v", err);
  }
  if (!opt_.NoSparse) {
    std::call_once(sparseNotice, [] {
      fs::Infof(nullptr, "Writing sparse files: use --local-no-sparse or --multi-thread-streams 0 to disable");
    });
    if (Error err = lib::file::SetSparse(**f)) fs::Errorf(o->get(), "Failed to set sparse: %v", err);
  }
  return std::unique_ptr<fs::WriterAtCloser>(std::make_unique<FileWriterAt>(std::move(*f)));
}

Error Object::setTimes(time::Time atime, time::Time mtime) const {
  if (int e = platform::SetTimes(path(), atime, mtime, translatedLink_)) return PathError("chtimes", path(), e);
  return nullptr;
}

Error Object::SetModTime(const Context&, time::Time t) {
  if (fs_->opt_.NoSetModTime) return nullptr;
  if (Error err = setTimes(t, t)) return err;
  return lstat();
}

Result<fs::Metadata> Object::Metadata(const Context&) const {
  auto info = fs_->lstat(path());
  if (!info) return Unexpected(PathError("lstat", path(), info.error()));
  fs::Metadata m;
  m["mode"] = strfmt::Sprintf("%o", info->mode);
  m["atime"] = info->atime.Format(time::kRFC3339Nano);
  m["mtime"] = info->mtime.Format(time::kRFC3339Nano);
  m["btime"] = info->btime.Format(time::kRFC3339Nano);
  return m;
}

Error Object::writeMetadata(const Context&, const fs::Metadata& metadata) const {
  Error outErr;
  auto readTime = [&](const char* key) -> time::Time {
    auto it = metadata.find(key);
    if (it == metadata.end()) return {};
    auto t = time::Parse(time::kRFC3339Nano, it->second);
    if (!t) {
      fs::Debugf(this, "failed to parse metadata %s: %q: %v", key, it->second, t.error());
      return {};
    }
    return *t;
  };
  auto readInt = [&](const char* key, int base) -> std::optional<uint64_t> {
    auto it = metadata.find(key);
    if (it == metadata.end()) return std::nullopt;
    uint64_t v = 0;
    const std::string& s = it->second;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
    if (ec != std::errc() || p != s.data() + s.size() || s.empty()) {
      fs::Debugf(this, "failed to parse metadata %s: %q: %v", key, s, errors::New("invalid syntax"));
      return std::nullopt;
    }
    return v;
  };
  time::Time atime = readTime("atime"), mtime = readTime("mtime"), btime = readTime("btime");
  if (!atime.IsZero() || !mtime.IsZero()) {
    if (atime.IsZero()) atime = mtime;
    if (mtime.IsZero()) mtime = atime;
    if (Error err = setTimes(atime, mtime)) outErr = errors::New("failed to set times: %w", err);
  }
  if (!btime.IsZero()) {
    if (platform::kFileNameRules == platform::FileNameRules::kWindows) {
      // Only the creation time: the other two are left as they are.
      if (int e = platform::SetBirthTime(path(), btime, translatedLink_)) {
        outErr = errors::New("failed to set birth (creation) time: %w", PathError("chtimes", path(), e));
      }
    } else {
      // This platform keeps a birth time of its own that cannot be set.
      fs::Debugf(this, "Ignoring request to set birth (creation) time %v on this OS", btime);
    }
  }
  auto uid = readInt("uid", 10);
  auto gid = readInt("gid", 10);
  if (uid) {
    fs::Debugf(this, "Ignoring request to set ownership %o.%o on this OS", gid ? *gid : *uid, *uid);
  }
  if (auto mode = readInt("mode", 8); mode && *mode <= 0xFFFFFFFFULL) {
    if (translatedLink_) {
      fs::Debugf(this, "Unable to set mode %v on a symlink on this OS", ModeString(static_cast<uint32_t>(*mode)));
    } else if (int e = platform::Chmod(path(), static_cast<uint32_t>(*mode) & platform::FileModePerm)) {
      outErr = errors::New("failed to change permissions: %w", PathError("chmod", path(), e));
    }
  }
  return outErr;
}

Error Object::SetMetadata(const Context& ctx, const fs::Metadata& metadata) {
  if (Error err = writeMetadata(ctx, metadata)) return errors::New("SetMetadata failed on Object: %w", err);
  return lstat();
}

Error Fs::removeFile(const Context& ctx, std::string_view p) const {
  auto once = [&]() -> Error {
    if (seams_.RemoveFile) return seams_.RemoveFile(p);
    // A read-only file is deleted all the same, its attribute cleared once
    // the system refused it.
    int e = WithReadOnlyCleared(p, [&] { return platform::Unlink(p); });
    return e ? PathError("remove", p, e) : nullptr;
  };
  auto sharing = [&](const Error& err) {
    if (seams_.IsSharingViolation) return seams_.IsSharingViolation(err);
    return platform::IsSharingViolation(errors::ErrnoOf(err));
  };
  constexpr int kTries = 10;
  time::Duration pause = time::Millisecond;
  Error err;
  for (int i = 1; i <= kTries; ++i) {
    err = once();
    if (!err || !sharing(err)) return err;
    fs::Logf(std::string(p), "Remove detected sharing violation - retry %d/%d sleeping %v", i, kTries, pause);
    if (Error serr = time::Sleep(ctx, pause)) return err;
    pause = time::Duration(pause.Nanoseconds() * 2);
  }
  return err;
}

Error Fs::preAllocate(std::string_view path, int64_t size, lib::file::File& f) const {
  if (seams_.PreAllocate) return seams_.PreAllocate(path, size);
  if (size <= 0) return nullptr;
  int64_t cluster = cluster_.load(std::memory_order_relaxed);
  if (cluster == 0) {
    auto read = lib::file::ClusterSize(f);
    if (!read) return read.error();
    cluster = *read;
    cluster_.store(cluster, std::memory_order_relaxed);
  }
  return lib::file::PreAllocateIn(size, cluster, f);
}

Error Object::Remove(const Context& ctx) {
  if (Error err = fs_->checkNoLinks(path(), false)) return err;
  clearHashCache();
  return fs_->removeFile(ctx, path());
}

}  // namespace ferrow::backend::local
