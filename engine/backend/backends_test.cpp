#include "backend/backends.h"

#include <gtest/gtest.h>

#include "fs/registry.h"

namespace ferrow::backend {
namespace {

TEST(RegisterBackends, LocalFirstAndOnce) {
  RegisterBackends();
  RegisterBackends();
  auto registry = fs::Registry();
  ASSERT_FALSE(registry.empty());
  EXPECT_EQ(registry[0]->Name, "local");
  int locals = 0;
  for (const auto& info : registry) locals += info->Name == "local";
  EXPECT_EQ(locals, 1);
}

}  // namespace
}  // namespace ferrow::backend
