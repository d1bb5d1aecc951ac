/*
 * Checks listing pages built straight from NewDirectory and AddHTMLEntry, with no server and no
 * template. The tests read the fields of Directory that these calls and ProcessQueryParams fill:
 * the title and breadcrumb, the leaf and link of an entry, and the order of the entries after
 * sorting.
 */
#include "lib/http/serve/dir.h"

#include <gtest/gtest.h>

namespace ferrow::lib::http::serve {
namespace {

std::vector<std::pair<std::string, std::string>> Crumbs(const Directory& d) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const Crumb& c : d.Breadcrumb) out.emplace_back(c.Text, c.Link);
  return out;
}

TEST(DirectoryTest, TitleAndBreadcrumb) {
  Directory root = NewDirectory("");
  EXPECT_EQ(root.Title, "Directory listing of /");
  EXPECT_EQ(root.Name, "/");
  EXPECT_EQ(Crumbs(root), (std::vector<std::pair<std::string, std::string>>{{"/", ""}}));
  // Breadcrumb links are relative to the page, so each climbs as many levels as its crumb lies
  // above it: from a/b the root is "../../", a is "../" and the page itself is "".
  Directory ab = NewDirectory("a/b");
  EXPECT_EQ(ab.Title, "Directory listing of /a/b");
  EXPECT_EQ(Crumbs(ab), (std::vector<std::pair<std::string, std::string>>{{"/", "../../"}, {"a", "../"}, {"b", ""}}));
  // A trailing slash on the remote must not add an empty crumb or change the climbs.
  EXPECT_EQ(Crumbs(NewDirectory("a/b/")), Crumbs(ab));
}

TEST(DirectoryTest, LeavesAndLinks) {
  struct Case {
    std::string remote;
    bool dir;
    std::string leaf;
    std::string url;
  };
  // A colon in the first segment of a relative link would read as a URL scheme, so "b:c" is linked
  // as "./b:c". A directory ends in one slash whether or not its remote path already did.
  for (const Case& c : {Case{"a/b/with space.txt", false, "with space.txt", "with%20space.txt"},
                        Case{"a/sub", true, "sub/", "sub/"},
                        Case{"a/sub/", true, "sub/", "sub/"},
                        Case{"x<y&z", false, "x<y&z", "x%3Cy&z"},
                        Case{"[name:]", true, "[name:]/", "./%5Bname:%5D/"},
                        Case{"a/b:c", false, "b:c", "./b:c"},
                        Case{"héllo?#", false, "héllo?#", "h%C3%A9llo%3F%23"},
                        Case{"", true, "//", "//"},
                        Case{"d/.", false, "", ""}}) {
    Directory d = NewDirectory("");
    d.AddHTMLEntry(c.remote, c.dir, 1, time::Time());
    ASSERT_EQ(d.Entries.size(), 1u);
    EXPECT_EQ(d.Entries[0].Leaf, c.leaf) << c.remote;
    EXPECT_EQ(d.Entries[0].URL, c.url) << c.remote;
    EXPECT_EQ(d.Entries[0].remote, c.remote);
  }
}

TEST(DirectoryTest, Orders) {
  const auto make = [] {
    Directory d = NewDirectory("");
    d.AddHTMLEntry("b.txt", false, 30, time::Time::Unix(300, 0));
    d.AddHTMLEntry("Zdir", true, -1, time::Time::Unix(100, 0));
    d.AddHTMLEntry("a.txt", false, 10, time::Time::Unix(200, 0));
    d.AddHTMLEntry("cdir", true, -1, time::Time::Unix(400, 0));
    return d;
  };
  struct Case {
    std::string sort;
    std::string order;
    std::vector<std::string> leaves;
  };
  // Names compare without regard to case: "cdir/" comes before "Zdir/", though "Z" is the smaller
  // byte. Both directories have size -1, and the tie falls back to the name. Only the exact "desc"
  // reverses; "DESC" sorts ascending.
  for (const Case& c : {Case{"name", "asc", {"a.txt", "b.txt", "cdir/", "Zdir/"}},
                        Case{"name", "desc", {"Zdir/", "cdir/", "b.txt", "a.txt"}},
                        Case{"namedirfirst", "", {"cdir/", "Zdir/", "a.txt", "b.txt"}},
                        Case{"", "", {"cdir/", "Zdir/", "a.txt", "b.txt"}},
                        Case{"unknown", "asc", {"cdir/", "Zdir/", "a.txt", "b.txt"}},
                        Case{"size", "asc", {"cdir/", "Zdir/", "a.txt", "b.txt"}},
                        Case{"size", "desc", {"b.txt", "a.txt", "Zdir/", "cdir/"}},
                        Case{"time", "asc", {"Zdir/", "a.txt", "b.txt", "cdir/"}},
                        Case{"time", "DESC", {"Zdir/", "a.txt", "b.txt", "cdir/"}},
                        Case{"time", "desc", {"cdir/", "b.txt", "a.txt", "Zdir/"}}}) {
    Directory d = make();
    d.ProcessQueryParams(c.sort, c.order);
    std::vector<std::string> got;
    for (const DirEntry& e : d.Entries) got.push_back(e.Leaf);
    EXPECT_EQ(got, c.leaves) << c.sort << " " << c.order;
    // The page keeps the parameters as they were asked for, even a sort or order it doesn't know.
    EXPECT_EQ(d.Sort, c.sort);
    EXPECT_EQ(d.Order, c.order);
  }
}

}  // namespace
}  // namespace ferrow::lib::http::serve
