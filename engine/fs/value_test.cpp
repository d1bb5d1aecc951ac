// The option value types as option tables hold them.
#include "fs/value.h"

#include <gtest/gtest.h>

#include "fs/bwtimetable.h"
#include "fs/choices.h"
#include "fs/config/configstruct/anyvalue.h"
#include "fs/config_list.h"
#include "fs/parseduration.h"
#include "fs/parsetime.h"
#include "fs/sizesuffix.h"

namespace ferrow::fs {
namespace {

using config::configstruct::AnyValue;

TEST(Value, HeldByOptionTables) {
  struct Case {
    AnyValue value;
    std::string_view type, text, parsed, json;
  } cases[] = {
      {AnyValue::Of(SizeSuffix(8 * Mebi)), "SizeSuffix", "1.5k", "1.500Ki", "1536"},
      {AnyValue::Of(Duration(0)), "Duration", "1d", "1d", "86400000000000"},
      {AnyValue::Of(Time()), "Time", "2024-03-01T10:00:00Z", "2024-03-01T10:00:00Z", "\"2024-03-01T10:00:00Z\""},
      {AnyValue::Of(BwTimetable()), "BwTimetable", "1M:off", "1Mi:off", "\"1Mi:off\""},
      {AnyValue::Of(CommaSepList{"x"}), "CommaSepList", "a,b", "a,b", "[\"a\",\"b\"]"},
      {AnyValue::Of(SpaceSepList()), "SpaceSepList", "a b", "a b", "[\"a\",\"b\"]"},
      {AnyValue::Of(LogLevelNotice), "LogLevel", "debug", "DEBUG", "\"DEBUG\""},
      {AnyValue::Of(CutoffModeHard), "HARD|SOFT|CAUTIOUS", "soft", "SOFT", "\"SOFT\""},
      {AnyValue::Of(DumpFlags()), "DumpFlags", "auth,headers", "headers,auth", "\"headers,auth\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.value.OptionType(), c.type);
    auto parsed = c.value.Parse(c.text);
    ASSERT_TRUE(parsed) << c.type << ": " << parsed.error().Message();
    EXPECT_EQ(parsed->String(), c.parsed) << c.type;
    EXPECT_EQ(parsed->MarshalJSON(), c.json) << c.type;
    EXPECT_EQ(parsed->OptionType(), c.type);
  }
  // Enum values offer their names as the choices of a row; Bits do not.
  EXPECT_EQ(AnyValue::Of(CutoffModeHard).Choices(), (std::vector<std::string>{"HARD", "SOFT", "CAUTIOUS"}));
  EXPECT_FALSE(AnyValue::Of(DumpFlags()).Choices());
}

TEST(TrimSpace, UnicodeSpaceAtBothEnds) {
  struct Case {
    std::string_view in, want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"", ""},
           {" \t\n", ""},
           {"  a b  ", "a b"},
           {"x", "x"},
           {"\u00a0\u3000word\u2009\u0085", "word"},        // spaces beyond ASCII at both ends
           {" caf\u00e9 ", "caf\u00e9"},                    // a multi-byte letter before ASCII space
           {"caf\u00e9\u00a0 \t", "caf\u00e9"},           // ASCII space after a non-ASCII space
           {"\xff \n", "\xff"},                            // an invalid byte is not space
           {"first line\n\nmore help\n", "first line\n\nmore help"},
       }) {
    EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
  }
}

}  // namespace
}  // namespace ferrow::fs
