/*
 * Exercises the path transforms mostly through Path, with the fixture standing in for the layers
 * above. Its hooks supply the rules, count errors, fix the known extensions and fake a command
 * runner, while a log sink collects error lines. Run resets these records and makes a single Path
 * call, so each check sees the results of that call alone. The plain tests after the fixture use
 * the default command runner and extension lookup, or call the code-page and regex helpers
 * directly. Hooks and log sink are global, so the tests that install them also remove them.
 */
#include "lib/transform/transform.h"

#include <gtest/gtest.h>

#include "base/time/clock.h"
#include "fs/fserrors/fserrors.h"
#include "lib/logseam/logseam.h"
#include "lib/transform/charmap.h"
#include "lib/transform/regex_replace.h"

namespace ferrow::lib::transform {
namespace {

// Installs rules and records what the package logs and counts.
class TransformTest : public ::testing::Test {
 protected:
  // The lambdas capture this fixture, and both the hooks and the sink are global, so TearDown has
  // to clear them before the object goes away.
  void SetUp() override {
    Hooks h;
    // Reads rules_ at call time, so a test can change the rules without installing the hooks
    // again.
    h.rules = [this](const Context&) { return rules_; };
    h.count_error = [this](const Context&, Error err) {
      ++counted_;
      // Path marks step failures before counting them; what is tallied here are errors that
      // arrived without the mark.
      if (!fs::fserrors::IsNoRetryError(err)) ++not_marked_;
      return err;
    };
    // A fixed answer keeps the fixture's tests independent of the MIME tables on the machine.
    h.known_extension = [](std::string_view ext) { return ext == ".tar" || ext == ".gz"; };
    h.run = [](const Context&, const std::string& program, const std::string& arg) {
      // The leading space and the newline are there to be trimmed off by the command transform.
      if (program == "echo") return CommandResult{" out-" + arg + "\n", {}};
      return CommandResult{"boom\n", errors::New("exit status 1")};
    };
    SetHooks(std::move(h));
    logseam::Set([this](logseam::Level level, std::string_view subject, const std::string& text) {
      // Debug lines are dropped, so the "transformed to" message does not count as an error.
      if (level == logseam::Level::kError) errors_.push_back(std::string(subject) + ": " + text);
    });
  }
  void TearDown() override {
    logseam::Set(nullptr);
    SetHooks({});
  }

  std::string Run(std::vector<std::string> rules, std::string path, bool is_dir = false) {
    rules_ = std::move(rules);
    errors_.clear();
    counted_ = 0;
    not_marked_ = 0;
    return Path(ctx_, std::move(path), is_dir);
  }

  Context ctx_ = context::Background();
  std::vector<std::string> rules_;
  std::vector<std::string> errors_;
  int counted_ = 0;
  int not_marked_ = 0;
};

TEST_F(TransformTest, NoRulesLeavesPathsAndLogsNothing) {
  EXPECT_EQ(Run({}, "a/b/c.txt"), "a/b/c.txt");
  EXPECT_TRUE(errors_.empty());
  // Run has left rules_ empty, so this asks about a context without rules.
  EXPECT_FALSE(Transforming(ctx_));
  rules_ = {"prefix=x"};
  EXPECT_TRUE(Transforming(ctx_));
}

struct PathCase {
  std::vector<std::string> rules;
  std::string in;
  bool is_dir;
  std::string want;
};

// Checks which segments each tag reaches. The two-rule case shows the order: "b" becomes "b1",
// then "2b1". "lowercase=x" shows that a value given to a transform that needs none is ignored.
TEST_F(TransformTest, Scopes) {
  const PathCase cases[] = {
      {{"prefix=x"}, "a/b/c.txt", false, "a/b/xc.txt"},
      {{"prefix=x"}, "a/b", true, "a/b"},
      {{"dir,prefix=x"}, "a/b/c.txt", false, "xa/xb/c.txt"},
      {{"dir,prefix=x"}, "a/b", true, "xa/xb"},
      {{"dir,prefix=x"}, "c.txt", false, "c.txt"},
      {{"all,uppercase"}, "a/b.txt", false, "A/B.TXT"},
      {{"file,suffix=1", "file,prefix=2"}, "a/b", false, "a/2b1"},
      {{"lowercase=x"}, "A/B", false, "A/b"},
      {{""}, "a/b", false, "a/b"},
      {{"all,UPPERCASE"}, "ä/ß", true, "Ä/ß"},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.rules.front() + " " + c.in);
    EXPECT_EQ(Run(c.rules, c.in, c.is_dir), c.want);
    // The streamed message is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(errors_.empty()) << errors_.front();
  }
}

struct SegmentCase {
  std::string rule;
  std::string in;
  std::string want;
};

// Each input is a single segment under a file rule. ".bashrc" is all extension, so the suffix
// lands in front of it. With limit 6, "ééé.txt" keeps 4 bytes for the extension and 2 for the
// base, giving "é.txt". The titlecase case shows that every character is mapped, not just the
// first.
TEST_F(TransformTest, Transforms) {
  const SegmentCase cases[] = {
      {"nfc", "e\u0301", "\u00e9"},
      {"nfd", "\u00e9", "e\u0301"},
      {"nfkc", "\uff21", "A"},
      {"nfkd", "\u00bd", "1\u20442"},
      {"replace=a:b", "banana", "bbnbnb"},
      {"suffix_keep_extension=-1", "archive.tar.gz", "archive-1.tar.gz"},
      {"suffix_keep_extension=-1", "a.b.c", "a.b-1.c"},
      {"suffix_keep_extension=-1", ".bashrc", "-1.bashrc"},
      {"trimprefix=ab", "abc", "c"},
      {"trimsuffix=.txt", "x.txt", "x"},
      {"truncate=5", "abcdefg.txt", "abcde"},
      {"truncate_keep_extension=5", "abcdefg.txt", "a.txt"},
      {"truncate=0", "abcdefg.txt", "abcdefg.txt"},
      {"truncate_bytes=3", "ééé", "é"},
      {"truncate_bytes_keep_extension=6", "ééé.txt", "é.txt"},
      {"base64encode", "a?b", "YT9i"},
      {"base64encode", "ab", "YWI="},
      {"base64decode", "YWI=", "ab"},
      {"base64decode", ".DS_Store", ".DS_Store"},
      {"encoder=Colon", "a:b", "a：b"},
      {"decoder=Colon", "a：b", "a:b"},
      {"ISO-8859-1", "aé€", "aé_"},
      {"Windows-1252", "aé€Ā", "aé€_"},
      {"Macintosh", "aé€Ā", "aé€_"},
      {"charmap=iso-8859-7", "aαé", "aα_"},
      {"charmap=X-User-Defined", "a\uf780é", "a\uf780_"},
      {"charmap=IBM-Code-Page-037", "a[é€", "a[é_"},
      {"lowercase", "ÀB", "àb"},
      {"uppercase", "àb", "ÀB"},
      {"titlecase", "ǆemal", "ǅEMAL"},
      {"ascii", "aé b", "a b"},
      {"url", "a b?é", "a+b%3F%C3%A9"},
      {"regex=(\\d+)/<$1>", "a12b3", "a<12>b<3>"},
      {"regex=(?P<x>b)/${x}${x}", "abc", "abbc"},
      {"regex=x*/-", "abc", "-a-b-c-"},
      {"regex=a/$$", "ab", "$b"},
      {"date=x", "photo.jpg", "photo.jpgx"},
      {"command=echo", "seg", "out-seg"},
  };
  for (const SegmentCase& c : cases) {
    SCOPED_TRACE(c.rule + " " + c.in);
    EXPECT_EQ(Run({c.rule}, c.in), c.want);
    EXPECT_TRUE(errors_.empty()) << errors_.front();
  }
}

TEST_F(TransformTest, DateFieldUsesTheContextClock) {
  // A local time, because AppyTimeGlobs formats in the local zone; the expected names then hold in
  // any time zone.
  time::FakeClock clock(time::Time::LocalDate(2024, 3, 5, 14, 7, 9));
  ctx_ = context::WithClock(context::Background(), clock);
  EXPECT_EQ(Run({"date=-{YYYYMMDD}"}, "dir/photo.jpg"), "dir/photo.jpg-20240305");
  // Both pairs of braces belong to the field, so both disappear from the result.
  EXPECT_EQ(Run({"date=-{{mac}}"}, "p"), "p-2024-03-05 0207PM");
  EXPECT_EQ(Run({"date=_{2006}_{2006}"}, "p"), "p_2024}_{2024");  // the field spans both braces
}

TEST_F(TransformTest, TimeFormatAndGlobs) {
  EXPECT_EQ(TimeFormat("RFC3339"), "2006-01-02T15:04:05Z07:00");
  EXPECT_EQ(TimeFormat("Kitchen"), "3:04PM");
  EXPECT_EQ(TimeFormat("2006"), "2006");
  EXPECT_EQ(ParseGlobs("a}b{c"), std::pair(false, std::string()));
  // The field runs to the last "}", so the inner one is part of it.
  EXPECT_EQ(ParseGlobs("a{b}c}"), std::pair(true, std::string("{b}c}")));
  time::Time t = time::Time::LocalDate(2024, 3, 5, 14, 7, 9);
  EXPECT_EQ(AppyTimeGlobs("x{DateOnly}y", t), "x2024-03-05y");
  EXPECT_EQ(AppyTimeGlobs("none", t), "none");
}

struct FailureCase {
  std::vector<std::string> rules;
  std::string in;
  std::string want;   // the path Path gives back
  std::string error;  // the logged ERROR line
};

// The ".txt" and "replace=b:/" cases log an empty subject, because the path has already been
// emptied when Path writes the line; the original still comes back. The first line for "YWI*" is
// written by the decoding step itself, ahead of Path's own.
TEST_F(TransformTest, FailuresKeepTheNameAndAreCounted) {
  const FailureCase cases[] = {
      {{"prefix"}, "a", "a", "a: Failed to parse transform flags: value is required for prefix"},
      {{"prefix=a=b"}, "a", "a", "a: Failed to parse transform flags: too many values"},
      {{"=x"}, "a", "a", "a: Failed to parse transform flags: key cannot be blank"},
      {{"bogus"}, "a", "a", "a: Failed to parse transform flags: invalid choice \"bogus\" from: none, nfc, nfd,"},
      {{"trimsuffix=.txt"}, ".txt", ".txt", ": Failed to transform: transform cannot render path segments empty"},
      {{"replace=a:b:c"}, "a", "a", "a: Failed to transform: wrong number of values: a:b:c"},
      {{"regex=abc"}, "a", "a", "a: Failed to transform: regex syntax error: abc"},
      {{"regex=(/x"}, "a(", "a(", "a(: Failed to transform: regex compile error in \"(\": missing ): ("},
      {{"truncate_keep_extension=2"}, "abc.txt", "abc.txt", "abc.txt: Failed to transform: could not truncate to 2"},
      {{"truncate_bytes_keep_extension=3"}, "abc.txt", "abc.txt",
       "abc.txt: Failed to transform: could not truncate to valid UTF-8"},
      {{"truncate=x"}, "abc", "abc", "abc: Failed to transform: strconv.Atoi: parsing \"x\": invalid syntax"},
      {{"index=1"}, "abc", "abc", "abc: Failed to transform: this option is not yet implemented"},
      {{"charmap"}, "abc", "abc", "abc: Failed to transform: invalid choice \"\" from: IBM-Code-Page-037,"},
      {{"encoder=Bogus"}, "abc", "abc", "abc: Failed to transform: bad encoding \"Bogus\""},
      {{"replace=b:/"}, "a/b", "a/b", ": Failed to transform: transform cannot add path separators: /"},
      {{"command=false"}, "x", "x", "x: Failed to transform: boom: error running command \"false x\": exit status 1"},
      {{"base64decode"}, "YWI*", "YWI*", "YWI*: base64 error"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.rules.front() + " " + c.in);
    EXPECT_EQ(Run(c.rules, c.in), c.want);
    ASSERT_FALSE(errors_.empty());
    // Only the beginning is compared, since some messages go on with the full list of choices.
    EXPECT_EQ(errors_.front().substr(0, c.error.size()), c.error);
    // Not exactly one: for "a/b" the failed step is followed by a slash-count error, which is
    // counted too.
    EXPECT_GE(counted_, 1);
    // Step failures are marked as not worth retrying; parse failures are not.
    if (c.error.find("Failed to transform") != std::string::npos) {
      EXPECT_EQ(not_marked_, 0);
    }
  }
}

TEST_F(TransformTest, RulesBeforeAParseFailureStillApply) {
  EXPECT_EQ(Run({"prefix=x", "prefix"}, "a"), "xa");
  // The failure is met again: the cache keeps the last list that parsed.
  EXPECT_EQ(Run({"prefix=x", "prefix"}, "b"), "xb");
  // Run clears the list first, so the one error belongs to the second call.
  EXPECT_EQ(errors_.size(), 1u);
}

TEST_F(TransformTest, SegmentCountMustMatch) {
  // A base64 decode that makes an empty name is caught by the segment check;
  // a step that empties a directory segment changes the segment count.
  EXPECT_EQ(Run({"dir,trimprefix=a"}, "a/b/c", false), "a/b/c");
  ASSERT_FALSE(errors_.empty());
  // The blank segment is logged first and the mismatch last, hence back(). Trimming "a" from the
  // first folder leaves it blank, AllSegments then returns an empty path, and 2 slashes are
  // compared with 0.
  EXPECT_EQ(errors_.back(), "a/b/c: number of path segments must match: a/b/c (2),  (0)");
}

TEST(Command, RunsTheProgramDirectly) {
  SetHooks({});
  std::vector<std::string> rules = {"command=" FERROW_ECHO_PROGRAM};
  // run stays empty, so the command rules below start real programs through RunCommand.
  Hooks h;
  h.rules = [&](const Context&) { return rules; };
  SetHooks(h);
  std::vector<std::string> errors;
  logseam::Set([&](logseam::Level level, std::string_view, const std::string& text) {
    if (level == logseam::Level::kError) errors.push_back(text);
  });
  // The name comes back with its space because it is passed as one argument; the newline echo adds
  // is trimmed.
  EXPECT_EQ(Path(context::Background(), "dir/a b", false), "dir/a b");
  EXPECT_TRUE(errors.empty());
  // The hook captured rules by reference, so the new list takes effect at once, and it differs
  // from the cached one, so it is parsed afresh.
  rules = {"command=" FERROW_FALSE_PROGRAM};
  EXPECT_EQ(Path(context::Background(), "x", false), "x");
  ASSERT_EQ(errors.size(), 1u);
  // The program prints nothing, so the place for its output, between the first two colons, is
  // empty.
  EXPECT_EQ(errors[0], "Failed to transform: : error running command \"" FERROW_FALSE_PROGRAM " x\": exit status 1");
  // The sink and the hook refer to local variables, so both must be removed before the test
  // returns.
  logseam::Set(nullptr);
  SetHooks({});
}

TEST(SuffixKeepExtension, Splits) {
  SetHooks({});
  // The default lookup is in use, and ".tar" is not among its built-in types, so this needs a MIME
  // table on the machine that lists it.
  EXPECT_EQ(SuffixKeepExtension("dir/archive.tar.gz", "-old"), "dir/archive-old.tar.gz");
  EXPECT_EQ(SuffixKeepExtension("name", "-old"), "name-old");
  // A trailing dot counts as the extension, so the suffix goes before it.
  EXPECT_EQ(SuffixKeepExtension("name.", "-old"), "name-old.");
}

TEST(Charmap, ChoicesAndBadNames) {
  EXPECT_EQ(CharmapChoices().size(), 42u);
  EXPECT_EQ(CharmapChoices().front(), "IBM-Code-Page-037");
  EXPECT_EQ(CharmapChoices().back(), "X-User-Defined");
  for (const std::string& page : CharmapChoices()) {
    // Plain ASCII letters must survive on each page, including the IBM ones.
    auto r = MapToCodePage("ab", page);
    ASSERT_TRUE(r) << page << ": " << r.error().Message();
    EXPECT_EQ(*r, "ab") << page;
  }
  // A byte that is not valid UTF-8 becomes "_", like a character the page lacks.
  EXPECT_EQ(*MapToCodePage("a\xff", "koi8-r"), "a_");
  EXPECT_FALSE(MapToCodePage("a", "Klingon"));
}

TEST(RegexReplace, EmptyMatchesAndReferences) {
  EXPECT_EQ(*RegexReplaceAll("abc", "", "-"), "-a-b-c-");
  // The match takes all of "aaa", and no further empty match is made at the end, or the result
  // would be "xx".
  EXPECT_EQ(*RegexReplaceAll("aaa", "a*", "x"), "x");
  // Group 3 does not exist and gives nothing, while a "$" with no name after it stays as it is.
  EXPECT_EQ(*RegexReplaceAll("ab", "(a)(b)", "$2$1$3$"), "ba$");
  EXPECT_EQ(*RegexReplaceAll("ab", "(a)", "$1x"), "b");  // "$1x" names group "1x"
  // This spelling of a named group is expected to be an error; the Transforms cases use
  // "(?P<x>b)".
  EXPECT_FALSE(RegexReplaceAll("a", "(?<n>a)", "x"));
}

}  // namespace
}  // namespace ferrow::lib::transform
