/*
 * Checks stored names, the name encodings and the EME transform against fixed expected values,
 * chosen bad inputs and a second, plainly written EME. NamesTestCipher builds the ciphers from one
 * fixed pair of strings, so the same plain name gives the same stored name on each run. The
 * helpers that must succeed record a failure and carry on with an empty string, while
 * NamesDecryptError turns the outcome into text to compare. Ciphers live in function statics, and
 * NamesStandard32 is shared by many tests. The last two tests also call the code from several
 * threads at once.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "backend/crypt/cipher.h"
#include "backend/crypt/pkcs7/pkcs7.h"

namespace ferrow::backend::crypt {
namespace {

// Key derivation is slow on purpose: one cipher per configuration.
CipherPtr NamesTestCipher(NameEncryptionMode mode, std::string_view encoding, bool dirNameEncrypt) {
  // NewNameEncoding gives a shared encoding object, which the cipher takes as its text form for
  // stored names.
  auto enc = NewNameEncoding(encoding);
  EXPECT_TRUE(enc.has_value());
  auto c = newCipher(mode, "potato", "sausage", dirNameEncrypt, *enc);
  EXPECT_TRUE(c.has_value());
  return *c;
}

// The static is set up on the first call and reused by later tests, which therefore must not
// change this cipher's settings.
const CipherPtr& NamesStandard32() {
  static const CipherPtr c = NamesTestCipher(NameEncryptionMode::kStandard, "base32", true);
  return c;
}

// Runs through a to z and starts again: 28 characters end in "zab". As 26 is no multiple of 16,
// neighbouring blocks differ, so swapped blocks would show up.
std::string NamesAlphabet(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + i % 26));
  return s;
}

std::string NamesMustEncrypt(const Cipher& c, std::string_view path) {
  Result<std::string> got = c.EncryptFileName(path);
  // The streamed message is evaluated only when the check fails, so error() is not called on a
  // result that holds a value.
  EXPECT_TRUE(got.has_value()) << got.error().Message();
  return got.value_or("");
}

std::string NamesMustDecrypt(const Cipher& c, std::string_view path) {
  Result<std::string> got = c.DecryptFileName(path);
  EXPECT_TRUE(got.has_value()) << path << ": " << got.error().Message();
  return got.value_or("");
}

std::string NamesDecryptError(const Cipher& c, std::string_view path) {
  Result<std::string> got = c.DecryptFileName(path);
  // An unexpected success becomes a text that matches no expected message, and the test output
  // then shows the name that came back.
  if (got.has_value()) return "no error, got " + *got;
  return got.error().Message();
}

// Stored names computed independently from the keys of "potato"/"sausage"
// (hashlib.scrypt): a few lines of Python EME (Halevi-Rogaway) over the
// cryptography package's AES-256-ECB, PKCS#7 padding, then
// base64.b32hexencode lower-cased without "=", or base64.urlsafe_b64encode
// without "=".
TEST(NamesTest, StandardSegmentsMatchTheStoredForm) {
  struct Case {
    std::string plain, base32, base64;
  };
  // Lengths around the block size matter here. Fifteen bytes take one byte of padding and stay one
  // block, which is 26 base32 or 22 base64 characters. Sixteen bytes gain a whole block of
  // padding, so 32 bytes are stored as 52 or 43 characters. The 100-byte name is padded to 112.
  const Case cases[] = {
      {"1", "gp3prd31jv7bd6bv0ftlide9fg", "hkedtGGfzraZfwP7WTXJfA"},
      {"file.txt", "ee1okdgjsatr65qq67i0aih9og", "c4OKNhPiu7MXWjHkBUopxA"},
      {"123456789012345", "v0d86q3sukeur2i2k3018ccj7k", "-BqDaHz1He2KQqDAFDGTPQ"},
      {"1234567890123456", "0bqs3ohade2jc8i5n7gnj4dp51mqt5ub80q0c8fs0m4dp6tp67eg",
       "AvXB4iprhTYiRbnheZG5KG2ul8tANAYh_AWI3Ju5Md0"},
      {"\xc3\xa9t\xc3\xa9.jpg", "7411ku79oobmgj57jmlpl70h28", "OQIaeOnGF2hMp52rmpwREg"},
      {NamesAlphabet(100),
       "9e0n77u1hc73f33tn7ov6h060g9cj6vkf18b4dir100v8o1lfu1n12u8867hjc7q24dg9lfiiln8nudog8oqr1sd2nb0o0rb8hgpum0o8bak"
       "bt7bndeou91hk46ud80fg4if8an6svrk4k96jocj6540ttbdfaqrgdqqr9dttcgi4qdi0ebg",
       "S4Fzn8GLDjeMfbnx80QGBBLJm_R4ULI2WwgB9GA1f4Nwi8hBjxmw-hEbBNXylW6L-biCMa2HjRXWDANrRGGfWBhC1UX067tdjyQxoQ3moA-"
       "BJPQq5uf3QlEmnhkzFIDvVterW4N1raW96yEiabIDlw"},
  };
  static const CipherPtr b64 = NamesTestCipher(NameEncryptionMode::kStandard, "base64", true);
  for (const Case& c : cases) {
    EXPECT_EQ(NamesMustEncrypt(*NamesStandard32(), c.plain), c.base32);
    EXPECT_EQ(NamesMustDecrypt(*NamesStandard32(), c.base32), c.plain);
    EXPECT_EQ(NamesMustEncrypt(*b64, c.plain), c.base64);
    EXPECT_EQ(NamesMustDecrypt(*b64, c.base64), c.plain);
  }
  // Base32 names decode in any letter case.
  EXPECT_EQ(NamesMustDecrypt(*NamesStandard32(), "EE1OKDGJSATR65QQ67I0AIH9OG"), "file.txt");
  // Mixed case within one name is accepted too, since the decoder maps each letter by itself.
  EXPECT_EQ(NamesMustDecrypt(*NamesStandard32(), "Ee1oKdgjsatr65qq67i0aih9oG"), "file.txt");
}

TEST(NamesTest, PathsChangeSegmentBySegment) {
  static const CipherPtr plainDirs = NamesTestCipher(NameEncryptionMode::kStandard, "base32", false);
  const Cipher& on = *NamesStandard32();
  const std::string dir = "fiooieinr1qr8o3th3fofaipek", sub = "sodtmigcit30440p0snsrujo5o",
                    file = "ee1okdgjsatr65qq67i0aih9og";
  // stored is what EncryptFileName gives and storedDir what EncryptDirName gives for the same
  // path. They differ only when directory names stay plain: the file form then still encrypts the
  // last segment, while the directory form returns the path as it is.
  struct Case {
    const Cipher* c;
    std::string plain, stored, storedDir;
  };
  // The same segment gives the same stored text wherever it stands, so dir, sub and file can be
  // joined freely. The empty segment in "dir//file.txt" stays empty, which keeps both slashes.
  const Case cases[] = {
      {&on, "dir/sub/file.txt", dir + "/" + sub + "/" + file, dir + "/" + sub + "/" + file},
      {&on, "dir//file.txt", dir + "//" + file, dir + "//" + file},
      {&on, "", "", ""},
      {plainDirs.get(), "dir/sub/file.txt", "dir/sub/" + file, "dir/sub/file.txt"},
      {plainDirs.get(), "dir/sub", "dir/" + sub, "dir/sub"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NamesMustEncrypt(*c.c, c.plain), c.stored) << c.plain;
    EXPECT_EQ(NamesMustDecrypt(*c.c, c.stored), c.plain);
    ASSERT_TRUE(c.c->EncryptDirName(c.plain).has_value());
    EXPECT_EQ(*c.c->EncryptDirName(c.plain), c.storedDir);
    EXPECT_EQ(c.c->DecryptDirName(c.storedDir).value_or("error"), c.plain);
  }
}

TEST(NamesTest, VersionTagBeforeTheExtensionStaysReadable) {
  const Cipher& c = *NamesStandard32();
  const std::string tag = "-v2001-02-03-040506-789";
  // The tag is lifted out, "report.txt" is encrypted as a whole, and the tag is put back. Base32
  // text has no dot and so no extension, which leaves the tag at the very end.
  EXPECT_EQ(NamesMustEncrypt(c, "report" + tag + ".txt"), "mljvute7i7vrcqj5rc4sutq5sk" + tag);
  EXPECT_EQ(NamesMustDecrypt(c, "mljvute7i7vrcqj5rc4sutq5sk" + tag), "report" + tag + ".txt");
  // The tag is looked for in the last segment alone; the directory segment is decrypted on its
  // own.
  EXPECT_EQ(NamesMustDecrypt(c, "fiooieinr1qr8o3th3fofaipek/mljvute7i7vrcqj5rc4sutq5sk" + tag),
            "dir/report" + tag + ".txt");
  // A tag elsewhere, or one that is no valid time, is encrypted with the rest.
  for (const std::string& plain : std::vector<std::string>{"report" + tag + "x.txt", "report-v2001-13-45-040506-789.txt", tag + "/file.txt"}) {
    std::string stored = NamesMustEncrypt(c, plain);
    // Base32 digits include no "-", so finding "-v" in the stored name would mean that the tag was
    // left readable.
    EXPECT_EQ(stored.find("-v"), std::string::npos) << plain;
    EXPECT_EQ(NamesMustDecrypt(c, stored), plain);
  }
}

TEST(NamesTest, LongSegmentsUpToWhatEmeTakes) {
  const Cipher& c = *NamesStandard32();
  // 2047 bytes and one byte of padding make 2048, exactly 128 blocks. One byte more would pad to
  // 2064, or 129 blocks, so encryptSegment refuses it before it fills its buffer.
  const std::string longest = NamesAlphabet(2047);
  std::string stored = NamesMustEncrypt(c, longest);
  EXPECT_EQ(stored.size(), 3277u);  // 2048 bytes in base32
  EXPECT_EQ(NamesMustDecrypt(c, stored), longest);
  EXPECT_FALSE(c.EncryptFileName(NamesAlphabet(2048)).has_value());
  // One segment that is too long fails the whole path, although "dir" could be encrypted.
  EXPECT_FALSE(c.EncryptDirName("dir/" + NamesAlphabet(5000)).has_value());
}

TEST(NamesTest, StoredNamesThatDoNotDecode) {
  const Cipher& c = *NamesStandard32();
  const fileNameEncoding& enc = *c.fileNameEnc();
  // Uses the cipher's own key and tweak, so that decryptSegment gets back exactly the padded bytes
  // chosen below, including ones that encryptSegment would not produce.
  auto block = aesBlock::New(c.nameKey());
  ASSERT_TRUE(block.has_value());
  // A stored name whose decryption is the given padded text.
  auto storedOf = [&](const std::string& padded) {
    // padded must be whole blocks, because the result is dereferenced without a check. The texts
    // passed in are 16 bytes long.
    return enc.EncodeToString(*emeTransform(**block, c.nameTweak(), padded, emeDirection::kEncrypt));
  };
  struct Case {
    std::string stored, want;
  };
  // The cases follow the order of the checks in decryptSegment. 2064 bytes are a multiple of 16
  // and so get as far as the length limit. The name ending in "=" has 27 characters, a length that
  // would give the "illegal base32" message if the "=" were not tested first. The one ending in
  // "!" has 26, a valid length, so its last character is what fails. For the padding cases the
  // last byte is the count: 0 is too short, 0x11 is 17 and more than a block, and 2 does not match
  // the 3 before it.
  const Case cases[] = {
      {enc.EncodeToString(std::string(15, 'x')), "not a multiple of blocksize"},
      {enc.EncodeToString(std::string(2064, 'x')), "too long after base32 decode"},
      {"ee1okdgjsatr65qq67i0aih9og=", "bad base32 filename encoding"},
      {"ee1okdgjsatr65qq67i0aih9o!", "illegal base32 data at input byte 25"},
      {storedOf(std::string(15, 'a') + '\x00'), "bad PKCS#7 padding - too short"},
      {storedOf(std::string(15, 'a') + '\x11'), "bad PKCS#7 padding - too long"},
      {storedOf(std::string(14, 'a') + "\x03\x02"), "bad PKCS#7 padding - not all the same"},
      {"ee1okdgjsatr65qq67i0aih9og/xx=/zz=", "bad base32 filename encoding"},
  };
  for (const Case& k : cases) EXPECT_EQ(NamesDecryptError(c, k.stored), k.want) << k.stored;
  // Compares with the sentinel itself, so callers can rely on the error's identity as well as on
  // its text.
  EXPECT_TRUE(Is(c.DecryptFileName("ee1okdgjsatr65qq67i0aih9og=").error(), ErrorBadBase32Encoding));
}

// Stored forms from a few lines of Python applying the rotations to the
// code points, K being sum() of the hashlib.scrypt name key.
TEST(NamesTest, ObfuscationMatchesTheStoredFormAndRoundTrips) {
  static const CipherPtr obf = NamesTestCipher(NameEncryptionMode::kObfuscate, "base32", true);
  const Cipher& c = *obf;
  struct Case {
    std::string plain, stored;
  };
  // The code points of "Hello, World! 123" add up to 1311, and 1311 mod 256 gives the 31 in front.
  // Letters then move by 12 and digits by 6: H becomes T, o wraps round to A, 1 becomes 7, and "!"
  // is doubled. The code points from U+0100 up move by 20 within their block of 256, so U+10FFFF
  // turns into U+10FF13. For the tagged name the sum covers "report.txt" alone, hence the same 42
  // as in the path above it. Text that is not valid UTF-8 is kept behind "!.".
  const Case cases[] = {
      {"Hello, World! 123", "31.TqxxA, iADxp!! 789"},
      {"zZ9 \xc3\xbf\xc3\xa9", "21.Bb4 \xc3\xa2\xc3\x8c"},
      {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xc4\x80\xf4\x8f\xbf\xbf",
       "174.\xe6\x97\xb9\xe6\x9d\x80\xe8\xaa\xb2\xc4\x94\xf4\x8f\xbc\x93"},
      {"dir/report.txt", "63.wBK/42.OBMLOQ.QUQ"},
      {"report-v2001-02-03-040506-789.txt", "42.OBMLOQ-v2001-02-03-040506-789.QUQ"},
      {"bad\xff\xfe", "!.bad\xff\xfe"},
      {"a//b", "97.d//98.f"},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(NamesMustEncrypt(c, k.plain), k.stored) << k.plain;
    EXPECT_EQ(NamesMustDecrypt(c, k.stored), k.plain) << k.stored;
  }
  // In turn: no dot at all, a prefix that is not a number, and nothing before the dot.
  for (std::string_view bad : {"nodot", "x.abc", ".abc"}) {
    EXPECT_TRUE(Is(c.DecryptFileName(bad).error(), ErrorNotAnEncryptedFileName)) << bad;
  }
  EXPECT_EQ(NamesDecryptError(c, "nodot"), "not an encrypted file - does not match suffix");
  // A negative number gives negative remainders; the result stays a name of
  // the same classes of characters.
  EXPECT_EQ(NamesMustDecrypt(c, "-3708.z9\xc3\xbf\xc4\x80"), "B6\xc3\x93\xc4\xb4");
}

TEST(NamesTest, ModeOffAddsAndChecksTheSuffix) {
  static const CipherPtr off = NamesTestCipher(NameEncryptionMode::kOff, "base32", true);
  // Needs a cipher of its own, as the suffix is changed on the object. With "NONE" names are
  // stored without a suffix, as the checks below show.
  static const CipherPtr none = [] {
    CipherPtr c = NamesTestCipher(NameEncryptionMode::kOff, "base32", true);
    c->setEncryptedSuffix("NONE");
    return c;
  }();
  EXPECT_EQ(NamesMustEncrypt(*off, "dir/a.txt"), "dir/a.txt.bin");
  EXPECT_EQ(NamesMustDecrypt(*off, "dir/a.txt.bin"), "dir/a.txt");
  // With encryption off the tag is not lifted out; the suffix simply goes after the extension.
  EXPECT_EQ(NamesMustDecrypt(*off, "a-v2001-02-03-040506-789.txt.bin"), "a-v2001-02-03-040506-789.txt");
  // ".bin" is no longer than the suffix and would leave no name. The last one is a bare version
  // stamp once its suffix is gone.
  for (std::string_view bad : {"a.txt", ".bin", "", "-v2001-02-03-040506-789.bin"}) {
    EXPECT_EQ(NamesDecryptError(*off, bad), "not an encrypted file - does not match suffix") << bad;
  }
  // Directory names take no suffix in this mode, so one that happens to end in ".bin" keeps it
  // when decrypted.
  EXPECT_EQ(*off->EncryptDirName("dir/sub"), "dir/sub");
  EXPECT_EQ(*off->DecryptDirName("dir/sub.bin"), "dir/sub.bin");
  EXPECT_EQ(NamesMustEncrypt(*none, "a.txt"), "a.txt");
  EXPECT_EQ(NamesMustDecrypt(*none, "a"), "a");
  EXPECT_EQ(NamesDecryptError(*none, ""), "not an encrypted file - does not match suffix");
}

TEST(NamesTest, Base32768RawForms) {
  auto enc = NewNameEncoding("Base32768");
  ASSERT_TRUE(enc.has_value());
  const fileNameEncoding& e = **enc;
  struct Case {
    std::string raw, text;
  };
  // The last character holds 7 bits when they fit, else 15; padding is 1s.
  const Case cases[] = {
      {"", ""},
      {std::string(1, '\0'), "\xda\xbf"},
      {"\xff\xff", "\xea\xa1\x9f\xca\x9f"},
      {std::string("\x00\x01\x02\x03\x04\x05\x06", 7), "\xd2\xa0\xe6\x9b\xa0\xe8\x9b\xa0\xe7\x9b\x8f"},
      {"hello world!!", "\xe5\xaa\x92\xe8\x85\xbb\xe3\x90\xa4\xe2\x94\x96\xea\x88\xb3\xe5\x9f\xb0\xe6\xa2\xa3"},
  };
  // Two 0xff bytes show both widths: the first 15 bits give U+A85F, the highest character used,
  // and the one bit left is filled up with six 1s to 127, which is U+029F. A single zero byte has
  // 8 bits, one too many for the short form, so it takes a 15-bit character with seven 1s as
  // padding.
  for (const Case& c : cases) {
    EXPECT_EQ(e.EncodeToString(c.raw), c.text);
    EXPECT_EQ(e.DecodeString(c.text).value_or("error"), c.raw);
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // Lengths vary so that the last character takes both widths. At n = 7 the text is 14 bytes, or
  // 112 bits, which leaves 7 after seven characters; at n = 14 it is 28 bytes, which leaves 14 and
  // needs the wide form.
  for (std::size_t n = 0; n <= all.size(); n += 7) {
    std::string raw = all.substr(0, n) + all.substr(all.size() - n % 31);
    EXPECT_EQ(e.DecodeString(e.EncodeToString(raw)).value_or("error"), raw) << n;
  }
  // In turn: a character outside the repertoire, a 7-bit character that is not the last, padding
  // that ends in a 0 bit, a byte that is not UTF-8, and a second character that is cut short.
  for (std::string_view bad : {"a", "\xca\x9f\xda\xbf", "\xda\xbe", "\xff", "\xd2\xa0\xe6\x9b"}) {
    EXPECT_FALSE(e.DecodeString(bad).has_value()) << bad;
  }
}

// The Python EME above with a base32768 encoder over the standard
// repertoire (15-bit blocks from U+04A0, 7-bit ones from U+0180).
TEST(NamesTest, Base32768StoredNames) {
  static const CipherPtr c = NamesTestCipher(NameEncryptionMode::kStandard, "base32768", true);
  // One block is 128 bits: eight characters of 15 bits and a ninth for the 8 bits left. The two
  // blocks below are 256 bits, which leave one bit for a final 7-bit character.
  const std::string file = "\xe6\x80\xa1\xe8\xa3\xad\xe6\xa3\x9c\xe5\x88\x9b\xe3\xbb\xba\xe8\xbc\xa7\xe6\xb9\xaa\xe7\x82\x89\xe8\xa3\x9f";
  const std::string two =
      "\xe1\x85\x9a\xe9\x9b\x98\xe6\xae\xad\xe5\xba\xb3\xe5\x9d\xb2\xe3\xb4\xa7\xe6\xa5\x93\xe3\x9f\xb9\xe3\xa9\xb6\xe9"
      "\x88\x85\xea\x80\x88\xe1\x93\x80\xe5\x9d\xaf\xe9\x99\xb6\xe3\x9f\xb9\xe4\x87\xb9\xe3\xbc\xae\xca\x9f";
  EXPECT_EQ(NamesMustEncrypt(*c, "file.txt"), file);
  EXPECT_EQ(NamesMustEncrypt(*c, "1234567890123456"), two);
  EXPECT_EQ(NamesMustDecrypt(*c, file + "/" + two), "file.txt/1234567890123456");
  const std::string longest = NamesAlphabet(2047);
  EXPECT_EQ(NamesMustDecrypt(*c, NamesMustEncrypt(*c, longest)), longest);
  // This text is valid base32768 for one zero byte, so it gets past the decoder and fails on the
  // block size.
  EXPECT_EQ(NamesDecryptError(*c, "\xda\xbf"), "not a multiple of blocksize");
}

TEST(NamesTest, EncodingSettings) {
  EXPECT_TRUE(NewNameEncoding("BASE32").has_value());
  EXPECT_TRUE(NewNameEncoding("Base64").has_value());
  Result<std::shared_ptr<const fileNameEncoding>> bad = NewNameEncoding("Base16");
  ASSERT_FALSE(bad.has_value());
  // The message quotes the lower-cased setting, not the text as it was given.
  EXPECT_EQ(bad.error().Message(), "unknown file name encoding mode \"base16\"");
}

// Whoever can write to the wrapped remote chooses the stored names: none
// may decrypt to a name that leaves its directory, in any mode.
TEST(NamesTest, StoredNamesMustDecryptToOneSegment) {
  const Cipher& std32 = *NamesStandard32();
  static const CipherPtr obf = NamesTestCipher(NameEncryptionMode::kObfuscate, "base32", true);
  static const CipherPtr off = NamesTestCipher(NameEncryptionMode::kOff, "base32", true);
  // Calls encryptSegment directly, because EncryptFileName would split "a/b" at the slash.
  // encryptSegment takes "." and ".." like other text, so the refusal has to come from the
  // decrypting side.
  auto stored = [&](std::string_view plain) { return std32.encryptSegment(plain).value(); };
  struct Case {
    const Cipher* c;
    std::string stored;
  };
  const Case cases[] = {
      {&std32, stored(".")},
      {&std32, stored("..")},
      {&std32, stored("a/b")},
      {&std32, stored(std::string("a\0b", 3))},
      {&std32, stored("ok") + "/" + stored("..")},
      {&std32, stored("..") + "/" + stored("ok")},
      {obf.get(), "!.."},
      {obf.get(), "!..."},
      {obf.get(), std::string("!.a\0", 4)},
      {off.get(), "..bin"},
      {off.get(), "...bin"},
      {off.get(), "dir/...bin"},
  };
  for (const Case& k : cases) {
    auto got = k.c->DecryptFileName(k.stored);
    ASSERT_FALSE(got.has_value()) << k.stored << " gave " << *got;
    EXPECT_TRUE(Is(got.error(), ErrorBadDecryptedName)) << k.stored << ": " << got.error().Message();
  }
  // Directory names pass through the same check when they are decrypted.
  EXPECT_FALSE(std32.DecryptDirName(stored("..")).has_value());
  // Dots inside a name are fine.
  EXPECT_EQ(NamesMustDecrypt(std32, stored("...x")), "...x");
  EXPECT_EQ(NamesMustDecrypt(*off, "..x.bin"), "..x");
}

TEST(NamesTest, ObfuscatedNumbersNearTheLimitAreNoNames) {
  static const CipherPtr obf = NamesTestCipher(NameEncryptionMode::kObfuscate, "base32", true);
  // The first is the largest int64 and the second lies 807 below it; both parse, but adding the
  // sum of the key bytes overflows. The third does not fit an int64 and fails to parse.
  for (std::string_view bad : {"9223372036854775807.abc", "9223372036854775000.abc", "99999999999999999999.abc"}) {
    EXPECT_TRUE(Is(obf->DecryptFileName(bad).error(), ErrorNotAnEncryptedFileName)) << bad;
  }
  // Adding a sum that is not negative to the smallest int64 cannot overflow, so this number is
  // accepted.
  EXPECT_TRUE(obf->DecryptFileName("-9223372036854775808.abc").has_value());
}

// A name that is only a stamp and an extension lists as it was uploaded.
TEST(NamesTest, VersionStampsRoundTripInEveryMode) {
  static const CipherPtr obf = NamesTestCipher(NameEncryptionMode::kObfuscate, "base32", true);
  static const CipherPtr off = NamesTestCipher(NameEncryptionMode::kOff, "base32", true);
  const std::string tag = "-v2024-03-05-140709-042";
  for (const Cipher* c : {NamesStandard32().get(), obf.get(), off.get()}) {
    for (const std::string& plain : {tag + ".txt", "dir/" + tag + ".txt", "a" + tag + ".txt", tag + ".tar.gz"}) {
      auto stored = c->EncryptFileName(plain);
      ASSERT_TRUE(stored.has_value()) << plain;
      EXPECT_EQ(NamesMustDecrypt(*c, *stored), plain) << String(c->NameEncryptionMode()) << " " << *stored;
    }
  }
  // A bare stamp round-trips where it can be stored, and is refused where
  // the listing would refuse it.
  for (const Cipher* c : {NamesStandard32().get(), obf.get()}) {
    // Nothing is left once the stamp is taken out, and both segment functions pass an empty
    // segment through as empty.
    EXPECT_EQ(NamesMustDecrypt(*c, NamesMustEncrypt(*c, "-v0000-02-03-000000-000")), "-v0000-02-03-000000-000");
  }
  EXPECT_FALSE(off->EncryptFileName("-v0000-02-03-000000-000").has_value());
  // Fails only if a path is accepted for storing and its stored form is then refused; being
  // refused on both sides would pass.
  EXPECT_FALSE(off->EncryptFileName("dir/-v0000-02-03-000000-000").has_value() &&
               !off->DecryptFileName("dir/-v0000-02-03-000000-000.bin").has_value());
}

// EME written out plainly from its definition, each AES block through a
// context of its own.
class NamesTestPlainEme {
 public:
  explicit NamesTestPlainEme(const std::array<unsigned char, 32>& key) : key_(key) {}

  // data must be whole blocks, as a shorter tail would be dropped by the division. There is no
  // decrypting counterpart, so that direction is tested by the round trip in the next test.
  std::string Encrypt(const std::array<unsigned char, 16>& tweak, const std::string& data) const {
    using B = std::array<unsigned char, 16>;
    const std::size_t m = data.size() / 16;
    auto block = [&](std::size_t j) {
      B b;
      std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(16 * j), 16, b.begin());
      return b;
    };
    auto xored = [](B a, const B& b) {
      for (int i = 0; i < 16; ++i) a[i] ^= b[i];
      return a;
    };
    // Works on a copy and returns it, unlike EmeMultByTwo, which changes its argument.
    auto twice = [](B b) {
      const int carry = b[15] >> 7;
      for (int i = 15; i > 0; --i) b[i] = static_cast<unsigned char>(b[i] << 1 | b[i - 1] >> 7);
      b[0] = static_cast<unsigned char>(b[0] << 1 ^ (carry ? 0x87 : 0));
      return b;
    };
    std::vector<B> l(m);
    B lj = Aes(B{});
    // lj carries the running value, so l[0] is already twice E(0) and l[1] four times E(0).
    for (std::size_t j = 0; j < m; ++j) l[j] = lj = twice(lj);
    std::vector<B> ppp(m);
    B mp = tweak;
    for (std::size_t j = 0; j < m; ++j) {
      ppp[j] = Aes(xored(block(j), l[j]));
      mp = xored(mp, ppp[j]);
    }
    const B mc = Aes(mp);
    B mask = xored(mp, mc);
    std::vector<B> ccc(m);
    B ccc0 = xored(mc, tweak);
    // Block 0 is left out because it takes up the xor of all the others in ccc0.
    for (std::size_t j = 1; j < m; ++j) {
      mask = twice(mask);
      ccc[j] = xored(ppp[j], mask);
      ccc0 = xored(ccc0, ccc[j]);
    }
    ccc[0] = ccc0;
    std::string out;
    for (std::size_t j = 0; j < m; ++j) {
      B c = xored(Aes(ccc[j]), l[j]);
      out.append(reinterpret_cast<const char*>(c.data()), 16);
    }
    return out;
  }

 private:
  // A new context for each block shares nothing with the thread cache, so a wrong context picked
  // there shows up as a difference.
  std::array<unsigned char, 16> Aes(std::array<unsigned char, 16> b) const {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr, key_.data(), nullptr), 1);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EXPECT_EQ(EVP_EncryptUpdate(ctx, b.data(), &n, b.data(), 16), 1);
    EVP_CIPHER_CTX_free(ctx);
    return b;
  }
  std::array<unsigned char, 32> key_;
};

// Random keys, tweaks and lengths of 1 to 128 blocks, with more keys in
// turn on one thread than it keeps prepared and several threads at once:
// each gives what the plain form gives, and decrypts back.
TEST(NamesTest, EmeAgreesWithItsPlainFormOnRandomInputs) {
  struct Key {
    std::array<unsigned char, 32> key;
    std::array<unsigned char, 16> tweak;
    std::unique_ptr<aesBlock> block;
  };
  // A fixed seed gives the same keys and data on each run, so a failure can be repeated.
  std::mt19937_64 rng(1234567);
  // Seven keys against four slots per thread make the cache evict and copy contexts again during a
  // run.
  std::vector<Key> keys(7);
  for (Key& k : keys) {
    for (auto& b : k.key) b = static_cast<unsigned char>(rng());
    for (auto& b : k.tweak) b = static_cast<unsigned char>(rng());
    k.block = std::move(*aesBlock::New(k.key));
  }
  // Mismatches are counted through bad, so each thread can write to an int of its own without a
  // lock. Lengths run from 16 to 2048 bytes.
  auto run = [&keys](uint64_t seed, int rounds, int& bad) {
    std::mt19937_64 r(seed);
    for (int i = 0; i < rounds; ++i) {
      const Key& k = keys[r() % keys.size()];
      std::string data(16 * (1 + r() % kEmeMaxBlocks), '\0');
      for (char& ch : data) ch = static_cast<char>(r());
      Result<std::string> sealed = emeTransform(*k.block, k.tweak, data, emeDirection::kEncrypt);
      if (!sealed || *sealed != NamesTestPlainEme(k.key).Encrypt(k.tweak, data)) ++bad;
      if (sealed && emeTransform(*k.block, k.tweak, *sealed, emeDirection::kDecrypt).value_or("") != data) ++bad;
    }
  };
  int bad = 0;
  run(1, 60, bad);
  EXPECT_EQ(bad, 0);
  std::vector<int> threadBad(4, 0);
  std::vector<std::thread> threads;
  // t is captured by value because the loop goes on changing it. threadBad has its full size
  // already, so its elements do not move while threads write to them.
  for (int t = 0; t < 4; ++t) threads.emplace_back([&, t] { run(100 + t, 25, threadBad[t]); });
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(threadBad, std::vector<int>(4, 0));

  // The sizes are 0, 15 and 2064 bytes: nothing, a partial block, and one block over the limit.
  for (const std::string& bad_size : {std::string(), std::string(15, 'x'), std::string(16 * 129, 'x')}) {
    EXPECT_FALSE(emeTransform(*keys[0].block, keys[0].tweak, bad_size, emeDirection::kEncrypt).has_value())
        << bad_size.size();
  }
}

// The cipher is shared by every task of a remote.
TEST(NamesTest, ConcurrentCallsAgree) {
  // The threads share this one cipher, and with it one aesBlock whose contexts each thread copies
  // on its first call.
  const Cipher& c = *NamesStandard32();
  std::vector<std::thread> threads;
  std::vector<int> bad(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&c, &bad, t] {
      for (int i = 0; i < 200; ++i) {
        auto stored = c.EncryptFileName("file.txt");
        if (!stored || *stored != "ee1okdgjsatr65qq67i0aih9og") ++bad[t];
        if (c.DecryptFileName("ee1okdgjsatr65qq67i0aih9og").value_or("") != "file.txt") ++bad[t];
      }
    });
  }
  // The counters are read only after all threads have been joined.
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(bad, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace ferrow::backend::crypt
