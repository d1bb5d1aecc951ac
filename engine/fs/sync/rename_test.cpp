/*
 * Tests rename tracking at two levels. One fixture runs whole syncs, between real temporary
 * folders or in-memory remotes, and judges them by the log, the transfer and delete counters and
 * the files left on the destination. The other drives the tracker directly over in-memory objects,
 * most of them with a chosen hash result. Stats groups are named from one shared counter, so the
 * counts of one run do not mix with those of another. Tests that collect files keep the tracker's
 * order: start, collect, stop, build the map, then pop or rename.
 */
#include "fs/sync/rename.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "backend/local/local.h"
#include "base/platform/fd.h"
#include "base/platform/files.h"
#include "fs/accounting/stats.h"
#include "fs/accounting/stats_groups.h"
#include "fs/config/configmap/configmap.h"
#include "fs/config_info.h"
#include "fs/sync/sync.h"
#include "testing/faulty_object.h"
#include "testing/log_capture.h"
#include "testing/memtree.h"

namespace ferrow::fs::sync {
namespace {

using ferrow::testing::LogCapture;

// The usual modification time, in Unix seconds; tests that need another time give it as an offset
// from this one.
const int64_t kRenameT0 = 1700000000;

// Shared by both fixtures; their differing name prefixes and this number keep the group names
// apart.
std::atomic<int> renameGroups{0};

// Two real folders, "src" and "dst", synced through the local backend with
// rename tracking on.
class RenameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hash::RegisterBuiltins();  // the hashes the two folders share
    backend::local::Register();
    std::string tmpl = (std::filesystem::temp_directory_path() / "ferrow-rename-XXXXXX").string();
    // CreateTempDir writes the final name into tmpl, which is why dir is set only after the call.
    ASSERT_EQ(platform::CreateTempDir(tmpl), 0);
    dir = tmpl;
    Context base = accounting::WithStatsGroup(context::Background(), Group());
    // Tests change ci later on, and the change reaches their runs because each run's context is
    // derived from ctx.
    std::tie(ctx, ci) = AddConfig(base);
    ci->Checkers = 2;
    ci->Transfers = 2;
    ci->TrackRenames = true;
    Clear();
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  static std::string Group() { return "rename-test-" + std::to_string(++renameGroups); }
  // Leaves both folders present but empty. The table test calls it before each case, so that files
  // left by one case cannot act as candidates in the next.
  void Clear() {
    std::filesystem::remove_all(dir + "/src");
    std::filesystem::remove_all(dir + "/dst");
    std::filesystem::create_directories(dir + "/src");
    std::filesystem::create_directories(dir + "/dst");
  }
  // Writes rel (under the folder) with data and a modification time.
  void Write(const std::string& rel, const std::string& data, int64_t mtime = kRenameT0) {
    const std::string p = dir + "/" + rel;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << data;
    // The stream above is a temporary, closed at the end of its statement. Setting the time before
    // that would be undone by the write.
    SetTime(rel, mtime);
  }
  void SetTime(const std::string& rel, int64_t mtime) {
    const time::Time t = time::Time::Unix(mtime, 0);
    // A failed ASSERT returns from this helper only: the test is marked as failed but its body
    // goes on.
    ASSERT_EQ(platform::SetTimes(dir + "/" + rel, t, t, false), 0);
  }
  int64_t MTime(const std::string& rel) {
    auto st = platform::Stat(dir + "/" + rel);
    EXPECT_TRUE(st) << rel;
    // EXPECT does not stop the function, so a failed stat must not be dereferenced here.
    return st ? st->mtime.UnixSeconds() : 0;
  }
  std::string Read(const std::string& rel) {
    std::ifstream in(dir + "/" + rel, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // A rename within one file system keeps the inode, so the same number at the old and the new
  // path tells a rename from a copy followed by a delete.
  uint64_t Inode(const std::string& rel) {
    auto st = platform::Stat(dir + "/" + rel);
    EXPECT_TRUE(st) << rel;
    return st ? st->inode : 0;
  }
  // Every file under the destination folder, sorted.
  std::vector<std::string> DstFiles() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir + "/dst")) {
      if (e.is_regular_file()) out.push_back(std::filesystem::relative(e.path(), dir + "/dst").generic_string());
    }
    // Directory iteration has no defined order; sorting lets the result be compared with a literal
    // list.
    std::sort(out.begin(), out.end());
    return out;
  }
  FsPtr Local(const std::string& sub) {
    config::configmap::Simple settings;
    auto f = backend::local::Fs::NewFs(ctx, "local", dir + "/" + sub, settings);
    EXPECT_TRUE(f);
    return *f;
  }
  // A sync reporting to a fresh stats group.
  Error RunSync(Context* used = nullptr) {
    Context c = accounting::WithStatsGroup(ctx, Group());
    // Hands the run's own context back, since its counters can only be looked up through it.
    if (used) *used = c;
    return Sync(c, Local("dst"), Local("src"), false);
  }
  static std::vector<std::string> Renamed(const LogCapture& log) {
    std::vector<std::string> out;
    for (const auto& m : log.At(LogLevelInfo)) {
      // This is the start of the line tryRename logs on success, so the length of the result is
      // the number of renames.
      if (m.starts_with("Renamed from ")) out.push_back(m);
    }
    return out;
  }

  std::string dir;
  Context ctx;
  std::shared_ptr<ConfigInfo> ci;
};

// kept.txt is at the same path on both sides and so is neither source-only nor destination-only.
// Only beach.jpg, whose directory differs, can be renamed.
TEST_F(RenameTest, AFileMovedInTheSourceIsRenamedInTheDestination) {
  Write("src/photos/2024/beach.jpg", "sand and sea");
  Write("dst/inbox/beach.jpg", "sand and sea");
  Write("src/kept.txt", "same");
  Write("dst/kept.txt", "same");
  const uint64_t before = Inode("dst/inbox/beach.jpg");
  LogCapture log;
  Context c;
  ASSERT_FALSE(RunSync(&c));
  EXPECT_EQ(Renamed(log), std::vector<std::string>{"Renamed from \"inbox/beach.jpg\""});
  EXPECT_TRUE(log.Has("INFO: Making map for --track-renames"));
  EXPECT_EQ(DstFiles(), (std::vector<std::string>{"kept.txt", "photos/2024/beach.jpg"}));
  EXPECT_EQ(Read("dst/photos/2024/beach.jpg"), "sand and sea");
  // Renamed in place: the very file, neither uploaded nor deleted.
  EXPECT_EQ(Inode("dst/photos/2024/beach.jpg"), before);
  EXPECT_EQ(accounting::Stats(c)->GetTransfers(), 0);
  // A renamed file leaves the map of destination-only files, so the old path is not deleted
  // afterwards.
  EXPECT_EQ(accounting::Stats(c)->GetDeletes(), 0);
  EXPECT_FALSE(log.Logged("Copied"));
}

// Each case starts with one source-only file of 4 bytes. In the "modtime,leaf" case with three
// candidates, a/photo.jpg has the identity "4,photo.jpg" but is an hour late, and b/pic.jpg has
// the right time but the identity "4,pic.jpg". c/photo.jpg fits on both counts and is taken
// although its content differs, as no hash is asked for.
TEST_F(RenameTest, Strategies) {
  struct File {
    std::string path, data;
    int64_t mtime;
  };
  struct Case {
    std::string strategy;
    std::vector<File> candidates;  // destination-only files
    std::string renamedFrom;       // "" when the source file is uploaded
  };
  // An hour lies outside the modify window, so a candidate with this time is passed over under
  // "modtime", while "size" and "hash" pay no heed to it.
  const int64_t later = kRenameT0 + 3600;
  // The source-only file is new/photo.jpg, "AAAA", at kRenameT0.
  const std::vector<Case> cases = {
      {"size", {{"old/other.bin", "BBBB", later}}, "old/other.bin"},
      {"size", {{"old/short.bin", "BBB", kRenameT0}}, ""},
      {"hash", {{"old/x.bin", "BBBB", kRenameT0}, {"old/y.bin", "AAAA", later}}, "old/y.bin"},
      {"hash", {{"old/x.bin", "BBBB", kRenameT0}}, ""},
      {"size,hash", {{"old/y.bin", "AAAA", later}}, "old/y.bin"},
      {"modtime,leaf",
       {{"a/photo.jpg", "BBBB", later}, {"b/pic.jpg", "AAAA", kRenameT0}, {"c/photo.jpg", "CCCC", kRenameT0}},
       "c/photo.jpg"},
      {"modtime,leaf", {{"a/photo.jpg", "AAAA", later}, {"b/photo.jpeg", "AAAA", kRenameT0}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.strategy + " -> " + c.renamedFrom);
    Clear();
    ci->TrackRenamesStrategy = c.strategy;
    Write("src/new/photo.jpg", "AAAA", kRenameT0);
    for (const File& f : c.candidates) Write("dst/" + f.path, f.data, f.mtime);
    LogCapture log;
    Context used;
    ASSERT_FALSE(RunSync(&used));
    // The paths on the destination end up the same whether the file was renamed or uploaded; the
    // log and the counters below tell the two apart.
    EXPECT_EQ(DstFiles(), std::vector<std::string>{"new/photo.jpg"});
    if (c.renamedFrom.empty()) {
      EXPECT_TRUE(Renamed(log).empty());
      EXPECT_TRUE(log.Has("DEBUG: Need to transfer - No matching file found at Destination"));
      EXPECT_EQ(accounting::Stats(used)->GetTransfers(), 1);
      EXPECT_EQ(Read("dst/new/photo.jpg"), "AAAA");
    } else {
      EXPECT_EQ(Renamed(log), std::vector<std::string>{"Renamed from \"" + c.renamedFrom + "\""});
      EXPECT_EQ(accounting::Stats(used)->GetTransfers(), 0);
      for (const File& f : c.candidates) {
        if (f.path == c.renamedFrom) {
          // A rename keeps the candidate's bytes: under "size" the result reads "BBBB", not the
          // source's "AAAA".
          EXPECT_EQ(Read("dst/new/photo.jpg"), f.data);
        }
      }
    }
    // Whatever was not renamed is deleted after the transfers.
    EXPECT_EQ(accounting::Stats(used)->GetDeletes(),
              static_cast<int64_t>(c.candidates.size()) - (c.renamedFrom.empty() ? 0 : 1));
  }
}

// The parts are compared with case, so "Leaf" is unknown even though "hash" before it was
// accepted. The run fails with the parser's error and leaves the destination as it was.
TEST_F(RenameTest, UnknownStrategyPartFailsTheRun) {
  ci->TrackRenamesStrategy = "hash,Leaf";
  Write("src/new.txt", "data");
  Write("dst/old.txt", "data");
  Error err = RunSync();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "unknown track renames strategy \"Leaf\"");
  EXPECT_EQ(DstFiles(), std::vector<std::string>{"old.txt"});

  // The bits are 1 for hash, 2 for modtime and 4 for leaf, so "modtime,leaf" gives 2 + 4 = 6 and
  // all three give 7, in whatever order they are listed; "size" adds nothing.
  for (auto [text, want] : std::vector<std::pair<std::string, int>>{
           {"", 0}, {"size", 0}, {"hash", 1}, {"modtime,leaf", 6}, {"leaf,hash,size,modtime", 7}}) {
    auto bits = parseTrackRenamesStrategy(text);
    ASSERT_TRUE(bits) << text;
    EXPECT_EQ(*bits, want) << text;
  }
  // In turn: an empty part after the comma, a space that is not trimmed, the wrong case, and a
  // semicolon, which does not split and so leaves one unknown part.
  for (std::string bad : {"hash,", " hash", "HASH", "hash;leaf"}) {
    EXPECT_FALSE(parseTrackRenamesStrategy(bad)) << bad;
  }
}

// Both source files have the same identity, and the first to ask takes the only candidate out of
// the map. The other finds none and is uploaded. Which of them wins is not fixed, so the checks
// hold for either outcome.
TEST_F(RenameTest, TwoSourceFilesOneCandidate) {
  Write("src/a/one.txt", "twin");
  Write("src/b/two.txt", "twin");
  Write("dst/old.txt", "twin");
  LogCapture log;
  Context used;
  ASSERT_FALSE(RunSync(&used));
  EXPECT_EQ(Renamed(log), std::vector<std::string>{"Renamed from \"old.txt\""});
  EXPECT_EQ(accounting::Stats(used)->GetTransfers(), 1);
  // The one destination-only file was renamed, which leaves nothing to delete.
  EXPECT_EQ(accounting::Stats(used)->GetDeletes(), 0);
  EXPECT_EQ(DstFiles(), (std::vector<std::string>{"a/one.txt", "b/two.txt"}));
  EXPECT_EQ(Read("dst/a/one.txt"), "twin");
  EXPECT_EQ(Read("dst/b/two.txt"), "twin");
}

TEST_F(RenameTest, TrackingSwitchedOffWhereItCannotWork) {
  Write("src/new.txt", "data");
  Write("dst/old.txt", "data");
  // A copy never renames: it deletes nothing it could rename from.
  LogCapture log;
  ASSERT_FALSE(CopyDir(accounting::WithStatsGroup(ctx, Group()), Local("dst"), Local("src"), false));
  EXPECT_TRUE(log.Has("ERROR: Ignoring --track-renames as it doesn't work with copy or move, only sync"));
  EXPECT_TRUE(Renamed(log).empty());
  EXPECT_EQ(DstFiles(), (std::vector<std::string>{"new.txt", "old.txt"}));

  // Remotes that cannot take part: the sync runs as an untracked one.
  using ferrow::testing::MemStore;
  struct Case {
    std::string strategy;
    // Applied to the destination only; the source keeps the defaults. The first case turns off
    // both move and copy, since either one would be enough for a rename.
    MemStore::TransferOptions dstOpt;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"hash", {.noMove = true, .noCopy = true},
       "Ignoring --track-renames as the destination does not support server-side move or copy"},
      {"hash", {.hashes = -1}, "Ignoring --track-renames as the source and destination do not have a common hash"},
      {"modtime", {.precision = ModTimeUnsupported},
       "Ignoring --track-renames as either the source or destination do not support modtime"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Both remotes are made under the same names in every case, so files of the case before would
    // still be there without the reset.
    MemStore::ResetAll();
    ci->TrackRenamesStrategy = c.strategy;
    auto src = ferrow::testing::MakeMemFs(ctx, "src");
    auto dst = ferrow::testing::MakeMemFs(ctx, "dst", {}, c.dstOpt);
    src->Store()->PutFile("src/new.txt", "data", time::Time::Unix(kRenameT0));
    dst->Store()->PutFile("dst/old.txt", "data", time::Time::Unix(kRenameT0));
    // Drops what earlier runs logged, so the expected message has to come from this case.
    log.Clear();
    ASSERT_FALSE(Sync(accounting::WithStatsGroup(ctx, Group()), dst, src, false));
    EXPECT_TRUE(log.Has("ERROR: " + c.line));
    EXPECT_TRUE(Renamed(log).empty());
    // The run still succeeds, by the plain route: the new file is uploaded and the old one
    // deleted.
    EXPECT_TRUE(dst->Store()->GetFile("dst/new.txt"));
    EXPECT_FALSE(dst->Store()->GetFile("dst/old.txt"));
  }
  MemStore::ResetAll();
}

TEST_F(RenameTest, AnUploadAfterNoRenameGetsItsDirectoryDated) {
  Write("src/d/new.txt", "nothing like it on the destination");
  std::filesystem::create_directories(dir + "/dst/d");
  // The directory times are set last, because creating an entry in a directory changes its
  // modification time.
  SetTime("src/d", kRenameT0);
  SetTime("dst/d", kRenameT0 + 3600);
  ASSERT_FALSE(RunSync());
  EXPECT_EQ(Read("dst/d/new.txt"), "nothing like it on the destination");
  // Writing new.txt into dst/d gives that directory the current time, so the source's time can
  // only be there if it was set after the upload.
  EXPECT_EQ(MTime("dst/d"), kRenameT0);
}

TEST_F(RenameTest, ManyMovedFilesAllRenamedByParallelRenamers) {
  using ferrow::testing::MemStore;
  MemStore::ResetAll();
  // Four workers and queues of four places against 300 files make the senders wait for room many
  // times over.
  ci->Checkers = 4;
  auto src = ferrow::testing::MakeMemFs(ctx, "src");
  auto dst = ferrow::testing::MakeMemFs(ctx, "dst");
  const int n = 300;
  for (int i = 0; i < n; ++i) {
    // The fixed text has 16 characters, so the contents are 17, 18 or 19 bytes long and 200 of the
    // files share the size 19. Each content is still unique, so the comparison at the end would
    // show a candidate given to the wrong source file.
    const std::string data = "content of file " + std::to_string(i);
    src->Store()->PutFile("src/new/d" + std::to_string(i % 7) + "/f" + std::to_string(i), data,
                          time::Time::Unix(kRenameT0));
    dst->Store()->PutFile("dst/old/f" + std::to_string(i), data, time::Time::Unix(kRenameT0));
  }
  LogCapture log;
  Context used = accounting::WithStatsGroup(ctx, Group());
  ASSERT_FALSE(Sync(used, dst, src, false));
  EXPECT_EQ(Renamed(log).size(), static_cast<std::size_t>(n));
  EXPECT_EQ(accounting::Stats(used)->GetTransfers(), 0);
  EXPECT_EQ(accounting::Stats(used)->GetDeletes(), 0);
  for (int i = 0; i < n; ++i) {
    auto got = dst->Store()->GetFile("dst/new/d" + std::to_string(i % 7) + "/f" + std::to_string(i));
    ASSERT_TRUE(got) << i;
    EXPECT_EQ(got->data, "content of file " + std::to_string(i));
    EXPECT_FALSE(dst->Store()->GetFile("dst/old/f" + std::to_string(i))) << i;
  }
  MemStore::ResetAll();
}

// The rename map on its own, over objects whose hashes are chosen.
class RenameMapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ferrow::testing::MemStore::ResetAll();
    ctx = accounting::WithStatsGroup(context::Background(), "rename-map-" + std::to_string(++renameGroups));
    std::tie(ctx, ci) = AddConfig(ctx);
    dstFs = ferrow::testing::MakeMemFs(ctx, "dst");
    srcFs = ferrow::testing::MakeMemFs(ctx, "src");
  }
  void TearDown() override { ferrow::testing::MemStore::ResetAll(); }
  // Stores a real file and returns a wrapper around its object whose Hash answers with sum, which
  // may also be an error. Size, name and time remain those of the stored file.
  ObjectPtr Put(const std::shared_ptr<ferrow::testing::MemFs>& f, const std::string& remote, const std::string& data,
                Result<std::string> sum) {
    f->Store()->PutFile(f->Full(remote), data, time::Time::Unix(kRenameT0));
    auto o = f->NewObject(ctx, remote);
    EXPECT_TRUE(o);
    auto faulty = std::make_shared<ferrow::testing::FaultyObject>(*o);
    faulty->SetHash([sum = std::move(sum)](const Context&) { return sum; });
    return faulty;
  }
  // The tracker keeps references to dstFilesMu and dstFiles, so it must not outlive the fixture.
  // Its modify window is one second, which the modtime test relies on, and two workers do the
  // hashing.
  std::unique_ptr<renameTracker> Tracker(uint8_t strategy) {
    return std::make_unique<renameTracker>(
        renameTracker::Options{ctx, dstFs, strategy, hash::MD5, time::Second, 2}, dstFilesMu, dstFiles);
  }

  Context ctx;
  std::shared_ptr<ConfigInfo> ci;
  std::shared_ptr<ferrow::testing::MemFs> dstFs, srcFs;
  std::mutex dstFilesMu;
  std::map<std::string, ObjectPtr> dstFiles;
};

TEST_F(RenameMapTest, Identifiers) {
  auto o = Put(srcFs, "dir/leaf.txt", "12345", std::string("abc"));
  EXPECT_EQ(renameID(ctx, o, 0, hash::MD5), "5");
  EXPECT_EQ(renameID(ctx, o, trackRenamesStrategyHash, hash::MD5), "5,abc");
  EXPECT_EQ(renameID(ctx, o, trackRenamesStrategyHash | trackRenamesStrategyLeaf, hash::MD5), "5,abc,leaf.txt");
  // The time is no part of the identity: times that differ within a window are not equal and
  // cannot serve as a map key. popRenameMap compares them instead.
  EXPECT_EQ(renameID(ctx, o, trackRenamesStrategyModtime, hash::MD5), "5");
  auto empty = Put(srcFs, "e", "12345", std::string());
  // An empty hash voids the whole identity, leaf name included. Without the hash bit, the same
  // object has one again.
  EXPECT_EQ(renameID(ctx, empty, trackRenamesStrategyHash | trackRenamesStrategyLeaf, hash::MD5), "");
  EXPECT_EQ(renameID(ctx, empty, trackRenamesStrategyLeaf, hash::MD5), "5,e");
  auto failing = Put(srcFs, "f", "12345", Unexpected(errors::Text("disk on fire")));
  LogCapture log;
  EXPECT_EQ(renameID(ctx, failing, trackRenamesStrategyHash, hash::MD5), "");
  EXPECT_TRUE(log.Has("DEBUG: Hash failed: disk on fire"));
}

TEST_F(RenameMapTest, ACandidateWithAnEmptyHashNeverTakesPart) {
  // Same size and both without a hash: no identity, so no rename.
  auto src = Put(srcFs, "new.txt", "data", std::string());
  auto candidate = Put(dstFs, "old.txt", "data", std::string());
  dstFiles["old.txt"] = candidate;
  auto t = Tracker(trackRenamesStrategyHash);
  t->startTrackRenames();
  ASSERT_TRUE(t->collect(src));
  t->stopTrackRenames();
  t->makeRenameMap();
  // "4," is the key the candidate would have been filed under had its empty hash been appended to
  // its size.
  EXPECT_FALSE(t->popRenameMap("4,", *src));
  EXPECT_FALSE(t->tryRename(src));
  // With no rename the candidate stays among the destination-only files.
  EXPECT_EQ(dstFiles.size(), 1u);
  EXPECT_TRUE(dstFs->Store()->GetFile(dstFs->Full("old.txt")));
  EXPECT_FALSE(dstFs->Store()->GetFile(dstFs->Full("new.txt")));
}

TEST_F(RenameMapTest, OnlySizesOfCollectedFilesAreHashedAndEachCandidateIsTakenOnce) {
  auto src = Put(srcFs, "new.txt", "data", std::string("h"));
  dstFiles["a"] = Put(dstFs, "a", "data", std::string("h"));
  dstFiles["b"] = Put(dstFs, "b", "data", std::string("h"));
  // Of another size: hashing it would fail the test.
  dstFiles["big"] = Put(dstFs, "big", "much more data", Unexpected(errors::Text("must not be hashed")));
  auto t = Tracker(trackRenamesStrategyHash);
  t->startTrackRenames();
  ASSERT_TRUE(t->collect(src));
  t->stopTrackRenames();
  ASSERT_EQ(t->renameCheck().size(), 1u);
  // Set up before the map is built, because renameID does not return a failed hash to its caller
  // but logs it, and the log is the only trace of it.
  LogCapture log;
  t->makeRenameMap();
  EXPECT_FALSE(log.Logged("must not be hashed"));
  EXPECT_TRUE(log.Has("INFO: Finished making map for --track-renames"));
  // Four bytes and the hash "h" make the key "4,h". Two workers push the candidates, so either may
  // come first; the test only asks that they differ.
  ObjectPtr first = t->popRenameMap("4,h", *src);
  ObjectPtr second = t->popRenameMap("4,h", *src);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->Remote(), second->Remote());
  EXPECT_FALSE(t->popRenameMap("4,h", *src));
}

// Candidates are pushed straight into the map under "4", the size of src's data, so no collecting
// is needed.
TEST_F(RenameMapTest, ModtimeTakesTheFirstWithinTheWindow) {
  auto src = Put(srcFs, "new.txt", "data", std::string("h"));
  auto t = Tracker(trackRenamesStrategyModtime);
  // Makes a 4-byte destination object whose time is off away from src's. It needs no chosen hash,
  // as this strategy does not read one.
  auto at = [&](const std::string& name, time::Duration off) {
    dstFs->Store()->PutFile(dstFs->Full(name), "data", time::Time::Unix(kRenameT0).Add(off));
    return *dstFs->NewObject(ctx, name);
  };
  t->pushRenameMap("4", at("exactly a second later", time::Second));
  t->pushRenameMap("4", at("a second earlier", -time::Second));
  EXPECT_FALSE(t->popRenameMap("4", *src));  // the window is strict
  t->pushRenameMap("4", at("just inside", time::Second - time::Nanosecond));
  t->pushRenameMap("4", at("also inside", -500 * time::Millisecond));
  // The two objects outside the window still head the list, and the search passes over them. Among
  // the rest, push order decides and not closeness: the one a nanosecond short of a second away is
  // taken before the one 500 ms away.
  ObjectPtr got = t->popRenameMap("4", *src);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Remote(), "just inside");
  got = t->popRenameMap("4", *src);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Remote(), "also inside");
  // The list is not empty here: it still holds the two objects exactly one second off, which do
  // not qualify.
  EXPECT_FALSE(t->popRenameMap("4", *src));
}

}  // namespace
}  // namespace ferrow::fs::sync
