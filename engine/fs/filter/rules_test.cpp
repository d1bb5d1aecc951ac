/*
 * Checks rule lists by their decisions, and the line, file and option parsers by the calls they
 * make. The list tests compare decisions with known answers or with a rule-by-rule evaluation;
 * lists of 8 rules or more also reach the combined search. The parser tests hand the callbacks of
 * a Recorder, or a lambda that collects lines, to the free functions, so that order and exact text
 * are checked apart from glob translation. Tests that need files get a fresh folder each, removed
 * afterwards.
 */
#include "fs/filter/rules.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/platform/fd.h"
#include "testing/log_capture.h"

namespace ferrow::fs::filter {
namespace {

// Rule files written to a private temporary folder.
class RuleFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "filter_test_XXXXXX").string();
    ASSERT_EQ(platform::CreateTempDir(tmpl), 0);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& content) {
    const std::string p = dir_ + "/" + name;
    // Binary mode keeps the line ends as given, and the temporary stream is closed at the end of
    // the statement, before the path is used.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  std::string dir_;
};

// Records the add and clear calls a rule assembly makes.
struct Recorder {
  std::vector<std::string> calls;
  // The callback holds this, so the Recorder must outlive it.
  addFn Add() {
    return [this](bool include, std::string_view glob) -> Error {
      calls.push_back((include ? "+ " : "- ") + std::string(glob));
      return nullptr;
    };
  }
  clearFn Clear() {
    // A clear is recorded as a call and earlier entries stay, so a test sees the full sequence
    // rather than the resulting list.
    return [this] { calls.push_back("!"); };
  }
};

TEST(Rules, FirstMatchDecidesAndDuplicatesAreDropped) {
  rules rs;
  EXPECT_TRUE(rs.include("anything"));
  ASSERT_FALSE(rs.AddRule("+ *.jpg"));
  ASSERT_FALSE(rs.AddRule("+ *.jpg"));
  ASSERT_FALSE(rs.AddRule("- *"));
  ASSERT_EQ(rs.len(), 2u);
  // The glob has no leading slash, so its expression may begin after any slash, but must reach the
  // end of the text.
  EXPECT_EQ(rs.Rules()[0].String(), R"(+ (^|/)[^/]*\.jpg$)");
  EXPECT_EQ(rs.Rules()[1].String(), R"(- (^|/)[^/]*$)");
  EXPECT_TRUE(rs.include("a/b.jpg"));
  EXPECT_FALSE(rs.include("a/b.png"));
  EXPECT_FALSE(rs.include("b.JPG"));  // case-sensitive

  // b.png matches only the second rule and c.jpg matches the first, so the include wins although
  // b.png comes first in texts.
  const std::vector<std::string> texts = {"b.png", "c.jpg"};
  EXPECT_TRUE(rs.includeMany(texts));

  ASSERT_FALSE(rs.AddRule("!"));
  EXPECT_EQ(rs.len(), 0u);
  ASSERT_FALSE(rs.AddRule("+ *.jpg"));  // may be added again after clearing
  EXPECT_EQ(rs.len(), 1u);
}

// Random lists long enough to be searched all at once, in both letter-case
// modes, decide every random path (alone and in pairs) as trying each rule in
// turn does.
TEST(Rules, LongListsDecideAsEachRuleInTurn) {
  const std::vector<std::string> pieces = {"a", "b", "photos", "2024", "IMG_1.jpg", "x.JPG", "notes.txt", ".hidden"};
  const std::vector<std::string> globs = {
      "*.jpg", "*.{jpg,png}", "**/2024/**", "/photos/**", "a/*",     "b?",       "[a-c]*",    "**.txt",
      "*.JPG", "/a/b/**",     ".*",         "photos/*/*", "*1*",     "{{.*G$}}", "2024",      "*/notes.txt"};
  // The fixed seed makes a failing round repeatable.
  std::mt19937 rng(424242);
  for (int round = 0; round < 40; ++round) {
    const bool ignoreCase = round % 2 == 1;
    rules rs;
    // Draws 8 to 47 globs; duplicates are dropped by add, so a list can end up below 8 rules and
    // be decided one by one.
    const std::size_t count = 8 + rng() % 40;
    for (std::size_t i = 0; i < count; ++i) {
      std::string glob = globs[rng() % globs.size()];
      if (rng() % 3 == 0) glob = pieces[rng() % pieces.size()] + "/" + glob;
      auto re = GlobPathToRegexp(glob, ignoreCase);
      ASSERT_TRUE(re.has_value()) << glob;
      rs.add(rng() % 2 == 0, *re);
    }
    for (int i = 0; i < 60; ++i) {
      std::string path = pieces[rng() % pieces.size()];
      for (std::size_t depth = rng() % 4; depth > 0; --depth) path += "/" + pieces[rng() % pieces.size()];
      ASSERT_EQ(rs.include(path), rs.includeOneByOne(path)) << "round " << round << " path " << path;
      const std::vector<std::string> pair = {path, pieces[rng() % pieces.size()]};
      // The expected answer uses Match alone, rule by rule, so it does not depend on the combined
      // search under test.
      bool want = true;
      for (const rule& r : rs.Rules()) {
        if (r.Match(pair[0]) || r.Match(pair[1])) {
          want = r.Include;
          break;
        }
      }
      ASSERT_EQ(rs.includeMany(pair), want) << "round " << round << " paths " << pair[0] << ", " << pair[1];
    }
    // A change of the list is seen by the next decision.
    ASSERT_FALSE(rs.AddRule("!"));
    // Eight rules that do not match photos/x.jpg bring the list to the combined search, and the
    // include below compiles it. Were that search kept after the ninth rule, the path would still
    // match nothing and be included.
    for (int i = 0; i < 8; ++i) ASSERT_FALSE(rs.AddRule("- *.never" + std::to_string(i)));
    EXPECT_TRUE(rs.include("photos/x.jpg"));
    ASSERT_FALSE(rs.AddRule("- *.jpg"));
    EXPECT_FALSE(rs.include("photos/x.jpg"));
  }
}

// A filter is shared by every task: the first decisions of a long list,
// which compile its combined search, come from many threads at once.
TEST(Rules, FirstDecisionsOfALongListFromManyThreads) {
  rules rs;
  for (int i = 0; i < 20; ++i) ASSERT_FALSE(rs.AddRule("- *.ext" + std::to_string(i)));
  ASSERT_FALSE(rs.AddRule("+ *.jpg"));
  ASSERT_FALSE(rs.AddRule("- *"));
  const rules copy = rs;  // copies share the combined search
  // One counter per thread needs no lock; they are read only after the joins.
  std::vector<int> bad(6, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      const rules& r = t % 2 ? copy : rs;
      for (int i = 0; i < 50; ++i) {
        // The lowest matching index decides: 20 for a/b.jpg, although 21 matches as well, 7 for
        // a/b.ext7 and 21 for c.txt.
        if (!r.include("a/b.jpg") || r.include("a/b.ext7") || r.include("c.txt")) ++bad[t];
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(bad, std::vector<int>(6, 0));
}

TEST(Rules, MalformedLinesAndBadGlobs) {
  rules rs;
  // In turn: no sign, no space after the sign, a space before it, nothing at all, and more than a
  // lone "!". AddRule does not trim; forEachLine does that for files.
  for (std::string line : {"*.jpg", "+*.jpg", " - *.bak ", "", "!!"}) {
    Error err = rs.AddRule(line);
    ASSERT_TRUE(err) << line;
    EXPECT_EQ(err.Message(), "malformed rule \"" + line + "\"");
  }
  Error err = rs.AddRule("- a]");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), R"(mismatched ']' in glob "a]")");
  EXPECT_EQ(rs.len(), 0u);
}

TEST(Rules, GlobIsTheRestOfTheLineExactly) {
  Recorder rec;
  // Two characters are cut off, leaving " a b " with its outer spaces; the Recorder puts "+ " back
  // in front.
  ASSERT_FALSE(addRule("+  a b ", rec.Add(), rec.Clear()));
  EXPECT_EQ(rec.calls, std::vector<std::string>{"+  a b "});
}

TEST_F(RuleFiles, ForEachLineTrimsAndSkipsComments) {
  const std::string p = Write("rules", " # note \n; also\n\n - *.bak \r\n+ x\r\nlast");
  std::vector<std::string> lines;
  ASSERT_FALSE(forEachLine(p, false, [&](std::string_view l) -> Error {
    lines.emplace_back(l);
    return nullptr;
  }));
  EXPECT_EQ(lines, (std::vector<std::string>{"- *.bak", "+ x", "last"}));

  lines.clear();
  ASSERT_FALSE(forEachLine(p, true, [&](std::string_view l) -> Error {
    lines.emplace_back(l);
    return nullptr;
  }));
  EXPECT_EQ(lines, (std::vector<std::string>{" # note ", "; also", "", " - *.bak ", "+ x", "last"}));
}

TEST_F(RuleFiles, ForEachLineErrors) {
  auto none = [](std::string_view) -> Error { return nullptr; };
  Error err = forEachLine(dir_ + "/missing", false, none);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("missing"), std::string::npos);

  // 65537 bytes pass the check made while reading and are refused at the line feed, once no
  // carriage return is found; the line before has already been delivered.
  const std::string longLine = Write("long", "ok\n" + std::string(64 * 1024 + 1, 'a') + "\nnext\n");
  std::vector<std::string> seen;
  err = forEachLine(longLine, false, [&](std::string_view l) -> Error {
    seen.emplace_back(l);
    return nullptr;
  });
  EXPECT_TRUE(err);
  EXPECT_EQ(seen, std::vector<std::string>{"ok"});

  // Here too 65537 bytes are buffered, but the last is a carriage return, which does not count
  // towards the limit.
  const std::string fits = Write("fits", std::string(64 * 1024, 'a') + "\r\n");
  EXPECT_FALSE(forEachLine(fits, false, none));

  const Error stop = errors::Text("stop");
  int calls = 0;
  err = forEachLine(Write("two", "a\nb\n"), false, [&](std::string_view) {
    calls++;
    return stop;
  });
  EXPECT_EQ(err, stop);
  EXPECT_EQ(calls, 1);
}

TEST_F(RuleFiles, ParseRulesOrder) {
  struct Case {
    std::string name;
    RulesOpt opt;
    std::vector<std::string> want;
  };
  const std::string inc = Write("inc", "a\n# c\nb\n");
  const std::string exc = Write("exc", "c\n");
  // The space before the minus is allowed in a file, where lines are trimmed; the same text as an
  // option value is malformed, as checked at the end.
  const std::string filt = Write("filt", " - *.bak \n!\n+ k\n");
  const std::string empty = Write("empty", "");
  const std::vector<Case> cases = {
      {"include then filter", {.FilterRule = {"- *.png"}, .IncludeRule = {"*.jpg"}},
       {"+ *.jpg", "- *.png", "- /**"}},
      {"clear drops the includes", {.FilterRule = {"!"}, .IncludeRule = {"a"}}, {"+ a", "!", "- /**"}},
      {"fixed order",
       {.FilterRule = {"+ f"}, .FilterFrom = {filt}, .ExcludeRule = {"x"}, .ExcludeFrom = {exc},
        .IncludeRule = {"i"}, .IncludeFrom = {inc}},
       {"+ i", "+ a", "+ b", "- x", "- c", "+ f", "- *.bak", "!", "+ k", "- /**"}},
      {"empty include file still closes", {.IncludeFrom = {empty}}, {"- /**"}},
      {"excludes alone", {.ExcludeRule = {"x"}}, {"- x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    ASSERT_FALSE(parseRules(c.opt, rec.Add(), rec.Clear()));
    EXPECT_EQ(rec.calls, c.want);
  }

  Recorder rec;
  Error err = parseRules({.FilterRule = {" - *.bak "}}, rec.Add(), rec.Clear());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), R"(malformed rule " - *.bak ")");
}

TEST(ParseRules, WarnsWhenIncludesAndExcludesAreMixed) {
  ferrow::testing::LogCapture logs;
  Recorder rec;
  ASSERT_FALSE(parseRules({.IncludeRule = {"a"}}, rec.Add(), rec.Clear()));
  EXPECT_TRUE(logs.At(LogLevelError).empty());
  // The first call logged nothing at this level, so the one message must come from this mix;
  // parsing still succeeds.
  ASSERT_FALSE(parseRules({.ExcludeRule = {"b"}, .IncludeRule = {"a"}}, rec.Add(), rec.Clear()));
  const std::vector<std::string> errorsLogged = logs.At(LogLevelError);
  ASSERT_EQ(errorsLogged.size(), 1u);
  EXPECT_EQ(errorsLogged[0],
            "Using --filter is recommended instead of both --include and --exclude as the order they are parsed "
            "in is indeterminate");
}

}  // namespace
}  // namespace ferrow::fs::filter
