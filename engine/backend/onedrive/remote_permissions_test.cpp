// Permissions as metadata against the fake Graph service: the requests
// that turn the current list into the wanted one.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backend/onedrive/fake_remote_test.h"
#include "fs/fserrors/fserrors.h"

namespace ferrow::backend::onedrive {
namespace {

using nlohmann::json;

// Checks how a wanted permission list becomes a series of Graph requests. The table test gives an
// item its current permissions, loads them with RefreshPermissions, queues the wanted ones through
// Set and then compares what WritePermissions sends, in order. That sequence matters, because the
// queued list is measured against the loaded one and both steps on the service need normalizedID.
// The remaining tests cover the refusals made before anything is sent, and the ordering and
// sorting of lists filled by hand.
class PermissionsTest : public GraphRemoteTest {};

// The requests on the item's own routes, as "METHOD route".
std::vector<std::string> ItemRequests(const std::vector<testing::GraphLoggedRequest>& log, const std::string& id) {
  // Keeps the log order and cuts everything up to the item's ID, so a POST ending in
  // /items/ID/invite becomes "POST /invite". Requests that do not name the item, such as those
  // made while opening the remote, drop out.
  std::vector<std::string> out;
  const std::string at = "/items/" + id;
  for (const auto& e : log) {
    auto p = e.target.find(at);
    if (p == std::string::npos) continue;
    out.push_back(e.method + " " + e.target.substr(p + at.size()));
  }
  return out;
}

TEST_F(PermissionsTest, WritePermissionsTable) {
  const std::string business = graph_.AddDrive("business", "Documents");
  // The owner entry must survive the case with an empty wanted list, where the other two
  // permissions are deleted.
  const std::string owner = R"({"id":"owner-1","roles":["owner"],"grantedToV2":{"user":{"id":"o1"}},
                                "grantedTo":{"user":{"id":"o1"}}})";
  struct Case {
    std::string name;
    bool personal;
    // Each entry is the JSON of one permission, whereas wanted is the text of a whole JSON array,
    // as a user would supply it.
    std::vector<std::string> current;  // permissions the item has
    std::string wanted;                // the "permissions" value
    // Treats the wanted entries as additions: in its case p1 has a changed role, yet it is invited
    // anew and neither patched nor deleted.
    bool addOnly = false;
    std::string bits = "read,write";
    bool failInvite = false;
    std::vector<std::string> requests;
    std::string error;  // a part of the error; "" none
    std::function<void(const std::vector<testing::GraphLoggedRequest>&)> check = nullptr;
  };
  const std::string p1 = R"({"id":"p1","roles":["read"],"grantedTo":{"user":{"email":"a@x.example"}}})";
  const std::string p2 = R"({"id":"p2","roles":["write"],"grantedTo":{"user":{"email":"b@x.example"}}})";
  // Gives the body of the first invitation. If none was sent the result is null, and the
  // comparison of recipients then fails.
  auto inviteBody = [](const std::vector<testing::GraphLoggedRequest>& log) {
    for (const auto& e : log)
      if (e.target.ends_with("/invite")) return json::parse(e.body);
    return json();
  };
  // A run that succeeds ends with GET /permissions, which reloads the list; a run with a failed
  // invitation does not reach it, even with failok. Changing a link's role from read to write
  // takes a delete and an invitation on a business drive, but a single PATCH on a personal one.
  // The last case sends both invitations although the first fails, and its message counts 2 errors
  // and quotes the last.
  std::vector<Case> cases = {
      {"unchanged sends only the refresh", true, {p1, owner}, "[" + p1 + "," + owner + "]", false, "read,write", false,
       {"GET /permissions"}, ""},
      {"empty list removes all but the owner", true, {p1, p2, owner}, "[]", false, "read,write", false,
       {"DELETE /permissions/p1", "DELETE /permissions/p2", "GET /permissions"}, ""},
      {"address only in the display name", true, {}, R"([{"grantedTo":{"user":{"displayName":"bob@x.example"}},
                                                          "roles":["read"]}])",
       false, "read,write", false, {"POST /invite", "GET /permissions"}, "",
       [&](const auto& log) {
         // The entry has no email field, so the address has to be picked up from displayName.
         json body = inviteBody(log);
         EXPECT_EQ(body["recipients"], json::parse(R"([{"email":"bob@x.example"}])")) << body.dump();
         EXPECT_FALSE(body.value("requireSignIn", false));
       }},
      {"one address twice is one recipient", false, {},
       R"([{"grantedToIdentitiesV2":[{"user":{"email":"c@x.example"}},{"siteUser":{"id":"c@x.example"}}],
            "grantedToV2":{"group":{"id":"group-7"}},"roles":["write"]}])",
       false, "read,write", false, {"POST /invite", "GET /permissions"}, "",
       [&](const auto& log) {
         // The user's email and the siteUser's id are the same address and collapse into one
         // recipient. The group has no address and is sent by objectId.
         json body = inviteBody(log);
         EXPECT_EQ(body["recipients"], json::parse(R"([{"email":"c@x.example"},{"objectId":"group-7"}])"))
             << body.dump();
         // Invitations on the business drive demand a sign-in; the personal case above expects the
         // flag to be false or absent.
         EXPECT_TRUE(body.value("requireSignIn", false));
       }},
      {"business link role change removes and adds", false,
       {R"({"id":"L1","roles":["read"],"link":{"scope":"users","webUrl":"https://contoso.example/l1"},
            "grantedToIdentitiesV2":[{"user":{"email":"d@x.example"}}]})"},
       R"([{"id":"L1","roles":["write"],"link":{"scope":"users","webUrl":"https://contoso.example/l1"},
            "grantedToIdentitiesV2":[{"user":{"email":"d@x.example"}}]}])",
       false, "read,write", false, {"DELETE /permissions/L1", "POST /invite", "GET /permissions"}, ""},
      {"personal link role change is a PATCH", true,
       {R"({"id":"L1","roles":["read"],"link":{"webUrl":"https://1drv.example/l1"},
            "grantedTo":{"user":{"email":"d@x.example"}}})"},
       R"([{"id":"L1","roles":["write"],"link":{"webUrl":"https://1drv.example/l1"}}])", false, "read,write", false,
       {"PATCH /permissions/L1", "GET /permissions"}, ""},
      {"anonymous link without recipients", true, {}, R"([{"link":{"scope":"anonymous","type":"view"},"roles":["read"]}])",
       false, "read,write", false, {"POST /createLink", "GET /permissions"}, ""},
      {"add only after a copy", true, {p1},
       R"([{"id":"p1","roles":["write"],"grantedTo":{"user":{"email":"a@x.example"}}}])", true, "read,write", false,
       {"POST /invite", "GET /permissions"}, ""},
      {"failok ignores a failing invitation", true, {}, R"([{"grantedTo":{"user":{"email":"e@x.example"}},"roles":["read"]}])",
       false, "read,write,failok", true, {"POST /invite"}, ""},
      {"two failures are summed", true, {},
       R"([{"grantedTo":{"user":{"email":"e@x.example"}},"roles":["read"]},
           {"grantedTo":{"user":{"email":"f@x.example"}},"roles":["read"]}])",
       false, "read,write", true, {"POST /invite", "POST /invite"},
       "failed to process permissions: failed to set permissions: 2 errors: last error: accessDenied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string drive = c.personal ? graph_.DefaultDriveID() : business;
    Simple s = Settings(drive);
    s.Set("metadata_permissions", c.bits);
    auto f = MakeFs(std::move(s));
    ASSERT_TRUE(f);
    // The distance from the start of the vector is the case's index, giving item-0, item-1 and so
    // on. It works only because c is a reference into cases; a copy would have an unrelated
    // address.
    const std::string name = "item-" + std::to_string(&c - cases.data());
    const std::string id = graph_.AddFile(Root(drive), name, "x");
    for (const auto& p : c.current) ASSERT_FALSE(graph_.AddPermission(id, p).empty());
    // Faults stay on the shared service between cases, so a failing invitation would otherwise
    // leak into the next one.
    graph_.ClearFaults();
    // The fault must outlast the first invitation, since the last case expects two failures.
    if (c.failInvite) graph_.AddFault({.method = "POST", .path = "*/invite", .times = -1, .status = 403});
    Metadata meta(f, name);
    // A record made from a path has no item ID yet, and both RefreshPermissions and
    // WritePermissions refuse to run without one.
    meta.normalizedID = drive + "#" + id;
    // Loads the item's current permissions, the side that the wanted list is compared with.
    ASSERT_FALSE(meta.RefreshPermissions(ctx_));
    meta.permsAddOnly = c.addOnly;
    // The permissions key counts as one accepted item however many entries its array holds.
    auto [n, serr] = meta.Set(ctx_, {{"permissions", c.wanted}});
    ASSERT_FALSE(serr) << serr.Message();
    EXPECT_EQ(n, 1);
    // Removes the GET sent by RefreshPermissions, so the one expected in the table is the reload
    // after writing.
    graph_.ClearLog();
    testing::LogCapture logs;
    Error err = meta.WritePermissions(ctx_);
    auto log = graph_.Log();
    EXPECT_EQ(ItemRequests(log, id), c.requests);
    // The failok case comes through here as well: its invitation fails, but no error is returned.
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err.Message().find(c.error), std::string::npos) << err.Message();
      // The failure is marked as not worth retrying, and the wanted list stays queued.
      EXPECT_TRUE(fs::fserrors::IsNoRetryError(err));
      EXPECT_FALSE(meta.queuedPermissions.empty());
    }
    // With failok the swallowed error is visible only in the log, and the queue is kept just as
    // after a reported failure.
    if (c.bits.find("failok") != std::string::npos) {
      EXPECT_TRUE(logs.Logged("Ignoring error as failok is set: failed to process permissions: "))
          << ::testing::PrintToString(logs.Lines());
      EXPECT_FALSE(meta.queuedPermissions.empty());
    }
    if (c.check) c.check(log);
  }
  // The last case leaves its fault in place.
  graph_.ClearFaults();
}

// Without the write bit nothing is sent; without an ID neither.
TEST_F(PermissionsTest, Refusals) {
  Simple s = Settings();
  s.Set("metadata_permissions", "read,failok");
  auto f = MakeFs(std::move(s));
  ASSERT_TRUE(f);
  Metadata meta(f, "x");
  // The record has no ID either, so this message shows that the write bit is checked first. The
  // failok bit does not hide the refusal.
  EXPECT_EQ(meta.WritePermissions(ctx_).Message(),
            "can't write permissions without --onedrive-metadata-permissions write");
  EXPECT_EQ(meta.RefreshPermissions(ctx_).Message(), "internal error: normalizedID is missing");
  // Changing the option on the remote affects the existing record, and the next call gets past the
  // bit check to the missing ID.
  f->opt.MetadataPermissions = rwWrite | rwFailOK;
  EXPECT_EQ(meta.WritePermissions(ctx_).Message(), "internal error: normalizedID is missing");
  // An empty role list is refused before the missing ID is noticed.
  auto upd = meta.updatePermission(ctx_, api::PermissionsType{});
  EXPECT_EQ(upd.err.Message(),
            "at least one role is required to update a permission (choices: read, write, owner, member)");
}

// Users come before everything else, each group in its own order; the
// logs of the sorting name what happens to each entry.
TEST_F(PermissionsTest, SortAndOrder) {
  auto f = MakeFs(Settings(graph_.AddDrive("business", "Documents")));
  ASSERT_TRUE(f);
  // The record's lists hold optional entries, so the parsed permission is wrapped to match; text
  // that does not parse fails the test.
  auto perm = [](const char* text) {
    api::PermissionsType p;
    EXPECT_FALSE(api::FromJSON(json::parse(text), p));
    return std::optional<api::PermissionsType>(p);
  };
  Metadata meta(f, "x");
  // userB names a device before its user, which shows that a user anywhere in the identity list is
  // enough to count as one.
  Metadata::Permissions list = {perm(R"({"id":"link1","link":{"webUrl":"u"}})"),
                                perm(R"({"id":"userA","grantedToV2":{"user":{"id":"a"}}})"),
                                perm(R"({"id":"group1","grantedToV2":{"group":{"id":"g"}}})"),
                                perm(R"({"id":"userB","grantedToIdentitiesV2":[{"device":{}},{"user":{"id":"b"}}]})")};
  // Reorders the list in place. The input link1, userA, group1, userB becomes userA, userB, link1,
  // group1, so neither group is sorted by name.
  meta.orderPermissions(list);
  std::vector<std::string> ids;
  for (const auto& p : list) ids.push_back(p->ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"userA", "userB", "link1", "group1"}));

  // Both lists are filled directly, so sorting can be checked without any request. The queued
  // entry without an ID is new, keep is the same on both sides, and drop and own are missing from
  // the queue.
  meta.permissions = {perm(R"({"id":"keep","roles":["read"]})"), perm(R"({"id":"drop","roles":["read"]})"),
                      perm(R"({"id":"own","roles":["owner"]})")};
  meta.queuedPermissions = {perm(R"({"id":"keep","roles":["read"]})"), perm(R"({"roles":["write"]})")};
  testing::LogCapture logs;
  auto sorted = meta.sortPermissions();
  EXPECT_EQ(sorted.add.size(), 1u);
  // An entry with unchanged roles lands in none of the three lists.
  EXPECT_TRUE(sorted.update.empty());
  // Two current entries are missing from the queue, but the owner is held back, leaving only drop
  // to remove.
  ASSERT_EQ(sorted.remove.size(), 1u);
  EXPECT_EQ(sorted.remove[0]->ID, "drop");
  EXPECT_TRUE(logs.Has("DEBUG: skipping update for invalid roles: [read] (perm ID: keep)"))
      << ::testing::PrintToString(logs.Lines());
  EXPECT_TRUE(logs.Has("DEBUG: skipping remove permission -- can't remove 'owner' role"));
  EXPECT_TRUE(logs.Logged("  (perm ID: drop)"));
}

}  // namespace
}  // namespace ferrow::backend::onedrive
