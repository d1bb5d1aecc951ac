#include "base/platform/codepage.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/strfmt/utf8.h"

namespace ferrow::platform {
namespace {

// Each table of ours holds exactly the characters of its page: 256
// distinct ones, every one of which the system's page (or, where the system
// lacks it, the table itself) keeps as it is, while a character outside
// the page does not come through.
TEST(CodePage, TablesHoldTheirPages) {
  for (const CodePageTable& t : CodePageTables()) {
    SCOPED_TRACE(t.iconv_name);
    CodePageConverter conv({t.iconv_name, t.windows_id});
    ASSERT_EQ(conv.Error(), 0);
    ASSERT_EQ(t.first + t.upper.size(), 256u);
    std::set<char32_t> seen;
    const auto check = [&](char32_t r) {
      std::string ch;
      utf8::AppendRune(ch, r);
      EXPECT_EQ(conv.RoundTrip(ch), ch) << std::hex << static_cast<uint32_t>(r);
      seen.insert(r);
    };
    for (char32_t r = 0; r < t.first; r++) check(r);
    for (char16_t u : t.upper) check(u);
    EXPECT_EQ(seen.size(), 256u);
    EXPECT_EQ(conv.RoundTrip("\u4e2d"), "");
    EXPECT_EQ(conv.RoundTrip("\U0001F600"), "");
  }
}

TEST(CodePage, UnknownPage) {
  CodePageConverter conv({"NO-SUCH-PAGE", 65432});
  EXPECT_NE(conv.Error(), 0);
}

}  // namespace
}  // namespace ferrow::platform
