/*
 * Pins down how the Graph records map to JSON and how their lookup methods choose between fields,
 * with no network or fake service involved. Each test parses a literal body into a record, or
 * fills a record by hand, then compares fields, getters or the written JSON. FromJSON and ToJSON
 * carry most of the traffic. FromJSON returns an Error that tests true on failure, so ASSERT_FALSE
 * around it means the body was accepted and EXPECT_TRUE means it was refused. Several tests read
 * or change one record in steps, so their statements depend on order.
 */
#include "backend/onedrive/api/api.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace ferrow::backend::onedrive::api {
namespace {

using J = nlohmann::json;

// The two rows using In(2 * 3600) show that attaching a zone leaves the instant alone: 12:20:30
// UTC viewed at +2h is still written as 12:20:30Z. Dropping trailing zeros turns 120 ms into
// ".12", and a zero fraction loses its dot as well.
TEST(Timestamp, WrittenInUTCCutToMilliseconds) {
  struct Case {
    time::Time t;
    std::string want;
  } cases[] = {
      {time::Time::Date(2024, 5, 1, 10, 20, 30, 500'000'000), "2024-05-01T10:20:30.5Z"},
      {time::Time::Date(2024, 5, 1, 10, 20, 30, 0), "2024-05-01T10:20:30Z"},
      {time::Time::Date(2024, 5, 1, 10, 20, 30, 123'999'999), "2024-05-01T10:20:30.123Z"},  // cut, not rounded
      {time::Time::Date(2024, 5, 1, 10, 20, 30, 120'000'000), "2024-05-01T10:20:30.12Z"},
      {time::Time::Date(2024, 5, 1, 12, 20, 30, 0).In(2 * 3600), "2024-05-01T12:20:30Z"},
      {time::Time::Date(2024, 5, 1, 10, 20, 30, 0).In(2 * 3600), "2024-05-01T10:20:30Z"},
  };
  for (const auto& c : cases) {
    J j;
    to_json(j, Timestamp{c.t});
    EXPECT_EQ(j.get<std::string>(), c.want);
  }
  // A time of another zone is converted, not relabelled.
  auto plus2 = time::Parse(time::kRFC3339, "2024-05-01T12:20:30+02:00");
  // 12:20:30 at +02:00 is the instant 10:20:30 UTC, so the hour has to change when written.
  ASSERT_TRUE(plus2);
  EXPECT_EQ(FormatTimestamp(*plus2), "2024-05-01T10:20:30Z");
}

TEST(Timestamp, ReadWithAnyFractionAndAZOnly) {
  Item item;
  ASSERT_FALSE(FromJSON(J::parse(R"({"lastModifiedDateTime":"2024-05-01T10:20:30.1234567Z"})"), item));
  // Seven fraction digits count units of 100 ns: 1234567 * 100 = 123456700 ns. Reading keeps them,
  // although writing would cut to .123.
  EXPECT_EQ(item.LastModifiedDateTime.T.Nanosecond(), 123456700);
  EXPECT_EQ(item.LastModifiedDateTime.T.UnixSeconds(), time::Time::Date(2024, 5, 1, 10, 20, 30).UnixSeconds());
  // Reads into the same item, so the 123456700 ns left by the previous body must be overwritten
  // with 0.
  ASSERT_FALSE(FromJSON(J::parse(R"({"lastModifiedDateTime":"2024-05-01T10:20:30Z"})"), item));
  EXPECT_EQ(item.LastModifiedDateTime.T.Nanosecond(), 0);
  // Each of these fails the whole body.
  for (const char* bad : {R"({"id":"x","lastModifiedDateTime":null})", R"({"lastModifiedDateTime":17})",
                          R"({"lastModifiedDateTime":"2024-05-01T10:20:30+01:00"})",
                          R"({"lastModifiedDateTime":"2024-05-01 10:20:30Z"})",
                          R"({"fileSystemInfo":{"createdDateTime":"yesterday"}})"}) {
    // A null time is refused, unlike a null facet such as "folder", which the full record test
    // accepts. The last body shows that a bad time inside a nested facet fails the outer item too.
    Item got;
    EXPECT_TRUE(FromJSON(J::parse(bad), got)) << bad;
  }
}

TEST(Item, NormalizedIdentifiers) {
  auto withParent = [](std::string id, std::string drive) {
    Item i;
    i.ID = std::move(id);
    i.ParentReference = ItemReference{.DriveID = std::move(drive)};
    return i;
  };
  EXPECT_EQ(withParent("ABC", "d1").GetID(), "d1#ABC");
  // An ID that already contains '#' counts as normalized; prefixing it again would give
  // "d1#d1#ABC".
  EXPECT_EQ(withParent("d1#ABC", "d1").GetID(), "d1#ABC");
  Item bare;
  bare.ID = "ABC";
  EXPECT_EQ(bare.GetID(), "ABC");
  EXPECT_EQ(bare.GetDriveID(), "");

  Item shared = withParent("OWN", "d1");
  shared.RemoteItem = RemoteItemFacet{.ID = "R1", .ParentReference = ItemReference{.DriveID = "d2"}};
  // GetID takes both halves from the remote item, while GetDriveID looks at the item's own
  // reference first. For such an item the drive in its identifier (d2) therefore differs from
  // GetDriveID (d1).
  EXPECT_EQ(shared.GetID(), "d2#R1");
  EXPECT_EQ(shared.GetDriveID(), "d1");  // its own reference first

  // A remote item without a reference: its bare identifier, no drive.
  Item lone;
  lone.ID = "OWN";
  lone.RemoteItem = RemoteItemFacet{.ID = "R1"};
  EXPECT_EQ(lone.GetID(), "R1");
  EXPECT_EQ(lone.GetDriveID(), "");
  lone.RemoteItem->ParentReference = ItemReference{.DriveID = "d2"};
  EXPECT_EQ(lone.GetDriveID(), "d2");  // the remote item's reference stands in

  EXPECT_EQ((ItemReference{.DriveID = "d1", .ID = "X"}).GetID(), "d1#X");
  // The prefix already in the ID wins over DriveID.
  EXPECT_EQ((ItemReference{.DriveID = "d1", .ID = "d9#X"}).GetID(), "d9#X");
  // An empty ID still gets the prefix and separator, so the result is not empty.
  EXPECT_EQ((ItemReference{.DriveID = "d1"}).GetID(), "d1#");
}

TEST(Item, GettersPreferTheRemoteItem) {
  Item i;
  i.Name = "own";
  i.Size = 5;
  i.File = FileFacet{.MimeType = "text/plain"};
  i.Package = PackageFacet{.Type = "oneNote"};
  EXPECT_EQ(i.GetName(), "own");
  EXPECT_EQ(i.GetPackageType(), "oneNote");
  EXPECT_FALSE(i.IsRemote());
  // The fallback works field by field: a remote item that is present but blank hides none of the
  // item's own values. Size 0 counts as absent there, so the own 5 is returned.
  i.RemoteItem = RemoteItemFacet{};
  EXPECT_EQ(i.GetName(), "own");  // empty there
  EXPECT_EQ(i.GetSize(), 5);
  EXPECT_EQ(i.GetFile()->MimeType, "text/plain");
  i.RemoteItem->Name = "theirs";
  i.RemoteItem->Size = 9;
  i.RemoteItem->Folder = FolderFacet{.ChildCount = 3};
  i.RemoteItem->CreatedBy.User.DisplayName = "Ann";
  EXPECT_TRUE(i.IsRemote());
  EXPECT_EQ(i.GetName(), "theirs");
  EXPECT_EQ(i.GetSize(), 9);
  EXPECT_EQ(i.GetFolder()->ChildCount, 3);
  EXPECT_EQ(i.GetCreatedBy().User.DisplayName, "Ann");
  EXPECT_TRUE(i.GetLastModifiedBy().IsEmpty());
  EXPECT_FALSE(i.MalwareDetected());
  // The facet has no fields; its presence alone is the signal.
  i.Malware = MalwareFacet{};
  EXPECT_TRUE(i.MalwareDetected());
}

TEST(Requests, AlwaysAndIfSetKeys) {
  CopyItemRequest copy;
  copy.ParentReference.ID = "X";
  // A copy request writes empty reference keys as "" and a missing name as null, where a move
  // request leaves its unset keys out.
  EXPECT_EQ(ToJSON(copy), J::parse(R"({"parentReference":{"driveId":"","id":"X","path":"","driveType":""},
                                        "name":null})"));
  copy.Name = "n";
  EXPECT_EQ(ToJSON(copy)["name"], "n");

  CreateItemRequest create;
  create.Name = "dir";
  create.ConflictBehavior = "fail";
  EXPECT_EQ(ToJSON(create), J::parse(R"({"name":"dir","folder":{"childCount":0},"@name.conflictBehavior":"fail"})"));

  MoveItemRequest move;
  EXPECT_EQ(ToJSON(move), J::object());
  Metadata meta;
  EXPECT_TRUE(meta.IsEmpty());
  EXPECT_EQ(ToJSON(meta), J::object());
  meta.FileSystemInfo = FileSystemInfoFacet{};
  // IsEmpty looks at the times and not just at whether the facet is set.
  EXPECT_TRUE(meta.IsEmpty());  // two zero times
  meta.Description = "x";
  EXPECT_FALSE(meta.IsEmpty());
  CreateItemWithMetadataRequest both{create, meta};
  EXPECT_FALSE(both.IsEmpty());
  // The two parts are written flat into one object: "name" from Create sits beside "description"
  // from Metadata.
  J j = ToJSON(both);
  EXPECT_EQ(j["name"], "dir");
  EXPECT_EQ(j["description"], "x");
  EXPECT_TRUE(j.contains("fileSystemInfo"));

  PermissionsType p;
  EXPECT_EQ(ToJSON(p), J::parse(R"({"id":""})"));
  // The old field stays blank and only the V2 one gets an email, so the two lookups below reveal
  // which field was chosen.
  p.GrantedTo = IdentitySet{};
  p.GrantedToV2 = IdentitySet{};
  p.GrantedToV2->User.Email = "b@example.com";
  EXPECT_FALSE(p.GetGrantedTo("personal")->User.Email.size());
  EXPECT_EQ(p.GetGrantedTo("business")->User.Email, "b@example.com");
}

TEST(ErrorBody, TextWithAndWithoutInnerCode) {
  Error e;
  ASSERT_FALSE(FromJSON(J::parse(R"({"error":{"code":"invalidRequest","message":"Bad path",
                                     "innererror":{"code":"pathIsTooLong"}}})"),
                        e));
  EXPECT_EQ(e.Message(), "invalidRequest: pathIsTooLong: Bad path");
  // Reuses e, so the inner code of the first body must be cleared; otherwise the text would be
  // "itemNotFound: pathIsTooLong: gone".
  ASSERT_FALSE(FromJSON(J::parse(R"({"error":{"code":"itemNotFound","message":"gone"}})"), e));
  EXPECT_EQ(e.Message(), "itemNotFound: gone");
}

TEST(Item, FullRecordReadAndWrittenBack) {
  const J body = J::parse(R"({
    "id":"01ABC","name":"a.txt","eTag":"e","cTag":"c",
    "createdBy":{"user":{"displayName":"Ann","id":"u1"},"application":{},"device":{},"group":{},
                 "siteGroup":{},"siteUser":{}},
    "lastModifiedBy":{"user":{"email":"a@example.com"},"application":{"displayName":"ferrow"},"device":{},
                      "group":{},"siteGroup":{},"siteUser":{}},
    "createdDateTime":"2024-05-01T10:20:30.5Z","lastModifiedDateTime":"2024-05-02T10:20:30Z",
    "size":42,
    "parentReference":{"driveId":"d1","id":"P","path":"/drive/root:/dir","driveType":"business"},
    "webUrl":"https://example.com/a.txt","description":"hello",
    "folder":null,
    "file":{"mimeType":"text/plain","hashes":{"sha1Hash":"AA","crc32Hash":"BB","quickXorHash":"CC","sha256Hash":"DD"}},
    "remoteItem":null,
    "fileSystemInfo":{"createdDateTime":"2024-05-01T10:20:30.5Z","lastModifiedDateTime":"2024-05-02T10:20:30Z"},
    "package":{"type":"oneNote"},
    "deleted":{},
    "malware":{},
    "shared":{"owner":{"user":{"displayName":"Bob"},"application":{},"device":{},"group":{},"siteGroup":{},
                       "siteUser":{}},"scope":"users",
              "sharedBy":{"user":{},"application":{},"device":{},"group":{},"siteGroup":{},"siteUser":{}},
              "sharedDateTime":"2024-05-03T00:00:00Z"},
    "unknownKey":{"ignored":true}
  })");
  Item item;
  ASSERT_FALSE(FromJSON(body, item));
  EXPECT_EQ(item.GetID(), "d1#01ABC");
  EXPECT_EQ(item.File->Hashes.QuickXorHash, "CC");
  J back = ToJSON(item);
  // The written form must equal the input except for the unknown key. That fixes which empty
  // values are still written: null for "folder" and "remoteItem", {} for blank identities and for
  // the "deleted" and "malware" facets.
  J want = body;
  want.erase("unknownKey");
  EXPECT_EQ(back, want) << back.dump(1);
}

TEST(Responses, PagesDrivesAndSites) {
  DrivesResponse drives;
  ASSERT_FALSE(FromJSON(J::parse(R"({"value":[{"id":"d1","name":"OneDrive","driveType":"personal"}]})"), drives));
  ASSERT_EQ(drives.Drives.size(), 1u);
  EXPECT_EQ(drives.Drives[0].DriveName, "OneDrive");
  SiteResponse sites;
  ASSERT_FALSE(FromJSON(J::parse(R"({"value":[{"id":"s1","displayName":"HR","webUrl":"https://x/hr"}]})"), sites));
  EXPECT_EQ(sites.Sites[0].SiteURL, "https://x/hr");
  DeltaResponse delta;
  ASSERT_FALSE(FromJSON(J::parse(R"({"value":[],"@odata.deltaLink":"L","@delta.token":"T"})"), delta));
  EXPECT_EQ(delta.DeltaLink, "L");
  EXPECT_EQ(delta.DeltaToken, "T");
  ListChildrenResponse page;
  EXPECT_TRUE(FromJSON(J::parse(R"({"value":{}})"), page));
  // A quoted number is not converted, and one bad item fails the whole page.
  EXPECT_TRUE(FromJSON(J::parse(R"({"value":[{"size":"12"}]})"), page));
}

}  // namespace
}  // namespace ferrow::backend::onedrive::api
