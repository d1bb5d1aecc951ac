// Reading content, removal, metadata on demand and the look-up of one
// entry by its path, against the fake Drive server.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backend/drive/drive.h"
#include "backend/drive/drive_testing.h"
#include "fs/object/object.h"
#include "fs/open_options.h"
#include "fs/operations/reopen.h"
#include "testing/fake_drive.h"
#include "testing/log_capture.h"

namespace ferrow::backend::drive {
namespace {

using fs::config::configmap::Simple;
using testing::FaultKind;
using testing::LoggedRequest;

// 2000 bytes that differ from their neighbours, so that a spliced read
// shows.
std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; i++) s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return s;
}

// Everything a reader gives up to its first error, and that error.
struct ReadOut {
  std::string data;
  Error err;
};
ReadOut ReadThrough(io::Reader& r) {
  ReadOut out;
  char buf[512];
  for (;;) {
    io::IOResult got = r.Read(io::Bytes(buf, sizeof buf));
    out.data.append(buf, got.n);
    if (got.err == io::ErrEOF) return out;
    if (got.err) {
      out.err = got.err;
      return out;
    }
  }
}

std::vector<LoggedRequest> Route(const std::vector<LoggedRequest>& log, std::string_view route) {
  std::vector<LoggedRequest> out;
  for (const auto& r : log) {
    if (r.route == route) out.push_back(r);
  }
  return out;
}

class DriveDownloadTest : public FakeDriveTest {
 public:
  // The table cases reach the fixture through a reference.
  using FakeDriveTest::ctx_;
  using FakeDriveTest::drive_;
  using FakeDriveTest::OnClock;

  fs::ObjectPtr Object(Fs& f, std::string_view path) {
    auto o = OnClock([&] { return f.NewObject(ctx_, path); });
    EXPECT_TRUE(o) << path << ": " << o.error().Message();
    return o ? *o : nullptr;
  }
  // Opens o and reads it through, on the test's clock.
  ReadOut Read(fs::Object& o, const fs::OpenOptions& options = {}) {
    return OnClock([&] {
      auto in = o.Open(ctx_, options);
      if (!in) return ReadOut{"", in.error()};
      ReadOut out = ReadThrough(**in);
      Error closed = (*in)->Close();
      if (!out.err) out.err = closed;
      return out;
    });
  }
  int Named(std::string_view parent, std::string_view name) const {
    int n = 0;
    for (const auto& c : drive_.Children(parent)) n += c.name == name;
    return n;
  }
  // A link file of the given content, made as a listing makes one.
  std::shared_ptr<linkObject> Link(const std::shared_ptr<Fs>& f, std::string content) {
    auto l = std::make_shared<linkObject>();
    l->base.fs = f;
    l->base.remote = "notes.desktop";
    l->base.bytes = static_cast<int64_t>(content.size());
    l->content = std::move(content);
    return l;
  }
};

// The opening cases: what each gives, and the requests it sends.
TEST_F(DriveDownloadTest, OpenCases) {
  const std::string doc(300, 'd');
  const std::string link = Pattern(300);
  struct Case {
    std::string name;
    Simple settings;
    // Seeds the fake and gives the object to open.
    std::function<fs::ObjectPtr(DriveDownloadTest&, const std::shared_ptr<Fs>&)> object;
    fs::OpenOptions options;
    std::string want;
    std::string err;  // a part of the error; empty: none
    std::function<void(const std::vector<LoggedRequest>&, fs::Object&)> check;
  };
  auto file = [](std::string name, std::string content, testing::ItemSeed seed = {}) {
    return [=](DriveDownloadTest& t, const std::shared_ptr<Fs>& f) {
      t.drive_.AddFile(t.drive_.RootID(), name, content, seed);
      return t.Object(*f, name);
    };
  };
  auto report = [&](DriveDownloadTest& t, const std::shared_ptr<Fs>& f) {
    const std::string id = t.drive_.AddDocument(t.drive_.RootID(), "report", testing::DocKind::kDocument);
    t.drive_.SetExportBytes(id, "application/vnd.openxmlformats-officedocument.wordprocessingml.document", doc);
    return t.Object(*f, "report.docx");
  };
  auto linked = [&](DriveDownloadTest& t, const std::shared_ptr<Fs>& f) -> fs::ObjectPtr { return t.Link(f, link); };
  auto range = [](int64_t start, int64_t end) { return std::make_shared<fs::RangeOption>(start, end); };
  auto noCall = [](const std::vector<LoggedRequest>& log, fs::Object&) {
    EXPECT_TRUE(Route(log, "files.download").empty());
    EXPECT_TRUE(Route(log, "export").empty());
  };
  testing::ItemSeed abusive;
  abusive.abusive = true;
  testing::ItemSeed keyed;
  keyed.resource_key = "rk-1";

  const std::vector<Case> cases = {
      {"an empty file asked for a range sends no Range",
       {},
       file("empty.bin", ""),
       {range(0, 9)},
       "",
       "",
       [](const std::vector<LoggedRequest>& log, fs::Object&) {
         auto got = Route(log, "files.download");
         ASSERT_EQ(got.size(), 1u);
         EXPECT_FALSE(got[0].headers.contains("Range")) << got[0].headers["Range"];
       }},
      {"a range of a file",
       {},
       file("a.bin", "0123456789"),
       {range(2, 4)},
       "234",
       "",
       [](const std::vector<LoggedRequest>& log, fs::Object&) {
         auto got = Route(log, "files.download");
         ASSERT_EQ(got.size(), 1u);
         EXPECT_EQ(got[0].headers.at("Range"), "bytes=2-4");
       }},
      {"an abusive file with the flag is asked for again, acknowledged",
       {{"acknowledge_abuse", "true"}},
       file("bad.bin", "malware", abusive),
       {},
       "malware",
       "",
       [](const std::vector<LoggedRequest>& log, fs::Object&) {
         auto got = Route(log, "files.download");
         ASSERT_EQ(got.size(), 2u);
         EXPECT_EQ(got[0].query.find("acknowledgeAbuse"), std::string::npos) << got[0].query;
         EXPECT_TRUE(got[1].query.ends_with("alt=media&acknowledgeAbuse=true")) << got[1].query;
         EXPECT_EQ(got[1].status, 200);
       }},
      {"an abusive file without the flag names the flag",
       {},
       file("bad.bin", "malware", abusive),
       {},
       "",
       "open file failed: use the --drive-acknowledge-abuse flag to download this file: ",
       [](const std::vector<LoggedRequest>& log, fs::Object&) {
         EXPECT_EQ(Route(log, "files.download").size(), 1u);
       }},
      {"a large file through the v2 download address",
       {{"v2_download_min_size", "5B"}},
       file("big.bin", "0123456789"),
       {range(5, -1)},
       "56789",
       "",
       [](const std::vector<LoggedRequest>& log, fs::Object&) {
         EXPECT_EQ(Route(log, "v2.files.get").size(), 1u);
         EXPECT_TRUE(Route(log, "files.download").empty());
         auto got = Route(log, "download.v2");
         ASSERT_EQ(got.size(), 1u);
         EXPECT_EQ(got[0].headers.at("Range"), "bytes=5-");
       }},
      {"the resource key goes with the download",
       {},
       file("shared.bin", "s", keyed),
       {},
       "s",
       "",
       [](const std::vector<LoggedRequest>& log, fs::Object& o) {
         auto got = Route(log, "files.download");
         ASSERT_EQ(got.size(), 1u);
         EXPECT_EQ(got[0].headers.at("X-Goog-Drive-Resource-Keys"), dynamic_cast<fs::IDer&>(o).ID() + "/rk-1");
       }},
      {"a dangling shortcut is not read",
       {},
       [](DriveDownloadTest& t, const std::shared_ptr<Fs>& f) {
         t.drive_.AddDanglingShortcut(t.drive_.RootID(), "gone");
         return t.Object(*f, "gone");
       },
       {},
       "",
       "can't read dangling shortcut",
       noCall},
      {"a document from 0 to 99 gives 100 bytes and no size",
       {},
       report,
       {range(0, 99)},
       doc.substr(0, 100),
       "",
       [](const std::vector<LoggedRequest>& log, fs::Object& o) {
         auto got = Route(log, "export");
         ASSERT_EQ(got.size(), 1u);
         EXPECT_FALSE(got[0].headers.contains("Range"));
         EXPECT_EQ(o.Size(), -1);
       }},
      {"a document read whole learns its size",
       {},
       report,
       {},
       doc,
       "",
       [](const std::vector<LoggedRequest>&, fs::Object& o) { EXPECT_EQ(o.Size(), 300); }},
      {"a document is not read from 10",
       {},
       report,
       {std::make_shared<fs::SeekOption>(10)},
       "",
       "partial downloads are not supported while exporting Google Documents",
       noCall},
      {"a document is not read by a suffix",
       {},
       report,
       {range(-1, 10)},
       "",
       "partial downloads are not supported while exporting Google Documents",
       noCall},
      {"a link file from 100 to 149", {}, linked, {range(100, 149)}, link.substr(100, 50), "", noCall},
      {"a link file's last 10 bytes", {}, linked, {range(-1, 10)}, link.substr(290), "", noCall},
      {"a link file past its end", {}, linked, {std::make_shared<fs::SeekOption>(400)}, "", "", noCall},
      {"a link file's suffix longer than it", {}, linked, {range(-1, 1000)}, link, "", noCall},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    drive_.Reset();
    auto f = OpenDrive(c.settings);
    ASSERT_TRUE(f);
    fs::ObjectPtr o = c.object(*this, f);
    ASSERT_TRUE(o);
    drive_.ClearLog();
    ReadOut got = Read(*o, c.options);
    if (c.err.empty()) {
      EXPECT_FALSE(got.err) << got.err.Message();
      EXPECT_EQ(got.data, c.want);
    } else {
      EXPECT_NE(got.err.Message().find(c.err), std::string::npos) << got.err.Message();
      EXPECT_EQ(got.data, "");
    }
    c.check(drive_.Log(), *o);
  }
}

// A failed v2 look-up leaves the download on the regular address, and the
// next open asks again.
TEST_F(DriveDownloadTest, FailedV2LookUpIsAskedAgain) {
  auto f = OpenDrive({{"v2_download_min_size", "0"}});
  ASSERT_TRUE(f);
  drive_.AddFile(drive_.RootID(), "a.bin", "abc");
  auto o = Object(*f, "a.bin");
  ASSERT_TRUE(o);
  drive_.AddFault({.route = "v2.files.get", .status = 404, .reason = "notFound", .message = "File not found"});
  ReadOut first = Read(*o);
  EXPECT_FALSE(first.err) << first.err.Message();
  EXPECT_EQ(first.data, "abc");
  EXPECT_EQ(drive_.Count("files.download"), 1);
  EXPECT_EQ(drive_.Count("download.v2"), 0);

  testing::LogCapture log;
  ReadOut second = Read(*o);
  EXPECT_EQ(second.data, "abc");
  EXPECT_EQ(drive_.Count("v2.files.get"), 2);
  EXPECT_EQ(drive_.Count("download.v2"), 1);
  EXPECT_TRUE(log.Has("DEBUG: Using v2 download: " + drive_.URL("/download/" + dynamic_cast<fs::IDer&>(*o).ID())));
  // Once taken, the v2 address serves every later open without a look-up.
  (void)Read(*o);
  EXPECT_EQ(drive_.Count("v2.files.get"), 2);
  EXPECT_EQ(drive_.Count("download.v2"), 2);
}

// A server that ignores ranges: a whole answer serves a range from 0, cut
// at its end; for a range from above 0 it is refused, so that a resumed
// download or an offset read never takes the file's first bytes for
// later ones.
TEST_F(DriveDownloadTest, RangesAnsweredWholeAreNeverSpliced) {
  const std::string data = Pattern(2000);
  auto f = OpenDrive();
  ASSERT_TRUE(f);
  drive_.AddFile(drive_.RootID(), "a.bin", data);
  auto o = Object(*f, "a.bin");
  ASSERT_TRUE(o);
  drive_.AddFault({.route = "files.download", .times = -1, .kind = FaultKind::kIgnoreRange});

  ReadOut head = Read(*o, {std::make_shared<fs::RangeOption>(0, 4)});
  EXPECT_FALSE(head.err) << head.err.Message();
  EXPECT_EQ(head.data, data.substr(0, 5));
  ReadOut offset = Read(*o, {std::make_shared<fs::RangeOption>(10, 14)});
  EXPECT_EQ(offset.data, "");
  EXPECT_NE(offset.err.Message().find("the server ignored the range \"bytes=10-14\""), std::string::npos)
      << offset.err.Message();

  // The download breaks off at 1100 bytes; the reopen from there is
  // answered with the whole file and refused: the bytes given stay the
  // file's first 1100, followed by an error, never by its start again.
  drive_.ClearFaults();
  drive_.AddFault({.route = "files.download", .times = 1, .kind = FaultKind::kCutBody, .bytes = 1100});
  drive_.AddFault({.route = "files.download", .times = -1, .kind = FaultKind::kIgnoreRange});
  drive_.ClearLog();
  Error reopened;
  ReadOut resumed = OnClock([&] {
    auto in = fs::operations::Open(ctx_, o, {});
    if (!in) return ReadOut{"", in.error()};
    ReadOut out = ReadThrough(**in);
    // The read that broke off reports its own error; the refused reopen
    // is what the reader says from then on.
    char c;
    reopened = (*in)->Read(io::Bytes(&c, 1)).err;
    (void)(*in)->Close();
    return out;
  });
  EXPECT_TRUE(resumed.err);
  EXPECT_NE(reopened.Message().find("the server ignored the range \"bytes=1100-\""), std::string::npos)
      << reopened.Message();
  EXPECT_EQ(resumed.data, data.substr(0, resumed.data.size()));
  EXPECT_LE(resumed.data.size(), 1100u);
  auto downloads = Route(drive_.Log(), "files.download");
  ASSERT_GE(downloads.size(), 2u);
  EXPECT_FALSE(downloads[0].headers.contains("Range"));
  EXPECT_EQ(downloads[1].headers.at("Range"), "bytes=1100-");

  // With ranges honoured the same break is mended from byte 1100 on.
  drive_.ClearFaults();
  drive_.AddFault({.route = "files.download", .times = 1, .kind = FaultKind::kCutBody, .bytes = 1100});
  ReadOut mended = OnClock([&] {
    auto in = fs::operations::Open(ctx_, o, {});
    if (!in) return ReadOut{"", in.error()};
    ReadOut out = ReadThrough(**in);
    (void)(*in)->Close();
    return out;
  });
  EXPECT_FALSE(mended.err) << mended.err.Message();
  EXPECT_TRUE(mended.data == data);
}

// Removal: to the trash or for good, a shortcut and never its target, and
// nothing at all for an entry with two parents.
TEST_F(DriveDownloadTest, RemoveCases) {
  struct Case {
    std::string name;
    Simple settings;
    bool shortcut = false;
    bool twoParents = false;
    std::string err;
    bool trashed = false;  // the item removed, when not gone
    bool gone = false;
  };
  const std::vector<Case> cases = {
      {"to the trash by default", {}, false, false, "", true, false},
      {"for good without use_trash", {{"use_trash", "false"}}, false, false, "", false, true},
      {"two parents refused", {}, false, true, "can't delete safely - has multiple parents", false, false},
      {"a shortcut removes itself", {{"use_trash", "false"}}, true, false, "", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    drive_.Reset();
    auto f = OpenDrive(c.settings);
    ASSERT_TRUE(f);
    const std::string other = drive_.AddFolder(drive_.RootID(), "other");
    testing::ItemSeed seed;
    if (c.twoParents) seed.more_parents = {other};
    const std::string target = drive_.AddFile(c.shortcut ? other : drive_.RootID(), "a.bin", "a", seed);
    const std::string removed = c.shortcut ? drive_.AddShortcut(drive_.RootID(), "a.bin", target) : target;
    auto o = Object(*f, "a.bin");
    ASSERT_TRUE(o);
    drive_.ClearLog();
    Error err = OnClock([&] { return o->Remove(ctx_); });
    if (c.err.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_EQ(err.Message(), c.err);
      EXPECT_TRUE(drive_.Log().empty());
    }
    auto item = drive_.Item(removed);
    EXPECT_EQ(!item, c.gone);
    if (item) EXPECT_EQ(item->explicitly_trashed, c.trashed);
    // The target of a shortcut stays as it was.
    if (c.shortcut) {
      auto kept = drive_.Item(target);
      ASSERT_TRUE(kept);
      EXPECT_FALSE(kept->trashed);
    }
  }
}

// Content updates by kind: the way a regular file's content goes by its
// size, and the refusals that come before any content is sent.
TEST_F(DriveDownloadTest, UpdateCases) {
  struct Case {
    std::string name;
    Simple settings;
    std::string path;     // the object updated
    std::string srcName;  // the source's name (its type by extension)
    std::string data;
    bool sizeKnown;
    std::string err;
    std::vector<std::string> routes;  // the upload routes of the log, in order
  };
  const std::vector<Case> cases = {
      {"0 bytes of known size in one request", {}, "a.bin", "a.bin", "", true, "", {"upload.multipart"}},
      {"unknown size by session", {}, "a.bin", "a.bin", "abc", false, "", {"upload.resumable", "upload.chunk"}},
      {"a document of another import type",
       {{"import_formats", "xlsx"}},
       "report.docx",
       "report.xlsx",
       "x",
       true,
       "can't change google document type (o: \"application/vnd.google-apps.document\", src: "
       "\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet\", import: "
       "\"application/vnd.google-apps.spreadsheet\")",
       {}},
      {"a document without import formats",
       {},
       "report.docx",
       "report.docx",
       "x",
       true,
       "can't update google document type without --drive-import-formats",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    drive_.Reset();
    auto f = OpenDrive(c.settings);
    ASSERT_TRUE(f);
    drive_.AddFile(drive_.RootID(), "a.bin", "old");
    drive_.AddDocument(drive_.RootID(), "report", testing::DocKind::kDocument);
    auto o = Object(*f, c.path);
    ASSERT_TRUE(o);
    drive_.ClearLog();
    Error err = OnClock([&] {
      io::StringReader in(c.data);
      auto src = fs::object::NewStaticObjectInfo(c.srcName, time::Time::Unix(1700000000, 0),
                                                 c.sizeKnown ? static_cast<int64_t>(c.data.size()) : -1, true);
      return o->Update(ctx_, in, src, {});
    });
    if (c.err.empty()) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(o->Size(), static_cast<int64_t>(c.data.size()));
      EXPECT_EQ(drive_.Find(c.path)->content, c.data);
    } else {
      EXPECT_EQ(err.Message(), c.err);
    }
    std::vector<std::string> routes;
    for (const auto& r : drive_.Log()) {
      if (r.route.starts_with("upload.")) routes.push_back(r.route);
    }
    EXPECT_EQ(routes, c.routes);
  }
}

// A resolved shortcut updated: the new file is uploaded first and the
// shortcut removed after, so a failed upload leaves the shortcut there.
TEST_F(DriveDownloadTest, ShortcutUpdatedOnlyAfterItsUpload) {
  auto f = OpenDrive({{"use_trash", "false"}});
  ASSERT_TRUE(f);
  const std::string other = drive_.AddFolder(drive_.RootID(), "other");
  const std::string target = drive_.AddFile(other, "a.bin", "old");
  const std::string shortcut = drive_.AddShortcut(drive_.RootID(), "a.bin", target);
  auto o = Object(*f, "a.bin");
  ASSERT_TRUE(o);
  const std::string id = dynamic_cast<fs::IDer&>(*o).ID();
  ASSERT_EQ(id, target + "\t" + shortcut);
  auto update = [&](const std::string& data) {
    return OnClock([&] {
      io::StringReader in(data);
      auto src = fs::object::NewStaticObjectInfo("a.bin", time::Time::Unix(1700000000, 0),
                                                 static_cast<int64_t>(data.size()), true);
      return o->Update(ctx_, in, src, {});
    });
  };

  drive_.AddFault({.path = "/upload/*", .times = -1, .status = 400, .reason = "badRequest", .message = "Bad"});
  Error err = update("new");
  ASSERT_TRUE(err);
  auto kept = drive_.Item(shortcut);
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->trashed);
  EXPECT_EQ(drive_.Item(target)->content, "old");
  EXPECT_EQ(dynamic_cast<fs::IDer&>(*o).ID(), id);
  EXPECT_EQ(Named(drive_.RootID(), "a.bin"), 1);

  drive_.ClearFaults();
  err = update("new");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_FALSE(drive_.Item(shortcut));
  EXPECT_EQ(drive_.Item(target)->content, "old");
  auto made = drive_.Find("a.bin");
  ASSERT_TRUE(made);
  EXPECT_EQ(made->content, "new");
  EXPECT_EQ(dynamic_cast<fs::IDer&>(*o).ID(), made->id);
  EXPECT_EQ(o->Size(), 3);
  EXPECT_EQ(Named(drive_.RootID(), "a.bin"), 1);
}

// Metadata read on demand once, then kept; with the metadata option on,
// the listing has read it already.
TEST_F(DriveDownloadTest, MetadataFetchedOnce) {
  testing::ItemSeed seed;
  seed.description = "holiday";
  seed.properties = {{"camera", "X100"}};
  seed.modified = time::Parse(time::kRFC3339, "2024-03-05T14:07:09.123Z").value();
  for (bool option : {false, true}) {
    SCOPED_TRACE(option ? "metadata option on" : "metadata option off");
    drive_.Reset();
    auto f = OpenDrive({}, "", 3, option);
    ASSERT_TRUE(f);
    drive_.AddFile(drive_.RootID(), "a.jpg", "jpeg", seed);
    auto o = Object(*f, "a.jpg");
    ASSERT_TRUE(o);
    drive_.ClearLog();
    testing::LogCapture log;
    auto* m = dynamic_cast<fs::Metadataer*>(o.get());
    ASSERT_TRUE(m);
    auto first = OnClock([&] { return m->Metadata(ctx_); });
    ASSERT_TRUE(first) << first.error().Message();
    EXPECT_EQ(first->at("content-type"), "application/octet-stream");
    EXPECT_EQ(first->at("mtime"), "2024-03-05T14:07:09.123Z");
    // The fields beyond the base list are read only with the option on.
    EXPECT_EQ(first->contains("camera"), option);
    EXPECT_EQ(first->contains("description"), option);
    EXPECT_EQ(log.Has("DEBUG: Fetching metadata"), !option);
    auto second = OnClock([&] { return m->Metadata(ctx_); });
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, *first);
    int gets = 0;
    for (const auto& r : drive_.Log()) gets += r.route == "files.get";
    EXPECT_EQ(gets, option ? 0 : 1);
  }
}

// The look-up by path matches a document by its export name only, unless
// documents are skipped; a document's sums are empty, other kinds refused.
TEST_F(DriveDownloadTest, LookUpOfDocumentsByPath) {
  struct Case {
    bool skipGdocs;
    std::string path;
    bool found;
    std::string extension;  // of the look-up
    std::string mimeType;   // of the record found
  };
  const std::vector<Case> cases = {
      {false, "report.docx", true, ".docx", "application/vnd.google-apps.document"},
      {false, "report", false, "", ""},
      {true, "report.docx", false, "", ""},
      {true, "report", true, "", "application/vnd.google-apps.document"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + (c.skipGdocs ? " skipping documents" : ""));
    drive_.Reset();
    auto f = OpenDrive({{"skip_gdocs", c.skipGdocs ? "true" : "false"}});
    ASSERT_TRUE(f);
    drive_.AddDocument(drive_.RootID(), "report", testing::DocKind::kDocument);
    auto info = OnClock([&] { return f->getRemoteInfoWithExport(ctx_, c.path); });
    if (!c.found) {
      ASSERT_FALSE(info);
      EXPECT_TRUE(Is(info.error(), fs::ErrorObjectMissing)) << info.error().Message();
      continue;
    }
    ASSERT_TRUE(info) << info.error().Message();
    EXPECT_EQ(info->extension, c.extension);
    EXPECT_EQ(info->info.MimeType, c.mimeType);
    EXPECT_EQ(info->isDocument, !c.skipGdocs);
    if (c.skipGdocs) EXPECT_EQ(info->exportName, "");
  }

  auto f = OpenDrive();
  ASSERT_TRUE(f);
  auto doc = Object(*f, "report.docx");
  ASSERT_TRUE(doc);
  auto md5 = doc->Hash(ctx_, fs::hash::MD5);
  ASSERT_TRUE(md5);
  EXPECT_EQ(*md5, "");
  auto crc = doc->Hash(ctx_, fs::hash::CRC32);
  ASSERT_FALSE(crc);
  EXPECT_TRUE(Is(crc.error(), fs::hash::ErrUnsupported));
}

// Readers of an entry's size, sums and identifier while other tasks learn
// a document's size and replace a file's record: every field is read
// whole, old or new (the thread sanitizer run sees any unguarded access).
TEST_F(DriveDownloadTest, FieldsReplacedWhileRead) {
  auto f = OpenDrive();
  ASSERT_TRUE(f);
  drive_.AddFile(drive_.RootID(), "a.bin", "abc");
  drive_.AddFile(drive_.RootID(), "b.bin", "defgh");
  auto a = std::dynamic_pointer_cast<drive::Object>(Object(*f, "a.bin"));
  auto a0 = std::dynamic_pointer_cast<drive::Object>(Object(*f, "a.bin"));
  auto b0 = std::dynamic_pointer_cast<drive::Object>(Object(*f, "b.bin"));
  ASSERT_TRUE(a && a0 && b0);
  const std::string aID = a0->ID(), bID = b0->ID();
  std::atomic<bool> stop{false};
  std::jthread writer([&] {
    for (int i = 0; i < 2000; i++) a->replaceRecord(*(i % 2 ? a0 : b0));
    stop = true;
  });
  int reads = 0;
  while (!stop) {
    const int64_t size = a->Size();
    EXPECT_TRUE(size == 3 || size == 5) << size;
    const std::string id = a->ID();
    EXPECT_TRUE(id == aID || id == bID) << id;
    EXPECT_TRUE(a->Hash(ctx_, fs::hash::MD5));
    (void)a->ModTime(ctx_);
    reads++;
  }
  writer.join();
  EXPECT_GT(reads, 0);
}

}  // namespace
}  // namespace ferrow::backend::drive
