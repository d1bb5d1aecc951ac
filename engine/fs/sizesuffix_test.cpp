/*
 * Pins down how a SizeSuffix is parsed, printed and carried in JSON. Tables pair inputs with
 * results, and refused input is tried on an object that already holds a value, to show that a
 * failed parse leaves it alone. StringReadsBack joins the two directions, printing a count and
 * parsing it again.
 */
#include "fs/sizesuffix.h"

#include <gtest/gtest.h>

#include <vector>

namespace ferrow::fs {
namespace {

// A want of -2 marks text that must be refused, since Set stores only -1 or a count from 0 up.
// Without a suffix the number counts KiB, so "0.5" is 512 bytes, while "1e3B" drops the B and
// gives 1000.
TEST(SizeSuffix, Set) {
  struct Case {
    std::string_view in;
    int64_t want;
  } cases[] = {
      {"0", 0},          {"10", 10 * Kibi},   {"5B", 5},           {"5b", 5},
      {"1.5M", 1572864}, {"1.5Mi", 1572864},  {"1.5MiB", 1572864}, {"1.5mib", 1572864},
      {"1K", Kibi},      {"1k", Kibi},        {"2G", 2 * Gibi},    {"1T", Tebi},
      {"1P", Pebi},      {"1E", Exbi},        {"7Ei", 7 * Exbi},   {"off", -1},
      {"OFF", -1},       {"Off", -1},         {"0.5", 512},        {"1.", Kibi},
      {"1e3B", 1000},    {"+4B", 4},          {"1b", 1},           {"B", -2},
  };
  for (const auto& c : cases) {
    SizeSuffix s(-2);
    Error err = s.Set(c.in);
    if (c.want == -2) {
      EXPECT_TRUE(err) << c.in;
      continue;
    }
    ASSERT_FALSE(err) << c.in << ": " << err.Message();
    EXPECT_EQ(s.Int64(), c.want) << c.in;
  }
}

// Set assigns only after its last check, so 42 must survive. The suffix is judged before the
// number: "inf" fails on its 'f' without reaching ParseFloat, and "1.5MB" loses only the B,
// leaving "1.5M". "8E" is 8 * 2^60 = 2^63, one past the largest int64.
TEST(SizeSuffix, SetErrorsLeaveValue) {
  struct Case {
    std::string_view in;
    std::string_view message;
  } cases[] = {
      {"", "empty string"},
      {"i", "bad suffix 'i'"},
      {"1x", "bad suffix 'x'"},
      {"1Xi", "bad suffix 'X'"},
      {"1XiB", "bad suffix 'X'"},
      {"-1", "size can't be negative \"-1\""},
      {"-1.5M", "size can't be negative \"-1.5\""},
      {"1.5MB", "strconv.ParseFloat: parsing \"1.5M\": invalid syntax"},
      {"5KIB", "strconv.ParseFloat: parsing \"5KI\": invalid syntax"},
      {"KiB", "strconv.ParseFloat: parsing \"\": invalid syntax"},
      {"inf", "bad suffix 'f'"},
      {"nan", "bad suffix 'n'"},
      {"0x10", "strconv.ParseFloat: parsing \"0x10\": invalid syntax"},
      {"1e400", "strconv.ParseFloat: parsing \"1e400\": value out of range"},
      // Past the 64-bit range: refused, never wrapped.
      {"8E", "value out of range \"8E\""},
      {"9007199254740993K", "value out of range \"9007199254740993K\""},
  };
  for (const auto& c : cases) {
    SizeSuffix s(42);
    Error err = s.Set(c.in);
    ASSERT_TRUE(err) << c.in;
    EXPECT_EQ(err.Message(), c.message) << c.in;
    EXPECT_EQ(s.Int64(), 42) << c.in;
  }
}

// For 7417, "7.243Ki" and "7.2431Ki" both read back as 7416 bytes, so String goes on to
// "7.2432Ki", which is 7417.04 and is cut to 7417.
TEST(SizeSuffix, String) {
  struct Case {
    int64_t in;
    std::string_view str, bytes, bitrate;
  } cases[] = {
      {0, "0", "0 B", "0 bit/s"},
      {-5, "off", "off", "off"},
      // Counts below 1 KiB stay bare, as log lines and listings show them.
      {100, "100", "100 B", "100 bit/s"},
      {1023, "1023", "1023 B", "1023 bit/s"},
      {1024, "1Ki", "1 KiB", "1 Kibit/s"},
      {1536, "1.500Ki", "1.500 KiB", "1.500 Kibit/s"},
      // Three decimals would read back a byte short; the units round.
      {1048575, "1023.9991Ki", "1023.999 KiB", "1023.999 Kibit/s"},
      {7417, "7.2432Ki", "7.243 KiB", "7.243 Kibit/s"},
      {1048576, "1Mi", "1 MiB", "1 Mibit/s"},
      {2048, "2Ki", "2 KiB", "2 Kibit/s"},
      {8192, "8Ki", "8 KiB", "8 Kibit/s"},
      {10 * Mebi, "10Mi", "10 MiB", "10 Mibit/s"},
      {3 * Gibi, "3Gi", "3 GiB", "3 Gibit/s"},
      {Tebi, "1Ti", "1 TiB", "1 Tibit/s"},
      {Pebi, "1Pi", "1 PiB", "1 Pibit/s"},
      {Exbi, "1Ei", "1 EiB", "1 Eibit/s"},
      {INT64_MAX, "8Ei", "8 EiB", "8 Eibit/s"},
  };
  for (const auto& c : cases) {
    SizeSuffix s(c.in);
    EXPECT_EQ(s.String(), c.str) << c.in;
    EXPECT_EQ(s.ByteUnit(), c.bytes) << c.in;
    EXPECT_EQ(s.BitRateUnit(), c.bitrate) << c.in;
  }
  // The short form for people keeps three decimals and bare bytes.
  for (auto [in, want] : std::initializer_list<std::pair<int64_t, std::string_view>>{
           {1023, "1023"}, {1536, "1.500Ki"}, {7417, "7.243Ki"}, {1048575, "1023.999Ki"}, {-5, "off"}}) {
    EXPECT_EQ(SizeSuffix(in).Readable(), want);
  }
  EXPECT_EQ(SizeSuffix(2048).ByteRateUnit(), "2 KiB/s");
  EXPECT_EQ(SizeSuffix(2048).BitUnit(), "2 Kibit");
  EXPECT_EQ(SizeSuffix().Type(), "SizeSuffix");
}

TEST(SizeSuffix, StringReadsBack) {
  std::vector<int64_t> counts = {0, -1, Kibi, 1536 * Mebi, 10 * Gibi, 5 * Exbi, Mebi + 1, 3 * Gibi + 12345,
                                 Tebi - 1, Pebi + 999, (int64_t{1} << 53) - 1};
  // 7 shares no factor with 1024, so the sweep meets every remainder a count can leave within a
  // KiB.
  for (int64_t v = 1024; v < 70000; v += 7) counts.push_back(v);
  for (int64_t v : counts) {
    SizeSuffix s;
    ASSERT_FALSE(s.Set(SizeSuffix(v).String()));
    EXPECT_EQ(s.Int64(), v) << SizeSuffix(v).String();
  }
}

// A bare JSON number is a byte count, so 1536 stays 1536 bytes, whereas a JSON string goes through
// Set and its suffix rules. Failing rows want 7, the value s starts with.
TEST(SizeSuffix, Json) {
  EXPECT_EQ(SizeSuffix(1536).MarshalJSON(), "1536");
  EXPECT_EQ(SizeSuffix(-1).MarshalJSON(), "-1");
  struct Case {
    std::string_view json;
    int64_t want;
    std::string_view error;
  } cases[] = {
      {"1536", 1536, ""},
      {"-1", -1, ""},
      {"\"1.5Ki\"", 1536, ""},
      {"\"off\"", -1, ""},
      {"\"1x\"", 7, "bad suffix 'x'"},
      {"true", 7, "json: cannot unmarshal bool into int64"},
      {"1.5", 7, "json: cannot unmarshal number into int64"},
      {"{", 7, "invalid JSON"},
  };
  for (const auto& c : cases) {
    SizeSuffix s(7);
    Error err = s.UnmarshalJSON(c.json);
    EXPECT_EQ(err ? err.Message() : "", c.error) << c.json;
    EXPECT_EQ(s.Int64(), c.want) << c.json;
  }
}

// Scan must hand on "2M" alone: the whole text ends in 't', a valid prefix letter, and what
// precedes it is no number.
TEST(SizeSuffix, ScanTakesOneWord) {
  SizeSuffix s;
  ASSERT_FALSE(s.Scan("  2M rest"));
  EXPECT_EQ(s.Int64(), 2 * Mebi);
}

}  // namespace
}  // namespace ferrow::fs
