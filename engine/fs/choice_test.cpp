/*
 * Pins down how the Enum and Bits templates parse, print and convert to and from JSON, using the
 * choice lists of package fs and one small list of its own. Most cases start from a value that
 * differs from the expected one, so that a setter which did nothing would be noticed. The failure
 * cases check two things together: the exact error text, and that the old value survives.
 */
#include <gtest/gtest.h>

#include "fs/bits.h"
#include "fs/choices.h"
#include "fs/enum.h"

namespace ferrow::fs {
namespace {

// Spelled out by hand rather than taken from Help(), so a renamed or reordered choice fails the
// tests. The order is that of the indexes.
constexpr std::string_view kLevels = "EMERGENCY, ALERT, CRITICAL, ERROR, WARNING, NOTICE, INFO, DEBUG, OFF";
constexpr std::string_view kDumps = "headers, bodies, requests, responses, auth, filters, goroutines, openfiles, mapper";

TEST(Enum, SetIgnoresCase) {
  for (std::string_view in : {"debug", "Debug", "DEBUG"}) {
    LogLevel l = LogLevelNotice;
    ASSERT_FALSE(l.Set(in)) << in;
    EXPECT_EQ(l, LogLevelDebug);
    EXPECT_EQ(l.Index(), 7);
    EXPECT_EQ(l.String(), "DEBUG");
  }
  TerminalColorMode m;
  ASSERT_FALSE(m.Set("always"));
  EXPECT_EQ(m, TerminalColorModeAlways);
}

TEST(Enum, SetUnknownKeepsValue) {
  LogLevel l = LogLevelInfo;
  Error err = l.Set("verbose");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "invalid choice \"verbose\" from: " + std::string(kLevels));
  EXPECT_EQ(l, LogLevelInfo);
}

TEST(Enum, StringTypeHelp) {
  EXPECT_EQ(LogLevel().String(), "EMERGENCY");
  // Levels end at OFF = 8, so 9 is the first index without a name. The constructor accepts it and
  // only String shows that it is unknown.
  EXPECT_EQ(LogLevel(9).String(), "Unknown(9)");
  EXPECT_EQ(LogLevel(255).String(), "Unknown(255)");
  EXPECT_EQ(LogLevel().Type(), "LogLevel");
  // The choice list of CutoffMode has no Type(), so its names joined with | serve as the type.
  EXPECT_EQ(CutoffMode().Type(), "HARD|SOFT|CAUTIOUS");
  EXPECT_EQ(TerminalColorMode().Type(), "AUTO|NEVER|ALWAYS");
  EXPECT_EQ(CutoffMode::Help(), "HARD, SOFT, CAUTIOUS");
  EXPECT_EQ(LogLevel::Help(), kLevels);
  ASSERT_EQ(CutoffMode::Choices().size(), 3u);
  EXPECT_EQ(CutoffMode::Choices()[2], "CAUTIOUS");
}

TEST(Enum, Json) {
  EXPECT_EQ(LogLevelDebug.MarshalJSON(), "\"DEBUG\"");
  struct Case {
    std::string_view json;
    LogLevel want;
    std::string error;
  } cases[] = {
      {"8", LogLevelOff, ""},
      {"0", LogLevelEmergency, ""},
      {"\"info\"", LogLevelInfo, ""},
      {"9", LogLevelNotice, "9 is out of range: must be 0..8"},
      {"-1", LogLevelNotice, "-1 is out of range: must be 0..8"},
      {"true", LogLevelNotice, "json: cannot unmarshal bool into int64"},
      {"\"loud\"", LogLevelNotice, "invalid choice \"loud\" from: " + std::string(kLevels)},
  };
  for (const auto& c : cases) {
    // Starting from NOTICE, which no case sets, shows that a refused input leaves the value alone.
    LogLevel l = LogLevelNotice;
    Error err = l.UnmarshalJSON(c.json);
    EXPECT_EQ(err ? err.Message() : "", c.error) << c.json;
    EXPECT_EQ(l, c.want) << c.json;
  }
}

TEST(Enum, ScanTakesOneWord) {
  CutoffMode m;
  // Leading spaces are skipped and the word ends at the next space, so "and more" is never parsed.
  ASSERT_FALSE(m.Scan("  soft and more"));
  EXPECT_EQ(m, CutoffModeSoft);
}

TEST(Bits, Set) {
  struct Case {
    std::string_view in;
    uint64_t want;
    std::string_view str;
  } cases[] = {
      {" Headers , BODIES ", 3, "headers,bodies"},
      {"headers,,auth", 17, "headers,auth"},
      {"", 0, ""},
      {"mapper,headers", 257, "headers,mapper"},
      {"goroutines,openfiles", 192, "goroutines,openfiles"},
  };
  // The text follows the order of the choice list, not of the input: "mapper,headers" gives 256 +
  // 1 = 257 and prints as "headers,mapper".
  for (const auto& c : cases) {
    DumpFlags d = DumpFilters;  // setting replaces, it does not add
    ASSERT_FALSE(d.Set(c.in)) << c.in;
    EXPECT_EQ(d.Uint64(), c.want) << c.in;
    EXPECT_EQ(d.String(), c.str) << c.in;
  }
}

TEST(Bits, SetUnknownKeepsValue) {
  // headers is valid and comes first, yet the flags must stay at auth: a partly parsed text
  // changes nothing.
  DumpFlags d = DumpAuth;
  Error err = d.Set("headers,nope");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "invalid choice \"nope\" from: " + std::string(kDumps));
  EXPECT_EQ(d, DumpAuth);
}

// Has what the dump flags lack: a name for zero and a choice of two bits (6 = 2 + 4). It has no
// Type(), so Mode reports "Bits".
struct modeChoices {
  static constexpr std::array<BitsChoicesInfo, 3> Choices() { return {{{0, "none"}, {1, "read"}, {6, "write"}}}; }
};
using Mode = Bits<modeChoices>;

TEST(Bits, StringAndZeroChoice) {
  EXPECT_EQ(DumpFlags(1024).String(), "Unknown-0x400");
  EXPECT_EQ(DumpFlags(1025).String(), "headers,Unknown-0x400");
  EXPECT_EQ(DumpFlags(0).String(), "");
  EXPECT_EQ(Mode(0).String(), "none");
  EXPECT_EQ(Mode(7).String(), "read,write");
  // A choice of several bits names any of them and takes them all.
  EXPECT_EQ(Mode(2).String(), "write");
  EXPECT_EQ(Mode(9).String(), "read,Unknown-0x8");
  Mode m(7);
  ASSERT_FALSE(m.Set("NONE"));
  EXPECT_EQ(m.Uint64(), 0u);
  EXPECT_EQ(Mode::Help(), "none, read, write");
  EXPECT_EQ(Mode().Type(), "Bits");
  EXPECT_EQ(DumpFlags().Type(), "DumpFlags");
}

TEST(Bits, IsSet) {
  DumpFlags d(3);
  EXPECT_TRUE(d.IsSet(DumpFlags(1)));
  // IsSet wants every bit asked for: 5 is 1 + 4, and 3 lacks the 4.
  EXPECT_FALSE(d.IsSet(DumpFlags(5)));
  EXPECT_TRUE((DumpHeaders | DumpAuth).IsSet(DumpAuth));
}

TEST(Bits, Json) {
  EXPECT_EQ(DumpFlags(3).MarshalJSON(), "\"headers,bodies\"");
  DumpFlags d;
  ASSERT_FALSE(d.UnmarshalJSON("\"auth,filters\""));
  EXPECT_EQ(d.Uint64(), 48u);
  // An integer is taken as it stands, unnamed bits included.
  ASSERT_FALSE(d.UnmarshalJSON("1025"));
  EXPECT_EQ(d.Uint64(), 1025u);
  Error err = d.UnmarshalJSON("[1]");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "json: cannot unmarshal array into int64");
  EXPECT_EQ(d.Uint64(), 1025u);
}

TEST(Bits, ScanTakesOneWord) {
  DumpFlags d;
  // The word scanned is "headers,"; its trailing comma leaves an empty piece, which the parser
  // skips.
  ASSERT_FALSE(d.Scan("headers, bodies"));
  EXPECT_EQ(d, DumpHeaders);
}

}  // namespace
}  // namespace ferrow::fs
