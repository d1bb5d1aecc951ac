// Every JSON reading and writing of the Graph records lives in this one
// file, so that the JSON templates are compiled once.
#include "backend/onedrive/api/api.h"

#include <nlohmann/json.hpp>
#include <tuple>
#include <type_traits>

#include "base/strfmt/format.h"
#include "lib/structs/fields.h"

namespace ferrow::backend::onedrive::api {

using J = nlohmann::json;

namespace {

// A body that did not have the expected shape; its text names the key.
struct BadField {
  // FromJSON turns this text into the returned error; it never leaves that function as an
  // exception.
  std::string text;
};

// Throwing here lets a reader stop at any depth without passing a status up through each record.
// Bad("size", "an integer") makes a text that names the key size and the shape that was wanted.
[[noreturn]] void Bad(std::string_view key, std::string_view want) {
  throw BadField{strfmt::Sprintf("json: field %q is not %s", key, want)};
}

// A non-object, a missing key and a JSON null all come back as nullptr, so most readers treat the
// three alike. The pointer goes into o itself and holds only as long as o is alive and unchanged.
const J* Find(const J& o, const char* key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return nullptr;
  return &*it;
}

// Value reads v, found under key, into out. List elements are read in
// place: an answer nested however deep is refused at its first level of
// the wrong shape, never copied.
void Value(const J& v, const char* key, std::string& out) {
  // The shape is tested before get, which would otherwise throw the library's own type error, and
  // that one does not carry our key.
  if (!v.is_string()) Bad(key, "a string");
  out = v.get<std::string>();
}

// Strict on purpose of shape: neither 0 or 1 nor the string "true" passes for a boolean.
void Value(const J& v, const char* key, bool& out) {
  if (!v.is_boolean()) Bad(key, "a boolean");
  out = v.get<bool>();
}

// The library keeps 5 as an integer but 5.0 as floating point, so 5.0 is refused here although its
// value is whole.
void Value(const J& v, const char* key, int64_t& out) {
  if (!v.is_number_integer()) Bad(key, "an integer");
  out = v.get<int64_t>();
}

// Wider than the integer reader: is_number holds for integers too, so both 5 and 5.0 are taken.
void Value(const J& v, const char* key, double& out) {
  if (!v.is_number()) Bad(key, "a number");
  out = v.get<double>();
}

// Uses the kRFC3339Nano layout, whereas a Timestamp goes through ParseTimestamp and must end in Z.
// When parsing fails the error carries the parser's message alone, without the key.
void Value(const J& v, const char* key, time::Time& out) {
  if (!v.is_string()) Bad(key, "a time");
  // get_ref hands out the stored string without a copy; it needs the string test above, as it
  // throws on any other type.
  auto t = time::Parse(time::kRFC3339Nano, v.get_ref<const std::string&>());
  if (!t) throw BadField{t.error().Message()};
  out = *t;
}

// The fallback for nested records; the plain overloads above and the optional and vector templates
// below are better matches for their own types.
template <class T>
void Value(const J& v, const char* key, T& out) {
  // Without this test a string or list in a record's place would pass as an empty record, because
  // Find returns nullptr for each key of a non-object.
  if (!v.is_object()) Bad(key, "a record");
  from_json(v, out);
}

// Reads into a fresh T and moves it over only after success, so a throw leaves out as it was, and
// nothing from an earlier value mixes into the new one.
template <class T>
void Value(const J& v, const char* key, std::optional<T>& out) {
  T t{};
  Value(v, key, t);
  out = std::move(t);
}

// A null element is the element's empty value.
template <class T>
void Value(const J& v, const char* key, std::vector<T>& out) {
  if (!v.is_array()) Bad(key, "a list");
  // The list replaces what out held; it is not appended. If an element further on throws, out
  // keeps the elements read so far.
  out.clear();
  out.reserve(v.size());
  for (const J& e : v) {
    // Each element starts fresh, and a null one is still pushed, so count and positions match the
    // JSON: ["read", null] gives two strings, the second empty. Errors in an element name the
    // list's key, since elements have none.
    T t{};
    if (!e.is_null()) Value(e, key, t);
    out.push_back(std::move(t));
  }
}

// A missing or null key leaves out untouched, so a default or an earlier value survives. This is
// why FromJSON resets the record before reading.
template <class T>
void Get(const J& o, const char* key, T& out) {
  if (const J* v = Find(o, key)) Value(*v, key, out);
}

// Timestamps: a JSON null is an error too when the key is present, since
// the record's value has no empty form on the wire.
void Get(const J& o, const char* key, Timestamp& out) {
  if (!o.is_object()) return;
  auto it = o.find(key);
  if (it == o.end()) return;
  // Unlike the other readers this does not go through Find, so a null reaches from_json and is
  // refused there as a non-string.
  from_json(*it, out);
}

// More specialized than the general Get, so it wins for optionals. It differs in the absent case:
// a missing or null key clears the member instead of keeping its old value.
template <class T>
void Get(const J& o, const char* key, std::optional<T>& out) {
  if (const J* v = Find(o, key)) {
    Value(*v, key, out);
  } else {
    out.reset();
  }
}

// Writing: Put always writes; PutIf leaves an empty value out.
void Put(J& j, const char* key, const std::string& v) { j[key] = v; }
// These non-template overloads win over the record template below when the member type matches
// exactly.
void Put(J& j, const char* key, int64_t v) { j[key] = v; }
void Put(J& j, const char* key, bool v) { j[key] = v; }
void Put(J& j, const char* key, double v) { j[key] = v; }
void Put(J& j, const char* key, const Timestamp& v) { to_json(j[key], v); }
// The counterpart of the time::Time reader. Timestamp members take the overload above instead and
// are cut to milliseconds.
void Put(J& j, const char* key, const time::Time& v) { j[key] = v.RFC3339Nano(); }
// j[key] first creates the key as null; the record's to_json then fills it in place. For table
// records WriteFields turns that null into an object, so a record with nothing to write still
// appears as {} and not as null.
template <class T>
void Put(J& j, const char* key, const T& v) {
  to_json(j[key], v);
}
// An unset optional is written as an explicit null. On reading, Find treats that null as absent,
// so the member comes back unset. To leave the key out altogether, the field must be marked
// kIfSet.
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
    // Put can only write under a key, so each element is written into a throwaway object and moved
    // out of it. That reuses the overload choice for any element type: strings stay strings,
    // records become objects and an unset optional becomes null. An empty vector gives [].
    J holder = J::object();
    Put(holder, "v", e);
    arr.push_back(std::move(holder["v"]));
  }
  j[key] = std::move(arr);
}

// The Empty overloads decide what kIfSet leaves out. A double has none of its own and would be
// ambiguous between int64_t and bool, so a double member cannot be marked kIfSet.
bool Empty(const std::string& v) { return v.empty(); }
bool Empty(int64_t v) { return v == 0; }
// False counts as empty: a plain bool marked kIfSet is written only when true.
bool Empty(bool v) { return !v; }
// Only presence counts, not the content: an optional that holds "" or false is still written.
template <class T>
bool Empty(const std::optional<T>& v) {
  return !v.has_value();
}
template <class T>
bool Empty(const std::vector<T>& v) {
  return v.empty();
}

// Absent here means no key at all, not a null, which lets a request say nothing about a value it
// does not want to touch.
template <class T>
void PutIf(J& j, const char* key, const T& v) {
  if (!Empty(v)) Put(j, key, v);
}

// An existing object keeps its keys, so several records can be written into the same j; anything
// else, such as the null of a new key, is replaced. It must run before the first Put, since j[key]
// throws on a string or list.
void Object(J& j) {
  if (!j.is_object()) j = J::object();
}

// A record's field table (lib/structs/fields.h): each key with its
// member, written always or, with kIfSet, only when not empty.
using lib::structs::Field;
using lib::structs::kIfSet;

template <class R, class... F>
void WriteFields(J& j, const R& v, const std::tuple<F...>& fields) {
  Object(j);
  lib::structs::EachField(fields, [&](const auto& f) {
    // The choice is made at compile time, so an Empty overload has to exist only for members
    // marked kIfSet. remove_cvref_t is needed because decltype(f) is a reference, and a reference
    // type has no members to name.
    if constexpr (std::remove_cvref_t<decltype(f)>::ifSet) {
      PutIf(j, f.key, v.*f.member);
    } else {
      Put(j, f.key, v.*f.member);
    }
  });
}

// kIfSet plays no part in reading; the member's type alone picks the Get overload. Keys the table
// does not name are ignored. A bad field throws at once and leaves v partly filled.
template <class R, class... F>
void ReadFields(const J& j, R& v, const std::tuple<F...>& fields) {
  lib::structs::EachField(fields, [&](const auto& f) { Get(j, f.key, v.*f.member); });
}

}  // namespace

// ---- Timestamp ----

std::string FormatTimestamp(const time::Time& t) {
  // The layout's Z is literal text, so the move to UTC must come first: 10:00 at +02:00 has to go
  // out as 08:00Z, not 10:00Z. Truncate cuts and does not round, so .1239 seconds becomes .123.
  return t.UTC().Truncate(time::Millisecond).Format("2006-01-02T15:04:05.999Z");
}

Result<time::Time> ParseTimestamp(std::string_view text) {
  // An offset is refused even when it means the same instant, so "+00:00" fails here; so does a
  // lower-case z.
  if (!text.ends_with("Z")) {
    return Unexpected(errors::New("parsing time %q: the zone must be \"Z\"", text));
  }
  auto t = time::Parse("2006-01-02T15:04:05Z", text);
  if (!t) return Unexpected(t.error());
  return t->UTC();
}

// Replaces j with a string rather than filling an object, so a Timestamp can be a member but not a
// body of its own.
void to_json(J& j, const Timestamp& v) { j = FormatTimestamp(v.T); }

// Both failures throw before v.T is assigned, so v keeps its old time. Neither text names the key,
// as it is not known here.
void from_json(const J& j, Timestamp& v) {
  if (!j.is_string()) throw BadField{"json: a time must be a string"};
  auto t = ParseTimestamp(j.get_ref<const std::string&>());
  if (!t) throw BadField{t.error().Message()};
  v.T = *t;
}

// ---- Error ----

std::string Error::Message() const {
  // Joins code, inner code and message, leaving out the inner code when it is empty. With code
  // "invalidRequest", inner "nameExists" and message "Taken" it gives "invalidRequest: nameExists:
  // Taken"; without the inner code, "invalidRequest: Taken".
  std::string out = ErrorInfo.Code;
  if (!ErrorInfo.InnerError.Code.empty()) out += ": " + ErrorInfo.InnerError.Code;
  out += ": " + ErrorInfo.Message;
  return out;
}

// Two types share a name here: plain Error is this namespace's JSON record, while ferrow::Error is
// the general error that FromJSON returns.
const Error* AsError(const ferrow::Error& err) { return ferrow::As<Error>(err); }

// Written by hand because the members sit below an "error" key, which a flat field table cannot
// express. All keys are written, even with empty values.
void to_json(J& j, const Error& v) {
  Object(j);
  J info = J::object();
  info["code"] = v.ErrorInfo.Code;
  info["message"] = v.ErrorInfo.Message;
  // The double braces hold one key and value pair, which the library builds as an object.
  info["innererror"] = J{{"code", v.ErrorInfo.InnerError.Code}};
  j["error"] = std::move(info);
}

// A body without "error" is not a failure: v simply stays as it was, which is empty after
// FromJSON. Callers must look at the code or message to tell whether there was anything in it.
void from_json(const J& j, Error& v) {
  if (const J* info = Find(j, "error")) {
    // Get on a non-object would quietly read nothing, so the nested levels test their shape
    // themselves, as Value does for table records.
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

constexpr std::tuple kIdentityFields{
    Field{"displayName", &Identity::DisplayName, kIfSet},
    Field{"id", &Identity::ID, kIfSet},
    Field{"email", &Identity::Email, kIfSet},
    Field{"loginName", &Identity::LoginName, kIfSet}};
// All four fields are kIfSet, so an empty identity is written as {}.
void to_json(J& j, const Identity& v) { WriteFields(j, v, kIdentityFields); }
void from_json(const J& j, Identity& v) { ReadFields(j, v, kIdentityFields); }

// No field is kIfSet, so all six keys are written whether or not they hold anything.
constexpr std::tuple kIdentitySetFields{
    Field{"user", &IdentitySet::User},
    Field{"application", &IdentitySet::Application},
    Field{"device", &IdentitySet::Device},
    Field{"group", &IdentitySet::Group},
    Field{"siteGroup", &IdentitySet::SiteGroup},
    Field{"siteUser", &IdentitySet::SiteUser}};
void to_json(J& j, const IdentitySet& v) { WriteFields(j, v, kIdentitySetFields); }
void from_json(const J& j, IdentitySet& v) { ReadFields(j, v, kIdentitySetFields); }

// Shares three keys with Identity, but here they are written even when empty.
constexpr std::tuple kUserFields{
    Field{"email", &User::Email},
    Field{"id", &User::ID},
    Field{"displayName", &User::DisplayName}};
void to_json(J& j, const User& v) { WriteFields(j, v, kUserFields); }
void from_json(const J& j, User& v) { ReadFields(j, v, kUserFields); }

constexpr std::tuple kLastModifiedByFields{Field{"user", &LastModifiedBy::User}};
void to_json(J& j, const LastModifiedBy& v) { WriteFields(j, v, kLastModifiedByFields); }
void from_json(const J& j, LastModifiedBy& v) { ReadFields(j, v, kLastModifiedByFields); }

// ---- The drive item ----

constexpr std::tuple kItemReferenceFields{
    Field{"driveId", &ItemReference::DriveID},
    Field{"id", &ItemReference::ID},
    Field{"path", &ItemReference::Path},
    Field{"driveType", &ItemReference::DriveType}};
void to_json(J& j, const ItemReference& v) { WriteFields(j, v, kItemReferenceFields); }
void from_json(const J& j, ItemReference& v) { ReadFields(j, v, kItemReferenceFields); }

constexpr std::tuple kFolderFacetFields{Field{"childCount", &FolderFacet::ChildCount}};
void to_json(J& j, const FolderFacet& v) { WriteFields(j, v, kFolderFacetFields); }
void from_json(const J& j, FolderFacet& v) { ReadFields(j, v, kFolderFacetFields); }

// Every hash key is written even when its member is empty; on reading, the ones a file lacks keep
// their default.
constexpr std::tuple kHashesTypeFields{
    Field{"sha1Hash", &HashesType::Sha1Hash},
    Field{"crc32Hash", &HashesType::Crc32Hash},
    Field{"quickXorHash", &HashesType::QuickXorHash},
    Field{"sha256Hash", &HashesType::Sha256Hash}};
void to_json(J& j, const HashesType& v) { WriteFields(j, v, kHashesTypeFields); }
void from_json(const J& j, HashesType& v) { ReadFields(j, v, kHashesTypeFields); }

constexpr std::tuple kFileFacetFields{Field{"mimeType", &FileFacet::MimeType}, Field{"hashes", &FileFacet::Hashes}};
void to_json(J& j, const FileFacet& v) { WriteFields(j, v, kFileFacetFields); }
void from_json(const J& j, FileFacet& v) { ReadFields(j, v, kFileFacetFields); }

// A zero time is "not set" and is never sent.
void to_json(J& j, const FileSystemInfoFacet& v) {
  // Makes j an object even if both times are zero, so the result is then {} and not null. The zero
  // tests are spelled out because no Empty overload above takes a Timestamp, which rules out
  // kIfSet.
  Object(j);
  if (!v.CreatedDateTime.T.IsZero()) Put(j, "createdDateTime", v.CreatedDateTime);
  if (!v.LastModifiedDateTime.T.IsZero()) Put(j, "lastModifiedDateTime", v.LastModifiedDateTime);
}
// Since zero times are left out on writing, a missing key reads back as the zero time of a fresh
// record. An explicit null is an error.
void from_json(const J& j, FileSystemInfoFacet& v) {
  Get(j, "createdDateTime", v.CreatedDateTime);
  Get(j, "lastModifiedDateTime", v.LastModifiedDateTime);
}

constexpr std::tuple kPackageFacetFields{Field{"type", &PackageFacet::Type}};
void to_json(J& j, const PackageFacet& v) { WriteFields(j, v, kPackageFacetFields); }
void from_json(const J& j, PackageFacet& v) { ReadFields(j, v, kPackageFacetFields); }

// The facet holds no data: that the key is there at all is the message. Reading ignores whatever
// the object contains, Value having already checked that it is one.
void to_json(J& j, const DeletedFacet&) { j = J::object(); }
void from_json(const J&, DeletedFacet&) {}
void to_json(J& j, const MalwareFacet&) { j = J::object(); }
void from_json(const J&, MalwareFacet&) {}

constexpr std::tuple kSharedTypeFields{
    Field{"owner", &SharedType::Owner},
    Field{"scope", &SharedType::Scope},
    Field{"sharedBy", &SharedType::SharedBy},
    Field{"sharedDateTime", &SharedType::SharedDateTime}};
void to_json(J& j, const SharedType& v) { WriteFields(j, v, kSharedTypeFields); }
void from_json(const J& j, SharedType& v) { ReadFields(j, v, kSharedTypeFields); }

// Largely repeats the keys of Item, for the item a shared entry points at. The Item getters at the
// end choose between these values and the item's own.
constexpr std::tuple kRemoteItemFacetFields{
    Field{"id", &RemoteItemFacet::ID},
    Field{"name", &RemoteItemFacet::Name},
    Field{"createdBy", &RemoteItemFacet::CreatedBy},
    Field{"lastModifiedBy", &RemoteItemFacet::LastModifiedBy},
    Field{"createdDateTime", &RemoteItemFacet::CreatedDateTime},
    Field{"lastModifiedDateTime", &RemoteItemFacet::LastModifiedDateTime},
    Field{"folder", &RemoteItemFacet::Folder},
    Field{"file", &RemoteItemFacet::File},
    Field{"package", &RemoteItemFacet::Package},
    Field{"fileSystemInfo", &RemoteItemFacet::FileSystemInfo},
    Field{"parentReference", &RemoteItemFacet::ParentReference},
    Field{"size", &RemoteItemFacet::Size},
    Field{"webUrl", &RemoteItemFacet::WebURL}};
void to_json(J& j, const RemoteItemFacet& v) { WriteFields(j, v, kRemoteItemFacetFields); }
void from_json(const J& j, RemoteItemFacet& v) { ReadFields(j, v, kRemoteItemFacetFields); }

// Only description, malware and shared are left out when empty. All the rest is written each time,
// unset optionals as null, so a written Item is a full record and not a partial update; Metadata
// and MoveItemRequest serve for that.
constexpr std::tuple kItemFields{
    Field{"id", &Item::ID},
    Field{"name", &Item::Name},
    Field{"eTag", &Item::ETag},
    Field{"cTag", &Item::CTag},
    Field{"createdBy", &Item::CreatedBy},
    Field{"lastModifiedBy", &Item::LastModifiedBy},
    Field{"createdDateTime", &Item::CreatedDateTime},
    Field{"lastModifiedDateTime", &Item::LastModifiedDateTime},
    Field{"size", &Item::Size},
    Field{"parentReference", &Item::ParentReference},
    Field{"webUrl", &Item::WebURL},
    Field{"description", &Item::Description, kIfSet},
    Field{"folder", &Item::Folder},
    Field{"file", &Item::File},
    Field{"remoteItem", &Item::RemoteItem},
    Field{"fileSystemInfo", &Item::FileSystemInfo},
    Field{"package", &Item::Package},
    Field{"deleted", &Item::Deleted},
    Field{"malware", &Item::Malware, kIfSet},
    Field{"shared", &Item::Shared, kIfSet}};
void to_json(J& j, const Item& v) { WriteFields(j, v, kItemFields); }
void from_json(const J& j, Item& v) { ReadFields(j, v, kItemFields); }

// ---- Pages ----

constexpr std::tuple kListChildrenResponseFields{
    Field{"value", &ListChildrenResponse::Value},
    Field{"@odata.nextLink", &ListChildrenResponse::NextLink}};
void to_json(J& j, const ListChildrenResponse& v) { WriteFields(j, v, kListChildrenResponseFields); }
// One item of the wrong shape throws and so fails the whole page. A missing next link leaves the
// member at its default, which is how the last page shows.
void from_json(const J& j, ListChildrenResponse& v) { ReadFields(j, v, kListChildrenResponseFields); }

// The keys with @ and dots are plain names looked up whole; the dots do not mean nesting.
constexpr std::tuple kDeltaResponseFields{
    Field{"value", &DeltaResponse::Value},
    Field{"@odata.nextLink", &DeltaResponse::NextLink},
    Field{"@odata.deltaLink", &DeltaResponse::DeltaLink},
    Field{"@delta.token", &DeltaResponse::DeltaToken}};
void to_json(J& j, const DeltaResponse& v) { WriteFields(j, v, kDeltaResponseFields); }
void from_json(const J& j, DeltaResponse& v) { ReadFields(j, v, kDeltaResponseFields); }

// ---- Drives, sites, quota ----

constexpr std::tuple kQuotaFields{
    Field{"total", &Quota::Total},
    Field{"used", &Quota::Used},
    Field{"remaining", &Quota::Remaining},
    Field{"deleted", &Quota::Deleted},
    Field{"state", &Quota::State}};
void to_json(J& j, const Quota& v) { WriteFields(j, v, kQuotaFields); }
void from_json(const J& j, Quota& v) { ReadFields(j, v, kQuotaFields); }

constexpr std::tuple kDriveFields{
    Field{"id", &Drive::ID},
    Field{"driveType", &Drive::DriveType},
    Field{"owner", &Drive::Owner},
    Field{"quota", &Drive::Quota}};
void to_json(J& j, const Drive& v) { WriteFields(j, v, kDriveFields); }
void from_json(const J& j, Drive& v) { ReadFields(j, v, kDriveFields); }

// Member names and wire keys differ here: DriveID is read from "id" and DriveName from "name".
constexpr std::tuple kDriveResourceFields{
    Field{"id", &DriveResource::DriveID},
    Field{"name", &DriveResource::DriveName},
    Field{"driveType", &DriveResource::DriveType}};
void to_json(J& j, const DriveResource& v) { WriteFields(j, v, kDriveResourceFields); }
void from_json(const J& j, DriveResource& v) { ReadFields(j, v, kDriveResourceFields); }

constexpr std::tuple kDrivesResponseFields{Field{"value", &DrivesResponse::Drives}};
void to_json(J& j, const DrivesResponse& v) { WriteFields(j, v, kDrivesResponseFields); }
void from_json(const J& j, DrivesResponse& v) { ReadFields(j, v, kDrivesResponseFields); }

// SiteName comes from "displayName", not from a "name" key.
constexpr std::tuple kSiteResourceFields{
    Field{"id", &SiteResource::SiteID},
    Field{"displayName", &SiteResource::SiteName},
    Field{"webUrl", &SiteResource::SiteURL}};
void to_json(J& j, const SiteResource& v) { WriteFields(j, v, kSiteResourceFields); }
void from_json(const J& j, SiteResource& v) { ReadFields(j, v, kSiteResourceFields); }

constexpr std::tuple kSiteResponseFields{Field{"value", &SiteResponse::Sites}};
void to_json(J& j, const SiteResponse& v) { WriteFields(j, v, kSiteResponseFields); }
void from_json(const J& j, SiteResponse& v) { ReadFields(j, v, kSiteResponseFields); }

// ---- Item and upload requests ----

constexpr std::tuple kCreateItemRequestFields{
    Field{"name", &CreateItemRequest::Name},
    Field{"folder", &CreateItemRequest::Folder},
    Field{"@name.conflictBehavior", &CreateItemRequest::ConflictBehavior}};
void to_json(J& j, const CreateItemRequest& v) { WriteFields(j, v, kCreateItemRequestFields); }
void from_json(const J& j, CreateItemRequest& v) { ReadFields(j, v, kCreateItemRequestFields); }

// A FileSystemInfo that is present but has two zero times counts as empty, since it would be
// written as {} and tell the receiver nothing. One nonzero time or any description makes the
// metadata worth sending.
bool Metadata::IsEmpty() const {
  if (!Description.empty()) return false;
  return !FileSystemInfo ||
         (FileSystemInfo->CreatedDateTime.T.IsZero() && FileSystemInfo->LastModifiedDateTime.T.IsZero());
}

// Both fields are kIfSet, so only what is set is sent: a description alone gives an object with
// that single key.
constexpr std::tuple kMetadataFields{
    Field{"description", &Metadata::Description, kIfSet},
    Field{"fileSystemInfo", &Metadata::FileSystemInfo, kIfSet}};
void to_json(J& j, const Metadata& v) { WriteFields(j, v, kMetadataFields); }
void from_json(const J& j, Metadata& v) { ReadFields(j, v, kMetadataFields); }

// Flattens both parts into one object. With name "a" and description "b", "name" and "description"
// end up side by side, with no "metadata" level between them.
void to_json(J& j, const CreateItemWithMetadataRequest& v) {
  to_json(j, v.Create);
  J meta;
  to_json(meta, v.Metadata);
  // The metadata is built apart and copied key by key, so on a clash its value would win; the two
  // tables share no key today. WriteFields has made meta an object, so with nothing set the loop
  // does not run.
  for (auto& [k, e] : meta.items()) j[k] = e;
}
// Both parts read the same object, each taking just the keys of its own table.
void from_json(const J& j, CreateItemWithMetadataRequest& v) {
  from_json(j, v.Create);
  from_json(j, v.Metadata);
}

// Not kIfSet, unlike the same key in Metadata: the key is written in any case.
constexpr std::tuple kSetFileSystemInfoFields{Field{"fileSystemInfo", &SetFileSystemInfo::FileSystemInfo}};
void to_json(J& j, const SetFileSystemInfo& v) { WriteFields(j, v, kSetFileSystemInfoFields); }
void from_json(const J& j, SetFileSystemInfo& v) { ReadFields(j, v, kSetFileSystemInfoFields); }

constexpr std::tuple kCreateUploadRequestFields{Field{"item", &CreateUploadRequest::Item}};
void to_json(J& j, const CreateUploadRequest& v) { WriteFields(j, v, kCreateUploadRequestFields); }
void from_json(const J& j, CreateUploadRequest& v) { ReadFields(j, v, kCreateUploadRequestFields); }

constexpr std::tuple kCreateUploadResponseFields{
    Field{"uploadUrl", &CreateUploadResponse::UploadURL},
    Field{"expirationDateTime", &CreateUploadResponse::ExpirationDateTime},
    Field{"nextExpectedRanges", &CreateUploadResponse::NextExpectedRanges}};
void to_json(J& j, const CreateUploadResponse& v) { WriteFields(j, v, kCreateUploadResponseFields); }
void from_json(const J& j, CreateUploadResponse& v) { ReadFields(j, v, kCreateUploadResponseFields); }

// The same two keys as in CreateUploadResponse, without the upload address, so that one has to be
// kept from the first answer.
constexpr std::tuple kUploadFragmentResponseFields{
    Field{"expirationDateTime", &UploadFragmentResponse::ExpirationDateTime},
    Field{"nextExpectedRanges", &UploadFragmentResponse::NextExpectedRanges}};
void to_json(J& j, const UploadFragmentResponse& v) { WriteFields(j, v, kUploadFragmentResponseFields); }
void from_json(const J& j, UploadFragmentResponse& v) { ReadFields(j, v, kUploadFragmentResponseFields); }

// Everything is kIfSet, so the request names only what changes: a pure rename sends "name" and
// nothing else, and the parent is not mentioned.
constexpr std::tuple kMoveItemRequestFields{
    Field{"parentReference", &MoveItemRequest::ParentReference, kIfSet},
    Field{"name", &MoveItemRequest::Name, kIfSet},
    Field{"fileSystemInfo", &MoveItemRequest::FileSystemInfo, kIfSet}};
void to_json(J& j, const MoveItemRequest& v) { WriteFields(j, v, kMoveItemRequestFields); }
void from_json(const J& j, MoveItemRequest& v) { ReadFields(j, v, kMoveItemRequestFields); }

// In contrast to MoveItemRequest both keys are written even when empty.
constexpr std::tuple kCopyItemRequestFields{
    Field{"parentReference", &CopyItemRequest::ParentReference},
    Field{"name", &CopyItemRequest::Name}};
void to_json(J& j, const CopyItemRequest& v) { WriteFields(j, v, kCopyItemRequestFields); }
void from_json(const J& j, CopyItemRequest& v) { ReadFields(j, v, kCopyItemRequestFields); }

constexpr std::tuple kAsyncOperationStatusFields{
    Field{"percentageComplete", &AsyncOperationStatus::PercentageComplete},
    Field{"status", &AsyncOperationStatus::Status},
    Field{"errorCode", &AsyncOperationStatus::ErrorCode}};
void to_json(J& j, const AsyncOperationStatus& v) { WriteFields(j, v, kAsyncOperationStatusFields); }
void from_json(const J& j, AsyncOperationStatus& v) { ReadFields(j, v, kAsyncOperationStatusFields); }

// ---- Links and versions ----

constexpr std::tuple kCreateShareLinkRequestFields{
    Field{"type", &CreateShareLinkRequest::Type},
    Field{"scope", &CreateShareLinkRequest::Scope, kIfSet},
    Field{"password", &CreateShareLinkRequest::Password, kIfSet},
    Field{"expirationDateTime", &CreateShareLinkRequest::Expiry, kIfSet}};
// Only "type" is written unconditionally; scope, password and expiry appear when set.
void to_json(J& j, const CreateShareLinkRequest& v) { WriteFields(j, v, kCreateShareLinkRequestFields); }
void from_json(const J& j, CreateShareLinkRequest& v) { ReadFields(j, v, kCreateShareLinkRequestFields); }

// Done by hand for the nested link and application levels. Those are written in full even when
// empty, so reading the result back finds each level.
void to_json(J& j, const CreateShareLinkResponse& v) {
  Object(j);
  Put(j, "id", v.ID);
  Put(j, "roles", v.Roles);
  j["link"] = J{{"type", v.Link.Type},
                {"scope", v.Link.Scope},
                {"webUrl", v.Link.WebURL},
                {"application", J{{"id", v.Link.Application.ID}, {"displayName", v.Link.Application.DisplayName}}}};
}
// A missing link or application leaves its members as they were; one that is present but not an
// object is an error.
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

constexpr std::tuple kVersionFields{
    Field{"id", &Version::ID},
    Field{"lastModifiedDateTime", &Version::LastModifiedDateTime},
    Field{"size", &Version::Size},
    Field{"lastModifiedBy", &Version::LastModifiedBy}};
void to_json(J& j, const Version& v) { WriteFields(j, v, kVersionFields); }
void from_json(const J& j, Version& v) { ReadFields(j, v, kVersionFields); }

constexpr std::tuple kVersionsResponseFields{Field{"value", &VersionsResponse::Versions}};
void to_json(J& j, const VersionsResponse& v) { WriteFields(j, v, kVersionsResponseFields); }
void from_json(const J& j, VersionsResponse& v) { ReadFields(j, v, kVersionsResponseFields); }

// ---- Permissions ----

constexpr std::tuple kSharingLinkTypeFields{
    Field{"application", &SharingLinkType::Application, kIfSet},
    Field{"type", &SharingLinkType::Type, kIfSet},
    Field{"scope", &SharingLinkType::Scope, kIfSet},
    Field{"webHtml", &SharingLinkType::WebHTML, kIfSet},
    Field{"webUrl", &SharingLinkType::WebURL, kIfSet}};
void to_json(J& j, const SharingLinkType& v) { WriteFields(j, v, kSharingLinkTypeFields); }
void from_json(const J& j, SharingLinkType& v) { ReadFields(j, v, kSharingLinkTypeFields); }

constexpr std::tuple kSharingInvitationTypeFields{
    Field{"email", &SharingInvitationType::Email, kIfSet},
    Field{"invitedBy", &SharingInvitationType::InvitedBy, kIfSet},
    Field{"signInRequired", &SharingInvitationType::SignInRequired, kIfSet}};
void to_json(J& j, const SharingInvitationType& v) { WriteFields(j, v, kSharingInvitationTypeFields); }
void from_json(const J& j, SharingInvitationType& v) { ReadFields(j, v, kSharingInvitationTypeFields); }

// The match is exact, so any other drive type, the empty string included, selects the V2 member.
// There is no fallback: the chosen member may be unset while the other is filled. The reference
// points into this record and must not outlive it.
const std::optional<IdentitySet>& PermissionsType::GetGrantedTo(std::string_view driveType) const {
  return driveType == "personal" ? GrantedTo : GrantedToV2;
}

// Chooses by the same rule as GetGrantedTo. A null in the JSON list is kept as an unset element,
// so callers must test each entry before using it.
const std::vector<std::optional<IdentitySet>>& PermissionsType::GetGrantedToIdentities(
    std::string_view driveType) const {
  return driveType == "personal" ? GrantedToIdentities : GrantedToIdentitiesV2;
}

// The old and the V2 forms are read side by side and neither is derived from the other; the
// getters above pick one by drive type.
constexpr std::tuple kPermissionsTypeFields{
    Field{"id", &PermissionsType::ID},
    Field{"grantedTo", &PermissionsType::GrantedTo, kIfSet},
    Field{"grantedToIdentities", &PermissionsType::GrantedToIdentities, kIfSet},
    Field{"grantedToV2", &PermissionsType::GrantedToV2, kIfSet},
    Field{"grantedToIdentitiesV2", &PermissionsType::GrantedToIdentitiesV2, kIfSet},
    Field{"invitation", &PermissionsType::Invitation, kIfSet},
    Field{"inheritedFrom", &PermissionsType::InheritedFrom, kIfSet},
    Field{"link", &PermissionsType::Link, kIfSet},
    Field{"roles", &PermissionsType::Roles, kIfSet},
    Field{"shareId", &PermissionsType::ShareID, kIfSet}};
void to_json(J& j, const PermissionsType& v) { WriteFields(j, v, kPermissionsTypeFields); }
void from_json(const J& j, PermissionsType& v) { ReadFields(j, v, kPermissionsTypeFields); }

constexpr std::tuple kPermissionsResponseFields{Field{"value", &PermissionsResponse::Value}};
void to_json(J& j, const PermissionsResponse& v) { WriteFields(j, v, kPermissionsResponseFields); }
void from_json(const J& j, PermissionsResponse& v) { ReadFields(j, v, kPermissionsResponseFields); }

constexpr std::tuple kDriveRecipientFields{
    Field{"email", &DriveRecipient::Email, kIfSet},
    Field{"alias", &DriveRecipient::Alias, kIfSet},
    Field{"objectId", &DriveRecipient::ObjectID, kIfSet}};
void to_json(J& j, const DriveRecipient& v) { WriteFields(j, v, kDriveRecipientFields); }
void from_json(const J& j, DriveRecipient& v) { ReadFields(j, v, kDriveRecipientFields); }

constexpr std::tuple kAddPermissionsRequestFields{
    Field{"recipients", &AddPermissionsRequest::Recipients, kIfSet},
    Field{"message", &AddPermissionsRequest::Message, kIfSet},
    Field{"requireSignIn", &AddPermissionsRequest::RequireSignIn, kIfSet},
    Field{"sendInvitation", &AddPermissionsRequest::SendInvitation, kIfSet},
    Field{"roles", &AddPermissionsRequest::Roles, kIfSet},
    Field{"retainInheritedPermissions", &AddPermissionsRequest::RetainInheritedPermissions, kIfSet}};
void to_json(J& j, const AddPermissionsRequest& v) { WriteFields(j, v, kAddPermissionsRequestFields); }
void from_json(const J& j, AddPermissionsRequest& v) { ReadFields(j, v, kAddPermissionsRequestFields); }

// With no roles the whole request is written as {}.
constexpr std::tuple kUpdatePermissionsRequestFields{Field{"roles", &UpdatePermissionsRequest::Roles, kIfSet}};
void to_json(J& j, const UpdatePermissionsRequest& v) { WriteFields(j, v, kUpdatePermissionsRequestFields); }
void from_json(const J& j, UpdatePermissionsRequest& v) { ReadFields(j, v, kUpdatePermissionsRequestFields); }

// ---- Getters ----

std::string ItemReference::GetID() const {
  // A # marks an identifier that already names its drive, so it is not prefixed again. Drive "d1"
  // and ID "7" give "d1#7", and an ID of "d1#7" stays as it is.
  if (ID.find('#') != std::string::npos) return ID;
  return DriveID + "#" + ID;
}

std::string Item::GetID() const {
  // The remote's identifier wins when it has one; a remote item with an empty ID falls through to
  // the item's own.
  if (RemoteItem && !RemoteItem->ID.empty()) {
    // A shared item without a parent reference has no drive to name: its
    // bare identifier addresses it below the remote's own drive.
    if (!RemoteItem->ParentReference || RemoteItem->ID.find('#') != std::string::npos) return RemoteItem->ID;
    // The prefix is the drive of the remote's parent, not of the item's: remote ID "9" below drive
    // "d2" gives "d2#9" even if the item itself is listed in drive "d1".
    return RemoteItem->ParentReference->DriveID + "#" + RemoteItem->ID;
  }
  // Without a parent reference there is no drive to prefix, so the bare ID is returned.
  if (!ParentReference || ID.find('#') != std::string::npos) return ID;
  return ParentReference->DriveID + "#" + ID;
}

const ItemReference* Item::GetParentReference() const {
  // The order is the reverse of the getters below: the item's own parent wins and the remote's is
  // only a stand-by. GetDriveID follows this, so for a shared item it can name a different drive
  // than the prefix of GetID. The pointer goes into this Item and lives no longer than it.
  if (IsRemote() && !ParentReference && RemoteItem->ParentReference) return &*RemoteItem->ParentReference;
  return ParentReference ? &*ParentReference : nullptr;
}

// An empty string means that neither parent reference exists, or that the one chosen names no
// drive.
std::string Item::GetDriveID() const {
  const ItemReference* p = GetParentReference();
  return p ? p->DriveID : std::string();
}

// IsRemote() must be tested first, as it guards the dereference of RemoteItem; the getters below
// rely on the same order. An empty remote name falls back to the item's own.
std::string Item::GetName() const { return IsRemote() && !RemoteItem->Name.empty() ? RemoteItem->Name : Name; }

// nullptr means that neither the remote nor the item has the facet, so callers can use the result
// as a test for a folder.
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

// The facet is taken whole, never merged: if the remote's holds just one of the two times, the
// item's other time is not filled in.
const FileSystemInfoFacet* Item::GetFileSystemInfo() const {
  if (IsRemote() && RemoteItem->FileSystemInfo) return &*RemoteItem->FileSystemInfo;
  return FileSystemInfo ? &*FileSystemInfo : nullptr;
}

// A remote size of 0 counts as unknown. Remote 30 and own 12 give 30; remote 0 and own 12 give 12.
int64_t Item::GetSize() const { return IsRemote() && RemoteItem->Size != 0 ? RemoteItem->Size : Size; }

std::string Item::GetWebURL() const {
  return IsRemote() && !RemoteItem->WebURL.empty() ? RemoteItem->WebURL : WebURL;
}

// The choice is for the set as a whole: one filled identity in the remote's set hides all of the
// item's.
IdentitySet Item::GetCreatedBy() const {
  return IsRemote() && !RemoteItem->CreatedBy.IsEmpty() ? RemoteItem->CreatedBy : CreatedBy;
}

IdentitySet Item::GetLastModifiedBy() const {
  return IsRemote() && !RemoteItem->LastModifiedBy.IsEmpty() ? RemoteItem->LastModifiedBy : LastModifiedBy;
}

// This is the record's own time, not the one in fileSystemInfo, which GetFileSystemInfo returns. A
// zero remote time falls back to the item's, which may be zero too.
time::Time Item::GetCreatedDateTime() const {
  return IsRemote() && !RemoteItem->CreatedDateTime.T.IsZero() ? RemoteItem->CreatedDateTime.T : CreatedDateTime.T;
}

time::Time Item::GetLastModifiedDateTime() const {
  return IsRemote() && !RemoteItem->LastModifiedDateTime.T.IsZero() ? RemoteItem->LastModifiedDateTime.T
                                                                    : LastModifiedDateTime.T;
}

// Empty both when there is no package and when the package has no type; use GetPackage to tell the
// two apart.
std::string Item::GetPackageType() const {
  const PackageFacet* p = GetPackage();
  return p ? p->Type : std::string();
}

// ---- Entry points ----

template <class T>
ferrow::Error FromJSON(const J& j, T& rec) {
  try {
    // Needed because a list or string body would otherwise read as an empty record without any
    // error. It comes before the reset, so rec is untouched in this case.
    if (!j.is_object()) throw BadField{"json: the body is not a record"};
    // Fields missing from the body keep what rec held, so without the reset the next link of one
    // page could survive into the next. If reading then fails, rec is left partly filled and
    // should not be used.
    rec = T{};
    from_json(j, rec);
  } catch (const BadField& b) {
    // The text goes in as an argument and not as the format, since it can contain percent signs
    // taken from the body.
    return errors::New("%s", b.text);
  } catch (const J::exception& e) {
    // Catches what the JSON library throws itself, so neither kind of failure reaches the caller
    // as an exception.
    return errors::New("json: %s", e.what());
  }
  return nullptr;
}

template <class T>
J ToJSON(const T& rec) {
  // Starts as an object, so the record's to_json can add keys at once.
  J j = J::object();
  to_json(j, rec);
  return j;
}

// The two templates are defined in this source file, so other files can link only to the types
// listed below. A new record that callers read or write directly needs a line here; one that
// appears only inside others, such as Quota or Identity, does not.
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
