/*
 * Checks glob translation at three levels: the exact expression text, what the compiled expression
 * matches, and the directory globs derived from a file glob. The tables pair an input with its
 * expected output, and SCOPED_TRACE names the failing row. Expected expressions are compared
 * literally, so a change to the translation that matches the same paths still has to update the
 * table.
 */
#include "fs/filter/glob.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>
#include <vector>

#include "testing/log_capture.h"

namespace ferrow::fs::filter {
namespace {

struct Translation {
  std::string glob;
  bool pathMode;
  bool addAnchors;
  bool ignoreCase;
  std::string want;  // the expression, or the error when wantErr
  bool wantErr = false;
};

// The rows that succeed cover both modes, anchors, case folding, escapes, classes and multi-byte
// text; the others pin the full error message, which quotes the glob as given.
TEST(GlobToRegexp, Table) {
  const std::vector<Translation> cases = {
      {"*.jpg", true, true, false, R"((^|/)[^/]*\.jpg$)"},
      {"/dir/**", true, true, false, "^dir/.*$"},
      {"dir/**", true, true, false, "(^|/)dir/.*$"},
      {"*.{jpg,png}", true, true, false, R"((^|/)[^/]*\.(jpg|png)$)"},
      {R"({{.*\.jpe?g}})", true, true, false, R"((^|/)(.*\.jpe?g)$)"},
      {"{{a{2}}}", true, true, false, "(^|/)(a{2})$"},
      {"file?.txt", true, true, false, R"((^|/)file[^/]\.txt$)"},
      {R"(\*.txt)", true, true, false, R"((^|/)\*\.txt$)"},
      {"~$*", true, true, false, R"((^|/)~\$[^/]*$)"},
      {"*.jpg", true, true, true, R"((?i)(^|/)[^/]*\.jpg$)"},
      {"*.jpg", false, false, true, R"((?i).*\.jpg)"},
      {"a?b", false, true, false, "^a.b$"},
      {"[a-c]*.[!x]", true, true, false, R"((^|/)[a-c][^/]*\.[!x]$)"},
      {"[[]]x", true, true, false, "(^|/)[[]]x$"},
      {"a,b", true, true, false, "(^|/)a,b$"},
      {"(a+b)|c^", true, true, false, R"((^|/)\(a\+b\)\|c\^$)"},
      {"日本/*.txt", true, true, false, R"((^|/)日本/[^/]*\.txt$)"},
      {"***", true, true, false, R"(too many stars in "***")", true},
      {"**", false, true, false, R"(too many stars in "**")", true},
      {"/a***", true, true, false, R"(too many stars in "/a***")", true},
      {"a]", true, true, false, R"(mismatched ']' in glob "a]")", true},
      {"{a{b}}", true, true, false, R"(can't nest '{' '}' in glob "{a{b}}")", true},
      {"a}", true, true, false, R"(mismatched '{' and '}' in glob "a}")", true},
      {"{a,b", true, true, false, R"(mismatched '{' and '}' in glob "{a,b")", true},
      {"[ab", true, true, false, R"(mismatched '[' and ']' in glob "[ab")", true},
      {"{{ab", true, true, false, R"(mismatched '{{' and '}}' in glob "{{ab")", true},
  };
  for (const Translation& c : cases) {
    SCOPED_TRACE(c.glob);
    Result<Regexp> re = globToRegexp(c.glob, c.pathMode, c.addAnchors, c.ignoreCase);
    if (c.wantErr) {
      ASSERT_FALSE(re.has_value());
      EXPECT_EQ(re.error().Message(), c.want);
    } else {
      ASSERT_TRUE(re.has_value()) << re.error().Message();
      // pattern() returns the text RE2 was given, so this tests the translator and not RE2's
      // reading of it.
      EXPECT_EQ((*re)->pattern(), c.want);
    }
  }
}

TEST(GlobToRegexp, CompileFailureNamesGlobAndExpression) {
  // The raw expression is not checked by the translator, so its unclosed "(" gets through to RE2
  // and fails there.
  Result<Regexp> re = GlobPathToRegexp("{{a(}}", false);
  ASSERT_FALSE(re.has_value());
  EXPECT_TRUE(re.error().Message().starts_with(R"(bad glob pattern "{{a(}}" (regexp "(^|/)(a()$"): )"))
      << re.error().Message();
  // The RE2 error has to stay wrapped inside the message, not just be printed in it.
  EXPECT_NE(errors::Unwrap(re.error()), Error());
}

TEST(GlobToRegexp, Matching) {
  struct Match {
    std::string glob;
    std::string text;
    bool want;
  };
  // Pairs sit close to the boundaries: "x.jpg/b" fails as "*" stops at a slash and "$" needs the
  // end, and "xa/b/c" fails as "a" must start a segment.
  const std::vector<Match> cases = {
      {"*.jpg", "a.jpg", true},       {"*.jpg", "x/a.jpg", true},    {"*.jpg", "x.jpg/b", false},
      {"/a/*.jpg", "a/b.jpg", true},  {"/a/*.jpg", "x/a/b.jpg", false}, {"a/**/c", "a/b/d/c", true},
      {"a/**/c", "xa/b/c", false},    {"file?.txt", "file1.txt", true}, {"file?.txt", "file/.txt", false},
      {R"(\*.txt)", "a.txt", false},  {R"(\*.txt)", "*.txt", true},  {"*.{jpg,png}", "p/x.png", true},
  };
  for (const Match& c : cases) {
    SCOPED_TRACE(c.glob + " ~ " + c.text);
    Result<Regexp> re = GlobPathToRegexp(c.glob, false);
    ASSERT_TRUE(re.has_value());
    // PartialMatch searches anywhere in the text, so a rejection here shows that the anchors
    // written into the expression work.
    EXPECT_EQ(re2::RE2::PartialMatch(c.text, **re), c.want);
  }
}

TEST(GlobToDirGlobs, Table) {
  struct Case {
    std::string glob;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"/a/b/*.jpg", {"/a/b/", "/a/", "/"}},
      {"a/**/c.txt", {"a/**/", "a/"}},
      {"dir/**", {"dir/**/", "dir/"}},
      {"*.jpg", {"/**"}},
      {"a//b/c", {"a/b/", "a/"}},
      {"**.jpg", {"**/"}},
      {"{a/b,c}/d", {"/**"}},
      {"{x,**}/d", {"/**"}},
      {"{{a/b}}", {"/**"}},
  };
  // Must exist before the loop, as the messages are recorded while the globs are being translated.
  ferrow::testing::LogCapture logs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.glob);
    EXPECT_EQ(globToDirGlobs(c.glob), c.want);
  }
  const std::vector<std::string> logged = logs.At(LogLevelInfo);
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[0], R"(Can't figure out directory filters from "{a/b,c}/d": looking in all directories)");
}

}  // namespace
}  // namespace ferrow::fs::filter
