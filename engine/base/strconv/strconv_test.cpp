/*
 * Checks the number and boolean conversions of strconv, and the case folding and lowering of utf8.
 * The number parsers run over tables that pair an input with either a value or the full error
 * text, so a change of wording fails here as well as a change of result. The other tests compare
 * single calls directly.
 */
#include "base/strconv/strconv.h"

#include <gtest/gtest.h>

#include "base/strfmt/utf8.h"

namespace ferrow {
namespace {

TEST(Strconv, ParseFloat) {
  struct Case {
    std::string_view in;
    double want;
    std::string_view error;
  } cases[] = {
      {"1.5", 1.5, ""},
      {"+2", 2, ""},
      {"-.5", -0.5, ""},
      {"1.", 1, ""},
      {"2e3", 2000, ""},
      {"", 0, "strconv.ParseFloat: parsing \"\": invalid syntax"},
      {".", 0, "strconv.ParseFloat: parsing \".\": invalid syntax"},
      {"inf", 0, "strconv.ParseFloat: parsing \"inf\": invalid syntax"},
      {"1e", 0, "strconv.ParseFloat: parsing \"1e\": invalid syntax"},
      {"+-1", 0, "strconv.ParseFloat: parsing \"+-1\": invalid syntax"},
      {"1e999", 0, "strconv.ParseFloat: parsing \"1e999\": value out of range"},
  };
  // An empty error text marks a case that must parse. The value is compared just for those, so the
  // 0 in a failing row is a filler.
  for (const auto& c : cases) {
    auto v = strconv::ParseFloat(c.in);
    EXPECT_EQ(v ? "" : v.error().Message(), c.error) << c.in;
    if (v) {
      EXPECT_EQ(*v, c.want) << c.in;
    }
  }
  // The message differs from the sentinel's own, so this passes only if Is looks through the
  // wrapping error to its cause.
  EXPECT_TRUE(Is(strconv::ParseFloat("x").error(), strconv::ErrSyntax));
}

TEST(Strconv, ParseInt) {
  struct Case {
    std::string_view in;
    int64_t want;
    std::string_view error;
  } cases[] = {
      {"09", 9, ""},
      {"+1", 1, ""},
      {"-1", -1, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"9223372036854775808", 0, "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
      {"+-1", 0, "strconv.ParseInt: parsing \"+-1\": invalid syntax"},
      {"-", 0, "strconv.ParseInt: parsing \"-\": invalid syntax"},
      {"1a", 0, "strconv.ParseInt: parsing \"1a\": invalid syntax"},
  };
  // The rows include "09", which must read as decimal 9 despite its leading zero, the lowest
  // 64-bit value, and the first number above the highest one.
  for (const auto& c : cases) {
    auto v = strconv::ParseInt(c.in);
    EXPECT_EQ(v ? "" : v.error().Message(), c.error) << c.in;
    if (v) {
      EXPECT_EQ(*v, c.want) << c.in;
    }
  }
}

TEST(Strconv, ParseBool) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(strconv::ParseBool(t), true) << t;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(strconv::ParseBool(f), false) << f;
  // Mixed case such as "tRUE" and a leading space are refused, because the accepted spellings are
  // matched exactly.
  for (std::string_view bad : {"", "yes", "tRUE", " true"}) {
    auto v = strconv::ParseBool(bad);
    // ASSERT ends the test on an unexpected success, before the next line asks for an error that
    // would not exist.
    ASSERT_FALSE(v) << bad;
    EXPECT_TRUE(Is(v.error(), strconv::ErrSyntax));
  }
  EXPECT_EQ(strconv::ParseBool("on").error().Message(), "strconv.ParseBool: parsing \"on\": invalid syntax");
}

TEST(Strconv, FormatFloat) {
  EXPECT_EQ(strconv::FormatFloat(1.5), "1.5");
  EXPECT_EQ(strconv::FormatFloat(8.0 / 7.0), "1.1428571428571428");
  EXPECT_EQ(strconv::FormatFloat(3), "3");
  EXPECT_EQ(strconv::FormatFloat(-2), "-2");
  // Large and small magnitudes stay in fixed form: 1e21 is written out as a 1 and 21 zeros.
  EXPECT_EQ(strconv::FormatFloat(1e21), "1000000000000000000000");
  EXPECT_EQ(strconv::FormatFloat(1e-7), "0.0000001");
}

TEST(Utf8, EqualFold) {
  EXPECT_TRUE(utf8::EqualFold("Debug", "DEBUG"));
  EXPECT_TRUE(utf8::EqualFold("k", "\u212a"));  // the Kelvin sign
  EXPECT_TRUE(utf8::EqualFold("stra\u00dfe", "STRA\u00dfE"));
  EXPECT_FALSE(utf8::EqualFold("debug", "debugs"));
  // Bytes that are not valid UTF-8 match only by equal value, so 0xff and 0xfe differ although
  // neither decodes to a character.
  EXPECT_FALSE(utf8::EqualFold("a\xff", "a\xfe"));
  EXPECT_TRUE(utf8::EqualFold("a\xff", "A\xff"));
  // Simple case folding: the Turkish i's fold only to themselves, the
  // capital sharp s folds to the small one, final sigma to sigma.
  EXPECT_FALSE(utf8::EqualFold("i", "\u0131"));
  EXPECT_FALSE(utf8::EqualFold("I", "\u0131"));
  EXPECT_FALSE(utf8::EqualFold("i", "\u0130"));
  EXPECT_TRUE(utf8::EqualFold("\u00df", "\u1e9e"));
  EXPECT_TRUE(utf8::EqualFold("\u03c2", "\u03a3"));
  EXPECT_FALSE(utf8::EqualFold("\u00df", "ss"));
}

TEST(Utf8, ToLower) {
  EXPECT_EQ(utf8::ToLower("MyDrive_2"), "mydrive_2");
  EXPECT_EQ(utf8::ToLower("\u00c9T\u00c9"), "\u00e9t\u00e9");
  // The literal is split after \xff because B is a hex digit and would otherwise be read as part
  // of the escape.
  EXPECT_EQ(utf8::ToLower("A\xff" "B"), "a\xff" "b");  // invalid bytes kept
}

}  // namespace
}  // namespace ferrow
