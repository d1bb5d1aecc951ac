#include "backend/backends.h"

#include <gtest/gtest.h>

#include "fs/registry.h"

namespace ferrow::backend {
namespace {

TEST(RegisterBackends, LocalCryptDriveAndOnce) {
  RegisterBackends();
  RegisterBackends();
  auto registry = fs::Registry();
  ASSERT_FALSE(registry.empty());
  ASSERT_GE(registry.size(), 3u);
  EXPECT_EQ(registry[0]->Name, "local");
  EXPECT_EQ(registry[1]->Name, "crypt");
  EXPECT_EQ(registry[2]->Name, "drive");
  int locals = 0, crypts = 0, drives = 0;
  for (const auto& info : registry) {
    locals += info->Name == "local";
    crypts += info->Name == "crypt";
    drives += info->Name == "drive";
  }
  EXPECT_EQ(locals, 1);
  EXPECT_EQ(crypts, 1);
  EXPECT_EQ(drives, 1);
}

}  // namespace
}  // namespace ferrow::backend
