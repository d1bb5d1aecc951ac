#include "base/strfmt/utf8.h"

#include <gtest/gtest.h>

namespace ferrow::utf8 {
namespace {

TEST(Utf8, NFCComposesAndKeepsWhatIsComposed) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {"photo 001.jpg", "photo 001.jpg"},
      {"e\xcc\x81t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},                // decomposed é composed, composed é kept
      {"dir/A\xcc\x8a.txt", "dir/\xc3\x85.txt"},                   // after plain ASCII
      {"\xea\xb0\x80", "\xea\xb0\x80"},                            // a Hangul syllable stays whole
      {"\xe1\x84\x80\xe1\x85\xa1", "\xea\xb0\x80"},                // its jamo are joined
  };
  for (const auto& c : cases) EXPECT_EQ(NFC(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace ferrow::utf8
