// File names a POSIX disk holds but a Windows volume would not, through the
// built program: copied, synced (plain and into an encrypting remote) and
// read back exactly as rsync copies them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/environ/environ.h"
#include "base/process/process.h"

namespace ferrow::cmd {
namespace {

namespace sfs = std::filesystem;

class LocalNamesProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = sfs::temp_directory_path() / ("ferrow-names-" + std::to_string(::getpid()));
    sfs::remove_all(dir_);
    sfs::create_directories(dir_ / "src");
  }
  void TearDown() override { sfs::remove_all(dir_); }

  std::string Path(const std::string& rel) const { return (dir_ / rel).string(); }
  void Write(const std::string& rel, const std::string& data) {
    sfs::create_directories((dir_ / rel).parent_path());
    std::ofstream(dir_ / rel, std::ios::binary) << data;
  }

  // Runs a program with the environment plus the variables given.
  static process::Output Exec(std::vector<std::string> argv, const std::vector<std::string>& env = {},
                              std::optional<std::string> in = std::nullopt) {
    process::Command c{.argv = std::move(argv), .env = environ::Environ(), .stdin_data = std::move(in)};
    c.env->insert(c.env->end(), env.begin(), env.end());
    auto out = process::Run(context::Background(), c);
    EXPECT_TRUE(out.has_value());
    return out ? *out : process::Output{};
  }
  process::Output Ferrow(std::vector<std::string> args) const {
    args.insert(args.begin(), environ::Get("FERROW_TEST_BINARY_DIR") + "/engine/ferrow");
    return Exec(std::move(args), env_);
  }
  // diff -r of two folders: empty when they are the same.
  static std::string Diff(const std::string& a, const std::string& b) {
    auto out = Exec({"diff", "-r", a, b});
    return out.status.code == 0 ? "" : out.stdout_data + out.stderr_data + "(diff exit " +
                                            std::to_string(out.status.code) + ")";
  }

  sfs::path dir_;
  std::vector<std::string> env_;
};

TEST_F(LocalNamesProgramTest, NamesRoundTripAsRsyncCopiesThem) {
  const std::vector<std::string> names = {"a*b?.txt",       "12:30:00.jpg",   "x<y>|\"q.txt", "back\\slash.txt",
                                          "trailing. ",     "line\nbreak.txt", "tab\there.txt"};
  for (const std::string& name : names) {
    Write("src/" + name, "data of " + name);
    Write("src/dir: *?. /" + name, "inner " + name);
  }
  ASSERT_EQ(Exec({"rsync", "-a", Path("src") + "/", Path("ref") + "/"}).status.code, 0);

  auto lsf = Ferrow({"lsf", Path("src")});
  EXPECT_EQ(lsf.status.code, 0) << lsf.stderr_data;
  EXPECT_EQ(lsf.stdout_data,
            "12:30:00.jpg\na*b?.txt\nback\\slash.txt\ndir: *?. /\nline\xE2\x90\x8A" "break.txt\n"
            "tab\xE2\x90\x89" "here.txt\ntrailing. \nx<y>|\"q.txt\n");
  EXPECT_EQ(Ferrow({"cat", Path("src/a*b?.txt")}).stdout_data, "data of a*b?.txt");
  auto tail = Ferrow({"cat", "--offset", "1", "--count", "9223372036854775807", Path("src/a*b?.txt")});
  EXPECT_EQ(tail.status.code, 0) << tail.stderr_data;
  EXPECT_EQ(tail.stdout_data, "ata of a*b?.txt");

  auto copy = Ferrow({"copy", Path("src"), Path("copied")});
  EXPECT_EQ(copy.status.code, 0) << copy.stderr_data;
  EXPECT_EQ(Diff(Path("ref"), Path("copied")), "");

  auto sync = Ferrow({"sync", Path("src"), Path("synced")});
  EXPECT_EQ(sync.status.code, 0) << sync.stderr_data;
  EXPECT_EQ(Diff(Path("ref"), Path("synced")), "");
  auto again = Ferrow({"sync", Path("src"), Path("synced"), "--error-on-no-transfer"});
  EXPECT_EQ(again.status.code, 9) << "a second sync transfers nothing\n" << again.stderr_data;
  EXPECT_EQ(Diff(Path("ref"), Path("synced")), "");

  // Into an encrypting remote over a local folder, from the environment
  // only, as the app runs it; and back out of it.
  auto obscured = [&](const std::string& secret) {
    auto out = Exec({environ::Get("FERROW_TEST_BINARY_DIR") + "/engine/ferrow", "obscure", "-"}, {}, secret + "\n");
    EXPECT_EQ(out.status.code, 0);
    return out.stdout_data.substr(0, out.stdout_data.find('\n'));
  };
  env_ = {"FERROW_CONFIG_ACCT1_TYPE=local",
          "FERROW_CONFIG_ENC_TYPE=crypt",
          "FERROW_CONFIG_ENC_REMOTE=acct1:" + Path("cloud") + "/data",
          "FERROW_CONFIG_ENC_FILENAME_ENCRYPTION=standard",
          "FERROW_CONFIG_ENC_DIRECTORY_NAME_ENCRYPTION=true",
          "FERROW_CONFIG_ENC_PASSWORD=" + obscured("names password"),
          "FERROW_CONFIG_ENC_PASSWORD2=" + obscured("names salt")};
  auto up = Ferrow({"sync", Path("src"), "enc:"});
  EXPECT_EQ(up.status.code, 0) << up.stderr_data;
  auto upAgain = Ferrow({"sync", Path("src"), "enc:", "--error-on-no-transfer"});
  EXPECT_EQ(upAgain.status.code, 9) << "a second sync transfers nothing\n" << upAgain.stderr_data;
  EXPECT_EQ(Ferrow({"lsf", "enc:"}).stdout_data, lsf.stdout_data);
  auto down = Ferrow({"copy", "enc:", Path("restored")});
  EXPECT_EQ(down.status.code, 0) << down.stderr_data;
  EXPECT_EQ(Diff(Path("ref"), Path("restored")), "");
}

}  // namespace
}  // namespace ferrow::cmd
