// The app's road over Google Drive through the built program: the remotes
// only in the environment (an account of type drive whose access token has
// expired, and two encrypting remotes over its folders), the configuration
// file missing, and the fake Drive served in this process.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/environ/environ.h"
#include "base/platform/files.h"
#include "base/platform/memory.h"
#include "base/process/process.h"
#include "base/strfmt/format.h"
#include "base/strfmt/strings.h"
#include "base/time/time.h"
#include "fs/config/obscure/obscure.h"
#include "cmd/drive_program_testing.h"
#include "testing/fake_drive.h"
#include "testing/tree_diff.h"

namespace ferrow::cmd {
namespace {

namespace stdfs = std::filesystem;

// The filters and speed settings the app gives a media pair.
const std::vector<std::string> kAppFilters = {"--ignore-case", "--filter", "- Thumbs.db", "--filter", "- desktop.ini",
                                              "--filter",      "- *.tmp",  "--filter",   "+ *.{jpg,jpeg,mp4}",
                                              "--filter",      "- *"};
const std::vector<std::string> kAppSpeed = {"--transfers", "4", "--checkers", "8", "--drive-chunk-size", "64M"};
const std::vector<std::string> kAppStats = {"--use-json-log", "--stats", "1s", "--stats-log-level", "NOTICE"};

std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> lines;
  for (auto line : strfmt::Split(text, "\n"))
    if (!line.empty()) lines.emplace_back(line);
  return lines;
}

// An ERROR line, of the text log or of the JSON one.
bool IsError(std::string_view line) {
  return line.find(" ERROR ") != std::string_view::npos || line.find(R"("level":"error")") != std::string_view::npos;
}

int CountLines(std::string_view text, std::string_view needle) {
  int n = 0;
  for (auto& line : Lines(text)) n += line.find(needle) != std::string::npos;
  return n;
}

std::string RandomBytes(std::size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

class DriveRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> serial{0};
    dir_ = stdfs::temp_directory_path() /
           strfmt::Sprintf("ferrow-road-%d-%d", static_cast<int>(platform::ProcessID()), serial.fetch_add(1));
    stdfs::create_directories(dir_);
  }
  void TearDown() override { stdfs::remove_all(dir_); }

  std::string Path(const std::string& name = "") const { return (dir_ / name).string(); }
  void Write(const std::string& name, const std::string& data) {
    stdfs::create_directories((dir_ / name).parent_path());
    std::ofstream(dir_ / name, std::ios::binary) << data;
  }

  // The app's environment: what pairEnv gives an encrypted pair on
  // "Backup" of the account "acct1".
  std::vector<std::string> AppEnv() const {
    std::vector<std::string> env = environ::Environ();
    const std::string password = fs::config::obscure::MustObscure("road data password");
    const std::string salt = fs::config::obscure::MustObscure("road data salt");
    std::vector<std::string> app = {
        "FERROW_CONFIG=" + Path("no-such-ferrow.conf"),
        "FERROW_TEST_DRIVE_ENDPOINT=" + drive_.URL(),
    };
    for (auto& e : AppFakeDrive::RemoteEnv("ACCT1", "drive.file")) app.push_back(std::move(e));
    for (const auto& [remote, folder] : {std::pair{"ENC", "data"}, std::pair{"THUMBS", "thumbs"}}) {
      const std::string p = std::string("FERROW_CONFIG_") + remote;
      app.push_back(p + "_TYPE=crypt");
      app.push_back(p + "_REMOTE=acct1:Backup/" + folder);
      app.push_back(p + "_FILENAME_ENCRYPTION=standard");
      app.push_back(p + "_DIRECTORY_NAME_ENCRYPTION=true");
      app.push_back(p + "_PASSWORD=" + password);
      app.push_back(p + "_PASSWORD2=" + salt);
    }
    env.insert(env.end(), app.begin(), app.end());
    return env;
  }

  process::Command Command(std::vector<std::string> args) const {
    args.insert(args.begin(), environ::Get("FERROW_TEST_BINARY_DIR") + "/engine/ferrow");
    return process::Command{.argv = std::move(args), .env = AppEnv()};
  }

  // One run of the program as the app starts it. Each run refreshes the
  // expired token exactly once and writes no configuration file.
  process::Output Ferrow(std::vector<std::string> args) {
    SCOPED_TRACE(strfmt::Join(args, " "));
    drive_.ClearLog();
    auto out = process::Run(context::Background(), Command(std::move(args)));
    EXPECT_TRUE(out.has_value());
    log_ = drive_.Log();
    EXPECT_EQ(Calls("token"), 1);
    EXPECT_FALSE(stdfs::exists(Path("no-such-ferrow.conf")));
    return out ? *out : process::Output{};
  }

  // Calls of the last run to a route, or to any of the upload routes.
  int Calls(std::string_view route) const {
    return static_cast<int>(std::count_if(log_.begin(), log_.end(), [&](const testing::LoggedRequest& r) {
      return route == "upload" ? r.route.starts_with("upload.") : r.route == route;
    }));
  }

  std::vector<std::string> Args(std::vector<std::string> head, std::initializer_list<std::vector<std::string>> more) {
    for (const auto& m : more) head.insert(head.end(), m.begin(), m.end());
    return head;
  }
  std::vector<std::string> DryRun() { return Args({"sync", Path("Pictures"), "enc:"}, {kAppFilters, {"--dry-run", "--use-json-log"}}); }
  std::vector<std::string> Sync(int max_delete) {
    return Args({"sync", Path("Pictures"), "enc:"}, {kAppSpeed, kAppFilters, {"--max-delete", std::to_string(max_delete)}, kAppStats});
  }
  int DeleteCount() {
    auto out = Ferrow(DryRun());
    EXPECT_TRUE(out.status.code == 0 || out.status.code == 3) << out.stderr_data;
    return CountLines(out.stderr_data, R"("skipped":"delete")");
  }

  // What the fake holds under a folder, by path below it.
  std::map<std::string, testing::DriveItem> Held(const std::string& folder) const {
    std::map<std::string, testing::DriveItem> held;
    for (auto& [path, item] : drive_.Tree())
      if (path.starts_with(folder + "/")) held.emplace(path.substr(folder.size() + 1), item);
    return held;
  }

  // Every path once, and every file whole: the plain sizes through "enc:"
  // are the source's.
  void ExpectEveryNameOnceAndWhole(const std::map<std::string, std::string>& source) {
    std::multiset<std::string> paths;
    for (auto& [path, item] : drive_.Tree())
      if (!item.trashed) paths.insert(path);
    for (const auto& p : paths) EXPECT_EQ(paths.count(p), 1u) << p;
    auto listed = Ferrow({"lsf", "-R", "--files-only", "--format", "ps", "--separator", " ", "enc:"});
    ASSERT_EQ(listed.status.code, 0) << listed.stderr_data;
    std::vector<std::string> want;
    for (const auto& [name, data] : source) want.push_back(name + " " + std::to_string(data.size()));
    std::sort(want.begin(), want.end());
    auto got = Lines(listed.stdout_data);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
  }

  stdfs::path dir_;
  AppFakeDrive drive_;
  std::vector<testing::LoggedRequest> log_;
};

// The whole road of an encrypted mirror pair, run by run as the app runs it.
TEST_F(DriveRoadTest, TheAppsRoad) {
  // Photos, a video above the single-request size, subfolders, and a
  // "Thumbs.db" the filters leave out; the folders' times set in the past.
  const std::map<std::string, std::string> photos = {
      {"2024/summer/IMG_0001.jpg", RandomBytes(41000, 1)}, {"2024/summer/IMG_0002.jpg", RandomBytes(42000, 2)},
      {"2024/summer/IMG_0003.jpg", RandomBytes(43000, 3)}, {"2025/IMG_0100.JPG", RandomBytes(52000, 4)},
      {"Videos/clip.mp4", RandomBytes(9 << 20, 5)},
  };
  for (const auto& [name, data] : photos) Write("Pictures/" + name, data);
  Write("Pictures/2024/Thumbs.db", RandomBytes(2000, 6));
  const std::map<std::string, int64_t> folder_times = {
      {"2024", 1700000000}, {"2024/summer", 1700100000}, {"2025", 1710000000}, {"Videos", 1720000000}};
  for (const auto& [name, sec] : folder_times)
    ASSERT_EQ(platform::SetTimes(Path("Pictures/" + name), time::Time(), time::Time::Unix(sec), false), 0);
  const std::string key = R"({"version":1,"keyId":"k-road","wrapped":"AAEC"})";
  Write("pellumar-key.json", key);

  // The folder check: nothing there yet.
  auto missing = Ferrow({"lsf", "acct1:Backup", "--max-depth", "1", "--use-json-log"});
  EXPECT_EQ(missing.status.code, 3) << missing.stderr_data;
  EXPECT_EQ(missing.stdout_data, "");

  // The key file, up and back byte for byte.
  auto up = Ferrow({"copyto", Path("pellumar-key.json"), "acct1:Backup/pellumar-key.json", "--use-json-log"});
  ASSERT_EQ(up.status.code, 0) << up.stderr_data;
  auto cat = Ferrow({"cat", "acct1:Backup/pellumar-key.json", "--use-json-log"});
  ASSERT_EQ(cat.status.code, 0) << cat.stderr_data;
  EXPECT_EQ(cat.stdout_data, key);

  // The first backup: nothing to delete, then every photo up.
  EXPECT_EQ(DeleteCount(), 0);
  auto first = Ferrow(Sync(0));
  ASSERT_EQ(first.status.code, 0) << first.stderr_data;
  EXPECT_GE(CountLines(first.stderr_data, R"("stats":{)"), 1) << first.stderr_data;
  EXPECT_GE(Calls("upload.resumable"), 1);
  auto data = Held("Backup/data");
  std::set<int64_t> times;
  int files = 0;
  for (const auto& [path, item] : data) {
    SCOPED_TRACE(path);
    for (const auto& [name, _] : photos)
      for (auto part : strfmt::Split(name, "/")) EXPECT_EQ(path.find(part), std::string::npos);
    if (item.mime_type == testing::kDriveFolderType) {
      times.insert(item.modified.UnixMilli());
    } else {
      files++;
    }
  }
  EXPECT_EQ(files, static_cast<int>(photos.size()));
  std::set<int64_t> want_times;
  for (const auto& [_, sec] : folder_times) want_times.insert(sec * 1000);
  EXPECT_EQ(times, want_times);
  auto listed = Ferrow({"lsf", "-R", "enc:"});
  ASSERT_EQ(listed.status.code, 0) << listed.stderr_data;
  auto names = Lines(listed.stdout_data);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<std::string>{"2024/", "2024/summer/", "2024/summer/IMG_0001.jpg", "2024/summer/IMG_0002.jpg",
                                      "2024/summer/IMG_0003.jpg", "2025/", "2025/IMG_0100.JPG", "Videos/",
                                      "Videos/clip.mp4"}));

  // The previews, through the second encrypting remote.
  Write("previews/2024/summer/IMG_0001.jpg.jpg", RandomBytes(3000, 7));
  Write("previews/Videos/clip.mp4.jpg", RandomBytes(3500, 8));
  auto thumbs = Ferrow(Args({"copy", Path("previews"), "thumbs:", "--transfers", "8", "--checkers", "16"}, {kAppStats}));
  ASSERT_EQ(thumbs.status.code, 0) << thumbs.stderr_data;
  int previews = 0;
  for (const auto& [path, item] : Held("Backup/thumbs")) previews += item.mime_type != testing::kDriveFolderType;
  EXPECT_EQ(previews, 2);

  // The next run finds everything unchanged and uploads nothing.
  auto again = Ferrow(Args(Sync(0), {{"-v"}}));
  EXPECT_EQ(again.status.code, 0) << again.stderr_data;
  EXPECT_NE(again.stderr_data.find("There was nothing to transfer"), std::string::npos) << again.stderr_data;
  EXPECT_EQ(Calls("upload"), 0);

  // One photo deleted: counted, then moved to the trash.
  stdfs::remove(Path("Pictures/2024/summer/IMG_0002.jpg"));
  EXPECT_EQ(DeleteCount(), 1);
  auto mirrored = Ferrow(Sync(1));
  EXPECT_EQ(mirrored.status.code, 0) << mirrored.stderr_data;
  EXPECT_EQ(Calls("files.delete"), 0);
  int trashed = 0;
  for (const auto& [path, item] : Held("Backup/data")) trashed += item.explicitly_trashed;
  EXPECT_EQ(trashed, 1);

  // One deletion more than the count accepted: refused, the file kept.
  stdfs::remove(Path("Pictures/2025/IMG_0100.JPG"));
  auto refused = Ferrow(Sync(0));
  EXPECT_EQ(refused.status.code, 7) << refused.stderr_data;
  EXPECT_NE(refused.stderr_data.find("--max-delete threshold reached"), std::string::npos) << refused.stderr_data;
  trashed = 0;
  for (const auto& [path, item] : Held("Backup/data")) trashed += item.explicitly_trashed;
  EXPECT_EQ(trashed, 1);
  auto kept = Ferrow({"lsf", "enc:2025"});
  EXPECT_EQ(kept.stdout_data, "IMG_0100.JPG\n") << kept.stderr_data;
}

// 5 % of the Drive calls fail at random (a fixed seed): the sync retries its
// way through, and what comes back out equals what went in.
TEST_F(DriveRoadTest, RandomFaultsThenCopyBack) {
  for (int i = 0; i < 50; i++)
    Write(strfmt::Sprintf("Pictures/d%d/IMG_%04d.jpg", i % 5, i), RandomBytes(4096 + 97 * i, 100 + i));
  drive_.SetRandomFaults(20260101, 0.05);
  auto synced = Ferrow(Args(Sync(0), {{"-vv", "--drive-pacer-min-sleep", "1ms"}}));
  EXPECT_EQ(synced.status.code, 0) << synced.stderr_data;
  EXPECT_GE(CountLines(synced.stderr_data, "low level retry"), 1);
  auto back = Ferrow({"copy", "enc:", Path("back"), "--drive-pacer-min-sleep", "1ms"});
  EXPECT_EQ(back.status.code, 0) << back.stderr_data;
  drive_.SetRandomFaults(0, 0);
  EXPECT_EQ(testing::DiffTrees(Path("Pictures"), Path("back")), "");
}

// A sync killed in the middle of a 64 MiB upload loses nothing: the next
// run completes, with no name twice and no partial file.
TEST_F(DriveRoadTest, KilledUploadThenRerun) {
  std::map<std::string, std::string> source;
  for (int i = 0; i < 6; i++) source[strfmt::Sprintf("d%d/IMG_%d.jpg", i % 2, i)] = RandomBytes(5000 + i, 200 + i);
  source["Videos/long.mp4"] = RandomBytes(64 << 20, 300);
  for (const auto& [name, data] : source) Write("Pictures/" + name, data);
  // The fourth 8 MiB chunk never gets its answer.
  drive_.AddFault({.route = "upload.chunk", .after = 3, .times = 1, .kind = testing::FaultKind::kStall});
  auto args = Args({"sync", Path("Pictures"), "enc:", "--drive-chunk-size", "8M"}, {kAppFilters, kAppStats});
  {
    auto [ctx, cancel] = context::WithCancel(context::Background());
    auto cmd = Command(args);
    cmd.stdout_sink = process::Sink::kDiscard;
    cmd.stderr_sink = process::Sink::kDiscard;
    auto child = process::Start(ctx, cmd);
    ASSERT_TRUE(child) << child.error().Message();
    for (int i = 0; i < 60000 && drive_.Count("upload.chunk") < 4; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GE(drive_.Count("upload.chunk"), 4);
    cancel();  // SIGKILL
    auto st = (*child)->Wait();
    EXPECT_FALSE(st.has_value() && st->Success());
  }
  drive_.ReleaseStalls();
  drive_.ClearFaults();
  auto rerun = Ferrow(args);
  EXPECT_EQ(rerun.status.code, 0) << rerun.stderr_data;
  ExpectEveryNameOnceAndWhole(source);
}

// New small files into an existing folder cost two calls each, the look-up
// and the upload, beyond what a listing of that folder costs; a second copy
// costs no more than the listing.
TEST_F(DriveRoadTest, CallsPerNewSmallFile) {
  drive_.AddFolder(drive_.AddFolder(drive_.RootID(), "Backup"), "photos");
  for (int i = 0; i < 20; i++) Write(strfmt::Sprintf("Pictures/IMG_%04d.jpg", i), RandomBytes(4096, 400 + i));
  auto api_calls = [&] { return static_cast<int>(log_.size()) - Calls("token"); };
  auto listing = Ferrow({"lsf", "acct1:Backup/photos"});
  ASSERT_EQ(listing.status.code, 0) << listing.stderr_data;
  const int listing_calls = api_calls();
  auto first = Ferrow({"copy", Path("Pictures"), "acct1:Backup/photos"});
  ASSERT_EQ(first.status.code, 0) << first.stderr_data;
  EXPECT_EQ(api_calls() - listing_calls, 40);
  EXPECT_EQ(Calls("upload.multipart"), 20);
  auto second = Ferrow({"copy", Path("Pictures"), "acct1:Backup/photos"});
  ASSERT_EQ(second.status.code, 0) << second.stderr_data;
  EXPECT_EQ(api_calls(), listing_calls);
  EXPECT_EQ(Calls("upload"), 0);
}

// An upload-limit answer stops the run at once with the flag; without it
// the run retries and completes.
TEST_F(DriveRoadTest, UploadLimit) {
  struct Case {
    const char* name;
    bool stop;
    int times;  // limit answers before uploads go through again
    int exit;
    int limit_lines;
  } cases[] = {
      {"stop on the limit", true, -1, 7, 1},
      {"retry through it", false, 2, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    drive_.Reset();
    stdfs::remove_all(Path("Pictures"));
    Write("Pictures/IMG_0001.jpg", RandomBytes(3000, 1));
    Write("Pictures/IMG_0002.jpg", RandomBytes(3000, 2));
    drive_.AddFault({.route = "upload.multipart", .times = c.times, .status = 403,
                     .reason = "userRateLimitExceeded", .message = "User rate limit exceeded."});
    auto args = Args(Sync(0), {{"--transfers", "1", "--drive-pacer-min-sleep", "1ms"}});
    if (c.stop) args.push_back("--drive-stop-on-upload-limit");
    auto out = Ferrow(args);
    EXPECT_EQ(out.status.code, c.exit) << out.stderr_data;
    int limit = 0;
    for (const auto& line : Lines(out.stderr_data))
      limit += IsError(line) && line.find("Received upload limit error: ") != std::string::npos;
    EXPECT_EQ(limit, c.limit_lines) << out.stderr_data;
    if (c.stop) {
      EXPECT_EQ(Calls("upload.multipart"), 1);
    }
    int files = 0;
    for (const auto& [path, item] : Held("Backup/data")) files += item.mime_type != testing::kDriveFolderType;
    EXPECT_EQ(files, c.stop ? 0 : 2);
  }
}

// A chunk answered with a range past the bytes sent is a bad answer: the
// upload is tried again and the file arrives whole.
TEST_F(DriveRoadTest, RangePastTheBytesSent) {
  const std::string data = RandomBytes(600 << 10, 7);
  Write("big.bin", data);
  drive_.AddFault({.route = "upload.chunk", .kind = testing::FaultKind::kWildRange,
                   .bytes = std::numeric_limits<int64_t>::max()});
  auto out = Ferrow({"copyto", Path("big.bin"), "acct1:big.bin", "-vv", "--drive-upload-cutoff", "256k",
                     "--drive-chunk-size", "256k", "--drive-pacer-min-sleep", "1ms"});
  EXPECT_EQ(out.status.code, 0) << out.stderr_data;
  EXPECT_NE(out.stderr_data.find("Drive holds a range beyond the bytes sent"), std::string::npos) << out.stderr_data;
  auto stored = drive_.Find("big.bin");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->content, data);
}

}  // namespace
}  // namespace ferrow::cmd
