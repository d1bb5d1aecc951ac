// The metadata record: the map it gives, the map it takes, and the PATCH
// it sends, against the fake Graph service.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backend/onedrive/fake_remote_test.h"
#include "base/strfmt/format.h"

namespace ferrow::backend::onedrive {
namespace {

using nlohmann::json;

// Checks the metadata record by comparing the keys it accepts or returns with the requests that
// reach a fake Graph service. A table drives Set and then Write on fresh records, and another test
// reads records back as maps, from a stored file and from a hand-built item. A third carries a
// source's times onto an existing destination, first without and then with metadata handling, and
// the last looks at the key registry. The tests lean on the fixture's request log, which is
// cleared where earlier traffic would spoil a count, and on its shared configuration, whose
// Metadata switch is on for part of one test only.
class MetadataTest : public GraphRemoteTest {};

// Set, toAPIMetadata and Write of a fresh record, case by case: what Set
// counts, what it logs, and the body of the PATCH (none when nothing).
TEST_F(MetadataTest, SetAndWriteAgainstThePatchBodies) {
  const std::string business = graph_.AddDrive("business", "Documents");
  struct Case {
    std::string name;
    bool personal;
    fs::Metadata in;
    int accepted;
    // Compared with starts_with, so the time parser's own text after the colon is not pinned down.
    std::string setError;              // prefix; "" none
    // Three outcomes are told apart: nullopt means Write must fail without sending anything, an
    // empty object means a PATCH goes out with no times in it, and any other value must match
    // exactly.
    std::optional<json> fileSystemInfo;  // the PATCH's; nullopt: no PATCH
    std::vector<std::string> logs;     // lines Set logs, in order
    // A zero time, written {} in the table, skips this comparison.
    time::Time btimeAfter;             // the record's btime after Write
    std::string description;           // sent
  };
  const time::Time t = *time::Parse(time::kRFC3339, "2024-05-01T10:20:30Z");
  const time::Time u = *time::Parse(time::kRFC3339, "2023-01-02T03:04:05Z");
  // The record starts without times, so mtime alone also fills createdDateTime, while btime alone
  // leaves lastModifiedDateTime out. The offset case turns 12:20:30.5+02:00 into 10:20:30.5Z,
  // which is t plus 500 ms. In the bad time case btime has been taken before mtime fails, so the
  // count is 1 together with an error. Keys that are skipped, such as utime, or permissions
  // without the write bit, do not raise the count.
  std::vector<Case> cases = {
      {"business description only",
       false,
       {{"description", "a contract"}},
       0,
       "",
       std::nullopt,
       {"DEBUG: metadata description is only supported for OneDrive Personal -- skipping: a contract",
        "INFO: no writeable metadata found: map[description:a contract]"},
       {},
       ""},
      {"mtime alone", true, {{"mtime", "2024-05-01T10:20:30Z"}}, 1, "",
       json{{"createdDateTime", "2024-05-01T10:20:30Z"}, {"lastModifiedDateTime", "2024-05-01T10:20:30Z"}}, {}, t, ""},
      {"btime alone", false, {{"btime", "2023-01-02T03:04:05Z"}}, 1, "",
       json{{"createdDateTime", "2023-01-02T03:04:05Z"}}, {}, u, ""},
      {"offset to UTC", true, {{"mtime", "2024-05-01T12:20:30.5+02:00"}}, 1, "",
       json{{"createdDateTime", "2024-05-01T10:20:30.5Z"}, {"lastModifiedDateTime", "2024-05-01T10:20:30.5Z"}}, {},
       t.Add(500 * time::Millisecond), ""},
      {"bad time keeps the keys before it",
       true,
       {{"btime", "2023-01-02T03:04:05Z"}, {"mtime", "yesterday"}},
       1,
       "failed to parse metadata \"mtime\" = \"yesterday\": ",
       json{{"createdDateTime", "2023-01-02T03:04:05Z"}},
       {},
       u,
       ""},
      {"permissions without the write bit", true,
       {{"mtime", "2024-05-01T10:20:30Z"}, {"permissions", "[]"}}, 1, "",
       json{{"createdDateTime", "2024-05-01T10:20:30Z"}, {"lastModifiedDateTime", "2024-05-01T10:20:30Z"}}, {}, t, ""},
      {"personal description", true, {{"description", "a contract"}, {"utime", "2024-05-01T10:20:30Z"}}, 1, "",
       json::object(), {"DEBUG: skipping unsupported metadata item: utime: 2024-05-01T10:20:30Z"}, {}, "a contract"},
  };
  auto personal = MakeFs(Settings());
  auto biz = MakeFs(Settings(business));
  ASSERT_TRUE(personal && biz);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = c.personal ? personal : biz;
    const std::string parent = c.personal ? Root() : Root(business);
    graph_.AddFile(parent, "f.txt", "x");
    // Built from a remote and a path alone, with no item data, so the record knows no creation
    // time of its own.
    Metadata meta(f, "f.txt");
    // The log outlives an iteration; without this the PATCH of an earlier case would be counted in
    // this one.
    graph_.ClearLog();
    testing::LogCapture logs;
    // Count and error are not exclusive: a failing Set still reports the keys it took before the
    // bad one.
    auto [n, err] = meta.Set(ctx_, c.in);
    EXPECT_EQ(n, c.accepted);
    if (c.setError.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_TRUE(err.Message().starts_with(c.setError)) << err.Message();
    }
    // Compared before Write runs, so lines logged by Write cannot enter the comparison.
    EXPECT_EQ(logs.Lines(), c.logs);
    // Write is called even after a failed Set, which shows that the keys accepted before the
    // failure stay in the record and are sent.
    auto [item, werr] = meta.Write(ctx_, false);
    auto patches = Requests("PATCH");
    if (!c.fileSystemInfo) {
      ASSERT_TRUE(werr);
      EXPECT_TRUE(werr.Message().starts_with("f.txt: no writeable metadata found: ")) << werr.Message();
      EXPECT_TRUE(patches.empty());
      continue;
    }
    ASSERT_FALSE(werr) << werr.Message();
    ASSERT_EQ(patches.size(), 1u);
    json body = json::parse(patches[0].body);
    // A body without fileSystemInfo reads as an empty object here, which is how the
    // description-only case passes.
    EXPECT_EQ(body.value("fileSystemInfo", json::object()), *c.fileSystemInfo) << body.dump();
    EXPECT_EQ(body.value("description", ""), c.description) << body.dump();
    EXPECT_TRUE(item);
    if (!c.btimeAfter.IsZero()) EXPECT_TRUE(meta.btime.Equal(c.btimeAfter)) << meta.btime.String();
    // The answer refilled the record.
    EXPECT_FALSE(meta.normalizedID.empty());
  }
}

// The map of a record: shared keys only when shared, the time form, no
// permissions key when there are none.
TEST_F(MetadataTest, GetKeysAndTimes) {
  Simple s = Settings();
  // With the read bit the stored file's permissions are asked for, so the missing key below comes
  // from an empty list and not from a switched-off feature.
  s.Set("metadata_permissions", "read");
  auto f = MakeFs(std::move(s));
  ASSERT_TRUE(f);
  const std::string id = graph_.AddFile(Root(), "f.txt", "x");
  auto o = Obj(f, "f.txt");
  ASSERT_TRUE(o);
  auto plain = o->Metadata(ctx_);
  ASSERT_TRUE(plain) << plain.error().Message();
  for (const char* key : {"shared-owner-id", "shared-by-id", "shared-scope", "shared-time", "permissions"}) {
    EXPECT_FALSE(plain->contains(key)) << key;
  }
  EXPECT_EQ(plain->at("malware-detected"), "false");
  // The id key joins drive ID and item ID with a number sign, the same form that normalizedID
  // takes.
  EXPECT_EQ(plain->at("id"), graph_.DefaultDriveID() + "#" + id);
  // The log has not been cleared in this test, so this covers everything since the remote was
  // made: one permissions request in total.
  EXPECT_EQ(Requests("GET", "/permissions").size(), 1u);

  // This item exists only in memory. It carries the sharing data that the plain file lacks and
  // goes into a record through setSystemMetadata.
  api::Item item;
  item.ID = "abc";
  item.File = api::FileFacet{};
  item.FileSystemInfo = api::FileSystemInfoFacet{};
  // The trailing zero is deliberate: .120 must come back as .12, and the whole second of the
  // creation time without any fraction.
  item.FileSystemInfo->LastModifiedDateTime.T = *time::Parse(time::kRFC3339Nano, "2024-05-01T10:20:05.120Z");
  item.FileSystemInfo->CreatedDateTime.T = *time::Parse(time::kRFC3339Nano, "2024-05-01T10:20:05Z");
  item.Shared = api::SharedType{};
  item.Shared->Owner.User.ID = "owner-1";
  item.Shared->SharedBy.User.ID = "sharer-1";
  item.Shared->Scope = "users";
  item.Shared->SharedDateTime.T = *time::Parse(time::kRFC3339Nano, "2024-05-01T10:20:05.5Z");
  Metadata meta;
  f->setSystemMetadata(&item, meta, "x", "text/plain");
  // The fake drive holds no item abc, so reading permissions is turned off while Get runs and
  // turned on again right after.
  f->opt.MetadataPermissions = rwOff;
  auto got = meta.Get(ctx_);
  f->opt.MetadataPermissions = rwRead;
  ASSERT_TRUE(got);
  EXPECT_EQ(got->at("mtime"), "2024-05-01T10:20:05.12Z");
  EXPECT_EQ(got->at("btime"), "2024-05-01T10:20:05Z");
  EXPECT_EQ(got->at("shared-owner-id"), "owner-1");
  EXPECT_EQ(got->at("shared-by-id"), "sharer-1");
  EXPECT_EQ(got->at("shared-scope"), "users");
  EXPECT_EQ(got->at("shared-time"), "2024-05-01T10:20:05.5Z");
  EXPECT_EQ(got->at("content-type"), "text/plain");

  testing::LogCapture logs;
  // A null item is logged as an internal error, yet the record still takes the new path.
  f->setSystemMetadata(nullptr, meta, "y", "");
  EXPECT_TRUE(logs.Has("ERROR: internal error: info is nil")) << ::testing::PrintToString(logs.Lines());
  EXPECT_EQ(meta.remote, "y");
}

// After an object exists: without metadata handling only the source's
// modification time is set; with it the source's writeable keys are
// written; the request of a creation follows the same choice.
TEST_F(MetadataTest, UpdateAfterAnObjectExists) {
  // The two times differ so that each field in a request body shows whether it came from the
  // source (2021) or the destination (2022).
  const time::Time t1 = *time::Parse(time::kRFC3339, "2021-03-04T05:06:07Z");
  const time::Time t2 = *time::Parse(time::kRFC3339, "2022-01-01T00:00:00Z");
  graph_.AddFile(Root(), "src.txt", "s", t1);
  graph_.AddFile(Root(), "dst.txt", "d", t2);
  auto f = MakeFs(Settings());
  ASSERT_TRUE(f);
  auto src = Obj(f, "src.txt");
  auto dst = Obj(f, "dst.txt");
  ASSERT_TRUE(src && dst);

  graph_.ClearLog();
  // Metadata handling is still off: the modification time comes from the source, and the creation
  // time is the one the destination already had.
  auto [item, err] = f->fetchAndUpdateMetadata(ctx_, src, {}, *dst);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_TRUE(item);
  auto patches = Requests("PATCH");
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(json::parse(patches[0].body)["fileSystemInfo"]["lastModifiedDateTime"], "2021-03-04T05:06:07Z");
  EXPECT_EQ(json::parse(patches[0].body)["fileSystemInfo"]["createdDateTime"], "2022-01-01T00:00:00Z");
  // With handling off no map is returned in found, but the request is still filled in.
  auto plain = dst->fetchMetadataForCreate(ctx_, src, {}, t1);
  EXPECT_FALSE(plain.err);
  EXPECT_FALSE(plain.found);
  EXPECT_TRUE(plain.request.FileSystemInfo->CreatedDateTime.T.Equal(t2));  // the known creation time

  // From here the source's whole map is used, so its btime replaces the destination's creation
  // time and both fields become 2021.
  ci_->Metadata = true;
  graph_.ClearLog();
  graph_.AddFile(Root(), "dst2.txt", "d", t2);
  auto dst2 = Obj(f, "dst2.txt");
  ASSERT_TRUE(dst2);
  testing::LogCapture logs;
  auto [item2, err2] = f->fetchAndUpdateMetadata(ctx_, src, {}, *dst2);
  ASSERT_FALSE(err2) << err2.Message();
  ASSERT_TRUE(item2);
  patches = Requests("PATCH");
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(json::parse(patches[0].body)["fileSystemInfo"],
            json::parse(R"({"createdDateTime":"2021-03-04T05:06:07Z","lastModifiedDateTime":"2021-03-04T05:06:07Z"})"));
  // dst2 was looked up before the update, so its cached time must have been replaced.
  EXPECT_TRUE(dst2->ModTime(ctx_).Equal(t1));
  // The source's map also holds keys that cannot be written, such as id; they are logged and
  // skipped and do not fail the update.
  EXPECT_TRUE(logs.Logged("skipping unsupported metadata item: id: ")) << ::testing::PrintToString(logs.Lines());

  // t2 is passed as the modification time, but the mtime in the source's map wins, so the request
  // carries t1.
  auto withMap = dst2->fetchMetadataForCreate(ctx_, src, {}, t2);
  EXPECT_FALSE(withMap.err);
  ASSERT_TRUE(withMap.found);
  EXPECT_EQ(withMap.found->at("mtime"), "2021-03-04T05:06:07Z");
  EXPECT_TRUE(withMap.request.FileSystemInfo->LastModifiedDateTime.T.Equal(t1));
  ci_->Metadata = false;
}

// The system metadata keys are registered with the backend.
TEST_F(MetadataTest, RegisteredKeys) {
  auto info = fs::Find("onedrive");
  ASSERT_TRUE(info);
  ASSERT_TRUE((*info)->MetadataInfo);
  const auto& sys = (*info)->MetadataInfo->System;
  // An exact count, so adding or dropping a registered key needs a change here too.
  EXPECT_EQ(sys.size(), 17u);
  EXPECT_FALSE(sys.at("mtime").ReadOnly);
  // Agrees with the Set table, where utime is skipped as unsupported.
  EXPECT_TRUE(sys.at("utime").ReadOnly);
  EXPECT_EQ(sys.at("permissions").Type, "JSON");
  EXPECT_EQ((*info)->MetadataInfo->Help.find("microsoft"), std::string::npos);
}

}  // namespace
}  // namespace ferrow::backend::onedrive
