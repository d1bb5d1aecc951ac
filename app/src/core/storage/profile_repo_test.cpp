/*
 * Runs ProfileRepo against real files in a temporary folder, with tokens kept in memory. Between
 * the repo and the disk sits a file system that records the write steps and can fail a rename or
 * hold the first write. The tests check both the recorded order of steps and what is on the disk
 * afterwards. The record is read only once the futures have been awaited, because the steps run on
 * the writer's thread.
 */
#include "src/core/storage/profile_repo.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "src/core/platform/platform.h"
#include "testing/helpers.h"

namespace pellumar {
namespace {

using testing::await;
using testing::failureOf;
using testing::readFile;
using testing::TempDir;

// Just has to exist: finding candidates looks for the file and does not parse it.
const char kKeyFileText[] = "{\"format\": \"pellumar-keyfile\"}";

// A key file with boxes of the right sizes (nothing opens it).
KeyFile keyFile(std::string keyId) {
  // The same box serves both the password and the recovery part. Tests tell two key files apart by
  // keyId alone.
  SealedBox box{std::string(12, 'n'), "ct", std::string(16, 'm')};
  return KeyFile{.keyId = std::move(keyId), .passwordSalt = std::string(16, 's'), .password = box,
                 .recoverySalt = std::string(16, 'r'), .recovery = box};
}

ProfileData profile(std::string id, std::string name) { return ProfileData{.id = std::move(id), .name = std::move(name)}; }

// The mask keeps the set-id and sticky bits as well as the rwx bits, so a comparison with 0700
// also requires those to be clear.
unsigned modeOf(const fs::path& p) {
  std::error_code ec;
  const fs::perms perms = fs::status(p, ec).permissions();
  EXPECT_FALSE(ec) << p;
  return unsigned(perms & fs::perms::mask);
}

// The platform's file system with every call recorded, a rename that can be
// made to fail, and a first write that can be held until released.
class RecordingFileSystem : public FileSystem {
 public:
  std::vector<std::string> calls;
  bool failReplace = false;
  // Has to be set before the first save; a later write is not held, whatever the flag says.
  bool holdFirstWrite = false;

  // May come before the writer reaches its wait: the flag is then already true and the wait
  // returns at once, so no wake-up is lost.
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

  void createFolders(const fs::path& dir) override {
    record("folders", dir);
    real_->createFolders(dir);
  }
  void writeFile(const fs::path& file, std::string_view bytes) override {
    // The step is recorded before the hold, so a held write is already in the list. `record` has
    // given the mutex back by the time it is locked again for the wait; locking it twice on one
    // thread would hang.
    bool first = record("write", file) == 0;
    if (first && holdFirstWrite) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return released_; });
    }
    real_->writeFile(file, bytes);
  }
  void flushFile(const fs::path& file) override {
    record("flush", file);
    real_->flushFile(file);
  }
  void replace(const fs::path& from, const fs::path& to) override {
    // Recorded before the failure is thrown, so a failed rename still shows up in the list. The
    // real rename is then never reached, and the target keeps its old bytes.
    record("replace", to);
    if (failReplace) throw FileError("Could not replace \"" + to.string() + "\": Permission denied");
    real_->replace(from, to);
  }
  // Not recorded, and neither are the reads below, so an empty list means that none of the
  // recorded write steps ran.
  void removeFile(const fs::path& file) noexcept override { real_->removeFile(file); }
  void flushFolder(const fs::path& dir) override {
    record("flush folder", dir);
    real_->flushFolder(dir);
  }
  std::optional<std::string> readFile(const fs::path& file) override { return real_->readFile(file); }
  bool isFile(const fs::path& p) override { return real_->isFile(p); }
  bool isFolder(const fs::path& p) override { return real_->isFolder(p); }
  std::vector<fs::path> listFolders(const fs::path& dir) override { return real_->listFolders(dir); }

  // Gives the steps made on one file name, in order: "write profile.json.tmp" becomes "write" for
  // the name "profile.json.tmp". The space in front of the name keeps a longer name with the same
  // ending from matching.
  std::vector<std::string> callsTo(const std::string& name) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const std::string& c : calls)
      if (c.ends_with(" " + name)) out.push_back(c.substr(0, c.size() - name.size() - 1));
    return out;
  }

 private:
  // Records "<step> <file name>"; gives the number of writes before this one.
  int record(const std::string& step, const fs::path& p) {
    std::lock_guard lock(mu_);
    int writes = 0;
    // Counts before the new entry is added, so the first write gets 0, which is what writeFile
    // tests for.
    for (const std::string& c : calls) writes += c.starts_with("write ");
    calls.push_back(step + " " + p.filename().string());
    return writes;
  }
  std::shared_ptr<FileSystem> real_ = platformFileSystem();
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

// The members depend on their order: repo is built last, from the other three, and destroyed
// first. Its writer waits for queued jobs on destruction, so none of them runs after tmp is gone.
struct Repo {
  TempDir tmp;
  std::shared_ptr<RecordingFileSystem> files = std::make_shared<RecordingFileSystem>();
  std::shared_ptr<MemoryTokenStore> tokens = std::make_shared<MemoryTokenStore>();
  // The profiles folder is not created here; a test either makes it or leaves that to the first
  // save.
  ProfileRepo repo{tmp.path() / "Orlund Pellumar" / "profiles", tokens, files};
  fs::path dir(const std::string& id) { return repo.dirFor(id); }
};

TEST(AppDataRoot, FromTheEnvironment) {
  // Both variables are given, and APPDATA wins.
  EXPECT_EQ(appDataRoot("C:/Users/z/AppData/Roaming", "/home/z"), fs::path("C:/Users/z/AppData/Roaming/Orlund Pellumar"));
  EXPECT_EQ(appDataRoot(std::nullopt, "/home/zoë"), fs::path(u8"/home/zoë/.config/Orlund Pellumar"));
  EXPECT_EQ(appDataRoot(std::nullopt, std::nullopt), fs::path("./.config/Orlund Pellumar"));
  // Nothing is read or written here; the paths are only joined, so "/p" need not exist.
  ProfileRepo repo(fs::path("/p"), std::make_shared<MemoryTokenStore>());
  EXPECT_EQ(repo.dirFor("p-1"), fs::path("/p/p-1"));
  EXPECT_EQ(repo.keyFileFor("p-1"), fs::path("/p/p-1/keyfile.json"));
  EXPECT_EQ(repo.thumbCache("p-1", "pair-2"), fs::path("/p/p-1/thumbs/pair-2"));
}

// Checks loadFirst and candidates on the same folders, so that the profile loaded is seen to be
// the first candidate.
TEST(LoadFirst, Table) {
  // Each folder: name, and whether it holds "profile.json" and "keyfile.json".
  struct Folder {
    std::string name;
    bool profile, keyFile;
  };
  struct Case {
    std::string what;
    std::optional<std::vector<Folder>> folders;  // none: no profiles folder
    // The id of the profile expected from loadFirst, or none when no folder qualifies.
    std::optional<std::string> loaded;
    std::vector<std::string> candidates;
  } cases[] = {
      {"no profiles folder", std::nullopt, std::nullopt, {}},
      {"an empty one", std::vector<Folder>{}, std::nullopt, {}},
      {"only a key file", std::vector<Folder>{{"p-aaaaaaaa", false, true}}, std::nullopt, {}},
      {"the first of two full ones",
       std::vector<Folder>{{"p-bbbbbbbb", true, true}, {"p-aaaaaaaa", true, true}},
       "p-aaaaaaaa",
       {"p-aaaaaaaa", "p-bbbbbbbb"}},
      {"a full one before one without key file",
       std::vector<Folder>{{"p-aaaaaaaa", true, false}, {"p-cccccccc", false, true}, {"p-bbbbbbbb", true, true}},
       "p-bbbbbbbb",
       {"p-bbbbbbbb", "p-aaaaaaaa"}},
      {"only one without key file", std::vector<Folder>{{"p-aaaaaaaa", true, false}}, "p-aaaaaaaa", {"p-aaaaaaaa"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh repo for each case, so that folders of an earlier row cannot become candidates.
    Repo r;
    if (c.folders) {
      fs::create_directories(r.repo.profilesDir());
      // Made in the order listed: the later ones are newer.
      for (const Folder& f : *c.folders) {
        fs::create_directories(r.dir(f.name));
        // The name is derived from the folder, so the check on the loaded name proves that the
        // content came from the folder expected.
        if (f.profile) testing::writeFile(r.dir(f.name) / "profile.json", profile(f.name, "Name " + f.name).toJsonString());
        if (f.keyFile) testing::writeFile(r.dir(f.name) / "keyfile.json", kKeyFileText);
      }
      // A "profile.json" lying directly in the profiles folder must not count, since only folders
      // inside it are looked at. If it did, "p-stray" would turn up as the loaded id.
      testing::writeFile(r.repo.profilesDir() / "profile.json", profile("p-stray", "a file, not a folder").toJsonString());
    }
    std::optional<ProfileData> loaded = await(r.repo.loadFirst());
    EXPECT_EQ(loaded ? std::optional(loaded->id) : std::nullopt, c.loaded);
    if (loaded) EXPECT_EQ(loaded->name, "Name " + *c.loaded);
    std::vector<std::string> names;
    for (const fs::path& p : await(r.repo.candidates())) names.push_back(p.filename().string());
    EXPECT_EQ(names, c.candidates);
  }
}

// A profile file that does not read fails the load, and nothing rewrites it.
TEST(LoadFirst, DamagedFileFailsAndStays) {
  Repo r;
  // Valid JSON, but the name is a number, so the failure comes from reading the profile's fields
  // and not from the JSON syntax.
  const std::string damaged = R"({"id": "p-aaaaaaaa", "name": 1})";
  testing::writeFile(r.dir("p-aaaaaaaa") / "profile.json", damaged);
  EXPECT_EQ(failureOf(r.repo.loadFirst()), "FormatException: Profile file: \"name\" must be a text.");
  EXPECT_EQ(readFile(r.dir("p-aaaaaaaa") / "profile.json"), damaged);
  EXPECT_TRUE(r.files->calls.empty());
}

TEST(Save, WritesFlushesRenamesThenFlushesTheFolder) {
  Repo r;
  ProfileData p = profile("p-aaaaaaaa", "Zoë");
  await(r.repo.save(p));
  // The data is flushed before the rename, so the new name never stands for bytes that were not
  // yet flushed, and the folder is flushed last because the rename is a change to the folder.
  EXPECT_EQ(r.files->calls, (std::vector<std::string>{"folders p-aaaaaaaa", "write profile.json.tmp",
                                                      "flush profile.json.tmp", "replace profile.json",
                                                      "flush folder p-aaaaaaaa"}));
  EXPECT_EQ(readFile(r.dir(p.id) / "profile.json"), p.toJsonString());
  EXPECT_FALSE(fs::exists(r.dir(p.id) / "profile.json.tmp"));
  EXPECT_EQ(await(r.repo.loadFirst()), p);
  // Folders the app makes are the owner's alone, and so is every file.
  // Not on Windows: these are POSIX modes; there the folders are under the
  // user's own application-data folder, whose access list they inherit.
  const bool posixModes = !platform::kWindows;
  if (posixModes) {
    // The save had to make all three folder levels itself, so each one shows the mode that
    // createFolders gives.
    EXPECT_EQ(modeOf(r.tmp.path() / "Orlund Pellumar"), 0700u);
    EXPECT_EQ(modeOf(r.repo.profilesDir()), 0700u);
    EXPECT_EQ(modeOf(r.dir(p.id)), 0700u);
    EXPECT_EQ(modeOf(r.dir(p.id) / "profile.json"), 0600u);
  }
  // A temporary file left behind with another mode is made 0600 again.
  testing::writeFile(r.dir(p.id) / "keyfile.json.tmp", "left over");
  // The rename carries the temporary file's mode over to the target. If writeFile kept the 0644 of
  // a left-over file, the key file would end up readable by others, which the check on its mode
  // below would show.
  fs::permissions(r.dir(p.id) / "keyfile.json.tmp", fs::perms(0644));
  await(r.repo.writeKeyFile(p.id, keyFile("k")));
  EXPECT_TRUE(fs::exists(r.repo.keyFileFor(p.id)));
  if (posixModes) {
    EXPECT_EQ(modeOf(r.repo.keyFileFor(p.id)), 0600u);
  }
}

// A failing rename leaves the old key file whole and in place: it is never
// deleted first, and the failure reaches the caller.
TEST(WriteKeyFile, FailingRenameKeepsTheOldFile) {
  Repo r;
  KeyFile old = keyFile("old-key-id12");
  await(r.repo.writeKeyFile("p-aaaaaaaa", old));
  std::string before = readFile(r.repo.keyFileFor("p-aaaaaaaa"));
  // Drops the steps of the first, successful write, so the list below holds the failing one alone.
  r.files->calls.clear();
  r.files->failReplace = true;
  EXPECT_EQ(failureOf(r.repo.writeKeyFile("p-aaaaaaaa", keyFile("new-key-id12"))),
            "Could not replace \"" + r.repo.keyFileFor("p-aaaaaaaa").string() + "\": Permission denied");
  // The list ends at the rename: the exception leaves the write there, and the folder flush is not
  // reached.
  EXPECT_EQ(r.files->calls, (std::vector<std::string>{"folders p-aaaaaaaa", "write keyfile.json.tmp",
                                                      "flush keyfile.json.tmp", "replace keyfile.json"}));
  EXPECT_EQ(readFile(r.repo.keyFileFor("p-aaaaaaaa")), before);
  // Reading through the repo as well shows that the old file still parses and that the writer goes
  // on working after a failed job.
  EXPECT_EQ(await(r.repo.readKeyFile("p-aaaaaaaa")), old);
}

// Two saves started together write one after the other; the file ends with
// the second.
TEST(Save, WritesOfOneFileDoNotOverlap) {
  Repo r;
  // The first write stops until release, so the second save is asked for while the first is
  // unfinished. Without the hold the first might be over already, and the test would prove nothing
  // about overlap.
  r.files->holdFirstWrite = true;
  ProfileData first = profile("p-aaaaaaaa", "First");
  // Has the same id and therefore the same target and temporary file; only the limit differs,
  // which tells the two apart at the end.
  ProfileData second = first.copyWith({.deleteSafetyLimit = 99});
  QFuture<void> a = r.repo.save(first);
  QFuture<void> b = r.repo.save(second);
  r.files->release();
  await(a);
  await(b);
  // Writes that overlapped could show up here as "write", "write", "flush", "flush".
  EXPECT_EQ(r.files->callsTo("profile.json.tmp"),
            (std::vector<std::string>{"write", "flush", "write", "flush"}));
  std::vector<std::string> steps;
  // Keeps the text up to the first space, so "flush folder" shortens to "flush". That is why each
  // save ends with "replace", "flush".
  for (const std::string& c : r.files->calls) steps.push_back(c.substr(0, c.find(' ')));
  EXPECT_EQ(steps, (std::vector<std::string>{"folders", "write", "flush", "replace", "flush", "folders", "write",
                                             "flush", "replace", "flush"}));
  EXPECT_EQ(await(r.repo.loadFirst()), second);
}

TEST(Tokens, StoredUnderTheEntryKeyAsCompactJson) {
  Repo r;
  // The expiry has no milliseconds here but is stored with ".000", as the expected entry shows.
  OAuthToken t{.accessToken = "a", .refreshToken = "r", .expiry = *parseIso("2024-05-01T09:30:00Z")};
  EXPECT_EQ(ProfileRepo::_tokenKey("p-aaaaaaaa", "acctbbbbbb"), "pellumar.p-aaaaaaaa.token.acctbbbbbb");
  await(r.repo.writeToken("p-aaaaaaaa", "acctbbbbbb", t));
  // Compares the stored text exactly, so a changed key order or an added space fails, and so does
  // any extra entry.
  EXPECT_EQ(r.tokens->entries(),
            (std::map<std::string, std::string>{
                {"pellumar.p-aaaaaaaa.token.acctbbbbbb",
                 R"({"access_token":"a","refresh_token":"r","expiry":"2024-05-01T09:30:00.000Z"})"}}));
  EXPECT_EQ(await(r.repo.readToken("p-aaaaaaaa", "acctbbbbbb")), t);
  // An account without a stored token gives none and does not fail the future.
  EXPECT_EQ(await(r.repo.readToken("p-aaaaaaaa", "acctcccccc")), std::nullopt);
  await(r.repo.deleteToken("p-aaaaaaaa", "acctbbbbbb"));
  // Deletes an entry that is already gone; this must succeed just like the first deletion.
  await(r.repo.deleteToken("p-aaaaaaaa", "acctbbbbbb"));
  EXPECT_TRUE(r.tokens->entries().empty());
}

}  // namespace
}  // namespace pellumar
