/*
 * Checks the text that the formatting and quoting functions give against literal expected strings.
 * Most tests build a table of Case pairs, whose got side is formatted while the table is being
 * made, and hand it to Check, which compares the pairs in order. Named and Record play the
 * caller's types that bring their own formatting, one through a String method and the other
 * through a Format method that writes to a State. The tests share no state, so their order doesn't
 * matter.
 */
#include "base/strfmt/format.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <vector>

#include "base/errors/errors.h"

namespace ferrow::strfmt {
namespace {

// Has only a String method to offer the formatter; %v, %s and %q are all expected to go through
// it, with %q quoting what it returns.
struct Named {
  std::string name;
  std::string String() const { return "named(" + name + ")"; }
};

// Formats itself: Format picks the layout by the plus flag, so {1, "two"} gives "{1 two}" for %v
// and "{A:1 B:two}" for %+v.
struct Record {
  int a;
  std::string b;
  void Format(State& st) const {
    if (st.Plus()) {
      st.Write(Sprintf("{A:%d B:%s}", a, b));
    } else {
      st.Write(Sprintf("{%d %s}", a, b));
    }
  }
  // %T is expected to print this text. Named has no such member and is expected under its
  // qualified C++ name instead.
  static constexpr std::string_view kTypeName = "pkg.Record";
};

struct Case {
  std::string got;
  std::string want;
};

void Check(const std::vector<Case>& cases) {
  // EXPECT_EQ doesn't stop at a mismatch, so one run reports every failing row. The index counts
  // from 0 within the table.
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
}

TEST(Sprintf, Integers) {
  // The sign counts towards the width and the zeros go after it, so -42 under %05d is "-0042". A
  // precision is the least number of digits: 7 under %.3d gives "007", and 0 under %.0d gives no
  // digits at all.
  Check({
      {Sprintf("%d", 42), "42"},
      {Sprintf("%v", -7), "-7"},
      {Sprintf("%5d|%-5d|%05d", 42, 42, -42), "   42|42   |-0042"},
      {Sprintf("%+d % d", 5, 5), "+5  5"},
      {Sprintf("%x %X %#x %08x", 255, 255, 255, 0xbeef), "ff FF 0xff 0000beef"},
      {Sprintf("%x", -255), "-ff"},
      {Sprintf("%o %b %c %U", 8, 5, 65, 0x1F600), "10 101 A U+1F600"},
      {Sprintf("%.3d|%.0d", 7, 0), "007|"},
      {Sprintf("%d", std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Sprintf("%d", std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {Sprintf("%q", 'x'), "'x'"},
      {Sprintf("%c%s%v", 'a', 'b', 'c'), "abc"},
  });
}

TEST(Sprintf, Floats) {
  // The %v rows sit on both sides of the change to an exponent: 100000 stays plain and 1e6
  // doesn't, 0.0001 stays plain and 0.00001 doesn't.
  Check({
      {Sprintf("%v", 1.5), "1.5"},
      {Sprintf("%v", 100000.0), "100000"},
      {Sprintf("%v", 1e6), "1e+06"},
      {Sprintf("%v", 0.0001), "0.0001"},
      {Sprintf("%v", 0.00001), "1e-05"},
      {Sprintf("%v", -2.25), "-2.25"},
      {Sprintf("%v", 0.0), "0"},
      {Sprintf("%.2f", 3.14159), "3.14"},
      {Sprintf("%6.1f|%-6.1f|%06.1f", 2.5, 2.5, -2.5), "   2.5|2.5   |-002.5"},
      {Sprintf("%e", 1234.5678), "1.234568e+03"},
      {Sprintf("%.3g", 1234.5678), "1.23e+03"},
      {Sprintf("%f", 1.0 / 0.0), "+Inf"},
      {Sprintf("%v", -1.0 / 0.0), "-Inf"},
  });
  EXPECT_EQ(Sprintf("%v", std::numeric_limits<double>::quiet_NaN()), "NaN");
}

TEST(Sprintf, Strings) {
  // A width counts characters, not bytes: "héé" takes five bytes in UTF-8, yet it gets three
  // spaces to fill six columns.
  Check({
      {Sprintf("%s and %v", "a", std::string("b")), "a and b"},
      {Sprintf("[%6s][%-6s][%.2s]", "abc", "abc", "abcdef"), "[   abc][abc   ][ab]"},
      {Sprintf("[%-6s]", "héé"), "[héé   ]"},
      {Sprintf("%x %X % x", "hi", "hi", "hi"), "6869 6869 68 69"},
      {Sprintf("%t %v", true, false), "true false"},
      {Sprintf("%%d"), "%d"},
      {Sprintf("%#q", "raw"), "`raw`"},
  });
}

TEST(Quote, Escapes) {
  Check({
      {Quote("plain"), "\"plain\""},
      {Quote("a\"b\\c"), R"("a\"b\\c")"},
      {Quote("\a\b\f\n\r\t\v"), R"("\a\b\f\n\r\t\v")"},
      {Quote(std::string("\x00\x1f\x7f", 3)), R"("\x00\x1f\x7f")"},
      {Quote("\xff\xfe ok"), R"("\xff\xfe ok")"},
      {Quote("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"), "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {Quote("\xc2\xa0"), R"("\u00a0")"},           // no-break space is not printable
      {Quote("\xe2\x80\x8b"), R"("\u200b")"},       // zero-width space
      {Quote("\xf3\xa0\x80\x81"), R"("\U000e0001")"},  // a format character above the BMP
      {Quote("\xed\xa0\x80"), R"("\xed\xa0\x80")"},   // an encoded surrogate is invalid
      {Quote("\xc0\xaf"), R"("\xc0\xaf")"},           // an overlong form is invalid
      {QuoteRune('\''), R"('\'')"},
      {QuoteRune('"'), R"('"')"},
      {Sprintf("%q", "tab\there"), R"("tab\there")"},
      {Sprintf("%+q", "é"), R"("\u00e9")"},
      {Sprintf("%10q", "x"), "       \"x\""},
  });
}

TEST(Sprintf, ValuesOfOurOwn) {
  Named n{"x"};
  Record r{1, "two"};
  std::shared_ptr<Named> sp = std::make_shared<Named>(Named{"p"});
  // Left empty to be printed as <nil>, whereas sp is followed to its object and prints as that
  // does.
  std::shared_ptr<Named> null;
  // "named(x)" is exactly eight characters, so %8v adds no padding. A verb given a vector applies
  // to each element, and the map prints in key order though "b" is listed first.
  Check({
      {Sprintf("%v|%s|%q|%8v|", n, n, n, n), "named(x)|named(x)|\"named(x)\"|named(x)|"},
      {Sprintf("%v %+v", r, r), "{1 two} {A:1 B:two}"},
      {Sprintf("%T %T", r, n), "pkg.Record ferrow::strfmt::(anonymous namespace)::Named"},
      {Sprintf("%v %v", sp, null), "named(p) <nil>"},
      {Sprintf("%v", std::vector<int>{1, 2, 3}), "[1 2 3]"},
      {Sprintf("%q", std::vector<std::string>{"a", "b"}), "[\"a\" \"b\"]"},
      {Sprintf("%v", std::map<std::string, int>{{"b", 2}, {"a", 1}}), "map[a:1 b:2]"},
      {Sprintf("%T %T %T %T", 1, int64_t{1}, "s", 1.0), "int int64 string float64"},
  });
}

// Widths and precisions taken from the arguments, at the limits of int64:
// a negative width left-justifies, a negative precision means none, and a
// large one is capped.
TEST(Sprintf, StarWidthAndPrecisionAtTheLimits) {
  // Has no positive counterpart in int64, so a formatter that simply negated it to get the width
  // would overflow. kMin + 1 is the lowest value that can be negated.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr std::size_t kCap = 1000000;
  // One short of the cap because the value beside it fills a column: 999999 spaces and "1" make
  // 1000000.
  const std::string pad(kCap - 1, ' ');
  // The uint64 maximum must count as a huge width; read as int64 it would be -1 and left-justify.
  // A precision of 0 differs from a negative one: it cuts "abc" to nothing and rounds 1.5 to "2",
  // while a negative one gives the whole text and six decimals.
  Check({
      {Sprintf("%*d", kMin, 1), "1" + pad},
      {Sprintf("%*d", kMin + 1, 1), "1" + pad},
      {Sprintf("%*d|%*d|%*d", -5, 1, 0, 1, 5, 1), "1    |1|    1"},
      {Sprintf("%*d", kMax, 1), pad + "1"},
      {Sprintf("%*s|%*x", kMin, "ab", -5, 255), "ab" + std::string(kCap - 2, ' ') + "|ff   "},
      {Sprintf("%*d", std::numeric_limits<uint64_t>::max(), 1), pad + "1"},
      {Sprintf("%.*d|%.*s|%.*x|%.*f", kMin, 7, kMin, "abc", kMin, 255, kMin, 1.5), "7|abc|ff|1.500000"},
      {Sprintf("%.*d|%.*s|%.*x|%.*f", kMin + 1, 7, -5, "abc", -5, 255, -5, 1.5), "7|abc|ff|1.500000"},
      {Sprintf("%.*d|%.*s|%.*x|%.*f", 0, 7, 0, "abc", 0, 255, 0, 1.5), "7||ff|2"},
      {Sprintf("%.*d|%.*s|%.*x|%.*f", 5, 7, 5, "abc", 5, 255, 5, 1.5), "00007|abc|000ff|1.50000"},
      {Sprintf("%*.*f", -8, -1, 2.5), "2.500000"},
  });
  EXPECT_EQ(Sprintf("%.*d", kMax, 7), std::string(kCap - 1, '0') + "7");
  // For text a precision is an upper limit, so a huge one adds no padding.
  EXPECT_EQ(Sprintf("%.*s", kMax, "abc"), "abc");
  EXPECT_EQ(Sprintf("%.*x", kMax, 255).size(), kCap);
  // The cap applies to the digits after the point; "1." comes on top, hence the 2.
  EXPECT_EQ(Sprintf("%.*f", kMax, 1.5).size(), kCap + 2);
}

TEST(Sprintf, MistakesShowInTheOutput) {
  // A mistake is reported within the text, with the type and value where there is an argument, and
  // what surrounds it is still formatted: the first %d of "%d %d" prints its 1 before the second
  // reports MISSING.
  Check({
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("%d %d", 1), "1 %!d(MISSING)"},
      {Sprintf("%d", 1, "extra", 2), "1%!(EXTRA string=extra, int=2)"},
      {Sprintf("end%"), "end%!(NOVERB)"},
      {Sprintf("%z", 3), "%!z(int=3)"},
      {Sprintf("%t", 1), "%!t(int=1)"},
  });
}

TEST(Sprintf, Errors) {
  // A default-made Error holds no error and is expected to print as <nil>.
  Error nil;
  Error e = errors::Text("it broke");
  Check({
      {Sprintf("%v|%s|%q|%w", e, e, e, e), "it broke|it broke|\"it broke\"|it broke"},
      {Sprintf("%v", nil), "<nil>"},
      {Sprintf("%T", e), "*errors.errorString"},
      {Sprintf("%-10v|", e), "it broke  |"},
  });
}

TEST(Sprint, SpacesBetweenOperandsThatAreNotTexts) {
  // Sprint puts a space only between two neighbours that are both not texts, here just 1 and 2.
  // Sprintln puts one between all operands and ends the line.
  EXPECT_EQ(Sprint("a", 1, 2, "b", "c"), "a1 2bc");
  EXPECT_EQ(Sprintln("a", 1, "b"), "a 1 b\n");
}

}  // namespace
}  // namespace ferrow::strfmt
