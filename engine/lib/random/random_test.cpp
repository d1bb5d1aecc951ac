/*
 * Checks the text generators and the stored random source. Fixed input bytes make the letter
 * mapping exact, while tests on real randomness look only at lengths, character classes and
 * repeats. The last test draws from the shared store on several threads at once.
 */
#include "lib/random/random.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding/base64.h"

namespace ferrow::lib::random {
namespace {

bool In(std::string_view set, char c) { return set.find(c) != std::string_view::npos; }

TEST(RandomTest, StringFnFollowsThePattern) {
  // Every byte value, so each index of each letter set is reached.
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  io::StringReader source(bytes);
  std::string s = StringFn(bytes.size(), source);
  ASSERT_EQ(s.size(), bytes.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The digit place is tested first because index 7 is also odd and would otherwise count as a
    // vowel place.
    std::string_view set = i % 8 == 7 ? "0123456789" : i % 2 == 0 ? "bcdfghjklmnpqrstvwxyz" : "aeiou";
    EXPECT_TRUE(In(set, s[i])) << i << " " << s[i];
  }
  // Byte value mod the set's size picks the letter.
  io::StringReader fixed(std::string("\x00\x06\x15\x05\x16\x07\x2a\x0b\x01\x02", 10));
  // Traced: 0 gives b, 6 % 5 = 1 gives e, 21 % 21 = 0 gives b, 5 % 5 = 0 gives a, and the eighth
  // byte, 11 % 10 = 1, gives the digit 1. The input holds a zero byte, so its length is passed
  // explicitly.
  EXPECT_EQ(StringFn(10, fixed), "bebacib1ci");
}

TEST(RandomTest, StringHasDigitAtEighthAndConsonantAtNinth) {
  std::string s = String(10);
  ASSERT_EQ(s.size(), 10u);
  // Index 7 closes the first group of eight and index 8 starts the next with a consonant.
  EXPECT_TRUE(In("0123456789", s[7]));
  EXPECT_TRUE(In("bcdfghjklmnpqrstvwxyz", s[8]));
}

TEST(RandomTest, StringFnStopsWhenTheSourceRunsDry) {
  // Two bytes cannot fill a request for three. The abort happens in a child process, so the test
  // itself goes on.
  EXPECT_DEATH(
      {
        io::StringReader short_source("ab");
        StringFn(3, short_source);
      },
      "internal error: failed to read from random reader: unexpected EOF");
}

TEST(RandomTest, PasswordLengthFollowsTheBits) {
  struct Case {
    int bits;
    std::size_t len;
  } cases[] = {{1, 2}, {8, 2}, {9, 3}, {64, 11}, {128, 22}, {1024, 171}};
  // Unpadded base64 writes 3 bytes as 4 characters, and 1 or 2 left over as 2 or 3. So 1024 bits
  // are 128 bytes: 126 give 168 characters and the last 2 give 3, 171 in all.
  for (auto c : cases) {
    auto pw = Password(c.bits);
    ASSERT_TRUE(pw) << c.bits;
    EXPECT_EQ(pw->size(), c.len) << c.bits;
    auto raw = base64::Decode(base64::RawURLEncoding, *pw);
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->size(), static_cast<std::size_t>((c.bits + 7) / 8));
  }
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) seen.insert(*Password(128));
  EXPECT_EQ(seen.size(), 20u);
}

// Nonces drawn from the store by several threads at once, over many
// refills, never repeat; a draw larger than the store is served whole.
TEST(RandomTest, StoredBytesAreGivenOutOnce) {
  // 8000 draws of 24 bytes make 192000 bytes, so the 4096-byte store is refilled dozens of times
  // while the threads compete.
  constexpr int kThreads = 4, kDraws = 2000;
  std::vector<std::vector<std::string>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread appends only to its own list, and the outer vector is already at full size, so
    // no lock is needed. The index is copied because the loop goes on changing it.
    threads.emplace_back([&drawn, t] {
      for (int i = 0; i < kDraws; ++i) {
        std::string n(24, '\0');
        // A failed draw ends the thread early, which the size check after the joins then reports.
        if (io::ReadFull(StoredCryptoReader(), io::Bytes(n.data(), n.size())).err) return;
        drawn[t].push_back(std::move(n));
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> seen;
  for (const auto& d : drawn) {
    EXPECT_EQ(d.size(), static_cast<std::size_t>(kDraws));
    seen.insert(d.begin(), d.end());
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kDraws));
  // Larger than the store, so this read goes straight to CryptoReader.
  std::string big(10000, '\0');
  EXPECT_FALSE(io::ReadFull(StoredCryptoReader(), io::Bytes(big.data(), big.size())).err);
  EXPECT_NE(big, std::string(10000, '\0'));
}

}  // namespace
}  // namespace ferrow::lib::random
