// The files and folders of a local remote.
#pragma once

#include <climits>
#include <cstring>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backend/local/local.h"
#include "base/sync/spinlock.h"
#include "fs/features.h"
#include "fs/hash/hash.h"
#include "fs/types.h"

namespace ferrow::fs::accounting {
class Account;
}
namespace ferrow::lib::file {
class File;
}

namespace ferrow::backend::local {

// The sums of a file's bytes, kept once known (by kind).
class hashCache {
 public:
  using Map = std::map<fs::hash::Type, std::string>;
  hashCache() = default;
  hashCache(const hashCache& o) : m_(o.m_ ? std::make_unique<Map>(*o.m_) : nullptr) {}
  hashCache(hashCache&&) noexcept = default;
  hashCache& operator=(const hashCache& o) {
    if (this != &o) m_ = o.m_ ? std::make_unique<Map>(*o.m_) : nullptr;
    return *this;
  }
  hashCache& operator=(hashCache&&) noexcept = default;
  hashCache& operator=(Map m) {
    m_ = m.empty() ? nullptr : std::make_unique<Map>(std::move(m));
    return *this;
  }
  bool empty() const { return m_ == nullptr; }
  void clear() { m_.reset(); }
  // The sum of a kind, or none.
  const std::string* find(fs::hash::Type t) const {
    if (!m_) return nullptr;
    auto it = m_->find(t);
    return it == m_->end() ? nullptr : &it->second;
  }
  void set(fs::hash::Type t, std::string sum) {
    if (!m_) m_ = std::make_unique<Map>();
    (*m_)[t] = std::move(sum);
  }

 private:
  std::unique_ptr<Map> m_;
};

// A time as a file's record keeps it: the parts of a time::Time without its
// padding (a local time is marked by an offset no zone has), which lets the
// record take one word less.
class packedTime {
 public:
  packedTime() : packedTime(time::Time()) {}
  packedTime(time::Time t)  // NOLINT: stands for the time it keeps
      : sec_(t.UnixSeconds()), nsec_(t.Nanosecond()), offset_(t.IsLocal() ? kLocal : t.Offset()) {}
  operator time::Time() const {  // NOLINT
    const time::Time t = time::Time::Unix(sec_, nsec_);
    return offset_ == kLocal ? t.Local() : t.In(offset_);
  }
  bool IsZero() const { return time::Time(*this).IsZero(); }
  bool Equal(const time::Time& o) const { return time::Time(*this).Equal(o); }

 private:
  static constexpr int32_t kLocal = INT32_MIN;
  int64_t sec_;
  int32_t nsec_;
  int32_t offset_;
};

// A name as a file's record keeps it, in half the room of a string: up to
// 15 bytes inside the record, a longer one in an allocation of its own
// size. It does not change once made.
class packedName {
 public:
  explicit packedName(std::string_view s);
  packedName(const packedName&) = delete;
  packedName& operator=(const packedName&) = delete;
  ~packedName();
  std::string_view view() const {
    if (bytes_[kTag] != kHeap) return {bytes_, static_cast<std::size_t>(bytes_[kTag])};
    const char* data = nullptr;
    std::memcpy(&data, bytes_, sizeof data);
    uint64_t size = 0;
    for (std::size_t i = kTag; i-- > sizeof data;) size = size << 8 | static_cast<unsigned char>(bytes_[i]);
    return {data, static_cast<std::size_t>(size)};
  }
  std::string str() const { return std::string(view()); }

 private:
  static constexpr std::size_t kTag = 15;  // the inline length, or kHeap
  static constexpr char kHeap = -1;
  alignas(8) char bytes_[16];
};

// One file of the remote, or a link file standing for a symbolic link. Its
// size, time, mode and hash cache are guarded by its own metaMu_.
class Object final : public fs::Object,
                     public fs::Metadataer,
                     public fs::SetMetadataer,
                     public std::enable_shared_from_this<Object> {
 public:
  // path is the file's on the disk; an empty one is the root's followed by
  // remote.
  Object(std::shared_ptr<local::Fs> f, std::string_view remote, std::string path, bool translatedLink);

  fs::InfoPtr Fs() const override { return fs_; }
  const fs::Info* FsView() const override { return fs_.get(); }
  time::Time ModTime(const Context& ctx) const override;
  std::string Remote() const override { return remote_.str(); }
  int64_t Size() const override;
  std::string String() const override { return remote_.str(); }
  std::string_view TypeName() const override { return "*local.Object"; }
  Result<std::string> Hash(const Context& ctx, fs::hash::Type type) const override;
  bool Storable() const override;
  Result<std::unique_ptr<io::ReadCloser>> Open(const Context& ctx, const fs::OpenOptions& options) override;
  Error Remove(const Context& ctx) override;
  Error SetModTime(const Context& ctx, time::Time t) override;
  Error Update(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
               const fs::OpenOptions& options) override;
  Result<fs::Metadata> Metadata(const Context& ctx) const override;
  Error SetMetadata(const Context& ctx, const fs::Metadata& metadata) override;

  // The path on the disk.
  std::string Path() const { return path(); }
  bool TranslatedLink() const { return translatedLink_; }
  uint32_t Mode() const;

 private:
  friend class Fs;
  friend class Directory;
  friend class localOpenFile;

  std::string path() const;
  // lstat reads the information again and stores it.
  Error lstat() const;
  void setMetadata(const platform::FileInfo& info) const;
  // takeHashFresh tells (once) that the hash cache was filled from the
  // file's bytes with its status read on the open handle afterwards,
  // nothing since: the status need not be read again to trust the cache.
  bool takeHashFresh() const;
  // takeWritten tells (once) that the file was just written by Update,
  // which checked its folders and read its status on the open handle.
  bool takeWritten() const;
  // takeStatusOf gives this object the status and hashes of o, an object
  // of the same remote: the same file under its former name.
  void takeStatusOf(const Object& o) const;
  void clearHashCache() const;
  Error mkdirAll() const;
  Result<std::string> readLink() const;
  Result<std::unique_ptr<io::ReadCloser>> openTranslatedLink(int64_t offset, int64_t limit) const;
  Error setTimes(time::Time atime, time::Time mtime) const;
  // finishOnHandle sets the times of the file just written (unless told
  // not to) on its open handle and reads its status there into status.
  Error finishOnHandle(const Context& ctx, lib::file::File& file, const fs::ObjectInfo& src,
                       std::optional<platform::FileInfo>& status) const;
  Error writeMetadata(const Context& ctx, const fs::Metadata& metadata) const;
  // Moves the bytes of direct (a file of this disk, read through acc) into
  // out inside the kernel, hashing out's into hasher beside it: nullopt when
  // the pair cannot be copied so and nothing was moved.
  std::optional<Error> copyInKernel(fs::accounting::Account& acc, io::Reader& direct, lib::file::File& out,
                                    fs::hash::MultiHasher* hasher) const;

  // A listing holds many objects at once, waiting to be checked: the
  // record is kept small. The path on the disk is kept only when it is
  // not the root's followed by the remote (when the names were encoded),
  // and the hash cache takes a pointer's room until it is filled.
  std::shared_ptr<local::Fs> fs_;
  packedName remote_;
  std::unique_ptr<const std::string> path_;  // none: the root's and the remote
  mutable int64_t size_ = 0;
  mutable uint32_t mode_ = 0;
  mutable ferrow::sync::SpinLock metaMu_;
  // Set as takeHashFresh and takeWritten say; any other change of the
  // status or of the cache clears them.
  mutable bool hashFresh_ = false;
  mutable bool written_ = false;
  bool translatedLink_ = false;
  mutable packedTime modTime_;
  mutable hashCache hashes_;
};

// A folder of the remote; never taken for an object.
class Directory final : public fs::Directory, public fs::Metadataer, public fs::SetMetadataer, public fs::SetModTimer {
 public:
  explicit Directory(std::shared_ptr<Object> o) : o_(std::move(o)) {}
  fs::InfoPtr Fs() const override { return o_->Fs(); }
  const fs::Info* FsView() const override { return o_->FsView(); }
  time::Time ModTime(const Context& ctx) const override { return o_->ModTime(ctx); }
  std::string Remote() const override { return o_->Remote(); }
  int64_t Size() const override { return o_->Size(); }
  std::string String() const override { return o_->Remote(); }
  std::string_view TypeName() const override { return "*local.Directory"; }
  std::string ID() const override { return ""; }
  int64_t Items() const override { return -1; }
  Result<fs::Metadata> Metadata(const Context& ctx) const override { return o_->Metadata(ctx); }
  Error SetMetadata(const Context& ctx, const fs::Metadata& metadata) override;
  Error SetModTime(const Context& ctx, time::Time t) override { return o_->SetModTime(ctx, t); }

 private:
  std::shared_ptr<Object> o_;
};

// ReadTime gives the time of a kind from an entry's information.
time::Time ReadTime(uint8_t timeType, const platform::FileInfo& info);

// PathError makes the error of a failed call on a path.
Error PathError(std::string op, std::string_view path, int errnum);
// IsPermission: a failure for lack of permission along err's chain.
bool IsPermission(const Error& err);
bool IsNotExist(const Error& err);

// WithReadOnlyCleared runs call, a system call on the entry at path giving
// an error number. When the system refuses it (EACCES, EPERM) and the entry
// is read-only by its attributes (Windows: camera imports, files from
// discs), the attribute is cleared and call runs once more; when that fails
// too, the attribute is put back. Elsewhere the first result stands.
int WithReadOnlyCleared(std::string_view path, const std::function<int()>& call);

}  // namespace ferrow::backend::local
