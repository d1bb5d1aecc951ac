// The vocabulary of the engine: the interfaces through which every backend
// presents its storage, and the entries of a listing.
//
// Operations come in slot order, the alphabetical order of their names.
// Remotes, objects and entries travel as std::shared_ptr. Every concrete
// class also reports its type name (TypeName, shown by %T and as the
// "objectType" of a log line), such as "*local.Object".
//
// A remote is a path relative to the root of its Fs, "/"-separated without
// a leading "/"; "" is the root itself. Sizes are byte counts, -1 unknown.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/io/io.h"
#include "base/time/duration.h"
#include "base/time/time.h"
#include "fs/hash/hash.h"

namespace ferrow::fs {

struct Features;
class Info;
class Fs;
class DirEntry;
class ObjectInfo;
class Object;
class Directory;

using InfoPtr = std::shared_ptr<Info>;
using FsPtr = std::shared_ptr<Fs>;
using DirEntryPtr = std::shared_ptr<DirEntry>;
using ObjectInfoPtr = std::shared_ptr<ObjectInfo>;
using ObjectPtr = std::shared_ptr<Object>;
using DirectoryPtr = std::shared_ptr<Directory>;

// The precision of a remote that stores no modification times: 100 years.
inline constexpr time::Duration ModTimeUnsupported{3153600000000000000};

// Metadata: system and user metadata of an object or directory. Absent and
// empty mean the same.
using Metadata = std::map<std::string, std::string>;

// An option passed to Open, Put and Update.
class OpenOption {
 public:
  virtual ~OpenOption() = default;
  // The HTTP header that expresses the option; both empty when none.
  virtual std::pair<std::string, std::string> Header() const = 0;
  // Whether a backend that cannot honour the option must fail.
  virtual bool Mandatory() const = 0;
  virtual std::string String() const = 0;
};
using OpenOptionPtr = std::shared_ptr<const OpenOption>;
using OpenOptions = std::vector<OpenOptionPtr>;

// An extra HTTP header for a request.
class HTTPOption final : public OpenOption {
 public:
  HTTPOption() = default;
  HTTPOption(std::string key, std::string value) : Key(std::move(key)), Value(std::move(value)) {}
  std::pair<std::string, std::string> Header() const override { return {Key, Value}; }
  bool Mandatory() const override { return false; }
  // "HTTPOption(\"Key\",\"Value\")"
  std::string String() const override;
  static constexpr std::string_view kTypeName = "*fs.HTTPOption";

  std::string Key;
  std::string Value;
};

// The listing of one directory. Backends list in any order; Sort gives the
// canonical order: remotes compared as bytes, a directory before an object
// of the same name. Duplicate names are kept.
class DirEntries : public std::vector<DirEntryPtr> {
 public:
  using std::vector<DirEntryPtr>::vector;
  DirEntries() = default;
  DirEntries(std::vector<DirEntryPtr> v) : std::vector<DirEntryPtr>(std::move(v)) {}  // NOLINT

  std::size_t Len() const { return size(); }
  bool Less(std::size_t i, std::size_t j) const;
  void Swap(std::size_t i, std::size_t j) { std::swap((*this)[i], (*this)[j]); }
  // Sort puts the entries in the canonical order (not stable).
  void Sort();

  // ForObject calls fn for each entry that is an Object, in list order;
  // ForDir likewise for each Directory. The Error forms stop at, and give,
  // the first error.
  void ForObject(const std::function<void(const ObjectPtr&)>& fn) const;
  void ForDir(const std::function<void(const DirectoryPtr&)>& fn) const;
  Error ForObjectError(const std::function<Error(const ObjectPtr&)>& fn) const;
  Error ForDirError(const std::function<Error(const DirectoryPtr&)>& fn) const;
};

// The read-only part of a remote.
class Info {
 public:
  virtual ~Info() = default;
  // The capability record, owned by the remote and shared.
  virtual const fs::Features* Features() const = 0;
  // The hash kinds the remote can give.
  virtual hash::Set Hashes() const = 0;
  // The configured name of the remote.
  virtual std::string Name() const = 0;
  // The precision of stored modification times; ModTimeUnsupported when
  // times cannot be stored.
  virtual time::Duration Precision() const = 0;
  // The path of the root inside the remote.
  virtual std::string Root() const = 0;
  // A description for log lines.
  virtual std::string String() const = 0;

  virtual std::string_view TypeName() const = 0;
};

// A remote filesystem rooted at a path.
class Fs : public Info {
 public:
  // The entries of one directory, in any order; ErrorDirectoryMissing for a
  // missing directory.
  virtual Result<DirEntries> List(const Context& ctx, std::string_view dir) = 0;
  virtual Error Mkdir(const Context& ctx, std::string_view dir) = 0;
  // ErrorObjectMissing for a missing object, ErrorPathIsDirectory for a
  // directory.
  virtual Result<ObjectPtr> NewObject(const Context& ctx, std::string_view remote) = 0;
  // Uploads in as a new object described by src (remote, size, possibly -1,
  // modification time, hashes).
  virtual Result<ObjectPtr> Put(const Context& ctx, io::Reader& in, const ObjectInfoPtr& src,
                                const OpenOptions& options) = 0;
  virtual Error Rmdir(const Context& ctx, std::string_view dir) = 0;
};

// One entry of a listing: an object or a directory.
class DirEntry {
 public:
  virtual ~DirEntry() = default;
  // The remote holding the entry.
  virtual InfoPtr Fs() const = 0;
  // The same remote without taking a share of it, for the per-file paths
  // where many threads would otherwise count on one remote at once. An
  // entry keeps its remote alive: the pointer is good while the entry is.
  virtual const Info* FsView() const { return Fs().get(); }
  virtual time::Time ModTime(const Context& ctx) const = 0;
  virtual std::string Remote() const = 0;
  // Size in bytes, -1 if unknown.
  virtual int64_t Size() const = 0;
  virtual std::string String() const = 0;

  virtual std::string_view TypeName() const = 0;

  // The kind of the entry, as a cast to Object or Directory would find it,
  // without the cast: an entry is one of them, or (in tests) neither.
  virtual bool IsObject() const { return false; }
  virtual bool IsDirectory() const { return false; }
};

// What a source offers to Put.
class ObjectInfo : public DirEntry {
 public:
  virtual Result<std::string> Hash(const Context& ctx, hash::Type type) const = 0;
  // False when the object can never be stored or transferred.
  virtual bool Storable() const = 0;
};

// One file of a remote.
class Object : public ObjectInfo {
 public:
  // A stream the caller must close.
  virtual Result<std::unique_ptr<io::ReadCloser>> Open(const Context& ctx, const OpenOptions& options) = 0;
  virtual Error Remove(const Context& ctx) = 0;
  virtual Error SetModTime(const Context& ctx, time::Time t) = 0;
  virtual Error Update(const Context& ctx, io::Reader& in, const ObjectInfoPtr& src,
                       const OpenOptions& options) = 0;
  bool IsObject() const final { return true; }
};

// A directory entry.
class Directory : public DirEntry {
 public:
  // The storage service's identifier of the directory, "" if none.
  virtual std::string ID() const = 0;
  // The number of entries in it, -1 if unknown.
  virtual int64_t Items() const = 0;
  bool IsDirectory() const final { return true; }
};

// A source object and its destination travelling together between the
// stages of a run; either may be none.
struct ObjectPair {
  ObjectPtr Src;
  ObjectPtr Dst;
};

// CompareDirEntries gives -1, 0 or 1 in the canonical order.
int CompareDirEntries(const DirEntry& a, const DirEntry& b);

// DirEntryType gives "object", "directory", or "unknown type " and the
// entry's type name.
std::string DirEntryType(const DirEntry& entry);

}  // namespace ferrow::fs
