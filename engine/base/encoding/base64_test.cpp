/*
 * Checks encoding and decoding against fixed pairs, then inputs that each form must refuse, and
 * the position named in the error.
 */
#include "base/encoding/base64.h"

#include <gtest/gtest.h>

namespace ferrow::base64 {
namespace {

TEST(Base64, FourFormsBothWays) {
  struct Case {
    std::string data;
    std::string std_padded, url_raw;
  };
  // Lengths 0 to 4 cover each size of last group. The final bytes split into 62, 63, 62, 63, the
  // two values where the alphabets differ.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Encode(StdEncoding, c.data), c.std_padded);
    EXPECT_EQ(Encode(RawURLEncoding, c.data), c.url_raw);
    EXPECT_EQ(*Decode(StdEncoding, c.std_padded), c.data);
    EXPECT_EQ(*Decode(RawURLEncoding, c.url_raw), c.data);
  }
}

TEST(Base64, RejectsWhatTheFormHasNot) {
  for (const char* bad : {"Zg==", "Zm9v+", "Zm9v/", "Z", "Zm9v Zg"}) {
    EXPECT_FALSE(Decode(RawURLEncoding, bad)) << bad;
  }
  for (const char* bad : {"Zg", "Zg=", "Zg===", "Zm9v=", "=Zm9"}) {
    EXPECT_FALSE(Decode(StdEncoding, bad)) << bad;
  }
  // Positions count from zero, so the "!" after four good characters is byte 4.
  EXPECT_EQ(Decode(RawStdEncoding, "Zm9v!").error().Message(), "illegal base64 data at input byte 4");
  EXPECT_EQ(*Decode(RawStdEncoding, "Zm\r\n9v"), "foo");
}

}  // namespace
}  // namespace ferrow::base64
