/*
 * Checks the hash registry, the sets of kinds, the multi-hasher and the CRC-32 and BLAKE3 code
 * beneath it. Expected sums come from fixed vectors, from zlib, from the b3sum program, or from a
 * simpler route through the same code. Tests on the HashTest fixture need the process-wide
 * registry filled first; the Crc32 and Blake3 suites call their routines directly and need no
 * registry. Random inputs come from generators with fixed seeds, so a failure repeats on the next
 * run.
 */
#include "fs/hash/hash.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

#include "base/context/context.h"
#include "base/process/process.h"
#include "fs/hash/blake3.h"
#include "fs/hash/crc32.h"

namespace ferrow::fs::hash {
namespace {

class HashTest : public ::testing::Test {
 protected:
  // Runs before each test of the fixture. The registry outlives the tests and is not reset, so a
  // kind registered by one test would stay for the others and upset those that expect exactly
  // nine.
  void SetUp() override { RegisterBuiltins(); }
};

// The period of 251 is prime, so it lines up with neither 64-byte blocks nor 1024-byte chunks:
// byte 1024 is 1024 % 251 = 20, not 0. Neighbouring chunks therefore differ, and mixing up their
// order changes the sum.
std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

TEST_F(HashTest, BuiltinsInOrder) {
  RegisterBuiltins();  // a second call changes nothing
  // Nine kinds take the bits 1 to 256, which add up to 511.
  EXPECT_EQ(Supported(), Set(511));
  struct Case {
    Type t;
    std::string_view name;
    // width64 is the padded base64 length, 4 * ((width + 5) / 6) in integer division: md5 has 32
    // digits, 37 / 6 = 6, so 24; crc32 has 8 digits, 13 / 6 = 2, so 8.
    int width, width64;
  } cases[] = {
      {MD5, "md5", 32, 24},         {SHA1, "sha1", 40, 28},     {Whirlpool, "whirlpool", 128, 88},
      {CRC32, "crc32", 8, 8},       {SHA256, "sha256", 64, 44}, {SHA512, "sha512", 128, 88},
      {BLAKE3, "blake3", 64, 44},   {XXH3, "xxh3", 16, 12},     {XXH128, "xxh128", 32, 24},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.t.String(), c.name);
    EXPECT_EQ(Width(c.t, false), c.width) << c.name;
    EXPECT_EQ(Width(c.t, true), c.width64) << c.name;
  }
  // 512 is the next free bit, unknown as long as nothing in this test program registers a tenth
  // kind.
  EXPECT_EQ(Width(Type(512), false), 0);
  EXPECT_EQ(HelpString(2),
            "  Supported hashes are:\n    * md5\n    * sha1\n    * whirlpool\n    * crc32\n    * sha256\n"
            "    * sha512\n    * blake3\n    * xxh3\n    * xxh128\n");
}

// Names are looked up in lower case, aliases exactly as given. "Sha-1" fails both ways: "sha-1" is
// no name, and the alias is "SHA-1". "NONE" fails because only two spellings of none are accepted.
TEST_F(HashTest, TypeSet) {
  struct Case {
    std::string_view in;
    Type want;
    bool ok;
  } cases[] = {
      {"MD5", MD5, true},       {"md5", MD5, true},         {"Md5", MD5, true},
      {"XXH3", XXH3, true},     {"SHA-1", SHA1, true},      {"Sha-1", None, false},
      {"none", None, true},     {"None", None, true},       {"NONE", None, false},
      {"CRC-32", CRC32, true},  {"QuickXorHash", None, false}, {"", None, false},
  };
  for (const auto& c : cases) {
    // Starts from a kind that no case asks for, so a failed Set that wrongly cleared or changed
    // the value would show.
    Type t = SHA512;
    Error err = t.Set(c.in);
    if (!c.ok) {
      ASSERT_TRUE(err) << c.in;
      EXPECT_EQ(err.Message(), "unknown hash type \"" + std::string(c.in) + "\"");
      EXPECT_EQ(t, SHA512);
      continue;
    }
    ASSERT_FALSE(err) << c.in;
    EXPECT_EQ(t, c.want) << c.in;
  }
  EXPECT_EQ(None.String(), "none");
  EXPECT_EQ(Type::ValueType(), "string");
  // An unregistered bit gives a message instead of ending the program; 1024 is 0x400.
  EXPECT_EQ(Type(1024).String(), "internal error: unknown hash type: 0x400");
}

TEST_F(HashTest, SetOperations) {
  EXPECT_EQ(NewHashSet(MD5, SHA1).String(), "[md5, sha1]");
  EXPECT_EQ(Set().String(), "[]");
  Set s = NewHashSet(CRC32, SHA1);
  // The mask is 8 | 2 = 10, whose lowest bit is 2, whatever order the kinds were given in.
  EXPECT_EQ(s.GetOne(), SHA1);
  EXPECT_EQ(Set().GetOne(), None);
  EXPECT_EQ(s.Count(), 2);
  EXPECT_TRUE(NewHashSet(SHA1).SubsetOf(s));
  EXPECT_FALSE(s.SubsetOf(NewHashSet(SHA1)));
  EXPECT_TRUE(s.Contains(CRC32));
  EXPECT_FALSE(s.Contains(MD5));
  EXPECT_EQ(s.Overlap(NewHashSet(CRC32, MD5)), NewHashSet(CRC32));
  EXPECT_EQ(s.Array(), (std::vector<Type>{SHA1, CRC32}));
  // Add changes s itself as well as returning the result, which the count of 3 below relies on.
  EXPECT_EQ(s.Add(MD5), NewHashSet(MD5, SHA1, CRC32));
  EXPECT_EQ(s.Count(), 3);
  // The top bit is a set member like any other.
  Set top(INT64_MIN);
  // GetOne works on the unsigned value, because negating INT64_MIN as a signed number would
  // overflow.
  EXPECT_EQ(top.GetOne().Int64(), INT64_MIN);
  EXPECT_EQ(top.Count(), 1);
}

// With two kinds these few bytes are only gathered at first; reading the sums is what feeds them
// to the digests, on this thread, since they are far below the size that starts workers.
TEST_F(HashTest, MultiHasher) {
  auto m = NewMultiHasherTypes(NewHashSet(MD5, CRC32));
  ASSERT_TRUE(m);
  m->WriteString("a");
  m->WriteString("bc");
  EXPECT_EQ(m->Size(), 3);
  EXPECT_EQ(m->Sums(), (std::map<Type, std::string>{{MD5, "900150983cd24fb0d6963f7d28e17f72"}, {CRC32, "352441c2"}}));
  // The underscore shows the URL-safe alphabet, and 16 raw bytes leave two padding signs.
  EXPECT_EQ(*m->SumString(MD5, true), "kAFQmDzST7DWlj99KOF_cg==");
  // Sum gives the four raw bytes, not the eight hexadecimal digits.
  EXPECT_EQ(m->Sum(CRC32)->size(), 4u);
  // SHA1 is registered but not in this hasher, which is enough for ErrUnsupported.
  auto missing = m->SumString(SHA1, false);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrUnsupported));
  EXPECT_EQ(missing.error().Message(), "hash type not supported");
  EXPECT_FALSE(m->Sum(SHA1));
  // Reading out does not end the computation.
  m->WriteString("d");
  EXPECT_EQ(*m->SumString(MD5, false), "e2fc714c4727ee9395f324cd2e7f331f");
}

TEST_F(HashTest, EveryKindOverOneStream) {
  struct Case {
    Type t;
    std::string_view empty, abc;
  } cases[] = {
      {MD5, "d41d8cd98f00b204e9800998ecf8427e", "900150983cd24fb0d6963f7d28e17f72"},
      {SHA1, "da39a3ee5e6b4b0d3255bfef95601890afd80709", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {Whirlpool,
       "19fa61d75522a4669b44e39c1d2e1726c530232130d407f89afee0964997f7a73e83be698b288febcf88e3e03c4f0757ea8964e59b63d9"
       "3708b138cc42a66eb3",
       "4e2448a4c6f486bb16b6562c73b4020bf3043e3a731bce721ae1b303d97e6d4c7181eebdb6c57e277d0e34957114cbd6c797fc9d95d8b5"
       "82d225292076d4eef5"},
      {CRC32, "00000000", "352441c2"},
      {SHA256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {SHA512,
       "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a"
       "81a538327af927da3e",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce8"
       "0e2a9ac94fa54ca49f"},
      {BLAKE3, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262",
       "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85"},
      {XXH3, "2d06800538d394c2", "78af5f94892f3950"},
      {XXH128, "99aa06d3014798d86001c324468d497f", "06b05ab6733a618578af5f94892f3950"},
  };
  // The empty input checks the sum of a digest that was given no bytes. For "abc" the XXH128 sum
  // ends in the XXH3 one, so swapping its two halves would show.
  for (std::string_view input : {std::string_view(""), std::string_view("abc")}) {
    io::StringReader r{std::string(input)};
    auto sums = StreamTypes(r, Supported());
    ASSERT_TRUE(sums);
    ASSERT_EQ(sums->size(), 9u);
    for (const auto& c : cases) {
      EXPECT_EQ(sums->at(c.t), input.empty() ? c.empty : c.abc) << c.t.String() << " of \"" << input << "\"";
      EXPECT_EQ(static_cast<int>(sums->at(c.t).size()), Width(c.t, false));
    }
  }
}

TEST_F(HashTest, UnknownKinds) {
  // The message prints the whole requested mask, not just the unknown bits: below, 512 + 1 gives
  // 00000201.
  auto m = NewMultiHasherTypes(Set(1024));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), "requested set 00000400 contains unknown hash types");
  io::StringReader r{"x"};
  auto sums = StreamTypes(r, NewHashSet(MD5, Type(512)));
  ASSERT_FALSE(sums);
  EXPECT_EQ(sums.error().Message(), "requested set 00000201 contains unknown hash types");
}

// Random bytes, the same on every run.
std::string RandomBytes(std::size_t n, uint64_t seed) {
  // The standard fixes the output of mt19937_64, so a seed gives the same bytes on every platform;
  // each draw supplies one byte, its low eight bits.
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Every kind at once over a stream of many batches, in writes of every
// shape, gives each kind's sum computed alone; reading sums midway and
// moving the hasher change nothing.
TEST_F(HashTest, AllKindsAtOnceMatchEachAlone) {
  const std::string all = RandomBytes(5 * (1 << 20) + 12345, 7);
  // The size is five whole batches of 1 MiB and a remainder that is fed only when sums are read.
  // Big writes skip the gathering; odd ones make batches span writes: 1 + 7 + 1000 bytes are
  // waiting when the fourth write fills the batch and leaves 1009 over. The 700000-byte case never
  // fills a batch, so its workers start only when the sums are read.
  struct Case {
    std::string_view name;
    Set set;
    std::size_t size;
    std::vector<std::size_t> writes;  // sizes in turn, the last one repeated
  } cases[] = {
      {"all in big writes", Supported(), all.size(), {3 << 20}},
      {"all in copy-sized writes", Supported(), all.size(), {32 * 1024}},
      {"all in odd writes", Supported(), all.size(), {1, 7, 1000, (1 << 20) + 1, 300001}},
      {"md5 sha1 crc32", NewHashSet(MD5, SHA1, CRC32), all.size(), {(1 << 20) - 1, 2 << 20, 65536}},
      {"all, less than a batch", Supported(), 700000, {4096}},
  };
  for (const auto& c : cases) {
    const std::string_view data = std::string_view(all).substr(0, c.size);
    // A hasher of one kind feeds its digest directly, with no gathering and no threads, so it is a
    // reference independent of what is tested here.
    auto alone = [&](Type t, std::size_t upto) {
      auto m = NewMultiHasherTypes(NewHashSet(t));
      m->Write(io::AsBytes(data.substr(0, upto)));
      return *m->SumString(t, false);
    };
    auto m = NewMultiHasherTypes(c.set);
    ASSERT_TRUE(m);
    std::size_t at = 0, i = 0;
    bool looked = false;
    while (at < data.size()) {
      // i goes on counting writes after the list of sizes is used up; the last size is then
      // repeated, cut to what is left.
      std::size_t n = std::min(c.writes[std::min(i++, c.writes.size() - 1)], data.size() - at);
      m->Write(io::AsBytes(data.substr(at, n)));
      at += n;
      // True once, after the fourth write; the case of big writes ends after two and is not moved.
      // Queued jobs hold pointers to digests on the heap, which stay in place when the hasher
      // changes hands.
      if (i == 4) {
        // Moved while its workers may still be busy.
        MultiHasher moved = std::move(*m);
        *m = std::move(moved);
      }
      // Taken once, at the first write that passes 2 MiB, with more data still to come, so the
      // final sums also show that reading midway disturbed nothing.
      if (!looked && at > (2 << 20)) {
        // A sum midway covers what was written so far.
        looked = true;
        for (Type t : c.set.Array()) EXPECT_EQ(*m->SumString(t, false), alone(t, at)) << c.name << " midway";
      }
    }
    EXPECT_EQ(m->Size(), static_cast<int64_t>(data.size()));
    auto sums = m->Sums();
    for (Type t : c.set.Array()) EXPECT_EQ(sums.at(t), alone(t, data.size())) << c.name << ": " << t.String();
  }
}

// Every routine of this processor against zlib: every length up to a few
// hundred bytes at every alignment, chained from earlier sums, and large
// inputs split at odd places.
TEST(Crc32, RoutinesMatchZlib) {
  // The extra 8192 bytes leave room for the longest input, 1 MiB + 4095, at the largest offset,
  // 63.
  const std::string data = RandomBytes((1 << 20) + 8192, 11);
  const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
  std::mt19937_64 rng(3);
  auto routines = Crc32Routines();
  ASSERT_EQ(std::string_view(routines.front().name), "zlib");
  for (const auto& r : routines) {
    for (std::size_t n = 0; n <= 600; ++n) {
      // One offset is drawn for each length. Even lengths start a new sum, odd ones continue from
      // a random earlier value.
      std::size_t offset = rng() % 64;
      auto start = n % 2 == 0 ? 0u : static_cast<uint32_t>(rng());
      ASSERT_EQ(r.update(start, bytes + offset, n), crc32_z(start, bytes + offset, n))
          << r.name << ": " << n << " bytes at offset " << offset << " from " << start;
    }
    for (std::size_t n : {std::size_t{4096}, std::size_t{1} << 20, (std::size_t{1} << 20) + 4095}) {
      // split lies between 0 and n - 1, so the first part may be empty but the second never is.
      std::size_t offset = rng() % 64, split = rng() % n;
      uint32_t want = static_cast<uint32_t>(crc32_z(0, bytes + offset, n));
      EXPECT_EQ(r.update(0, bytes + offset, n), want) << r.name << ": " << n << " bytes";
      EXPECT_EQ(r.update(r.update(0, bytes + offset, split), bytes + offset + split, n - split), want)
          << r.name << ": " << n << " bytes split at " << split;
    }
  }
  EXPECT_EQ(Crc32Update(0, "abc", 3), 0x352441c2u);
}

// Delivers one byte, then fails on each later read, so the error arrives after some data has
// already been hashed. Read needs room for at least one byte.
class FailingReader : public io::Reader {
 public:
  explicit FailingReader(Error err) : err_(std::move(err)) {}
  io::IOResult Read(io::Bytes p) override {
    if (!sent_) {
      sent_ = true;
      p[0] = 'x';
      return {1, nullptr};
    }
    return {0, err_};
  }

 private:
  Error err_;
  bool sent_ = false;
};

TEST_F(HashTest, StreamReadError) {
  Error broken = errors::Sentinel("disk on fire");
  FailingReader r(broken);
  auto sums = StreamTypes(r, NewHashSet(MD5));
  ASSERT_FALSE(sums);
  // Equality with the sentinel, not just a matching message, checks that the reader's error comes
  // through as it was.
  EXPECT_EQ(sums.error(), broken);
}

std::string Hex(const std::array<uint8_t, 32>& b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t c : b) out += {kDigits[c >> 4], kDigits[c & 15]};
  return out;
}

// piece must not be 0, or the loop would never advance. Empty data makes no Update call at all, so
// Finalize works on a fresh state.
std::string Blake3Of(std::string_view data, std::size_t piece) {
  Blake3 h;
  for (std::size_t i = 0; i < data.size(); i += piece) {
    auto part = data.substr(i, piece);
    h.Update(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(part.data()), part.size()));
  }
  return Hex(h.Finalize());
}

// Vectors computed by b3sum; the inputs cover one block, one chunk, the
// chunk boundary and trees of several levels.
TEST(Blake3, MatchesReference) {
  // A chunk is 1024 bytes: 1024 fills exactly one, 1025 puts a single byte in a second and so
  // needs the first parent node, and 102400 is 100 chunks, a tree of 64 + 32 + 4.
  struct Case {
    std::size_t n;
    std::string_view want;
  } cases[] = {
      {1023, "10108970eeda3eb932baac1428c7a2163b0e924c9a9e25b35bba72b28f70bd11"},
      {1024, "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7"},
      {1025, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444"},
      {2049, "5f4d72f40d7a5f82b15ca2b2e44b1de3c2ef86c426c95c1af0b6879522563030"},
      {8193, "bab6c09cb8ce8cf459261398d2e7aef35700bf488116ceb94a36d0f5f1b7bc3b"},
      {102400, "bc3e3d41a1146b069abffad3c0d44860cf664390afce4d9661f7902e7943e085"},
  };
  EXPECT_EQ(Blake3Of("", 1), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(Blake3Of("abc", 1), "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
  for (const auto& c : cases) {
    std::string data = Pattern(c.n);
    // Writes of every shape: bytes one at a time, sizes that straddle
    // block and chunk boundaries, and all at once.
    for (std::size_t piece : {std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{65}, std::size_t{1000},
                              std::size_t{1024}, std::size_t{4097}, c.n}) {
      EXPECT_EQ(Blake3Of(data, piece), c.want) << c.n << " bytes in writes of " << piece;
    }
  }
}

// Inputs of many chunks, with lengths that leave the tree of chaining
// values unbalanced, against the b3sum program itself.
TEST(Blake3, MatchesB3sum) {
  if (!process::LookPath("b3sum")) GTEST_SKIP() << "b3sum is not installed";
  for (std::size_t n : {std::size_t{31 * 1024 + 7}, std::size_t{1 << 20}, std::size_t{3 * (1 << 20) + 4095}}) {
    std::string data = Pattern(n);
    // In the plain pattern, chunks that lie 251 apart hold the same bytes. Changing every 4099th
    // byte by a value that grows with its position breaks up this repetition.
    for (std::size_t i = 0; i < n; i += 4099) data[i] = static_cast<char>(data[i] ^ (i >> 12));
    // The data goes in on standard input, and --no-names leaves only the sum and a newline in the
    // output, hence the "\n" added in the comparison.
    auto out = process::Run(context::Background(), process::Command{.argv = {"b3sum", "--no-names"}, .stdin_data = data});
    ASSERT_TRUE(out) << out.error().Message();
    ASSERT_TRUE(out->status.Success()) << out->stderr_data;
    EXPECT_EQ(Blake3Of(data, 10007) + "\n", out->stdout_data) << n << " bytes";
  }
}

// Every way this processor hashes (chunk by chunk, subtrees in portable
// code, each vector width) gives the same sums: on the reference vectors,
// and on random inputs whose lengths fall around subtree sizes, in writes
// of random sizes.
TEST(Blake3, EveryPathAgrees) {
  auto widths = Blake3::LaneWidths();
  // Two checks need this order: width 0 must exist and come first, as the random inputs below take
  // it as their reference, and there must be another width to compare with it.
  ASSERT_GE(widths.size(), 2u);
  EXPECT_EQ(widths[0], 0u);
  auto of = [](std::size_t lanes, std::string_view data, std::size_t piece) {
    Blake3 h(lanes);
    for (std::size_t i = 0; i < data.size(); i += piece) {
      auto part = data.substr(i, piece);
      h.Update(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(part.data()), part.size()));
    }
    return Hex(h.Finalize());
  };
  const std::string pattern = Pattern(102400);
  for (std::size_t lanes : widths) {
    // A prefix of the pattern is itself the shorter pattern, so the vectors of MatchesReference
    // hold here too.
    EXPECT_EQ(of(lanes, std::string_view(pattern).substr(0, 2049), 2049),
              "5f4d72f40d7a5f82b15ca2b2e44b1de3c2ef86c426c95c1af0b6879522563030")
        << lanes;
    EXPECT_EQ(of(lanes, pattern, 4096), "bc3e3d41a1146b069abffad3c0d44860cf664390afce4d9661f7902e7943e085") << lanes;
  }
  const std::string data = RandomBytes(300 * 1024 + 64, 5);
  std::mt19937_64 rng(9);
  std::vector<std::size_t> lengths;
  // Each count gives three lengths, one byte below, at and above a whole number of chunks: 16
  // gives 16383, 16384 and 16385. The cast of -1 wraps around, and the unsigned sum wraps back to
  // the right value.
  for (std::size_t chunks : {1, 2, 3, 4, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128, 129, 255}) {
    for (int d : {-1, 0, 1}) lengths.push_back(chunks * 1024 + static_cast<std::size_t>(d));
  }
  for (int i = 0; i < 20; ++i) lengths.push_back(rng() % data.size());
  for (std::size_t n : lengths) {
    // The start is shifted by up to 63 bytes to vary alignment. A random length near the full size
    // may run past the end; substr then shortens the input, and every path still gets the same
    // bytes.
    std::string_view input = std::string_view(data).substr(rng() % 64, n);
    // A random length can be 0, and a piece of 0 would loop forever if any input remained, so it
    // is raised to 1.
    const std::string want = of(0, input, std::max<std::size_t>(n, 1));
    for (std::size_t lanes : widths) {
      for (std::size_t piece : {std::max<std::size_t>(n, 1), std::size_t{1024}, std::size_t{32768},
                                std::size_t{1 + rng() % 70000}}) {
        EXPECT_EQ(of(lanes, input, piece), want) << n << " bytes, " << lanes << " lanes, writes of " << piece;
      }
    }
  }
}

// Stops at 2049 bytes, one byte into the third chunk, so Finalize meets a partly filled chunk and
// a pending tree. The other 2951 bytes complete the 5000, and the sum must equal that of a single
// write.
TEST(Blake3, FinalizeLeavesStateAlone) {
  std::string data = Pattern(5000);
  Blake3 h;
  h.Update(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), 2049));
  EXPECT_EQ(Hex(h.Finalize()), "5f4d72f40d7a5f82b15ca2b2e44b1de3c2ef86c426c95c1af0b6879522563030");
  h.Update(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()) + 2049, 2951));
  EXPECT_EQ(Hex(h.Finalize()), Blake3Of(data, data.size()));
}

}  // namespace
}  // namespace ferrow::fs::hash
