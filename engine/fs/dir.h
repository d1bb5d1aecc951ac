// Directory entries: the generic Dir, and wrappers that show an entry
// under another remote name.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/time/time.h"
#include "fs/features.h"
#include "fs/types.h"

namespace ferrow::fs {

// The generic directory entry. Its setters are for the code that made it,
// before the entry is handed on; each returns the same Dir for chaining.
class Dir final : public Directory {
 public:
  Dir(InfoPtr f, std::string remote, time::Time mod_time)
      : f_(std::move(f)), remote_(std::move(remote)), mod_time_(mod_time) {}

  InfoPtr Fs() const override { return f_; }
  std::string ID() const override { return id_; }
  int64_t Items() const override { return items_; }
  // The stored time, or the default_time option when none was given.
  time::Time ModTime(const Context& ctx) const override;
  std::string Remote() const override { return remote_; }
  int64_t Size() const override { return size_; }
  std::string String() const override { return remote_; }
  std::string_view TypeName() const override { return "*fs.Dir"; }

  std::string ParentID() const { return parent_; }
  // Whether the Dir was given a time of its own (ModTime is otherwise the
  // default_time option).
  bool HasModTime() const { return !mod_time_.IsZero(); }

  Dir& SetRemote(std::string remote) {
    remote_ = std::move(remote);
    return *this;
  }
  Dir& SetID(std::string id) {
    id_ = std::move(id);
    return *this;
  }
  Dir& SetParentID(std::string parent) {
    parent_ = std::move(parent);
    return *this;
  }
  Dir& SetSize(int64_t size) {
    size_ = size;
    return *this;
  }
  Dir& SetItems(int64_t items) {
    items_ = items;
    return *this;
  }

 private:
  InfoPtr f_;
  std::string remote_;
  time::Time mod_time_;
  int64_t size_ = -1;
  int64_t items_ = -1;
  std::string id_;
  std::string parent_;
};

// NewDir makes a Dir on the shared unknown remote, with size and items -1;
// pass the zero time when the time is unknown.
std::shared_ptr<Dir> NewDir(std::string remote, time::Time mod_time);

// The remote of entries made without one: named "unknown", no hashes, no
// modification times, no features.
const InfoPtr& UnknownFs();

// A directory shown under another remote, passing metadata operations to
// the wrapped directory where it offers them.
class DirWrapper final : public Directory, public Metadataer, public SetMetadataer, public SetModTimer {
 public:
  DirWrapper(std::string remote, DirectoryPtr dir) : dir_(std::move(dir)), remote_(std::move(remote)) {}

  InfoPtr Fs() const override { return dir_->Fs(); }
  std::string ID() const override { return dir_->ID(); }
  int64_t Items() const override { return dir_->Items(); }
  time::Time ModTime(const Context& ctx) const override { return dir_->ModTime(ctx); }
  std::string Remote() const override { return remote_; }
  int64_t Size() const override { return dir_->Size(); }
  std::string String() const override { return remote_; }
  std::string_view TypeName() const override { return "*fs.DirWrapper"; }

  // The wrapped directory's metadata, or none (and no error).
  Result<fs::Metadata> Metadata(const Context& ctx) const override;
  // ErrorFeatureNotImplemented when the wrapped directory lacks them.
  Error SetMetadata(const Context& ctx, const fs::Metadata& metadata) override;
  Error SetModTime(const Context& ctx, time::Time t) override;

  DirWrapper& SetRemote(std::string remote) {
    remote_ = std::move(remote);
    return *this;
  }
  const DirectoryPtr& Wrapped() const { return dir_; }

 private:
  DirectoryPtr dir_;
  std::string remote_;
};

std::shared_ptr<DirWrapper> NewDirWrapper(std::string remote, DirectoryPtr dir);

// DirModTimeKnown tells whether dir carries a modification time of its own:
// false for a Dir made with the zero time, also under wrappers, whose
// ModTime stands for a time nobody gave.
bool DirModTimeKnown(const Directory& dir);

// A source object shown under another remote, as transfers use it to
// upload under a different destination name.
class OverrideRemote final : public ObjectInfo,
                             public MimeTyper,
                             public IDer,
                             public GetTierer,
                             public Metadataer,
                             public ObjectUnWrapper {
 public:
  OverrideRemote(ObjectInfoPtr src, std::string remote) : src_(std::move(src)), remote_(std::move(remote)) {}

  InfoPtr Fs() const override { return src_->Fs(); }
  Result<std::string> Hash(const Context& ctx, hash::Type type) const override { return src_->Hash(ctx, type); }
  time::Time ModTime(const Context& ctx) const override { return src_->ModTime(ctx); }
  std::string Remote() const override { return remote_; }
  int64_t Size() const override { return src_->Size(); }
  bool Storable() const override { return src_->Storable(); }
  std::string String() const override { return remote_; }
  std::string_view TypeName() const override { return "*fs.OverrideRemote"; }

  // Pass-throughs to the source where it offers them, else "" (or no
  // metadata), never an error.
  std::string MimeType(const Context& ctx) const override;
  std::string ID() const override;
  std::string GetTier() const override;
  Result<fs::Metadata> Metadata(const Context& ctx) const override;
  // The source when it is an Object, else nullptr.
  ObjectPtr UnWrap() const override;

  const ObjectInfoPtr& Source() const { return src_; }

 private:
  ObjectInfoPtr src_;
  std::string remote_;
};

// NewOverrideRemote shows src as remote; an OverrideRemote given as src is
// unwrapped first, so overrides never nest.
std::shared_ptr<OverrideRemote> NewOverrideRemote(ObjectInfoPtr src, std::string remote);

// A directory shown under another remote, with no metadata operations.
class OverrideDirectory final : public Directory {
 public:
  OverrideDirectory(DirectoryPtr dir, std::string remote) : dir_(std::move(dir)), remote_(std::move(remote)) {}

  InfoPtr Fs() const override { return dir_->Fs(); }
  std::string ID() const override { return dir_->ID(); }
  int64_t Items() const override { return dir_->Items(); }
  time::Time ModTime(const Context& ctx) const override { return dir_->ModTime(ctx); }
  std::string Remote() const override { return remote_; }
  int64_t Size() const override { return dir_->Size(); }
  std::string String() const override { return remote_; }
  std::string_view TypeName() const override { return "*fs.OverrideDirectory"; }

  const DirectoryPtr& Wrapped() const { return dir_; }

 private:
  DirectoryPtr dir_;
  std::string remote_;
};

// NewOverrideDirectory likewise never nests.
std::shared_ptr<OverrideDirectory> NewOverrideDirectory(DirectoryPtr dir, std::string remote);

// The subject of a log line about a directory: its path, or the remote
// itself for the root.
struct LogDirSubject {
  std::string path;
  InfoPtr f;
  std::string String() const { return path.empty() && f ? f->String() : path; }
  std::string TypeName() const { return path.empty() && f ? std::string(f->TypeName()) : "string"; }
};
LogDirSubject LogDirName(InfoPtr f, std::string_view dir);

}  // namespace ferrow::fs
