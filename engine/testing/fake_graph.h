// A fake Microsoft Graph service for OneDrive served over HTTP on
// 127.0.0.1, for the OneDrive tests and runs of the built ferrow (the
// fake-graph program). It speaks the wire protocol of the drive requests
// and of the Microsoft identity platform's token endpoint, keeps its drives
// in memory, and fails on demand. It is written from the protocol alone:
// it shares no code with the backend.
//
//   testing::FakeGraph graph;                        // listening already
//   std::string token = graph.IssueAccessToken();
//   std::string d = graph.DefaultDriveID();
//   std::string dir = graph.AddFolder(graph.RootID(d), "photos");
//   graph.AddFile(dir, "a.jpg", "bytes");
//   graph.AddFault({.method = "GET", .path = "/v1.0/drives/*/root", .status = 503});
//   ... a client over graph.URL() ...
//   auto log = graph.Log();
//
// Routes (every route under /v1.0 wants "Authorization: Bearer" with a token
// the fake issued; else 401 "InvalidAuthenticationToken"):
//   POST /<tenant>/oauth2/v2.0/token      refresh_token and client_credentials grants
//   GET  /v1.0/me/drives, /v1.0/me/drive  the user's drives and main drive
//   GET  /v1.0/sites/root/drives, /v1.0/sites/<id>/drives, /v1.0/sites/root:<path>,
//        /v1.0/sites?search=<term>        sites (exactly one search value)
//   GET  /v1.0/drives/<d>/root            the drive root
//   GET  /v1.0/drives/<d>/root:/<path>[:] an item by path (no path into shared folders)
//   GET  /v1.0/drives/<d>/items/<id>      an item
//   GET  /v1.0/drives/<d>/items/<id>:/<path>[:]       an item below another
//   GET  .../root/children('@a1')?@a1='<path>', .../items/<id>/children('@a1')?@a1=...,
//        .../items/<id>/children('<name>')            the forms of the China region
//   GET  /v1.0/drives/<d>                 the drive with its quota
//   GET  .../items/<id>/children?$top=N   a page of children, "@odata.nextLink" absolute
//   POST .../items/<id>/children          a folder ("@name.conflictBehavior" fail: 409)
//   GET  .../root/delta?$top=N            the drive's items in pages, then "@odata.deltaLink"
//   GET  .../root/delta?token=latest|c<n> the drive's change log after a token, in pages
//   POST .../items/<id>/copy              202 with "Location" of GET /monitor/<job>, which
//                                         wants no "Authorization" (and refuses it)
//   PATCH with parentReference and name   a move or rename within the item's drive
//   GET  .../items/<id>/content           302 to /download/<id> (no "Authorization" there;
//                                         "Range" gives 206; malware: 403 "X-Virus-Infected"
//                                         unless "AVOverride=1")
//   GET  .../items/<id>/versions, DELETE .../versions/<v>
//   POST .../items/<id>/createLink, .../permanentDelete; DELETE .../items/<id>
//   PATCH an item by id or path           fileSystemInfo and description
//   GET  .../items/<id>/permissions, POST .../invite, PATCH and DELETE .../permissions/<p>
//   PUT  .../root:/<path>:/content, .../items/<id>:/<path>:/content, .../items/<id>/content
//        (and the China forms + "/content")   the whole content in one request: creates
//                                           or replaces the file (201 or 200 with the item)
//   POST .../<the same forms>/createUploadSession  {"item":{...}}: an upload session whose
//        "uploadUrl" is /upload/<id> on the fake's upload origin (a port of its own
//        that serves nothing else); every request there refuses "Authorization" (401)
//   PUT  /upload/<id>                     one fragment, its "Content-Range" starting
//        where the session stands (else 416) and as long as the body: 202 with
//        "nextExpectedRanges", or for the last byte 201/200 with the item (times and
//        description from the session's item)
//   GET  /upload/<id>                     the session's "nextExpectedRanges"
//   DELETE /upload/<id>                   ends the session
//   *    /_fake/...                       control routes (see fakegraph/main.cpp)
// Names are unique without regard to case; a "'" is written "''" inside the
// quoted forms. Errors are Graph error bodies ({"error":{"code":...}}).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/time/duration.h"
#include "base/time/time.h"

namespace ferrow::time {
class Clock;
}

namespace ferrow::testing {

struct FakeGraphOptions {
  // 0: a free port of 127.0.0.1.
  int port = 0;
  // The OAuth client the token endpoint accepts; empty: any client.
  std::string client_id;
  std::string client_secret;
  // The type of the default drive: "personal", "business" or "documentLibrary".
  std::string drive_type = "personal";
  // Token expiry; null: the system clock.
  time::Clock* clock = nullptr;
};

// One item as tests read it back.
struct GraphItem {
  std::string id, name, parent_id, drive_id;
  bool folder = false;
  std::string content;
  std::string quick_xor;  // base64, as Graph gives it
  std::string sha1, sha256;  // upper-case hex, as Graph gives them
  time::Time created, modified;
  // A shared folder from another drive: the item it stands for.
  std::string remote_drive_id, remote_id;
  // Marked deleted: listed (with the deleted facet) but not found.
  bool deleted = false;
  // "oneNote" for a notebook: a package, neither file nor folder.
  std::string package_type;
  // Malware-marked: its content is refused without AVOverride=1.
  bool malware = false;
  std::string description;
  // Version IDs, newest (the current one) first.
  std::vector<std::string> versions;
};

// A fault rule: it matches by method ("" any) and path pattern ("*" any
// run of characters; "" any path) against the decoded path, skips the first
// `after` matching requests and then answers the next `times` (-1: all)
// with the status, headers and body given. Without a body the answer is a
// Graph error body with `code` (a usual one for the status when empty),
// `inner_code` when set, and `message`.
struct GraphFaultRule {
  std::string method;
  std::string path;
  int after = 0;
  int times = 1;
  int status = 503;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string code;
  std::string inner_code;
  std::string message = "fault";
  // For a fragment sent to an upload URL: the number of its bytes the
  // session stores before the fault answers (-1: none; more than the
  // fragment holds: all of it).
  int64_t store = -1;
  // Cut the connection instead of answering (after storing, with store).
  bool drop = false;
  // Carry the request out (a drive route or an upload URL) before the
  // fault answers, so that only its answer is lost.
  bool perform = false;
};

// One request as the log keeps it.
struct GraphLoggedRequest {
  std::string method;
  std::string target;  // path and query as sent, escapes kept
  bool authorization = false;
  std::string content_range;
  int64_t body_length = 0;
  int status = 0;
  std::string range;  // the "Range" header
  std::string body;   // the request body when at most 64 KiB
};

class FakeGraph {
 public:
  explicit FakeGraph(FakeGraphOptions opts = {});
  ~FakeGraph();
  FakeGraph(const FakeGraph&) = delete;
  FakeGraph& operator=(const FakeGraph&) = delete;

  // "http://127.0.0.1:PORT" + path.
  std::string URL(std::string_view path = "") const;
  int Port() const;
  void Stop();

  // Auth.
  std::string IssueAccessToken(time::Duration ttl = time::Hour);
  void AddRefreshToken(std::string token);
  // A token record the backend stores ("token" setting): a fresh access
  // token, its expiry and a refresh token, all accepted.
  std::string TokenJSON();
  // The grants asked of the token endpoint, in order ("refresh_token", ...),
  // and the scope of the last one.
  std::vector<std::string> Grants() const;
  std::string LastScope() const;

  // Drives. The default drive is the user's ("/me/drive").
  std::string DefaultDriveID() const;
  std::string AddDrive(std::string_view type, std::string_view name);
  // Whether the default drive is listed in "/me/drives" (it is by default).
  void SetMeDriveListed(bool listed);
  std::string RootID(std::string_view drive) const;
  std::string DriveType(std::string_view drive) const;
  // Sites: the root site has the default drive; more sites with their drives.
  void AddSite(std::string id, std::string name, std::string web_url, std::string relative_path,
               std::vector<std::string> drives);

  // Items, below a folder of any drive; each gives the new item's id.
  std::string AddFolder(std::string_view parent, std::string_view name,
                        std::optional<time::Time> modified = std::nullopt);
  std::string AddFile(std::string_view parent, std::string_view name, std::string_view content,
                      std::optional<time::Time> modified = std::nullopt);
  // A folder of another drive shown in parent as a shared (remote) item.
  std::string AddShared(std::string_view parent, std::string_view name, std::string_view target);
  std::optional<GraphItem> Item(std::string_view id) const;
  // The tree of every drive as JSON.
  std::string TreeJSON() const;
  // Forgets items, extra drives, sites, faults and the log; keeps tokens.
  void Reset();

  // Faults and the log.
  void AddFault(GraphFaultRule rule);
  void ClearFaults();
  std::vector<GraphLoggedRequest> Log() const;
  void ClearLog();

  // Items in every shape the listing meets.
  std::string AddOneNote(std::string_view parent, std::string_view name);
  // Marks an item deleted, malware-infected, or gives it versions (n in
  // all, the current one included; newest first).
  void MarkDeleted(std::string_view id);
  void MarkMalware(std::string_view id);
  void AddVersions(std::string_view id, int n);
  // The delta feed gives this item a second time at its end.
  void RepeatInDelta(std::string_view id);

  // Drives: quota all zero; links refused with 400; the form of the links
  // a document library gives ("g", "s", "t", or any other letter).
  void SetZeroQuota(bool zero);
  void SetLinksForbidden(std::string_view drive, bool forbidden);
  void SetLinkForm(std::string_view drive, std::string form);

  // Permissions of an item as Graph gives them (JSON list); AddPermission
  // adds one (a JSON object; its "id" is made when absent) and gives its id.
  std::string Permissions(std::string_view id) const;
  std::string AddPermission(std::string_view id, std::string_view permission_json);

  // Requests are counted while in flight by route: the method, a blank and
  // the path with every drive, item, version and permission ID as "*"
  // ("DELETE /v1.0/drives/*/items/*/versions/*"). A delay holds every
  // request of the route that long, so overlaps show.
  int MaxInFlight(std::string_view route) const;
  void SetRouteDelay(std::string route, time::Duration delay);
  // Uploads: the bodies of the createUploadSession requests in order, and
  // the sessions neither finished nor deleted.
  std::vector<std::string> UploadSessionBodies() const;
  std::size_t OpenUploadSessions() const;

  // Server-side copies: the monitor of the next job answers "inProgress"
  // n times, then the outcome: "completed" (the copy is made then),
  // "failed" with an error code ("AccessDenied_..."), or "deleteFailed".
  // A copy answer without "Location" is a fault rule (status 202).
  void SetCopyPolls(int n);
  void SetCopyOutcome(std::string status, std::string error_code = "");
  // The change feed: items per page (200 by default); the token a
  // "token=latest" request gives now; a change entry as raw item JSON. A
  // failing delta request is a fault rule on "/v1.0/drives/*/root/delta".
  void SetChangePageSize(int n);
  std::string ChangeToken(std::string_view drive) const;
  bool AddChange(std::string_view drive, std::string_view item_json);
  // Item references name this drive's identifier in upper case.
  void SetUpperCaseReferences(std::string_view drive, bool upper);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// QuickXorHash by its definition: input byte k XORed in at bit (k × 11) mod
// 160 of a 160-bit cell (bit i is bit i mod 8 of byte i / 8), the 64-bit
// length XORed little-endian into the last 8 bytes. Gives the 20 bytes.
std::string FakeQuickXorHash(std::string_view data);

// Fault rules from JSON (the control route and the program's flags):
// {"method":"GET","path":"/v1.0/*","status":429,"headers":{"Retry-After":"7"},
//  "after":0,"times":1,"code":"...","inner_code":"...","body":"...",
//  "store":1000,"drop":false,"perform":false}; a list
// or one rule. The error says what is wrong.
struct ParsedGraphFaults {
  std::vector<GraphFaultRule> rules;
  std::string error;
};
ParsedGraphFaults ParseGraphFaultRules(std::string_view json);

}  // namespace ferrow::testing
