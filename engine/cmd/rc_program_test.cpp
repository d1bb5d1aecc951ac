// The remote-control server of the built program, driven with curl: the
// program serves while "obscure -" waits for its standard input.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/environ/environ.h"
#include "base/process/process.h"
#include "base/time/time.h"
#include "fs/version.h"
#include "lib/http/server/server_test_helpers.h"
#include "cmd/drive_program_testing.h"
#include "testing/fake_drive.h"

namespace ferrow::cmd {
namespace {

using lib::http::server::testhelp::Curl;
using lib::http::server::testhelp::Reply;

// One running program with its server.
class RcProgram {
 public:
  RcProgram(std::vector<std::string> flags, std::vector<std::string> env = {}, std::string dir = "") {
    std::vector<std::string> argv{environ::Get("FERROW_TEST_BINARY_DIR") + "/engine/ferrow", "obscure", "-", "--rc",
                                  "--rc-addr", "127.0.0.1:0"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    std::vector<std::string> environment = environ::Environ();
    environment.insert(environment.end(), env.begin(), env.end());
    auto child = process::Start(context::Background(), process::Command{.argv = argv,
                                                                        .env = environment,
                                                                        .dir = dir,
                                                                        .stdin_data = "",
                                                                        .stdin_open = true,
                                                                        .stdout_sink = process::Sink::kDiscard});
    EXPECT_TRUE(child.has_value());
    if (!child) return;
    child_ = std::move(*child);
    reader_ = std::thread([this] {
      std::string buf(4096, '\0');
      for (;;) {
        io::IOResult got = child_->Stderr().Read(io::Bytes(buf.data(), buf.size()));
        std::lock_guard lock(mu_);
        log_.append(buf.data(), got.n);
        if (got.err) ended_ = true;
        cv_.notify_all();
        if (got.err) return;
      }
    });
    std::unique_lock lock(mu_);
    const std::string marker = "Serving remote control on ";
    cv_.wait(lock, [&] {
      const std::size_t at = log_.find(marker);
      return ended_ || (at != std::string::npos && log_.find('\n', at) != std::string::npos);
    });
    const std::size_t at = log_.find(marker);
    if (at != std::string::npos) url_ = log_.substr(at + marker.size(), log_.find('\n', at) - at - marker.size());
  }

  ~RcProgram() { (void)Stop(); }

  // Stop closes the standard input and gives the exit code.
  int Stop() {
    if (!child_) return -1;
    child_->CloseStdin();
    return Wait();
  }
  // Wait waits for the program's end.
  int Wait() {
    if (!child_) return -1;
    if (reader_.joinable()) reader_.join();
    auto status = child_->Wait();
    child_.reset();
    return status ? status->code : -1;
  }

  // The base URL, ending in "/".
  const std::string& URL() const { return url_; }
  std::string Log() {
    std::lock_guard lock(mu_);
    return log_;
  }
  Reply Post(const std::string& path, std::vector<std::string> args = {}) {
    args.insert(args.begin(), {"-X", "POST"});
    return Curl(args, url_ + path);
  }

 private:
  std::unique_ptr<process::Child> child_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string log_;
  bool ended_ = false;
  std::string url_;
};

TEST(RcProgramTest, CallsRepliesAndRefusals) {
  RcProgram rc({});
  ASSERT_TRUE(rc.URL().starts_with("http://127.0.0.1:")) << rc.Log();
  EXPECT_NE(rc.Log().find("answers only requests to loopback names"), std::string::npos);

  Reply version = rc.Post("core/version");
  EXPECT_EQ(version.status, 200);
  EXPECT_EQ(version.Get("content-type"), "application/json");
  EXPECT_EQ(version.Get("x-ferrow-jobid"), "1");
  EXPECT_EQ(version.Get("server"), "ferrow/" + fs::VersionString());
  EXPECT_TRUE(version.body.starts_with("{\n\t\"arch\": ")) << version.body;
  EXPECT_NE(version.body.find("\n\t\"version\": \"" + fs::VersionString() + "\"\n}\n"), std::string::npos);

  EXPECT_EQ(rc.Post("rc/noop?a=1&a=2").body, "{\n\t\"a\": \"2\"\n}\n");
  EXPECT_EQ(rc.Post("rc/noop?a=query", {"-d", "a=body&b=2"}).body, "{\n\t\"a\": \"query\",\n\t\"b\": \"2\"\n}\n");
  Reply json = rc.Post("rc/noop?q=1", {"-H", "Content-Type: application/json; charset=UTF-8", "-d", R"({"q": 2})"});
  EXPECT_EQ(json.status, 200);
  EXPECT_EQ(json.body, "{\n\t\"q\": 2\n}\n");
  Reply charset = rc.Post("rc/noop?q=1", {"-H", "Content-Type: application/json; charset=latin1", "-d", "{}"});
  EXPECT_EQ(charset.status, 400);
  EXPECT_NE(charset.body.find("\"input\": {\n\t\t\"q\": \"1\"\n\t}"), std::string::npos) << charset.body;

  Reply unknown = rc.Post("nope/call");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_NE(unknown.body.find(R"(couldn't find method \"nope/call\")"), std::string::npos) << unknown.body;
  EXPECT_NE(unknown.body.find("\"input\": {}"), std::string::npos);

  Reply auth = rc.Post("rc/noopauth");
  EXPECT_EQ(auth.status, 403);
  EXPECT_NE(auth.body.find("authentication must be set up on the rc server to use \\\"rc/noopauth\\\" or the "
                           "--rc-no-auth flag must be in use"),
            std::string::npos)
      << auth.body;

  Reply param = rc.Post("job/status");
  EXPECT_EQ(param.status, 400);
  EXPECT_TRUE(param.Has("x-ferrow-jobid"));

  // An asynchronous call, then its status until it has finished.
  Reply async = rc.Post("rc/noop?_async=true&x=1");
  ASSERT_EQ(async.status, 200);
  const std::string id = async.body.substr(async.body.find(": ") + 2, async.body.find('\n', 3) - async.body.find(": ") - 2);
  EXPECT_EQ(async.body, "{\n\t\"jobid\": " + id + "\n}\n");
  Reply status;
  for (int i = 0; i < 200; ++i) {
    status = rc.Post("job/status?jobid=" + id);
    if (status.body.find("\"finished\": true") != std::string::npos) break;
  }
  EXPECT_NE(status.body.find("\"finished\": true"), std::string::npos) << status.body;
  EXPECT_NE(status.body.find("\"output\": {\n\t\t\"x\": \"1\"\n\t}"), std::string::npos) << status.body;

  // Pages of other sites and names other than loopback ones.
  EXPECT_EQ(rc.Post("rc/noop", {"-H", "Host: evil.example"}).status, 403);
  EXPECT_EQ(rc.Post("rc/noop", {"-H", "Origin: http://evil.example"}).status, 403);
  const std::string own = rc.URL().substr(0, rc.URL().size() - 1);
  EXPECT_EQ(rc.Post("rc/noop", {"-H", "Origin: " + own}).status, 200);
  EXPECT_EQ(rc.Post("rc/noop", {"-H", "Host: localhost:1"}).status, 200);
  for (const char* method : {"GET", "POST", "OPTIONS", "DELETE"}) {
    EXPECT_EQ(Curl({"-X", method}, rc.URL() + "debug/pprof/heap").status, 404) << method;
  }
  EXPECT_EQ(Curl({}, rc.URL() + "metrics").status, 404);

  EXPECT_EQ(rc.Post("core/quit").status, 200);
  EXPECT_EQ(rc.Wait(), 0) << "core/quit ends the program";
}

TEST(RcProgramTest, NoAuthMetricsAndSecretsInTheLog) {
  const auto dir = std::filesystem::temp_directory_path() / ("ferrow-rc-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string config = (dir / "ferrow.conf").string();
  RcProgram rc({"--rc-no-auth", "--rc-enable-metrics", "-vv", "--config", config});
  ASSERT_FALSE(rc.URL().empty()) << rc.Log();
  EXPECT_EQ(rc.Post("rc/noopauth").status, 200);
  Reply failed = rc.Post("rc/error");
  EXPECT_EQ(failed.status, 500);
  EXPECT_TRUE(failed.Has("x-ferrow-jobid"));
  Reply missing = rc.Post("operations/list?fs=" + (dir / "none").string() + "&remote=");
  EXPECT_EQ(missing.status, 404) << missing.body;
  EXPECT_TRUE(missing.Has("x-ferrow-jobid"));

  Reply metrics = Curl({}, rc.URL() + "metrics");
  EXPECT_EQ(metrics.status, 200);
  EXPECT_NE(metrics.body.find("ferrow_bytes_transferred_total"), std::string::npos);
  EXPECT_EQ(metrics.body.find("ferrow_http_status_code"), std::string::npos);
  // One request of the engine's own HTTP client.
  Reply copied = rc.Post("operations/copyurl?fs=" + dir.string() + "&remote=page&url=" + rc.URL() + "metrics");
  EXPECT_EQ(copied.status, 200) << copied.body;
  EXPECT_NE(Curl({}, rc.URL() + "metrics").body.find("ferrow_http_status_code{"), std::string::npos);

  Reply created = rc.Post("config/create", {"-H", "Content-Type: application/json", "-d",
                                            R"({"name": "vault", "type": "crypt", "parameters": )"
                                            R"({"remote": "/tmp/v", "password": "SECRETPW1"}, "opt": {"obscure": true}})"});
  EXPECT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(rc.Stop(), 0);
  const std::string log = rc.Log();
  EXPECT_NE(log.find("rc: \"config/create\": with parameters"), std::string::npos) << log;
  EXPECT_NE(log.find("password:XXXX"), std::string::npos) << log;
  EXPECT_EQ(log.find("SECRETPW1"), std::string::npos) << log;
  std::filesystem::remove_all(dir);
}

TEST(RcProgramTest, BasicAuthentication) {
  RcProgram rc({"--rc-user", "u", "--rc-pass", "p"});
  ASSERT_FALSE(rc.URL().empty()) << rc.Log();
  Reply refused = rc.Post("rc/noopauth");
  EXPECT_EQ(refused.status, 401);
  EXPECT_FALSE(refused.Has("server"));
  Reply allowed = rc.Post("rc/noopauth", {"-u", "u:p"});
  EXPECT_EQ(allowed.status, 200);
  EXPECT_TRUE(allowed.Has("server"));
  EXPECT_EQ(rc.Post("rc/noop", {"-u", "u:p", "-H", "Origin: http://evil.example"}).status, 403);
  EXPECT_EQ(rc.Stop(), 0);
}

TEST(RcProgramTest, ServingConfiguredRemotesOnly) {
  const auto dir = std::filesystem::temp_directory_path() / ("ferrow-rc-serve-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "a.txt") << "hello";
  RcProgram rc({"--rc-serve"}, {"FERROW_CONFIG_LOC_TYPE=local"}, dir.string());
  ASSERT_FALSE(rc.URL().empty()) << rc.Log();
  for (const char* path : {"*", ""}) {
    Reply list = Curl({}, rc.URL() + path);
    EXPECT_EQ(list.status, 200) << path;
    EXPECT_NE(list.body.find("[loc:]/"), std::string::npos) << path << ": " << list.body;
  }
  Reply root = Curl({"-g"}, rc.URL() + "[loc:]/");
  EXPECT_EQ(root.status, 200);
  EXPECT_NE(root.body.find("<a href=\"a.txt\">a.txt</a>"), std::string::npos) << "the working folder: " << root.body;
  const std::string folder = rc.URL() + "[loc:" + dir.string() + "]/";
  EXPECT_NE(Curl({"-g"}, folder).body.find("a.txt"), std::string::npos);
  Reply file = Curl({"-g"}, folder + "a.txt");
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, "hello");
  Reply range = Curl({"-g", "-H", "Range: bytes=1-2"}, folder + "a.txt");
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, "el");
  EXPECT_EQ(Curl({"-g"}, folder + "none.txt").status, 404);
  for (const char* path : {"[/etc]passwd", "[:local:/etc]passwd", "[loc,x=y:]a", "[nothere:]a"}) {
    Reply refused = Curl({"-g"}, rc.URL() + path);
    EXPECT_EQ(refused.status, 400) << path;
    EXPECT_NE(refused.body.find("is not a configured remote"), std::string::npos) << refused.body;
  }
  EXPECT_EQ(Curl({"-H", "Host: evil.example"}, rc.URL() + "*").status, 403);
  EXPECT_EQ(rc.Post("rc/noop", {"-H", "Origin: null"}).status, 403);
  EXPECT_EQ(rc.Stop(), 0);
  std::filesystem::remove_all(dir);
}

// A socket bound to a free loopback port, and that port (0 on failure).
std::pair<int, int> BoundLoopback() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    return {fd, 0};
  }
  return {fd, ntohs(sa.sin_port)};
}

TEST(RcProgramTest, MetricsServer) {
  // A free port: bound, read and closed again.
  auto [fd, port] = BoundLoopback();
  ::close(fd);
  ASSERT_GT(port, 0);
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  RcProgram rc({"--metrics-addr", addr});
  ASSERT_FALSE(rc.URL().empty()) << rc.Log();
  const std::string base = "http://" + addr + "/";
  Reply page = Curl({}, base + "metrics");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("ferrow_bytes_transferred_total"), std::string::npos);
  EXPECT_EQ(Curl({}, base).status, 404);
  EXPECT_EQ(Curl({"-X", "POST"}, base + "metrics").status, 405);
  EXPECT_EQ(rc.Log().find(addr), std::string::npos) << "the metrics server logs no URL";
  EXPECT_EQ(rc.Stop(), 0);

  // A command line whose first argument is "rc" starts no metrics server.
  auto out = process::Run(context::Background(),
                          process::Command{.argv = {environ::Get("FERROW_TEST_BINARY_DIR") + "/engine/ferrow", "rc",
                                                    "--metrics-addr", "127.0.0.1:1"}});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->stderr_data.find("Failed to start metrics server"), std::string::npos) << out->stderr_data;
}

// The metrics server starts for a command line whose first argument is
// not "rc", before the command runs, after the remote-control server. A
// port held here makes every start that is tried fail loudly, so that a
// start that is not made shows as the absence of that failure.
TEST(RcProgramTest, MetricsServerStartsOnlyWhenTheFirstArgumentIsNotRc) {
  auto [held, port] = BoundLoopback();
  ASSERT_GT(port, 0);
  ASSERT_EQ(::listen(held, 1), 0);
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  const auto dir = std::filesystem::temp_directory_path() / ("ferrow-rcargs-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::vector<std::string> env = environ::Environ();
  env.push_back("FERROW_CONFIG=" + (dir / "none.conf").string());

  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool metricsEnv;   // the address comes from FERROW_METRICS_ADDR
    int code;
    bool metricsTried;
    bool rcServed;
  };
  const Case cases[] = {
      {"a command", {"obscure", "x", "--metrics-addr", addr}, false, 1, true, false},
      {"a flag first", {"--metrics-addr", addr, "obscure", "x"}, false, 1, true, false},
      {"the remote-control server first", {"obscure", "x", "--rc", "--rc-addr", "127.0.0.1:0", "--metrics-addr", addr},
       false, 1, true, true},
      {"rc first", {"rc", "--metrics-addr", addr}, false, 2, false, false},
      {"rc first with --rc", {"rc", "--rc", "--rc-addr", "127.0.0.1:0", "--metrics-addr", addr}, false, 2, false, false},
      {"no argument", {}, true, 2, false, false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{environ::Get("FERROW_TEST_BINARY_DIR") + "/engine/ferrow"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::vector<std::string> caseEnv = env;
    if (c.metricsEnv) caseEnv.push_back("FERROW_METRICS_ADDR=" + addr);
    auto out = process::Run(context::Background(), process::Command{.argv = argv, .env = caseEnv});
    ASSERT_TRUE(out.has_value()) << c.name;
    EXPECT_EQ(out->status.code, c.code) << c.name << ": " << out->stderr_data;
    const std::size_t failed = out->stderr_data.find("Failed to start metrics server: ");
    EXPECT_EQ(failed != std::string::npos, c.metricsTried) << c.name << ": " << out->stderr_data;
    const std::size_t served = out->stderr_data.find("Serving remote control on ");
    EXPECT_EQ(served != std::string::npos, c.rcServed) << c.name << ": " << out->stderr_data;
    if (c.rcServed && c.metricsTried) {
      EXPECT_LT(served, failed) << c.name;
    }
    if (!c.metricsTried) {
      EXPECT_NE(out->stderr_data.find(c.args.empty() ? "Usage:" : "unknown command \"rc\""), std::string::npos)
          << c.name << ": " << out->stderr_data;
    }
  }
  ::close(held);
  std::filesystem::remove_all(dir);
}

// A Drive remote of the environment served by the program: its backend
// commands, a public link and the emptying of the trash, against the fake
// Drive.
TEST(RcProgramTest, DriveCommandsLinksAndTrash) {
  AppFakeDrive drive;
  const std::string a = drive.AddFile(drive.RootID(), "a.txt", "aaa");
  const std::string dir = drive.AddFolder(drive.RootID(), "dir");
  const std::string old = drive.AddFile(dir, "old.txt", "o", {.trashed = true});
  const auto tmp = std::filesystem::temp_directory_path() / ("ferrow-rcdrive-" + std::to_string(::getpid()));
  std::filesystem::create_directories(tmp);
  std::vector<std::string> env = AppFakeDrive::RemoteEnv("GD");
  env.push_back("FERROW_CONFIG=" + (tmp / "none.conf").string());
  env.push_back("FERROW_TEST_DRIVE_ENDPOINT=" + drive.URL());
  RcProgram rc({"--rc-no-auth"}, env);
  ASSERT_FALSE(rc.URL().empty()) << rc.Log();
  auto command = [&](const std::string& json) {
    return rc.Post("backend/command", {"-H", "Content-Type: application/json", "-d", json});
  };

  Reply get = command(R"({"command": "get", "fs": "gd:", "opt": {"chunk_size": ""}})");
  EXPECT_EQ(get.status, 200) << get.body;
  EXPECT_NE(get.body.find("\"chunk_size\": \"8Mi\""), std::string::npos) << get.body;
  Reply untrash = command(R"({"command": "untrash", "fs": "gd:", "arg": ["dir"]})");
  EXPECT_EQ(untrash.status, 200) << untrash.body;
  EXPECT_NE(untrash.body.find("\"Untrashed\": 1"), std::string::npos) << untrash.body;
  EXPECT_FALSE(drive.Item(old)->trashed);
  Reply unknown = command(R"({"command": "frobnicate", "fs": "gd:"})");
  EXPECT_EQ(unknown.status, 500);
  EXPECT_NE(unknown.body.find("command not found"), std::string::npos) << unknown.body;

  Reply link = rc.Post("operations/publiclink?fs=gd:&remote=a.txt");
  EXPECT_EQ(link.status, 200) << link.body;
  EXPECT_NE(link.body.find("\"url\": \"" + drive.URL() + "/open?id=" + a + "\""), std::string::npos) << link.body;
  Reply expiring = rc.Post("operations/publiclink?fs=gd:&remote=a.txt&expire=1h");
  EXPECT_EQ(expiring.status, 500) << expiring.body;

  Reply cleanup = rc.Post("operations/cleanup?fs=gd:");
  EXPECT_EQ(cleanup.status, 200) << cleanup.body;
  EXPECT_EQ(drive.Count("files.emptyTrash"), 1);
  EXPECT_EQ(rc.Stop(), 0);
  EXPECT_NE(rc.Log().find("Note that emptying the trash happens in the background"), std::string::npos) << rc.Log();
  std::filesystem::remove_all(tmp);
}

// The environment of runs against the fake Drive with the configuration
// file config: the remote "gd" of the app's kind there too unless it is
// in the file only.
std::vector<std::string> DriveEnv(const AppFakeDrive& drive, const std::filesystem::path& config,
                                  bool fromEnvironment = true) {
  std::vector<std::string> env = fromEnvironment ? AppFakeDrive::RemoteEnv("GD") : std::vector<std::string>{};
  env.push_back("FERROW_CONFIG=" + config.string());
  env.push_back("FERROW_TEST_DRIVE_ENDPOINT=" + drive.URL());
  return env;
}

process::Output RunFerrow(std::vector<std::string> args, const std::vector<std::string>& env) {
  args.insert(args.begin(), environ::Get("FERROW_TEST_BINARY_DIR") + "/engine/ferrow");
  std::vector<std::string> environment = environ::Environ();
  environment.insert(environment.end(), env.begin(), env.end());
  auto out = process::Run(context::Background(), process::Command{.argv = std::move(args), .env = environment});
  EXPECT_TRUE(out.has_value());
  return out ? *out : process::Output{};
}

// What Drive holds at and below a folder: a line per item with its size,
// its time and whether it is trashed.
std::string HeldAtAndBelow(const testing::FakeDrive& drive, const std::string& folder) {
  std::string out;
  for (const auto& [path, item] : drive.Tree()) {
    if (path != folder && !path.starts_with(folder + "/")) continue;
    out += path + " " + std::to_string(item.size) + " " + item.modified.Format(time::kRFC3339Nano) +
           (item.trashed ? " trashed" : "") + "\n";
  }
  return out;
}

// A folder shortcut in the folder a run mirrors into: what lies below it
// is read through it, but neither written nor removed; the shortcut
// itself may be removed.
TEST(RcProgramTest, DriveFolderShortcutsAreReadButNeverChangedThrough) {
  AppFakeDrive drive;
  const std::string outside = drive.AddFolder(drive.RootID(), "Outside");
  drive.AddFile(outside, "keep.txt", "keep");
  drive.AddFile(drive.AddFolder(outside, "sub"), "deep.txt", "deep");
  drive.AddFolder(outside, "empty");
  const std::string backup = drive.AddFolder(drive.RootID(), "Backup");
  drive.AddFile(backup, "mine.txt", "mine");
  const std::string link = drive.AddShortcut(backup, "link", outside);
  const std::string held = HeldAtAndBelow(drive, "Outside");

  const auto tmp = std::filesystem::temp_directory_path() / ("ferrow-rcshortcut-" + std::to_string(::getpid()));
  std::filesystem::create_directories(tmp / "src");
  std::ofstream(tmp / "src" / "mine.txt") << "mine";
  for (const char* name : {"link/keep.txt", "link/new.txt", "link/sub/more.txt", "link/made/x.txt"}) {
    std::filesystem::create_directories((tmp / "more" / name).parent_path());
    std::ofstream(tmp / "more" / name) << "written through " << name;
  }
  const std::vector<std::string> env = DriveEnv(drive, tmp / "none.conf");

  auto listed = RunFerrow({"lsf", "-R", "gd:Backup"}, env);
  EXPECT_EQ(listed.status.code, 0) << listed.stderr_data;
  EXPECT_NE(listed.stdout_data.find("link/sub/deep.txt"), std::string::npos) << listed.stdout_data;

  const std::vector<std::string> runs[] = {
      {"sync", (tmp / "src").string(), "gd:Backup"},
      {"copy", (tmp / "more").string(), "gd:Backup"},
  };
  for (const auto& args : runs) {
    auto out = RunFerrow(args, env);
    EXPECT_NE(out.status.code, 0) << args[0];
    EXPECT_NE(out.stderr_data.find("below the folder shortcut \"link\""), std::string::npos) << out.stderr_data;
    EXPECT_EQ(out.stderr_data.find("link/keep.txt: Deleted"), std::string::npos) << out.stderr_data;
    EXPECT_EQ(HeldAtAndBelow(drive, "Outside"), held) << args[0];
  }

  RcProgram rc({"--rc-no-auth"}, env);
  ASSERT_FALSE(rc.URL().empty()) << rc.Log();
  const char* refused[] = {
      "operations/deletefile?fs=gd:Backup&remote=link/keep.txt",
      "operations/purge?fs=gd:Backup&remote=link/sub",
      "operations/rmdir?fs=gd:Backup&remote=link/empty",
      "operations/mkdir?fs=gd:Backup&remote=link/made",
      "operations/movefile?srcFs=gd:Backup&srcRemote=link/keep.txt&dstFs=gd:Backup&dstRemote=moved.txt",
      "operations/copyfile?srcFs=gd:Backup&srcRemote=mine.txt&dstFs=gd:Backup&dstRemote=link/copied.txt",
      "operations/delete?fs=gd:Backup",
  };
  for (const char* call : refused) {
    const std::size_t logged = rc.Log().size();
    Reply r = rc.Post(call);
    EXPECT_EQ(r.status, 500) << call << ": " << r.body;
    // The refusal is the answer, or among the failures it counts.
    EXPECT_NE((r.body + rc.Log().substr(logged)).find("below the folder shortcut"), std::string::npos)
        << call << ": " << r.body;
    EXPECT_EQ(HeldAtAndBelow(drive, "Outside"), held) << call;
  }
  // The delete took what is the folder's own.
  EXPECT_TRUE(drive.Find("Backup/mine.txt")->trashed);
  Reply purged = rc.Post("operations/purge?fs=gd:Backup&remote=link");
  EXPECT_EQ(purged.status, 200) << purged.body;
  EXPECT_TRUE(drive.Item(link)->trashed);
  EXPECT_EQ(HeldAtAndBelow(drive, "Outside"), held);
  EXPECT_EQ(rc.Stop(), 0);
  std::filesystem::remove_all(tmp);
}

// Quota figures Drive sends out of range are unknown, and so is what
// would be worked out from them; figures in range come out as they are.
TEST(RcProgramTest, DriveQuotaFiguresOutOfRangeAreUnknown) {
  AppFakeDrive drive;
  const auto tmp = std::filesystem::temp_directory_path() / ("ferrow-rcquota-" + std::to_string(::getpid()));
  std::filesystem::create_directories(tmp);
  RcProgram rc({"--rc-no-auth"}, DriveEnv(drive, tmp / "none.conf"));
  ASSERT_FALSE(rc.URL().empty()) << rc.Log();
  struct Case {
    const char* quota;
    const char* usage;
  };
  const Case cases[] = {
      {R"({"limit":"1000","usage":"300","usageInDrive":"200","usageInDriveTrash":"50"})",
       "\t\"free\": 700,\n\t\"other\": 100,\n\t\"total\": 1000,\n\t\"trashed\": 50,\n\t\"used\": 200\n"},
      {R"({"limit":"9223372036854775807","usage":"-2","usageInDrive":"9223372036854775807","usageInDriveTrash":"0"})",
       "\t\"total\": 9223372036854775807,\n\t\"trashed\": 0,\n\t\"used\": 9223372036854775807\n"},
      {R"({"limit":"-1","usage":"-9223372036854775808","usageInDrive":"7","usageInDriveTrash":"-3"})",
       "\t\"used\": 7\n"},
  };
  for (const Case& c : cases) {
    drive.SetQuotaAnswer(c.quota);
    Reply about = rc.Post("operations/about?fs=gd:");
    EXPECT_EQ(about.status, 200) << c.quota << ": " << about.body;
    EXPECT_EQ(about.body, std::string("{\n") + c.usage + "}\n") << c.quota;
  }
  EXPECT_EQ(rc.Stop(), 0);
  std::filesystem::remove_all(tmp);
}

// What a run changes in a remote's settings (a backend command's new
// value, a refreshed token) is saved into the remote's own section of the
// configuration file, also when a backend flag gives the remote a
// suffixed name, and into no section the file does not have; texts meant
// to be read back name the remote by that section's name.
TEST(RcProgramTest, DriveSavesOnlyIntoTheRemotesOwnSection) {
  AppFakeDrive drive;
  const std::string folder = drive.AddFolder(drive.RootID(), "folder");
  const std::string team = drive.AddSharedDrive("Team Photos");
  const auto tmp = std::filesystem::temp_directory_path() / ("ferrow-rcsave-" + std::to_string(::getpid()));
  std::filesystem::create_directories(tmp);
  const auto config = tmp / "ferrow.conf";
  auto read = [&] {
    std::ifstream in(config);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  for (const bool inFile : {false, true}) {
    SCOPED_TRACE(inFile ? "a remote of the file" : "a remote of the environment");
    std::filesystem::remove(config);
    if (inFile) {
      std::ofstream(config) << "[gd]\ntype = drive\nclient_id = app-client\nclient_secret = app-secret\n"
                            << R"(token = {"access_token":"expired-token","token_type":"Bearer",)"
                            << R"("refresh_token":"app-refresh","expiry":"2020-01-02T03:04:05Z"})" << "\n";
    }
    const std::vector<std::string> env = DriveEnv(drive, config, !inFile);
    {
      RcProgram rc({"--rc-no-auth", "--drive-pacer-burst", "50"}, env);
      ASSERT_FALSE(rc.URL().empty()) << rc.Log();
      auto command = [&](const std::string& json) {
        return rc.Post("backend/command", {"-H", "Content-Type: application/json", "-d", json});
      };
      Reply set = command(R"({"command": "set", "fs": "gd:", "opt": {"chunk_size": "67108864"}})");
      EXPECT_EQ(set.status, 200) << set.body;
      EXPECT_NE(set.body.find("\"current\": \"64Mi\""), std::string::npos) << set.body;
      Reply drives = command(R"({"command": "drives", "fs": "gd:", "opt": {"config": ""}})");
      EXPECT_EQ(drives.status, 200) << drives.body;
      EXPECT_NE(drives.body.find("\"remote = gd,team_drive=" + team + ",root_folder_id=:\""), std::string::npos)
          << drives.body;
      Reply copyid = command(R"({"command": "copyid", "fs": "gd:", "arg": [")" + folder + R"(", "x/"]})");
      EXPECT_EQ(copyid.status, 500) << copyid.body;
      EXPECT_NE(copyid.body.find("--drive-root-folder-id " + folder + " gd: x/"), std::string::npos) << copyid.body;
      EXPECT_EQ(rc.Stop(), 0);
    }
    if (inFile) {
      const std::string saved = read();
      EXPECT_NE(saved.find("chunk_size = 64Mi"), std::string::npos) << saved;
      EXPECT_EQ(saved.find("expired-token"), std::string::npos) << "the refreshed token is saved: " << saved;
    } else {
      EXPECT_FALSE(std::filesystem::exists(config)) << read();
    }

    // A new start reads what was saved, and only that.
    RcProgram again({"--rc-no-auth"}, env);
    ASSERT_FALSE(again.URL().empty()) << again.Log();
    drive.ClearLog();
    Reply get = again.Post("backend/command", {"-H", "Content-Type: application/json", "-d",
                                               R"({"command": "get", "fs": "gd:", "opt": {"chunk_size": ""}})"});
    EXPECT_NE(get.body.find(inFile ? "\"64Mi\"" : "\"8Mi\""), std::string::npos) << get.body;
    EXPECT_EQ(again.Post("operations/list?fs=gd:&remote=").status, 200);
    const auto log = drive.Log();
    EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const auto& r) { return r.route == "token"; }), inFile ? 0 : 1);
    EXPECT_EQ(again.Stop(), 0);
  }
  std::filesystem::remove_all(tmp);
}

}  // namespace
}  // namespace ferrow::cmd
