/*
 * Tests of the comma- and space-separated lists: reading a record, writing it, and the JSON form.
 * The central rule is that what String writes, Set reads back, with losses only at the outer white
 * space. The other rule is that a failed Set or UnmarshalJSON leaves the old items in place, so
 * the failure tests start from a list that already holds something.
 */
#include "fs/config_list.h"

#include <gtest/gtest.h>

namespace ferrow::fs {
namespace {

using Items = std::vector<std::string>;

// The same texts read as comma- and as space-separated lists; an empty
// error means the text reads.
TEST(SepList, Set) {
  // One text can read in one form and fail in the other. `"a b" c` gives two items by space, but
  // by comma the closing quote is followed by a space instead of a separator. By space, `a  b` has
  // an empty item between its two separators.
  struct Case {
    std::string_view in;
    Items comma;
    std::string_view comma_error;
    Items space;
    std::string_view space_error;
  } cases[] = {
      {"", {}, "", {}, ""},
      {"a", {"a"}, "", {"a"}, ""},
      {"a,\"b,c\",d", {"a", "b,c", "d"}, "", {}, "bare \" in non-quoted-field"},
      {"a  b", {"a  b"}, "", {"a", "", "b"}, ""},
      {"\"a b\" c", {}, "extraneous or missing \" in quoted-field", {"a b", "c"}, ""},
      {"\"x\"\"y\"", {"x\"y"}, "", {"x\"y"}, ""},
      {" a , b ", {" a ", " b "}, "", {"", "a", ",", "b", ""}, ""},
      {"a,", {"a", ""}, "", {"a,"}, ""},
      {"\"multi\nline\",z", {"multi\nline", "z"}, "", {}, "extraneous or missing \" in quoted-field"},
      {"\"crlf\r\nin\"", {"crlf\nin"}, "", {"crlf\nin"}, ""},
      {"first\nsecond", {"first"}, "", {"first"}, ""},
      {"first\r\nsecond", {"first"}, "", {"first"}, ""},
      {"a\"b", {}, "bare \" in non-quoted-field", {}, "bare \" in non-quoted-field"},
      {"\"open", {}, "extraneous or missing \" in quoted-field", {}, "extraneous or missing \" in quoted-field"},
  };
  // got is a reference to the list's own items, taken before Set runs, so the second check sees
  // the state after it. On an error that must still be the starting "old".
  auto check = [](Value& v, const Items& got, std::string_view in, const Items& want, std::string_view error) {
    Error err = v.Set(in);
    EXPECT_EQ(err ? err.Message() : "", error) << v.Type() << " " << in;
    EXPECT_EQ(got, error.empty() ? want : Items{"old"}) << v.Type() << " " << in;
  };
  for (const auto& c : cases) {
    CommaSepList cl{"old"};
    check(cl, cl.Items(), c.in, c.comma, c.comma_error);
    SpaceSepList sl{"old"};
    check(sl, sl.Items(), c.in, c.space, c.space_error);
  }
}

TEST(SepList, String) {
  EXPECT_EQ((SpaceSepList{"a b", "c"}).String(), "\"a b\" c");
  EXPECT_EQ((CommaSepList{"a", "b,c", "d"}).String(), "a,\"b,c\",d");
  EXPECT_EQ(CommaSepList().String(), "");
  EXPECT_EQ((CommaSepList{"say \"hi\""}).String(), "\"say \"\"hi\"\"\"");
  // Leading white space forces quotes, which also shield it from the trim of the whole text; an
  // item that is just `\.` is quoted as well.
  EXPECT_EQ((CommaSepList{" lead", "\\."}).String(), "\" lead\",\"\\.\"");
  EXPECT_EQ((CommaSepList{"a", "line\nbreak"}).String(), "a,\"line\nbreak\"");
  // White space at the end of the whole text is lost.
  EXPECT_EQ((CommaSepList{"a", "b "}).String(), "a,b");
  // The joined text is "a" and two separators, and the trim removes both, so trailing empty items
  // do not survive in a space-separated list.
  EXPECT_EQ((SpaceSepList{"a", "", ""}).String(), "a");
  EXPECT_EQ(CommaSepList().Type(), "CommaSepList");
  EXPECT_EQ(SpaceSepList().Type(), "SpaceSepList");
}

TEST(SepList, StringReadsBack) {
  // These lists avoid white space or empty items at the end, which the trim would drop. The empty
  // middle item is safe: by space it is written as two separators in a row.
  Items lists[] = {{"a", "b,c", "\"q\""}, {" x", "", "y z"}, {"\\.", "multi\nline", "tail"}};
  for (const auto& items : lists) {
    CommaSepList c(items);
    CommaSepList c2;
    ASSERT_FALSE(c2.Set(c.String())) << c.String();
    EXPECT_EQ(c2, c);
    SpaceSepList s(items);
    SpaceSepList s2;
    ASSERT_FALSE(s2.Set(s.String())) << s.String();
    EXPECT_EQ(s2, s);
  }
}

TEST(SepList, ScanTrimsAndJson) {
  SpaceSepList l;
  // Without the trim in Scan, the two spaces at each end would count as separators and give six
  // items, four of them empty.
  ASSERT_FALSE(l.Scan("  a b  "));
  EXPECT_EQ(l.Items(), (Items{"a", "b"}));
  EXPECT_EQ(l.MarshalJSON(), "[\"a\",\"b\"]");
  CommaSepList c;
  ASSERT_FALSE(c.UnmarshalJSON("[\"x,y\",\"z\"]"));
  EXPECT_EQ(c.Items(), (Items{"x,y", "z"}));
  EXPECT_EQ(c.String(), "\"x,y\",z");
  // A lone JSON string is not taken as a list of one; the decode fails before the items are
  // touched.
  Error err = c.UnmarshalJSON("\"x\"");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "json: cannot unmarshal string into []string");
  EXPECT_EQ(c.Items(), (Items{"x,y", "z"}));
}

// An item the text form or JSON could not give back is refused by both,
// and the list stays as it was; tab and line feed pass both ways.
TEST(SepList, ItemsBothFormsCannotHoldAreRefused) {
  struct Case {
    std::string text, json;
  } refused[] = {
      {"a,x\xFFy", ""},  // JSON holds no such bytes: the decoder refuses them itself
      {"\"a\x01b\"", R"(["a\u0001b"])"},
      {std::string("a\0b", 3), R"(["a\u0000b"])"},
      {"\"c\rd\"", R"(["c\rd"])"},
      {"x\x7F", R"(["x\u007f"])"},
  };
  // Both forms are tried on the same list, so "kept" has to survive two refusals. A case with an
  // empty json field tests the text form alone.
  for (const Case& c : refused) {
    CommaSepList l{"kept"};
    Error err = l.Set(c.text);
    ASSERT_TRUE(err) << c.text;
    EXPECT_NE(err.Message().find("holds a control character or bytes that are not UTF-8"), std::string::npos);
    if (!c.json.empty()) EXPECT_TRUE(l.UnmarshalJSON(c.json)) << c.json;
    EXPECT_EQ(l.Items(), (Items{"kept"}));
  }
  CommaSepList held;
  // The line feed makes String quote its item, while the tab goes out unquoted; Set accepts both.
  ASSERT_FALSE(held.UnmarshalJSON(R"(["tab\there","line\nfeed","caf\u00e9"])"));
  CommaSepList back;
  ASSERT_FALSE(back.Set(held.String()));
  EXPECT_EQ(back, held);
}

}  // namespace
}  // namespace ferrow::fs
