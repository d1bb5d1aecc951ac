/*
 * Runs an in-memory imitation of the Google Drive HTTP API on the loopback interface, with a
 * store, tokens, quota and faults that a test controls. A request first passes PreRoute, which can
 * cut the connection before the body is read, then Handle, which counts and logs it, checks its
 * token, picks a fault and lets Route call the handler of the endpoint. Handlers share one Impl
 * guarded by a mutex, turn items into JSON and trim that by the request's fields parameter. Tests
 * reach the same state through the FakeDrive methods or the "_fake" control routes.
 */
#include "testing/fake_drive.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <thread>
#include <unordered_map>

#include "base/encoding/base64.h"
#include "base/io/io.h"
#include "base/mime/mediatype.h"
#include "base/mime/multipart.h"
#include "base/platform/net.h"
#include "base/strfmt/format.h"
#include "base/time/clock.h"
#include "testing/fake_service.h"
#include "testing/fake_text.h"
#include "testing/fake_drive_query.h"

namespace ferrow::testing {

using json = nlohmann::ordered_json;
namespace dq = drivequery;

namespace {

using faketext::Glob;
using faketext::ParseForm;
using faketext::URLDecode;

// A chunk of a resumable upload that is not the last must be a multiple of this size, and
// kPartialChunk rounds the bytes it keeps down to it.
constexpr int64_t kQuantum = 256 * 1024;
constexpr std::string_view kShortcutDangling = "application/vnd.google-apps.shortcut.dangling";
// HasContent and IsDoc decide by this prefix whether an item has bytes of its own or can only be
// exported.
constexpr std::string_view kGoogleAppsPrefix = "application/vnd.google-apps.";

// The empty string after the switch answers for a value that no case names; Seed would then store
// an item without a type.
std::string DocType(DocKind k) {
  switch (k) {
    case DocKind::kDocument:
      return "application/vnd.google-apps.document";
    case DocKind::kSpreadsheet:
      return "application/vnd.google-apps.spreadsheet";
    case DocKind::kPresentation:
      return "application/vnd.google-apps.presentation";
    case DocKind::kDrawing:
      return "application/vnd.google-apps.drawing";
    case DocKind::kScript:
      return "application/vnd.google-apps.script";
  }
  return "";
}

using FormatMap = std::map<std::string, std::vector<std::string>>;

// Maps a document type to the types Export accepts for it. FileJSON builds exportLinks from the
// same table and About shows it, so the three agree. A type without an entry cannot be exported.
FormatMap DefaultExportFormats() {
  return {
      {"application/vnd.google-apps.document",
       {"application/rtf", "application/vnd.oasis.opendocument.text", "text/html", "application/pdf",
        "application/epub+zip", "application/zip",
        "application/vnd.openxmlformats-officedocument.wordprocessingml.document", "text/plain"}},
      {"application/vnd.google-apps.spreadsheet",
       {"application/x-vnd.oasis.opendocument.spreadsheet", "text/tab-separated-values", "application/pdf",
        "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "text/csv", "application/zip",
        "application/vnd.oasis.opendocument.spreadsheet"}},
      {"application/vnd.google-apps.presentation",
       {"application/vnd.oasis.opendocument.presentation", "application/pdf",
        "application/vnd.openxmlformats-officedocument.presentationml.presentation", "text/plain"}},
      {"application/vnd.google-apps.drawing", {"image/svg+xml", "image/png", "application/pdf", "image/jpeg"}},
      {"application/vnd.google-apps.script", {"application/vnd.google-apps.script+json"}},
      {"application/vnd.google-apps.form", {"application/zip"}},
      {"application/vnd.google-apps.jam", {"application/pdf"}},
      {"application/vnd.google-apps.site", {"text/plain"}},
  };
}

// Maps a source type to the document types it can become. About alone reads this table: an upload
// takes its type from its metadata or content type and does not look here, so a changed table
// changes what is announced, not what is accepted.
FormatMap DefaultImportFormats() {
  const std::string doc = "application/vnd.google-apps.document";
  const std::string sheet = "application/vnd.google-apps.spreadsheet";
  const std::string slides = "application/vnd.google-apps.presentation";
  const std::string drawing = "application/vnd.google-apps.drawing";
  const std::string script = "application/vnd.google-apps.script";
  return {
      {"application/msword", {doc}},
      {"application/pdf", {doc}},
      {"application/rtf", {doc}},
      {"application/vnd.ms-excel", {sheet}},
      {"application/vnd.ms-powerpoint", {slides}},
      {"application/vnd.oasis.opendocument.presentation", {slides}},
      {"application/vnd.oasis.opendocument.spreadsheet", {sheet}},
      {"application/vnd.oasis.opendocument.text", {doc}},
      {"application/vnd.openxmlformats-officedocument.presentationml.presentation", {slides}},
      {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", {sheet}},
      {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", {doc}},
      {"application/x-msmetafile", {drawing}},
      {"application/x-vnd.oasis.opendocument.spreadsheet", {sheet}},
      {"application/vnd.google-apps.script+json", {script}},
      {"application/json", {script}},
      {"image/bmp", {doc}},
      {"image/gif", {doc}},
      {"image/jpeg", {doc}},
      {"image/png", {doc}},
      {"text/csv", {sheet}},
      {"text/html", {doc}},
      {"text/plain", {doc}},
      {"text/rtf", {doc}},
      {"text/tab-separated-values", {sheet}},
  };
}

// Two lower-case digits for a byte, the high half first: 0xAF becomes "af".
std::string Hex(const unsigned char* p, unsigned n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 15]);
  }
  return out;
}

// Sums of content, fed in pieces (the sizes-only mode keeps no bytes).
class Summer {
 public:
  // Slots 0, 1 and 2 hold MD5, SHA-1 and SHA-256. Finish lists its output fields in the same
  // order, so the two must change together.
  Summer() {
    for (int i = 0; i < 3; ++i) {
      ctx_[i] = EVP_MD_CTX_new();
      EVP_DigestInit_ex(ctx_[i], i == 0 ? EVP_md5() : i == 1 ? EVP_sha1() : EVP_sha256(), nullptr);
    }
  }
  // The contexts are plain owning pointers. A Summer must not be copied, since both copies would
  // free the same three contexts; the one in a Session stays put because sessions are held by
  // unique_ptr.
  ~Summer() {
    for (auto* c : ctx_) EVP_MD_CTX_free(c);
  }
  void Add(std::string_view s) {
    for (auto* c : ctx_) EVP_DigestUpdate(c, s.data(), s.size());
  }
  // Closes the three digests and writes them into the item as hex. A finished context takes no
  // more bytes, so this is called once, after the last Add.
  void Finish(DriveItem& it) {
    std::string* out[3] = {&it.md5, &it.sha1, &it.sha256};
    for (int i = 0; i < 3; ++i) {
      // The buffer fits the largest digest; n receives the real length of 16, 20 or 32 bytes,
      // which gives 32, 40 or 64 digits.
      unsigned char md[EVP_MAX_MD_SIZE];
      unsigned n = 0;
      EVP_DigestFinal_ex(ctx_[i], md, &n);
      *out[i] = Hex(md, n);
    }
  }

 private:
  EVP_MD_CTX* ctx_[3];
};

// Unpadded URL-safe base64 needs no escaping in a path or a query, so ids, tokens and upload ids
// are put into URLs as they are. The default 24 bytes give 32 characters, 15 bytes give 20.
std::string RandomID(std::size_t bytes = 24) {
  std::string raw(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  return base64::Encode(base64::RawURLEncoding, raw);
}

// The "Z" is written as it stands, so the time must be brought to UTC first. The fraction has
// three digits even when it is zero.
std::string TimeText(const time::Time& t) { return t.UTC().Format("2006-01-02T15:04:05.000Z"); }

// Stored times go through here, as TimeText prints no more than milliseconds: what a client reads
// back then equals what the store holds, and comparisons do not fail on digits nobody can see.
time::Time Millis(const time::Time& t) { return time::Time::UnixMilli(t.UnixMilli()); }

// Gives nothing for text that is not an RFC 3339 time. Digits finer than a millisecond are
// accepted and cut.
std::optional<time::Time> ParseTimeText(std::string_view s) {
  auto t = time::Parse(time::kRFC3339Nano, s);
  if (!t) return std::nullopt;
  return Millis(*t);
}

// Keeps letters, digits and "-_.~" and writes other bytes as a percent sign with two upper-case
// digits: "a/b" becomes "a%2Fb". The loop variable is unsigned because isalnum must not be given a
// negative value, which a plain char above 127 could be.
std::string URLEncode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += strfmt::Sprintf("%%%02X", static_cast<int>(c));
    }
  }
  return out;
}

// Empty pieces are dropped, so "a,,b," gives "a" and "b" and an empty text gives no pieces. Spaces
// around a piece are kept.
std::vector<std::string> SplitComma(std::string_view s) {
  std::vector<std::string> out;
  while (!s.empty()) {
    auto c = s.find(',');
    if (c != 0) out.emplace_back(s.substr(0, c));
    if (c == std::string_view::npos) break;
    s.remove_prefix(c + 1);
  }
  return out;
}

// The spaces of a search ("drive", "photos", "appDataFolder"); false for
// any other.
bool ParseSpaces(std::string_view spaces, bool* want_drive, bool* want_appdata) {
  // The flags are set here but not cleared, so the caller passes both as false. An empty list is
  // accepted and leaves them false, and a search then finds nothing. On an unknown name, flags set
  // by earlier names stay set.
  for (const auto& sp : SplitComma(spaces)) {
    if (sp == "drive" || sp == "photos") {
      *want_drive = true;
    } else if (sp == "appDataFolder") {
      *want_appdata = true;
    } else {
      return false;
    }
  }
  return true;
}

// A JSON text parsed without quoting it back: the error says where.
std::optional<json> ParseJSON(std::string_view text, std::string* error) {
  // parse_error has to be caught before its base class, which would otherwise take it and lose the
  // byte position.
  try {
    return json::parse(text);
  } catch (const json::parse_error& e) {
    *error = strfmt::Sprintf("Invalid JSON payload received: parse error at byte %d.", e.byte);
  } catch (const json::exception&) {
    *error = "Invalid JSON payload received.";
  }
  return std::nullopt;
}

// Walks the record, not the selection, so the record's field order is kept and a selected field
// that the record lacks is just missing. With files(id),
// {"kind":"k","files":[{"id":"1","name":"a"}]} becomes {"files":[{"id":"1"}]}. A value that is no
// object comes back whole, which ends the recursion.
json Select(const json& v, const dq::FieldSelection& sel) {
  if (!v.is_object()) return v;
  json out = json::object();
  for (auto it = v.begin(); it != v.end(); ++it) {
    auto named = sel.names.find(it.key());
    if (named == sel.names.end()) {
      // A star brings in the fields that are not named; a named one still goes through its own
      // sub-selection below.
      if (sel.star) out[it.key()] = it.value();
      continue;
    }
    const auto& sub = named->second;
    // A name without parentheses behind it has no names of its own and takes the whole value.
    if (sub.whole || sub.names.empty()) {
      out[it.key()] = it.value();
    } else if (it.value().is_array()) {
      // The sub-selection applies to the elements, so a list keeps its length and order.
      json arr = json::array();
      for (const auto& e : it.value()) arr.push_back(Select(e, sub));
      out[it.key()] = std::move(arr);
    } else {
      out[it.key()] = Select(it.value(), sub);
    }
  }
  return out;
}

// What a handler gives back. It does not touch the connection, so Handle can still replace the
// answer, cut its body or drop it when a fault asks for that.
struct Answer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json; charset=UTF-8";
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent in pieces without an announced length; Export sets it.
  bool chunked = false;
};

Answer JSONAnswer(const json& v, int status = 200) {
  Answer a;
  a.status = status;
  a.body = v.dump(2);
  return a;
}

// Builds the nested error object of the API. An empty reason leaves out the "errors" list, so only
// code and message remain, and the location is then left out too because it belongs to the list's
// item.
Answer Error(int status, std::string_view reason, std::string_view message, std::string_view location = "",
             std::string_view location_type = "parameter") {
  json err = {{"code", status}, {"message", message}};
  if (!reason.empty()) {
    json item = {{"message", message}, {"domain", "global"}, {"reason", reason}};
    if (!location.empty()) {
      item["locationType"] = location_type;
      item["location"] = location;
    }
    err["errors"] = json::array({item});
  }
  return JSONAnswer(json{{"error", err}}, status);
}

Answer InvalidValue(std::string_view location) { return Error(400, "invalid", "Invalid Value", location); }

Answer NotFound(std::string_view id) {
  return Error(404, "notFound", strfmt::Sprintf("File not found: %s.", id), "fileId");
}

// The token endpoint uses the flat OAuth form, where "error" is a string, unlike the object that
// Error builds.
Answer OAuthError(int status, std::string_view error, std::string_view description) {
  return JSONAnswer(json{{"error", error}, {"error_description", description}}, status);
}

// The usual error item of a status a fault rule gives without one.
void DefaultItem(int status, std::string& reason, std::string& message) {
  // A 403 without a reason is taken as rate limiting, not as a missing right. A status that is not
  // listed leaves both strings alone, and FaultAnswer then finds a message in its own table.
  switch (status) {
    case 403:
      reason = "rateLimitExceeded";
      message = "Rate Limit Exceeded";
      break;
    case 429:
      reason = "rateLimitExceeded";
      message = "Rate Limit Exceeded";
      break;
    case 500:
      reason = "internalError";
      message = "Internal Error";
      break;
    case 502:
    case 503:
      reason = "backendError";
      message = "Backend Error";
      break;
    default:
      break;
  }
}

}  // namespace

// Holds the server, the store and the handlers. The server works on its own threads while a test
// calls the FakeDrive methods, so both sides meet at mu. FakeDrive itself adds little more than
// locking and conversion.
struct FakeDrive::Impl {
  const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  // Real elapsed time for the log's at_us. It is apart from the clock below, which a test may move
  // at will, so the log still shows how far apart requests came.
  int64_t SinceStart() const {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count();
  }
  // An item as the store keeps it: the DriveItem that tests get copies of, and beside it what is
  // needed just for answers. Copy carries over item and exports but not permissions, labels or the
  // sharing time.
  struct Stored {
    DriveItem item;
    std::map<std::string, std::string> exports;  // mime type -> bytes
    std::vector<json> permissions;               // beyond the owner's
    json labels = json::array();                 // as files.listLabels gives them
    time::Time shared_time;                      // zero: not shared with me
    bool is_root = false;                        // My Drive, appDataFolder or a shared drive's top
  };
  // A shared drive is held twice: here for its name and visibility, and as a root folder in items
  // under the same id, which its content names as parent.
  struct SharedDrive {
    std::string id, name;
    bool visible = true;
    time::Time created;
  };
  // One resumable upload, opened by Upload and fed by Chunk. It stays in sessions after it is
  // done, so that a client that missed the last answer and asks again gets the same result and not
  // a second file.
  struct Session {
    std::string id;
    std::string target;  // replaced file; empty for a new one
    json meta;
    std::string content_type;
    // Below zero while the size is unknown. It is set from X-Upload-Content-Length or from the
    // first Content-Range that names a total, and a different total later is refused.
    int64_t total = -1;
    std::string data;
    // The bytes received without a gap from the start, and so the offset at which the next new
    // byte belongs. In sizes-only mode data stays empty and this is the one record of progress.
    int64_t held = 0;
    Summer sums;  // in sizes-only mode, of the bytes held
    bool done = false;
    Answer result;
    std::string fields;
    bool all_drives = false;
  };

  FakeDriveOptions opts;
  // Made when the options bring no clock. The pointer below refers either to it or to the caller's
  // clock, which must then outlive the fake.
  std::unique_ptr<time::FakeClock> own_clock;
  time::Clock* clock = nullptr;
  httplib::Server server;
  std::thread thread;
  int port = 0;

  // Guards the store and the other state below. It is not recursive: a helper that expects it held
  // must not lock it, and StoreJSON, TreeTextOf and CallsTextOf, which lock it themselves, must be
  // called without it.
  mutable std::mutex mu;
  std::condition_variable stall_cv;
  // A counter and not a flag, so a release needs no resetting: requests that read the old value go
  // on, and stalls that begin later wait again.
  uint64_t stall_generation = 0;
  bool stopping = false;

  // Auth.
  std::map<std::string, time::Time> access_tokens;
  std::set<std::string> refresh_tokens;
  std::string sa_email, sa_public_pem;
  std::vector<std::string> jwt_subjects;

  // Store.
  std::unordered_map<std::string, std::unique_ptr<Stored>> items;  // by id
  std::vector<std::string> order;  // ids in creation order
  // These pointers are owned by items. NewStored and DeleteTree change items, order and this list
  // together; an entry left behind here would point at a freed item the next time List runs.
  std::vector<const Stored*> ordered;  // the same items, for quick scans
  std::map<std::string, SharedDrive> drives;
  std::vector<std::string> drive_order;
  std::map<std::string, std::unique_ptr<Session>> sessions;
  std::map<std::string, DriveLabel> label_catalogue;
  std::vector<std::string> notified;
  // The change log; a page token is an index into it, counted from 1.
  struct Change {
    std::string file_id, drive_id;
    bool removed = false;
    time::Time time;
  };
  std::vector<Change> changes;
  std::string root_id, appdata_id;
  // Without a value there is no limit: uploads and copies then pass the quota check and about.get
  // shows no "limit".
  std::optional<int64_t> quota_limit;
  // The storageQuota about.get answers in place of the fake's own figures.
  std::optional<json> quota_answer;
  FormatMap export_formats = DefaultExportFormats(), import_formats = DefaultImportFormats();
  bool shuffle = false;
  // A search of several parents answers an empty page, as Drive sometimes
  // does.
  bool multi_parent_empty = false;

  // Faults, log, counts.
  FaultRules<FaultRule> rules;
  double random_fraction = 0;
  // Seeded together with the fraction, so the same requests in the same order meet the same faults
  // again.
  std::mt19937_64 random_gen;
  RequestLog<LoggedRequest> log;
  // Compared without regard to case, as header names are. A request's other headers are not
  // logged; LogHeader adds names to the set.
  std::set<std::string, httplib::detail::ci> logged_headers = {
      "X-Goog-Drive-Resource-Keys", "Range", "Content-Range", "Content-Type", "X-Upload-Content-Type",
      "X-Upload-Content-Length"};
  std::map<std::string, int> counts;

  // The clock pointer must be set before MakeRoots, which stamps the root folders with Now(). The
  // fake's own clock starts at start_time or, when that is zero, at the real time.
  explicit Impl(FakeDriveOptions o) : opts(std::move(o)) {
    if (opts.clock) {
      clock = opts.clock;
    } else {
      time::Time start = opts.start_time.IsZero() ? time::SystemClock().Now() : opts.start_time;
      own_clock = std::make_unique<time::FakeClock>(Millis(start));
      clock = own_clock.get();
    }
    MakeRoots();
  }

  time::Time Now() const { return Millis(clock->Now()); }
  std::string URL(std::string_view path) const { return strfmt::Sprintf("http://127.0.0.1:%d%s", port, path); }

  // ---- the store (mu held) ----

  void MakeRoots() {
    // Both roots are ordinary stored folders without parents, marked is_root so that listings and
    // changes pass over them and Delete refuses them. Their ids are random, so a test asks for
    // them or uses the aliases that Resolve knows.
    root_id = "0A" + RandomID(15);
    appdata_id = "0B" + RandomID(15);
    auto root = NewStored(root_id, "My Drive", std::string(kDriveFolderType));
    root->is_root = true;
    auto app = NewStored(appdata_id, "appDataFolder", std::string(kDriveFolderType));
    app->is_root = true;
    app->item.spaces = {"appDataFolder"};
    // NewStored has logged both roots. Emptying the log makes a new store start at page token 1.
    changes.clear();
  }

  void Changed(const Stored& s) { changes.push_back(Change{s.item.id, s.item.drive_id, false, Now()}); }

  // Puts a new item into items, order, ordered and the change log. The pointer stays valid until
  // the item is deleted, because the map holds it by unique_ptr and moves no more than that when
  // it grows. Parent and drive are still empty and are filled in by the caller, so the change
  // entry carries no drive.
  Stored* NewStored(std::string id, std::string name, std::string mime) {
    auto s = std::make_unique<Stored>();
    s->item.id = id;
    s->item.name = std::move(name);
    s->item.mime_type = std::move(mime);
    s->item.created = s->item.modified = Now();
    s->item.owner = opts.user_email;
    s->item.spaces = {"drive"};
    if (s->item.mime_type == kDriveFolderType) s->item.folder_color_rgb = "#8f8f8f";
    Stored* p = s.get();
    items[id] = std::move(s);
    order.push_back(id);
    ordered.push_back(p);
    changes.push_back(Change{id, "", false, Now()});
    return p;
  }

  // Turns the two aliases into ids. Other text comes back unchanged, whether or not such an item
  // exists, so the result still has to be looked up.
  std::string Resolve(std::string_view id) const {
    if (id == "root") return root_id;
    if (id == "appDataFolder") return appdata_id;
    return std::string(id);
  }

  Stored* Get(std::string_view id) {
    auto it = items.find(Resolve(id));
    return it == items.end() ? nullptr : it->second.get();
  }
  const Stored* Get(std::string_view id) const {
    auto it = items.find(Resolve(id));
    return it == items.end() ? nullptr : it->second.get();
  }

  bool IsFolder(const Stored& s) const { return s.item.mime_type == kDriveFolderType; }
  // A Google type that is neither a folder nor a shortcut. Shortcuts are recognised by the start
  // of the type, so a longer type that begins like it is left out as well.
  bool IsDoc(const Stored& s) const {
    return s.item.mime_type.starts_with(kGoogleAppsPrefix) && !IsFolder(s) &&
           !s.item.mime_type.starts_with(kDriveShortcutType);
  }
  bool HasContent(const Stored& s) const { return !s.item.mime_type.starts_with(kGoogleAppsPrefix); }

  // Trashed explicitly or below a trashed folder.
  bool Trashed(const Stored& s, int depth = 0) const {
    // Climbs through all parents, so an item in two folders counts as trashed when one of them is.
    // A parent id that names no item is passed over. The depth limit ends the climb should folders
    // form a ring, and the item then counts as not trashed.
    if (s.item.explicitly_trashed) return true;
    if (depth > 64) return false;
    for (const auto& p : s.item.parents)
      if (const Stored* parent = Get(p); parent && Trashed(*parent, depth + 1)) return true;
    return false;
  }

  // Items of My Drive have no drive id and pass. An item of a shared drive needs a drive that is
  // known and visible.
  bool DriveVisible(const Stored& s) const {
    if (s.item.drive_id.empty()) return true;
    auto d = drives.find(s.item.drive_id);
    return d != drives.end() && d->second.visible;
  }

  // The trashed field of a stored item is not kept up to date, since it depends on the folders
  // above. It is worked out here for the copy, so callers outside should get items through this
  // method.
  DriveItem Snapshot(const Stored& s) const {
    DriveItem it = s.item;
    it.trashed = Trashed(s);
    return it;
  }

  // Sums and size describe the given bytes even in sizes-only mode, where the bytes themselves are
  // let go. Setting the fields together here keeps them in step.
  void SetContent(Stored& s, std::string_view content) {
    Summer sums;
    sums.Add(content);
    sums.Finish(s.item);
    s.item.size = static_cast<int64_t>(content.size());
    s.item.content = opts.sizes_only ? std::string() : std::string(content);
  }

  // Adds up the user's own files in My Drive. Shared drives, files of other owners and documents
  // cost nothing. Files in the trash are part of the full figure; trashed_only gives their share
  // alone. The sum is made anew on each call, so no counter has to follow changes.
  int64_t Usage(bool trashed_only) const {
    int64_t n = 0;
    for (const auto& [id, s] : items) {
      if (!s->item.drive_id.empty() || s->item.owner != opts.user_email || !HasContent(*s)) continue;
      if (trashed_only && !Trashed(*s)) continue;
      n += s->item.size;
    }
    return n;
  }

  // The argument is the growth, so replacing a file passes the new size minus the old one, which
  // may be negative. Reaching the limit is allowed: with a limit of 100 and 90 used, replacing 20
  // bytes by 30 gives 100 and fits.
  bool OverQuota(int64_t more) const { return quota_limit && Usage(false) + more > *quota_limit; }

  // Bytes set by SetExportBytes win. Otherwise the text is made from name, id and type, so it is
  // the same on each call and differs between formats, which lets a test tell which export it got.
  std::string ExportBytes(const Stored& s, const std::string& mime) const {
    if (auto e = s.exports.find(mime); e != s.exports.end()) return e->second;
    std::string line = strfmt::Sprintf("export of %s (%s) as %s\n", s.item.name, s.item.id, mime);
    std::string out;
    for (int i = 0; i < 8; ++i) out += line;
    return out;
  }

  // Only the fake's own user has a configured name. Another user is shown by the part of the
  // address before the "@", or by the whole text when it has none.
  json UserJSON(const std::string& email) const {
    bool me = email == opts.user_email;
    return json{{"kind", "drive#user"},
                {"displayName", me ? opts.user_name : email.substr(0, email.find('@'))},
                {"me", me},
                {"permissionId", "perm-" + email.substr(0, email.find('@'))},
                {"emailAddress", email}};
  }

  // The id of a permission: the same for one address on every item.
  static std::string PermissionID(const std::string& type, const std::string& email, const std::string& domain) {
    // A link permission has one fixed id. For a user or group the id comes from the part before
    // the "@", the same way UserJSON makes permissionId, so the two agree.
    if (type == "anyone") return "anyoneWithLink";
    if (type == "domain") return "perm-" + domain;
    return "perm-" + email.substr(0, email.find('@'));
  }

  // Takes the permission by value, so the stored one stays without details. They are made on
  // reading because the same permission is direct on its folder and inherited on the items below
  // it.
  static json WithDetails(json p, const std::string& inherited_from) {
    json d = {{"permissionType", "file"}, {"role", p.value("role", "")}, {"inherited", !inherited_from.empty()}};
    if (!inherited_from.empty()) d["inheritedFrom"] = inherited_from;
    p["permissionDetails"] = json::array({d});
    return p;
  }

  // The owner's permission (none on a shared drive), those added to the
  // item, then those of the folders above it (inherited), each id once;
  // own_only: those added to the item alone.
  json Permissions(const Stored& s, bool own_only = false) const {
    // The first entry with an id wins, which makes the order matter: owner, the item's own, then
    // the folders from near to far. A writer permission on a file thus hides a reader permission
    // of the same id on its folder.
    json out = json::array();
    std::set<std::string> seen;
    auto add = [&](const json& p, const std::string& from) {
      if (seen.insert(p.value("id", "")).second) out.push_back(WithDetails(p, from));
    };
    const std::string& owner = s.item.owner;
    if (!owner.empty() && !own_only)
      add(json{{"kind", "drive#permission"},
               {"id", PermissionID("user", owner, "")},
               {"type", "user"},
               {"emailAddress", owner},
               {"role", "owner"}},
          "");
    for (const auto& p : s.permissions) add(p, "");
    if (own_only) return out;
    // Climbs by the first parent only. The 64 steps bound it should folders form a ring, and a
    // parent that is not in the store ends it.
    const Stored* cur = &s;
    for (int depth = 0; depth < 64 && !cur->item.parents.empty(); ++depth) {
      cur = Get(cur->item.parents.front());
      if (!cur) break;
      for (const auto& p : cur->permissions) add(p, cur->item.id);
    }
    return out;
  }

  // Builds the whole file record, which callers then trim with Fields. It is made anew each time,
  // since the trashed state, inherited permissions and a shortcut's target type depend on other
  // items that may have changed.
  json FileJSON(const Stored& s) const {
    const DriveItem& it = s.item;
    json j;
    j["kind"] = "drive#file";
    j["id"] = it.id;
    j["name"] = it.name;
    j["mimeType"] = it.mime_type;
    if (!it.parents.empty()) j["parents"] = it.parents;
    j["trashed"] = Trashed(s);
    j["explicitlyTrashed"] = it.explicitly_trashed;
    j["starred"] = it.starred;
    if (!it.description.empty()) j["description"] = it.description;
    j["createdTime"] = TimeText(it.created);
    j["modifiedTime"] = TimeText(it.modified);
    j["viewedByMe"] = it.viewed_by_me;
    if (it.viewed_by_me) j["viewedByMeTime"] = TimeText(it.modified);
    if (!s.shared_time.IsZero()) j["sharedWithMeTime"] = TimeText(s.shared_time);
    j["spaces"] = it.spaces;
    if (HasContent(s)) {
      // The Drive API writes 64-bit numbers as JSON strings, so sizes are strings here while
      // ItemJSON gives plain numbers.
      j["size"] = std::to_string(it.size);
      j["md5Checksum"] = it.md5;
      j["sha1Checksum"] = it.sha1;
      j["sha256Checksum"] = it.sha256;
      j["quotaBytesUsed"] = std::to_string(it.size);
      j["webContentLink"] = URL("/download/" + it.id);
    } else {
      j["quotaBytesUsed"] = "0";
    }
    if (!it.folder_color_rgb.empty()) j["folderColorRgb"] = it.folder_color_rgb;
    if (IsFolder(s)) {
      j["webViewLink"] = URL("/drive/folders/" + it.id);
    } else if (IsDoc(s)) {
      j["webViewLink"] = URL("/document/d/" + it.id + "/edit?usp=drivesdk");
    } else {
      j["webViewLink"] = URL("/file/d/" + it.id + "/view?usp=drivesdk");
    }
    if (IsDoc(s)) {
      json links = json::object();
      if (auto f = export_formats.find(it.mime_type); f != export_formats.end())
        for (const auto& m : f->second) links[m] = URL("/export/" + it.id + "?mimeType=" + URLEncode(m));
      if (!links.empty()) j["exportLinks"] = links;
    }
    if (it.mime_type == kDriveShortcutType) {
      // The target is looked up now. For a dangling shortcut targetId remains but targetMimeType
      // is missing.
      json d = {{"targetId", it.target_id}};
      if (const Stored* t = Get(it.target_id)) {
        d["targetMimeType"] = t->item.mime_type;
        if (!t->item.resource_key.empty()) d["targetResourceKey"] = t->item.resource_key;
      }
      j["shortcutDetails"] = d;
    }
    if (!it.resource_key.empty()) j["resourceKey"] = it.resource_key;
    if (it.drive_id.empty()) {
      j["owners"] = json::array({UserJSON(it.owner)});
      j["ownedByMe"] = it.owner == opts.user_email;
    } else {
      j["driveId"] = it.drive_id;
      j["teamDriveId"] = it.drive_id;
    }
    // Shared-drive items show only their own permissions, and only by id;
    // My Drive items list them whole only to their owner.
    const bool shared_drive = !it.drive_id.empty();
    json perms = Permissions(s, shared_drive), ids = json::array();
    for (const auto& p : perms) ids.push_back(p["id"]);
    j["permissionIds"] = ids;
    if (!shared_drive && it.owner == opts.user_email) j["permissions"] = perms;
    // In My Drive the owner's own permission is one entry, so sharing starts at two. On a shared
    // drive there is no owner and one entry is enough.
    j["shared"] = perms.size() > (shared_drive ? 0u : 1u) || !s.shared_time.IsZero();
    j["hasAugmentedPermissions"] = shared_drive && !s.permissions.empty();
    if (!shared_drive) j["writersCanShare"] = it.writers_can_share;
    j["copyRequiresWriterPermission"] = it.copy_requires_writer_permission;
    json props = json::object();
    for (const auto& [k, v] : it.properties) props[k] = v;
    if (!props.empty()) j["properties"] = props;
    return j;
  }

  // Deletes an item and everything below it.
  void DeleteTree(const std::string& id) {
    // Collects the whole tree before erasing, since the search walks items. The set lets an item
    // reached through two folders be taken once and ends a ring of folders. An item goes even if
    // it has another parent outside the tree. The id may belong to the item being deleted, so it
    // is copied first and not read again. It must name a stored item, or items.at throws.
    std::vector<std::string> todo{id}, gone;
    std::set<std::string> seen;
    while (!todo.empty()) {
      std::string cur = todo.back();
      todo.pop_back();
      if (!seen.insert(cur).second) continue;
      gone.push_back(cur);
      for (const auto& [cid, c] : items)
        if (std::find(c->item.parents.begin(), c->item.parents.end(), cur) != c->item.parents.end())
          todo.push_back(cid);
    }
    // The order of these steps matters: the log entry needs the drive of an item that still
    // exists, and its pointer has to leave ordered before erasing from items frees it.
    for (const auto& g : gone) {
      changes.push_back(Change{g, items.at(g)->item.drive_id, true, Now()});
      const Stored* was = items.at(g).get();
      ordered.erase(std::remove(ordered.begin(), ordered.end(), was), ordered.end());
      items.erase(g);
      order.erase(std::remove(order.begin(), order.end(), g), order.end());
    }
  }

  // ---- seeding (mu held) ----

  Stored* Seed(std::string_view parent, std::string_view name, std::string mime, const ItemSeed& seed) {
    // Makes an item from test data without the checks of the API. A parent that is not in the
    // store is kept as an id, so an orphan can be made, and an empty parent gives an item without
    // parents. The caller sets content or a shortcut's target afterwards.
    Stored* s = NewStored(RandomID(), std::string(name), std::move(mime));
    const Stored* p = Get(parent);
    std::string pid = p ? p->item.id : Resolve(parent);
    if (!pid.empty()) s->item.parents.push_back(pid);
    for (const auto& more : seed.more_parents) s->item.parents.push_back(Resolve(more));
    if (p) {
      s->item.drive_id = p->item.drive_id;
      // Belonging to the application data folder is handed down: a direct child is known by the
      // parent's id, a deeper one by the parent's spaces.
      if (p->item.id == appdata_id || p->item.spaces == std::vector<std::string>{"appDataFolder"})
        s->item.spaces = {"appDataFolder"};
    }
    // Items of a shared drive belong to the drive, and Permissions and FileJSON rely on the empty
    // owner.
    if (!s->item.drive_id.empty()) s->item.owner.clear();
    if (seed.modified) s->item.modified = Millis(*seed.modified);
    // Without a creation time of its own the item was created when it was last modified, so a
    // seeded old file is not younger than its content.
    s->item.created = seed.created ? Millis(*seed.created) : s->item.modified;
    s->item.description = seed.description;
    s->item.starred = seed.starred;
    s->item.explicitly_trashed = seed.trashed;
    s->item.abusive = seed.abusive;
    if (seed.photos) s->item.spaces.push_back("photos");
    // Another owner in the seed makes the item one shared with the user. A non-zero shared_time is
    // what the sharedWithMe filter and the "shared" field look at.
    if (!seed.owner.empty() && seed.owner != opts.user_email) {
      s->item.owner = seed.owner;
      s->shared_time = s->item.modified;
    }
    s->item.resource_key = seed.resource_key;
    s->item.properties = seed.properties;
    if (!seed.folder_color_rgb.empty()) s->item.folder_color_rgb = seed.folder_color_rgb;
    s->item.copy_requires_writer_permission = seed.copy_requires_writer_permission;
    return s;
  }

  // ---- faults ----

  // The first active rule for a request; counts every rule that matches.
  std::optional<FaultRule> MatchFault(const std::string& method, const std::string& path, const std::string& route,
                                      bool before_body) {
    // Rules act at one of two moments: kDropAfterBytes before the body is read, the rest
    // afterwards. Comparing the two booleans makes each call see only its own sort, so PreRoute
    // does not use up a rule meant for Handle. A rule with a route ignores its path; one without
    // is matched by the path as a pattern.
    return rules.Match([&](const FaultRule& r) {
      const bool body_rule = r.kind == FaultKind::kDropAfterBytes;
      return body_rule == before_body && (r.method.empty() || r.method == method) &&
             (!r.route.empty() ? r.route == route : Glob(r.path, path));
    });
  }

  std::optional<FaultRule> RandomFault() {
    // Switched off, this draws no number and leaves the generator as it was. Otherwise one draw
    // decides whether to fail and a second picks one of five equally likely faults: 429, 500, 503,
    // a 403 for the rate limit, or a dropped connection.
    if (random_fraction <= 0) return std::nullopt;
    std::uniform_real_distribution<double> u(0, 1);
    if (u(random_gen) >= random_fraction) return std::nullopt;
    FaultRule f;
    switch (std::uniform_int_distribution<int>(0, 4)(random_gen)) {
      case 0:
        f.status = 429;
        break;
      case 1:
        f.status = 500;
        break;
      case 2:
        f.status = 503;
        break;
      case 3:
        f.status = 403;
        f.reason = "rateLimitExceeded";
        f.message = "Rate Limit Exceeded";
        break;
      default:
        f.kind = FaultKind::kDrop;
        break;
    }
    return f;
  }

  // A rule without a status means 503. A missing reason is filled in with the usual one, unless
  // no_items asks for an answer with code and message alone.
  static Answer FaultAnswer(const FaultRule& f) {
    int status = f.status ? f.status : 503;
    std::string reason = f.reason, message = f.message;
    if (reason.empty() && !f.no_items) DefaultItem(status, reason, message);
    if (message.empty()) {
      static const std::map<int, std::string> texts = {
          {400, "Bad Request"}, {401, "Unauthorized"}, {403, "Forbidden"}, {404, "Not Found"},
          {408, "Request Timeout"}, {409, "Conflict"}, {412, "Precondition Failed"}, {429, "Too Many Requests"},
          {500, "Internal Error"}, {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"}};
      auto t = texts.find(status);
      message = t == texts.end() ? "Error" : t->second;
    }
    return Error(status, reason, message);
  }

  // ---- request handling ----

  std::string RouteOf(const httplib::Request& req) const;
  void Handle(const httplib::Request& req, httplib::Response& res);
  httplib::Server::HandlerResponse PreRoute(const httplib::Request& req, httplib::Response& res);
  std::optional<Answer> CheckAuth(const httplib::Request& req);
  Answer Route(const httplib::Request& req, const std::string& route, const std::optional<FaultRule>& fault);
  Answer Control(const httplib::Request& req);

  Answer Token(const httplib::Request& req);
  Answer JWTGrant(const std::map<std::string, std::string>& form);
  Answer MetadataToken(const httplib::Request& req);
  Answer List(const httplib::Request& req, bool incomplete);
  Answer GetFile(const httplib::Request& req, const std::string& id);
  Answer Download(const httplib::Request& req, const std::string& id, bool ignore_range);
  Answer Export(const httplib::Request& req, const std::string& id);
  Answer Create(const httplib::Request& req);
  Answer Update(const httplib::Request& req, const std::string& id);
  Answer Copy(const httplib::Request& req, const std::string& id);
  Answer Delete(const httplib::Request& req, const std::string& id);
  Answer EmptyTrash(const httplib::Request& req);
  Answer Upload(const httplib::Request& req, const std::string& id);
  Answer Chunk(const httplib::Request& req, const std::optional<FaultRule>& fault);
  Answer About(const httplib::Request& req);
  Answer Drives(const httplib::Request& req, const std::string& id);
  Answer V2Get(const httplib::Request& req, const std::string& id);
  Answer Changes(const httplib::Request& req, bool start_token);
  Answer Permission(const httplib::Request& req, const std::string& route, const std::vector<std::string>& seg);
  // A permission made as permissions.create makes it; bad is set on a
  // refusal.
  json CreatePermission(Stored& s, const json& meta, bool transfer, bool notify, std::optional<Answer>* bad);
  Answer ListLabels(const httplib::Request& req, const std::string& id);
  Answer ModifyLabels(const httplib::Request& req, const std::string& id);
  // The item's label of an id, added when missing; a field's values set.
  json* LabelOf(Stored& s, const std::string& label_id);
  static void SetLabelValues(json& label, const std::string& field, const std::string& value_type,
                             const json& values);

  // Shared by create, copy and uploads: applies a record to a new or
  // existing item; an answer on failure.
  std::optional<Answer> ApplyMeta(Stored& s, const json& meta, bool creating, bool all_drives);
  std::optional<Answer> CheckNewMeta(const json& meta, bool all_drives);
  // A new item made from a record; removed again when the record is refused.
  Stored* NewFromMeta(const json& meta, bool all_drives, std::string mime, std::optional<Answer>* bad);
  Answer Finish(const Stored& s, const std::string& fields);
  std::optional<Answer> BodyRecord(const httplib::Request& req, json* meta);
  std::optional<Answer> Fields(const json& record, std::string_view kind, const std::string& fields,
                               std::string_view default_fields, json* out);

  // Empties the store, faults, log and counts, with mu held. Tokens, client, service account,
  // quota, formats and the clock stay as they were set, so a test need not sign in again.
  // MakeRoots comes last, because the roots are items too, and it gives them new ids: a root id
  // kept from before no longer works.
  void ResetLocked() {
    items.clear();
    order.clear();
    ordered.clear();
    drives.clear();
    drive_order.clear();
    sessions.clear();
    rules.Clear();
    random_fraction = 0;
    log.Clear();
    counts.clear();
    jwt_subjects.clear();
    label_catalogue.clear();
    notified.clear();
    MakeRoots();
  }
  std::string StoreJSON() const;
  Answer SeedFromJSON(const json& body);
  // The folder at a path of names below parent, made when missing.
  std::string FolderPath(std::string parent, std::string_view path);
};

namespace {

// Leaves out alone when the parameter is missing, so a caller can preset a default, as List does
// with "drive" for spaces. A parameter that is present but empty does overwrite it.
bool Param(const httplib::Request& req, const char* name, std::string* out = nullptr) {
  if (!req.has_param(name)) return false;
  if (out) *out = req.get_param_value(name);
  return true;
}

// Only the exact text "true" counts; "1" or "True" is read as false.
bool Flag(const httplib::Request& req, const char* name) {
  return req.has_param(name) && req.get_param_value(name) == "true";
}

// "/drive/v3/files/ID/copy" -> {"drive","v3","files","ID","copy"}.
std::vector<std::string> Segments(std::string_view path) {
  // Leading, trailing and doubled slashes add no empty segments, so "/drive//v3/" has two.
  std::vector<std::string> out;
  while (!path.empty()) {
    if (path.front() == '/') {
      path.remove_prefix(1);
      continue;
    }
    auto slash = path.find('/');
    out.push_back(URLDecode(path.substr(0, slash), false));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash);
  }
  return out;
}

}  // namespace

std::string FakeDrive::Impl::RouteOf(const httplib::Request& req) const {
  // The name found here is the key for fault rules, counts, the log and the dispatch in Route. A
  // new endpoint needs a line here and a branch there. A path that is known but comes with a
  // method that is not gets a name Route has no branch for, and so a 404.
  auto seg = Segments(req.path);
  const std::string& m = req.method;
  // "{}" stands for one segment of any text. The number of segments must be equal, so handlers can
  // index into the path without checking its length.
  auto is = [&](std::initializer_list<const char*> want) {
    if (seg.size() != want.size()) return false;
    std::size_t i = 0;
    for (const char* w : want) {
      if (std::string_view(w) != "{}" && seg[i] != w) return false;
      ++i;
    }
    return true;
  };
  if (!seg.empty() && seg[0] == "_fake") return "control";
  if (is({"computeMetadata", "v1", "instance", "service-accounts", "default", "token"}) && m == "GET")
    return "metadata.token";
  if (is({"token"}) && m == "POST") return "token";
  if (is({"o", "oauth2", "auth"})) return "auth";
  if (is({"upload", "drive", "v3", "files"}) || is({"upload", "drive", "v3", "files", "{}"})) {
    // Tested before uploadType, because the session URL that Upload hands out carries
    // uploadType=resumable as well; the other way round each chunk would open a new session.
    if (req.has_param("upload_id") && (m == "PUT" || m == "POST")) return "upload.chunk";
    std::string type = req.has_param("uploadType") ? req.get_param_value("uploadType") : "";
    if (type == "multipart" || type == "media" || type == "resumable") return "upload." + type;
    return "upload";
  }
  if (is({"drive", "v3", "files"})) return m == "GET" ? "files.list" : m == "POST" ? "files.create" : "files";
  // Must come before the pattern with an id, or emptying the trash would be read as deleting a
  // file called "trash".
  if (is({"drive", "v3", "files", "trash"}) && m == "DELETE") return "files.emptyTrash";
  if (is({"drive", "v3", "files", "{}", "copy"}) && m == "POST") return "files.copy";
  if (is({"drive", "v3", "files", "{}", "listLabels"}) && m == "GET") return "files.listLabels";
  if (is({"drive", "v3", "files", "{}", "modifyLabels"}) && m == "POST") return "files.modifyLabels";
  if (is({"drive", "v3", "files", "{}"})) {
    if (m == "GET") return req.get_param_value("alt") == "media" ? "files.download" : "files.get";
    if (m == "PATCH") return "files.update";
    if (m == "DELETE") return "files.delete";
  }
  if (is({"drive", "v3", "about"})) return "about.get";
  if (is({"drive", "v3", "changes", "startPageToken"})) return "changes.getStartPageToken";
  if (is({"drive", "v3", "changes"})) return "changes.list";
  if (is({"drive", "v3", "files", "{}", "permissions"}))
    return m == "POST" ? "permissions.create" : m == "GET" ? "permissions.list" : "permissions";
  if (is({"drive", "v3", "files", "{}", "permissions", "{}"}))
    return m == "GET" ? "permissions.get" : m == "DELETE" ? "permissions.delete" : "permissions";
  if (is({"drive", "v3", "drives"})) return "drives.list";
  if (is({"drive", "v3", "drives", "{}"})) return "drives.get";
  if (is({"drive", "v2", "files", "{}"})) return "v2.files.get";
  if (is({"download", "{}"})) return "download.v2";
  if (is({"export", "{}"})) return "export";
  return "unknown";
}

// Runs before the library reads the body, which is the only moment at which an upload can be
// broken off part way. Requests without such a fault go on to Handle unhandled, and control
// requests are not subject to faults.
httplib::Server::HandlerResponse FakeDrive::Impl::PreRoute(const httplib::Request& req, httplib::Response& res) {
  // Ranges are the fake's own business: the library must not cut bodies.
  const_cast<httplib::Request&>(req).ranges.clear();
  std::string route = RouteOf(req);
  if (route == "control") return httplib::Server::HandlerResponse::Unhandled;
  std::optional<FaultRule> f;
  {
    std::lock_guard lock(mu);
    f = MatchFault(req.method, req.path, route, true);
    if (!f) return httplib::Server::HandlerResponse::Unhandled;
    // Handle will not see this request, so it is counted and logged here, with status 0 as Handle
    // also writes for a dropped connection.
    LoggedRequest e{req.method, req.path, "", route, {}, f->bytes, 0, SinceStart()};
    counts[route]++;
    log.Add(std::move(e));
  }
  // Done after mu is released, so that other requests go on while this connection is brought down.
  platform::DropTCPConnection(port, req.remote_port, f->bytes);
  res.status = 500;
  res.set_header("Connection", "close");
  return httplib::Server::HandlerResponse::Handled;
}

std::optional<Answer> FakeDrive::Impl::CheckAuth(const httplib::Request& req) {
  // Expects mu held. Expiry is judged by the fake's clock, so advancing it is enough to make a
  // token run out. At the very moment of expiry a token is already refused.
  std::string auth = req.get_header_value("Authorization");
  bool ok = false;
  if (auth.starts_with("Bearer ")) {
    auto t = access_tokens.find(auth.substr(7));
    ok = t != access_tokens.end() && Now().Before(t->second);
  }
  if (ok) return std::nullopt;
  Answer a = Error(401, "authError",
                   "Request had invalid authentication credentials. Expected OAuth 2 access token, login cookie or "
                   "other valid authentication credential.",
                   "Authorization", "header");
  a.headers.emplace_back("WWW-Authenticate", "Bearer realm=\"https://accounts.google.com/\", error=\"invalid_token\"");
  return a;
}

void FakeDrive::Impl::Handle(const httplib::Request& req, httplib::Response& res) {
  // Takes a request to its answer in a fixed order: log and count, token check, choice of a fault,
  // the handler, then what the fault does to the answer. Route and Control lock mu themselves, so
  // it must be free when they are called.
  std::string route = RouteOf(req);
  LoggedRequest entry;
  entry.method = req.method;
  entry.path = req.path;
  entry.route = route;
  entry.body_length = static_cast<int64_t>(req.body.size());
  entry.at_us = SinceStart();
  {
    // Taken from the raw target, so the log shows the query with its escapes as the client sent
    // it.
    auto q = req.target.find('?');
    if (q != std::string::npos) entry.query = req.target.substr(q + 1);
  }

  Answer a;
  bool drop = false;
  int64_t cut = -1;  // kCutBody: the bytes of the body sent before the drop
  std::size_t log_index = 0;
  if (route == "control") {
    a = Control(req);
  } else {
    std::optional<FaultRule> fault;
    std::optional<Answer> refused;
    // Read with the count, so that a release seen by one who waits for the
    // count is never missed by this request's stall.
    uint64_t stall_gen = 0;
    {
      std::lock_guard lock(mu);
      counts[route]++;
      stall_gen = stall_generation;
      for (const auto& [k, v] : req.headers)
        if (logged_headers.contains(k)) entry.headers[k] = v;
      // Logged on arrival and given its status at the end, so the log keeps the order in which
      // requests came even when a stalled one finishes late.
      log_index = log.Add(entry);
      // The routes that hand out tokens cannot ask for one. The others are checked before a
      // handler runs, even for paths that turn out not to exist.
      if (route != "token" && route != "auth" && route != "metadata.token") refused = CheckAuth(req);
      // A refused request does not use up a fault rule; the rule waits for one with a valid token.
      if (!refused) {
        fault = MatchFault(req.method, req.path, route, false);
        // Rules come first, and chance applies only where none matched. Signing in is spared from
        // chance, though a rule can still hit it.
        if (!fault && route != "token" && route != "auth") fault = RandomFault();
      }
    }
    FaultKind kind = fault ? fault->kind : FaultKind::kStatus;
    if (refused) {
      a = *refused;
    } else if (fault && kind == FaultKind::kStatus) {
      a = FaultAnswer(*fault);
    } else if (fault && kind == FaultKind::kDrop) {
      // The handler is not run, so the store stays as it was. With kLoseAnswer below the work is
      // done and only the answer is lost.
      drop = true;
    } else if (fault && kind == FaultKind::kStall) {
      // Waits in real time, at most as long as the rule says, and gives up mu meanwhile so that
      // other requests and ReleaseStalls can get in. The answer is then a 503 and the request has
      // no effect.
      std::unique_lock lock(mu);
      stall_cv.wait_for(lock, std::chrono::nanoseconds(fault->stall.Nanoseconds()),
                        [&] { return stopping || stall_generation != stall_gen; });
      a = Error(503, "backendError", "Backend Error");
    } else {
      // Some faults are carried out by the handlers themselves: Route passes on the ones for
      // searches, ranges and chunks.
      std::optional<FaultRule> inner = fault;
      a = Route(req, route, inner);
      // From here on the request has had its effect in the store. These kinds test a client that
      // must find out whether a request it heard no good answer for was carried out.
      if (fault && kind == FaultKind::kLoseAnswer) drop = true;
      if (fault && kind == FaultKind::kCutBody) cut = fault->bytes;
      if (fault && kind == FaultKind::kLoseAnswerStatus) {
        FaultRule f = *fault;
        if (!f.status) f.status = 503;
        a = FaultAnswer(f);
      }
      // Error answers keep their JSON; only a success is turned into a page that the client cannot
      // parse.
      if (fault && kind == FaultKind::kNotJSON && a.status >= 200 && a.status < 300) {
        a.body = "<html><body>Service temporarily unavailable</body></html>";
        a.content_type = "text/html; charset=UTF-8";
        a.chunked = false;
      }
    }
  }
  if (route != "control") {
    std::lock_guard lock(mu);
    // Status 0 in the log marks a request whose client got no answer.
    log.SetStatus(log_index, drop ? 0 : a.status);
  }
  if (drop) {
    platform::DropTCPConnection(port, req.remote_port);
    res.status = 500;
    res.set_header("Connection", "close");
    return;
  }
  res.status = a.status;
  for (const auto& [k, v] : a.headers) res.set_header(k, v);
  // Neither status may carry a body, so no content or content type is set.
  if (a.status == 204 || a.status == 304) return;
  // A cut at or beyond the end of the body has no effect, and the answer is sent whole below.
  if (cut >= 0 && static_cast<std::size_t>(cut) < a.body.size()) {
    // The whole length is announced; the connection ends after cut bytes.
    auto body = std::make_shared<std::string>(std::move(a.body));
    res.set_content_provider(body->size(), a.content_type,
                             [body, cut](size_t offset, size_t, httplib::DataSink& sink) {
                               // With a body of 100 bytes and a cut of 40 the header announces
                               // 100, the first call sends 40, and the next one, at offset 40,
                               // fails. The library then ends the connection short of the promised
                               // length.
                               if (offset >= static_cast<std::size_t>(cut)) return false;
                               return sink.write(body->data() + offset, static_cast<std::size_t>(cut) - offset);
                             });
  } else if (a.chunked) {
    auto body = std::make_shared<std::string>(std::move(a.body));
    // The provider runs after Handle has returned, so the body is kept alive by the shared pointer
    // it holds.
    res.set_chunked_content_provider(a.content_type, [body](size_t offset, httplib::DataSink& sink) {
      if (offset < body->size()) {
        std::size_t n = std::min<std::size_t>(body->size() - offset, 16384);
        if (!sink.write(body->data() + offset, n)) return false;
      }
      // Ends the body together with its last piece: 40000 bytes go out as 16384, 16384 and 7232.
      // An empty body ends on the first call.
      if (offset + 16384 >= body->size()) sink.done();
      return true;
    });
  } else {
    res.set_content(std::move(a.body), a.content_type);
  }
}

std::optional<Answer> FakeDrive::Impl::Fields(const json& record, std::string_view kind, const std::string& fields,
                                              std::string_view default_fields, json* out) {
  // Without fields the default selection is used, and an empty default means the whole record. The
  // names are checked against the kind before selecting, so a misspelt field is a 400 and does not
  // just go missing from the answer. The result is in out only when no answer is returned.
  std::string text = fields.empty() ? std::string(default_fields) : fields;
  if (text.empty()) {
    *out = record;
    return std::nullopt;
  }
  std::string err;
  auto sel = dq::ParseFields(text, &err);
  if (!sel) return Error(400, "invalidParameter", "Invalid field selection: " + err, "fields");
  if (auto bad = dq::CheckFields(*sel, kind); !bad.empty())
    return Error(400, "invalidParameter", "Invalid field selection " + bad, "fields");
  *out = Select(record, *sel);
  return std::nullopt;
}

Answer FakeDrive::Impl::Finish(const Stored& s, const std::string& fields) {
  json out;
  if (auto bad = Fields(FileJSON(s), "File", fields, "kind,id,name,mimeType", &out)) return *bad;
  return JSONAnswer(out);
}

std::optional<Answer> FakeDrive::Impl::BodyRecord(const httplib::Request& req, json* meta) {
  // An empty body is no error: meta keeps what the caller put there, an empty object. Other JSON
  // than an object is refused, since the handlers look fields up by name.
  if (req.body.empty()) return std::nullopt;
  std::string err;
  auto parsed = ParseJSON(req.body, &err);
  if (!parsed) return Error(400, "parseError", err);
  if (!parsed->is_object()) return Error(400, "badRequest", "Invalid JSON payload received: not an object.");
  *meta = std::move(*parsed);
  return std::nullopt;
}

Answer FakeDrive::Impl::Route(const httplib::Request& req, const std::string& route,
                              const std::optional<FaultRule>& fault) {
  auto seg = Segments(req.path);
  FaultKind kind = fault ? fault->kind : FaultKind::kStatus;
  if (route == "token") return Token(req);
  if (route == "metadata.token") return MetadataToken(req);
  if (route == "auth") {
    // Sends the browser straight back with a fixed code, as if the user had agreed at once. Token
    // accepts this same code. It touches no shared state and needs no lock.
    std::string redirect, state;
    Param(req, "redirect_uri", &redirect);
    Param(req, "state", &state);
    if (redirect.empty()) return InvalidValue("redirect_uri");
    Answer a;
    a.status = 302;
    a.headers.emplace_back("Location", redirect + (redirect.find('?') == std::string::npos ? "?" : "&") +
                                           "code=fake-code&state=" + URLEncode(state));
    a.body = "";
    return a;
  }
  // Held for the whole handler, so file requests run one after another and a handler's pointers
  // into the store stay valid. The routes above lock for themselves where needed and must stay
  // above this line, as mu cannot be locked twice.
  std::lock_guard lock(mu);
  if (route == "files.list") return List(req, kind == FaultKind::kIncompleteSearch);
  // RouteOf has matched the number of segments, so the indexes used here exist: in
  // /drive/v3/files/ID the id is segment 3.
  if (route == "files.get") return GetFile(req, seg[3]);
  if (route == "files.download") return Download(req, seg[3], kind == FaultKind::kIgnoreRange);
  if (route == "download.v2") return Download(req, seg[1], kind == FaultKind::kIgnoreRange);
  if (route == "export") return Export(req, seg[1]);
  if (route == "files.create") return Create(req);
  if (route == "files.update") return Update(req, seg[3]);
  if (route == "files.copy") return Copy(req, seg[3]);
  if (route == "files.listLabels") return ListLabels(req, seg[3]);
  if (route == "files.modifyLabels") return ModifyLabels(req, seg[3]);
  if (route == "files.delete") return Delete(req, seg[3]);
  if (route == "files.emptyTrash") return EmptyTrash(req);
  if (route == "upload.chunk") return Chunk(req, fault);
  if (route.starts_with("upload")) {
    if (route == "upload") return InvalidValue("uploadType");
    // Five segments mean a path with a file id, which replaces content and needs PATCH; four mean
    // a new file and need POST. Chunks were sent off above, since they come by PUT on either path.
    if (seg.size() == 5 && req.method != "PATCH") return Error(404, "notFound", "Not Found");
    if (seg.size() == 4 && req.method != "POST") return Error(404, "notFound", "Not Found");
    return Upload(req, seg.size() == 5 ? seg[4] : "");
  }
  if (route == "about.get") return About(req);
  if (route.starts_with("changes.")) return Changes(req, route == "changes.getStartPageToken");
  if (route.starts_with("permissions.")) return Permission(req, route, seg);
  if (route == "drives.list") return Drives(req, "");
  if (route == "drives.get") return Drives(req, seg[3]);
  if (route == "v2.files.get") return V2Get(req, seg[3]);
  return Error(404, "notFound", "Not Found");
}

// ---- auth ----

Answer FakeDrive::Impl::Token(const httplib::Request& req) {
  // Three grants end here. A signed JWT goes to JWTGrant and needs no client. A refresh token or
  // an authorization code needs the client's id and secret, and each yields an access token.
  auto form = ParseForm(req.body);
  std::string grant = form["grant_type"];
  if (grant == "urn:ietf:params:oauth:grant-type:jwt-bearer") {
    std::lock_guard lock(mu);
    return JWTGrant(form);
  }
  std::string id = form["client_id"], secret = form["client_secret"];
  std::string basic = req.get_header_value("Authorization");
  // A Basic header takes the place of the id and secret in the form. Both halves are URL-decoded
  // after the split at the first colon, so a colon inside an encoded half does no harm.
  if (basic.starts_with("Basic ")) {
    auto decoded = base64::Decode(base64::StdEncoding, basic.substr(6));
    if (decoded) {
      auto colon = decoded->find(':');
      id = URLDecode(decoded->substr(0, colon));
      secret = colon == std::string::npos ? "" : URLDecode(decoded->substr(colon + 1));
    }
  }
  std::lock_guard lock(mu);
  if (id != opts.client_id || secret != opts.client_secret)
    return OAuthError(401, "invalid_client", "The OAuth client was not found.");
  std::string refresh;
  if (grant == "refresh_token") {
    if (!refresh_tokens.contains(form["refresh_token"]))
      return OAuthError(400, "invalid_grant", "Token has been expired or revoked.");
  } else if (grant == "authorization_code") {
    if (form["code"] != "fake-code") return OAuthError(400, "invalid_grant", "Malformed auth code.");
    // Only an authorization code yields a refresh token; the answer to a refresh has none, and the
    // client goes on using the one it has.
    refresh = "1//fake-refresh-" + RandomID(12);
    refresh_tokens.insert(refresh);
  } else {
    return OAuthError(400, "unsupported_grant_type", "Invalid grant_type.");
  }
  std::string token = "ya29.fake-" + RandomID();
  access_tokens[token] = Now().Add(3599 * time::Second);
  json out = {{"access_token", token},
              {"expires_in", 3599},
              {"scope", "https://www.googleapis.com/auth/drive"},
              {"token_type", "Bearer"}};
  if (!refresh.empty()) out["refresh_token"] = refresh;
  return JSONAnswer(out);
}

// The metadata server of a Google machine: a token for the machine's
// account, only to a request that says it wants Google's flavour.
Answer FakeDrive::Impl::MetadataToken(const httplib::Request& req) {
  if (req.get_header_value("Metadata-Flavor") != "Google") {
    Answer a;
    a.status = 403;
    a.content_type = "text/html; charset=UTF-8";
    a.body = "Missing Metadata-Flavor:Google header.";
    return a;
  }
  std::lock_guard lock(mu);
  std::string token = "ya29.fake-metadata-" + RandomID();
  access_tokens[token] = Now().Add(3599 * time::Second);
  return JSONAnswer(json{{"access_token", token}, {"expires_in", 3599}, {"token_type", "Bearer"}});
}

Answer FakeDrive::Impl::JWTGrant(const std::map<std::string, std::string>& form) {
  // Expects mu held; Token locks it. The signature is checked before the claims, so a claim error
  // tells a test that its key was right.
  auto bad = [](std::string_view why) { return OAuthError(400, "invalid_grant", why); };
  auto it = form.find("assertion");
  if (it == form.end()) return bad("Invalid JWT: missing assertion.");
  std::string_view jwt = it->second;
  auto d1 = jwt.find('.');
  auto d2 = d1 == std::string_view::npos ? d1 : jwt.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return bad("Invalid JWT: not three parts.");
  auto header = base64::Decode(base64::RawURLEncoding, jwt.substr(0, d1));
  auto claims = base64::Decode(base64::RawURLEncoding, jwt.substr(d1 + 1, d2 - d1 - 1));
  auto sig = base64::Decode(base64::RawURLEncoding, jwt.substr(d2 + 1));
  if (!header || !claims || !sig) return bad("Invalid JWT: bad base64.");
  std::string err;
  auto h = ParseJSON(*header, &err);
  auto c = ParseJSON(*claims, &err);
  if (!h || !c || !h->is_object() || !c->is_object()) return bad("Invalid JWT: bad JSON.");
  if (h->value("alg", "") != "RS256") return bad("Invalid JWT: algorithm must be RS256.");
  if (sa_public_pem.empty()) return bad("Invalid JWT: no service account.");
  // The signature, by the public half of the service account's key.
  bool verified = false;
  BIO* bio = BIO_new_mem_buf(sa_public_pem.data(), static_cast<int>(sa_public_pem.size()));
  EVP_PKEY* key = bio ? PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr) : nullptr;
  if (key) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // The signature covers the first two parts as they were sent, still encoded and with the dot
    // between them, not the decoded JSON.
    std::string_view signed_part = jwt.substr(0, d2);
    verified = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
               EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                                reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
  }
  BIO_free(bio);
  if (!verified) return bad("Invalid JWT Signature.");
  if (c->value("iss", "") != sa_email) return OAuthError(401, "invalid_client", "The service account was not found.");
  if (c->value("scope", "").empty()) return bad("Invalid JWT: no scope.");
  if (c->value("aud", "") != URL("/token")) return bad("Invalid JWT: Failed audience check.");
  int64_t now = Now().UnixSeconds();
  // A claim that is missing or no number reads as -1, which the test below refuses for exp as well
  // as for iat.
  auto num = [&](const char* k) { return (*c).contains(k) && (*c)[k].is_number() ? (*c)[k].get<int64_t>() : -1; };
  int64_t exp = num("exp"), iat = num("iat");
  // Times are seconds on the fake's clock. With now at 1000, an iat of 1000 allows an exp up to
  // 4600, and 4601 is refused as longer than an hour. An iat may lie up to 60 seconds ahead, to
  // allow for clocks that differ.
  if (exp <= now || iat < 0 || iat > now + 60 || exp - iat > 3600)
    return bad(
        "Invalid JWT: Token must be a short-lived token (60 minutes) and in a reasonable timeframe. Check your iat "
        "and exp values in the JWT claim.");
  // One entry for each accepted JWT, in order; the entry is empty when the token named no subject.
  jwt_subjects.push_back(c->value("sub", ""));
  std::string token = "ya29.fake-sa-" + RandomID();
  access_tokens[token] = Now().Add(3599 * time::Second);
  return JSONAnswer(json{{"access_token", token}, {"expires_in", 3599}, {"token_type", "Bearer"}});
}

// ---- files.list ----

Answer FakeDrive::Impl::List(const httplib::Request& req, bool incomplete) {
  // Works in four steps: check the parameters, gather the matching items in creation order, cut
  // out one page, and trim it by fields. The search is run anew for each page, so a change to the
  // store between two pages can move items from one to the other.
  std::string q, page_token, drive_id, corpora, spaces = "drive", fields, size_text;
  Param(req, "q", &q);
  Param(req, "pageToken", &page_token);
  Param(req, "driveId", &drive_id);
  Param(req, "corpora", &corpora);
  Param(req, "spaces", &spaces);
  Param(req, "fields", &fields);
  int page_size = 100;
  if (Param(req, "pageSize", &size_text)) {
    char* end = nullptr;
    long n = std::strtol(size_text.c_str(), &end, 10);
    // Needs a whole number from 1 to 1000; "10x", an empty text and 0 are refused and not
    // corrected.
    if (size_text.empty() || *end || n < 1 || n > 1000) return InvalidValue("pageSize");
    page_size = static_cast<int>(n);
  }
  // Both flags are needed before items of shared drives show up; one alone changes nothing.
  bool all_drives = Flag(req, "supportsAllDrives") && Flag(req, "includeItemsFromAllDrives");
  if (!corpora.empty() && corpora != "user" && corpora != "drive" && corpora != "allDrives")
    return InvalidValue("corpora");
  if (corpora == "drive" && drive_id.empty()) return InvalidValue("driveId");
  // A driveId is accepted only together with corpora=drive and both flags, and the line above
  // refuses corpora=drive without an id, so the two come as a pair.
  if (!drive_id.empty() && (corpora != "drive" || !all_drives)) return InvalidValue("driveId");
  if (!drive_id.empty()) {
    auto d = drives.find(drive_id);
    if (d == drives.end() || !d->second.visible)
      return Error(404, "notFound", strfmt::Sprintf("Shared drive not found: %s", drive_id), "driveId");
  }
  bool want_drive = false, want_appdata = false;
  if (!ParseSpaces(spaces, &want_drive, &want_appdata)) return InvalidValue("spaces");
  std::optional<dq::Query> query;
  if (!q.empty()) {
    std::string err;
    // Resolving while parsing lets a query say 'root' in parents, although items store the real id
    // of the root.
    query = dq::ParseQuery(q, [this](std::string id) { return Resolve(id); }, &err);
    if (!query) return InvalidValue("q");
  }
  std::vector<const Stored*> found;
  std::size_t parent_terms = 0;
  for (std::size_t at = 0; (at = q.find("' in parents", at)) != std::string::npos; at++) parent_terms++;
  const bool answer_empty = multi_parent_empty && parent_terms > 1;
  // Items outside a folder the query requires are passed over first: a
  // look-up in one folder then costs little in a large store.
  const std::vector<std::string> required = query ? query->RequiredParents() : std::vector<std::string>{};
  auto outside = [&](const Stored& s) {
    for (const auto& p : required)
      if (std::find(s.item.parents.begin(), s.item.parents.end(), p) == s.item.parents.end()) return true;
    return false;
  };
  for (const Stored* item : ordered) {
    if (answer_empty) break;
    const Stored& s = *item;
    if (outside(s)) continue;
    if (s.is_root || !DriveVisible(s)) continue;
    bool in_appdata = std::find(s.item.spaces.begin(), s.item.spaces.end(), "appDataFolder") != s.item.spaces.end();
    // An item is in one of two worlds: those of the application data folder need that space asked
    // for, the rest need the drive space.
    if (in_appdata ? !want_appdata : !want_drive) continue;
    // With a drive given, only its items pass. Without one, shared drive items pass when both
    // flags are set, next to those of My Drive.
    if (!drive_id.empty()) {
      if (s.item.drive_id != drive_id) continue;
    } else if (!s.item.drive_id.empty() && !all_drives) {
      continue;
    }
    if (query) {
      dq::ItemFacts f{s.item.name,
                      s.item.mime_type,
                      s.item.parents,
                      Trashed(s),
                      s.item.starred,
                      !s.shared_time.IsZero(),
                      s.item.drive_id.empty() && s.item.owner == opts.user_email,
                      s.item.modified};
      if (!query->Matches(f)) continue;
    }
    found.push_back(&s);
  }
  if (shuffle) {
    // The seed comes from the query, drive and spaces but not from the page, so each page of one
    // search sees the same shuffled order and none of its items is lost or repeated while the
    // store stays the same.
    std::mt19937_64 gen(std::hash<std::string>()(q + "|" + drive_id + "|" + spaces));
    std::shuffle(found.begin(), found.end(), gen);
  }
  std::size_t offset = 0;
  // The token is the offset of the next page in encoded form. With 250 matches and pages of 100,
  // the tokens hold page:100 and page:200, and the third page has 50 items and no token. An offset
  // equal to the number of matches is accepted and gives an empty page.
  if (!page_token.empty()) {
    auto raw = base64::Decode(base64::RawURLEncoding, page_token);
    if (!raw || !raw->starts_with("page:")) return InvalidValue("pageToken");
    offset = std::strtoul(raw->c_str() + 5, nullptr, 10);
    if (offset > found.size()) return InvalidValue("pageToken");
  }
  json files = json::array();
  std::size_t end = std::min(found.size(), offset + static_cast<std::size_t>(page_size));
  for (std::size_t i = offset; i < end; ++i) files.push_back(FileJSON(*found[i]));
  json out = {{"kind", "drive#fileList"}};
  if (end < found.size())
    out["nextPageToken"] = base64::Encode(base64::RawURLEncoding, strfmt::Sprintf("page:%d", end));
  // The fault sets only this flag; the files found are all still listed.
  out["incompleteSearch"] = incomplete;
  out["files"] = std::move(files);
  json selected;
  if (auto bad = Fields(out, "FileList", fields, "kind,nextPageToken,incompleteSearch,files(kind,id,name,mimeType)",
                        &selected))
    return *bad;
  return JSONAnswer(selected);
}

// ---- files.get, downloads, exports ----

namespace {

// An item of a shared drive is hidden from a client that does not say it supports them. Callers
// answer "not found" then, the same as for an id that does not exist.
bool SharedDriveHidden(const FakeDrive::Impl& impl, const FakeDrive::Impl::Stored& s, const httplib::Request& req) {
  return !s.item.drive_id.empty() && (!Flag(req, "supportsAllDrives") || !impl.DriveVisible(s));
}

}  // namespace

Answer FakeDrive::Impl::GetFile(const httplib::Request& req, const std::string& id) {
  const Stored* s = Get(id);
  if (!s || SharedDriveHidden(*this, *s, req)) return NotFound(id);
  return Finish(*s, req.get_param_value("fields"));
}

Answer FakeDrive::Impl::Download(const httplib::Request& req, const std::string& id, bool ignore_range) {
  const Stored* s = Get(id);
  // Unlike files.get this does not ask for supportsAllDrives; the drive just has to be visible.
  if (!s || (!s->item.drive_id.empty() && !DriveVisible(*s))) return NotFound(id);
  if (!HasContent(*s))
    return Error(403, "fileNotDownloadable",
                 "Only files with binary content can be downloaded. Use Export with Docs Editors files.", "alt");
  if (s->item.abusive && !Flag(req, "acknowledgeAbuse"))
    return Error(403, "cannotDownloadAbusiveFile",
                 "This file has been identified as malware or spam and cannot be downloaded.", "acknowledgeAbuse");
  // In sizes-only mode the bytes were not kept, so zeros of the right length stand in for them.
  std::string body = opts.sizes_only ? std::string(static_cast<std::size_t>(s->item.size), '\0') : s->item.content;
  Answer a;
  a.content_type = s->item.mime_type;
  std::string range = req.get_header_value("Range");
  if (!range.empty() && !ignore_range) {
    bool unsatisfiable = false;
    // Three results are possible: a range to serve, one that cannot be satisfied and gives 416
    // with the real size, or none, in which case the whole file is sent with 200 as if no range
    // had been asked for.
    auto r = dq::ParseRange(range, static_cast<int64_t>(body.size()), &unsatisfiable);
    if (unsatisfiable) {
      Answer bad = Error(416, "requestedRangeNotSatisfiable", "Request range not satisfiable", "Range", "header");
      bad.headers.emplace_back("Content-Range", strfmt::Sprintf("bytes */%d", body.size()));
      return bad;
    }
    if (r) {
      a.status = 206;
      a.headers.emplace_back("Content-Range", strfmt::Sprintf("bytes %d-%d/%d", r->first, r->last, body.size()));
      // Both ends are inclusive, so bytes 2-5 are 5 - 2 + 1 = 4 bytes.
      a.body = body.substr(static_cast<std::size_t>(r->first), static_cast<std::size_t>(r->last - r->first + 1));
      return a;
    }
  }
  a.body = std::move(body);
  return a;
}

Answer FakeDrive::Impl::Export(const httplib::Request& req, const std::string& id) {
  const Stored* s = Get(id);
  if (!s || (!s->item.drive_id.empty() && !DriveVisible(*s))) return NotFound(id);
  std::string mime;
  Param(req, "mimeType", &mime);
  auto f = export_formats.find(s->item.mime_type);
  // The item must be a document and the wanted type must be in its list. A missing mimeType is an
  // empty text and fails here too.
  if (!IsDoc(*s) || f == export_formats.end() || std::find(f->second.begin(), f->second.end(), mime) == f->second.end())
    return Error(400, "badRequest", "The requested conversion is not supported.", "convertTo");
  Answer a;
  a.content_type = mime;
  a.body = ExportBytes(*s, mime);
  // Sent without a length, so a client cannot learn the size of an export before it has read it.
  a.chunked = true;
  return a;
}

Answer FakeDrive::Impl::V2Get(const httplib::Request& req, const std::string& id) {
  const Stored* s = Get(id);
  if (!s || SharedDriveHidden(*this, *s, req)) return NotFound(id);
  // The older API names the fields differently, such as title and fileSize. Its downloadUrl leads
  // to the same Download handler as webContentLink. Without fields the whole record is given.
  json j = {{"kind", "drive#file"}, {"id", s->item.id}, {"title", s->item.name}, {"mimeType", s->item.mime_type}};
  if (HasContent(*s)) {
    j["downloadUrl"] = URL("/download/" + s->item.id);
    j["fileSize"] = std::to_string(s->item.size);
    j["md5Checksum"] = s->item.md5;
  }
  j["createdDate"] = TimeText(s->item.created);
  j["modifiedDate"] = TimeText(s->item.modified);
  std::string fields;
  Param(req, "fields", &fields);
  json out;
  if (auto bad = Fields(j, "FileV2", fields, "", &out)) return *bad;
  return JSONAnswer(out);
}

// ---- create, update, copy, delete ----

std::optional<Answer> FakeDrive::Impl::CheckNewMeta(const json& meta, bool all_drives) {
  // Looks but changes nothing, so callers can refuse a record before an item exists. Once it
  // passes, each parent and a shortcut's target are known to be in the store, and ApplyMeta uses
  // them without looking again whether they are null.
  if (!meta.is_object()) return Error(400, "badRequest", "Invalid JSON payload received: not an object.");
  if (meta.contains("parents")) {
    if (!meta["parents"].is_array()) return InvalidValue("parents");
    for (const auto& p : meta["parents"]) {
      if (!p.is_string()) return InvalidValue("parents");
      const Stored* parent = Get(p.get<std::string>());
      if (!parent || (!parent->item.drive_id.empty() && (!all_drives || !DriveVisible(*parent))))
        return NotFound(p.get<std::string>());
      if (!IsFolder(*parent))
        return Error(403, "teamDrivesParentLimit", "A shared drive item must have exactly one parent.");
    }
  }
  if (meta.value("mimeType", "") == kDriveShortcutType) {
    std::string target;
    if (meta.contains("shortcutDetails") && meta["shortcutDetails"].is_object())
      target = meta["shortcutDetails"].value("targetId", "");
    if (target.empty()) return Error(400, "shortcutTargetInvalid", "The shortcut target is invalid.");
    // The target must exist now. A dangling shortcut can still come about later when its target is
    // deleted, or by seeding.
    if (!Get(target)) return NotFound(target);
  }
  if (meta.contains("modifiedTime") &&
      (!meta["modifiedTime"].is_string() || !ParseTimeText(meta["modifiedTime"].get<std::string>())))
    return InvalidValue("modifiedTime");
  return std::nullopt;
}

std::optional<Answer> FakeDrive::Impl::ApplyMeta(Stored& s, const json& meta, bool creating, bool all_drives) {
  // May fail after some fields have been written. Callers that update must restore a saved copy of
  // the item, and callers that create must delete the new one. It neither logs a change nor
  // touches the modification time unless the record names one.
  if (creating) {
    if (auto bad = CheckNewMeta(meta, all_drives)) return bad;
    s.item.parents.clear();
    if (meta.contains("parents"))
      for (const auto& p : meta["parents"]) s.item.parents.push_back(Get(p.get<std::string>())->item.id);
    if (s.item.parents.empty()) s.item.parents.push_back(root_id);
    // Drive and space follow the first parent, which exists here because a record without parents
    // has just been given the root.
    const Stored* parent = Get(s.item.parents.front());
    s.item.drive_id = parent->item.drive_id;
    s.item.spaces = parent->item.spaces == std::vector<std::string>{"appDataFolder"} || parent->item.id == appdata_id
                        ? std::vector<std::string>{"appDataFolder"}
                        : std::vector<std::string>{"drive"};
    if (!s.item.drive_id.empty()) s.item.owner.clear();
    if (meta.contains("mimeType") && meta["mimeType"].is_string()) s.item.mime_type = meta["mimeType"];
    if (s.item.mime_type == kDriveShortcutType && meta.contains("shortcutDetails"))
      s.item.target_id = meta["shortcutDetails"]["targetId"];
    if (meta.contains("createdTime") && meta["createdTime"].is_string())
      if (auto t = ParseTimeText(meta["createdTime"].get<std::string>())) s.item.created = *t;
  } else if (meta.contains("parents")) {
    return Error(403, "fieldNotWritable",
                 "The parents field is not directly writable in update requests. Use the addParents and "
                 "removeParents parameters instead.");
  } else if (meta.contains("createdTime")) {
    return Error(403, "fieldNotWritable", "The resource body includes fields which are not directly writable.");
  }
  if (meta.contains("copyRequiresWriterPermission")) {
    if (!meta["copyRequiresWriterPermission"].is_boolean()) return InvalidValue("copyRequiresWriterPermission");
    // For a new item this relies on the type having been set above.
    if (IsFolder(s)) return InvalidValue("copyRequiresWriterPermission");
    s.item.copy_requires_writer_permission = meta["copyRequiresWriterPermission"];
  }
  if (meta.contains("writersCanShare")) {
    if (!meta["writersCanShare"].is_boolean()) return InvalidValue("writersCanShare");
    // On a shared drive the value is checked but then ignored without an error.
    if (s.item.drive_id.empty()) s.item.writers_can_share = meta["writersCanShare"];
  }
  if (meta.contains("folderColorRgb")) {
    if (!meta["folderColorRgb"].is_string()) return InvalidValue("folderColorRgb");
    s.item.folder_color_rgb = meta["folderColorRgb"];
  }
  if (meta.contains("starred") && !meta["starred"].is_boolean()) return InvalidValue("starred");
  if (meta.contains("name")) {
    if (!meta["name"].is_string()) return InvalidValue("name");
    s.item.name = meta["name"];
  }
  if (meta.contains("modifiedTime")) {
    auto t = meta["modifiedTime"].is_string() ? ParseTimeText(meta["modifiedTime"].get<std::string>()) : std::nullopt;
    if (!t) return InvalidValue("modifiedTime");
    s.item.modified = *t;
  }
  if (meta.contains("description") && meta["description"].is_string()) s.item.description = meta["description"];
  if (meta.contains("starred") && meta["starred"].is_boolean()) s.item.starred = meta["starred"];
  if (meta.contains("trashed") && meta["trashed"].is_boolean()) s.item.explicitly_trashed = meta["trashed"];
  // Both maps end up in the one map the store has. A null removes its key, a string sets it, and
  // values of other types are passed over.
  for (const char* key : {"properties", "appProperties"}) {
    if (!meta.contains(key) || !meta[key].is_object()) continue;
    for (auto it = meta[key].begin(); it != meta[key].end(); ++it) {
      if (it.value().is_null()) {
        s.item.properties.erase(it.key());
      } else if (it.value().is_string()) {
        s.item.properties[it.key()] = it.value().get<std::string>();
      }
    }
  }
  return std::nullopt;
}

FakeDrive::Impl::Stored* FakeDrive::Impl::NewFromMeta(const json& meta, bool all_drives, std::string mime,
                                                       std::optional<Answer>* bad) {
  // The item is stored first because ApplyMeta needs one to work on. If the record is refused it
  // is deleted again, and both steps stay in the change log; callers run CheckNewMeta beforehand,
  // so most refusals come before that. The mime type is a fallback that the record's own replaces.
  Stored* s = NewStored(RandomID(), "Untitled", std::move(mime));
  *bad = ApplyMeta(*s, meta, true, all_drives);
  if (!*bad) return s;
  DeleteTree(s->item.id);
  return nullptr;
}

Answer FakeDrive::Impl::Create(const httplib::Request& req) {
  json meta = json::object();
  if (auto bad = BodyRecord(req, &meta)) return *bad;
  bool all = Flag(req, "supportsAllDrives");
  if (auto bad = CheckNewMeta(meta, all)) return *bad;
  std::optional<Answer> bad;
  Stored* s = NewFromMeta(meta, all, "application/octet-stream", &bad);
  if (!s) return *bad;
  // Even an empty file has sums and a size. Without this call the sums would be empty texts.
  if (HasContent(*s)) SetContent(*s, "");
  return Finish(*s, req.get_param_value("fields"));
}

Answer FakeDrive::Impl::Update(const httplib::Request& req, const std::string& id) {
  Stored* s = Get(id);
  if (!s || SharedDriveHidden(*this, *s, req)) return NotFound(id);
  json meta = json::object();
  if (auto bad = BodyRecord(req, &meta)) return *bad;
  if (!meta.is_object()) return Error(400, "badRequest", "Invalid JSON payload received: not an object.");
  std::string add, remove;
  Param(req, "addParents", &add);
  Param(req, "removeParents", &remove);
  // The new parents are looked up before anything is changed, so an unknown one leaves the item as
  // it was.
  for (const auto& p : SplitComma(add)) {
    const Stored* parent = Get(p);
    if (!parent || !IsFolder(*parent)) return NotFound(p);
  }
  // ApplyMeta can fail half way, so the whole item is kept to be put back.
  DriveItem before = s->item;
  if (auto bad = ApplyMeta(*s, meta, false, Flag(req, "supportsAllDrives"))) {
    s->item = before;
    return *bad;
  }
  // Removing comes before adding, so an id in both lists ends up as a parent. Removing one that is
  // not a parent does nothing.
  for (const auto& p : SplitComma(remove)) {
    std::string rid = Resolve(p);
    s->item.parents.erase(std::remove(s->item.parents.begin(), s->item.parents.end(), rid), s->item.parents.end());
  }
  for (const auto& p : SplitComma(add)) {
    std::string aid = Get(p)->item.id;
    if (std::find(s->item.parents.begin(), s->item.parents.end(), aid) == s->item.parents.end())
      s->item.parents.push_back(aid);
  }
  // The modification time stays as it was unless the record set one: a move or a new name does not
  // count as a change of content.
  Changed(*s);
  return Finish(*s, req.get_param_value("fields"));
}

Answer FakeDrive::Impl::Copy(const httplib::Request& req, const std::string& id) {
  const Stored* src = Get(id);
  if (!src || SharedDriveHidden(*this, *src, req)) return NotFound(id);
  // An item with a resource key can be copied only by a client that sends it; without the key the
  // answer is the same as for an unknown id.
  if (!src->item.resource_key.empty()) {
    // The header holds "id/key" pairs separated by commas.
    std::string want = src->item.id + "/" + src->item.resource_key;
    auto given = SplitComma(req.get_header_value("X-Goog-Drive-Resource-Keys"));
    if (std::find(given.begin(), given.end(), want) == given.end()) return NotFound(id);
  }
  std::string keep;
  if (Param(req, "keepRevisionForever", &keep) && keep != "true" && keep != "false")
    return InvalidValue("keepRevisionForever");
  if (IsFolder(*src)) return Error(403, "cannotCopyFile", "This file cannot be copied by the user.");
  json meta = json::object();
  if (auto bad = BodyRecord(req, &meta)) return *bad;
  bool all = Flag(req, "supportsAllDrives");
  if (auto bad = CheckNewMeta(meta, all)) return *bad;
  if (HasContent(*src) && OverQuota(src->item.size))
    return Error(403, "storageQuotaExceeded", "The user's Drive storage quota has been exceeded.");
  DriveItem copy = src->item;
  auto exports = src->exports;
  Stored* s = NewStored(RandomID(), copy.name, copy.mime_type);
  std::string new_id = s->item.id;
  // This overwrites the id as well, so the new one was saved before and is put back at once. The
  // store is keyed by it, and two items must not claim the same id. What belongs to the source
  // alone, such as its star, description and key, is then reset.
  s->item = copy;
  s->item.id = new_id;
  s->item.explicitly_trashed = false;
  s->item.owner = opts.user_email;
  s->item.resource_key.clear();
  s->item.description.clear();
  s->item.starred = false;
  s->item.created = s->item.modified = Now();
  // A copied file keeps the time its content was last modified, while its creation time is now.
  s->item.modified = copy.modified;
  s->exports = exports;
  json m = meta;
  // Without parents in the request the copy lands next to its source, in the source's first
  // folder.
  if (!m.contains("parents")) m["parents"] = json::array({src->item.parents.empty() ? root_id : src->item.parents[0]});
  // A document's copy is new: the modification time asked for is not
  // taken.
  const bool doc = IsDoc(*s);
  if (doc) m.erase("modifiedTime");
  if (auto bad = ApplyMeta(*s, m, true, all)) {
    DeleteTree(new_id);
    return *bad;
  }
  if (doc) s->item.modified = Now();
  return Finish(*s, req.get_param_value("fields"));
}

Answer FakeDrive::Impl::Delete(const httplib::Request& req, const std::string& id) {
  Stored* s = Get(id);
  if (!s || SharedDriveHidden(*this, *s, req)) return NotFound(id);
  // The top of My Drive, the application data folder and a shared drive's top folder cannot be
  // deleted.
  if (s->is_root) return Error(403, "insufficientFilePermissions", "The user does not have sufficient permissions.");
  DeleteTree(s->item.id);
  Answer a;
  a.status = 204;
  return a;
}

Answer FakeDrive::Impl::EmptyTrash(const httplib::Request& req) {
  std::string drive_id;
  Param(req, "driveId", &drive_id);
  if (!drive_id.empty() && (!drives.contains(drive_id) || !drives[drive_id].visible))
    return Error(404, "notFound", strfmt::Sprintf("Shared drive not found: %s", drive_id), "driveId");
  // The ids are gathered first, since DeleteTree changes the list this loop walks. Only what was
  // put into the trash itself is gathered; what lies below goes with its folder. In My Drive the
  // user's trash holds just the user's own items.
  std::vector<std::string> doomed;
  for (const auto& id : order) {
    const Stored& s = *items.at(id);
    if (!s.item.explicitly_trashed || s.item.drive_id != drive_id) continue;
    if (drive_id.empty() && s.item.owner != opts.user_email) continue;
    doomed.push_back(id);
  }
  // An item may already be gone with a trashed folder deleted earlier in this loop.
  for (const auto& id : doomed)
    if (items.contains(id)) DeleteTree(id);
  Answer a;
  a.status = 204;
  return a;
}

// ---- uploads ----

Answer FakeDrive::Impl::Upload(const httplib::Request& req, const std::string& id) {
  // Three ways to send content meet here. Multipart and media bring the bytes along and end with a
  // finished file. A resumable request brings only the record and opens a session, which Chunk
  // fills and completes.
  std::string type = req.get_param_value("uploadType");
  std::string fields;
  Param(req, "fields", &fields);
  bool all = Flag(req, "supportsAllDrives");
  Stored* target = nullptr;
  if (!id.empty()) {
    target = Get(id);
    if (!target || SharedDriveHidden(*this, *target, req)) return NotFound(id);
  }
  // A document takes content only as an import of its own type, which
  // keeps no bytes.
  auto notUploadable = [&](const json& m) -> std::optional<Answer> {
    if (!target || HasContent(*target)) return std::nullopt;
    if (m.is_object() && m.contains("mimeType") && m["mimeType"] == target->item.mime_type) return std::nullopt;
    return Error(403, "fileNotUploadable", "Content cannot be uploaded to this kind of file.");
  };
  json meta = json::object();
  std::string content, content_type;
  std::string err;
  if (type == "multipart") {
    auto mt = mime::ParseMediaType(req.get_header_value("Content-Type"));
    if (!mt || mt->type != "multipart/related" || !mt->params.contains("boundary"))
      return Error(400, "badContent", "Bad content type. Please use multipart/related.");
    io::StringReader body(req.body);
    mime::MultipartReader mr(body, mt->params.at("boundary"));
    int n = 0;
    // The first part is the record, the second the content. Further parts are read and counted so
    // that the test after the loop can refuse them. An empty first part leaves the record an empty
    // object.
    for (;; ++n) {
      auto part = mr.NextPart();
      if (!part && part.error() == io::ErrEOF) break;
      if (!part) return Error(400, "badContent", "Malformed multipart body.");
      auto data = io::ReadAll(**part);
      if (!data) return Error(400, "badContent", "Malformed multipart body.");
      if (n == 0) {
        if (!data->empty()) {
          auto parsed = ParseJSON(*data, &err);
          if (!parsed) return Error(400, "parseError", err);
          meta = std::move(*parsed);
        }
      } else if (n == 1) {
        content = std::move(*data);
        content_type = (*part)->Header("Content-Type").value_or("application/octet-stream");
      }
    }
    if (n != 2) return Error(400, "badContent", "Multipart upload needs exactly two parts: metadata and media.");
  } else if (type == "media") {
    content = req.body;
    content_type = req.get_header_value("Content-Type");
  } else {
    // resumable: the session request.
    if (auto bad = BodyRecord(req, &meta)) return *bad;
    if (auto bad = notUploadable(meta)) return *bad;
    if (target) {
      if (meta.contains("parents")) return Error(403, "fieldNotWritable", "The parents field is not directly writable.");
    } else if (auto bad = CheckNewMeta(meta, all)) {
      return *bad;
    }
    auto sess = std::make_unique<Session>();
    sess->id = RandomID(30);
    // The id is kept and not the pointer, because the file can be deleted before the last chunk
    // comes; Chunk looks it up again.
    sess->target = target ? target->item.id : "";
    sess->meta = meta;
    sess->content_type = req.get_header_value("X-Upload-Content-Type");
    sess->fields = fields;
    sess->all_drives = all;
    std::string len = req.get_header_value("X-Upload-Content-Length");
    if (!len.empty()) {
      char* end = nullptr;
      long long n = std::strtoll(len.c_str(), &end, 10);
      if (*end || n < 0) return Error(400, "badRequest", "Invalid X-Upload-Content-Length header.");
      sess->total = n;
      // An early refusal, possible only when the client announces the length. Chunk checks again
      // at the end, as the usage may have grown by then.
      if (OverQuota(n - (target ? target->item.size : 0)))
        return Error(403, "storageQuotaExceeded", "The user's Drive storage quota has been exceeded.");
    }
    // The address keeps the file id when replacing, but the session is found by its upload_id
    // alone.
    std::string location = URL("/upload/drive/v3/files" + (target ? "/" + target->item.id : std::string())) +
                           "?uploadType=resumable&upload_id=" + sess->id;
    sessions[sess->id] = std::move(sess);
    Answer a;
    a.headers.emplace_back("Location", location);
    a.headers.emplace_back("X-GUploader-UploadID", "fake");
    a.body = "";
    return a;
  }
  if (!meta.is_object()) return Error(400, "badRequest", "Invalid JSON payload received: not an object.");
  if (auto bad = notUploadable(meta)) return *bad;
  if (OverQuota(static_cast<int64_t>(content.size()) - (target ? target->item.size : 0)))
    return Error(403, "storageQuotaExceeded", "The user's Drive storage quota has been exceeded.");
  if (target) {
    DriveItem before = target->item;
    if (auto bad = ApplyMeta(*target, meta, false, all)) {
      target->item = before;
      return *bad;
    }
    if (HasContent(*target)) SetContent(*target, content);
    Changed(*target);
    // A time given in the record wins; otherwise new content counts as a modification now.
    if (!meta.contains("modifiedTime")) target->item.modified = Now();
    // ApplyMeta takes over the type only for new items, so replacing content sets it here.
    if (meta.contains("mimeType") && meta["mimeType"].is_string()) target->item.mime_type = meta["mimeType"];
    return Finish(*target, fields);
  }
  if (auto bad = CheckNewMeta(meta, all)) return *bad;
  std::optional<Answer> bad;
  // The type is the content's own, or the general binary one when none was sent; a mimeType in the
  // record replaces it.
  Stored* s = NewFromMeta(meta, all, content_type.empty() ? "application/octet-stream" : content_type, &bad);
  if (!s) return *bad;
  SetContent(*s, content);
  return Finish(*s, fields);
}

Answer FakeDrive::Impl::Chunk(const httplib::Request& req, const std::optional<FaultRule>& fault) {
  auto it = sessions.find(req.get_param_value("upload_id"));
  if (it == sessions.end()) return Error(404, "notFound", "Upload session not found.");
  Session& s = *it->second;
  // A repeated request after the end gets the same answer again, and no second file is made.
  if (s.done) return s.result;
  auto range = dq::ParseContentRange(req.get_header_value("Content-Range"));
  int64_t len = static_cast<int64_t>(req.body.size());
  if (!range) {
    // An empty request without the header is not a parse failure; it gets the default range.
    if (!req.has_header("Content-Range") && len == 0) range = dq::ChunkRange{};
    if (!range) return Error(400, "badRequest", "Failed to parse Content-Range header.");
  }
  auto incomplete = [&] {
    Answer a;
    a.status = 308;
    // The end is inclusive: with 262144 bytes held the header says bytes=0-262143. With nothing
    // held there is no header, as such a range could not be written.
    if (s.held > 0) a.headers.emplace_back("Range", strfmt::Sprintf("bytes=0-%d", s.held - 1));
    a.body = "";
    return a;
  };
  if (range->total >= 0) {
    if (s.total >= 0 && range->total != s.total)
      return Error(400, "badRequest", "The total size of the upload changed.");
    if (range->total < s.held) return Error(400, "badRequest", "The total is below the bytes already received.");
  }
  // A request without a range of bytes asks how far the upload is. It must be empty, and if all
  // bytes are there it also completes the upload.
  if (range->first < 0) {
    if (len != 0) return Error(400, "badRequest", "A chunk without a range must be empty.");
  } else {
    if (range->last - range->first + 1 != len)
      return Error(400, "badRequest", "The chunk length does not match its Content-Range.");
    // Starting before the held bytes is fine, since a client may send some again. Starting after
    // them would leave a gap.
    if (range->first > s.held)
      return Error(400, "badRequest",
                   strfmt::Sprintf("The chunk starts at %d, past the %d bytes received.", range->first, s.held));
    // A chunk is known to be the last only when the total is given and its end reaches it. With a
    // total still unknown the length must be a multiple of 256 KiB.
    bool last = range->total >= 0 && range->last + 1 == range->total;
    if (!last && len % kQuantum != 0)
      return Error(400, "badRequest", "A chunk other than the last must be a multiple of 256 KiB.");
  }
  if (range->total >= 0) s.total = range->total;
  // Claims as many bytes as the rule says, whatever is really held, and keeps nothing of this
  // chunk. The client has to notice a range that does not fit what it sent.
  if (fault && fault->kind == FaultKind::kWildRange) {
    Answer a;
    a.status = 308;
    a.headers.emplace_back("Range", strfmt::Sprintf("bytes=0-%d", fault->bytes));
    return a;
  }
  if (fault && fault->kind == FaultKind::kShortRange) {
    // Takes back bytes that were confirmed before: held shrinks to the rule's count, this chunk is
    // not kept either, and the client must go back and send them again.
    if (fault->bytes < s.held) {
      s.held = std::max<int64_t>(fault->bytes, 0);
      if (!opts.sizes_only) s.data.resize(static_cast<std::size_t>(s.held));
    }
    return incomplete();
  }
  if (range->first >= 0) {
    int64_t take_end = range->last + 1;
    if (fault && fault->kind == FaultKind::kPartialChunk) {
      // Keeps about half the chunk, cut down to a whole multiple of the quantum. A first chunk of
      // 1048576 bytes keeps 524288. One of 262144 bytes starting at 524288 has its half at 655360,
      // which rounds down to 524288, so nothing new is kept. Bytes already held are not given up.
      int64_t half = range->first + len / 2;
      take_end = std::max(s.held, half / kQuantum * kQuantum);
    }
    if (take_end > s.held) {
      // Skips what is already there: with 262144 bytes held and a chunk from 0 to 524287, the
      // first 262144 bytes are passed over and the other 262144 appended.
      std::string_view fresh = std::string_view(req.body).substr(static_cast<std::size_t>(s.held - range->first),
                                                                 static_cast<std::size_t>(take_end - s.held));
      if (opts.sizes_only) {
        s.sums.Add(fresh);
      } else {
        s.data.append(fresh);
      }
      s.held = take_end;
    }
    if (fault && fault->kind == FaultKind::kPartialChunk) return incomplete();
  }
  const bool early = fault && fault->kind == FaultKind::kEarlyFinish;
  // While the total is unknown the upload cannot end, however many bytes came. The early finish
  // fault makes a file of what is held so far.
  if ((s.total < 0 || s.held < s.total) && !early) return incomplete();
  // All bytes are in, yet the client is told to go on. Its next request, even an empty one,
  // completes the upload.
  if (fault && fault->kind == FaultKind::kLastChunk308) return incomplete();
  // Complete: make or replace the file.
  int64_t before_size = 0;
  Stored* target = nullptr;
  if (!s.target.empty()) {
    target = Get(s.target);
    // The file to be replaced was deleted while the upload ran.
    if (!target) return NotFound(s.target);
    before_size = target->item.size;
  }
  if (OverQuota(s.held - before_size))
    return Error(403, "storageQuotaExceeded", "The user's Drive storage quota has been exceeded.");
  Stored* f = target;
  if (target) {
    DriveItem before = target->item;
    if (auto bad = ApplyMeta(*target, s.meta, false, s.all_drives)) {
      target->item = before;
      return *bad;
    }
    // As in Upload, a time in the record wins over the time of completion, which here is that of
    // the last chunk.
    if (!s.meta.contains("modifiedTime")) target->item.modified = Now();
    Changed(*target);
    if (s.meta.contains("mimeType") && s.meta["mimeType"].is_string()) target->item.mime_type = s.meta["mimeType"];
  } else {
    if (auto bad = CheckNewMeta(s.meta, s.all_drives)) return *bad;
    std::optional<Answer> bad;
    f = NewFromMeta(s.meta, s.all_drives, s.content_type.empty() ? "application/octet-stream" : s.content_type, &bad);
    if (!f) return *bad;
  }
  // A document holds no bytes, so the received ones are dropped and its sums and size stay
  // untouched.
  if (!HasContent(*f)) {
    s.data.clear();
  } else if (opts.sizes_only) {
    // No bytes were kept in this mode, so the sums gathered chunk by chunk are closed here and the
    // size is the number of bytes counted.
    s.sums.Finish(f->item);
    f->item.size = s.held;
    f->item.content.clear();
  } else {
    SetContent(*f, s.data);
    s.data.clear();
  }
  // Set only once the file is made, so a request refused above can be tried again in the same
  // session.
  s.done = true;
  s.result = Finish(*f, s.fields);
  return s.result;
}

// ---- about, drives ----

Answer FakeDrive::Impl::About(const httplib::Request& req) {
  std::string fields;
  Param(req, "fields", &fields);
  // This method has no default selection; a client must say what it wants.
  if (fields.empty()) return Error(400, "required", "The 'fields' parameter is required for this method.", "fields");
  json quota = json::object();
  if (quota_limit) quota["limit"] = std::to_string(*quota_limit);
  quota["usage"] = std::to_string(Usage(false));
  quota["usageInDrive"] = std::to_string(Usage(false));
  quota["usageInDriveTrash"] = std::to_string(Usage(true));
  // Replaces the figures as a whole, the limit included. Only what is shown changes: OverQuota
  // still goes by quota_limit.
  if (quota_answer) quota = *quota_answer;
  auto formats = [](const FormatMap& m) {
    json j = json::object();
    for (const auto& [k, v] : m) j[k] = v;
    return j;
  };
  json about = {{"kind", "drive#about"},
                {"user", UserJSON(opts.user_email)},
                {"storageQuota", quota},
                {"importFormats", formats(import_formats)},
                {"exportFormats", formats(export_formats)},
                {"maxUploadSize", "5242880000000"},
                {"appInstalled", false},
                {"canCreateDrives", true}};
  json out;
  if (auto bad = Fields(about, "About", fields, "", &out)) return *bad;
  return JSONAnswer(out);
}

// ---- changes, permissions ----

Answer FakeDrive::Impl::Changes(const httplib::Request& req, bool start_token) {
  std::string drive_id, token, size_text;
  Param(req, "driveId", &drive_id);
  if (!drive_id.empty() && (!drives.contains(drive_id) || !drives[drive_id].visible))
    return Error(404, "notFound", strfmt::Sprintf("Shared drive not found: %s", drive_id), "driveId");
  // The position just past the last entry. A client that starts from it sees only what happens
  // later.
  std::string next = std::to_string(changes.size() + 1);
  if (start_token) {
    json out;
    if (auto bad = Fields(json{{"kind", "drive#startPageToken"}, {"startPageToken", next}}, "StartPageToken",
                          req.get_param_value("fields"), "", &out))
      return *bad;
    return JSONAnswer(out);
  }
  if (!Param(req, "pageToken", &token) || token.empty())
    return Error(400, "required", "The 'pageToken' parameter is required for this method.", "pageToken");
  char* end = nullptr;
  unsigned long start = std::strtoul(token.c_str(), &end, 10);
  // One past the end is valid and gives an empty list, which is the normal state of a client that
  // is up to date.
  if (*end || start < 1 || start > changes.size() + 1) return InvalidValue("pageToken");
  int page_size = 100;
  if (Param(req, "pageSize", &size_text)) {
    long n = std::strtol(size_text.c_str(), &end, 10);
    if (size_text.empty() || *end || n < 1 || n > 1000) return InvalidValue("pageSize");
    page_size = static_cast<int>(n);
  }
  bool all = Flag(req, "supportsAllDrives") && Flag(req, "includeItemsFromAllDrives");
  bool removed = req.get_param_value("includeRemoved") != "false";
  // Without driveId, restrictToMyDrive leaves out what is not in My Drive:
  // shared drives, the application data folder, items others shared.
  const bool my_drive_only = drive_id.empty() && Flag(req, "restrictToMyDrive");
  bool want_drive = false, want_appdata = false;
  std::string spaces = "drive";
  Param(req, "spaces", &spaces);
  if (!ParseSpaces(spaces, &want_drive, &want_appdata)) return InvalidValue("spaces");
  json list = json::array();
  // Tokens count from 1, the index from 0. With five entries, a token of 3 and pages of two, the
  // third and fourth are given and the next token is 5. Entries that are passed over do not fill
  // the page but do move the token on.
  std::size_t i = start - 1;
  for (; i < changes.size() && list.size() < static_cast<std::size_t>(page_size); ++i) {
    const Change& c = changes[i];
    // An item deleted later is no longer found, so its older entries read as removed too. Entries
    // show the item as it is now, not as it was then.
    const Stored* st = c.removed ? nullptr : Get(c.file_id);
    // The drive of an item as it is now (a seeded item gets its drive after
    // its change was logged); of a removed one as it was.
    const std::string& change_drive = st ? st->item.drive_id : c.drive_id;
    // With a driveId only that drive's changes pass. Without one, changes in shared drives need
    // both flags.
    if (drive_id.empty() ? !change_drive.empty() && !all : change_drive != drive_id) continue;
    if (!st && !removed) continue;
    if (st && st->is_root) continue;
    if (st) {
      const auto& sp = st->item.spaces;
      bool in_appdata = std::find(sp.begin(), sp.end(), "appDataFolder") != sp.end();
      if (in_appdata ? !want_appdata : !want_drive) continue;
      if (my_drive_only && (in_appdata || !st->item.drive_id.empty() || st->item.owner != opts.user_email)) continue;
    }
    json j = {{"kind", "drive#change"}, {"changeType", "file"}, {"time", TimeText(c.time)},
              {"removed", st == nullptr}, {"fileId", c.file_id}};
    if (!change_drive.empty()) j["driveId"] = change_drive;
    if (st) j["file"] = FileJSON(*st);
    list.push_back(std::move(j));
  }
  json out = {{"kind", "drive#changeList"}};
  if (i < changes.size()) {
    out["nextPageToken"] = std::to_string(i + 1);
  } else {
    out["newStartPageToken"] = next;
  }
  out["changes"] = std::move(list);
  json selected;
  if (auto bad = Fields(out, "ChangeList", req.get_param_value("fields"),
                        "kind,nextPageToken,newStartPageToken,changes(kind,changeType,time,removed,fileId)", &selected))
    return *bad;
  return JSONAnswer(selected);
}

Answer FakeDrive::Impl::Permission(const httplib::Request& req, const std::string& route,
                                   const std::vector<std::string>& seg) {
  Stored* s = Get(seg[3]);
  if (!s || SharedDriveHidden(*this, *s, req)) return NotFound(seg[3]);
  std::string fields = req.get_param_value("fields");
  auto one = [&](const json& p) {
    json out;
    if (auto bad = Fields(p, "Permission", fields, "kind,id,type,role", &out)) return *bad;
    return JSONAnswer(out);
  };
  const bool shared_drive = !s->item.drive_id.empty();
  if (route == "permissions.list") {
    json out;
    if (auto bad = Fields(json{{"kind", "drive#permissionList"}, {"permissions", Permissions(*s, shared_drive)}},
                          "PermissionList", fields, "kind,nextPageToken,permissions(kind,id,type,role)", &out))
      return *bad;
    return JSONAnswer(out);
  }
  if (route == "permissions.create") {
    json meta = json::object();
    if (auto bad = BodyRecord(req, &meta)) return *bad;
    std::optional<Answer> bad;
    json p = CreatePermission(*s, meta, Flag(req, "transferOwnership"),
                              req.get_param_value("sendNotificationEmail") != "false", &bad);
    if (bad) return *bad;
    return one(p);
  }
  if (route == "permissions.get" || route == "permissions.delete") {
    // Searches the full list, inherited permissions included, so that one can be read by its id
    // and gets a fitting error when it is to be deleted.
    json all = Permissions(*s);
    for (const auto& p : all) {
      if (p["id"] != seg[5]) continue;
      if (route == "permissions.get") return one(p);
      if (p["role"] == "owner")
        return Error(403, "cannotRemoveOwner", "The owner of a file cannot be removed.");
      // An inherited permission is stored with the folder it comes from and has to be removed
      // there.
      if (p["permissionDetails"][0]["inherited"] == true)
        return Error(403, "cannotDeleteInheritedPermission", "An inherited permission cannot be removed here.");
      std::erase_if(s->permissions, [&](const json& q) { return q["id"] == seg[5]; });
      Changed(*s);
      Answer a;
      a.status = 204;
      return a;
    }
    return Error(404, "notFound", strfmt::Sprintf("Permission not found: %s.", seg[5]), "permissionId");
  }
  return Error(404, "notFound", "Not Found");
}

json FakeDrive::Impl::CreatePermission(Stored& s, const json& meta, bool transfer, bool notify,
                                       std::optional<Answer>* bad) {
  static const std::set<std::string> roles = {"owner", "organizer", "fileOrganizer", "writer", "commenter", "reader"};
  static const std::set<std::string> types = {"user", "group", "domain", "anyone"};
  if (!meta.is_object()) {
    *bad = Error(400, "badRequest", "Invalid JSON payload received: not an object.");
    return {};
  }
  // These fields are set by the service, so a request that brings one is refused, even if the
  // value would be right.
  for (const char* k : {"id", "displayName", "permissionDetails", "teamDrivePermissionDetails"}) {
    if (meta.contains(k)) {
      *bad = Error(403, "fieldNotWritable", strfmt::Sprintf("The resource body includes fields which are not "
                                                            "directly writable: %s.", k));
      return {};
    }
  }
  if (meta.value("deleted", false)) {
    *bad = Error(403, "fieldNotWritable", "The resource body includes fields which are not directly writable: deleted.");
    return {};
  }
  std::string role = meta.value("role", ""), type = meta.value("type", "");
  std::string email = meta.value("emailAddress", ""), domain = meta.value("domain", "");
  if (!roles.contains(role)) {
    *bad = InvalidValue("permission.role");
    return {};
  }
  if (!types.contains(type)) {
    *bad = InvalidValue("permission.type");
    return {};
  }
  if ((type == "user" || type == "group") && email.empty()) {
    *bad = Error(400, "required", "Permission field emailAddress is required.", "permission.emailAddress");
    return {};
  }
  if (type == "domain" && domain.empty()) {
    *bad = Error(400, "required", "Permission field domain is required.", "permission.domain");
    return {};
  }
  // Ownership passes only to a user, only in My Drive, and only when the request says that it
  // means a transfer.
  if (role == "owner") {
    if (!s.item.drive_id.empty() || type != "user") {
      *bad = Error(403, "invalidSharingRequest", "Bad Request. User message: \"Ownership can only be given to a user "
                                                 "of My Drive items.\"");
      return {};
    }
    if (!transfer) {
      *bad = Error(403, "forbidden", "The transferOwnership parameter must be enabled when the permission role is "
                                     "'owner'.");
      return {};
    }
  }
  json p = {{"kind", "drive#permission"}, {"id", PermissionID(type, email, domain)}, {"type", type}, {"role", role}};
  for (const char* k : {"emailAddress", "domain", "allowFileDiscovery", "expirationTime", "view"})
    if (meta.contains(k)) p[k] = meta[k];
  // The owner is not kept in the list: Permissions derives that entry from item.owner. A transfer
  // therefore removes the new owner's old entry and adds the former owner as a writer, who would
  // otherwise lose access.
  if (role == "owner") {
    const std::string old = s.item.owner;
    std::erase_if(s.permissions, [&](const json& q) { return q["id"] == p["id"]; });
    s.item.owner = email;
    if (!old.empty() && old != email)
      s.permissions.push_back(json{{"kind", "drive#permission"},
                                   {"id", PermissionID("user", old, "")},
                                   {"type", "user"},
                                   {"emailAddress", old},
                                   {"role", "writer"}});
  } else {
    bool replaced = false;
    // One entry for an id: sharing again with the same address changes the role and does not add a
    // second permission.
    for (auto& q : s.permissions)
      if (q["id"] == p["id"]) q = p, replaced = true;
    if (!replaced) s.permissions.push_back(p);
  }
  // Only people and groups have an address to write to. Nothing is sent; the address is kept for
  // the test to look at.
  if (notify && (type == "user" || type == "group")) notified.push_back(email);
  Changed(s);
  return WithDetails(p, "");
}

// ---- labels ----

Answer FakeDrive::Impl::ListLabels(const httplib::Request& req, const std::string& id) {
  const Stored* s = Get(id);
  if (!s || SharedDriveHidden(*this, *s, req)) return NotFound(id);
  int max = 100;
  std::string text, token;
  if (Param(req, "maxResults", &text)) {
    char* end = nullptr;
    long n = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end || n < 1 || n > 100) return InvalidValue("maxResults");
    max = static_cast<int>(n);
  }
  std::size_t offset = 0;
  if (Param(req, "pageToken", &token) && !token.empty()) {
    auto raw = base64::Decode(base64::RawURLEncoding, token);
    if (!raw || !raw->starts_with("labels:")) return InvalidValue("pageToken");
    // An offset beyond the end is brought back to it and gives an empty page, where List answers
    // with an error.
    offset = std::min<std::size_t>(std::strtoul(raw->c_str() + 7, nullptr, 10), s->labels.size());
  }
  json list = json::array();
  std::size_t end = std::min(s->labels.size(), offset + static_cast<std::size_t>(max));
  for (std::size_t i = offset; i < end; ++i) list.push_back(s->labels[i]);
  json out = {{"kind", "drive#labelList"}};
  if (end < s->labels.size())
    out["nextPageToken"] = base64::Encode(base64::RawURLEncoding, strfmt::Sprintf("labels:%d", end));
  out["labels"] = std::move(list);
  json selected;
  if (auto bad = Fields(out, "LabelList", req.get_param_value("fields"), "", &selected)) return *bad;
  return JSONAnswer(selected);
}

// The value key of a label field of a value type.
static std::string LabelValueKey(const std::string& value_type) {
  // A type that is not listed counts as text, so the result is one of five keys, and ModifyLabels
  // can look it up in its table without a miss.
  if (value_type == "integer") return "integer";
  if (value_type == "dateString") return "dateString";
  if (value_type == "selection") return "selection";
  if (value_type == "user") return "user";
  return "text";
}

json* FakeDrive::Impl::LabelOf(Stored& s, const std::string& label_id) {
  // The pointer leads into the item's label list. Adding another label may move the list, so it
  // must be used before the next call for the same item.
  for (auto& l : s.labels)
    if (l["id"] == label_id) return &l;
  s.labels.push_back(json{{"kind", "drive#label"}, {"id", label_id}, {"revisionId", "1"}, {"fields", json::object()}});
  return &s.labels.back();
}

void FakeDrive::Impl::SetLabelValues(json& label, const std::string& field, const std::string& value_type,
                                     const json& values) {
  // The field is built anew, so new values replace the old ones and are not added to them.
  json f = {{"kind", "drive#labelField"}, {"id", field}, {"valueType", value_type}};
  f[LabelValueKey(value_type)] = values;
  label["fields"][field] = std::move(f);
}

Answer FakeDrive::Impl::ModifyLabels(const httplib::Request& req, const std::string& id) {
  Stored* s = Get(id);
  if (!s || SharedDriveHidden(*this, *s, req)) return NotFound(id);
  json body = json::object();
  if (auto bad = BodyRecord(req, &body)) return *bad;
  if (!body.contains("labelModifications") || !body["labelModifications"].is_array())
    return Error(400, "required", "Required parameter: labelModifications", "labelModifications");
  // Everything is checked before anything changes.
  for (const auto& m : body["labelModifications"]) {
    auto label = label_catalogue.find(m.value("labelId", ""));
    if (label == label_catalogue.end()) return Error(400, "invalidLabel", "Invalid label: " + m.value("labelId", ""));
    for (const auto& fm : m.value("fieldModifications", json::array()))
      if (!label->second.fields.contains(fm.value("fieldId", "")))
        return Error(400, "invalidLabelField", "Invalid label field: " + fm.value("fieldId", ""));
  }
  json modified = json::array();
  for (const auto& m : body["labelModifications"]) {
    // The first loop has made sure that label and fields exist, so these look-ups cannot throw.
    const DriveLabel& def = label_catalogue.at(m["labelId"]);
    json* label = LabelOf(*s, def.id);
    for (const auto& fm : m.value("fieldModifications", json::array())) {
      const std::string field = fm["fieldId"];
      const std::string& type = def.fields.at(field);
      static const std::map<std::string, std::string> sets = {{"text", "setTextValues"},
                                                              {"integer", "setIntegerValues"},
                                                              {"dateString", "setDateValues"},
                                                              {"selection", "setSelectionValues"},
                                                              {"user", "setUserValues"}};
      // Reads only the key that belongs to the field's type. Values under another type's key are
      // not seen, and the field is then set to an empty list.
      json values = fm.value(sets.at(LabelValueKey(type)), json::array());
      if (type == "user") {
        json users = json::array();
        for (const auto& v : values) users.push_back(UserJSON(v.get<std::string>()));
        values = users;
      }
      SetLabelValues(*label, field, type, values);
    }
    // A copy of the label as it is after this modification, so a label named in two of them
    // appears twice in the answer.
    modified.push_back(*label);
  }
  Changed(*s);
  return JSONAnswer(json{{"kind", "drive#modifyLabelsResponse"}, {"modifiedLabels", modified}});
}

Answer FakeDrive::Impl::Drives(const httplib::Request& req, const std::string& id) {
  std::string fields;
  Param(req, "fields", &fields);
  auto drive_json = [](const SharedDrive& d) {
    return json{{"kind", "drive#drive"},
                {"id", d.id},
                {"name", d.name},
                {"createdTime", TimeText(d.created)},
                {"hidden", false}};
  };
  // An empty id means the listing, which Route asks for under drives.list.
  if (!id.empty()) {
    auto d = drives.find(id);
    if (d == drives.end() || !d->second.visible)
      return Error(404, "notFound", strfmt::Sprintf("Shared drive not found: %s", id), "driveId");
    json out;
    if (auto bad = Fields(drive_json(d->second), "Drive", fields, "kind,id,name", &out)) return *bad;
    return JSONAnswer(out);
  }
  int page_size = 10;
  std::string size_text, token;
  if (Param(req, "pageSize", &size_text)) {
    char* end = nullptr;
    long n = std::strtol(size_text.c_str(), &end, 10);
    if (size_text.empty() || *end || n < 1 || n > 100) return InvalidValue("pageSize");
    page_size = static_cast<int>(n);
  }
  // Hidden drives are left out before paging, so the offset in a token counts visible drives only.
  std::vector<const SharedDrive*> visible;
  for (const auto& did : drive_order)
    if (drives.at(did).visible) visible.push_back(&drives.at(did));
  std::size_t offset = 0;
  if (Param(req, "pageToken", &token) && !token.empty()) {
    auto raw = base64::Decode(base64::RawURLEncoding, token);
    if (!raw || !raw->starts_with("drives:")) return InvalidValue("pageToken");
    offset = std::min<std::size_t>(std::strtoul(raw->c_str() + 7, nullptr, 10), visible.size());
  }
  json list = json::array();
  std::size_t end = std::min(visible.size(), offset + static_cast<std::size_t>(page_size));
  for (std::size_t i = offset; i < end; ++i) list.push_back(drive_json(*visible[i]));
  json out = {{"kind", "drive#driveList"}};
  if (end < visible.size())
    out["nextPageToken"] = base64::Encode(base64::RawURLEncoding, strfmt::Sprintf("drives:%d", end));
  out["drives"] = std::move(list);
  json selected;
  if (auto bad = Fields(out, "DriveList", fields, "kind,nextPageToken,drives(kind,id,name)", &selected)) return *bad;
  return JSONAnswer(selected);
}

// ---- control routes ----

namespace {

// The form the control routes give, not the API's: sizes are plain numbers and the real trashed
// state and owner are shown. Fields that are empty or false by default are left out, apart from
// the basic ones above.
json ItemJSON(const DriveItem& it) {
  json j = {{"id", it.id},
            {"name", it.name},
            {"mimeType", it.mime_type},
            {"parents", it.parents},
            {"size", it.size},
            {"md5", it.md5},
            {"sha1", it.sha1},
            {"sha256", it.sha256},
            {"createdTime", TimeText(it.created)},
            {"modifiedTime", TimeText(it.modified)},
            {"trashed", it.trashed},
            {"explicitlyTrashed", it.explicitly_trashed},
            {"spaces", it.spaces},
            {"owner", it.owner}};
  if (!it.description.empty()) j["description"] = it.description;
  if (it.starred) j["starred"] = true;
  if (!it.resource_key.empty()) j["resourceKey"] = it.resource_key;
  if (!it.drive_id.empty()) j["driveId"] = it.drive_id;
  if (!it.target_id.empty()) j["targetId"] = it.target_id;
  if (it.abusive) j["abusive"] = true;
  if (!it.properties.empty()) {
    json p = json::object();
    for (const auto& [k, v] : it.properties) p[k] = v;
    j["properties"] = p;
  }
  return j;
}

std::optional<FaultKind> KindNamed(std::string_view s) {
  // The transparent comparison lets a string_view be looked up without making a string of it.
  static const std::map<std::string, FaultKind, std::less<>> kinds = {
      {"status", FaultKind::kStatus},
      {"drop", FaultKind::kDrop},
      {"drop_after_bytes", FaultKind::kDropAfterBytes},
      {"stall", FaultKind::kStall},
      {"lose_answer", FaultKind::kLoseAnswer},
      {"lose_answer_status", FaultKind::kLoseAnswerStatus},
      {"last_chunk_308", FaultKind::kLastChunk308},
      {"partial_chunk", FaultKind::kPartialChunk},
      {"ignore_range", FaultKind::kIgnoreRange},
      {"incomplete_search", FaultKind::kIncompleteSearch},
      {"not_json", FaultKind::kNotJSON},
      {"cut_body", FaultKind::kCutBody},
      {"short_range", FaultKind::kShortRange},
      {"wild_range", FaultKind::kWildRange},
      {"early_finish", FaultKind::kEarlyFinish}};
  auto it = kinds.find(s);
  if (it == kinds.end()) return std::nullopt;
  return it->second;
}

std::optional<FaultRule> RuleFromJSON(const json& j, std::string* error) {
  if (!j.is_object()) {
    *error = "a fault rule must be an object";
    return std::nullopt;
  }
  FaultRule r;
  // The look-ups throw when a field has another type than its default, and the handler at the end
  // turns that into an error text. Missing fields take their defaults, so {"status":500} is a
  // complete rule.
  try {
    r.method = j.value("method", "");
    r.path = j.value("path", "");
    r.route = j.value("route", "");
    r.after = j.value("after", 0);
    r.times = j.value("times", 1);
    r.status = j.value("status", 0);
    r.message = j.value("message", "");
    r.bytes = j.value("bytes", int64_t{0});
    // An empty reason differs from a missing one: a missing one gets the usual item for the
    // status, an empty one asks for an error without any items.
    if (j.contains("reason")) {
      r.reason = j["reason"].get<std::string>();
      r.no_items = r.reason.empty();
    }
    if (j.contains("stall")) {
      auto d = time::ParseDuration(j["stall"].get<std::string>());
      if (!d) {
        *error = "bad stall duration";
        return std::nullopt;
      }
      r.stall = *d;
    }
    std::string kind = j.value("kind", "status");
    auto k = KindNamed(kind);
    if (!k) {
      *error = "unknown fault kind";
      return std::nullopt;
    }
    r.kind = *k;
  } catch (const json::exception&) {
    *error = "a fault rule field has the wrong type";
    return std::nullopt;
  }
  return r;
}

}  // namespace

ParsedFaults ParseFaultRules(std::string_view text) {
  ParsedFaults out;
  auto j = ParseJSON(text, &out.error);
  if (!j) return out;
  // Three forms are accepted: a list of rules, an object with a "rules" list, or one rule alone,
  // which is wrapped in a list.
  json list = j->is_array() ? *j : j->is_object() && j->contains("rules") ? (*j)["rules"] : json::array({*j});
  if (!list.is_array()) {
    out.error = "rules must be a list";
    return out;
  }
  for (const auto& r : list) {
    auto rule = RuleFromJSON(r, &out.error);
    if (!rule) {
      // One bad rule voids them all, so a caller does not go on with half of its faults.
      out.rules.clear();
      return out;
    }
    out.rules.push_back(*rule);
  }
  return out;
}

// The store's tree by paths of names, and the counts, for reading back.
namespace {

std::vector<FakeDrive::HeldItem> TreeOf(FakeDrive::Impl& impl) {
  std::lock_guard lock(impl.mu);
  // Children by parent id, so that a folder's content is found without going through the whole
  // store again. An item with two parents is entered under both and shows up at both paths.
  std::multimap<std::string, const FakeDrive::Impl::Stored*> by_parent;
  for (const auto& id : impl.order) {
    const auto& s = *impl.items.at(id);
    for (const auto& p : s.item.parents) by_parent.emplace(p, &s);
  }
  std::vector<FakeDrive::HeldItem> out;
  std::vector<std::pair<std::string, std::string>> todo{{impl.root_id, ""}};
  // A folder inside itself (never made by the API) would loop: at most one
  // entry per parent link, and each folder entered once per path.
  std::size_t bound = by_parent.size() + 1;
  while (!todo.empty() && out.size() < bound * 2) {
    // Copied out before the pop, which destroys the entry.
    auto [id, prefix] = todo.back();
    todo.pop_back();
    auto [lo, hi] = by_parent.equal_range(id);
    for (auto it = lo; it != hi; ++it) {
      DriveItem item = impl.Snapshot(*it->second);
      std::string path = prefix.empty() ? item.name : prefix + "/" + item.name;
      if (item.mime_type == kDriveFolderType) todo.emplace_back(item.id, path);
      out.push_back(FakeDrive::HeldItem{std::move(path), std::move(item)});
    }
  }
  // The walk takes folders from a stack, so its order means nothing to a reader. Sorting by path
  // makes it fixed, and items with equal paths keep the order they were found in.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  return out;
}

std::string TreeTextOf(FakeDrive::Impl& impl) {
  // One line for an item: a folder as "docs/", a file as "docs/a.txt 12" with its size, and "
  // (trashed)" behind either when it or a folder above it is in the trash.
  std::string text;
  for (const auto& [path, item] : TreeOf(impl)) {
    text += path;
    text += item.mime_type == kDriveFolderType ? "/" : " " + std::to_string(item.size);
    if (item.trashed) text += " (trashed)";
    text += '\n';
  }
  return text;
}

std::string CallsTextOf(FakeDrive::Impl& impl) {
  std::lock_guard lock(impl.mu);
  std::string text;
  for (const auto& [route, n] : impl.counts) text += route + " " + std::to_string(n) + "\n";
  return text;
}

}  // namespace

Answer FakeDrive::Impl::Control(const httplib::Request& req) {
  auto seg = Segments(req.path);
  std::string what = seg.size() > 1 ? seg[1] : "";
  const std::string& m = req.method;
  std::string err;
  std::optional<json> body;
  // Parsed before the lock is taken, as this needs no shared state.
  if (!req.body.empty() && m != "GET") {
    body = ParseJSON(req.body, &err);
    if (!body) return Error(400, "parseError", err);
  }
  json ok = {{"ok", true}};
  // A lock that can be opened again, because the store, tree and calls branches use functions that
  // lock mu themselves and would otherwise wait for it forever.
  std::unique_lock lock(mu);
  if (what == "store" && m == "GET") {
    lock.unlock();
    Answer a;
    a.body = StoreJSON();
    return a;
  }
  if (what == "reset" && m == "POST") {
    ResetLocked();
    return JSONAnswer(ok);
  }
  if (what == "log") {
    if (m == "GET" && req.get_param_value("format") == "text") {
      Answer a;
      for (const auto& e : log.Entries())
        a.body += strfmt::Sprintf("%d %s %s %d %s%s%s\n", e.at_us, e.method, e.route, e.status, e.path,
                                  e.query.empty() ? "" : "?", e.query);
      a.content_type = "text/plain; charset=utf-8";
      return a;
    }
    auto listed = log.Route(
        m,
        [](const LoggedRequest& e) {
          json h = json::object();
          for (const auto& [k, v] : e.headers) h[k] = v;
          return json{{"method", e.method},   {"path", e.path},     {"query", e.query},
                      {"route", e.route},     {"headers", h},       {"bodyLength", e.body_length},
                      {"status", e.status},   {"atMicros", e.at_us}};
        },
        2);
    if (listed) {
      Answer a;
      a.body = std::move(*listed);
      return a;
    }
  }
  if ((what == "tree" || what == "calls") && m == "GET") {
    lock.unlock();
    Answer a;
    a.body = what == "tree" ? TreeTextOf(*this) : CallsTextOf(*this);
    a.content_type = "text/plain; charset=utf-8";
    return a;
  }
  if (what == "counts" && m == "GET") {
    json c = json::object();
    for (const auto& [k, v] : counts) c[k] = v;
    return JSONAnswer(c);
  }
  if (what == "faults") {
    if (m == "DELETE") {
      rules.Clear();
      random_fraction = 0;
      return JSONAnswer(ok);
    }
    if (m == "POST" && body) {
      json rule_list = body->is_array() ? *body : body->value("rules", json::array());
      // Rules are read in full before the first is added, so a bad one leaves the active faults as
      // they were.
      std::vector<FaultRule> parsed;
      for (const auto& r : rule_list) {
        auto rule = RuleFromJSON(r, &err);
        if (!rule) return Error(400, "badRequest", err);
        parsed.push_back(*rule);
      }
      for (auto& r : parsed) rules.Add(r);
      // Seeds the generator on each such request, with 1 when no seed is given, so posting the
      // same body again restarts the same sequence.
      if (body->is_object() && body->contains("random")) {
        const json& rnd = (*body)["random"];
        random_gen.seed(rnd.value("seed", uint64_t{1}));
        random_fraction = rnd.value("fraction", 0.0);
      }
      return JSONAnswer(ok);
    }
  }
  if (what == "release" && m == "POST") {
    // The count has to rise before the waiters are woken, or they would find nothing changed and
    // wait on.
    stall_generation++;
    stall_cv.notify_all();
    return JSONAnswer(ok);
  }
  if (what == "clock") {
    if (m == "POST" && body) {
      if (!own_clock) return Error(400, "badRequest", "the clock is not the fake's own");
      auto d = time::ParseDuration(body->value("advance", "0s"));
      if (!d) return Error(400, "badRequest", "bad duration");
      // mu is let go while the clock moves, as AdvanceClock does not hold it either, and taken
      // again to read the time.
      lock.unlock();
      own_clock->Advance(*d);
      lock.lock();
    }
    return JSONAnswer(json{{"now", TimeText(Now())}});
  }
  if (what == "quota" && m == "POST" && body) {
    // A part that is missing from the body is cleared, so posting only a limit also ends a fixed
    // answer, and an empty object removes both.
    if (body->contains("limit") && (*body)["limit"].is_number()) {
      quota_limit = (*body)["limit"].get<int64_t>();
    } else {
      quota_limit.reset();
    }
    if (body->contains("answer") && (*body)["answer"].is_object()) {
      quota_answer = (*body)["answer"];
    } else {
      quota_answer.reset();
    }
    return JSONAnswer(ok);
  }
  if (what == "seed" && m == "POST" && body) return SeedFromJSON(*body);
  return Error(404, "notFound", "Not Found");
}

std::string FakeDrive::Impl::StoreJSON() const {
  // Locks for itself, unlike most of this struct's methods.
  std::lock_guard lock(mu);
  json list = json::array();
  for (const auto& id : order) list.push_back(ItemJSON(Snapshot(*items.at(id))));
  json ds = json::array();
  for (const auto& id : drive_order) {
    const auto& d = drives.at(id);
    ds.push_back(json{{"id", d.id}, {"name", d.name}, {"visible", d.visible}});
  }
  json out = {{"root", root_id},
              {"appDataFolder", appdata_id},
              {"usage", Usage(false)},
              {"items", list},
              {"drives", ds},
              {"sessions", sessions.size()}};
  if (quota_limit) out["limit"] = *quota_limit;
  return out.dump(2);
}

std::string FakeDrive::Impl::FolderPath(std::string parent, std::string_view path) {
  // Goes down one name at a time and makes what is missing, so "a/b" and "a//b" lead to the same
  // folder. An empty path gives parent back.
  while (!path.empty()) {
    auto slash = path.find('/');
    std::string name(path.substr(0, slash));
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (name.empty()) continue;
    std::string found;
    // Looks at the first parent only and takes the oldest folder of that name, so a second seed
    // with the same path lands in the same folders.
    for (const auto& id : order) {
      const Stored& s = *items.at(id);
      if (s.item.name == name && IsFolder(s) && !s.item.parents.empty() && s.item.parents[0] == parent) {
        found = id;
        break;
      }
    }
    if (found.empty()) found = Seed(parent, name, std::string(kDriveFolderType), {})->item.id;
    parent = found;
  }
  return parent;
}

Answer FakeDrive::Impl::SeedFromJSON(const json& body) {
  if (!body.is_object()) return Error(400, "badRequest", "the seed must be an object");
  json ids = json::array(), drive_ids = json::array();
  // Expects mu held. Items are made one by one, and an error stops at the bad one while the
  // earlier ones stay; the message gives its number, counted from 1.
  try {
    for (const auto& d : body.value("drives", json::array())) {
      SharedDrive sd{RandomID(12), d.value("name", "Shared"), d.value("visible", true), Now()};
      // The top folder has the same id as the drive, so the drive's id can be used as a parent, as
      // the API allows.
      auto top = NewStored(sd.id, sd.name, std::string(kDriveFolderType));
      top->is_root = true;
      top->item.drive_id = sd.id;
      top->item.owner.clear();
      drives[sd.id] = sd;
      drive_order.push_back(sd.id);
      drive_ids.push_back(sd.id);
    }
    for (const auto& t : body.value("access_tokens", json::array()))
      access_tokens[t.value("token", "")] = Now().Add(t.value("expires_in", int64_t{3600}) * time::Second);
    for (const auto& t : body.value("refresh_tokens", json::array())) refresh_tokens.insert(t.get<std::string>());
    int n = 0;
    for (const auto& e : body.value("items", json::array())) {
      ++n;
      std::string type = e.value("type", "file");
      std::string parent = Resolve(e.value("parent", "root"));
      std::string name = e.value("name", "");
      // A path takes the place of the name: its last part becomes the name and the parts before it
      // are folders below parent, made when missing.
      if (e.contains("path")) {
        std::string path = e["path"];
        auto slash = path.rfind('/');
        if (slash != std::string::npos) parent = FolderPath(parent, std::string_view(path).substr(0, slash));
        name = slash == std::string::npos ? path : path.substr(slash + 1);
      }
      if (!Get(parent)) return Error(400, "badRequest", strfmt::Sprintf("seed item %d: no such parent", n));
      ItemSeed seed;
      seed.mime_type = e.value("mimeType", "");
      if (e.contains("modifiedTime")) {
        auto t = ParseTimeText(e["modifiedTime"].get<std::string>());
        if (!t) return Error(400, "badRequest", strfmt::Sprintf("seed item %d: bad modifiedTime", n));
        seed.modified = *t;
      }
      seed.description = e.value("description", "");
      seed.starred = e.value("starred", false);
      seed.trashed = e.value("trashed", false);
      seed.abusive = e.value("abusive", false);
      seed.photos = e.value("photos", false);
      seed.owner = e.value("owner", "");
      seed.resource_key = e.value("resourceKey", "");
      Stored* s = nullptr;
      if (type == "folder") {
        s = Seed(parent, name, std::string(kDriveFolderType), seed);
      } else if (type == "file") {
        std::string content = e.value("content", "");
        if (e.contains("size")) {
          // A size asks for made-up bytes in place of any content given. The generator is seeded
          // with the item's number, so the same seed document gives the same bytes and sums on
          // each run.
          std::mt19937_64 gen(static_cast<uint64_t>(n));
          content.resize(e["size"].get<std::size_t>());
          for (auto& c : content) c = static_cast<char>(gen());
        }
        s = Seed(parent, name, seed.mime_type.empty() ? "application/octet-stream" : seed.mime_type, seed);
        SetContent(*s, content);
      } else if (type == "document") {
        static const std::map<std::string, DocKind> kinds = {{"document", DocKind::kDocument},
                                                             {"spreadsheet", DocKind::kSpreadsheet},
                                                             {"presentation", DocKind::kPresentation},
                                                             {"drawing", DocKind::kDrawing},
                                                             {"script", DocKind::kScript}};
        auto k = kinds.find(e.value("kind", "document"));
        if (k == kinds.end()) return Error(400, "badRequest", strfmt::Sprintf("seed item %d: unknown kind", n));
        s = Seed(parent, name, DocType(k->second), seed);
      } else if (type == "shortcut" || type == "dangling") {
        // A dangling shortcut points at a fresh random id that no item has, while an ordinary one
        // must name an existing item, which may be an earlier one or an alias.
        std::string target = type == "dangling" ? RandomID() : Resolve(e.value("target", ""));
        if (type == "shortcut" && !Get(target))
          return Error(400, "badRequest", strfmt::Sprintf("seed item %d: no such target", n));
        s = Seed(parent, name, std::string(kDriveShortcutType), seed);
        s->item.target_id = target;
      } else {
        return Error(400, "badRequest", strfmt::Sprintf("seed item %d: unknown type", n));
      }
      ids.push_back(s->item.id);
    }
  } catch (const json::exception&) {
    return Error(400, "badRequest", "a seed field has the wrong type");
  }
  return JSONAnswer(json{{"ids", ids}, {"drives", drive_ids}});
}

// ---- FakeDrive ----

FakeDrive::FakeDrive(FakeDriveOptions opts) : impl_(std::make_unique<Impl>(std::move(opts))) {
  // The handlers keep this plain pointer. It stays good because Stop, called by the destructor,
  // ends the server thread before impl_ is destroyed.
  Impl* impl = impl_.get();
  auto& srv = impl->server;
  auto handler = [impl](const httplib::Request& req, httplib::Response& res) { impl->Handle(req, res); };
  srv.set_pre_routing_handler(
      [impl](const httplib::Request& req, httplib::Response& res) { return impl->PreRoute(req, res); });
  // Lets a client send many requests over one connection, so connections end when a fault says so
  // and not because of a low count.
  srv.set_keep_alive_max_count(10000);
  srv.set_read_timeout(30, 0);
  srv.set_write_timeout(30, 0);
  // A handler that meets JSON of an unexpected type throws; the client then gets a plain 500 and
  // the fake goes on running.
  srv.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    res.status = 500;
    res.set_content(R"({"error":{"code":500,"message":"Internal Error"}})", "application/json");
  });
  // Comes last, since requests can arrive as soon as the server listens. The port returned is the
  // one URL puts into links.
  impl->port = ServeOnLoopback(srv, impl->opts.port, handler, impl->thread);
}

FakeDrive::~FakeDrive() { Stop(); }

void FakeDrive::Stop() {
  {
    // Stalled requests are woken first; otherwise ending the server would have to wait until their
    // time is up. The lock is given back before the join, because those requests need mu to
    // finish.
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    impl_->stall_cv.notify_all();
  }
  // A second call finds nothing to join and does nothing, so a test may stop the fake itself
  // before the destructor does.
  if (impl_->thread.joinable()) {
    impl_->server.stop();
    impl_->thread.join();
  }
}

std::string FakeDrive::URL(std::string_view path) const { return impl_->URL(path); }
int FakeDrive::Port() const { return impl_->port; }

void FakeDrive::AddAccessToken(std::string token, time::Time expiry) {
  std::lock_guard lock(impl_->mu);
  impl_->access_tokens[std::move(token)] = expiry;
}

std::string FakeDrive::IssueAccessToken(time::Duration ttl) {
  std::lock_guard lock(impl_->mu);
  // With a duration of zero the token is already expired when it is handed out, which is a simple
  // way to test a refused one.
  std::string token = "ya29.fake-" + RandomID();
  impl_->access_tokens[token] = impl_->Now().Add(ttl);
  return token;
}

void FakeDrive::AddRefreshToken(std::string token) {
  std::lock_guard lock(impl_->mu);
  impl_->refresh_tokens.insert(std::move(token));
}

void FakeDrive::SetClient(std::string id, std::string secret) {
  std::lock_guard lock(impl_->mu);
  impl_->opts.client_id = std::move(id);
  impl_->opts.client_secret = std::move(secret);
}

void FakeDrive::SetServiceAccount(std::string email, std::string public_key_pem) {
  std::lock_guard lock(impl_->mu);
  impl_->sa_email = std::move(email);
  impl_->sa_public_pem = std::move(public_key_pem);
}

std::vector<std::string> FakeDrive::JWTSubjects() const {
  std::lock_guard lock(impl_->mu);
  return impl_->jwt_subjects;
}

time::Clock& FakeDrive::Clock() { return *impl_->clock; }

void FakeDrive::AdvanceClock(time::Duration d) {
  // Does nothing when the caller brought its own clock; that one is moved by its owner.
  if (impl_->own_clock) impl_->own_clock->Advance(d);
}

FakeDrive::KeyPair FakeDrive::MakeTestKeyPair() {
  KeyPair out;
  EVP_PKEY* key = EVP_RSA_gen(2048);
  // If no key could be made, both texts stay empty.
  if (!key) return out;
  // Writes into a memory buffer and copies the text out before the buffer is freed, as data points
  // into it.
  auto pem = [](auto write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string s(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return s;
  };
  out.private_pem = pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  out.public_pem = pem([&](BIO* b) { PEM_write_bio_PUBKEY(b, key); });
  EVP_PKEY_free(key);
  return out;
}

std::string FakeDrive::RootID() const {
  std::lock_guard lock(impl_->mu);
  return impl_->root_id;
}

std::string FakeDrive::AppDataID() const {
  std::lock_guard lock(impl_->mu);
  return impl_->appdata_id;
}

std::string FakeDrive::AddFolder(std::string_view parent, std::string_view name, ItemSeed seed) {
  std::lock_guard lock(impl_->mu);
  return impl_->Seed(parent, name, std::string(kDriveFolderType), seed)->item.id;
}

std::string FakeDrive::AddFile(std::string_view parent, std::string_view name, std::string_view content,
                               ItemSeed seed) {
  std::lock_guard lock(impl_->mu);
  auto* s = impl_->Seed(parent, name, seed.mime_type.empty() ? "application/octet-stream" : seed.mime_type, seed);
  impl_->SetContent(*s, content);
  return s->item.id;
}

std::string FakeDrive::AddDocument(std::string_view parent, std::string_view name, DocKind kind, ItemSeed seed) {
  std::lock_guard lock(impl_->mu);
  return impl_->Seed(parent, name, DocType(kind), seed)->item.id;
}

std::string FakeDrive::AddShortcut(std::string_view parent, std::string_view name, std::string_view target,
                                   ItemSeed seed) {
  std::lock_guard lock(impl_->mu);
  auto* s = impl_->Seed(parent, name, std::string(kDriveShortcutType), seed);
  // The target may be an alias but is not checked, so an unknown id gives a shortcut that dangles.
  s->item.target_id = impl_->Resolve(target);
  return s->item.id;
}

std::string FakeDrive::AddDanglingShortcut(std::string_view parent, std::string_view name, ItemSeed seed) {
  std::lock_guard lock(impl_->mu);
  auto* s = impl_->Seed(parent, name, std::string(kDriveShortcutType), seed);
  s->item.target_id = RandomID();
  return s->item.id;
}

std::string FakeDrive::AddSharedDrive(std::string_view name, bool visible) {
  std::lock_guard lock(impl_->mu);
  Impl::SharedDrive d{RandomID(12), std::string(name), visible, impl_->Now()};
  auto* top = impl_->NewStored(d.id, d.name, std::string(kDriveFolderType));
  // Makes the drive's top folder behave like the other roots: it is not listed and cannot be
  // deleted.
  top->is_root = true;
  top->item.drive_id = d.id;
  top->item.owner.clear();
  impl_->drives[d.id] = d;
  impl_->drive_order.push_back(d.id);
  return d.id;
}

void FakeDrive::SetExportBytes(std::string_view id, std::string_view mime_type, std::string bytes) {
  std::lock_guard lock(impl_->mu);
  // An unknown id is ignored. The type is not checked against the export table, which Export
  // consults before it gets to these bytes.
  if (auto* s = impl_->Get(id)) s->exports[std::string(mime_type)] = std::move(bytes);
}

std::optional<DriveItem> FakeDrive::Item(std::string_view id) const {
  std::lock_guard lock(impl_->mu);
  const auto* s = impl_->Get(id);
  // The result is a copy, so later changes in the store do not show in it.
  if (!s) return std::nullopt;
  return impl_->Snapshot(*s);
}

std::optional<DriveItem> FakeDrive::Find(std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  // Starts at the root of My Drive, so an empty path gives the root itself. Where names repeat,
  // the oldest item is taken at each step and others of that name are not tried. Trashed items are
  // found too.
  std::string cur = impl_->root_id;
  while (!path.empty()) {
    auto slash = path.find('/');
    std::string_view name = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (name.empty()) continue;
    std::string next;
    for (const auto& id : impl_->order) {
      const auto& s = *impl_->items.at(id);
      if (s.item.name == name && std::find(s.item.parents.begin(), s.item.parents.end(), cur) != s.item.parents.end()) {
        next = id;
        break;
      }
    }
    if (next.empty()) return std::nullopt;
    cur = next;
  }
  return impl_->Snapshot(*impl_->items.at(cur));
}

std::vector<DriveItem> FakeDrive::Children(std::string_view parent) const {
  std::lock_guard lock(impl_->mu);
  std::string pid = impl_->Resolve(parent);
  std::vector<DriveItem> out;
  for (const auto& id : impl_->order) {
    const auto& s = *impl_->items.at(id);
    // Direct children only, in creation order, trashed ones included; their trashed field tells
    // them apart.
    if (std::find(s.item.parents.begin(), s.item.parents.end(), pid) != s.item.parents.end())
      out.push_back(impl_->Snapshot(s));
  }
  return out;
}

std::vector<DriveItem> FakeDrive::Items() const {
  std::lock_guard lock(impl_->mu);
  std::vector<DriveItem> out;
  for (const auto& id : impl_->order) out.push_back(impl_->Snapshot(*impl_->items.at(id)));
  return out;
}

std::string FakeDrive::StoreJSON() const { return impl_->StoreJSON(); }

std::vector<FakeDrive::HeldItem> FakeDrive::Tree() const { return TreeOf(*impl_); }
std::string FakeDrive::TreeText() const { return TreeTextOf(*impl_); }
std::string FakeDrive::CallsText() const { return CallsTextOf(*impl_); }
std::string FakeDrive::AddPermission(std::string_view id, std::string_view permission_json) {
  std::lock_guard lock(impl_->mu);
  auto* s = impl_->Get(id);
  if (!s) return "";
  std::string err;
  auto meta = ParseJSON(permission_json, &err);
  if (!meta) return "";
  std::optional<Answer> bad;
  // Goes through the same checks as the API, but with the transfer of ownership allowed and no
  // notification recorded. An unknown item, bad JSON and a refusal all give an empty id.
  json p = impl_->CreatePermission(*s, *meta, true, false, &bad);
  return bad ? "" : p.value("id", "");
}

std::string FakeDrive::PermissionsJSON(std::string_view id) const {
  std::lock_guard lock(impl_->mu);
  const auto* s = impl_->Get(id);
  return s ? impl_->Permissions(*s).dump() : "[]";
}

std::vector<std::string> FakeDrive::Notified() const {
  std::lock_guard lock(impl_->mu);
  return impl_->notified;
}

void FakeDrive::AddLabel(DriveLabel label) {
  std::lock_guard lock(impl_->mu);
  // The id is copied before the label is moved, since the same statement would otherwise read it
  // from a label that may be empty by then.
  std::string id = label.id;
  impl_->label_catalogue[id] = std::move(label);
}

void FakeDrive::SetLabelField(std::string_view id, std::string_view label, std::string_view field,
                              std::vector<std::string> values) {
  std::lock_guard lock(impl_->mu);
  auto* s = impl_->Get(id);
  auto def = impl_->label_catalogue.find(std::string(label));
  // An unknown item, label or field is ignored. The label has to be in the catalogue but need not
  // be on the item yet; LabelOf adds it.
  if (!s || def == impl_->label_catalogue.end()) return;
  auto type = def->second.fields.find(std::string(field));
  if (type == def->second.fields.end()) return;
  json vals = json::array();
  for (const auto& v : values) vals.push_back(type->second == "user" ? impl_->UserJSON(v) : json(v));
  Impl::SetLabelValues(*impl_->LabelOf(*s, def->second.id), type->first, type->second, vals);
}

std::string FakeDrive::LabelsJSON(std::string_view id) const {
  std::lock_guard lock(impl_->mu);
  const auto* s = impl_->Get(id);
  return s ? s->labels.dump() : "[]";
}

void FakeDrive::Reset() {
  std::lock_guard lock(impl_->mu);
  impl_->ResetLocked();
}

void FakeDrive::SetQuotaLimit(std::optional<int64_t> limit) {
  std::lock_guard lock(impl_->mu);
  impl_->quota_limit = limit;
}

void FakeDrive::SetQuotaAnswer(std::string_view json_text) {
  std::lock_guard lock(impl_->mu);
  if (json_text.empty()) {
    impl_->quota_answer.reset();
  } else {
    // Text that is not JSON throws out of this call, so a mistake in a test shows at once and the
    // earlier answer stays.
    impl_->quota_answer = json::parse(json_text);
  }
}

void FakeDrive::SetFormats(std::map<std::string, std::vector<std::string>> export_formats,
                           std::map<std::string, std::vector<std::string>> import_formats) {
  std::lock_guard lock(impl_->mu);
  impl_->export_formats = std::move(export_formats);
  impl_->import_formats = std::move(import_formats);
}

void FakeDrive::SetMultiParentListingEmpty(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->multi_parent_empty = on;
}

void FakeDrive::SetShuffle(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->shuffle = on;
}

void FakeDrive::AddFault(FaultRule rule) {
  std::lock_guard lock(impl_->mu);
  impl_->rules.Add(std::move(rule));
}

void FakeDrive::ClearFaults() {
  std::lock_guard lock(impl_->mu);
  // Clears the random faults along with the rules, as a DELETE on the control route does.
  impl_->rules.Clear();
  impl_->random_fraction = 0;
}

void FakeDrive::SetRandomFaults(uint64_t seed, double fraction) {
  std::lock_guard lock(impl_->mu);
  // Seeding here starts the sequence anew. A fraction of 0.1 makes about one request in ten fail,
  // and 0 switches this off.
  impl_->random_gen.seed(seed);
  impl_->random_fraction = fraction;
}

void FakeDrive::ReleaseStalls() {
  std::lock_guard lock(impl_->mu);
  impl_->stall_generation++;
  impl_->stall_cv.notify_all();
}

std::vector<LoggedRequest> FakeDrive::Log() const {
  std::lock_guard lock(impl_->mu);
  // A request still in progress is already in the list, without its final status.
  return impl_->log.Entries();
}

void FakeDrive::ClearLog() {
  std::lock_guard lock(impl_->mu);
  impl_->log.Clear();
}

void FakeDrive::LogHeader(std::string name) {
  std::lock_guard lock(impl_->mu);
  impl_->logged_headers.insert(std::move(name));
}

int FakeDrive::Count(std::string_view route) const {
  std::lock_guard lock(impl_->mu);
  // A route that was not called has no entry and counts as 0. Requests are counted on arrival, so
  // refused and dropped ones are included.
  auto it = impl_->counts.find(std::string(route));
  return it == impl_->counts.end() ? 0 : it->second;
}

std::map<std::string, int> FakeDrive::Counts() const {
  std::lock_guard lock(impl_->mu);
  return impl_->counts;
}

}  // namespace ferrow::testing
