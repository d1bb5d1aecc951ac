// The encrypting remote over real folders, as the app defines its two
// remotes of an encrypted pair.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "backend/crypt/crypt.h"
#include "backend/local/local.h"
#include "base/environ/environ.h"
#include "base/platform/fd.h"
#include "base/time/clock.h"
#include "fs/config/obscure/obscure.h"
#include "fs/walk/walk.h"
#include "testing/memfs.h"

namespace ferrow::backend::crypt {
namespace {

namespace stdfs = std::filesystem;

// Copies a real folder tree through the encrypting remote and back, and compares the result and
// the stored files with the source. SetUp makes a temporary folder with src, back and cloud, and
// defines the remotes "enc" and "thumbs" through environment variables, so a test opens them by
// name with Get. CopyTree moves contents between two remotes, while Write, ReadFile and Tree go
// straight to the disk, past the remotes under test. The variables and the cache of remotes are
// shared by the whole process, so TearDown puts both back.
class CryptLocalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::once_flag once;
    // The registry belongs to the process while SetUp runs before each test, so the backends are
    // added on the first run alone.
    std::call_once(once, [] {
      ferrow::testing::RegisterTestBackends();
      local::Register();
      Register();
    });
    std::string tmpl = (stdfs::temp_directory_path() / "ferrow-crypt-XXXXXX").string();
    ASSERT_EQ(platform::CreateTempDir(tmpl), 0);
    // CreateTempDir fills in the X characters of tmpl in place, so the path may be taken from it
    // only after the call.
    dir_ = tmpl;
    stdfs::create_directories(dir_ + "/src");
    stdfs::create_directories(dir_ + "/back");
    stdfs::create_directories(dir_ + "/cloud");
    fs::cache::ResetForTest(clock_);
    for (const char* name : {"ENC", "THUMBS"}) {
      const std::string p = std::string("FERROW_CONFIG_") + name + "_";
      env_.push_back(std::make_unique<environ::ScopedSet>(p + "TYPE", "crypt"));
      // name is a const char*; the std::string makes this a comparison of text, not of pointers.
      env_.push_back(std::make_unique<environ::ScopedSet>(p + "REMOTE", dir_ + "/cloud" + (name == std::string("ENC") ? "/data" : "/thumbs")));
      env_.push_back(std::make_unique<environ::ScopedSet>(p + "FILENAME_ENCRYPTION", "standard"));
      env_.push_back(std::make_unique<environ::ScopedSet>(p + "DIRECTORY_NAME_ENCRYPTION", "true"));
      env_.push_back(std::make_unique<environ::ScopedSet>(p + "PASSWORD", fs::config::obscure::MustObscure("data key one")));
      env_.push_back(std::make_unique<environ::ScopedSet>(p + "PASSWORD2", fs::config::obscure::MustObscure("data key two")));
    }
  }
  void TearDown() override {
    // The cache leaves the fake clock first, while the fixture's clock_ still exists and the
    // settings and folders of its remotes are still there.
    fs::cache::ResetForTest(time::SystemClock());
    env_.clear();
    stdfs::remove_all(dir_);
  }

  void Write(const std::string& rel, const std::string& data) {
    stdfs::create_directories(stdfs::path(dir_ + "/src/" + rel).parent_path());
    std::ofstream(dir_ + "/src/" + rel, std::ios::binary) << data;
  }
  static std::string ReadFile(const stdfs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Every file below root by its relative path, with its content.
  static std::map<std::string, std::string> Tree(const std::string& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : stdfs::recursive_directory_iterator(root)) {
      // Folders are left out, so two trees that differ just in an empty folder compare equal.
      if (e.is_regular_file()) out[stdfs::relative(e.path(), root).generic_string()] = ReadFile(e.path());
    }
    return out;
  }
  fs::FsPtr Get(const std::string& text) {
    auto r = fs::cache::Get(ctx_, text);
    EXPECT_FALSE(r.err) << text << ": " << r.err.Message();
    return r.f;
  }
  // Copies every object of from into to, one by one over a recursive walk.
  void CopyTree(const fs::FsPtr& from, const fs::FsPtr& to) {
    Error err = fs::walk::ListR(ctx_, from, "", true, -1, fs::walk::Objects, [&](fs::DirEntries batch) -> Error {
      for (const auto& e : batch) {
        auto o = std::dynamic_pointer_cast<fs::Object>(e);
        auto in = o->Open(ctx_, {});
        if (!in) return in.error();
        auto put = to->Put(ctx_, **in, o, {});
        (void)(*in)->Close();
        // Looked at after the source is closed, so a failed upload leaves no open file behind.
        if (!put) return put.error();
      }
      return {};
    });
    // A fatal assertion leaves this helper but not the test that called it; the test goes on and
    // fails again on its own comparisons.
    ASSERT_FALSE(err) << err.Message();
  }

  time::FakeClock clock_;
  Context ctx_ = context::Background();
  std::string dir_;
  std::vector<std::unique_ptr<environ::ScopedSet>> env_;
};

TEST_F(CryptLocalTest, TreeGoesThroughEncryptionAndComesBackByteIdentical) {
  // 3145745 bytes are 48 full blocks of 65536 and a last one of 17.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  // The pattern repeats every 253 bytes and 65536 mod 253 is 9, so neighbouring blocks start with
  // different bytes and a swapped pair would show.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7) % 253);
  Write("empty", "");
  Write("one", "1");
  Write("nested/deeper/block", std::string(65536, 'b'));
  Write("nested/block plus one", std::string(65537, 'c'));
  Write("nested/deeper/big file.bin", big);
  Write("fotos/été 2024/Ölbild ß.jpg", "jpeg");
  Write("with space/a b.txt", "spaces");
  stdfs::create_directories(dir_ + "/cloud");

  CopyTree(Get(dir_ + "/src"), Get("enc:"));
  CopyTree(Get("enc:"), Get(dir_ + "/back"));
  EXPECT_EQ(Tree(dir_ + "/back"), Tree(dir_ + "/src"));

  // The cloud folder holds only names that decrypt, each of its encrypted size.
  auto enc = std::dynamic_pointer_cast<Fs>(Get("enc:"));
  ASSERT_TRUE(enc);
  const std::map<std::string, std::string> plain = Tree(dir_ + "/src");
  const std::map<std::string, std::string> stored = Tree(dir_ + "/cloud/data");
  // The loop below walks the stored files, so it would not notice one that is missing; the equal
  // counts do.
  EXPECT_EQ(stored.size(), plain.size());
  for (const auto& [name, data] : stored) {
    auto back = enc->DecryptFileName(name);
    ASSERT_TRUE(back.has_value()) << name;
    ASSERT_TRUE(plain.contains(*back)) << *back;
    EXPECT_EQ(static_cast<int64_t>(data.size()), Cipher::EncryptedSize(static_cast<int64_t>(plain.at(*back).size())))
        << *back;
  }
  // The previews' remote works the same way beside it.
  CopyTree(Get(dir_ + "/src/fotos"), Get("thumbs:"));
  EXPECT_EQ(Tree(dir_ + "/cloud/thumbs").size(), 1u);
}

// The hash a local file has once encrypted with a stored object's nonce is
// the hash the wrapped remote reports for that object.
TEST_F(CryptLocalTest, ComputeHashOfALocalFileMatchesTheStoredObject) {
  environ::ScopedSet memType{"FERROW_CONFIG_MEM_TYPE", "testmem"};
  // Replaces the local folder set in SetUp, and must stand before "enc:" is opened.
  environ::ScopedSet overMem{"FERROW_CONFIG_ENC_REMOTE", "mem:data"};
  Write("photo.jpg", std::string(100000, 'p'));
  auto src = Get(dir_ + "/src");
  auto enc = std::dynamic_pointer_cast<Fs>(Get("enc:"));
  ASSERT_TRUE(src && enc);
  auto local = src->NewObject(ctx_, "photo.jpg");
  ASSERT_TRUE(local.has_value());
  auto in = (*local)->Open(ctx_, {});
  ASSERT_TRUE(in.has_value());
  auto up = enc->Put(ctx_, **in, *local, {});
  (void)(*in)->Close();
  ASSERT_TRUE(up.has_value()) << up.error().Message();
  auto o = std::dynamic_pointer_cast<Object>(*up);
  // The crypt object itself answers "hash type not supported", so the hash is taken from the
  // stored object under it.
  auto want = o->UnWrap()->Hash(ctx_, fs::hash::MD5);
  ASSERT_TRUE(want.has_value());
  auto got = enc->ComputeHash(ctx_, o, *local, fs::hash::MD5);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, *want);
  // The upload source offered the same hash of the encrypted bytes.
  EXPECT_EQ(want->size(), 32u);
}

}  // namespace
}  // namespace ferrow::backend::crypt
