/*
 * Checks reading, closing, replacing and removing files of the mega remote against the in-memory
 * service. The fixture stores one file of four unequal chunks, and the tests compare both the
 * bytes a caller sees and the chunks or requests the service recorded. Failures are injected into
 * single service operations to see which error text comes out and which nodes are left in the
 * folder. Several tests build on the state left by their earlier steps, so the order of the steps
 * within a test matters.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/mega/mega.h"
#include "backend/mega/mega_testing.h"
#include "base/io/io.h"
#include "fs/fs.h"
#include "fs/hash/hash.h"
#include "fs/object/object.h"
#include "fs/open_options.h"
#include "testing/log_capture.h"

namespace ferrow::backend::mega {
namespace {

using ferrow::testing::MegaOp;

// 14000 bytes in the service's layout: chunks of 1000, 3000, 9000, 1000.
std::string Contents(std::size_t n = 14000) {
  std::string s(n, '\0');
  // The i / 13 term stretches the repeat from 26 bytes to 169. No chunk length in use is a
  // multiple of 169, so swapped or shifted chunks change the text and fail a comparison.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
  return s;
}

// An option the backend cannot honour but must not ignore silently.
class MustOption final : public fs::OpenOption {
 public:
  std::pair<std::string, std::string> Header() const override { return {}; }
  // Being mandatory and neither a range nor a seek, it reaches the branch of Open that logs a
  // notice.
  bool Mandatory() const override { return true; }
  std::string String() const override { return "MustOption()"; }
};

class MegaObjectTest : public MegaTest {
 protected:
  void SetUp() override {
    // Must come first: File and Make need the account and service it creates.
    MegaTest::SetUp();
    data = Contents();
    File("r/f.bin", data);
    // The remote is rooted at "r", so its names leave that folder out, while calls on svc need it.
    f = Make("r");
  }
  // Looks the file up afresh on every call and gives null after recording a failure.
  fs::ObjectPtr Object(const std::string& remote = "f.bin") {
    auto o = f->NewObject(ctx, remote);
    EXPECT_TRUE(o) << o.error().Message();
    return o ? *o : nullptr;
  }
  // The default of -2 means the length of contents. Other values are passed on as the declared
  // size, so -1 declares an unknown length.
  Result<fs::ObjectPtr> Put(const std::string& remote, const std::string& contents, int64_t size = -2) {
    io::StringReader in(contents);
    auto src = fs::object::NewStaticObjectInfo(remote, time::Time::Unix(1), size == -2 ? contents.size() : size, true);
    return f->Put(ctx, in, src, {});
  }

  std::string data;
  std::shared_ptr<Fs> f;
};

// Reads of one file laid out in unequal chunks.
TEST_F(MegaObjectTest, ReadsOverChunks) {
  const int64_t size = static_cast<int64_t>(data.size());
  struct Case {
    std::string name;
    fs::OpenOptions options;
    std::size_t buffer;       // the size of every read
    std::string want;         // everything read
    std::string firstRead;    // what the first read gives, when it matters
    std::vector<int> chunks;  // the chunks fetched
  };
  // The fetched chunks follow from the layout. The last 5 bytes start at 13995; passing over 1000,
  // 3000 and 9000 leaves 995 inside chunk 3, the only one fetched. Offset 4000 uses up chunks 0
  // and 1 exactly and starts with chunk 2.
  const std::vector<Case> cases = {
      {"whole", {}, 64 << 10, data, data.substr(0, 1000), {0, 1, 2, 3}},
      {"range 10-19", {std::make_shared<fs::RangeOption>(10, 19)}, 4, data.substr(10, 10), "", {0}},
      {"last 5", {std::make_shared<fs::RangeOption>(-1, 5)}, 64, data.substr(size - 5), "", {3}},
      {"on a chunk boundary", {std::make_shared<fs::SeekOption>(4000)}, 64 << 10, data.substr(4000), "", {2, 3}},
      {"inside the first chunk", {std::make_shared<fs::SeekOption>(500)}, 64 << 10, data.substr(500),
       data.substr(500, 500), {0, 1, 2, 3}},
      {"across a boundary", {std::make_shared<fs::RangeOption>(990, 1009)}, 64, data.substr(990, 20),
       data.substr(990, 10), {0, 1}},
      {"at the end", {std::make_shared<fs::SeekOption>(size)}, 64, "", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The service's list keeps growing over the cases, so only the entries after this mark belong
    // to the current one.
    auto before = svc->DownloadedChunks().size();
    auto rc = Object()->Open(ctx, c.options);
    ASSERT_TRUE(rc);
    std::string got;
    std::string buf(c.buffer, '\0');
    bool first = true;
    for (;;) {
      io::IOResult r = (*rc)->Read(io::Bytes(buf.data(), buf.size()));
      if (first && !c.firstRead.empty()) {
        // Shows that a read stops at the chunk's end: from offset 500 the first read gives 500
        // bytes although the buffer holds 65536.
        EXPECT_EQ(std::string(buf.data(), r.n), c.firstRead);
      }
      first = false;
      // Appended before the error is looked at, so bytes delivered together with an error would
      // still count.
      got.append(buf.data(), r.n);
      if (r.err) {
        EXPECT_EQ(r.err, io::ErrEOF);
        break;
      }
    }
    EXPECT_EQ(got, c.want);
    ASSERT_FALSE((*rc)->Close());
    auto all = svc->DownloadedChunks();
    EXPECT_EQ(std::vector<int>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), c.chunks);
  }

  // Beyond the end: the client's error at the first read.
  auto rc = Object()->Open(ctx, {std::make_shared<fs::SeekOption>(size + 1)});
  ASSERT_TRUE(rc);
  char b[8];
  io::IOResult r = (*rc)->Read(io::Bytes(b, sizeof b));
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err.Message(), "chunk id 4 out of range");
}

TEST_F(MegaObjectTest, CloseFinishesOnceAndReportsIntegrity) {
  svc->SetMacFailure(true);
  auto rc = Object()->Open(ctx, {});
  ASSERT_TRUE(rc);
  // All data is delivered before the failure shows; only Close reports the mismatch.
  ASSERT_TRUE(io::ReadAll(**rc));
  EXPECT_EQ((*rc)->Close().Message(), "failed to finish download: MAC verification failed");
  // Left open: the next Close tries again.
  svc->SetMacFailure(false);
  ASSERT_FALSE((*rc)->Close());
  const int finishes = svc->Count(MegaOp::FinishDownload);
  // One failed and one successful call. The Close below must not add a third.
  EXPECT_EQ(finishes, 2);
  ASSERT_FALSE((*rc)->Close());
  EXPECT_EQ(svc->Count(MegaOp::FinishDownload), finishes);
  char b[4];
  EXPECT_EQ((*rc)->Read(io::Bytes(b, sizeof b)).err.Message(), "read on closed file");

  svc->FailAt(MegaOp::DownloadChunk, errors::New("chunk lost"), 1);
  auto again = Object()->Open(ctx, {});
  ASSERT_TRUE(again);
  auto all = io::ReadAll(**again);
  ASSERT_FALSE(all);
  // A chunk error reaches the caller unwrapped, while a failure to start the download, below, gets
  // a prefix from Open.
  EXPECT_EQ(all.error().Message(), "chunk lost");

  svc->FailAt(MegaOp::NewDownload, errors::New("no session"));
  EXPECT_EQ(Object()->Open(ctx, {}).error().Message(), "open download file failed: no session");
}

TEST_F(MegaObjectTest, FixedAnswersAndMandatoryOptions) {
  auto o = Object();
  EXPECT_EQ(o->Hash(ctx, fs::hash::MD5).error().Message(), "hash type not supported");
  EXPECT_EQ(o->SetModTime(ctx, time::Time::Unix(5)), fs::ErrorModTimeUnsettable);
  EXPECT_EQ(String(nullptr), "<nil>");
  // The mega:: is needed because inside this fixture plain Object names its helper method.
  EXPECT_EQ(String(dynamic_cast<const mega::Object*>(o.get())), "f.bin");
  EXPECT_EQ(o->Size(), 14000);
  EXPECT_EQ(dynamic_cast<fs::IDer&>(*o).ID(), svc->Find(user, "r/f.bin"));
  ferrow::testing::LogCapture log;
  auto rc = o->Open(ctx, {std::make_shared<MustOption>()});
  ASSERT_TRUE(rc);
  EXPECT_TRUE(log.Has("NOTICE: Unsupported mandatory option: MustOption()"));
  ASSERT_FALSE((*rc)->Close());
}

TEST_F(MegaObjectTest, UploadsChunkByChunk) {
  // An unknown size fails before any request.
  auto unknown = Put("new/u.bin", "abc", -1);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "mega backend can't upload a file of unknown length");
  EXPECT_EQ(svc->Count(MegaOp::NewUpload), 0);
  // No folder either: Update refuses the size before it makes the parent "new".
  EXPECT_EQ(svc->Count(MegaOp::CreateDir), 0);

  const std::string contents = Contents(5500);
  auto made = Put("new/n.bin", contents);
  ASSERT_TRUE(made) << made.error().Message();
  // 5500 bytes fill the chunks of 1000 and 3000, and the third takes the remaining 1500.
  EXPECT_EQ(svc->UploadedChunks(), (std::vector<int64_t>{1000, 3000, 1500}));
  EXPECT_EQ(svc->Data(user, "r/new/n.bin"), contents);
  EXPECT_EQ((*made)->Size(), 5500);
  // Only the declared size is read.
  auto longer = Put("new/l.bin", contents + "more", 5500);
  ASSERT_TRUE(longer);
  EXPECT_EQ(svc->Data(user, "r/new/l.bin"), contents);
  // An empty file must still leave a node behind.
  auto empty = Put("e.bin", "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(svc->Data(user, "r/e.bin"), "");
}

TEST_F(MegaObjectTest, ReplacingAFile) {
  struct Case {
    std::string name;
    bool hardDelete;
    std::vector<std::string> trash;  // the account's trash afterwards
  };
  // Both cases share one account and run in this order. The "f.bin" expected in the second is the
  // one trashed by the first; a hard delete must not add another.
  for (const Case& c : std::vector<Case>{{"into the trash", false, {"f.bin"}}, {"hard delete", true, {"f.bin"}}}) {
    SCOPED_TRACE(c.name);
    auto s = Settings();
    s.Set("hard_delete", c.hardDelete ? "true" : "false");
    const std::string root = "rep" + std::string(c.hardDelete ? "1" : "0");
    File(root + "/f.bin", "old");
    auto g = Make(root, s);
    auto o = g->NewObject(ctx, "f.bin");
    ASSERT_TRUE(o);
    const std::string oldID = dynamic_cast<fs::IDer&>(**o).ID();
    io::StringReader in("new contents");
    ASSERT_FALSE((*o)->Update(ctx, in, fs::object::NewStaticObjectInfo("f.bin", time::Time::Unix(1), 12, true), {}));
    // The new contents live in a new node, so the same object must now report another ID.
    EXPECT_NE(dynamic_cast<fs::IDer&>(**o).ID(), oldID);
    EXPECT_EQ((*o)->Size(), 12);
    EXPECT_EQ(svc->Paths(user, Folder(root)), std::vector<std::string>{"f.bin"});
    EXPECT_EQ(svc->Data(user, root + "/f.bin"), "new contents");
    EXPECT_EQ(svc->Paths(user, svc->Trash(user)), c.trash);
  }
}

TEST_F(MegaObjectTest, FailedUploadsKeepTheOldFile) {
  auto o = Object();
  const std::string oldID = dynamic_cast<fs::IDer&>(*o).ID();
  const std::string contents = Contents(5000);
  auto src = fs::object::NewStaticObjectInfo("f.bin", time::Time::Unix(1), 5000, true);

  svc->FailAt(MegaOp::UploadChunk, errors::New("boom"), 1);
  // Each attempt gets a new reader, since a failed one has already used up part of its input.
  io::StringReader in(contents);
  EXPECT_EQ(o->Update(ctx, in, src, {}).Message(), "upload file failed to upload chunk: boom");
  EXPECT_EQ(dynamic_cast<fs::IDer&>(*o).ID(), oldID);
  EXPECT_EQ(svc->Paths(user, Folder("r")), std::vector<std::string>{"f.bin"});
  // The second chunk failed, before the upload was finished, so the folder shows neither a second
  // file nor changed data.
  EXPECT_EQ(svc->Data(user, "r/f.bin"), data);

  svc->FailAt(MegaOp::FinishUpload, errors::New("late"));
  io::StringReader in2(contents);
  EXPECT_EQ(o->Update(ctx, in2, src, {}).Message(), "failed to finish upload: late");
  EXPECT_EQ(svc->Paths(user, Folder("r")), std::vector<std::string>{"f.bin"});

  // With 100 bytes available the first chunk of 1000 cannot be filled, so this fails while
  // reading.
  io::StringReader shortIn(contents.substr(0, 100));
  EXPECT_TRUE(o->Update(ctx, shortIn, src, {}).Message().starts_with("upload failed to read data: "));

  svc->FailAt(MegaOp::Delete, errors::New("held"));
  io::StringReader in3(contents);
  EXPECT_EQ(o->Update(ctx, in3, src, {}).Message(), "upload failed to remove old version: held");
  // The delete comes after the upload is finished, so here the new file already stands beside the
  // old one under the same name.
  EXPECT_EQ(svc->Paths(user, Folder("r")), (std::vector<std::string>{"f.bin", "f.bin"}));

  svc->FailAt(MegaOp::Delete, errors::New("held"));
  EXPECT_EQ(o->Remove(ctx).Message(), "Remove object failed: held");
  // The injected failure hit only the first Remove. The object still holds the old node, so this
  // takes away the old file and leaves the new one.
  ASSERT_FALSE(o->Remove(ctx));
  EXPECT_EQ(svc->Paths(user, Folder("r")), std::vector<std::string>{"f.bin"});
}

}  // namespace
}  // namespace ferrow::backend::mega
