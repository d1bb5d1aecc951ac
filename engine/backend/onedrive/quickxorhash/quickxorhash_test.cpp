#include "backend/onedrive/quickxorhash/quickxorhash.h"

#include <gtest/gtest.h>

#include <bitset>
#include <random>
#include <string>
#include <vector>

#include "base/strfmt/format.h"

namespace ferrow::backend::onedrive::quickxorhash {
namespace {

// The digest by its definition, bit by bit and without the buffer: input
// byte k at bit (k × 11) mod 160 of a 160-bit cell, the length XORed into
// the last 64 bits. Cell bit m is bit m mod 8 of result byte m div 8.
class BitPositionForm {
 public:
  void Add(uint8_t byte) {
    const std::size_t at = static_cast<std::size_t>((count_ * 11) % 160);
    for (std::size_t j = 0; j < 8; ++j) {
      if ((byte >> j) & 1) cell_.flip((at + j) % 160);
    }
    ++count_;
  }
  void Add(std::string_view data) {
    for (char c : data) Add(static_cast<uint8_t>(c));
  }
  std::string Sum() const {
    std::bitset<160> cell = cell_;
    for (std::size_t j = 0; j < 64; ++j) {
      if ((count_ >> j) & 1) cell.flip(96 + j);
    }
    std::string out(20, '\0');
    for (std::size_t m = 0; m < 160; ++m) {
      if (cell[m]) out[m / 8] = static_cast<char>(out[m / 8] | (1 << (m % 8)));
    }
    return out;
  }

 private:
  std::bitset<160> cell_;
  uint64_t count_ = 0;
};

std::string Reference(std::string_view data) {
  BitPositionForm f;
  f.Add(data);
  return f.Sum();
}

std::string Random(std::size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// WriteSplit writes data cut at the given offsets, in increasing order
// (an offset repeated is a write of 0 bytes).
std::string WriteSplit(std::string_view data, const std::vector<std::size_t>& cuts) {
  quickXorHash h;
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    h.Write(io::AsBytes(data.substr(from, cut - from)));
    from = cut;
  }
  h.Write(io::AsBytes(data.substr(from)));
  return h.Sum();
}

std::string Hex(std::string_view raw) { return strfmt::Sprintf("%x", raw); }

TEST(QuickXorHash, EmptyAndSingleByte) {
  quickXorHash h;
  EXPECT_EQ(quickXorHash::Size(), 20);
  EXPECT_EQ(quickXorHash::BlockSize(), 64);
  EXPECT_EQ(Hex(h.Sum()), std::string(40, '0'));
  EXPECT_EQ(Hex(New()->Sum()), std::string(40, '0'));

  h.Write(io::AsBytes(std::string_view("\x01", 1)));
  std::string want(20, '\0');
  want[0] = 1;   // the byte itself at bit 0
  want[12] = 1;  // the length 1
  EXPECT_EQ(Hex(h.Sum()), Hex(want));
  // Sum appends to what it is given.
  EXPECT_EQ(h.Sum("prefix"), "prefix" + want);
}

TEST(QuickXorHash, AnySplitGivesOneResult) {
  constexpr std::size_t N = quickXorHash::kDataSize;
  const std::string data = Random(5 * N + 123, 1);
  const std::string whole = WriteSplit(data, {});
  EXPECT_EQ(Hex(whole), Hex(Reference(data)));
  std::vector<std::vector<std::size_t>> splits = {
      {N - 1},
      {N},
      {N + 1},
      {N, 2 * N, 3 * N, 4 * N, 5 * N},
      {N - 1, 2 * N - 1, 3 * N + 1, 5 * N + 1},
      {0, 0, 1, 1, N, N, 5 * N + 123, 5 * N + 123},
      {1, 2, 3, 64, 65, 1000, 2 * N + 7},
  };
  // Runs of every length from 1 to 70 and runs of random length.
  for (std::size_t step : {std::size_t{1}, std::size_t{63}, std::size_t{70}, N - 1, N + 1, 2 * N}) {
    std::vector<std::size_t> cuts;
    for (std::size_t at = step; at < data.size(); at += step) cuts.push_back(at);
    splits.push_back(cuts);
  }
  std::mt19937 rng(2);
  for (int round = 0; round < 20; ++round) {
    std::vector<std::size_t> cuts;
    for (std::size_t at = rng() % 300; at < data.size(); at += rng() % (2 * N + 2)) cuts.push_back(at);
    splits.push_back(cuts);
  }
  for (const auto& cuts : splits) {
    EXPECT_EQ(Hex(WriteSplit(data, cuts)), Hex(whole)) << "cuts: " << cuts.size() << " first " << cuts[0];
  }
}

TEST(QuickXorHash, SumLeavesTheStreamGoingOn) {
  const std::string data = Random(3 * quickXorHash::kDataSize + 5, 3);
  quickXorHash h;
  // A sum after every write of a growing stream is that prefix's sum, and
  // a second sum is the same.
  std::size_t at = 0;
  for (std::size_t n : {0, 7, 1753, 1, 1760, 1761, 0, 3}) {
    h.Write(io::AsBytes(std::string_view(data).substr(at, n)));
    at += n;
    const std::string first = h.Sum();
    EXPECT_EQ(h.Sum(), first) << at;
    EXPECT_EQ(Hex(first), Hex(Reference(std::string_view(data).substr(0, at)))) << at;
  }
  ASSERT_EQ(at, data.size());
}

TEST(QuickXorHash, ResetEqualsNew) {
  quickXorHash h;
  h.Write(io::AsBytes(Random(4000, 4)));
  ASSERT_FALSE(h == quickXorHash());
  h.Reset();
  EXPECT_TRUE(h == quickXorHash());
  EXPECT_EQ(Hex(h.Sum()), std::string(40, '0'));
  const std::string data = Random(2000, 5);
  h.Write(io::AsBytes(data));
  auto fresh = New();
  fresh->Write(io::AsBytes(data));
  EXPECT_EQ(h.Sum(), fresh->Sum());
}

// Every length from 0 to a few thousand bytes (prefixes of one random
// input, each hashed anew), against the definition bit by bit.
TEST(QuickXorHash, EveryShortLengthMatchesTheDefinition) {
  const std::string data = Random(4000, 6);
  BitPositionForm reference;
  for (std::size_t n = 0; n <= data.size(); ++n) {
    quickXorHash h;
    h.Write(io::AsBytes(std::string_view(data).substr(0, n)));
    ASSERT_EQ(Hex(h.Sum()), Hex(reference.Sum())) << "length " << n;
    if (n < data.size()) reference.Add(static_cast<uint8_t>(data[n]));
  }
}

TEST(QuickXorHash, LongInputsMatchTheDefinition) {
  std::mt19937 rng(7);
  for (std::size_t n : {std::size_t{3} << 20, (std::size_t{5} << 20) + 1759, (std::size_t{8} << 20) + 1}) {
    const std::string data = Random(n, n);
    quickXorHash h;
    // In writes of the sizes a copy makes, and odd ones between them.
    std::string_view rest = data;
    while (!rest.empty()) {
      std::size_t take = std::min<std::size_t>(rest.size(), (rng() % 2) ? 1 << 20 : rng() % 100000);
      h.Write(io::AsBytes(rest.substr(0, take)));
      rest.remove_prefix(take);
    }
    EXPECT_EQ(Hex(h.Sum()), Hex(Reference(data))) << "length " << n;
  }
}

}  // namespace
}  // namespace ferrow::backend::onedrive::quickxorhash
