/*
 * Checks the encrypted file format end to end: key derivation, block nonces, stored sizes,
 * streaming both ways, seeking, and the settings a cipher is built from. Expected bytes come from
 * constants worked out with other tools or from a second sealing routine here, so an error shared
 * by encrypter and decrypter still shows. Most tests encrypt a patterned plain text, push the
 * stored form through readers that split, cut or fail it, and compare what comes back. They share
 * one cipher, so a test that changes a cipher's settings builds its own. In the stored form a
 * 32-byte header (8 of magic, 24 of nonce) comes before blocks of up to 65536 plain bytes, each
 * with a 16-byte authenticator in front.
 */
#include "backend/crypt/cipher.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/strfmt/format.h"
#include "fs/accounting/accounting.h"
#include "fs/config/configmap/configmap.h"
#include "fs/config/obscure/obscure.h"
#include "testing/log_capture.h"

namespace ferrow::backend::crypt {
namespace {

std::string CipherTestHex(std::string_view bytes) {
  std::string out;
  // The unsigned char matters: a plain char may be signed, and byte 0xff would then reach the
  // format as -1 rather than 255.
  for (unsigned char ch : bytes) out += strfmt::Sprintf("%02x", ch);
  return out;
}

std::string CipherTestUnhex(std::string_view hex) {
  std::string out;
  // Takes two digits at a time; a lone digit at the end is dropped, and std::stoi throws if a pair
  // does not start with a hex digit.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Byte i is i mod 251, so a misplaced block shows.
std::string CipherTestPlain(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

nonce CipherTestNonce(std::string_view hex) {
  nonce n;
  std::string raw = CipherTestUnhex(hex);
  // The copy is bounded by the input, so the hex must not decode to more bytes than a nonce holds;
  // the callers here pass 48 digits for 24 bytes.
  std::copy(raw.begin(), raw.end(), n.bytes.begin());
  return n;
}

// The key derivation is slow: one cipher of password "potato" and the
// default salt for every test.
CipherPtr PotatoCipher() {
  // The result is dereferenced with no check, since these arguments must give a cipher. Callers
  // get the same object each time, so a setter called on it would leak into later tests.
  static CipherPtr c = *newCipher(NameEncryptionMode::kStandard, "potato", "", true, nullptr);
  return c;
}

// Gives at most `step` bytes per read, so every multi-read path is taken;
// fails with `fail` instead of the end when set.
class CipherTestTrickle : public io::ReadCloser {
 public:
  explicit CipherTestTrickle(std::string data, std::size_t step = 7, Error fail = {})
      : data_(std::move(data)), step_(step), fail_(std::move(fail)) {}
  io::IOResult Read(io::Bytes p) override {
    ++reads_;
    // The data runs out before any error is given: bytes and an error never come from the same
    // call. This call is counted too, which lets a test see whether a reader asks again after the
    // end.
    if (pos_ >= data_.size()) return {0, fail_ ? fail_ : io::ErrEOF};
    // The smallest of three bounds wins. With 16 bytes of room, a step of 7 and 3 bytes left, the
    // read gives 3.
    std::size_t n = std::min({p.size(), step_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, p.data());
    pos_ += n;
    return {n, {}};
  }
  Error Close() override {
    ++closes;
    return {};
  }
  int closes = 0;
  int Reads() const { return reads_; }

 private:
  std::string data_;
  std::size_t pos_ = 0;
  int reads_ = 0;
  std::size_t step_;
  Error fail_;
};

// With a null n0 the encrypter picks its own nonce. Tests that pass null look at sizes or decrypt
// again; those that compare stored bytes pass a fixed nonce.
std::string EncryptWith(const std::string& plain, const nonce* n0) {
  io::StringReader in(plain);
  auto enc = PotatoCipher()->newEncrypter(in, n0);
  EXPECT_TRUE(enc.has_value());
  auto out = io::ReadAll(**enc);
  EXPECT_TRUE(out.has_value());
  return *out;
}

Result<std::string> DecryptAll(const std::string& stored, std::size_t step = 7) {
  auto d = PotatoCipher()->DecryptData(std::make_unique<CipherTestTrickle>(stored, step));
  // Bad input can be refused at opening or while reading. Both errors end up in the one result, so
  // a caller need not know which stage found the fault.
  if (!d) return Unexpected(d.error());
  return io::ReadAll(**d);
}

// Keys from Python's hashlib.scrypt(password, salt=..., n=16384, r=8, p=1,
// dklen=80), the default salt being bytes.fromhex("5e27c91b...5d29").
TEST(CipherKey, DerivesKnownKeys) {
  CipherPtr c = PotatoCipher();
  // The three keys are joined in the order they are cut from a single scrypt output: 32 bytes for
  // data, 32 for names and 16 for the tweak, 80 together.
  std::string keys = std::string(reinterpret_cast<const char*>(c->dataKey().data()), 32) +
                     std::string(reinterpret_cast<const char*>(c->nameKey().data()), 32) +
                     std::string(reinterpret_cast<const char*>(c->nameTweak().data()), 16);
  EXPECT_EQ(CipherTestHex(keys),
            "0fa62a3588824984aad19b27814bf98195ad235b92fa48a77006eaa97993ce32"
            "b80046946f69f3f5e7fa36ef29340d24aaa79b5a08310a384ed676fc3a75de2b"
            "fa36aae1b6aa1cb7e5a930c8b094adba");

  // A second password takes the place of the default salt, so the same first password must lead to
  // another data key.
  auto salted = newCipher(NameEncryptionMode::kOff, "potato", "sausage", false, nullptr);
  ASSERT_TRUE(salted.has_value());
  EXPECT_EQ(CipherTestHex(std::string_view(reinterpret_cast<const char*>((*salted)->dataKey().data()), 32)),
            "8e9b6b99f8690467a071f9cb92d0aa787f8ff178bec96f999fd5206e644a1b50");
}

// The sealed block from PyNaCl: nacl.secret.SecretBox(dataKey).encrypt(plain,
// nonce).ciphertext (authenticator then ciphertext), after magic and nonce.
TEST(CipherFormat, KnownPlaintextAndNonceGiveKnownFile) {
  nonce n0 = CipherTestNonce("0102030405060708090a0b0c0d0e0f101112131415161718");
  // Eleven plain bytes give 59 stored ones: 8 of magic, 24 of nonce, 16 of authenticator and 11 of
  // ciphertext.
  EXPECT_EQ(CipherTestHex(EncryptWith("hello world", &n0)),
            "464552524f5700000102030405060708090a0b0c0d0e0f1011121314151617181297b0d77e66f2dc96c2545c19bf84cc0be44f"
            "770bb156b578ff2f");
  // Empty input has no block at all, not a sealed empty one, so the stored form stops after the
  // header.
  EXPECT_EQ(CipherTestHex(EncryptWith("", &n0)), "464552524f570000" + CipherTestHex(std::string_view(
                                                                              reinterpret_cast<const char*>(n0.bytes.data()), 24)));
}

// The nonce counts as one 24-byte little-endian number: byte 0 is the lowest, and a carry past
// byte 23 is lost, so all ff plus 1 wraps to zero.
TEST(CipherNonce, IncrementAndAddCarry) {
  struct Case {
    std::string start;
    uint64_t add;
    std::string want;
  };
  // The fifth case carries twice: eight ff bytes plus 0x0102 leave 01 01 and zeros with a carry
  // into byte 8, which is ff itself, turns to 00 and passes the carry to byte 9. The last adds
  // 2^64 - 1 to 2, giving 2^64 + 1, so bytes 0 and 8 become 01.
  const std::vector<Case> cases = {
      {"000000000000000000000000000000000000000000000000", 1, "010000000000000000000000000000000000000000000000"},
      {"ff0000000000000000000000000000000000000000000000", 1, "000100000000000000000000000000000000000000000000"},
      {"ffffffffffffffff0000000000000000000000000000000a", 1, "00000000000000000100000000000000000000000000000a"},
      {"ffffffffffffffffffffffffffffffffffffffffffffffff", 1, "000000000000000000000000000000000000000000000000"},
      {"ffffffffffffffffff000000000000000000000000000000", 0x0102, "010100000000000000010000000000000000000000000000"},
      {"020000000000000000000000000000000000000000000000", 0xffffffffffffffffULL,
       "010000000000000001000000000000000000000000000000"},
  };
  for (const Case& tc : cases) {
    nonce byAdd = CipherTestNonce(tc.start);
    byAdd.add(tc.add);
    EXPECT_EQ(CipherTestHex(std::string_view(reinterpret_cast<const char*>(byAdd.bytes.data()), 24)),
              tc.want)
        << tc.start << " + " << tc.add;
    // Stepping one at a time must agree with a single add. The bound leaves out the 2^64 - 1 case,
    // which no loop could finish; 0x0102 takes 258 steps.
    if (tc.add <= 0x200) {
      nonce byIncrement = CipherTestNonce(tc.start);
      for (uint64_t i = 0; i < tc.add; ++i) byIncrement.increment();
      EXPECT_EQ(byIncrement, byAdd) << tc.start;
    }
  }
}

TEST(CipherFormat, SecondBlockCarriesIntoByteEightAndSeekAgrees) {
  // The low eight bytes are all ff, so the step from block 0 to block 1 clears them and turns byte
  // 8 from 10 into 11.
  nonce n0 = CipherTestNonce("ffffffffffffffff101112131415161718191a1b1c1d1e1f");
  // One byte more than a block leaves a single byte for block 1: 32 + 65552 + 17 = 65601 stored
  // bytes.
  std::string plain = CipherTestPlain(65537);
  std::string stored = EncryptWith(plain, &n0);
  ASSERT_EQ(stored.size(), 65601u);
  // PyNaCl's SecretBox over plain[65536:] with the nonce N0 + 1.
  EXPECT_EQ(CipherTestHex(std::string_view(stored).substr(32 + 65552)), "8888db2f599a92ae2ffdbbc6a99844f471");

  OpenRangeSeek open = [&](const Context&, int64_t off, int64_t limit) -> Result<std::unique_ptr<io::ReadCloser>> {
    std::string part = stored.substr(off, limit < 0 ? std::string::npos : static_cast<std::size_t>(limit));
    return std::make_unique<io::StringReader>(part);
  };
  // Plain offset 65536 enters the file at block 1. The nonce has to be moved on from the header's,
  // carry included, or that block would not authenticate.
  auto d = PotatoCipher()->DecryptDataSeek(context::Background(), open, 65536, -1);
  ASSERT_TRUE(d.has_value());
  auto rest = io::ReadAll(**d);
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(*rest, plain.substr(65536));
}

TEST(CipherFormat, RoundTripsAtBlockEdges) {
  for (std::size_t size : {0u, 1u, 65535u, 65536u, 65537u, 3u * 65536u + 7u}) {
    std::string plain = CipherTestPlain(size);
    std::string stored = EncryptWith(plain, nullptr);
    EXPECT_EQ(static_cast<int64_t>(stored.size()), Cipher::EncryptedSize(static_cast<int64_t>(size))) << size;
    // Odd sizes are read back in pieces of 4096 bytes, which split blocks, and even sizes in
    // pieces of a whole stored block.
    auto back = DecryptAll(stored, size % 2 ? 4096 : 65552);
    ASSERT_TRUE(back.has_value()) << size << ": " << back.error().Message();
    EXPECT_EQ(*back, plain) << size;
  }
}

// At most one block a read, the header with the first one where the reader
// has room: a small file's stored form comes in one read (one write), and a
// source that told of its end is not read again.
TEST(CipherFormat, EncrypterDeliversAtMostOneBlockPerRead) {
  // The counts are the stored bytes each read gives. With room for 200000 the first read still
  // stops at 32 + 65552 = 65584. With room for 65552 the header and a full block do not fit
  // together, so the header goes alone. For 100 plain bytes and room for 20, the header comes as
  // 20 + 12 and the 116-byte block as five times 20 and then 16.
  struct Case {
    std::size_t size, room;
    std::vector<std::size_t> counts;
  } cases[] = {
      {2 * 65536, 200000, {32 + 65552, 65552}},
      {2 * 65536, 65552, {32, 65552, 65552}},
      {100, 16384, {148}},
      {100, 20, {20, 12, 20, 20, 20, 20, 20, 16}},
      {0, 16384, {32}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.size << " bytes, reads of " << c.room);
    std::string plain = CipherTestPlain(c.size);
    // At most 1000 bytes come per source read, so the encrypter has to gather many of them before
    // it seals a full block; a short read must not end a block early.
    CipherTestTrickle in(plain, 1000);
    auto enc = PotatoCipher()->newEncrypter(in, nullptr);
    ASSERT_TRUE(enc.has_value());
    std::string room(c.room, '\0');
    std::vector<std::size_t> counts;
    for (;;) {
      io::IOResult r = (*enc)->Read(io::Bytes(room.data(), room.size()));
      if (r.err) {
        EXPECT_EQ(r.err, io::ErrEOF);
        break;
      }
      counts.push_back(r.n);
    }
    EXPECT_EQ(counts, c.counts);
    // Taken once the encrypter has reported its end, so the next read shows that the end is
    // remembered and the source left alone.
    const int reads = in.Reads();
    EXPECT_EQ((*enc)->Read(io::Bytes(room.data(), room.size())).err, io::ErrEOF);
    EXPECT_EQ(in.Reads(), reads);
  }
}

// The file as the format defines it, each block sealed from a separate
// buffer into another.
std::string CipherTestSealedFile(const std::string& plain, nonce n) {
  std::string out(kFileMagic);
  out.append(reinterpret_cast<const char*>(n.bytes.data()), n.bytes.size());
  // One buffer serves all blocks and keeps old bytes past a shorter last one, which is why the
  // append below is cut to the length just sealed.
  std::string sealed(kBlockSize, '\0');
  // Empty plain text skips the loop and leaves the bare header, as the encrypter does.
  for (std::size_t at = 0; at < plain.size(); at += kBlockDataSize) {
    const std::size_t len = std::min<std::size_t>(kBlockDataSize, plain.size() - at);
    crypto_secretbox_easy(reinterpret_cast<unsigned char*>(sealed.data()),
                          reinterpret_cast<const unsigned char*>(plain.data() + at), len, n.bytes.data(),
                          PotatoCipher()->dataKey().data());
    out.append(sealed, 0, kBlockHeaderSize + len);
    // The nonce was passed by value, so stepping it here leaves the caller's copy at the header's
    // value.
    n.increment();
  }
  return out;
}

// Everything r gives, read into a buffer of step bytes at a time.
std::string CipherTestReadInSteps(io::Reader& r, std::size_t step) {
  std::string out, chunk(step, '\0');
  for (;;) {
    io::IOResult got = r.Read(io::Bytes(chunk.data(), chunk.size()));
    // The bytes are kept before the error is looked at, because a read may give its last bytes
    // together with the end.
    out.append(chunk, 0, got.n);
    if (got.err) {
      EXPECT_EQ(got.err, io::ErrEOF);
      return out;
    }
  }
}

// Random sizes read in random steps either way give the file sealed block by
// block from separate buffers, and back the same plain data.
TEST(CipherFormat, RandomSizesAndStepsMatchSeparateBufferSeal) {
  // The fixed seed gives the same rounds in each run. All draws come from this one sequence, so
  // adding or removing one changes the later rounds.
  std::mt19937_64 rng(20240305);
  for (int round = 0; round < 32; ++round) {
    // Gives 0 to 262243 bytes: anything from an empty file to four full blocks and a short fifth.
    const std::size_t size = rng() % (4 * kBlockDataSize + 100);
    std::string plain(size, '\0');
    for (char& ch : plain) ch = static_cast<char>(rng());
    nonce n0;
    for (auto& b : n0.bytes) b = static_cast<unsigned char>(rng());
    // Reads of a few bytes, of about a block, and of many blocks.
    const std::size_t steps[] = {1 + rng() % 4096, kBlockDataSize - 8 + rng() % 40, 1 + rng() % (3 * kBlockSize),
                                 std::size_t{1} << 20};
    // All four entries are drawn in each round and one is used, so 32 rounds try each kind of step
    // eight times. The second kind spans 65528 to 65567, on both sides of the plain and the stored
    // block size.
    const std::size_t step = steps[round % 4];

    CipherTestTrickle in(plain, 1 + rng() % (kBlockDataSize + 9));
    auto enc = PotatoCipher()->newEncrypter(in, &n0);
    ASSERT_TRUE(enc.has_value());
    const std::string stored = CipherTestReadInSteps(**enc, step);
    ASSERT_EQ(stored, CipherTestSealedFile(plain, n0)) << "size " << size << " step " << step;
    auto back = DecryptAll(stored, step);
    ASSERT_TRUE(back.has_value()) << size << ": " << back.error().Message();
    EXPECT_EQ(*back, plain) << "size " << size << " step " << step;

    // A range read in the same steps.
    const int64_t offset = size ? static_cast<int64_t>(rng() % size) : 0;
    // About a third of the ranges are open-ended. The others may be empty or run past the end of
    // the file, where the decrypter must stop just as substr does.
    const int64_t limit = rng() % 3 == 0 ? -1 : static_cast<int64_t>(rng() % (2 * kBlockDataSize + 5));
    OpenRangeSeek open = [&](const Context&, int64_t off, int64_t lim) -> Result<std::unique_ptr<io::ReadCloser>> {
      return std::make_unique<io::StringReader>(
          stored.substr(off, lim < 0 ? std::string::npos : static_cast<std::size_t>(lim)));
    };
    auto d = PotatoCipher()->DecryptDataSeek(context::Background(), open, offset, limit);
    ASSERT_TRUE(d.has_value()) << d.error().Message();
    EXPECT_EQ(CipherTestReadInSteps(**d, step), plain.substr(static_cast<std::size_t>(offset),
                                 limit < 0 ? std::string::npos : static_cast<std::size_t>(limit)))
        << "size " << size << " step " << step << " offset " << offset << " limit " << limit;
  }
}

TEST(CipherSizes, BothWaysAndInvalid) {
  // Each started block costs 16 bytes on top of the header's 32. For 1000000 bytes that is 15 full
  // blocks and one of 16960, so 16 * 16 + 32 = 288 extra.
  const std::vector<std::pair<int64_t, int64_t>> sizes = {
      {0, 32},           {1, 49},           {16, 64},           {65535, 65583},
      {65536, 65584},    {65537, 65601},    {131072, 131136},   {1000000, 1000288},
  };
  for (auto [plain, stored] : sizes) {
    EXPECT_EQ(Cipher::EncryptedSize(plain), stored) << plain;
    auto back = Cipher::DecryptedSize(stored);
    ASSERT_TRUE(back.has_value()) << stored;
    EXPECT_EQ(*back, plain) << stored;
  }
  for (int64_t m : {0, 31}) EXPECT_EQ(Cipher::DecryptedSize(m).error(), ErrorEncryptedFileTooShort) << m;

  // Unknown stays unknown; sizes at the int64 limits are clamped, not
  // overflowed (the sanitizer build stops on an overflow).
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  EXPECT_EQ(Cipher::EncryptedSize(-1), -1);
  // The clamped result must itself be a possible stored size, so that decrypting and encrypting it
  // again gives the same number.
  const int64_t biggest = Cipher::EncryptedSize(kMax);
  EXPECT_GT(biggest, kMax - kBlockSize);
  auto plainBiggest = Cipher::DecryptedSize(biggest);
  ASSERT_TRUE(plainBiggest.has_value());
  EXPECT_EQ(Cipher::EncryptedSize(*plainBiggest), biggest);
  EXPECT_EQ(Cipher::DecryptedSize(kMin).error(), ErrorEncryptedFileTooShort);
  // Whether the largest int64 is a possible stored size depends on how its last block falls, so
  // either answer will do here.
  EXPECT_TRUE(Cipher::DecryptedSize(kMax).has_value() ||
              Cipher::DecryptedSize(kMax).error() == ErrorEncryptedFileBadHeader);
  // Offset and limit together would pass the int64 range in most of these pairs. The check below
  // subtracts instead of adding so that it cannot overflow itself.
  for (auto [offset, limit] : std::vector<std::pair<int64_t, int64_t>>{{kMax, kMax}, {0, kMax}, {kMax, -1}, {kMax - 5, 10}}) {
    Underlying u = calculateUnderlying(offset, limit);
    EXPECT_GE(u.underlyingOffset, kFileHeaderSize) << offset << "," << limit;
    EXPECT_TRUE(u.underlyingLimit == -1 || u.underlyingLimit <= kMax - u.underlyingOffset) << offset << "," << limit;
  }
  // A last block needs its authenticator and at least one data byte, 17 in all. These sizes leave
  // 1 or 16 bytes after the header or after a full first block.
  for (int64_t m : {33, 48, 65585, 65600}) EXPECT_EQ(Cipher::DecryptedSize(m).error(), ErrorEncryptedFileBadHeader) << m;
}

TEST(CipherDecrypt, ShortOrForeignHeaderAndTruncatedBlock) {
  std::string stored = EncryptWith("hello world", nullptr);
  struct Case {
    std::string data;
    Error want;
  };
  // The stored form is 59 bytes long. The third case changes the magic at byte 6 and keeps the
  // length at 32; the fourth keeps the authenticator with no data after it; the last drops one
  // ciphertext byte, which shows only when the block is authenticated.
  const std::vector<Case> cases = {
      {"", ErrorEncryptedFileTooShort},
      {stored.substr(0, 31), ErrorEncryptedFileTooShort},
      {"FERROWX" + stored.substr(7, 25), ErrorEncryptedBadMagic},
      {stored.substr(0, 32 + 16), ErrorEncryptedFileBadHeader},
      {stored.substr(0, stored.size() - 1), ErrorEncryptedBadBlock},
  };
  for (const Case& tc : cases) {
    auto got = DecryptAll(tc.data);
    ASSERT_FALSE(got.has_value()) << tc.data.size();
    EXPECT_EQ(got.error(), tc.want) << tc.data.size() << ": " << got.error().Message();
  }

  // A read error of the source wins over the format errors.
  const Error broken = errors::New("connection reset");
  // The cuts fall inside the header, inside the authenticator and inside the ciphertext, places
  // where a plain end of data would be a format error.
  for (std::size_t cut : {std::size_t{20}, std::size_t{40}, stored.size() - 1}) {
    auto d = PotatoCipher()->DecryptData(std::make_unique<CipherTestTrickle>(stored.substr(0, cut), 7, broken));
    Error err = d ? io::ReadAll(**d).error() : d.error();
    EXPECT_EQ(err, broken) << cut;
  }
}

TEST(CipherDecrypt, BadBlockFailsOrReadsAsZeros) {
  std::string plain = CipherTestPlain(3 * 65536);
  std::string stored = EncryptWith(plain, nullptr);
  stored[32 + 65552 + 100] ^= 1;  // inside block 1

  auto strict = DecryptAll(stored);
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error().Message(), "failed to authenticate decrypted block - bad password?");

  // Passing bad blocks is a setting of the cipher object, so this test makes its own instead of
  // changing the shared one.
  auto lenient = newCipher(NameEncryptionMode::kStandard, "potato", "", true, nullptr);
  ASSERT_TRUE(lenient.has_value());
  (*lenient)->setPassBadBlocks(true);
  ferrow::testing::LogCapture log;
  auto d = (*lenient)->DecryptData(std::make_unique<CipherTestTrickle>(stored, 65552));
  ASSERT_TRUE(d.has_value());
  auto got = io::ReadAll(**d);
  ASSERT_TRUE(got.has_value());
  std::string want = plain;
  // Just the damaged block turns to zeros, at its full length, so block 2 keeps its place and must
  // still decrypt with its own nonce.
  std::fill(want.begin() + 65536, want.begin() + 2 * 65536, '\0');
  EXPECT_TRUE(*got == want);
  EXPECT_TRUE(log.Has("ERROR: crypt: ignoring: failed to authenticate decrypted block - bad password?"));

  // A wrong password shows on the first block.
  auto other = newCipher(NameEncryptionMode::kStandard, "carrot", "", true, nullptr);
  ASSERT_TRUE(other.has_value());
  // The header holds magic and nonce and nothing made from the key, so opening succeeds with any
  // password.
  auto wrong = (*other)->DecryptData(std::make_unique<io::StringReader>(stored));
  ASSERT_TRUE(wrong.has_value());
  EXPECT_EQ(io::ReadAll(**wrong).error(), ErrorEncryptedBadBlock);
}

TEST(CipherDecrypt, EndOfStreamAndClose) {
  auto d = PotatoCipher()->DecryptData(std::make_unique<io::StringReader>(EncryptWith("abc", nullptr)));
  ASSERT_TRUE(d.has_value());
  char buf[16];
  io::IOResult r = (*d)->Read(io::Bytes(buf, sizeof buf));
  EXPECT_EQ(r.n, 3u);
  // The end repeats for as long as the stream is open. After Close, reads and a second Close give
  // ErrorFileClosed instead.
  EXPECT_EQ((*d)->Read(io::Bytes(buf, sizeof buf)).err, io::ErrEOF);
  EXPECT_EQ((*d)->Read(io::Bytes(buf, sizeof buf)).err, io::ErrEOF);
  EXPECT_FALSE((*d)->Close());
  EXPECT_EQ((*d)->Read(io::Bytes(buf, sizeof buf)).err, ErrorFileClosed);
  EXPECT_EQ((*d)->Close(), ErrorFileClosed);

  // A plain decrypter cannot seek.
  auto plain = PotatoCipher()->newDecrypter(std::make_unique<io::StringReader>(EncryptWith("abc", nullptr)));
  ASSERT_TRUE(plain.has_value());
  // This decrypter was handed a reader and no function to open the source again, so a seek has
  // nothing to work with.
  EXPECT_EQ((*plain)->Seek(1, io::Whence::kStart).error(), ErrorNotAnEncryptedFile);
}

// A stored object that records each open, handing out either a plain
// reader or one that can range-seek itself.
class CipherTestStore {
 public:
  explicit CipherTestStore(std::string stored, bool seekable) : stored_(std::move(stored)), seekable_(seekable) {}

  OpenRangeSeek Opener() {
    // The function keeps a pointer to the store, so the store must outlive any decrypter that may
    // open again. Offsets and limits recorded are in stored bytes, and a negative limit means up
    // to the end.
    return [this](const Context&, int64_t off, int64_t limit) -> Result<std::unique_ptr<io::ReadCloser>> {
      opens.emplace_back(off, limit);
      if (seekable_) return std::make_unique<Seekable>(this, off, limit);
      return std::make_unique<io::StringReader>(Range(off, limit));
    };
  }
  std::vector<std::pair<int64_t, int64_t>> opens;
  std::vector<std::pair<int64_t, int64_t>> seeks;

 private:
  std::string Range(int64_t off, int64_t limit) const {
    // A start at or past the end gives an empty range; substr would throw for one past it.
    if (off >= static_cast<int64_t>(stored_.size())) return {};
    return stored_.substr(off, limit < 0 ? std::string::npos : static_cast<std::size_t>(limit));
  }
  class Seekable : public io::ReadCloser, public fs::RangeSeeker {
   public:
    Seekable(CipherTestStore* store, int64_t off, int64_t limit) : store_(store), in_(store->Range(off, limit)) {}
    io::IOResult Read(io::Bytes p) override { return in_.Read(p); }
    Error Close() override { return {}; }
    Result<int64_t> RangeSeek(const Context&, int64_t off, io::Whence, int64_t limit) override {
      // Moves are recorded apart from opens, and in the store, so a test can tell which way the
      // decrypter went without holding its reader.
      store_->seeks.emplace_back(off, limit);
      in_ = io::StringReader(store_->Range(off, limit));
      return off;
    }

   private:
    CipherTestStore* store_;
    io::StringReader in_;
  };
  std::string stored_;
  bool seekable_;
};

TEST(CipherSeek, RangesAtBlockEdges) {
  const std::size_t size = 3 * 65536 + 100;
  std::string plain = CipherTestPlain(size);
  std::string stored = EncryptWith(plain, nullptr);
  // The file has 196708 bytes. The range 131071, 65538 takes the last byte of block 1, all of
  // block 2 and the first byte of block 3; 196699, -1 takes the last nine bytes. Zero limits give
  // nothing, and at the file's size there is nothing left to give.
  const std::vector<std::pair<int64_t, int64_t>> ranges = {
      {0, 10},         {100, 10},      {65535, 2},     {65536, -1},        {65536, 65536},
      {131071, 65538}, {1, -1},        {196608, 100},  {196699, -1},       {static_cast<int64_t>(size), -1},
      {0, 0},          {70000, 0},     {0, -1},        {-5, 3},
  };
  for (bool seekable : {false, true}) {
    for (auto [offset, limit] : ranges) {
      CipherTestStore store(stored, seekable);
      auto d = PotatoCipher()->DecryptDataSeek(context::Background(), store.Opener(), offset, limit);
      ASSERT_TRUE(d.has_value()) << offset << "," << limit << ": " << d.error().Message();
      auto got = io::ReadAll(**d);
      ASSERT_TRUE(got.has_value()) << offset << "," << limit;
      // A negative offset counts as 0 and the limit is not shortened for it: -5, 3 gives the first
      // three bytes.
      std::size_t from = static_cast<std::size_t>(std::max<int64_t>(offset, 0));
      EXPECT_EQ(*got, plain.substr(from, limit < 0 ? std::string::npos : static_cast<std::size_t>(limit)))
          << seekable << " " << offset << "," << limit;
    }
  }

  // Only the blocks that cover a range are asked for.
  CipherTestStore head(stored, false);
  auto d = PotatoCipher()->DecryptDataSeek(context::Background(), head.Opener(), 0, 10);
  ASSERT_TRUE(d.has_value());
  char buf[64];
  io::IOResult r = (*d)->Read(io::Bytes(buf, sizeof buf));
  EXPECT_EQ(r.n, 10u);
  EXPECT_EQ(r.err, io::ErrEOF);
  // A range from the start needs no move after the header, so one open covers the header and block
  // 0: 32 + 65552.
  EXPECT_EQ(head.opens, (std::vector<std::pair<int64_t, int64_t>>{{0, 65584}}));

  CipherTestStore reopened(stored, false);
  ASSERT_TRUE(PotatoCipher()->DecryptDataSeek(context::Background(), reopened.Opener(), 100, 10).has_value());
  // Offset 100 lies inside block 0, yet the whole block is asked for, since it can only be
  // authenticated as a whole. The header is opened first because its nonce is needed for any
  // block.
  EXPECT_EQ(reopened.opens, (std::vector<std::pair<int64_t, int64_t>>{{0, 32}, {32, 65552}}));

  CipherTestStore moved(stored, true);
  ASSERT_TRUE(PotatoCipher()->DecryptDataSeek(context::Background(), moved.Opener(), 100, 10).has_value());
  EXPECT_EQ(moved.opens, (std::vector<std::pair<int64_t, int64_t>>{{0, 32}}));
  // A reader that can range-seek is moved on after the header instead of being opened a second
  // time.
  EXPECT_EQ(moved.seeks, (std::vector<std::pair<int64_t, int64_t>>{{32, 65552}}));
}

TEST(CipherSeek, EndsAndReseeks) {
  std::string partial = EncryptWith(CipherTestPlain(65536 + 100), nullptr);
  std::string whole = EncryptWith(CipherTestPlain(2 * 65536), nullptr);

  CipherTestStore partial_store(partial, false);
  auto d = PotatoCipher()->DecryptDataSeek(context::Background(), partial_store.Opener(), 0, -1);
  ASSERT_TRUE(d.has_value());
  // The plain text ends at 65536 + 100, so this target is one byte past it. The end itself is
  // allowed, as the next stream shows.
  EXPECT_EQ((*d)->Seek(65536 + 101, io::Whence::kStart).error(), ErrorBadSeek);
  // A seek failure other than the end stays.
  EXPECT_EQ((*d)->Seek(0, io::Whence::kStart).error(), ErrorBadSeek);

  auto e = PotatoCipher()->DecryptDataSeek(context::Background(), partial_store.Opener(), 0, -1);
  ASSERT_TRUE(e.has_value());
  ASSERT_TRUE(io::ReadAll(**e).has_value());
  // A finished stream seeks again; the exact end of a partial last block reads the end.
  EXPECT_EQ((*e)->Seek(65536 + 100, io::Whence::kStart).value(), 65536 + 100);
  char buf[8];
  EXPECT_EQ((*e)->Read(io::Bytes(buf, sizeof buf)).err, io::ErrEOF);
  EXPECT_EQ((*e)->Seek(65536 + 95, io::Whence::kStart).value(), 65536 + 95);
  // Five bytes are left after 65536 + 95, fewer than the buffer's eight.
  EXPECT_EQ((*e)->Read(io::Bytes(buf, sizeof buf)).n, 5u);
  EXPECT_EQ((*e)->Seek(1, io::Whence::kCurrent).error(), ErrorCanOnlySeekFromStart);

  CipherTestStore whole_store(whole, false);
  auto f = PotatoCipher()->DecryptDataSeek(context::Background(), whole_store.Opener(), 0, -1);
  ASSERT_TRUE(f.has_value());
  // The exact end of a file of whole blocks is a position like any other end.
  EXPECT_EQ((*f)->Seek(2 * 65536, io::Whence::kStart).value_or(-1), 2 * 65536);
  EXPECT_EQ((*f)->Read(io::Bytes(buf, sizeof buf)).err, io::ErrEOF);
  EXPECT_EQ((*f)->Seek(65536 - 3, io::Whence::kStart).value_or(-1), 65536 - 3);
  // The buffer has room for eight bytes, but a single read stops at the block's edge, three bytes
  // on.
  EXPECT_EQ((*f)->Read(io::Bytes(buf, sizeof buf)).n, 3u);

  // A failing reopen is reported with its cause.
  bool fail = false;
  // The flag is captured by reference: the first open succeeds, and the one the seek makes fails
  // once the flag is set.
  OpenRangeSeek flaky = [&](const Context&, int64_t, int64_t) -> Result<std::unique_ptr<io::ReadCloser>> {
    if (fail) return Unexpected(errors::New("gone"));
    return std::make_unique<io::StringReader>(whole);
  };
  auto g = PotatoCipher()->DecryptDataSeek(context::Background(), flaky, 0, -1);
  ASSERT_TRUE(g.has_value());
  fail = true;
  EXPECT_EQ((*g)->Seek(5, io::Whence::kStart).error().Message(), "couldn't reopen file with offset and limit: gone");
}

class CipherTestShortRand : public io::Reader {
 public:
  io::IOResult Read(io::Bytes p) override {
    if (given_) return {0, io::ErrEOF};
    given_ = true;
    // Claims ten bytes without writing them. The count is what matters here, as a nonce needs 24.
    return {std::min<std::size_t>(p.size(), 10), {}};
  }

 private:
  bool given_ = false;
};

TEST(CipherEncrypt, ShortRandomSourceFails) {
  // The random source belongs to the cipher object, so replacing it on the shared one would break
  // later tests.
  auto c = newCipher(NameEncryptionMode::kStandard, "potato", "", true, nullptr);
  ASSERT_TRUE(c.has_value());
  CipherTestShortRand rand;
  (*c)->setCryptoRand(rand);
  io::StringReader in("x");
  auto enc = (*c)->EncryptData(in);
  ASSERT_FALSE(enc.has_value());
  // Running dry partway is an error before any output is made; a partly filled nonce must not be
  // used.
  EXPECT_EQ(enc.error().Message(), "short read of nonce: unexpected EOF");
}

// Counts the bytes read through it, as transfer accounting does.
class CipherTestAccount : public io::Reader, public fs::accounting::Accounter {
 public:
  explicit CipherTestAccount(io::Reader& in, int64_t* counted) : in_(in), counted_(counted) {}
  io::IOResult Read(io::Bytes p) override {
    io::IOResult r = in_.Read(p);
    *counted_ += static_cast<int64_t>(r.n);
    return r;
  }
  // Gives the inner reader, whose bytes are not counted, so that code holding the accounter can
  // read below it and count at another place.
  io::Reader& OldStream() override { return in_; }
  void SetStream(std::unique_ptr<io::Reader>) override {}
  std::unique_ptr<io::Reader> WrapStream(std::unique_ptr<io::Reader> in) override {
    struct Owning : CipherTestAccount {
      // The base is bound to *r before r is moved into owned. Moving a unique_ptr leaves the
      // object where it is, so the reference stays good for as long as this wrapper lives.
      Owning(std::unique_ptr<io::Reader> r, int64_t* counted) : CipherTestAccount(*r, counted), owned(std::move(r)) {}
      std::unique_ptr<io::Reader> owned;
    };
    // The new wrapper adds to the same counter, so the total carries on across the change of
    // stream.
    return std::make_unique<Owning>(std::move(in), counted_);
  }

 private:
  io::Reader& in_;
  int64_t* counted_;
};

TEST(CipherEncrypt, AccountingCountsEncryptedBytes) {
  std::string plain = CipherTestPlain(70000);
  io::StringReader src(plain);
  int64_t counted = 0;
  CipherTestAccount account(src, &counted);
  auto s = PotatoCipher()->encryptData(account);
  ASSERT_TRUE(s.has_value());
  EXPECT_NE(dynamic_cast<fs::accounting::Accounter*>(s->out.get()), nullptr);
  // Taken before the first read, since it has to be the nonce the header carries; later blocks use
  // later ones.
  nonce n0 = s->enc->currentNonce();
  auto stored = io::ReadAll(*s->out);
  ASSERT_TRUE(stored.has_value());
  // The count is of stored bytes, not of the 70000 plain ones: two blocks and the header make
  // 70000 + 32 + 32 = 70064.
  EXPECT_EQ(counted, Cipher::EncryptedSize(70000));
  EXPECT_EQ(*stored, EncryptWith(plain, &n0));
}

TEST(CipherSettings, ModesSuffixesAndConfigErrors) {
  EXPECT_EQ(String(NewNameEncryptionMode("OBFUSCATE").value()), "obfuscate");
  EXPECT_EQ(String(static_cast<NameEncryptionMode>(7)), "Unknown mode #7");
  // The name is lowered before it is compared, so the message shows it in lower case too.
  EXPECT_EQ(NewNameEncryptionMode("Sideways").error().Message(), "unknown file name encryption mode \"sideways\"");

  // The settings hold passwords in obscured form, so a plain one would not do here; the "!!" cases
  // below show the failure.
  const std::string pw = fs::config::obscure::MustObscure("potato");
  struct Case {
    fs::config::configmap::Simple settings;
    std::string want;  // error text, or the suffix of a cipher made
  };
  const std::vector<Case> cases = {
      {{{"filename_encryption", "mixed"}, {"password", pw}}, "unknown file name encryption mode \"mixed\""},
      {{}, "password not set in config file"},
      {{{"password", "!!"}}, "failed to decrypt password: "},
      {{{"password", pw}, {"password2", "!!"}}, "failed to decrypt password2: "},
      {{{"password", pw}, {"filename_encoding", "base99"}}, "unknown file name encoding mode \"base99\""},
      {{{"password", pw}, {"suffix", "NoNe"}}, ""},
      {{{"password", pw}, {"suffix", ".dat"}}, ".dat"},
      {{{"password", pw}, {"suffix", "bin"}}, ".bin"},
      {{{"password", pw}, {"suffix", ""}}, "."},
  };
  for (const Case& tc : cases) {
    ferrow::testing::LogCapture log;
    auto c = NewCipher(tc.settings);
    if (!c) {
      // A prefix is enough: the messages that end in a colon go on with the cause.
      EXPECT_TRUE(c.error().Message().starts_with(tc.want)) << c.error().Message();
      // An empty want is a prefix of any message, so this line is what fails a case that hoped for
      // a cipher and got an error.
      EXPECT_FALSE(tc.want.empty() || tc.want[0] == '.');
      continue;
    }
    EXPECT_EQ((*c)->encryptedSuffix(), tc.want);
    bool warned = log.Has("ERROR: crypt: bad suffix: suffix config setting should include a '.'");
    // A suffix without a leading dot gets one and a logged error: "bin" becomes ".bin" and the
    // empty string becomes ".". The word none, in any case, means no suffix and logs nothing.
    EXPECT_EQ(warned, tc.want == ".bin" || tc.want == ".") << tc.want;
    EXPECT_EQ((*c)->dataKey(), PotatoCipher()->dataKey());
  }

  // The second password is the salt.
  fs::config::configmap::Simple salted{{"password", pw}, {"password2", fs::config::obscure::MustObscure("sausage")},
                                       {"pass_bad_blocks", "true"}, {"filename_encryption", "off"}};
  auto c = NewCipher(salted);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_TRUE((*c)->passBadBlocks());
  EXPECT_EQ((*c)->NameEncryptionMode(), NameEncryptionMode::kOff);
  // The first four bytes of the salted data key in DerivesKnownKeys: going through the settings
  // must lead to the same key as passing the passwords directly.
  EXPECT_EQ(CipherTestHex(std::string_view(reinterpret_cast<const char*>((*c)->dataKey().data()), 4)), "8e9b6b99");
}

}  // namespace
}  // namespace ferrow::backend::crypt
