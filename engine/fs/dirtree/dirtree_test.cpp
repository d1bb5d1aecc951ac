/*
 * Runs the tree operations through a table of cases, each building a fresh tree and comparing its
 * text dump with the expected lines. Since the dump shows both keys and entries, a case notices a
 * list left behind as well as a missing entry. Find and parentDir are checked directly at the end.
 */
#include "fs/dirtree/dirtree.h"

#include <gtest/gtest.h>

#include <functional>

#include "fs/dir.h"
#include "testing/memtree.h"

namespace ferrow::fs::dirtree {
namespace {

using ferrow::testing::Remotes;

DirEntryPtr D(std::string remote) { return NewDir(std::move(remote), time::Time()); }

// The whole tree as "dir: entries" lines, for comparing at a glance.
std::vector<std::string> Dump(DirTree& t) {
  // Sorting first makes the result independent of filing order and of the reordering Prune does;
  // it also changes the caller's tree.
  t.Sort();
  std::vector<std::string> out;
  for (const auto& dir : t.Dirs()) {
    std::string line = dir + ":";
    for (const auto& r : Remotes(*t.Get(dir))) line += " " + r;
    out.push_back(line);
  }
  return out;
}

TEST(DirTree, Cases) {
  struct Case {
    std::string name;
    std::function<void(DirTree&)> build;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"AddDir files the entry and makes its list", [](DirTree& t) { t.AddDir(D("a/b")); }, {"a: a/b/", "a/b:"}},
      {"a second AddDir keeps the list",
       [](DirTree& t) {
         t.AddDir(D("a/b"));
         t.Add(D("a/b/c"));
         // Files "a/b" in the list of "a" a second time, hence the doubled entry, while the list
         // holding "a/b/c" is kept.
         t.AddDir(D("a/b"));
       },
       {"a: a/b/ a/b/", "a/b: a/b/c/"}},
      {"AddDir of the root changes nothing", [](DirTree& t) { t.AddDir(D("")); }, {}},
      {"CheckParents adds the missing parents",
       [](DirTree& t) { t.Set("a/b/c", {}); t.CheckParents(""); },
       {": a/", "a: a/b/", "a/b: a/b/c/", "a/b/c:"}},
      {"Prune removes a and below, the rest stays",
       [](DirTree& t) {
         for (auto d : {"a", "a/b", "a/b/c", "z"}) t.AddDir(D(d));
         t.CheckParents("");
         ASSERT_FALSE(t.Prune({{"a", true}}));
       },
       {": z/", "z:"}},
      {"Prune of the root leaves nothing reachable",
       [](DirTree& t) {
         for (auto d : {"a", "a/b"}) t.AddDir(D(d));
         t.CheckParents("");
         // The root has no entry to take out, so the walk starts at its list and reaches "a", then
         // "a/b", until no key is left.
         ASSERT_FALSE(t.Prune({{"", true}}));
       },
       {}},
      {"a path marked false is left alone",
       [](DirTree& t) {
         t.AddDir(D("a"));
         ASSERT_FALSE(t.Prune({{"a", false}}));
       },
       {": a/", "a:"}},
  };
  for (const auto& c : cases) {
    DirTree t = New();
    c.build(t);
    EXPECT_EQ(Dump(t), c.want) << c.name;
  }

  DirTree t;
  t.AddDir(D("a/b"));
  // The parent path comes back even when nothing is found there.
  EXPECT_EQ(t.Find("x/y").first, "x");
  EXPECT_EQ(t.Find("x/y").second, nullptr);
  EXPECT_EQ(t.Find("a/b").second->Remote(), "a/b");
  EXPECT_EQ(parentDir("a/b/c"), "a/b");
  EXPECT_EQ(parentDir("a"), "");
}

}  // namespace
}  // namespace ferrow::fs::dirtree
