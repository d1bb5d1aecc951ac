/*
 * Serves an in-memory imitation of the Microsoft Graph drive API over HTTP on loopback. Two
 * httplib servers, one for the API and one for upload URLs, pass requests to Impl::Handle. Apart
 * from the /_fake/ control routes, Handle counts a request in flight, sleeps for any set delay,
 * then under mu checks route and credentials, tries the fault rules, runs a handler and logs the
 * outcome. Handlers return an Answer, written to the response once mu is released. The FakeGraph
 * methods at the end take the same locks, so a test can seed or inspect the store while requests
 * are served.
 */
#include "testing/fake_graph.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/encoding/base64.h"
#include "base/platform/net.h"
#include "base/strfmt/format.h"
#include "base/time/clock.h"
#include "testing/fake_service.h"
#include "testing/fake_text.h"

namespace ferrow::testing {

using json = nlohmann::ordered_json;

namespace {

using faketext::Glob;
using faketext::ParseForm;
using faketext::URLDecode;

// Gives two digits a byte, high half first, so RandomHex(8) is 16 characters. Drive ids, tokens
// and session ids are built from it.
std::string RandomHex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : raw) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// A digest fed in pieces, as the fragments of a session arrive.
class Hasher {
 public:
  // The context is made here and freed in the destructor. Copying is deleted because two owners
  // would free the same context, and that also rules out moving, which is why Session holds its
  // hashers through shared_ptr.
  explicit Hasher(const EVP_MD* md) : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, md, nullptr); }
  ~Hasher() { EVP_MD_CTX_free(ctx_); }
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  void Write(std::string_view data) { EVP_DigestUpdate(ctx_, data.data(), data.size()); }
  // Upper-case hex, as Graph gives it.
  std::string Hex() {
    // Closes the digest, so this may be called once and no Write may follow it. n comes back as
    // the digest's real length, 20 for SHA-1 and 32 for SHA-256, not the size of the buffer.
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_DigestFinal_ex(ctx_, out, &n);
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string hex;
    for (unsigned i = 0; i < n; ++i) {
      hex += kDigits[out[i] >> 4];
      hex += kDigits[out[i] & 15];
    }
    return hex;
  }

 private:
  EVP_MD_CTX* ctx_;
};

std::string Digest(const EVP_MD* md, std::string_view data) {
  Hasher h(md);
  h.Write(data);
  return h.Hex();
}

// QuickXorHash by its definition, fed in pieces: byte k at bit (k × 11)
// mod 160.
class XorSum {
 public:
  // The bit position is kept between calls, so the input may be cut anywhere and the sum stays the
  // same. The second byte, for example, starts at bit 11: cell 1 with shift 3, its low five bits
  // landing there and its top three in cell 2.
  void Write(std::string_view data) {
    for (unsigned char b : data) {
      const unsigned byte = bit_ >> 3, shift = bit_ & 7;
      const unsigned v = static_cast<unsigned>(b) << shift;
      cell_[byte] ^= static_cast<unsigned char>(v & 0xff);
      // The cells form a ring of 160 bits. Byte 14 starts at bit 154, which is cell 19 with shift
      // 2, so its top two bits spill over into cell 0.
      cell_[byte == 19 ? 0 : byte + 1] ^= static_cast<unsigned char>(v >> 8);
      bit_ += 11;
      // One subtraction is enough, as the position was below 160 before 11 was added.
      if (bit_ >= 160) bit_ -= 160;
    }
    n_ += data.size();
  }
  // Works on a copy of the cells, so a sum can be taken midway and writing can go on. The result
  // is 20 raw bytes, not text; AddItem and Commit turn it into base64.
  std::string Sum() const {
    unsigned char cell[20];
    std::copy(std::begin(cell_), std::end(cell_), cell);
    // The total length goes into the last eight cells, lowest byte first. A length of 300 (0x12C)
    // flips cell 12 by 0x2C and cell 13 by 0x01.
    for (int i = 0; i < 8; ++i) cell[12 + i] ^= static_cast<unsigned char>(n_ >> (8 * i));
    return std::string(reinterpret_cast<const char*>(cell), 20);
  }

 private:
  unsigned char cell_[20] = {};
  unsigned bit_ = 0;
  uint64_t n_ = 0;
};

// Folds byte by byte and keeps the length, which Child relies on when it compares sizes first. The
// cast to unsigned char is needed because std::tolower is undefined for negative values.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Converts to UTC before formatting, since the layout ends in "Z" whatever zone the time came
// with.
std::string TimeText(const time::Time& t) { return t.UTC().Format("2006-01-02T15:04:05.999Z"); }

// The raw query's values of one name, decoded.
std::vector<std::string> QueryValues(std::string_view target, std::string_view name) {
  // A repeated name gives one entry for each use, in query order, so callers can insist on exactly
  // one, as they do for "@a1" and "search". A target without "?" gives an empty list.
  std::vector<std::string> out;
  auto q = target.find('?');
  if (q == std::string_view::npos) return out;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    auto eq = pair.find('=');
    // The name is decoded before it is compared, so a client that escapes "$top" as "%24top" is
    // understood too.
    if (URLDecode(pair.substr(0, eq)) == name) {
      // A name with no "=" counts as present with an empty value, which callers can tell from a
      // missing one.
      out.push_back(eq == std::string_view::npos ? "" : URLDecode(pair.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

// Drops empty segments, so "/a//b/" gives "a" and "b".
std::vector<std::string> SplitPath(std::string_view p) {
  std::vector<std::string> out;
  while (!p.empty()) {
    auto s = p.find('/');
    if (s != 0) out.emplace_back(p.substr(0, s));
    // Must come before the removal below: npos + 1 wraps to 0, nothing would be removed and the
    // loop would not end.
    if (s == std::string_view::npos) break;
    p.remove_prefix(s + 1);
  }
  return out;
}

// What a handler hands back for Handle to write out. The default status of 200 also serves Move as
// its sign that nothing was refused.
struct Answer {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// json is ordered_json here, so keys appear in the body in the order the handlers insert them.
Answer JSONAnswer(const json& v, int status = 200) { return Answer{status, v.dump(), {}}; }

// Builds {"error": {"code", "message"}}, with an "innererror" object only when an inner code is
// given.
Answer GraphError(int status, std::string_view code, std::string_view message, std::string_view inner = "") {
  json e = {{"code", code}, {"message", message}};
  if (!inner.empty()) e["innererror"] = json{{"code", inner}};
  return JSONAnswer(json{{"error", e}}, status);
}

Answer NotFound() { return GraphError(404, "itemNotFound", "The resource could not be found."); }

// Supplies the code for a fault rule that sets a status but neither a body nor a code of its own.
std::string UsualCode(int status) {
  switch (status) {
    case 400: return "invalidRequest";
    case 401: return "InvalidAuthenticationToken";
    case 403: return "accessDenied";
    case 404: return "itemNotFound";
    case 429: return "activityLimitReached";
    case 500: return "generalException";
    case 503: return "serviceNotAvailable";
    case 504: return "gatewayTimeout";
    case 507: return "quotaLimitReached";
    default: return "unknownError";
  }
}

// Fields left out take the defaults below, so {} is a valid rule with status 503 and times 1. A
// field of the wrong type makes the json library throw, and the catch turns that into *err and no
// rule.
std::optional<GraphFaultRule> RuleFromJSON(const json& r, std::string* err) {
  if (!r.is_object()) {
    *err = "a fault rule must be an object";
    return std::nullopt;
  }
  try {
    GraphFaultRule rule;
    rule.method = r.value("method", "");
    rule.path = r.value("path", "");
    rule.after = r.value("after", 0);
    rule.times = r.value("times", 1);
    rule.status = r.value("status", 503);
    rule.body = r.value("body", "");
    rule.code = r.value("code", "");
    rule.inner_code = r.value("inner_code", "");
    rule.message = r.value("message", "fault");
    // The default is typed because value() returns the type of its default, and a plain -1 would
    // read the field as int. A negative store means no partial upload; 0 is a real limit that
    // stores nothing.
    rule.store = r.value("store", int64_t{-1});
    rule.drop = r.value("drop", false);
    rule.perform = r.value("perform", false);
    // Checked first because operator[] on a const json object must not be given a missing key.
    if (r.contains("headers")) {
      for (const auto& [k, v] : r["headers"].items()) rule.headers.emplace_back(k, v.get<std::string>());
    }
    return rule;
  } catch (const json::exception& e) {
    *err = std::string("a fault field has the wrong type: ") + e.what();
    return std::nullopt;
  }
}

}  // namespace

std::string FakeQuickXorHash(std::string_view data) {
  XorSum sum;
  sum.Write(data);
  return sum.Sum();
}

// All or nothing: one bad rule clears those read before it and leaves the error set, so a caller
// never adds half a list. An empty array is valid and gives no rules and no error.
ParsedGraphFaults ParseGraphFaultRules(std::string_view text) {
  ParsedGraphFaults out;
  // The last argument turns exceptions off, so bad text comes back as a discarded value.
  json body = json::parse(text, nullptr, false);
  if (body.is_discarded()) {
    out.error = "the fault rules are not JSON";
    return out;
  }
  // A single object is treated as a list of one. json::array is spelled out because plain braces
  // round one value can copy it instead of wrapping it.
  json list = body.is_array() ? body : json::array({body});
  for (const auto& r : list) {
    auto rule = RuleFromJSON(r, &out.error);
    if (!rule) {
      out.rules.clear();
      return out;
    }
    out.rules.push_back(*rule);
  }
  return out;
}

// Holds all the state behind FakeGraph. mu guards the store, tokens, rules and log, while
// flight_mu guards the in-flight counts and delays. Handle, Control and Token take mu themselves
// and the other handlers expect it held. std::mutex is not recursive, so nothing in here may call
// a FakeGraph method that locks.
struct FakeGraph::Impl {
  struct Drive {
    // The id is also the key in drives, and root_id is the key of the root folder in items.
    std::string id, type, name, root_id;
    bool links_forbidden = false;
    // Picks the shape of the link CreateLink writes on a drive that is neither personal nor
    // business: "g", "s", "t" or some other text.
    std::string link_form = "s";
    // The change log: each change as the item looked then; token "c<n>"
    // names the point after the first n.
    std::vector<json> changes;
    // References name the drive in upper case, as some services do.
    bool upper_refs = false;
  };
  struct Site {
    std::string id, name, web_url, relative_path;
    // Drive ids, each of which must exist: SiteDrives looks them up with at(), which throws for an
    // unknown one.
    std::vector<std::string> drives;
  };
  FakeGraphOptions opts;
  // A clock given in the options is borrowed, not owned, and has to outlive the server. Token
  // expiry and item times both go by it.
  time::Clock* clock;
  httplib::Server server;
  std::thread thread;
  int port = 0;
  // Upload URLs lie on an origin of their own, as the service's do.
  httplib::Server upload_server;
  std::thread upload_thread;
  int upload_port = 0;

  mutable std::mutex mu;
  // Each token with the moment it stops being accepted.
  std::map<std::string, time::Time> access_tokens;
  std::vector<std::string> refresh_tokens;
  std::vector<std::string> grants;
  std::string last_scope;

  std::string default_drive;
  // Hides the default drive from the /me/drives list only; /me/drive still answers with it.
  bool me_listed = true;
  std::map<std::string, Drive> drives;
  // Ids in the order of creation, because the map sorts by id and listings should not depend on
  // random ids.
  std::vector<std::string> drive_order;
  std::vector<Site> sites;
  // GraphItem pointers are passed around freely, which works because a std::map keeps its elements
  // in place while others are added. Only erasing an item makes its pointer stale.
  std::map<std::string, GraphItem> items;
  // Item ids in the order they were added. It has to stay in step with items: loops over it use
  // items[id], which would quietly create an empty item for an id that is gone.
  std::vector<std::string> order;

  FaultRules<GraphFaultRule> rules;
  RequestLog<GraphLoggedRequest> log;

  // Permissions by item id, oldest first; Remove drops the entry together with the item.
  std::map<std::string, std::vector<json>> permissions;
  // Ids that Delta lists a second time after the full listing.
  std::vector<std::string> delta_repeat;
  // Copy jobs by id, polled at /monitor/<id>; the next job's course.
  struct CopyJob {
    // Source and parent are kept as ids, since either item may be removed before the job is polled
    // to its end.
    std::string source, parent, name;
    // This count and the outcome are taken from copy_polls, copy_status and copy_error when the
    // job starts, so changing those later leaves running jobs alone.
    int polls_left = 0;
    std::string status, error_code;
    // Set at the first poll that reports completion, so later polls report it again without
    // copying again.
    bool done = false;
  };
  std::map<std::string, CopyJob> jobs;
  int copy_polls = 0;
  std::string copy_status = "completed", copy_error;
  // The page size of the change log only; the other listings go by "$top".
  std::size_t change_page = 200;
  bool zero_quota = false;
  // Shared by job, link and permission ids. A reset leaves it alone, so ids handed out earlier do
  // not come back.
  int next_serial = 1;

  // In-flight counts by route, under their own lock.
  mutable std::mutex flight_mu;
  // Keyed by the text RouteOf makes. A count goes up and down with the requests, while the maximum
  // only grows.
  std::map<std::string, int> in_flight, max_in_flight;
  std::map<std::string, time::Duration> delays;

  // clock reads opts and not o, which has already been moved from. That holds only as long as opts
  // is declared before clock.
  explicit Impl(FakeGraphOptions o) : opts(std::move(o)), clock(opts.clock ? opts.clock : &time::SystemClock()) {
    MakeDefault();
  }

  std::string URL(std::string_view path) const { return strfmt::Sprintf("http://127.0.0.1:%d%s", port, path); }
  std::string UploadOrigin() const { return strfmt::Sprintf("http://127.0.0.1:%d", upload_port); }

  // ---- the store (mu held) ----

  std::string NewDrive(std::string_view type, std::string_view name) {
    // The root is stored as an ordinary item with an empty parent_id, and that is how the rest of
    // the code recognises a root. Its creation is not written to the change log, so a new drive
    // starts at token "c0".
    Drive d;
    d.type = std::string(type);
    d.id = type == "personal" ? Lower(RandomHex(8)) : "b!" + RandomHex(12);
    d.name = std::string(name);
    GraphItem root;
    // A personal id carries its drive's id before the "!", while other drives use "01" and 32
    // random digits.
    root.id = d.type == "personal" ? Lower(d.id) + "!" + RandomHex(3) : "01" + RandomHex(16);
    root.name = "root";
    root.folder = true;
    root.drive_id = d.id;
    root.created = root.modified = clock->Now();
    d.root_id = root.id;
    items[root.id] = root;
    order.push_back(root.id);
    drives[d.id] = d;
    drive_order.push_back(d.id);
    return d.id;
  }

  // Run by the constructor and again at the end of a reset, so both leave one drive and a "root"
  // site that holds it.
  void MakeDefault() {
    default_drive = NewDrive(opts.drive_type, opts.drive_type == "personal" ? "OneDrive" : "Documents");
    sites.push_back(Site{"root", "Communication site", "https://contoso.example/", "/", {default_drive}});
  }

  std::string NewItemID(const Drive& d) {
    return d.type == "personal" ? Lower(d.id) + "!" + std::to_string(100 + order.size()) : "01" + RandomHex(16);
  }

  // Null for an unknown id, the empty one included, which lets a lookup of a root's parent end
  // quietly. Items marked deleted are still returned, so callers that care have to check.
  GraphItem* Get(std::string_view id) {
    auto it = items.find(std::string(id));
    return it == items.end() ? nullptr : &it->second;
  }

  // Children in the order they were added, those marked deleted included. Each call scans the
  // whole store, which suits the small trees of a test.
  std::vector<GraphItem*> Children(std::string_view parent) {
    std::vector<GraphItem*> out;
    for (const auto& id : order)
      if (items[id].parent_id == parent) out.push_back(&items[id]);
    return out;
  }

  // Names match without regard to case, so "Report.TXT" finds "report.txt". Items marked deleted
  // are skipped, which frees their names for new items. The size test is a cheap filter ahead of
  // the lower-casing.
  GraphItem* Child(std::string_view parent, std::string_view name) {
    const std::string want = Lower(name);
    for (auto& [id, c] : items) {
      if (c.parent_id != parent || c.deleted || c.name.size() != want.size()) continue;
      if (Lower(c.name) == want) return &c;
    }
    return nullptr;
  }

  // The path of an item below its drive root, "" for the root.
  std::string PathOf(const GraphItem& it) {
    // Climbs by parent_id collecting names, then joins them backwards: "c" in "b" in "a" collects
    // c, b, a and gives "a/b/c". The root's own name is left out, as the loop stops there.
    std::vector<std::string> names;
    const GraphItem* cur = &it;
    while (cur && !cur->parent_id.empty()) {
      names.push_back(cur->name);
      cur = Get(cur->parent_id);
    }
    std::string out;
    for (auto n = names.rbegin(); n != names.rend(); ++n) out += (out.empty() ? "" : "/") + *n;
    return out;
  }

  GraphItem* AddItem(std::string_view parent, std::string_view name, bool folder, std::string_view content,
                     std::optional<time::Time> modified) {
    GraphItem* p = Get(parent);
    // Refuses a missing parent, a file, a shared folder or a name already taken. Null is the only
    // sign of it, so callers have to check.
    if (!p || !p->folder || !p->remote_id.empty() || Child(parent, name)) return nullptr;
    const Drive& d = drives.at(p->drive_id);
    GraphItem it;
    it.id = NewItemID(d);
    it.name = std::string(name);
    it.parent_id = p->id;
    it.drive_id = d.id;
    it.folder = folder;
    // Created and modified start equal; a caller that wants them to differ sets one afterwards.
    it.created = it.modified = modified ? *modified : clock->Now();
    // Content passed for a folder is ignored, and a folder has no hashes.
    if (!folder) {
      it.content = std::string(content);
      it.quick_xor = base64::Encode(base64::StdEncoding, FakeQuickXorHash(content));
      it.sha1 = Digest(EVP_sha1(), content);
      it.sha256 = Digest(EVP_sha256(), content);
    }
    // Stored in both containers before the change is logged. The pointer returned is to the stored
    // item, so callers may go on filling it in.
    items[it.id] = it;
    order.push_back(it.id);
    // The log takes a snapshot, so fields set on the item after this do not reach this entry.
    Changed(items[it.id]);
    return &items[it.id];
  }

  // Drive identifiers are matched without regard to case.
  std::map<std::string, Drive>::iterator FindDrive(std::string_view id) {
    // Tries the exact id first and only then scans. The scan is needed because a drive with
    // upper_refs hands out its id in upper case, and a client may send that back.
    auto d = drives.find(std::string(id));
    if (d != drives.end()) return d;
    const std::string want = Lower(id);
    for (auto i = drives.begin(); i != drives.end(); ++i)
      if (Lower(i->first) == want) return i;
    return drives.end();
  }

  // Stores the item as JSON and not a pointer, so later edits and removals leave the history as it
  // was. The item's parent must still be in the store, since building the JSON looks it up.
  void Changed(const GraphItem& it) {
    auto d = drives.find(it.drive_id);
    if (d != drives.end()) d->second.changes.push_back(ItemJSON(it));
  }

  // Builds the "parentReference". A root has only the drive fields; an item in "a/b" gets the path
  // "/drive/root:/a/b", and one directly in the root gets "/drive/root:".
  json Reference(const GraphItem& it) {
    const Drive& d = drives.at(it.drive_id);
    std::string drive_id = d.id;
    if (d.upper_refs)
      for (char& c : drive_id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    json ref = {{"driveId", drive_id}, {"driveType", d.type}};
    if (it.parent_id.empty()) return ref;
    // Used without a null check, so an item must not outlive its parent. Remove takes its
    // snapshots before erasing anything for this reason.
    GraphItem* parent = Get(it.parent_id);
    ref["id"] = parent->id;
    const std::string pp = PathOf(*parent);
    ref["path"] = "/drive/root:" + (pp.empty() ? "" : "/" + pp);
    ref["name"] = parent->parent_id.empty() ? "root" : parent->name;
    return ref;
  }

  // Builds the one form of an item used by answers and change log alike. Exactly one of "package",
  // "remoteItem", "folder" and "file" is set, and the order of the tests matters: a shared item is
  // also stored as a folder, and a notebook has folder false, so either would otherwise be taken
  // for something plainer.
  json ItemJSON(const GraphItem& it) {
    json j;
    j["id"] = it.id;
    j["name"] = it.name;
    j["eTag"] = "\"{" + it.id + "},1\"";
    j["cTag"] = "\"c:{" + it.id + "},1\"";
    j["createdDateTime"] = TimeText(it.created);
    j["lastModifiedDateTime"] = TimeText(it.modified);
    // The bytes of content held, which makes it 0 for a folder and not the sum of what is inside.
    j["size"] = static_cast<int64_t>(it.content.size());
    j["webUrl"] = URL("/web/" + it.id);
    j["parentReference"] = Reference(it);
    j["fileSystemInfo"] = {{"createdDateTime", TimeText(it.created)},
                           {"lastModifiedDateTime", TimeText(it.modified)}};
    if (it.parent_id.empty()) j["root"] = json::object();
    if (!it.description.empty()) j["description"] = it.description;
    if (it.deleted) j["deleted"] = {{"state", "deleted"}};
    if (it.malware) j["malware"] = {{"description", "Eicar-Test-Signature"}};
    if (!it.package_type.empty()) {
      j["package"] = {{"type", it.package_type}};
    } else if (!it.remote_id.empty()) {
      // The target may have been removed while the shared item stays. Then only its id is given.
      GraphItem* target = Get(it.remote_id);
      json r;
      r["id"] = it.remote_id;
      if (target) {
        r["name"] = target->name;
        r["folder"] = {{"childCount", Children(target->id).size()}};
        r["parentReference"] = Reference(*target);
        r["webUrl"] = URL("/web/" + target->id);
        r["fileSystemInfo"] = {{"createdDateTime", TimeText(target->created)},
                               {"lastModifiedDateTime", TimeText(target->modified)}};
      }
      j["remoteItem"] = r;
    } else if (it.folder) {
      j["folder"] = {{"childCount", Children(it.id).size()}};
    } else {
      j["file"] = {{"mimeType", "application/octet-stream"},
                   {"hashes", {{"quickXorHash", it.quick_xor}, {"sha1Hash", it.sha1}, {"sha256Hash", it.sha256}}}};
    }
    return j;
  }

  // Walks names below an item; shared (remote) items are not entered.
  GraphItem* Walk(GraphItem* from, const std::vector<std::string>& names) {
    // No names at all gives the starting item back, so "root:/" is the root. Each step needs a
    // folder that is not shared, but the last item found may be of any kind, as the test runs
    // before a step and not after it.
    GraphItem* cur = from;
    for (const auto& n : names) {
      if (!cur || !cur->folder || !cur->remote_id.empty()) return nullptr;
      cur = Child(cur->id, n);
    }
    return cur;
  }

  // "a/b:" or "a/b" → the names; a trailing ":" and "/" are dropped.
  static std::vector<std::string> PathNames(std::string_view p) {
    while (p.ends_with(":") || p.ends_with("/")) p.remove_suffix(1);
    return SplitPath(p);
  }

  // The quoted name of "children('NAME')", "'" doubled inside.
  static std::optional<std::string> Unquote(std::string_view q) {
    // The size test keeps a single quote from passing as both the opening and the closing one.
    if (q.size() < 2 || q.front() != '\'' || q.back() != '\'') return std::nullopt;
    q = q.substr(1, q.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < q.size(); ++i) {
      if (q[i] == '\'') {
        // A quote inside must come in a pair: 'it''s' gives it's, while 'it's' is refused.
        if (i + 1 >= q.size() || q[i + 1] != '\'') return std::nullopt;
        ++i;
      }
      out += q[i];
    }
    return out;
  }

  // An item addressed below /v1.0/drives/<d>: "root", "root:/p", "items/<id>",
  // "items/<id>:/p", and the children('...') forms.
  // The item an address starts from ("root" or "items/<id>" of drive d, or
  // none) and what follows it; false for any other form.
  bool AddressBase(const Drive& d, std::string_view rest, GraphItem** base, std::string_view* tail) {
    *base = nullptr;
    // "root" counts only when it stands alone or before ":" or "/", so "rootfoo" is another form
    // and gives false. Callers keep the two failures apart: in DriveItem false becomes a 400 and a
    // null base a 404.
    if (rest == "root" || rest.starts_with("root:") || rest.starts_with("root/")) {
      *base = Get(d.root_id);
      *tail = rest.substr(4);
      return true;
    }
    if (!rest.starts_with("items/")) return false;
    std::string_view after = rest.substr(6);
    // The id ends at the first ":" or "/", so "items/X1:/a/b" gives the item X1 and the tail
    // ":/a/b".
    auto end = after.find_first_of(":/");
    *base = Get(after.substr(0, end));
    // An item of another drive is treated as missing, even though ids are looked up across all
    // drives.
    if (*base && (*base)->drive_id != d.id) *base = nullptr;
    *tail = end == std::string_view::npos ? std::string_view() : after.substr(end);
    return true;
  }

  // Sorts the ways to address an item. A plain id or an id with an action goes to ItemRoute; a
  // path or a quoted child name is first walked to an item, which can then be read or patched and
  // nothing else.
  Answer DriveItem(const httplib::Request& req, const Drive& d, std::string_view rest) {
    GraphItem* base = nullptr;
    std::string_view tail;
    if (!AddressBase(d, rest, &base, &tail)) return GraphError(400, "invalidRequest", "Invalid request");
    if (!base) return NotFound();
    GraphItem* found = nullptr;
    if (base->deleted) return NotFound();
    if (tail.empty()) {
      return ItemRoute(req, d, base, tail);
    } else if (tail.starts_with(":")) {
      std::string_view p = tail.substr(1);
      if (p.starts_with("/")) p.remove_prefix(1);
      found = Walk(base, PathNames(p));
    } else if (tail == "/children('@a1')") {
      // This form is tested before the literal one below, which would take "@a1" itself as the
      // name. The value comes from the query and may be a path, so it is split into names.
      auto v = QueryValues(req.target, "@a1");
      if (v.size() != 1) return GraphError(400, "invalidRequest", "one @a1 is wanted");
      auto name = Unquote(v[0]);
      if (!name) return GraphError(400, "invalidRequest", "a quoted @a1 is wanted");
      found = Walk(base, PathNames(*name));
    } else if (tail.starts_with("/children(") && tail.ends_with(")")) {
      // Skips the ten characters of "/children(" and the closing bracket. The name is not split
      // here, so a "/" inside belongs to one name.
      auto name = Unquote(tail.substr(10, tail.size() - 11));
      if (!name) return GraphError(400, "invalidRequest", "a quoted name is wanted");
      found = Walk(base, {*name});
    } else {
      return ItemRoute(req, d, base, tail);
    }
    if (!found) return NotFound();
    if (req.method == "PATCH") return Patch(req, *found);
    if (req.method != "GET") return GraphError(405, "invalidRequest", "Method not allowed");
    return JSONAnswer(ItemJSON(*found));
  }

  // ---- the routes of one item ----

  static std::optional<json> Body(const httplib::Request& req) {
    // An empty body is not valid JSON, so it is refused just like an array or a bare value.
    json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return std::nullopt;
    return body;
  }

  Answer Patch(const httplib::Request& req, GraphItem& it) {
    auto body = Body(req);
    if (!body) return GraphError(400, "invalidRequest", "A JSON object is wanted");
    // The move is tried before the other fields, so a refused one leaves the whole item untouched.
    if (body->contains("parentReference") || body->contains("name")) {
      if (Answer refused = Move(*body, it); refused.status != 200) return refused;
    }
    if (body->contains("fileSystemInfo")) {
      const json& fsi = (*body)["fileSystemInfo"];
      // Pairs each JSON key with a pointer to the matching member, so both times go through the
      // same parsing.
      for (auto [key, field] : {std::pair{"createdDateTime", &GraphItem::created},
                                std::pair{"lastModifiedDateTime", &GraphItem::modified}}) {
        if (!fsi.contains(key)) continue;
        auto t = time::Parse(time::kRFC3339Nano, fsi[key].get<std::string>());
        if (!t) return GraphError(400, "invalidRequest", "Invalid time");
        it.*field = *t;
      }
    }
    if (body->contains("description")) it.description = (*body)["description"].get<std::string>();
    // Logged after all fields are set, so one PATCH is one entry that shows the final state.
    Changed(it);
    return JSONAnswer(ItemJSON(it));
  }

  // A move or rename by PATCH, within the item's drive only.
  Answer Move(const json& body, GraphItem& it) {
    // All tests come before the two assignments at the end, so a refusal changes nothing.
    if (it.parent_id.empty()) return GraphError(400, "invalidRequest", "The root cannot be moved.");
    // Starting from the present place lets the body give just a new parent or just a new name.
    std::string parent = it.parent_id, name = it.name;
    if (body.contains("parentReference")) {
      const json& ref = body["parentReference"];
      if (!ref.is_object()) return GraphError(400, "invalidRequest", "parentReference must be an object");
      const std::string drive = ref.value("driveId", "");
      if (!drive.empty() && Lower(drive) != Lower(it.drive_id)) {
        return GraphError(400, "invalidRequest", "Items cannot be moved between drives.");
      }
      if (ref.contains("id")) parent = ref.value("id", "");
    }
    if (body.contains("name")) {
      if (!body["name"].is_string() || body["name"].get<std::string>().empty()) {
        return GraphError(400, "invalidRequest", "A name is wanted");
      }
      name = body["name"].get<std::string>();
    }
    GraphItem* p = Get(parent);
    if (!p || p->deleted || !p->folder || p->drive_id != it.drive_id) return NotFound();
    // Climbs from the new parent to the root and refuses if the item is met on the way. Moving "a"
    // into "a/b" visits b, then a. Let through, it would form a ring, and PathOf would never come
    // to an end.
    for (GraphItem* up = p; up; up = up->parent_id.empty() ? nullptr : Get(up->parent_id)) {
      if (up->id == it.id) return GraphError(400, "invalidRequest", "A folder cannot be moved into itself.");
    }
    // The item may find itself here, as when "report" is renamed to "Report", and that is no
    // conflict.
    if (GraphItem* other = Child(parent, name); other && other->id != it.id) {
      return GraphError(409, "nameAlreadyExists", "An item with the same name already exists under the parent");
    }
    it.parent_id = parent;
    it.name = name;
    return Answer{};
  }

  // The change feed after a token: "latest" gives only the delta link of
  // the present end; "c<n>" the changes after the first n, in pages of
  // change_page, "@odata.nextLink" before the page with the delta link.
  Answer Changes(const httplib::Request& req, const Drive& d, const std::string& token) {
    // With "latest" the range stays empty and the answer is just a delta link at the end of the
    // log.
    std::size_t end = d.changes.size(), from = end;
    if (token != "latest") {
      char* stop = nullptr;
      from = std::strtoull(token.c_str() + 1, &stop, 10);
      // Text after the number, or a position past the end of the log, gets 410, which tells the
      // client to start over.
      if (*stop != '\0' || from > end) return GraphError(410, "resyncRequired", "The token is not valid.");
      auto ends = QueryValues(req.target, "end");
      // "end" comes from an earlier page's link and fixes where this round stops, so changes made
      // during paging wait for the next round. It is capped at the real size of the log.
      if (!ends.empty()) end = std::min<std::size_t>(end, std::strtoull(ends[0].c_str(), nullptr, 10));
    }
    json list = json::array();
    // With 450 changes and pages of 200, "c0" gives 200 changes and a link to "c200", that one a
    // link to "c400", and the last page 50 changes and the delta link "c450".
    const std::size_t last = std::min(end, from + change_page);
    for (std::size_t i = from; i < last; ++i) list.push_back(d.changes[i]);
    json out = {{"value", list}};
    if (last < end) {
      out["@odata.nextLink"] = URL(strfmt::Sprintf("/v1.0/drives/%s/root/delta?token=c%d&end=%d", d.id, last, end));
    } else {
      out["@odata.deltaLink"] = URL(strfmt::Sprintf("/v1.0/drives/%s/root/delta?token=c%d", d.id, end));
    }
    return JSONAnswer(out);
  }

  // POST .../copy: a job whose monitor URL needs no credentials.
  Answer StartCopy(const httplib::Request& req, GraphItem& it) {
    // Only records a job. Nothing is copied until Monitor is polled to completion.
    auto body = Body(req);
    if (!body || !body->contains("parentReference") || !(*body)["parentReference"].is_object()) {
      return GraphError(400, "invalidRequest", "A parentReference is wanted");
    }
    const json& ref = (*body)["parentReference"];
    GraphItem* parent = Get(ref.value("id", ""));
    if (!parent || !parent->folder || parent->deleted) return NotFound();
    const std::string drive = ref.value("driveId", "");
    // The drive id may be left out, but if given it has to be the parent's, whatever its case.
    if (!drive.empty() && Lower(drive) != Lower(parent->drive_id)) return NotFound();
    CopyJob job;
    job.source = it.id;
    job.parent = parent->id;
    job.name = body->contains("name") && (*body)["name"].is_string() ? (*body)["name"].get<std::string>() : it.name;
    job.polls_left = copy_polls;
    job.status = copy_status;
    job.error_code = copy_error;
    const std::string id = "job-" + std::to_string(next_serial++);
    jobs[id] = job;
    return Answer{202, "", {{"Location", URL("/monitor/" + id)}}};
  }

  // Copies item below parent under name, folders with everything in them.
  void CopyTree(const GraphItem& from, const std::string& parent, const std::string& name) {
    // If the name is taken nothing is made, and the whole branch below it is left out.
    GraphItem* made = AddItem(parent, name, from.folder, from.content, from.modified);
    if (!made) return;
    // AddItem gave the copy the source's modified time for both fields, so the created time is put
    // right here.
    made->created = from.created;
    made->description = from.description;
    const std::string made_id = made->id;
    for (GraphItem* c : Children(from.id)) {
      // Children marked deleted are not copied.
      if (!c->deleted) CopyTree(GraphItem(*c), made_id, c->name);
    }
  }

  Answer Monitor(const httplib::Request& req) {
    // The address alone is enough to poll a job, and a request that brings credentials is refused.
    if (req.has_header("Authorization")) {
      return GraphError(400, "invalidRequest", "Authorization is not accepted on monitor addresses");
    }
    auto j = jobs.find(req.path.substr(std::string_view("/monitor/").size()));
    if (j == jobs.end()) return NotFound();
    CopyJob& job = j->second;
    // Each poll uses up one count. With copy_polls at 2 the first two polls say "inProgress" and
    // the third makes the copy.
    if (job.polls_left > 0) {
      --job.polls_left;
      return JSONAnswer(json{{"operation", "itemCopy"}, {"percentageComplete", 50.0}, {"status", "inProgress"}});
    }
    json out = {{"operation", "itemCopy"}, {"status", job.status}};
    if (job.status == "completed") {
      out["percentageComplete"] = 100.0;
      GraphItem* src = Get(job.source);
      if (!job.done && src) {
        // A copy by value, because the Remove on the next line erases an existing item of that
        // name, which can be the source itself.
        const GraphItem copy = *src;
        if (GraphItem* existing = Child(job.parent, job.name)) Remove(*existing);
        CopyTree(copy, job.parent, job.name);
      }
      // Set even when the source is gone, so an item cannot appear at some later poll.
      job.done = true;
      // Looked up by name at each poll, so the id is left out if no item stands there.
      if (GraphItem* made = Child(job.parent, job.name)) out["resourceId"] = made->id;
    } else if (!job.error_code.empty()) {
      // For an outcome other than "completed" nothing is copied, and the code is added only if one
      // was set.
      out["errorCode"] = job.error_code;
    }
    return JSONAnswer(out);
  }

  Answer ChildrenPage(const httplib::Request& req, const Drive& d, GraphItem& dir) {
    std::vector<GraphItem*> all;
    for (GraphItem* c : Children(dir.id)) all.push_back(c);
    auto top = QueryValues(req.target, "$top");
    auto skip = QueryValues(req.target, "$skiptoken");
    // At least 1, also when the text is no number and atoi gives 0. A page of no items would link
    // to itself for ever.
    const std::size_t n = top.empty() ? 200 : std::max(1, std::atoi(top[0].c_str()));
    // The skip token is a plain index into the list. Five children with "$top=2" give pages from
    // 0, 2 and 4, and the last has no next link as 4 + 2 is not below 5.
    const std::size_t from = skip.empty() ? 0 : std::strtoull(skip[0].c_str(), nullptr, 10);
    json list = json::array();
    for (std::size_t i = from; i < all.size() && i < from + n; ++i) list.push_back(ItemJSON(*all[i]));
    json out = {{"value", list}};
    if (from + n < all.size()) {
      out["@odata.nextLink"] = URL(strfmt::Sprintf("/v1.0/drives/%s/items/%s/children?$top=%d&$skiptoken=%d", d.id,
                                                   dir.id, n, from + n));
    }
    return JSONAnswer(out);
  }

  Answer Delta(const httplib::Request& req, const Drive& d) {
    // Two kinds of token share this route. "latest" and "c<n>" read the change log; no token, or a
    // bare number, pages through the items as they stand now.
    if (auto t = QueryValues(req.target, "token"); !t.empty() && (t[0] == "latest" || t[0].starts_with("c"))) {
      return Changes(req, d, t[0]);
    }
    std::vector<GraphItem*> all;
    for (const auto& id : order)
      if (items[id].drive_id == d.id) all.push_back(&items[id]);
    // Repeats come after the full listing, so a client sees the same item twice in one round. Ids
    // no longer in the store are skipped.
    for (const auto& id : delta_repeat)
      if (GraphItem* it = Get(id)) all.push_back(it);
    auto top = QueryValues(req.target, "$top");
    auto token = QueryValues(req.target, "token");
    const std::size_t n = top.empty() ? 200 : std::max(1, std::atoi(top[0].c_str()));
    const std::size_t from = token.empty() ? 0 : std::strtoull(token[0].c_str(), nullptr, 10);
    json list = json::array();
    for (std::size_t i = from; i < all.size() && i < from + n; ++i) list.push_back(ItemJSON(*all[i]));
    json out = {{"value", list}};
    if (from + n < all.size()) {
      out["@odata.nextLink"] = URL(strfmt::Sprintf("/v1.0/drives/%s/root/delta?$top=%d&token=%d", d.id, n, from + n));
    } else {
      // The number is the length of this listing, so following the link starts past everything
      // given so far.
      out["@odata.deltaLink"] = URL(strfmt::Sprintf("/v1.0/drives/%s/root/delta?token=%d", d.id, all.size()));
    }
    return JSONAnswer(out);
  }

  Answer CreateFolder(const httplib::Request& req, GraphItem& parent) {
    auto body = Body(req);
    if (!body || !body->contains("name")) return GraphError(400, "invalidRequest", "A name is wanted");
    const std::string name = (*body)["name"].get<std::string>();
    // A folder that already exists is returned with 200 as if it had been made, unless the body
    // asks for "fail". A file of that name is a conflict either way.
    if (GraphItem* existing = Child(parent.id, name)) {
      if (body->value("@name.conflictBehavior", "") == "fail" || !existing->folder) {
        return GraphError(409, "nameAlreadyExists", "An item with the same name already exists under the parent");
      }
      return JSONAnswer(ItemJSON(*existing));
    }
    GraphItem* made = AddItem(parent.id, name, true, "", std::nullopt);
    if (!made) return GraphError(400, "invalidRequest", "Cannot create the folder here");
    // The times asked for on creation hold on a Personal drive only; other
    // drives take them by a PATCH afterwards.
    if (body->contains("fileSystemInfo") && (*body)["fileSystemInfo"].is_object() &&
        drives.at(parent.drive_id).type == "personal") {
      const json& fsi = (*body)["fileSystemInfo"];
      for (auto [key, field] : {std::pair{"createdDateTime", &GraphItem::created},
                                std::pair{"lastModifiedDateTime", &GraphItem::modified}}) {
        // A missing or unreadable time is passed over here, where Patch would answer 400.
        if (!fsi.contains(key) || !fsi[key].is_string()) continue;
        if (auto t = time::Parse(time::kRFC3339Nano, fsi[key].get<std::string>())) made->*field = *t;
      }
    }
    if (body->contains("description") && (*body)["description"].is_string()) {
      made->description = (*body)["description"].get<std::string>();
    }
    return JSONAnswer(ItemJSON(*made), 201);
  }

  json LinkPermission(const Drive& d, const std::string& web_url, const std::string& type, const std::string& scope) {
    // Any type but "edit" gives the role "read".
    json p = {{"id", "link-" + std::to_string(next_serial++)},
              {"roles", json::array({type == "edit" ? "write" : "read"})},
              {"link", {{"type", type}, {"scope", scope}, {"webUrl", web_url}}},
              {"shareId", "s!" + RandomHex(6)}};
    // Personal drives and the others name the list of grantees differently. It is empty here, as a
    // link is granted to no one by name.
    if (d.type == "personal") {
      p["grantedToIdentities"] = json::array();
    } else {
      p["grantedToIdentitiesV2"] = json::array();
    }
    return p;
  }

  Answer CreateLink(const httplib::Request& req, const Drive& d, GraphItem& it) {
    // Tested before the body is read, so a drive that forbids links refuses even a malformed
    // request.
    if (d.links_forbidden) return GraphError(400, "invalidRequest", "Sharing links are not allowed here");
    auto body = Body(req);
    if (!body) return GraphError(400, "invalidRequest", "A JSON object is wanted");
    // An empty object asks for an anonymous link to view.
    const std::string type = body->value("type", "view"), scope = body->value("scope", "anonymous");
    const std::string token = RandomHex(10);
    // The marker in the path tells a folder from a file.
    const char* kind = it.folder ? ":f:" : ":b:";
    std::string url;
    if (d.type == "personal") {
      url = strfmt::Sprintf("https://1drv.example/%s/s!%s", it.folder ? "f" : "b", token);
    } else if (d.type == "business") {
      url = strfmt::Sprintf("https://contoso-my.sharepoint.example/%s/g/personal/ryan_contoso/%s", kind, token);
    } else if (d.link_form == "g") {
      url = strfmt::Sprintf("https://contoso.sharepoint.example/%s/g/%s", kind, token);
    } else if (d.link_form == "s" || d.link_form == "t") {
      url = strfmt::Sprintf("https://contoso.sharepoint.example/%s/%s/marketing/%s", kind, d.link_form, token);
    } else {
      url = strfmt::Sprintf("https://contoso.sharepoint.example/%s/%s/x/y/%s", kind, d.link_form, token);
    }
    json perm = LinkPermission(d, url, type, scope);
    // The full permission is kept for later reads, while the answer below leaves out the share id
    // and the grantees.
    permissions[it.id].push_back(perm);
    return JSONAnswer(json{{"id", perm["id"]},
                           {"roles", perm["roles"]},
                           {"link", {{"type", type}, {"scope", scope}, {"webUrl", url}}}},
                      201);
  }

  // A permission without "roles" is not an owner's.
  static bool IsOwner(const json& p) {
    if (!p.contains("roles")) return false;
    for (const auto& r : p["roles"])
      if (r == "owner") return true;
    return false;
  }

  Answer Invite(const httplib::Request& req, const Drive& d, GraphItem& it) {
    auto body = Body(req);
    if (!body || !body->contains("recipients") || !(*body)["recipients"].is_array() ||
        (*body)["recipients"].empty()) {
      return GraphError(400, "invalidRequest", "At least one recipient is wanted");
    }
    json roles = body->value("roles", json::array());
    if (roles.empty()) return GraphError(400, "invalidRequest", "A role is wanted");
    json made = json::array();
    // Each recipient gets a permission and an id of its own, all with the same roles, so one can
    // later be changed or removed without the others.
    for (const auto& r : (*body)["recipients"]) {
      json user = json::object();
      // The address doubles as the display name. A recipient given by "objectId" alone has
      // neither, and no "invitation".
      if (r.contains("email")) {
        user["email"] = r["email"];
        user["displayName"] = r["email"];
      }
      if (r.contains("objectId")) user["id"] = r["objectId"];
      json p = {{"id", "perm-" + std::to_string(next_serial++)}, {"roles", roles}};
      p[d.type == "personal" ? "grantedTo" : "grantedToV2"] = {{"user", user}};
      if (r.contains("email")) p["invitation"] = {{"email", r["email"]}, {"signInRequired", true}};
      permissions[it.id].push_back(p);
      made.push_back(p);
    }
    return JSONAnswer(json{{"value", made}});
  }

  Answer Permission(const httplib::Request& req, GraphItem& it, std::string_view pid) {
    auto& list = permissions[it.id];
    auto p = std::find_if(list.begin(), list.end(), [&](const json& e) { return e.value("id", "") == pid; });
    if (p == list.end()) return GraphError(404, "itemNotFound", "The permission could not be found.");
    if (req.method == "GET") return JSONAnswer(*p);
    // Placed after the GET and before the changes, so an owner's permission can be read but not
    // altered or removed.
    if (IsOwner(*p)) return GraphError(403, "accessDenied", "The owner's permission cannot be changed.");
    if (req.method == "DELETE") {
      list.erase(p);
      return Answer{204, "", {}};
    }
    if (req.method == "PATCH") {
      auto body = Body(req);
      // The given roles replace the old ones as a whole; they are not merged.
      if (!body || !body->contains("roles")) return GraphError(400, "invalidRequest", "Roles are wanted");
      (*p)["roles"] = (*body)["roles"];
      return JSONAnswer(*p);
    }
    return GraphError(405, "invalidRequest", "Method not allowed");
  }

  Answer Versions(const httplib::Request& req, GraphItem& it, std::string_view vid) {
    // No version id asks for the list. All entries report the item's present time and size, as
    // only the names of versions are stored.
    if (vid.empty()) {
      if (req.method != "GET") return GraphError(405, "invalidRequest", "Method not allowed");
      json list = json::array();
      for (const auto& v : it.versions) {
        list.push_back(json{{"id", v},
                            {"lastModifiedDateTime", TimeText(it.modified)},
                            {"size", static_cast<int64_t>(it.content.size())}});
      }
      return JSONAnswer(json{{"value", list}});
    }
    auto v = std::find(it.versions.begin(), it.versions.end(), vid);
    if (v == it.versions.end()) return GraphError(404, "itemNotFound", "The version could not be found.");
    if (req.method != "DELETE") return GraphError(405, "invalidRequest", "Method not allowed");
    // The list runs from newest to oldest, so the first entry is the current version. After
    // AddVersions(id, 3) that is "3.0", which is refused, while "2.0" can go.
    if (v == it.versions.begin()) return GraphError(400, "invalidRequest", "The current version cannot be deleted.");
    it.versions.erase(v);
    return Answer{204, "", {}};
  }

  // Removes an item with everything below it. The reference passed in is dead afterwards, and so
  // is any other pointer into the branch.
  void Remove(GraphItem& it) {
    std::vector<std::string> gone{it.id};
    // The list grows while it is walked, so children of children are found as well. An index is
    // used because push_back may move the elements.
    for (std::size_t i = 0; i < gone.size(); ++i)
      for (GraphItem* c : Children(gone[i])) gone.push_back(c->id);
    // All deletions are logged before anything is erased. A snapshot reads the item's parent, so
    // erasing in this same loop would take a child's parent away before the child is written.
    for (const auto& id : gone) {
      GraphItem was = items[id];
      was.deleted = true;
      Changed(was);
    }
    for (const auto& id : gone) {
      items.erase(id);
      permissions.erase(id);
      // Keeps order in step with items; a stale id here would bring back an empty item at the next
      // listing.
      order.erase(std::remove(order.begin(), order.end(), id), order.end());
    }
  }

  // Serves an item already found, by what follows its address. A known tail with a method that
  // fits none of the branches drops out at the end as a 400.
  Answer ItemRoute(const httplib::Request& req, const Drive& d, GraphItem* base, std::string_view tail) {
    GraphItem& it = *base;
    const std::string& m = req.method;
    if (tail.empty()) {
      if (m == "GET") return JSONAnswer(ItemJSON(it));
      if (m == "PATCH") return Patch(req, it);
      if (m == "DELETE") {
        if (it.parent_id.empty()) return GraphError(403, "accessDenied", "The root cannot be deleted.");
        Remove(it);
        return Answer{204, "", {}};
      }
      return GraphError(405, "invalidRequest", "Method not allowed");
    }
    if (tail == "/children") {
      if (!it.folder || !it.remote_id.empty()) return GraphError(400, "invalidRequest", "Not a folder");
      if (m == "GET") return ChildrenPage(req, d, it);
      if (m == "POST") return CreateFolder(req, it);
    } else if (tail == "/delta" && it.parent_id.empty() && m == "GET") {
      return Delta(req, d);
    } else if (tail == "/content" && m == "GET") {
      // A notebook is no folder in the store, so it needs a test of its own.
      if (it.folder || !it.package_type.empty()) return GraphError(400, "invalidRequest", "Not a file");
      std::string where = "/download/" + it.id;
      // Carried over into the redirect because Download, not this route, decides about files
      // marked as malware.
      if (QueryValues(req.target, "AVOverride") == std::vector<std::string>{"1"}) where += "?AVOverride=1";
      return Answer{302, "", {{"Location", URL(where)}}};
    } else if (tail == "/versions" || tail.starts_with("/versions/")) {
      // The prefix "/versions/" is ten characters long. Without an id after it the empty view asks
      // for the list.
      return Versions(req, it, tail.size() > 10 ? tail.substr(10) : std::string_view());
    } else if (tail == "/copy" && m == "POST") {
      return StartCopy(req, it);
    } else if (tail == "/createLink" && m == "POST") {
      return CreateLink(req, d, it);
    } else if (tail == "/permanentDelete" && m == "POST") {
      // Personal drives refuse this route; on the others it does the same as DELETE.
      if (d.type == "personal") return GraphError(400, "invalidRequest", "permanentDelete is not supported");
      if (it.parent_id.empty()) return GraphError(403, "accessDenied", "The root cannot be deleted.");
      Remove(it);
      return Answer{204, "", {}};
    } else if (tail == "/permissions" && m == "GET") {
      json list = json::array();
      for (const auto& p : permissions[it.id]) list.push_back(p);
      return JSONAnswer(json{{"value", list}});
    } else if (tail.starts_with("/permissions/")) {
      return Permission(req, it, tail.substr(13));
    } else if (tail == "/invite" && m == "POST") {
      return Invite(req, d, it);
    }
    return GraphError(400, "invalidRequest", "Invalid request");
  }

  // The content of a file, without credentials.
  Answer Download(const httplib::Request& req) {
    // The redirect's address stands on its own, and a request that still carries credentials is
    // refused.
    if (req.has_header("Authorization")) {
      return GraphError(400, "invalidRequest", "Authorization is not accepted on download addresses");
    }
    GraphItem* it = Get(req.path.substr(std::string_view("/download/").size()));
    if (!it || it->folder) return NotFound();
    // A marked file is given out only with exactly one "AVOverride" of value 1. Otherwise the
    // answer is 403 with a header that names the finding.
    if (it->malware && QueryValues(req.target, "AVOverride") != std::vector<std::string>{"1"}) {
      Answer a = GraphError(403, "accessDenied", "The file is infected with a virus");
      a.headers.emplace_back("X-Virus-Infected", "Eicar-Test-Signature");
      return a;
    }
    // The server cuts the content to a "Range" and adds "Content-Range".
    return Answer{req.has_header("Range") ? 206 : 200, it->content, {}};
  }

  Answer DriveJSON(const Drive& d) {
    int64_t used = 0;
    for (const auto& [id, it] : items)
      if (it.drive_id == d.id) used += static_cast<int64_t>(it.content.size());
    // 2^40 bytes, or 1 TiB. The shift has to start from a 64-bit 1, as an int cannot be shifted
    // that far.
    const int64_t total = int64_t{1} << 40;
    json quota = zero_quota ? json{{"total", 0}, {"used", 0}, {"remaining", 0}, {"deleted", 0}, {"state", "normal"}}
                            : json{{"total", total}, {"used", used}, {"remaining", total - used},
                                   {"deleted", 0}, {"state", "normal"}};
    json out = DriveResource(d);
    out["quota"] = quota;
    return JSONAnswer(out);
  }

  json DriveResource(const Drive& d) { return json{{"id", d.id}, {"name", d.name}, {"driveType", d.type}}; }

  json SiteJSON(const Site& s) { return json{{"id", s.id}, {"displayName", s.name}, {"webUrl", s.web_url}}; }

  Answer SiteDrives(const Site& s) {
    json list = json::array();
    for (const auto& id : s.drives) list.push_back(DriveResource(drives.at(id)));
    return JSONAnswer(json{{"value", list}});
  }

  Answer Graph(const httplib::Request& req) {
    std::string_view path = req.path;
    // Relies on Handle, which lets only paths below "/v1.0/" come this far.
    path.remove_prefix(std::string_view("/v1.0").size());
    // Uploads are tried first, since DriveItem would otherwise take their addresses and refuse
    // them. No answer means this is some other request.
    if (auto up = Upload(req, path)) return std::move(*up);
    if (req.method != "GET" && !path.starts_with("/drives/")) {
      return GraphError(405, "invalidRequest", "Method not allowed");
    }
    if (path == "/me/drives") {
      json list = json::array();
      for (const auto& id : drive_order) {
        if (id == default_drive && !me_listed) continue;
        // Document libraries are reached through their site and are not listed as the user's own.
        if (drives.at(id).type == "documentLibrary") continue;
        list.push_back(DriveResource(drives.at(id)));
      }
      return JSONAnswer(json{{"value", list}});
    }
    if (path == "/me/drive") return JSONAnswer(DriveResource(drives.at(default_drive)));
    if (path == "/sites") {
      auto terms = QueryValues(req.target, "search");
      if (terms.size() != 1) return GraphError(400, "invalidRequest", "exactly one search is wanted");
      json list = json::array();
      for (const auto& s : sites) {
        // An empty term finds nothing here. Without the test it would match every name, as an
        // empty string is found in all of them.
        if (s.id == "root" || terms[0].empty()) continue;
        if (Lower(s.name).find(Lower(terms[0])) != std::string::npos) list.push_back(SiteJSON(s));
      }
      return JSONAnswer(json{{"value", list}});
    }
    if (path.starts_with("/sites/root:")) {
      std::string rel(path.substr(std::string_view("/sites/root:").size()));
      for (const auto& s : sites)
        if (s.id != "root" && Lower(s.relative_path) == Lower(rel)) return JSONAnswer(SiteJSON(s));
      return NotFound();
    }
    if (path.starts_with("/sites/") && path.ends_with("/drives")) {
      // "/sites/" and "/drives" are seven characters each, so "/sites/abc/drives", 17 long, leaves
      // the three of "abc".
      std::string id(path.substr(7, path.size() - 7 - 7));
      for (const auto& s : sites)
        if (s.id == id) return SiteDrives(s);
      return NotFound();
    }
    if (path.starts_with("/drives/")) {
      std::string_view rest = path.substr(8);
      auto slash = rest.find('/');
      auto d = FindDrive(rest.substr(0, slash));
      if (d == drives.end()) return GraphError(404, "itemNotFound", "The drive could not be found.");
      if (slash == std::string_view::npos) {
        if (req.method != "GET") return GraphError(405, "invalidRequest", "Method not allowed");
        return DriveJSON(d->second);
      }
      return DriveItem(req, d->second, rest.substr(slash + 1));
    }
    return GraphError(400, "invalidRequest", "Invalid request");
  }

  // ---- auth ----

  Answer Token(const httplib::Request& req) {
    // Takes mu itself further down, so Handle lets go of it round the call.
    auto form = ParseForm(req.body);
    std::string id = form["client_id"], secret = form["client_secret"];
    std::string basic = req.get_header_value("Authorization");
    // A Basic header that can be decoded wins over the id and secret in the form. Both parts are
    // URL-decoded after the split, so an escaped colon inside either of them survives.
    if (basic.starts_with("Basic ")) {
      if (auto decoded = base64::Decode(base64::StdEncoding, basic.substr(6))) {
        auto colon = decoded->find(':');
        id = URLDecode(decoded->substr(0, colon));
        secret = colon == std::string::npos ? "" : URLDecode(decoded->substr(colon + 1));
      }
    }
    std::lock_guard lock(mu);
    const std::string grant = form["grant_type"];
    // Recorded before any test, so Grants() and LastScope() also show requests that were refused.
    grants.push_back(grant);
    last_scope = form["scope"];
    // With no client id in the options any client is accepted.
    if (!opts.client_id.empty() && (id != opts.client_id || secret != opts.client_secret)) {
      return JSONAnswer(json{{"error", "invalid_client"}, {"error_description", "The client was not found."}}, 401);
    }
    std::string refresh;
    if (grant == "refresh_token") {
      if (std::find(refresh_tokens.begin(), refresh_tokens.end(), form["refresh_token"]) == refresh_tokens.end()) {
        return JSONAnswer(json{{"error", "invalid_grant"}, {"error_description", "The refresh token is not valid."}},
                          400);
      }
      // The refresh token is given back unchanged and stays valid, so it can be used again.
      refresh = form["refresh_token"];
    } else if (grant != "client_credentials") {
      return JSONAnswer(json{{"error", "unsupported_grant_type"}, {"error_description", "Unsupported grant."}}, 400);
    }
    std::string token = "EwA" + RandomHex(24);
    // One hour by the server's clock, in line with the 3600 seconds reported below.
    access_tokens[token] = clock->Now().Add(time::Hour);
    json out = {{"token_type", "Bearer"}, {"expires_in", 3600}, {"scope", last_scope}, {"access_token", token}};
    if (!refresh.empty()) out["refresh_token"] = refresh;
    return JSONAnswer(out);
  }

  // No value means the request may go on. The token must be known and the present strictly before
  // its expiry, so a token is already refused at the exact moment it runs out.
  std::optional<Answer> CheckAuth(const httplib::Request& req) {
    std::string auth = req.get_header_value("Authorization");
    if (auth.starts_with("Bearer ")) {
      auto t = access_tokens.find(auth.substr(7));
      if (t != access_tokens.end() && clock->Now().Before(t->second)) return std::nullopt;
    }
    Answer a = GraphError(401, "InvalidAuthenticationToken", "Access token is empty or not valid.");
    a.headers.emplace_back("WWW-Authenticate", "Bearer realm=\"\", error=\"invalid_token\"");
    return a;
  }

  // Gives the answer of a matching fault rule, or none. An empty method matches all methods. A
  // rule's body is sent as it stands, and its code and message then go unused.
  std::optional<Answer> MatchFault(const httplib::Request& req, std::optional<GraphFaultRule>* matched = nullptr) {
    std::optional<GraphFaultRule> rule = rules.Match([&](const GraphFaultRule& r) {
      return (r.method.empty() || r.method == req.method) && Glob(r.path, req.path);
    });
    if (!rule) return std::nullopt;
    Answer a;
    if (!rule->body.empty()) {
      a = Answer{rule->status, rule->body, {}};
    } else {
      a = GraphError(rule->status, rule->code.empty() ? UsualCode(rule->status) : rule->code, rule->message,
                     rule->inner_code);
    }
    a.headers = rule->headers;
    // Moved out last, because the lines above still read the rule.
    if (matched) *matched = std::move(rule);
    return a;
  }

  Answer Control(const httplib::Request& req);
  // A request that came in on served_port (the API's or the upload origin's).
  void Handle(const httplib::Request& req, httplib::Response& res, int served_port);

  // ---- uploads (mu held) ----
  struct Session {
    std::string drive_id, parent_id, name;
    json item;  // the "item" the session was created with
    // -1 until the first fragment states the total; fragments after that must repeat it.
    int64_t total = -1;
    std::string data;
    // This sum and the two digests are fed with the same bytes as data, so the finished file need
    // not be hashed again.
    XorSum quick_xor;
    std::shared_ptr<Hasher> sha1 = std::make_shared<Hasher>(EVP_sha1());
    std::shared_ptr<Hasher> sha256 = std::make_shared<Hasher>(EVP_sha256());
  };
  std::map<std::string, Session> sessions;
  // The raw bodies that opened sessions, kept for UploadSessionBodies even after a session has
  // ended.
  std::vector<std::string> session_bodies;
  // Where a write by path or by item lands: the parent folder, the leaf and
  // the item already there.
  struct WriteTarget {
    // These pointers lead into the store and hold only while mu is held. A null existing means the
    // write creates a file.
    GraphItem* parent = nullptr;
    std::string name;
    GraphItem* existing = nullptr;
  };
  std::optional<WriteTarget> ResolveWrite(const httplib::Request& req, const Drive& d, std::string_view rest);
  std::optional<Answer> Upload(const httplib::Request& req, std::string_view path);
  // Creates or replaces the file; the item's "fileSystemInfo" times apply.
  Answer Commit(const WriteTarget& t, std::string content, const std::string& quick_xor, const std::string& sha1,
                const std::string& sha256, const json& item);
  // An upload URL's request; a fragment stores at most limit bytes (-1 all).
  Answer UploadURL(const httplib::Request& req, int64_t limit);
  json TreeLocked();
  // Puts back an empty store with its default drive. Tokens, grants, delays and in-flight counts
  // are left alone, so a client that is signed in can carry on.
  void ResetLocked() {
    items.clear();
    order.clear();
    drives.clear();
    drive_order.clear();
    sites.clear();
    rules.Clear();
    log.Clear();
    permissions.clear();
    delta_repeat.clear();
    jobs.clear();
    copy_polls = 0;
    copy_status = "completed";
    copy_error.clear();
    change_page = 200;
    zero_quota = false;
    sessions.clear();
    session_bodies.clear();
    me_listed = true;
    // Comes last, as the clearing above would wipe the new drive and site again.
    MakeDefault();
  }
};

// Lists drives and items in the order they were added. Roots are not listed as items but named in
// "root", and items marked deleted are included.
json FakeGraph::Impl::TreeLocked() {
  json ds = json::array();
  for (const auto& id : drive_order) {
    const Drive& d = drives.at(id);
    json list = json::array();
    for (const auto& iid : order) {
      const GraphItem& it = items.at(iid);
      if (it.drive_id != id || it.parent_id.empty()) continue;
      json e = {{"id", it.id}, {"path", PathOf(it)}, {"folder", it.folder}, {"size", it.content.size()},
                {"modified", TimeText(it.modified)}};
      if (!it.remote_id.empty()) e["remote"] = it.remote_id;
      if (!it.folder) e["quickXorHash"] = it.quick_xor;
      list.push_back(e);
    }
    ds.push_back(json{{"id", d.id}, {"type", d.type}, {"root", d.root_id}, {"items", list}});
  }
  return json{{"drives", ds}};
}

// Answers the routes a test process uses to steer the server. Handle sends these here without
// credentials, log entry, fault rules or in-flight count, so steering leaves no trace in what is
// measured.
Answer FakeGraph::Impl::Control(const httplib::Request& req) {
  const std::string what = req.path.substr(std::string_view("/_fake/").size());
  const std::string& m = req.method;
  json ok = {{"ok", true}};
  if (what == "faults" && m == "POST") {
    ParsedGraphFaults parsed = ParseGraphFaultRules(req.body);
    // The rules are added only after the whole body has been accepted.
    if (!parsed.error.empty()) return GraphError(400, "invalidRequest", parsed.error);
    std::lock_guard lock(mu);
    for (auto& r : parsed.rules) rules.Add(std::move(r));
    return JSONAnswer(ok);
  }
  std::lock_guard lock(mu);
  if (what == "faults" && m == "DELETE") {
    rules.Clear();
    return JSONAnswer(ok);
  }
  if (what == "log") {
    auto listed = log.Route(m, [](const GraphLoggedRequest& e) {
      return json{{"method", e.method},
                  {"target", e.target},
                  {"authorization", e.authorization},
                  {"contentRange", e.content_range},
                  {"bodyLength", e.body_length},
                  {"status", e.status},
                  {"range", e.range},
                  {"body", e.body}};
    });
    // A method the log does not handle falls through to the 404 at the end.
    if (listed) return Answer{200, std::move(*listed), {}};
  }
  if (what == "tree" && m == "GET") return JSONAnswer(TreeLocked());
  if (what == "reset" && m == "POST") {
    ResetLocked();
    return JSONAnswer(ok);
  }
  return GraphError(404, "itemNotFound", "No such control route.");
}

// ---- uploads ----

std::optional<FakeGraph::Impl::WriteTarget> FakeGraph::Impl::ResolveWrite(const httplib::Request& req, const Drive& d,
                                                                           std::string_view rest) {
  GraphItem* base = nullptr;
  std::string_view tail;
  // A bad form, a missing item and a missing folder all end as no value, which Upload answers with
  // a 404.
  if (!AddressBase(d, rest, &base, &tail) || !base) return std::nullopt;
  std::vector<std::string> names;
  if (tail.empty()) {
    // By item: the item itself is replaced.
    GraphItem* parent = Get(base->parent_id);
    // A root has no parent, so it cannot be replaced by a file.
    if (!parent) return std::nullopt;
    return WriteTarget{parent, base->name, base};
  }
  if (tail.starts_with(":")) {
    std::string_view p = tail.substr(1);
    if (p.starts_with("/")) p.remove_prefix(1);
    names = PathNames(p);
  } else if (tail == "/children('@a1')") {
    auto v = QueryValues(req.target, "@a1");
    if (v.size() != 1) return std::nullopt;
    auto name = Unquote(v[0]);
    if (!name) return std::nullopt;
    names = PathNames(*name);
  } else if (tail.starts_with("/children(") && tail.ends_with(")")) {
    auto name = Unquote(tail.substr(10, tail.size() - 11));
    if (!name) return std::nullopt;
    names.push_back(*name);
  }
  if (names.empty()) return std::nullopt;
  // Splits off the last name: "root:/a/b.txt:" walks to "a" and writes "b.txt" there. Folders on
  // the way must exist already, as none are created.
  const std::string leaf = names.back();
  names.pop_back();
  GraphItem* parent = Walk(base, names);
  if (!parent || !parent->folder || !parent->remote_id.empty()) return std::nullopt;
  return WriteTarget{parent, leaf, Child(parent->id, leaf)};
}

std::optional<Answer> FakeGraph::Impl::Upload(const httplib::Request& req, std::string_view path) {
  // No value means "not an upload", and Graph goes on to its other routes. Once the path and
  // method fit, each outcome is an answer, errors included.
  if (!path.starts_with("/drives/")) return std::nullopt;
  const bool content = req.method == "PUT" && path.ends_with("/content");
  const bool session = req.method == "POST" && path.ends_with("/createUploadSession");
  if (!content && !session) return std::nullopt;
  std::string_view rest = path.substr(8);
  auto slash = rest.find('/');
  auto d = FindDrive(rest.substr(0, slash));
  if (d == drives.end()) return GraphError(404, "itemNotFound", "The drive could not be found.");
  if (slash == std::string_view::npos) return GraphError(400, "invalidRequest", "Invalid request");
  rest = rest.substr(slash + 1);
  rest.remove_suffix(content ? std::string_view("/content").size() : std::string_view("/createUploadSession").size());
  auto target = ResolveWrite(req, d->second, rest);
  if (!target) return NotFound();
  // A folder or a notebook holds the name.
  if (target->existing && (target->existing->folder || !target->existing->package_type.empty())) {
    // Both ways of uploading are refused here, before a session is opened or any content is
    // stored.
    return GraphError(409, "nameAlreadyExists", "The specified item name already exists.");
  }
  if (content) {
    XorSum quick_xor;
    quick_xor.Write(req.body);
    return Commit(*target, req.body, quick_xor.Sum(), Digest(EVP_sha1(), req.body), Digest(EVP_sha256(), req.body),
                  json::object());
  }
  // A session may be opened with no body at all, which counts as an empty object.
  json body = req.body.empty() ? json::object() : json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return GraphError(400, "invalidRequest", "The body is not an object.");
  session_bodies.push_back(req.body);
  Session s;
  s.drive_id = d->second.id;
  s.parent_id = target->parent->id;
  s.name = target->name;
  // Kept until the last fragment, when Commit reads the file times from it. Without it the item
  // stays null, which Commit copes with.
  if (body.contains("item") && body["item"].is_object()) s.item = body["item"];
  const std::string id = RandomHex(16);
  sessions.emplace(id, std::move(s));
  // The URL points at the upload server, which has its own port. The expected range "0-" asks for
  // the content from its first byte.
  return JSONAnswer(json{{"uploadUrl", UploadOrigin() + "/upload/" + id},
                         {"expirationDateTime", TimeText(clock->Now().Add(time::Hour))},
                         {"nextExpectedRanges", json::array({"0-"})}});
}

Answer FakeGraph::Impl::Commit(const WriteTarget& t, std::string content, const std::string& quick_xor,
                               const std::string& sha1, const std::string& sha256, const json& item) {
  // Read once, so a new file's created and modified times are equal.
  const time::Time now = clock->Now();
  GraphItem* it = t.existing;
  const bool created = it == nullptr;
  // A new file is made empty and then filled by the same lines that replace an old one. AddItem
  // logs a change of its own, so a creation adds two entries to the change log and a replacement
  // one.
  if (created) it = AddItem(t.parent->id, t.name, false, "", now);
  if (!it) return GraphError(409, "nameAlreadyExists", "The specified item name already exists.");
  it->content = std::move(content);
  // The sum arrives as raw bytes and is encoded here, while the two digests arrive as finished
  // hex.
  it->quick_xor = base64::Encode(base64::StdEncoding, quick_xor);
  it->sha1 = sha1;
  it->sha256 = sha256;
  it->modified = now;
  Changed(*it);
  if (item.contains("fileSystemInfo") && item["fileSystemInfo"].is_object()) {
    const json& fsi = item["fileSystemInfo"];
    // A time that is missing, no string or unreadable is skipped, and the file keeps the time of
    // the upload.
    auto when = [&](const char* key) -> std::optional<time::Time> {
      if (!fsi.contains(key) || !fsi[key].is_string()) return std::nullopt;
      auto t = time::Parse(time::kRFC3339Nano, fsi[key].get<std::string>());
      if (!t) return std::nullopt;
      return *t;
    };
    if (auto m = when("lastModifiedDateTime")) it->modified = *m;
    if (auto c = when("createdDateTime")) it->created = *c;
  }
  return JSONAnswer(ItemJSON(*it), created ? 201 : 200);
}

Answer FakeGraph::Impl::UploadURL(const httplib::Request& req, int64_t limit) {
  const std::string id = req.path.substr(std::string_view("/upload/").size());
  auto found = sessions.find(id);
  if (found == sessions.end()) return GraphError(404, "itemNotFound", "The upload session was not found.");
  Session& s = found->second;
  // Tells where the session stands, from the bytes really stored: after "bytes 0-59/100" the next
  // range is "60-". The status is 200 for a question and 202 after a fragment.
  auto ranges = [&] {
    return JSONAnswer(json{{"expirationDateTime", TimeText(clock->Now().Add(time::Hour))},
                           {"nextExpectedRanges", json::array({std::to_string(s.data.size()) + "-"})}},
                      req.method == "GET" ? 200 : 202);
  };
  if (req.method == "GET") return ranges();
  if (req.method == "DELETE") {
    sessions.erase(found);
    return Answer{204, "", {}};
  }
  if (req.method != "PUT") return GraphError(405, "invalidRequest", "Method not allowed");
  // "bytes FIRST-LAST/TOTAL"
  long long first = -1, last = -1, total = -1;
  const std::string range = req.get_header_value("Content-Range");
  char end = 0;
  // The extra %c must find nothing. Exactly three conversions mean the header ended right after
  // the total, so "bytes 0-9/10x" is refused. The last byte must also lie inside the total.
  if (std::sscanf(range.c_str(), "bytes %lld-%lld/%lld%c", &first, &last, &total, &end) != 3 || first < 0 ||
      last < first || total <= last) {
    return GraphError(400, "invalidRequest", "The Content-Range header is missing or malformed.");
  }
  if (s.total >= 0 && s.total != total) return GraphError(400, "invalidRequest", "The total size changed.");
  // The range includes both ends, so 0-59 has to come with 60 bytes.
  if (static_cast<int64_t>(req.body.size()) != last - first + 1) {
    return GraphError(400, "invalidRequest", "The Content-Range header length does not match the provided number of bytes.");
  }
  // Fragments must follow one another without gap or overlap. One sent a second time gets 416, and
  // a GET then tells the client where to go on.
  if (first != static_cast<long long>(s.data.size())) {
    return GraphError(416, "invalidRange", "The uploaded fragment does not start where the session stands.");
  }
  if (s.total < 0) {
    s.total = total;
    s.data.reserve(static_cast<std::size_t>(total));
  }
  std::string_view take = req.body;
  // A fault can keep just part of a fragment. With a limit of 20, a fragment of 60 bytes leaves
  // the session expecting "20-".
  if (limit >= 0 && static_cast<std::size_t>(limit) < take.size()) take = take.substr(0, static_cast<std::size_t>(limit));
  s.data.append(take);
  s.quick_xor.Write(take);
  s.sha1->Write(take);
  s.sha256->Write(take);
  if (static_cast<int64_t>(s.data.size()) < s.total) return ranges();
  // The session is moved out and erased before the file is written, so it is over even if the
  // write is refused. s must not be used from here on.
  Session done = std::move(s);
  sessions.erase(found);
  // Folder and name are looked up afresh, as both may have changed since the session was opened.
  GraphItem* parent = Get(done.parent_id);
  if (!parent) return NotFound();
  WriteTarget t{parent, done.name, Child(parent->id, done.name)};
  if (t.existing && (t.existing->folder || !t.existing->package_type.empty())) {
    return GraphError(409, "nameAlreadyExists", "The specified item name already exists.");
  }
  return Commit(t, std::move(done.data), done.quick_xor.Sum(), done.sha1->Hex(), done.sha256->Hex(), done.item);
}

namespace {

// The route of a request for the in-flight counts.
std::string RouteOf(const httplib::Request& req) {
  std::string out = req.method + " ";
  bool star = false;
  std::string_view p = req.path;
  while (!p.empty()) {
    auto s = p.find('/');
    std::string_view seg = p.substr(0, s);
    if (s != 0) {
      out += star ? std::string("*") : std::string(seg);
      star = seg == "drives" || seg == "items" || seg == "versions" || seg == "permissions";
    }
    // Leaves before the removal below, where npos + 1 would wrap to 0 and the loop would go on for
    // ever.
    if (s == std::string_view::npos) break;
    out += "/";
    p.remove_prefix(s + 1);
  }
  return out;
}

}  // namespace

// Takes a request from either server to its finished response. served_port tells which server it
// came in on, since both share this code.
void FakeGraph::Impl::Handle(const httplib::Request& req, httplib::Response& res, int served_port) {
  Answer a;
  bool drop = false;
  const bool on_upload_origin = served_port == upload_port;
  const bool control = !on_upload_origin && req.path.starts_with("/_fake/");
  const std::string route = control ? "" : RouteOf(req);
  if (!control) {
    time::Duration delay;
    {
      std::lock_guard lock(flight_mu);
      int& n = in_flight[route];
      ++n;
      max_in_flight[route] = std::max(max_in_flight[route], n);
      if (auto d = delays.find(route); d != delays.end()) delay = d->second;
    }
    // Sleeps with no lock held. Delayed requests can then overlap, and the maximum shows how many
    // a client really sends at once.
    if (delay > time::Duration()) std::this_thread::sleep_for(std::chrono::nanoseconds(delay.Nanoseconds()));
  }
  if (control) {
    a = Control(req);
  } else {
    std::lock_guard lock(mu);
    GraphLoggedRequest entry;
    entry.method = req.method;
    entry.target = req.target;
    entry.authorization = req.has_header("Authorization");
    entry.content_range = req.get_header_value("Content-Range");
    entry.body_length = static_cast<int64_t>(req.body.size());
    entry.range = req.get_header_value("Range");
    // Larger bodies are logged by their length alone, which keeps big uploads from being stored
    // twice.
    if (req.body.size() <= 64 * 1024) entry.body = req.body;
    const bool token = req.method == "POST" && req.path.ends_with("/oauth2/v2.0/token");
    // Upload URLs, on their own origin, take no credentials at all.
    const bool upload = on_upload_origin && req.path.starts_with("/upload/");
    const bool fragment = upload && req.method == "PUT";
    const bool download = req.method == "GET" && req.path.starts_with("/download/");
    const bool monitor = req.method == "GET" && req.path.starts_with("/monitor/");
    std::optional<Answer> early;
    // Each origin has its own routes: an upload path on the API port is a 404, and so is an API
    // path on the upload port.
    if (on_upload_origin ? !upload
                         : !token && !download && !monitor && !req.path.starts_with("/v1.0/")) {
      early = GraphError(404, "itemNotFound", "No such route.");
    }
    if (!early && upload && req.has_header("Authorization")) {
      early = GraphError(401, "unauthenticated", "An upload URL must not be sent an Authorization header.");
    }
    // Only Graph calls need a bearer token. The address itself is the key to a download, a monitor
    // or an upload.
    if (!early && !token && !download && !monitor && !upload) early = CheckAuth(req);
    std::optional<GraphFaultRule> fault;
    if (!early) {
      // Asked only once the request has passed the tests above, so a refused request does not use
      // up a rule.
      early = MatchFault(req, &fault);
      // Stores part of the fragment and throws its answer away, so the client sees an error while
      // the session has moved on.
      if (early && fragment && fault && fault->store >= 0) (void)UploadURL(req, fault->store);
      // The request is carried out, and its answer lost to the fault.
      if (early && fault && fault->perform && !token && !download && !monitor) {
        if (upload) {
          (void)UploadURL(req, -1);
        } else {
          (void)Graph(req);
        }
      }
      drop = early && fault && fault->drop;
    }
    if (early) {
      a = std::move(*early);
    } else if (download) {
      a = Download(req);
    } else if (monitor) {
      a = Monitor(req);
    } else if (token) {
      // Token locks mu itself, and locking it twice on one thread would deadlock. It must be taken
      // again before the block ends, as the lock_guard will unlock it there.
      mu.unlock();
      a = Token(req);
      mu.lock();
    } else if (upload) {
      a = UploadURL(req, -1);
    } else {
      a = Graph(req);
    }
    // A dropped request is logged with status 0, since its client got no answer.
    entry.status = drop ? 0 : a.status;
    log.Add(std::move(entry));
  }
  if (!control) {
    std::lock_guard lock(flight_mu);
    --in_flight[route];
  }
  if (drop) {
    // The two ports pick out the connection to drop. The response is still given a status and told
    // to close, as httplib goes on to finish it.
    platform::DropTCPConnection(served_port, req.remote_port);
    res.status = 500;
    res.set_header("Connection", "close");
    return;
  }
  res.status = a.status;
  for (const auto& [k, v] : a.headers) res.set_header(k, v);
  // These statuses normally have no content, but a fault rule can give a body with any status, and
  // that is sent.
  if (a.status == 204 || (a.status >= 300 && a.status < 400)) {
    if (!a.body.empty()) res.set_content(std::move(a.body), "application/json");
  } else if (a.status == 200 || a.status == 206) {
    // Only a successful download is raw bytes; its errors take the last branch and are JSON like
    // the rest.
    const bool raw = req.path.starts_with("/download/");
    res.set_content(std::move(a.body), raw ? "application/octet-stream" : "application/json");
  } else {
    res.set_content(std::move(a.body), "application/json");
  }
}

// ---- FakeGraph ----

FakeGraph::FakeGraph(FakeGraphOptions opts) : impl_(std::make_unique<Impl>(std::move(opts))) {
  // The handlers keep this raw pointer. It stays good while the servers run, because Impl lives on
  // the heap and Stop joins both threads before it is freed.
  Impl* impl = impl_.get();
  auto& srv = impl->server;
  // The port is read at each request and not captured, as it is known only after the server has
  // been bound below.
  auto handler = [impl](const httplib::Request& req, httplib::Response& res) { impl->Handle(req, res, impl->port); };
  auto upload_handler = [impl](const httplib::Request& req, httplib::Response& res) {
    impl->Handle(req, res, impl->upload_port);
  };
  for (httplib::Server* s : {&srv, &impl->upload_server}) {
    // A handler may throw, for instance when a JSON field has the wrong type. The client then gets
    // a 500 in the usual error form.
    s->set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
      res.status = 500;
      res.set_content(R"({"error":{"code":"generalException","message":"Internal Error"}})", "application/json");
    });
  }
  // The upload server comes first, so upload_port is set before the API takes a request: Handle
  // compares against it, and upload URLs contain it.
  impl->upload_port = ServeOnLoopback(impl->upload_server, 0, upload_handler, impl->upload_thread);
  impl->port = ServeOnLoopback(srv, impl->opts.port, handler, impl->thread);
}

FakeGraph::~FakeGraph() { Stop(); }

// May be called more than once, as a joined thread is no longer joinable; the destructor calls it
// again. It waits for the server threads, so the caller must not hold mu, which a running request
// may need.
void FakeGraph::Stop() {
  if (impl_->thread.joinable()) {
    impl_->server.stop();
    impl_->thread.join();
  }
  if (impl_->upload_thread.joinable()) {
    impl_->upload_server.stop();
    impl_->upload_thread.join();
  }
}

std::string FakeGraph::URL(std::string_view path) const { return impl_->URL(path); }
int FakeGraph::Port() const { return impl_->port; }

// The token counts as signed in at once, with no token request. A ttl of zero gives one that is
// already expired.
std::string FakeGraph::IssueAccessToken(time::Duration ttl) {
  std::lock_guard lock(impl_->mu);
  std::string t = "EwA" + RandomHex(24);
  impl_->access_tokens[t] = impl_->clock->Now().Add(ttl);
  return t;
}

void FakeGraph::AddRefreshToken(std::string token) {
  std::lock_guard lock(impl_->mu);
  impl_->refresh_tokens.push_back(std::move(token));
}

// Makes a ready token record whose two tokens this server accepts. Both calls lock mu themselves,
// so the lock here is taken only afterwards and only to read the expiry.
std::string FakeGraph::TokenJSON() {
  const std::string access = IssueAccessToken();
  const std::string refresh = "M.R3_" + RandomHex(16);
  AddRefreshToken(refresh);
  time::Time expiry;
  {
    std::lock_guard lock(impl_->mu);
    expiry = impl_->access_tokens[access];
  }
  return json{{"access_token", access},
              {"token_type", "Bearer"},
              {"refresh_token", refresh},
              {"expiry", expiry.UTC().Format(time::kRFC3339)}}
      .dump();
}

std::vector<std::string> FakeGraph::Grants() const {
  std::lock_guard lock(impl_->mu);
  return impl_->grants;
}

std::string FakeGraph::LastScope() const {
  std::lock_guard lock(impl_->mu);
  return impl_->last_scope;
}

std::string FakeGraph::DefaultDriveID() const {
  std::lock_guard lock(impl_->mu);
  return impl_->default_drive;
}

std::string FakeGraph::AddDrive(std::string_view type, std::string_view name) {
  std::lock_guard lock(impl_->mu);
  return impl_->NewDrive(type, name);
}

void FakeGraph::SetMeDriveListed(bool listed) {
  std::lock_guard lock(impl_->mu);
  impl_->me_listed = listed;
}

// Goes by the exact id, unlike the routes, which ignore case. An unknown drive gives "".
std::string FakeGraph::RootID(std::string_view drive) const {
  std::lock_guard lock(impl_->mu);
  auto d = impl_->drives.find(std::string(drive));
  return d == impl_->drives.end() ? "" : d->second.root_id;
}

std::string FakeGraph::DriveType(std::string_view drive) const {
  std::lock_guard lock(impl_->mu);
  auto d = impl_->drives.find(std::string(drive));
  return d == impl_->drives.end() ? "" : d->second.type;
}

void FakeGraph::AddSite(std::string id, std::string name, std::string web_url, std::string relative_path,
                        std::vector<std::string> drives) {
  std::lock_guard lock(impl_->mu);
  impl_->sites.push_back(
      Impl::Site{std::move(id), std::move(name), std::move(web_url), std::move(relative_path), std::move(drives)});
}

// Gives the new id, or "" when AddItem refuses the parent or the name.
std::string FakeGraph::AddFolder(std::string_view parent, std::string_view name, std::optional<time::Time> modified) {
  std::lock_guard lock(impl_->mu);
  GraphItem* it = impl_->AddItem(parent, name, true, "", modified);
  return it ? it->id : "";
}

std::string FakeGraph::AddFile(std::string_view parent, std::string_view name, std::string_view content,
                               std::optional<time::Time> modified) {
  std::lock_guard lock(impl_->mu);
  GraphItem* it = impl_->AddItem(parent, name, false, content, modified);
  return it ? it->id : "";
}

// The target must exist already. The new item is stored as an empty folder that points to it; Walk
// and AddItem do not go into it, so clients have to follow the reference.
std::string FakeGraph::AddShared(std::string_view parent, std::string_view name, std::string_view target) {
  std::lock_guard lock(impl_->mu);
  GraphItem* t = impl_->Get(target);
  if (!t) return "";
  GraphItem* it = impl_->AddItem(parent, name, true, "", std::nullopt);
  if (!it) return "";
  it->remote_id = t->id;
  it->remote_drive_id = t->drive_id;
  return it->id;
}

// Returns a copy, which stays good after the lock is released and the item has changed or gone.
std::optional<GraphItem> FakeGraph::Item(std::string_view id) const {
  std::lock_guard lock(impl_->mu);
  GraphItem* it = impl_->Get(id);
  if (!it) return std::nullopt;
  return *it;
}

std::string FakeGraph::TreeJSON() const {
  std::lock_guard lock(impl_->mu);
  return impl_->TreeLocked().dump(2);
}

void FakeGraph::Reset() {
  std::lock_guard lock(impl_->mu);
  impl_->ResetLocked();
}

void FakeGraph::AddFault(GraphFaultRule rule) {
  std::lock_guard lock(impl_->mu);
  impl_->rules.Add(std::move(rule));
}

void FakeGraph::ClearFaults() {
  std::lock_guard lock(impl_->mu);
  impl_->rules.Clear();
}

std::vector<GraphLoggedRequest> FakeGraph::Log() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log.Entries();
}

void FakeGraph::ClearLog() {
  std::lock_guard lock(impl_->mu);
  impl_->log.Clear();
}

// Stored as an empty file with a package type, which is what makes the content and upload routes
// refuse it.
std::string FakeGraph::AddOneNote(std::string_view parent, std::string_view name) {
  std::lock_guard lock(impl_->mu);
  GraphItem* it = impl_->AddItem(parent, name, false, "", std::nullopt);
  if (!it) return "";
  it->package_type = "oneNote";
  return it->id;
}

// The item stays in the store and in listings, now with a "deleted" facet, but can no longer be
// addressed or found by name. Nothing is added to the change log, unlike a real removal.
void FakeGraph::MarkDeleted(std::string_view id) {
  std::lock_guard lock(impl_->mu);
  if (GraphItem* it = impl_->Get(id)) it->deleted = true;
}

void FakeGraph::MarkMalware(std::string_view id) {
  std::lock_guard lock(impl_->mu);
  if (GraphItem* it = impl_->Get(id)) it->malware = true;
}

// Replaces any earlier list, newest first, as Versions expects: 3 gives "3.0", "2.0", "1.0". Zero
// or less leaves none.
void FakeGraph::AddVersions(std::string_view id, int n) {
  std::lock_guard lock(impl_->mu);
  GraphItem* it = impl_->Get(id);
  if (!it) return;
  it->versions.clear();
  for (int i = n; i >= 1; --i) it->versions.push_back(std::to_string(i) + ".0");
}

void FakeGraph::RepeatInDelta(std::string_view id) {
  std::lock_guard lock(impl_->mu);
  impl_->delta_repeat.emplace_back(id);
}

// Applies to jobs started from now on.
void FakeGraph::SetCopyPolls(int n) {
  std::lock_guard lock(impl_->mu);
  impl_->copy_polls = n;
}

void FakeGraph::SetCopyOutcome(std::string status, std::string error_code) {
  std::lock_guard lock(impl_->mu);
  impl_->copy_status = std::move(status);
  impl_->copy_error = std::move(error_code);
}

void FakeGraph::SetChangePageSize(int n) {
  std::lock_guard lock(impl_->mu);
  // At least 1, so that each page moves the token forward.
  impl_->change_page = static_cast<std::size_t>(std::max(1, n));
}

// Names the present end of the log. Taken before an action and sent to the delta route after it,
// it brings back just the changes in between.
std::string FakeGraph::ChangeToken(std::string_view drive) const {
  std::lock_guard lock(impl_->mu);
  auto d = impl_->drives.find(std::string(drive));
  return d == impl_->drives.end() ? "" : "c" + std::to_string(d->second.changes.size());
}

// Adds the JSON to the log as it is, without touching the store, so a test can feed clients
// changes that ItemJSON would not produce. False means bad JSON or an unknown drive, and nothing
// was added.
bool FakeGraph::AddChange(std::string_view drive, std::string_view item_json) {
  json item = json::parse(item_json, nullptr, false);
  if (item.is_discarded() || !item.is_object()) return false;
  std::lock_guard lock(impl_->mu);
  auto d = impl_->drives.find(std::string(drive));
  if (d == impl_->drives.end()) return false;
  d->second.changes.push_back(std::move(item));
  return true;
}

// Changes only what references say; requests find the drive in either case through FindDrive.
void FakeGraph::SetUpperCaseReferences(std::string_view drive, bool upper) {
  std::lock_guard lock(impl_->mu);
  if (auto d = impl_->drives.find(std::string(drive)); d != impl_->drives.end()) d->second.upper_refs = upper;
}

void FakeGraph::SetZeroQuota(bool zero) {
  std::lock_guard lock(impl_->mu);
  impl_->zero_quota = zero;
}

void FakeGraph::SetLinksForbidden(std::string_view drive, bool forbidden) {
  std::lock_guard lock(impl_->mu);
  if (auto d = impl_->drives.find(std::string(drive)); d != impl_->drives.end()) d->second.links_forbidden = forbidden;
}

void FakeGraph::SetLinkForm(std::string_view drive, std::string form) {
  std::lock_guard lock(impl_->mu);
  if (auto d = impl_->drives.find(std::string(drive)); d != impl_->drives.end()) d->second.link_form = std::move(form);
}

std::string FakeGraph::Permissions(std::string_view id) const {
  std::lock_guard lock(impl_->mu);
  json list = json::array();
  auto p = impl_->permissions.find(std::string(id));
  if (p != impl_->permissions.end())
    for (const auto& e : p->second) list.push_back(e);
  return list.dump();
}

std::string FakeGraph::AddPermission(std::string_view id, std::string_view permission_json) {
  std::lock_guard lock(impl_->mu);
  json p = json::parse(permission_json, nullptr, false);
  if (p.is_discarded() || !p.is_object() || !impl_->Get(id)) return "";
  // An id in the JSON is kept, so a test can choose one to look for later. Otherwise the next
  // serial number is used.
  if (!p.contains("id")) p["id"] = "perm-" + std::to_string(impl_->next_serial++);
  impl_->permissions[std::string(id)].push_back(p);
  return p["id"].get<std::string>();
}

// The highest number of requests seen at once on a route, in the form RouteOf gives, or 0 if there
// was none.
int FakeGraph::MaxInFlight(std::string_view route) const {
  std::lock_guard lock(impl_->flight_mu);
  auto it = impl_->max_in_flight.find(std::string(route));
  return it == impl_->max_in_flight.end() ? 0 : it->second;
}

// Applies to requests that arrive after the call. A delay of zero switches it off again.
void FakeGraph::SetRouteDelay(std::string route, time::Duration delay) {
  std::lock_guard lock(impl_->flight_mu);
  impl_->delays[std::move(route)] = delay;
}

std::vector<std::string> FakeGraph::UploadSessionBodies() const {
  std::lock_guard lock(impl_->mu);
  return impl_->session_bodies;
}

// Counts sessions neither finished nor deleted, so 0 after an upload shows that none was left
// behind.
std::size_t FakeGraph::OpenUploadSessions() const {
  std::lock_guard lock(impl_->mu);
  return impl_->sessions.size();
}

}  // namespace ferrow::testing
