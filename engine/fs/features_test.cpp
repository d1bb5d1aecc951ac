/*
 * Checks the feature record against small fake remotes that store nothing. Each fake implements a
 * few optional interfaces, so the tests know exactly which operations Fill should bind, and can
 * then mask, wrap or disable them. Results are mostly read through Enabled, reduced to the names
 * that are on. Later tests follow a chain of wrapping objects to its end and check which usage
 * counts reach the JSON.
 */
#include "fs/features.h"

#include <gtest/gtest.h>

#include <mutex>

#include "fs/config_info.h"
#include "fs/fs.h"
#include "fs/log.h"
#include "testing/log_capture.h"

namespace ferrow::fs {
namespace {

// A remote with no storage: just enough of Fs to carry a feature record.
class BareFs : public Fs {
 public:
  const fs::Features* Features() const override { return &features; }
  hash::Set Hashes() const override { return {}; }
  std::string Name() const override { return "bare"; }
  time::Duration Precision() const override { return time::Second; }
  std::string Root() const override { return ""; }
  std::string String() const override { return "bare"; }
  std::string_view TypeName() const override { return "*test.BareFs"; }
  Result<DirEntries> List(const Context&, std::string_view) override { return DirEntries{}; }
  Error Mkdir(const Context&, std::string_view) override { return {}; }
  Result<ObjectPtr> NewObject(const Context&, std::string_view) override { return Unexpected(ErrorObjectMissing); }
  Result<ObjectPtr> Put(const Context&, io::Reader&, const ObjectInfoPtr&, const OpenOptions&) override {
    return Unexpected(ErrorFeatureNotImplemented);
  }
  Error Rmdir(const Context&, std::string_view) override { return {}; }

  // Public so that tests can preset flags and run Fill on the very record that Features() hands
  // out.
  fs::Features features;
};

// An overlay that can purge and knows its wrapper.
class PurgingOverlay : public BareFs, public Purger, public Wrapper {
 public:
  Error Purge(const Context&, std::string_view dir) override {
    purged = std::string(dir);
    return {};
  }
  // Kept as a weak pointer, since a wrapper normally owns the remote it wraps and a strong one
  // would form a cycle.
  void SetWrapper(const FsPtr& w) override { wrapper = w; }
  FsPtr WrapFs() override { return wrapper.lock(); }

  std::string purged;
  std::weak_ptr<Fs> wrapper;
};

// A remote that moves, lists recursively and takes commands.
class MovingFs : public BareFs, public Mover, public ListRer, public Commander {
 public:
  Result<ObjectPtr> Move(const Context&, const ObjectPtr&, std::string_view) override {
    // A distinctive error, so a test can tell that the call really arrived here.
    return Unexpected(ErrorMoveIncompatible);
  }
  Error ListR(const Context&, std::string_view, const ListRCallback& cb) override { return cb(DirEntries{}); }
  Result<std::any> Command(const Context&, std::string_view, const std::vector<std::string>&,
                           const std::map<std::string, std::string>&) override {
    return std::any(std::string("done"));
  }
};

// Names come out in alphabetical order because Enabled returns a sorted map; expected lists must
// be written that way.
std::vector<std::string> EnabledNames(const Features& f) {
  std::vector<std::string> out;
  for (const auto& [name, on] : f.Enabled()) {
    if (on) out.push_back(name);
  }
  return out;
}

class FeaturesTest : public ::testing::Test {
 protected:
  // Gives a context whose config carries the disable list, which is where Fill and Mask look for
  // it.
  Context WithDisable(std::vector<std::string> names) {
    auto [ctx, ci] = AddConfig(Context());
    ci->DisableFeatures = std::move(names);
    return ctx;
  }
  ferrow::testing::LogCapture capture_;
};

// Covers binding, the weak hold on the remote and the survival of preset flags.
TEST_F(FeaturesTest, FillFindsExactlyTheImplementedInterfaces) {
  auto overlay = std::make_shared<PurgingOverlay>();
  overlay->features.Fill(Context(), overlay);
  // Overlay was not set by the test; Fill turns it on because the remote is a Wrapper.
  EXPECT_EQ(EnabledNames(overlay->features),
            (std::vector<std::string>{"Overlay", "Purge", "SetWrapper", "WrapFs"}));

  // The bound operation reaches the remote, and does not keep it alive.
  ASSERT_FALSE(overlay->features.Purge(Context(), "dir"));
  EXPECT_EQ(overlay->purged, "dir");
  std::weak_ptr<PurgingOverlay> weak = overlay;
  // The record lives inside the remote and dies with it, so a copy is needed to call the operation
  // afterwards.
  Features copy = overlay->features;
  overlay.reset();
  // The copied record still holds bound operations here, so expiry proves that none of them owns
  // the remote.
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(copy.Purge(Context(), "dir"));  // fails instead of touching a dead remote

  auto mover = std::make_shared<MovingFs>();
  mover->features.CaseInsensitive = true;  // a backend's own flag stays
  mover->features.Fill(Context(), mover);
  EXPECT_EQ(EnabledNames(mover->features),
            (std::vector<std::string>{"CaseInsensitive", "Command", "ListR", "Move"}));
  auto moved = mover->features.Move(Context(), nullptr, "x");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), ErrorMoveIncompatible);
}

TEST_F(FeaturesTest, DisableByName) {
  auto mover = std::make_shared<MovingFs>();
  // The four names cover a trimmed lower-case operation, a flag switched on, an operation that
  // cannot be switched on, and an unknown name.
  mover->features.Fill(WithDisable({" move ", "!caseinsensitive", "!Copy", "nonsense"}), mover);
  EXPECT_FALSE(mover->features.Move);
  EXPECT_TRUE(mover->features.CaseInsensitive);
  EXPECT_FALSE(mover->features.Copy);
  EXPECT_TRUE(mover->features.ListR);
  // The log quotes each name as configured after trimming, not in the field's own spelling, and
  // "nonsense" leaves no message at all.
  EXPECT_EQ(capture_.Messages(), (std::vector<std::string>{"Reset feature \"move\"", "Set feature \"caseinsensitive\"",
                                                        "Can't set Feature \"Copy\" to true"}));

  // Every name of the record switches its feature off.
  Features all;
  // With "!" this sets the 27 flags, while the operations only log an error and stay empty.
  for (auto name : Features::List()) all.Disable(std::string("!") + std::string(name));
  // Set by hand so that the loop below has an operation to clear as well as flags.
  all.Purge = [](const Context&, std::string_view) { return Error{}; };
  for (auto name : Features::List()) all.Disable(name);
  EXPECT_TRUE(EnabledNames(all).empty());
}

// The inner remote offers no operations and only SlowHash, so whatever else remains on the overlay
// was exempt from masking.
TEST_F(FeaturesTest, MaskAgainstTheWrappedRemote) {
  auto inner = std::make_shared<BareFs>();
  inner->features.CanHaveEmptyDirectories = false;
  inner->features.SlowHash = true;
  inner->features.Fill(Context(), inner);

  auto overlay = std::make_shared<MovingFs>();
  overlay->features.IsLocal = true;
  overlay->features.CanHaveEmptyDirectories = true;
  overlay->features.SlowHash = true;
  overlay->features.Fill(Context(), overlay).Mask(Context(), inner);
  // Stays true although the inner record has it false, because IsLocal is exempt.
  EXPECT_TRUE(overlay->features.IsLocal);
  EXPECT_FALSE(overlay->features.CanHaveEmptyDirectories);
  EXPECT_TRUE(overlay->features.SlowHash);
  EXPECT_TRUE(overlay->features.Command);  // kept although the wrapped remote has none
  // Fill bound ListR and Move on the overlay; masking emptied them because the inner record has
  // neither.
  EXPECT_FALSE(overlay->features.ListR);
  EXPECT_FALSE(overlay->features.Move);
}

TEST_F(FeaturesTest, WrapAndWrapsFs) {
  auto inner = std::make_shared<PurgingOverlay>();
  inner->features.Fill(Context(), inner);
  auto outer = std::make_shared<MovingFs>();
  // Fill on inner has to come first: WrapsFs looks for WrapFs and SetWrapper in the inner record
  // and would otherwise do nothing.
  outer->features.Fill(Context(), outer).WrapsFs(outer, inner);
  EXPECT_EQ(inner->WrapFs(), outer);

  // WrapFs without SetWrapper: nothing happens.
  auto half = std::make_shared<BareFs>();
  // Calling the empty SetWrapper would throw std::bad_function_call, so this exercises the check
  // for both fields.
  half->features.WrapFs = [] { return FsPtr(); };
  outer->features.WrapsFs(outer, half);

  // Move comes from the outer record and the two wrapper operations from inner. Purge stays empty
  // although inner implements it, since Wrap takes only the wrapping operations.
  Features wrapped = outer->features.Wrap(inner);
  EXPECT_TRUE(wrapped.WrapFs);
  EXPECT_TRUE(wrapped.SetWrapper);
  EXPECT_TRUE(wrapped.Move);
  EXPECT_FALSE(wrapped.Purge);
}

TEST_F(FeaturesTest, ListAndEnabledOfANewRecord) {
  const auto& names = Features::List();
  ASSERT_EQ(names.size(), 52u);
  EXPECT_EQ(names.front(), "CaseInsensitive");
  // The 27 flags fill positions 0 to 26, which makes Purge the first operation; adding a flag
  // shifts this index and both totals.
  EXPECT_EQ(names[27], "Purge");
  EXPECT_EQ(names.back(), "Shutdown");
  auto enabled = Features().Enabled();
  // Duplicate names would collapse in the map, so an equal count shows that the names are
  // distinct.
  EXPECT_EQ(enabled.size(), 52u);
  EXPECT_TRUE(EnabledNames(Features()).empty());
}

// An object that stands for another one.
class LayerObject : public Object, public ObjectUnWrapper {
 public:
  explicit LayerObject(ObjectPtr inner) : inner_(std::move(inner)) {}
  ObjectPtr UnWrap() const override { return inner_; }
  InfoPtr Fs() const override { return nullptr; }
  Result<std::string> Hash(const Context&, hash::Type) const override { return std::string(); }
  time::Time ModTime(const Context&) const override { return {}; }
  std::string Remote() const override { return "layer"; }
  int64_t Size() const override { return 0; }
  bool Storable() const override { return true; }
  std::string String() const override { return "layer"; }
  std::string_view TypeName() const override { return "*test.LayerObject"; }
  Result<std::unique_ptr<io::ReadCloser>> Open(const Context&, const OpenOptions&) override {
    return Unexpected(ErrorFeatureNotImplemented);
  }
  Error Remove(const Context&) override { return {}; }
  Error SetModTime(const Context&, time::Time) override { return {}; }
  Error Update(const Context&, io::Reader&, const ObjectInfoPtr&, const OpenOptions&) override { return {}; }

 private:
  ObjectPtr inner_;
};

// Covers a chain of three layers, a start at its end, and entry through an ObjectInfo pointer.
TEST(UnWrapObjectTest, FollowsToTheInnermost) {
  // Its UnWrap gives null, which ends the walk and leaves this object as the answer.
  auto innermost = std::make_shared<LayerObject>(nullptr);
  // Two steps from the innermost object, so stopping after a single unwrap would fail the test.
  auto two_deep = std::make_shared<LayerObject>(std::make_shared<LayerObject>(innermost));
  EXPECT_EQ(UnWrapObject(two_deep), innermost);
  EXPECT_EQ(UnWrapObject(innermost), innermost);
  EXPECT_EQ(UnWrapObjectInfo(two_deep), innermost);
}

TEST(UsageTest, AbsentCountsAreLeftOut) {
  Usage u;
  u.Total = NewUsageValue(100);
  // A zero count is present and must be printed, unlike Used and the other counts left unset.
  u.Free = NewUsageValue(0);
  EXPECT_EQ(u.MarshalJSON(), R"({"total":100,"free":0})");
}

}  // namespace
}  // namespace ferrow::fs
