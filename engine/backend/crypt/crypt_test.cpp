/*
 * Tests the encrypting remote over in-memory remotes and looks at it from both sides: plain names
 * and contents above, stored paths and bytes in a MemStore below. RecFs wraps a MemFs and writes
 * its optional operations into the record returned by Rec, so a test can compare the names that
 * reached the wrapped remote or see that no call did. CryptTestStub stands in for a stored object
 * where its size or the ranges asked of it matter. Remotes are defined by environment variables,
 * and their cache, the stores and the record are shared by the process; SetUp therefore clears
 * these three, and a test sets its variables before it opens a remote.
 */
#include "backend/crypt/crypt.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

#include "base/environ/environ.h"
#include "base/strfmt/strings.h"
#include "base/time/clock.h"
#include "fs/config/obscure/obscure.h"
#include "fs/cache/cache.h"
#include "fs/config_info.h"
#include "fs/dir.h"
#include "fs/fs.h"
#include "fs/object/object.h"
#include "fs/open_options.h"
#include "fs/registry.h"
#include "testing/log_capture.h"
#include "testing/memfs.h"

namespace ferrow::backend::crypt {
namespace {

using ferrow::testing::LogCapture;
using ferrow::testing::MemFs;
using ferrow::testing::MemOp;
using ferrow::testing::MemStore;

// ---- A recording remote that offers every optional operation ----

// Calls of the recording remotes, as "Op(args)" lines.
struct CryptTestRecord {
  // Guards calls and notify. Add and Last lock it themselves, so they must not be called while it
  // is held: std::mutex is not recursive.
  std::mutex mu;
  std::vector<std::string> calls;
  std::function<void(std::string_view, fs::EntryType)> notify;
  void Add(std::string call) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(call));
  }
  // Gives a copy made under the lock, and an empty string when nothing was recorded.
  std::string Last() {
    std::lock_guard lock(mu);
    return calls.empty() ? "" : calls.back();
  }
};
// One record serves every RecFs, whatever its name. A test that opens two of them has to tell
// their calls apart itself, as the "-" marker in the operations test does.
CryptTestRecord& Rec() {
  static CryptTestRecord r;
  return r;
}

// A "testrec" remote: the in-memory remote of the same name, plus every
// optional operation, recorded; those named in its "disable" setting are
// switched off.
class RecFs final : public fs::Fs,
                    public fs::Purger,
                    public fs::Copier,
                    public fs::Mover,
                    public fs::DirMover,
                    public fs::MkdirMetadataer,
                    public fs::ChangeNotifier,
                    public fs::DirCacheFlusher,
                    public fs::PublicLinker,
                    public fs::PutUncheckeder,
                    public fs::PutStreamer,
                    public fs::MergeDirser,
                    public fs::DirSetModTimer,
                    public fs::CleanUpper,
                    public fs::Abouter,
                    public fs::UserInfoer,
                    public fs::Disconnecter,
                    public fs::Shutdowner,
                    public std::enable_shared_from_this<RecFs> {
 public:
  static Result<fs::FsPtr> Make(const Context& ctx, std::string_view name, std::string_view root,
                                fs::config::configmap::Mapper& m) {
    // The constructor is private, which std::make_shared cannot reach; the object is still owned
    // by a shared_ptr from the start, as shared_from_this needs.
    std::shared_ptr<RecFs> f(new RecFs());
    // The store is picked by the remote's name: what "rec:data" holds is found in
    // MemStore::Get("rec") under "data/".
    f->mem_ = MemFs::Make(ctx, std::string(name), std::string(root), MemStore::Get(name), "", "");
    // Fill comes before the Disable calls: it sets the features up from the object, and the
    // switched-off ones are then taken out of that result.
    f->features_.Fill(ctx, f);
    const std::string disabled = m.Get("disable").value_or("");
    // Without the setting the string is empty and may still split into one empty name, which the
    // check in the loop skips.
    for (std::string_view off : strfmt::Split(disabled, ","))
      if (!off.empty()) f->features_.Disable(off);
    return fs::FsPtr(f);
  }
  const fs::Features* Features() const override { return &features_; }
  fs::hash::Set Hashes() const override { return mem_->Hashes(); }
  std::string Name() const override { return mem_->Name(); }
  time::Duration Precision() const override { return mem_->Precision(); }
  std::string Root() const override { return mem_->Root(); }
  std::string String() const override { return "testrec root '" + mem_->Root() + "'"; }
  std::string_view TypeName() const override { return "*testrec.Fs"; }
  Result<fs::DirEntries> List(const Context& ctx, std::string_view dir) override { return mem_->List(ctx, dir); }
  Error Mkdir(const Context& ctx, std::string_view dir) override { return mem_->Mkdir(ctx, dir); }
  Result<fs::ObjectPtr> NewObject(const Context& ctx, std::string_view r) override { return mem_->NewObject(ctx, r); }
  Result<fs::ObjectPtr> Put(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                            const fs::OpenOptions& o) override {
    return mem_->Put(ctx, in, src, o);
  }
  Error Rmdir(const Context& ctx, std::string_view dir) override { return mem_->Rmdir(ctx, dir); }

  // Records the call and reports success without touching mem_, so a test learns of a purge from
  // the record and not from the store.
  Error Purge(const Context&, std::string_view dir) override { return Did("Purge(" + std::string(dir) + ")"); }
  // Records the names first and then really copies within mem_, so the caller gets an object whose
  // contents can be read. Move works the same way.
  Result<fs::ObjectPtr> Copy(const Context& ctx, const fs::ObjectPtr& src, std::string_view r) override {
    Rec().Add("Copy(" + src->Remote() + "," + std::string(r) + ")");
    return mem_->Copy(ctx, src, r);
  }
  Result<fs::ObjectPtr> Move(const Context& ctx, const fs::ObjectPtr& src, std::string_view r) override {
    Rec().Add("Move(" + src->Remote() + "," + std::string(r) + ")");
    return mem_->Move(ctx, src, r);
  }
  Error DirMove(const Context&, const fs::FsPtr& src, std::string_view a, std::string_view b) override {
    return Did("DirMove(" + src->Name() + "," + std::string(a) + "," + std::string(b) + ")");
  }
  // Records just the first metadata value, so md must hold at least one entry. The directory
  // returned is made up from the name and is not created in mem_.
  Result<fs::DirectoryPtr> MkdirMetadata(const Context&, std::string_view dir, const fs::Metadata& md) override {
    Did("MkdirMetadata(" + std::string(dir) + "," + md.begin()->second + ")");
    return fs::DirectoryPtr(std::make_shared<fs::Dir>(shared_from_this(), std::string(dir), time::Time()));
  }
  void ChangeNotify(const Context&, const std::function<void(std::string_view, fs::EntryType)>& notify,
                    const std::shared_ptr<sync::Channel<time::Duration>>&) override {
    Rec().Add("ChangeNotify()");
    // Taken after Add has returned, because Add locks the same mutex; the other way round this
    // thread would block on itself.
    std::lock_guard lock(Rec().mu);
    Rec().notify = notify;
  }
  void DirCacheFlush() override { Rec().Add("DirCacheFlush()"); }
  // The link contains the name as it arrived here, so the encrypted name shows up in the result as
  // well as in the record.
  Result<std::string> PublicLink(const Context&, std::string_view r, time::Duration, bool) override {
    Rec().Add("PublicLink(" + std::string(r) + ")");
    return "link:" + std::string(r);
  }
  Result<fs::ObjectPtr> PutUnchecked(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                                     const fs::OpenOptions& o) override {
    Rec().Add("PutUnchecked(" + src->Remote() + ")");
    return mem_->Put(ctx, in, src, o);
  }
  Result<fs::ObjectPtr> PutStream(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                                  const fs::OpenOptions& o) override {
    // The size is recorded too, to show that an unknown size reaches the wrapped remote as -1 and
    // not as a computed number.
    Rec().Add("PutStream(" + src->Remote() + "," + std::to_string(src->Size()) + ")");
    return mem_->Put(ctx, in, src, o);
  }
  Error MergeDirs(const Context&, const std::vector<fs::DirectoryPtr>& dirs) override {
    std::string names;
    for (const auto& d : dirs) names += (names.empty() ? "" : ",") + d->Remote();
    return Did("MergeDirs(" + names + ")");
  }
  Error DirSetModTime(const Context&, std::string_view dir, time::Time) override {
    return Did("DirSetModTime(" + std::string(dir) + ")");
  }
  Error CleanUp(const Context&) override { return Did("CleanUp()"); }
  Result<std::shared_ptr<fs::Usage>> About(const Context&) override {
    Rec().Add("About()");
    auto u = std::make_shared<fs::Usage>();
    // The one field set; its JSON form is {"used":7}, which the operations test expects back
    // unchanged through the encrypting remote.
    u->Used = 7;
    return u;
  }
  Result<std::map<std::string, std::string>> UserInfo(const Context&) override {
    Rec().Add("UserInfo()");
    return std::map<std::string, std::string>{{"user", "me"}};
  }
  Error Disconnect(const Context&) override { return Did("Disconnect()"); }
  Error Shutdown(const Context&) override { return Did("Shutdown()"); }

 private:
  RecFs() = default;
  // For operations that need no effect: records the call and returns an empty Error, which means
  // success.
  Error Did(std::string call) {
    Rec().Add(std::move(call));
    return {};
  }
  std::shared_ptr<MemFs> mem_;
  fs::Features features_;
};

void CryptTestRegister() {
  // SetUp calls this before each test, but a backend is to be added to the process's registry
  // once.
  static std::once_flag once;
  std::call_once(once, [] {
    ferrow::testing::RegisterTestBackends();
    fs::RegInfo rec;
    rec.Name = "testrec";
    rec.Description = "Recording remote for tests";
    rec.Options->push_back({.Name = "disable", .Help = "Features switched off."});
    rec.NewFs = RecFs::Make;
    fs::Register(std::move(rec));
    Register();
  });
}

// A stored object of any size, recording the options it is opened with.
class CryptTestStub final : public fs::Object {
 public:
  // content and size are independent on purpose of use: a test of sizes passes an empty content
  // with a size such as 31 or -1 that the content does not have.
  CryptTestStub(std::string content, int64_t size) : content_(std::move(content)), size_(size) {}
  fs::InfoPtr Fs() const override { return fs::UnknownFs(); }
  Result<std::string> Hash(const Context&, fs::hash::Type) const override { return std::string(); }
  time::Time ModTime(const Context&) const override { return {}; }
  std::string Remote() const override { return "stub"; }
  int64_t Size() const override { return size_; }
  bool Storable() const override { return true; }
  std::string String() const override { return "stub"; }
  std::string_view TypeName() const override { return "*crypt.testStub"; }
  // Range options choose the part of content_ that is returned; other options are noted but have
  // no effect on it. The offset has to lie within content_, since substr throws beyond its end.
  Result<std::unique_ptr<io::ReadCloser>> Open(const Context&, const fs::OpenOptions& options) override {
    // These defaults stand for the whole content: a limit of -1 becomes npos in substr below.
    int64_t off = 0, lim = -1;
    std::string seen;
    for (const auto& o : options) {
      seen += o->String();
      if (auto* r = dynamic_cast<const fs::RangeOption*>(o.get())) std::tie(off, lim) = r->Decode(content_.size());
    }
    // One entry for each call, with the options of that call joined, so two opens differ from one
    // open with two options.
    opens.push_back(seen);
    return std::unique_ptr<io::ReadCloser>(std::make_unique<io::StringReader>(
        content_.substr(off, lim < 0 ? std::string::npos : static_cast<std::size_t>(lim))));
  }
  Error Remove(const Context&) override { return {}; }
  Error SetModTime(const Context&, time::Time) override { return {}; }
  Error Update(const Context&, io::Reader&, const fs::ObjectInfoPtr&, const fs::OpenOptions&) override { return {}; }
  std::vector<std::string> opens;

 private:
  std::string content_;
  int64_t size_;
};

// Whether a line "LEVEL: message" was logged with that subject.
bool CryptTestLogged(const LogCapture& log, fs::LogLevel level, std::string_view subject, std::string_view message) {
  for (const fs::LogRecord& r : log.Records()) {
    if (r.level != fs::LogLevelToSlog(level) || r.message != message) continue;
    for (const fs::LogAttr& a : r.attrs) {
      if (a.key == "object" && a.value.String() == subject) return true;
    }
  }
  return false;
}

// Byte i is i mod 251, so a misplaced block shows.
std::string CryptTestData(std::size_t n) {
  std::string s(n, '\0');
  // 65536 mod 251 is 25, so block 1 starts with byte 25 where block 0 starts with 0, and a block
  // read from the wrong place does not compare equal.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

// Remotes as the app defines them: "enc" over mem:data, standard names,
// encrypted directory names, password "potato" and salt "sausage".
class CryptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CryptTestRegister();
    // Stores outlive a test, so files, list options and pending failures of the one before must
    // not reach this one.
    MemStore::ResetAll();
    // Makes the test open its remotes afresh; a cached one would still have the settings it was
    // made with.
    fs::cache::ResetForTest(clock);
    std::lock_guard lock(Rec().mu);
    Rec().calls.clear();
    Rec().notify = nullptr;
  }
  // Gives the cache the system clock again while the fixture's own clock still exists.
  void TearDown() override { fs::cache::ResetForTest(time::SystemClock()); }

  // Gives null when the remote cannot be made or is not a crypt remote, so callers assert on the
  // result before they use it.
  std::shared_ptr<Fs> Remote(std::string_view text) {
    auto r = fs::cache::Get(ctx, text);
    EXPECT_FALSE(r.err) << text << ": " << r.err.Message();
    return std::dynamic_pointer_cast<Fs>(r.f);
  }
  // A size of -2 means the length of data. -1 cannot serve as that default, because it is a real
  // value here: an upload of unknown size.
  Result<fs::ObjectPtr> Upload(Fs& f, const std::string& remote, const std::string& data, int64_t size = -2) {
    io::StringReader in(data);
    auto src = fs::object::NewStaticObjectInfo(remote, time::Time::Date(2024, 1, 2, 3, 4, 5, 0),
                                               size == -2 ? static_cast<int64_t>(data.size()) : size, true);
    return f.Put(ctx, in, src, {});
  }
  std::string Read(fs::Object& o, const fs::OpenOptions& options = {}) {
    auto rc = o.Open(ctx, options);
    // EXPECT and not ASSERT, since a fatal assertion can return only from a void function; the
    // next line leaves by hand.
    EXPECT_TRUE(rc.has_value()) << rc.error().Message();
    if (!rc) return "";
    auto got = io::ReadAll(**rc);
    (void)(*rc)->Close();
    EXPECT_TRUE(got.has_value()) << got.error().Message();
    return got.value_or("");
  }

  time::FakeClock clock;
  Context ctx = context::Background();
  // pw and salt stand before encPw and encSalt because members are initialised in the order of
  // their declaration, and those two read them.
  const std::string pw = fs::config::obscure::MustObscure("potato");
  const std::string salt = fs::config::obscure::MustObscure("sausage");
  // The variables below are members, so they are set before SetUp runs and are put back after
  // TearDown. A ScopedSet inside a test covers one of them until its own scope ends.
  environ::ScopedSet memType{"FERROW_CONFIG_MEM_TYPE", "testmem"};
  environ::ScopedSet recType{"FERROW_CONFIG_REC_TYPE", "testrec"};
  environ::ScopedSet encType{"FERROW_CONFIG_ENC_TYPE", "crypt"};
  environ::ScopedSet encRemote{"FERROW_CONFIG_ENC_REMOTE", "mem:data"};
  environ::ScopedSet encNames{"FERROW_CONFIG_ENC_FILENAME_ENCRYPTION", "standard"};
  environ::ScopedSet encDirs{"FERROW_CONFIG_ENC_DIRECTORY_NAME_ENCRYPTION", "true"};
  environ::ScopedSet encPw{"FERROW_CONFIG_ENC_PASSWORD", pw};
  environ::ScopedSet encSalt{"FERROW_CONFIG_ENC_PASSWORD2", salt};
  // Another crypt remote of the same keys as "enc".
  struct Keys {
    // A nested struct has no access to the fixture's members, so the obscured password and salt
    // are passed in. Type and remote are set by the test itself.
    Keys(const std::string& name, const std::string& pw, const std::string& salt)
        : p("FERROW_CONFIG_" + name + "_PASSWORD", pw), s("FERROW_CONFIG_" + name + "_PASSWORD2", salt) {}
    environ::ScopedSet p, s;
  };
};

TEST_F(CryptTest, RegistersItsOptionsInOrder) {
  auto info = fs::Find("crypt");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ((*info)->Description, "Encrypt/Decrypt a remote");
  std::vector<std::string> names;
  for (const fs::Option& o : *(*info)->Options) names.push_back(o.Name);
  // The whole list is compared, so an option that is added, renamed or moved fails here.
  EXPECT_EQ(names, (std::vector<std::string>{"remote", "filename_encryption", "directory_name_encryption", "password",
                                             "password2", "server_side_across_configs", "show_mapping",
                                             "no_data_encryption", "pass_bad_blocks", "strict_names",
                                             "filename_encoding", "suffix", "description"}));
  EXPECT_TRUE((*info)->Options->Get("password")->IsPassword);
  EXPECT_EQ((*info)->CommandHelp.size(), 2u);
  // Relies on "decode" being the second command.
  EXPECT_EQ((*info)->CommandHelp[1].Short, "Decode the given filename(s)");
}

// Stored paths from the Python EME over cryptography's AES-256-ECB with the
// hashlib.scrypt keys of "potato"/"sausage" (see names_test.cpp).
TEST_F(CryptTest, StoresGoldenNamesAndReadsBack) {
  auto enc = Remote("enc:");
  ASSERT_TRUE(enc);
  EXPECT_EQ(enc->String(), "Encrypted drive '" + enc->Name() + ":'");
  const std::string data = CryptTestData(100);
  auto o = Upload(*enc, "dir/sub/file.txt", data);
  ASSERT_TRUE(o.has_value()) << o.error().Message();
  ASSERT_TRUE(Upload(*enc, "\xc3\xa9t\xc3\xa9.jpg", "x").has_value());
  auto store = MemStore::Get("mem");
  // Fixed paths can be expected because a name encrypts the same way each time. The contents
  // cannot be compared like this, as an upload has its own nonce.
  EXPECT_EQ(store->Paths(), (std::vector<std::string>{
                                "data/7411ku79oobmgj57jmlpl70h28",
                                "data/fiooieinr1qr8o3th3fofaipek/sodtmigcit30440p0snsrujo5o/ee1okdgjsatr65qq67i0aih9og"}));
  // 100 bytes are stored as 148.
  EXPECT_EQ(store->GetFile(store->Paths()[1])->data.size(), 148u);
  EXPECT_EQ((*o)->Remote(), "dir/sub/file.txt");
  EXPECT_EQ((*o)->Size(), 100);
  // The wrapped remote's hashes are of the encrypted bytes, which would mislead whoever compares
  // them with a plain file, so none is given.
  EXPECT_EQ((*o)->Hash(ctx, fs::hash::MD5).error().Message(), "hash type not supported");

  auto again = enc->NewObject(ctx, "dir/sub/file.txt");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(Read(**again), data);
  auto listed = enc->List(ctx, "dir");
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  // A listing is one level deep, so file.txt is absent, and an entry carries its path from the
  // remote's root and not just its last part.
  EXPECT_EQ((*listed)[0]->Remote(), "dir/sub");
  EXPECT_NE(std::dynamic_pointer_cast<fs::Directory>((*listed)[0]), nullptr);
  EXPECT_TRUE(Is(enc->NewObject(ctx, "nothing").error(), fs::ErrorObjectMissing));

  // Directories pass under their encrypted names.
  ASSERT_FALSE(enc->Mkdir(ctx, "empty"));
  // Asks the store directly, so an Mkdir that passed the plain name down would fail here.
  EXPECT_TRUE(store->DirExists("data/" + *enc->cipher()->EncryptDirName("empty")));
  ASSERT_FALSE(enc->Rmdir(ctx, "empty"));
  EXPECT_FALSE(store->DirExists("data/" + *enc->cipher()->EncryptDirName("empty")));
}

// Pages and recursive batches of the wrapped remote are translated one by
// one; a remote without them lists whole, and offers no ListR.
TEST_F(CryptTest, PagedAndRecursiveListingsAreTranslated) {
  auto store = MemStore::Get("mem");
  // Set before "enc:" is opened, because the features the remote offers are settled when it is
  // made.
  store->SetListOptions({.pageSize = 2, .listR = true});
  auto enc = Remote("enc:");
  ASSERT_TRUE(enc);
  for (const char* name : {"a", "b", "c", "d/e", "d/f"}) ASSERT_TRUE(Upload(*enc, name, name).has_value());
  std::vector<std::size_t> pages;
  std::set<std::string> names;
  ASSERT_FALSE(enc->ListP(ctx, "", [&](fs::DirEntries page) -> Error {
    pages.push_back(page.size());
    for (const auto& e : page) names.insert(e->Remote());
    return {};
  }));
  // The root has four entries, a, b, c and the folder d, which make two pages of two. d/e and d/f
  // lie deeper and belong to no page.
  EXPECT_EQ(pages, (std::vector<std::size_t>{2, 2}));
  EXPECT_EQ(names, (std::set<std::string>{"a", "b", "c", "d"}));
  names.clear();
  ASSERT_TRUE(enc->Features()->ListR);
  ASSERT_FALSE(enc->ListR(ctx, "", [&](fs::DirEntries batch) -> Error {
    for (const auto& e : batch) names.insert(e->Remote());
    return {};
  }));
  // The recursive listing reports the folder d itself beside the two files in it.
  EXPECT_EQ(names, (std::set<std::string>{"a", "b", "c", "d", "d/e", "d/f"}));

  store->SetListOptions({});
  // Another wrapped path is needed: a remote over "mem:data" would find the one made above, with
  // the earlier list options.
  auto whole = Remote("enc,remote='mem:other':");  // a wrapped remote made anew
  ASSERT_TRUE(whole);
  EXPECT_FALSE(whole->Features()->ListR);
  // The paged listing is the encrypting remote's own and stays on; without pages below, it passes
  // on a whole listing.
  EXPECT_TRUE(whole->Features()->ListP);
  ASSERT_TRUE(Upload(*whole, "d/e", "e").has_value());
  EXPECT_EQ(whole->List(ctx, "d").value_or(fs::DirEntries()).size(), 1u);
}

TEST_F(CryptTest, SizesSeenByTheWrappedRemoteAndStoredSizes) {
  auto enc = Remote("enc:");
  ASSERT_TRUE(enc);
  auto info = [&](int64_t size) {
    return ObjectInfo(enc, fs::object::NewStaticObjectInfo("a", time::Time(), size, true), "x", nonce{}).Size();
  };
  // 100 bytes make one block: 32 + 100 + 16 = 148. An unknown size stays -1, and an empty file is
  // the 32-byte header with no block after it.
  EXPECT_EQ(info(100), 148);
  EXPECT_EQ(info(-1), -1);
  EXPECT_EQ(info(0), 32);
  struct Case {
    int64_t stored, plain;
  } cases[] = {{-1, -1}, {0, 0}, {31, 0}, {40, 0}, {148, 100}, {32, 0}};
  // 148 - 32 = 116, less 16 for the block, gives 100. 31 is shorter than the header, and 40 leaves
  // 8 bytes, too few for the 16 a block adds; both count as 0, as does 32, the proper size of an
  // empty file.
  for (const Case& c : cases) {
    Object o(enc, std::make_shared<CryptTestStub>("", c.stored));
    EXPECT_EQ(o.Size(), c.plain) << c.stored;
  }
  // An upload of unknown size streams through.
  auto o = Upload(*enc, "unknown.bin", CryptTestData(70000), -1);
  ASSERT_TRUE(o.has_value()) << o.error().Message();
  // The size comes from the stored object and not from the source, which said -1. 70000 bytes are
  // two blocks, stored as 32 + 70000 + 2 * 16 = 70064.
  EXPECT_EQ((*o)->Size(), 70000);
}

TEST_F(CryptTest, WithoutDataEncryptionContentsArePlainUnderEncryptedNames) {
  auto enc = Remote("enc,no_data_encryption=true:");
  ASSERT_TRUE(enc);
  auto o = Upload(*enc, "dir/plain.txt", "plain contents");
  ASSERT_TRUE(o.has_value()) << o.error().Message();
  auto file = MemStore::Get("mem")->GetFile("data/" + *enc->cipher()->EncryptFileName("dir/plain.txt"));
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->data, "plain contents");
  // Stored and plain size are the same here; taking off 32 and 16 as for encrypted contents would
  // give 0.
  EXPECT_EQ((*o)->Size(), 14);
  // Both ends of a range are included: bytes 6 to 13 are the eight letters of "contents".
  EXPECT_EQ(Read(**o, {std::make_shared<fs::RangeOption>(6, 13)}), "contents");
}

TEST_F(CryptTest, RangesOpenOnlyTheBlocksThatCoverThem) {
  auto enc = Remote("enc:");
  ASSERT_TRUE(enc);
  // 196618 bytes: three full blocks and a last one of 10 bytes.
  const std::string plain = CryptTestData(3 * 65536 + 10);
  auto o = Upload(*enc, "big", plain);
  ASSERT_TRUE(o.has_value());
  auto storedFile = MemStore::Get("mem")->GetFile("data/" + *enc->cipher()->EncryptFileName("big"));
  // Holds the bytes of the real upload, so decryption works on it while each open is noted.
  auto stub = std::make_shared<CryptTestStub>(storedFile->data, static_cast<int64_t>(storedFile->data.size()));
  Object view(enc, stub);
  EXPECT_EQ(Read(view, {std::make_shared<fs::RangeOption>(70000, 70009)}), plain.substr(70000, 10));
  // The first open fetches the 32-byte header with the nonce. Byte 70000 lies in block 1, and a
  // full block is stored as 65536 + 16 = 65552 bytes, so that block runs from 32 + 65552 = 65584
  // to 131135. The rest of the file is not asked for.
  EXPECT_EQ(stub->opens, (std::vector<std::string>{"RangeOption(0,31)", "RangeOption(65584,131135)"}));

  // The cases cover the start, a range of 18 bytes from 196600 that crosses into the last block at
  // 196608, the last five bytes, a seek to exactly the start of block 2, and a start at the very
  // end, which reads as empty and not as an error.
  struct Case {
    fs::OpenOptionPtr option;
    std::string want;
  } cases[] = {
      {std::make_shared<fs::RangeOption>(0, 9), plain.substr(0, 10)},
      {std::make_shared<fs::RangeOption>(196600, -1), plain.substr(196600)},
      {std::make_shared<fs::RangeOption>(-1, 5), plain.substr(plain.size() - 5)},
      {std::make_shared<fs::SeekOption>(131072), plain.substr(131072)},
      {std::make_shared<fs::RangeOption>(3 * 65536 + 10, -1), ""},
  };
  // Compares with == inside EXPECT_TRUE, so a failure names the option and does not print strings
  // of many thousand bytes.
  for (const Case& c : cases) EXPECT_TRUE(Read(**o, {c.option}) == c.want) << c.option->String();
}

TEST_F(CryptTest, UploadsAreCheckedByTheMd5OfTheEncryptedBytes) {
  auto enc = Remote("enc:");
  ASSERT_TRUE(enc);
  auto store = MemStore::Get("mem");
  // Can be worked out before the upload, so a failure can be set up for exactly this path.
  const std::string stored = "data/" + *enc->cipher()->EncryptFileName("a.txt");
  {
    LogCapture log;
    ASSERT_TRUE(Upload(*enc, "a.txt", "hello").has_value());
    auto file = store->GetFile(stored);
    // Hashes the stored bytes apart from the remote under test, so the logged value is checked
    // against what really lies in the store.
    auto md5 = fs::object::NewMemoryObject("x", time::Time(), file->data)->Hash(ctx, fs::hash::MD5);
    EXPECT_TRUE(log.Has("DEBUG: md5 = " + *md5 + " OK"));
  }
  // Applies to the next write of this path. The bytes in the store then differ from those hashed
  // on the way down.
  store->FailNext(MemOp::Corrupt, stored, errors::New("corrupt"));
  auto bad = Upload(*enc, "a.txt", "hello");
  ASSERT_FALSE(bad.has_value());
  // Just the beginning is compared, because the two hashes that follow change with the nonce of
  // the upload.
  EXPECT_TRUE(bad.error().Message().starts_with("corrupted on transfer: md5 encrypted hashes differ src(testmem root 'data') "))
      << bad.error().Message();
  // A corrupted upload must not stay behind as a file that looks finished.
  EXPECT_FALSE(store->GetFile(stored).has_value());

  // A mismatch after an update removes the updated object.
  auto o = Upload(*enc, "a.txt", "hello");
  ASSERT_TRUE(o.has_value());
  store->FailNext(MemOp::Corrupt, stored, errors::New("corrupt"));
  io::StringReader again("hello again");
  Error updated = (*o)->Update(ctx, again, fs::object::NewStaticObjectInfo("a.txt", time::Time(), 11, true), {});
  EXPECT_TRUE(updated && updated.Message().starts_with("corrupted on transfer: md5 ")) << updated.Message();
  EXPECT_FALSE(store->GetFile(stored).has_value());

  // Without a hash kind, or with ignore_checksum, nothing is compared.
  auto [ctx2, ci] = fs::AddConfig(ctx);
  ci->IgnoreChecksum = true;
  store->FailNext(MemOp::Corrupt, stored, errors::New("corrupt"));
  io::StringReader in("hello");
  // The stored bytes are corrupted as before, yet the upload succeeds: the comparison is what
  // turns corruption into an error.
  EXPECT_TRUE(enc->Put(ctx2, in, fs::object::NewStaticObjectInfo("a.txt", time::Time(), 5, true), {}).has_value());
  // The current options are read first so that the hash setting alone changes.
  auto noHashes = store->GetTransferOptions();
  noHashes.hashes = -1;
  store->SetTransferOptions(noHashes);
  fs::cache::Clear();  // the remotes made from now on see no hash kinds
  auto plainEnc = Remote("enc,suffix=.x:");
  ASSERT_TRUE(plainEnc);
  store->FailNext(MemOp::Corrupt, stored, errors::New("corrupt"));
  EXPECT_TRUE(Upload(*plainEnc, "a.txt", "hello").has_value());
  // Both are put back so that no remote without hash kinds stays in the cache.
  store->SetTransferOptions({});
  fs::cache::Clear();
}

TEST_F(CryptTest, ForeignNamesAreSkippedOrFailUnderStrictNames) {
  auto enc = Remote("enc:");
  ASSERT_TRUE(enc);
  ASSERT_TRUE(Upload(*enc, "good.txt", "g").has_value());
  auto store = MemStore::Get("mem");
  store->PutFile("data/foreign.txt", "f", time::Time());
  // A stored name that decrypts to ".." is no name either.
  store->PutFile("data/" + *enc->cipher()->encryptSegment(".."), "f", time::Time());
  {
    LogCapture log;
    auto listed = enc->List(ctx, "");
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0]->Remote(), "good.txt");
    // One notice for foreign.txt and one for the stored "..". Neither makes the listing fail or
    // appears among its entries.
    EXPECT_EQ(log.At(fs::LogLevelNotice).size(), 2u);
    EXPECT_TRUE(CryptTestLogged(log, fs::LogLevelNotice, "foreign.txt",
                                "Skipping undecryptable file name: illegal base32 data at input byte 11"));
  }
  // Leaves foreign.txt as the one bad name, since the message expected below counts the errors.
  store->RemoveFile("data/" + *enc->cipher()->encryptSegment(".."));
  auto strict = Remote("enc,strict_names=true:");
  ASSERT_TRUE(strict);
  auto failed = strict->List(ctx, "");
  // With strict_names one bad name fails the whole listing; good.txt is not returned as a partial
  // result.
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(),
            "there were 1 undecryptable name errors. first error: foreign.txt: undecryptable file name detected: "
            "illegal base32 data at input byte 11");

  store->RemoveFile("data/foreign.txt");
  auto mapping = Remote("enc,show_mapping=true:");
  ASSERT_TRUE(mapping);
  LogCapture log;
  ASSERT_TRUE(mapping->List(ctx, "").has_value());
  EXPECT_TRUE(CryptTestLogged(log, fs::LogLevelNotice, "good.txt",
                              "Encrypts to \"" + *enc->cipher()->EncryptFileName("good.txt") + "\""));
}

TEST_F(CryptTest, ConstructionFromSettingsAndRoots) {
  environ::ScopedSet vaultType{"FERROW_CONFIG_VAULT_TYPE", "crypt"}, vaultRemote{"FERROW_CONFIG_VAULT_REMOTE", "vault:dir"};
  environ::ScopedSet v2Type{"FERROW_CONFIG_VAULT2_TYPE", "crypt"}, v2Remote{"FERROW_CONFIG_VAULT2_REMOTE", "vault:dir"};
  Keys vaultKeys("VAULT", pw, salt), vault2Keys("VAULT2", pw, salt);
  auto self = fs::cache::Get(ctx, "vault:");
  ASSERT_TRUE(self.err);
  EXPECT_EQ(self.err.Message(), "can't point crypt remote at itself - check the value of the remote setting");
  {
    // Two remotes wrapping each other point at themselves as well.
    environ::ScopedSet at{"FERROW_CONFIG_LOOPA_TYPE", "crypt"}, ar{"FERROW_CONFIG_LOOPA_REMOTE", "loopb:"};
    environ::ScopedSet bt{"FERROW_CONFIG_LOOPB_TYPE", "crypt"}, br{"FERROW_CONFIG_LOOPB_REMOTE", "loopa:x"};
    Keys ka("LOOPA", pw, salt), kb("LOOPB", pw, salt);
    auto loop = fs::cache::Get(ctx, "loopa:");
    ASSERT_TRUE(loop.err);
    // The end is compared, since the levels that the error passes on its way up may put text of
    // their own in front.
    EXPECT_TRUE(loop.err.Message().ends_with("can't point crypt remote at itself - check the value of the remote setting"))
        << loop.err.Message();
  }
  {
    // vault2 with the same setting builds over a vault that is not itself.
    environ::ScopedSet plainVault{"FERROW_CONFIG_VAULT_TYPE", "testmem"};
    EXPECT_TRUE(Remote("vault2:"));
  }

  auto enc = Remote("enc:");
  ASSERT_TRUE(Upload(*enc, "docs/a.txt", "a").has_value());
  auto file = fs::cache::Get(ctx, "enc:docs/a.txt");
  EXPECT_TRUE(Is(file.err, fs::ErrorPathIsFile));
  // The error and the remote come together: the root names a file, so the remote is rooted at its
  // folder, "docs", and the file is opened by its last name. A caller that drops the remote on any
  // error would lose it.
  ASSERT_TRUE(file.f);
  EXPECT_EQ(file.f->Root(), "docs");
  auto o = std::dynamic_pointer_cast<Fs>(file.f)->NewObject(ctx, "a.txt");
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(Read(**o), "a");
  EXPECT_EQ(Remote("enc:.")->Root(), "");
  auto docs = Remote("enc:docs/.");
  EXPECT_EQ(docs->Root(), "docs");
  // The root is encrypted as well, and is joined to the path of the "remote" setting.
  EXPECT_EQ(docs->UnWrap()->Root(), "data/" + *enc->cipher()->EncryptDirName("docs"));

  // The probe for a file and the directory both fail.
  MemStore::Get("mem")->FailNext(MemOp::NewFs, "data/" + *enc->cipher()->EncryptDirName("broken"), errors::New("boom"), 2);
  auto broken = fs::cache::Get(ctx, "enc:broken");
  // Names the "remote" setting as configured, without the encrypted path that was tried.
  EXPECT_EQ(broken.err.Message(), "failed to make remote \"mem:data\" to wrap: boom");
}

// Only a remote that names itself, or a chain that comes back to the same
// settings, is refused; crypt remotes given on the fly nest freely, as
// their name ":crypt" is only their type.
TEST_F(CryptTest, PointingAtItselfIsRefusedOnlyForItself) {
  const std::string fly = ":crypt,remote='mem:data',password=" + pw + ":";
  // fly already contains single quotes, commas and colons, so it is put in double quotes to stay
  // one value.
  const std::string flyOverFly = ":crypt,remote=\"" + fly + "\",password=" + pw + ":";
  struct Case {
    const char* what;
    std::string remote;  // the setting of "outer"
    std::string open;
    bool refused;
  };
  const std::vector<Case> cases{
      {"named, over itself", "outer:dir", "outer:", true},
      {"named with overrides, over itself", "outer:dir", "outer,password=" + pw + ":", true},
      {"named, over itself through its overrides", "outer,password=" + pw + ":", "outer:", true},
      {"named, over a loop", "loop:", "outer:", true},
      {"on the fly, over one on the fly", "mem:", flyOverFly + "x", false},
      {"named, over one on the fly", fly + "sub", "outer:x", false},
      {"named, over two on the fly", flyOverFly + "sub", "outer:", false},
      {"on the fly, over a named one over one on the fly", fly + "sub",
       ":crypt,remote='outer:',password=" + pw + ":", false},
  };
  environ::ScopedSet outerType{"FERROW_CONFIG_OUTER_TYPE", "crypt"};
  environ::ScopedSet loopType{"FERROW_CONFIG_LOOP_TYPE", "crypt"}, loopRemote{"FERROW_CONFIG_LOOP_REMOTE", "outer:"};
  Keys outerKeys("OUTER", pw, salt), loopKeys("LOOP", pw, salt);
  for (const Case& c : cases) {
    // "outer" has another setting in each case, and a cached one would carry over that of the case
    // before.
    fs::cache::ResetForTest(clock);
    // Lives for one turn of the loop, so it must be set before the remote is opened, and is gone
    // before the next case sets its own.
    environ::ScopedSet outerRemote{"FERROW_CONFIG_OUTER_REMOTE", c.remote};
    auto r = fs::cache::Get(ctx, c.open);
    if (c.refused) {
      ASSERT_TRUE(r.err) << c.what;
      EXPECT_TRUE(r.err.Message().ends_with("can't point crypt remote at itself - check the value of the remote setting"))
          << c.what << ": " << r.err.Message();
      continue;
    }
    ASSERT_FALSE(r.err) << c.what << ": " << r.err.Message();
    auto f = std::dynamic_pointer_cast<Fs>(r.f);
    ASSERT_TRUE(f) << c.what;
    // Being made is not enough: a file must go down through all the layers and come back through
    // them.
    ASSERT_TRUE(Upload(*f, "a.txt", "a").has_value()) << c.what;
    auto o = f->NewObject(ctx, "a.txt");
    ASSERT_TRUE(o.has_value()) << c.what;
    EXPECT_EQ(Read(**o), "a") << c.what;
  }
  // Both levels of the nesting encrypt: nothing readable is stored.
  for (const auto& path : MemStore::Get("mem")->Paths()) EXPECT_EQ(path.find("a.txt"), std::string::npos) << path;
}

// Names too long for EME are refused by every operation, storing nothing.
TEST_F(CryptTest, SegmentsTooLongToEncryptAreRefusedEverywhere) {
  // Wraps the recording remote, which offers Copy, Move, DirMove and PutStream, so the calls below
  // can fail on the name and not for want of the operation.
  environ::ScopedSet remote{"FERROW_CONFIG_ENC_REMOTE", "rec:data"};
  auto enc = Remote("enc:");
  ASSERT_TRUE(enc);
  const std::string longName(2048, 'n');
  ASSERT_TRUE(Upload(*enc, "ok", "x").has_value());
  auto ok = enc->NewObject(ctx, "ok");
  ASSERT_TRUE(ok.has_value());
  // False for success and for any other error, so an operation refused for another reason fails
  // the test.
  auto tooLong = [](const Error& err) { return err && err.Message().starts_with("file name segment too long to encrypt"); };
  EXPECT_TRUE(tooLong(Upload(*enc, longName, "x").error()));
  // The limit holds for each segment of a path, so a short folder in front does not help.
  EXPECT_TRUE(tooLong(Upload(*enc, "d/" + longName, "x").error()));
  EXPECT_TRUE(tooLong(enc->Mkdir(ctx, longName)));
  EXPECT_TRUE(tooLong(enc->Rmdir(ctx, longName)));
  EXPECT_TRUE(tooLong(enc->NewObject(ctx, longName).error()));
  EXPECT_TRUE(tooLong(enc->Copy(ctx, *ok, longName).error()));
  EXPECT_TRUE(tooLong(enc->Move(ctx, *ok, longName).error()));
  EXPECT_TRUE(tooLong(enc->DirMove(ctx, enc, "a", longName)));
  EXPECT_TRUE(tooLong(enc->Command(ctx, "encode", {longName}, {}).error()));
  io::StringReader in("x");
  EXPECT_TRUE(tooLong(enc->PutStream(ctx, in, fs::object::NewStaticObjectInfo(longName, time::Time(), -1, true), {})
                          .error()));
  // An update keeps the object's own name, "ok", but the source's name is encrypted as well and is
  // therefore refused in the same way.
  EXPECT_TRUE(tooLong((*ok)->Update(ctx, in, fs::object::NewStaticObjectInfo(longName, time::Time(), 1, true), {})));
  // The one path is that of "ok".
  EXPECT_EQ(MemStore::Get("rec")->Paths().size(), 1u);
}

// Every operation of the wrapped remote with names translated, and what is
// left when the wrapped remote lacks it.
TEST_F(CryptTest, OperationsPassToTheWrappedRemoteOrFail) {
  environ::ScopedSet remote{"FERROW_CONFIG_ENC_REMOTE", "rec:data"};
  environ::ScopedSet noneType{"FERROW_CONFIG_RECNONE_TYPE", "testrec"};
  // Switches off all the operations that the rows below try, so "bare:" has the same backend
  // beneath it but nothing to pass them to.
  environ::ScopedSet noneOff{"FERROW_CONFIG_RECNONE_DISABLE",
                             "Purge,Copy,Move,DirMove,MkdirMetadata,ChangeNotify,DirCacheFlush,PublicLink,PutUnchecked,"
                             "PutStream,MergeDirs,DirSetModTime,CleanUp,About,UserInfo,Disconnect,Shutdown"};
  environ::ScopedSet bareType{"FERROW_CONFIG_BARE_TYPE", "crypt"}, bareRemote{"FERROW_CONFIG_BARE_REMOTE", "recnone:data"};
  Keys bareKeys("BARE", pw, salt);
  auto with = Remote("enc:");
  auto without = Remote("bare:");
  ASSERT_TRUE(with && without);
  // Refers into the cipher that "with" holds, which lives to the end of the test.
  const Cipher& c = *with->cipher();
  // Both remotes need the file: the Copy and Move rows look it up without checking that it is
  // there.
  ASSERT_TRUE(Upload(*with, "f.txt", "x").has_value());
  ASSERT_TRUE(Upload(*without, "f.txt", "x").has_value());
  const std::string F = *c.EncryptFileName("f.txt"), G = *c.EncryptFileName("g.txt"), D = *c.EncryptDirName("d"),
                    E = *c.EncryptDirName("e");

  auto text = [](const Error& err) { return err ? err.Message() : std::string("ok"); };
  struct Row {
    std::string feature;
    std::function<std::string(Fs&)> call;
    std::string recorded;  // by the wrapped remote that has it
    std::string missing;   // the result over one that lacks it
  };
  // The recording remote writes down the value of the first entry, here "v".
  const fs::Metadata md{{"k", "v"}};
  // The order of the rows counts. Copy needs f.txt and leaves g.txt, Move takes f.txt away, and
  // PublicLink then finds g.txt as a file. Over the remote without these operations nothing
  // changes, so f.txt stays.
  const std::vector<Row> rows = {
      {"Purge", [&](Fs& f) { return text(f.Purge(ctx, "d")); }, "Purge(" + D + ")", "can't purge directory"},
      {"DirSetModTime", [&](Fs& f) { return text(f.DirSetModTime(ctx, "d", time::Time())); }, "DirSetModTime(" + D + ")",
       "optional feature not implemented"},
      {"MkdirMetadata",
       [&](Fs& f) {
         auto d = f.MkdirMetadata(ctx, "d", md);
         return d ? (*d)->Remote() : d.error().Message();
       },
       "MkdirMetadata(" + D + ",v)", "optional feature not implemented"},
      {"Copy",
       [&](Fs& f) {
         auto o = f.Copy(ctx, *f.NewObject(ctx, "f.txt"), "g.txt");
         return o ? (*o)->Remote() : o.error().Message();
       },
       "Copy(" + F + "," + G + ")", "can't copy object - incompatible remotes"},
      {"Move",
       [&](Fs& f) {
         auto o = f.Move(ctx, *f.NewObject(ctx, "f.txt"), "g.txt");
         return o ? (*o)->Remote() : o.error().Message();
       },
       "Move(" + F + "," + G + ")", "can't move object - incompatible remotes"},
      {"DirMove", [&](Fs& f) { return text(f.DirMove(ctx, f.shared_from_this(), "d", "e")); },
       "DirMove(rec," + D + "," + E + ")", "can't move directory - incompatible remotes"},
      {"MergeDirs",
       [&](Fs& f) {
         return text(f.MergeDirs(ctx, {fs::NewDir("d", time::Time()), fs::NewDir("e", time::Time())}));
       },
       "MergeDirs(" + D + "," + E + ")", "MergeDirs not supported"},
      {"PublicLink",
       [&](Fs& f) {
         auto l = f.PublicLink(ctx, "g.txt", time::Duration(), false);
         return l ? *l : l.error().Message();
       },
       "PublicLink(" + G + ")", "PublicLink not supported"},
      {"CleanUp", [&](Fs& f) { return text(f.CleanUp(ctx)); }, "CleanUp()", "not supported by underlying remote"},
      {"About",
       [&](Fs& f) {
         auto u = f.About(ctx);
         return u ? (*u)->MarshalJSON() : u.error().Message();
       },
       "About()", "not supported by underlying remote"},
      {"UserInfo",
       [&](Fs& f) {
         auto u = f.UserInfo(ctx);
         return u ? u->at("user") : u.error().Message();
       },
       "UserInfo()", "optional feature not implemented"},
      {"Disconnect", [&](Fs& f) { return text(f.Disconnect(ctx)); }, "Disconnect()", "optional feature not implemented"},
      {"Shutdown", [&](Fs& f) { return text(f.Shutdown(ctx)); }, "Shutdown()", "ok"},
      {"DirCacheFlush",
       [&](Fs& f) {
         // Gives no result of its own, so the fixed "ok" stands for both remotes and the record
         // alone tells whether the call was passed on. Likewise a Shutdown with nothing to pass to
         // counts as success.
         f.DirCacheFlush();
         return std::string("ok");
       },
       "DirCacheFlush()", "ok"},
      {"PutStream",
       [&](Fs& f) {
         io::StringReader in("abc");
         auto o = f.PutStream(ctx, in, fs::object::NewStaticObjectInfo("s.txt", time::Time(), -1, true), {});
         return o ? (*o)->Remote() : o.error().Message();
       },
       "PutStream(" + *c.EncryptFileName("s.txt") + ",-1)", "optional feature not implemented"},
      {"PutUnchecked",
       [&](Fs& f) {
         io::StringReader in("abc");
         auto o = f.PutUnchecked(ctx, in, fs::object::NewStaticObjectInfo("u.txt", time::Time(), 3, true), {});
         return o ? (*o)->Remote() : o.error().Message();
       },
       "PutUnchecked(" + *c.EncryptFileName("u.txt") + ")", "can't PutUnchecked"},
  };
  // Results other than "ok". Objects and directories come back under their plain names, while the
  // link is passed up as it was given and so contains the encrypted name.
  const std::map<std::string, std::string> plainResult = {
      {"MkdirMetadata", "d"}, {"Copy", "g.txt"}, {"Move", "g.txt"}, {"PublicLink", "link:" + G},
      {"About", "{\"used\":7}"}, {"UserInfo", "me"}, {"PutStream", "s.txt"}, {"PutUnchecked", "u.txt"}};
  const auto enabledWith = with->Features()->Enabled();
  const auto enabledWithout = without->Features()->Enabled();
  for (const Row& row : rows) {
    auto it = plainResult.find(row.feature);
    EXPECT_EQ(row.call(*with), it == plainResult.end() ? "ok" : it->second) << row.feature;
    EXPECT_EQ(Rec().Last(), row.recorded) << row.feature;
    EXPECT_TRUE(enabledWith.at(row.feature)) << row.feature;
    // Without this marker the last entry would still be the call just recorded, and a call that
    // wrongly reached the wrapped remote a second time would look the same.
    Rec().Add("-");
    EXPECT_EQ(row.call(*without), row.missing) << row.feature;
    EXPECT_EQ(Rec().Last(), "-") << row.feature;
    EXPECT_FALSE(enabledWithout.at(row.feature)) << row.feature;
  }
  // The own paged listing stays in every case.
  EXPECT_TRUE(enabledWithout.at("ListP"));
  // PublicLink of a path that is no object asks for the directory.
  ASSERT_TRUE(with->PublicLink(ctx, "d", time::Duration(), false).has_value());
  // Nothing named "d" is stored, as MkdirMetadata merely recorded its call; the name is still
  // passed down, encrypted as a directory name.
  EXPECT_EQ(Rec().Last(), "PublicLink(" + D + ")");
  // A source from another kind of remote is refused.
  auto foreign = fs::object::NewMemoryObject("m", time::Time(), "m");
  // The source is no crypt object, so there is no stored object under it to hand to the wrapped
  // remote.
  EXPECT_TRUE(Is(with->Copy(ctx, foreign, "x").error(), fs::ErrorCopyIncompatible));
  EXPECT_TRUE(Is(with->Move(ctx, foreign, "x").error(), fs::ErrorMoveIncompatible));
  LogCapture log;
  EXPECT_TRUE(Is(with->DirMove(ctx, MemFs::Make(ctx, "m", "", MemStore::Get("m"), "", ""), "a", "b"),
                 fs::ErrorDirMoveIncompatible));
  EXPECT_TRUE(log.Logged("Can't move directory - not same remote type"));
}

TEST_F(CryptTest, CopyBetweenTwoEncryptionRemotesOverOneWrappedRemote) {
  environ::ScopedSet remote{"FERROW_CONFIG_ENC_REMOTE", "rec:data"};
  environ::ScopedSet t2{"FERROW_CONFIG_ENC2_TYPE", "crypt"}, r2{"FERROW_CONFIG_ENC2_REMOTE", "rec:other"};
  environ::ScopedSet n2{"FERROW_CONFIG_ENC2_FILENAME_ENCRYPTION", "obfuscate"};
  // The same password and salt as "enc" are needed. The copy happens below, on encrypted bytes
  // that are not encrypted anew, so the second remote must be able to decrypt what the first one
  // wrote.
  Keys enc2Keys("ENC2", pw, salt);
  auto a = Remote("enc:");
  auto b = Remote("enc2:");
  ASSERT_TRUE(a && b);
  auto o = Upload(*a, "photo.jpg", "pixels");
  ASSERT_TRUE(o.has_value());
  auto copied = b->Copy(ctx, *o, "copy.jpg");
  ASSERT_TRUE(copied.has_value()) << copied.error().Message();
  // The source goes by the name the first cipher gave it, the target by that of the second, which
  // encrypts names in another mode.
  EXPECT_EQ(Rec().Last(), "Copy(" + *a->cipher()->EncryptFileName("photo.jpg") + "," +
                              *b->cipher()->EncryptFileName("copy.jpg") + ")");
  EXPECT_EQ((*copied)->Remote(), "copy.jpg");
  EXPECT_EQ(Read(**copied), "pixels");
}

TEST_F(CryptTest, ChangeNotificationsAreDecryptedOrDropped) {
  environ::ScopedSet remote{"FERROW_CONFIG_ENC_REMOTE", "rec:data"};
  auto enc = Remote("enc:");
  ASSERT_TRUE(enc);
  std::vector<std::string> got;
  enc->ChangeNotify(ctx, [&](std::string_view p, fs::EntryType t) { got.push_back(std::string(p) + ":" + std::to_string(int(t))); },
                    nullptr);
  // This is the callback the encrypting remote passed down, kept by the recording remote; calling
  // it plays the part of the wrapped remote reporting a change.
  auto notify = Rec().notify;
  ASSERT_TRUE(notify);
  LogCapture log;
  notify(*enc->cipher()->EncryptFileName("d/f.txt"), fs::EntryObject);
  notify(*enc->cipher()->EncryptDirName("d"), fs::EntryDirectory);
  notify("foreign.txt", fs::EntryObject);
  notify(*enc->cipher()->encryptSegment(".."), fs::EntryDirectory);
  // The type is looked at before the name: "x" is no stored name either, but it causes the error
  // about the type and no third notice.
  notify("x", static_cast<fs::EntryType>(5));
  // The numbers are the entry types: 1 for an object, 0 for a directory. The other three calls
  // leave nothing here.
  EXPECT_EQ(got, (std::vector<std::string>{"d/f.txt:1", "d:0"}));
  EXPECT_EQ(log.At(fs::LogLevelNotice).size(), 2u);
  EXPECT_TRUE(CryptTestLogged(log, fs::LogLevelNotice, enc->String(),
                              "ChangeNotify was unable to decrypt \"foreign.txt\": illegal base32 data at input byte 11"));
  EXPECT_TRUE(CryptTestLogged(log, fs::LogLevelError, "x", "crypt ChangeNotify: ignoring unknown EntryType 5"));
}

TEST_F(CryptTest, EncodeAndDecodeCommands) {
  auto enc = Remote("enc:");
  ASSERT_TRUE(enc);
  auto encoded = enc->Command(ctx, "encode", {"file.txt", "dir/file.txt"}, {});
  ASSERT_TRUE(encoded.has_value());
  // The std::any must hold exactly this type, or any_cast throws.
  auto names = std::any_cast<std::vector<std::string>>(*encoded);
  // file.txt has the same stored form in both results, since a segment is encrypted by itself,
  // whatever folder it lies in.
  EXPECT_EQ(names, (std::vector<std::string>{"ee1okdgjsatr65qq67i0aih9og",
                                             "fiooieinr1qr8o3th3fofaipek/ee1okdgjsatr65qq67i0aih9og"}));
  auto decoded = enc->Command(ctx, "decode", names, {});
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(std::any_cast<std::vector<std::string>>(*decoded), (std::vector<std::string>{"file.txt", "dir/file.txt"}));
  // One bad argument fails the whole command, although names[0] decodes.
  auto bad = enc->Command(ctx, "decode", {names[0], "nope="}, {});
  EXPECT_EQ(bad.error().Message(), "failed to decrypt: nope=: bad base32 filename encoding");
  auto dots = enc->Command(ctx, "decode", {*enc->cipher()->encryptSegment("..")}, {});
  EXPECT_TRUE(Is(dots.error(), ErrorBadDecryptedName));
  EXPECT_TRUE(Is(enc->Command(ctx, "rename", {}, {}).error(), fs::ErrorBackendCommandUnknown));
}

// One remote used by uploads, downloads and listings from eight threads.
TEST_F(CryptTest, EightThreadsShareOneRemote) {
  auto enc = Remote("enc:");
  ASSERT_TRUE(enc);
  std::vector<std::thread> threads;
  // One counter for each thread, so they count without a lock, and the main thread reads them
  // after the joins.
  std::vector<int> bad(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Even threads send 1000 bytes, which is one block, and odd ones 71000, which is two, so
      // uploads of both kinds overlap.
      const std::string data = CryptTestData(1000 + 70000 * (t % 2));
      for (int i = 0; i < 5; ++i) {
        // A folder for each thread keeps the listing below exact: after upload i it holds i + 1
        // files, whatever the other threads are doing.
        const std::string name = "t" + std::to_string(t) + "/f" + std::to_string(i);
        auto o = Upload(*enc, name, data);
        if (!o || Read(**o) != data) ++bad[t];
        auto listed = enc->List(ctx, "t" + std::to_string(t));
        if (!listed || listed->size() != static_cast<std::size_t>(i + 1)) ++bad[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad, std::vector<int>(8, 0));
}

}  // namespace
}  // namespace ferrow::backend::crypt
