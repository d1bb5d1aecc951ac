// The Drive records as JSON, both ways: every field of each record read
// and written back to the same bytes, and the shapes refused by name.
#include "backend/drive/api/api.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace ferrow::backend::drive::api {
namespace {

// A user and a permission with every field, as they stand inside the
// records below.
const std::string kUser =
    R"({"displayName":"Ann","emailAddress":"ann@example.com","kind":"drive#user","me":true,)"
    R"("permissionId":"p1","photoLink":"https://photo.example/ann"})";
// The second permissionDetails entry holds only a role, so leaving out false and empty fields is
// also checked inside a nested list.
const std::string kPermission =
    R"({"allowFileDiscovery":true,"deleted":true,"displayName":"Ann","domain":"example.com",)"
    R"("emailAddress":"ann@example.com","expirationTime":"2030-01-02T03:04:05.000Z","id":"perm1",)"
    R"("inheritedPermissionsDisabled":true,"kind":"drive#permission","pendingOwner":true,)"
    R"("permissionDetails":[{"inherited":true,"inheritedFrom":"root","permissionType":"file","role":"reader"},)"
    R"({"role":"writer"}],"photoLink":"https://photo.example/p","role":"writer",)"
    R"("teamDrivePermissionDetails":[{"inherited":true,"inheritedFrom":"td","role":"organizer",)"
    R"("teamDrivePermissionType":"member"}],"type":"user","view":"published"})";

// Each case reads text and writes the record back: the bytes are the
// same, keys in record order, 64-bit numbers as strings.
TEST(DriveRecordsJSON, RoundTripOfEveryField) {
  // roundTrip hides the record type, so one loop can drive files, permission lists and label
  // lists. A reading failure reaches the loop as an error with its message instead of as a
  // mismatched string.
  struct Case {
    const char* name;
    std::string text;
    std::function<Result<std::string>(std::string_view)> roundTrip;
  };
  auto file = [](std::string_view t) -> Result<std::string> {
    auto r = FileFromJSON(t);
    if (!r) return Unexpected(r.error());
    return ToJSON(*r);
  };
  auto permissions = [](std::string_view t) -> Result<std::string> {
    auto r = PermissionsFromJSON(t);
    if (!r) return Unexpected(r.error());
    return ToJSON(*r);
  };
  auto labels = [](std::string_view t) -> Result<std::string> {
    auto r = LabelsFromJSON(t);
    if (!r) return Unexpected(r.error());
    return ToJSON(*r);
  };
  // Some values sit at the edges: 1099511627776 is 2 to the 40th, which a 32-bit read would cut,
  // and -9223372036854775808 is the smallest int64_t. The second owner has only a name, so its
  // false "me" must stay out. In the labels, the field under "b" is an empty record, yet its key
  // has to survive, since an entry in a map counts even when its value has nothing to write.
  const std::vector<Case> cases = {
      {"every file field",
       R"({"id":"f1","name":"a.txt","mimeType":"text/plain","description":"notes","size":"1099511627776",)"
       R"("md5Checksum":"m5","sha1Checksum":"s1","sha256Checksum":"s256","trashed":true,"explicitlyTrashed":true,)"
       R"("modifiedTime":"2024-03-05T14:07:09.123Z","createdTime":"2024-03-04T00:00:00.000Z",)"
       R"("sharedWithMeTime":"2024-03-06T00:00:00.000Z","viewedByMeTime":"2024-03-07T00:00:00.000Z",)"
       R"("parents":["p1","p2"],"webViewLink":"https://web.example/f1",)"
       R"("shortcutDetails":{"targetId":"t1","targetMimeType":"text/plain","targetResourceKey":"rk"},)"
       R"("exportLinks":{"application/pdf":"https://x/pdf","text/plain":"https://x/txt"},"resourceKey":"rk1",)"
       R"("spaces":["drive"],"owners":[)" + kUser + R"(,{"displayName":"Bob"}],"quotaBytesUsed":"42",)"
       R"("copyRequiresWriterPermission":true,"folderColorRgb":"#ff0000","hasAugmentedPermissions":true,)"
       R"("permissionIds":["perm1"],"permissions":[)" + kPermission + R"(],)"
       R"("properties":{"a":"1","b":"2"},"starred":true,"viewedByMe":true,"writersCanShare":true,)"
       R"("driveId":"d1","kind":"drive#file"})",
       file},
      {"an empty file record", "{}", file},
      {"every permission field", "[" + kPermission + R"(,{"role":"reader"}])", permissions},
      {"no permissions", "[]", permissions},
      {"every label field",
       R"([{"fields":{"a":{"dateString":["2024-01-01"],"id":"fa","integer":["-9223372036854775808","7"],)"
       R"("kind":"drive#labelField","selection":["s1","s2"],"text":["t"],"user":[)" + kUser + R"(],)"
       R"("valueType":"text"},"b":{}},"id":"lab","kind":"drive#label","revisionId":"r2"},{"id":"other"}])",
       labels},
  };
  for (const Case& c : cases) {
    auto back = c.roundTrip(c.text);
    ASSERT_TRUE(back) << c.name << ": " << back.error().Message();
    EXPECT_EQ(*back, c.text) << c.name;
  }
}

// What reading accepts beyond the written form, and what a record sends
// when its caller forces empty fields out.
TEST(DriveRecordsJSON, ReadLooselyWriteForced) {
  // A bare number and a string are both accepted for a 64-bit field, and null leaves "trashed" at
  // false. The unknown key is skipped, nested record included.
  auto read = FileFromJSON(
      R"({"size":12,"quotaBytesUsed":"-3","trashed":null,"unknown":{"x":1},"shortcutDetails":{}})");
  ASSERT_TRUE(read) << read.error().Message();
  // An empty shortcutDetails object still sets the optional, but the writer then finds nothing in
  // it and leaves the key out.
  EXPECT_TRUE(read->ShortcutDetails);
  EXPECT_EQ(ToJSON(*read), R"({"size":"12","quotaBytesUsed":"-3"})");

  File forced;
  // The list only selects fields and does not order them: "trashed" is named first, yet "name"
  // leads the output because record order holds. Each forced field takes its own empty form, such
  // as "0" in quotes for the size and {} for the map.
  forced.ForceSendFields = {"trashed", "size", "parents", "properties", "owners", "name"};
  EXPECT_EQ(ToJSON(forced), R"({"name":"","size":"0","trashed":false,"parents":[],"owners":[],"properties":{}})");

  Permission p;
  p.ForceSendFields = {"allowFileDiscovery", "permissionDetails"};
  EXPECT_EQ(ToJSON(p), R"({"allowFileDiscovery":false,"permissionDetails":[]})");

  // usageInDrive comes as a bare number among quoted ones, to show that the loose integer reading
  // reaches nested records. The empty list under "a" must keep its key, or the at() below would
  // throw.
  auto about = AboutFromJSON(
      R"({"exportFormats":{"text/html":["text/plain","application/pdf"]},"importFormats":{"a":[]},)"
      R"("storageQuota":{"limit":"100","usage":"50","usageInDrive":40,"usageInDriveTrash":"10"},)"
      R"("user":{"displayName":"Ann","me":true}})");
  ASSERT_TRUE(about) << about.error().Message();
  EXPECT_EQ(about->ExportFormats.at("text/html"), (std::vector<std::string>{"text/plain", "application/pdf"}));
  EXPECT_TRUE(about->ImportFormats.at("a").empty());
  ASSERT_TRUE(about->StorageQuota);
  EXPECT_EQ(about->StorageQuota->Limit, 100);
  EXPECT_EQ(about->StorageQuota->UsageInDrive, 40);
  EXPECT_EQ(about->StorageQuota->UsageInDriveTrash, 10);
  ASSERT_TRUE(about->User);
  EXPECT_TRUE(about->User->Me);
}

// A field of the wrong shape is refused with its name and never its value.
TEST(DriveRecordsJSON, WrongShapesNamed) {
  // The message is compared whole, so a reader that echoed the value would fail here; the word
  // "secret" in many inputs makes such an echo plain.
  struct Case {
    std::string text;
    std::string message;
  };
  // "12secret" must be refused although it starts with digits, so the integer has to take up the
  // whole string, and 1.5 is refused rather than rounded. A fault in a nested record is reported
  // under the inner key with the outer prefix: an owner's bad "me" gives "drive file" and "me",
  // without "owners". An array at the top has no key to name.
  const std::vector<Case> files = {
      {R"({"size":"12secret"})", R"(drive file: field "size" is not a 64-bit integer)"},
      {R"({"size":1.5})", R"(drive file: field "size" is not a 64-bit integer)"},
      {R"({"name":7})", R"(drive file: field "name" is not a string)"},
      {R"({"trashed":"secret"})", R"(drive file: field "trashed" is not a boolean)"},
      {R"({"parents":"secret"})", R"(drive file: field "parents" is not a list)"},
      {R"({"parents":[1]})", R"(drive file: field "parents" is not a list of strings)"},
      {R"({"shortcutDetails":"secret"})", R"(drive file: field "shortcutDetails" is not a record)"},
      {R"({"exportLinks":{"a":1}})", R"(drive file: field "exportLinks" is not a map of strings)"},
      {R"({"owners":[{"me":"secret"}]})", R"(drive file: field "me" is not a boolean)"},
      {R"(["secret"])", "drive file: a file is not a record"},
  };
  for (const Case& c : files) {
    auto r = FileFromJSON(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Message(), c.message) << c.text;
  }
  auto labels = LabelsFromJSON(R"([{"fields":"secret"}])");
  ASSERT_FALSE(labels);
  EXPECT_EQ(labels.error().Message(), R"(drive labels: field "fields" is not a map of records)");
  // A bad element of this list is described in the words used for a plain integer field, whereas a
  // wrong element of "parents" is reported as not a list of strings.
  auto ints = LabelsFromJSON(R"([{"fields":{"a":{"integer":["x"]}}}])");
  ASSERT_FALSE(ints);
  EXPECT_EQ(ints.error().Message(), R"(drive labels: field "integer" is not a 64-bit integer)");
  auto formats = AboutFromJSON(R"({"exportFormats":{"text/html":"secret"}})");
  ASSERT_FALSE(formats);
  EXPECT_EQ(formats.error().Message(), R"(drive about: field "exportFormats" is not a map of lists)");
  // An empty array is not taken for an empty record, even though neither holds a value.
  auto quota = AboutFromJSON(R"({"storageQuota":[]})");
  ASSERT_FALSE(quota);
  EXPECT_EQ(quota.error().Message(), R"(drive about: field "storageQuota" is not a record)");
}

}  // namespace
}  // namespace ferrow::backend::drive::api
