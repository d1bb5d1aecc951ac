// Uploads, content updates, modification times and the metadata written
// with them, against the fake Drive server.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "backend/drive/drive.h"
#include "backend/drive/drive_testing.h"
#include "fs/configmap.h"
#include "fs/fserrors/fserrors.h"
#include "fs/hash/hash.h"
#include "fs/object/object.h"
#include "lib/readers/readers.h"
#include "testing/fake_drive.h"

namespace ferrow::backend::drive {
namespace {

using fs::config::configmap::Simple;

// Tests write through an Fs to the fake Drive of the base class, then compare the requests in its
// log and the items it holds.
class DriveUploadTest : public FakeDriveTest {
 protected:
  // The upload requests of the log, one line each: route, method, the
  // "Content-Range" when there is one, status.
  std::vector<std::string> UploadLines() const {
    std::vector<std::string> out;
    for (const auto& r : drive_.Log()) {
      if (!r.route.starts_with("upload.")) continue;
      std::string line = r.route + " " + r.method;
      if (auto it = r.headers.find("Content-Range"); it != r.headers.end()) line += " " + it->second;
      out.push_back(line + " " + std::to_string(r.status));
    }
    return out;
  }

  // Uploads data as remote through Put, of known size or not, counting the
  // bytes read from the source.
  struct Uploaded {
    Result<fs::ObjectPtr> obj;
    uint64_t read = 0;
  };
  Uploaded PutData(Fs& f, const std::string& remote, const std::string& data, bool known = true,
                   time::Time modTime = time::Time::Unix(1700000000, 0)) {
    io::StringReader in(data);
    // Sits between the source and Put, so a chunk sent twice from the buffer doesn't raise the
    // count, while a second read of the source would.
    lib::readers::CountingReader counted(in);
    auto src = fs::object::NewStaticObjectInfo(remote, modTime, known ? static_cast<int64_t>(data.size()) : -1, true);
    Uploaded u{OnClock([&] { return f.Put(ctx_, counted, src, {}); })};
    u.read = counted.BytesRead();
    return u;
  }

  static std::string MD5(const std::string& data) {
    fs::hash::RegisterBuiltins();
    io::StringReader in(data);
    auto sums = fs::hash::StreamTypes(in, fs::hash::NewHashSet(fs::hash::MD5));
    // An empty string on failure can't match a real sum, so the comparison in the test fails
    // instead of reading an empty result.
    return sums ? (*sums)[fs::hash::MD5] : "";
  }

  // Bytes that differ from chunk to chunk.
  static std::string Data(std::size_t n) {
    std::string s(n, '\0');
    // A fixed seed gives the same bytes on each run. The unsigned product wraps modulo 2^32, and
    // the top byte is taken because the low byte of such a generator repeats after 256 steps;
    // chunks of 8 MiB would then be identical and a misplaced one would go unnoticed.
    uint32_t x = 12345;
    for (std::size_t i = 0; i < n; i++) {
      x = x * 1103515245 + 12345;
      s[i] = static_cast<char>(x >> 24);
    }
    return s;
  }

};

constexpr int64_t MiB = 1 << 20;

// The metadata of a write: nothing while the metadata option is off; with
// it on, the plain keys go to their fields, other keys to properties, and
// keys that need calls of their own, read-only ones and ones that cannot
// be set here are left out.
TEST_F(DriveUploadTest, MetadataStepMapsThePlainKeys) {
  const fs::Metadata meta = {{"mtime", "2024-03-05T14:07:09.123456789+01:00"},
                             {"btime", "2020-01-02T03:04:05.000Z"},
                             {"content-type", "image/jpeg"},
                             {"description", "holiday"},
                             {"starred", "false"},
                             {"writers-can-share", "true"},
                             {"copy-requires-writer-permission", "1"},
                             {"folder-color-rgb", "881133"},
                             {"viewed-by-me", "true"},
                             {"owner", "someone@example.com"},
                             {"permissions", "[]"},
                             {"labels", "[]"},
                             {"camera", "X100"}};
  auto src = fs::object::NewStaticObjectInfo("a.jpg", time::Time::Unix(1700000000, 0), 3, true);
  src->WithMetadata(meta);

  auto off = OpenDrive();
  ASSERT_TRUE(off);
  // An empty record prints as "{}", so a field set with the option off would show. The second step
  // is still returned and has to be callable, here with an empty record.
  api::File untouched;
  auto fn = off->fetchAndUpdateMetadata(ctx_, *src, {}, untouched, false);
  ASSERT_TRUE(fn) << fn.error().Message();
  EXPECT_EQ(api::ToJSON(untouched), "{}");
  api::File got;
  EXPECT_FALSE((*fn)(ctx_, got));

  auto on = OpenDrive({}, "", 3, true);
  ASSERT_TRUE(on);
  api::File info;
  fn = on->fetchAndUpdateMetadata(ctx_, *src, {}, info, false);
  ASSERT_TRUE(fn) << fn.error().Message();
  // The expected text is exact, so it also proves what is missing: owner, permissions, labels and
  // viewed-by-me. "1" reads as true, "false" is written out and not dropped as a default, and
  // mtime keeps its zone and nine digits as given.
  EXPECT_EQ(api::ToJSON(info),
            R"({"mimeType":"image/jpeg","description":"holiday","modifiedTime":"2024-03-05T14:07:09.123456789+01:00",)"
            R"("createdTime":"2020-01-02T03:04:05.000Z","copyRequiresWriterPermission":true,)"
            R"("folderColorRgb":"881133","properties":{"camera":"X100"},"starred":false,"writersCanShare":true})");
  EXPECT_FALSE((*fn)(ctx_, info));

  // An update keeps the creation time; a folder keeps its copy setting.
  api::File upd;
  // Both flags are true here: the first drops btime because the file already exists, the second
  // drops the copy setting because the item is a folder. The JSON is searched as well, since a
  // field sent as false could pass the check before it.
  auto fnu = on->updateMetadata(ctx_, upd, meta, true, true);
  ASSERT_TRUE(fnu);
  EXPECT_TRUE(upd.CreatedTime.empty());
  EXPECT_FALSE(upd.CopyRequiresWriterPermission);
  EXPECT_EQ(api::ToJSON(upd).find("copyRequiresWriterPermission"), std::string::npos);

  // An upload takes the metadata: the fields, the properties and the time.
  auto meta2 = fs::object::NewStaticObjectInfo("m.jpg", time::Time::Unix(1700000000, 0), 3, true);
  // mtime wins over the source's own time of 1700000000, and with no content-type key the type
  // comes from the name, .jpg.
  meta2->WithMetadata({{"mtime", "2021-06-07T08:09:10.5Z"}, {"description", "holiday"}, {"starred", "true"},
                       {"camera", "X100"}});
  io::StringReader jpeg("jpg");
  auto stored = OnClock([&] { return on->Put(ctx_, jpeg, meta2, {}); });
  ASSERT_TRUE(stored) << stored.error().Message();
  auto item = drive_.Find("m.jpg");
  ASSERT_TRUE(item);
  EXPECT_EQ(item->description, "holiday");
  EXPECT_TRUE(item->starred);
  EXPECT_EQ(item->properties, (std::map<std::string, std::string>{{"camera", "X100"}}));
  EXPECT_TRUE(item->modified.Equal(time::Time::Date(2021, 6, 7, 8, 9, 10, 500000000)));
  EXPECT_EQ(item->mime_type, "image/jpeg");

  api::File bad;
  // Booleans follow the spellings of Go's strconv.ParseBool, so "1" passed above and "yes" is an
  // error rather than false.
  auto refused = on->updateMetadata(ctx_, bad, {{"starred", "yes"}}, false, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), R"(can't parse metadata "starred" = "yes": strconv.ParseBool: parsing "yes": invalid syntax)");
  src->WithMetadata({{"starred", "yes"}});
  api::File bad2;
  auto wrapped = on->fetchAndUpdateMetadata(ctx_, *src, {}, bad2, false);
  ASSERT_FALSE(wrapped);
  EXPECT_TRUE(wrapped.error().Message().starts_with("failed to update metadata from source object: can't parse"))
      << wrapped.error().Message();
}

// Uploads as the fake's log shows them: the cut-off both ways, sessions in
// chunks of known and unknown length, empty content, a chunk retried, a
// session that ends without its record, and a chunk Drive took in part.
TEST_F(DriveUploadTest, UploadsTable) {
  // want is the full list of upload requests in order, so a chunk too many fails as well as one
  // missing. The faults are set on the fake before the upload; an empty wantErr means the upload
  // has to succeed.
  struct Case {
    std::string name;
    int64_t size;
    bool known = true;
    std::vector<testing::FaultRule> faults;
    std::vector<std::string> want;
    std::string wantErr;  // a retryable error beginning so
    Simple settings = {};
  };
  const std::string s = "upload.resumable POST 200";
  // 20 MiB is 20971520 bytes: two chunks of 8388608 and a last one of 4194304, which starts at
  // 16777216. The strings end in a blank for the status to follow.
  const std::string c1 = "upload.chunk POST bytes 0-8388607/20971520 ";
  const std::string c2 = "upload.chunk POST bytes 8388608-16777215/20971520 ";
  const std::string c3 = "upload.chunk POST bytes 16777216-20971519/20971520 ";
  // In the fault rules, after is the number of matching requests let through first, so 1 hits the
  // second chunk and 2 the third. With half of chunk 2 taken, Drive holds 8388608 + 4194304 =
  // 12582912 bytes and the next range starts there. A 500 repeats the same range, whereas a held
  // count at or below the chunk's start ends the upload with a retryable error.
  const Case cases[] = {
      {"below the cut-off", 8 * MiB - 1, true, {}, {"upload.multipart POST 200"}},
      {"at the cut-off", 8 * MiB, true, {}, {s, "upload.chunk POST bytes 0-8388607/8388608 200"}},
      {"unknown size", 10, false, {}, {s, "upload.chunk POST bytes 0-9/10 200"}},
      {"three chunks", 20 * MiB, true, {}, {s, c1 + "308", c2 + "308", c3 + "200"}},
      {"three chunks of unknown size",
       20 * MiB,
       false,
       {},
       {s, "upload.chunk POST bytes 0-8388607/* 308", "upload.chunk POST bytes 8388608-16777215/* 308", c3 + "200"}},
      {"unknown size ending on a chunk boundary",
       16 * MiB,
       false,
       {},
       {s, "upload.chunk POST bytes 0-8388607/* 308", "upload.chunk POST bytes 8388608-16777215/* 308",
        "upload.chunk POST bytes */16777216 200"}},
      {"empty of unknown size", 0, false, {}, {s, "upload.chunk POST bytes */0 200"}},
      {"known empty with no cut-off", 0, true, {}, {s, "upload.chunk POST bytes */0 200"}, "",
       Simple{{"upload_cutoff", "0"}}},
      {"chunk 2 answered 500",
       20 * MiB,
       true,
       {{.route = "upload.chunk", .after = 1, .status = 500}},
       {s, c1 + "308", c2 + "500", c2 + "308", c3 + "200"}},
      {"last chunk answered 308",
       20 * MiB,
       true,
       {{.route = "upload.chunk", .after = 2, .kind = testing::FaultKind::kLastChunk308}},
       {s, c1 + "308", c2 + "308", c3 + "308"},
       "Incomplete upload - retry, last error 308"},
      {"half of chunk 2 taken",
       20 * MiB,
       true,
       {{.route = "upload.chunk", .after = 1, .kind = testing::FaultKind::kPartialChunk}},
       {s, c1 + "308", c2 + "308", "upload.chunk POST bytes 12582912-16777215/20971520 308", c3 + "200"}},
      {"Range before the chunk",
       20 * MiB,
       true,
       {{.route = "upload.chunk", .after = 1, .kind = testing::FaultKind::kShortRange, .bytes = 4 * MiB}},
       {s, c1 + "308", c2 + "308"},
       "Incomplete upload - retry, after sending bytes 8388608-16777215 Drive holds 4194304 bytes"},
      {"no Range after chunk 2",
       20 * MiB,
       true,
       {{.route = "upload.chunk", .after = 1, .kind = testing::FaultKind::kShortRange}},
       {s, c1 + "308", c2 + "308"},
       "Incomplete upload - retry, after sending bytes 8388608-16777215 Drive holds 0 bytes"},
  };
  // The fake keeps its items between cases, so each case needs a name of its own; a repeated one
  // would be found by Put and updated with PATCH instead of created.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = OpenDrive(c.settings);
    ASSERT_TRUE(f);
    drive_.ClearLog();
    drive_.ClearFaults();
    for (const auto& rule : c.faults) drive_.AddFault(rule);
    const std::string data = Data(static_cast<std::size_t>(c.size));
    const std::string name = "case" + std::to_string(n++) + ".bin";
    auto up = PutData(*f, name, data, c.known);
    // Checked before the split into success and failure, because the failing cases also have to
    // show that no request followed the bad answer.
    EXPECT_EQ(UploadLines(), c.want);
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(up.obj);
      EXPECT_TRUE(up.obj.error().Message().starts_with(c.wantErr)) << up.obj.error().Message();
      EXPECT_TRUE(fs::fserrors::IsRetryError(up.obj.error()));
      EXPECT_FALSE(drive_.Find(name));
      continue;
    }
    ASSERT_TRUE(up.obj) << up.obj.error().Message();
    // The source is read once, whatever was sent again.
    EXPECT_EQ(up.read, data.size());
    EXPECT_EQ((*up.obj)->Remote(), name);
    EXPECT_EQ((*up.obj)->Size(), c.size);
    auto md5 = (*up.obj)->Hash(ctx_, fs::hash::MD5);
    ASSERT_TRUE(md5);
    EXPECT_EQ(*md5, MD5(data));
    auto item = drive_.Find(name);
    ASSERT_TRUE(item);
    // A plain comparison, because EXPECT_EQ would try to print up to 20 MiB of content on a
    // mismatch.
    EXPECT_TRUE(item->content == data);
  }
}

// Drive answering a chunk with the finished file before it had the whole
// content: the upload stops there and fails, naming the bytes, and is not
// taken for the shorter file Drive made; no chunk goes after it.
TEST_F(DriveUploadTest, SessionFinishedEarlyFails) {
  struct Case {
    std::string name;
    bool known;
    std::vector<std::string> want;
    std::string wantErr;
  };
  const std::string s = "upload.resumable POST 200";
  const Case cases[] = {
      {"known size",
       true,
       {s, "upload.chunk POST bytes 0-8388607/20971520 308", "upload.chunk POST bytes 8388608-16777215/20971520 200"},
       "upload finished early: Drive answered 200 after bytes 8388608-16777215 of 20971520"},
      {"unknown size",
       false,
       {s, "upload.chunk POST bytes 0-8388607/* 200"},
       "upload finished early: Drive answered 200 after bytes 0-8388607 of an unknown size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = OpenDrive();
    ASSERT_TRUE(f);
    drive_.ClearLog();
    drive_.ClearFaults();
    // Known size: the first chunk passes and the second, ending at 16777216 of 20971520, is
    // answered 200. Unknown size: the first one already is; with no total known, a 200 is too
    // early while the source has not ended.
    drive_.AddFault({.route = "upload.chunk", .after = c.known ? 1 : 0, .kind = testing::FaultKind::kEarlyFinish});
    const std::string name = "early-" + std::string(c.known ? "known" : "unknown") + ".bin";
    auto up = PutData(*f, name, Data(20 * MiB), c.known);
    EXPECT_EQ(UploadLines(), c.want);
    ASSERT_FALSE(up.obj);
    EXPECT_EQ(up.obj.error().Message(), c.wantErr);
    EXPECT_FALSE(fs::fserrors::IsRetryError(up.obj.error()));
  }
}


// The session request: its query in sorted order, "keepRevisionForever"
// only when set, PATCH with "setModifiedDate" for a replacement, and the
// three headers.
TEST_F(DriveUploadTest, SessionRequestQueryAndHeaders) {
  // Query values are percent-encoded, so the commas of the field list appear as %2C. The text is
  // spelled out rather than built from kPartialFields, so a change to that list fails here.
  const std::string fields = "fields=id%2Cname%2Csize%2Cmd5Checksum%2Csha1Checksum%2Csha256Checksum%2Ctrashed%2C"
                             "explicitlyTrashed%2CmodifiedTime%2CcreatedTime%2CmimeType%2Cparents%2CwebViewLink%2C"
                             "shortcutDetails%2CexportLinks%2CresourceKey";
  // Copies out the requests that open sessions, leaving out the chunks, so log[0] is the opening
  // request in both halves of the test.
  auto sessions = [&] {
    std::vector<testing::LoggedRequest> out;
    for (const auto& r : drive_.Log()) {
      if (r.route == "upload.resumable") out.push_back(r);
    }
    return out;
  };
  auto f = OpenDrive({{"upload_cutoff", "0"}});
  ASSERT_TRUE(f);
  drive_.ClearLog();
  // The unknown size is what leaves X-Upload-Content-Length out. The cut-off of 0 matters for the
  // second, sized upload, whose 11 bytes would otherwise go in one request.
  auto made = PutData(*f, "notes.txt", "hello", false);
  ASSERT_TRUE(made.obj) << made.obj.error().Message();
  auto log = sessions();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].path, "/upload/drive/v3/files");
  EXPECT_EQ(log[0].query, "alt=json&" + fields + "&supportsAllDrives=true&uploadType=resumable");
  EXPECT_EQ(log[0].headers["Content-Type"], "application/json; charset=UTF-8");
  EXPECT_EQ(log[0].headers["X-Upload-Content-Type"], "text/plain; charset=utf-8");
  EXPECT_FALSE(log[0].headers.contains("X-Upload-Content-Length"));

  auto kept = OpenDrive({{"upload_cutoff", "0"}, {"keep_revision_forever", "true"}});
  ASSERT_TRUE(kept);
  drive_.ClearLog();
  // Put finds the file made above and updates it, hence PATCH and the same ID in the path. "hello
  // again" is 11 bytes, the length announced in the header.
  auto replaced = PutData(*kept, "notes.txt", "hello again");
  ASSERT_TRUE(replaced.obj) << replaced.obj.error().Message();
  log = sessions();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "PATCH");
  EXPECT_EQ(log[0].path, "/upload/drive/v3/files/" + std::dynamic_pointer_cast<fs::IDer>(*made.obj)->ID());
  EXPECT_EQ(log[0].query, "alt=json&" + fields +
                              "&keepRevisionForever=true&setModifiedDate=true&supportsAllDrives=true&uploadType=resumable");
  EXPECT_EQ(log[0].headers["X-Upload-Content-Length"], "11");
  // One child means the content was replaced; the look-up by name alone would not show a second
  // file of the same name.
  EXPECT_EQ(drive_.Children(drive_.RootID()).size(), 1u);
  EXPECT_EQ(drive_.Find("notes.txt")->content, "hello again");
}

// Times go out with nine fraction digits in their own zone, and come back
// to the millisecond, from an upload, an update and SetModTime.
TEST_F(DriveUploadTest, ModifiedTimeNineDigitsReadBackAtOneMillisecond) {
  auto f = OpenDrive();
  ASSERT_TRUE(f);
  drive_.AddFolder(drive_.AddFolder(drive_.RootID(), "photos"), "2024");
  const time::Time t = time::Time::Date(2024, 3, 5, 14, 7, 9, 123456789);
  // An hour east of UTC turns 14:07:09 into 15:07:09+01:00, the same instant. The digits below a
  // millisecond go out even though they don't come back.
  auto info = OnClock([&] { return f->createFileInfo(ctx_, "photos/2024/a.jpg", t.In(3600)); });
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->Name, "a.jpg");
  EXPECT_EQ(info->ModifiedTime, "2024-03-05T15:07:09.123456789+01:00");
  EXPECT_EQ(info->Parents, std::vector<std::string>{drive_.Find("photos/2024")->id});
  EXPECT_EQ(time::Time::Date(2024, 1, 2).Format(kTimeFormatOut), "2024-01-02T00:00:00.000000000Z");

  const time::Time ms = t.Truncate(time::Millisecond);
  // Reads through a new object, so the time compared is the one the fake stored and not the one an
  // earlier object remembers.
  auto check = [&](const std::string& remote, time::Time want) {
    auto o = OnClock([&] { return f->NewObject(ctx_, remote); });
    ASSERT_TRUE(o) << o.error().Message();
    EXPECT_TRUE((*o)->ModTime(ctx_).Equal(want)) << (*o)->ModTime(ctx_).String();
  };
  auto up = PutData(*f, "photos/2024/b.jpg", "jpeg", true, t.In(-5 * 3600));
  ASSERT_TRUE(up.obj) << up.obj.error().Message();
  EXPECT_TRUE((*up.obj)->ModTime(ctx_).Equal(ms));
  check("photos/2024/b.jpg", ms);

  // Adds 0.987654 ms to a time at .123 s, giving .123987654. Cut to the millisecond that is .123;
  // rounding would give .124 and fail.
  const time::Time later = ms.Add(time::Hour).Add(987654 * time::Nanosecond);
  auto again = PutData(*f, "photos/2024/b.jpg", "jpeg2", true, later);
  ASSERT_TRUE(again.obj) << again.obj.error().Message();
  check("photos/2024/b.jpg", later.Truncate(time::Millisecond));

  const time::Time set = time::Time::Date(2001, 2, 3, 4, 5, 6, 7000000);
  // up.obj dates from the first Put, and a second Put has written since. SetModTime goes by its
  // ID, so it still reaches the file, and the object's own copy of the time must change too.
  EXPECT_FALSE(OnClock([&] { return (*up.obj)->SetModTime(ctx_, set); }));
  EXPECT_TRUE((*up.obj)->ModTime(ctx_).Equal(set));
  check("photos/2024/b.jpg", set);
  EXPECT_EQ(drive_.Children(drive_.Find("photos/2024")->id).size(), 1u);
}

// Files whose type imports as a Google document become documents without
// their extension, when the export extension is theirs or name changes
// are allowed; otherwise they are refused before anything is sent, and
// without import formats or with skip_gdocs they are stored as they are.
TEST_F(DriveUploadTest, ImportCases) {
  const std::string doc = "application/vnd.google-apps.document";
  const std::string docx = "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
  struct Case {
    std::string name;
    Simple settings;
    // wantName and wantType describe the item on Drive, wantRemote the path the object shows. They
    // differ on an import: Drive has "report" while the object is "report.docx" or, exported as
    // odt, "report.odt".
    std::string wantName, wantType, wantRemote, wantErr;
  };
  const Case cases[] = {
      {"import", {{"import_formats", "docx"}}, "report", doc, "report.docx", ""},
      {"other export extension",
       {{"import_formats", "docx"}, {"export_formats", "odt"}},
       "",
       "",
       "",
       R"(can't convert ".docx" to a document with a different export filetype (".odt"))"},
      {"name change allowed",
       {{"import_formats", "docx"}, {"export_formats", "odt"}, {"allow_import_name_change", "true"}},
       "report",
       doc,
       "report.odt",
       ""},
      {"skip_gdocs", {{"import_formats", "docx"}, {"skip_gdocs", "true"}}, "report.docx", docx, "report.docx", ""},
      {"no import formats", {}, "report.docx", docx, "report.docx", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder per case serves as the root of the remote, so its children are exactly what this
    // case wrote.
    const std::string dir = drive_.AddFolder(drive_.RootID(), c.name);
    auto f = OpenDrive(c.settings, c.name);
    ASSERT_TRUE(f);
    drive_.ClearLog();
    auto up = PutData(*f, "report.docx", "PK fake docx");
    auto children = drive_.Children(dir);
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(up.obj);
      EXPECT_EQ(up.obj.error().Message(), c.wantErr);
      EXPECT_TRUE(UploadLines().empty());
      EXPECT_TRUE(children.empty());
      continue;
    }
    ASSERT_TRUE(up.obj) << up.obj.error().Message();
    ASSERT_EQ(children.size(), 1u);
    EXPECT_EQ(children[0].name, c.wantName);
    EXPECT_EQ(children[0].mime_type, c.wantType);
    EXPECT_EQ((*up.obj)->Remote(), c.wantRemote);
  }
}

// A single request is tried once: a failure Drive would retry comes back
// marked retryable for the transfer to repeat, and nothing is stored.
TEST_F(DriveUploadTest, SingleRequestTriedOnce) {
  auto f = OpenDrive();
  ASSERT_TRUE(f);
  drive_.ClearLog();
  // A retry inside the backend would add a second line to the log, which the exact list below
  // rules out.
  drive_.AddFault({.route = "upload.multipart", .status = 503});
  auto up = PutData(*f, "a.bin", "abc");
  ASSERT_FALSE(up.obj);
  EXPECT_TRUE(fs::fserrors::IsRetryError(up.obj.error())) << up.obj.error().Message();
  EXPECT_EQ(UploadLines(), std::vector<std::string>{"upload.multipart POST 503"});
  EXPECT_FALSE(drive_.Find("a.bin"));
}


// Updates of existing entries: a known size below the cut-off in one
// request, an unknown size by session; documents only to their own import
// type and link files never, both refused before any content; a resolved
// shortcut replaced by a new file, uploaded before the shortcut goes.
TEST_F(DriveUploadTest, UpdateCases) {
  const std::string docType = "application/vnd.google-apps.document";
  auto f = OpenDrive({{"import_formats", "docx,xlsx"}});
  ASSERT_TRUE(f);
  // srcName is separate from path so that the new content can have another type than the entry it
  // replaces. The log is cleared between the look-up and Update, so the requests checked
  // afterwards belong to Update alone.
  auto update = [&](Fs& remote, const std::string& path, const std::string& srcName, const std::string& data,
                    bool known = true) -> Error {
    auto o = OnClock([&] { return remote.NewObject(ctx_, path); });
    if (!o) return o.error();
    io::StringReader in(data);
    auto src = fs::object::NewStaticObjectInfo(srcName, time::Time::Unix(1700000000, 0),
                                               known ? static_cast<int64_t>(data.size()) : -1, true);
    drive_.ClearLog();
    return OnClock([&] { return (*o)->Update(ctx_, in, src, {}); });
  };

  const std::string empty = drive_.AddFile(drive_.RootID(), "empty.bin", "old");
  EXPECT_FALSE(update(*f, "empty.bin", "empty.bin", ""));
  EXPECT_EQ(UploadLines(), std::vector<std::string>{"upload.multipart PATCH 200"});
  EXPECT_EQ(drive_.Item(empty)->size, 0);

  // Three bytes of unknown length end within the first chunk, so its range already has the total,
  // 0-2/3. The item is read by the ID it had from the start, which shows the file was replaced in
  // place.
  EXPECT_FALSE(update(*f, "empty.bin", "empty.bin", "new", false));
  EXPECT_EQ(UploadLines(),
            (std::vector<std::string>{"upload.resumable PATCH 200", "upload.chunk POST bytes 0-2/3 200"}));
  EXPECT_EQ(drive_.Item(empty)->content, "new");

  drive_.AddDocument(drive_.RootID(), "report", testing::DocKind::kDocument);
  const std::string link = drive_.AddDocument(drive_.RootID(), "linked", testing::DocKind::kDocument);
  auto noImports = OpenDrive();
  auto links = OpenDrive({{"export_formats", "link.html"}});
  ASSERT_TRUE(noImports && links);
  struct Refused {
    Fs* remote;
    std::string path, srcName, want;
  };
  // The rows stop at different checks of driveObject::Update: another document type, no import
  // type for the content, no import formats set, and a link file, which is turned away first.
  const Refused refused[] = {
      {f.get(), "report.docx", "sheet.xlsx",
       R"(can't change google document type (o: "application/vnd.google-apps.document", )"
       R"(src: "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", )"
       R"(import: "application/vnd.google-apps.spreadsheet"))"},
      {f.get(), "report.docx", "report.bin", R"(no import format found for "application/octet-stream")"},
      {noImports.get(), "report.docx", "report.docx", "can't update google document type without --drive-import-formats"},
      {links.get(), "linked.link.html", "linked.link.html", "cannot update link files"},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.want);
    Error err = update(*r.remote, r.path, r.srcName, "content");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), r.want);
    EXPECT_TRUE(UploadLines().empty());
  }
  EXPECT_EQ(drive_.Item(link)->mime_type, docType);

  // A document takes content of its own import type and stays a document.
  auto doc = OnClock([&] { return f->NewObject(ctx_, "report.docx"); });
  ASSERT_TRUE(doc) << doc.error().Message();
  io::StringReader docx("PK new");
  drive_.ClearLog();
  // The checks below read the object held in doc, not a new one: it must still be a document, keep
  // its extension and show the new time, which needs its record to be replaced in place. The size
  // 6 is the length of "PK new".
  Error docErr = OnClock([&] {
    return (*doc)->Update(ctx_, docx, fs::object::NewStaticObjectInfo("report.docx", time::Time::Unix(1800000000, 0), 6, true), {});
  });
  ASSERT_FALSE(docErr) << docErr.Message();
  EXPECT_EQ(UploadLines(), std::vector<std::string>{"upload.multipart PATCH 200"});
  EXPECT_EQ((*doc)->TypeName(), "*drive.documentObject");
  EXPECT_EQ((*doc)->Remote(), "report.docx");
  EXPECT_TRUE((*doc)->ModTime(ctx_).Equal(time::Time::Unix(1800000000, 0)));

  // A shortcut: a failed upload leaves it as it was; then the new file
  // is uploaded first and only the shortcut (never its target) goes.
  const std::string target = drive_.AddFile(drive_.RootID(), "target.bin", "target");
  const std::string shortcut = drive_.AddShortcut(drive_.RootID(), "short.bin", target);
  // The 400 has to end the update before the step that deletes the shortcut.
  drive_.AddFault({.route = "upload.multipart", .status = 400, .reason = "badRequest"});
  Error failed = update(*f, "short.bin", "short.bin", "fresh");
  ASSERT_TRUE(failed);
  ASSERT_TRUE(drive_.Item(shortcut));
  EXPECT_FALSE(drive_.Item(shortcut)->trashed);
  // These are empty.bin, report, linked, target.bin and short.bin: the failed upload left no sixth
  // item.
  EXPECT_EQ(drive_.Children(drive_.RootID()).size(), 5u);

  EXPECT_FALSE(update(*f, "short.bin", "short.bin", "fresh"));
  std::vector<std::string> routes;
  for (const auto& r : drive_.Log()) {
    if (r.route.starts_with("upload.") || r.route == "files.update" || r.route == "files.delete") {
      routes.push_back(r.route + " " + r.path);
    }
  }
  // The first path has no ID, so a new file was made. The second request, on the shortcut's own
  // ID, is the move to the trash, a files.update and not a files.delete.
  EXPECT_EQ(routes, (std::vector<std::string>{"upload.multipart /upload/drive/v3/files",
                                              "files.update /drive/v3/files/" + shortcut}));
  EXPECT_TRUE(drive_.Item(shortcut)->trashed);
  EXPECT_EQ(drive_.Item(target)->content, "target");
  auto now = OnClock([&] { return f->NewObject(ctx_, "short.bin"); });
  ASSERT_TRUE(now) << now.error().Message();
  // The ID of a resolved shortcut joins two IDs with a tab; without one, short.bin is now a plain
  // file.
  EXPECT_EQ(std::dynamic_pointer_cast<fs::IDer>(*now)->ID().find('\t'), std::string::npos);
  EXPECT_EQ(drive_.Item(std::dynamic_pointer_cast<fs::IDer>(*now)->ID())->content, "fresh");
}

}  // namespace
}  // namespace ferrow::backend::drive
