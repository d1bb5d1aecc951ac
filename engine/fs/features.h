// Features: what a remote's storage is like (capability flags) and which
// optional operations it offers.
//
// An optional operation is a small interface (Purger, Copier, ...) that a
// backend's remote implements or not. Fill discovers them once, when the
// remote is made, and binds each to the remote; an empty field means the
// operation is unsupported and the caller falls back or fails with
// ErrorFeatureNotImplemented:
//
//   if (auto& purge = f->Features()->Purge) return purge(ctx, dir);
//
// The bound operations hold the remote weakly: a record never keeps its own
// remote alive. After the backend's constructor the record is only read.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/io/io.h"
#include "base/sync/channel.h"
#include "base/time/duration.h"
#include "base/time/time.h"
#include "fs/types.h"

namespace ferrow::fs {

// The kind of a changed path reported by ChangeNotify.
enum class EntryType { EntryDirectory = 0, EntryObject = 1 };
inline constexpr EntryType EntryDirectory = EntryType::EntryDirectory;
inline constexpr EntryType EntryObject = EntryType::EntryObject;

// Called by ListR and ListP with each batch; an error ends the listing.
using ListRCallback = std::function<Error(DirEntries entries)>;
using ListRFn = std::function<Error(const Context& ctx, std::string_view dir, const ListRCallback& callback)>;

// Quota and usage; each count is absent when the service does not say.
struct Usage {
  std::optional<int64_t> Total;
  std::optional<int64_t> Used;
  std::optional<int64_t> Trashed;
  std::optional<int64_t> Other;
  std::optional<int64_t> Free;
  std::optional<int64_t> Objects;
  // {"total":..,"used":..,...} with absent counts left out.
  std::string MarshalJSON() const;
};
inline std::optional<int64_t> NewUsageValue(int64_t v) { return v; }

struct ChunkWriterInfo {
  int64_t ChunkSize = 0;         // bytes
  int Concurrency = 0;           // chunks written at once
  bool LeavePartsOnError = false;
};

// A chunked upload in progress.
class ChunkWriter {
 public:
  virtual ~ChunkWriter() = default;
  virtual Error Abort(const Context& ctx) = 0;
  // Close completes the upload.
  virtual Error Close(const Context& ctx) = 0;
  // WriteChunk writes chunk number chunk from a rewindable reader and gives
  // the bytes written.
  virtual Result<int64_t> WriteChunk(const Context& ctx, int chunk, io::ReadSeeker& reader) = 0;
};

class WriterAtCloser {
 public:
  virtual ~WriterAtCloser() = default;
  virtual Error Close() = 0;
  virtual io::IOResult WriteAt(io::ConstBytes p, int64_t off) = 0;
};

// The optional interfaces of a remote, one operation each (Wrapper two).

class Purger {
 public:
  virtual ~Purger() = default;
  // Deletes the directory and everything in it at once.
  virtual Error Purge(const Context& ctx, std::string_view dir) = 0;
};
class Copier {
 public:
  virtual ~Copier() = default;
  // Server-side copy onto this remote; ErrorCopyIncompatible when src
  // cannot be copied this way.
  virtual Result<ObjectPtr> Copy(const Context& ctx, const ObjectPtr& src, std::string_view remote) = 0;
};
class Mover {
 public:
  virtual ~Mover() = default;
  // Server-side move; ErrorMoveIncompatible likewise.
  virtual Result<ObjectPtr> Move(const Context& ctx, const ObjectPtr& src, std::string_view remote) = 0;
};
class DirMover {
 public:
  virtual ~DirMover() = default;
  // Server-side move of a directory; ErrorDirMoveIncompatible,
  // ErrorDestinationDirExists.
  virtual Error DirMove(const Context& ctx, const FsPtr& src, std::string_view src_remote,
                        std::string_view dst_remote) = 0;
};
class MkdirMetadataer {
 public:
  virtual ~MkdirMetadataer() = default;
  virtual Result<DirectoryPtr> MkdirMetadata(const Context& ctx, std::string_view dir, const Metadata& metadata) = 0;
};
class ChangeNotifier {
 public:
  virtual ~ChangeNotifier() = default;
  // Reports changes by calling notify; intervals sets the polling interval
  // (closing it stops the polling).
  virtual void ChangeNotify(const Context& ctx, const std::function<void(std::string_view, EntryType)>& notify,
                            const std::shared_ptr<ferrow::sync::Channel<time::Duration>>& intervals) = 0;
};
class UnWrapper {
 public:
  virtual ~UnWrapper() = default;
  // The remote this overlay wraps.
  virtual FsPtr UnWrap() = 0;
};
class Wrapper {
 public:
  virtual ~Wrapper() = default;
  // Tells this remote which remote wraps it; keep it weakly, the wrapper
  // holds this remote.
  virtual void SetWrapper(const FsPtr& wrapper) = 0;
  // The remote that wraps this one.
  virtual FsPtr WrapFs() = 0;
};
class DirCacheFlusher {
 public:
  virtual ~DirCacheFlusher() = default;
  virtual void DirCacheFlush() = 0;
};
class PublicLinker {
 public:
  virtual ~PublicLinker() = default;
  // Makes, or with unlink removes, a shareable link.
  virtual Result<std::string> PublicLink(const Context& ctx, std::string_view remote, time::Duration expire,
                                         bool unlink) = 0;
};
class PutUncheckeder {
 public:
  virtual ~PutUncheckeder() = default;
  // Uploads without looking for an existing object of that name.
  virtual Result<ObjectPtr> PutUnchecked(const Context& ctx, io::Reader& in, const ObjectInfoPtr& src,
                                         const OpenOptions& options) = 0;
};
class PutStreamer {
 public:
  virtual ~PutStreamer() = default;
  // Uploads data of unknown size.
  virtual Result<ObjectPtr> PutStream(const Context& ctx, io::Reader& in, const ObjectInfoPtr& src,
                                      const OpenOptions& options) = 0;
};
class MergeDirser {
 public:
  virtual ~MergeDirser() = default;
  // Merges directories of the same name into the first.
  virtual Error MergeDirs(const Context& ctx, const std::vector<DirectoryPtr>& dirs) = 0;
};
class DirSetModTimer {
 public:
  virtual ~DirSetModTimer() = default;
  virtual Error DirSetModTime(const Context& ctx, std::string_view dir, time::Time t) = 0;
};
class CleanUpper {
 public:
  virtual ~CleanUpper() = default;
  // Empties the trash or removes old versions.
  virtual Error CleanUp(const Context& ctx) = 0;
};
class ListRer {
 public:
  virtual ~ListRer() = default;
  // Lists the whole tree below dir, in batches.
  virtual Error ListR(const Context& ctx, std::string_view dir, const ListRCallback& callback) = 0;
};
class ListPer {
 public:
  virtual ~ListPer() = default;
  // Lists one directory in pages.
  virtual Error ListP(const Context& ctx, std::string_view dir, const ListRCallback& callback) = 0;
};
class Abouter {
 public:
  virtual ~Abouter() = default;
  virtual Result<std::shared_ptr<Usage>> About(const Context& ctx) = 0;
};
class OpenWriterAter {
 public:
  virtual ~OpenWriterAter() = default;
  virtual Result<std::unique_ptr<WriterAtCloser>> OpenWriterAt(const Context& ctx, std::string_view remote,
                                                               int64_t size) = 0;
};
using ChunkWriterStart = std::pair<ChunkWriterInfo, std::shared_ptr<ChunkWriter>>;
// (The operation's own name cannot also name its interface in C++.)
class OpenChunkWriterer {
 public:
  virtual ~OpenChunkWriterer() = default;
  // Starts a chunked upload.
  virtual Result<ChunkWriterStart> OpenChunkWriter(const Context& ctx, std::string_view remote,
                                                   const ObjectInfoPtr& src, const OpenOptions& options) = 0;
};
class UserInfoer {
 public:
  virtual ~UserInfoer() = default;
  virtual Result<std::map<std::string, std::string>> UserInfo(const Context& ctx) = 0;
};
class Disconnecter {
 public:
  virtual ~Disconnecter() = default;
  virtual Error Disconnect(const Context& ctx) = 0;
};
class Commander {
 public:
  virtual ~Commander() = default;
  // A backend command; ErrorBackendCommandUnknown for an unknown name.
  virtual Result<std::any> Command(const Context& ctx, std::string_view name, const std::vector<std::string>& args,
                                   const std::map<std::string, std::string>& opt) = 0;
};
class Shutdowner {
 public:
  virtual ~Shutdowner() = default;
  // Finishes pending work and releases resources.
  virtual Error Shutdown(const Context& ctx) = 0;
};

// The optional interfaces of objects and directories.

class ObjectUnWrapper {
 public:
  virtual ~ObjectUnWrapper() = default;
  // The object a wrapping object stands for.
  virtual ObjectPtr UnWrap() const = 0;
};
class SetTierer {
 public:
  virtual ~SetTierer() = default;
  virtual Error SetTier(std::string_view tier) = 0;
};
class GetTierer {
 public:
  virtual ~GetTierer() = default;
  virtual std::string GetTier() const = 0;
};
class IDer {
 public:
  virtual ~IDer() = default;
  virtual std::string ID() const = 0;
};
class MimeTyper {
 public:
  virtual ~MimeTyper() = default;
  // "" when unknown.
  virtual std::string MimeType(const Context& ctx) const = 0;
};
class Metadataer {
 public:
  virtual ~Metadataer() = default;
  virtual Result<fs::Metadata> Metadata(const Context& ctx) const = 0;
};
class SetMetadataer {
 public:
  virtual ~SetMetadataer() = default;
  virtual Error SetMetadata(const Context& ctx, const Metadata& metadata) = 0;
};
class SetModTimer {
 public:
  virtual ~SetModTimer() = default;
  virtual Error SetModTime(const Context& ctx, time::Time t) = 0;
};
class RangeSeeker {
 public:
  virtual ~RangeSeeker() = default;
  // Repositions a reader and limits the rest to length bytes (-1 no limit).
  virtual Result<int64_t> RangeSeek(const Context& ctx, int64_t offset, io::Whence whence, int64_t length) = 0;
};

struct Features {
  // Capability flags.
  bool CaseInsensitive = false;
  bool DuplicateFiles = false;
  bool ReadMimeType = false;
  bool WriteMimeType = false;
  bool CanHaveEmptyDirectories = false;
  bool BucketBased = false;
  bool BucketBasedRootOK = false;
  bool SetTier = false;
  bool GetTier = false;
  bool ServerSideAcrossConfigs = false;
  bool IsLocal = false;
  bool SlowModTime = false;
  bool SlowHash = false;
  bool ReadMetadata = false;
  bool WriteMetadata = false;
  bool UserMetadata = false;
  bool ReadDirMetadata = false;
  bool WriteDirMetadata = false;
  bool WriteDirSetModTime = false;
  bool UserDirMetadata = false;
  bool DirModTimeUpdatesOnWrite = false;
  bool FilterAware = false;
  bool PartialUploads = false;
  bool NoMultiThreading = false;
  bool Overlay = false;
  bool ChunkWriterDoesntSeek = false;
  bool DoubleSlash = false;

  // Optional operations, each bound to the remote or empty.
  std::function<Error(const Context&, std::string_view)> Purge;
  std::function<Result<ObjectPtr>(const Context&, const ObjectPtr&, std::string_view)> Copy;
  std::function<Result<ObjectPtr>(const Context&, const ObjectPtr&, std::string_view)> Move;
  std::function<Error(const Context&, const FsPtr&, std::string_view, std::string_view)> DirMove;
  std::function<Result<DirectoryPtr>(const Context&, std::string_view, const Metadata&)> MkdirMetadata;
  std::function<void(const Context&, const std::function<void(std::string_view, EntryType)>&,
                     const std::shared_ptr<ferrow::sync::Channel<time::Duration>>&)>
      ChangeNotify;
  std::function<FsPtr()> UnWrap;
  std::function<FsPtr()> WrapFs;
  std::function<void(const FsPtr&)> SetWrapper;
  std::function<void()> DirCacheFlush;
  std::function<Result<std::string>(const Context&, std::string_view, time::Duration, bool)> PublicLink;
  std::function<Result<ObjectPtr>(const Context&, io::Reader&, const ObjectInfoPtr&, const OpenOptions&)>
      PutUnchecked;
  std::function<Result<ObjectPtr>(const Context&, io::Reader&, const ObjectInfoPtr&, const OpenOptions&)>
      PutStream;
  std::function<Error(const Context&, const std::vector<DirectoryPtr>&)> MergeDirs;
  std::function<Error(const Context&, std::string_view, time::Time)> DirSetModTime;
  std::function<Error(const Context&)> CleanUp;
  ListRFn ListR;
  ListRFn ListP;
  std::function<Result<std::shared_ptr<Usage>>(const Context&)> About;
  std::function<Result<std::unique_ptr<WriterAtCloser>>(const Context&, std::string_view, int64_t)> OpenWriterAt;
  std::function<Result<ChunkWriterStart>(const Context&, std::string_view, const ObjectInfoPtr&,
                                         const OpenOptions&)>
      OpenChunkWriter;
  std::function<Result<std::map<std::string, std::string>>(const Context&)> UserInfo;
  std::function<Error(const Context&)> Disconnect;
  std::function<Result<std::any>(const Context&, std::string_view, const std::vector<std::string>&,
                                 const std::map<std::string, std::string>&)>
      Command;
  std::function<Error(const Context&)> Shutdown;

  // Fill binds every optional operation f implements (Wrapper also sets
  // Overlay), then applies the disable option of ctx.
  Features& Fill(const Context& ctx, const FsPtr& f);
  // Mask narrows an overlay's record to what the wrapped remote can do:
  // flags other than IsLocal and Overlay stay true only when the wrapped
  // record has them, operations other than UnWrap, WrapFs, SetWrapper and
  // Command are emptied where the wrapped record lacks them; then applies
  // the disable option.
  Features& Mask(const Context& ctx, const FsPtr& wrapped);
  // Wrap gives a copy of this record whose UnWrap, WrapFs and SetWrapper
  // are taken from f where it offers them.
  Features Wrap(const FsPtr& f) const;
  // WrapsFs tells wrapped its wrapper when wrapped's record has both WrapFs
  // and SetWrapper.
  Features& WrapsFs(const FsPtr& wrapping, const FsPtr& wrapped);

  // The names of all 52 fields, in field order.
  static const std::vector<std::string_view>& List();
  // For each field name: a flag's value, or whether an operation is there.
  std::map<std::string, bool> Enabled() const;
  // Disable switches the named feature off (the name in any letter case);
  // with a leading "!" it switches a flag on instead. Unknown names are
  // ignored.
  Features& Disable(std::string_view name);
  // DisableList calls Disable for each name, trimmed of white space.
  Features& DisableList(const std::vector<std::string>& names);
};

// UnWrapObject follows ObjectUnWrapper to the innermost object.
ObjectPtr UnWrapObject(ObjectPtr o);
// UnWrapObjectInfo: nullptr when oi is not an Object, else UnWrapObject.
ObjectPtr UnWrapObjectInfo(const ObjectInfoPtr& oi);

}  // namespace ferrow::fs
