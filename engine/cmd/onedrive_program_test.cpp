// The built ferrow against the fake-graph program seeded from a generated
// photo folder: a OneDrive remote given only by FERROW_CONFIG_OD_ variables
// and the test endpoint is listed, read and restored from.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>

#include "base/environ/environ.h"
#include "base/io/io.h"
#include "base/process/process.h"
#include "base/time/time.h"
#include "cmd/fake_graph_program_testing.h"
#include "testing/file_times.h"
#include "testing/tree_diff.h"

#ifdef FERROW_FAKEGRAPH_PROGRAM

namespace ferrow::cmd {
namespace {

namespace stdfs = std::filesystem;

class OneDriveProgramTest : public FakeGraphProgramTest {
 protected:
  static void SetUpTestSuite() {
    MakeFolder("ferrow-od-program");
    Write(Seed() / "photos" / "2024" / "IMG_0001.jpg", Random(40000, 1));
    Write(Seed() / "photos" / "2024" / "beach day #2.jpg", Random(3000, 2));
    Write(Seed() / "photos" / "2023" / "IMG_0002.heic", Random(12345, 3));
    Write(Seed() / "videos" / "clip.mp4", Random(25 << 20, 4));
    Write(Seed() / "videos" / "empty.mov", "");
    Write(Seed() / "notes.txt", "hello\n");
    StartProgram();
  }

  static process::Output Run(std::vector<std::string> args, std::vector<std::string> env = {}) {
    for (auto& e : RemoteEnv("OD", shared_->drive, shared_->type)) env.push_back(std::move(e));
    return RunFerrow(std::move(args), env);
  }
};

// The listing of the remote is the listing of the seed folder: walked,
// through the delta feed, and with the QuickXorHash of every file.
TEST_F(OneDriveProgramTest, ListingsEqualTheSeed) {
  auto local = Run({"lsf", "-R", Seed().string()});
  ASSERT_EQ(local.status.code, 0) << local.stderr_data;
  EXPECT_EQ(Lines(local.stdout_data).size(), 10u) << local.stdout_data;
  auto remote = Run({"lsf", "-R", "od:"});
  ASSERT_EQ(remote.status.code, 0) << remote.stderr_data;
  EXPECT_EQ(Lines(remote.stdout_data), Lines(local.stdout_data));
  auto delta = Run({"lsf", "-R", "--fast-list", "--onedrive-delta", "od:"});
  ASSERT_EQ(delta.status.code, 0) << delta.stderr_data;
  EXPECT_EQ(Lines(delta.stdout_data), Lines(local.stdout_data));

  auto localHashes = Run({"lsf", "-R", "-F", "ph", "--hash", "quickxor", Seed().string()});
  ASSERT_EQ(localHashes.status.code, 0) << localHashes.stderr_data;
  auto remoteHashes = Run({"lsf", "-R", "-F", "ph", "--hash", "quickxor", "od:"});
  ASSERT_EQ(remoteHashes.status.code, 0) << remoteHashes.stderr_data;
  EXPECT_EQ(Lines(remoteHashes.stdout_data), Lines(localHashes.stdout_data));

  auto missing = Run({"lsf", "od:missing"});
  EXPECT_EQ(missing.status.code, 3) << missing.stderr_data;
}

// cat gives the bytes, whole or a part of them.
TEST_F(OneDriveProgramTest, CatGivesTheBytes) {
  const std::string photo = Random(3000, 2);
  auto whole = Run({"cat", "od:photos/2024/beach day #2.jpg"});
  ASSERT_EQ(whole.status.code, 0) << whole.stderr_data;
  EXPECT_TRUE(whole.stdout_data == photo) << whole.stdout_data.size();
  auto part = Run({"cat", "--offset", "10", "--count", "5", "od:photos/2024/beach day #2.jpg"});
  ASSERT_EQ(part.status.code, 0) << part.stderr_data;
  EXPECT_TRUE(part.stdout_data == photo.substr(10, 5));
  auto empty = Run({"cat", "od:videos/empty.mov"});
  ASSERT_EQ(empty.status.code, 0) << empty.stderr_data;
  EXPECT_EQ(empty.stdout_data, "");
}

// A backup held on OneDrive comes back whole, and a second sync of the
// same pair has nothing to do.
TEST_F(OneDriveProgramTest, RestoreIsWhole) {
  const stdfs::path restored = shared_->dir / "restored";
  stdfs::create_directories(restored);
  auto copied = Run({"copy", "od:", restored.string()});
  ASSERT_EQ(copied.status.code, 0) << copied.stderr_data;
  EXPECT_EQ(testing::DiffTrees(Seed(), restored), "");
  auto again = Run({"sync", "od:", restored.string(), "-v"});
  ASSERT_EQ(again.status.code, 0) << again.stderr_data;
  EXPECT_NE(again.stderr_data.find("There was nothing to transfer"), std::string::npos) << again.stderr_data;
  EXPECT_EQ(again.stderr_data.find("Copied"), std::string::npos) << again.stderr_data;
}

// ---- Backups into OneDrive ----

// The same program, with backups written into it: copies and syncs of the
// generated photo folder, with the fake's faults switched on by its
// control routes, and through the encrypting remote.
class OneDriveBackupProgramTest : public OneDriveProgramTest {
 protected:
  // A copy of the seed folder of this test's own.
  static stdfs::path Photos(const std::string& name) {
    const stdfs::path dir = shared_->dir / name;
    stdfs::remove_all(dir);
    stdfs::copy(Seed(), dir, stdfs::copy_options::recursive);
    return dir;
  }
  static void Control(const std::string& method, const std::string& path, const std::string& body = "") {
    httplib::Client c(shared_->url);
    auto r = method == "POST" ? c.Post(path, body, "application/json") : c.Delete(path);
    ASSERT_TRUE(r) << path;
    ASSERT_EQ(r->status, 200) << path << ": " << r->body;
  }
  static std::vector<std::string> Listing(const std::string& where, std::vector<std::string> flags) {
    std::vector<std::string> args{"lsf", "-R"};
    args.insert(args.end(), flags.begin(), flags.end());
    args.push_back(where);
    auto out = Run(args);
    EXPECT_EQ(out.status.code, 0) << where << ": " << out.stderr_data;
    return Lines(out.stdout_data);
  }
  // The folders below where, each with its time as listed (to the second).
  static std::map<std::string, time::Time> FolderTimes(const std::string& where) {
    std::map<std::string, time::Time> out;
    for (const std::string& line : Listing(where, {"--dirs-only", "-F", "pt"})) {
      const std::size_t cut = line.find(';');
      auto t = time::Parse("2006-01-02 15:04:05", line.substr(cut + 1));
      EXPECT_TRUE(t) << line;
      out[line.substr(0, cut)] = t ? *t : time::Time{};
    }
    return out;
  }
  // What a sync promises of the tree it leaves: the same files with the
  // same sizes and times, and the same folders. A folder's time is carried
  // over when it differs from the source's by the remote's precision (a
  // second) or more: one that moved by less (a file deleted from it soon
  // after the last run) keeps the time it had, a listed second apart.
  static void ExpectSynced(const std::string& remote, const stdfs::path& local) {
    EXPECT_EQ(Listing(remote, {"--files-only", "-F", "pst"}), Listing(local.string(), {"--files-only", "-F", "pst"}));
    const auto got = FolderTimes(remote);
    const auto want = FolderTimes(local.string());
    EXPECT_EQ(got.size(), want.size());
    for (const auto& [path, t] : want) {
      auto it = got.find(path);
      if (it == got.end()) {
        ADD_FAILURE() << "no folder " << path << " in " << remote;
      } else {
        EXPECT_LE(it->second.Sub(t).Abs(), time::Second) << path << ": " << it->second.String() << " for " << t.String();
      }
    }
  }
  static int Count(const std::string& text, const std::string& part) {
    int n = 0;
    for (std::size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) n++;
    return n;
  }
};

TEST_F(OneDriveBackupProgramTest, CopySyncAndDeletions) {
  const stdfs::path photos = Photos("photos-plain");
  auto copied = Run({"copy", photos.string(), "od:backup"});
  ASSERT_EQ(copied.status.code, 0) << copied.stderr_data;
  EXPECT_EQ(Listing("od:backup", {"-F", "pst"}), Listing(photos.string(), {"-F", "pst"}));
  auto again = Run({"sync", photos.string(), "od:backup", "-v"});
  ASSERT_EQ(again.status.code, 0) << again.stderr_data;
  EXPECT_NE(again.stderr_data.find("There was nothing to transfer"), std::string::npos) << again.stderr_data;

  // One photo changed, one deleted.
  Write(photos / "photos" / "2024" / "IMG_0001.jpg", Random(41000, 9));
  stdfs::remove(photos / "photos" / "2023" / "IMG_0002.heic");
  auto synced = Run({"sync", photos.string(), "od:backup", "-v"});
  ASSERT_EQ(synced.status.code, 0) << synced.stderr_data;
  EXPECT_EQ(Count(synced.stderr_data, ": Copied ("), 1) << synced.stderr_data;
  EXPECT_EQ(Count(synced.stderr_data, ": Deleted"), 1) << synced.stderr_data;
  ExpectSynced("od:backup", photos);

  // No deletion allowed: none made, and the run ends fatally.
  stdfs::remove(photos / "notes.txt");
  auto limited = Run({"sync", photos.string(), "od:backup", "--max-delete", "0"});
  EXPECT_EQ(limited.status.code, 7) << limited.stderr_data;
  auto left = Listing("od:backup", {});
  EXPECT_NE(std::find(left.begin(), left.end(), "notes.txt"), left.end());
}

TEST_F(OneDriveBackupProgramTest, FaultsOnTheWayUp) {
  const stdfs::path photos = Photos("photos-faults");
  // Fragments of 1280 KiB: the 25 MiB video goes up in 20 of them.
  const std::vector<std::string> env{"FERROW_CONFIG_OD_CHUNK_SIZE=1280Ki"};
  Control("POST", "/_fake/faults",
          R"([{"method":"PUT","path":"/upload/*","after":2,"status":416,"store":1000},)"
          R"({"method":"PUT","path":"/upload/*","after":5,"status":500,"store":10000000},)"
          R"({"method":"PUT","path":"/upload/*","after":8,"drop":true,"store":10000000},)"
          R"({"method":"PUT","path":"/upload/*","after":11,"status":429,"headers":{"Retry-After":"1"}},)"
          R"({"method":"PUT","path":"/v1.0/*/content","status":429,"headers":{"Retry-After":"1"}},)"
          R"({"method":"GET","path":"/v1.0/*","after":3,"status":401,)"
          R"("headers":{"WWW-Authenticate":"Bearer error=\"invalid_token\", error_description=\"expired_token\""}}])");
  Control("DELETE", "/_fake/log");
  auto copied = Run({"copy", photos.string(), "od:faults"}, env);
  Control("DELETE", "/_fake/faults");
  ASSERT_EQ(copied.status.code, 0) << copied.stderr_data;
  // Every fault was met (0: the cut connection).
  httplib::Client c(shared_->url);
  auto log = c.Get("/_fake/log");
  ASSERT_TRUE(log);
  std::set<int> statuses;
  for (const auto& e : nlohmann::json::parse(log->body)) statuses.insert(e["status"].get<int>());
  for (int want : {416, 500, 0, 429, 401}) EXPECT_TRUE(statuses.contains(want)) << want;
  EXPECT_EQ(Listing("od:faults", {"-F", "pst"}), Listing(photos.string(), {"-F", "pst"}));
  EXPECT_EQ(Listing("od:faults", {"-F", "ph", "--hash", "quickxor"}),
            Listing(photos.string(), {"-F", "ph", "--hash", "quickxor"}));

  // A service out of space stops the run at once.
  Write(photos / "videos" / "clip.mp4", Random(3 << 20, 11));
  Control("POST", "/_fake/faults", R"({"method":"PUT","path":"/upload/*","status":507,"times":-1})");
  auto full = Run({"sync", photos.string(), "od:faults"}, env);
  Control("DELETE", "/_fake/faults");
  EXPECT_EQ(full.status.code, 7) << full.stderr_data;
  EXPECT_EQ(Count(full.stderr_data, "Attempt 2/"), 0) << full.stderr_data;
}

TEST_F(OneDriveBackupProgramTest, EncryptedBackup) {
  const stdfs::path photos = Photos("photos-enc");
  auto obscure = [](const std::string& secret) {
    process::Command c{.argv = {environ::Get("FERROW_TEST_BINARY_DIR") + "/engine/ferrow", "obscure", "-"},
                       .stdin_data = secret + "\n"};
    auto out = process::Run(context::Background(), c);
    EXPECT_TRUE(out && out->status.code == 0);
    std::string text = out ? out->stdout_data : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
  };
  const std::vector<std::string> env{"FERROW_CONFIG_ENC_TYPE=crypt",
                                     "FERROW_CONFIG_ENC_REMOTE=od:backup/data",
                                     "FERROW_CONFIG_ENC_FILENAME_ENCRYPTION=standard",
                                     "FERROW_CONFIG_ENC_DIRECTORY_NAME_ENCRYPTION=true",
                                     "FERROW_CONFIG_ENC_PASSWORD=" + obscure("data password"),
                                     "FERROW_CONFIG_ENC_PASSWORD2=" + obscure("data salt")};
  auto synced = Run({"sync", photos.string(), "enc:"}, env);
  ASSERT_EQ(synced.status.code, 0) << synced.stderr_data;
  auto names = Run({"lsf", "-R", "od:backup/data"}, env);
  ASSERT_EQ(names.status.code, 0) << names.stderr_data;
  EXPECT_EQ(Lines(names.stdout_data).size(), 10u) << names.stdout_data;
  for (const auto& plain : {"photos", "videos", "IMG_", ".jpg", "clip", "notes"}) {
    EXPECT_EQ(names.stdout_data.find(plain), std::string::npos) << plain << " in\n" << names.stdout_data;
  }
  const stdfs::path restored = shared_->dir / "restored-enc";
  stdfs::create_directories(restored);
  auto copied = Run({"copy", "enc:", restored.string()}, env);
  ASSERT_EQ(copied.status.code, 0) << copied.stderr_data;
  EXPECT_EQ(testing::DiffTrees(photos, restored), "");
  auto again = Run({"sync", photos.string(), "enc:", "-v"}, env);
  ASSERT_EQ(again.status.code, 0) << again.stderr_data;
  EXPECT_NE(again.stderr_data.find("There was nothing to transfer"), std::string::npos) << again.stderr_data;
}

// With metadata, the folders on OneDrive get the times of the source's.
TEST_F(OneDriveBackupProgramTest, FolderTimesWithMetadata) {
  const stdfs::path tree = Photos("photos-meta");
  const auto old = stdfs::file_time_type::clock::now() - std::chrono::hours(24 * 500);
  int n = 0;
  for (const auto& d : {tree / "photos" / "2024", tree / "photos" / "2023", tree / "photos", tree / "videos"}) {
    testing::SetModTime(d, old - std::chrono::hours(24 * ++n));
  }
  auto copied = Run({"copy", "-M", tree.string(), "od:meta"});
  ASSERT_EQ(copied.status.code, 0) << copied.stderr_data;
  EXPECT_EQ(Listing("od:meta", {"--dirs-only", "-F", "pt"}), Listing(tree.string(), {"--dirs-only", "-F", "pt"}));
}

}  // namespace
}  // namespace ferrow::cmd

#endif
