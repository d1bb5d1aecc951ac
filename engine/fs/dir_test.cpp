/*
 * Checks the directory entries and their wrappers, then nearby helpers of the engine: entry order,
 * fingerprints, modify windows, existence checks and log subjects. Two small fakes feed the tests.
 * MemFs answers from public fields that a test sets, and MemObject belongs to a MemFs and counts
 * its hash calls. As those fields are read at call time, a test can change the remote between two
 * calls on the same object and compare the results. Each test builds its own fakes and contexts,
 * so none depends on another having run.
 */
#include "fs/dir.h"

#include <gtest/gtest.h>

#include <map>

#include "fs/config_info.h"
#include "fs/fs.h"

namespace ferrow::fs {
namespace {

// A remote of fixed objects with chosen precision, hashes and features.
class MemFs : public Fs {
 public:
  // Gives the address of the public field, so a test's later change to features shows at the next
  // call.
  const fs::Features* Features() const override { return &features; }
  hash::Set Hashes() const override { return hashes; }
  std::string Name() const override { return "mem"; }
  time::Duration Precision() const override { return precision; }
  std::string Root() const override { return ""; }
  std::string String() const override { return "mem:"; }
  std::string_view TypeName() const override { return "*test.MemFs"; }
  Result<DirEntries> List(const Context&, std::string_view) override { return DirEntries{}; }
  Error Mkdir(const Context&, std::string_view) override { return {}; }
  // Fails on each path: one without an entry in lookups gives ErrorObjectMissing, one with an
  // entry gives the error stored there.
  Result<ObjectPtr> NewObject(const Context&, std::string_view remote) override {
    auto it = lookups.find(std::string(remote));
    if (it == lookups.end()) return Unexpected(ErrorObjectMissing);
    return Unexpected(it->second);
  }
  Result<ObjectPtr> Put(const Context&, io::Reader&, const ObjectInfoPtr&, const OpenOptions&) override {
    return Unexpected(ErrorFeatureNotImplemented);
  }
  Error Rmdir(const Context&, std::string_view) override { return {}; }

  fs::Features features;
  hash::Set hashes;
  time::Duration precision = time::Second;
  std::map<std::string, Error> lookups;
};

// An object with fixed size and time that shares ownership of its MemFs. Its hash can be made to
// fail through hash_error.
class MemObject : public Object {
 public:
  MemObject(std::shared_ptr<MemFs> f, std::string remote, int64_t size, time::Time t = {})
      : f_(std::move(f)), remote_(std::move(remote)), size_(size), t_(t) {}
  InfoPtr Fs() const override { return f_; }
  Result<std::string> Hash(const Context&, hash::Type type) const override {
    // Counted before the error check, so failed calls count too; the field is mutable because Hash
    // is const.
    ++hash_calls;
    if (hash_error) return Unexpected(hash_error);
    // The sum carries the type's number, so an expected "sum1" also proves which hash type was
    // asked for.
    return "sum" + std::to_string(type.Int64());
  }
  time::Time ModTime(const Context&) const override { return t_; }
  std::string Remote() const override { return remote_; }
  int64_t Size() const override { return size_; }
  bool Storable() const override { return true; }
  std::string String() const override { return remote_; }
  std::string_view TypeName() const override { return "*test.MemObject"; }
  Result<std::unique_ptr<io::ReadCloser>> Open(const Context&, const OpenOptions&) override {
    return Unexpected(ErrorFeatureNotImplemented);
  }
  Error Remove(const Context&) override { return {}; }
  Error SetModTime(const Context&, time::Time) override { return {}; }
  Error Update(const Context&, io::Reader&, const ObjectInfoPtr&, const OpenOptions&) override { return {}; }

  mutable int hash_calls = 0;
  Error hash_error;

 private:
  std::shared_ptr<MemFs> f_;
  std::string remote_;
  int64_t size_;
  time::Time t_;
};

// Adds the kind to each remote, since a directory and an object may share a name: "a(directory)"
// and "a(object)".
std::vector<std::string> Names(const DirEntries& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e->Remote() + "(" + DirEntryType(*e) + ")");
  return out;
}

// The order goes by bytes: "B" (0x42) comes before "a" (0x61), and the two-byte name starting with
// 0xc3 comes last. On equal remotes the directory goes before the object.
TEST(DirEntriesTest, CanonicalOrder) {
  auto f = std::make_shared<MemFs>();
  DirEntries entries{std::make_shared<MemObject>(f, "b", 1), std::make_shared<MemObject>(f, "a/x", 1),
                     std::make_shared<MemObject>(f, "a", 1), NewDir("a", {}), std::make_shared<MemObject>(f, "B", 1),
                     std::make_shared<MemObject>(f, "a/b", 1), std::make_shared<MemObject>(f, "\xc3\xa9", 1)};
  entries.Sort();
  EXPECT_EQ(Names(entries), (std::vector<std::string>{"B(object)", "a(directory)", "a(object)", "a/b(object)",
                                                      "a/x(object)", "b(object)", "\xc3\xa9(object)"}));
  // After the sort, 1 is the directory "a" and 2 the object "a"; Less has to hold in one direction
  // only.
  EXPECT_TRUE(entries.Less(1, 2));
  EXPECT_FALSE(entries.Less(2, 1));
  EXPECT_EQ(CompareDirEntries(*entries[2], *entries[2]), 0);
}

// The callback sees "1", skips the directory "d", and fails on "2", so calls ends at 2 and "3" is
// not reached.
TEST(DirEntriesTest, ForObjectErrorStopsAtTheFirstError) {
  auto f = std::make_shared<MemFs>();
  DirEntries entries{std::make_shared<MemObject>(f, "1", 1), NewDir("d", {}), std::make_shared<MemObject>(f, "2", 1),
                     std::make_shared<MemObject>(f, "3", 1)};
  int calls = 0;
  Error boom = errors::Text("boom");
  // The comma operator raises the count before the remote is compared, so the failing call is
  // included.
  Error err = entries.ForObjectError([&](const ObjectPtr& o) { return ++calls, o->Remote() == "2" ? boom : Error{}; });
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(err, boom);
  int dirs = 0;
  entries.ForDir([&](const DirectoryPtr&) { ++dirs; });
  EXPECT_EQ(dirs, 1);
  EXPECT_FALSE(entries.ForDirError([](const DirectoryPtr&) { return Error{}; }));
}

TEST(DirTest, NewDirAndDefaultTime) {
  auto d = NewDir("photos", {});
  EXPECT_EQ(d->Size(), -1);
  EXPECT_EQ(d->Items(), -1);
  EXPECT_EQ(d->Fs()->Name(), "unknown");
  EXPECT_EQ(d->Fs()->Precision(), ModTimeUnsupported);
  // A context without a config of its own falls back to the built-in default, the first day of
  // 2000.
  EXPECT_EQ(d->ModTime(Context()), time::Time::Date(2000, 1, 1));

  auto [ctx, ci] = AddConfig(Context());
  ci->DefaultTime = Time(time::Time::Date(2010, 5, 6));
  // The same d now answers 2010, so the default is looked up at each ModTime call and not stored
  // when the Dir is made.
  EXPECT_EQ(d->ModTime(ctx), time::Time::Date(2010, 5, 6));

  time::Time set = time::Time::Date(2021, 3, 4, 5, 6, 7);
  auto d2 = NewDir("x", set);
  d2->SetID("id1").SetParentID("p").SetSize(10).SetItems(3).SetRemote("y");
  // A time given at creation wins over the configured default.
  EXPECT_EQ(d2->ModTime(ctx), set);
  EXPECT_EQ(d2->ID(), "id1");
  EXPECT_EQ(d2->ParentID(), "p");
  EXPECT_EQ(d2->Size(), 10);
  EXPECT_EQ(d2->Items(), 3);
  EXPECT_EQ(d2->String(), "y");
}

TEST(DirTest, WrappersShowAnotherName) {
  auto d = NewDir("enc/x9", {});
  auto w = NewDirWrapper("plain", d);
  EXPECT_EQ(w->Remote(), "plain");
  EXPECT_EQ(w->Items(), -1);
  // A plain Dir offers no metadata operations: reading gives an empty success, while both setters
  // report ErrorFeatureNotImplemented.
  auto md = w->Metadata(Context());
  ASSERT_TRUE(md);
  EXPECT_TRUE(md->empty());
  EXPECT_EQ(w->SetModTime(Context(), {}), ErrorFeatureNotImplemented);
  EXPECT_EQ(w->SetMetadata(Context(), {}), ErrorFeatureNotImplemented);

  // The override named "one" is dropped: the outer one holds d itself and keeps only the last
  // name.
  auto od = NewOverrideDirectory(NewOverrideDirectory(d, "one"), "two");
  EXPECT_EQ(od->Wrapped(), d);
  EXPECT_EQ(od->Remote(), "two");

  auto f = std::make_shared<MemFs>();
  auto first = std::make_shared<MemObject>(f, "src", 5);
  auto o = NewOverrideRemote(NewOverrideRemote(first, "dst1"), "dst2");
  // Comparing with first proves that the "dst1" layer is gone; size still comes from the object,
  // and the type and ID it doesn't offer read as "".
  EXPECT_EQ(o->Source(), first);
  EXPECT_EQ(o->UnWrap(), first);
  EXPECT_EQ(o->Remote(), "dst2");
  EXPECT_EQ(o->Size(), 5);
  EXPECT_EQ(o->MimeType(Context()), "");
  EXPECT_EQ(o->ID(), "");
  EXPECT_EQ(UnWrapObjectInfo(o), nullptr);  // an override is no Object
}

TEST(FingerprintTest, Fields) {
  auto f = std::make_shared<MemFs>();
  // Without usable times and with an empty hash set, only the size is left, hence "0".
  f->precision = ModTimeUnsupported;
  EXPECT_EQ(Fingerprint(Context(), MemObject(f, "empty", 0), false), "0");

  f->precision = time::Second;
  f->hashes = hash::Set(hash::MD5.Int64() | hash::SHA1.Int64());
  // The zone is shifted by 3600 seconds, yet the expected text shows 14:07:09.5 in UTC: the zone
  // of a time must not change its fingerprint.
  MemObject o(f, "o", -1, time::Time::Date(2024, 3, 5, 14, 7, 9, 500000000).In(3600));
  EXPECT_EQ(Fingerprint(Context(), o, false), "-1,2024-03-05 14:07:09.5 +0000 UTC,sum1");

  // With the last argument true, fields that the remote marks as slow are left out, which reduces
  // the text to the size "-1".
  f->features.SlowHash = true;
  f->features.SlowModTime = true;
  // The earlier fingerprint already asked for a hash, so the count must start again for the check
  // below to mean anything.
  o.hash_calls = 0;
  EXPECT_EQ(Fingerprint(Context(), o, true), "-1");
  EXPECT_EQ(o.hash_calls, 0);

  // Clearing the slow flags brings the time back. The failing hash is left out without a trailing
  // comma and does not fail the whole fingerprint.
  f->features = Features();
  o.hash_error = errors::Text("unreadable");
  EXPECT_EQ(Fingerprint(Context(), o, true), "-1,2024-03-05 14:07:09.5 +0000 UTC");
}

TEST(GetModifyWindowTest, LargestPrecisionOrUnsupported) {
  auto [ctx, ci] = AddConfig(Context());
  ci->ModifyWindow = Duration(time::Nanosecond);
  EXPECT_EQ(GetModifyWindow(ctx), time::Nanosecond);
  auto f = std::make_shared<MemFs>();
  // The null remote is skipped, and the remote's one second outweighs the configured nanosecond.
  EXPECT_EQ(GetModifyWindow(ctx, {f, nullptr}), time::Second);
  auto none = std::make_shared<MemFs>();
  none->precision = ModTimeUnsupported;
  // One remote without modification times decides the result, whatever the others support.
  EXPECT_EQ(GetModifyWindow(ctx, {f, none}), ModTimeUnsupported);
}

TEST(GetModifyWindowTest, FromTheConfiguredWindowAlike) {
  auto f = std::make_shared<MemFs>();
  auto none = std::make_shared<MemFs>();
  none->precision = ModTimeUnsupported;
  EXPECT_EQ(ModifyWindowOf(time::Nanosecond, {}), time::Nanosecond);
  EXPECT_EQ(ModifyWindowOf(time::Nanosecond, {f.get(), nullptr}), time::Second);
  // The window is the larger value, so a configured minute stays above the one-second precision.
  EXPECT_EQ(ModifyWindowOf(time::Minute, {f.get()}), time::Minute);
  // Both orders are tried because an unsupported remote must win whether it comes first or last.
  EXPECT_EQ(ModifyWindowOf(time::Minute, {none.get(), f.get()}), ModTimeUnsupported);
  EXPECT_EQ(ModifyWindowOf(time::Nanosecond, {f.get(), none.get()}), ModTimeUnsupported);
}

// The kind queries answer as the casts do, for every kind of entry the
// engine makes, the wrappers included.
TEST(DirEntryKindTest, QueriesAgreeWithTheCasts) {
  auto f = std::make_shared<MemFs>();
  auto object = std::make_shared<MemObject>(f, "a", 1);
  auto dir = NewDir("d", {});
  const std::vector<std::pair<std::string, DirEntryPtr>> entries = {
      {"object", object},
      {"directory", dir},
      {"dir wrapper", NewDirWrapper("w", dir)},
      {"override directory", NewOverrideDirectory(dir, "o")},
      {"override remote", NewOverrideRemote(object, "r")},
  };
  for (const auto& [name, e] : entries) {
    EXPECT_EQ(e->IsObject(), dynamic_cast<const Object*>(e.get()) != nullptr) << name;
    EXPECT_EQ(e->IsDirectory(), dynamic_cast<const Directory*>(e.get()) != nullptr) << name;
    // Both may be false, as for the override remote, but an entry must not claim to be both kinds.
    EXPECT_FALSE(e->IsObject() && e->IsDirectory()) << name;
    EXPECT_EQ(e->FsView(), e->Fs().get()) << name;
  }
  // The loop proves agreement only, which would also hold if query and cast both said no; these
  // two pin a yes.
  EXPECT_TRUE(object->IsObject());
  EXPECT_TRUE(dir->IsDirectory());
}

TEST(FileExistsTest, OnlyTheExactMissingErrorsMeanFalse) {
  MemFs f;
  f.lookups["dir"] = ErrorPathIsDirectory;
  f.lookups["denied"] = ErrorAccessDenied;
  // Wrapping makes this a different error from ErrorObjectMissing, so the lookup below must come
  // back as an error and not as false.
  f.lookups["wrapped"] = errors::New("lookup: %w", ErrorObjectMissing);
  f.lookups["there"] = Error{};
  EXPECT_EQ(FileExists(Context(), f, "missing"), false);
  // A denied lookup counts as a plain false, just like a missing object.
  EXPECT_EQ(FileExists(Context(), f, "denied"), false);
  auto dir = FileExists(Context(), f, "dir");
  // Tests whether the Result holds a value, not whether the answer is false: a directory at the
  // path is reported as an error.
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error(), ErrorPathIsDirectory);
  EXPECT_FALSE(FileExists(Context(), f, "wrapped"));
}

class FailingCloser : public io::Closer {
 public:
  Error Close() override { return errors::Text("close failed"); }
};

// An empty err takes the close error; one already set stays, so the earlier cause is not hidden by
// a failing Close.
TEST(CheckCloseTest, KeepsTheFirstError) {
  FailingCloser c;
  Error err;
  CheckClose(c, &err);
  EXPECT_EQ(err.Message(), "close failed");
  Error earlier = errors::Text("read failed");
  CheckClose(c, &earlier);
  EXPECT_EQ(earlier.Message(), "read failed");
}

TEST(MiscTest, OptionTextsAndVersion) {
  // The quote inside the value is escaped in the printed option.
  EXPECT_EQ(HTTPOption("X-Key", "a\"b").String(), "HTTPOption(\"X-Key\",\"a\\\"b\")");
  EXPECT_EQ(VersionString(), "v0.1.0-DEV");
  auto f = std::make_shared<MemFs>();
  // An empty path means the root, so the subject takes its text and type name from the remote.
  EXPECT_EQ(LogDirName(f, "").String(), "mem:");
  EXPECT_EQ(LogDirName(f, "").TypeName(), "*test.MemFs");
  EXPECT_EQ(LogDirName(f, "a/b").String(), "a/b");
  EXPECT_EQ(ErrorRemotesOverlap.Message(),
            "can't sync or move files on overlapping remotes (try excluding the destination with a filter rule)");
}

}  // namespace
}  // namespace ferrow::fs
