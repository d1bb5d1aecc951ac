#include "fs/mimetype.h"

#include <gtest/gtest.h>

namespace ferrow::fs {
namespace {

// A registration replaces what an extension maps to, while the type it
// replaced still lists the extension; text types gain their charset.
TEST(MimeTypeTable, RegistrationReplacesAndLists) {
  EXPECT_EQ(TypeByExtension(".mimetest-nothing"), "");
  ASSERT_FALSE(AddExtensionType(".mimetest-a", "image/x-mimetest"));
  ASSERT_FALSE(AddExtensionType(".MimeTest-A", "image/mimetest"));
  EXPECT_EQ(TypeByExtension(".mimetest-a"), "image/mimetest");
  EXPECT_EQ(MimeTypeFromName("dir/photo.MIMETEST-A"), "image/mimetest");
  EXPECT_EQ(ExtensionsByType("image/x-mimetest"), std::vector<std::string>{".mimetest-a"});
  EXPECT_EQ(ExtensionsByType("image/mimetest"), std::vector<std::string>{".mimetest-a"});

  ASSERT_FALSE(AddExtensionType(".mimetest-t", "text/x-mimetest"));
  EXPECT_EQ(TypeByExtension(".mimetest-t"), "text/x-mimetest; charset=utf-8");
  ASSERT_FALSE(AddExtensionType(".mimetest-u", "text/x-mimetest; charset=latin1"));
  EXPECT_EQ(TypeByExtension(".mimetest-u"), "text/x-mimetest; charset=latin1");
  EXPECT_EQ(ExtensionsByType("text/x-mimetest; charset=utf-8"),
            (std::vector<std::string>{".mimetest-t", ".mimetest-u"}));

  EXPECT_TRUE(AddExtensionType("mimetest-b", "image/png"));
  EXPECT_TRUE(AddExtensionType(".mimetest-b", "not a type"));
  EXPECT_EQ(TypeByExtension(".mimetest-b"), "");
  // The built-in table lists its text types by their bare type too.
  auto txt = ExtensionsByType("text/plain");
  EXPECT_NE(std::find(txt.begin(), txt.end(), ".txt"), txt.end());
}

// A table registered for the first use lands as AddExtensionType would
// place it, whether the table is in use yet or not; rows it would refuse
// are passed over, and a later registration still replaces a row.
TEST(MimeTypeTable, TablesForTheFirstUse) {
  int calls = 0;
  AddExtensionTypesAtFirstUse([&calls](const ExtensionAdder& add) {
    ++calls;
    add(".mimetest-d", "application/x-mimetest-doc");
    add(".mimetest-e", "text/x-mimetest");
    add("mimetest-f", "image/png");
    add(".mimetest-g", "not a type");
  });
  EXPECT_EQ(TypeByExtension(".MIMETEST-D"), "application/x-mimetest-doc");
  EXPECT_EQ(TypeByExtension(".mimetest-e"), "text/x-mimetest; charset=utf-8");
  EXPECT_EQ(TypeByExtension("mimetest-f"), "");
  EXPECT_EQ(TypeByExtension(".mimetest-g"), "");
  EXPECT_EQ(calls, 1);
  ASSERT_FALSE(AddExtensionType(".mimetest-d", "application/x-mimetest-other"));
  EXPECT_EQ(TypeByExtension(".mimetest-d"), "application/x-mimetest-other");
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace ferrow::fs
