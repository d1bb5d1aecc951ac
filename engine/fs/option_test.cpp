/*
 * Checks how an option row behaves as text, as flag and variable names and as JSON, and how a
 * table of rows is completed, prefixed and compared with configuration getters. Rows are built in
 * place with designated initializers, and the type held in Default decides how Set parses and what
 * String and Type give. The table tests then put values behind getters of different priorities to
 * show which settings count as overridden.
 */
#include "fs/option.h"

#include <gtest/gtest.h>

#include "fs/enum.h"
#include "fs/sizesuffix.h"

namespace ferrow::fs {
namespace {

// The index in this array is the number of the choice: Mode(1) prints as SOFT, so reordering the
// names breaks the expectations below.
struct ModeChoices {
  static constexpr std::array<std::string_view, 3> Choices() { return {"HARD", "SOFT", "CAUTIOUS"}; }
};
using Mode = Enum<ModeChoices>;

TEST(Option, TextFormsAndTypes) {
  struct Case {
    AnyValue def;
    std::string string, type;
  };
  // A bare 100 gains a "B", while 0 stays plain and 8 << 20 already carries its unit. The list
  // item "b,c" is quoted because its own comma would otherwise read as a separator.
  const Case cases[] = {
      {AnyValue(), "", "string"},
      {AnyValue::Of(SizeSuffix(100)), "100B", "SizeSuffix"},
      {AnyValue::Of(SizeSuffix(0)), "0", "SizeSuffix"},
      {AnyValue::Of(SizeSuffix(8 << 20)), "8Mi", "SizeSuffix"},
      {AnyValue::Of(SizeSuffix(-1)), "off", "SizeSuffix"},
      {AnyValue::Of(std::vector<std::string>{}), "", "stringArray"},
      {AnyValue::Of(std::vector<std::string>{"a", "b,c"}), "a,\"b,c\"", "stringArray"},
      {AnyValue::Of(8), "8", "int"},
      {AnyValue::Of(true), "true", "bool"},
      {AnyValue::Of(Mode(1)), "SOFT", "HARD|SOFT|CAUTIOUS"},
  };
  for (const auto& c : cases) {
    Option o{.Name = "x", .Default = c.def};
    EXPECT_EQ(o.String(), c.string);
    EXPECT_EQ(o.Type(), c.type);
  }
}

TEST(Option, SetParsesIntoTheDefaultsType) {
  Option n{.Name = "transfers", .Default = AnyValue::Of(8)};
  ASSERT_FALSE(n.Set("3"));
  EXPECT_EQ(n.String(), "3");
  EXPECT_FALSE(n.IsDefault());
  // A failed Set must leave Value absent, so that the row still reads as its default.
  Option bad{.Name = "transfers", .Default = AnyValue::Of(8)};
  EXPECT_TRUE(bad.Set("x"));
  EXPECT_FALSE(bad.Value.has_value());
  EXPECT_TRUE(bad.IsDefault());

  Option same{.Name = "transfers", .Default = AnyValue::Of(8)};
  ASSERT_FALSE(same.Set("8"));
  EXPECT_TRUE(same.IsDefault()) << "a value equal to the default is the default";
}

TEST(Option, ListSetReplacesTheDefaultThenAppends) {
  // The default "x" must not survive the first Set; the second call finds a Value present and
  // appends to it.
  Option o{.Name = "exclude", .Default = AnyValue::Of(std::vector<std::string>{"x"})};
  ASSERT_FALSE(o.Set("a"));
  ASSERT_FALSE(o.Set("b"));
  EXPECT_EQ(*o.Value.As<std::vector<std::string>>(), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(o.IsDefault());
}

TEST(Option, NamesOfFlagsAndVariables) {
  Option o{.Name = "chunk_size"};
  EXPECT_EQ(o.FlagName("drive"), "drive-chunk-size");
  EXPECT_EQ(o.EnvVarName("drive"), "FERROW_DRIVE_CHUNK_SIZE");
  o.NoPrefix = true;
  EXPECT_EQ(o.FlagName("drive"), "chunk-size");
  EXPECT_EQ(OptionToEnv("transfers"), "FERROW_TRANSFERS");
  EXPECT_EQ(OptionToEnv("drive-chunk_size2"), "FERROW_DRIVE_CHUNK_SIZE2");
  // Upper-casing has to reach letters beyond ASCII as well.
  EXPECT_EQ(OptionToEnv("x-фото-é"), "FERROW_X_ФОТО_É");
  EXPECT_EQ(ConfigToEnv("enc", "password2"), "FERROW_CONFIG_ENC_PASSWORD2");
  // The dash of the section stays and the dash of the name turns into an underscore.
  EXPECT_EQ(ConfigToEnv("my-remote", "chunk-size"), "FERROW_CONFIG_MY-REMOTE_CHUNK_SIZE");
  EXPECT_EQ(ConfigToEnv("Enc", "type"), "FERROW_CONFIG_ENC_TYPE");
  EXPECT_EQ(ConfigToEnv("фото", "type"), "FERROW_CONFIG_ФОТО_TYPE");
}

TEST(Options, CompleteMakesChoiceDefaultsExclusive) {
  // The rows differ in one respect each: a choice without examples, a choice that brings its own
  // example and so stays non-exclusive, and a row with no default at all.
  Options t{{.Name = "mode", .Default = AnyValue::Of(Mode())},
            {.Name = "own", .Default = AnyValue::Of(Mode()), .Examples = {{"SOFT", "gentle", ""}}},
            {.Name = "plain"}};
  t.Complete();
  EXPECT_TRUE(t[0].Exclusive && t[0].Required);
  ASSERT_EQ(t[0].Examples.size(), 3u);
  EXPECT_EQ(t[0].Examples[2].Value, "CAUTIOUS");
  EXPECT_FALSE(t[1].Exclusive);
  EXPECT_EQ(t[1].Examples.size(), 1u);
  EXPECT_EQ(t[2].String(), "");
  EXPECT_EQ(t[2].Type(), "string");
}

TEST(Options, OverriddenAndNonDefault) {
  using config::configmap::Map;
  using config::configmap::Simple;
  Options t{{.Name = "a", .Default = AnyValue::Of(1)}, {.Name = "b", .Default = AnyValue::Of(2)},
            {.Name = "c", .Default = AnyValue::Of(3)}};
  Map m;
  // "zz" has no row in the table, so it must not appear in the result even at direct priority.
  m.AddGetter(std::make_shared<Simple>(Simple{{"a", "10"}, {"zz", "not an option"}}), config::configmap::PriorityDirect);
  m.AddGetter(std::make_shared<Simple>(Simple{{"b", "20"}}), config::configmap::PriorityFile);
  EXPECT_EQ(t.Overridden(m), (Simple{{"a", "10"}}));
  // "a" is found but its text equals the default's "1", and "c" is not found, which leaves "b".
  EXPECT_EQ(t.NonDefault(Simple{{"a", "1"}, {"b", "5"}}), (Simple{{"b", "5"}}));

  Options more;
  more.AddPrefix(t, "rc", "RC");
  EXPECT_EQ(more[1].Name, "rc_b");
  EXPECT_EQ(more[1].Groups, "RC");
  EXPECT_NE(more.Get("rc_c"), nullptr);
  EXPECT_EQ(more.Get("c"), nullptr);
}

TEST(Option, JSONFormKeepsTheFieldOrder) {
  // With no Value given, "Value" is null while "ValueStr" falls back to the default's "off";
  // "Default" keeps the raw number -1.
  Option o{.Name = "max_size", .Help = "Max", .Default = AnyValue::Of(SizeSuffix(-1)), .Advanced = true};
  EXPECT_EQ(o.MarshalJSON(),
            R"({"Name":"max_size","FieldName":"","Help":"Max","Default":-1,"Value":null,"Hide":0,)"
            R"("Required":false,"IsPassword":false,"NoPrefix":false,"Advanced":true,"Exclusive":false,)"
            R"("Sensitive":false,"DefaultStr":"off","ValueStr":"off","Type":"SizeSuffix"})");
}

}  // namespace
}  // namespace ferrow::fs
