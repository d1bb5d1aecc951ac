/*
 * Tests the text form from outside: round trips, a fixed sample that pins key and layout, and the
 * exact error messages for input that cannot be revealed. The fixed sample matters most for
 * compatibility, since a round trip alone would still pass if key or format changed.
 */
#include "fs/config/obscure/obscure.h"

#include <gtest/gtest.h>

namespace ferrow::fs::config::obscure {
namespace {

TEST(Obscure, RoundTripsWithAFreshIV) {
  // The explicit length 8 keeps the zero byte, where a plain C string would end.
  for (std::string plain : {std::string(), std::string("potato"), std::string("\xff\x00 bytes", 8),
                            std::string(1000, 'x')}) {
    auto a = Obscure(plain);
    auto b = Obscure(plain);
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    EXPECT_EQ(*Reveal(*a), plain);
    EXPECT_EQ(*Reveal(*b), plain);
    EXPECT_EQ(a->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
  }
  // Even an empty password carries its IV: 16 bytes are 22 base64 characters without padding.
  EXPECT_EQ(Obscure("")->size(), 22u);
}

TEST(Obscure, GoldenTextOfTheBuiltInKey) {
  // IV 00..0f, then "potato" under the build's key.
  EXPECT_EQ(*Reveal("AAECAwQFBgcICQoLDA0ODy07DaFTVQ"), "potato");
  EXPECT_EQ(*Reveal("AAECAwQF\nBgcICQoLDA0O\r\nDy07DaFTVQ"), "potato") << "line breaks are ignored";
}

TEST(Reveal, Errors) {
  const std::string too_short = "input too short when revealing password - is it obscured?";
  EXPECT_EQ(Reveal("").error().Message(), too_short);
  EXPECT_EQ(Reveal("AAAAAAAAAAAAAAAAAAAA").error().Message(), too_short);  // 20 characters, 15 bytes
  // One case each for padding, a '+' and a '/', none of which belong to the unpadded URL-safe
  // form.
  for (const char* bad : {"AAECAwQFBgcICQoLDA0ODy07DaFTVQ==", "AAECAwQFBgcICQoLDA0ODy07DaFTV+", "AAEC/wQFBgcICQoLDA0ODy07DaFTVQ"}) {
    auto r = Reveal(bad);
    ASSERT_FALSE(r) << bad;
    // rfind from position 0 is a prefix test, leaving the decoder's own detail after it open.
    EXPECT_EQ(r.error().Message().rfind("base64 decode failed when revealing password - is it obscured?: ", 0), 0u)
        << r.error().Message();
  }
  // A plain password that happens to be valid base64 reveals into bytes.
  EXPECT_TRUE(Reveal("ThisIsNotObscuredButLooksLikeIt"));
}

TEST(MustRevealDeathTest, AFailureEndsTheProgram) {
  EXPECT_EQ(MustReveal(MustObscure("x")), "x");
  // "abcd" is valid base64 but only 3 bytes, so the length check fails. EXPECT_EXIT runs the call
  // in a child process and matches its stderr.
  EXPECT_EXIT(MustReveal("abcd"), ::testing::ExitedWithCode(1), "Reveal failed: input too short");
}

}  // namespace
}  // namespace ferrow::fs::config::obscure
