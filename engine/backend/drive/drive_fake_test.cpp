// The Drive API client, the retry rule and the document formats against
// the fake Drive server.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <future>
#include <random>
#include <thread>

#include "backend/drive/drive.h"
#include "backend/drive/drive_testing.h"
#include "base/encoding/base64.h"
#include "base/strfmt/format.h"
#include "fs/configmap.h"
#include "fs/fserrors/fserrors.h"
#include "fs/fshttp/transport.h"
#include "testing/fake_drive.h"
#include "testing/log_capture.h"

namespace ferrow::backend::drive {
namespace {

using api::Params;

// Runs the whole input through one digest and writes it as lower-case hex, high half of each byte
// first, the form Drive uses for its checksums. A byte 0x3c takes index 3 and then index 12 of
// kHex and becomes "3c".
std::string HexDigest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < n; i++) {
    hex += kHex[out[i] >> 4];
    hex += kHex[out[i] & 15];
  }
  return hex;
}

// Fixture for tests that need a real Fs talking to the fake. A test calls MakeFs first, because
// that also sets ctx_, the context the later calls run under. PacedGet then sends a call through
// the remote's own pacer and retry rule instead of calling the service directly.
class DriveFakeTest : public FakeDriveTest {
 protected:
  // A remote over the fake with the given settings, its pacer on the test's
  // clock and low_level_retries as given.
  std::shared_ptr<Fs> MakeFs(fs::config::configmap::Simple settings = {}, int retries = 10) {
    // Set after the caller's settings, so these two keys win over whatever was passed in.
    settings.Set("type", "drive");
    settings.Set("token", TokenJSON());
    // The map is moved into params_ before its address goes to ConfigMap below. Holding it by
    // unique_ptr keeps that address valid when a second MakeFs call in the same test grows the
    // vector.
    params_.push_back(std::make_unique<fs::config::configmap::Simple>(std::move(settings)));
    auto info = fs::Find("drive");
    EXPECT_TRUE(info);
    auto m = fs::ConfigMap("drive", (*info)->Options, "gd", params_.back().get());
    // The retry count is written before newFs gets the context. Each MakeFs call replaces ctx_, so
    // a test that builds two remotes runs its later calls under the context of the last one.
    auto [ctx, ci] = fs::AddConfig(context::Background());
    ci->LowLevelRetries = retries;
    ctx_ = ctx;
    auto f = newFs(ctx_, "gd", "", m, clock_);
    EXPECT_TRUE(f) << f.error().Message();
    // A failed setup gives null as well as a test failure, so callers assert on the pointer before
    // using it.
    return f ? *f : nullptr;
  }

  // One paced call of a files.get, as every Drive call is made.
  Error PacedGet(Fs& f, const Context& ctx, const std::string& id) {
    // The pacer was built on clock_, so its waits belong to the test's clock and the call is run
    // through OnClock.
    return OnClock([&] {
      return f.pacer->Call(ctx, [&] {
        auto got = f.svc()->FilesGet(ctx, id, {{"fields", {"id,name"}}, {"supportsAllDrives", {"true"}}});
        // shouldRetry sees successes too, as an empty error. Its verdict goes to the pacer as an
        // Attempt, and the pacer ends the loop at the low_level_retries given to MakeFs: with 2, a
        // lasting 503 costs two requests.
        auto [retry, err] = f.shouldRetry(ctx, got ? Error() : got.error());
        return lib::pacer::Attempt{retry, err};
      });
    });
  }

  // Owns the settings of each remote made, for as long as the test runs, since MakeFs hands out
  // only plain pointers to them.
  std::vector<std::unique_ptr<fs::config::configmap::Simple>> params_;
};

// A folder, and 3 MiB of every byte value by one multipart create: the
// download is the source and the sums are the local ones.
TEST_F(DriveFakeTest, MultipartCreateAndDownload) {
  auto f = MakeFs();
  ASSERT_TRUE(f);
  auto svc = f->svc();
  api::File folder;
  folder.Name = "photos";
  folder.MimeType = std::string(kDriveFolderType);
  folder.Parents = {"root"};
  auto made = svc->FilesCreate(ctx_, folder, {{"fields", {"id,name,mimeType,parents"}}, {"supportsAllDrives", {"true"}}});
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(made->MimeType, kDriveFolderType);
  EXPECT_EQ(made->Parents, std::vector<std::string>{drive_.RootID()});

  // 3 << 20 is 3145728 bytes. The first 256 are 0 to 255 in order, so zero, CR and LF are sure to
  // be in the body, and the rest come from a generator with a fixed seed, so each run sends the
  // same data.
  std::string data(3 << 20, '\0');
  std::mt19937 gen(7);
  for (std::size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i < 256 ? i : gen() & 0xff);
  io::StringReader source(data);
  api::File meta;
  meta.Name = "a.bin";
  meta.Parents = {made->Id};
  meta.ModifiedTime = "2024-03-05T14:07:09.123Z";
  // The media body gets the address of the reader, so source has to outlive the create call.
  api::MediaBody media{&source, static_cast<int64_t>(data.size()), "application/octet-stream"};
  // The checksums and the size are asked for by name, because a reply carries only the fields that
  // were requested.
  auto file = svc->FilesCreate(ctx_, meta,
                               {{"fields", {"id,size,md5Checksum,sha1Checksum,sha256Checksum,modifiedTime"}},
                                {"supportsAllDrives", {"true"}}},
                               &media);
  ASSERT_TRUE(file) << file.error().Message();
  EXPECT_EQ(file->Size, static_cast<int64_t>(data.size()));
  EXPECT_EQ(file->Md5Checksum, HexDigest(EVP_md5(), data));
  EXPECT_EQ(file->Sha1Checksum, HexDigest(EVP_sha1(), data));
  EXPECT_EQ(file->Sha256Checksum, HexDigest(EVP_sha256(), data));
  EXPECT_EQ(file->ModifiedTime, "2024-03-05T14:07:09.123Z");
  // The folder made above went without media and does not count here, so 1 means the 3 MiB went up
  // in a single request.
  EXPECT_EQ(drive_.Count("upload.multipart"), 1);

  auto body = svc->FilesGetMedia(ctx_, file->Id, {});
  ASSERT_TRUE(body) << body.error().Message();
  auto got = io::ReadAll(*(*body)->Body);
  ASSERT_TRUE(got);
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 3 MiB strings on a mismatch.
  EXPECT_TRUE(*got == data);

  // The record written by the client holds only what was set, and what a
  // call names as sent anyway.
  api::File untrash;
  // False is the value an untouched record has, so it is left out of the JSON unless the field is
  // named here.
  untrash.ForceSendFields = {"trashed"};
  EXPECT_EQ(api::ToJSON(untrash), R"({"trashed":false})");
  // The keys come out in the order of the record and not of assignment: modifiedTime stands before
  // parents although Parents was set first.
  EXPECT_EQ(api::ToJSON(meta), R"({"name":"a.bin","modifiedTime":"2024-03-05T14:07:09.123Z","parents":[")" +
                                   made->Id + R"("]})");
}

// The fake answers each term of the query grammar; an unknown term and an
// unknown field are the Drive API error 400.
TEST_F(DriveFakeTest, QueryTermsAndFieldErrors) {
  auto f = MakeFs();
  ASSERT_TRUE(f);
  const std::string a = drive_.AddFolder(drive_.RootID(), "a");
  const std::string b = drive_.AddFolder(drive_.RootID(), "b");
  // The name holds both characters that need escaping inside a quoted query string, a single quote
  // and a backslash.
  drive_.AddFile(a, "it's a \\ name", "x");
  // 1700000000 is 2023-11-14T22:13:20Z, a little after the 22:00:00 bound used in the queries
  // below, so >= must find this file and <= must not.
  drive_.AddFile(b, "plain", "y", {.modified = time::Time::Unix(1700000000, 0)});
  drive_.AddFolder(b, "sub");
  // Returns the names sorted, so the cases do not depend on the order in which the fake lists
  // files. A failed listing is passed on as the error, which the unknown term below relies on.
  auto names = [&](const std::string& q) -> Result<std::vector<std::string>> {
    auto list = f->svc()->FilesList(ctx_, {{"q", {q}}, {"fields", {"files(name)"}}, {"pageSize", {"1000"}}});
    if (!list) return Unexpected(list.error());
    std::vector<std::string> out;
    for (const auto& file : list->Files) out.push_back(file.Name);
    std::sort(out.begin(), out.end());
    return out;
  };
  struct Case {
    std::string q;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"name='it\\'s a \\\\ name' and trashed=false", {"it's a \\ name"}},
      {"('" + a + "' in parents or '" + b + "' in parents) and trashed=false", {"it's a \\ name", "plain", "sub"}},
      {"'" + b + "' in parents and mimeType!='application/vnd.google-apps.folder'", {"plain"}},
      {"'" + b + "' in parents and modifiedTime >= '2023-11-14T22:00:00' and mimeType!='application/vnd.google-apps.folder'",
       {"plain"}},
      {"'" + b + "' in parents and modifiedTime <= '2023-11-14T22:00:00'", {}},
  };
  for (const Case& c : cases) {
    auto got = names(c.q);
    ASSERT_TRUE(got) << c.q << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.q;
  }
  // The term is Drive syntax, but the fake does not answer it. A client change that starts to use
  // a new term therefore fails here with a 400 until the fake learns it.
  auto unknown = names("name contains 'x'");
  ASSERT_FALSE(unknown);
  ASSERT_NE(api::AsAPIError(unknown.error()), nullptr);
  EXPECT_EQ(api::AsAPIError(unknown.error())->Code, 400);
  // The misspelt nmae has to be refused and not silently ignored, so that a typing error in a
  // field list shows up in a test.
  auto field = f->svc()->FilesList(ctx_, {{"q", {"trashed=false"}}, {"fields", {"files(id,nmae)"}}});
  ASSERT_FALSE(field);
  ASSERT_NE(api::AsAPIError(field.error()), nullptr);
  EXPECT_EQ(api::AsAPIError(field.error())->Code, 400);
  EXPECT_NE(field.error().Message().find("Invalid field selection"), std::string::npos) << field.error().Message();
}

// The answers of files.get other than a plain record: part of the content, a body that cannot be
// parsed and an unknown id. The record parser is then called directly with bad input to check what
// its messages reveal.
TEST_F(DriveFakeTest, RangeAndNotJSONAndNotFound) {
  auto f = MakeFs();
  ASSERT_TRUE(f);
  std::string data;
  for (int i = 0; i < 100; i++) data += static_cast<char>(i);
  const std::string id = drive_.AddFile(drive_.RootID(), "hundred", data);
  fshttp::Headers range;
  // A suffix range asks for the last 10 bytes. Of 100 bytes those are offsets 90 to 99, hence
  // substr(90) below, and the status is 206 and not 200.
  range.Set("Range", "bytes=-10");
  auto body = f->svc()->FilesGetMedia(ctx_, id, {}, range);
  ASSERT_TRUE(body) << body.error().Message();
  EXPECT_EQ((*body)->StatusCode, 206);
  auto got = io::ReadAll(*(*body)->Body);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, data.substr(90));

  // A 2xx answer that is not JSON: the error names the byte, not the text.
  drive_.AddFault({.route = "files.get", .kind = testing::FaultKind::kNotJSON});
  auto bad = f->svc()->FilesGet(ctx_, id, {{"fields", {"id"}}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("drive file: invalid JSON at byte ")) << bad.error().Message();

  // The fault above was used up by one call, so this request reaches the fake's ordinary lookup
  // and fails because of its id.
  auto missing = f->svc()->FilesGet(ctx_, "nosuchid", {{"fields", {"id"}}});
  ASSERT_FALSE(missing);
  const api::APIError* e = api::AsAPIError(missing.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, 404);
  ASSERT_FALSE(e->Errors.empty());
  EXPECT_EQ(e->Errors[0].Reason, "notFound");
  EXPECT_EQ(missing.error().Message(), "Error 404: File not found: nosuchid., notFound");

  // Records read with a wrong shape say which field, never its value.
  auto shape = api::FileFromJSON(R"({"id":"x","size":"12secret"})");
  ASSERT_FALSE(shape);
  EXPECT_EQ(shape.error().Message(), "drive file: field \"size\" is not a 64-bit integer");
  // The string is never closed, which is a syntax error and not a wrong field. That message must
  // not quote the input either.
  auto broken = api::FileFromJSON(R"({"id":"secret)");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Message().find("secret"), std::string::npos) << broken.error().Message();
}

// A resumable session through the authorised client: a chunk past the held
// bytes is 400, half a chunk taken gives 308 with the shorter range, and a
// repeated last chunk gets the record again.
TEST_F(DriveFakeTest, ResumableSession) {
  auto f = MakeFs();
  ASSERT_TRUE(f);
  auto client = f->client();
  const int64_t total = 1 << 20;
  const std::string data(total, 'r');
  fshttp::Request start("POST", drive_.URL("/upload/drive/v3/files?uploadType=resumable&fields=id,size"));
  // The opening request carries only the metadata. The type and size of the content are announced
  // in the X-Upload headers, while Content-Length stays the length of this small record.
  const std::string record = R"({"name":"big.bin","parents":["root"]})";
  start.Body = std::make_shared<io::StringReader>(record);
  start.ContentLength = static_cast<int64_t>(record.size());
  start.Header.Set("Content-Type", "application/json; charset=UTF-8");
  start.Header.Set("X-Upload-Content-Type", "application/octet-stream");
  start.Header.Set("X-Upload-Content-Length", std::to_string(total));
  auto session = client->Do(ctx_, start);
  ASSERT_TRUE(session) << session.error().Message();
  ASSERT_EQ((*session)->StatusCode, 200);
  // The Location header is the address of the session, and each chunk below is sent to it.
  const std::string location = (*session)->Header.Get("Location");
  ASSERT_FALSE(location.empty());

  // Both ends are inclusive, as in Content-Range, so the length is to - from + 1. chunk(0, 524287)
  // sends 524288 bytes under "bytes 0-524287/1048576".
  auto chunk = [&](int64_t from, int64_t to) {
    fshttp::Request put("PUT", location);
    const std::string part = data.substr(from, to - from + 1);
    put.Body = std::make_shared<io::StringReader>(part);
    put.ContentLength = static_cast<int64_t>(part.size());
    put.Header.Set("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" +
                                        std::to_string(total));
    auto resp = client->Do(ctx_, put);
    EXPECT_TRUE(resp);
    return resp ? std::move(*resp) : nullptr;
  };
  // The session holds nothing yet, so a chunk starting at 524288 would leave a gap. The later
  // steps also show that the refusal does not end the session.
  auto past = chunk(512 << 10, total - 1);
  ASSERT_TRUE(past);
  EXPECT_EQ(past->StatusCode, 400);

  // Of the 524288 bytes sent next the fake keeps the first half, 262144. The Range header names
  // the last byte held, so it ends at 262143, and the sender has to go on from there and not from
  // the end of what it sent.
  drive_.AddFault({.route = "upload.chunk", .kind = testing::FaultKind::kPartialChunk});
  auto half = chunk(0, (512 << 10) - 1);
  ASSERT_TRUE(half);
  EXPECT_EQ(half->StatusCode, 308);
  EXPECT_EQ(half->Header.Get("Range"), "bytes=0-262143");

  // 256 << 10 is 262144, the first byte not yet held. This chunk reaches the last byte of the
  // total, which finishes the file and turns the 308 into a 200 with the record.
  auto rest = chunk(256 << 10, total - 1);
  ASSERT_TRUE(rest);
  ASSERT_EQ(rest->StatusCode, 200);
  auto first = io::ReadAll(*rest->Body);
  auto again = chunk(256 << 10, total - 1);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->StatusCode, 200);
  auto second = io::ReadAll(*again->Body);
  ASSERT_TRUE(first && second);
  // The record includes the id, so equal bodies mean that the repeated chunk gave the same file
  // and did not create a second one.
  EXPECT_EQ(*first, *second);
  auto rec = api::FileFromJSON(*first);
  ASSERT_TRUE(rec) << rec.error().Message();
  EXPECT_EQ(rec->Size, total);
}

// The other calls of the client: update with parents moved, copy, trash
// and untrash, delete, the trash emptied, the quota as strings, shared
// drives and the version 2 download address.
TEST_F(DriveFakeTest, UpdateCopyDeleteAboutDrivesAndV2) {
  // With this setting the remote has a version 2 service as well, which the download address at
  // the end of the test needs.
  auto f = MakeFs({{"v2_download_min_size", "0"}});
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->v2Svc());
  auto svc = f->svc();
  const Params all{{"supportsAllDrives", {"true"}}, {"fields", {"id,name,parents,trashed,description,size"}}};
  const std::string a = drive_.AddFolder(drive_.RootID(), "a");
  const std::string b = drive_.AddFolder(drive_.RootID(), "b");
  const std::string id = drive_.AddFile(a, "f.txt", "0123456789");

  api::File change;
  change.Name = "g.txt";
  change.Description = "moved";
  // A move is made with query parameters and not through the record, so change.Parents stays
  // empty. Without removeParents the file would still be in a, and the check for exactly one
  // parent would fail.
  Params move = all;
  move["addParents"] = {b};
  move["removeParents"] = {a};
  auto updated = svc->FilesUpdate(ctx_, id, change, move);
  ASSERT_TRUE(updated) << updated.error().Message();
  EXPECT_EQ(updated->Name, "g.txt");
  EXPECT_EQ(updated->Parents, std::vector<std::string>{b});
  EXPECT_EQ(updated->Description, "moved");
  EXPECT_EQ(updated->Size, 10);

  api::File copyMeta;
  copyMeta.Name = "copy.txt";
  copyMeta.Parents = {a};
  auto copied = svc->FilesCopy(ctx_, id, copyMeta, all);
  ASSERT_TRUE(copied) << copied.error().Message();
  EXPECT_EQ(drive_.Item(copied->Id)->content, "0123456789");

  api::File trash;
  trash.Trashed = true;
  ASSERT_TRUE(svc->FilesUpdate(ctx_, copied->Id, trash, all));
  EXPECT_TRUE(drive_.Item(copied->Id)->trashed);
  api::File untrash;
  // Without the forced field the record would be sent as an empty object, and the file would stay
  // in the trash.
  untrash.ForceSendFields = {"trashed"};
  auto back = svc->FilesUpdate(ctx_, copied->Id, untrash, all);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->Trashed);
  EXPECT_FALSE(drive_.Item(copied->Id)->trashed);

  // Trashed a second time, because the untrash just above has to be undone before emptying the
  // trash can remove the file.
  ASSERT_TRUE(svc->FilesUpdate(ctx_, copied->Id, trash, all));
  // The call returns an Error, which tests true when it holds one, so EXPECT_FALSE here means
  // success. The same goes for FilesDelete below.
  EXPECT_FALSE(svc->FilesEmptyTrash(ctx_, {}));
  EXPECT_FALSE(drive_.Item(copied->Id));
  // The original file was moved into b above, so deleting that folder has to remove it too.
  EXPECT_FALSE(svc->FilesDelete(ctx_, b, {{"supportsAllDrives", {"true"}}}));
  EXPECT_FALSE(drive_.Item(id)) << "a folder goes with all below it";

  drive_.AddFile(a, "h.bin", std::string(1000, 'h'));
  // 1 << 40 is 1099511627776, more than 32 bits hold. The shift starts from an int64_t because
  // shifting a plain int that far is undefined.
  drive_.SetQuotaLimit(int64_t{1} << 40);
  auto about = svc->AboutGet(ctx_, {{"fields", {"storageQuota"}}});
  ASSERT_TRUE(about) << about.error().Message();
  ASSERT_TRUE(about->StorageQuota);
  EXPECT_EQ(about->StorageQuota->Limit, int64_t{1} << 40);
  EXPECT_GE(about->StorageQuota->Usage, 1000);

  const std::string shared = drive_.AddSharedDrive("Team");
  // The false flag keeps this drive out of the listing, so exactly one drive is expected below.
  drive_.AddSharedDrive("Hidden", false);
  auto drives = svc->DrivesList(ctx_, {{"pageSize", {"100"}}, {"fields", {"drives(id,name),nextPageToken"}}});
  ASSERT_TRUE(drives) << drives.error().Message();
  ASSERT_EQ(drives->Drives.size(), 1u);
  EXPECT_EQ(drives->Drives[0].Name, "Team");
  auto one = svc->DrivesGet(ctx_, shared, {{"fields", {"name,id"}}});
  ASSERT_TRUE(one) << one.error().Message();
  EXPECT_EQ(one->Id, shared);

  const std::string big = drive_.AddFile(a, "v2.bin", "abcdefghij");
  auto v2 = f->v2Svc()->FilesGet(ctx_, big, {{"fields", {"downloadUrl"}}});
  ASSERT_TRUE(v2) << v2.error().Message();
  ASSERT_FALSE(v2->DownloadUrl.empty());
  // The version 2 address is fetched as an ordinary request through the authorised client. Range
  // ends are inclusive, so 2-4 is three bytes, "cde" of "abcdefghij".
  fshttp::Request get("GET", v2->DownloadUrl);
  get.Header.Set("Range", "bytes=2-4");
  auto resp = f->client()->Do(ctx_, get);
  ASSERT_TRUE(resp);
  EXPECT_EQ((*resp)->StatusCode, 206);
  EXPECT_EQ(*io::ReadAll(*(*resp)->Body), "cde");
}

// The query of the last request of a route, as the fake read it.
fshttp::Values LastQuery(const testing::FakeDrive& drive, std::string_view route) {
  // Kept as a local copy, so both iterators of the loop belong to the same container.
  const auto log = drive.Log();
  for (auto it = log.rbegin(); it != log.rend(); ++it) {
    if (it->route != route) continue;
    auto q = fshttp::ParseQuery(it->query);
    EXPECT_TRUE(q) << it->query;
    return q ? *q : fshttp::Values{};
  }
  ADD_FAILURE() << "no " << route << " request";
  return {};
}

// From a start page token, a file created, renamed and trashed shows up in
// the change listing page by page, until a page gives the new start token;
// a listing from that token is empty. Each call sends exactly the
// parameters given, and the fake knows every field asked for.
TEST_F(DriveFakeTest, ChangesFromStartPageToken) {
  auto f = MakeFs();
  ASSERT_TRUE(f);
  auto svc = f->svc();
  const Params start{{"supportsAllDrives", {"true"}}};
  auto token = svc->ChangesGetStartPageToken(ctx_, start);
  ASSERT_TRUE(token) << token.error().Message();
  ASSERT_FALSE(token->Token.empty());
  EXPECT_EQ(LastQuery(drive_, "changes.getStartPageToken"), start);

  const Params all{{"supportsAllDrives", {"true"}}, {"fields", {"id"}}};
  api::File meta;
  meta.Name = "a.txt";
  meta.Parents = {"root"};
  auto made = svc->FilesCreate(ctx_, meta, all);
  ASSERT_TRUE(made) << made.error().Message();
  api::File rename;
  rename.Name = "b.txt";
  ASSERT_TRUE(svc->FilesUpdate(ctx_, made->Id, rename, all));
  api::File trash;
  trash.Trashed = true;
  ASSERT_TRUE(svc->FilesUpdate(ctx_, made->Id, trash, all));

  // Pages of two split the three changes made above into a page of two and a page of one.
  auto listing = [](std::string page) {
    return Params{{"pageToken", {std::move(page)}},
                  {"fields", {"nextPageToken,newStartPageToken,changes(fileId,file(name,parents,mimeType))"}},
                  {"pageSize", {"2"}},
                  {"supportsAllDrives", {"true"}},
                  {"includeItemsFromAllDrives", {"true"}},
                  {"restrictToMyDrive", {"true"}}};
  };
  std::vector<api::Change> seen;
  std::string page = token->Token, next_start;
  int pages = 0;
  while (next_start.empty()) {
    // Stops a listing that never gives a new start token: at most four requests are sent before
    // the test fails.
    ASSERT_LT(++pages, 5) << "the listing does not end";
    const Params p = listing(page);
    auto list = svc->ChangesList(ctx_, p);
    ASSERT_TRUE(list) << list.error().Message();
    EXPECT_EQ(LastQuery(drive_, "changes.list"), p);
    EXPECT_LE(list->Changes.size(), 2u);
    // Comparing two booleans with != is an exclusive or. Each page has to carry exactly one of the
    // tokens: the next page while there is more, the new start token on the last page.
    EXPECT_TRUE(list->NextPageToken.empty() != list->NewStartPageToken.empty());
    seen.insert(seen.end(), list->Changes.begin(), list->Changes.end());
    page = list->NextPageToken;
    next_start = list->NewStartPageToken;
  }
  EXPECT_EQ(pages, 2);
  ASSERT_EQ(seen.size(), 3u) << "create, rename and trash are one change each";
  // Each change shows the file as it is at the time of the listing, not as it was when the change
  // was made. Even the entry for the creation as a.txt says b.txt.
  for (const auto& c : seen) {
    EXPECT_EQ(c.FileId, made->Id);
    ASSERT_TRUE(c.File);
    EXPECT_EQ(c.File->Name, "b.txt");
    EXPECT_EQ(c.File->Parents, std::vector<std::string>{drive_.RootID()});
    // The file was created with neither a type nor content, and this is the type the fake gives
    // it.
    EXPECT_EQ(c.File->MimeType, "application/octet-stream");
    EXPECT_TRUE(c.File->Id.empty()) << "only the fields asked for";
  }

  // The new start token serves as a page token here. With nothing changed since, the listing and
  // the start token call both give the same token back.
  auto after = svc->ChangesList(ctx_, listing(next_start));
  ASSERT_TRUE(after) << after.error().Message();
  EXPECT_TRUE(after->Changes.empty());
  EXPECT_EQ(after->NewStartPageToken, next_start);
  auto again = svc->ChangesGetStartPageToken(ctx_, start);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Token, next_start);
}

// A reader permission made the way metadata writes it, read back by get
// with the fields metadata reads and by list, then deleted: a get of it
// after is the Drive API error 404. A link share with an empty field list
// gets Drive's default fields.
TEST_F(DriveFakeTest, PermissionsCreateGetListDelete) {
  auto f = MakeFs();
  ASSERT_TRUE(f);
  auto svc = f->svc();
  const std::string id = drive_.AddFile(drive_.RootID(), "shared.txt", "x");

  api::Permission reader;
  reader.Role = "reader";
  reader.Type = "user";
  reader.EmailAddress = "friend@example.com";
  const Params create{{"supportsAllDrives", {"true"}}, {"sendNotificationEmail", {"false"}}};
  auto made = svc->PermissionsCreate(ctx_, id, reader, create);
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(LastQuery(drive_, "permissions.create"), create);
  ASSERT_FALSE(made->Id.empty());
  EXPECT_EQ(made->Role, "reader");
  EXPECT_EQ(made->Type, "user");

  // The star alone is not relied on for the nested records, so permissionDetails is asked for by
  // its own path.
  const Params get{{"fields", {"*,permissionDetails/*"}}, {"supportsAllDrives", {"true"}}};
  auto got = svc->PermissionsGet(ctx_, id, made->Id, get);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(LastQuery(drive_, "permissions.get"), get);
  EXPECT_EQ(got->Id, made->Id);
  EXPECT_EQ(got->Role, "reader");
  EXPECT_EQ(got->EmailAddress, "friend@example.com");
  EXPECT_EQ(got->Kind, "drive#permission");

  const Params list{{"fields", {"nextPageToken,permissions(id,type,role,emailAddress)"}},
                    {"supportsAllDrives", {"true"}}};
  auto listed = svc->PermissionsList(ctx_, id, list);
  ASSERT_TRUE(listed) << listed.error().Message();
  EXPECT_EQ(LastQuery(drive_, "permissions.list"), list);
  // Keyed by address, so the order of the list does not matter. The second entry is the owner,
  // which the fake gave the file without a call from this test.
  std::map<std::string, std::string> roles;
  for (const auto& p : listed->Permissions) roles[p.EmailAddress] = p.Role + "/" + p.Id;
  EXPECT_EQ(roles, (std::map<std::string, std::string>{{"friend@example.com", "reader/" + made->Id},
                                                       {"me@example.com", "owner/perm-me"}}));

  api::Permission link;
  link.Role = "reader";
  link.Type = "anyone";
  // The empty value still goes out as a fields parameter. The reply has to hold at least the type
  // checked here and the id used at the end of the test.
  auto shared = svc->PermissionsCreate(ctx_, id, link, {{"fields", {""}}, {"supportsAllDrives", {"true"}}});
  ASSERT_TRUE(shared) << shared.error().Message();
  EXPECT_EQ(shared->Type, "anyone");

  const Params del{{"supportsAllDrives", {"true"}}};
  Error gone = svc->PermissionsDelete(ctx_, id, made->Id, del);
  EXPECT_FALSE(gone) << gone.Message();
  EXPECT_EQ(LastQuery(drive_, "permissions.delete"), del);
  // The permission is gone but the file is still there, so the 404 is about the permission id.
  auto missing = svc->PermissionsGet(ctx_, id, made->Id, get);
  ASSERT_FALSE(missing);
  const api::APIError* e = api::AsAPIError(missing.error());
  ASSERT_NE(e, nullptr) << missing.error().Message();
  EXPECT_EQ(e->Code, 404);
  ASSERT_FALSE(e->Errors.empty());
  EXPECT_EQ(e->Errors[0].Reason, "notFound");
  auto after = svc->PermissionsList(ctx_, id, list);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Permissions.size(), 2u) << "the owner and the link share";

  auto bad = svc->PermissionsGet(ctx_, id, shared->Id, {{"fields", {"id,rol"}}});
  ASSERT_FALSE(bad);
  ASSERT_NE(api::AsAPIError(bad.error()), nullptr);
  EXPECT_EQ(api::AsAPIError(bad.error())->Code, 400);
}

// Permissions and labels as metadata keeps them: compact JSON, record
// keys in record order, map keys ascending, empty values left out, 64-bit
// numbers as strings; read back the same.
TEST(DriveRecords, PermissionAndLabelJSON) {
  api::Permission p;
  p.Role = "writer";
  p.Type = "user";
  p.EmailAddress = "a@example.com";
  p.PermissionDetails = {{.Inherited = true, .Role = "writer"}};
  // Role and Type are set before EmailAddress but written after it, in record order. Fields left
  // empty, such as the id, do not appear.
  const std::string pj = api::ToJSON(std::vector<api::Permission>{p});
  EXPECT_EQ(pj, R"([{"emailAddress":"a@example.com","permissionDetails":[{"inherited":true,"role":"writer"}],)"
                R"("role":"writer","type":"user"}])");
  auto pback = api::PermissionsFromJSON(pj);
  ASSERT_TRUE(pback) << pback.error().Message();
  // Writing the parsed list again and comparing the text covers each field of the record in one
  // check.
  EXPECT_EQ(api::ToJSON(*pback), pj);

  api::Label l;
  l.Id = "lab";
  // zeta is added before alpha and still comes second in the output. The number is written as the
  // string "1099511627776", since many JSON readers cannot hold all 64-bit integers exactly as
  // numbers.
  l.Fields["zeta"].Integer = {int64_t{1} << 40};
  l.Fields["alpha"].Text = {"t"};
  l.Fields["alpha"].User = {{.EmailAddress = "u@example.com", .Me = true}};
  const std::string lj = api::ToJSON(std::vector<api::Label>{l});
  EXPECT_EQ(lj, R"([{"fields":{"alpha":{"text":["t"],"user":[{"emailAddress":"u@example.com","me":true}]},)"
                R"("zeta":{"integer":["1099511627776"]}},"id":"lab"}])");
  auto lback = api::LabelsFromJSON(lj);
  ASSERT_TRUE(lback) << lback.error().Message();
  EXPECT_EQ(api::ToJSON(*lback), lj);
  // An object where a list is expected has to be an error and not an empty list.
  EXPECT_FALSE(api::LabelsFromJSON(R"({"not":"a list"})"));

  api::ModifyLabelsRequest r;
  r.LabelModifications = {{.LabelId = "lab", .FieldModifications = {{.FieldId = "f", .SetIntegerValues = {7}}}}};
  EXPECT_EQ(api::ToJSON(r),
            R"({"labelModifications":[{"labelId":"lab","fieldModifications":[{"fieldId":"f","setIntegerValues":["7"]}]}]})");
}

// The token endpoint refuses a wrong client secret with 401.
TEST_F(DriveFakeTest, RefreshWithWrongSecret) {
  // The refresh token is registered first, so the client secret is the only thing wrong with the
  // first request.
  drive_.AddRefreshToken("refresh-1");
  auto config = oauthConfig().MakeOauth2Config();
  config.ClientID = "fake-client-id";
  config.ClientSecret = "wrong";
  auto client = fshttp::NewClient(ctx_);
  auto refreshed = config.Refresh(ctx_, *client, "refresh-1");
  ASSERT_FALSE(refreshed);
  const auto* e = As<lib::oauthutil::oauth2::RetrieveError>(refreshed.error());
  ASSERT_NE(e, nullptr) << refreshed.error().Message();
  EXPECT_EQ(e->StatusCode, 401);
  config.ClientSecret = "fake-client-secret";
  // The same configuration with only the secret changed now succeeds, which shows that the secret
  // was the cause of the 401.
  auto ok = config.Refresh(ctx_, *client, "refresh-1");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_FALSE((*ok)->AccessToken.empty());
}

// An RS256 assertion of the JWT-bearer grant, signed with a PEM key.
std::string SignedAssertion(const std::string& private_pem, const std::string& claims) {
  const std::string head = base64::Encode(base64::RawURLEncoding, R"({"alg":"RS256","typ":"JWT"})") + "." +
                           base64::Encode(base64::RawURLEncoding, claims);
  // The BIO only reads from private_pem and does not copy it. It can be freed once the key is
  // parsed, because the key holds its own data.
  BIO* bio = BIO_new_mem_buf(private_pem.data(), static_cast<int>(private_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  EXPECT_NE(key, nullptr);
  // 512 bytes is enough for the signature of an RSA key of up to 4096 bits. n is the room
  // available on the way in and the real length on the way out, for example 256 with a 2048-bit
  // key.
  std::string sig(512, '\0');
  size_t n = sig.size();
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EXPECT_EQ(EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key), 1);
  EXPECT_EQ(EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &n,
                           reinterpret_cast<const unsigned char*>(head.data()), head.size()),
            1);
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
  // Without this cut the unused zero bytes would be encoded as part of the signature, and it would
  // not verify.
  sig.resize(n);
  return head + "." + base64::Encode(base64::RawURLEncoding, sig);
}

// The JWT-bearer grant of a service account: the account's own key is
// taken, another key's signature refused.
TEST_F(DriveFakeTest, ServiceAccountGrantChecksTheKey) {
  const auto account = testing::FakeDrive::MakeTestKeyPair();
  const auto other = testing::FakeDrive::MakeTestKeyPair();
  drive_.SetServiceAccount("sa@example.iam", account.public_pem);
  // The times come from the fake's clock and not from the system's, so the assertion is current
  // for the server that checks it.
  const int64_t now = drive_.Clock().Now().UnixSeconds();
  const std::string claims = strfmt::Sprintf(
      R"({"iss":"sa@example.iam","scope":"%s","aud":"%s","iat":%d,"exp":%d,"sub":"user@example.com"})",
      driveScopes("drive")[0], drive_.TokenURL(), now, now + 3600);
  auto client = fshttp::NewClient(ctx_);
  // Sends the same claims each time and changes only the signing key, so the two status codes
  // differ because of the signature alone. A request that fails in transport gives 0, which
  // matches neither expectation.
  auto grant = [&](const std::string& pem) {
    fshttp::Values form{{"grant_type", {"urn:ietf:params:oauth:grant-type:jwt-bearer"}},
                        {"assertion", {SignedAssertion(pem, claims)}}};
    fshttp::Request post("POST", drive_.TokenURL());
    const std::string body = fshttp::EncodeValues(form);
    post.Body = std::make_shared<io::StringReader>(body);
    post.ContentLength = static_cast<int64_t>(body.size());
    post.Header.Set("Content-Type", "application/x-www-form-urlencoded");
    auto resp = client->Do(ctx_, post);
    EXPECT_TRUE(resp);
    return resp ? (*resp)->StatusCode : 0;
  };
  EXPECT_EQ(grant(other.private_pem), 400);
  EXPECT_EQ(grant(account.private_pem), 200);
  // Two assertions with this subject were sent, but only the accepted one is recorded.
  EXPECT_EQ(drive_.JWTSubjects(), std::vector<std::string>{"user@example.com"});
}

// The retry rule through the client against the fake's faults, with the
// attempts counted by the fake.
TEST_F(DriveFakeTest, RetryRuleAgainstFaults) {
  using testing::FaultKind;
  // One fault and the outcome expected of a paced call. attempts counts the requests the fake saw:
  // a fault that applies once and is retried makes 2, the failure and then the success. The cases
  // fill the fields by position, so a new field in the middle would shift them.
  struct Case {
    std::string name;
    testing::FaultRule fault;
    bool stopUpload = false, stopDownload = false;
    int attempts;
    bool ok = false, fatal = false;
    int errorLines = 0;
  };
  // The 403 cases turn on the reason: rate limits are retried, while storage and download quotas
  // come back at once. A stop option makes its own limit fatal and logs one error line, and has no
  // effect on the other kind.
  const Case cases[] = {
      {"503 retried", {.route = "files.get", .status = 503}, false, false, 2, true},
      {"dropped connection retried", {.route = "files.get", .kind = FaultKind::kDrop}, false, false, 2, true},
      {"user rate limit retried",
       {.route = "files.get", .status = 403, .reason = "userRateLimitExceeded", .message = "User rate limit exceeded."},
       false, false, 2, true},
      {"user rate limit fatal with the stop option",
       {.route = "files.get", .status = 403, .reason = "userRateLimitExceeded", .message = "User rate limit exceeded."},
       true, false, 1, false, true, 1},
      {"rate limit with another message retried with the stop option",
       {.route = "files.get", .status = 403, .reason = "rateLimitExceeded", .message = "Rate Limit Exceeded"}, true,
       false, 2, true},
      {"storage quota returned at once",
       {.route = "files.get", .status = 403, .reason = "storageQuotaExceeded", .message = "full"}, false, true, 1},
      {"download quota not fatal with only the upload stop",
       {.route = "files.get", .status = 403, .reason = "downloadQuotaExceeded", .message = "d"}, true, false, 1},
      {"download quota fatal with the download stop",
       {.route = "files.get", .status = 403, .reason = "downloadQuotaExceeded", .message = "d"}, false, true, 1, false,
       true, 1},
      {"400 without items at once", {.route = "files.get", .status = 400, .no_items = true}, true, true, 1},
      {"429 rate limit retried", {.route = "files.get", .status = 429, .reason = "rateLimitExceeded"}, false, false,
       2, true},
  };
  const std::string id = drive_.AddFile(drive_.RootID(), "f", "x");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake starts from nothing for each case, so the file has to be added again after this,
    // and the counts below begin at zero.
    drive_.Reset();
    const std::string target = drive_.AddFile(drive_.RootID(), "f", "x");
    drive_.AddFault(c.fault);
    testing::LogCapture log;
    // The remote is built after the fault is in place, and the count covers its setup too. The
    // expected attempts therefore also require that making a remote sends no files.get.
    auto f = MakeFs({{"stop_on_upload_limit", c.stopUpload ? "true" : "false"},
                     {"stop_on_download_limit", c.stopDownload ? "true" : "false"}},
                    2);
    ASSERT_TRUE(f);
    Error err = PacedGet(*f, ctx_, target);
    EXPECT_EQ(drive_.Count("files.get"), c.attempts);
    // An Error tests true when it is set, so !err is true on success.
    EXPECT_EQ(!err, c.ok) << err.Message();
    EXPECT_EQ(fs::fserrors::IsFatalError(err), c.fatal);
    EXPECT_EQ(log.At(fs::LogLevelError).size(), static_cast<std::size_t>(c.errorLines));
  }
  (void)id;

  // 404 is returned at once.
  drive_.Reset();
  auto f = MakeFs({}, 2);
  Error missing = PacedGet(*f, ctx_, "nosuchid");
  EXPECT_EQ(drive_.Count("files.get"), 1);
  ASSERT_NE(api::AsAPIError(missing), nullptr);
  EXPECT_EQ(api::AsAPIError(missing)->Code, 404);

  // A fault that outlasts the retries is returned after low_level_retries.
  drive_.AddFault({.route = "files.get", .times = -1, .status = 503});
  Error lasting = PacedGet(*f, ctx_, drive_.AddFile(drive_.RootID(), "g", "x"));
  // One request from the 404 above and two from this call, the limit given to MakeFs.
  EXPECT_EQ(drive_.Count("files.get"), 3);
  // Running out of attempts does not take away the retry mark, so a caller further up can still
  // see that trying again later makes sense.
  EXPECT_TRUE(fs::fserrors::IsRetryError(lasting));
  // Cleared before the next step, as the lasting 503 would otherwise still apply to files.get.
  drive_.ClearFaults();

  // A call cancelled while the service holds it is not tried again.
  drive_.AddFault({.route = "files.get", .kind = FaultKind::kStall});
  const std::string stalled = drive_.AddFile(drive_.RootID(), "h", "x");
  const int before = drive_.Count("files.get");
  auto [ctx, cancel] = context::WithCancel(ctx_);
  // Waits until the fake has counted the request before cancelling. Cancelling earlier could end
  // the call before anything was sent, and the count at the end would then be wrong.
  std::thread canceller([&, cancel = cancel] {
    while (drive_.Count("files.get") == before) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    cancel();
  });
  Error cancelled = PacedGet(*f, ctx, stalled);
  canceller.join();
  // Released only after the call has returned, so the call can have ended only through its context
  // and not through a late answer.
  drive_.ReleaseStalls();
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(drive_.Count("files.get"), before + 1);
}

// ---- Formats over the fake ----

constexpr std::string_view kDoc = "application/vnd.google-apps.document";
constexpr std::string_view kDrawing = "application/vnd.google-apps.drawing";
constexpr std::string_view kScript = "application/vnd.google-apps.script";
constexpr std::string_view kDocx = "application/vnd.openxmlformats-officedocument.wordprocessingml.document";

// The extension list decides the export format, not the order in which Drive offers the types: the
// fake offers PDF first for a document, and .docx is still chosen. The formats are fetched once,
// and changing the list afterwards needs no new request.
TEST_F(DriveFakeTest, ExportChoices) {
  drive_.SetFormats({{std::string(kDoc), {"application/pdf", "text/plain", std::string(kDocx)}},
                     {std::string(kDrawing), {"application/pdf", "image/svg+xml", "image/png"}},
                     {std::string(kScript), {"application/vnd.google-apps.script+json"}}},
                    {});
  auto f = MakeFs();
  ASSERT_TRUE(f);
  // Replaces the export list of the live remote. The given extensions come before the defaults, so
  // "txt" beats .docx, and an empty string leaves the defaults alone.
  auto use = [&](std::string_view list) {
    f->exportExtensions = parseExtensions({list, kDefaultExportExtensions}).extensions;
  };
  use("");
  // This first lookup is the one that fetches the formats, so it goes through the test's clock.
  // The later ones use what was kept and call the function directly.
  auto doc = OnClock([&] { return f->findExportFormatByMimeType(ctx_, kDoc); });
  EXPECT_EQ(doc.extension, ".docx");
  EXPECT_EQ(doc.mimeType, kDocx);
  EXPECT_TRUE(doc.isDocument);
  auto drawing = f->findExportFormatByMimeType(ctx_, kDrawing);
  EXPECT_EQ(drawing.extension, ".svg");
  EXPECT_EQ(drawing.mimeType, "image/svg+xml");
  use("txt");
  auto txt = f->findExportFormatByMimeType(ctx_, kDoc);
  EXPECT_EQ(txt.extension, ".txt");
  // The fake sent "text/plain" without a charset. The type is brought to the form with the charset
  // when the formats are stored, as the last check of the test shows.
  EXPECT_EQ(txt.mimeType, "text/plain; charset=utf-8");
  use("json");
  auto script = f->findExportFormatByMimeType(ctx_, kScript);
  EXPECT_EQ(script.extension, ".json");
  EXPECT_EQ(script.mimeType, "application/vnd.google-apps.script+json");
  // A type that is not in the format map is an ordinary file: no extension and no export.
  auto plain = f->findExportFormatByMimeType(ctx_, "image/jpeg");
  EXPECT_EQ(plain.extension, "");
  EXPECT_FALSE(plain.isDocument);

  api::File record;
  record.Name = "Plan";
  record.MimeType = std::string(kDoc);
  use("");
  auto decision = f->findExportFormat(ctx_, record);
  EXPECT_EQ(decision.exportName, "Plan.docx");
  // The type is still that of a Google document, but a checksum means the file has content of its
  // own to download, so it is no longer exported.
  record.Md5Checksum = "00";
  EXPECT_FALSE(f->findExportFormat(ctx_, record).isDocument);
  EXPECT_EQ(drive_.Count("about.get"), 1);
  EXPECT_EQ(exportFormats().at(std::string(kDoc))[1], "text/plain; charset=utf-8");
}

// A failed fetch logs once and leaves both maps empty; "url" still makes
// every document a link.
TEST_F(DriveFakeTest, FailedFetchLeavesLinksOnly) {
  // The fault never runs out, so both attempts allowed below fail and the fetch gives up.
  drive_.AddFault({.route = "about.get", .times = -1, .status = 500});
  testing::LogCapture log;
  auto f = MakeFs({}, 2);
  ASSERT_TRUE(f);
  f->exportExtensions = parseExtensions({"url", kDefaultExportExtensions}).extensions;
  auto doc = OnClock([&] { return f->findExportFormatByMimeType(ctx_, kDoc); });
  EXPECT_EQ(doc.extension, ".url");
  EXPECT_EQ(doc.mimeType, "application/x-link-url");
  EXPECT_TRUE(doc.isDocument);
  // Even a record of a plain binary type becomes a link here. It has no checksum, so nothing marks
  // it as a file with content.
  api::File binary;
  binary.Name = "x";
  binary.MimeType = "application/octet-stream";
  EXPECT_EQ(f->findExportFormat(ctx_, binary).exportName, "x.url");
  const auto lines = log.At(fs::LogLevelError);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("Failed to get Drive exportFormats and importFormats: ")) << lines[0];
  EXPECT_TRUE(exportFormats().empty());
  EXPECT_TRUE(importFormats().empty());
  // Both requests belong to the one fetch, which ran out of its two attempts. The second lookup
  // did not start another, which is also why there is a single log line.
  EXPECT_EQ(drive_.Count("about.get"), 2);
}

// Two remotes and many callers at once make one about request.
TEST_F(DriveFakeTest, FormatsFetchedOncePerProcess) {
  drive_.SetFormats({{std::string(kDoc), {std::string(kDocx)}}}, {});
  auto a = MakeFs();
  auto b = MakeFs();
  ASSERT_TRUE(a && b);
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; i++) {
    // Odd callers use the first remote and even ones the second, so the fetch has to be shared
    // between remotes and not only within one. i is captured by value because the loop goes on
    // changing it.
    callers.emplace_back([&, i] { (i % 2 ? a : b)->fetchFormats(ctx_); });
  }
  // All callers have to be done before counting, or a late second request could be missed.
  for (auto& t : callers) t.join();
  EXPECT_EQ(drive_.Count("about.get"), 1);
  EXPECT_EQ(exportFormats().size(), 1u);
}

// When a source type can become several document types, the first one Drive lists is taken, and
// the choice is logged. A type with an empty list, or one that the import setting does not
// include, gives an empty string.
TEST_F(DriveFakeTest, ImportTakesTheFirstType) {
  drive_.SetFormats({}, {{"text/plain", {std::string(kDoc), std::string(kScript)}}, {"image/png", {}}});
  testing::LogCapture log;
  auto f = MakeFs();
  ASSERT_TRUE(f);
  // Only text and PNG may be imported, so the PDF lookup below finds nothing.
  f->importMimeTypes = parseExtensions({"txt,png"}).mimeTypes;
  EXPECT_EQ(f->findImportFormat(ctx_, "text/plain"), kDoc);
  EXPECT_EQ(f->findImportFormat(ctx_, "image/png"), "");
  EXPECT_EQ(f->findImportFormat(ctx_, "application/pdf"), "");
  // Only the lookup with two candidates logs a line. The message names the type with its charset
  // although the caller passed "text/plain".
  const auto lines = log.At(fs::LogLevelInfo);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "found 2 import formats for \"text/plain; charset=utf-8\": [\"" + std::string(kDoc) +
                          "\" \"" + std::string(kScript) + "\"]");
}

}  // namespace
}  // namespace ferrow::backend::drive
