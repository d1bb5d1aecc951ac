#include "fs/hash/md5lanes.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "fs/hash/hash.h"
#include "fs/hash/md5.h"

namespace ferrow::fs::hash::md5lanes {
namespace {

// The crypto library's MD5 of data.
std::string Reference(const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), out, &len, EVP_md5(), nullptr), 1);
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string Random(std::size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Reads a text held in memory, in reads of at most `most` bytes; past its
// end it fails as a file that ended early does.
FileHasher::ReadAt ReaderOf(const std::string& data, std::size_t most) {
  return [&data, most](std::span<uint8_t> p, int64_t at) -> Result<std::size_t> {
    const auto off = static_cast<std::size_t>(at);
    if (off >= data.size()) return Unexpected(errors::New("ended at %d", at));
    const std::size_t n = std::min({p.size(), data.size() - off, most});
    std::memcpy(p.data(), data.data() + off, n);
    return n;
  };
}

// Lengths around the block, the padding and the worker's buffer, more
// streams at once than there are lanes, each told of its bytes in steps of
// its own from a thread of its own and read in short reads: every sum is
// the MD5 of its whole stream.
TEST(MD5Lanes, StreamsAtOnceGiveTheirOwnSums) {
  if (!Available()) GTEST_SKIP() << "no vector unit for the lanes";
  const std::vector<std::size_t> sizes = {0,  1,  55,         56,         63,         64,        65,
                                          119, 120, (64 << 10) - 1, 64 << 10, (64 << 10) + 1, (1 << 20) + 17};
  std::vector<std::string> data;
  for (std::size_t i = 0; i < sizes.size(); ++i) data.push_back(Random(sizes[i], i + 1));
  ASSERT_GT(data.size(), kLanes);
  std::vector<std::string> sums(data.size());
  std::vector<std::string> errs(data.size());
  std::vector<std::thread> writers;
  for (std::size_t i = 0; i < data.size(); ++i) {
    writers.emplace_back([&, i] {
      auto h = FileHasher::Start(ReaderOf(data[i], 1000 + 97 * i));
      if (!h) return;
      const std::size_t step = 4093 * (i + 1);
      for (std::size_t to = 0; to < data[i].size();) {
        to = std::min(data[i].size(), to + step);
        h->Advance(static_cast<int64_t>(to));
      }
      auto sum = h->Finish();
      if (sum) {
        sums[i] = *sum;
      } else {
        errs[i] = sum.error().Message();
      }
    });
  }
  for (auto& t : writers) t.join();
  for (std::size_t i = 0; i < data.size(); ++i) {
    SCOPED_TRACE(sizes[i]);
    EXPECT_EQ(errs[i], "");
    EXPECT_EQ(sums[i], Reference(data[i]));
  }
}

// Streams handed over where their bytes stand, beside streams read into
// rings, more of them than there are lanes, each from a thread of its own in
// parts of its own size (whole blocks, the last one any length) through a
// ring of a few parts reused once hashed: every sum is its stream's MD5.
TEST(MD5Lanes, FedStreamsHashTheirBytesWhereTheyStand) {
  if (!Available()) GTEST_SKIP() << "no vector unit for the lanes";
  const std::vector<std::size_t> sizes = {0, 1, 63, 64, 65, 4096, 100000, (1 << 20) + 17, 333333, 64 * 1000};
  std::vector<std::string> data;
  for (std::size_t i = 0; i < sizes.size(); ++i) data.push_back(Random(sizes[i], 50 + i));
  std::vector<std::string> sums(data.size() + 4), errs(data.size() + 4);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < data.size(); ++i) {
    threads.emplace_back([&, i] {
      auto h = FileHasher::StartFed();
      if (!h) return;
      constexpr std::size_t kParts = 3;
      const std::size_t part = 64 * (1 + 37 * i);
      std::vector<uint8_t> ring(kParts * part);
      std::vector<int64_t> ends(kParts, 0);
      int64_t fed = 0;
      for (std::size_t k = 0; fed < static_cast<int64_t>(data[i].size()); ++k) {
        uint8_t* at = ring.data() + (k % kParts) * part;
        if (k >= kParts) h->WaitHashed(ends[k % kParts]);
        EXPECT_TRUE(k < kParts || h->Hashed(ends[k % kParts]));
        const std::size_t n = std::min(part, data[i].size() - static_cast<std::size_t>(fed));
        std::memcpy(at, data[i].data() + fed, n);
        h->Feed(std::span<const uint8_t>(at, n));
        fed += static_cast<int64_t>(n);
        ends[k % kParts] = fed;
      }
      auto sum = h->Finish();
      sum ? void(sums[i] = *sum) : void(errs[i] = sum.error().Message());
    });
  }
  const std::string read = Random(300000, 99);
  for (std::size_t j = 0; j < 4; ++j) {
    threads.emplace_back([&, j] {
      auto h = FileHasher::Start(ReaderOf(read, 4096 + j));
      if (!h) return;
      h->Advance(static_cast<int64_t>(read.size()));
      auto sum = h->Finish();
      sum ? void(sums[data.size() + j] = *sum) : void(errs[data.size() + j] = sum.error().Message());
    });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < sums.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(errs[i], "");
    EXPECT_EQ(sums[i], Reference(i < data.size() ? data[i] : read));
  }
}

// A fed part that is not whole blocks must be the last: another after it
// fails the stream, and its owner waits for nothing.
TEST(MD5Lanes, FedPartBeforeTheEndMustBeWholeBlocks) {
  if (!Available()) GTEST_SKIP() << "no vector unit for the lanes";
  const std::string data = Random(200, 3);
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  auto h = FileHasher::StartFed();
  ASSERT_TRUE(h);
  h->Feed(std::span<const uint8_t>(p, 100));
  h->Feed(std::span<const uint8_t>(p + 100, 100));
  h->WaitHashed(200);
  auto sum = h->Finish();
  ASSERT_FALSE(sum);
  EXPECT_EQ(sum.error().Message(), "md5 lanes: a part of the stream before its end is not whole blocks");
}

// Told at once of more than its ring holds, a stream reads on as the worker
// hashes and frees room, beside another stream that finishes first.
TEST(MD5Lanes, MoreThanTheRingAtOnce) {
  if (!Available()) GTEST_SKIP() << "no vector unit for the lanes";
  const std::string big = Random((3 << 20) + 5, 7), small = Random(200, 8);
  auto a = FileHasher::Start(ReaderOf(big, 1 << 20));
  auto b = FileHasher::Start(ReaderOf(small, 64));
  ASSERT_TRUE(a && b);
  b->Advance(static_cast<int64_t>(small.size()));
  a->Advance(static_cast<int64_t>(big.size()));
  auto sb = b->Finish();
  auto sa = a->Finish();
  ASSERT_TRUE(sa && sb);
  EXPECT_EQ(*sa, Reference(big));
  EXPECT_EQ(*sb, Reference(small));
}

// A stream whose bytes are not all there fails with its read's error; the
// streams beside it are not disturbed, and a hasher dropped without
// finishing still ends.
TEST(MD5Lanes, ReadErrorEndsOnlyItsStream) {
  if (!Available()) GTEST_SKIP() << "no vector unit for the lanes";
  const std::string shortData = Random(1000, 1), whole = Random(300000, 2);
  auto bad = FileHasher::Start(ReaderOf(shortData, 1 << 20));
  auto good = FileHasher::Start(ReaderOf(whole, 1 << 20));
  {
    auto dropped = FileHasher::Start(ReaderOf(whole, 512));
    dropped->Advance(200000);
  }
  ASSERT_TRUE(bad && good);
  bad->Advance(5000);
  good->Advance(static_cast<int64_t>(whole.size()));
  auto failed = bad->Finish();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "ended at 1000");
  auto sum = good->Finish();
  ASSERT_TRUE(sum);
  EXPECT_EQ(*sum, Reference(whole));
}

// The routine itself over whole blocks, lane by lane, and the end of a
// stream with its padding, with each instruction set the processor runs.
TEST(MD5Lanes, BlocksAndSumMatchTheReference) {
  if (!Available()) GTEST_SKIP() << "no vector unit for the lanes";
  const auto names = RoutineNames();
  for (std::string_view name : names) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(UseRoutine(name));
    std::vector<std::string> data;
    State states[kLanes];
    State* st[kLanes];
    const uint8_t* in[kLanes];
    for (std::size_t i = 0; i < kLanes; ++i) {
      data.push_back(Random(64 * 5 + i * 7, 100 + i));
      states[i] = kInitial;
      st[i] = &states[i];
      in[i] = reinterpret_cast<const uint8_t*>(data[i].data());
    }
    Blocks(st, in, 5);
    for (std::size_t i = 0; i < kLanes; ++i) {
      SCOPED_TRACE(i);
      const auto* tail = reinterpret_cast<const uint8_t*>(data[i].data()) + 64 * 5;
      EXPECT_EQ(Sum(states[i], tail, data[i].size() - 64 * 5, data[i].size()), Reference(data[i]));
    }
  }
  EXPECT_FALSE(UseRoutine("none such"));
  ASSERT_TRUE(UseRoutine(names.front()));
}

// The MD5 of one stream, beside the lanes: every length around the block and its padding, and a long stream, each
// written whole, byte by byte and in uneven writes that straddle the
// blocks, with a sum taken part way that leaves the stream as it was.
TEST(MD5, SumsMatchTheCryptoLibrary) {
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 200; ++n) lengths.push_back(n);
  lengths.push_back((1 << 20) + 13);
  for (const std::size_t n : lengths) {
    SCOPED_TRACE(n);
    const std::string data = Random(n, n + 1);
    const std::string want = Reference(data);
    for (const std::size_t step : {n + 1, std::size_t{1}, std::size_t{7}, std::size_t{63}, std::size_t{65},
                                   std::size_t{4096}}) {
      SCOPED_TRACE(step);
      md5::Hasher h;
      std::string early;
      for (std::size_t at = 0; at < n; at += step) {
        h.Write(data.data() + at, std::min(step, n - at));
        if (early.empty() && at + step >= n / 2) {
          early = h.Sum();
          EXPECT_EQ(early, Reference(data.substr(0, std::min(at + step, n))));
        }
      }
      EXPECT_EQ(h.Sum(), want);
      EXPECT_EQ(h.Sum(), want);  // Sum leaves the state as it was
    }
  }
}

// Two streams hashed at once come out as each hashed alone, whatever their
// states and bytes: the steps of one never reach into the other's.
TEST(MD5, TwoStreamsAtOnceAsEachAlone) {
  for (const std::size_t blocks : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{37}}) {
    SCOPED_TRACE(blocks);
    const std::string x = Random(64 * blocks, 100 + blocks), y = Random(64 * blocks, 200 + blocks);
    const auto* px = reinterpret_cast<const uint8_t*>(x.data());
    const auto* py = reinterpret_cast<const uint8_t*>(y.data());
    std::array<uint32_t, 4> one = kInitial, other = {1, 2, 3, 4};
    std::array<uint32_t, 4> wantOne = one, wantOther = other;
    md5::Blocks(wantOne, px, blocks);
    md5::Blocks(wantOther, py, blocks);
    md5::Blocks2(one, px, other, py, blocks);
    EXPECT_EQ(one, wantOne);
    EXPECT_EQ(other, wantOther);
  }
}

// The kind registered as md5 hashes with it, as its hexadecimal sum shows.
TEST(MD5, IsTheRegisteredKind) {
  RegisterBuiltins();
  const std::string data = Random(100000, 7);
  auto mh = NewMultiHasherTypes(NewHashSet(MD5));
  ASSERT_TRUE(mh);
  mh->WriteString(data);
  EXPECT_EQ(*mh->Sum(MD5), Reference(data));
}

}  // namespace
}  // namespace ferrow::fs::hash::md5lanes
