/*
 * Checks the lookup order, the saving and the text forms of the settings maps. The lookup tests
 * give several sources the same key with different values, so the answer shows which source won.
 * The encoding tests merge a packed word into a map that already has a key, and tell the failing
 * stage by the error's prefix.
 */
#include "fs/config/configmap/configmap.h"

#include <gtest/gtest.h>

namespace ferrow::fs::config::configmap {
namespace {

TEST(Map, GettersAnswerByPriorityAndSettersAllSave) {
  auto direct = std::make_shared<Simple>(Simple{{"a", "direct"}});
  auto file = std::make_shared<Simple>(Simple{{"a", "file"}, {"b", "file"}});
  auto defaults = std::make_shared<Simple>(Simple{{"a", "default"}, {"b", "default"}, {"c", ""}});
  Map m;
  // The getters are added out of rank order, so the answers below depend on AddGetter sorting
  // them.
  m.AddGetter(defaults, PriorityDefaults).AddGetter(direct, PriorityDirect).AddGetter(file, PriorityFile);
  EXPECT_EQ(m.Get("a"), "direct");
  EXPECT_EQ(m.Get("b"), "file");
  EXPECT_EQ(m.Get("c"), "") << "a found empty value is found";
  EXPECT_EQ(m.Get("d"), std::nullopt);
  // The bound 0 ends the walk before the file getter at priority 1, although that one has the key.
  EXPECT_EQ(m.GetPriority("b", PriorityDirect), std::nullopt);
  EXPECT_EQ(m.GetPriority("b", PriorityFile), "file");

  m.ClearGetters(PriorityDirect);
  EXPECT_EQ(m.Get("a"), "file");

  auto s1 = std::make_shared<Simple>();
  auto s2 = std::make_shared<Simple>();
  m.AddSetter(s1).AddSetter(s2);
  m.Set("k", "v");
  EXPECT_EQ(s1->Get("k"), "v");
  EXPECT_EQ(s2->Get("k"), "v");
  m.ClearSetters();
  m.Set("k", "w");
  // With no setters left the second Set reaches nothing, so s1 still has the first value.
  EXPECT_EQ(s1->Get("k"), "v");
}

TEST(Map, EqualPrioritiesKeepTheirOrder) {
  Map m;
  m.AddGetter(std::make_shared<Simple>(Simple{{"k", "first"}}), PriorityDirect);
  m.AddGetter(std::make_shared<Simple>(Simple{{"k", "second"}}), PriorityDirect);
  EXPECT_EQ(m.Get("k"), "first");
}

TEST(Simple, StringQuotesValues) {
  EXPECT_EQ(Simple().String(), "");
  EXPECT_EQ((Simple{{"a", "x"}}).String(), "a='x'");
  EXPECT_EQ((Simple{{"b", "x"}, {"a", "it's"}}).String(), "a='it''s',b='x'");
}

TEST(Simple, EncodeDecodeRoundTrip) {
  Simple m{{"client_id", "abc"}, {"token", "{\"access\":\"x y\"}"}, {"empty", ""}};
  auto word = m.Encode();
  ASSERT_TRUE(word);
  EXPECT_EQ(word->find('='), std::string::npos);
  Simple back{{"other", "kept"}};
  // Spread over lines with spaces, as a long word is pasted.
  std::string broken = word->substr(0, 10) + "\n  " + word->substr(10);
  // An Error tests true on failure, so false here means the word was read.
  ASSERT_FALSE(back.Decode(broken));
  EXPECT_EQ(back.Get("token"), m.Get("token"));
  EXPECT_EQ(back.Get("other"), "kept");
  // Three decoded keys join the one that was there before.
  EXPECT_EQ(back.size(), 4u);
  EXPECT_EQ(*Simple().Encode(), "");
  EXPECT_FALSE(back.Decode("  \n"));
}

TEST(Simple, DecodeErrors) {
  Simple m;
  // The exclamation mark is outside the base64 alphabet, so this fails before any JSON is parsed;
  // the next word passes base64 and fails as JSON.
  EXPECT_EQ(m.Decode("!!!").Message().rfind("decode simple map: ", 0), 0u);
  EXPECT_EQ(m.Decode("bm90IGpzb24").Message().rfind("parse simple map: ", 0), 0u);  // "not json"
  EXPECT_TRUE(m.empty());
}

}  // namespace
}  // namespace ferrow::fs::config::configmap
