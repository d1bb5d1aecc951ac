/*
 * Checks the walking routes against small in-memory remotes, comparing the directories visited or
 * the entries delivered with exact lists. Several tests plant a failure on one directory's
 * listing: if the result comes back without it, that directory was not listed on its own, which
 * proves the route taken. The fixture resets the shared stores before each test, so neither seeded
 * entries nor unused failures carry over.
 */
#include "fs/walk/walk.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "fs/config_info.h"
#include "fs/filter/filter.h"
#include "fs/fs.h"
#include "testing/memtree.h"

namespace ferrow::fs::walk {
namespace {

using ferrow::testing::MakeMemFs;
using ferrow::testing::MemOp;
using ferrow::testing::MemStore;
using ferrow::testing::Remotes;
using ferrow::testing::Seed;
using Strings = std::vector<std::string>;

class WalkTest : public ::testing::Test {
 protected:
  void SetUp() override { MemStore::ResetAll(); }

  // The directories Walk visits, sorted.
  Strings Visited(const Context& c, const FsPtr& f, int maxLevel) {
    Strings dirs;
    std::mutex mu;
    Error err = Walk(c, f, "", false, maxLevel, [&](const std::string& dir, DirEntries, Error err) {
      std::lock_guard lock(mu);
      dirs.push_back(dir);
      // Handing the listing error back makes a failed directory end the walk and fail the check
      // below.
      return err;
    });
    EXPECT_FALSE(err) << err.Message();
    std::ranges::sort(dirs);
    return dirs;
  }
  // Entries stay in the order of delivery, so a test can check that order too. The default depth
  // of -1 matters: any limit would send ListR through Walk.
  Strings ListRAll(const Context& c, const FsPtr& f, ListType lt, int maxLevel = -1) {
    Strings got;
    Error err = ListR(c, f, "", false, maxLevel, lt, [&](DirEntries entries) {
      for (auto& r : Remotes(entries)) got.push_back(r);
      return Error();
    });
    EXPECT_FALSE(err) << err.Message();
    return got;
  }
  Context WithOptions(std::function<void(ConfigInfo&)> set) {
    auto [c, ci] = AddConfig(ctx);
    set(*ci);
    return c;
  }

  Context ctx = context::Background();
};

TEST_F(WalkTest, MaxLevelBoundsTheDirectoriesVisited) {
  auto f = MakeMemFs(ctx, "r");
  Seed(*f, {"top", "a/x", "a/b/y", "a/b/c/z", "d/"});
  EXPECT_EQ(Visited(ctx, f, 1), Strings{""});
  // a/b lies one level too deep here: a is queued with depth 0, so its subdirectories are not.
  EXPECT_EQ(Visited(ctx, f, 2), (Strings{"", "a", "d"}));
  const Strings all{"", "a", "a/b", "a/b/c", "d"};
  EXPECT_EQ(Visited(ctx, f, -1), all);
  EXPECT_EQ(Visited(ctx, f, 0), all);
  // The same through one recursive listing.
  auto fast = MakeMemFs(ctx, "r", {.listR = true});
  Context c = WithOptions([](ConfigInfo& ci) { ci.UseListR = true; });
  // Both remotes share the store "r", so this failure is waiting for fast as well. A separate
  // listing of a would meet it and Visited would report it.
  f->Store()->FailNext(MemOp::List, "r/a", errors::New("listed per directory"));
  EXPECT_EQ(Visited(c, fast, -1), all);
}

TEST_F(WalkTest, AWalkStopsAtTheFirstErrorOfItsFunction) {
  auto f = MakeMemFs(ctx, "r");
  Seed(*f, {"a/x", "b/y"});
  f->Store()->FailNext(MemOp::List, "r/a", errors::New("no access"));
  Error err = Walk(ctx, f, "", false, -1, [](const std::string&, DirEntries, Error err) { return err; });
  EXPECT_EQ(err.Message(), "no access");

  // Listing by walking goes past the failure and reports it at the end.
  f->Store()->FailNext(MemOp::List, "r/a", errors::New("no access"));
  Strings got;
  err = ListR(ctx, f, "", false, -1, All, [&](DirEntries entries) {
    for (auto& r : Remotes(entries)) got.push_back(r);
    return Error();
  });
  EXPECT_EQ(err.Message(), "no access");
  std::ranges::sort(got);
  // a/ is here because the root's listing named it; a/x is missing because the listing of a itself
  // failed.
  EXPECT_EQ(got, (Strings{"a/", "b/", "b/y"}));
}

TEST_F(WalkTest, NewDirTreeChoosesTheListing) {
  auto f = MakeMemFs(ctx, "r", {.listR = true, .bucketBased = true});
  Seed(*f, {"top", "a/x", "a/b/y", "e/"});
  // maxLevel -1 lists recursively even without fast_list: a fault of a
  // per-directory listing of a is never met.
  f->Store()->FailNext(MemOp::List, "r/a", errors::New("listed per directory"));
  auto tree = NewDirTree(ctx, f, "", false, -1);
  ASSERT_TRUE(tree) << tree.error().Message();
  EXPECT_EQ(tree->Dirs(), (Strings{"", "a", "a/b", "e"}));
  // a/b/ was never seeded as a directory: it is known only from the object a/b/y.
  EXPECT_EQ(Remotes(*tree->Get("a")), (Strings{"a/b/", "a/x"}));

  // maxLevel 1 lists the start directory alone.
  f->Store()->FailNext(MemOp::List, "r", errors::New("listed per directory"));
  // The planted failure is used up by this call, which shows that the directory was listed
  // directly; the same call then succeeds.
  EXPECT_EQ(NewDirTree(ctx, f, "", false, 1).error().Message(), "listed per directory");
  tree = NewDirTree(ctx, f, "", false, 1);
  ASSERT_TRUE(tree);
  EXPECT_EQ(tree->Dirs(), Strings{""});

  // From a recursive listing at maxLevel 1: a directory the listing gave
  // has no list, one known from a deeper object gets an empty one.
  tree = walkRDirTree(ctx, f, "", false, 1, f->Features()->ListR);
  ASSERT_TRUE(tree);
  EXPECT_EQ(Remotes(*tree->Get("")), (Strings{"a/", "e/", "top"}));
  // e is on the deepest level and was listed itself, so it is only an entry of the root. a is
  // derived from a/x and a/b/y, both too deep, and so has a list, though an empty one.
  EXPECT_EQ(tree->Dirs(), (Strings{"", "a"}));
  EXPECT_TRUE(tree->Get("a")->empty());
}

TEST_F(WalkTest, DepthCountsFromTheStartPath) {
  // Two levels from a are a and a/b, as they would be from the root (with
  // a/b/c known from a deeper object, made with a list, and filed once).
  auto f = MakeMemFs(ctx, "r", {.listR = true});
  Seed(*f, {"a/y", "a/b/c/x"});
  auto tree = NewDirTree(ctx, f, "a", false, 2);
  ASSERT_TRUE(tree) << tree.error().Message();
  // Below a, the object a/b/c/x has depth 2 and is dropped, but its parent a/b/c fits within two
  // components and is filed in its place.
  EXPECT_EQ(tree->Dirs(), (Strings{"a", "a/b", "a/b/c"}));
  EXPECT_EQ(Remotes(*tree->Get("a")), (Strings{"a/b/", "a/y"}));
  EXPECT_EQ(Remotes(*tree->Get("a/b")), Strings{"a/b/c/"});
}

TEST_F(WalkTest, MarkerFileKeepsItsDirectoryOutOfARecursiveTree) {
  auto f = MakeMemFs(ctx, "r", {.listR = true});
  Seed(*f, {"a/.ignore", "a/b/x", "c/y"});
  auto fi = filter::NewFilter(filter::Options{.ExcludeFile = {".ignore"}});
  Context c = filter::ReplaceConfig(ctx, *fi);
  auto tree = NewDirTree(c, f, "", false, -1);
  ASSERT_TRUE(tree);
  // The marker in a removes the whole subtree, a/b included, although a/b holds no marker itself.
  EXPECT_EQ(tree->Dirs(), (Strings{"", "c"}));
  EXPECT_EQ(Remotes(*tree->Get("")), Strings{"c/"});
  // With includeAll the marker file is not looked for, so nothing is pruned.
  EXPECT_EQ(NewDirTree(c, f, "", true, -1)->Dirs(), (Strings{"", "a", "a/b", "c"}));
}

TEST_F(WalkTest, BucketListingReportsImpliedDirectoriesOnce) {
  auto f = MakeMemFs(ctx, "r", {.listR = true, .bucketBased = true});
  Seed(*f, {"a/x", "a/y", "b/c/z", "e/", "top"});
  // Every object excluded: the directories they imply still come, once.
  auto fi = filter::NewFilter(filter::Options{.MinSize = SizeSuffix(1000)});
  Context c = filter::ReplaceConfig(ctx, *fi);
  // e/ comes first because the listing delivers it; the implied directories follow at the end in
  // sorted order. b/ results from climbing up from b/c, and a/ appears once although two objects
  // imply it.
  EXPECT_EQ(ListRAll(c, f, All), (Strings{"e/", "a/", "b/", "b/c/"}));
  // Objects only: never a directory.
  EXPECT_EQ(ListRAll(ctx, f, Objects), (Strings{"a/x", "a/y", "b/c/z", "top"}));
}

TEST_F(WalkTest, SkipDirLeavesTheSubtreeOut) {
  auto f = MakeMemFs(ctx, "r", {.listR = true});
  Seed(*f, {"a/b/c/x", "a-x/y"});
  Strings visited;
  Error err = walkR(ctx, f, "", false, -1,
                    [&](const std::string& dir, DirEntries, Error) {
                      visited.push_back(dir);
                      return dir == "a" ? ErrorSkipDir : Error();
                    },
                    f->Features()->ListR);
  ASSERT_FALSE(err);
  // a-x only shares the leading letter with the skipped a, so it must still be visited.
  EXPECT_EQ(visited, (Strings{"", "a", "a-x"}));
}

TEST_F(WalkTest, FilesFromWithNoTraverseLooksUpEachName) {
  auto f = MakeMemFs(ctx, "r");
  Seed(*f, {"a/b/x", "a/y", "c/z"});
  auto [c1, fi] = filter::AddConfig(ctx);
  ASSERT_FALSE(fi->AddFile("a/b/x"));
  ASSERT_FALSE(fi->AddFile("nope/w"));
  auto [c, ci] = AddConfig(c1);
  ci->NoTraverse = true;
  f->Store()->FailNext(MemOp::List, "r", errors::New("listed"));
  // The failure planted on the root is not met, so nothing was listed. c is absent because no name
  // points to it, and the missing nope/w causes neither an error nor a directory.
  EXPECT_EQ(Visited(c, f, -1), (Strings{"", "a", "a/b"}));
  // Depth 0 leaves out even the object found, and its directory is cut back to the root, which
  // remains with an empty list.
  auto tree = NewDirTree(c, f, "", false, 0);
  ASSERT_TRUE(tree);
  EXPECT_EQ(tree->Dirs(), Strings{""});
  EXPECT_TRUE(tree->Get("")->empty());
}

TEST_F(WalkTest, CancelledWalkIsNoSuccess) {
  auto f = MakeMemFs(ctx, "r");
  Seed(*f, {"a/x", "b/y"});
  auto [c, cancel] = context::WithCancel(ctx);
  Error err = Walk(c, f, "", false, -1, [&](const std::string&, DirEntries, Error) {
    // The callback itself reports success, so the error expected below can only come from the
    // check of the context at the end of walk.
    cancel();
    return Error();
  });
  EXPECT_TRUE(err);
}

}  // namespace
}  // namespace ferrow::fs::walk
