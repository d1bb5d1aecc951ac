// Google Drive as a remote: the option table and registration, the parsed
// options and the record of one open remote, the retry rule every Drive
// call goes through, and the document export and import formats.
#pragma once

#include <any>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "backend/drive/api/api.h"
#include "backend/drive/endpoints.h"
#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/sync/snapshot.h"
#include "base/time/clock.h"
#include "base/sync/channel.h"
#include "fs/backend_config.h"
#include "fs/bits.h"
#include "fs/config/configmap/configmap.h"
#include "fs/config/configstruct/configstruct.h"
#include "fs/config_info.h"
#include "fs/features.h"
#include "fs/fs.h"
#include "fs/types.h"
#include "fs/fshttp/http.h"
#include "fs/parseduration.h"
#include "fs/registry.h"
#include "fs/sizesuffix.h"
#include "lib/dircache/dircache.h"
#include "lib/encoder/encoder.h"
#include "lib/oauthutil/oauthutil.h"
#include "lib/oauthutil/options.h"
#include "lib/pacer/pacer.h"

namespace ferrow::backend::drive {

namespace fshttp = fs::fshttp;

// The read/write choice of the metadata options.
using lib::oauthutil::rwChoice;
using lib::oauthutil::rwFailOK;
using lib::oauthutil::rwOff;
using lib::oauthutil::rwRead;
using lib::oauthutil::rwWrite;

inline constexpr int64_t kDefaultChunkSize = 8 << 20;
inline constexpr int64_t kMinChunkSize = 256 << 10;
inline constexpr std::string_view kDefaultExportExtensions = "docx,xlsx,pptx,svg";
inline constexpr std::string_view kDriveFolderType = "application/vnd.google-apps.folder";
inline constexpr std::string_view kShortcutMimeType = "application/vnd.google-apps.shortcut";
inline constexpr std::string_view kShortcutMimeTypeDangling = "application/vnd.google-apps.shortcut.dangling";
// The field list of every record read; uploads ask for this alone.
inline constexpr std::string_view kPartialFields =
    "id,name,size,md5Checksum,sha1Checksum,sha256Checksum,trashed,explicitlyTrashed,modifiedTime,createdTime,"
    "mimeType,parents,webViewLink,shortcutDetails,exportLinks,resourceKey";
// The record fields metadata is read from.
inline constexpr std::string_view kMetadataFields =
    "copyRequiresWriterPermission,description,folderColorRgb,hasAugmentedPermissions,owners,permissionIds,"
    "permissions,properties,starred,viewedByMe,viewedByMeTime,writersCanShare";
// Folders searched by one query of a recursive listing, and its queues.
inline constexpr int32_t kDefaultGrouping = 50;
inline constexpr std::size_t kListRInputBuffer = 1000;
// Google's OAuth scopes of Drive begin with this.
inline constexpr std::string_view kScopePrefix = "https://www.googleapis.com/auth/";
// The encoding of names: only invalid UTF-8 is replaced.
inline const lib::encoder::MultiEncoder kDefaultEncoding = lib::encoder::InvalidUtf8;

// The parsed option values of one Drive remote, filled by their keys.
struct Options {
  std::string Scope;
  std::string RootFolderID;
  std::string ServiceAccountFile;
  std::string ServiceAccountCredentials;
  std::string TeamDriveID;
  bool AuthOwnerOnly = false;
  bool UseTrash = true;
  bool CopyShortcutContent = false;
  bool SkipGdocs = false;
  bool ShowAllGdocs = false;
  bool SkipChecksumGphotos = false;
  bool SharedWithMe = false;
  bool TrashedOnly = false;
  bool StarredOnly = false;
  std::string Extensions;
  std::string ExportExtensions{kDefaultExportExtensions};
  std::string ImportExtensions;
  bool AllowImportNameChange = false;
  bool UseCreatedDate = false;
  bool UseSharedDate = false;
  int64_t ListChunk = 1000;
  std::string Impersonate;
  fs::SizeSuffix UploadCutoff{kDefaultChunkSize};
  fs::SizeSuffix ChunkSize{kDefaultChunkSize};
  bool AcknowledgeAbuse = false;
  bool KeepRevisionForever = false;
  bool SizeAsQuota = false;
  fs::SizeSuffix V2DownloadMinSize{-1};
  fs::Duration PacerMinSleep{100 * time::Millisecond};
  int64_t PacerBurst = 100;
  bool ServerSideAcrossConfigs = false;
  bool DisableHTTP2 = true;
  bool StopOnUploadLimit = false;
  bool StopOnDownloadLimit = false;
  bool SkipShortcuts = false;
  bool SkipDanglingShortcuts = false;
  std::string ResourceKey;
  bool FastListBugFix = true;
  rwChoice MetadataOwner = rwRead;
  rwChoice MetadataPermissions = rwOff;
  rwChoice MetadataLabels = rwOff;
  lib::encoder::MultiEncoder Enc = kDefaultEncoding;
  bool EnvAuth = false;

  static constexpr auto Fields() {
    using fs::config::configstruct::Field;
    return std::tuple{
        Field{"scope", &Options::Scope, "Scope"},
        Field{"root_folder_id", &Options::RootFolderID, "RootFolderID"},
        Field{"service_account_file", &Options::ServiceAccountFile, "ServiceAccountFile"},
        Field{"service_account_credentials", &Options::ServiceAccountCredentials, "ServiceAccountCredentials"},
        Field{"team_drive", &Options::TeamDriveID, "TeamDriveID"},
        Field{"auth_owner_only", &Options::AuthOwnerOnly, "AuthOwnerOnly"},
        Field{"use_trash", &Options::UseTrash, "UseTrash"},
        Field{"copy_shortcut_content", &Options::CopyShortcutContent, "CopyShortcutContent"},
        Field{"skip_gdocs", &Options::SkipGdocs, "SkipGdocs"},
        Field{"show_all_gdocs", &Options::ShowAllGdocs, "ShowAllGdocs"},
        Field{"skip_checksum_gphotos", &Options::SkipChecksumGphotos, "SkipChecksumGphotos"},
        Field{"shared_with_me", &Options::SharedWithMe, "SharedWithMe"},
        Field{"trashed_only", &Options::TrashedOnly, "TrashedOnly"},
        Field{"starred_only", &Options::StarredOnly, "StarredOnly"},
        Field{"formats", &Options::Extensions, "Extensions"},
        Field{"export_formats", &Options::ExportExtensions, "ExportExtensions"},
        Field{"import_formats", &Options::ImportExtensions, "ImportExtensions"},
        Field{"allow_import_name_change", &Options::AllowImportNameChange, "AllowImportNameChange"},
        Field{"use_created_date", &Options::UseCreatedDate, "UseCreatedDate"},
        Field{"use_shared_date", &Options::UseSharedDate, "UseSharedDate"},
        Field{"list_chunk", &Options::ListChunk, "ListChunk"},
        Field{"impersonate", &Options::Impersonate, "Impersonate"},
        Field{"upload_cutoff", &Options::UploadCutoff, "UploadCutoff"},
        Field{"chunk_size", &Options::ChunkSize, "ChunkSize"},
        Field{"acknowledge_abuse", &Options::AcknowledgeAbuse, "AcknowledgeAbuse"},
        Field{"keep_revision_forever", &Options::KeepRevisionForever, "KeepRevisionForever"},
        Field{"size_as_quota", &Options::SizeAsQuota, "SizeAsQuota"},
        Field{"v2_download_min_size", &Options::V2DownloadMinSize, "V2DownloadMinSize"},
        Field{"pacer_min_sleep", &Options::PacerMinSleep, "PacerMinSleep"},
        Field{"pacer_burst", &Options::PacerBurst, "PacerBurst"},
        Field{"server_side_across_configs", &Options::ServerSideAcrossConfigs, "ServerSideAcrossConfigs"},
        Field{"disable_http2", &Options::DisableHTTP2, "DisableHTTP2"},
        Field{"stop_on_upload_limit", &Options::StopOnUploadLimit, "StopOnUploadLimit"},
        Field{"stop_on_download_limit", &Options::StopOnDownloadLimit, "StopOnDownloadLimit"},
        Field{"skip_shortcuts", &Options::SkipShortcuts, "SkipShortcuts"},
        Field{"skip_dangling_shortcuts", &Options::SkipDanglingShortcuts, "SkipDanglingShortcuts"},
        Field{"resource_key", &Options::ResourceKey, "ResourceKey"},
        Field{"fast_list_bug_fix", &Options::FastListBugFix, "FastListBugFix"},
        Field{"metadata_owner", &Options::MetadataOwner, "MetadataOwner"},
        Field{"metadata_permissions", &Options::MetadataPermissions, "MetadataPermissions"},
        Field{"metadata_labels", &Options::MetadataLabels, "MetadataLabels"},
        Field{"encoding", &Options::Enc, "Enc"},
        Field{"env_auth", &Options::EnvAuth, "EnvAuth"}};
  }
};

// The option table: the shared OAuth options (with Drive's own help of
// client_id), then the Drive options in their fixed order.
fs::Options DriveOptions();
// The help of the eleven backend commands, in their order.
std::vector<fs::CommandHelp> DriveCommandHelp();
// The system metadata keys and the metadata help.
std::shared_ptr<const fs::MetadataInfo> DriveMetadataInfo();

// Register fills the built-in OAuth client, registers the document types'
// extensions and the backend "drive". Called once by the backends' list.
void Register();

// driveScopes gives the OAuth scopes of a `scope` value: "" counts as
// "drive"; each comma-separated piece, trimmed, after the scope prefix.
std::vector<std::string> driveScopes(std::string_view scopes);

// oauthConfig gives the built-in OAuth client: the build's client id, the
// secret revealed once, and Google's endpoints (or the test endpoint).
lib::oauthutil::Config oauthConfig();

// The clients of one open remote, replaced as a whole: the authorised HTTP
// client and the API clients over it.
struct Clients {
  std::shared_ptr<api::Service> svc;
  std::shared_ptr<api::V2Service> v2Svc;  // only when v2_download_min_size is not negative
  fshttp::ClientPtr client;
};

// A map from folder identifier to resource key, safe for concurrent use.
class ResourceKeys {
 public:
  void Store(const std::string& id, const std::string& key) {
    std::lock_guard lock(mu_);
    keys_[id] = key;
  }
  std::optional<std::string> Load(const std::string& id) const {
    std::lock_guard lock(mu_);
    auto it = keys_.find(id);
    if (it == keys_.end()) return std::nullopt;
    return it->second;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> keys_;
};

// One open Drive remote. The fields a backend command may change while
// other tasks use the remote are guarded: the clients are one shared
// record replaced whole under a short lock, the chunk size is atomic, and the
// service-account texts are under their own lock.
class Fs final : public fs::Fs,
                 public fs::ListRer,
                 public fs::Abouter,
                 public fs::DirCacheFlusher,
                 public fs::PutUncheckeder,
                 public fs::PutStreamer,
                 public lib::dircache::DirCacher,
                 public fs::Purger,
                 public fs::MkdirMetadataer,
                 public fs::MergeDirser,
                 public fs::DirSetModTimer,
                 public fs::Copier,
                 public fs::Mover,
                 public fs::DirMover,
                 public std::enable_shared_from_this<Fs>,
                 public fs::Commander,
                 public fs::ChangeNotifier,
                 public fs::PublicLinker,
                 public fs::CleanUpper {
 public:
  Fs() = default;
  Fs(const Fs&) = delete;
  Fs& operator=(const Fs&) = delete;

  std::string name;
  std::string root;
  // The options as parsed; ChunkSize, ServiceAccountFile and
  // ServiceAccountCredentials in it are read only while the remote is
  // made: afterwards chunkSize() and serviceAccount() are the live values.
  Options opt;
  fs::ConfigInfoPtr ci;
  fs::Features features;
  std::string rootFolderID;
  std::unique_ptr<lib::dircache::DirCache> dirCache;
  std::unique_ptr<lib::pacer::Pacer> pacer;
  std::vector<std::string> exportExtensions;
  std::vector<std::string> importMimeTypes;
  bool isTeamDrive = false;
  std::shared_ptr<fs::config::configmap::Mapper> m;
  std::atomic<int32_t> grouping{50};
  std::mutex listRmu;
  std::set<std::string> listRempties;
  ResourceKeys dirResourceKeys;
  std::mutex permissionsMu;
  std::map<std::string, api::Permission> permissions;

  // The clients in force; a caller keeps the record it got for its call.
  std::shared_ptr<const Clients> clients() const { return clients_.Load(); }
  std::shared_ptr<api::Service> svc() const { return clients()->svc; }
  std::shared_ptr<api::V2Service> v2Svc() const { return clients()->v2Svc; }
  fshttp::ClientPtr client() const { return clients()->client; }
  void setClients(std::shared_ptr<const Clients> c) { clients_.Store(std::move(c)); }

  int64_t chunkSize() const { return chunkSize_.load(); }
  void setChunkSize(int64_t n) { chunkSize_.store(n); }

  struct ServiceAccount {
    std::string file;
    std::string credentials;
  };
  ServiceAccount serviceAccount() const {
    std::lock_guard lock(saMu_);
    return sa_;
  }
  void setServiceAccount(ServiceAccount sa) {
    std::lock_guard lock(saMu_);
    sa_ = std::move(sa);
  }

  // Info: "Google drive root '%s'", MD5, SHA-1 and SHA-256, 1 ms.
  const fs::Features* Features() const override { return &features; }
  fs::hash::Set Hashes() const override;
  std::string Name() const override { return name; }
  time::Duration Precision() const override { return time::Millisecond; }
  std::string Root() const override { return root; }
  std::string String() const override;
  std::string_view TypeName() const override { return "*drive.Fs"; }

  // The listing of one folder, entries in Drive's order.
  Result<fs::DirEntries> List(const Context& ctx, std::string_view dir) override;
  Result<fs::ObjectPtr> NewObject(const Context& ctx, std::string_view remote) override;
  // Folder creation and uploads come with their own operations.
  Error Mkdir(const Context& ctx, std::string_view dir) override;
  Error Rmdir(const Context& ctx, std::string_view dir) override;
  Result<fs::ObjectPtr> Put(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                            const fs::OpenOptions& options) override;

  // Optional operations.
  // PutUnchecked uploads as a new file, whatever the folder holds;
  // PutStream is Put (content of unknown size goes by session).
  Result<fs::ObjectPtr> PutUnchecked(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                                     const fs::OpenOptions& options) override;
  Result<fs::ObjectPtr> PutStream(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                                  const fs::OpenOptions& options) override;
  Error ListR(const Context& ctx, std::string_view dir, const fs::ListRCallback& callback) override;
  Result<std::shared_ptr<fs::Usage>> About(const Context& ctx) override;
  void DirCacheFlush() override;
  // Server-side copy and moves within Drive: one files.copy, or one
  // files.update of name and parents (a whole folder for DirMove).
  Result<fs::ObjectPtr> Copy(const Context& ctx, const fs::ObjectPtr& src, std::string_view remote) override;
  Result<fs::ObjectPtr> Move(const Context& ctx, const fs::ObjectPtr& src, std::string_view remote) override;
  Error DirMove(const Context& ctx, const fs::FsPtr& src, std::string_view srcRemote,
                std::string_view dstRemote) override;
  // copyOrMoveID copies ("copyid") or moves ("moveid") the file of a Drive
  // id to dest, a "remote:path" ending in "/" to keep the file's name.
  Error copyOrMoveID(const Context& ctx, std::string_view method, std::string_view id, std::string_view dest);

  // The directory cache's questions.
  Result<Found> FindLeaf(const Context& ctx, std::string_view pathID, std::string_view leaf) override;
  Result<std::string> CreateDir(const Context& ctx, std::string_view pathID, std::string_view leaf) override;

  // Folders, deletion and trash.
  // createDir makes the folder leaf in the folder pathID, with metadata
  // when given; updateDir applies metadata to the folder dirID, or reads
  // its record when there is none.
  Result<api::File> createDir(const Context& ctx, std::string_view pathID, std::string_view leaf,
                              const fs::Metadata* metadata);
  Result<api::File> updateDir(const Context& ctx, std::string_view dirID, const fs::Metadata* metadata);
  Result<fs::DirectoryPtr> MkdirMetadata(const Context& ctx, std::string_view dir,
                                         const fs::Metadata& metadata) override;
  Error DirSetModTime(const Context& ctx, std::string_view dir, time::Time t) override;
  // delete_ is the one removal of a Drive item by identifier: to the trash
  // when useTrash is set, else for good.
  Error delete_(const Context& ctx, std::string_view id, bool useTrash);
  // shortcutAbove gives the path of the folder shortcut that remote lies
  // below ("" when none): a listing through a folder shortcut reads the
  // folder it points at, which is not this remote's to change.
  // Folders the directory cache does not hold are looked up, unless
  // lookUp is false (in the cache's own calls, which run under its lock).
  Result<std::string> shortcutAbove(const Context& ctx, std::string_view remote, bool lookUp);
  // checkChangeable refuses a write or a removal at remote when it lies
  // below a folder shortcut; the shortcut itself may still be changed.
  Error checkChangeable(const Context& ctx, std::string_view remote, bool lookUp = true);
  // purgeCheck removes the folder dir: only when it holds nothing but
  // trashed items with check set (Rmdir), with everything in it otherwise
  // (Purge).
  Error purgeCheck(const Context& ctx, std::string_view dir, bool check);
  Error Purge(const Context& ctx, std::string_view dir) override;
  Error MergeDirs(const Context& ctx, const std::vector<fs::DirectoryPtr>& dirs) override;

  // list searches the folders dirIDs (empty ones ignored), for one name
  // when title is not empty, and hands each record to fn in page order
  // until fn gives true (then found is true).
  using listFn = std::function<bool(api::File& item)>;
  Result<bool> list(const Context& ctx, const std::vector<std::string>& dirIDs, std::string_view title,
                    bool directoriesOnly, bool filesOnly, bool trashedOnly, bool includeAll, const listFn& fn);
  // searchQuery is the query text list sends; stems gets the title
  // without each export extension it ends in.
  std::string searchQuery(const Context& ctx, const std::vector<std::string>& dirIDs, std::string_view title,
                          bool directoriesOnly, bool filesOnly, bool trashedOnly, bool includeAll,
                          std::vector<std::string>* stems) const;
  // searchParams: the parameters of a files.list search of q (none when
  // empty) on this remote's drive and space.
  api::Params searchParams(const Context& ctx, std::string_view q) const;
  Result<api::File> getFile(const Context& ctx, std::string_view id, std::string_view fields);
  Result<std::string> getRootID(const Context& ctx);
  Error teamDriveOK(const Context& ctx);
  std::string getFileFields(const Context& ctx) const;

  // Entries from records.
  Result<fs::DirEntryPtr> itemToDirEntry(const Context& ctx, std::string_view remote, api::File& item);
  Result<fs::ObjectPtr> newObjectWithInfo(const Context& ctx, std::string_view remote, api::File& item);
  Result<fs::ObjectPtr> newObjectWithExportInfo(const Context& ctx, std::string_view remote, api::File& item,
                                                std::string_view extension, std::string_view exportName,
                                                std::string_view exportMimeType, bool isDocument);
  Result<api::File> resolveShortcut(const Context& ctx, api::File item);
  struct RemoteInfo {
    api::File info;
    std::string extension, exportName, exportMimeType;
    bool isDocument = false;
  };
  Result<RemoteInfo> getRemoteInfoWithExport(const Context& ctx, std::string_view remote);

  // shouldRetry is the retry rule of every Drive call: whether the pacer
  // tries again, and the error to give.
  std::pair<bool, Error> shouldRetry(const Context& ctx, const Error& err) const;
  // paced runs a call giving a Result through the pacer under the retry
  // rule, and gives the last attempt's value or the pacer's error.
  template <class F>
  auto paced(const Context& ctx, F call) -> decltype(call()) {
    return pacedCall(ctx, std::move(call), false);
  }
  // pacedNoRetry is paced with one attempt: a failure the rule would try
  // again comes back marked retryable.
  template <class F>
  auto pacedNoRetry(const Context& ctx, F call) -> decltype(call()) {
    return pacedCall(ctx, std::move(call), true);
  }
  template <class F>
  auto pacedCall(const Context& ctx, F call, bool once) -> decltype(call()) {
    std::optional<decltype(call())> last;
    auto attempt = [&] {
      last.emplace(call());
      auto [retry, e] = shouldRetry(ctx, *last ? Error() : last->error());
      return lib::pacer::Attempt{retry, e};
    };
    Error err = once ? pacer->CallNoRetry(ctx, attempt) : pacer->Call(ctx, attempt);
    if (err) return Unexpected(err);
    return std::move(*last);
  }

  // createFileInfo gives the record of a new file at remote (making the
  // folders up to it): its name, its one parent and modTime.
  Result<api::File> createFileInfo(const Context& ctx, std::string_view remote, time::Time modTime);
  // Upload sends in (size bytes, -1 when not known, of contentType) in a
  // resumable session: a new file with info, or the new content of the
  // file fileID. remote names the session in the log.
  Result<api::File> Upload(const Context& ctx, io::Reader& in, int64_t size, std::string_view contentType,
                           std::string_view fileID, std::string_view remote, const api::File& info);

  // The export and import decisions of the document formats.
  void fetchFormats(const Context& ctx);
  struct ExportFormat {
    std::string extension;
    std::string mimeType;
    bool isDocument = false;
  };
  ExportFormat findExportFormatByMimeType(const Context& ctx, std::string_view itemMimeType);
  struct ExportDecision {
    std::string extension;
    std::string exportName;
    std::string exportMimeType;
    bool isDocument = false;
  };
  ExportDecision findExportFormat(const Context& ctx, const api::File& item);
  std::string findImportFormat(const Context& ctx, std::string_view mimeType);

  // The metadata of a write: updateMetadata fills updateInfo from meta
  // (update: the item exists already; isFolder: it is a folder) and gives
  // the step to run on the record Drive returns once the item exists.
  using updateMetadataFn = std::function<Error(const Context& ctx, api::File& info)>;
  Result<updateMetadataFn> updateMetadata(const Context& ctx, api::File& updateInfo, const fs::Metadata& meta,
                                          bool update, bool isFolder);
  // fetchAndUpdateMetadata does it with the metadata of src for this
  // remote (none while the metadata option is off).
  Result<updateMetadataFn> fetchAndUpdateMetadata(const Context& ctx, const fs::DirEntry& src,
                                                  const fs::OpenOptions& options, api::File& updateInfo,
                                                  bool update);
  // The parts of metadata that need calls of their own once the item
  // exists: its owner, its permissions and its labels.
  Error setOwner(const Context& ctx, const api::File& info, std::string_view owner);
  Error setPermissions(const Context& ctx, const api::File& info, const std::vector<api::Permission>& perms);
  Error setLabels(const Context& ctx, const api::File& info, const std::vector<api::Label>& labels);
  // getPermission reads one permission of the file fileID (its actual
  // identifier), from the permission cache when useCache is set; inherited
  // tells whether the file has it from a folder above. The cache lock is
  // held across the call, so fetches of the remote go one at a time.
  struct FetchedPermission {
    api::Permission perm;
    bool inherited = false;
  };
  Result<FetchedPermission> getPermission(const Context& ctx, std::string_view fileID, std::string_view permissionID,
                                          bool useCache);
  // cleanAndCachePermission cleans a listed permission for reading and
  // keeps it in the cache unless its id is there already.
  void cleanAndCachePermission(api::Permission& perm);
  // getLabels reads every page of the labels of the file id.
  Result<std::vector<api::Label>> getLabels(const Context& ctx, std::string_view id);

  // ---- Backend commands ----

  // Command runs one of the backend commands by name.
  Result<std::any> Command(const Context& ctx, std::string_view name, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& opt) override;
  Error changeChunkSize(std::string_view chunkSizeString);
  Error changeServiceAccountFile(const Context& ctx, std::string_view file);
  Result<fs::ObjectPtr> makeShortcut(const Context& ctx, std::string_view srcPath, Fs& dstFs,
                                     std::string_view dstPath);
  Result<std::vector<api::Drive>> listTeamDrives(const Context& ctx);
  // The counts of one untrash; as an error it says how many failed.
  struct unTrashResult {
    int64_t Untrashed = 0;
    int64_t Errors = 0;
  };
  Result<unTrashResult> unTrashDir(const Context& ctx, std::string_view dir);
  unTrashResult unTrash(const Context& ctx, std::string_view dir, std::string_view dirID, bool recurse);
  Result<std::vector<api::File>> query(const Context& ctx, std::string_view query);
  Error queryFn(const Context& ctx, std::string_view query, const std::function<void(api::File&)>& fn);
  // rescue lists (dirID empty, not deleting), moves into dirID, or trashes
  // the files without a parent folder.
  Error rescue(const Context& ctx, std::string_view dirID, bool del);

  // ---- Change notification ----

  void ChangeNotify(const Context& ctx, const std::function<void(std::string_view, fs::EntryType)>& notify,
                    const std::shared_ptr<ferrow::sync::Channel<time::Duration>>& intervals) override;
  Result<std::string> changeNotifyStartPageToken(const Context& ctx);
  Result<std::string> changeNotifyRunner(const Context& ctx,
                                         const std::function<void(std::string_view, fs::EntryType)>& notify,
                                         std::string_view startPageToken);

  // ---- Public links and the trash ----

  Result<std::string> PublicLink(const Context& ctx, std::string_view remote, time::Duration expire,
                                 bool unlink) override;
  Error CleanUp(const Context& ctx) override;
  // cleanupTeamDrive deletes for good what was trashed below a folder of
  // a shared drive and gives the failures counted.
  std::pair<int64_t, Error> cleanupTeamDrive(const Context& ctx, std::string_view dir, std::string_view directoryID);

 private:
  struct listRState;
  void listRRunner(const Context& ctx, listRState& st);
  Result<RemoteInfo> getRemoteInfoWithExport(const Context& ctx, lib::dircache::DirCache& dc,
                                             std::string_view remote);
  Result<fs::ObjectPtr> newObject(const Context& ctx, lib::dircache::DirCache& dc, std::string_view remote);
  friend Result<fs::FsPtr> NewFsOnClock(const Context&, std::string_view, std::string_view,
                                        fs::config::configmap::Mapper&, time::Clock&);

  // Not std::atomic<std::shared_ptr>: see base/sync/snapshot.h.
  sync::Snapshot<const Clients> clients_{std::make_shared<const Clients>()};
  std::atomic<int64_t> chunkSize_{kDefaultChunkSize};
  mutable std::mutex saMu_;
  ServiceAccount sa_;
};

// The form of the times sent to Drive: RFC 3339 with nine fraction
// digits, in the time's own zone.
inline constexpr std::string_view kTimeFormatOut = "2006-01-02T15:04:05.000000000Z07:00";

// One resumable upload session: the content in chunks of the chunk size
// to the session address, each chunk one request, answered 308 until the
// last. The chunks are read once into one buffer of the session and sent
// again from there.
class resumableUpload {
 public:
  Fs* f = nullptr;
  std::string remote;
  std::string URI;
  io::Reader* Media = nullptr;
  std::string MediaType;
  int64_t ContentLength = -1;  // -1 until the end of a stream of unknown size is read
  std::optional<api::File> ret;

  // Upload runs the chunk loop and gives the record of the stored file.
  Result<api::File> Upload(const Context& ctx);
  // transferChunk sends size bytes of chunk (rewound first) as the bytes
  // from start: the status (599 without an answer, 598 for a record that
  // does not read) and the error.
  std::pair<int, Error> transferChunk(const Context& ctx, int64_t start, io::ReadSeeker& chunk, int64_t size);
  // makeRequest is the request of one chunk.
  Result<fshttp::Request> makeRequest(const Context& ctx, int64_t start, std::shared_ptr<io::Reader> chunk,
                                      int64_t size) const;

 private:
  // The bytes the session holds by the "Range" of the last 308 answer;
  // -1 when that header did not read.
  int64_t held_ = 0;
};

// The two cleanings of a permission record: for reading and caching
// (displayName, kind, permissionDetails, photoLink and
// teamDrivePermissionDetails emptied) and for writing (deleted false;
// displayName, id, kind, permissionDetails and teamDrivePermissionDetails
// emptied).
void cleanPermissionForRead(api::Permission& perm);
void cleanPermissionForWrite(api::Permission& perm);

// One path a change notification reports.
struct entryType {
  std::string path;
  fs::EntryType entryType = fs::EntryObject;
};

// The failures of a shared drive's clean-up, as an error.
class cleanupResult : public ErrorNode {
 public:
  explicit cleanupResult(int64_t errors) : Errors(errors) {}
  std::string Message() const override;
  std::string_view TypeName() const override { return "drive.cleanupResult"; }
  int64_t Errors;
};

// mayHaveMade: whether a failed create may still have made the item: the
// request went and no answer came, or the answer was a server error.
bool mayHaveMade(const Error& err);

// The configuration step of a Drive remote.
Result<fs::ConfigOut> Config(const Context& ctx, std::string_view name, fs::config::configmap::Mapper& m,
                             const fs::ConfigIn& in);
// setOAuthScopes replaces the scopes of the built-in OAuth client; the
// clients made afterwards ask for them.
void setOAuthScopes(std::vector<std::string> scopes);

// splitID cuts a composite identifier at its TAB: the actual identifier
// and the shortcut's own (empty when there is no TAB).
std::pair<std::string, std::string> splitID(std::string_view id);
// ownID is the identifier an action on an item itself uses: a listed
// shortcut is acted on as the shortcut, not its target.
std::string ownID(std::string_view id);

// A lock of one record that copies of the record do not share: a copy
// gets a lock of its own, and an assignment keeps the lock there is.
class recordLock {
 public:
  recordLock() = default;
  recordLock(const recordLock&) {}
  recordLock& operator=(const recordLock&) { return *this; }
  void lock() const { mu_.lock(); }
  void unlock() const { mu_.unlock(); }

 private:
  mutable std::mutex mu_;
};

// What the four kinds of entry share.
//
// An entry is shared by the tasks of a run, and some operations change its
// fields: a download learns its URL or a document's size, a metadata read
// keeps the map, an update or a new time replaces the record. mu guards
// every field (and the fields of the kinds below): a change holds it while
// it writes, the accessors hold it while they read, and no call to Drive
// is made under it. Code that reads several fields takes copy(). A record
// not yet handed out (just made) may be written without it.
struct baseObject {
  std::shared_ptr<Fs> fs;
  std::string remote;
  std::string id;            // as listed, composite for a resolved shortcut
  std::string modifiedDate;  // RFC 3339 as Drive sent it
  std::string mimeType;
  int64_t bytes = 0;
  std::vector<std::string> parents;
  std::optional<std::string> resourceKey;
  std::optional<fs::Metadata> metadata;
  mutable recordLock mu;

  // copy gives the fields as one consistent record (with a lock of its own).
  baseObject copy() const {
    std::lock_guard lock(mu);
    return *this;
  }
  // get reads one field under the lock: base.get(&baseObject::id).
  template <class T>
  T get(T baseObject::* field) const {
    std::lock_guard lock(mu);
    return this->*field;
  }
  time::Time modTime(const Context& ctx) const;
  std::string parentID() const {
    std::lock_guard lock(mu);
    return parents.empty() ? std::string() : parents.front();
  }
  // parseMetadata reads the metadata map of a record into metadata.
  Error parseMetadata(const Context& ctx, const api::File& info);
  Result<fs::Metadata> fetchMetadata(const Context& ctx);
  // update sends new content for the entry with updateInfo: in one request
  // below the upload cut-off, else in a session. It gives Drive's record.
  Result<api::File> update(const Context& ctx, const api::File& updateInfo, std::string_view srcMimeType,
                           io::Reader& in, const fs::ObjectInfo& src) const;
  // SetModTime sets the entry's time on Drive and keeps the time stored.
  Error SetModTime(const Context& ctx, time::Time t);

  // Downloads. httpResponse sends one request for url with the headers of
  // the options (no "Range" for an empty file) and the resource key, and
  // checks that a range asked for is the range answered; open is its GET
  // with the abuse acknowledgement retry, giving the body.
  Result<fshttp::ResponsePtr> httpResponse(const Context& ctx, const std::string& url, std::string_view method,
                                           const fs::OpenOptions& options) const;
  Result<std::unique_ptr<io::ReadCloser>> open(const Context& ctx, const std::string& url,
                                               const fs::OpenOptions& options) const;
  // addResourceKey adds "X-Goog-Drive-Resource-Keys" for an entry that has
  // a resource key.
  void addResourceKey(fshttp::Headers& headers) const;
  // remove trashes or deletes the entry (the shortcut, for a resolved one).
  Error remove(const Context& ctx) const;
};

// The accessors every kind of entry has, over its base record.
template <class Kind>
class entryOf : public Kind, public fs::IDer, public fs::MimeTyper, public fs::Metadataer {
 public:
  baseObject base;

  fs::InfoPtr Fs() const override { return base.get(&baseObject::fs); }
  time::Time ModTime(const Context& ctx) const override { return base.modTime(ctx); }
  std::string Remote() const override { return base.get(&baseObject::remote); }
  int64_t Size() const override { return base.get(&baseObject::bytes); }
  std::string String() const override { return base.get(&baseObject::remote); }
  std::string ID() const override { return base.get(&baseObject::id); }
  std::string MimeType(const Context&) const override { return base.get(&baseObject::mimeType); }
  std::string ParentID() const { return base.parentID(); }
  // Read once, on the first call when the listing did not read it.
  Result<fs::Metadata> Metadata(const Context& ctx) const override {
    return const_cast<baseObject&>(base).fetchMetadata(ctx);
  }
};

// The object kinds: stored content, an exported document, a link file.
class driveObject : public entryOf<fs::Object> {
 public:
  // Documents and link files have no sums.
  Result<std::string> Hash(const Context& ctx, fs::hash::Type type) const override;
  bool Storable() const override { return true; }
  Error Remove(const Context& ctx) override;
  Error SetModTime(const Context& ctx, time::Time t) override;
  Error Update(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
               const fs::OpenOptions& options) override;
};

// The fields of the kinds are guarded by base.mu as well.
class Object final : public driveObject {
 public:
  std::string url;
  std::string md5sum, sha1sum, sha256sum;
  bool v2Download = false;
  // The fields of the kind beside base, which replaceRecord takes too.
  static constexpr auto PublicFields() {
    return std::tuple{&Object::url, &Object::md5sum, &Object::sha1sum, &Object::sha256sum, &Object::v2Download};
  }

  Result<std::string> Hash(const Context& ctx, fs::hash::Type type) const override;
  std::string_view TypeName() const override { return "*drive.Object"; }
  // A dangling shortcut cannot be read; a large file asks for its v2
  // download address first.
  Result<std::unique_ptr<io::ReadCloser>> Open(const Context& ctx, const fs::OpenOptions& options) override;
  // replaceRecord takes the whole record of from (an object not yet
  // handed out), under the lock.
  void replaceRecord(const Object& from);
};

class documentObject final : public driveObject, public std::enable_shared_from_this<documentObject> {
 public:
  std::string url;
  std::string documentMimeType;
  int extLen = 0;
  static constexpr auto PublicFields() {
    return std::tuple{&documentObject::url, &documentObject::documentMimeType, &documentObject::extLen};
  }
  std::string_view TypeName() const override { return "*drive.documentObject"; }
  // Only from the start; the size is learnt by a whole read.
  Result<std::unique_ptr<io::ReadCloser>> Open(const Context& ctx, const fs::OpenOptions& options) override;
  void replaceRecord(const documentObject& from);
};

class linkObject final : public driveObject {
 public:
  std::string content;
  int extLen = 0;
  std::string_view TypeName() const override { return "*drive.linkObject"; }
  // The generated content, without a call.
  Result<std::unique_ptr<io::ReadCloser>> Open(const Context& ctx, const fs::OpenOptions& options) override;
};

class Directory final : public entryOf<fs::Directory>, public fs::SetMetadataer {
 public:
  int64_t Items() const override { return -1; }
  // A folder has no sums: it never passes as an object.
  void Hash() const {}
  std::string_view TypeName() const override { return "*drive.Directory"; }
  // Applies metadata to the folder and takes the record Drive gives back.
  Error SetMetadata(const Context& ctx, const fs::Metadata& metadata) override;
};

// openDocumentFile reads the body of an exported document and, when the
// body was read to its end without an error, tells the object its size at
// Close.
class openDocumentFile final : public io::ReadCloser {
 public:
  // The reader does not keep o alive: a size learnt after o is gone is
  // dropped.
  openDocumentFile(std::weak_ptr<documentObject> o, std::unique_ptr<io::ReadCloser> in)
      : o_(std::move(o)), in_(std::move(in)) {}
  io::IOResult Read(io::Bytes p) override;
  Error Close() override;

 private:
  std::weak_ptr<documentObject> o_;
  std::unique_ptr<io::ReadCloser> in_;
  int64_t bytes_ = 0;
  bool eof_ = false;
  bool errored_ = false;
};

// The constructors of the kinds.
Result<baseObject> newBaseObject(const Context& ctx, Fs& f, std::string_view remote, const api::File& info);
Result<std::shared_ptr<Object>> newRegularObject(const Context& ctx, Fs& f, std::string_view remote,
                                                 const api::File& info);
Result<std::shared_ptr<documentObject>> newDocumentObject(const Context& ctx, Fs& f, std::string_view remote,
                                                          const api::File& info, std::string_view extension,
                                                          std::string_view exportMimeType);
Result<std::shared_ptr<linkObject>> newLinkObject(const Context& ctx, Fs& f, std::string_view remote,
                                                  const api::File& info, std::string_view extension,
                                                  std::string_view exportMimeType);

// newFs makes the record of a remote without any Drive call: options,
// chunk-size check, authorised client, pacer (on clock) and API clients.
Result<std::shared_ptr<Fs>> newFs(const Context& ctx, std::string_view name, std::string_view root,
                                  fs::config::configmap::Mapper& m, time::Clock& clock = time::SystemClock());

// getClient: the base client of every Drive request, HTTP/2 off while
// disable_http2 is set.
fshttp::ClientPtr getClient(const Context& ctx, const Options& opt);
// createOAuthClient: service account, then env_auth, then the OAuth token.
Result<fshttp::ClientPtr> createOAuthClient(const Context& ctx, Options& opt, std::string_view name,
                                            fs::config::configmap::Mapper& m);
// getServiceAccountClient signs token requests with the key in
// credentials (a service-account key as JSON).
Result<fshttp::ClientPtr> getServiceAccountClient(const Context& ctx, const Options& opt,
                                                  std::string_view credentials);
// defaultCredentialsClient: the platform's default Google credentials,
// the key file of GOOGLE_APPLICATION_CREDENTIALS, else the metadata
// server at GCE_METADATA_HOST.
Result<fshttp::ClientPtr> defaultCredentialsClient(const Context& ctx, const std::vector<std::string>& scopes);

// NewFs is the registry's constructor; NewFsOnClock runs the pacer on
// clock.
Result<fs::FsPtr> NewFs(const Context& ctx, std::string_view name, std::string_view root,
                        fs::config::configmap::Mapper& m);
Result<fs::FsPtr> NewFsOnClock(const Context& ctx, std::string_view name, std::string_view root,
                               fs::config::configmap::Mapper& m, time::Clock& clock);

// checkUploadChunkSize: a power of two of at least 256 KiB.
Error checkUploadChunkSize(fs::SizeSuffix cs);

// ---- Document formats ----

// fixMimeType adds "charset=utf-8" to a text type that has no charset.
Result<std::string> fixMimeType(std::string_view mimeType);
// fixMimeTypeMap normalises every key and value of a format map.
std::map<std::string, std::vector<std::string>> fixMimeTypeMap(
    const std::map<std::string, std::vector<std::string>>& in);
// parseExtensions reads comma-separated lists of extensions into their
// ordered extensions (each with its ".") and MIME types.
struct ParsedExtensions {
  std::vector<std::string> extensions;
  std::vector<std::string> mimeTypes;
  Error err;
};
ParsedExtensions parseExtensions(std::initializer_list<std::string_view> lists);
// isLinkMimeType: a type beginning with "application/x-link-".
bool isLinkMimeType(std::string_view mimeType);

// A link file's template.
class LinkTemplate {
 public:
  virtual ~LinkTemplate() = default;
  // Render writes the file for a document: its web link, its name and the
  // icon name of its type.
  virtual std::string Render(std::string_view url, std::string_view title, std::string_view xdgIcon) const = 0;
};
// linkTemplate gives the template of a link type, or nullptr.
const LinkTemplate* linkTemplate(std::string_view mimeType);
// The icon name of a document type in desktop link files.
std::string_view linkIcon(std::string_view documentMimeType);

// registerMimeTypes registers the duplicate, main and link tables in the
// engine's extension table, in that order (once).
void registerMimeTypes();

// The process-wide format maps (for tests and the format commands).
std::map<std::string, std::vector<std::string>> exportFormats();
std::map<std::string, std::vector<std::string>> importFormats();
// Forgets the fetched formats so that the next caller fetches again
// (tests only).
void resetFormatsForTest();

}  // namespace ferrow::backend::drive
