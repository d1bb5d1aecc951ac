/*
 * Pins down the remote and path syntax with tables of input and expected result: Parse with its
 * errors, the config name rules, Split and JoinRootPath. Each test loops over its table and prints
 * the input on failure, so a new case is usually one more row. Errors are compared as sentinel
 * values, not by their text.
 */
#include "fs/fspath/path.h"

#include <gtest/gtest.h>

namespace ferrow::fs::fspath {
namespace {

using config::configmap::Simple;

// The rows mark the borders between remote and local. "C:" is a drive but "CC:" a remote,
// "dir/a:b" is local because the slash comes first, and a repeated parameter keeps its last value.
// An absent Parameters differs from an empty one, hence the optional.
TEST(Parse, Examples) {
  struct Case {
    std::string text, name, name_with_params, path;
    std::optional<Simple> params;
  };
  const Case cases[] = {
      {"remote:dir/file", "remote", "remote", "dir/file", std::nullopt},
      {"remote:", "remote", "remote", "", std::nullopt},
      {":local:C:/x", ":local", ":local", "C:/x", std::nullopt},
      {"remote,a=1,b:dir", "remote", "remote,a=1,b", "dir", Simple{{"a", "1"}, {"b", "true"}}},
      {"remote,a='x:y''z':d", "remote", "remote,a='x:y''z'", "d", Simple{{"a", "x:y'z"}}},
      {"remote,a=\"q\"\"r\":d", "remote", "remote,a=\"q\"\"r\"", "d", Simple{{"a", "q\"r"}}},
      {"remote,a=x'y:d", "remote", "remote,a=x'y", "d", Simple{{"a", "x'y"}}},
      {"remote,a=1,a=2:d", "remote", "remote,a=1,a=2", "d", Simple{{"a", "2"}}},
      {"remote,a=:d", "remote", "remote,a=", "d", Simple{{"a", ""}}},
      {"C:\\photos\\2024", "", "", "C:/photos/2024", std::nullopt},
      {"C:", "", "", "C:", std::nullopt},
      {"CC:", "CC", "CC", "", std::nullopt},
      {"dir/a:b", "", "", "dir/a:b", std::nullopt},
      {"\\\\server\\share", "", "", "//server/share", std::nullopt},
      {"remote", "", "", "remote", std::nullopt},
      {"remote,a=1", "", "", "remote,a=1", std::nullopt},  // no colon: a local path
      {"my remote-2:x\\y", "my remote-2", "my remote-2", "x/y", std::nullopt},
      {"Фото१:a", "Фото१", "Фото१", "a", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.text);
    // Stops the test here, since the fields read below exist only in a successful result.
    ASSERT_TRUE(got) << c.text << ": " << got.error().Message();
    EXPECT_EQ(got->Name, c.name) << c.text;
    EXPECT_EQ(got->NameWithParams, c.name_with_params) << c.text;
    EXPECT_EQ(got->Path, c.path) << c.text;
    EXPECT_EQ(got->Parameters, c.params) << c.text;
  }
}

// The unfinished inputs begin with ":local" for a reason: the leading colon gets them past the
// early check for text without a colon. "remote,a=1" would come back as a local path, whereas
// ":local,a=1" runs out of text inside a value.
TEST(Parse, Errors) {
  const std::pair<std::string, Error> cases[] = {
      {"", ErrorEmptyPath},
      {":", ErrorNoClosingColon},
      {"::x", ErrorEmptyName},
      {":,a:", ErrorEmptyName},
      {",a:x", ErrorEmptyName},
      {":/x", ErrorInvalidName},
      {"rem*ote:x", ErrorInvalidName},
      {"remote :x", ErrorInvalidName},
      {"remote,:x", ErrorEmptyParameterName},
      {"remote,=1:x", ErrorEmptyParameterName},
      {"remote,a-b=1:x", ErrorBadParameterName},
      {":local,a=1", ErrorValueNotEnded},
      {":local,a", ErrorParameterNotEnded},
      {":local,a='x", ErrorQuoteNotClosed},
      {"remote,a='x'y:", ErrorBadTextAfterQuote},
      {":local,a='x'", ErrorBadTextAfterQuote},
  };
  for (const auto& [text, want] : cases) {
    auto got = Parse(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error(), want) << text << " gave " << got.error().Message();
  }
}

TEST(ConfigName, CheckAndMake) {
  for (const char* ok : {"my-remote", "a b", "a-b-", "x.y+z@w", "Фото", "a - b"}) {
    // CheckConfigName returns an error, so false means the name was accepted.
    EXPECT_FALSE(CheckConfigName(ok)) << ok;
  }
  for (const char* bad : {"-a", "a ", " a", "", "a:b", "a/b"}) {
    EXPECT_EQ(CheckConfigName(bad), ErrorInvalidName) << bad;
  }
  // The leading dash, "(", ")" and the final space are four separate runs, so each gives its own
  // "_" and the result ends in two.
  EXPECT_EQ(MakeConfigName("-My Drive (old) "), "_My Drive _old__");
  EXPECT_EQ(MakeConfigName("Team: Photos"), "Team_ Photos");
  EXPECT_EQ(MakeConfigName(""), "_");
  EXPECT_EQ(MakeConfigName("fine-name"), "fine-name");
}

// Every name MakeConfigName makes passes CheckConfigName, and trailing
// dashes follow one rule.
TEST(ConfigName, MadeNamesPassTheCheck) {
  for (const char* ok : {"a-", "a--", "a-b-", "a -", "a- b"}) EXPECT_FALSE(CheckConfigName(ok)) << ok;
  for (const char* bad : {"a- ", "-", "caf\xe9"}) EXPECT_EQ(CheckConfigName(bad), ErrorInvalidName) << bad;
  // The literal "a\xe9" "b-" is in two pieces because b would otherwise be read as another hex
  // digit. The view with length 3 carries the NUL, where a plain literal would stop at "x".
  const std::string_view texts[] = {"caf\xe9", "\xff\xfe", "a-", "a- ", "-", " ", "--a--", "a\xe9" "b-", "\xc3",
                                    "Фото-", "a\t", std::string_view("x\0y", 3), "  - a", "é"};
  for (std::string_view text : texts) {
    const std::string made = MakeConfigName(text);
    EXPECT_FALSE(CheckConfigName(made)) << text << " gave " << made;
    // Making a name twice must change nothing, or a stored name could drift from the one made
    // again.
    EXPECT_EQ(MakeConfigName(made), made) << "a valid name stays";
  }
  EXPECT_EQ(MakeConfigName("caf\xe9"), "caf_");
  EXPECT_EQ(MakeConfigName("a-"), "a-");
  auto parsed = Parse("a-:dir");
  ASSERT_TRUE(parsed) << parsed.error().Message();
  EXPECT_EQ(parsed->Name, "a-");
}

TEST(Split, ParentAndLeaf) {
  // Parent and leaf put together give back the text in these rows. Without a slash in the path the
  // parent is just the remote part, which is empty for "file".
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"remote:dir/file", "remote:dir/", "file"},
      {"remote:file", "remote:", "file"},
      {"remote,a=1:d/f", "remote,a=1:d/", "f"},
      {"/a/b", "/a/", "b"},
      {"file", "", "file"},
  };
  for (const auto& [text, parent, leaf] : cases) {
    auto got = Split(text);
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(got->parent, parent) << text;
    EXPECT_EQ(got->leaf, leaf) << text;
  }
  EXPECT_EQ(Split("rem*ote:x").error(), ErrorInvalidName);
}

TEST(JoinRootPath, Examples) {
  // Covers both ways a path might leave its root: "../../x" stays inside the remote, and "/abs" is
  // taken as relative to "dir". The share row guards the double slash in front, the drive row the
  // backslashes, and "rem*ote:x" shows that a remote Parse refuses is still joined as plain text.
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"remote:dir", "a/../b", "remote:dir/b"},
      {"remote:", "", "remote:"},
      {"remote:", ".", "remote:"},
      {"remote:", "../../x", "remote:x"},
      {"remote:dir", "/abs", "remote:dir/abs"},
      {"//srv/share", "x", "//srv/share/x"},
      {"C:\\data", "..\\x", "C:/data/x"},
      {"/root", "a//b/./c", "/root/a/b/c"},
      {"rem*ote:x", "y", "rem*ote:x/y"},
  };
  for (const auto& [remote, file, want] : cases) {
    EXPECT_EQ(JoinRootPath(remote, file), want) << remote << " + " << file;
  }
}

}  // namespace
}  // namespace ferrow::fs::fspath
