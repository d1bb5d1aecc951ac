/*
 * Runs DirCache against an in-memory backend whose counters show how often it was really asked.
 * The tests cover lookup and creation, roots above and below the true root's level, flushing, move
 * preparation and two threads wanting the same directory. Identifiers of made directories follow
 * the order of creation, so the expected values also prove that parents are made before children.
 */
#include "lib/dircache/dircache.h"

#include <gtest/gtest.h>

#include <thread>

#include "fs/fs.h"

namespace ferrow::lib::dircache {
namespace {

// Directories by (parent id, leaf); identifiers "d1", "d2", ...
class MapCacher : public DirCacher {
 public:
  // Builds the chain root, A, B, C, reachable as "a/b/c" from the true root.
  MapCacher() { Add("root", "a", "A"), Add("A", "b", "B"), Add("B", "c", "C"); }
  Result<std::string> CreateDir(const Context&, std::string_view parent, std::string_view leaf) override {
    ++creates;
    std::string id = "d" + std::to_string(++next);
    Add(parent, leaf, id);
    return id;
  }
  Result<Found> FindLeaf(const Context&, std::string_view parent, std::string_view leaf) override {
    ++finds;
    auto it = dirs.find(std::string(parent) + "/" + std::string(leaf));
    if (it == dirs.end()) return Found{};
    return Found{it->second, true};
  }
  void Add(std::string_view parent, std::string_view leaf, std::string id) {
    dirs[std::string(parent) + "/" + std::string(leaf)] = std::move(id);
  }
  std::map<std::string, std::string> dirs;
  int creates = 0, finds = 0, next = 0;
};

TEST(DirCacheTest, FindDirAndCreate) {
  MapCacher m;
  DirCache dc("a", "root", m);
  EXPECT_EQ(*dc.FindDir(Context(), "", false), "A");
  EXPECT_EQ(*dc.FindDir(Context(), "b/c", false), "C");
  // An unchanged count after the repeated call proves that the answer came from the cache.
  int finds = m.finds;
  EXPECT_EQ(*dc.FindDir(Context(), "b/c", false), "C");
  EXPECT_EQ(m.finds, finds);  // cached
  auto missing = dc.FindDir(Context(), "x/y", false);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), fs::ErrorDirectoryMissing));
  EXPECT_EQ(m.creates, 0);
  // Two levels are missing: "x" is made first as d1, then "y" inside it as d2.
  EXPECT_EQ(*dc.FindDir(Context(), "x/y", true), "d2");
  EXPECT_EQ(dc.Get("x").first, "d1");
  EXPECT_EQ(dc.GetInv("d2").first, "x/y");
}

TEST(DirCacheTest, RootsAndParents) {
  MapCacher m;
  DirCache top("", "root", m);
  auto p = top.FindPath(Context(), "", false);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), "is root directory");
  DirCache sub("a/b", "root", m);
  // An empty path names the root itself, so the leaf is the last part of "a/b" and the directory
  // is that of "a".
  auto q = sub.FindPath(Context(), "", false);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->leaf, "b");
  EXPECT_EQ(q->directoryID, "A");
  auto obj = sub.FindPath(Context(), "c/file", false);
  EXPECT_EQ(obj->leaf, "file");
  EXPECT_EQ(obj->directoryID, "C");

  DirCache absent("n/m", "root", m);
  EXPECT_TRUE(Is(absent.FindRoot(Context(), false), fs::ErrorDirectoryMissing));
  EXPECT_FALSE(absent.FoundRoot());
  // An Error converts to true when it holds a failure, so false here means the root was made: "n"
  // as d1 and "m" as d2.
  EXPECT_FALSE(absent.FindRoot(Context(), true));
  EXPECT_EQ(*absent.RootID(Context(), false), "d2");
  EXPECT_EQ(*absent.RootParentID(Context(), false), "d1");
}

TEST(DirCacheTest, FlushDir) {
  MapCacher m;
  DirCache dc("", "root", m);
  dc.Put("a", "A");
  dc.Put("a/b", "B");
  // Shares its first letter with "a" but is no child of it, so flushing "a" must leave it.
  dc.Put("ab", "AB");
  dc.FlushDir("a");
  EXPECT_FALSE(dc.Get("a").second);
  EXPECT_FALSE(dc.Get("a/b").second);
  EXPECT_TRUE(dc.Get("ab").second);
  // Even an empty path runs the root search, which is what sets FoundRoot below.
  EXPECT_EQ(*dc.FindDir(Context(), "", false), "root");
  EXPECT_TRUE(dc.FoundRoot());
  dc.FlushDir("");
  EXPECT_FALSE(dc.FoundRoot());
  // A new identifier for a path keeps the old inverse entry.
  dc.Put("q", "1");
  dc.Put("q", "2");
  EXPECT_EQ(dc.GetInv("1").first, "q");
  EXPECT_NE(dc.String().find("\t\t\"q\": \"2\",\n"), std::string::npos);
  EXPECT_TRUE(dc.String().starts_with("DirCache{\n\ttrueRootID: \"root\",\n\troot: \"\",\n"));
}

TEST(DirCacheTest, DirMove) {
  MapCacher m;
  DirCache dc("", "root", m);
  EXPECT_EQ(dc.DirMove(Context(), dc, "", "", "", "x").error().Message(), "can't move root directory");
  EXPECT_TRUE(Is(dc.DirMove(Context(), dc, "", "a/b", "", "a").error(), fs::ErrorDestinationDirExists));
  // "new" becomes d1 and "parent" d2, while "leaf" is only checked for absence and not made.
  auto r = dc.DirMove(Context(), dc, "", "a/b", "", "new/parent/leaf");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->srcID, "B");
  EXPECT_EQ(r->srcDirectoryID, "A");
  EXPECT_EQ(r->srcLeaf, "b");
  EXPECT_EQ(r->dstLeaf, "leaf");
  EXPECT_EQ(r->dstDirectoryID, "d2");  // both parents made
}

// mu stays locked from the lookup to the Put, so the second thread finds the first one's entry.
// The same lock keeps the plain counters and map of MapCacher from being used by both threads at
// once.
TEST(DirCacheTest, MissingDirectoryWantedTwiceIsMadeOnce) {
  MapCacher m;
  DirCache dc("", "root", m);
  std::string ids[2];
  std::thread t1([&] { ids[0] = *dc.FindDir(Context(), "new", true); });
  std::thread t2([&] { ids[1] = *dc.FindDir(Context(), "new", true); });
  t1.join();
  t2.join();
  EXPECT_EQ(m.creates, 1);
  EXPECT_EQ(ids[0], ids[1]);
}

}  // namespace
}  // namespace ferrow::lib::dircache
