/*
 * Exercises the in-memory backend through a remote and checks the outcome both there and in the
 * store behind it. The fixture empties the stores before each test and makes one remote rooted at
 * "root", so the remote takes "dir/a.txt" where the store takes "root/dir/a.txt". A Result
 * converts to true on success while an Error converts to true on failure, so ASSERT_TRUE on the
 * one and ASSERT_FALSE on the other both demand success.
 */
#include "testing/memfs.h"

#include <gtest/gtest.h>

#include "base/io/io.h"
#include "fs/features.h"
#include "fs/fs.h"
#include "fs/metadata.h"
#include "fs/newfs.h"

namespace ferrow::testing {
namespace {

// What a source offers to Put: a name, a size and a time.
class Src final : public fs::ObjectInfo {
 public:
  Src(std::string remote, int64_t size, time::Time t) : remote_(std::move(remote)), size_(size), t_(t) {}
  fs::InfoPtr Fs() const override { return nullptr; }
  time::Time ModTime(const Context&) const override { return t_; }
  std::string Remote() const override { return remote_; }
  int64_t Size() const override { return size_; }
  std::string String() const override { return remote_; }
  std::string_view TypeName() const override { return "*testing.Src"; }
  Result<std::string> Hash(const Context&, fs::hash::Type) const override { return std::string(); }
  bool Storable() const override { return true; }

 private:
  std::string remote_;
  int64_t size_;
  time::Time t_;
};

class MemFsTest : public ::testing::Test {
 protected:
  // Registration has to come before NewFs, which finds the backend by the name in the remote
  // string. Stores outlive a single test, so without the reset files and pending faults would leak
  // from one test into the next. A failed ASSERT here keeps the test body from running with a null
  // f.
  void SetUp() override {
    RegisterTestBackends();
    MemStore::ResetAll();
    auto made = fs::NewFs(ctx, ":testmem:root");
    ASSERT_FALSE(made.err) << made.err.Message();
    f = std::dynamic_pointer_cast<MemFs>(made.f);
  }
  // Announces exactly the number of bytes the reader will deliver, and a fixed time of 1000
  // seconds that the tests compare against.
  Result<fs::ObjectPtr> Put(const std::string& remote, const std::string& data) {
    io::StringReader in(data);
    return f->Put(ctx, in, std::make_shared<Src>(remote, data.size(), time::Time::Unix(1000)), {});
  }

  Context ctx = context::Background();
  std::shared_ptr<MemFs> f;
};

TEST_F(MemFsTest, StoresListsReadsAndHashes) {
  ASSERT_TRUE(Put("dir/a.txt", "hello"));
  ASSERT_FALSE(f->Mkdir(ctx, "empty"));
  auto list = f->List(ctx, "");
  ASSERT_TRUE(list);
  // Sorting first keeps the index checks below independent of the order in which List returns its
  // entries.
  list->Sort();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0]->Remote(), "dir");
  EXPECT_EQ((*list)[1]->Remote(), "empty");
  // The upload made "dir" without a Mkdir, and "empty" is absent here because Paths gives files
  // only.
  EXPECT_EQ(f->Store()->Paths(), std::vector<std::string>{"root/dir/a.txt"});

  auto o = f->NewObject(ctx, "dir/a.txt");
  ASSERT_TRUE(o);
  EXPECT_EQ((*o)->Size(), 5);
  EXPECT_EQ((*o)->ModTime(ctx), time::Time::Unix(1000));
  EXPECT_EQ(*(*o)->Hash(ctx, fs::hash::MD5), "5d41402abc4b2a76b9719d911017c592");
  auto rc = (*o)->Open(ctx, {});
  ASSERT_TRUE(rc);
  EXPECT_EQ(*io::ReadAll(**rc), "hello");

  ASSERT_FALSE((*o)->SetModTime(ctx, time::Time::Unix(2000)));
  // Looks the file up afresh, so the new time must have reached the store and not just the object
  // held in o.
  EXPECT_EQ((*f->NewObject(ctx, "dir/a.txt"))->ModTime(ctx), time::Time::Unix(2000));
  EXPECT_TRUE(Is(f->Rmdir(ctx, "dir"), fs::ErrorDirectoryHasEntries));
  ASSERT_FALSE((*o)->Remove(ctx));
  EXPECT_TRUE(Is(f->NewObject(ctx, "dir/a.txt").error(), fs::ErrorObjectMissing));
  // Removing the last file leaves its directory standing, so this Rmdir still has something to
  // remove, and only then does List report it missing.
  EXPECT_FALSE(f->Rmdir(ctx, "dir"));
  EXPECT_TRUE(Is(f->List(ctx, "dir").error(), fs::ErrorDirectoryMissing));
}

TEST_F(MemFsTest, OptionalOperations) {
  auto o = Put("a", "data");
  ASSERT_TRUE(o);
  const fs::Features* ft = f->Features();
  // An operation the remote doesn't offer is empty in Features, so each is tested before it is
  // called.
  ASSERT_TRUE(ft->Copy && ft->Move && ft->Purge && ft->Shutdown);
  ASSERT_TRUE(ft->Copy(ctx, *o, "b"));
  // Copy left "a" in place, so it can still be moved; afterwards only "b" and "sub/c" remain.
  auto moved = ft->Move(ctx, *o, "sub/c");
  ASSERT_TRUE(moved);
  EXPECT_EQ(f->Store()->Paths(), (std::vector<std::string>{"root/b", "root/sub/c"}));
  ASSERT_FALSE(ft->Purge(ctx, "sub"));
  EXPECT_EQ(f->Store()->Paths(), std::vector<std::string>{"root/b"});
}

TEST_F(MemFsTest, InjectedFaultsHitOnlyTheirCalls) {
  // The fault is keyed by the full store path, and with times left at 1 a single matching call
  // uses it up.
  f->Store()->FailNext(MemOp::Put, "root/x", fs::ErrorAccessDenied);
  auto failed = Put("x", "1");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(Is(failed.error(), fs::ErrorAccessDenied));
  EXPECT_TRUE(Put("y", "1"));  // another path
  EXPECT_TRUE(Put("x", "1"));  // the fault was used up
}

// Directory times and metadata live with the directory: listed, moved
// along, and gone with it, so a directory made again starts afresh.
TEST_F(MemFsTest, DirectoriesKeepTheirTimeAndMetadata) {
  const time::Time t = time::Time::Unix(1600000000, 0);
  ASSERT_FALSE(f->Mkdir(ctx, "d/sub"));
  ASSERT_FALSE(f->Features()->DirSetModTime(ctx, "d/sub", t));
  // Set through the store, since this remote was made without dirMetadata and has no
  // MkdirMetadata.
  f->Store()->SetDirMetadata("root/d/sub", {{"color", "red"}});
  auto listed = f->List(ctx, "d");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]->ModTime(ctx), t);
  // Without the switch the remote neither shows nor takes metadata.
  EXPECT_FALSE(f->Features()->MkdirMetadata);
  EXPECT_TRUE(fs::GetMetadata(ctx, *(*listed)[0])->empty());

  // The same remote is source and destination. Moving "d" to "e" must carry the records of the
  // nested "d/sub" along to "e/sub".
  ASSERT_FALSE(f->Features()->DirMove(ctx, f, "d", "e"));
  EXPECT_EQ(f->Store()->DirTime("root/e/sub"), t);
  EXPECT_EQ(f->Store()->DirMetadata("root/e/sub").at("color"), "red");
  EXPECT_TRUE(f->Store()->DirTime("root/d/sub").IsZero());
  ASSERT_FALSE(f->Rmdir(ctx, "e/sub"));
  ASSERT_FALSE(f->Mkdir(ctx, "e/sub"));
  EXPECT_TRUE(f->Store()->DirTime("root/e/sub").IsZero());
  EXPECT_TRUE(f->Store()->DirMetadata("root/e/sub").empty());

  // The switches are read while a remote is made, so they are set just before NewFs and cleared
  // right after; the new remote keeps them and f stays without.
  f->Store()->SetTransferOptions({.dirMetadata = true});
  auto made = fs::NewFs(ctx, ":testmem:root");
  f->Store()->SetTransferOptions({});
  ASSERT_TRUE(made.f->Features()->MkdirMetadata);
  // The "mtime" value is 1600000000 seconds after the Unix epoch written as a date, hence equal to
  // t.
  auto dir = made.f->Features()->MkdirMetadata(ctx, "m", {{"mtime", "2020-09-13T12:26:40Z"}, {"k", "v"}});
  ASSERT_TRUE(dir) << dir.error().Message();
  EXPECT_EQ((*dir)->ModTime(ctx), t);
  EXPECT_EQ(fs::GetMetadata(ctx, **dir)->at("k"), "v");
}

}  // namespace
}  // namespace ferrow::testing
