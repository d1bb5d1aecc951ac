#include "fs/config/configfile/ini.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace ferrow::fs::config::configfile {
namespace {

IniDocument MustParse(std::string_view text) {
  auto doc = IniDocument::Parse(text);
  EXPECT_TRUE(doc) << doc.error().Message();
  return doc ? std::move(*doc) : IniDocument();
}

TEST(IniTest, ReadsSectionsKeysAndComments) {
  IniDocument doc = MustParse(
      "\xEF\xBB\xBF"
      "top = level\n"
      "# about remote\r\n"
      "; second line\n"
      "[remote]\n"
      "  type = drive  \n"
      "\n"
      "# the token\n"
      "token: {\"a\":\"b=c\"}\n"
      "url = http://x/?a=b:c\n"
      "[ other ]\n"
      "a = 1\n"
      "[remote]\n"
      "type = s3\n"
      "`we=ird` = 1\n"
      "\"back`tick=\" = 2\n"
      "\"\"\"b`o\"th\"\"\" = 3\n"
      "- = first\n"
      "- = second\n"
      "quoted = `  spaced  `\n"
      "triple = \"\"\"say \"hi\"\"\"\"\n"
      "empty =\n"
      "# dropped at the end\n");
  EXPECT_EQ(doc.SectionNames(), (std::vector<std::string>{"DEFAULT", "remote", "other"}));
  EXPECT_EQ(doc.KeyNames("remote"), (std::vector<std::string>{"type", "token", "url", "we=ird", "back`tick=",
                                                              "b`o\"th", "#1", "#2", "quoted", "triple", "empty"}));
  EXPECT_EQ(doc.Raw("remote", "type"), "s3");  // a repeated key replaces the value in its place
  EXPECT_EQ(doc.Raw("remote", "token"), "{\"a\":\"b=c\"}");
  EXPECT_EQ(doc.Raw("remote", "url"), "http://x/?a=b:c");
  EXPECT_EQ(doc.Raw("remote", "#2"), "second");
  EXPECT_EQ(doc.Raw("remote", "quoted"), "  spaced  ");
  EXPECT_EQ(doc.Raw("remote", "triple"), "say \"hi\"");
  EXPECT_EQ(doc.Raw("remote", "empty"), "");
  EXPECT_EQ(doc.Raw("", "top"), "level");
  EXPECT_EQ(doc.Raw("other", "a"), "1");

  std::string out = doc.Write();
  EXPECT_EQ(out.substr(0, out.find("[other]")),
            "top = level\r\n"
            "\r\n"
            "# about remote\r\n"
            "; second line\r\n"
            "[remote]\r\n"
            "type = s3\r\n"
            "# the token\r\n"
            "token = {\"a\":\"b=c\"}\r\n"
            "url = http://x/?a=b:c\r\n"
            "`we=ird` = 1\r\n"
            "\"back`tick=\" = 2\r\n"
            "\"\"\"b`o\"th\"\"\" = 3\r\n"
            "- = first\r\n"
            "- = second\r\n"
            "quoted = `  spaced  `\r\n"
            "triple = say \"hi\"\r\n"
            "empty = \r\n"
            "\r\n");
}

TEST(IniTest, RejectsBadLines) {
  struct Case {
    std::string_view text, err;
  } cases[] = {
      {"[a]\njust words\n", "could not parse line: just words"},
      {"[a]\n= value\n", "could not parse line: = value"},
      {"[a]\n`key` value\n", "could not parse line: `key` value"},
      {"[]\nkey = value\n", "empty section name not allowed"},
      {"[a]\nk = \"\"\"open\nnever closed\n", "could not parse line: k = \"\"\"open"},
  };
  for (const auto& c : cases) {
    auto doc = IniDocument::Parse(c.text);
    ASSERT_FALSE(doc) << c.text;
    EXPECT_EQ(doc.error().Message(), c.err);
  }
}

TEST(IniTest, EveryValueAndKeyReadsBackUnchanged) {
  const std::string values[] = {"plain", "a=b:c", "", " lead", "trail ", "`tick", "in`side", "end`",
                                "\"\"\"triple", "x\"\"\"", "\"quoted\"", "`\"both\"`", "multi\nline\nvalue",
                                "%(not)s", "#hash", "; semi", "[bracket]", "tab\t", "nbsp\u00a0"};
  const std::string keys[] = {"k", "a=b", "a:b", "t`=", "t`\"=", "; semi", "[br", "\"q", " sp"};
  IniDocument doc;
  for (std::size_t i = 0; i < std::size(values); ++i) doc.Set("s", "v" + std::to_string(i), values[i]);
  for (const std::string& k : keys) doc.Set("keys", k, "x");
  IniDocument back = MustParse(doc.Write());
  for (std::size_t i = 0; i < std::size(values); ++i) {
    EXPECT_EQ(back.Raw("s", "v" + std::to_string(i)), values[i]) << values[i];
  }
  EXPECT_EQ(back.KeyNames("keys"), std::vector<std::string>(std::begin(keys), std::end(keys)));
}

// A key whose line would not read back as itself is refused and leaves the
// document as it was, so the written text always parses; every key the
// document takes reads back unchanged.
TEST(IniTest, KeysThatWouldNotReadBackAreRefused) {
  const std::vector<std::string> refused = {"a\nb", "\nlead", "-", "a`\"\"\"="};
  const std::vector<std::string> kept = {"\"a", "a\"", "k\r", "t`\"=", "a-b", "a`\"", "a`b\"\"\"c", "x\"\"\"y`"};
  IniDocument doc;
  ASSERT_FALSE(doc.Set("s", "first", "1"));
  for (const std::string& k : refused) {
    Error err = doc.Set("s", k, "x");
    ASSERT_TRUE(err) << k;
    EXPECT_TRUE(err.Message().starts_with("invalid config key ")) << err.Message();
  }
  EXPECT_EQ(doc.KeyNames("s"), std::vector<std::string>{"first"});
  EXPECT_FALSE(doc.Set("s", "first", "2")) << "a key already there is replaced";
  for (const std::string& k : kept) EXPECT_FALSE(doc.Set("s", k, "x")) << k;
  std::vector<std::string> names = {"first"};
  names.insert(names.end(), kept.begin(), kept.end());
  IniDocument back = MustParse(doc.Write());
  EXPECT_EQ(back.KeyNames("s"), names);
  EXPECT_EQ(back.Raw("s", "first"), "2");

  // Random keys of the characters the format quotes or splits at.
  const std::string alphabet = "ab=:;[]\"` \t\r\n%-";
  std::mt19937 rng(7);
  IniDocument random;
  std::vector<std::string> accepted;
  int refusals = 0;
  for (int i = 0; i < 2000; ++i) {
    std::string key(1 + rng() % 6, ' ');
    for (char& c : key) c = alphabet[rng() % alphabet.size()];
    if (random.Set("r", key, "v")) {
      ++refusals;
    } else if (std::find(accepted.begin(), accepted.end(), key) == accepted.end()) {
      accepted.push_back(key);
    }
  }
  EXPECT_GT(refusals, 0);
  EXPECT_EQ(MustParse(random.Write()).KeyNames("r"), accepted);
}

// A key's form must hold beside its value's: the line is checked whole, so
// what a file loads, or Set takes, writes back in a form that loads again.
// A value that no quoting holds (a line break and three double quotes) is
// refused like such a key.
TEST(IniTest, KeyAndValueLinesReadBackTogether) {
  IniDocument doc;
  Error err = doc.Set("s", "k", "a\"\"\"\nb");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("invalid config value for key \"k\"")) << err.Message();
  EXPECT_FALSE(doc.HasSection("s"));

  IniDocument loaded = MustParse("\"\"\"a`b = c`d\n");
  EXPECT_EQ(loaded.Raw("", "\"\"\"a`b"), "c`d");
  IniDocument back = MustParse(loaded.Write());
  EXPECT_EQ(back.Raw("", "\"\"\"a`b"), "c`d");

  // Random keys and values of the characters the format quotes or splits
  // at, set and read from hand-written lines: whatever is taken reads back.
  const std::string alphabet = "ab=:;[]\"` \t\n#-";
  std::mt19937 rng(11);
  auto text = [&](std::size_t most) {
    std::string t(1 + rng() % most, ' ');
    for (char& c : t) c = alphabet[rng() % alphabet.size()];
    return t;
  };
  int set = 0, read = 0;
  for (int i = 0; i < 3000; ++i) {
    IniDocument one;
    const std::string key = text(5), value = text(6);
    if (!one.Set("r", key, value)) {
      ++set;
      auto again = IniDocument::Parse(one.Write());
      ASSERT_TRUE(again) << key << " = " << value << ": " << again.error().Message();
      // A key that begins with "#" comes back numbered, by design.
      EXPECT_EQ(again->Raw("r", key.starts_with('#') ? "#1" : key), value) << key;
    }
    auto hand = IniDocument::Parse("[r]\n" + text(12) + "\n");
    if (!hand) continue;
    ++read;
    auto written = IniDocument::Parse(hand->Write());
    ASSERT_TRUE(written) << hand->Write() << ": " << written.error().Message();
    for (const std::string& k : hand->KeyNames("r")) EXPECT_EQ(written->Raw("r", k), hand->Raw("r", k)) << k;
  }
  EXPECT_GT(set, 0);
  EXPECT_GT(read, 0);
}

// What the reader takes from a hand-written file is written back so that it
// reads back the same: keys holding backticks and double quotes, and files
// that begin with the byte-order mark twice.
TEST(IniTest, HandWrittenFilesReadBackAfterASave) {
  const std::string bom = "\xEF\xBB\xBF";
  struct Case {
    std::string text;
    std::vector<std::string> sections;
    std::string section, key, value;  // one key that must be there
  } cases[] = {
      {"[s]\na`b\" = v\n", {"s"}, "s", "a`b\"", "v"},
      {"[s]\na`b\"\" : v\n", {"s"}, "s", "a`b\"\"", "v"},
      {"[s]\nx\"\"\"y` = v\n", {"s"}, "s", "x\"\"\"y`", "v"},
      {"[s]\n\"\"\"a`b\"c\"\"\" = v\n", {"s"}, "s", "a`b\"c", "v"},
      {"[s]\n`a\"b\"` = v\n", {"s"}, "s", "a\"b\"", "v"},
      {"[s]\n\"a`\" = v\n", {"s"}, "s", "a`", "v"},
      {"[s]\n\"ab = v\n", {"s"}, "s", "\"ab", "v"},
      {"[s]\n[a = b]c\n", {"s"}, "s", "[a", "b]c"},
      {bom + bom + "[s]\ntype = local\n", {"s"}, "s", "type", "local"},
      {bom + bom + "k = v\n[s]\nx = y\n", {"DEFAULT", "s"}, "", "k", "v"},
      {bom + bom + bom + "= v\n", {}, "", "", ""},  // refused: no key
      {"[s]\n" + bom + "k = v\n", {"s"}, "s", bom + "k", "v"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto doc = IniDocument::Parse(c.text);
    if (c.sections.empty()) {
      ASSERT_FALSE(doc);
      EXPECT_EQ(doc.error().Message(), "could not parse line: = v");
      continue;
    }
    ASSERT_TRUE(doc) << doc.error().Message();
    EXPECT_EQ(doc->SectionNames(), c.sections);
    EXPECT_EQ(doc->Raw(c.section, c.key), c.value);
    const std::string written = doc->Write();
    IniDocument back = MustParse(written);
    for (const std::string& section : c.sections) {
      EXPECT_EQ(back.KeyNames(section), doc->KeyNames(section)) << written;
      for (const std::string& key : doc->KeyNames(section)) EXPECT_EQ(back.Raw(section, key), doc->Raw(section, key));
    }
    EXPECT_EQ(back.Write(), written);
  }

  // Keys and values set later keep the file readable too: a key in "["
  // beside a value ending in "]", a key that begins with the mark.
  IniDocument doc;
  ASSERT_FALSE(doc.Set("", bom + "first", "1"));
  ASSERT_FALSE(doc.Set("s", "[a`\"", "b]"));  // written plain: no quote encloses it
  IniDocument back = MustParse(doc.Write());
  EXPECT_EQ(back.Raw("", bom + "first"), "1");
  EXPECT_EQ(back.Raw("s", "[a`\""), "b]");
  EXPECT_EQ(back.SectionNames(), (std::vector<std::string>{"DEFAULT", "s"}));
}

// Line breaks inside a value read back exactly, carriage returns
// included, so a pasted certificate with CRLF survives a save.
TEST(IniTest, LineBreaksInsideValuesReadBackExactly) {
  const std::string values[] = {"a\r\nb",  "-----BEGIN-----\r\nAAAA\r\n-----END-----\r\n", "a\rb", "\r\nlead",
                                "trail\r", "mixed\nlf\r\ncrlf", "\r\r\n\n"};
  IniDocument doc;
  for (std::size_t i = 0; i < std::size(values); ++i) doc.Set("s", "v" + std::to_string(i), values[i]);
  IniDocument back = MustParse(doc.Write());
  for (std::size_t i = 0; i < std::size(values); ++i) EXPECT_EQ(back.Raw("s", "v" + std::to_string(i)), values[i]) << i;
  EXPECT_EQ(back.Write(), doc.Write());
}

TEST(IniTest, DefaultSectionIsWrittenFirst) {
  IniDocument doc;
  doc.Set("remote", "type", "local");
  doc.Set("DEFAULT", "shared", "yes");
  IniDocument back = MustParse(doc.Write());
  EXPECT_EQ(back.Raw("remote", "shared"), std::nullopt);
  EXPECT_EQ(back.Raw("DEFAULT", "shared"), "yes");
  EXPECT_TRUE(doc.Write().starts_with("shared = yes\r\n"));
}

TEST(IniTest, LookupFallsBackToParentsAndFillsReferences) {
  IniDocument doc = MustParse(
      "base = /srv\n"
      "[a]\n"
      "path = %(base)s/%(own)s/%(missing)s.\n"
      "own = mine\n"
      "base = ignored\n"
      "[a.b]\n"
      "x = 1\n"
      "[loop]\n"
      "v = %(v)s\n");
  EXPECT_EQ(doc.Lookup("a", "path"), "/srv/mine/.");
  EXPECT_EQ(doc.Lookup("a.b", "own"), "mine");
  EXPECT_EQ(doc.Lookup("a.b.c", "x"), std::nullopt) << "no section a.b.c";
  EXPECT_EQ(doc.Lookup("a.b", "nothing"), std::nullopt);
  EXPECT_EQ(doc.Lookup("", "base"), "/srv");
  // A reference to itself stops after a bounded number of rounds.
  EXPECT_EQ(doc.Lookup("loop", "v"), "%(v)s");
}

TEST(IniTest, DeleteAndSetAgainMovesSectionToTheEnd) {
  IniDocument doc = MustParse("# c\n[a]\nk = 1\n[b]\nk = 2\n");
  EXPECT_TRUE(doc.DeleteKey("a", "k"));
  EXPECT_FALSE(doc.DeleteKey("a", "k"));
  doc.DeleteSection("a");
  doc.Set("a", "k", "3");
  EXPECT_EQ(doc.Write(), "[b]\r\nk = 2\r\n\r\n[a]\r\nk = 3\r\n\r\n");
}

}  // namespace
}  // namespace ferrow::fs::config::configfile
