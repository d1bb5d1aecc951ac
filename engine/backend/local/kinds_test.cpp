// Not on Windows: named pipes and symbolic links in a listed folder
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "backend/local/local_testing.h"
#include "testing/log_capture.h"

namespace ferrow::backend::local {
namespace {

namespace sfs = std::filesystem;

TEST_F(LocalTest, StorableByKind) {
  Write("file", "x");
  sfs::create_symlink(P("file"), P("link"));
  ASSERT_EQ(::mkfifo(P("pipe").c_str(), 0600), 0);
  testing::LogCapture log;
  auto f = Make();
  auto list = f->List(ctx_, "");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0]->Remote(), "file");
  EXPECT_TRUE(log.Has("NOTICE: Can't transfer non file/directory"));
}

}  // namespace
}  // namespace ferrow::backend::local
