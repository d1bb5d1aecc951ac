/*
 * Holds Pad and Unpad to sizes and bytes worked out in the tests themselves. One test pads a run
 * of lengths and takes the padding off again, one gives Unpad broken buffers that must each bring
 * their own error, and one expects a block size outside 2 to 255 to end the process instead of
 * giving an error.
 */
#include "backend/crypt/pkcs7/pkcs7.h"

#include <gtest/gtest.h>

#include <string>

namespace ferrow::backend::crypt::pkcs7 {
namespace {

TEST(Pkcs7Test, PadFillsToTheNextBlockAndUnpadTakesItOff) {
  for (int n : {2, 16, 255}) {
    for (std::size_t size = 0; size <= static_cast<std::size_t>(2 * n + 1); ++size) {
      std::string plain(size, 'x');
      std::string padded = Pad(n, plain);
      // Runs from 1 to n and is not 0: with n = 16, size 15 wants 1 byte and size 16 wants 16 - 0
      // = 16, a whole block.
      const std::size_t want_pad = static_cast<std::size_t>(n) - size % static_cast<std::size_t>(n);
      ASSERT_EQ(padded.size(), size + want_pad) << "n=" << n << " size=" << size;
      ASSERT_EQ(padded.substr(0, size), plain);
      ASSERT_EQ(padded.substr(size), std::string(want_pad, static_cast<char>(want_pad)));
      Result<std::string> back = Unpad(n, padded);
      ASSERT_TRUE(back.has_value()) << back.error().Message();
      ASSERT_EQ(*back, plain);
    }
  }
}

TEST(Pkcs7Test, UnpadRefusesBadPadding) {
  struct Case {
    std::string buf;
    // Null marks a buffer that must unpad.
    const Error* want;
  };
  std::string full = std::string(15, 'a') + '\x01';
  // With blocks of 16, '\x11' claims 17 bytes and is too long by one, while sixteen bytes of
  // '\x10' are a whole block of valid padding.
  const Case cases[] = {
      {"", &ErrorPaddingNotFound},
      {std::string(15, '\x01'), &ErrorPaddingNotAMultiple},
      {std::string(17, '\x01'), &ErrorPaddingNotAMultiple},
      {std::string(15, 'a') + '\x11', &ErrorPaddingTooLong},
      {std::string(15, 'a') + '\x00', &ErrorPaddingTooShort},
      {std::string(13, 'a') + "\x03\x02\x03", &ErrorPaddingNotAllTheSame},
      {std::string(16, 'a') + std::string(15, '\x10') + '\x10' , nullptr},
  };
  for (const Case& c : cases) {
    Result<std::string> got = Unpad(16, c.buf);
    if (c.want == nullptr) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, std::string(16, 'a'));
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.buf.size();
    EXPECT_TRUE(Is(got.error(), *c.want)) << got.error().Message();
  }
  EXPECT_EQ(ErrorPaddingNotAllTheSame.Message(), "bad PKCS#7 padding - not all the same");
  ASSERT_TRUE(Unpad(16, full).has_value());
  EXPECT_EQ(*Unpad(16, full), std::string(15, 'a'));
}

TEST(Pkcs7DeathTest, BlockSizeOutsideTheRangeIsAProgrammingError) {
  EXPECT_DEATH(Pad(1, "x"), "invalid block size 1");
  EXPECT_DEATH((void)Unpad(256, "x"), "invalid block size 256");
}

}  // namespace
}  // namespace ferrow::backend::crypt::pkcs7
