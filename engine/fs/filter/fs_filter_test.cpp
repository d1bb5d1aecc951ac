/*
 * Checks IncludeObject against combined name, size and metadata rules, and the registration of the
 * filter options from the environment to the rebuilt default filter. The first test builds its own
 * Filter and feeds it in-memory objects. The second changes process-wide options, so it has to put
 * them back before it ends.
 */
#include "fs/filter/fs_filter.h"

#include <gtest/gtest.h>

#include "base/environ/environ.h"
#include "fs/features.h"
#include "fs/registry.h"

namespace ferrow::fs::filter {
namespace {

// A source object with metadata, as a backend that offers it would be.
class Info final : public ObjectInfo, public Metadataer {
 public:
  Info(std::string remote, int64_t size, time::Time mod, std::optional<fs::Metadata> meta)
      : remote_(std::move(remote)), size_(size), mod_(mod), meta_(std::move(meta)) {}
  InfoPtr Fs() const override { return nullptr; }
  time::Time ModTime(const Context&) const override { return mod_; }
  std::string Remote() const override { return remote_; }
  int64_t Size() const override { return size_; }
  std::string String() const override { return remote_; }
  std::string_view TypeName() const override { return "*test.Info"; }
  Result<std::string> Hash(const Context&, hash::Type) const override { return std::string(); }
  bool Storable() const override { return true; }
  // An absent map stands for a read failure, not for empty metadata, which lets a test reach the
  // error branch of IncludeObject.
  Result<fs::Metadata> Metadata(const Context&) const override {
    if (!meta_) return Unexpected(errors::Text("no metadata today"));
    return *meta_;
  }

 private:
  std::string remote_;
  int64_t size_;
  time::Time mod_;
  std::optional<fs::Metadata> meta_;
};

TEST(IncludeObject, ReadsWhatTheRulesNeed) {
  Options opt;
  // The rules are tried in order, so "- *" rejects whatever "+ *.jpg" did not accept. Each object
  // below the first breaks one condition: camera, then size (5000 over 1000), then name.
  opt.RulesOpt.FilterRule = {"+ *.jpg", "- *"};
  opt.MaxSize = SizeSuffix(1000);
  opt.MetaRules.FilterRule = {"+ camera=x100", "- *"};
  auto f = NewFilter(opt);
  ASSERT_TRUE(f) << f.error().Message();
  Context ctx;
  EXPECT_TRUE(IncludeObject(**f, ctx, Info("a.jpg", 10, {}, fs::Metadata{{"camera", "x100"}})));
  EXPECT_FALSE(IncludeObject(**f, ctx, Info("a.jpg", 10, {}, fs::Metadata{{"camera", "phone"}})));
  EXPECT_FALSE(IncludeObject(**f, ctx, Info("a.jpg", 5000, {}, fs::Metadata{{"camera", "x100"}})));
  EXPECT_FALSE(IncludeObject(**f, ctx, Info("a.txt", 10, {}, fs::Metadata{{"camera", "x100"}})));
  // A failed metadata read decides without metadata (and so does not match).
  EXPECT_FALSE(IncludeObject(**f, ctx, Info("a.jpg", 10, {}, std::nullopt)));
}

TEST(RegisterFilterOptions, TableMatchesTheRecordAndLoadsTheEnvironment) {
  // Set before registering, because the value has to be there when the block is loaded; "2k" reads
  // as 2 * 1024 = 2048.
  environ::ScopedSet env("FERROW_MAX_SIZE", "2k");
  RegisterFilterOptions();
  EXPECT_EQ(GetOpt().MaxSize.Int64(), 2048);
  auto block = OptionBlocks()["filter"];
  ASSERT_TRUE(block);
  EXPECT_EQ(block->Options->Get("max_size")->FieldName, "MaxSize");
  EXPECT_EQ(GetConfig()->Opt.MaxSize.Int64(), 2048) << "the reload rebuilt the default filter";
  // Resets the shared options and rebuilds the default filter, so later tests do not inherit the
  // 2048 limit.
  SetOpt(Options{});
  ASSERT_FALSE(Reload(Context()));
}

}  // namespace
}  // namespace ferrow::fs::filter
