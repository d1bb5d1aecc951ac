/*
 * Checks range parsing, decoding, rewriting and header output with tables of literal cases. The
 * range tests go from text or bounds to an offset and a count, the FixRangeOption tests compare
 * the printed form of a list before and after, and the header tests feed one mixed list to both
 * header helpers. Tests that print hash names register the hash kinds themselves, since there is
 * no fixture here.
 */
#include "fs/open_options.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

namespace ferrow::fs {
namespace {

TEST(RangeOptionTest, HeaderDecodeAndString) {
  struct Case {
    int64_t start, end;
    const char* header;
    int64_t offset, limit;  // Decode(1000)
  };
  // The count comes from an inclusive end, so 0-99 is 100 bytes. A suffix of 500 on 1000 bytes
  // starts at 1000-500 = 500 and reads to the end, shown as -1, and with both bounds missing the
  // whole object is read.
  const Case cases[] = {
      {0, 99, "bytes=0-99", 0, 100},
      {-1, 500, "bytes=-500", 500, -1},
      {100, -1, "bytes=100-", 100, -1},
      {10, 19, "bytes=10-19", 10, 10},
      {-1, -1, "bytes=-", 0, -1},
  };
  for (const Case& c : cases) {
    RangeOption r(c.start, c.end);
    // The expected pair is built from std::string values so that its type equals that of Header(),
    // which a pair of literals would not.
    EXPECT_EQ(r.Header(), std::make_pair(std::string("Range"), std::string(c.header))) << c.header;
    EXPECT_EQ(r.Decode(1000), std::make_pair(c.offset, c.limit)) << c.header;
    EXPECT_TRUE(r.Mandatory());
  }
  EXPECT_EQ(RangeOption(-1, 500).String(), "RangeOption(-1,500)");
}

TEST(RangeOptionTest, Parse) {
  struct Case {
    // A null err marks a row that must parse; in the other rows start and end are placeholders
    // that are not compared.
    const char* text;
    int64_t start, end;
    const char* err;
  };
  // In "bytes=-5-10" the first dash is the separator, so the start is empty and the end "5-10" is
  // bad. The twenty digits of the last row do not fit in int64 and must fail, not wrap or be cut
  // to the largest value.
  const Case cases[] = {
      {"bytes=0-10", 0, 10, nullptr},
      {"bytes= 5 - 9", 5, 9, nullptr},
      {"bytes=10-", 10, -1, nullptr},
      {"bytes=-500", -1, 500, nullptr},
      {"bytes=-", -1, -1, nullptr},
      {"bytes=0-10,20-30", 0, 0, "range: header invalid: contains multiple ranges which isn't supported"},
      {"items=0-10", 0, 0, "range: header invalid: doesn't start with bytes="},
      {"bytes=10", 0, 0, "range: header invalid: contains no '-'"},
      {"bytes=x-10", 0, 0, "range: header invalid: bad start"},
      {"bytes=-5-10", 0, 0, "range: header invalid: bad end"},
      {"bytes=0-+1", 0, 0, "range: header invalid: bad end"},
      {"bytes=0-99999999999999999999", 0, 0, "range: header invalid: bad end"},
  };
  for (const Case& c : cases) {
    auto r = ParseRangeOption(c.text);
    if (c.err == nullptr) {
      // ASSERT stops the test before a failed result is dereferenced.
      ASSERT_TRUE(r) << c.text << ": " << r.error().Message();
      EXPECT_EQ(r->Start, c.start) << c.text;
      EXPECT_EQ(r->End, c.end) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().Message(), c.err) << c.text;
    }
  }
}

// Ranges at the edges of int64: an end past the object means to its end,
// and no count is computed that does not fit.
TEST(RangeOptionTest, DecodeAtTheLimits) {
  constexpr int64_t kMax = INT64_MAX;
  struct Case {
    const char* header;
    int64_t size, offset, limit;
  };
  // With an unknown size, 0 to the largest end would count one more than int64 holds, so it
  // becomes -1, while starting at 1 gives exactly kMax. The longest suffix with size -1 starts at
  // -1-kMax, which is exactly INT64_MIN. With size 5, an end of 4 is the last byte and gives count
  // 5, while an end of 5 is already past it and gives -1.
  const Case cases[] = {
      {"bytes=0-9223372036854775807", 5, 0, -1},
      {"bytes=0-9223372036854775807", -1, 0, -1},
      {"bytes=1-9223372036854775807", -1, 1, kMax},
      {"bytes=9223372036854775807-9223372036854775807", -1, kMax, 1},
      {"bytes=0-4", 5, 0, 5},
      {"bytes=0-5", 5, 0, -1},
      {"bytes=3-1000", 5, 3, -1},
      {"bytes=-9223372036854775807", 5, 0, -1},
      {"bytes=-9223372036854775807", -1, INT64_MIN, -1},
      {"bytes=-6", 5, 0, -1},
      {"bytes=-2", 5, 3, -1},
  };
  for (const Case& c : cases) {
    // Adds the header and size to each failure of this row, including the fatal one.
    SCOPED_TRACE(std::string(c.header) + " size " + std::to_string(c.size));
    auto r = ParseRangeOption(c.header);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Decode(c.size), std::make_pair(c.offset, c.limit));
    // Printing must give back the parsed text, which holds because no row has spaces or leading
    // zeros.
    EXPECT_EQ(r->Header().second, c.header);
  }
  // The same bounds built without the parser; the known size already decides the result here.
  EXPECT_EQ(RangeOption(0, kMax).Decode(5), std::make_pair(int64_t{0}, int64_t{-1}));
}

// The text of every option of the list, for comparing whole lists.
std::vector<std::string> Texts(const OpenOptions& options) {
  std::vector<std::string> out;
  for (const auto& o : options) out.push_back(o->String());
  return out;
}

TEST(FixRangeOptionTest, Table) {
  struct Case {
    int64_t size;
    OpenOptionPtr in;
    const char* want;
  };
  // Each result is worked out against the size: the suffix 100 of 1000 starts at 900, and a
  // missing end becomes 999. The largest suffix on 5 bytes makes 5-End negative, which is raised
  // to 0. At size 0 the range turns into a NullOption but the seek stays, and a negative size
  // leaves both kinds as they were.
  const Case cases[] = {
      {1000, std::make_shared<RangeOption>(-1, 100), "RangeOption(900,999)"},
      {1000, std::make_shared<RangeOption>(0, 5000), "RangeOption(0,999)"},
      // An end at the size is one past the last byte.
      {1000, std::make_shared<RangeOption>(0, 1000), "RangeOption(0,999)"},
      {10, std::make_shared<RangeOption>(0, 10), "RangeOption(0,9)"},
      {10, std::make_shared<RangeOption>(0, 9), "RangeOption(0,9)"},
      {5, std::make_shared<RangeOption>(0, INT64_MAX), "RangeOption(0,4)"},
      {5, std::make_shared<RangeOption>(-1, INT64_MAX), "RangeOption(0,4)"},
      {1000, std::make_shared<RangeOption>(10, -1), "RangeOption(10,999)"},
      {1000, std::make_shared<SeekOption>(10), "RangeOption(10,999)"},
      // A suffix longer than the object is the whole object.
      {1000, std::make_shared<RangeOption>(-1, 5000), "RangeOption(0,999)"},
      {1000, std::make_shared<RangeOption>(-1, 1000), "RangeOption(0,999)"},
      {0, std::make_shared<RangeOption>(0, 10), "NullOption()"},
      {0, std::make_shared<SeekOption>(10), "SeekOption(10)"},
      {-1, std::make_shared<RangeOption>(-1, 100), "RangeOption(-1,100)"},
      {-1, std::make_shared<SeekOption>(10), "SeekOption(10)"},
      {1000, std::make_shared<HTTPOption>("a", "b"), "HTTPOption(\"a\",\"b\")"},
  };
  for (const Case& c : cases) {
    // Taken first because the list below shares the option object with the row; a change made in
    // place would show up in the last check.
    const std::string before = c.in->String();
    OpenOptions opts{c.in};
    FixRangeOption(opts, c.size);
    EXPECT_EQ(opts[0]->String(), c.want) << before << " size " << c.size;
    EXPECT_EQ(c.in->String(), before) << "the caller's option was modified";
  }
}

TEST(FixRangeOptionTest, KeepsTheOrderOfAList) {
  // The expected text contains the name of a hash, so the kinds are registered before the option
  // is printed.
  hash::RegisterBuiltins();
  OpenOptions opts{std::make_shared<HashesOption>(hash::NewHashSet(hash::MD5)), std::make_shared<SeekOption>(5),
                   std::make_shared<RangeOption>(-1, 10)};
  // For size 100 the seek to 5 becomes (5,99) and the suffix of 10 becomes (90,99). The two are
  // rewritten separately and not merged.
  FixRangeOption(opts, 100);
  EXPECT_EQ(Texts(opts), (std::vector<std::string>{"HashesOption([md5])", "RangeOption(5,99)", "RangeOption(90,99)"}));
}

TEST(OpenOptionHeadersTest, OnlyOptionsWithKeyAndValue) {
  // The first three options have no header key and "x-empty" has no value, so these four must
  // leave no trace. The custom header appears in two spellings to show how the helpers differ.
  const OpenOptions opts{
      std::make_shared<HashesOption>(hash::NewHashSet(hash::MD5)),
      std::make_shared<NullOption>(),
      std::make_shared<MetadataOption>(Metadata{{"a", "1"}}),
      std::make_shared<HTTPOption>("x-empty", ""),
      std::make_shared<HTTPOption>("x-custom-header", "one"),
      std::make_shared<RangeOption>(0, 9),
      std::make_shared<HTTPOption>("X-CUSTOM-HEADER", "two"),
  };
  // In a plain map the two spellings are different keys, so both values survive.
  std::map<std::string, std::string> plain;
  OpenOptionAddHeaders(opts, plain);
  EXPECT_EQ(plain, (std::map<std::string, std::string>{
                       {"x-custom-header", "one"}, {"Range", "bytes=0-9"}, {"X-CUSTOM-HEADER", "two"}}));

  // Canonical keys make both spellings meet the existing entry: "one" replaces its two old values
  // and "two" then replaces "one". Headers that no option names, such as Accept, keep their
  // values.
  HTTPHeader http{{"X-Custom-Header", {"old", "older"}}, {"Accept", {"*/*"}}};
  OpenOptionAddHTTPHeaders(http, opts);
  EXPECT_EQ(http, (HTTPHeader{{"Accept", {"*/*"}}, {"Range", {"bytes=0-9"}}, {"X-Custom-Header", {"two"}}}));
}

TEST(OpenOptionStringTest, Kinds) {
  hash::RegisterBuiltins();
  // The pairs are given with b first and printed with a first, so the text does not depend on the
  // order of insertion.
  EXPECT_EQ(MetadataOption(Metadata{{"b", "2"}, {"a", "1"}}).String(), "MetadataOption(map[a:1 b:2])");
  EXPECT_EQ(MetadataOption().String(), "MetadataOption(map[])");
  EXPECT_EQ(HashesOption(hash::NewHashSet(hash::MD5, hash::SHA1)).String(), "HashesOption([md5, sha1])");
  EXPECT_EQ(NullOption().String(), "NullOption()");
  EXPECT_EQ(CanonicalHeaderKey("content-TYPE"), "Content-Type");
}

}  // namespace
}  // namespace ferrow::fs
