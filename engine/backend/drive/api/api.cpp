// Every JSON reading and writing of the Drive records lives in this one
// file, so that the JSON templates are compiled once.
#include "backend/drive/api/api.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <utility>

#include "base/mime/related.h"
#include "base/strfmt/format.h"
#include "lib/rest/rest.h"

namespace ferrow::backend::drive::api {

namespace {

using J = nlohmann::json;
using OJ = nlohmann::ordered_json;
namespace rest = lib::rest;

// A record that did not have the expected shape; its text names the key,
// never the value.
struct BadField {
  std::string text;
};

// ---- Reading ----

const J* Find(const J& o, const char* key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return nullptr;
  return &*it;
}

[[noreturn]] void Bad(const char* key, const char* want) {
  throw BadField{strfmt::Sprintf("field %q is not %s", key, want)};
}

void Str(const J& o, const char* key, std::string& out) {
  if (const J* v = Find(o, key)) {
    if (!v->is_string()) Bad(key, "a string");
    out = v->get<std::string>();
  }
}

void Bool(const J& o, const char* key, bool& out) {
  if (const J* v = Find(o, key)) {
    if (!v->is_boolean()) Bad(key, "a boolean");
    out = v->get<bool>();
  }
}

// Drive writes 64-bit numbers as JSON strings; a plain number is read too.
int64_t Int64Value(const J& v, const char* key) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (!v.is_string()) Bad(key, "a 64-bit integer");
  const std::string& s = v.get_ref<const std::string&>();
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) Bad(key, "a 64-bit integer");
  return n;
}

void Int64(const J& o, const char* key, int64_t& out) {
  if (const J* v = Find(o, key)) out = Int64Value(*v, key);
}

template <class T, class F>
void List(const J& o, const char* key, std::vector<T>& out, F read) {
  if (const J* v = Find(o, key)) {
    if (!v->is_array()) Bad(key, "a list");
    out.clear();
    for (const J& item : *v) out.push_back(read(item));
  }
}

void StrList(const J& o, const char* key, std::vector<std::string>& out) {
  List(o, key, out, [key](const J& v) {
    if (!v.is_string()) Bad(key, "a list of strings");
    return v.get<std::string>();
  });
}

void Int64List(const J& o, const char* key, std::vector<int64_t>& out) {
  List(o, key, out, [key](const J& v) { return Int64Value(v, key); });
}

void StrMap(const J& o, const char* key, std::map<std::string, std::string>& out) {
  if (const J* v = Find(o, key)) {
    if (!v->is_object()) Bad(key, "a map of strings");
    for (const auto& [k, item] : v->items()) {
      if (!item.is_string()) Bad(key, "a map of strings");
      out[k] = item.get<std::string>();
    }
  }
}

void FormatMap(const J& o, const char* key, std::map<std::string, std::vector<std::string>>& out) {
  if (const J* v = Find(o, key)) {
    if (!v->is_object()) Bad(key, "a map of lists");
    for (const auto& [k, item] : v->items()) {
      std::vector<std::string> list;
      J holder = J::object();
      holder["v"] = item;
      StrList(holder, "v", list);
      out[k] = std::move(list);
    }
  }
}

void Object(const J& o, const char* key) {
  if (const J* v = Find(o, key); v && !v->is_object()) Bad(key, "a record");
}

User ReadUser(const J& o) {
  User u;
  Str(o, "displayName", u.DisplayName);
  Str(o, "emailAddress", u.EmailAddress);
  Str(o, "kind", u.Kind);
  Bool(o, "me", u.Me);
  Str(o, "permissionId", u.PermissionId);
  Str(o, "photoLink", u.PhotoLink);
  return u;
}

Permission ReadPermission(const J& o) {
  Permission p;
  Bool(o, "allowFileDiscovery", p.AllowFileDiscovery);
  Bool(o, "deleted", p.Deleted);
  Str(o, "displayName", p.DisplayName);
  Str(o, "domain", p.Domain);
  Str(o, "emailAddress", p.EmailAddress);
  Str(o, "expirationTime", p.ExpirationTime);
  Str(o, "id", p.Id);
  Bool(o, "inheritedPermissionsDisabled", p.InheritedPermissionsDisabled);
  Str(o, "kind", p.Kind);
  Bool(o, "pendingOwner", p.PendingOwner);
  List(o, "permissionDetails", p.PermissionDetails, [](const J& d) {
    PermissionDetails pd;
    Bool(d, "inherited", pd.Inherited);
    Str(d, "inheritedFrom", pd.InheritedFrom);
    Str(d, "permissionType", pd.PermissionType);
    Str(d, "role", pd.Role);
    return pd;
  });
  Str(o, "photoLink", p.PhotoLink);
  Str(o, "role", p.Role);
  List(o, "teamDrivePermissionDetails", p.TeamDrivePermissionDetails, [](const J& d) {
    TeamDrivePermissionDetails pd;
    Bool(d, "inherited", pd.Inherited);
    Str(d, "inheritedFrom", pd.InheritedFrom);
    Str(d, "role", pd.Role);
    Str(d, "teamDrivePermissionType", pd.TeamDrivePermissionType);
    return pd;
  });
  Str(o, "type", p.Type);
  Str(o, "view", p.View);
  return p;
}

File ReadFile(const J& o) {
  if (!o.is_object()) throw BadField{"a file is not a record"};
  File f;
  Str(o, "id", f.Id);
  Str(o, "name", f.Name);
  Str(o, "mimeType", f.MimeType);
  Str(o, "description", f.Description);
  Int64(o, "size", f.Size);
  Str(o, "md5Checksum", f.Md5Checksum);
  Str(o, "sha1Checksum", f.Sha1Checksum);
  Str(o, "sha256Checksum", f.Sha256Checksum);
  Bool(o, "trashed", f.Trashed);
  Bool(o, "explicitlyTrashed", f.ExplicitlyTrashed);
  Str(o, "modifiedTime", f.ModifiedTime);
  Str(o, "createdTime", f.CreatedTime);
  Str(o, "sharedWithMeTime", f.SharedWithMeTime);
  Str(o, "viewedByMeTime", f.ViewedByMeTime);
  StrList(o, "parents", f.Parents);
  Str(o, "webViewLink", f.WebViewLink);
  Object(o, "shortcutDetails");
  if (const J* sd = Find(o, "shortcutDetails")) {
    ShortcutDetails d;
    Str(*sd, "targetId", d.TargetId);
    Str(*sd, "targetMimeType", d.TargetMimeType);
    Str(*sd, "targetResourceKey", d.TargetResourceKey);
    f.ShortcutDetails = d;
  }
  StrMap(o, "exportLinks", f.ExportLinks);
  Str(o, "resourceKey", f.ResourceKey);
  StrList(o, "spaces", f.Spaces);
  List(o, "owners", f.Owners, [](const J& u) { return ReadUser(u); });
  Int64(o, "quotaBytesUsed", f.QuotaBytesUsed);
  Bool(o, "copyRequiresWriterPermission", f.CopyRequiresWriterPermission);
  Str(o, "folderColorRgb", f.FolderColorRgb);
  Bool(o, "hasAugmentedPermissions", f.HasAugmentedPermissions);
  StrList(o, "permissionIds", f.PermissionIds);
  List(o, "permissions", f.Permissions, [](const J& p) { return ReadPermission(p); });
  StrMap(o, "properties", f.Properties);
  Bool(o, "starred", f.Starred);
  Bool(o, "viewedByMe", f.ViewedByMe);
  Bool(o, "writersCanShare", f.WritersCanShare);
  Str(o, "driveId", f.DriveId);
  Str(o, "kind", f.Kind);
  return f;
}

Drive ReadDrive(const J& o) {
  Drive d;
  Str(o, "id", d.Id);
  Str(o, "kind", d.Kind);
  Str(o, "name", d.Name);
  Str(o, "createdTime", d.CreatedTime);
  Bool(o, "hidden", d.Hidden);
  return d;
}

Label ReadLabel(const J& o) {
  Label l;
  if (const J* fields = Find(o, "fields")) {
    if (!fields->is_object()) Bad("fields", "a map of records");
    for (const auto& [k, v] : fields->items()) {
      LabelField lf;
      StrList(v, "dateString", lf.DateString);
      Str(v, "id", lf.Id);
      Int64List(v, "integer", lf.Integer);
      Str(v, "kind", lf.Kind);
      StrList(v, "selection", lf.Selection);
      StrList(v, "text", lf.Text);
      List(v, "user", lf.User, [](const J& u) { return ReadUser(u); });
      Str(v, "valueType", lf.ValueType);
      l.Fields[k] = std::move(lf);
    }
  }
  Str(o, "id", l.Id);
  Str(o, "kind", l.Kind);
  Str(o, "revisionId", l.RevisionId);
  return l;
}

About ReadAbout(const J& o) {
  About a;
  FormatMap(o, "exportFormats", a.ExportFormats);
  FormatMap(o, "importFormats", a.ImportFormats);
  Object(o, "storageQuota");
  if (const J* q = Find(o, "storageQuota")) {
    StorageQuota sq;
    Int64(*q, "limit", sq.Limit);
    Int64(*q, "usage", sq.Usage);
    Int64(*q, "usageInDrive", sq.UsageInDrive);
    Int64(*q, "usageInDriveTrash", sq.UsageInDriveTrash);
    a.StorageQuota = sq;
  }
  Object(o, "user");
  if (const J* u = Find(o, "user")) a.User = ReadUser(*u);
  return a;
}

// Parse reads one JSON value; its error gives the byte and what was wrong
// there, never the text.
Result<J> Parse(std::string_view text, std::string_view what) {
  try {
    return J::parse(text.begin(), text.end());
  } catch (const J::parse_error& e) {
    return Unexpected(errors::New("%s: invalid JSON at byte %d", what, static_cast<int64_t>(e.byte)));
  } catch (const J::exception&) {
    return Unexpected(errors::New("%s: invalid JSON", what));
  }
}

template <class T, class F>
Result<T> Decode(std::string_view text, std::string_view what, F read) {
  auto j = Parse(text, what);
  if (!j) return Unexpected(j.error());
  try {
    return read(*j);
  } catch (const BadField& bad) {
    return Unexpected(errors::New("%s: %s", what, bad.text));
  } catch (const J::exception&) {
    return Unexpected(errors::New("%s: unexpected JSON", what));
  }
}

// ---- Writing ----

class Writer {
 public:
  explicit Writer(const std::vector<std::string>* force = nullptr) : force_(force) {}
  bool Forced(const char* key) const {
    return force_ && std::find(force_->begin(), force_->end(), key) != force_->end();
  }
  void Str(const char* key, const std::string& v) {
    if (!v.empty() || Forced(key)) j_[key] = v;
  }
  void Bool(const char* key, bool v) {
    if (v || Forced(key)) j_[key] = v;
  }
  void Int64(const char* key, int64_t v) {
    if (v != 0 || Forced(key)) j_[key] = std::to_string(v);
  }
  void StrList(const char* key, const std::vector<std::string>& v) {
    if (!v.empty() || Forced(key)) j_[key] = v;
  }
  void Int64List(const char* key, const std::vector<int64_t>& v) {
    if (v.empty() && !Forced(key)) return;
    OJ list = OJ::array();
    for (int64_t n : v) list.push_back(std::to_string(n));
    j_[key] = std::move(list);
  }
  void StrMap(const char* key, const std::map<std::string, std::string>& v) {
    if (v.empty() && !Forced(key)) return;
    OJ m = OJ::object();
    for (const auto& [k, item] : v) m[k] = item;
    j_[key] = std::move(m);
  }
  void Value(const char* key, OJ v) {
    if ((v.is_null() || v.empty()) && !Forced(key)) return;
    j_[key] = std::move(v);
  }
  OJ Take() { return std::move(j_); }

 private:
  const std::vector<std::string>* force_;
  OJ j_ = OJ::object();
};

OJ WriteUser(const User& u) {
  Writer w;
  w.Str("displayName", u.DisplayName);
  w.Str("emailAddress", u.EmailAddress);
  w.Str("kind", u.Kind);
  w.Bool("me", u.Me);
  w.Str("permissionId", u.PermissionId);
  w.Str("photoLink", u.PhotoLink);
  return w.Take();
}

OJ WritePermission(const Permission& p) {
  Writer w(&p.ForceSendFields);
  w.Bool("allowFileDiscovery", p.AllowFileDiscovery);
  w.Bool("deleted", p.Deleted);
  w.Str("displayName", p.DisplayName);
  w.Str("domain", p.Domain);
  w.Str("emailAddress", p.EmailAddress);
  w.Str("expirationTime", p.ExpirationTime);
  w.Str("id", p.Id);
  w.Bool("inheritedPermissionsDisabled", p.InheritedPermissionsDisabled);
  w.Str("kind", p.Kind);
  w.Bool("pendingOwner", p.PendingOwner);
  OJ details = OJ::array();
  for (const auto& d : p.PermissionDetails) {
    Writer dw;
    dw.Bool("inherited", d.Inherited);
    dw.Str("inheritedFrom", d.InheritedFrom);
    dw.Str("permissionType", d.PermissionType);
    dw.Str("role", d.Role);
    details.push_back(dw.Take());
  }
  w.Value("permissionDetails", std::move(details));
  w.Str("photoLink", p.PhotoLink);
  w.Str("role", p.Role);
  OJ team = OJ::array();
  for (const auto& d : p.TeamDrivePermissionDetails) {
    Writer dw;
    dw.Bool("inherited", d.Inherited);
    dw.Str("inheritedFrom", d.InheritedFrom);
    dw.Str("role", d.Role);
    dw.Str("teamDrivePermissionType", d.TeamDrivePermissionType);
    team.push_back(dw.Take());
  }
  w.Value("teamDrivePermissionDetails", std::move(team));
  w.Str("type", p.Type);
  w.Str("view", p.View);
  return w.Take();
}

OJ WriteFile(const File& f) {
  Writer w(&f.ForceSendFields);
  w.Str("id", f.Id);
  w.Str("name", f.Name);
  w.Str("mimeType", f.MimeType);
  w.Str("description", f.Description);
  w.Int64("size", f.Size);
  w.Str("md5Checksum", f.Md5Checksum);
  w.Str("sha1Checksum", f.Sha1Checksum);
  w.Str("sha256Checksum", f.Sha256Checksum);
  w.Bool("trashed", f.Trashed);
  w.Bool("explicitlyTrashed", f.ExplicitlyTrashed);
  w.Str("modifiedTime", f.ModifiedTime);
  w.Str("createdTime", f.CreatedTime);
  w.Str("sharedWithMeTime", f.SharedWithMeTime);
  w.Str("viewedByMeTime", f.ViewedByMeTime);
  w.StrList("parents", f.Parents);
  w.Str("webViewLink", f.WebViewLink);
  if (f.ShortcutDetails) {
    Writer sd;
    sd.Str("targetId", f.ShortcutDetails->TargetId);
    sd.Str("targetMimeType", f.ShortcutDetails->TargetMimeType);
    sd.Str("targetResourceKey", f.ShortcutDetails->TargetResourceKey);
    w.Value("shortcutDetails", sd.Take());
  }
  w.StrMap("exportLinks", f.ExportLinks);
  w.Str("resourceKey", f.ResourceKey);
  w.StrList("spaces", f.Spaces);
  OJ owners = OJ::array();
  for (const auto& u : f.Owners) owners.push_back(WriteUser(u));
  w.Value("owners", std::move(owners));
  w.Int64("quotaBytesUsed", f.QuotaBytesUsed);
  w.Bool("copyRequiresWriterPermission", f.CopyRequiresWriterPermission);
  w.Str("folderColorRgb", f.FolderColorRgb);
  w.Bool("hasAugmentedPermissions", f.HasAugmentedPermissions);
  w.StrList("permissionIds", f.PermissionIds);
  OJ perms = OJ::array();
  for (const auto& p : f.Permissions) perms.push_back(WritePermission(p));
  w.Value("permissions", std::move(perms));
  w.StrMap("properties", f.Properties);
  w.Bool("starred", f.Starred);
  w.Bool("viewedByMe", f.ViewedByMe);
  w.Bool("writersCanShare", f.WritersCanShare);
  w.Str("driveId", f.DriveId);
  w.Str("kind", f.Kind);
  return w.Take();
}

OJ WriteLabel(const Label& l) {
  Writer w;
  OJ fields = OJ::object();
  for (const auto& [k, lf] : l.Fields) {  // std::map: ascending keys
    Writer fw;
    fw.StrList("dateString", lf.DateString);
    fw.Str("id", lf.Id);
    fw.Int64List("integer", lf.Integer);
    fw.Str("kind", lf.Kind);
    fw.StrList("selection", lf.Selection);
    fw.StrList("text", lf.Text);
    OJ users = OJ::array();
    for (const auto& u : lf.User) users.push_back(WriteUser(u));
    fw.Value("user", std::move(users));
    fw.Str("valueType", lf.ValueType);
    fields[k] = fw.Take();
  }
  w.Value("fields", std::move(fields));
  w.Str("id", l.Id);
  w.Str("kind", l.Kind);
  w.Str("revisionId", l.RevisionId);
  return w.Take();
}

OJ WriteModifyLabels(const ModifyLabelsRequest& r) {
  Writer w;
  OJ mods = OJ::array();
  for (const auto& m : r.LabelModifications) {
    Writer mw;
    mw.Str("labelId", m.LabelId);
    OJ fms = OJ::array();
    for (const auto& fm : m.FieldModifications) {
      Writer fw;
      fw.Str("fieldId", fm.FieldId);
      fw.StrList("setDateValues", fm.SetDateValues);
      fw.Int64List("setIntegerValues", fm.SetIntegerValues);
      fw.StrList("setSelectionValues", fm.SetSelectionValues);
      fw.StrList("setTextValues", fm.SetTextValues);
      fw.StrList("setUserValues", fm.SetUserValues);
      fms.push_back(fw.Take());
    }
    mw.Value("fieldModifications", std::move(fms));
    mods.push_back(mw.Take());
  }
  w.Value("labelModifications", std::move(mods));
  return w.Take();
}

std::string Dump(const OJ& j) { return j.dump(-1, ' ', false, OJ::error_handler_t::replace); }

// ---- Calls ----

std::map<std::string, std::string> HeaderMap(const fshttp::Headers& headers) {
  std::map<std::string, std::string> out;
  for (const auto& line : headers.Lines()) out[line.Key] = line.Value;
  return out;
}

std::string Escape(std::string_view id) { return rest::URLPathEscape(id); }

struct Caller {
  rest::Client rest;
  Caller(const fshttp::ClientPtr& client, const std::string& root) : rest(client) {
    rest.SetRoot(root);
    rest.SetErrorHandler([](fshttp::Response& resp) { return CheckResponse(resp); });
  }

  // Send makes one call and gives the answer's body as text.
  Result<std::string> Send(const Context& ctx, rest::Opts opts) {
    auto res = rest.Call(ctx, &opts);
    if (res.err) return Unexpected(res.err);
    return rest::ReadBody(*res.resp);
  }

  Result<std::string> SendJSON(const Context& ctx, std::string method, std::string path, const Params& p,
                               const std::string* body, const fshttp::Headers& headers = {}) {
    rest::Opts opts{.Method = std::move(method), .Path = std::move(path)};
    opts.Parameters = p;
    opts.ExtraHeaders = HeaderMap(headers);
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
    opts.NoResponse = true;
    auto res = rest.Call(ctx, &opts);
    return res.err;
  }

  // Upload sends the record and the content as one multipart/related body.
  Result<std::string> Upload(const Context& ctx, std::string method, std::string path, Params p, const File& f,
                             const MediaBody& media) {
    p["uploadType"] = {"multipart"};
    auto body = std::make_shared<mime::RelatedBody>(Dump(WriteFile(f)),
                                                     media.ContentType.empty() ? "application/octet-stream"
                                                                               : media.ContentType,
                                                     *media.Reader, media.Size);
    rest::Opts opts{.Method = std::move(method), .Path = std::move(path)};
    opts.Parameters = std::move(p);
    opts.Body = body;
    opts.ContentType = body->ContentType();
    int64_t length = body->Length();
    if (length >= 0) opts.ContentLength = &length;
    return Send(ctx, std::move(opts));
  }
};

template <class T, class F>
Result<T> Answer(Result<std::string> body, std::string_view what, F read) {
  if (!body) return Unexpected(body.error());
  return Decode<T>(*body, what, read);
}

FileList ReadFileList(const J& o) {
  FileList l;
  List(o, "files", l.Files, [](const J& f) { return ReadFile(f); });
  Bool(o, "incompleteSearch", l.IncompleteSearch);
  Str(o, "kind", l.Kind);
  Str(o, "nextPageToken", l.NextPageToken);
  return l;
}

}  // namespace

// ---- The error ----

std::string APIError::Message() const {
  std::string out = strfmt::Sprintf("Error %d: %s", Code, Text);
  if (!Errors.empty() && !Errors.front().Reason.empty()) out += ", " + Errors.front().Reason;
  return out;
}

const APIError* AsAPIError(const Error& err) { return As<APIError>(err); }

Error CheckResponse(fshttp::Response& resp) {
  if (resp.StatusCode >= 200 && resp.StatusCode <= 299) return nullptr;
  auto body = rest::ReadBody(resp);
  std::string text = resp.Status.empty() ? strfmt::Sprintf("HTTP status %d", resp.StatusCode) : resp.Status;
  std::vector<ErrorItem> items;
  if (body) {
    J j = J::parse(*body, nullptr, false);
    const J* e = j.is_discarded() ? nullptr : Find(j, "error");
    if (e && e->is_object()) {
      if (const J* m = Find(*e, "message"); m && m->is_string()) text = m->get<std::string>();
      if (const J* list = Find(*e, "errors"); list && list->is_array()) {
        for (const J& item : *list) {
          ErrorItem ei;
          if (const J* r = Find(item, "reason"); r && r->is_string()) ei.Reason = r->get<std::string>();
          if (const J* m = Find(item, "message"); m && m->is_string()) ei.Message = m->get<std::string>();
          items.push_back(std::move(ei));
        }
      }
    }
  }
  return Error(std::make_shared<APIError>(resp.StatusCode, std::move(text), std::move(items)));
}

// ---- Records as JSON ----

std::string ToJSON(const File& f) { return Dump(WriteFile(f)); }
std::string ToJSON(const Permission& p) { return Dump(WritePermission(p)); }
std::string ToJSON(const Label& l) { return Dump(WriteLabel(l)); }
std::string ToJSON(const ModifyLabelsRequest& r) { return Dump(WriteModifyLabels(r)); }
std::string ToJSON(const std::vector<Permission>& ps) {
  OJ list = OJ::array();
  for (const auto& p : ps) list.push_back(WritePermission(p));
  return Dump(list);
}
std::string ToJSON(const std::vector<Label>& ls) {
  OJ list = OJ::array();
  for (const auto& l : ls) list.push_back(WriteLabel(l));
  return Dump(list);
}

Result<File> FileFromJSON(std::string_view text) {
  return Decode<File>(text, "drive file", [](const J& j) { return ReadFile(j); });
}

Result<std::vector<Permission>> PermissionsFromJSON(std::string_view text) {
  return Decode<std::vector<Permission>>(text, "drive permissions", [](const J& j) {
    if (!j.is_array()) throw BadField{"not a list"};
    std::vector<Permission> out;
    for (const J& p : j) out.push_back(ReadPermission(p));
    return out;
  });
}

Result<std::vector<Label>> LabelsFromJSON(std::string_view text) {
  return Decode<std::vector<Label>>(text, "drive labels", [](const J& j) {
    if (!j.is_array()) throw BadField{"not a list"};
    std::vector<Label> out;
    for (const J& l : j) out.push_back(ReadLabel(l));
    return out;
  });
}

Result<About> AboutFromJSON(std::string_view text) {
  return Decode<About>(text, "drive about", [](const J& j) { return ReadAbout(j); });
}

// ---- Version 3 ----

Service::Service(fshttp::ClientPtr client, std::string root) : client_(std::move(client)), root_(std::move(root)) {}

Result<FileList> Service::FilesList(const Context& ctx, const Params& p, const fshttp::Headers& headers) {
  Caller c(client_, root_);
  return Answer<FileList>(c.SendJSON(ctx, "GET", "drive/v3/files", p, nullptr, headers), "drive file list",
                          ReadFileList);
}

Result<File> Service::FilesGet(const Context& ctx, std::string_view id, const Params& p,
                               const fshttp::Headers& headers) {
  Caller c(client_, root_);
  return Answer<File>(c.SendJSON(ctx, "GET", "drive/v3/files/" + Escape(id), p, nullptr, headers), "drive file",
                      ReadFile);
}

Result<Media> Service::FilesGetMedia(const Context& ctx, std::string_view id, const Params& p,
                                     const fshttp::Headers& headers) {
  Caller c(client_, root_);
  rest::Opts opts{.Method = "GET", .Path = "drive/v3/files/" + Escape(id)};
  opts.Parameters = p;
  opts.Parameters["alt"] = {"media"};
  opts.ExtraHeaders = HeaderMap(headers);
  auto res = c.rest.Call(ctx, &opts);
  if (res.err) return Unexpected(res.err);
  return std::move(res.resp);
}

Result<File> Service::FilesCreate(const Context& ctx, const File& f, const Params& p, const MediaBody* media) {
  Caller c(client_, root_);
  if (media) return Answer<File>(c.Upload(ctx, "POST", "upload/drive/v3/files", p, f, *media), "drive file", ReadFile);
  const std::string body = ToJSON(f);
  return Answer<File>(c.SendJSON(ctx, "POST", "drive/v3/files", p, &body), "drive file", ReadFile);
}

Result<File> Service::FilesUpdate(const Context& ctx, std::string_view id, const File& f, const Params& p,
                                  const MediaBody* media) {
  Caller c(client_, root_);
  if (media) {
    return Answer<File>(c.Upload(ctx, "PATCH", "upload/drive/v3/files/" + Escape(id), p, f, *media), "drive file",
                        ReadFile);
  }
  const std::string body = ToJSON(f);
  return Answer<File>(c.SendJSON(ctx, "PATCH", "drive/v3/files/" + Escape(id), p, &body), "drive file", ReadFile);
}

Error Service::FilesDelete(const Context& ctx, std::string_view id, const Params& p) {
  return Caller(client_, root_).SendNoBody(ctx, "DELETE", "drive/v3/files/" + Escape(id), p);
}

Result<File> Service::FilesCopy(const Context& ctx, std::string_view id, const File& f, const Params& p,
                                const fshttp::Headers& headers) {
  Caller c(client_, root_);
  const std::string body = ToJSON(f);
  return Answer<File>(c.SendJSON(ctx, "POST", "drive/v3/files/" + Escape(id) + "/copy", p, &body, headers),
                      "drive file", ReadFile);
}

Error Service::FilesEmptyTrash(const Context& ctx, const Params& p) {
  return Caller(client_, root_).SendNoBody(ctx, "DELETE", "drive/v3/files/trash", p);
}

Result<LabelList> Service::FilesListLabels(const Context& ctx, std::string_view id, const Params& p) {
  Caller c(client_, root_);
  return Answer<LabelList>(c.SendJSON(ctx, "GET", "drive/v3/files/" + Escape(id) + "/listLabels", p, nullptr),
                           "drive label list", [](const J& o) {
                             LabelList l;
                             Str(o, "kind", l.Kind);
                             List(o, "labels", l.Labels, [](const J& x) { return ReadLabel(x); });
                             Str(o, "nextPageToken", l.NextPageToken);
                             return l;
                           });
}

Result<ModifyLabelsResponse> Service::FilesModifyLabels(const Context& ctx, std::string_view id,
                                                        const ModifyLabelsRequest& r, const Params& p) {
  Caller c(client_, root_);
  const std::string body = ToJSON(r);
  return Answer<ModifyLabelsResponse>(
      c.SendJSON(ctx, "POST", "drive/v3/files/" + Escape(id) + "/modifyLabels", p, &body), "drive labels",
      [](const J& o) {
        ModifyLabelsResponse m;
        Str(o, "kind", m.Kind);
        List(o, "modifiedLabels", m.ModifiedLabels, [](const J& x) { return ReadLabel(x); });
        return m;
      });
}

Result<About> Service::AboutGet(const Context& ctx, const Params& p) {
  Caller c(client_, root_);
  return Answer<About>(c.SendJSON(ctx, "GET", "drive/v3/about", p, nullptr), "drive about", ReadAbout);
}

Result<DriveList> Service::DrivesList(const Context& ctx, const Params& p) {
  Caller c(client_, root_);
  return Answer<DriveList>(c.SendJSON(ctx, "GET", "drive/v3/drives", p, nullptr), "drive list", [](const J& o) {
    DriveList l;
    List(o, "drives", l.Drives, [](const J& d) { return ReadDrive(d); });
    Str(o, "kind", l.Kind);
    Str(o, "nextPageToken", l.NextPageToken);
    return l;
  });
}

Result<Drive> Service::DrivesGet(const Context& ctx, std::string_view id, const Params& p) {
  Caller c(client_, root_);
  return Answer<Drive>(c.SendJSON(ctx, "GET", "drive/v3/drives/" + Escape(id), p, nullptr), "drive", ReadDrive);
}

Result<StartPageToken> Service::ChangesGetStartPageToken(const Context& ctx, const Params& p) {
  Caller c(client_, root_);
  return Answer<StartPageToken>(c.SendJSON(ctx, "GET", "drive/v3/changes/startPageToken", p, nullptr),
                                "drive start page token", [](const J& o) {
                                  StartPageToken t;
                                  Str(o, "kind", t.Kind);
                                  Str(o, "startPageToken", t.Token);
                                  return t;
                                });
}

Result<ChangeList> Service::ChangesList(const Context& ctx, const Params& p) {
  Caller c(client_, root_);
  return Answer<ChangeList>(c.SendJSON(ctx, "GET", "drive/v3/changes", p, nullptr), "drive change list",
                            [](const J& o) {
                              ChangeList l;
                              List(o, "changes", l.Changes, [](const J& x) {
                                Change ch;
                                Str(x, "changeType", ch.ChangeType);
                                Str(x, "driveId", ch.DriveId);
                                if (const J* f = Find(x, "file")) ch.File = ReadFile(*f);
                                Str(x, "fileId", ch.FileId);
                                Str(x, "kind", ch.Kind);
                                Bool(x, "removed", ch.Removed);
                                Str(x, "time", ch.Time);
                                return ch;
                              });
                              Str(o, "kind", l.Kind);
                              Str(o, "newStartPageToken", l.NewStartPageToken);
                              Str(o, "nextPageToken", l.NextPageToken);
                              return l;
                            });
}

Result<Permission> Service::PermissionsCreate(const Context& ctx, std::string_view file_id, const Permission& perm,
                                              const Params& p) {
  Caller c(client_, root_);
  const std::string body = ToJSON(perm);
  return Answer<Permission>(
      c.SendJSON(ctx, "POST", "drive/v3/files/" + Escape(file_id) + "/permissions", p, &body), "drive permission",
      ReadPermission);
}

Result<Permission> Service::PermissionsGet(const Context& ctx, std::string_view file_id, std::string_view perm_id,
                                           const Params& p) {
  Caller c(client_, root_);
  return Answer<Permission>(
      c.SendJSON(ctx, "GET", "drive/v3/files/" + Escape(file_id) + "/permissions/" + Escape(perm_id), p, nullptr),
      "drive permission", ReadPermission);
}

Result<PermissionList> Service::PermissionsList(const Context& ctx, std::string_view file_id, const Params& p) {
  Caller c(client_, root_);
  return Answer<PermissionList>(
      c.SendJSON(ctx, "GET", "drive/v3/files/" + Escape(file_id) + "/permissions", p, nullptr),
      "drive permission list", [](const J& o) {
        PermissionList l;
        Str(o, "kind", l.Kind);
        Str(o, "nextPageToken", l.NextPageToken);
        List(o, "permissions", l.Permissions, [](const J& x) { return ReadPermission(x); });
        return l;
      });
}

Error Service::PermissionsDelete(const Context& ctx, std::string_view file_id, std::string_view perm_id,
                                 const Params& p) {
  return Caller(client_, root_)
      .SendNoBody(ctx, "DELETE", "drive/v3/files/" + Escape(file_id) + "/permissions/" + Escape(perm_id), p);
}

// ---- Version 2 ----

V2Service::V2Service(fshttp::ClientPtr client, std::string root)
    : client_(std::move(client)), root_(std::move(root)) {}

Result<V2File> V2Service::FilesGet(const Context& ctx, std::string_view id, const Params& p) {
  Caller c(client_, root_);
  return Answer<V2File>(c.SendJSON(ctx, "GET", "drive/v2/files/" + Escape(id), p, nullptr), "drive v2 file",
                        [](const J& o) {
                          V2File f;
                          Str(o, "id", f.Id);
                          Str(o, "downloadUrl", f.DownloadUrl);
                          return f;
                        });
}

}  // namespace ferrow::backend::drive::api
