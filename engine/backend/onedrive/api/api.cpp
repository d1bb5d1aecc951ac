// Every JSON reading and writing of the Graph records lives in this one
// file, so that the JSON templates are compiled once.
#include "backend/onedrive/api/api.h"

#include <nlohmann/json.hpp>

#include "base/strfmt/format.h"

namespace ferrow::backend::onedrive::api {

using J = nlohmann::json;

namespace {

// A body that did not have the expected shape; its text names the key.
struct BadField {
  std::string text;
};

[[noreturn]] void Bad(std::string_view key, std::string_view want) {
  throw BadField{strfmt::Sprintf("json: field %q is not %s", key, want)};
}

const J* Find(const J& o, const char* key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return nullptr;
  return &*it;
}

void Get(const J& o, const char* key, std::string& out) {
  if (const J* v = Find(o, key)) {
    if (!v->is_string()) Bad(key, "a string");
    out = v->get<std::string>();
  }
}

void Get(const J& o, const char* key, bool& out) {
  if (const J* v = Find(o, key)) {
    if (!v->is_boolean()) Bad(key, "a boolean");
    out = v->get<bool>();
  }
}

void Get(const J& o, const char* key, int64_t& out) {
  if (const J* v = Find(o, key)) {
    if (!v->is_number_integer()) Bad(key, "an integer");
    out = v->get<int64_t>();
  }
}

void Get(const J& o, const char* key, double& out) {
  if (const J* v = Find(o, key)) {
    if (!v->is_number()) Bad(key, "a number");
    out = v->get<double>();
  }
}

// Timestamps: a JSON null or a missing key is an error too when the key is
// present as null, since the record's value has no empty form on the wire.
void Get(const J& o, const char* key, Timestamp& out) {
  if (!o.is_object()) return;
  auto it = o.find(key);
  if (it == o.end()) return;
  from_json(*it, out);
}

void Get(const J& o, const char* key, time::Time& out) {
  if (const J* v = Find(o, key)) {
    if (!v->is_string()) Bad(key, "a time");
    auto t = time::Parse(time::kRFC3339Nano, v->get_ref<const std::string&>());
    if (!t) throw BadField{t.error().Message()};
    out = *t;
  }
}

template <class T>
void Get(const J& o, const char* key, T& out) {
  if (const J* v = Find(o, key)) {
    if (!v->is_object()) Bad(key, "a record");
    from_json(*v, out);
  }
}

template <class T>
void Get(const J& o, const char* key, std::optional<T>& out) {
  if (const J* v = Find(o, key)) {
    T t{};
    Get(o, key, t);
    out = std::move(t);
  } else {
    out.reset();
  }
}

template <class T>
void Get(const J& o, const char* key, std::vector<T>& out) {
  if (const J* v = Find(o, key)) {
    if (!v->is_array()) Bad(key, "a list");
    out.clear();
    for (const J& e : *v) {
      J holder = J::object();
      holder["v"] = e;
      T t{};
      Get(holder, "v", t);
      out.push_back(std::move(t));
    }
  }
}

// Writing: Put always writes; PutIf leaves an empty value out.
void Put(J& j, const char* key, const std::string& v) { j[key] = v; }
void Put(J& j, const char* key, int64_t v) { j[key] = v; }
void Put(J& j, const char* key, bool v) { j[key] = v; }
void Put(J& j, const char* key, double v) { j[key] = v; }
void Put(J& j, const char* key, const Timestamp& v) { to_json(j[key], v); }
void Put(J& j, const char* key, const time::Time& v) { j[key] = v.RFC3339Nano(); }
template <class T>
void Put(J& j, const char* key, const T& v) {
  to_json(j[key], v);
}
template <class T>
void Put(J& j, const char* key, const std::optional<T>& v) {
  if (v) {
    Put(j, key, *v);
  } else {
    j[key] = nullptr;
  }
}
template <class T>
void Put(J& j, const char* key, const std::vector<T>& v) {
  J arr = J::array();
  for (const auto& e : v) {
    J holder = J::object();
    Put(holder, "v", e);
    arr.push_back(std::move(holder["v"]));
  }
  j[key] = std::move(arr);
}

bool Empty(const std::string& v) { return v.empty(); }
bool Empty(int64_t v) { return v == 0; }
bool Empty(bool v) { return !v; }
template <class T>
bool Empty(const std::optional<T>& v) {
  return !v.has_value();
}
template <class T>
bool Empty(const std::vector<T>& v) {
  return v.empty();
}

template <class T>
void PutIf(J& j, const char* key, const T& v) {
  if (!Empty(v)) Put(j, key, v);
}

void Object(J& j) {
  if (!j.is_object()) j = J::object();
}

}  // namespace

// ---- Timestamp ----

std::string FormatTimestamp(const time::Time& t) {
  return t.UTC().Truncate(time::Millisecond).Format("2006-01-02T15:04:05.999Z");
}

Result<time::Time> ParseTimestamp(std::string_view text) {
  if (!text.ends_with("Z")) {
    return Unexpected(errors::New("parsing time %q: the zone must be \"Z\"", text));
  }
  auto t = time::Parse("2006-01-02T15:04:05Z", text);
  if (!t) return Unexpected(t.error());
  return t->UTC();
}

void to_json(J& j, const Timestamp& v) { j = FormatTimestamp(v.T); }

void from_json(const J& j, Timestamp& v) {
  if (!j.is_string()) throw BadField{"json: a time must be a string"};
  auto t = ParseTimestamp(j.get_ref<const std::string&>());
  if (!t) throw BadField{t.error().Message()};
  v.T = *t;
}

// ---- Error ----

std::string Error::Message() const {
  std::string out = ErrorInfo.Code;
  if (!ErrorInfo.InnerError.Code.empty()) out += ": " + ErrorInfo.InnerError.Code;
  out += ": " + ErrorInfo.Message;
  return out;
}

const Error* AsError(const ferrow::Error& err) { return ferrow::As<Error>(err); }

void to_json(J& j, const Error& v) {
  Object(j);
  J info = J::object();
  info["code"] = v.ErrorInfo.Code;
  info["message"] = v.ErrorInfo.Message;
  info["innererror"] = J{{"code", v.ErrorInfo.InnerError.Code}};
  j["error"] = std::move(info);
}

void from_json(const J& j, Error& v) {
  if (const J* info = Find(j, "error")) {
    if (!info->is_object()) Bad("error", "a record");
    Get(*info, "code", v.ErrorInfo.Code);
    Get(*info, "message", v.ErrorInfo.Message);
    if (const J* inner = Find(*info, "innererror")) {
      if (!inner->is_object()) Bad("innererror", "a record");
      Get(*inner, "code", v.ErrorInfo.InnerError.Code);
    }
  }
}

// ---- Identities ----

void to_json(J& j, const Identity& v) {
  Object(j);
  PutIf(j, "displayName", v.DisplayName);
  PutIf(j, "id", v.ID);
  PutIf(j, "email", v.Email);
  PutIf(j, "loginName", v.LoginName);
}
void from_json(const J& j, Identity& v) {
  Get(j, "displayName", v.DisplayName);
  Get(j, "id", v.ID);
  Get(j, "email", v.Email);
  Get(j, "loginName", v.LoginName);
}

void to_json(J& j, const IdentitySet& v) {
  Object(j);
  Put(j, "user", v.User);
  Put(j, "application", v.Application);
  Put(j, "device", v.Device);
  Put(j, "group", v.Group);
  Put(j, "siteGroup", v.SiteGroup);
  Put(j, "siteUser", v.SiteUser);
}
void from_json(const J& j, IdentitySet& v) {
  Get(j, "user", v.User);
  Get(j, "application", v.Application);
  Get(j, "device", v.Device);
  Get(j, "group", v.Group);
  Get(j, "siteGroup", v.SiteGroup);
  Get(j, "siteUser", v.SiteUser);
}

void to_json(J& j, const User& v) {
  Object(j);
  Put(j, "email", v.Email);
  Put(j, "id", v.ID);
  Put(j, "displayName", v.DisplayName);
}
void from_json(const J& j, User& v) {
  Get(j, "email", v.Email);
  Get(j, "id", v.ID);
  Get(j, "displayName", v.DisplayName);
}

void to_json(J& j, const LastModifiedBy& v) {
  Object(j);
  Put(j, "user", v.User);
}
void from_json(const J& j, LastModifiedBy& v) { Get(j, "user", v.User); }

// ---- The drive item ----

void to_json(J& j, const ItemReference& v) {
  Object(j);
  Put(j, "driveId", v.DriveID);
  Put(j, "id", v.ID);
  Put(j, "path", v.Path);
  Put(j, "driveType", v.DriveType);
}
void from_json(const J& j, ItemReference& v) {
  Get(j, "driveId", v.DriveID);
  Get(j, "id", v.ID);
  Get(j, "path", v.Path);
  Get(j, "driveType", v.DriveType);
}

void to_json(J& j, const FolderFacet& v) {
  Object(j);
  Put(j, "childCount", v.ChildCount);
}
void from_json(const J& j, FolderFacet& v) { Get(j, "childCount", v.ChildCount); }

void to_json(J& j, const HashesType& v) {
  Object(j);
  Put(j, "sha1Hash", v.Sha1Hash);
  Put(j, "crc32Hash", v.Crc32Hash);
  Put(j, "quickXorHash", v.QuickXorHash);
  Put(j, "sha256Hash", v.Sha256Hash);
}
void from_json(const J& j, HashesType& v) {
  Get(j, "sha1Hash", v.Sha1Hash);
  Get(j, "crc32Hash", v.Crc32Hash);
  Get(j, "quickXorHash", v.QuickXorHash);
  Get(j, "sha256Hash", v.Sha256Hash);
}

void to_json(J& j, const FileFacet& v) {
  Object(j);
  Put(j, "mimeType", v.MimeType);
  Put(j, "hashes", v.Hashes);
}
void from_json(const J& j, FileFacet& v) {
  Get(j, "mimeType", v.MimeType);
  Get(j, "hashes", v.Hashes);
}

// A zero time is "not set" and is never sent.
void to_json(J& j, const FileSystemInfoFacet& v) {
  Object(j);
  if (!v.CreatedDateTime.T.IsZero()) Put(j, "createdDateTime", v.CreatedDateTime);
  if (!v.LastModifiedDateTime.T.IsZero()) Put(j, "lastModifiedDateTime", v.LastModifiedDateTime);
}
void from_json(const J& j, FileSystemInfoFacet& v) {
  Get(j, "createdDateTime", v.CreatedDateTime);
  Get(j, "lastModifiedDateTime", v.LastModifiedDateTime);
}

void to_json(J& j, const PackageFacet& v) {
  Object(j);
  Put(j, "type", v.Type);
}
void from_json(const J& j, PackageFacet& v) { Get(j, "type", v.Type); }

void to_json(J& j, const DeletedFacet&) { j = J::object(); }
void from_json(const J&, DeletedFacet&) {}
void to_json(J& j, const MalwareFacet&) { j = J::object(); }
void from_json(const J&, MalwareFacet&) {}

void to_json(J& j, const SharedType& v) {
  Object(j);
  Put(j, "owner", v.Owner);
  Put(j, "scope", v.Scope);
  Put(j, "sharedBy", v.SharedBy);
  Put(j, "sharedDateTime", v.SharedDateTime);
}
void from_json(const J& j, SharedType& v) {
  Get(j, "owner", v.Owner);
  Get(j, "scope", v.Scope);
  Get(j, "sharedBy", v.SharedBy);
  Get(j, "sharedDateTime", v.SharedDateTime);
}

void to_json(J& j, const RemoteItemFacet& v) {
  Object(j);
  Put(j, "id", v.ID);
  Put(j, "name", v.Name);
  Put(j, "createdBy", v.CreatedBy);
  Put(j, "lastModifiedBy", v.LastModifiedBy);
  Put(j, "createdDateTime", v.CreatedDateTime);
  Put(j, "lastModifiedDateTime", v.LastModifiedDateTime);
  Put(j, "folder", v.Folder);
  Put(j, "file", v.File);
  Put(j, "package", v.Package);
  Put(j, "fileSystemInfo", v.FileSystemInfo);
  Put(j, "parentReference", v.ParentReference);
  Put(j, "size", v.Size);
  Put(j, "webUrl", v.WebURL);
}
void from_json(const J& j, RemoteItemFacet& v) {
  Get(j, "id", v.ID);
  Get(j, "name", v.Name);
  Get(j, "createdBy", v.CreatedBy);
  Get(j, "lastModifiedBy", v.LastModifiedBy);
  Get(j, "createdDateTime", v.CreatedDateTime);
  Get(j, "lastModifiedDateTime", v.LastModifiedDateTime);
  Get(j, "folder", v.Folder);
  Get(j, "file", v.File);
  Get(j, "package", v.Package);
  Get(j, "fileSystemInfo", v.FileSystemInfo);
  Get(j, "parentReference", v.ParentReference);
  Get(j, "size", v.Size);
  Get(j, "webUrl", v.WebURL);
}

void to_json(J& j, const Item& v) {
  Object(j);
  Put(j, "id", v.ID);
  Put(j, "name", v.Name);
  Put(j, "eTag", v.ETag);
  Put(j, "cTag", v.CTag);
  Put(j, "createdBy", v.CreatedBy);
  Put(j, "lastModifiedBy", v.LastModifiedBy);
  Put(j, "createdDateTime", v.CreatedDateTime);
  Put(j, "lastModifiedDateTime", v.LastModifiedDateTime);
  Put(j, "size", v.Size);
  Put(j, "parentReference", v.ParentReference);
  Put(j, "webUrl", v.WebURL);
  PutIf(j, "description", v.Description);
  Put(j, "folder", v.Folder);
  Put(j, "file", v.File);
  Put(j, "remoteItem", v.RemoteItem);
  Put(j, "fileSystemInfo", v.FileSystemInfo);
  Put(j, "package", v.Package);
  Put(j, "deleted", v.Deleted);
  PutIf(j, "malware", v.Malware);
  PutIf(j, "shared", v.Shared);
}
void from_json(const J& j, Item& v) {
  Get(j, "id", v.ID);
  Get(j, "name", v.Name);
  Get(j, "eTag", v.ETag);
  Get(j, "cTag", v.CTag);
  Get(j, "createdBy", v.CreatedBy);
  Get(j, "lastModifiedBy", v.LastModifiedBy);
  Get(j, "createdDateTime", v.CreatedDateTime);
  Get(j, "lastModifiedDateTime", v.LastModifiedDateTime);
  Get(j, "size", v.Size);
  Get(j, "parentReference", v.ParentReference);
  Get(j, "webUrl", v.WebURL);
  Get(j, "description", v.Description);
  Get(j, "folder", v.Folder);
  Get(j, "file", v.File);
  Get(j, "remoteItem", v.RemoteItem);
  Get(j, "fileSystemInfo", v.FileSystemInfo);
  Get(j, "package", v.Package);
  Get(j, "deleted", v.Deleted);
  Get(j, "malware", v.Malware);
  Get(j, "shared", v.Shared);
}

// ---- Pages ----

void to_json(J& j, const ListChildrenResponse& v) {
  Object(j);
  Put(j, "value", v.Value);
  Put(j, "@odata.nextLink", v.NextLink);
}
void from_json(const J& j, ListChildrenResponse& v) {
  Get(j, "value", v.Value);
  Get(j, "@odata.nextLink", v.NextLink);
}

void to_json(J& j, const DeltaResponse& v) {
  Object(j);
  Put(j, "value", v.Value);
  Put(j, "@odata.nextLink", v.NextLink);
  Put(j, "@odata.deltaLink", v.DeltaLink);
  Put(j, "@delta.token", v.DeltaToken);
}
void from_json(const J& j, DeltaResponse& v) {
  Get(j, "value", v.Value);
  Get(j, "@odata.nextLink", v.NextLink);
  Get(j, "@odata.deltaLink", v.DeltaLink);
  Get(j, "@delta.token", v.DeltaToken);
}

// ---- Drives, sites, quota ----

void to_json(J& j, const Quota& v) {
  Object(j);
  Put(j, "total", v.Total);
  Put(j, "used", v.Used);
  Put(j, "remaining", v.Remaining);
  Put(j, "deleted", v.Deleted);
  Put(j, "state", v.State);
}
void from_json(const J& j, Quota& v) {
  Get(j, "total", v.Total);
  Get(j, "used", v.Used);
  Get(j, "remaining", v.Remaining);
  Get(j, "deleted", v.Deleted);
  Get(j, "state", v.State);
}

void to_json(J& j, const Drive& v) {
  Object(j);
  Put(j, "id", v.ID);
  Put(j, "driveType", v.DriveType);
  Put(j, "owner", v.Owner);
  Put(j, "quota", v.Quota);
}
void from_json(const J& j, Drive& v) {
  Get(j, "id", v.ID);
  Get(j, "driveType", v.DriveType);
  Get(j, "owner", v.Owner);
  Get(j, "quota", v.Quota);
}

void to_json(J& j, const DriveResource& v) {
  Object(j);
  Put(j, "id", v.DriveID);
  Put(j, "name", v.DriveName);
  Put(j, "driveType", v.DriveType);
}
void from_json(const J& j, DriveResource& v) {
  Get(j, "id", v.DriveID);
  Get(j, "name", v.DriveName);
  Get(j, "driveType", v.DriveType);
}

void to_json(J& j, const DrivesResponse& v) {
  Object(j);
  Put(j, "value", v.Drives);
}
void from_json(const J& j, DrivesResponse& v) { Get(j, "value", v.Drives); }

void to_json(J& j, const SiteResource& v) {
  Object(j);
  Put(j, "id", v.SiteID);
  Put(j, "displayName", v.SiteName);
  Put(j, "webUrl", v.SiteURL);
}
void from_json(const J& j, SiteResource& v) {
  Get(j, "id", v.SiteID);
  Get(j, "displayName", v.SiteName);
  Get(j, "webUrl", v.SiteURL);
}

void to_json(J& j, const SiteResponse& v) {
  Object(j);
  Put(j, "value", v.Sites);
}
void from_json(const J& j, SiteResponse& v) { Get(j, "value", v.Sites); }

// ---- Item and upload requests ----

void to_json(J& j, const CreateItemRequest& v) {
  Object(j);
  Put(j, "name", v.Name);
  Put(j, "folder", v.Folder);
  Put(j, "@name.conflictBehavior", v.ConflictBehavior);
}
void from_json(const J& j, CreateItemRequest& v) {
  Get(j, "name", v.Name);
  Get(j, "folder", v.Folder);
  Get(j, "@name.conflictBehavior", v.ConflictBehavior);
}

bool Metadata::IsEmpty() const {
  if (!Description.empty()) return false;
  return !FileSystemInfo ||
         (FileSystemInfo->CreatedDateTime.T.IsZero() && FileSystemInfo->LastModifiedDateTime.T.IsZero());
}

void to_json(J& j, const Metadata& v) {
  Object(j);
  PutIf(j, "description", v.Description);
  PutIf(j, "fileSystemInfo", v.FileSystemInfo);
}
void from_json(const J& j, Metadata& v) {
  Get(j, "description", v.Description);
  Get(j, "fileSystemInfo", v.FileSystemInfo);
}

void to_json(J& j, const CreateItemWithMetadataRequest& v) {
  to_json(j, v.Create);
  J meta;
  to_json(meta, v.Metadata);
  for (auto& [k, e] : meta.items()) j[k] = e;
}
void from_json(const J& j, CreateItemWithMetadataRequest& v) {
  from_json(j, v.Create);
  from_json(j, v.Metadata);
}

void to_json(J& j, const SetFileSystemInfo& v) {
  Object(j);
  Put(j, "fileSystemInfo", v.FileSystemInfo);
}
void from_json(const J& j, SetFileSystemInfo& v) { Get(j, "fileSystemInfo", v.FileSystemInfo); }

void to_json(J& j, const CreateUploadRequest& v) {
  Object(j);
  Put(j, "item", v.Item);
}
void from_json(const J& j, CreateUploadRequest& v) { Get(j, "item", v.Item); }

void to_json(J& j, const CreateUploadResponse& v) {
  Object(j);
  Put(j, "uploadUrl", v.UploadURL);
  Put(j, "expirationDateTime", v.ExpirationDateTime);
  Put(j, "nextExpectedRanges", v.NextExpectedRanges);
}
void from_json(const J& j, CreateUploadResponse& v) {
  Get(j, "uploadUrl", v.UploadURL);
  Get(j, "expirationDateTime", v.ExpirationDateTime);
  Get(j, "nextExpectedRanges", v.NextExpectedRanges);
}

void to_json(J& j, const UploadFragmentResponse& v) {
  Object(j);
  Put(j, "expirationDateTime", v.ExpirationDateTime);
  Put(j, "nextExpectedRanges", v.NextExpectedRanges);
}
void from_json(const J& j, UploadFragmentResponse& v) {
  Get(j, "expirationDateTime", v.ExpirationDateTime);
  Get(j, "nextExpectedRanges", v.NextExpectedRanges);
}

void to_json(J& j, const MoveItemRequest& v) {
  Object(j);
  PutIf(j, "parentReference", v.ParentReference);
  PutIf(j, "name", v.Name);
  PutIf(j, "fileSystemInfo", v.FileSystemInfo);
}
void from_json(const J& j, MoveItemRequest& v) {
  Get(j, "parentReference", v.ParentReference);
  Get(j, "name", v.Name);
  Get(j, "fileSystemInfo", v.FileSystemInfo);
}

void to_json(J& j, const CopyItemRequest& v) {
  Object(j);
  Put(j, "parentReference", v.ParentReference);
  Put(j, "name", v.Name);
}
void from_json(const J& j, CopyItemRequest& v) {
  Get(j, "parentReference", v.ParentReference);
  Get(j, "name", v.Name);
}

void to_json(J& j, const AsyncOperationStatus& v) {
  Object(j);
  Put(j, "percentageComplete", v.PercentageComplete);
  Put(j, "status", v.Status);
  Put(j, "errorCode", v.ErrorCode);
}
void from_json(const J& j, AsyncOperationStatus& v) {
  Get(j, "percentageComplete", v.PercentageComplete);
  Get(j, "status", v.Status);
  Get(j, "errorCode", v.ErrorCode);
}

// ---- Links and versions ----

void to_json(J& j, const CreateShareLinkRequest& v) {
  Object(j);
  Put(j, "type", v.Type);
  PutIf(j, "scope", v.Scope);
  PutIf(j, "password", v.Password);
  PutIf(j, "expirationDateTime", v.Expiry);
}
void from_json(const J& j, CreateShareLinkRequest& v) {
  Get(j, "type", v.Type);
  Get(j, "scope", v.Scope);
  Get(j, "password", v.Password);
  Get(j, "expirationDateTime", v.Expiry);
}

void to_json(J& j, const CreateShareLinkResponse& v) {
  Object(j);
  Put(j, "id", v.ID);
  Put(j, "roles", v.Roles);
  j["link"] = J{{"type", v.Link.Type},
                {"scope", v.Link.Scope},
                {"webUrl", v.Link.WebURL},
                {"application", J{{"id", v.Link.Application.ID}, {"displayName", v.Link.Application.DisplayName}}}};
}
void from_json(const J& j, CreateShareLinkResponse& v) {
  Get(j, "id", v.ID);
  Get(j, "roles", v.Roles);
  if (const J* link = Find(j, "link")) {
    if (!link->is_object()) Bad("link", "a record");
    Get(*link, "type", v.Link.Type);
    Get(*link, "scope", v.Link.Scope);
    Get(*link, "webUrl", v.Link.WebURL);
    if (const J* app = Find(*link, "application")) {
      if (!app->is_object()) Bad("application", "a record");
      Get(*app, "id", v.Link.Application.ID);
      Get(*app, "displayName", v.Link.Application.DisplayName);
    }
  }
}

void to_json(J& j, const Version& v) {
  Object(j);
  Put(j, "id", v.ID);
  Put(j, "lastModifiedDateTime", v.LastModifiedDateTime);
  Put(j, "size", v.Size);
  Put(j, "lastModifiedBy", v.LastModifiedBy);
}
void from_json(const J& j, Version& v) {
  Get(j, "id", v.ID);
  Get(j, "lastModifiedDateTime", v.LastModifiedDateTime);
  Get(j, "size", v.Size);
  Get(j, "lastModifiedBy", v.LastModifiedBy);
}

void to_json(J& j, const VersionsResponse& v) {
  Object(j);
  Put(j, "value", v.Versions);
}
void from_json(const J& j, VersionsResponse& v) { Get(j, "value", v.Versions); }

// ---- Permissions ----

void to_json(J& j, const SharingLinkType& v) {
  Object(j);
  PutIf(j, "application", v.Application);
  PutIf(j, "type", v.Type);
  PutIf(j, "scope", v.Scope);
  PutIf(j, "webHtml", v.WebHTML);
  PutIf(j, "webUrl", v.WebURL);
}
void from_json(const J& j, SharingLinkType& v) {
  Get(j, "application", v.Application);
  Get(j, "type", v.Type);
  Get(j, "scope", v.Scope);
  Get(j, "webHtml", v.WebHTML);
  Get(j, "webUrl", v.WebURL);
}

void to_json(J& j, const SharingInvitationType& v) {
  Object(j);
  PutIf(j, "email", v.Email);
  PutIf(j, "invitedBy", v.InvitedBy);
  PutIf(j, "signInRequired", v.SignInRequired);
}
void from_json(const J& j, SharingInvitationType& v) {
  Get(j, "email", v.Email);
  Get(j, "invitedBy", v.InvitedBy);
  Get(j, "signInRequired", v.SignInRequired);
}

const std::optional<IdentitySet>& PermissionsType::GetGrantedTo(std::string_view driveType) const {
  return driveType == "personal" ? GrantedTo : GrantedToV2;
}

const std::vector<std::optional<IdentitySet>>& PermissionsType::GetGrantedToIdentities(
    std::string_view driveType) const {
  return driveType == "personal" ? GrantedToIdentities : GrantedToIdentitiesV2;
}

void to_json(J& j, const PermissionsType& v) {
  Object(j);
  Put(j, "id", v.ID);
  PutIf(j, "grantedTo", v.GrantedTo);
  PutIf(j, "grantedToIdentities", v.GrantedToIdentities);
  PutIf(j, "grantedToV2", v.GrantedToV2);
  PutIf(j, "grantedToIdentitiesV2", v.GrantedToIdentitiesV2);
  PutIf(j, "invitation", v.Invitation);
  PutIf(j, "inheritedFrom", v.InheritedFrom);
  PutIf(j, "link", v.Link);
  PutIf(j, "roles", v.Roles);
  PutIf(j, "shareId", v.ShareID);
}
void from_json(const J& j, PermissionsType& v) {
  Get(j, "id", v.ID);
  Get(j, "grantedTo", v.GrantedTo);
  Get(j, "grantedToIdentities", v.GrantedToIdentities);
  Get(j, "grantedToV2", v.GrantedToV2);
  Get(j, "grantedToIdentitiesV2", v.GrantedToIdentitiesV2);
  Get(j, "invitation", v.Invitation);
  Get(j, "inheritedFrom", v.InheritedFrom);
  Get(j, "link", v.Link);
  Get(j, "roles", v.Roles);
  Get(j, "shareId", v.ShareID);
}

void to_json(J& j, const PermissionsResponse& v) {
  Object(j);
  Put(j, "value", v.Value);
}
void from_json(const J& j, PermissionsResponse& v) { Get(j, "value", v.Value); }

void to_json(J& j, const DriveRecipient& v) {
  Object(j);
  PutIf(j, "email", v.Email);
  PutIf(j, "alias", v.Alias);
  PutIf(j, "objectId", v.ObjectID);
}
void from_json(const J& j, DriveRecipient& v) {
  Get(j, "email", v.Email);
  Get(j, "alias", v.Alias);
  Get(j, "objectId", v.ObjectID);
}

void to_json(J& j, const AddPermissionsRequest& v) {
  Object(j);
  PutIf(j, "recipients", v.Recipients);
  PutIf(j, "message", v.Message);
  PutIf(j, "requireSignIn", v.RequireSignIn);
  PutIf(j, "sendInvitation", v.SendInvitation);
  PutIf(j, "roles", v.Roles);
  PutIf(j, "retainInheritedPermissions", v.RetainInheritedPermissions);
}
void from_json(const J& j, AddPermissionsRequest& v) {
  Get(j, "recipients", v.Recipients);
  Get(j, "message", v.Message);
  Get(j, "requireSignIn", v.RequireSignIn);
  Get(j, "sendInvitation", v.SendInvitation);
  Get(j, "roles", v.Roles);
  Get(j, "retainInheritedPermissions", v.RetainInheritedPermissions);
}

void to_json(J& j, const UpdatePermissionsRequest& v) {
  Object(j);
  PutIf(j, "roles", v.Roles);
}
void from_json(const J& j, UpdatePermissionsRequest& v) { Get(j, "roles", v.Roles); }

// ---- Getters ----

std::string ItemReference::GetID() const {
  if (ID.find('#') != std::string::npos) return ID;
  return DriveID + "#" + ID;
}

std::string Item::GetID() const {
  if (RemoteItem && !RemoteItem->ID.empty()) {
    // A shared item without a parent reference has no drive to name: its
    // bare identifier addresses it below the remote's own drive.
    if (!RemoteItem->ParentReference || RemoteItem->ID.find('#') != std::string::npos) return RemoteItem->ID;
    return RemoteItem->ParentReference->DriveID + "#" + RemoteItem->ID;
  }
  if (!ParentReference || ID.find('#') != std::string::npos) return ID;
  return ParentReference->DriveID + "#" + ID;
}

const ItemReference* Item::GetParentReference() const {
  if (IsRemote() && !ParentReference && RemoteItem->ParentReference) return &*RemoteItem->ParentReference;
  return ParentReference ? &*ParentReference : nullptr;
}

std::string Item::GetDriveID() const {
  const ItemReference* p = GetParentReference();
  return p ? p->DriveID : std::string();
}

std::string Item::GetName() const { return IsRemote() && !RemoteItem->Name.empty() ? RemoteItem->Name : Name; }

const FolderFacet* Item::GetFolder() const {
  if (IsRemote() && RemoteItem->Folder) return &*RemoteItem->Folder;
  return Folder ? &*Folder : nullptr;
}

const PackageFacet* Item::GetPackage() const {
  if (IsRemote() && RemoteItem->Package) return &*RemoteItem->Package;
  return Package ? &*Package : nullptr;
}

const FileFacet* Item::GetFile() const {
  if (IsRemote() && RemoteItem->File) return &*RemoteItem->File;
  return File ? &*File : nullptr;
}

const FileSystemInfoFacet* Item::GetFileSystemInfo() const {
  if (IsRemote() && RemoteItem->FileSystemInfo) return &*RemoteItem->FileSystemInfo;
  return FileSystemInfo ? &*FileSystemInfo : nullptr;
}

int64_t Item::GetSize() const { return IsRemote() && RemoteItem->Size != 0 ? RemoteItem->Size : Size; }

std::string Item::GetWebURL() const {
  return IsRemote() && !RemoteItem->WebURL.empty() ? RemoteItem->WebURL : WebURL;
}

IdentitySet Item::GetCreatedBy() const {
  return IsRemote() && !RemoteItem->CreatedBy.IsEmpty() ? RemoteItem->CreatedBy : CreatedBy;
}

IdentitySet Item::GetLastModifiedBy() const {
  return IsRemote() && !RemoteItem->LastModifiedBy.IsEmpty() ? RemoteItem->LastModifiedBy : LastModifiedBy;
}

time::Time Item::GetCreatedDateTime() const {
  return IsRemote() && !RemoteItem->CreatedDateTime.T.IsZero() ? RemoteItem->CreatedDateTime.T : CreatedDateTime.T;
}

time::Time Item::GetLastModifiedDateTime() const {
  return IsRemote() && !RemoteItem->LastModifiedDateTime.T.IsZero() ? RemoteItem->LastModifiedDateTime.T
                                                                    : LastModifiedDateTime.T;
}

std::string Item::GetPackageType() const {
  const PackageFacet* p = GetPackage();
  return p ? p->Type : std::string();
}

// ---- Entry points ----

template <class T>
ferrow::Error FromJSON(const J& j, T& rec) {
  try {
    if (!j.is_object()) throw BadField{"json: the body is not a record"};
    rec = T{};
    from_json(j, rec);
  } catch (const BadField& b) {
    return errors::New("%s", b.text);
  } catch (const J::exception& e) {
    return errors::New("json: %s", e.what());
  }
  return nullptr;
}

template <class T>
J ToJSON(const T& rec) {
  J j = J::object();
  to_json(j, rec);
  return j;
}

#define FERROW_ONEDRIVE_INSTANTIATE(T)                      \
  template ferrow::Error FromJSON<T>(const J& j, T& rec); \
  template J ToJSON<T>(const T& rec);
FERROW_ONEDRIVE_INSTANTIATE(Error)
FERROW_ONEDRIVE_INSTANTIATE(Item)
FERROW_ONEDRIVE_INSTANTIATE(ItemReference)
FERROW_ONEDRIVE_INSTANTIATE(ListChildrenResponse)
FERROW_ONEDRIVE_INSTANTIATE(DeltaResponse)
FERROW_ONEDRIVE_INSTANTIATE(Drive)
FERROW_ONEDRIVE_INSTANTIATE(DriveResource)
FERROW_ONEDRIVE_INSTANTIATE(DrivesResponse)
FERROW_ONEDRIVE_INSTANTIATE(SiteResource)
FERROW_ONEDRIVE_INSTANTIATE(SiteResponse)
FERROW_ONEDRIVE_INSTANTIATE(CreateItemRequest)
FERROW_ONEDRIVE_INSTANTIATE(Metadata)
FERROW_ONEDRIVE_INSTANTIATE(CreateItemWithMetadataRequest)
FERROW_ONEDRIVE_INSTANTIATE(SetFileSystemInfo)
FERROW_ONEDRIVE_INSTANTIATE(CreateUploadRequest)
FERROW_ONEDRIVE_INSTANTIATE(CreateUploadResponse)
FERROW_ONEDRIVE_INSTANTIATE(UploadFragmentResponse)
FERROW_ONEDRIVE_INSTANTIATE(MoveItemRequest)
FERROW_ONEDRIVE_INSTANTIATE(CopyItemRequest)
FERROW_ONEDRIVE_INSTANTIATE(AsyncOperationStatus)
FERROW_ONEDRIVE_INSTANTIATE(CreateShareLinkRequest)
FERROW_ONEDRIVE_INSTANTIATE(CreateShareLinkResponse)
FERROW_ONEDRIVE_INSTANTIATE(VersionsResponse)
FERROW_ONEDRIVE_INSTANTIATE(FileSystemInfoFacet)
FERROW_ONEDRIVE_INSTANTIATE(PermissionsType)
FERROW_ONEDRIVE_INSTANTIATE(PermissionsResponse)
FERROW_ONEDRIVE_INSTANTIATE(AddPermissionsRequest)
FERROW_ONEDRIVE_INSTANTIATE(UpdatePermissionsRequest)
#undef FERROW_ONEDRIVE_INSTANTIATE

}  // namespace ferrow::backend::onedrive::api
