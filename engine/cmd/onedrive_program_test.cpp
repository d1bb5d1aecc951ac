// The built ferrow against the fake-graph program seeded from a generated
// photo folder: a OneDrive remote given only by FERROW_CONFIG_OD_ variables
// and the test endpoint is listed, read and restored from.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>

#include "base/environ/environ.h"
#include "base/io/io.h"
#include "base/process/process.h"

#ifdef FERROW_FAKEGRAPH_PROGRAM

namespace ferrow::cmd {
namespace {

namespace stdfs = std::filesystem;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  std::sort(out.begin(), out.end());
  return out;
}

class OneDriveProgramTest : public ::testing::Test {
 protected:
  struct Shared {
    stdfs::path dir;   // the seed folder and the test's own folders beside it
    std::unique_ptr<process::Child> child;
    std::string url, drive, type, token;
  };
  static Shared* shared_;

  static stdfs::path Seed() { return shared_->dir / "seed"; }

  static void Write(const stdfs::path& p, const std::string& data) {
    stdfs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
  }

  static std::string Random(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(gen());
    return out;
  }

  static void SetUpTestSuite() {
    shared_ = new Shared;
    shared_->dir = stdfs::temp_directory_path() / ("ferrow-od-program-" + std::to_string(::getpid()));
    stdfs::remove_all(shared_->dir);
    Write(Seed() / "photos" / "2024" / "IMG_0001.jpg", Random(40000, 1));
    Write(Seed() / "photos" / "2024" / "beach day #2.jpg", Random(3000, 2));
    Write(Seed() / "photos" / "2023" / "IMG_0002.heic", Random(12345, 3));
    Write(Seed() / "videos" / "clip.mp4", Random(25 << 20, 4));
    Write(Seed() / "videos" / "empty.mov", "");
    Write(Seed() / "notes.txt", "hello\n");

    process::Command cmd{.argv = {FERROW_FAKEGRAPH_PROGRAM, "--seed", Seed().string()},
                         .stdin_data = std::string(),
                         .stdin_open = true,
                         .stderr_sink = process::Sink::kDiscard};
    auto child = process::Start(context::Background(), cmd);
    ASSERT_TRUE(child) << child.error().Message();
    shared_->child = std::move(*child);
    std::vector<std::string> lines(4);
    for (auto& line : lines) {
      char c = 0;
      for (;;) {
        auto r = shared_->child->Stdout().Read(io::Bytes(&c, 1));
        if (r.n == 0 || c == '\n') break;
        line.push_back(c);
      }
    }
    const std::string prefix = "fake-graph listening on ";
    ASSERT_TRUE(lines[0].starts_with(prefix)) << lines[0];
    shared_->url = lines[0].substr(prefix.size());
    shared_->drive = lines[1];
    shared_->type = lines[2];
    shared_->token = lines[3];
  }

  static void TearDownTestSuite() {
    if (shared_->child) {
      shared_->child->CloseStdin();
      (void)io::ReadAll(shared_->child->Stdout());
      (void)shared_->child->Wait();
    }
    stdfs::remove_all(shared_->dir);
    delete shared_;
    shared_ = nullptr;
  }

  static process::Output Run(std::vector<std::string> args) {
    args.insert(args.begin(), environ::Get("FERROW_TEST_BINARY_DIR") + "/engine/ferrow");
    process::Command c{.argv = std::move(args), .env = environ::Environ()};
    c.env->push_back("FERROW_CONFIG=" + (shared_->dir / "none.conf").string());
    c.env->push_back("FERROW_TEST_ONEDRIVE_ENDPOINT=" + shared_->url);
    c.env->push_back("FERROW_CONFIG_OD_TYPE=onedrive");
    c.env->push_back("FERROW_CONFIG_OD_DRIVE_ID=" + shared_->drive);
    c.env->push_back("FERROW_CONFIG_OD_DRIVE_TYPE=" + shared_->type);
    c.env->push_back("FERROW_CONFIG_OD_TOKEN=" + shared_->token);
    auto out = process::Run(context::Background(), c);
    EXPECT_TRUE(out.has_value());
    return out ? *out : process::Output{};
  }
};

OneDriveProgramTest::Shared* OneDriveProgramTest::shared_ = nullptr;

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
  process::Command diff{.argv = {"diff", "-r", Seed().string(), restored.string()}};
  auto same = process::Run(context::Background(), diff);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->status.code, 0) << same->stdout_data;
  EXPECT_EQ(same->stdout_data, "");
  auto again = Run({"sync", "od:", restored.string(), "-v"});
  ASSERT_EQ(again.status.code, 0) << again.stderr_data;
  EXPECT_NE(again.stderr_data.find("There was nothing to transfer"), std::string::npos) << again.stderr_data;
  EXPECT_EQ(again.stderr_data.find("Copied"), std::string::npos) << again.stderr_data;
}

}  // namespace
}  // namespace ferrow::cmd

#endif
