/*
 * Runs Storage against real files in a temporary folder and compares the bytes it writes, the
 * values it gives back and the lines it logs. Changes by another process are imitated by replacing
 * the file between two calls on one Storage, while a second, fresh Storage reads back what a save
 * left on disk. The configuration path, the encryption key and the password prompts are shared by
 * the whole process, so a test that changes them affects what follows until they are reset. An
 * Error converts to true when it holds a failure, so ASSERT_FALSE around Load or Save asserts
 * success.
 */
#include "fs/config/configfile/configfile.h"

#include <gtest/gtest.h>

#include <cstdio>

#include <algorithm>
#include <filesystem>
#include <random>
#include <thread>

#include "base/environ/environ.h"
#include "base/platform/files.h"
#include "fs/config/config_testing.h"
#include "fs/config/crypt.h"
#include "fs/config/password.h"
#include "testing/on_windows.h"

namespace ferrow::fs::config::configfile {
namespace {

using testing::ReadFile;
using testing::ReplaceFile;
using testing::ScopedLogCapture;
using testing::TempDir;
using testing::WriteFile;

// Gives each test its own folder and a configuration path inside it, and drops the process-wide
// key both before and after, so that no password set by one test can encrypt or open another's
// file.
class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearConfigKeyForTesting();
    Use(dir_ / "ferrow.conf");
  }
  void TearDown() override {
    ClearConfigKeyForTesting();
    ASSERT_FALSE(SetConfigPath(""));
  }
  // A failed ASSERT returns only from this helper, not from the test that called it.
  void Use(const std::string& path) { ASSERT_FALSE(SetConfigPath(path)) << path; }
  std::string Path() const { return dir_ / "ferrow.conf"; }
  // Gives the permission bits alone, without the file type. A failed stat is recorded as a test
  // failure and gives 0, which then also fails the comparison with the expected mode.
  uint32_t Mode(const std::string& path) {
    auto info = platform::Stat(path);
    EXPECT_TRUE(info) << path;
    return info ? info->mode & platform::FileModePerm : 0;
  }

  TempDir dir_;
};

// Not found is a distinct error that leaves an empty, usable document: values can be set on it,
// and Save makes both levels of folder, new and sub. The file starts out readable by its owner
// only.
TEST_F(ConfigFileTest, MissingFileIsNotFoundAndFirstSaveCreatesFolder) {
  Use(dir_ / "new/sub/ferrow.conf");
  Storage s;
  EXPECT_TRUE(Is(s.Load(), ErrorConfigFileNotFound));
  EXPECT_TRUE(s.GetSectionList().empty());
  s.SetValue("remote", "type", "local");
  ASSERT_FALSE(s.Save());
  // Lines end in CRLF whatever the platform, and a blank line closes the section.
  EXPECT_EQ(ReadFile(dir_ / "new/sub/ferrow.conf"), "[remote]\r\ntype = local\r\n\r\n");
  if (!::ferrow::testing::kOnWindows) {  // POSIX modes
    EXPECT_EQ(Mode(dir_ / "new/sub/ferrow.conf"), 0600u);
  }
}

// The input has bare line feeds and no blank lines, so the save normalises the layout, but the
// comments stay above the section or key they preceded. New keys go to the end of their section
// and new sections to the end of the file.
TEST_F(ConfigFileTest, SaveKeepsCommentsOrderAndLeavesNothingBehind) {
  WriteFile(Path(), "# my remotes\n[b]\ntype = local\n# why\nkey = 1\n[a]\ntype = drive\n");
  Storage s;
  ASSERT_FALSE(s.Load());
  EXPECT_EQ(s.GetSectionList(), (std::vector<std::string>{"b", "a"}));
  s.SetValue("a", "token", "{\"x\":1}");
  s.SetValue("c", "type", "s3");
  ASSERT_FALSE(s.Save());
  EXPECT_EQ(ReadFile(Path()),
            "# my remotes\r\n[b]\r\ntype = local\r\n# why\r\nkey = 1\r\n\r\n"
            "[a]\r\ntype = drive\r\ntoken = {\"x\":1}\r\n\r\n"
            "[c]\r\ntype = s3\r\n\r\n");
  // The new file that Save writes beside the old one must be gone under its own name once it is
  // moved into place.
  EXPECT_EQ(dir_.List(), std::vector<std::string>{"ferrow.conf"});
}

TEST_F(ConfigFileTest, ExternalEditIsReloaded) {
  ScopedLogCapture log;
  WriteFile(Path(), "[r]\ntype = local\n");
  Storage s;
  ASSERT_FALSE(s.Load());
  EXPECT_EQ(s.GetValue("r", "type"), "local");
  // The file still has the attributes Load recorded, so this first read must not trigger a reload.
  EXPECT_FALSE(log->Has("DEBUG: Config file has changed externally - reloading"));

  ReplaceFile(Path(), "[r]\ntype = drive\n[new]\ntype = s3\n");
  EXPECT_EQ(s.GetValue("r", "type"), "drive");
  EXPECT_TRUE(s.HasSection("new"));
  EXPECT_TRUE(log->Has("DEBUG: Config file has changed externally - reloading"));

  // A broken edit keeps the values we had.
  log->Clear();
  // The second line has neither "=" nor ":", so SplitKey finds no separator and the whole text is
  // rejected. Nothing of the broken version may reach the document in use.
  ReplaceFile(Path(), "[r]\nnot a key line\n");
  EXPECT_EQ(s.GetValue("r", "type"), "drive");
  EXPECT_TRUE(log->Has("ERROR: Failed to read config file - using previous config: could not parse line: not a key line"));
  // Not tried again until the file changes again.
  log->Clear();
  EXPECT_EQ(s.GetValue("r", "type"), "drive");
  EXPECT_TRUE(log->Lines().empty());

  // A deleted file keeps the values too.
  std::filesystem::remove(Path());
  EXPECT_EQ(s.GetValue("r", "type"), "drive");
}

// Two kinds of unsaved change, a set and a deletion, have to be applied again on top of the newer
// file. The deletion matters because the other process's version still holds type under [mine].
TEST_F(ConfigFileTest, SaveKeepsWhatAnotherProcessWrote) {
  WriteFile(Path(), "[drive]\ntype = drive\ntoken = old\n[mine]\ntype = local\n");
  Storage s;
  ASSERT_FALSE(s.Load());
  s.SetValue("mine", "path", "/data");
  s.DeleteKey("mine", "type");
  // Another process refreshes the token and saves, without us reading.
  ReplaceFile(Path(), "[drive]\ntype = drive\ntoken = fresh\n[mine]\ntype = local\n[theirs]\ntype = s3\n");
  ASSERT_FALSE(s.Save());
  // A separate Storage shows what is on disk, not what s holds in memory.
  Storage other;
  ASSERT_FALSE(other.Load());
  EXPECT_EQ(other.GetValue("drive", "token"), "fresh");
  EXPECT_EQ(other.GetValue("mine", "path"), "/data");
  EXPECT_EQ(other.GetValue("mine", "type"), std::nullopt);
  EXPECT_TRUE(other.HasSection("theirs"));

  // Once saved, our changes are theirs to change: a later outside edit of
  // the same key wins over what we saved before.
  ReplaceFile(Path(), "[mine]\npath = /elsewhere\n");
  // The only change left to apply is drive.x. Were the earlier ones still kept after the first
  // save, path would go back from /elsewhere to /data.
  s.SetValue("drive", "x", "1");
  ASSERT_FALSE(s.Save());
  ASSERT_FALSE(other.Load());
  EXPECT_EQ(other.GetValue("mine", "path"), "/elsewhere");
  EXPECT_EQ(other.GetValue("drive", "x"), "1");
}

// Here the reload comes from a read, not from Save, so the unsaved value has to be put back into
// the document then and there.
TEST_F(ConfigFileTest, UnsavedChangesSurviveAReload) {
  WriteFile(Path(), "[a]\ntype = local\n");
  Storage s;
  ASSERT_FALSE(s.Load());
  s.SetValue("a", "mine", "yes");
  ReplaceFile(Path(), "[a]\ntype = local\ntheirs = yes\n");
  EXPECT_EQ(s.GetValue("a", "theirs"), "yes");
  EXPECT_EQ(s.GetValue("a", "mine"), "yes");
}

// Moving the new file onto the link itself would turn the link into a regular file and leave the
// target stale, so the target has to be the one replaced.
TEST_F(ConfigFileTest, SaveThroughSymbolicLinkKeepsTheLink) {
  FERROW_SKIP_ON_WINDOWS("the C++ library makes no symbolic links there");
  std::filesystem::create_directory(dir_ / "real");
  WriteFile(dir_ / "real/target.conf", "[a]\ntype = local\n");
  std::filesystem::create_symlink("real/target.conf", Path());  // relative to the link's folder
  Storage s;
  ASSERT_FALSE(s.Load());
  s.SetValue("a", "k", "v");
  ASSERT_FALSE(s.Save());
  EXPECT_TRUE(std::filesystem::is_symlink(Path()));
  EXPECT_EQ(ReadFile(dir_ / "real/target.conf"), "[a]\r\ntype = local\r\nk = v\r\n\r\n");
  EXPECT_EQ(dir_.List(), (std::vector<std::string>{"ferrow.conf", "real"}));
  // A single entry means that the new file written next to the target did not stay behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ / "real"), {}), 1);
}

// Since a save replaces the file with a new one, the old mode has to be carried over on purpose.
// 0640 differs from the 0600 a first save gives, so the test can tell the two apart.
TEST_F(ConfigFileTest, SaveKeepsAnExistingMode) {
  FERROW_SKIP_ON_WINDOWS("POSIX modes");
  ScopedLogCapture log;
  WriteFile(Path(), "[a]\ntype = local\n");
  ASSERT_EQ(platform::Chmod(Path(), 0640), 0);
  Storage s;
  ASSERT_FALSE(s.Load());
  s.SetValue("a", "k", "v");
  ASSERT_FALSE(s.Save());
  EXPECT_EQ(Mode(Path()), 0640u);
  EXPECT_TRUE(log->Has("DEBUG: Keeping previous permissions for config file: -rw-r-----"));
}

TEST_F(ConfigFileTest, OnTheFlyRemotesAreNotSaved) {
  ScopedLogCapture log;
  Storage s;
  s.SetValue(":local", "path", "/x");
  EXPECT_FALSE(s.HasSection(":local"));
  EXPECT_TRUE(log->Has("NOTICE: Can't save config \"path\" for on the fly backend \":local\""));
}

// With an empty path Load reports the same not found error as for an absent file, but Save has
// nowhere to write and must fail.
TEST_F(ConfigFileTest, SaveErrors) {
  ASSERT_FALSE(SetConfigPath(""));
  Storage s;
  EXPECT_EQ(s.Save().Message(), "failed to save config file, path is empty");
  EXPECT_TRUE(Is(s.Load(), ErrorConfigFileNotFound));

  // A path through a file: nothing is written, the file is left as it was.
  WriteFile(dir_ / "file", "x");
  Use(dir_ / "file/ferrow.conf");
  Error err = s.Save();
  ASSERT_TRUE(err);
  // Windows finds no path through a file (not "not a directory"): the
  // folder it then makes for the file is refused.
  EXPECT_TRUE(err.Message().starts_with(ferrow::testing::kOnWindows ? "failed to create config directory: "
                                                                    : "failed to resolve config file path: "))
      << err.Message();
  EXPECT_EQ(ReadFile(dir_ / "file"), "x");
}

TEST_F(ConfigFileTest, SerializeIsPlainAndConcurrentUseIsSafe) {
  ASSERT_FALSE(SetConfigPassword("secret"));
  Storage s;
  s.SetValue("a", "type", "local");
  // A password is set, yet Serialize gives the plain text: encryption applies to the saved file
  // only.
  EXPECT_EQ(s.Serialize(), "[a]\r\ntype = local\r\n\r\n");
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&s, t] {
      // Each thread saves at i = 0, 5, 10 and 15, so 16 saves mix with the sets and reads of the
      // others, and keys 16 to 19 are left for the final save.
      for (int i = 0; i < 20; ++i) {
        s.SetValue("t" + std::to_string(t), "k" + std::to_string(i), "v");
        if (i % 5 == 0) {
          EXPECT_FALSE(s.Save());
        }
        s.GetValue("a", "type");
      }
    });
  }
  // Destroying a jthread joins it, so all the sets are done before the last save.
  threads.clear();
  ASSERT_FALSE(s.Save());
  Storage back;
  ASSERT_FALSE(back.Load());
  for (int t = 0; t < 4; ++t) EXPECT_EQ(back.GetKeyList("t" + std::to_string(t)).size(), 20u);
  EXPECT_EQ(dir_.List(), std::vector<std::string>{"ferrow.conf"});
}

TEST_F(ConfigFileTest, EncryptedFileRoundTripsWithConfigPass) {
  environ::ScopedSet pass("FERROW_CONFIG_PASS", "correct horse");
  ASSERT_FALSE(SetConfigPassword("correct horse"));
  {
    Storage s;
    s.SetValue("drive", "token", "{\"access_token\":\"abc\"}");
    ASSERT_FALSE(s.Save());
  }
  std::string text = ReadFile(Path());
  EXPECT_TRUE(text.starts_with("# Encrypted ferrow configuration File\n\nFERROW_ENCRYPT_V0:\n")) << text;
  EXPECT_EQ(text.find("access_token"), std::string::npos);

  ClearConfigKeyForTesting();  // as a new process would start
  Storage s;
  // With the key cleared, the password can only come from FERROW_CONFIG_PASS, which is why it must
  // equal the one the file was saved with.
  ASSERT_FALSE(s.Load());
  EXPECT_EQ(s.GetValue("drive", "token"), "{\"access_token\":\"abc\"}");
  EXPECT_TRUE(IsEncrypted());
  // It stays encrypted on the next save.
  s.SetValue("drive", "type", "drive");
  ASSERT_FALSE(s.Save());
  EXPECT_TRUE(ReadFile(Path()).starts_with("# Encrypted ferrow configuration File\n"));
}

TEST_F(ConfigFileTest, LostKeyNeverWritesSecretsInTheClear) {
  ScopedLogCapture log;
  environ::ScopedSet no_key_file("_FERROW_CONFIG_KEY_FILE", std::nullopt);
  ASSERT_FALSE(SetConfigPassword("ours"));
  Storage s;
  s.SetValue("drive", "token", "secret-token");
  ASSERT_FALSE(s.Save());
  // Another process encrypts the file under another password; our reload
  // fails, asks (the input has ended) and forgets our key.
  ASSERT_FALSE(SetConfigPassword("theirs"));
  // Encrypt uses the key current in the process, so the password is switched to theirs just for
  // this text and back to ours before s is used again.
  io::Buffer sealed;
  ASSERT_FALSE(Encrypt("[x]\r\ntype = local\r\n\r\n", sealed));
  ReplaceFile(Path(), sealed.String());
  io::StringReader no_answers("");
  SetPromptInput({&no_answers, -1});
  io::Buffer prompts;
  SetPasswordPromptOutput(&prompts);
  const std::string theirs = ReadFile(Path());
  ASSERT_FALSE(SetConfigPassword("ours"));
  s.SetValue("drive", "type", "drive");
  Error err = s.Save();
  // Both point to locals of this test. They are reset before the ASSERT below, which would
  // otherwise leave the test early with the pointers still set.
  SetPromptInput({});
  SetPasswordPromptOutput(nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "failed to save config file: no configuration key to encrypt it with");
  EXPECT_EQ(ReadFile(Path()), theirs);
  EXPECT_TRUE(log->Has("ERROR: Couldn't decrypt configuration, most likely wrong password."));
  // One prompt for SetValue and Save together: the version that failed to load is not tried, or
  // asked about, a second time.
  EXPECT_EQ(prompts.String(), "Enter configuration password:\npassword:");
}

// Random keys of the characters the file format quotes: each is either
// refused when set or read back as itself, and the file always loads.
TEST_F(ConfigFileTest, EveryKeySetReadsBackOrIsRefused) {
  ScopedLogCapture log;
  const std::string alphabet = "ab=:;[]\"` \t\n%";
  // The seed is fixed and the standard defines the output of mt19937, so the keys are the same on
  // every run. Taking remainders keeps it so, as the standard distributions may differ between
  // libraries.
  std::mt19937 rng(12);
  std::vector<std::string> accepted;
  int refused = 0;
  Storage s;
  for (int i = 0; i < 400; ++i) {
    std::string key(1 + rng() % 6, ' ');
    for (char& c : key) c = alphabet[rng() % alphabet.size()];
    if (CheckConfigKey(key)) {
      ++refused;
    } else if (std::find(accepted.begin(), accepted.end(), key) == accepted.end()) {
      accepted.push_back(key);
    }
    // Refused keys are set too: the call must log and leave no trace, or the list compared below
    // would hold more than the accepted ones.
    s.SetValue("keys", key, "v" + std::to_string(i));
  }
  for (std::string_view bad : {"a`\"", "\"a", "a\"", "a`b\"\"\"c", "a\nb", "k\r"}) {
    EXPECT_TRUE(CheckConfigKey(bad)) << bad;
    s.SetValue("keys", bad, "x");
  }
  ASSERT_FALSE(s.Save());
  Storage back;
  ASSERT_FALSE(back.Load()) << ReadFile(Path());
  EXPECT_EQ(back.GetKeyList("keys"), accepted);
  // Guards the test itself: if hardly any key were refused, the refusals would go untested.
  EXPECT_GT(refused, 20);
  EXPECT_TRUE(log->Logged(R"(Can't set config in section "keys": invalid config key "\"a": a key can't)"));
}

// A plain configuration that another process encrypted meanwhile: without
// a key our save must fail and leave their file, not write ours in the
// clear over it.
TEST_F(ConfigFileTest, SaveNeverReplacesAFileEncryptedMeanwhile) {
  ScopedLogCapture log;
  environ::ScopedSet no_pass("FERROW_CONFIG_PASS", std::nullopt);
  environ::ScopedSet no_key_file("_FERROW_CONFIG_KEY_FILE", std::nullopt);
  // Without this the reload of the encrypted file could wait for a password; now it has to fail at
  // once.
  SetPasswordOptionsSource([](const Context&) { return PasswordOptions{.AskPassword = false}; });
  WriteFile(Path(), "[drive]\ntype = drive\n");
  Storage s;
  ASSERT_FALSE(s.Load());

  ASSERT_FALSE(SetConfigPassword("theirs"));
  io::Buffer sealed;
  ASSERT_FALSE(Encrypt("[drive]\r\ntype = drive\r\ntoken = theirs\r\n\r\n", sealed));
  ClearConfigKeyForTesting();
  ReplaceFile(Path(), sealed.String());

  s.SetValue("drive", "token", "refreshed");
  Error err = s.Save();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("failed to save config file: ")) << err.Message();
  EXPECT_EQ(ReadFile(Path()), sealed.String());

  // The same file changed in place so that it looks unchanged: the save
  // still sees it is encrypted.
  Storage blind;
  // The plain header and key line take 8 + 13 = 21 bytes, and one comment line of "#" fills the
  // rest, so the plain file is exactly as long as the encrypted one.
  const std::string plain = "[drive]\ntype = drive\n" + std::string(sealed.String().size() - 21, '#');
  ASSERT_EQ(plain.size(), sealed.String().size());
  WriteFile(Path(), plain);
  ASSERT_FALSE(blind.Load());
  auto before = platform::Stat(Path());
  ASSERT_TRUE(before);
  {
    // Opening with "r+b" overwrites the same file without truncating it, so its inode stays, and
    // equal lengths leave no plain bytes at the end. The file is closed before the times are set,
    // since flushing later would change them again.
    std::FILE* f = std::fopen(Path().c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::fwrite(sealed.String().data(), 1, sealed.String().size(), f);
    std::fclose(f);
  }
  ASSERT_EQ(platform::SetTimes(Path(), before->atime, before->mtime, false), 0);
  // Time, size, device and inode all match what was recorded, so no reload happens and encrypted_
  // is still false from the plain load. Only a look at the file's content during Save can stop the
  // write.
  blind.SetValue("drive", "token", "refreshed");
  err = blind.Save();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "failed to save config file: no configuration key to encrypt it with");
  EXPECT_EQ(ReadFile(Path()), sealed.String());
  SetPasswordOptionsSource(nullptr);
}

}  // namespace
}  // namespace ferrow::fs::config::configfile
