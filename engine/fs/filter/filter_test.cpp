/*
 * Exercises the filter through its public interface: build from options, then compare decisions,
 * rule texts, dumps and error messages. Most tests go through MustBuild and then IncludePath or
 * IncludeDir, which fill in neutral values for whatever is not being tested. The expected patterns
 * pin how a glob is split into file and directory rules, so a change to that translation shows up
 * here first. The context tests alter the process-wide options record and default filter, and
 * their fixture puts both back after each test. Errors are null on success, which is why
 * successful calls are checked with EXPECT_FALSE.
 */
#include "fs/filter/filter.h"
#include "fs/filter/options.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "base/platform/fd.h"

namespace ferrow::fs::filter {
namespace {

// A failed build is recorded and an empty filter returned, so callers can dereference the result
// without a check. The message is streamed only on failure, the one case where error() may be
// read.
std::shared_ptr<Filter> MustBuild(const Options& opt) {
  Result<std::shared_ptr<Filter>> f = NewFilter(opt);
  EXPECT_TRUE(f.has_value()) << f.error().Message();
  return f ? *f : std::make_shared<Filter>();
}

// Keeps the rules' order, so the comparisons below check sequence as well as content.
std::vector<std::string> Texts(const rules& rs) {
  std::vector<std::string> out;
  for (const rule& r : rs.Rules()) out.push_back(r.String());
  return out;
}

const time::Time kAnyTime = time::Time::Unix(1'700'000'000);

bool IncludePath(const Filter& f, std::string_view remote) { return f.Include(remote, 1, kAnyTime, nullptr); }

// A directory decision over a remote that holds no marker files.
bool IncludeDir(const Filter& f, std::string_view dir) {
  auto decide = f.IncludeDirectory(Context(), [](const Context&, const std::string&) -> Result<bool> { return false; });
  Result<bool> r = decide(dir);
  EXPECT_TRUE(r.has_value());
  // A failed lookup has already been reported above; false lets the test carry on.
  return r.value_or(false);
}

// Pins key names and their order. The six rule lists appear twice, bare for paths and with the
// "metadata_" prefix for metadata.
TEST(Filter, OptionKeys) {
  Options opt;
  std::vector<std::string> keys;
  for (const auto& item : config::configstruct::Items(opt)) keys.push_back(item.Name);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "delete_excluded", "filter", "filter_from", "exclude", "exclude_from", "include",
                      "include_from", "exclude_if_present", "files_from", "files_from_raw", "metadata_filter",
                      "metadata_filter_from", "metadata_exclude", "metadata_exclude_from", "metadata_include",
                      "metadata_include_from", "min_age", "max_age", "min_size", "max_size", "ignore_case",
                      "hash_filter"}));
}

TEST(Filter, OptionTableBindsTheRecord) {
  const fs::Options& table = OptionsInfo();
  // Fatal on mismatch, because the fixed indexes below need all 22 rows.
  ASSERT_EQ(table.size(), 22u);
  EXPECT_EQ(table[0].Name, "delete_excluded");
  EXPECT_EQ(table[10].Name, "filter");
  EXPECT_EQ(table[10].ShortOpt, "f");
  EXPECT_EQ(table[16].Name, "metadata_filter");
  EXPECT_EQ(table[16].Help, "Add a metadata filtering rule");
  EXPECT_EQ(table[18].Help, "Exclude metadatas matching pattern");
  EXPECT_EQ(table[16].Groups, "Filter,Metadata");
  Options opt;
  std::map<std::string, std::string> fieldOf;
  // The table is ordered differently from the record ("filter" is row 10 there but the second key
  // here), so rows are matched by name.
  for (const auto& item : config::configstruct::Items(opt)) fieldOf[item.Name] = item.Field;
  for (const Option& row : table) {
    // The map lookup yields an empty string for an unknown name, so a row whose field is missing
    // from the record shows up as a mismatch.
    EXPECT_EQ(row.FieldName, fieldOf[row.Name]) << row.Name;
    EXPECT_FALSE(row.Advanced || row.Required || row.IsPassword || row.Hide) << row.Name;
  }
  EXPECT_EQ(table.Get("min_age")->String(), "off");
  EXPECT_EQ(table.Get("max_size")->String(), "off");
}

TEST(Filter, AppRuleSet) {
  Options opt;
  opt.IgnoreCase = true;
  // The first matching rule decides: "Thumbs.db" stops at the first line, "photos/IMG.JPG" passes
  // by the second thanks to IgnoreCase, and "notes.txt" falls to the last. "a.jpg.txt" is out
  // because the pattern is anchored at the end.
  opt.RulesOpt.FilterRule = {"- Thumbs.db", "+ *.{jpg,heic}", "- *"};
  auto f = MustBuild(opt);

  for (std::string_view in : {"photos/IMG.JPG", "a.Heic", "b.jpg", "deep/er/x.HEIC"}) {
    EXPECT_TRUE(IncludePath(*f, in)) << in;
  }
  for (std::string_view out : {"x/thumbs.db", "notes.txt", "Thumbs.db", "a.jpg.txt"}) {
    EXPECT_FALSE(IncludePath(*f, out)) << out;
  }
  // The set prunes no directory: the include of pictures produces a directory rule that matches
  // everything, and it stands before the one from "- *".
  for (std::string_view dir : {"photos", "x/", "a/b/c"}) EXPECT_TRUE(IncludeDir(*f, dir)) << dir;
  EXPECT_TRUE(f->UsesDirectoryFilters());  // "(?i)^.*$" is not the include-everything text
  EXPECT_FALSE(f->InActive());

  // Excluding Thumbs.db leaves no trace among the directory rules, since an exclude adds one only
  // for "*", a trailing slash or "**".
  EXPECT_EQ(f->DumpFilters(),
            "--- File filter rules ---\n"
            R"(- (?i)(^|/)Thumbs\.db$)" "\n"
            R"(+ (?i)(^|/)[^/]*\.(jpg|heic)$)" "\n"
            R"(- (?i)(^|/)[^/]*$)" "\n"
            "--- Directory filter rules ---\n"
            "+ (?i)^.*$\n"
            "- (?i)^.*$");
}

TEST(Filter, PlacingRules) {
  struct Case {
    std::vector<std::string> lines;
    std::vector<std::string> fileRules;
    std::vector<std::string> dirRules;
  };
  const std::vector<Case> cases = {
      {{"+ *.jpg", "- *"},
       {R"(+ (^|/)[^/]*\.jpg$)", R"(- (^|/)[^/]*$)"},
       {"+ ^.*$", "- ^.*$"}},
      {{"- dir/"}, {"- (^|/)dir/.*$"}, {"- (^|/)dir/.*$"}},
      {{"+ dir/"}, {}, {"+ (^|/)dir/$"}},
      {{"+ /a/b/*.jpg"}, {R"(+ ^a/b/[^/]*\.jpg$)"}, {"+ ^a/b/$", "+ ^a/$"}},
      {{"+ a/**/c"}, {"+ (^|/)a/.*/c$"}, {"+ (^|/)a/.*/$", "+ (^|/)a/$", "+ (^|/)a/.*/c$"}},
      {{"- *.bak"}, {R"(- (^|/)[^/]*\.bak$)"}, {}},
      {{"+ a", "!"}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines.front());
    auto f = MustBuild({.RulesOpt = {.FilterRule = c.lines}});
    EXPECT_EQ(Texts(f->FileRules()), c.fileRules);
    EXPECT_EQ(Texts(f->DirRules()), c.dirRules);
  }

  auto dirOut = MustBuild({.RulesOpt = {.FilterRule = {"- dir/"}}});
  // "dir/x" is out by its path alone, without the directory having been asked first.
  EXPECT_FALSE(IncludePath(*dirOut, "dir/x"));
  EXPECT_FALSE(IncludeDir(*dirOut, "dir"));
  EXPECT_TRUE(IncludeDir(*dirOut, "other"));

  auto jpgs = MustBuild({.RulesOpt = {.FilterRule = {"+ *.jpg", "- *"}}});
  // The first directory rule includes everything, so a walk need not ask about directories, yet
  // files are still judged one by one.
  EXPECT_FALSE(jpgs->UsesDirectoryFilters());
  EXPECT_TRUE(IncludeDir(*jpgs, "any/dir"));
  EXPECT_TRUE(IncludePath(*jpgs, "any/dir/a.jpg"));
  EXPECT_FALSE(IncludePath(*jpgs, "any/dir/a.png"));

  // "- **" rules out directories too, so only "a" and "a/b" stay open, through the rules derived
  // from the earlier include.
  auto onlyA = MustBuild({.RulesOpt = {.FilterRule = {"+ /a/b/*.jpg", "- **"}}});
  EXPECT_TRUE(onlyA->UsesDirectoryFilters());
  EXPECT_TRUE(IncludeDir(*onlyA, "a"));
  EXPECT_TRUE(IncludeDir(*onlyA, "a/b"));
  EXPECT_FALSE(IncludeDir(*onlyA, "c"));
}

// Gives each test its own temporary directory for list files and removes it with its contents
// afterwards.
class FilesFromTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "filter_files_XXXXXX").string();
    ASSERT_EQ(platform::CreateTempDir(tmpl), 0);
    // Copied only after the call, which fills in the XXXXXX part of tmpl in place.
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& content) {
    const std::string p = dir_ + "/" + name;
    // The temporary stream is destroyed at the end of the statement, so the content is on file
    // before the path is handed out.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  std::string dir_;
};

TEST_F(FilesFromTest, OverridesEverythingElse) {
  // Covers what a plain list drops: outer slashes, a comment line and surrounding blanks. The raw
  // list below must keep its leading blanks.
  const std::string list = Write("list", "/a/b/c.txt/\n# comment\n  d.txt  \n");
  const std::string raw = Write("raw", "  e.txt\n");

  // Two lists together are allowed: the check for other filters is made before the first one is
  // loaded.
  auto f = MustBuild({.FilesFrom = {list}, .FilesFromRaw = {raw}});
  ASSERT_TRUE(f->HaveFilesFrom());
  EXPECT_EQ(*f->Files(), (FilesMap{"a/b/c.txt", "d.txt", "  e.txt"}));
  EXPECT_TRUE(IncludePath(*f, "a/b/c.txt"));
  EXPECT_FALSE(IncludePath(*f, "a/x.txt"));
  // Lookups in the set are case-sensitive.
  EXPECT_FALSE(IncludePath(*f, "A/b/c.txt"));
  EXPECT_TRUE(IncludeDir(*f, "a/b/"));
  EXPECT_TRUE(IncludeDir(*f, "a"));
  // A listed file is not itself a listable directory; only its parents are.
  EXPECT_FALSE(IncludeDir(*f, "a/b/c.txt"));
  EXPECT_FALSE(IncludeDir(*f, "x"));
  // The set decides alone: size limits are not consulted.
  EXPECT_TRUE(f->Include("d.txt", -1, kAnyTime, nullptr));

  struct Conflict {
    Options opt;
    std::string want;
  };
  const std::string fromMsg =
      "the usage of --files-from overrides all other filters, it should be used alone or with --files-from-raw";
  // Each row pairs a list with one other setting. A minimum size of 0 counts as set, because off
  // is -1. The raw wording needs FilesFrom to be empty, since plain lists are checked first.
  const std::vector<Conflict> conflicts = {
      {{.RulesOpt = {.IncludeRule = {"*.txt"}}, .FilesFrom = {list}}, fromMsg},
      {{.FilesFrom = {list}, .MinSize = SizeSuffix(0)}, fromMsg},
      {{.ExcludeFile = {".ignore"}, .FilesFrom = {list}}, fromMsg},
      {{.FilesFromRaw = {raw}, .HashFilter = "1/2"},
       "the usage of --files-from-raw overrides all other filters, it should be used alone or with --files-from"},
  };
  for (const Conflict& c : conflicts) {
    Result<std::shared_ptr<Filter>> bad = NewFilter(c.opt);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().Message(), c.want);
  }

  // Rules that clear themselves leave the filter inactive.
  EXPECT_TRUE(NewFilter(Options{.RulesOpt = {.FilterRule = {"+ a", "!"}}, .FilesFrom = {list}}).has_value());

  // An unreadable list fails the build instead of giving a filter with an empty set.
  Result<std::shared_ptr<Filter>> missing = NewFilter(Options{.FilesFrom = {dir_ + "/none"}});
  EXPECT_FALSE(missing.has_value());
}

TEST(Filter, AddFileKeepsParentsListable) {
  // A default-built filter has no files-from set; the first AddFile creates it, and from then on
  // the set decides alone.
  Filter f;
  EXPECT_FALSE(f.AddFile("x/y/z"));
  // "x" is already known from the first path, so the climb through the parents ends there at once.
  EXPECT_FALSE(f.AddFile("x/w"));
  EXPECT_FALSE(f.AddFile("top"));
  EXPECT_TRUE(IncludeDir(f, "x"));
  EXPECT_TRUE(IncludeDir(f, "x/y"));
  EXPECT_FALSE(IncludeDir(f, ""));  // the root is never in the set
  EXPECT_TRUE(f.IncludeRemote("top"));
  // "x" is stored as a directory only, so it is no match as a file.
  EXPECT_FALSE(f.IncludeRemote("x"));
}

TEST(Filter, HashPartition) {
  struct Case {
    std::string spec;
    std::string name;  // the remainder mod 4 of its number: first byte of its MD5, low two bits
    bool want;
  };
  // MD5 "a" 0c.., "hello" 5d.., "b" 92.., "abcdefghijklmnopqrstuvwxyz" c3..
  const std::vector<Case> cases = {
      {"0/4", "a", true},   {"1/4", "hello", true}, {"2/4", "b", true},
      {"3/4", "abcdefghijklmnopqrstuvwxyz", true},  {"7/4", "abcdefghijklmnopqrstuvwxyz", true},
      {"3/4", "ABCDEFGHIJKLMNOPQRSTUVWXYZ", true},  {"3/4", "hello", false}, {"0/1", "anything", true},
  };
  // The first digest bytes 0c, 5d, 92 and c3 end in the bits 00, 01, 10 and 11, hence partitions 0
  // to 3. "7/4" is the same partition as "3/4", the upper-case alphabet hashes like the lower-case
  // one, and with N = 1 every remainder is 0.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec + " " + c.name);
    auto f = MustBuild({.HashFilter = c.spec});
    EXPECT_EQ(f->IncludeRemote(c.name), c.want);
    // Include must agree with IncludeRemote here, as no other limit is set.
    EXPECT_EQ(IncludePath(*f, c.name), c.want);
  }
  EXPECT_EQ(MustBuild({.HashFilter = "7/4"})->HashFilterK(), 3u);

  std::set<uint64_t> picked;
  // Each build draws its own K. That 64 draws from four values all agree has a chance of 4 to the
  // power -63, so the check for more than one value is stable in practice.
  for (int i = 0; i < 64; ++i) {
    auto f = MustBuild({.HashFilter = "@/4"});
    EXPECT_EQ(f->HashFilterN(), 4u);
    picked.insert(f->HashFilterK());
  }
  // The set is sorted, so its last element is the largest K drawn and has to stay below N.
  EXPECT_LE(*picked.rbegin(), 3u);
  EXPECT_GT(picked.size(), 1u);

  // Canonically equal names fall into the same partition.
  for (uint64_t k = 0; k < 16; ++k) {
    auto f = MustBuild({.HashFilter = std::to_string(k) + "/16"});
    // One spelling uses precomposed capitals, the other lower-case letters with combining accents,
    // so both composing and lower-casing are needed for a match. Trying all 16 values of K shows
    // that the same partition takes both.
    EXPECT_EQ(f->IncludeRemote("caf\u00e9/\u00c9T\u00c9"), f->IncludeRemote("cafe\u0301/e\u0301te\u0301"));
  }

  const std::vector<std::pair<std::string, std::string>> bad = {
      {"4", "filter: --hash-filter: no / found"},
      {"1/0", "filter: --hash-filter: N must be greater than 0"},
      {"x/4", R"(filter: --hash-filter: can't parse K="x": strconv.ParseUint: parsing "x": invalid syntax)"},
      {"1/-4", R"(filter: --hash-filter: can't parse N="-4": strconv.ParseUint: parsing "-4": invalid syntax)"},
      {"1/99999999999999999999", R"(filter: --hash-filter: can't parse N="99999999999999999999": strconv.ParseUint: parsing "99999999999999999999": value out of range)"},
  };
  // Messages are compared whole, including the nested parse error. The last N is larger than 2^64
  // - 1, so it must be reported as out of range and not as bad syntax.
  for (const auto& [spec, want] : bad) {
    Result<std::shared_ptr<Filter>> f = NewFilter(Options{.HashFilter = spec});
    ASSERT_FALSE(f.has_value()) << spec;
    EXPECT_EQ(f.error().Message(), want);
  }
}

TEST(Filter, AgeWindowAndSizeLimits) {
  time::FakeClock clock;
  const time::Time now = clock.Now();

  // The minimum age puts the upper bound at now minus 24h and the maximum age puts the lower at
  // now minus 2h. The window would end before it starts, so the build is refused.
  Result<std::shared_ptr<Filter>> bad = NewFilter(Options{.MinAge = 24 * time::Hour, .MaxAge = 2 * time::Hour}, clock);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), R"(filter: --min-age "1d" can't be larger than --max-age "2h0m0s")");

  auto window = *NewFilter(Options{.MinAge = time::Hour, .MaxAge = 2 * time::Hour}, clock);
  clock.Advance(10 * time::Hour);  // the window is fixed when the filter is built
  struct Case {
    time::Duration age;
    bool want;
  };
  // Ages of exactly 1h and 2h lie on the bounds and pass; one second beyond either end fails.
  for (const Case& c : std::vector<Case>{{2 * time::Hour + time::Second, false},
                                          {2 * time::Hour, true},
                                          {time::Hour, true},
                                          {time::Hour - time::Second, false}}) {
    EXPECT_EQ(window->Include("f", 1, now.Add(-c.age), nullptr), c.want) << c.age.String();
  }

  // Zero is a real limit, not off: it makes the filter active and shuts out negative sizes.
  auto minZero = MustBuild({.MinSize = SizeSuffix(0)});
  EXPECT_FALSE(minZero->InActive());
  EXPECT_FALSE(minZero->Include("f", -1, kAnyTime, nullptr));
  EXPECT_TRUE(minZero->Include("f", 0, kAnyTime, nullptr));
  auto maxTen = MustBuild({.MaxSize = SizeSuffix(10)});
  // A size of -1 is below any maximum and passes, the reverse of the minimum case above.
  EXPECT_TRUE(maxTen->Include("f", -1, kAnyTime, nullptr));
  EXPECT_TRUE(maxTen->Include("f", 10, kAnyTime, nullptr));
  EXPECT_FALSE(maxTen->Include("f", 11, kAnyTime, nullptr));
  EXPECT_TRUE(MustBuild({})->InActive());
}

TEST(Filter, MetadataRules) {
  auto f = MustBuild({.MetaRules = {.FilterRule = {"+ mime=image/*", "- *"}}});
  EXPECT_TRUE(f->NeedsMetadata());
  const Metadata image = {{"a", "b"}, {"mime", "image/png"}};
  const Metadata text = {{"mime", "text/plain"}};
  const Metadata empty;
  // The entry "a=b" on its own would fall to "- *", but the mime entry meets the include and
  // carries the object.
  EXPECT_TRUE(f->Include("x", 1, kAnyTime, &image));
  EXPECT_FALSE(f->Include("x", 1, kAnyTime, &text));
  // An empty map and a null pointer are treated alike; neither meets the include, so "- *"
  // excludes both.
  EXPECT_FALSE(f->Include("x", 1, kAnyTime, &empty));
  EXPECT_FALSE(f->Include("x", 1, kAnyTime, nullptr));
  // Metadata rules are case-sensitive whatever ignore_case says.
  auto ci = MustBuild({.MetaRules = {.FilterRule = {"- mime=image/*"}}, .IgnoreCase = true});
  const Metadata upper = {{"mime", "IMAGE/png"}};
  EXPECT_TRUE(ci->Include("x", 1, kAnyTime, &upper));
  EXPECT_FALSE(ci->Include("x", 1, kAnyTime, &image));

  // An object without metadata is tested as NUL=NUL.
  auto none = MustBuild({.MetaRules = {.ExcludeRule = {std::string("\0=\0", 3)}}});
  EXPECT_FALSE(none->Include("x", 1, kAnyTime, nullptr));
  EXPECT_TRUE(none->Include("x", 1, kAnyTime, &text));
}

TEST(Filter, MarkerFiles) {
  auto f = MustBuild({.ExcludeFile = {".ignore", ".nomedia"}});
  std::vector<std::string> asked;
  const Error broken = errors::Text("broken");
  auto decide = f->IncludeDirectory(Context(), [&](const Context&, const std::string& p) -> Result<bool> {
    asked.push_back(p);
    if (p.starts_with("err/")) return Unexpected(broken);
    return p == "a/b/.nomedia";
  });
  EXPECT_FALSE(*decide("/a/b/"));
  // Checked before the next decision adds to the record. Slashes are trimmed, and the names are
  // tried in option order until one is found.
  EXPECT_EQ(asked, (std::vector<std::string>{"a/b/.ignore", "a/b/.nomedia"}));
  // A marker excludes the directory holding it, not the parent.
  EXPECT_TRUE(*decide("a"));
  EXPECT_TRUE(*decide(""));
  Result<bool> r = decide("err");
  ASSERT_FALSE(r.has_value());
  // The lookup error has to come back unchanged, not turn into an exclusion.
  EXPECT_EQ(r.error(), broken);

  EXPECT_TRUE(f->IsExcludeFile("dir/.ignore"));
  EXPECT_TRUE(f->IsExcludeFile(".nomedia"));
  // The whole base name is compared, so a name that merely ends in ".ignore" is no marker.
  EXPECT_FALSE(f->IsExcludeFile("dir/x.ignore"));
  EXPECT_FALSE(MustBuild({})->IsExcludeFile(".ignore"));
}

TEST(Filter, ClearKeepsEverythingButRules) {
  auto f = MustBuild({.RulesOpt = {.FilterRule = {"+ *.jpg", "- *"}},
                      .MetaRules = {.FilterRule = {"- a=b"}},
                      .MinSize = SizeSuffix(5),
                      .HashFilter = "1/2"});
  // NewFilter would refuse this mix of rules and a list, but AddFile on a built filter accepts it.
  EXPECT_FALSE(f->AddFile("kept"));
  ASSERT_FALSE(f->AddRule("!"));
  // The metadata rules go too, although "!" was given as a path rule line.
  EXPECT_EQ(f->FileRules().len() + f->DirRules().len() + f->MetaRules().len(), 0u);
  EXPECT_EQ(f->Opt.MinSize.Int64(), 5);
  EXPECT_EQ(f->HashFilterN(), 2u);
  EXPECT_TRUE(f->HaveFilesFrom());
}

TEST(Filter, DumpBoundsAndMetadata) {
  time::FakeClock clock;
  auto f = *NewFilter(Options{.MetaRules = {.IncludeRule = {"k=v"}},
                              .MinAge = time::Hour,
                              .MaxAge = 2 * time::Hour,
                              .MinSize = SizeSuffix(1),
                              .MaxSize = SizeSuffix(2048)},
                      clock);
  // The fake clock has not moved, so the bounds can be worked out again here. The maximum age
  // gives the earlier one.
  const std::string from = clock.Now().Add(-2 * time::Hour).String();
  const std::string to = clock.Now().Add(-time::Hour).String();
  // Both path headings are printed although their sets are empty. The single metadata include also
  // brings a closing rule that excludes everything else.
  EXPECT_EQ(f->DumpFilters(),
            "Last-modified date must be equal or greater than: " + from + "\n" +
                "Last-modified date must be equal or less than: " + to + "\n" +
                "Minimum size is: 1 B\n"
                "Maximum size is: 2 KiB\n"
                "--- File filter rules ---\n"
                "--- Directory filter rules ---\n"
                "--- Metadata filter rules ---\n"
                "+ (^|/)k=v$\n"
                "- ^.*$");
}

// Puts the block's record back to defaults, and the default filter with it.
class ContextTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The record has to be reset first, because Reload builds from it. The bare context makes it
    // publish to the default slot.
    SetOpt(Options{});
    ASSERT_FALSE(Reload(Context()));
  }
};

TEST_F(ContextTest, CopiesAndSharing) {
  const Context bg;
  EXPECT_EQ(GetConfig(bg), GetConfig());
  EXPECT_TRUE(GetConfig()->InActive());

  auto [ctx, copy] = AddConfig(bg);
  EXPECT_FALSE(copy->AddFile("only/here"));
  // Pointer equality shows that the context holds the very object returned, so the AddFile above
  // is visible through it.
  EXPECT_EQ(GetConfig(ctx), copy);
  EXPECT_TRUE(GetConfig()->InActive());  // the original is untouched

  const Context shared = CopyConfig(bg, ctx);
  EXPECT_EQ(GetConfig(shared), copy);
  // The source carries no filter, so the target keeps its own instead of falling back to the
  // default.
  const Context unchanged = CopyConfig(ctx, bg);
  EXPECT_EQ(GetConfig(unchanged), copy);

  auto own = MustBuild({.MinSize = SizeSuffix(1)});
  const Context replaced = ReplaceConfig(ctx, own);
  EXPECT_EQ(GetConfig(replaced), own);
  // Replacing creates a new slot, so the context it was derived from still has its earlier filter.
  EXPECT_EQ(GetConfig(ctx), copy);

  // Reload publishes a new filter to every context sharing the slot.
  SetOpt(Options{.MaxSize = SizeSuffix(7)});
  ASSERT_FALSE(Reload(ctx));
  // The new filter comes from the options record alone; the path added to the copy does not carry
  // over.
  EXPECT_EQ(GetConfig(ctx)->Opt.MaxSize.Int64(), 7);
  EXPECT_EQ(GetConfig(shared)->Opt.MaxSize.Int64(), 7);
  EXPECT_EQ(copy->Opt.MaxSize.Int64(), -1);  // a snapshot already taken stays whole
  // The reloaded context has its own slot, so the default filter is not touched.
  EXPECT_TRUE(GetConfig()->InActive());

  SetOpt(Options{.HashFilter = "bad"});
  // SetOpt accepted the value unchecked; the missing slash is noticed only when Reload builds the
  // filter.
  EXPECT_TRUE(Reload(ctx));
  EXPECT_EQ(GetConfig(ctx)->Opt.MaxSize.Int64(), 7);  // the old filter stays on error
}

TEST_F(ContextTest, UseFilterFlag) {
  const Context bg;
  EXPECT_FALSE(GetUseFilter(bg));
  const Context on = SetUseFilter(bg, true);
  EXPECT_TRUE(GetUseFilter(on));
  // Turning the flag off adds a layer that overrides the inherited true. Contexts are not changed
  // in place, so bg still reads false below.
  EXPECT_FALSE(GetUseFilter(SetUseFilter(on, false)));
  EXPECT_FALSE(GetUseFilter(bg));
}

TEST_F(ContextTest, ReadersSeeWholeFiltersDuringReload) {
  // Two rule sets that disagree on every path; a reader must always see one
  // of them whole.
  const Options jpgs{.RulesOpt = {.FilterRule = {"+ *.jpg", "- *"}}};
  const Options pngs{.RulesOpt = {.FilterRule = {"+ *.png", "- *"}}};
  SetOpt(jpgs);
  // Published before the readers start: the default filter includes both names, which the readers
  // would count as torn.
  ASSERT_FALSE(Reload(Context()));

  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::jthread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        // Both questions go to one snapshot. Fetching the filter twice could straddle a Reload and
        // give equal answers without any tearing.
        auto f = GetConfig(Context());
        // Under either rule set exactly one of the two names is included, so equal answers mean a
        // mixed filter.
        if (IncludePath(*f, "a.jpg") == IncludePath(*f, "a.png")) torn++;
      }
    });
  }
  for (int i = 0; i < 100; ++i) {
    SetOpt(i % 2 ? jpgs : pngs);
    ASSERT_FALSE(Reload(Context()));
  }
  stop = true;
  // Destroying the jthreads joins them, so torn is final when read. stop has to be set first, or
  // the join would wait forever.
  readers.clear();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace ferrow::fs::filter
