// Metadata read from and written to Drive: the map of a record, owners,
// permissions (listed, fetched by id, cached) and labels, against the fake
// Drive server.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "backend/drive/drive.h"
#include "backend/drive/drive_testing.h"
#include "base/strfmt/format.h"
#include "fs/fserrors/fserrors.h"
#include "testing/fake_drive.h"
#include "testing/log_capture.h"

namespace ferrow::backend::drive {
namespace {

using fs::config::configmap::Simple;
using testing::LogCapture;

class DriveMetadataTest : public FakeDriveTest {
 protected:
  // The metadata read of the item id through the remote f, as a listing
  // with the metadata option on reads it.
  Result<fs::Metadata> Read(Fs& f, const std::string& id, std::string_view remote = "item") {
    return OnClock([&]() -> Result<fs::Metadata> {
      auto info = f.getFile(ctx_, id, f.getFileFields(ctx_));
      if (!info) return Unexpected(info.error());
      auto base = newBaseObject(ctx_, f, remote, *info);
      if (!base) return Unexpected(base.error());
      return *base->metadata;
    });
  }

  // The map parseMetadata makes of a record, and the lines it logged.
  fs::Metadata Parse(Fs& f, const api::File& info, LogCapture* log = nullptr) {
    if (log) log->Clear();
    baseObject o;
    o.fs = f.shared_from_this();
    o.remote = "item";
    o.id = info.Id;
    Error err = o.parseMetadata(ctx_, info);
    EXPECT_FALSE(err) << err.Message();
    return o.metadata.value_or(fs::Metadata{});
  }

  // Runs the metadata step of meta on a record of the existing file id.
  Error Write(Fs& f, const fs::Metadata& meta, const std::string& id, api::File* sent = nullptr) {
    return OnClock([&]() -> Error {
      api::File info;
      auto fn = f.updateMetadata(ctx_, info, meta, false, false);
      if (!fn) return fn.error();
      if (sent) *sent = info;
      api::File created;
      created.Id = id;
      return (*fn)(ctx_, created);
    });
  }

  int PermissionRequests() const {
    return drive_.Count("permissions.get") + drive_.Count("permissions.create") + drive_.Count("permissions.list");
  }
};

api::Permission Perm(std::string id, std::string role, std::string email, bool inherited = false) {
  api::Permission p;
  p.Id = std::move(id);
  p.Kind = "drive#permission";
  p.Type = "user";
  p.Role = std::move(role);
  p.EmailAddress = std::move(email);
  p.DisplayName = "Someone";
  p.PhotoLink = "https://example.com/p.png";
  p.PermissionDetails = {{inherited, inherited ? "folder" : "", "file", p.Role}};
  return p;
}

// The cases of reading: system values win over properties, owners, the
// shared-drive rule, listed permissions and labels.
TEST_F(DriveMetadataTest, ReadingTheMapOfARecord) {
  auto f = OpenOnClock(Simple{{"metadata_permissions", "read"}}, "", true);
  ASSERT_TRUE(f);
  LogCapture log;

  api::File info;
  info.Id = "id1";
  info.MimeType = "image/jpeg";
  info.Properties = {{"starred", "custom"}, {"camera", "X100"}, {"mtime", "old"}};
  info.Starred = true;
  info.ModifiedTime = "2024-03-05T14:07:09.123Z";
  info.CreatedTime = "2020-01-02T03:04:05.000Z";
  info.Owners = {api::User{"First", "first@example.com"}, api::User{"Second", "second@example.com"}};
  info.Permissions = {Perm("p1", "owner", "first@example.com"), Perm("p2", "reader", "friend@example.com", true)};
  fs::Metadata m = Parse(*f, info, &log);
  EXPECT_EQ(m["starred"], "true");
  EXPECT_EQ(m["camera"], "X100");
  EXPECT_EQ(m["mtime"], "2024-03-05T14:07:09.123Z");
  EXPECT_EQ(m["btime"], "2020-01-02T03:04:05.000Z");
  EXPECT_EQ(m["content-type"], "image/jpeg");
  EXPECT_EQ(m["viewed-by-me"], "false");
  EXPECT_FALSE(m.contains("description"));
  EXPECT_EQ(m["owner"], "first@example.com");
  EXPECT_EQ(log.At(fs::LogLevelNotice), std::vector<std::string>{"Ignoring more than 1 owner"});
  // Listed permissions all appear, the owner's and inherited ones too,
  // cleaned for reading.
  EXPECT_EQ(m["permissions"],
            R"([{"emailAddress":"first@example.com","id":"p1","role":"owner","type":"user"},)"
            R"({"emailAddress":"friend@example.com","id":"p2","role":"reader","type":"user"}])");
  EXPECT_EQ(PermissionRequests(), 0);

  info.Owners = {api::User{"Only Name", ""}};
  EXPECT_EQ(Parse(*f, info, &log)["owner"], "Only Name");
  EXPECT_TRUE(log.At(fs::LogLevelNotice).empty());

  // Owners are read only with the read bit.
  auto noOwner = OpenOnClock(Simple{{"metadata_owner", "off"}}, "", true);
  ASSERT_TRUE(noOwner);
  EXPECT_FALSE(Parse(*noOwner, info).contains("owner"));
  EXPECT_FALSE(Parse(*noOwner, info).contains("permissions"));

  // On a shared drive, without augmented permissions, none are kept.
  const std::string td = drive_.AddSharedDrive("Team");
  auto shared = OpenOnClock(Simple{{"metadata_permissions", "read"}, {"team_drive", td}}, "", true);
  ASSERT_TRUE(shared);
  info.PermissionIds = {"p1", "p2"};
  m = Parse(*shared, info, &log);
  EXPECT_FALSE(m.contains("permissions"));
  EXPECT_TRUE(log.Has("DEBUG: Ignoring 2 permissions and 2 permissionIds as is shared drive with "
                      "hasAugmentedPermissions false"));
  EXPECT_EQ(PermissionRequests(), 0);
}

// Permissions fetched one by one leave out the owner's and inherited ones;
// a second file sharing a permission id is served from the cache, except
// on a shared drive, where every read asks again.
TEST_F(DriveMetadataTest, PermissionsFetchedByIdAndCached) {
  const std::string folder = drive_.AddFolder("root", "shared");
  drive_.AddPermission(folder, R"({"role":"reader","type":"user","emailAddress":"team@example.com"})");
  testing::ItemSeed theirs;
  theirs.owner = "other@example.com";
  const std::string a = drive_.AddFile(folder, "a.jpg", "a", theirs);
  const std::string b = drive_.AddFile(folder, "b.jpg", "b", theirs);
  for (const auto& id : {a, b})
    drive_.AddPermission(id, R"({"role":"writer","type":"user","emailAddress":"friend@example.com"})");

  auto f = OpenOnClock(Simple{{"metadata_permissions", "read"}}, "", true);
  ASSERT_TRUE(f);
  LogCapture log;
  auto m = Read(*f, a);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ((*m)["permissions"],
            R"([{"emailAddress":"friend@example.com","id":"perm-friend","role":"writer","type":"user"}])");
  EXPECT_EQ(drive_.Count("permissions.get"), 3);  // owner's, friend's, the inherited one
  EXPECT_TRUE(log.Has(R"(DEBUG: Fetching permission "perm-friend")"));
  for (const auto& e : drive_.Log()) {
    if (e.route == "permissions.get") EXPECT_NE(e.query.find("permissionDetails"), std::string::npos) << e.query;
  }

  // The same ids on another file come from the cache, where whether a
  // permission was inherited is not kept: only the owner's is left out.
  auto second = Read(*f, b);
  ASSERT_TRUE(second);
  EXPECT_EQ(drive_.Count("permissions.get"), 3);
  EXPECT_NE((*second)["permissions"].find("perm-friend"), std::string::npos);
  EXPECT_EQ((*second)["permissions"].find("perm-other"), std::string::npos);

  // A shared drive: only the item's own permissions, fetched every time.
  const std::string td = drive_.AddSharedDrive("Team");
  const std::string c = drive_.AddFile(td, "c.jpg", "c");
  const std::string d = drive_.AddFile(td, "d.jpg", "d");
  for (const auto& id : {c, d})
    drive_.AddPermission(id, R"({"role":"commenter","type":"user","emailAddress":"friend@example.com"})");
  auto shared = OpenOnClock(Simple{{"metadata_permissions", "read"}, {"team_drive", td}}, "", true);
  ASSERT_TRUE(shared);
  drive_.ClearLog();
  const int before = drive_.Count("permissions.get");
  auto mc = Read(*shared, c);
  ASSERT_TRUE(mc) << mc.error().Message();
  auto md = Read(*shared, d);
  ASSERT_TRUE(md);
  EXPECT_EQ(drive_.Count("permissions.get") - before, 2);
  EXPECT_EQ((*mc)["permissions"],
            R"([{"emailAddress":"friend@example.com","id":"perm-friend","role":"commenter","type":"user"}])");
}

// Parallel fetches of one file share a context that the first failure
// ends: the rest do not reach the service, and the read fails.
TEST_F(DriveMetadataTest, ParallelPermissionFetchesStopAtTheFirstFailure) {
  testing::ItemSeed theirs;
  theirs.owner = "other@example.com";
  const std::string a = drive_.AddFile("root", "a.jpg", "a", theirs);
  constexpr int kPermissions = 24;
  for (int i = 0; i < kPermissions; i++) {
    drive_.AddPermission(a, R"({"role":"reader","type":"user","emailAddress":"u)" + std::to_string(i) +
                                R"(@example.com"})");
  }
  auto f = OpenOnClock(Simple{{"metadata_permissions", "read"}}, "", true);
  ASSERT_TRUE(f);
  ci_->Checkers = 4;
  drive_.AddFault({.route = "permissions.get", .after = 1, .status = 404, .reason = "notFound"});
  auto m = Read(*f, a);
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().Message().starts_with("failed to read permission: Error 404")) << m.error().Message();
  EXPECT_LT(drive_.Count("permissions.get"), kPermissions + 1);
}

// Owner writes after the option: dropped under "read", transferred once
// the file exists under "write", only logged under "write,failok".
TEST_F(DriveMetadataTest, OwnerWrites) {
  const std::string a = drive_.AddFile("root", "a.jpg", "a");
  const fs::Metadata meta = {{"owner", "new@example.com"}};

  auto readOnly = OpenOnClock(Simple{{"metadata_owner", "read"}}, "", true);
  ASSERT_TRUE(readOnly);
  api::File sent;
  EXPECT_FALSE(Write(*readOnly, meta, a, &sent));
  EXPECT_EQ(api::ToJSON(sent), "{}");
  EXPECT_EQ(drive_.Count("permissions.create"), 0);

  auto write = OpenOnClock(Simple{{"metadata_owner", "read,write"}}, "", true);
  ASSERT_TRUE(write);
  EXPECT_FALSE(Write(*write, meta, a));
  EXPECT_EQ(drive_.Count("permissions.create"), 1);
  EXPECT_EQ(drive_.Item(a)->owner, "new@example.com");
  for (const auto& e : drive_.Log()) {
    if (e.route == "permissions.create") EXPECT_NE(e.query.find("transferOwnership=true"), std::string::npos);
  }

  drive_.AddFault({.route = "permissions.create", .status = 400, .reason = "invalid", .message = "Bad owner"});
  Error failed = Write(*write, meta, a);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed.Message(), "failed to set owner: Error 400: Bad owner, invalid");

  auto failok = OpenOnClock(Simple{{"metadata_owner", "write,failok"}}, "", true);
  ASSERT_TRUE(failok);
  LogCapture log;
  drive_.AddFault({.route = "permissions.create", .status = 400, .reason = "invalid", .message = "Bad owner"});
  EXPECT_FALSE(Write(*failok, meta, a));
  EXPECT_TRUE(log.Has("ERROR: Ignoring error as failok is set: failed to set owner: Error 400: Bad owner, invalid"));
}

// Permission writes: the owner's is skipped, each other one is cleaned and
// created without notification; a failure in the middle leaves the others
// made and gives the counted error, not to be retried.
TEST_F(DriveMetadataTest, PermissionWrites) {
  const std::string a = drive_.AddFile("root", "a.jpg", "a");
  std::vector<api::Permission> perms = {Perm("p0", "owner", "me@example.com"), Perm("p1", "reader", "one@example.com"),
                                        Perm("p2", "writer", "two@example.com"),
                                        Perm("p3", "commenter", "three@example.com")};
  perms[1].Deleted = true;
  const fs::Metadata meta = {{"permissions", api::ToJSON(perms)}};

  auto off = OpenOnClock(Simple{}, "", true);
  ASSERT_TRUE(off);
  EXPECT_FALSE(Write(*off, meta, a));
  EXPECT_EQ(drive_.Count("permissions.create"), 0);

  auto f = OpenOnClock(Simple{{"metadata_permissions", "write"}}, "", true);
  ASSERT_TRUE(f);
  LogCapture log;
  drive_.AddFault({.route = "permissions.create", .after = 1, .status = 400, .reason = "invalid", .message = "No"});
  Error err = Write(*f, meta, a);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "failed to set permission: Error 400: No, invalid");
  EXPECT_TRUE(fs::fserrors::IsNoRetryError(err));
  EXPECT_TRUE(log.Has(R"(ERROR: Failed to set permission writer for "two@example.com": Error 400: No, invalid)"));
  EXPECT_EQ(drive_.Count("permissions.create"), 3);
  const std::string now = drive_.PermissionsJSON(a);
  EXPECT_NE(now.find("perm-one"), std::string::npos);
  EXPECT_EQ(now.find("perm-two"), std::string::npos);
  EXPECT_NE(now.find("perm-three"), std::string::npos);
  EXPECT_TRUE(drive_.Notified().empty());

  // Two failures are counted; with failok they are only logged at DEBUG.
  drive_.AddFault({.route = "permissions.create", .times = 2, .status = 400, .reason = "invalid", .message = "No"});
  err = Write(*f, meta, a);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "failed to set permission: 2 errors: last error: Error 400: No, invalid");
  auto failok = OpenOnClock(Simple{{"metadata_permissions", "write,failok"}}, "", true);
  ASSERT_TRUE(failok);
  drive_.AddFault({.route = "permissions.create", .status = 400, .reason = "invalid", .message = "No"});
  log.Clear();
  EXPECT_FALSE(Write(*failok, meta, a));
  EXPECT_TRUE(log.Has("DEBUG: Ignoring error as failok is set: failed to set permission: Error 400: No, invalid"));

  api::File unused;
  auto bad = f->updateMetadata(ctx_, unused, {{"permissions", "{"}}, false, false);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("failed to unmarshal permissions: ")) << bad.error().Message();
}

// Labels: read as JSON null when none, in their JSON form when set;
// written by one modification request; an empty list makes no call.
TEST_F(DriveMetadataTest, LabelsReadAndWritten) {
  drive_.AddLabel({"lab1", {{"note", "text"}, {"count", "integer"}, {"who", "user"}}});
  const std::string a = drive_.AddFile("root", "a.jpg", "a");
  const std::string b = drive_.AddFile("root", "b.jpg", "b");
  auto f = OpenOnClock(Simple{{"metadata_labels", "read,write"}}, "", true);
  ASSERT_TRUE(f);
  LogCapture log;

  auto none = Read(*f, a);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_EQ((*none)["labels"], "null");
  EXPECT_TRUE(log.Has("DEBUG: Fetching labels for \"" + a + "\""));

  drive_.SetLabelField(a, "lab1", "note", {"hello"});
  drive_.SetLabelField(a, "lab1", "count", {"42", "-7"});
  drive_.SetLabelField(a, "lab1", "who", {"friend@example.com"});
  auto set = Read(*f, a);
  ASSERT_TRUE(set);
  const std::string labels = (*set)["labels"];
  EXPECT_EQ(labels,
            R"([{"fields":{"count":{"id":"count","integer":["42","-7"],"valueType":"integer"},)"
            R"("note":{"id":"note","text":["hello"],"valueType":"text"},)"
            R"("who":{"id":"who","user":[{"displayName":"friend","emailAddress":"friend@example.com",)"
            R"("kind":"drive#user","permissionId":"perm-friend"}],"valueType":"user"}},"id":"lab1","revisionId":"1"}])");

  const int modifies = drive_.Count("files.modifyLabels");
  EXPECT_FALSE(Write(*f, {{"labels", "[]"}}, b));
  EXPECT_EQ(drive_.Count("files.modifyLabels"), modifies);
  EXPECT_FALSE(Write(*f, {{"labels", labels}}, b));
  EXPECT_EQ(drive_.Count("files.modifyLabels"), modifies + 1);
  auto copied = Read(*f, b);
  ASSERT_TRUE(copied);
  EXPECT_EQ((*copied)["labels"], labels);

  // A label that does not exist is refused by Drive.
  const std::string unknown = R"([{"id":"nope","fields":{"x":{"text":["y"]}}}])";
  Error err = Write(*f, {{"labels", unknown}}, b);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("failed to set labels: Error 400")) << err.Message();
  auto failok = OpenOnClock(Simple{{"metadata_labels", "write,failok"}}, "", true);
  ASSERT_TRUE(failok);
  log.Clear();
  EXPECT_FALSE(Write(*failok, {{"labels", unknown}}, b));
  EXPECT_TRUE(log.Logged("Ignoring error as failok is set: failed to set labels: Error 400"));
  EXPECT_FALSE(log.At(fs::LogLevelError).empty());

  // More labels than one page holds are read page by page.
  const std::string many = drive_.AddFile("root", "many.jpg", "m");
  for (int i = 0; i < 105; i++) {
    const std::string id = strfmt::Sprintf("l%03d", i);
    drive_.AddLabel({id, {{"n", "integer"}}});
    drive_.SetLabelField(many, id, "n", {std::to_string(i)});
  }
  const int pages = drive_.Count("files.listLabels");
  auto paged = Read(*f, many);
  ASSERT_TRUE(paged) << paged.error().Message();
  EXPECT_EQ(drive_.Count("files.listLabels") - pages, 2);
  auto read = api::LabelsFromJSON((*paged)["labels"]);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 105u);
  EXPECT_EQ(read->back().Fields["n"].Integer, std::vector<int64_t>{104});

  api::File unused;
  auto bad = f->updateMetadata(ctx_, unused, {{"labels", "["}}, false, false);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("failed to unmarshal labels: ")) << bad.error().Message();
}

// Writing: "starred" goes to its field, never to properties, and a value
// that is not a boolean fails before any request; btime only on new files.
TEST_F(DriveMetadataTest, WritingKeysToFields) {
  auto f = OpenOnClock(Simple{}, "", true);
  ASSERT_TRUE(f);
  LogCapture log;
  api::File info;
  auto fn = f->updateMetadata(ctx_, info, {{"starred", "True"}, {"btime", "2020-01-02T03:04:05Z"}, {"x", "1"}},
                              false, false);
  ASSERT_TRUE(fn);
  EXPECT_TRUE(info.Starred);
  EXPECT_EQ(info.CreatedTime, "2020-01-02T03:04:05Z");
  EXPECT_EQ(info.Properties, (std::map<std::string, std::string>{{"x", "1"}}));

  struct Case {
    bool update, folder;
  };
  for (Case c : {Case{true, false}, Case{true, true}}) {
    api::File upd;
    log.Clear();
    ASSERT_TRUE(f->updateMetadata(ctx_, upd, {{"btime", "2020-01-02T03:04:05Z"}}, c.update, c.folder));
    EXPECT_TRUE(upd.CreatedTime.empty());
    EXPECT_TRUE(log.Has("DEBUG: Skipping btime metadata as can't update it on an existing file: 2020-01-02T03:04:05Z"));
  }

  const int before = static_cast<int>(drive_.Log().size());
  api::File bad;
  auto refused = f->updateMetadata(ctx_, bad, {{"starred", "yes"}}, false, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            R"(can't parse metadata "starred" = "yes": strconv.ParseBool: parsing "yes": invalid syntax)");
  EXPECT_EQ(static_cast<int>(drive_.Log().size()), before);
}

// The JSON forms: a permission after each cleaning, and a label with two
// fields in key order and integers as strings.
TEST(DriveMetadataJSON, CleanedPermissionsAndLabels) {
  api::Permission p = Perm("p1", "reader", "one@example.com", true);
  p.Deleted = true;
  p.Domain = "example.com";
  p.TeamDrivePermissionDetails = {{true, "td", "reader", "member"}};
  api::Permission read = p, write = p;
  cleanPermissionForRead(read);
  EXPECT_EQ(api::ToJSON(read),
            R"({"deleted":true,"domain":"example.com","emailAddress":"one@example.com","id":"p1","role":"reader",)"
            R"("type":"user"})");
  cleanPermissionForWrite(write);
  EXPECT_EQ(api::ToJSON(write),
            R"({"domain":"example.com","emailAddress":"one@example.com","photoLink":"https://example.com/p.png",)"
            R"("role":"reader","type":"user"})");

  api::Label l;
  l.Id = "lab";
  l.Fields["zeta"].Text = {"z"};
  l.Fields["alpha"].Integer = {9007199254740993, -1};
  l.Fields["alpha"].ValueType = "integer";
  EXPECT_EQ(api::ToJSON(l),
            R"({"fields":{"alpha":{"integer":["9007199254740993","-1"],"valueType":"integer"},"zeta":{"text":["z"]}},)"
            R"("id":"lab"})");
}

}  // namespace
}  // namespace ferrow::backend::drive
