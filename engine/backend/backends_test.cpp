/*
 * Checks what RegisterBackends leaves in process-wide state: the backends in the registry and the
 * hash kind that comes with OneDrive.
 */
#include "backend/backends.h"

#include <gtest/gtest.h>

#include "backend/onedrive/onedrive.h"
#include "fs/hash/hash.h"
#include "fs/registry.h"

namespace ferrow::backend {
namespace {

TEST(RegisterBackends, LocalMegaCryptDriveAndOnce) {
  RegisterBackends();
  RegisterBackends();
  auto registry = fs::Registry();
  ASSERT_FALSE(registry.empty());
  ASSERT_GE(registry.size(), 4u);
  EXPECT_EQ(registry[0]->Name, "local");
  EXPECT_EQ(registry[1]->Name, "mega");
  EXPECT_EQ(registry[2]->Name, "crypt");
  EXPECT_EQ(registry[3]->Name, "drive");
  int locals = 0, megas = 0, crypts = 0, drives = 0;
  for (const auto& info : registry) {
    locals += info->Name == "local";
    megas += info->Name == "mega";
    crypts += info->Name == "crypt";
    drives += info->Name == "drive";
  }
  // The index checks above would still pass if the second call appended copies at the end; these
  // counts catch that.
  EXPECT_EQ(locals, 1);
  EXPECT_EQ(megas, 1);
  EXPECT_EQ(crypts, 1);
  EXPECT_EQ(drives, 1);
}

// The OneDrive backend's hash kind comes after the nine built-in kinds.
TEST(RegisterBackends, QuickXorHashKind) {
  RegisterBackends();
  fs::hash::Type t;
  ASSERT_FALSE(t.Set("QuickXorHash"));
  // The built-in kinds take bits 0 to 8, so this one is 1 << 9 = 512, and 1023 is all ten bits.
  EXPECT_EQ(t, fs::hash::Type(512));
  EXPECT_EQ(onedrive::QuickXorHashType(), t);
  EXPECT_EQ(fs::hash::Supported(), fs::hash::Set(1023));
}

}  // namespace
}  // namespace ferrow::backend
