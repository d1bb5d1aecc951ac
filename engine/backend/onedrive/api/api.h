// The records OneDrive exchanges with Microsoft Graph as JSON bodies: the
// drive item and its facets, pages of items, drives, sites and quota, the
// bodies of the item, upload, link and permission requests, and the error
// body.
//
// Every record reads and writes its JSON keys exactly (case-sensitive). On
// reading, a missing key leaves the field empty and unknown keys are
// ignored; a value of the wrong type, or a Timestamp not in its form, fails
// the whole body. Records sent in requests leave out the "if set" keys when
// they are empty.
//
//   api::Item item;
//   if (Error err = api::FromJSON(body, item)) return err;
//   std::string id = item.GetID();   // "driveID#itemID"
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"
#include "base/time/time.h"

namespace ferrow::backend::onedrive::api {

// A point in time written as UTC, cut to milliseconds without trailing
// zeros, and "Z": "2024-05-01T10:20:30.5Z". Read with any number of
// fraction digits and a required "Z".
struct Timestamp {
  time::Time T;
  bool operator==(const Timestamp& o) const { return T.Equal(o.T); }
};
// The JSON string form of t.
std::string FormatTimestamp(const time::Time& t);
// Reads the JSON string form.
Result<time::Time> ParseTimestamp(std::string_view text);

// Graph values as plain strings.
using LinkType = std::string;   // "view", "edit", "embed"
using LinkScope = std::string;  // "anonymous", "organization", "users"
using Role = std::string;       // "read", "write", "owner"

// The error body {"error":{"code":…,"message":…,"innererror":{"code":…}}}.
class Error final : public ErrorNode {
 public:
  struct Info {
    std::string Code;
    std::string Message;
    struct {
      std::string Code;
    } InnerError;
  } ErrorInfo;

  // "code: inner: message", or "code: message" without an inner code.
  std::string Message() const override;
  std::string_view TypeName() const override { return "*api.Error"; }
};
// AsError finds a Graph error body along err's chain, or nullptr.
const Error* AsError(const ferrow::Error& err);

struct Identity {
  std::string DisplayName;
  std::string ID;
  std::string Email;
  std::string LoginName;
  bool operator==(const Identity&) const = default;
};

struct IdentitySet {
  Identity User;
  Identity Application;
  Identity Device;
  Identity Group;
  Identity SiteGroup;
  Identity SiteUser;
  bool operator==(const IdentitySet&) const = default;
  bool IsEmpty() const { return *this == IdentitySet{}; }
};

struct User {
  std::string Email;
  std::string ID;
  std::string DisplayName;
};

struct LastModifiedBy {
  api::User User;
};

struct ItemReference {
  std::string DriveID;
  std::string ID;
  std::string Path;
  std::string DriveType;
  // The normalized identifier of the referenced item.
  std::string GetID() const;
};

struct FolderFacet {
  int64_t ChildCount = 0;
};

struct HashesType {
  std::string Sha1Hash;
  std::string Crc32Hash;
  std::string QuickXorHash;
  std::string Sha256Hash;
};

struct FileFacet {
  std::string MimeType;
  HashesType Hashes;
};

struct FileSystemInfoFacet {
  Timestamp CreatedDateTime;
  Timestamp LastModifiedDateTime;
};

struct PackageFacet {
  std::string Type;
};

struct DeletedFacet {};

struct MalwareFacet {};

struct SharedType {
  IdentitySet Owner;
  std::string Scope;
  IdentitySet SharedBy;
  Timestamp SharedDateTime;
};

struct RemoteItemFacet {
  std::string ID;
  std::string Name;
  IdentitySet CreatedBy;
  IdentitySet LastModifiedBy;
  Timestamp CreatedDateTime;
  Timestamp LastModifiedDateTime;
  std::optional<FolderFacet> Folder;
  std::optional<FileFacet> File;
  std::optional<PackageFacet> Package;
  std::optional<FileSystemInfoFacet> FileSystemInfo;
  std::optional<ItemReference> ParentReference;
  int64_t Size = 0;
  std::string WebURL;
};

struct Item {
  std::string ID;
  std::string Name;
  std::string ETag;
  std::string CTag;
  IdentitySet CreatedBy;
  IdentitySet LastModifiedBy;
  Timestamp CreatedDateTime;
  Timestamp LastModifiedDateTime;
  int64_t Size = 0;
  std::optional<ItemReference> ParentReference;
  std::string WebURL;
  std::string Description;
  std::optional<FolderFacet> Folder;
  std::optional<FileFacet> File;
  std::optional<RemoteItemFacet> RemoteItem;
  std::optional<FileSystemInfoFacet> FileSystemInfo;
  std::optional<PackageFacet> Package;
  std::optional<DeletedFacet> Deleted;
  std::optional<MalwareFacet> Malware;
  std::optional<SharedType> Shared;

  // The normalized identifier: of the remote item when it has one (its
  // bare identifier when it carries no parent reference), else the item's
  // own, prefixed with its parent reference's drive.
  std::string GetID() const;
  // The drive of GetParentReference, "" without one.
  std::string GetDriveID() const;
  // The item's parent reference; only for a remote item without one of its
  // own, the remote item's.
  const ItemReference* GetParentReference() const;
  // The remote item's value when present there, else the item's own.
  std::string GetName() const;
  const FolderFacet* GetFolder() const;
  const PackageFacet* GetPackage() const;
  const FileFacet* GetFile() const;
  const FileSystemInfoFacet* GetFileSystemInfo() const;
  int64_t GetSize() const;
  std::string GetWebURL() const;
  IdentitySet GetCreatedBy() const;
  IdentitySet GetLastModifiedBy() const;
  time::Time GetCreatedDateTime() const;
  time::Time GetLastModifiedDateTime() const;
  // The package's type ("oneNote"), "" without a package.
  std::string GetPackageType() const;
  bool MalwareDetected() const { return Malware.has_value(); }
  bool IsRemote() const { return RemoteItem.has_value(); }
};

struct ListChildrenResponse {
  std::vector<Item> Value;
  std::string NextLink;
};

struct DeltaResponse {
  std::vector<Item> Value;
  std::string NextLink;
  std::string DeltaLink;
  std::string DeltaToken;
};

struct Quota {
  int64_t Total = 0;
  int64_t Used = 0;
  int64_t Remaining = 0;
  int64_t Deleted = 0;
  std::string State;
};

struct Drive {
  std::string ID;
  std::string DriveType;
  IdentitySet Owner;
  api::Quota Quota;
};

struct DriveResource {
  std::string DriveID;
  std::string DriveName;
  std::string DriveType;
};

struct DrivesResponse {
  std::vector<DriveResource> Drives;
};

struct SiteResource {
  std::string SiteID;
  std::string SiteName;
  std::string SiteURL;
};

struct SiteResponse {
  std::vector<SiteResource> Sites;
};

struct CreateItemRequest {
  std::string Name;
  FolderFacet Folder;
  std::string ConflictBehavior;
};

struct Metadata {
  std::string Description;
  std::optional<FileSystemInfoFacet> FileSystemInfo;
  // No description, and no file system info or one of two zero times.
  bool IsEmpty() const;
};

struct CreateItemWithMetadataRequest {
  CreateItemRequest Create;
  api::Metadata Metadata;
  bool IsEmpty() const { return Metadata.IsEmpty(); }
};

struct SetFileSystemInfo {
  FileSystemInfoFacet FileSystemInfo;
};

struct CreateUploadRequest {
  Metadata Item;
};

struct CreateUploadResponse {
  std::string UploadURL;
  Timestamp ExpirationDateTime;
  std::vector<std::string> NextExpectedRanges;
};

struct UploadFragmentResponse {
  Timestamp ExpirationDateTime;
  std::vector<std::string> NextExpectedRanges;
};

struct MoveItemRequest {
  std::optional<ItemReference> ParentReference;
  std::string Name;
  std::optional<FileSystemInfoFacet> FileSystemInfo;
};

struct CopyItemRequest {
  ItemReference ParentReference;
  std::optional<std::string> Name;
};

struct AsyncOperationStatus {
  double PercentageComplete = 0;
  std::string Status;
  std::string ErrorCode;
};

struct CreateShareLinkRequest {
  std::string Type;
  std::string Scope;
  std::string Password;
  std::optional<time::Time> Expiry;
};

struct CreateShareLinkResponse {
  std::string ID;
  std::vector<std::string> Roles;
  struct {
    std::string Type;
    std::string Scope;
    std::string WebURL;
    struct {
      std::string ID;
      std::string DisplayName;
    } Application;
  } Link;
};

struct Version {
  std::string ID;
  time::Time LastModifiedDateTime;
  int64_t Size = 0;
  api::LastModifiedBy LastModifiedBy;
};

struct VersionsResponse {
  std::vector<Version> Versions;
};

struct SharingLinkType {
  std::optional<Identity> Application;
  LinkType Type;
  LinkScope Scope;
  std::string WebHTML;
  std::string WebURL;
};

struct SharingInvitationType {
  std::string Email;
  std::optional<IdentitySet> InvitedBy;
  bool SignInRequired = false;
};

struct PermissionsType {
  std::string ID;
  std::optional<IdentitySet> GrantedTo;
  std::vector<std::optional<IdentitySet>> GrantedToIdentities;
  std::optional<IdentitySet> GrantedToV2;
  std::vector<std::optional<IdentitySet>> GrantedToIdentitiesV2;
  std::optional<SharingInvitationType> Invitation;
  std::optional<ItemReference> InheritedFrom;
  std::optional<SharingLinkType> Link;
  std::vector<Role> Roles;
  std::string ShareID;

  // By drive type: GrantedTo(Identities) for "personal", else the V2 fields.
  const std::optional<IdentitySet>& GetGrantedTo(std::string_view driveType) const;
  const std::vector<std::optional<IdentitySet>>& GetGrantedToIdentities(std::string_view driveType) const;
};

struct PermissionsResponse {
  std::vector<std::optional<PermissionsType>> Value;
};

struct DriveRecipient {
  std::string Email;
  std::string Alias;
  std::string ObjectID;
};

struct AddPermissionsRequest {
  std::vector<DriveRecipient> Recipients;
  std::string Message;
  bool RequireSignIn = false;
  bool SendInvitation = false;
  std::vector<Role> Roles;
  bool RetainInheritedPermissions = false;
};

struct UpdatePermissionsRequest {
  std::vector<Role> Roles;
};

// The JSON forms, one pair per record (nlohmann finds them by argument).
#define FERROW_ONEDRIVE_JSON(T)                   \
  void to_json(nlohmann::json& j, const T& v);    \
  void from_json(const nlohmann::json& j, T& v);
FERROW_ONEDRIVE_JSON(Timestamp)
FERROW_ONEDRIVE_JSON(Error)
FERROW_ONEDRIVE_JSON(Identity)
FERROW_ONEDRIVE_JSON(IdentitySet)
FERROW_ONEDRIVE_JSON(User)
FERROW_ONEDRIVE_JSON(LastModifiedBy)
FERROW_ONEDRIVE_JSON(ItemReference)
FERROW_ONEDRIVE_JSON(FolderFacet)
FERROW_ONEDRIVE_JSON(HashesType)
FERROW_ONEDRIVE_JSON(FileFacet)
FERROW_ONEDRIVE_JSON(FileSystemInfoFacet)
FERROW_ONEDRIVE_JSON(PackageFacet)
FERROW_ONEDRIVE_JSON(DeletedFacet)
FERROW_ONEDRIVE_JSON(MalwareFacet)
FERROW_ONEDRIVE_JSON(SharedType)
FERROW_ONEDRIVE_JSON(RemoteItemFacet)
FERROW_ONEDRIVE_JSON(Item)
FERROW_ONEDRIVE_JSON(ListChildrenResponse)
FERROW_ONEDRIVE_JSON(DeltaResponse)
FERROW_ONEDRIVE_JSON(Quota)
FERROW_ONEDRIVE_JSON(Drive)
FERROW_ONEDRIVE_JSON(DriveResource)
FERROW_ONEDRIVE_JSON(DrivesResponse)
FERROW_ONEDRIVE_JSON(SiteResource)
FERROW_ONEDRIVE_JSON(SiteResponse)
FERROW_ONEDRIVE_JSON(CreateItemRequest)
FERROW_ONEDRIVE_JSON(Metadata)
FERROW_ONEDRIVE_JSON(CreateItemWithMetadataRequest)
FERROW_ONEDRIVE_JSON(SetFileSystemInfo)
FERROW_ONEDRIVE_JSON(CreateUploadRequest)
FERROW_ONEDRIVE_JSON(CreateUploadResponse)
FERROW_ONEDRIVE_JSON(UploadFragmentResponse)
FERROW_ONEDRIVE_JSON(MoveItemRequest)
FERROW_ONEDRIVE_JSON(CopyItemRequest)
FERROW_ONEDRIVE_JSON(AsyncOperationStatus)
FERROW_ONEDRIVE_JSON(CreateShareLinkRequest)
FERROW_ONEDRIVE_JSON(CreateShareLinkResponse)
FERROW_ONEDRIVE_JSON(Version)
FERROW_ONEDRIVE_JSON(VersionsResponse)
FERROW_ONEDRIVE_JSON(SharingLinkType)
FERROW_ONEDRIVE_JSON(SharingInvitationType)
FERROW_ONEDRIVE_JSON(PermissionsType)
FERROW_ONEDRIVE_JSON(PermissionsResponse)
FERROW_ONEDRIVE_JSON(DriveRecipient)
FERROW_ONEDRIVE_JSON(AddPermissionsRequest)
FERROW_ONEDRIVE_JSON(UpdatePermissionsRequest)
#undef FERROW_ONEDRIVE_JSON

// FromJSON fills rec from a parsed body; a wrong type or a bad Timestamp
// is the error, naming the key.
template <class T>
ferrow::Error FromJSON(const nlohmann::json& j, T& rec);
// ToJSON gives the body of rec.
template <class T>
nlohmann::json ToJSON(const T& rec);

}  // namespace ferrow::backend::onedrive::api
