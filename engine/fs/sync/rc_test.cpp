/*
 * Checks that the three calls are registered and ask for authentication, then runs the copy call
 * on in-memory remotes named in its parameters. The source holds one file and one empty directory,
 * so the result shows how the flag was read.
 */
#include "fs/sync/rc.h"

#include <gtest/gtest.h>

#include "fs/rc/params.h"
#include "fs/rc/registry.h"
#include "testing/memtree.h"

namespace ferrow::fs::sync {
namespace {

using ferrow::testing::MakeMemFs;
using ferrow::testing::MemStore;
using ferrow::testing::Seed;

TEST(SyncCalls, CopyReadsTheEmptyDirectoryFlag) {
  RegisterSyncCalls();
  for (const char* path : {"sync/sync", "sync/copy", "sync/move"}) {
    auto c = rc::Calls().Get(path);
    ASSERT_NE(c, nullptr) << path;
    EXPECT_TRUE(c->AuthRequired);
  }
  EXPECT_EQ(rc::Calls().Get("sync/copy")->Title, "copy a directory from source remote to destination remote");
  MemStore::ResetAll();
  Context ctx = context::Background();
  auto src = MakeMemFs(ctx, "src");
  Seed(*src, {"a", "empty/"});
  auto call = rc::Calls().Get("sync/copy");

  // A flag that is not a boolean fails before anything runs.
  auto bad = call->Fn(ctx, {{"srcFs", ":testmem:src"}, {"dstFs", ":testmem:dst"}, {"createEmptySrcDirs", "maybe"}});
  EXPECT_FALSE(bad);
  // The store reached through src holds the paths of both remotes, so a listing of src/a alone
  // shows that nothing was copied to dst.
  EXPECT_TRUE(src->Store()->Paths() == std::vector<std::string>{"src/a"});

  // A missing flag reads as false.
  auto ok = call->Fn(ctx, {{"srcFs", ":testmem:src"}, {"dstFs", ":testmem:dst"}});
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_TRUE(src->Store()->GetFile("dst/a"));
  EXPECT_FALSE(src->Store()->DirExists("dst/empty"));
}

}  // namespace
}  // namespace ferrow::fs::sync
