/*
 * Checks the path from a record's field list to filled values: the items a record yields, the
 * texts a getter supplies for them, and the typed values or errors that come out. One Options
 * record with two nested Inner records serves the item and fill tests. The rest exercise text
 * parsing, AnyValue comparison and key naming without a record. An Error converts to true when it
 * holds a failure, so ASSERT_FALSE means success here.
 */
#include "fs/config/configstruct/configstruct.h"

#include <gtest/gtest.h>

#include "fs/sizesuffix.h"

namespace ferrow::fs::config::configstruct {
namespace {

struct Inner {
  int Depth = 1;
  std::string Label = "in";
  static constexpr auto Fields() {
    return std::tuple{Field{"depth", &Inner::Depth, "Depth"}, Field{"label", &Inner::Label, "Label"}};
  }
};

// Count starts at 8 and Name at "x", so a kept value can be told from a stored zero or empty text.
struct Options {
  bool Flag = false;
  int64_t Count = 8;
  uint32_t Small = 1;
  double Ratio = 0.5;
  std::string Name = "x";
  std::vector<std::string> List = {"a"};
  time::Duration Wait = time::Second;
  SizeSuffix Chunk{8 << 20};
  Inner Plain;    // keys as they are
  Inner Tagged;   // keys behind "tagged_"
  // Missing from Fields(), so no item refers to it and the "Untouched" entry in the fill test has
  // nowhere to go.
  std::string Untouched = "keep";
  static constexpr auto Fields() {
    return std::tuple{Field{"flag", &Options::Flag, "Flag"},       Field{"count", &Options::Count, "Count"},
                      Field{"small", &Options::Small, "Small"},    Field{"ratio", &Options::Ratio, "Ratio"},
                      Field{"name", &Options::Name, "Name"},       Field{"list", &Options::List, "List"},
                      Field{"wait", &Options::Wait, "Wait"},       Field{"chunk", &Options::Chunk, "Chunk"},
                      Field{"", &Options::Plain, "Plain"},         Field{"tagged", &Options::Tagged, "Tagged"}};
  }
};

TEST(Items, FlattenNestedRecordsButNotValues) {
  Options o;
  auto items = Items(o);
  std::vector<std::string> names, fields;
  for (const auto& i : items) {
    names.push_back(i.Name);
    fields.push_back(i.Field);
  }
  // Plain has the key "" and adds no prefix, while Tagged puts "tagged_" before the same two inner
  // keys.
  EXPECT_EQ(names, (std::vector<std::string>{"flag", "count", "small", "ratio", "name", "list", "wait", "chunk",
                                             "depth", "label", "tagged_depth", "tagged_label"}));
  // The dotted path uses the field's name, not its key, so Plain's fields are "Plain.Depth" and
  // "Plain.Label" although their keys carry no prefix.
  EXPECT_EQ(fields.back(), "Tagged.Label");
  EXPECT_EQ(items[7].Value.OptionType(), "SizeSuffix");
  EXPECT_EQ(items[5].Value.OptionType(), "stringArray");
  EXPECT_EQ(items[1].Value.TypeName(), "int64");
}

using configmap::Simple;

TEST(Set, FillsFromAGetterKeepingWhatIsNotFound) {
  Options o;
  // The texts cover a hexadecimal number, blanks around a number and a quoted comma inside a list
  // element; "tagged_depth" is left out.
  Simple src{{"flag", "T"},   {"count", "0x10"},   {"small", " 7 "},    {"ratio", "1.25"},
             {"name", ""},    {"list", "b,\"c,d\""}, {"wait", "1m30s"}, {"chunk", "16M"},
             {"depth", "3"},  {"tagged_label", "t"}, {"Untouched", "no"}};
  ASSERT_FALSE(Set(src, o));
  EXPECT_TRUE(o.Flag);
  EXPECT_EQ(o.Count, 16);
  EXPECT_EQ(o.Small, 7u);
  EXPECT_EQ(o.Ratio, 1.25);
  EXPECT_EQ(o.Name, "") << "a found empty text is a value";
  EXPECT_EQ(o.List, (std::vector<std::string>{"b", "c,d"}));
  EXPECT_EQ(o.Wait, 90 * time::Second);
  EXPECT_EQ(o.Chunk.String(), "16Mi");
  EXPECT_EQ(o.Plain.Depth, 3);
  // "depth" reaches only Plain; Tagged.Depth listens to "tagged_depth" and keeps its default.
  EXPECT_EQ(o.Tagged.Depth, 1);
  EXPECT_EQ(o.Tagged.Label, "t");
  EXPECT_EQ(o.Untouched, "keep");
}

TEST(Set, EmptyTextThatDoesNotParseKeepsTheValue) {
  Options o;
  // "" is no number, so SetItems skips the item. For a string field the same text parses and is
  // stored, as Name shows in the test before.
  ASSERT_FALSE(Set(Simple{{"count", ""}, {"chunk", ""}}, o));
  EXPECT_EQ(o.Count, 8);
}

TEST(Set, BadTextStopsTheFill) {
  Options o;
  // Items are filled in declaration order: count is second and name fifth, so the bad count ends
  // the fill before name is reached.
  Error err = Set(Simple{{"count", "12abc"}, {"name", "later"}}, o);
  EXPECT_EQ(err.Message(),
            "couldn't parse config item \"count\" = \"12abc\" as int64: parsing \"12abc\" as int64 failed: "
            "expected newline");
  EXPECT_EQ(o.Name, "x") << "nothing after the bad item is set";
  EXPECT_TRUE(Set(Simple{{"small", "-1"}}, o));
  // 4294967296 is 2^32, one above the largest uint32_t.
  EXPECT_TRUE(Set(Simple{{"small", "4294967296"}}, o)) << "out of range is an error, never a wrapped value";
  EXPECT_TRUE(Set(Simple{{"flag", "yes"}}, o));
}

TEST(StringToInterface, PlainTypes) {
  struct Case {
    AnyValue example;
    std::string text;
    std::string want;  // String of the result, or the error
  };
  // The type of example steers the parse. A leading "0" means octal, so "017" and "0o17" both give
  // 15, and the int64 rows sit on both limits and one past the upper. An empty AnyValue leaves the
  // text as it is.
  const Case cases[] = {
      {AnyValue::Of(int64_t{0}), "-0b101", "-5"},
      {AnyValue::Of(int64_t{0}), "017", "15"},
      {AnyValue::Of(int64_t{0}), "0o17", "15"},
      {AnyValue::Of(int64_t{0}), "9223372036854775807", "9223372036854775807"},
      {AnyValue::Of(int64_t{0}), "-9223372036854775808", "-9223372036854775808"},
      {AnyValue::Of(int64_t{0}), "9223372036854775808", "parsing \"9223372036854775808\" as int64 failed: value out of range"},
      {AnyValue::Of(int64_t{0}), "", "parsing \"\" as int64 failed: no items parsed"},
      {AnyValue::Of(int8_t{0}), "128", "parsing \"128\" as int8 failed: value out of range"},
      {AnyValue::Of(2.0), "1e3", "1000"},
      {AnyValue::Of(std::vector<std::string>{}), "", "[]"},
      {AnyValue::Of(std::vector<std::string>{}), "\"a\"\"b\",c", "[a\"b c]"},
      {AnyValue::Of(std::vector<std::string>{}), "\"open", "parsing \"\\\"open\" as []string failed: extraneous or missing \" in quoted-field"},
      {AnyValue(), "plain", "plain"},
  };
  for (const auto& c : cases) {
    auto got = StringToInterface(c.example, c.text);
    EXPECT_EQ(got ? got->String() : got.error().Message(), c.want) << c.text;
  }
}

TEST(AnyValue, EqualityByContents) {
  EXPECT_EQ(AnyValue::Of(std::vector<std::string>{"a"}), AnyValue::Of(std::vector<std::string>{"a"}));
  // The stored type counts as well as the number: int64_t and int differ.
  EXPECT_NE(AnyValue::Of(int64_t{1}), AnyValue::Of(1));
  EXPECT_EQ(AnyValue::Of(SizeSuffix(5)), AnyValue::Of(SizeSuffix(5)));
  AnyValue a = AnyValue::Of(std::string("x"));
  AnyValue b = a;
  // A copy shares its storage with the source, while an equal value made separately has its own.
  EXPECT_TRUE(a.SameStorage(b));
  EXPECT_FALSE(a.SameStorage(AnyValue::Of(std::string("x"))));
}

TEST(CamelToSnake, Words) {
  EXPECT_EQ(CamelToSnake("MaxDelete"), "max_delete");
  EXPECT_EQ(CamelToSnake("UseJSONLog"), "use_jsonlog");
  EXPECT_EQ(CamelToSnake("_X_"), "x");
}

}  // namespace
}  // namespace ferrow::fs::config::configstruct
