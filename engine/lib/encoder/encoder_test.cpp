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

// The local disk's encodings: what a Linux name cannot hold (the disk keeps
// bytes that are not UTF-8 as they are), and what a Windows name cannot.
const MultiEncoder kLinuxDisk = Slash | Dot;
const MultiEncoder kWindowsDisk = Slash | LtGt | DoubleQuote | Colon | Question | Asterisk | Pipe | BackSlash | Ctl |
                                  RightSpace | RightPeriod | InvalidUtf8 | Dot;
const MultiEncoder kDrive = InvalidUtf8;

// Names as they stand on a disk or in a cloud, and in the standard form:
// each lists as its standard name, and that name is written as the name
// itself.
TEST(Encoder, NamesConvertToTheStandardFormAndBack) {
  struct Case {
    MultiEncoder enc;
    std::string stored, standard;
  };
  const Case cases[] = {
      // A quote that escapes nothing stays alone; a doubled one stays doubled.
      {kLinuxDisk, "‛x.jpg", "‛x.jpg"},
      {kLinuxDisk, "a‛b.jpg", "a‛b.jpg"},
      {kLinuxDisk, "end‛", "end‛"},
      {kLinuxDisk, "‛‛x", "‛‛x"},
      {kLinuxDisk, "‛‛‛x", "‛‛‛x"},
      {kLinuxDisk, "a‛‛b‛", "a‛‛b‛"},
      {kLinuxDisk, "‛／", "‛／"},
      {kLinuxDisk, "a‛．‛", "a‛．‛"},
      {kLinuxDisk, "tab\t‛x", "tab␉‛x"},
      {kWindowsDisk, "‛x.jpg", "‛x.jpg"},
      {kWindowsDisk, "‛‛x.jpg", "‛‛x.jpg"},
      {kWindowsDisk, "x‛", "x‛"},
      {kWindowsDisk, "a‛：b", "a：b"},
      {kWindowsDisk, "a‛b：c", "a‛b:c"},
      {kWindowsDisk, "x‛．", "x．"},
      {kWindowsDisk, "x‛‛．", "x‛‛."},
      {kWindowsDisk, "x‛．y", "x‛．y"},
      // Digits after a quote: an escaped byte only as Encode writes one.
      {kWindowsDisk, "‛70s party.jpg", "‛70s party.jpg"},
      {kWindowsDisk, "‛cafe.jpg", "‛cafe.jpg"},
      {kWindowsDisk, "‛80s.jpg", "\x80s.jpg"},
      {kWindowsDisk, "caf‛E9.jpg", "caf\xe9.jpg"},
      // The period rule of the end and the whole-name rule.
      {kWindowsDisk, ".．", ".‛．"},
      {kWindowsDisk, "．‛．", "．‛．"},
      {kWindowsDisk, "．．", "．．"},
      {kWindowsDisk, "‛．‛．", "‛．‛．"},
      {kWindowsDisk, ".‛．", ".．"},
      {kWindowsDisk, "‛．．", "．."},
      {Dot | LeftPeriod, "．.", "‛．."},
      {Dot | LeftPeriod, "‛．．", "‛．．"},
      {Dot | LeftPeriod, "．‛．", ".．"},
      {kDrive, "‛x", "‛x"},
      {kDrive, "‛‛x", "‛‛x"},
      {kDrive, "‛FF‛", "\xff‛"},
      {kDrive, "‛ff", "‛ff"},
      {None, "‛x", "‛x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.enc.String() + " " + c.stored);
    EXPECT_EQ(c.enc.ToStandardName(c.stored), c.standard);
    EXPECT_EQ(c.enc.FromStandardName(c.standard), c.stored);
  }
  // A name from the cloud arrives on the disk as it stood there.
  for (const char* name : {"‛x", "a‛b", "end‛", "‛‛x", "‛70s"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(kLinuxDisk.FromStandardName(kDrive.ToStandardName(name)), name);
    EXPECT_EQ(kWindowsDisk.FromStandardName(kDrive.ToStandardName(name)), name);
  }
}

// A lone quote that one side cannot hold alone: the name is written with
// its quotes doubled, a name of its own that lists under the standard
// name, which stands for that name, not for the one it came from.
TEST(Encoder, LoneQuotesOneSideCannotHold) {
  struct Case {
    MultiEncoder enc;
    std::string stored, standard, owner;
  };
  const Case cases[] = {
      {kLinuxDisk, "‛\x01", "‛‛␁", "‛‛\x01"},
      {kLinuxDisk, "‛\xff", "‛‛\xff", "‛‛\xff"},
      {kLinuxDisk, "‛:x", "‛‛:x", "‛‛:x"},
      {kLinuxDisk, "‛80s", "‛‛80s", "‛‛80s"},
      {kLinuxDisk, "x‛.", "x‛‛.", "x‛‛."},
      {kLinuxDisk, "‛．x", "‛‛．x", "‛‛．x"},
      {kLinuxDisk, "‛␁", "‛‛‛␁", "‛‛␁"},
      {kLinuxDisk, "a‛\x7f", "a‛‛␡", "a‛‛\x7f"},
      {kWindowsDisk, "‛␡", "‛‛‛␡", "‛‛␡"},
      // Escaped bytes that make a character.
      {kWindowsDisk, "‛C3‛A9", "é", "é"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.enc.String() + " " + c.stored);
    EXPECT_EQ(c.enc.ToStandardName(c.stored), c.standard);
    EXPECT_EQ(c.enc.FromStandardName(c.standard), c.owner);
    EXPECT_EQ(c.enc.ToStandardName(c.owner), c.standard);
  }
  // Standard names a Windows disk cannot hold as they are.
  for (const char* standard : {"‛：", "‛:", "‛80s", "a‛."}) {
    SCOPED_TRACE(standard);
    EXPECT_NE(kWindowsDisk.ToStandardName(kWindowsDisk.FromStandardName(standard)), standard);
  }
}

// Random names of the characters the rules turn on. Every name that Encode
// writes (each name stored so far) converts as Encode and Decode convert
// it. A name as a disk holds it, made of characters a lone quote may stand
// before there, comes back from its standard name as itself; any other
// name does, or its standard name is that of another name, which does.
TEST(Encoder, ConversionsRoundTripRandomNames) {
  const std::string nul(1, '\0');
  // Characters after which a quote is lone everywhere, or an escape here
  // and in the standard form alike, or starts no escape.
  const std::vector<std::string> inert = {"a", "\u201b", "\u201b", "\u00e9", "0", "f", "~", "\u2400", nul};
  const std::vector<std::string> more = {".",  " ",      "8",      "F",      "\uff0e", "\uff1a", "\uff0f", "/", ":",
                                         "*",  "\\",   "\x01",  "\t",    "\x7f",   "\u2401", "\u2409", "\u2421",
                                         "\u2420", "\uff5e", "\xff"};
  struct Disk {
    MultiEncoder enc;
    std::string cannotHold;  // characters no name there holds
    bool windowsEnds;        // no name there ends in a space or a period
    std::vector<std::string> alsoInert;
  };
  const Disk disks[] = {
      {kLinuxDisk, "/" + nul, false, {"\uff0f"}},
      // Names of UTF-16, so only valid UTF-8 there.
      {kWindowsDisk, "/\\:*?\"<>|\x01\t\x1f\xff" + nul, true, {".", " ", "8", "F", "\uff0f", "\uff1a", "\u2401"}},
      {kDrive, "/\xff" + nul, false, {"8", "F"}},
      {None, "/" + nul, false, {}},
      {Raw, "", false, more},  // no escapes, so no lone quotes
  };
  std::mt19937 rng(74);
  auto name = [&](const std::vector<std::string>& alphabet) {
    std::string n;
    for (int i = 1 + static_cast<int>(rng() % 6); i > 0; --i) n += alphabet[rng() % alphabet.size()];
    return n;
  };
  std::vector<std::string> all = inert;
  all.insert(all.end(), more.begin(), more.end());
  for (MultiEncoder enc : {kLinuxDisk, kWindowsDisk, kDrive, None, Raw, Dot | LeftPeriod | LeftSpace | RightSpace,
                           MultiEncoder((1ULL << 29) - 2)}) {
    SCOPED_TRACE(enc.String());
    for (int n = 0; n < 4000; ++n) {
      const std::string meaning = name(all);
      ASSERT_EQ(enc.ToStandardName(enc.Encode(meaning)), Standard.Encode(meaning)) << meaning;
      ASSERT_EQ(enc.FromStandardName(Standard.Encode(meaning)), enc.Encode(meaning)) << meaning;
    }
  }
  for (const Disk& d : disks) {
    SCOPED_TRACE(d.enc.String());
    std::vector<std::string> strictAlphabet = inert;
    strictAlphabet.insert(strictAlphabet.end(), d.alsoInert.begin(), d.alsoInert.end());
    for (int n = 0; n < 8000; ++n) {
      const bool strict = n % 2 == 0;
      const std::string stored = name(strict ? strictAlphabet : all);
      if (stored == "." || stored == ".." || stored.find_first_of(d.cannotHold) != std::string::npos) continue;
      if (d.windowsEnds && (stored.back() == ' ' || stored.back() == '.')) continue;
      const std::string standard = d.enc.ToStandardName(stored);
      const std::string back = d.enc.FromStandardName(standard);
      if (strict) {
        ASSERT_EQ(back, stored) << "standard form " << standard;
      } else if (back != stored) {
        ASSERT_EQ(d.enc.ToStandardName(back), standard) << stored << " lists as " << standard;
      }
    }
  }
}

}  // namespace
}  // namespace ferrow::lib::encoder
