// The Google Drive API, versions 3 and 2, over the engine's HTTP client and
// REST layer: the resource records and the calls the backend makes.
//
// A call sends exactly the query parameters its caller gives (the caller
// names "fields", "supportsAllDrives" and the rest); only what the protocol
// needs on the wire is added ("alt=media", "uploadType=multipart"). Every
// status outside 200 to 299 becomes an `APIError`.
//
//   api::Service svc(client, endpoints.APIRoot);
//   auto list = svc.FilesList(ctx, {{"q", {"trashed=false"}}, {"fields", {"files(id,name)"}}});
//
// A record is written with only its non-empty fields; a field named in
// ForceSendFields (by its JSON key) is sent even when empty, as an untrash
// sends "trashed": false.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/io/io.h"
#include "fs/fshttp/http.h"
#include "fs/fshttp/url.h"

namespace ferrow::backend::drive::api {

namespace fshttp = fs::fshttp;

// Query parameters of one call.
using Params = fshttp::Values;

// One item of Google's error body.
struct ErrorItem {
  std::string Reason;
  std::string Message;
};

// The Drive API error: any answer outside 200 to 299. Code is the HTTP
// status; Text and Errors come from the body
// {"error":{"code":…,"message":…,"errors":[{"reason":…,"message":…}]}},
// or, for a body without that form, Text is a short text of the status.
class APIError : public ErrorNode {
 public:
  APIError(int code, std::string message, std::vector<ErrorItem> items)
      : Code(code), Text(std::move(message)), Errors(std::move(items)) {}
  // "Error 403: Rate Limit Exceeded, rateLimitExceeded"
  std::string Message() const override;
  std::string_view TypeName() const override { return "*api.Error"; }

  int Code;
  std::string Text;  // the body's message
  std::vector<ErrorItem> Errors;
};

// AsAPIError finds the Drive API error along err's chain, or nullptr.
const APIError* AsAPIError(const Error& err);

struct User {
  std::string DisplayName;
  std::string EmailAddress;
  std::string Kind;
  bool Me = false;
  std::string PermissionId;
  std::string PhotoLink;
};

struct ShortcutDetails {
  std::string TargetId;
  std::string TargetMimeType;
  std::string TargetResourceKey;
};

struct PermissionDetails {
  bool Inherited = false;
  std::string InheritedFrom;
  std::string PermissionType;
  std::string Role;
};

struct TeamDrivePermissionDetails {
  bool Inherited = false;
  std::string InheritedFrom;
  std::string Role;
  std::string TeamDrivePermissionType;
};

struct Permission {
  bool AllowFileDiscovery = false;
  bool Deleted = false;
  std::string DisplayName;
  std::string Domain;
  std::string EmailAddress;
  std::string ExpirationTime;
  std::string Id;
  bool InheritedPermissionsDisabled = false;
  std::string Kind;
  bool PendingOwner = false;
  std::vector<api::PermissionDetails> PermissionDetails;
  std::string PhotoLink;
  std::string Role;
  std::vector<api::TeamDrivePermissionDetails> TeamDrivePermissionDetails;
  std::string Type;
  std::string View;
  std::vector<std::string> ForceSendFields;
};

struct PermissionList {
  std::string Kind;
  std::string NextPageToken;
  std::vector<Permission> Permissions;
};

struct File {
  std::string Id;
  std::string Name;
  std::string MimeType;
  std::string Description;
  int64_t Size = 0;  // written by Drive as a JSON string
  std::string Md5Checksum;
  std::string Sha1Checksum;
  std::string Sha256Checksum;
  bool Trashed = false;
  bool ExplicitlyTrashed = false;
  std::string ModifiedTime;
  std::string CreatedTime;
  std::string SharedWithMeTime;
  std::string ViewedByMeTime;
  std::vector<std::string> Parents;
  std::string WebViewLink;
  std::optional<api::ShortcutDetails> ShortcutDetails;
  std::map<std::string, std::string> ExportLinks;
  std::string ResourceKey;
  std::vector<std::string> Spaces;
  std::vector<User> Owners;
  int64_t QuotaBytesUsed = 0;  // a JSON string
  bool CopyRequiresWriterPermission = false;
  std::string FolderColorRgb;
  bool HasAugmentedPermissions = false;
  std::vector<std::string> PermissionIds;
  std::vector<Permission> Permissions;
  std::map<std::string, std::string> Properties;
  bool Starred = false;
  bool ViewedByMe = false;
  bool WritersCanShare = false;
  std::string DriveId;
  std::string Kind;
  std::vector<std::string> ForceSendFields;
};

struct FileList {
  std::vector<File> Files;
  bool IncompleteSearch = false;
  std::string Kind;
  std::string NextPageToken;
};

struct StorageQuota {
  int64_t Limit = 0;  // JSON strings, all four
  int64_t Usage = 0;
  int64_t UsageInDrive = 0;
  int64_t UsageInDriveTrash = 0;
};

struct About {
  std::map<std::string, std::vector<std::string>> ExportFormats;
  std::map<std::string, std::vector<std::string>> ImportFormats;
  std::optional<api::StorageQuota> StorageQuota;
  std::optional<api::User> User;
};

struct Drive {
  std::string Id;
  std::string Kind;
  std::string Name;
  std::string CreatedTime;
  bool Hidden = false;
};

struct DriveList {
  std::vector<Drive> Drives;
  std::string Kind;
  std::string NextPageToken;
};

struct Change {
  std::string ChangeType;
  std::string DriveId;
  std::optional<api::File> File;
  std::string FileId;
  std::string Kind;
  bool Removed = false;
  std::string Time;
};

struct ChangeList {
  std::vector<Change> Changes;
  std::string Kind;
  std::string NewStartPageToken;
  std::string NextPageToken;
};

struct StartPageToken {
  std::string Kind;
  std::string Token;  // "startPageToken"
};

using LabelUser = User;

struct LabelField {
  std::vector<std::string> DateString;
  std::string Id;
  std::vector<int64_t> Integer;  // JSON strings
  std::string Kind;
  std::vector<std::string> Selection;
  std::vector<std::string> Text;
  std::vector<LabelUser> User;
  std::string ValueType;
};

struct Label {
  std::map<std::string, LabelField> Fields;
  std::string Id;
  std::string Kind;
  std::string RevisionId;
};

struct LabelList {
  std::string Kind;
  std::vector<Label> Labels;
  std::string NextPageToken;
};

struct LabelFieldModification {
  std::string FieldId;
  std::vector<std::string> SetDateValues;
  std::vector<int64_t> SetIntegerValues;  // JSON strings
  std::vector<std::string> SetSelectionValues;
  std::vector<std::string> SetTextValues;
  std::vector<std::string> SetUserValues;
};

struct LabelModification {
  std::string LabelId;
  std::vector<LabelFieldModification> FieldModifications;
};

struct ModifyLabelsRequest {
  std::vector<LabelModification> LabelModifications;
};

struct ModifyLabelsResponse {
  std::string Kind;
  std::vector<Label> ModifiedLabels;
};

// The one field of the version 2 file record the backend reads.
struct V2File {
  std::string Id;
  std::string DownloadUrl;
};

// JSON forms of the records: compact, record keys in record order, map
// keys in ascending order, empty values left out. A reading error says
// what was wrong and at which byte, never the bytes read.
std::string ToJSON(const File& f);
std::string ToJSON(const Permission& p);
std::string ToJSON(const Label& l);
std::string ToJSON(const std::vector<Permission>& ps);
std::string ToJSON(const std::vector<Label>& ls);
std::string ToJSON(const ModifyLabelsRequest& r);
Result<File> FileFromJSON(std::string_view text);
Result<std::vector<Permission>> PermissionsFromJSON(std::string_view text);
Result<std::vector<Label>> LabelsFromJSON(std::string_view text);
Result<About> AboutFromJSON(std::string_view text);

// A download or export answer: the body still to be read.
using Media = fshttp::ResponsePtr;

// Content for a single-request upload: streamed from Reader, Size bytes
// (-1 when not known), sent as ContentType.
struct MediaBody {
  io::Reader* Reader = nullptr;
  int64_t Size = -1;
  std::string ContentType;
};

// The version 3 calls. Root is the API root ending in "/"
// ("https://www.googleapis.com/"); calls go to "drive/v3/" and uploads to
// "upload/drive/v3/files" under it. Headers are extra request headers.
class Service {
 public:
  Service(fshttp::ClientPtr client, std::string root);

  Result<FileList> FilesList(const Context& ctx, const Params& p, const fshttp::Headers& headers = {});
  Result<File> FilesGet(const Context& ctx, std::string_view id, const Params& p, const fshttp::Headers& headers = {});
  // FilesGetMedia asks for the content ("alt=media"); Range and other
  // headers come in headers.
  Result<Media> FilesGetMedia(const Context& ctx, std::string_view id, const Params& p,
                              const fshttp::Headers& headers = {});
  // FilesCreate makes an item from the record alone (a folder, a
  // shortcut); with media it sends one multipart/related upload.
  Result<File> FilesCreate(const Context& ctx, const File& f, const Params& p, const MediaBody* media = nullptr);
  Result<File> FilesUpdate(const Context& ctx, std::string_view id, const File& f, const Params& p,
                           const MediaBody* media = nullptr);
  Error FilesDelete(const Context& ctx, std::string_view id, const Params& p);
  Result<File> FilesCopy(const Context& ctx, std::string_view id, const File& f, const Params& p,
                         const fshttp::Headers& headers = {});
  Error FilesEmptyTrash(const Context& ctx, const Params& p);
  Result<LabelList> FilesListLabels(const Context& ctx, std::string_view id, const Params& p);
  Result<ModifyLabelsResponse> FilesModifyLabels(const Context& ctx, std::string_view id,
                                                 const ModifyLabelsRequest& r, const Params& p);
  Result<About> AboutGet(const Context& ctx, const Params& p);
  Result<DriveList> DrivesList(const Context& ctx, const Params& p);
  Result<Drive> DrivesGet(const Context& ctx, std::string_view id, const Params& p);
  Result<StartPageToken> ChangesGetStartPageToken(const Context& ctx, const Params& p);
  Result<ChangeList> ChangesList(const Context& ctx, const Params& p);
  Result<Permission> PermissionsCreate(const Context& ctx, std::string_view file_id, const Permission& perm,
                                       const Params& p);
  Result<Permission> PermissionsGet(const Context& ctx, std::string_view file_id, std::string_view perm_id,
                                    const Params& p);
  Result<PermissionList> PermissionsList(const Context& ctx, std::string_view file_id, const Params& p);
  Error PermissionsDelete(const Context& ctx, std::string_view file_id, std::string_view perm_id,
                                  const Params& p);

  const fshttp::ClientPtr& Client() const { return client_; }
  const std::string& Root() const { return root_; }

 private:
  fshttp::ClientPtr client_;
  std::string root_;
};

// The version 2 call the backend makes: files.get, for the download URL.
class V2Service {
 public:
  V2Service(fshttp::ClientPtr client, std::string root);
  Result<V2File> FilesGet(const Context& ctx, std::string_view id, const Params& p);

 private:
  fshttp::ClientPtr client_;
  std::string root_;
};

// CheckResponse gives nullptr for a status from 200 to 299, else the Drive
// API error read from the body (which it reads and closes).
Error CheckResponse(fshttp::Response& resp);

}  // namespace ferrow::backend::drive::api
