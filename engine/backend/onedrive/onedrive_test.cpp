#include "backend/onedrive/onedrive.h"

#include <gtest/gtest.h>

#include <string>

#include "backend/onedrive/quickxorhash/quickxorhash.h"

namespace ferrow::backend::onedrive {
namespace {

TEST(Register, QuickXorIsTheTenthKind) {
  EXPECT_EQ(QuickXorHashType(), fs::hash::None);
  Register();
  Register();  // a second call registers nothing more
  const fs::hash::Type t = QuickXorHashType();
  EXPECT_EQ(t, fs::hash::Type(512));
  EXPECT_EQ(fs::hash::Supported(), fs::hash::Set(1023));
  EXPECT_EQ(t.String(), "quickxor");
  EXPECT_EQ(fs::hash::Width(t, false), 40);
  EXPECT_EQ(fs::hash::Width(t, true), 28);
  for (std::string_view name : {"quickxor", "QuickXor", "QuickXorHash"}) {
    fs::hash::Type got;
    ASSERT_FALSE(got.Set(name)) << name;
    EXPECT_EQ(got, t) << name;
  }
  const std::string help = fs::hash::HelpString(0);
  EXPECT_TRUE(help.ends_with("  * xxh128\n  * quickxor\n")) << help;
}

// The kind computes through the multi-hasher as the digest does, on the
// writer's thread for small writes and beside another kind on the
// hasher's workers for large ones.
TEST(Register, MultiHasherSums) {
  Register();
  const fs::hash::Type t = QuickXorHashType();
  std::string data(3 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + (i >> 11));
  for (fs::hash::Set set : {fs::hash::NewHashSet(t), fs::hash::NewHashSet(t, fs::hash::SHA1)}) {
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{5000}, data.size()}) {
      const std::string_view part = std::string_view(data).substr(0, n);
      auto m = fs::hash::NewMultiHasherTypes(set);
      ASSERT_TRUE(m.has_value());
      m->Write(io::AsBytes(part));
      quickxorhash::quickXorHash want;
      want.Write(io::AsBytes(part));
      Result<std::string> raw = m->Sum(t);
      ASSERT_TRUE(raw.has_value());
      EXPECT_EQ(*raw, want.Sum()) << n;
      EXPECT_EQ(m->SumString(t, false)->size(), 40u) << n;
    }
  }
}

}  // namespace
}  // namespace ferrow::backend::onedrive
