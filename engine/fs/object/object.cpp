/*
 * Implements objects that live in memory, and the remote they belong to by default. A MemoryObject
 * holds its bytes through a shared pointer: Open passes that pointer to a reader, and Update looks
 * at its use count to decide whether the buffer may be overwritten or must be replaced. Put on the
 * memory remote makes an empty object and fills it through the same Update. The content pointer
 * and the object's remote are set on construction and do not become null afterwards, so the
 * methods use them unchecked.
 */
#include "fs/object/object.h"

#include <algorithm>
#include <utility>

#include "fs/fs.h"
#include "fs/log.h"

namespace ferrow::fs::object {
namespace {

// Keeps no record of what Put returns: List stays empty and NewObject reports a missing object
// even after a successful Put, so the caller's pointer is the way to reach the content.
class memoryFs final : public Fs {
 public:
  const fs::Features* Features() const override {
    static const fs::Features kNone;
    return &kNone;
  }
  hash::Set Hashes() const override { return hash::Supported(); }
  Result<DirEntries> List(const Context&, std::string_view) override { return DirEntries{}; }
  Error Mkdir(const Context&, std::string_view) override { return errors::New("memoryFs: can't make directory"); }
  std::string Name() const override { return "memory"; }
  Result<ObjectPtr> NewObject(const Context&, std::string_view) override { return Unexpected(ErrorObjectMissing); }
  time::Duration Precision() const override { return time::Nanosecond; }
  Result<ObjectPtr> Put(const Context& ctx, io::Reader& in, const ObjectInfoPtr& src,
                        const OpenOptions& options) override {
    auto o = NewMemoryObject(src->Remote(), src->ModTime(ctx), "");
    // When the read fails, the partly filled object is dropped and the caller gets the error
    // alone.
    if (Error err = o->Update(ctx, in, src, options)) return Unexpected(err);
    return o;
  }
  Error Rmdir(const Context&, std::string_view) override { return ErrorDirectoryMissing; }
  std::string Root() const override { return ""; }
  std::string String() const override { return "memory"; }
  std::string_view TypeName() const override { return "*object.memoryFs"; }
};

// A reader over part of a shared buffer, which it keeps alive.
class SharedReader final : public io::ReadCloser {
 public:
  // The range runs from begin up to but not including end and is not checked here; the caller must
  // keep both within the buffer, as Open does by clamping.
  SharedReader(std::shared_ptr<const std::string> buf, std::size_t begin, std::size_t end)
      : buf_(std::move(buf)), pos_(begin), end_(end) {}
  io::IOResult Read(io::Bytes p) override {
    // The end is reported by the read after the last byte, not together with it.
    if (pos_ >= end_) return {0, io::ErrEOF};
    const std::size_t n = std::min(p.size(), end_ - pos_);
    std::copy_n(buf_->data() + pos_, n, p.data());
    pos_ += n;
    return {n, nullptr};
  }
  // Closing does not let go of the buffer; that happens when the reader is destroyed. Until then
  // Update still counts it as in use.
  Error Close() override { return nullptr; }

 private:
  std::shared_ptr<const std::string> buf_;
  std::size_t pos_;
  std::size_t end_;
};

}  // namespace

FsPtr MemoryFs() {
  static const FsPtr kMemory = std::make_shared<memoryFs>();
  return kMemory;
}

StaticObjectInfo::StaticObjectInfo(std::string remote, time::Time mod_time, int64_t size, bool storable,
                                   Hashes hashes, InfoPtr f)
    : remote_(std::move(remote)),
      mod_time_(mod_time),
      size_(size),
      storable_(storable),
      hashes_(std::move(hashes)),
      fs_(std::move(f)) {}

std::shared_ptr<StaticObjectInfo> NewStaticObjectInfo(std::string remote, time::Time mod_time, int64_t size,
                                                      bool storable, Hashes hashes, InfoPtr f) {
  if (f == nullptr) {
    // The hashes are not filled in here, so with none given Hash answers ErrUnsupported, although
    // the memory remote itself lists the supported kinds.
    f = MemoryFs();
  } else if (hashes.empty()) {
    // Only an empty map is filled. If the caller gave even one sum, the kinds it left out stay
    // unsupported.
    for (hash::Type t : f->Hashes().Array()) hashes.emplace(t, "");
  }
  return std::make_shared<StaticObjectInfo>(std::move(remote), mod_time, size, storable, std::move(hashes),
                                            std::move(f));
}

StaticObjectInfo& StaticObjectInfo::WithMetadata(fs::Metadata metadata) {
  meta_ = std::move(metadata);
  return *this;
}

StaticObjectInfo& StaticObjectInfo::WithMimeType(std::string mime_type) {
  mime_type_ = std::move(mime_type);
  return *this;
}

Result<std::string> StaticObjectInfo::Hash(const Context&, hash::Type type) const {
  auto it = hashes_.find(type);
  if (it == hashes_.end()) return Unexpected(hash::ErrUnsupported);
  return it->second;
}

Result<fs::Metadata> StaticObjectInfo::Metadata(const Context&) const { return meta_; }
std::string StaticObjectInfo::MimeType(const Context&) const { return mime_type_; }
time::Time StaticObjectInfo::ModTime(const Context&) const { return mod_time_; }

MemoryObject::MemoryObject(std::string remote, time::Time mod_time, std::string content)
    : remote_(std::move(remote)),
      mod_time_(mod_time),
      content_(std::make_shared<std::string>(std::move(content))),
      fs_(MemoryFs()) {}

std::shared_ptr<MemoryObject> NewMemoryObject(std::string remote, time::Time mod_time, std::string content) {
  return std::make_shared<MemoryObject>(std::move(remote), mod_time, std::move(content));
}

MemoryObject& MemoryObject::WithMetadata(fs::Metadata metadata) {
  meta_ = std::move(metadata);
  return *this;
}

MemoryObject& MemoryObject::SetFs(FsPtr f) {
  // A null remote leaves the present one in place, so Fs() does not become null.
  if (f != nullptr) fs_ = std::move(f);
  return *this;
}

// Nothing is cached: the sum is computed anew on each call, so it follows the content after an
// Update. A kind the hasher can't be made for comes back as its error.
Result<std::string> MemoryObject::Hash(const Context&, hash::Type type) const {
  auto hasher = hash::NewMultiHasherTypes(hash::NewHashSet(type));
  if (!hasher) return Unexpected(hasher.error());
  hasher->Write(io::AsBytes(*content_));
  return hasher->SumString(type, false);
}

Result<fs::Metadata> MemoryObject::Metadata(const Context&) const { return meta_; }
time::Time MemoryObject::ModTime(const Context&) const { return mod_time_; }

Result<std::unique_ptr<io::ReadCloser>> MemoryObject::Open(const Context&, const OpenOptions& options) {
  const auto size = static_cast<int64_t>(content_->size());
  int64_t offset = 0;
  // A negative limit means up to the end of the content.
  int64_t limit = -1;
  for (const OpenOptionPtr& o : options) {
    if (const auto* r = dynamic_cast<const RangeOption*>(o.get())) {
      std::tie(offset, limit) = r->Decode(size);
    } else if (const auto* s = dynamic_cast<const SeekOption*>(o.get())) {
      offset = s->Offset;
    } else if (o->Mandatory()) {
      // An option that can't be honoured is only logged, even a mandatory one; the open goes
      // ahead.
      Logf(this, "Unsupported mandatory option: %v", o->String());
    }
  }
  // Keeps the later casts to size_t from wrapping and the reader inside the buffer. With 10 bytes,
  // offset 4 and limit 3 give the bytes 4 to 6; offset 12 becomes 10, so the reader is at its end
  // at once.
  offset = std::clamp<int64_t>(offset, 0, size);
  const int64_t end = limit < 0 ? size : std::min(size, offset + limit);
  return std::make_unique<SharedReader>(content_, static_cast<std::size_t>(offset), static_cast<std::size_t>(end));
}

Error MemoryObject::Remove(const Context&) { return errors::New("memoryObject.Remove not supported"); }

Error MemoryObject::SetModTime(const Context&, time::Time t) {
  mod_time_ = t;
  return nullptr;
}

// Picks between a fresh buffer and the present one by the announced size, the capacity and the
// open readers. Capacity counts rather than length: content cut from 100 bytes to 10 can take 80
// again in place.
Error MemoryObject::Update(const Context& ctx, io::Reader& in, const ObjectInfoPtr& src, const OpenOptions&) {
  const int64_t size = src->Size();
  Error err;
  if (size == 0) {
    // Nothing is read from in. Assigning a new string, rather than clearing the old one, leaves
    // open readers their bytes.
    content_ = std::make_shared<std::string>();
  } else if (size < 0 || static_cast<uint64_t>(size) > content_->capacity() || content_.use_count() > 1) {
    // A new buffer: an unknown or larger size, or a reader still holds the old one.
    if (size < 0 || static_cast<uint64_t>(size) > content_->capacity()) {
      // Reads until in ends. On failure the old content stays, whereas the branches that use
      // ReadFull keep the bytes that arrived.
      Result<std::string> all = io::ReadAll(in);
      if (all) content_ = std::make_shared<std::string>(std::move(*all));
      else err = all.error();
    } else {
      // The size would fit, but a reader shares the old buffer, and writing there would change
      // bytes it has yet to return.
      auto buf = std::make_shared<std::string>(static_cast<std::size_t>(size), '\0');
      auto [n, rerr] = io::ReadFull(in, *buf);
      buf->resize(n);
      content_ = std::move(buf);
      err = rerr;
    }
  } else {
    // No reader shares the buffer here, and the size is within its capacity, so it is overwritten
    // without a new allocation. The second resize cuts it to what arrived: 6 of 10 announced bytes
    // leave 6.
    content_->resize(static_cast<std::size_t>(size));
    auto [n, rerr] = io::ReadFull(in, *content_);
    content_->resize(n);
    err = rerr;
  }
  if (err && Is(err, io::ErrEOF)) err = io::ErrUnexpectedEOF;  // nothing came of the bytes announced
  // Taken even after a failed read, so a new time does not prove that the content is complete; the
  // returned error tells.
  mod_time_ = src->ModTime(ctx);
  return err;
}

}  // namespace ferrow::fs::object
