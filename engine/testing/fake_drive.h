// A fake Google Drive account served over HTTP on 127.0.0.1, for the Drive
// tests, `make run` and the benchmarks. It speaks the wire protocol of the
// Drive API (v3, and v2 for download URLs) and of Google's OAuth token
// endpoint, keeps its store in memory, and fails on demand.
//
//   testing::FakeDrive drive;                       // listening already
//   std::string token = drive.IssueAccessToken();   // "Authorization: Bearer <token>"
//   std::string dir = drive.AddFolder(drive.RootID(), "photos");
//   drive.AddFile(dir, "a.jpg", "bytes");
//   drive.AddFault({.method = "GET", .path = "/drive/v3/files", .status = 503});
//   ... a client over drive.URL() ...
//   EXPECT_EQ(drive.Count("files.list"), 2);
//
// Routes (every API route wants "Authorization: Bearer" with a token the
// fake issued or was given; else 401 "authError"):
//   POST   /token                               refresh-token and JWT-bearer grants
//   GET    /computeMetadata/v1/instance/service-accounts/default/token
//                                                the metadata server's token (with
//                                                "Metadata-Flavor: Google"; no auth)
//   GET    /o/oauth2/auth                       redirects back with a code ("fake-code")
//   GET    /drive/v3/files                      files.list (q, pageSize, pageToken, corpora,
//                                                driveId, spaces, fields, ...)
//   GET    /drive/v3/files/{id}                 files.get; alt=media downloads (Range honoured)
//   POST   /drive/v3/files                      files.create (folders, shortcuts, empty files)
//   PATCH  /drive/v3/files/{id}                 files.update (addParents, removeParents)
//   POST   /drive/v3/files/{id}/copy            files.copy (keepRevisionForever; an item
//                                                with a resource key wants the
//                                                "X-Goog-Drive-Resource-Keys" header
//                                                "ID/KEY", else 404; a shortcut is copied
//                                                as a shortcut; a document's copy takes
//                                                the fake's now as its modifiedTime; the
//                                                description is only what the record says)
//   DELETE /drive/v3/files/{id}                 files.delete (with everything below)
//   DELETE /drive/v3/files/trash                files.emptyTrash (driveId for a shared drive)
//   POST   /upload/drive/v3/files               uploadType=multipart | media | resumable
//   PATCH  /upload/drive/v3/files/{id}          the same, replacing content (of a document
//                                                only as an import of its own type)
//   PUT|POST <session Location>                 resumable chunks (Content-Range)
//   GET    /drive/v3/about                      about.get (storageQuota, formats, user)
//   GET    /drive/v3/drives, /drive/v3/drives/{id}   drives.list, drives.get
//   GET    /drive/v3/changes/startPageToken, /drive/v3/changes   changes (every
//                                                creation, update and removal is one;
//                                                driveId, spaces, restrictToMyDrive,
//                                                includeItemsFromAllDrives, pageSize)
//   POST|GET /drive/v3/files/{id}/permissions, GET|DELETE .../permissions/{pid}
//                                                (see Permissions below)
//   GET    /drive/v3/files/{id}/listLabels      files.listLabels (maxResults, pageToken)
//   POST   /drive/v3/files/{id}/modifyLabels    files.modifyLabels (labels and fields of
//                                                the catalogue only, else 400)
//   GET    /drive/v2/files/{id}                 v2 files.get (downloadUrl)
//   GET    /download/{id}                       the v2 download URL (Range honoured)
//   GET    /export/{id}?mimeType=T              export links: fixed bytes, chunked
//   *      /_fake/...                           control routes (see fakedrive/main.cpp)
//
// `fields` is honoured on every JSON answer (names, a(b,c), a/b, a/*, *); an
// unknown name is 400 "Invalid field selection NAME". `q` takes exactly the
// terms the backend sends (see drivequery::ParseQuery in fake_drive_query.h);
// anything else is 400 "Invalid Value".
//
// Resumable sessions: the session request (POST /upload/drive/v3/files or
// PATCH /upload/drive/v3/files/{id}, uploadType=resumable, the JSON record,
// X-Upload-Content-Type, X-Upload-Content-Length) answers 200 with the
// session in "Location". Chunks carry "Content-Range: bytes a-b/total",
// "bytes a-b/*" or "bytes */total". A chunk that starts past the bytes held
// is 400 (bytes held may be sent again); a chunk other than the last must
// be a multiple of 256 KiB (400); a changed total is 400; until the content
// is complete the answer is 308 with "Range: bytes=0-N" (none while nothing
// is held), then 200 with the record; a chunk sent to a finished session
// gets 200 and the same record; an unknown session is 404.
//
// Permissions: a user's or group's permission id is "perm-" and the part of
// its address before "@" (the same on every item), a domain's "perm-" and
// the domain, anyone's "anyoneWithLink". An item has its owner's permission
// (none on a shared drive), those added to it, and those added to the
// folders above it, which come with permissionDetails saying inherited
// and inheritedFrom. A file record lists "permissions" only for an item in
// My Drive that the account's user owns; shared-drive items list in
// permissionIds and permissions.list only their own ones, and have
// hasAugmentedPermissions while they have any. permissions.create of role
// "owner" wants transferOwnership=true, makes the address the owner and
// the old owner a writer; sendNotificationEmail (true unless "false") is
// recorded for users and groups (Notified). A created permission may not
// carry id, displayName, permissionDetails or teamDrivePermissionDetails
// (403 "fieldNotWritable").
//
// Writable metadata on create, copy and update: name, description,
// starred, properties, folderColorRgb, writersCanShare (ignored on shared
// drives), copyRequiresWriterPermission (400 on folders), createdTime (on
// new items only: 403 "fieldNotWritable" on update), modifiedTime.
//
// Times are kept to the millisecond and written in UTC
// ("2024-03-05T14:07:09.123Z"). The fake's clock decides token expiry and
// the times of new items; tests move it (AdvanceClock).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time/duration.h"
#include "base/time/time.h"

namespace ferrow::time {
class Clock;
}

namespace ferrow::testing {

inline constexpr std::string_view kDriveFolderType = "application/vnd.google-apps.folder";
inline constexpr std::string_view kDriveShortcutType = "application/vnd.google-apps.shortcut";

struct FakeDriveOptions {
  // 0: a free port of 127.0.0.1.
  int port = 0;
  // The OAuth client the token endpoint accepts.
  std::string client_id = "fake-client-id";
  std::string client_secret = "fake-client-secret";
  // The account's user ("me" in owners).
  std::string user_email = "me@example.com";
  std::string user_name = "Fake User";
  // The clock of token expiry and of new items; null: the fake's own
  // FakeClock, starting at start_time (the wall time of now when zero).
  time::Clock* clock = nullptr;
  time::Time start_time;
  // Keep only sizes and checksums of uploaded content (benchmarks);
  // downloads of such files give zero bytes of the stored size.
  bool sizes_only = false;
};

// The five kinds of Google document the seeding helpers make.
enum class DocKind { kDocument, kSpreadsheet, kPresentation, kDrawing, kScript };

// Options of a seeded item.
struct ItemSeed {
  std::string mime_type;  // files: "application/octet-stream" when empty
  std::optional<time::Time> modified;  // default: the fake's now
  std::optional<time::Time> created;   // default: modified
  std::string description;
  bool starred = false;
  bool trashed = false;  // explicitly trashed
  bool abusive = false;  // downloads need acknowledgeAbuse=true
  bool photos = false;   // also in the "photos" space
  // The owner's address; empty is the account's user. An item of another
  // owner is shared with me (sharedWithMeTime set).
  std::string owner;
  std::string resource_key;  // empty: none
  std::map<std::string, std::string> properties;
  std::vector<std::string> more_parents;  // parents beyond the first
  std::string folder_color_rgb;
  bool copy_requires_writer_permission = false;
};

// One item of the store as tests read it back.
struct DriveItem {
  std::string id, name, mime_type;
  std::vector<std::string> parents;
  std::string content;  // empty in sizes_only mode
  int64_t size = 0;
  std::string md5, sha1, sha256;  // lower-case hex; empty for folders and documents
  time::Time created, modified;
  bool trashed = false;  // explicitly, or by a folder above
  bool explicitly_trashed = false;
  std::string description;
  bool starred = false;
  std::map<std::string, std::string> properties;
  std::vector<std::string> spaces;
  std::string owner;  // email
  std::string resource_key;
  std::string drive_id;   // the shared drive, or empty
  std::string target_id;  // shortcuts
  bool abusive = false;
  std::string folder_color_rgb;  // folders: "#8f8f8f" unless seeded
  bool copy_requires_writer_permission = false;
  bool writers_can_share = true;
  bool viewed_by_me = true;
};

// A label of the account's catalogue: its fields by id, each with its
// value type ("text", "integer", "dateString", "selection" or "user").
struct DriveLabel {
  std::string id;
  std::map<std::string, std::string> fields;
};

// What a fault rule does to a matching request.
enum class FaultKind {
  kStatus,           // answer status with reason and message (the default)
  kDrop,             // drop the connection before answering
  kDropAfterBytes,   // drop the connection once `bytes` of the request body came
  kStall,            // hold the request until ReleaseStalls, Stop or `stall`
  kLoseAnswer,       // do the work, then drop the connection
  kLoseAnswerStatus, // do the work, then answer status (503 by default)
  kLastChunk308,     // a resumable chunk that completes the content gets 308
  kPartialChunk,     // take half a chunk, down to a 256 KiB multiple; 308
  kIgnoreRange,      // downloads answer 200 and the whole body
  kIncompleteSearch, // files.list says incompleteSearch true
  kNotJSON,          // a 2xx answer whose body is not JSON
  kCutBody,          // answer in full length, but drop the connection after `bytes` of the body
  kShortRange,       // a resumable chunk is not taken; the session keeps only its
                     // first `bytes` bytes and answers 308 with that Range
  kEarlyFinish,      // a resumable chunk that leaves the content short is taken and
                     // the session finishes with the bytes held: 200 and the record
  kWildRange,        // a resumable chunk is not taken; the answer is 308 with
                     // "Range: bytes=0-N", N being `bytes`, whatever the session holds
};

// A fault rule: it matches by method ("" any) and path pattern ("*" matches
// any run of characters; "" any path) or by route name (see Count), skips
// the first `after` matching requests and then acts on the next `times`
// (-1: on all).
struct FaultRule {
  std::string method;
  std::string path;
  std::string route;
  int after = 0;
  int times = 1;
  FaultKind kind = FaultKind::kStatus;
  int status = 0;  // kStatus and kLoseAnswerStatus; 0: 503
  // The error item. Without `reason`, a status of 403, 429, 500 or 503 gets
  // Drive's usual one ("rateLimitExceeded", "backendError", ...) unless
  // no_items is set; other statuses get no item.
  std::string reason;
  std::string message;
  bool no_items = false;
  int64_t bytes = 0;          // kDropAfterBytes, kCutBody, kShortRange, kWildRange
  time::Duration stall = 60 * time::Second;  // kStall, wall time
};

// One request as the log keeps it.
struct LoggedRequest {
  std::string method, path, query, route;
  std::map<std::string, std::string> headers;  // only the names asked for (LogHeader)
  int64_t body_length = 0;
  int status = 0;  // 0: no answer (connection dropped)
  // When it came, in microseconds of the steady clock since the fake
  // started (wall time, not the fake's clock).
  int64_t at_us = 0;
};

class FakeDrive {
 public:
  explicit FakeDrive(FakeDriveOptions opts = {});
  ~FakeDrive();
  FakeDrive(const FakeDrive&) = delete;
  FakeDrive& operator=(const FakeDrive&) = delete;

  // "http://127.0.0.1:PORT" + path.
  std::string URL(std::string_view path = "") const;
  int Port() const;
  std::string TokenURL() const { return URL("/token"); }
  std::string AuthURL() const { return URL("/o/oauth2/auth"); }
  // Stop ends serving (stalled requests are released); the destructor stops.
  void Stop();

  // Auth.
  // A token valid until expiry on the fake's clock.
  void AddAccessToken(std::string token, time::Time expiry);
  // A new random token valid for ttl from the fake's now.
  std::string IssueAccessToken(time::Duration ttl = time::Hour);
  void AddRefreshToken(std::string token);
  void SetClient(std::string id, std::string secret);
  // The service account the JWT-bearer grant accepts: its address (the
  // assertion's "iss") and the public half of its key as PEM.
  void SetServiceAccount(std::string email, std::string public_key_pem);
  // The "sub" of every JWT grant, in order ("" when it had none).
  std::vector<std::string> JWTSubjects() const;
  // The fake's clock, and a move of it (only of the fake's own clock).
  time::Clock& Clock();
  void AdvanceClock(time::Duration d);

  // An RSA key pair made now: PKCS#8 private key and public key, both PEM.
  struct KeyPair {
    std::string private_pem, public_pem;
  };
  static KeyPair MakeTestKeyPair();

  // The store. Each helper returns the new item's id.
  std::string RootID() const;
  std::string AppDataID() const;
  std::string AddFolder(std::string_view parent, std::string_view name, ItemSeed seed = {});
  std::string AddFile(std::string_view parent, std::string_view name, std::string_view content, ItemSeed seed = {});
  std::string AddDocument(std::string_view parent, std::string_view name, DocKind kind, ItemSeed seed = {});
  // A shortcut to an existing item; a dangling one points at an id that
  // does not exist.
  std::string AddShortcut(std::string_view parent, std::string_view name, std::string_view target, ItemSeed seed = {});
  std::string AddDanglingShortcut(std::string_view parent, std::string_view name, ItemSeed seed = {});
  // A shared drive; its id is also the id of its top folder. A drive that
  // is not visible is left out of drives.list and is 404 for drives.get.
  std::string AddSharedDrive(std::string_view name, bool visible = true);
  // The bytes an export of a document as mime type gives (default: a fixed
  // text made from the id and the type).
  void SetExportBytes(std::string_view id, std::string_view mime_type, std::string bytes);
  // Permissions and labels. AddPermission adds a permission (a JSON
  // record of role, type, emailAddress or domain) to an item as
  // permissions.create would and gives its id; the item's permissions as
  // the API gives them (with inherited ones), and the addresses notified.
  std::string AddPermission(std::string_view id, std::string_view permission_json);
  std::string PermissionsJSON(std::string_view id) const;
  std::vector<std::string> Notified() const;
  // A label of the catalogue, and a value of one of its fields set on an
  // item (values as text: integers in decimal, users by address).
  void AddLabel(DriveLabel label);
  void SetLabelField(std::string_view id, std::string_view label, std::string_view field,
                     std::vector<std::string> values);
  // The item's labels as files.listLabels gives them, as a JSON list.
  std::string LabelsJSON(std::string_view id) const;

  // Reading the store back.
  std::optional<DriveItem> Item(std::string_view id) const;
  // The item at a path of names from the root (first match of each name).
  std::optional<DriveItem> Find(std::string_view path) const;
  std::vector<DriveItem> Children(std::string_view parent) const;
  std::vector<DriveItem> Items() const;
  // Every item reached from the root through its parents, with its path of
  // names ("Backup/data/a.jpg"; an item of two parents twice), sorted by
  // path.
  struct HeldItem {
    std::string path;
    DriveItem item;
  };
  std::vector<HeldItem> Tree() const;
  // The tree as text, as GET /_fake/tree gives it: one line per item,
  // "PATH/" for a folder and "PATH SIZE" for anything else, with
  // " (trashed)" after a trashed one.
  std::string TreeText() const;
  // The store as JSON, as GET /_fake/store gives it.
  std::string StoreJSON() const;
  // Forgets items, drives, sessions, faults, the log, the counts, the label
  // catalogue and the notified addresses; keeps
  // tokens, client, service account, formats and quota.
  void Reset();

  // about.get: the quota limit (none by default) and the format maps.
  void SetQuotaLimit(std::optional<int64_t> limit);
  // The storageQuota object about.get answers, as JSON text, in place of
  // the fake's own figures (any values, as a server might send them); ""
  // gives the fake's own again.
  void SetQuotaAnswer(std::string_view json_text);
  void SetFormats(std::map<std::string, std::vector<std::string>> export_formats,
                  std::map<std::string, std::vector<std::string>> import_formats);
  // Listings come in a shuffled (but, for one query, stable) order.
  void SetShuffle(bool on);
  // A search naming more than one parent folder answers an empty page,
  // whatever the folders hold: the fault of Drive's combined searches.
  void SetMultiParentListingEmpty(bool on);

  // Faults.
  void AddFault(FaultRule rule);
  void ClearFaults();
  // Fails the given fraction of API requests with 429, 500, 503, 403
  // "rateLimitExceeded" or a reset connection, chosen by a generator of
  // this seed; 0 turns it off.
  void SetRandomFaults(uint64_t seed, double fraction);
  // Lets stalled requests go on (they then fail with 503).
  void ReleaseStalls();

  // The log and the counts per route ("token", "files.list", "files.get",
  // "files.download", "files.create", "files.update", "files.copy",
  // "files.delete", "files.emptyTrash", "upload.multipart", "upload.media",
  // "upload.resumable", "upload.chunk", "about.get", "drives.list",
  // "drives.get", "v2.files.get", "download.v2", "export", "auth",
  // "changes.getStartPageToken", "changes.list", "metadata.token", "permissions.create",
  // "permissions.list", "permissions.get", "permissions.delete", "files.listLabels",
  // "files.modifyLabels").
  std::vector<LoggedRequest> Log() const;
  void ClearLog();
  // Headers the log keeps; always "X-Goog-Drive-Resource-Keys", "Range",
  // "Content-Range", "Content-Type", "X-Upload-Content-Type" and
  // "X-Upload-Content-Length".
  void LogHeader(std::string name);
  int Count(std::string_view route) const;
  std::map<std::string, int> Counts() const;
  // The counts as text, as GET /_fake/calls gives them: "ROUTE COUNT" lines
  // in route order.
  std::string CallsText() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Fault rules and seeds from JSON (the control routes and the program's
// flags): {"method":"POST","path":"/upload/*","kind":"status","status":503,
// "reason":"backendError","after":0,"times":1}. Kinds: "status", "drop",
// "drop_after_bytes", "stall", "lose_answer", "lose_answer_status",
// "last_chunk_308", "partial_chunk", "ignore_range", "incomplete_search",
// "not_json", "cut_body", "short_range", "early_finish", "wild_range". The error says what is wrong and at which byte.
struct ParsedFaults {
  std::vector<FaultRule> rules;
  std::string error;
};
ParsedFaults ParseFaultRules(std::string_view json);

}  // namespace ferrow::testing
