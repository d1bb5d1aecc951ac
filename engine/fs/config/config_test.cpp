#include "fs/config/config.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace ferrow::fs::config {
namespace {

TEST(DefaultStorageTest, KeepsSectionsInMemory) {
  auto s = NewDefaultStorage();
  EXPECT_FALSE(s->Load());
  EXPECT_FALSE(s->HasSection("a"));
  EXPECT_EQ(s->GetValue("a", "k"), std::nullopt);
  EXPECT_TRUE(s->GetKeyList("a").empty());
  s->SetValue("a", "k", "v");
  s->SetValue("a", "empty", "");
  s->SetValue("b", "k", "\"quoted\"");
  EXPECT_TRUE(s->HasSection("a"));
  EXPECT_EQ(s->GetValue("a", "empty"), "");
  EXPECT_EQ(s->GetValue("b", "other"), std::nullopt);
  EXPECT_EQ(s->Serialize(), R"({"a":{"empty":"","k":"v"},"b":{"k":"\"quoted\""}})");
  EXPECT_TRUE(s->DeleteKey("a", "k"));
  EXPECT_FALSE(s->DeleteKey("a", "k"));
  EXPECT_FALSE(s->DeleteKey("missing", "k"));
  s->DeleteSection("b");
  s->DeleteSection("missing");
  EXPECT_EQ(s->GetSectionList(), std::vector<std::string>{"a"});
  EXPECT_FALSE(s->Save());
}

TEST(ConfigPathTest, SetConfigPath) {
  struct Case {
    std::string path, want, err;
  } cases[] = {
      {"", "", ""},
      {"NUL", "", ""},
      {"dir/notfound", "", ""},
      {"C:\\dir\\notfound", "", ""},
      {"/etc/ferrow/ferrow.conf", "/etc/ferrow/ferrow.conf", ""},
      {"/etc//ferrow/./x.conf", "/etc/ferrow/x.conf", ""},
      {"rel.conf", (std::filesystem::current_path() / "rel.conf").string(), ""},
      {"dir/CON", "unchanged", "base file name is reserved windows device name (CON, PRN, AUX, NUL, COM[1-9], LPT[1-9])"},
      {"dir/name.", "unchanged", "base file name ends with a period"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(SetConfigPath("/unchanged"));
    Error err = SetConfigPath(c.path);
    EXPECT_EQ(err ? err.Message() : "", c.err) << c.path;
    EXPECT_EQ(GetConfigPath(), c.err.empty() ? c.want : "/unchanged") << c.path;
  }
  ASSERT_FALSE(SetConfigPath(""));
}

}  // namespace
}  // namespace ferrow::fs::config
