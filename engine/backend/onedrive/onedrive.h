// Microsoft OneDrive and SharePoint document libraries as a remote, over
// Microsoft Graph: the option table and registration, the sign-in wizard
// that picks a drive, and the remote record with the request builders and
// the retry rule every Graph call goes through.
//
//   backend::onedrive::Register();                        // "onedrive" and "quickxor"
//   fs::hash::Type t = backend::onedrive::QuickXorHashType();   // bit 512
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "backend/onedrive/api/api.h"
#include "backend/onedrive/endpoints.h"
#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/sync/channel.h"
#include "base/sync/waitgroup.h"
#include "base/time/clock.h"
#include "fs/backend_config.h"
#include "fs/bits.h"
#include "fs/config/configmap/configmap.h"
#include "fs/config/configstruct/configstruct.h"
#include "fs/config_info.h"
#include "fs/config_list.h"
#include "fs/features.h"
#include "fs/fshttp/http.h"
#include "fs/hash/hash.h"
#include "fs/registry.h"
#include "fs/sizesuffix.h"
#include "fs/types.h"
#include "lib/dircache/dircache.h"
#include "lib/encoder/encoder.h"
#include "lib/oauthutil/config.h"
#include "lib/oauthutil/oauthutil.h"
#include "lib/oauthutil/options.h"
#include "lib/oauthutil/renew.h"
#include "lib/pacer/pacer.h"
#include "lib/rest/rest.h"

namespace ferrow::backend::onedrive {

namespace fshttp = fs::fshttp;
namespace rest = lib::rest;

// Register registers the hash kind "quickxor" and the backend "onedrive"
// once per process.
void Register();

// QuickXorHashType gives the kind Register registered quickxor as, or
// None before Register.
fs::hash::Type QuickXorHashType();

// The read/write choice of the metadata options.
using lib::oauthutil::rwChoice;
using lib::oauthutil::rwFailOK;
using lib::oauthutil::rwOff;
using lib::oauthutil::rwRead;
using lib::oauthutil::rwWrite;

inline constexpr time::Duration kMinSleep = 10 * time::Millisecond;
inline constexpr time::Duration kMaxSleep = 2 * time::Second;
inline constexpr unsigned kDecayConstant = 2;
inline constexpr std::array<int, 6> kRetryErrorCodes{429, 500, 502, 503, 504, 509};
inline constexpr int64_t kMaxUploadCutoff = 4 << 20;
inline constexpr int64_t kChunkSizeMultiple = 320 << 10;
inline constexpr int64_t kDefaultChunkSize = 10 << 20;
inline constexpr std::string_view kGraphVersion = "/v1.0";

// Graph permission scopes.
const std::vector<std::string>& defaultScopes();
const std::vector<std::string>& scopesWithoutSitePermission();
const std::vector<std::string>& clientCredentialsScopes();

inline const lib::encoder::MultiEncoder kDefaultEncoding =
    lib::encoder::Slash | lib::encoder::LtGt | lib::encoder::DoubleQuote | lib::encoder::Colon |
    lib::encoder::Question | lib::encoder::Asterisk | lib::encoder::Pipe | lib::encoder::BackSlash |
    lib::encoder::Del | lib::encoder::Ctl | lib::encoder::LeftSpace | lib::encoder::LeftTilde |
    lib::encoder::RightSpace | lib::encoder::RightPeriod | lib::encoder::InvalidUtf8 | lib::encoder::Dot;

// The parsed option values of one OneDrive remote.
struct Options {
  std::string Region = "global";
  fs::SizeSuffix UploadCutoff{-1};
  fs::SizeSuffix ChunkSize{kDefaultChunkSize};
  std::string DriveID;
  std::string DriveType;
  std::string RootFolderID;
  bool DisableSitePermission = false;
  bool ClientCredentials = false;
  fs::SpaceSepList AccessScopes;
  std::string Tenant;
  bool ExposeOneNoteFiles = false;
  bool ServerSideAcrossConfigs = false;
  int64_t ListChunk = 1000;
  bool NoVersions = false;
  bool HardDelete = false;
  std::string LinkScope = "anonymous";
  std::string LinkType = "view";
  std::string LinkPassword;
  std::string HashType = "auto";
  bool AVOverride = false;
  bool Delta = false;
  lib::encoder::MultiEncoder Enc = kDefaultEncoding;
  rwChoice MetadataPermissions = rwOff;

  Options() : AccessScopes(defaultScopes()) {}

  static constexpr auto Fields() {
    using fs::config::configstruct::Field;
    return std::tuple{Field{"region", &Options::Region, "Region"},
                      Field{"upload_cutoff", &Options::UploadCutoff, "UploadCutoff"},
                      Field{"chunk_size", &Options::ChunkSize, "ChunkSize"},
                      Field{"drive_id", &Options::DriveID, "DriveID"},
                      Field{"drive_type", &Options::DriveType, "DriveType"},
                      Field{"root_folder_id", &Options::RootFolderID, "RootFolderID"},
                      Field{"disable_site_permission", &Options::DisableSitePermission, "DisableSitePermission"},
                      Field{"client_credentials", &Options::ClientCredentials, "ClientCredentials"},
                      Field{"access_scopes", &Options::AccessScopes, "AccessScopes"},
                      Field{"tenant", &Options::Tenant, "Tenant"},
                      Field{"expose_onenote_files", &Options::ExposeOneNoteFiles, "ExposeOneNoteFiles"},
                      Field{"server_side_across_configs", &Options::ServerSideAcrossConfigs,
                            "ServerSideAcrossConfigs"},
                      Field{"list_chunk", &Options::ListChunk, "ListChunk"},
                      Field{"no_versions", &Options::NoVersions, "NoVersions"},
                      Field{"hard_delete", &Options::HardDelete, "HardDelete"},
                      Field{"link_scope", &Options::LinkScope, "LinkScope"},
                      Field{"link_type", &Options::LinkType, "LinkType"},
                      Field{"link_password", &Options::LinkPassword, "LinkPassword"},
                      Field{"hash_type", &Options::HashType, "HashType"},
                      Field{"av_override", &Options::AVOverride, "AVOverride"},
                      Field{"delta", &Options::Delta, "Delta"},
                      Field{"encoding", &Options::Enc, "Enc"},
                      Field{"metadata_permissions", &Options::MetadataPermissions, "MetadataPermissions"}};
  }
};

// The option table: the six shared OAuth options, then the 22 of OneDrive.
fs::Options OneDriveOptions();

// The built-in OAuth client: the build's client id, the secret revealed
// once, the default scopes and the local redirect; no endpoints.
lib::oauthutil::Config builtInOauthConfig();
// makeOauthConfig gives the OAuth client of one remote from its options.
Result<lib::oauthutil::Config> makeOauthConfig(const Context& ctx, const Options& opt);

// The Graph URL of a region: its Graph base and "/v1.0" ("" outside the
// table, which also has no base).
std::string graphURL(std::string_view region);

// Config is the configuration wizard: one step per call.
Result<fs::ConfigOut> Config(const Context& ctx, std::string_view name, fs::config::configmap::Mapper& m,
                             const fs::ConfigIn& in);

// What chooseDrive lists drives of.
struct drivesQuery {
  rest::Opts opts;        // the request of the drive list
  std::string driveID;    // an explicit drive: no request
  std::string siteID;     // the drives of this site
  std::string relativePath;  // a server-relative site path, resolved first
};
Result<fs::ConfigOut> chooseDrive(const Context& ctx, std::string_view name, fs::config::configmap::Mapper& m,
                                  rest::Client& srv, drivesQuery query);

// checkUploadChunkSize: a positive multiple of 320 KiB.
Error checkUploadChunkSize(fs::SizeSuffix cs);
// checkUploadCutoff: at most 4 MiB (off, -1, passes).
Error checkUploadCutoff(fs::SizeSuffix cs);

// The error of a copy job refused for lack of sharing between drives.
extern const Error errAsyncJobAccessDenied;

// errorHandler turns an error answer into the Graph error body it holds.
Error errorHandler(fshttp::Response& resp);

class Object;
class Metadata;
class Directory;

// One open OneDrive remote. Fields are written only while it is made.
class Fs final : public fs::Fs, public lib::dircache::DirCacher, public fs::Shutdowner,
                 public std::enable_shared_from_this<Fs>, public fs::ListRer, public fs::Purger,
                 public fs::Abouter, public fs::PublicLinker, public fs::CleanUpper, public fs::DirCacheFlusher,
                 public fs::MkdirMetadataer, public fs::DirSetModTimer, public fs::Copier, public fs::Mover,
                 public fs::DirMover, public fs::ChangeNotifier {
 public:
  std::string name;
  std::string root;
  Options opt;
  fs::ConfigInfoPtr ci;
  fs::Features features;
  std::shared_ptr<rest::Client> srv;
  std::shared_ptr<rest::Client> unAuth;
  std::shared_ptr<lib::dircache::DirCache> dirCache;
  std::shared_ptr<lib::pacer::Pacer> pacer;
  std::shared_ptr<lib::oauthutil::Renew> tokenRenewer;
  std::shared_ptr<lib::oauthutil::TokenSource> ts;
  std::string driveID;
  std::string driveType;
  fs::hash::Type hashType;
  // The settings the remote keeps for its token.
  std::shared_ptr<fs::config::configmap::Mapper> m;
  // The clock of the pacer and of the upload's waits.
  time::Clock* clock = &time::SystemClock();

  // fs::Info
  const fs::Features* Features() const override { return &features; }
  fs::hash::Set Hashes() const override;
  std::string Name() const override { return name; }
  time::Duration Precision() const override { return time::Second; }
  std::string Root() const override { return root; }
  std::string String() const override;
  std::string_view TypeName() const override { return "*onedrive.Fs"; }

  // fs::Fs
  Result<fs::DirEntries> List(const Context& ctx, std::string_view dir) override;
  Error Mkdir(const Context& ctx, std::string_view dir) override;
  Result<fs::ObjectPtr> NewObject(const Context& ctx, std::string_view remote) override;
  Result<fs::ObjectPtr> Put(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                            const fs::OpenOptions& options) override;
  Error Rmdir(const Context& ctx, std::string_view dir) override;
  Error Shutdown(const Context& ctx) override;

  // lib::dircache::DirCacher
  Result<std::string> CreateDir(const Context& ctx, std::string_view pathID, std::string_view leaf) override;
  Result<Found> FindLeaf(const Context& ctx, std::string_view pathID, std::string_view leaf) override;

  Result<std::shared_ptr<Object>> newObjectWithInfo(const Context& ctx, std::string_view remote,
                                                    const api::Item* info);
  struct Created {
    std::shared_ptr<Object> o;
    std::string leaf;
    std::string directoryID;
  };
  Result<Created> createObject(const Context& ctx, std::string_view remote, time::Time modTime, int64_t size);

  // Request builders.
  struct ParsedID {
    std::string itemID, driveID, rootURL;
  };
  ParsedID parseNormalizedID(std::string_view id) const;
  rest::Opts newOptsCall(std::string_view normalizedID, std::string_view method, std::string_view route) const;
  std::pair<rest::Opts, bool> newOptsCallWithIDPath(std::string_view normalizedID, std::string_view leaf,
                                                    bool isPath, std::string_view method,
                                                    std::string_view route) const;
  rest::Opts newOptsCallWithRootPath(std::string_view path, std::string_view method, std::string_view route) const;
  rest::Opts newOptsCallWithPath(const Context& ctx, std::string_view path, std::string_view method,
                                 std::string_view route) const;

  struct ItemResult {
    api::Item info;
    fshttp::ResponsePtr resp;
    Error err;
  };
  // Reads the item at a path below the drive root.
  ItemResult readMetaDataForPath(const Context& ctx, std::string_view path);
  ItemResult readMetaDataForPathRelativeToID(const Context& ctx, std::string_view normalizedID,
                                             std::string_view relPath);
  // GETs one item through the pacer.
  ItemResult getItem(const Context& ctx, const rest::Opts& opts);

  // shouldRetry is the retry rule of every Graph call.
  std::pair<bool, Error> shouldRetry(const Context& ctx, const fshttp::Response* resp, const Error& err) const;

  // Optional operations.
  Error ListR(const Context& ctx, std::string_view dir, const fs::ListRCallback& callback) override;
  Error Purge(const Context& ctx, std::string_view dir) override;
  Result<std::shared_ptr<fs::Usage>> About(const Context& ctx) override;
  Result<std::string> PublicLink(const Context& ctx, std::string_view remote, time::Duration expire,
                                 bool unlink) override;
  Error CleanUp(const Context& ctx) override;
  void DirCacheFlush() override;

  // Metadata: fills meta from an item (nullptr logs an error).
  void setSystemMetadata(const api::Item* info, onedrive::Metadata& meta, std::string_view remote,
                         std::string_view mimeType);
  struct PermissionsResult {
    std::vector<std::optional<api::PermissionsType>> perms;
    fshttp::ResponsePtr resp;
    Error err;
  };
  PermissionsResult getPermissions(const Context& ctx, std::string_view normalizedID);
  // After an object exists on the service: its metadata from src, or its
  // modification time. The item is absent when nothing was sent back.
  std::pair<std::optional<api::Item>, Error> fetchAndUpdateMetadata(const Context& ctx, const fs::ObjectInfoPtr& src,
                                                                    const fs::OpenOptions& options, Object& o);

  // Sends opts through the pacer, judged by shouldRetry; request and
  // response are JSON bodies when given. With client null, srv.
  rest::CallResult callJSON(const Context& ctx, const rest::Opts& opts, const nlohmann::json* request,
                            nlohmann::json* response, rest::Client* client = nullptr);

  // Listing and deleting.
  using ItemFn = std::function<Error(api::Item& item)>;
  Error listAll(const Context& ctx, std::string_view dirID, const ItemFn& fn);
  // The page loop over opts: every live item (withDeleted: every item),
  // renamed to the standard encoding, to fn.
  template <class Page>
  Error listPages(const Context& ctx, rest::Opts opts, const ItemFn& fn, bool withDeleted = false);
  Result<fs::DirEntryPtr> itemToDirEntry(const Context& ctx, std::string_view dir, const api::Item& info);
  Error deleteObject(const Context& ctx, std::string_view normalizedID);

  // Folders with metadata.
  Result<fs::DirectoryPtr> MkdirMetadata(const Context& ctx, std::string_view dir,
                                         const fs::Metadata& metadata) override;
  Error DirSetModTime(const Context& ctx, std::string_view dir, time::Time t) override;
  // What creating or updating a folder gave: the item answered (none when
  // nothing was sent), the folder's new record, the keys Set accepted.
  struct DirResult {
    std::optional<api::Item> info;
    std::shared_ptr<onedrive::Metadata> meta;
    int accepted = 0;
    Error err;
  };
  DirResult createDir(const Context& ctx, std::string_view parentID, std::string_view dirPath, std::string_view leaf,
                      const fs::Metadata& metadata);
  DirResult updateDir(const Context& ctx, std::string_view id, std::string_view dirPath,
                      const fs::Metadata& metadata);
  Error purgeCheck(const Context& ctx, std::string_view dir, bool check);

  // Server-side copy and moves: the core's incompatible-remotes errors
  // when one request cannot serve both sides.
  Result<fs::ObjectPtr> Copy(const Context& ctx, const fs::ObjectPtr& src, std::string_view remote) override;
  Result<fs::ObjectPtr> Move(const Context& ctx, const fs::ObjectPtr& src, std::string_view remote) override;
  Error DirMove(const Context& ctx, const fs::FsPtr& src, std::string_view srcRemote,
                std::string_view dstRemote) override;
  // Polls the copy job's monitor URL once a second, without credentials,
  // until it ends or the timeout option (0: no practical limit) passes.
  Error waitForJob(const Context& ctx, std::string_view location, Object& o);

  // Change notification: a task polling the drive's change feed at the
  // intervals received; closing the queue ends it.
  void ChangeNotify(const Context& ctx, const std::function<void(std::string_view, fs::EntryType)>& notify,
                    const std::shared_ptr<ferrow::sync::Channel<time::Duration>>& intervals) override;
  // One page of the feed after token ("latest": none, only the delta link).
  void changeNotifyTask(const Context& ctx, const std::function<void(std::string_view, fs::EntryType)>& notify,
                        ferrow::sync::Channel<time::Duration>& intervals);
  std::pair<api::DeltaResponse, Error> changeNotifyNextChange(const Context& ctx, std::string_view token);
  // The same page by its "@odata.nextLink".
  std::pair<api::DeltaResponse, Error> changeNotifyNextPage(const Context& ctx, std::string_view nextLink);
  Result<std::string> changeNotifyStartPageToken(const Context& ctx);
  // Reports one poll's changes, following the pages to the delta link, and
  // gives the token the next poll starts from: on failure, the given one.
  std::pair<std::string, Error> changeNotifyRunner(const Context& ctx,
                                                   const std::function<void(std::string_view, fs::EntryType)>& notify,
                                                   std::string_view token);
  // The item's path below the drive root.
  Result<std::string> getItemFullPath(const api::Item& item) const;
  // The polling tasks still running; each is counted until it has let go
  // of everything it held.
  std::shared_ptr<ferrow::sync::WaitGroup> changeNotifyTasks = std::make_shared<ferrow::sync::WaitGroup>();
  // Called by a polling task after each poll with the token it keeps.
  std::function<void(std::string_view)> changeNotifyPolled;

 private:
  friend Result<std::shared_ptr<Fs>> newFs(const Context&, std::string_view, std::string_view,
                                           fs::config::configmap::Mapper&, time::Clock&);
};

// newFs makes the remote with its pacer on clock; NewFs is the registry's
// constructor.
Result<std::shared_ptr<Fs>> newFs(const Context& ctx, std::string_view name, std::string_view root,
                                  fs::config::configmap::Mapper& m, time::Clock& clock = time::SystemClock());
Result<fs::FsPtr> NewFs(const Context& ctx, std::string_view name, std::string_view root,
                        fs::config::configmap::Mapper& m);

// One file of a OneDrive remote. Uploads come with the upload support;
// until then Update fails.
class Object final : public fs::Object, public fs::IDer, public fs::MimeTyper, public fs::Metadataer {
 public:
  Object(std::shared_ptr<onedrive::Fs> f, std::string remote) : fs_(std::move(f)), remote_(std::move(remote)) {}

  fs::InfoPtr Fs() const override { return fs_; }
  Result<std::string> Hash(const Context& ctx, fs::hash::Type t) const override;
  time::Time ModTime(const Context& ctx) const override;
  Result<std::unique_ptr<io::ReadCloser>> Open(const Context& ctx, const fs::OpenOptions& options) override;
  std::string Remote() const override { return remote_; }
  Error Remove(const Context& ctx) override;
  Error SetModTime(const Context& ctx, time::Time t) override;
  int64_t Size() const override;
  bool Storable() const override { return true; }
  std::string String() const override { return remote_; }
  Error Update(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
               const fs::OpenOptions& options) override;
  std::string_view TypeName() const override { return "*onedrive.Object"; }
  std::string ID() const override { return id_; }
  std::string MimeType(const Context&) const override { return mimeType_; }

  Error setMetaData(const api::Item& info);
  Error readMetaData(const Context& ctx);
  bool hasMetaData() const { return hasMetaData_; }

  // The object's system metadata map.
  Result<fs::Metadata> Metadata(const Context& ctx) const override;
  // The record, made on first need.
  std::shared_ptr<onedrive::Metadata> meta() const { return meta_; }
  std::shared_ptr<onedrive::Metadata> ensureMeta();
  // The update request to send with a creation, and the map it came from.
  struct CreateMetadata {
    api::Metadata request;
    std::optional<fs::Metadata> found;
    Error err;
  };
  CreateMetadata fetchMetadataForCreate(const Context& ctx, const fs::ObjectInfoPtr& src,
                                        const fs::OpenOptions& options, time::Time modTime);
  std::pair<std::optional<api::Item>, Error> updateMetadata(const Context& ctx, const fs::Metadata& metadata);
  // PATCHes the times by path: created from the record's btime when set.
  std::pair<std::optional<api::Item>, Error> setModTime(const Context& ctx, time::Time t);
  // Removes all but the current version.
  Error deleteVersions(const Context& ctx);
  Error deleteVersion(const Context& ctx, std::string_view versionID);
  // Whether the item is a OneNote package.
  bool isOneNoteFile() const { return isOneNoteFile_; }

  // Uploads: one PUT, or a session in fragments of chunk_size. Each gives
  // the item answered, when one came back, and the error.
  std::pair<std::optional<api::Item>, Error> uploadSinglepart(const Context& ctx, io::Reader& in,
                                                              const fs::ObjectInfoPtr& src,
                                                              const fs::OpenOptions& options);
  std::pair<std::optional<api::Item>, Error> uploadMultipart(const Context& ctx, io::Reader& in,
                                                             const fs::ObjectInfoPtr& src,
                                                             const fs::OpenOptions& options);
  // A new upload session, with the metadata map found for the source.
  struct UploadSession {
    api::CreateUploadResponse session;
    std::optional<fs::Metadata> meta;
    Error err;
  };
  UploadSession createUploadSession(const Context& ctx, const fs::ObjectInfoPtr& src, time::Time modTime);
  // Sends the fragment of chunkSize bytes at start of a file of totalSize
  // bytes; the item comes back for the last fragment only.
  std::pair<std::optional<api::Item>, Error> uploadFragment(const Context& ctx, const std::string& url, int64_t start,
                                                            int64_t totalSize, io::ReadSeeker& chunk,
                                                            int64_t chunkSize, const fs::OpenOptions& options);
  // The next byte the session expects.
  Result<int64_t> getPosition(const Context& ctx, const std::string& url);
  Error cancelUploadSession(const Context& ctx, const std::string& url);

 private:
  std::shared_ptr<onedrive::Fs> fs_;
  std::string remote_;
  bool hasMetaData_ = false;
  bool isOneNoteFile_ = false;
  int64_t size_ = 0;
  time::Time modTime_;
  std::string id_;
  std::string hash_;
  std::string mimeType_;
  std::shared_ptr<onedrive::Metadata> meta_;
};

// The system metadata of one file or folder; owned by its entry.
class Metadata {
 public:
  std::shared_ptr<onedrive::Fs> fs;
  std::string remote;
  std::string mimeType;
  std::string description;
  time::Time mtime;
  time::Time btime;
  time::Time utime;
  api::IdentitySet createdBy;
  api::IdentitySet lastModifiedBy;
  bool malwareDetected = false;
  std::string packageType;
  std::optional<api::SharedType> shared;
  std::string normalizedID;
  using Permissions = std::vector<std::optional<api::PermissionsType>>;
  Permissions permissions;
  Permissions queuedPermissions;
  bool permsAddOnly = false;

  Metadata() = default;
  Metadata(std::shared_ptr<onedrive::Fs> f, std::string r) : fs(std::move(f)), remote(std::move(r)) {}

  Result<fs::Metadata> Get(const Context& ctx);
  // The number of keys accepted as writeable; a bad value stops at its key.
  std::pair<int, Error> Set(const Context& ctx, const fs::Metadata& m);
  api::Metadata toAPIMetadata();
  // PATCHes the record by path; with updatePermissions the queued
  // permissions are written too.
  std::pair<std::optional<api::Item>, Error> Write(const Context& ctx, bool updatePermissions);

  // Permissions.
  Error RefreshPermissions(const Context& ctx);
  Error WritePermissions(const Context& ctx);
  struct Sorted {
    Permissions add, update, remove;
  };
  Sorted sortPermissions();
  void orderPermissions(Permissions& perms) const;
  std::pair<Permissions, Error> processPermissions(const Context& ctx, const Permissions& add,
                                                   const Permissions& update, const Permissions& remove);
  struct AddResult {
    Permissions perms;
    fshttp::ResponsePtr resp;
    Error err;
  };
  AddResult addPermission(const Context& ctx, api::PermissionsType p);
  struct UpdateResult {
    std::optional<api::PermissionsType> perm;
    fshttp::ResponsePtr resp;
    Error err;
  };
  UpdateResult updatePermission(const Context& ctx, const api::PermissionsType& p);
  std::pair<fshttp::ResponsePtr, Error> removePermission(const Context& ctx, const api::PermissionsType& p);

  // The record's printed form.
  std::string String() const;
};

// The invitation's recipients of one permission, by drive type.
std::vector<api::DriveRecipient> fillRecipients(const api::PermissionsType* p, std::string_view driveType);

// The system metadata keys and the feature's help.
std::shared_ptr<const fs::MetadataInfo> systemMetadataInfo();

// One folder of a OneDrive remote, as listing makes it.
class Directory final : public fs::Directory, public fs::Metadataer, public fs::SetMetadataer,
                        public fs::SetModTimer, public fs::MimeTyper {
 public:
  std::shared_ptr<onedrive::Fs> fs_;
  std::string remote_;
  int64_t size_ = -1;
  int64_t items_ = -1;
  std::string id_;
  std::shared_ptr<onedrive::Metadata> meta_;

  fs::InfoPtr Fs() const override { return fs_; }
  std::string ID() const override { return id_; }
  int64_t Items() const override { return items_; }
  time::Time ModTime(const Context& ctx) const override;
  std::string Remote() const override { return remote_; }
  int64_t Size() const override { return size_; }
  std::string String() const override { return remote_; }
  std::string_view TypeName() const override { return "*onedrive.Directory"; }

  Result<fs::Metadata> Metadata(const Context& ctx) const override;
  Error SetMetadata(const Context& ctx, const fs::Metadata& metadata) override;
  // Both times by path; a known creation time is kept.
  Error SetModTime(const Context& ctx, time::Time t) override;
  std::string MimeType(const Context&) const override { return "inode/directory"; }
};

}  // namespace ferrow::backend::onedrive
