#include "lib/encoder/encoder.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

namespace ferrow::lib::encoder {
namespace {

struct Case {
  MultiEncoder enc;
  std::string in;
  std::string encoded;
};

TEST(Encoder, EncodeDecodeTable) {
  const Case cases[] = {
      {None, std::string("a\0b", 3), "a␀b"},
      {None, "a‛b", "a‛‛b"},
      {None, "a␀b", "a‛␀b"},
      {Raw, std::string("a\0/b", 4), std::string("a\0/b", 4)},
      {Raw | Slash, "a/b", "a／b"},
      {Standard, "a/b", "a／b"},
      {Standard, "a／b", "a‛／b"},
      {Standard, "...", "..."},
      {Standard, ".", "．"},
      {Standard, "..", "．．"},
      {Standard, "．", "‛．"},
      {Standard, "．．", "‛．‛．"},
      {Standard, "a\x01\x7f", "a␁␡"},
      {LeftSpace | RightSpace, " ", "␠"},
      {LeftSpace | RightSpace, "  ", "␠␠"},
      {LeftSpace | RightSpace, " a ", "␠a␠"},
      {LeftSpace | RightSpace, "␠a␠", "‛␠a‛␠"},
      {LeftPeriod, ".x", "．x"},
      {LeftPeriod, "．x", "‛．x"},
      {LeftTilde, "~x~", "～x~"},
      {LeftCrLfHtVt | RightCrLfHtVt, "\tx\r", "␉x␍"},
      {RightPeriod, "x.", "x．"},
      {InvalidUtf8, "\xff", "‛FF"},
      {InvalidUtf8, "a\xc3", "a‛C3"},
      {InvalidUtf8, "\xef\xbf\xbd", "\xef\xbf\xbd"},  // a genuine U+FFFD
      {CrLf | Ctl, "a\r\nb", "a␍␊b"},
      {LtGt | Colon | Question | Asterisk | Pipe, "<a:b?*|>", "＜a：b？＊｜＞"},
      {DoubleQuote | SingleQuote | BackQuote | Dollar | Hash | Percent | BackSlash, "\"'`$#%\\",
       "＂＇｀＄＃％＼"},
      {SquareBracket | Semicolon | Exclamation, "[;!]", "［；！］"},
      {Colon, "a：b", "a‛：b"},
      {MultiEncoder(1ULL << 29), "a/b", "a/b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.enc.String() + " " + c.in);
    EXPECT_EQ(c.enc.Encode(c.in), c.encoded);
    EXPECT_EQ(c.enc.Decode(c.encoded), c.in);
  }
}

TEST(Encoder, DecodeOnlyForms) {
  EXPECT_EQ(InvalidUtf8.Decode("‛ff"), "\xff");
  EXPECT_EQ(InvalidUtf8.Decode("‛4"), "‛4");
  EXPECT_EQ(None.Decode("abc‛"), "abc‛");
  EXPECT_EQ(None.Decode("‛x"), "‛x");
  EXPECT_EQ(Raw.Decode("a‛‛b"), "a‛‛b");
}

// Every name built from the characters that the classes touch survives a
// round trip through each encoding.
TEST(Encoder, RoundTripsRandomNames) {
  const std::vector<std::string> alphabet = {
      "a", " ", ".", "~", "/", "\t", "\n", "\v", "\r", std::string(1, '\0'), "\x01", "\x7f", ":", "[",
      "‛", "␀", "␠", "．", "～", "␉", "␊", "␍", "／", "：", "［", "␁", "␡", "\xff", "\xc3", "F", "f", "0",
      "\xef\xbf\xbd"};
  const MultiEncoder encodings[] = {
      None,
      Standard,
      Standard | LeftSpace | RightSpace | LeftPeriod | RightPeriod,
      LeftSpace | RightSpace | LeftTilde | LeftCrLfHtVt | RightCrLfHtVt | InvalidUtf8,
      Slash | Colon | SquareBracket | CrLf | Ctl | Del | InvalidUtf8 | RightSpace,
      Standard | LeftPeriod | LeftTilde,
      Standard | RightPeriod,
      MultiEncoder((1ULL << 29) - 2),  // every class but Raw
  };
  std::mt19937 rng(42);
  for (MultiEncoder enc : encodings) {
    for (int n = 0; n < 4000; ++n) {
      std::string name;
      int len = 1 + static_cast<int>(rng() % 5);
      for (int i = 0; i < len; ++i) name += alphabet[rng() % alphabet.size()];
      std::string encoded = enc.Encode(name);
      ASSERT_EQ(enc.Decode(encoded), name) << enc.String() << " encoded as " << encoded;
    }
  }
}

// Names mixing runs of plain ASCII with what the classes touch encode and
// decode as they do character by character.
TEST(Encoder, AsciiRunsAgreeWithRuneByRune) {
  const std::vector<std::string> alphabet = {
      "a", "Photo_2024", " ", ".", "~", "/", "\t", "\n", "\r", std::string(1, '\0'), "\x01", "\x7f", ":", "?",
      "*", "\"", "|", "\\", "‛", "␀", "．", "／", "：", "\xff", "\xc3", "é", "日本", "\xef\xbf\xbd"};
  const MultiEncoder encodings[] = {
      None,
      Standard,
      Slash | LtGt | DoubleQuote | Colon | Question | Asterisk | Pipe | BackSlash | Del | Ctl | RightSpace |
          RightPeriod | InvalidUtf8 | Dot,
      Slash | Colon | CrLf | Ctl | Del | InvalidUtf8 | LeftSpace | LeftPeriod,
      MultiEncoder((1ULL << 29) - 2),
  };
  std::mt19937 rng(7);
  for (MultiEncoder enc : encodings) {
    for (int n = 0; n < 3000; ++n) {
      std::string name;
      for (int i = 1 + static_cast<int>(rng() % 8); i > 0; --i) name += alphabet[rng() % alphabet.size()];
      const std::string encoded = enc.Encode(name);
      ASSERT_EQ(encoded, enc.encodeRuneByRune(name)) << enc.String() << ": " << name;
      // Stored names of any form, our own encodings among them.
      ASSERT_EQ(enc.Decode(encoded), enc.decodeRuneByRune(encoded)) << enc.String() << ": " << encoded;
      ASSERT_EQ(enc.Decode(name), enc.decodeRuneByRune(name)) << enc.String() << ": " << name;
    }
  }
}

TEST(Encoder, QuoteBeforeReplacedTrailingCharacter) {
  // The quote is the name's own, the trailing space is replaced.
  EXPECT_EQ(RightSpace.Encode("a‛ "), "a‛‛␠");
  EXPECT_EQ(RightSpace.Decode("a‛‛␠"), "a‛ ");
  // A quoted look-alike at the end still decodes as before.
  EXPECT_EQ(RightSpace.Decode("a‛␠"), "a␠");
  EXPECT_EQ(RightSpace.Decode("a‛‛‛␠"), "a‛␠");
}

TEST(Encoder, PeriodLookAlikeNextToReplacedPeriod) {
  const MultiEncoder left = Dot | LeftPeriod, right = Dot | RightPeriod;
  EXPECT_EQ(left.Encode(".．"), "．‛．");
  EXPECT_EQ(left.Decode("．‛．"), ".．");
  EXPECT_EQ(right.Encode("．."), "‛．．");
  EXPECT_EQ(right.Decode("‛．．"), "．.");
  EXPECT_EQ(left.Decode("．．"), "..");
}

TEST(Encoder, StringAndSet) {
  EXPECT_EQ(Standard.String(), "Slash,Del,Ctl,Dot");
  EXPECT_EQ(Standard.Bits(), 0x2018002u);
  EXPECT_EQ(None.String(), "None");
  EXPECT_EQ(Raw.String(), "Raw");
  EXPECT_EQ((Raw | Slash).String(), "Raw,Slash");

  MultiEncoder e;
  ASSERT_FALSE(e.Set(" Slash , Dot "));
  EXPECT_EQ(e.Bits(), 0x2000002u);
  ASSERT_FALSE(e.Set("0x20000000"));
  EXPECT_EQ(e.String(), "0x20000000");
  ASSERT_FALSE(e.Set("0b11,0o4,010,1_0"));
  EXPECT_EQ(e.Bits(), 3u | 4u | 8u | 10u);

  MultiEncoder kept = Standard;
  for (std::string_view bad : {"Bogus", "", "Slash,,Dot", "slash", "1__0", "0x", "_1"}) {
    SCOPED_TRACE(bad);
    Error err = kept.Set(bad);
    ASSERT_TRUE(err);
    EXPECT_EQ(kept, Standard);
  }
  EXPECT_EQ(kept.Set("Bogus").Message(), "bad encoding \"Bogus\": possible values are: " + ValidStrings());
  EXPECT_EQ(ValidStrings(),
            "Asterisk, BackQuote, BackSlash, Colon, CrLf, Ctl, Del, Dollar, Dot, DoubleQuote, Exclamation, Hash, "
            "InvalidUtf8, LeftCrLfHtVt, LeftPeriod, LeftSpace, LeftTilde, LtGt, None, Percent, Pipe, Question, Raw, "
            "RightCrLfHtVt, RightPeriod, RightSpace, Semicolon, SingleQuote, Slash, SquareBracket");

  std::istringstream in("Colon,Pipe rest");
  ASSERT_FALSE(e.Scan(in));
  EXPECT_EQ(e, Colon | Pipe);
  EXPECT_EQ(MultiEncoder::Type(), "Encoding");
  EXPECT_TRUE(Standard.Has(Dot | Colon));
  EXPECT_FALSE(Standard.Has(Colon));
}

TEST(Encoder, StandardConversions) {
  EXPECT_EQ(FromStandardPath(Standard, "a／b/c"), "a／b/c");
  const MultiEncoder backend = Colon | Slash;
  // A "/" inside a standard name is written ／; a backend with Slash keeps it so.
  EXPECT_EQ(backend.FromStandardPath("a:b/c／d/e"), "a：b/c／d/e");
  EXPECT_EQ(backend.ToStandardPath("a：b/c／d/e"), "a:b/c／d/e");
  EXPECT_EQ(None.FromStandardName("．"), ".");
  EXPECT_EQ(None.ToStandardName(".."), "．．");
  EXPECT_EQ(backend.FromStandardPath("plain/path"), "plain/path");
}

}  // namespace
}  // namespace ferrow::lib::encoder
