// Objects without a backend: a description built from plain values
// (StaticObjectInfo), an object whose content is a buffer in memory
// (MemoryObject), and the memory remote that holds both when no real remote
// is given.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/io/io.h"
#include "base/time/time.h"
#include "fs/features.h"
#include "fs/open_options.h"
#include "fs/types.h"

namespace ferrow::fs::object {

// The hexadecimal sum of each hash kind; an empty text means not known.
using Hashes = std::map<hash::Type, std::string>;

// MemoryFs gives the memory remote, one shared value: "memory", no root,
// every hash kind, nothing stored (Put gives a MemoryObject).
FsPtr MemoryFs();

// An ObjectInfo of known properties, such as the source of a streamed
// upload.
class StaticObjectInfo final : public ObjectInfo, public Metadataer, public MimeTyper {
 public:
  StaticObjectInfo(std::string remote, time::Time mod_time, int64_t size, bool storable, Hashes hashes, InfoPtr f);

  // Set the field and give the same object, for chaining before sharing.
  StaticObjectInfo& WithMetadata(fs::Metadata metadata);
  StaticObjectInfo& WithMimeType(std::string mime_type);

  InfoPtr Fs() const override { return fs_; }
  // The kind's value when the hashes hold it, else hash::ErrUnsupported.
  Result<std::string> Hash(const Context& ctx, hash::Type type) const override;
  Result<fs::Metadata> Metadata(const Context& ctx) const override;
  std::string MimeType(const Context& ctx) const override;
  time::Time ModTime(const Context& ctx) const override;
  std::string Remote() const override { return remote_; }
  int64_t Size() const override { return size_; }
  bool Storable() const override { return storable_; }
  std::string String() const override { return remote_; }
  std::string_view TypeName() const override { return "*object.staticObjectInfo"; }

 private:
  std::string remote_;
  time::Time mod_time_;
  int64_t size_;
  bool storable_;
  Hashes hashes_;
  InfoPtr fs_;
  fs::Metadata meta_;
  std::string mime_type_;
};

// NewStaticObjectInfo describes an object. Given a remote f and no hashes,
// every kind of f's Hashes answers "" (not known); with no f the memory
// remote stands in and the hashes stay as given.
std::shared_ptr<StaticObjectInfo> NewStaticObjectInfo(std::string remote, time::Time mod_time, int64_t size,
                                                      bool storable, Hashes hashes = {}, InfoPtr f = nullptr);

// An Object whose content is a buffer in memory. Readers from Open share
// the buffer: an Update while one is open writes a new buffer instead of
// reusing it.
class MemoryObject final : public Object, public Metadataer {
 public:
  MemoryObject(std::string remote, time::Time mod_time, std::string content);

  MemoryObject& WithMetadata(fs::Metadata metadata);
  // SetFs sets the remote when one is given.
  MemoryObject& SetFs(FsPtr f);
  std::string_view Content() const { return *content_; }

  InfoPtr Fs() const override { return fs_; }
  // Computes the kind over the whole content.
  Result<std::string> Hash(const Context& ctx, hash::Type type) const override;
  Result<fs::Metadata> Metadata(const Context& ctx) const override;
  time::Time ModTime(const Context& ctx) const override;
  // Honours range and seek options; a later option overrides an earlier.
  Result<std::unique_ptr<io::ReadCloser>> Open(const Context& ctx, const OpenOptions& options) override;
  std::string Remote() const override { return remote_; }
  Error Remove(const Context& ctx) override;
  Error SetModTime(const Context& ctx, time::Time t) override;
  int64_t Size() const override { return static_cast<int64_t>(content_->size()); }
  bool Storable() const override { return true; }
  std::string String() const override { return remote_; }
  // Replaces the content by src->Size() bytes of in (all of it when the
  // size is unknown) and takes src's modification time.
  Error Update(const Context& ctx, io::Reader& in, const ObjectInfoPtr& src, const OpenOptions& options) override;
  std::string_view TypeName() const override { return "*object.MemoryObject"; }

 private:
  std::string remote_;
  time::Time mod_time_;
  std::shared_ptr<std::string> content_;
  fs::Metadata meta_;
  FsPtr fs_;
};

std::shared_ptr<MemoryObject> NewMemoryObject(std::string remote, time::Time mod_time, std::string content);

}  // namespace ferrow::fs::object
