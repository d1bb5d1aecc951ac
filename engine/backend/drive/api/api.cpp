// Every JSON reading and writing of the Drive records lives in this one
// file, so that the JSON templates are compiled once.
#include "backend/drive/api/api.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/mime/related.h"
#include "base/strfmt/format.h"
#include "lib/rest/rest.h"
#include "lib/structs/fields.h"

namespace ferrow::backend::drive::api {

namespace {

using J = nlohmann::json;
using OJ = nlohmann::ordered_json;
namespace rest = lib::rest;

// A record that did not have the expected shape; its text names the key,
// never the value.
struct BadField {
  // Reaches the caller behind the name Decode was given, as in: drive file: field "size" is not a
  // 64-bit integer.
  std::string text;
};

// ---- The field tables ----
//
// One table per record, keys in record order: reading takes every key it
// names, writing gives them in that order (ordered JSON) and leaves out an
// empty value unless the record's ForceSendFields names its key.

using lib::structs::Field;

// Declared but not defined, so reading or writing a record that has no table fails to compile. A
// new record needs a specialization here; a new member needs one line in its record's table, as
// long as a Get and a Put take its type.
template <class R>
struct Table;

template <>
struct Table<User> {
  // Field pairs a JSON key with a pointer to member, and the tuple keeps the exact type of each
  // pointer. That type picks the Get and Put overloads later on, so a table need not say whether a
  // key holds a string, a number or a list.
  static constexpr std::tuple fields{
      Field{"displayName", &User::DisplayName}, Field{"emailAddress", &User::EmailAddress},
      Field{"kind", &User::Kind},               Field{"me", &User::Me},
      Field{"permissionId", &User::PermissionId}, Field{"photoLink", &User::PhotoLink}};
};

template <>
struct Table<ShortcutDetails> {
  static constexpr std::tuple fields{Field{"targetId", &ShortcutDetails::TargetId},
                                     Field{"targetMimeType", &ShortcutDetails::TargetMimeType},
                                     Field{"targetResourceKey", &ShortcutDetails::TargetResourceKey}};
};

template <>
struct Table<PermissionDetails> {
  static constexpr std::tuple fields{
      Field{"inherited", &PermissionDetails::Inherited}, Field{"inheritedFrom", &PermissionDetails::InheritedFrom},
      Field{"permissionType", &PermissionDetails::PermissionType}, Field{"role", &PermissionDetails::Role}};
};

template <>
struct Table<TeamDrivePermissionDetails> {
  static constexpr std::tuple fields{
      Field{"inherited", &TeamDrivePermissionDetails::Inherited},
      Field{"inheritedFrom", &TeamDrivePermissionDetails::InheritedFrom},
      Field{"role", &TeamDrivePermissionDetails::Role},
      Field{"teamDrivePermissionType", &TeamDrivePermissionDetails::TeamDrivePermissionType}};
};

template <>
struct Table<Permission> {
  static constexpr std::tuple fields{
      Field{"allowFileDiscovery", &Permission::AllowFileDiscovery},
      Field{"deleted", &Permission::Deleted},
      Field{"displayName", &Permission::DisplayName},
      Field{"domain", &Permission::Domain},
      Field{"emailAddress", &Permission::EmailAddress},
      Field{"expirationTime", &Permission::ExpirationTime},
      Field{"id", &Permission::Id},
      Field{"inheritedPermissionsDisabled", &Permission::InheritedPermissionsDisabled},
      Field{"kind", &Permission::Kind},
      Field{"pendingOwner", &Permission::PendingOwner},
      Field{"permissionDetails", &Permission::PermissionDetails},
      Field{"photoLink", &Permission::PhotoLink},
      Field{"role", &Permission::Role},
      Field{"teamDrivePermissionDetails", &Permission::TeamDrivePermissionDetails},
      Field{"type", &Permission::Type},
      Field{"view", &Permission::View}};
};

template <>
struct Table<PermissionList> {
  static constexpr std::tuple fields{Field{"kind", &PermissionList::Kind},
                                     Field{"nextPageToken", &PermissionList::NextPageToken},
                                     Field{"permissions", &PermissionList::Permissions}};
};

template <>
struct Table<File> {
  // This order is what Drive and the readers of ToJSON see, since writing walks the tuple from
  // front to back. A ForceSendFields list has no line here: it steers the writing but is not
  // written itself, so it does not come back when the JSON is read.
  static constexpr std::tuple fields{
      Field{"id", &File::Id},
      Field{"name", &File::Name},
      Field{"mimeType", &File::MimeType},
      Field{"description", &File::Description},
      Field{"size", &File::Size},
      Field{"md5Checksum", &File::Md5Checksum},
      Field{"sha1Checksum", &File::Sha1Checksum},
      Field{"sha256Checksum", &File::Sha256Checksum},
      Field{"trashed", &File::Trashed},
      Field{"explicitlyTrashed", &File::ExplicitlyTrashed},
      Field{"modifiedTime", &File::ModifiedTime},
      Field{"createdTime", &File::CreatedTime},
      Field{"sharedWithMeTime", &File::SharedWithMeTime},
      Field{"viewedByMeTime", &File::ViewedByMeTime},
      Field{"parents", &File::Parents},
      Field{"webViewLink", &File::WebViewLink},
      Field{"shortcutDetails", &File::ShortcutDetails},
      Field{"exportLinks", &File::ExportLinks},
      Field{"resourceKey", &File::ResourceKey},
      Field{"spaces", &File::Spaces},
      Field{"owners", &File::Owners},
      Field{"quotaBytesUsed", &File::QuotaBytesUsed},
      Field{"copyRequiresWriterPermission", &File::CopyRequiresWriterPermission},
      Field{"folderColorRgb", &File::FolderColorRgb},
      Field{"hasAugmentedPermissions", &File::HasAugmentedPermissions},
      Field{"permissionIds", &File::PermissionIds},
      Field{"permissions", &File::Permissions},
      Field{"properties", &File::Properties},
      Field{"starred", &File::Starred},
      Field{"viewedByMe", &File::ViewedByMe},
      Field{"writersCanShare", &File::WritersCanShare},
      Field{"driveId", &File::DriveId},
      Field{"kind", &File::Kind}};
};

template <>
struct Table<FileList> {
  static constexpr std::tuple fields{
      Field{"files", &FileList::Files}, Field{"incompleteSearch", &FileList::IncompleteSearch},
      Field{"kind", &FileList::Kind}, Field{"nextPageToken", &FileList::NextPageToken}};
};

template <>
struct Table<StorageQuota> {
  static constexpr std::tuple fields{
      Field{"limit", &StorageQuota::Limit}, Field{"usage", &StorageQuota::Usage},
      Field{"usageInDrive", &StorageQuota::UsageInDrive},
      Field{"usageInDriveTrash", &StorageQuota::UsageInDriveTrash}};
};

template <>
struct Table<About> {
  static constexpr std::tuple fields{
      Field{"exportFormats", &About::ExportFormats}, Field{"importFormats", &About::ImportFormats},
      Field{"storageQuota", &About::StorageQuota}, Field{"user", &About::User}};
};

template <>
struct Table<Drive> {
  static constexpr std::tuple fields{Field{"id", &Drive::Id}, Field{"kind", &Drive::Kind},
                                     Field{"name", &Drive::Name}, Field{"createdTime", &Drive::CreatedTime},
                                     Field{"hidden", &Drive::Hidden}};
};

template <>
struct Table<DriveList> {
  static constexpr std::tuple fields{Field{"drives", &DriveList::Drives}, Field{"kind", &DriveList::Kind},
                                     Field{"nextPageToken", &DriveList::NextPageToken}};
};

template <>
struct Table<Change> {
  static constexpr std::tuple fields{
      Field{"changeType", &Change::ChangeType}, Field{"driveId", &Change::DriveId}, Field{"file", &Change::File},
      Field{"fileId", &Change::FileId},         Field{"kind", &Change::Kind},       Field{"removed", &Change::Removed},
      Field{"time", &Change::Time}};
};

template <>
struct Table<ChangeList> {
  // Drive gives nextPageToken while more pages follow and newStartPageToken on the last page. The
  // one that is missing from an answer reads as an empty string, which is how a caller can tell
  // the two apart.
  static constexpr std::tuple fields{
      Field{"changes", &ChangeList::Changes}, Field{"kind", &ChangeList::Kind},
      Field{"newStartPageToken", &ChangeList::NewStartPageToken},
      Field{"nextPageToken", &ChangeList::NextPageToken}};
};

template <>
struct Table<StartPageToken> {
  // The member is called Token but the key on the wire is startPageToken; the two names in a Field
  // need not match.
  static constexpr std::tuple fields{Field{"kind", &StartPageToken::Kind},
                                     Field{"startPageToken", &StartPageToken::Token}};
};

template <>
struct Table<LabelField> {
  static constexpr std::tuple fields{
      Field{"dateString", &LabelField::DateString}, Field{"id", &LabelField::Id},
      Field{"integer", &LabelField::Integer},       Field{"kind", &LabelField::Kind},
      Field{"selection", &LabelField::Selection},   Field{"text", &LabelField::Text},
      Field{"user", &LabelField::User},             Field{"valueType", &LabelField::ValueType}};
};

template <>
struct Table<Label> {
  static constexpr std::tuple fields{Field{"fields", &Label::Fields}, Field{"id", &Label::Id},
                                     Field{"kind", &Label::Kind}, Field{"revisionId", &Label::RevisionId}};
};

template <>
struct Table<LabelList> {
  static constexpr std::tuple fields{Field{"kind", &LabelList::Kind}, Field{"labels", &LabelList::Labels},
                                     Field{"nextPageToken", &LabelList::NextPageToken}};
};

template <>
struct Table<LabelFieldModification> {
  static constexpr std::tuple fields{
      Field{"fieldId", &LabelFieldModification::FieldId},
      Field{"setDateValues", &LabelFieldModification::SetDateValues},
      Field{"setIntegerValues", &LabelFieldModification::SetIntegerValues},
      Field{"setSelectionValues", &LabelFieldModification::SetSelectionValues},
      Field{"setTextValues", &LabelFieldModification::SetTextValues},
      Field{"setUserValues", &LabelFieldModification::SetUserValues}};
};

template <>
struct Table<LabelModification> {
  static constexpr std::tuple fields{Field{"labelId", &LabelModification::LabelId},
                                     Field{"fieldModifications", &LabelModification::FieldModifications}};
};

template <>
struct Table<ModifyLabelsRequest> {
  static constexpr std::tuple fields{Field{"labelModifications", &ModifyLabelsRequest::LabelModifications}};
};

template <>
struct Table<ModifyLabelsResponse> {
  static constexpr std::tuple fields{Field{"kind", &ModifyLabelsResponse::Kind},
                                     Field{"modifiedLabels", &ModifyLabelsResponse::ModifiedLabels}};
};

template <>
struct Table<V2File> {
  // Reading asks for the keys of the table one by one, so whatever else a version 2 answer holds
  // is passed over without an error.
  static constexpr std::tuple fields{Field{"id", &V2File::Id}, Field{"downloadUrl", &V2File::DownloadUrl}};
};

// ---- Reading ----

const J* Find(const J& o, const char* key) {
  // A value that is no object, a missing key and a key set to null all give nullptr, so the
  // readers below treat the three alike. The pointer points into o and is good only as long as o
  // is.
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return nullptr;
  return &*it;
}

[[noreturn]] void Bad(const char* key, const char* want) {
  // The throw leaves nested records and lists in one go, and Decode turns it into an error. Only
  // the innermost key is named: a bad size in the third file of a list is reported as "size", with
  // neither "files" nor the position.
  throw BadField{strfmt::Sprintf("field %q is not %s", key, want)};
}

// Read gives the record of o: the keys of its table; a value that is not a
// record reads as the empty record, but for a file.
template <class R>
R Read(const J& o);

void Get(const J& o, const char* key, std::string& out) {
  // When the key is absent, out keeps what it held, which in Read is the default of a fresh
  // record. Absence is therefore not an error in any Get; a value of the wrong type is.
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

// Drive writes 64-bit numbers as JSON strings; a plain number is read too.
int64_t Int64Value(const J& v, const char* key) {
  // A number with a fraction or an exponent, such as 1.5 or 1e3, is held as floating point by the
  // JSON library. It fails this test and the string test after it, and is refused.
  if (v.is_number_integer()) return v.get<int64_t>();
  if (!v.is_string()) Bad(key, "a 64-bit integer");
  const std::string& s = v.get_ref<const std::string&>();
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // from_chars stops at the first character it can't use, so success alone is not enough: "12a"
  // gives 12 with end before the "a" and is refused here. A leading space or plus sign, and a
  // number outside 64 bits such as "9223372036854775808", set ec instead.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) Bad(key, "a 64-bit integer");
  return n;
}

void Get(const J& o, const char* key, int64_t& out) {
  if (const J* v = Find(o, key)) out = Int64Value(*v, key);
}

// The shared loop of the list readers. The read argument turns one item into a T and may throw
// BadField, which drops the whole record and not just the item.
template <class T, class F>
void List(const J& o, const char* key, std::vector<T>& out, F read) {
  if (const J* v = Find(o, key)) {
    if (!v->is_array()) Bad(key, "a list");
    out.clear();
    for (const J& item : *v) out.push_back(read(item));
  }
}

// Being no template, this overload wins over the one for std::vector<R>, which would look for a
// field table for std::string and fail to compile. The one for int64_t below is there for the same
// reason.
void Get(const J& o, const char* key, std::vector<std::string>& out) {
  List(o, key, out, [key](const J& v) {
    if (!v.is_string()) Bad(key, "a list of strings");
    return v.get<std::string>();
  });
}

void Get(const J& o, const char* key, std::vector<int64_t>& out) {
  List(o, key, out, [key](const J& v) { return Int64Value(v, key); });
}

// Covers lists of records. Read<R> calls Get for the members and so comes back here for lists
// inside lists, as deep as the record types nest.
template <class R>
void Get(const J& o, const char* key, std::vector<R>& out) {
  List(o, key, out, Read<R>);
}

void Get(const J& o, const char* key, std::map<std::string, std::string>& out) {
  if (const J* v = Find(o, key)) {
    if (!v->is_object()) Bad(key, "a map of strings");
    for (const auto& [k, item] : v->items()) {
      // One value of the wrong type refuses the whole map; the error names the key of the map and
      // not the entry.
      if (!item.is_string()) Bad(key, "a map of strings");
      out[k] = item.get<std::string>();
    }
  }
}

void Get(const J& o, const char* key, std::map<std::string, std::vector<std::string>>& out) {
  if (const J* v = Find(o, key)) {
    if (!v->is_object()) Bad(key, "a map of lists");
    for (const auto& [k, item] : v->items()) {
      if (!item.is_array()) Bad(key, "a map of lists");
      // Made before the items are read, so a name with an empty list stays in the map: {"a": []}
      // gives "a" with no items.
      std::vector<std::string>& list = out[k];
      for (const J& s : item) {
        if (!s.is_string()) Bad(key, "a map of lists");
        list.push_back(s.get<std::string>());
      }
    }
  }
}

template <class R>
void Get(const J& o, const char* key, std::map<std::string, R>& out) {
  if (const J* v = Find(o, key)) {
    if (!v->is_object()) Bad(key, "a map of records");
    // An entry that is not an object still gets its name in the map, with an empty record. The
    // overload for std::optional below is stricter and refuses such a value.
    for (const auto& [k, item] : v->items()) out[k] = Read<R>(item);
  }
}

template <class R>
void Get(const J& o, const char* key, std::optional<R>& out) {
  // A null or missing key leaves out unset, while {} sets it to an empty record, so the two can be
  // told apart after reading.
  if (const J* v = Find(o, key)) {
    if (!v->is_object()) Bad(key, "a record");
    out = Read<R>(*v);
  }
}

template <class R>
R Read(const J& o) {
  if constexpr (std::is_same_v<R, File>) {
    // Without this check a list, a string or a null where a file belongs would pass as a file with
    // no id. It also holds for files inside lists: {"files": [null]} is refused, while a null in a
    // list of permissions gives an empty permission.
    if (!o.is_object()) throw BadField{"a file is not a record"};
  }
  R r;
  // The type of r.*f.member chooses the Get overload at compile time, once for each field. A Get
  // that throws ends the walk, and the half-filled r is lost with it.
  lib::structs::EachField(Table<R>::fields, [&](const auto& f) { Get(o, f.key, r.*f.member); });
  return r;
}

// Parse reads one JSON value; its error gives the byte and what was wrong
// there, never the text.
Result<J> Parse(std::string_view text, std::string_view what) {
  try {
    return J::parse(text.begin(), text.end());
  } catch (const J::parse_error& e) {
    // Built from the position alone, because the message of the library's own exception can quote
    // part of the text.
    return Unexpected(errors::New("%s: invalid JSON at byte %d", what, static_cast<int64_t>(e.byte)));
  } catch (const J::exception&) {
    return Unexpected(errors::New("%s: invalid JSON", what));
  }
}

template <class T, class F>
Result<T> Decode(std::string_view text, std::string_view what, F read) {
  // Parsing and reading fail in different ways: Parse already gives a Result, while the readers
  // throw. The try below turns the second kind into an error too, so neither BadField nor an
  // exception of the JSON library gets out to the callers in this namespace.
  auto j = Parse(text, what);
  if (!j) return Unexpected(j.error());
  try {
    return read(*j);
  } catch (const BadField& bad) {
    // Keep BadField apart from the handler below: its text was made by the readers and holds key
    // names, so it can be shown, while the library's exception text is dropped.
    return Unexpected(errors::New("%s: %s", what, bad.text));
  } catch (const J::exception&) {
    return Unexpected(errors::New("%s: unexpected JSON", what));
  }
}

// ---- Writing ----

// Write gives the record as ordered JSON: the keys of its table that hold
// a value or that the record forces out.
template <class R>
OJ Write(const R& r);

// Each Put gives the value on the wire, or nothing when it is empty.
std::optional<OJ> Put(const std::string& v) { return v.empty() ? std::nullopt : std::optional<OJ>(v); }
// False counts as empty. To send a false on purpose the record has to name the key in its
// ForceSendFields, which brings Forced into play.
std::optional<OJ> Put(bool v) { return v ? std::optional<OJ>(v) : std::nullopt; }
// Goes out as a string, the form Int64Value reads back: 1024 becomes "1024". Zero counts as empty
// and is left out unless it is forced, when it is sent as "0".
std::optional<OJ> Put(int64_t v) { return v ? std::optional<OJ>(std::to_string(v)) : std::nullopt; }

template <class T, class F>
std::optional<OJ> PutList(const std::vector<T>& v, F put) {
  if (v.empty()) return std::nullopt;
  OJ list = OJ::array();
  // Items are written even when they are empty, so the list keeps its length and order: a record
  // with nothing set becomes {} and an empty string becomes "".
  for (const T& item : v) list.push_back(put(item));
  return list;
}

std::optional<OJ> Put(const std::vector<std::string>& v) {
  return PutList(v, [](const std::string& s) { return OJ(s); });
}
std::optional<OJ> Put(const std::vector<int64_t>& v) {
  return PutList(v, [](int64_t n) { return OJ(std::to_string(n)); });
}
template <class R>
std::optional<OJ> Put(const std::vector<R>& v) {
  // Write is declared above and defined further down, since the two call each other: a record
  // writes its lists through Put, and a list writes its records through Write.
  return PutList(v, Write<R>);
}

template <class T, class F>
std::optional<OJ> PutMap(const std::map<std::string, T>& v, F put) {
  // Only the map as a whole can be left out. An entry with an empty value is still written under
  // its name, as [] for a list or {} for a record.
  if (v.empty()) return std::nullopt;
  OJ m = OJ::object();
  for (const auto& [k, item] : v) m[k] = put(item);  // std::map: ascending keys
  return m;
}

std::optional<OJ> Put(const std::map<std::string, std::string>& v) {
  return PutMap(v, [](const std::string& s) { return OJ(s); });
}
std::optional<OJ> Put(const std::map<std::string, std::vector<std::string>>& v) {
  return PutMap(v, [](const std::vector<std::string>& l) { return OJ(l); });
}
template <class R>
std::optional<OJ> Put(const std::map<std::string, R>& v) {
  return PutMap(v, Write<R>);
}

// A record that is set but empty is left out like any empty value.
template <class R>
std::optional<OJ> Put(const std::optional<R>& v) {
  if (!v) return std::nullopt;
  OJ j = Write(*v);
  // Writing comes first because emptiness is judged by the result: a record whose members are all
  // empty, with none forced, gives {} and is dropped.
  return j.empty() ? std::nullopt : std::optional<OJ>(std::move(j));
}

// The empty form a forced field is sent with; a record that is not set is
// not sent even then.
template <class T>
std::optional<OJ> Forced(const T& v) {
  // Runs only after Put gave nothing, so the string is known to be empty, the flag false and the
  // number zero. The branches for the other types need no value either, apart from a record, which
  // may be set and yet write as {}.
  if constexpr (std::is_same_v<T, std::string>) {
    return OJ(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    return OJ(false);
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return OJ("0");
  } else if constexpr (requires { v.has_value(); }) {
    // Tells a std::optional from the containers by its has_value. A forced record that is set is
    // sent as {}, which Put would have left out.
    return v ? std::optional<OJ>(Write(*v)) : std::nullopt;
  } else if constexpr (requires { v.at(std::string()); }) {
    // Only a map has an at that takes a string, so this picks out maps, which go out as {}; what
    // is left is a list and goes out as [].
    return OJ::object();
  } else {
    return OJ::array();
  }
}

template <class R>
OJ Write(const R& r) {
  // Starts as an object, so a record with nothing to send becomes {} and not null.
  OJ j = OJ::object();
  lib::structs::EachField(Table<R>::fields, [&](const auto& f) {
    const auto& v = r.*f.member;
    std::optional<OJ> put = Put(v);
    // Not all records need a ForceSendFields member. For those without one this block is dropped
    // at compile time, and their empty values are simply left out.
    if constexpr (requires { r.ForceSendFields; }) {
      const auto& force = r.ForceSendFields;
      // The names are compared with the JSON keys and not with the C++ members: "starred" forces a
      // false out, "Starred" has no effect. A key that already holds a value is not touched, so
      // naming it does no harm.
      if (!put && std::find(force.begin(), force.end(), f.key) != force.end()) put = Forced(v);
    }
    // The JSON library keeps the keys of ordered JSON as they were inserted, so adding them during
    // the walk gives the order of the table.
    if (put) j[f.key] = std::move(*put);
  });
  return j;
}

// Compact, on one line. With the replace handler, bytes that are not valid UTF-8, as a file name
// may hold, come out as U+FFFD; the default handler would throw here, outside the try of Decode.
std::string Dump(const OJ& j) { return j.dump(-1, ' ', false, OJ::error_handler_t::replace); }

// ---- Calls ----

std::map<std::string, std::string> HeaderMap(const fshttp::Headers& headers) {
  std::map<std::string, std::string> out;
  // A key that stands on several lines keeps the value of the last one.
  for (const auto& line : headers.Lines()) out[line.Key] = line.Value;
  return out;
}

// Each id that becomes part of a path goes through here before it is joined. The fixed parts, such
// as "/copy", are added afterwards and are not escaped.
std::string Escape(std::string_view id) { return rest::URLPathEscape(id); }

struct Caller {
  // The member has the same name as the namespace alias. In front of :: the compiler looks only
  // for namespaces and types, so rest::Opts still means the namespace, while rest.Call means this
  // member.
  rest::Client rest;
  Caller(const fshttp::ClientPtr& client, const std::string& root) : rest(client) {
    rest.SetRoot(root);
    // Gives all calls the same kind of error: CheckResponse turns a refusal by Drive into an
    // APIError, which callers can get back with AsAPIError.
    rest.SetErrorHandler([](fshttp::Response& resp) { return CheckResponse(resp); });
  }

  // Send makes one call and gives the answer's body as text.
  Result<std::string> Send(const Context& ctx, rest::Opts opts) {
    auto res = rest.Call(ctx, &opts);
    if (res.err) return Unexpected(res.err);
    return rest::ReadBody(*res.resp);
  }

  // A null body means a call without one, as the GET methods make; then neither a content type nor
  // a length is set. The record comes as finished text, so its size is known before the call.
  Result<std::string> SendJSON(const Context& ctx, std::string method, std::string path, const Params& p,
                               const std::string* body, const fshttp::Headers& headers = {}) {
    rest::Opts opts{.Method = std::move(method), .Path = std::move(path)};
    opts.Parameters = p;
    opts.ExtraHeaders = HeaderMap(headers);
    // Stands outside the if because opts keeps its address and not the number. It has to live
    // until Send returns; declared inside the block, it would be gone before the call is made.
    int64_t length = 0;
    if (body) {
      opts.Body = std::make_shared<io::StringReader>(*body);
      opts.ContentType = "application/json";
      length = static_cast<int64_t>(body->size());
      opts.ContentLength = &length;
    }
    return Send(ctx, std::move(opts));
  }

  Error SendNoBody(const Context& ctx, std::string method, std::string path, const Params& p) {
    rest::Opts opts{.Method = std::move(method), .Path = std::move(path)};
    opts.Parameters = p;
    // Set because nothing here reads the body of the answer; the caller learns only whether the
    // call failed.
    opts.NoResponse = true;
    auto res = rest.Call(ctx, &opts);
    return res.err;
  }

  // Upload sends the record and the content as one multipart/related body.
  Result<std::string> Upload(const Context& ctx, std::string method, std::string path, Params p, const File& f,
                             const MediaBody& media) {
    // Replaces an uploadType the caller may have set, since the body built below fits only the
    // multipart form. The map was taken by value, so the caller's own copy stays as it was.
    p["uploadType"] = {"multipart"};
    // The record is written just as ToJSON writes it, so ForceSendFields works the same with and
    // without content. Content of unknown type goes out as application/octet-stream.
    auto body = std::make_shared<mime::RelatedBody>(Dump(Write(f)),
                                                     media.ContentType.empty() ? "application/octet-stream"
                                                                               : media.ContentType,
                                                     *media.Reader, media.Size);
    rest::Opts opts{.Method = std::move(method), .Path = std::move(path)};
    opts.Parameters = std::move(p);
    opts.Body = body;
    // Has to come from the body object and not from media.ContentType: a multipart type carries
    // the boundary that separates the parts, and the server needs it to find them.
    opts.ContentType = body->ContentType();
    int64_t length = body->Length();
    // A length below zero is not passed on, which leaves the call without a stated length. As in
    // SendJSON, opts holds the address, so length must outlive Send.
    if (length >= 0) opts.ContentLength = &length;
    return Send(ctx, std::move(opts));
  }
};

template <class T, class F>
Result<T> Answer(Result<std::string> body, std::string_view what, F read) {
  // A failed call keeps its error as it is, so an APIError can still be recognised further up.
  // Only an error made while reading the JSON gets the what in front.
  if (!body) return Unexpected(body.error());
  return Decode<T>(*body, what, read);
}

}  // namespace

// ---- The error ----

std::string APIError::Message() const {
  std::string out = strfmt::Sprintf("Error %d: %s", Code, Text);
  // Only the first item counts. With Code 403, Text "Limit reached" and a first reason of
  // "rateLimitExceeded" the message is: Error 403: Limit reached, rateLimitExceeded.
  if (!Errors.empty() && !Errors.front().Reason.empty()) out += ", " + Errors.front().Reason;
  return out;
}

const APIError* AsAPIError(const Error& err) { return As<APIError>(err); }

Error CheckResponse(fshttp::Response& resp) {
  // Leaves before the body is touched, so that Send, or the reader of a download, still finds it
  // whole.
  if (resp.StatusCode >= 200 && resp.StatusCode <= 299) return nullptr;
  auto body = rest::ReadBody(resp);
  // The fallback text, used when the body can't be read, is not JSON or has no message of its own.
  // An answer without a status line text gives, for example, "HTTP status 502".
  std::string text = resp.Status.empty() ? strfmt::Sprintf("HTTP status %d", resp.StatusCode) : resp.Status;
  std::vector<ErrorItem> items;
  if (body) {
    // The false turns exceptions off: a body that is not JSON, such as an HTML page from a proxy,
    // gives a discarded value instead of a throw. There is no Decode around this code to catch
    // one.
    J j = J::parse(*body, nullptr, false);
    const J* e = j.is_discarded() ? nullptr : Find(j, "error");
    if (e && e->is_object()) {
      // The readers above refuse a wrong type, but here it is just passed over. The error at hand
      // is the failed call, and an odd body must not hide its status code.
      if (const J* m = Find(*e, "message"); m && m->is_string()) text = m->get<std::string>();
      if (const J* list = Find(*e, "errors"); list && list->is_array()) {
        for (const J& item : *list) {
          ErrorItem ei;
          if (const J* r = Find(item, "reason"); r && r->is_string()) ei.Reason = r->get<std::string>();
          if (const J* m = Find(item, "message"); m && m->is_string()) ei.Message = m->get<std::string>();
          // Added even when neither text was found, so the items match the answer one to one. An
          // empty Reason in the first is why Message checks for it.
          items.push_back(std::move(ei));
        }
      }
    }
  }
  return Error(std::make_shared<APIError>(resp.StatusCode, std::move(text), std::move(items)));
}

// ---- Records as JSON ----

std::string ToJSON(const File& f) { return Dump(Write(f)); }
std::string ToJSON(const Permission& p) { return Dump(Write(p)); }
std::string ToJSON(const Label& l) { return Dump(Write(l)); }
std::string ToJSON(const ModifyLabelsRequest& r) { return Dump(Write(r)); }
// Doesn't go through Put, which gives nothing for an empty list; here an empty vector becomes
// "[]", which PermissionsFromJSON reads back as an empty vector.
std::string ToJSON(const std::vector<Permission>& ps) {
  OJ list = OJ::array();
  for (const auto& p : ps) list.push_back(Write(p));
  return Dump(list);
}
std::string ToJSON(const std::vector<Label>& ls) {
  OJ list = OJ::array();
  for (const auto& l : ls) list.push_back(Write(l));
  return Dump(list);
}

Result<File> FileFromJSON(std::string_view text) {
  return Decode<File>(text, "drive file", Read<File>);
}

Result<std::vector<Permission>> PermissionsFromJSON(std::string_view text) {
  return Decode<std::vector<Permission>>(text, "drive permissions", [](const J& j) {
    // Needed because the text is a bare list with no key around it, so the check in List doesn't
    // apply. The throw is caught by Decode and gives "drive permissions: not a list".
    if (!j.is_array()) throw BadField{"not a list"};
    std::vector<Permission> out;
    for (const J& p : j) out.push_back(Read<Permission>(p));
    return out;
  });
}

Result<std::vector<Label>> LabelsFromJSON(std::string_view text) {
  return Decode<std::vector<Label>>(text, "drive labels", [](const J& j) {
    // An object such as {"labels": []}, the shape FilesListLabels gets from Drive, is refused
    // here; this reads what ToJSON gives for a vector of labels.
    if (!j.is_array()) throw BadField{"not a list"};
    std::vector<Label> out;
    for (const J& l : j) out.push_back(Read<Label>(l));
    return out;
  });
}

Result<About> AboutFromJSON(std::string_view text) {
  return Decode<About>(text, "drive about", Read<About>);
}

// ---- Version 3 ----

Service::Service(fshttp::ClientPtr client, std::string root) : client_(std::move(client)), root_(std::move(root)) {}

// Fetches one page and follows no token: the caller puts NextPageToken of the result into p for
// the next call. DrivesList, ChangesList, PermissionsList and FilesListLabels leave paging to the
// caller in the same way.
Result<FileList> Service::FilesList(const Context& ctx, const Params& p, const fshttp::Headers& headers) {
  // Made anew for each call, so the methods of the service share nothing but the client and the
  // root.
  Caller c(client_, root_);
  return Answer<FileList>(c.SendJSON(ctx, "GET", "drive/v3/files", p, nullptr, headers), "drive file list",
                          Read<FileList>);
}

Result<File> Service::FilesGet(const Context& ctx, std::string_view id, const Params& p,
                               const fshttp::Headers& headers) {
  Caller c(client_, root_);
  return Answer<File>(c.SendJSON(ctx, "GET", "drive/v3/files/" + Escape(id), p, nullptr, headers), "drive file",
                      Read<File>);
}

Result<Media> Service::FilesGetMedia(const Context& ctx, std::string_view id, const Params& p,
                                     const fshttp::Headers& headers) {
  Caller c(client_, root_);
  rest::Opts opts{.Method = "GET", .Path = "drive/v3/files/" + Escape(id)};
  opts.Parameters = p;
  // Asks for the content instead of the record at the same path as FilesGet. It is set after p is
  // copied in, so it wins over an alt the caller passed.
  opts.Parameters["alt"] = {"media"};
  opts.ExtraHeaders = HeaderMap(headers);
  // Calls the client directly because Send would read the whole body into a string. The response
  // is handed over unread instead, and its receiver takes the content from it.
  auto res = c.rest.Call(ctx, &opts);
  if (res.err) return Unexpected(res.err);
  return std::move(res.resp);
}

Result<File> Service::FilesCreate(const Context& ctx, const File& f, const Params& p, const MediaBody* media) {
  Caller c(client_, root_);
  // Content goes to a separate path below upload/, with the record as one part of the body. Both
  // ways answer with the file's record, so the result is read alike.
  if (media) return Answer<File>(c.Upload(ctx, "POST", "upload/drive/v3/files", p, f, *media), "drive file", Read<File>);
  const std::string body = ToJSON(f);
  return Answer<File>(c.SendJSON(ctx, "POST", "drive/v3/files", p, &body), "drive file", Read<File>);
}

// A PATCH changes only the keys it carries, and empty members are not written. To clear a
// description or turn starred off, f must name that key in ForceSendFields; otherwise Drive keeps
// the old value.
Result<File> Service::FilesUpdate(const Context& ctx, std::string_view id, const File& f, const Params& p,
                                  const MediaBody* media) {
  Caller c(client_, root_);
  if (media) {
    return Answer<File>(c.Upload(ctx, "PATCH", "upload/drive/v3/files/" + Escape(id), p, f, *media), "drive file",
                        Read<File>);
  }
  const std::string body = ToJSON(f);
  return Answer<File>(c.SendJSON(ctx, "PATCH", "drive/v3/files/" + Escape(id), p, &body), "drive file", Read<File>);
}

Error Service::FilesDelete(const Context& ctx, std::string_view id, const Params& p) {
  // The temporary Caller lives to the end of the full expression, which covers the whole call.
  return Caller(client_, root_).SendNoBody(ctx, "DELETE", "drive/v3/files/" + Escape(id), p);
}

Result<File> Service::FilesCopy(const Context& ctx, std::string_view id, const File& f, const Params& p,
                                const fshttp::Headers& headers) {
  Caller c(client_, root_);
  // The record goes along as the body, so members set in f are sent for the copy; with nothing set
  // the body is still a valid {}.
  const std::string body = ToJSON(f);
  return Answer<File>(c.SendJSON(ctx, "POST", "drive/v3/files/" + Escape(id) + "/copy", p, &body, headers),
                      "drive file", Read<File>);
}

Error Service::FilesEmptyTrash(const Context& ctx, const Params& p) {
  // The word trash stands where FilesDelete puts an id, and nothing in p narrows the path: the
  // call is about the trash as a whole.
  return Caller(client_, root_).SendNoBody(ctx, "DELETE", "drive/v3/files/trash", p);
}

Result<LabelList> Service::FilesListLabels(const Context& ctx, std::string_view id, const Params& p) {
  Caller c(client_, root_);
  return Answer<LabelList>(c.SendJSON(ctx, "GET", "drive/v3/files/" + Escape(id) + "/listLabels", p, nullptr),
                           "drive label list", Read<LabelList>);
}

Result<ModifyLabelsResponse> Service::FilesModifyLabels(const Context& ctx, std::string_view id,
                                                        const ModifyLabelsRequest& r, const Params& p) {
  Caller c(client_, root_);
  // The answer is another type than the request: what comes back is read as ModifyLabelsResponse,
  // with the labels under modifiedLabels.
  const std::string body = ToJSON(r);
  return Answer<ModifyLabelsResponse>(
      c.SendJSON(ctx, "POST", "drive/v3/files/" + Escape(id) + "/modifyLabels", p, &body), "drive labels",
      Read<ModifyLabelsResponse>);
}

Result<About> Service::AboutGet(const Context& ctx, const Params& p) {
  Caller c(client_, root_);
  return Answer<About>(c.SendJSON(ctx, "GET", "drive/v3/about", p, nullptr), "drive about", Read<About>);
}

Result<DriveList> Service::DrivesList(const Context& ctx, const Params& p) {
  Caller c(client_, root_);
  return Answer<DriveList>(c.SendJSON(ctx, "GET", "drive/v3/drives", p, nullptr), "drive list", Read<DriveList>);
}

Result<Drive> Service::DrivesGet(const Context& ctx, std::string_view id, const Params& p) {
  Caller c(client_, root_);
  return Answer<Drive>(c.SendJSON(ctx, "GET", "drive/v3/drives/" + Escape(id), p, nullptr), "drive", Read<Drive>);
}

// The token it gives marks the present state of the change log; passed to ChangesList as
// pageToken, it brings the changes made after that point.
Result<StartPageToken> Service::ChangesGetStartPageToken(const Context& ctx, const Params& p) {
  Caller c(client_, root_);
  return Answer<StartPageToken>(c.SendJSON(ctx, "GET", "drive/v3/changes/startPageToken", p, nullptr),
                                "drive start page token", Read<StartPageToken>);
}

Result<ChangeList> Service::ChangesList(const Context& ctx, const Params& p) {
  Caller c(client_, root_);
  return Answer<ChangeList>(c.SendJSON(ctx, "GET", "drive/v3/changes", p, nullptr), "drive change list",
                            Read<ChangeList>);
}

Result<Permission> Service::PermissionsCreate(const Context& ctx, std::string_view file_id, const Permission& perm,
                                              const Params& p) {
  Caller c(client_, root_);
  // Members left empty in perm are not sent. The answer is read into a new record and perm stays
  // as it is, so an id given by Drive is found only in the result.
  const std::string body = ToJSON(perm);
  return Answer<Permission>(
      c.SendJSON(ctx, "POST", "drive/v3/files/" + Escape(file_id) + "/permissions", p, &body), "drive permission",
      Read<Permission>);
}

Result<Permission> Service::PermissionsGet(const Context& ctx, std::string_view file_id, std::string_view perm_id,
                                           const Params& p) {
  Caller c(client_, root_);
  return Answer<Permission>(
      c.SendJSON(ctx, "GET", "drive/v3/files/" + Escape(file_id) + "/permissions/" + Escape(perm_id), p, nullptr),
      "drive permission", Read<Permission>);
}

Result<PermissionList> Service::PermissionsList(const Context& ctx, std::string_view file_id, const Params& p) {
  Caller c(client_, root_);
  return Answer<PermissionList>(
      c.SendJSON(ctx, "GET", "drive/v3/files/" + Escape(file_id) + "/permissions", p, nullptr),
      "drive permission list", Read<PermissionList>);
}

Error Service::PermissionsDelete(const Context& ctx, std::string_view file_id, std::string_view perm_id,
                                 const Params& p) {
  // Gives a null Error on success, like the other deletes, since there is no record to read.
  return Caller(client_, root_)
      .SendNoBody(ctx, "DELETE", "drive/v3/files/" + Escape(file_id) + "/permissions/" + Escape(perm_id), p);
}

// ---- Version 2 ----

V2Service::V2Service(fshttp::ClientPtr client, std::string root)
    : client_(std::move(client)), root_(std::move(root)) {}

// Shares Caller and Answer with version 3, so errors have the same form; the version shows only in
// the path and in the small V2File table.
Result<V2File> V2Service::FilesGet(const Context& ctx, std::string_view id, const Params& p) {
  Caller c(client_, root_);
  return Answer<V2File>(c.SendJSON(ctx, "GET", "drive/v2/files/" + Escape(id), p, nullptr), "drive v2 file",
                        Read<V2File>);
}

}  // namespace ferrow::backend::drive::api
