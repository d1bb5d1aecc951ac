// A stateful in-memory backend for tests: "testmem".
//
//   ferrow::testing::RegisterTestBackends();
//   auto store = ferrow::testing::MemStore::Get("mem");  // the data behind "mem:"
//   store->FailNext(testing::MemOp::Put, "dir/file.txt", fs::ErrorAccessDenied);
//
// Every remote of the same name (suffix aside) shares one store, so a test
// can seed data through the store, make the remote through fs::NewFs or the
// remote cache, and look at the result in the store again. The store keeps
// objects with their data and modification times, empty directories, and a
// table of faults that the next matching operations return. Directories
// keep a modification time and metadata of their own.
//
// Options of the backend: "opt" (a plain text, default "default") and
// "password" (obscured); the constructor's view of both is kept on the
// remote (Opt, Password) for tests of the settings chain.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/time/time.h"
#include "fs/features.h"
#include "fs/types.h"

namespace ferrow::testing {

// RegisterTestBackends registers "testmem" once; later calls do nothing.
void RegisterTestBackends();

// The operations a fault can be injected into.
// StoreShort and Corrupt are no failures: a pending fault of a path makes
// the next upload there store its data one byte short, or with the first
// byte changed (the error given is only a marker). Stored fails an upload
// after its data was stored.
enum class MemOp {
  NewFs, List, Mkdir, Rmdir, NewObject, Put, Open, Update, Remove, SetModTime, Purge, Copy, Move,
  Hash, PutStream, OpenWriterAt, StoreShort, Corrupt, Stored, DirMove
};

class MemStore {
 public:
  struct File {
    std::string data;
    time::Time modTime;
    std::string tier;  // the storage tier, "" until one is set
    bool sizeless = false;  // its object reports an unknown size
  };

  // The store of the remote name; made on first use.
  static std::shared_ptr<MemStore> Get(std::string_view name);
  // ResetAll empties every store (data, faults and counters).
  static void ResetAll();

  // FailNext makes the next `times` calls of op on path (the full path in
  // the store, root and remote joined; "" is the root; a path ending in "*"
  // stands for every path it begins) fail with err.
  void FailNext(MemOp op, std::string path, Error err, int times = 1);
  // Fault takes a pending fault of op on path, if any, and records the call.
  Error Fault(MemOp op, std::string_view path);
  // Calls gives every operation asked of the store's remotes, in order, as
  // "Put dir/file.txt" (the operation's name and its full path).
  std::vector<std::string> Calls() const;
  // OnCall has fn called with each such call as it is made (outside the
  // store's lock), so that a test can act in the middle of an operation.
  void OnCall(std::function<void(std::string_view call)> fn);

  void PutFile(std::string path, std::string data, time::Time modTime);
  std::optional<File> GetFile(std::string_view path) const;
  // FoldedPath gives the stored file path equal to path under simple case
  // folding, as a case-insensitive remote finds it.
  std::optional<std::string> FoldedPath(std::string_view path) const;
  bool RemoveFile(std::string_view path);
  bool SetModTime(std::string_view path, time::Time t);
  void AddDir(std::string_view path);
  // RemoveDir: false when path is missing; ErrorDirectoryHasEntries when not empty.
  Result<bool> RemoveDir(std::string_view path);
  bool DirExists(std::string_view path) const;
  // A directory's time (zero when never set) and metadata (a directory
  // made or updated with metadata holding "mtime" takes that time too).
  void SetDirTime(std::string_view path, time::Time t);
  time::Time DirTime(std::string_view path) const;
  void SetDirMetadata(std::string_view path, fs::Metadata metadata);
  fs::Metadata DirMetadata(std::string_view path) const;
  // PurgeDir removes path and everything under it; false when missing.
  bool PurgeDir(std::string_view path);
  // The files and directories directly inside dir.
  struct Listing {
    std::vector<std::pair<std::string, File>> files;
    std::vector<std::string> dirs;
  };
  Listing List(std::string_view dir) const;
  // Every file and directory below dir, at any depth.
  Listing ListAll(std::string_view dir) const;

  // Listing switches, read when a remote is made. pageSize above 0 gives
  // the remotes a paged listing (ListP) of that many entries a page; listR
  // gives them ListR; bucketBased and caseInsensitive set those feature
  // flags, and a bucket-based ListR delivers objects and only those
  // directories that hold no object at any depth. A case-insensitive
  // remote finds a file by any case of its name (the object has the name
  // asked for, and reads and changes the stored file).
  struct ListOptions {
    int pageSize = 0;
    bool listR = false;
    bool bucketBased = false;
    bool caseInsensitive = false;
  };
  void SetListOptions(ListOptions opt);
  ListOptions GetListOptions() const;

  // Transfer switches, read when a remote is made: noMove and noCopy take
  // the server-side Move and Copy away; partialUploads, isLocal and
  // noMultiThreading set those feature flags; putStream offers PutStream,
  // writerAt OpenWriterAt, and chunkWriter above 0 OpenChunkWriter with
  // that concurrency and chunkSize bytes a chunk; hashes above 0 replace
  // the hash kinds (md5 and sha1), -1 gives none; precision above 0
  // replaces the 1 ns precision. dirMetadata offers MkdirMetadata and
  // reading and writing directory metadata. commands offers the backend
  // command "echo" (its name, arguments and options back; the option
  // "error" fails with its value), tiers the storage tiers of kTiers,
  // publicLinks PublicLink.
  struct TransferOptions {
    bool noMove = false;
    bool noDirMove = false;
    bool noCopy = false;
    bool partialUploads = false;
    bool isLocal = false;
    bool noMultiThreading = false;
    bool putStream = false;
    bool writerAt = false;
    int chunkWriter = 0;
    int64_t chunkSize = 0;
    int64_t hashes = 0;
    time::Duration precision;
    bool dirMetadata = false;
    bool commands = false;
    bool tiers = false;
    bool publicLinks = false;
  };
  void SetTransferOptions(TransferOptions opt);
  TransferOptions GetTransferOptions() const;
  // WriteAt writes data into a stored file at off (which must fit).
  void WriteAt(std::string_view path, int64_t off, std::string_view data);
  std::vector<std::string> Paths() const;  // every file, sorted
  // The tiers a file may be given; another name fails "testmem: unknown
  // tier %q".
  static constexpr std::string_view kTiers[] = {"hot", "cool", "archive"};
  // MarkSizeless makes the objects of a stored file report an unknown
  // size, as a document that is exported on download does.
  void MarkSizeless(std::string_view path);
  // SetTier sets the tier of a stored file; false when it is missing.
  bool SetTier(std::string_view path, std::string tier);
  // The public links made, by full path, with the expiry each was asked
  // for; unlinking removes the path's entry.
  std::map<std::string, time::Duration> Links() const;
  void SetLink(std::string path, time::Duration expire);
  void RemoveLink(std::string_view path);
  // How many remotes of this store were made and shut down.
  int Made() const;
  int Shutdowns() const;
  // WaitShutdowns blocks until at least n remotes were shut down (the
  // remote cache shuts expired remotes down on a task of its own).
  void WaitShutdowns(int n) const;
  void CountMade();
  void CountShutdown();

  // HoldReads makes the streams opened from now on of path (named as for
  // FailNext) wait at their first read until ReleaseReads, or fail with the
  // error of the context they were opened with once it ends: a download in
  // progress that the test ends when it chooses.
  void HoldReads(std::string path);
  // ReleaseReads lets every held stream go on and holds no further ones.
  void ReleaseReads();
  // WaitHeld blocks until n streams wait at a held read.
  void WaitHeld(int n);
  // For the remotes' streams: whether a stream of path is held, and the
  // wait of a held one.
  bool Holds(std::string_view path);
  Error AwaitRelease(const Context& ctx);

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable shutdown_cv_;
  std::map<std::string, File, std::less<>> files_;
  std::set<std::string, std::less<>> dirs_;  // every directory but the root
  struct DirInfo {
    time::Time modTime;
    fs::Metadata metadata;
  };
  std::map<std::string, DirInfo, std::less<>> dirInfo_;  // directories given a time or metadata
  struct PendingFault {
    MemOp op;
    std::string path;
    Error err;
    int times;
  };
  std::vector<PendingFault> faults_;
  int made_ = 0;
  int shutdowns_ = 0;
  ListOptions list_options_;
  TransferOptions transfer_options_;
  std::vector<std::string> calls_;
  std::function<void(std::string_view)> onCall_;
  std::map<std::string, time::Duration> links_;
  std::mutex hold_mu_;
  std::condition_variable_any hold_cv_;
  std::optional<std::string> hold_path_;
  int held_ = 0;
  uint64_t releases_ = 0;
};

class MemFs final : public fs::Fs,
                    public fs::Purger,
                    public fs::DirMover,
                    public fs::Copier,
                    public fs::Mover,
                    public fs::Shutdowner,
                    public fs::DirSetModTimer,
                    public fs::MkdirMetadataer,
                    public fs::ListPer,
                    public fs::ListRer,
                    public fs::PutStreamer,
                    public fs::OpenWriterAter,
                    public fs::OpenChunkWriterer,
                    public fs::Commander,
                    public fs::PublicLinker,
                    public std::enable_shared_from_this<MemFs> {
 public:
  static std::shared_ptr<MemFs> Make(const Context& ctx, std::string name, std::string root,
                                     std::shared_ptr<MemStore> store, std::string opt, std::string password);

  // Info
  const fs::Features* Features() const override { return &features_; }
  fs::hash::Set Hashes() const override;
  std::string Name() const override { return name_; }
  time::Duration Precision() const override { return precision_; }
  std::string Root() const override { return root_; }
  std::string String() const override { return "testmem root '" + root_ + "'"; }
  std::string_view TypeName() const override { return "*testmem.Fs"; }

  // Fs
  Result<fs::DirEntries> List(const Context& ctx, std::string_view dir) override;
  Error Mkdir(const Context& ctx, std::string_view dir) override;
  Result<fs::ObjectPtr> NewObject(const Context& ctx, std::string_view remote) override;
  Result<fs::ObjectPtr> Put(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                            const fs::OpenOptions& options) override;
  Error Rmdir(const Context& ctx, std::string_view dir) override;

  // Optional operations.
  Error Purge(const Context& ctx, std::string_view dir) override;
  // DirMove moves a directory of another remote of the same store; an
  // existing destination gives ErrorDestinationDirExists, another store
  // ErrorDirMoveIncompatible.
  Error DirMove(const Context& ctx, const fs::FsPtr& src, std::string_view src_remote,
                std::string_view dst_remote) override;
  Result<fs::ObjectPtr> Copy(const Context& ctx, const fs::ObjectPtr& src, std::string_view remote) override;
  Result<fs::ObjectPtr> Move(const Context& ctx, const fs::ObjectPtr& src, std::string_view remote) override;
  Error Shutdown(const Context& ctx) override;
  // A fault of SetModTime on the directory's path fails setting its time
  // or its metadata, here and on its directory entries.
  Error DirSetModTime(const Context& ctx, std::string_view dir, time::Time t) override;
  // Offered only when the store's transfer options ask for it.
  Result<fs::DirectoryPtr> MkdirMetadata(const Context& ctx, std::string_view dir,
                                         const fs::Metadata& metadata) override;
  // Offered only when the store's list options ask for them.
  Error ListP(const Context& ctx, std::string_view dir, const fs::ListRCallback& callback) override;
  Error ListR(const Context& ctx, std::string_view dir, const fs::ListRCallback& callback) override;
  // Offered only when the store's transfer options ask for them.
  Result<fs::ObjectPtr> PutStream(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                                  const fs::OpenOptions& options) override;
  Result<std::unique_ptr<fs::WriterAtCloser>> OpenWriterAt(const Context& ctx, std::string_view remote,
                                                           int64_t size) override;
  Result<fs::ChunkWriterStart> OpenChunkWriter(const Context& ctx, std::string_view remote,
                                               const fs::ObjectInfoPtr& src, const fs::OpenOptions& options) override;
  Result<std::any> Command(const Context& ctx, std::string_view name, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& opt) override;
  // A link to a file or directory that exists: "https://testmem.invalid/"
  // and the full path; ErrorObjectMissing for another path.
  Result<std::string> PublicLink(const Context& ctx, std::string_view remote, time::Duration expire,
                                 bool unlink) override;

  // What the constructor read from the settings chain.
  const std::string& Opt() const { return opt_; }
  const std::string& Password() const { return password_; }
  // The options record of the constructor's context.
  int Transfers() const { return transfers_; }
  bool IsShutdown() const;

  const std::shared_ptr<MemStore>& Store() const { return store_; }
  // The full path in the store of a remote inside this root.
  std::string Full(std::string_view remote) const;

 private:
  friend class MemObject;
  friend class MemDir;
  MemFs() = default;
  Result<fs::ObjectPtr> Upload(const Context& ctx, MemOp op, io::Reader& in, const fs::ObjectInfoPtr& src);
  fs::DirEntries Entries(MemStore::Listing listing);
  Result<fs::ObjectPtr> Transfer(const Context& ctx, MemOp op, const fs::ObjectPtr& src, std::string_view remote);

  std::string name_;
  std::string root_;
  std::shared_ptr<MemStore> store_;
  std::string opt_;
  std::string password_;
  int transfers_ = 0;
  int page_size_ = 0;
  MemStore::TransferOptions transfer_options_;
  time::Duration precision_ = time::Nanosecond;
  fs::Features features_;
  mutable std::mutex mu_;
  bool shutdown_ = false;
};

}  // namespace ferrow::testing
