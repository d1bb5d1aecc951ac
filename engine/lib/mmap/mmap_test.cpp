#include "lib/mmap/mmap.h"

#include <gtest/gtest.h>

namespace ferrow::lib::mmap {
namespace {

TEST(Mmap, AllocWriteFree) {
  auto buf = Alloc(1 << 20);
  ASSERT_TRUE(buf) << buf.error().Message();
  ASSERT_EQ(buf->size(), 1u << 20);
  EXPECT_EQ((*buf)[0], 0);  // fresh pages come zeroed
  (*buf)[0] = 'a';
  (*buf)[buf->size() - 1] = 'z';
  EXPECT_FALSE(Free(*buf));
}

TEST(Mmap, FailuresAreReported) {
  auto huge = Alloc(static_cast<std::size_t>(1) << 62);
  ASSERT_FALSE(huge);
  EXPECT_TRUE(huge.error().Message().starts_with("mmap: failed to allocate memory for buffer: "));
  // An address that is not page aligned cannot be unmapped.
  char local[16];
  Error err = Free(std::span<char>(local + 1, 8));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("mmap: failed to unmap memory: "));
}

}  // namespace
}  // namespace ferrow::lib::mmap
