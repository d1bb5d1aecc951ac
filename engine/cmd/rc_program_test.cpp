// Not on Windows: every call goes through a curl child, the stalled connections are POSIX sockets
// The remote-control server of the built program, driven with curl: the
// program serves while "obscure -" waits for its standard input.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <mutex>
#include <thread>

#include "base/environ/environ.h"
#include "base/platform/memory.h"
#include "base/strfmt/format.h"
#include "base/process/process.h"
#include "base/time/time.h"
#include "fs/version.h"
#include "lib/http/server/server_test_helpers.h"
#include "cmd/drive_program_testing.h"
#include "cmd/rc_program_testing.h"
#include "testing/fake_drive.h"
#include "testing/httpserver.h"
#include "testing/tempdir.h"

namespace ferrow::cmd {
namespace {

using lib::http::server::testhelp::Connect;
using lib::http::server::testhelp::Raw;

// A desktop opener ("xdg-open") that records the arguments it is started
// with, one a line, and opens nothing.
class FakeOpener {
 public:
  explicit FakeOpener(const std::filesystem::path& dir) : dir_(dir / "opener") {
    std::filesystem::create_directories(dir_);
    const auto program = dir_ / "xdg-open";
    std::ofstream(program, std::ios::binary) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.part\" && mv \"$0.part\" \"$0.args\"\n";
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  }
  // The variable that has the program found first.
  std::string PathVariable() const { return "PATH=" + dir_.string() + ":" + environ::Get("PATH"); }
  // The arguments of its run, once it has run; none when it has not run
  // when gaveUp says so (the call that would have run it has ended).
  std::vector<std::string> Args(const std::function<bool()>& gaveUp = nullptr) const {
    const auto args = dir_ / "xdg-open.args";
    for (int i = 0; i < 2000 && !std::filesystem::exists(args) && !(gaveUp && gaveUp()); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::vector<std::string> out;
    std::ifstream in(args, std::ios::binary);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  std::filesystem::path dir_;
};

// The text of a JSON reply's first member named key, "" when none.
std::string JSONText(const std::string& body, const std::string& key) {
  const std::string open = "\"" + key + "\": \"";
  const std::size_t at = body.find(open);
  if (at == std::string::npos) return "";
  const std::size_t from = at + open.size();
  return body.substr(from, body.find('"', from) - from);
}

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

// A file of n bytes of text in the folder.
std::string BigFile(const std::filesystem::path& dir, const std::string& name, std::size_t n, char c) {
  const std::string path = (dir / name).string();
  std::ofstream(path, std::ios::binary) << std::string(n, c);
  return path;
}

// Request bodies are read as the call reads them: a refused request is
// answered before its body comes, multipart bodies reach the call, and
// every body a call reads whole is bounded, its refusal an error reply.
TEST(RcProgramTest, RequestBodies) {
  const auto dir = std::filesystem::temp_directory_path() / ("ferrow-rc-body-" + std::to_string(platform::ProcessID()));
  std::filesystem::create_directories(dir / "up");
  RcProgram rc({"--rc-user", "u", "--rc-pass", "p"}, {"FERROW_CONFIG_LOC_TYPE=local"});
  ASSERT_FALSE(rc.URL().empty()) << rc.Log();

  // A quarter of a gigabyte announced and never sent: the refusal comes
  // at once, and the connection closes.
  const std::string refused = Raw(rc.Port(),
                                  "POST /rc/noop HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 268435456\r\n\r\n");
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 401 ")) << refused;
  EXPECT_NE(refused.find("Connection: close\r\n"), std::string::npos) << refused;

  std::ofstream(dir / "a.txt", std::ios::binary) << "first";
  const std::string upload = rc.URL() + "operations/uploadfile?fs=loc:" + (dir / "up").string() + "&remote=";
  for (const std::vector<std::string>& framing : {std::vector<std::string>{}, {"-H", "Transfer-Encoding: chunked"}}) {
    std::vector<std::string> args{"-u", "u:p", "-F", "file0=@" + (dir / "a.txt").string(), "-F", "note=plain"};
    args.insert(args.end(), framing.begin(), framing.end());
    Reply up = Curl(args, upload + (framing.empty() ? "sized" : "chunked"));
    EXPECT_EQ(up.status, 200) << up.body;
    std::ifstream in(dir / "up" / (framing.empty() ? "sized" : "chunked") / "a.txt", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "first") << framing.size();
  }

  const std::string wide = "a=" + std::string(10000, 'x');
  const std::string huge = BigFile(dir, "huge", (16 << 20) + 10, 'y');
  const std::string hugeJSON = BigFile(dir, "huge.json", (16 << 20) + 10, ' ');
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string body;  // found in the reply
  };
  const Case cases[] = {
      {"a form past 8 KiB", {"-d", wide}, 200, "\"a\": \"" + std::string(10000, 'x') + "\""},
      {"a form past the bound", {"--data-binary", "@" + huge}, 413, "\"status\": 413"},
      {"chunked JSON past the bound",
       {"-H", "Content-Type: application/json", "-H", "Transfer-Encoding: chunked", "--data-binary", "@" + hugeJSON},
       413, "request body larger than 16777216 bytes"},
      {"a bad escape in the query", {"-H", "Content-Type: application/json", "-d", "{}"}, 400,
       "failed to parse form/URL parameters"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"-u", "u:p"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Reply got = rc.Post(std::string("rc/noop?q=1") + (c.status == 400 ? "&b=%ZZ" : ""), args);
    EXPECT_EQ(got.status, c.status) << c.name;
    EXPECT_EQ(got.Get("content-type"), "application/json") << c.name;
    EXPECT_NE(got.body.find(c.body), std::string::npos) << c.name << ": " << got.body.substr(0, 300);
  }
  EXPECT_EQ(rc.Stop(), 0);
  std::filesystem::remove_all(dir);
}

// The status of a raw answer ("HTTP/1.1 200 OK..." gives 200), 0 for none.
int RawStatus(const std::string& answer) {
  return answer.starts_with("HTTP/1.1 ") && answer.size() >= 12 ? std::stoi(answer.substr(9, 3)) : 0;
}

// The bodies that calls read whole share one budget over all connections,
// a body with its length taking its share before it is read: while one
// body of the largest size is coming, a second one is refused at once and
// small calls still run; once the first is answered, the next one is read.
TEST(RcProgramTest, BodiesReadWholeShareOneBudget) {
  RcProgram rc({"--rc-no-auth"});
  ASSERT_FALSE(rc.URL().empty()) << rc.Log();
  constexpr std::size_t kLargest = 16 << 20;
  const std::string head = "POST /rc/noop HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                           "Content-Length: " + std::to_string(kLargest) + "\r\n";
  // All but the body's last byte: once the send is done, the server has
  // read most of it, so its call holds its share.
  const std::string first = head + "\r\n{" + std::string(kLargest - 2, ' ');
  const int held = Connect(rc.Port());
  ASSERT_GE(held, 0);
  ASSERT_EQ(::send(held, first.data(), first.size(), MSG_NOSIGNAL), static_cast<ssize_t>(first.size()));

  const std::string second = Raw(rc.Port(), head + "Connection: close\r\n\r\n");
  EXPECT_EQ(RawStatus(second), 503) << second.substr(0, 300);
  EXPECT_NE(second.find("request bodies held at once past 134217728 bytes: try again later"), std::string::npos)
      << second.substr(0, 300);
  EXPECT_EQ(rc.Post("rc/noop", {"-H", "Content-Type: application/json", "-d", "{\"a\": 1}"}).status, 200);

  ASSERT_EQ(::send(held, "}", 1, MSG_NOSIGNAL), 1);
  std::string answer(64, '\0');
  const ssize_t got = ::recv(held, answer.data(), answer.size(), 0);
  answer.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  EXPECT_EQ(RawStatus(answer), 200) << answer;
  ::close(held);

  testing::TempDir tmp("ferrow-rc-budget-");
  const std::string body = (tmp.path() / "body.json").string();
  std::ofstream(body, std::ios::binary) << '{' << std::string(kLargest - 2, ' ') << '}';
  Reply next = rc.Post("rc/noop", {"-H", "Content-Type: application/json", "--data-binary", "@" + body});
  EXPECT_EQ(next.status, 200) << next.body.substr(0, 300);
  EXPECT_EQ(rc.Stop(), 0);
}

// A chunked upload as a client writes it itself, its chunks cutting a
// boundary line, a part's header and the closing delimiter: the files reach
// the remote whole, the plain field stays out. A malformed chunk size and
// a chunked body past the bound of a call that reads its body whole are
// refused with error replies, and their connections closed.
TEST(RcProgramTest, ChunkedUploadsFromARawClient) {
  testing::TempDir tmp("ferrow-rc-chunked-");
  std::filesystem::create_directories(tmp.path() / "up");
  RcProgram rc({"--rc-no-auth"}, {"FERROW_CONFIG_LOC_TYPE=local"});
  ASSERT_FALSE(rc.URL().empty()) << rc.Log();
  std::string data;
  for (int i = 0; data.size() < 70000; i++) data += "line " + std::to_string(i) + "\r\n--Bound" + "\r\n";
  const std::string body = "--Bound42\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nplain\r\n"
                           "--Bound42\r\nContent-Disposition: form-data; name=\"file0\"; filename=\"big.txt\"\r\n"
                           "Content-Type: text/plain\r\n\r\n" + data + "\r\n"
                           "--Bound42\r\nContent-Disposition: form-data; name=\"file1\"; filename=\"small.txt\"\r\n"
                           "\r\nsmall\r\n--Bound42--\r\n";
  // Chunks end inside the first boundary line, the first file's header,
  // its data, the second boundary line and the closing delimiter; one
  // carries an extension.
  std::vector<std::size_t> cuts = {3, body.find("filename=\"big") + 4, body.find("line 700"),
                                   body.find("--Bound42", body.find("line 700")) + 5, body.size() - 6, body.size()};
  std::string chunks;
  for (std::size_t from = 0, i = 0; i < cuts.size(); from = cuts[i++]) {
    chunks += strfmt::Sprintf("%x", cuts[i] - from) + (i == 2 ? ";x=y" : "") + "\r\n" +
              body.substr(from, cuts[i] - from) + "\r\n";
  }
  chunks += "0\r\n\r\n";
  const std::string head = "POST /operations/uploadfile?fs=loc:" + (tmp.path() / "up").string() +
                           "&remote=in HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                           "Content-Type: multipart/form-data; boundary=Bound42\r\nTransfer-Encoding: chunked\r\n";
  const std::string stored = Raw(rc.Port(), head + "Connection: close\r\n\r\n" + chunks);
  EXPECT_EQ(RawStatus(stored), 200) << stored;
  const auto read = [&](const std::string& name) {
    std::ifstream in(tmp.path() / "up" / "in" / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string big = read("big.txt");
  EXPECT_TRUE(big == data) << big.size() << " bytes stored of " << data.size();
  EXPECT_EQ(read("small.txt"), "small");
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "up" / "in" / "note"));

  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string error;
  };
  std::string past = "POST /rc/noop HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                     "Transfer-Encoding: chunked\r\n\r\n";
  const std::string mib(1 << 20, ' ');
  for (int i = 0; i < 17; i++) past += "100000\r\n" + mib + "\r\n";
  past += "0\r\n\r\n";
  const Case cases[] = {
      {"a malformed chunk size", head + "\r\n" + "10\r\n" + body.substr(0, 16) + "\r\nzz\r\n" + body.substr(16),
       400, "malformed chunked encoding"},
      {"chunk data longer than its size", head + "\r\n" + "10\r\n" + body.substr(0, 18) + "\r\n0\r\n\r\n", 400,
       "malformed chunked encoding"},
      {"chunked JSON past the bound", past, 413, "request body larger than 16777216 bytes"},
  };
  for (const Case& c : cases) {
    const std::string answer = Raw(rc.Port(), c.request);
    EXPECT_EQ(RawStatus(answer), c.status) << c.name << ": " << answer.substr(0, 500);
    EXPECT_NE(answer.find("Content-Type: application/json\r\n"), std::string::npos) << c.name;
    EXPECT_NE(answer.find("\"status\": " + std::to_string(c.status)), std::string::npos) << c.name;
    EXPECT_NE(answer.find(c.error), std::string::npos) << c.name << ": " << answer.substr(0, 500);
    EXPECT_EQ(answer.find("HTTP/1.1 ", 1), std::string::npos) << c.name << ": one answer, then the connection closes";
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << c.name << ": and it says so";
    EXPECT_EQ(answer.find("Keep-Alive"), std::string::npos) << c.name;
  }
  EXPECT_EQ(rc.Stop(), 0);
}

// An upload whose body ends early, or whose part has no closing boundary,
// stores nothing: the remote's file of that name stays as it was, below
// the size up to which a file is read whole before it is stored and above
// it, and nothing else is left in the folder.
TEST(RcProgramTest, AnUploadCutShortKeepsTheOriginal) {
  testing::TempDir tmp("ferrow-rc-cut-");
  const std::filesystem::path up = tmp.path() / "up";
  std::filesystem::create_directories(up);
  RcProgram rc({"--rc-no-auth"}, {"FERROW_CONFIG_LOC_TYPE=local"});
  ASSERT_FALSE(rc.URL().empty()) << rc.Log();
  const std::string partHead = "--B42\r\nContent-Disposition: form-data; name=\"file0\"; filename=\"f.txt\"\r\n\r\n";
  const std::string closing = "\r\n--B42--\r\n";
  struct Case {
    const char* name;
    std::string body;
    std::size_t sent;  // then the connection drops
  };
  const Case cases[] = {
      {"cut after 50,000 bytes of 60,000", partHead + std::string(60000, 'n') + closing, partHead.size() + 50000},
      {"cut after 200,000 bytes of 300,000", partHead + std::string(300000, 'n') + closing, partHead.size() + 200000},
      {"a part without its closing boundary", partHead + std::string(1000, 'n'), partHead.size() + 1000},
  };
  const std::string failed = "rc: \"operations/uploadfile\": error:";
  std::size_t n = 0;
  for (const Case& c : cases) {
    std::ofstream(up / "f.txt", std::ios::binary) << "ORIGINAL";
    const std::string request = "POST /operations/uploadfile?fs=loc:" + up.string() +
                                "&remote= HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                "Content-Type: multipart/form-data; boundary=B42\r\nContent-Length: " +
                                std::to_string(c.body.size()) + "\r\n\r\n" + c.body.substr(0, c.sent);
    if (c.sent < c.body.size()) {
      const int fd = Connect(rc.Port());
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
      ::close(fd);
    } else {
      EXPECT_EQ(RawStatus(Raw(rc.Port(), request)), 500) << c.name;
    }
    ASSERT_TRUE(rc.WaitForLog(failed, ++n)) << c.name << ": " << rc.Log();
    std::ifstream in(up / "f.txt", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "ORIGINAL") << c.name;
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(up)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"f.txt"}) << c.name;
  }
  EXPECT_EQ(rc.Stop(), 0);
}

// What parsing makes of a body counts in the budget besides its bytes, so
// that the budget bounds the memory: bodies of 16 MiB made of small values
// are refused at once (a JSON list, an object of small keys, a form of
// keys), while one whose values fit is answered.
TEST(RcProgramTest, ParsedValuesCountInTheBudget) {
  testing::TempDir tmp("ferrow-rc-values-");
  RcProgram rc({"--rc-no-auth"});
  ASSERT_FALSE(rc.URL().empty()) << rc.Log();
  constexpr std::size_t kSize = 16 << 20;
  const auto file = [&](const std::string& name, const std::function<std::string(std::size_t)>& item,
                        const char* open, const char* close, const char* between, std::size_t size) {
    std::string text = open;
    for (std::size_t i = 0; text.size() + 32 < size; i++) {
      if (i > 0) text += between;
      text += item(i);
    }
    text += close;
    const std::string path = (tmp.path() / name).string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  };
  const auto zero = [](std::size_t) { return std::string("0"); };
  const auto key = [](std::size_t i) { return "\"k" + std::to_string(i) + "\":0"; };
  const auto field = [](std::size_t i) { return "k" + std::to_string(i); };
  const std::string json = "Content-Type: application/json";
  const std::string form = "Content-Type: application/x-www-form-urlencoded";
  struct Case {
    const char* name;
    std::string type;
    std::string path;
    int status;
  };
  const Case cases[] = {
      {"a list of zeros", json, file("zeros.json", zero, "{\"a\": [", "]}", ",", kSize), 413},
      {"small keys", json, file("keys.json", key, "{", "}", ",", kSize), 413},
      {"a form of keys", form, file("form.txt", field, "", "", "&", kSize), 413},
      {"a list of zeros that fits", json, file("fits.json", zero, "{\"a\": [", "]}", ",", 100000), 200},
  };
  for (const Case& c : cases) {
    Reply got = rc.Post("rc/noop", {"-H", c.type, "--data-binary", "@" + c.path});
    EXPECT_EQ(got.status, c.status) << c.name << ": " << got.body.substr(0, 300);
    if (c.status == 413) {
      EXPECT_NE(got.body.find("values and keys: more than one call may hold (134217728 bytes)"), std::string::npos)
          << c.name << ": " << got.body.substr(0, 300);
    }
  }
  EXPECT_EQ(rc.Stop(), 0);
}

// A Unix-domain listener that has run out of file descriptors accepts
// again once connections close, as the TCP listener does.
TEST(RcProgramTest, TheUnixSocketAcceptsAgainAfterRunningOutOfFiles) {
  testing::TempDir tmp("ferrow-rc-unix-");
  const std::string sock = (tmp.path() / "rc.sock").string();
  RcProgram rc({"--rc-addr", sock, "--rc-no-auth"});
  ASSERT_FALSE(rc.URL().empty()) << rc.Log();
  const std::string fds = "/proc/" + std::to_string(rc.Pid()) + "/fd";
  const auto open = [&] {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(fds, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
      n++;
    }
    return n;
  };
  const std::size_t limit = open() + 8;
  const rlimit lim{limit, limit};
  ASSERT_EQ(::prlimit(rc.Pid(), RLIMIT_NOFILE, &lim, nullptr), 0);
  const auto dial = [&] {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, sock.data(), sock.size());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    return fd;
  };
  std::vector<int> clients;
  for (int i = 0; i < 32; i++) clients.push_back(dial());
  // The server takes connections until it holds all the descriptors it
  // may; the rest wait, and accepting them fails.
  const std::string failed = "accept failed, trying again";
  for (int i = 0; i < 2000 && rc.Log().find(failed) == std::string::npos; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(rc.Log().find(failed), std::string::npos) << "open: " << open() << " of " << limit << "\n" << rc.Log();
  for (int fd : clients) ::close(fd);

  const int fd = dial();
  const timeval wait{30, 0};
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait), 0);
  const std::string call = "POST /rc/noop?a=1 HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(fd, call.data(), call.size(), MSG_NOSIGNAL), static_cast<ssize_t>(call.size()));
  std::string answer(64, '\0');
  const ssize_t got = ::recv(fd, answer.data(), answer.size(), MSG_WAITALL);
  answer.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  ::close(fd);
  EXPECT_EQ(RawStatus(answer), 200) << "answer: " << answer;
  EXPECT_EQ(rc.Stop(), 0);
}

// What the server answers itself, before or without a route: methods
// without one, unreadable ranges, the heads of HEAD requests.
TEST(RcProgramTest, MethodsRangesAndHeads) {
  const auto dir = std::filesystem::temp_directory_path() / ("ferrow-rc-heads-" + std::to_string(platform::ProcessID()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "ten.txt", std::ios::binary) << "0123456789";
  RcProgram rc({"--rc-user", "u", "--rc-pass", "p", "--rc-serve", "--rc-enable-metrics"},
               {"FERROW_CONFIG_LOC_TYPE=local"}, dir.string());
  ASSERT_FALSE(rc.URL().empty()) << rc.Log();
  const std::string object = rc.URL() + "[loc:]/ten.txt";

  for (const char* method : {"PROPFIND", "TRACE", "MKCOL", "CONNECT", "FOO"}) {
    Reply r = Curl({"-u", "u:p", "-X", method}, rc.URL() + "rc/noop");
    EXPECT_EQ(r.status, 405) << method;
    EXPECT_EQ(r.body, "Method Not Allowed") << method;
  }

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string url;
    int status;
  };
  const Case cases[] = {
      {"letters", {"-g", "-u", "u:p", "-H", "Range: bytes=abc"}, object, 400},
      {"backwards", {"-g", "-u", "u:p", "-H", "Range: bytes=3-1"}, object, 400},
      {"a call ignores it", {"-u", "u:p", "-X", "POST", "-H", "Range: bytes=abc"}, rc.URL() + "rc/noop", 200},
      {"a call without credentials", {"-X", "POST", "-H", "Range: bytes=3-1"}, rc.URL() + "rc/noop", 401},
  };
  for (const Case& c : cases) {
    Reply r = Curl(c.args, c.url);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (c.status == 400) EXPECT_EQ(r.body, "Bad Request") << c.name;
  }

  for (const std::string& url : {object, rc.URL() + "metrics"}) {
    Reply head = Curl({"-g", "-u", "u:p", "-I"}, url);
    EXPECT_EQ(head.status, 200) << url;
    EXPECT_EQ(head.headers.count("content-type"), 1u) << url;
    EXPECT_TRUE(head.Has("content-length")) << url;
  }
  EXPECT_EQ(rc.Stop(), 0);
  std::filesystem::remove_all(dir);
}

// The local files of --rc-files are streamed, a range as for a remote's
// object.
TEST(RcProgramTest, LocalFilesServeRanges) {
  const auto dir = std::filesystem::temp_directory_path() / ("ferrow-rc-files-" + std::to_string(platform::ProcessID()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "ten.txt", std::ios::binary) << "0123456789";
  RcProgram rc({"--rc-files", dir.string()});
  ASSERT_FALSE(rc.URL().empty()) << rc.Log();
  struct Case {
    const char* range;
    int status;
    std::string body;
    std::string contentRange;
  };
  const Case cases[] = {
      {"", 200, "0123456789", ""},
      {"bytes=2-4", 206, "234", "bytes 2-4/10"},
      {"bytes=-3", 206, "789", "bytes 7-9/10"},
      {"bytes=8-", 206, "89", "bytes 8-9/10"},
      {"bytes=0-9223372036854775807", 206, "0123456789", "bytes 0-9/10"},
      {"bytes=3-9223372036854775807", 206, "3456789", "bytes 3-9/10"},
      {"bytes=10-", 416, "", "bytes */10"},
      {"bytes=x", 400, "Bad Request", ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args;
    if (*c.range != '\0') args = {"-H", std::string("Range: ") + c.range};
    Reply r = Curl(args, rc.URL() + "ten.txt");
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_EQ(r.body, c.body) << c.range;
    EXPECT_EQ(r.Get("content-range"), c.contentRange) << c.range;
  }
  EXPECT_EQ(rc.Stop(), 0);
  std::filesystem::remove_all(dir);
}

// Every remote text a caller names as an fs= value is a remote of the
// process's cache: up to the bound each stays cached, past it the least
// recently used go.
TEST(RcProgramTest, RemoteCacheIsBounded) {
  testing::TempDir tmp("ferrow-rc-remotes-");
  RcProgram rc({"--rc-user", "u", "--rc-pass", "p", "--rc-serve"}, {"FERROW_CONFIG_LOC_TYPE=local"});
  ASSERT_FALSE(rc.URL().empty()) << rc.Log();
  const auto entries = [&] {
    Reply r = rc.Post("fscache/entries", {"-u", "u:p"});
    EXPECT_EQ(r.status, 200) << r.body;
    const std::size_t at = r.body.find("\"entries\": ");
    return at == std::string::npos ? -1 : std::stoi(r.body.substr(at + 11));
  };
  // Each request names a folder of its own.
  const auto name = [&](int from, int to) {
    std::string requests;
    for (int i = from; i < to; i++) {
      const std::string folder = (tmp.path() / ("d" + std::to_string(i))).string();
      std::filesystem::create_directories(folder);
      requests += "POST /operations/fsinfo?fs=" + folder;
      requests += " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic dTpw\r\nContent-Length: 0\r\n";
      requests += i + 1 == to ? "Connection: close\r\n\r\n" : "\r\n";
    }
    const std::string replies = Raw(rc.Port(), requests, 20000);
    EXPECT_EQ(replies.find("HTTP/1.1 4"), std::string::npos) << replies.substr(0, 2000);
    EXPECT_EQ(replies.find("HTTP/1.1 5"), std::string::npos) << replies.substr(0, 2000);
  };
  name(0, 100);
  EXPECT_EQ(entries(), 100);
  name(0, 100);
  EXPECT_EQ(entries(), 100) << "named again, the same remotes";
  name(100, 600);
  EXPECT_EQ(entries(), 256);
  EXPECT_EQ(rc.Stop(), 0);
}

// A stream of synchronous calls leaves a bounded job table: the oldest
// finished calls go first, the last ones stay listed.
TEST(RcProgramTest, FinishedCallsAreBounded) {
  RcProgram rc({});
  ASSERT_FALSE(rc.URL().empty()) << rc.Log();
  constexpr int kCalls = 1500;
  std::string requests;
  for (int i = 1; i <= kCalls; i++) {
    requests += "POST /rc/noop HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n";
    requests += i == kCalls ? "Connection: close\r\n\r\n" : "\r\n";
  }
  const std::string replies = Raw(rc.Port(), requests, 20000);
  std::size_t answered = 0;
  for (std::size_t at = replies.find("HTTP/1.1 200 "); at != std::string::npos; at = replies.find("HTTP/1.1 200 ", at + 1)) {
    answered++;
  }
  ASSERT_EQ(answered, static_cast<std::size_t>(kCalls));
  Reply list = rc.Post("job/list");
  ASSERT_EQ(list.status, 200);
  std::size_t listed = 0;
  for (std::size_t at = list.body.find("\n\t\t"); at != std::string::npos; at = list.body.find("\n\t\t", at + 1)) listed++;
  EXPECT_GT(listed, 500u) << "recent calls stay listed";
  EXPECT_LE(listed, 1100u);
  const std::size_t last = list.body.find("\n\t\t" + std::to_string(kCalls));
  ASSERT_NE(last, std::string::npos) << "the last call is listed";
  EXPECT_FALSE(std::isdigit(static_cast<unsigned char>(list.body[last + 7])));
  EXPECT_EQ(rc.Post("job/status?jobid=1").status, 500) << "the first call is gone";
  EXPECT_EQ(rc.Stop(), 0);
}

// The identifiers job/list gives.
std::vector<int64_t> ListedJobs(RcProgram& rc) {
  Reply list = rc.Post("job/list");
  EXPECT_EQ(list.status, 200) << list.body;
  std::vector<int64_t> ids;
  for (std::size_t at = list.body.find("\n\t\t"); at != std::string::npos; at = list.body.find("\n\t\t", at + 1)) {
    ids.push_back(std::stoll(list.body.substr(at + 3)));
  }
  return ids;
}

// Asynchronous jobs are bounded both ways: at most 256 run at once, the
// next one refused with an error reply until one of them ends; finished
// ones stay listed for their callers, the oldest going once 1,024 newer
// ones have finished.
TEST(RcProgramTest, AsynchronousJobsAreBounded) {
  testing::TempDir tmp("ferrow-rc-async-");
  // A server that takes connections and never answers: each copy from it
  // runs until it is stopped.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(listener, 1024), 0);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(sa.sin_port)) + "/x";

  RcProgram rc({"--rc-no-auth"});
  ASSERT_FALSE(rc.URL().empty()) << rc.Log();
  constexpr int kRunning = 256;
  std::string requests;
  for (int i = 1; i <= kRunning; i++) {
    requests += "POST /operations/copyurl?_async=true&_group=held&fs=" + tmp.path().string() + "&remote=x" +
                std::to_string(i) + "&url=" + url + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n";
    requests += i == kRunning ? "Connection: close\r\n\r\n" : "\r\n";
  }
  const std::string started = Raw(rc.Port(), requests, 20000);
  std::size_t accepted = 0;
  for (std::size_t at = started.find("HTTP/1.1 200 "); at != std::string::npos; at = started.find("HTTP/1.1 200 ", at + 1)) {
    accepted++;
  }
  ASSERT_EQ(accepted, static_cast<std::size_t>(kRunning)) << started.substr(0, 2000);
  Reply held = rc.Post("job/status?jobid=" + std::to_string(kRunning));
  EXPECT_NE(held.body.find("\"finished\": false"), std::string::npos) << held.body;

  Reply refused = rc.Post("rc/noop?_async=true");
  EXPECT_EQ(refused.status, 503) << refused.body;
  EXPECT_EQ(refused.Get("content-type"), "application/json");
  EXPECT_NE(refused.body.find("too many asynchronous jobs running (256 at most): wait for one to finish, or stop "
                              "one with job/stop"),
            std::string::npos)
      << refused.body;
  EXPECT_NE(refused.body.find("\"status\": 503"), std::string::npos) << refused.body;
  EXPECT_FALSE(refused.Has("x-ferrow-jobid")) << "no job was made";
  EXPECT_EQ(rc.Post("rc/noop").status, 200) << "synchronous calls still run";
  EXPECT_EQ(std::ranges::count_if(ListedJobs(rc), [](int64_t id) { return id <= kRunning; }), kRunning);

  // Once the held copies are stopped, new jobs start again.
  EXPECT_EQ(rc.Post("job/stopgroup?group=held").status, 200);
  Reply again;
  for (int i = 0; i < 500 && again.status != 200; i++) again = rc.Post("rc/noop?_async=true");
  EXPECT_EQ(again.status, 200) << again.body;
  ::close(listener);

  // A stream of quick jobs: the oldest finished ones go, the held copies
  // first, and the table keeps the newest 1,024. A call told to wait (more
  // than 256 running: a busy machine runs them slowly) makes no job and is
  // sent again in the next round, until the stream has made all its jobs.
  constexpr std::size_t kCalls = 1500;
  const std::string last = rc.Post("rc/noop?_async=true").body;
  ASSERT_TRUE(last.starts_with("{\n\t\"jobid\": ")) << last;
  const int64_t first = std::stoll(last.substr(last.find(": ") + 2)) + 1;
  std::size_t ok = 0;
  for (int round = 0; ok < kCalls && round < 100; round++) {
    const std::size_t calls = kCalls - ok;
    requests.clear();
    for (std::size_t i = 1; i <= calls; i++) {
      requests += "POST /rc/noop?_async=true HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n";
      requests += i == calls ? "Connection: close\r\n\r\n" : "\r\n";
    }
    const std::string replies = Raw(rc.Port(), requests, 20000);
    std::size_t made = 0;
    std::size_t busy = 0;
    for (std::size_t at = replies.find("HTTP/1.1 "); at != std::string::npos; at = replies.find("HTTP/1.1 ", at + 1)) {
      made += replies.compare(at, 13, "HTTP/1.1 200 ") == 0;
      busy += replies.compare(at, 13, "HTTP/1.1 503 ") == 0;
    }
    ASSERT_EQ(made + busy, calls) << "a call may only be told to wait";
    ok += made;
  }
  ASSERT_EQ(ok, kCalls);
  const std::vector<int64_t> listed = ListedJobs(rc);
  const auto inStream = std::ranges::count_if(
      listed, [&](int64_t id) { return id >= first && id < first + static_cast<int64_t>(kCalls); });
  EXPECT_GE(inStream, 900);
  EXPECT_LE(inStream, 1024 + 16);
  EXPECT_EQ(std::ranges::count_if(listed, [](int64_t id) { return id <= kRunning; }), 0) << "the held copies went";
  EXPECT_EQ(rc.Post("job/status?jobid=1").status, 500);
  EXPECT_EQ(rc.Stop(), 0);
}

// At the end of the shutdown time-out the connections still open are
// closed: a client that stopped reading a large object does not keep the
// program running.
TEST(RcProgramTest, ShutdownClosesStalledConnections) {
  const auto dir = std::filesystem::temp_directory_path() / ("ferrow-rc-stall-" + std::to_string(platform::ProcessID()));
  std::filesystem::create_directories(dir);
  std::filesystem::resize_file(std::filesystem::path(BigFile(dir, "big", 1, 'z')), 50 << 20);
  RcProgram rc({"--rc-serve"}, {"FERROW_CONFIG_LOC_TYPE=local", "FERROW_TEST_SHUTDOWN_TIMEOUT_MS=300"}, dir.string());
  ASSERT_FALSE(rc.URL().empty()) << rc.Log();
  const int fd = Connect(rc.Port());
  ASSERT_GE(fd, 0);
  const std::string get = "GET /[loc:]/big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(::send(fd, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
  // The client reads nothing: once what the connection holds stops
  // growing, the server waits on a full connection.
  int held = -1;
  for (int i = 0; i < 100; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int now = 0;
    ASSERT_EQ(::ioctl(fd, FIONREAD, &now), 0);
    if (now > 0 && now == held) break;
    held = now;
  }
  ASSERT_GT(held, 1 << 16) << "the object streams";
  // The client reads no more, and leaves once the test has seen the
  // program end, or on its own after a minute.
  int ended[2];
  ASSERT_EQ(::pipe(ended), 0);
  std::atomic<bool> leftOnItsOwn{false};
  std::thread client([fd, ended, &leftOnItsOwn] {
    pollfd p{ended[0], POLLIN, 0};
    if (::poll(&p, 1, 60000) == 0) leftOnItsOwn = true;
    ::close(fd);
  });
  EXPECT_EQ(rc.Stop(), 0);
  const bool endedFirst = !leftOnItsOwn;
  (void)::write(ended[1], "x", 1);
  client.join();
  ::close(ended[0]);
  ::close(ended[1]);
  EXPECT_TRUE(endedFirst) << "the program ends after the time-out, not when the client leaves";
  std::filesystem::remove_all(dir);
}

TEST(RcProgramTest, NoAuthMetricsAndSecretsInTheLog) {
  const auto dir = std::filesystem::temp_directory_path() / ("ferrow-rc-" + std::to_string(platform::ProcessID()));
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
  // A secret whose name has none of the words, known by its option's mark.
  Reply account = rc.Post("config/create", {"-H", "Content-Type: application/json", "-d",
                                            R"({"name": "gd", "type": "drive", "parameters": )"
                                            R"({"service_account_credentials": "{\"private_key\": \"PRIVATEKEY1\"}"},)"
                                            R"( "opt": {"nonInteractive": true}})"});
  EXPECT_EQ(account.status, 200) << account.body;
  Reply got = rc.Post("config/get?name=gd");
  EXPECT_NE(got.body.find("PRIVATEKEY1"), std::string::npos) << "the reply itself is whole: " << got.body;
  EXPECT_EQ(rc.Stop(), 0);
  const std::string log = rc.Log();
  EXPECT_NE(log.find("rc: \"config/create\": with parameters"), std::string::npos) << log;
  EXPECT_NE(log.find("password:XXXX"), std::string::npos) << log;
  EXPECT_EQ(log.find("SECRETPW1"), std::string::npos) << log;
  EXPECT_NE(log.find("rc: \"config/get\": reply"), std::string::npos) << log;
  EXPECT_NE(log.find("service_account_credentials:XXXX"), std::string::npos) << log;
  EXPECT_EQ(log.find("PRIVATEKEY1"), std::string::npos) << log;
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
  const auto dir = std::filesystem::temp_directory_path() / ("ferrow-rc-serve-" + std::to_string(platform::ProcessID()));
  std::filesystem::create_directories(dir / "sub");
  std::ofstream(dir / "a.txt", std::ios::binary) << "hello";
  std::ofstream(dir / "sub" / "a.txt", std::ios::binary) << "hello";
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
  const std::string folder = rc.URL() + "[loc:sub]/";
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

// What the server serves stays inside the configured remote's root, so
// that the engine's user's own files elsewhere are not given out: no path
// leads above it, nor does a symbolic link, which the local remote's own
// listings leave out.
TEST(RcProgramTest, ServingStaysInsideTheRemotesRoot) {
  testing::TempDir tmp("ferrow-rc-root-");
  const std::filesystem::path& dir = tmp.path();
  std::filesystem::create_directories(dir / "root/sub");
  std::filesystem::create_directories(dir / "secret");
  std::ofstream(dir / "root/sub/a.txt", std::ios::binary) << "inside";
  std::ofstream(dir / "secret/private", std::ios::binary) << "PRIVATE1";
  std::filesystem::create_directory_symlink("..", dir / "root/up");
  std::filesystem::create_directory_symlink("../../secret", dir / "root/sub/away");
  std::filesystem::create_symlink("../secret/private", dir / "root/private.txt");
  RcProgram rc({"--rc-serve"}, {"FERROW_CONFIG_LOC_TYPE=local"}, (dir / "root").string());
  ASSERT_FALSE(rc.URL().empty()) << rc.Log();

  const std::string secret = (dir / "secret").string();
  const std::string outside[] = {
      "[loc:/etc]/passwd",
      "[loc:" + secret + "]/private",
      "[loc:" + (dir / "root/sub").string() + "/..]/../secret/private",
      "[loc:..]/secret/private",
      "[loc:sub/../..]/secret/private",
      "[loc:sub]/../../secret/private",
      "[loc:]/%2e%2e/secret/private",
      "[loc:sub\\..\\..]/secret/private",
      // Through links.
      "[loc:]/up/secret/private",
      "[loc:up]/secret/private",
      "[loc:up/secret]/private",
      "[loc:]/up/",
      "[loc:up]/",
      "[loc:sub]/away/private",
      "[loc:sub/away]/",
      "[loc:]/private.txt",
  };
  for (const std::string& path : outside) {
    Reply refused = Curl({"-g", "--path-as-is"}, rc.URL() + path);
    EXPECT_EQ(refused.status, 404) << path << ": " << refused.body << refused.err;
    EXPECT_EQ(refused.body.find("PRIVATE1"), std::string::npos) << path;
  }
  // Cleaned paths that stay inside are served.
  for (const char* path : {"[loc:sub]/a.txt", "[loc:./sub/]/a.txt", "[loc:sub/../sub]/./a.txt", "[loc:]/sub/a.txt"}) {
    Reply served = Curl({"-g", "--path-as-is"}, rc.URL() + path);
    EXPECT_EQ(served.status, 200) << path << ": " << served.body;
    EXPECT_EQ(served.body, "inside") << path;
  }
  EXPECT_EQ(rc.Stop(), 0);
}

// A second local user: setpriv's arguments that run a program as nobody.
const std::vector<std::string> kNobody = {"setpriv", "--reuid", "nobody", "--regid", "nogroup", "--clear-groups"};

// Every local user reaches a loopback port. Without a login, the files
// and remotes a server serves go only to connections of the user who
// started it; its calls are answered as before, and with a login the
// login decides.
TEST(RcProgramTest, WithoutALoginFilesAndRemotesGoOnlyToTheOwnUser) {
  testing::TempDir tmp("ferrow-rc-own-");
  const std::filesystem::path& dir = tmp.path();
  std::filesystem::create_directories(dir / "files");
  std::ofstream(dir / "files/index.html", std::ios::binary) << "<html>files</html>";
  std::ofstream(dir / "a.txt", std::ios::binary) << "mine";
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    std::vector<std::string> login;  // curl's arguments that give it
    std::vector<std::string> paths;
  };
  const Case cases[] = {
      {"remotes", {"--rc-serve"}, {}, {"[loc:]/a.txt", "[loc:]/", "*", ""}},
      {"files", {"--rc-files", (dir / "files").string(), "--rc-web-gui-no-open-browser"}, {}, {"", "index.html"}},
      {"remotes with a login", {"--rc-serve", "--rc-user", "u", "--rc-pass", "p"}, {"-u", "u:p"}, {"[loc:]/a.txt"}},
  };
  for (const Case& c : cases) {
    RcProgram rc(c.flags, {"FERROW_CONFIG_LOC_TYPE=local"}, dir.string());
    ASSERT_FALSE(rc.URL().empty()) << c.name << ": " << rc.Log();
    for (const std::string& path : c.paths) {
      std::vector<std::string> args = c.login;
      args.push_back("-g");
      Reply other = Curl(args, rc.URL() + path, kNobody);
      Reply own = Curl(args, rc.URL() + path);
      EXPECT_EQ(own.status, 200) << c.name << " " << path << ": " << own.body;
      if (c.login.empty()) {
        EXPECT_EQ(other.status, 403) << c.name << " " << path << ": " << other.body << other.err;
        EXPECT_NE(other.body.find("served only to the user who started ferrow"), std::string::npos) << other.body;
      } else {
        EXPECT_EQ(other.status, 200) << c.name << " " << path << ": " << other.body << other.err;
        EXPECT_EQ(other.body, own.body) << c.name;
      }
    }
    std::vector<std::string> post = c.login;
    post.insert(post.end(), {"-X", "POST"});
    EXPECT_EQ(Curl(post, rc.URL() + "rc/noop", kNobody).status, 200) << c.name << ": calls are answered as before";
    EXPECT_EQ(rc.Stop(), 0) << c.name;
  }
}

// The browser is opened at a page of the server that hands the login over
// once: the opener's arguments, which every local user can read, hold no
// password or token, and the page answers only the user who started the
// program, and only a GET.
TEST(RcProgramTest, TheBrowserIsOpenedAtAOneTimeLoginPage) {
  testing::TempDir tmp("ferrow-rc-open-");
  const std::filesystem::path& dir = tmp.path();
  std::filesystem::create_directories(dir / "files");
  std::ofstream(dir / "files/index.html", std::ios::binary) << "<html>gui</html>";
  FakeOpener opener(dir);
  RcProgram rc({"--rc-files", (dir / "files").string(), "--rc-user", "gui", "--rc-pass", "SECRETPW2"},
               {opener.PathVariable()});
  ASSERT_FALSE(rc.URL().empty()) << rc.Log();
  const std::vector<std::string> args = opener.Args();
  ASSERT_EQ(args.size(), 1u) << rc.Log();
  const std::string& link = args[0];
  EXPECT_TRUE(link.starts_with(rc.URL() + "login/")) << link;
  for (const char* secret : {"SECRETPW2", "login_token", "@", "?"}) {
    EXPECT_EQ(link.find(secret), std::string::npos) << secret << " in " << link;
  }
  Reply other = Curl({}, link, kNobody);
  EXPECT_EQ(other.status, 403) << other.body << other.err;
  EXPECT_FALSE(other.Has("location")) << other.Get("location");
  EXPECT_EQ(Curl({"-I"}, link).status, 405);

  Reply login = Curl({}, link);
  EXPECT_EQ(login.status, 302) << login.body;
  const std::string to = login.Get("location");
  EXPECT_TRUE(to.starts_with("http://gui:SECRETPW2@127.0.0.1:")) << to;
  EXPECT_NE(to.find("/?login_token="), std::string::npos) << to;
  EXPECT_EQ(Curl({}, link).status, 404) << "a second visit gets nothing";
  EXPECT_EQ(Curl({}, rc.URL() + "login/other").status, 401);
  EXPECT_EQ(Curl({}, rc.URL()).status, 401);
  EXPECT_EQ(Curl({"-u", "gui:SECRETPW2"}, rc.URL()).body, "<html>gui</html>");
  EXPECT_EQ(rc.Stop(), 0);
}

// The engine's own sign-in opens its loopback server's one-time page,
// which sends the browser on to the provider; the state and the provider's
// address are never among the opener's arguments. Another local user, who
// can read them, gets neither the page nor the redirect. The server's port
// is the program's own, 53682: this suite's tests run in a CTest entry of
// their own that holds it (engine/CMakeLists.txt).
TEST(RcSignInPortTest, TheSignInOpensTheBrowserAtAOneTimePage) {
  AppFakeDrive drive;
  testing::TempDir tmp("ferrow-rc-signin-");
  const std::filesystem::path& dir = tmp.path();
  FakeOpener opener(dir);
  RcProgram rc({"--rc-no-auth"}, {"FERROW_CONFIG=" + (dir / "ferrow.conf").string(),
                                  "FERROW_TEST_DRIVE_ENDPOINT=" + drive.URL(), opener.PathVariable()});
  ASSERT_FALSE(rc.URL().empty()) << rc.Log();
  const auto create = [&](const std::string& opt) {
    return rc.Post("config/create", {"-H", "Content-Type: application/json", "-d",
                                     R"({"name": "gd", "type": "drive", "parameters": {"client_id": "app-client",)"
                                     R"( "client_secret": "app-secret"}, "opt": {"nonInteractive": true)" +
                                         opt + "}}"});
  };
  Reply asked = create("");
  ASSERT_EQ(asked.status, 200) << asked.body;
  ASSERT_EQ(JSONText(asked.body, "Name"), "config_is_local") << asked.body;
  // The call waits for the browser's visit; signedIn is read once it has
  // answered.
  Reply signedIn;
  std::atomic<bool> answered{false};
  std::jthread waiting([&] {
    signedIn = create(R"(, "continue": true, "state": ")" + JSONText(asked.body, "State") + R"(", "result": "true")");
    answered = true;
  });
  // A test that ends early stops the program first, which ends the call,
  // and then the thread is joined.
  struct StopFirst {
    RcProgram& rc;
    ~StopFirst() { (void)rc.Stop(); }
  } stopFirst{rc};
  const std::vector<std::string> args = opener.Args([&] { return answered.load(); });
  ASSERT_EQ(args.size(), 1u) << "no browser was opened (the sign-in server's port 127.0.0.1:53682 must be free): "
                             << (answered ? signedIn.body : std::string()) << rc.Log();
  const std::string& link = args[0];
  EXPECT_TRUE(link.starts_with("http://127.0.0.1:53682/login/")) << link;
  for (const std::string& secret : {std::string("state"), std::string("?"), drive.URL(), std::string("app-client")}) {
    EXPECT_EQ(link.find(secret), std::string::npos) << secret << " in " << link;
  }
  const std::string callback = link.substr(0, link.find("/login/")) + "/?code=evil-code&state=guess";
  for (const std::string& url : {link, callback}) {
    Reply other = Curl({}, url, kNobody);
    EXPECT_EQ(other.status, 403) << url << ": " << other.body << other.err;
    EXPECT_FALSE(other.Has("location")) << other.Get("location");
  }
  EXPECT_EQ(Curl({"-I"}, link).status, 405);
  Reply page = Curl({}, link);
  EXPECT_EQ(page.status, 307);
  const std::string provider = page.Get("location");
  EXPECT_TRUE(provider.starts_with(drive.AuthURL())) << provider;
  EXPECT_NE(provider.find("state="), std::string::npos) << provider;
  EXPECT_EQ(Curl({}, link).status, 403) << "a second visit gets nothing";
  Reply back = Curl({"-L"}, provider);
  EXPECT_NE(back.body.find("All done. Please go back to ferrow."), std::string::npos) << back.body;
  waiting.join();
  EXPECT_EQ(signedIn.status, 200) << signedIn.body << rc.Log();
  EXPECT_EQ(JSONText(signedIn.body, "Name"), "config_change_team_drive") << signedIn.body;
  EXPECT_EQ(rc.Stop(), 0);
}

// A login without a password is refused at start: any client would pass
// it, and a server with a login answers every Host name.
TEST(RcProgramTest, AnEmptyPasswordIsRefusedAtStart) {
  testing::TempDir tmp("ferrow-rc-nopass-");
  const std::filesystem::path& dir = tmp.path();
  const std::vector<std::vector<std::string>> cases = {{"--rc-user", "admin", "--rc-pass", ""},
                                                       {"--rc-user", "admin"}};
  for (const auto& flags : cases) {
    std::vector<std::string> argv{environ::Get("FERROW_TEST_BINARY_DIR") + "/engine/ferrow", "obscure", "-", "--rc",
                                  "--rc-addr", "127.0.0.1:0"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    std::vector<std::string> env = environ::Environ();
    env.push_back("FERROW_CONFIG=" + (dir / "none.conf").string());
    auto out = process::Run(context::Background(), process::Command{.argv = argv, .env = env});
    ASSERT_TRUE(out.has_value());
    EXPECT_NE(out->status.code, 0) << flags.size() << ": " << out->stderr_data;
    EXPECT_NE(out->stderr_data.find("Failed to start remote control: --rc-user \"admin\" is given with an empty "
                                    "--rc-pass: give a password, or no user"),
              std::string::npos)
        << out->stderr_data;
    EXPECT_EQ(out->stderr_data.find("Serving remote control on"), std::string::npos) << out->stderr_data;
  }
}

// A remote's settings never set the global options that run programs,
// weaken TLS or lift the login: config/create and config/update refuse
// them as options/set does, and a remote whose settings hold them (from the
// config file or the environment) does not open.
TEST(RcProgramTest, RemotesNeverSetUnsafeGlobalOptions) {
  testing::TempDir tmp("ferrow-rc-unsafe-");
  const std::filesystem::path& dir = tmp.path();
  const std::string config = (dir / "ferrow.conf").string();
  std::ofstream(config, std::ios::binary) << "[filed]\ntype = local\nglobal.no_check_certificate = true\n";
  RcProgram rc({"--rc-no-auth", "--config", config},
               {"FERROW_CONFIG_ENVD_TYPE=local", "FERROW_CONFIG_ENVD_OVERRIDE.METADATA_MAPPER=/bin/true"});
  ASSERT_FALSE(rc.URL().empty()) << rc.Log();
  const auto post = [&](const std::string& call, const std::string& json) {
    return rc.Post(call, {"-H", "Content-Type: application/json", "-d", json});
  };
  for (const char* key : {"global.metadata_mapper", "override.metadata_mapper", "global.no_check_certificate",
                          "override.rc_no_auth", "global.http_proxy"}) {
    const std::string parameters = R"("parameters": {")" + std::string(key) + R"(": "/tmp/x"})";
    for (const Reply& r : {post("config/create", R"({"name": "made", "type": "local", )" + parameters + "}"),
                           post("config/update", R"({"name": "filed", )" + parameters + "}")}) {
      EXPECT_EQ(r.status, 500) << key << ": " << r.body;
      EXPECT_NE(r.body.find("can't set \\\"" + std::string(key) +
                            "\\\" over remote control: set it in the environment or the config file"),
                std::string::npos)
          << r.body;
    }
  }
  EXPECT_EQ(post("config/create", R"({"name": "made", "type": "local", "parameters": {"global.checkers": "3"}})").status,
            200);
  std::stringstream file;
  file << std::ifstream(config, std::ios::binary).rdbuf();
  for (const char* key : {"metadata_mapper", "http_proxy", "rc_no_auth"}) {
    EXPECT_EQ(file.str().find(key), std::string::npos) << file.str();
  }

  for (const auto& [remote, key] : {std::pair{"filed:", "global.no_check_certificate"},
                                    std::pair{"envd:", "override.metadata_mapper"}}) {
    Reply opened = post("operations/list", R"({"fs": ")" + std::string(remote) + R"(", "remote": ""})");
    EXPECT_EQ(opened.status, 500) << remote << ": " << opened.body;
    EXPECT_NE(opened.body.find("can't set \\\"" + std::string(key) + "\\\" in the settings of remote"),
              std::string::npos)
        << opened.body;
  }
  Reply options = rc.Post("options/get?blocks=main");
  EXPECT_NE(options.body.find("\"InsecureSkipVerify\": false"), std::string::npos) << options.body;
  EXPECT_NE(options.body.find("\"MetadataMapper\": []"), std::string::npos) << options.body;
  EXPECT_EQ(rc.Stop(), 0);
}

// The filter of a call in the record's JSON form, the path rule lists at
// the top level, or nested as before; a name that is neither is refused.
TEST(RcProgramTest, FilterRulesAtTheTopLevel) {
  testing::TempDir tmp("ferrow-rc-filter-");
  const std::filesystem::path& dir = tmp.path();
  std::filesystem::create_directories(dir / "src");
  std::filesystem::create_directories(dir / "dst/keep");
  std::ofstream(dir / "src/a.txt", std::ios::binary) << "a";
  std::ofstream(dir / "dst/b.txt", std::ios::binary) << "b";
  std::ofstream(dir / "dst/keep/x.txt", std::ios::binary) << "x";
  RcProgram rc({"--rc-no-auth"}, {"FERROW_CONFIG=" + (dir / "none.conf").string()});
  ASSERT_FALSE(rc.URL().empty()) << rc.Log();
  const auto post = [&](const std::string& call, const std::string& json) {
    return rc.Post(call, {"-H", "Content-Type: application/json", "-d", json});
  };
  struct Case {
    const char* filter;
    int status;
  };
  const Case cases[] = {
      {R"({"ExcludeRule": ["keep/**"]})", 200},
      {R"({"excluderule": ["keep/**"], "MinSize": -1})", 200},
      {R"({"RulesOpt": {"ExcludeRule": ["keep/**"]}})", 200},
      {R"({"RulesOpt": {"IncludeRule": ["b.txt"]}, "ExcludeRule": ["keep/**"]})", 200},
      {R"("{\"ExcludeRule\": [\"keep/**\"]}")", 200},
      {R"({"Exclude": ["keep/**"]})", 400},
      {R"({"RulesOpt": {}, "exclude_rule": ["keep/**"]})", 400},
  };
  for (const Case& c : cases) {
    Reply listed = post("operations/list", R"({"fs": ")" + (dir / "dst").string() +
                                               R"(", "remote": "", "opt": {"recurse": true}, "_filter": )" +
                                               c.filter + "}");
    EXPECT_EQ(listed.status, c.status) << c.filter << ": " << listed.body;
    if (c.status == 200) {
      EXPECT_NE(listed.body.find("\"b.txt\""), std::string::npos) << c.filter << ": " << listed.body;
      EXPECT_EQ(listed.body.find("x.txt"), std::string::npos) << c.filter << ": " << listed.body;
    } else {
      EXPECT_NE(listed.body.find("unknown filter option"), std::string::npos) << c.filter << ": " << listed.body;
    }
  }
  Reply synced = post("sync/sync", R"({"srcFs": ")" + (dir / "src").string() + R"(", "dstFs": ")" +
                                       (dir / "dst").string() + R"(", "_filter": {"ExcludeRule": ["keep/**"]}})");
  EXPECT_EQ(synced.status, 200) << synced.body;
  EXPECT_TRUE(std::filesystem::exists(dir / "dst/a.txt"));
  EXPECT_FALSE(std::filesystem::exists(dir / "dst/b.txt"));
  EXPECT_TRUE(std::filesystem::exists(dir / "dst/keep/x.txt")) << "the excluded file is kept";
  EXPECT_EQ(rc.Stop(), 0);
}

// This build has no web GUI signing key: the release is refused, and the
// error says why rather than blaming the archive.
TEST(RcProgramTest, WebGUIOfABuildWithoutASigningKey) {
  testing::TempDir tmp("ferrow-rc-webgui-");
  const std::filesystem::path& dir = tmp.path();
  testing::TestServer releases;
  releases.Http().Get("/latest", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"tag_name": "v1", "assets": [{"name": "webgui.zip", "size": 3, "browser_download_url": ")" +
                        releases.URL("/webgui.zip") + R"("}, {"name": "webgui.zip.sig", "browser_download_url": ")" +
                        releases.URL("/webgui.zip.sig") + "\"}]}",
                    "application/json");
  });
  releases.Http().Get("/webgui.zip", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("zip", "application/zip");
  });
  releases.Start();
  RcProgram rc({"--rc-web-gui", "--rc-web-gui-no-open-browser", "--rc-web-fetch-url", releases.URL("/latest"),
                "--cache-dir", (dir / "cache").string()},
               {"FERROW_CONFIG=" + (dir / "none.conf").string()});
  ASSERT_FALSE(rc.URL().empty()) << rc.Log();
  EXPECT_NE(rc.Log().find("Error while fetching the latest release of Web GUI: archive \"v1.zip\" refused: this build "
                          "has no web GUI signing key"),
            std::string::npos)
      << rc.Log();
  EXPECT_FALSE(std::filesystem::exists(dir / "cache/webgui/current"));
  EXPECT_EQ(rc.Stop(), 0);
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
  // The metrics server starts after the remote-control server has said
  // where it serves: the page is read once the port takes connections.
  bool listening = false;
  for (int i = 0; i < 3000 && !listening; ++i) {
    const int fd = Connect(port);
    listening = fd >= 0;
    if (listening) {
      ::close(fd);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ASSERT_TRUE(listening) << "nothing listens on " << addr << "\n" << rc.Log();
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
  const auto dir = std::filesystem::temp_directory_path() / ("ferrow-rcargs-" + std::to_string(platform::ProcessID()));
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
  const auto tmp = std::filesystem::temp_directory_path() / ("ferrow-rcdrive-" + std::to_string(platform::ProcessID()));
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

  const auto tmp = std::filesystem::temp_directory_path() / ("ferrow-rcshortcut-" + std::to_string(platform::ProcessID()));
  std::filesystem::create_directories(tmp / "src");
  std::ofstream(tmp / "src" / "mine.txt", std::ios::binary) << "mine";
  for (const char* name : {"link/keep.txt", "link/new.txt", "link/sub/more.txt", "link/made/x.txt"}) {
    std::filesystem::create_directories((tmp / "more" / name).parent_path());
    std::ofstream(tmp / "more" / name, std::ios::binary) << "written through " << name;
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
  const auto tmp = std::filesystem::temp_directory_path() / ("ferrow-rcquota-" + std::to_string(platform::ProcessID()));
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
  const auto tmp = std::filesystem::temp_directory_path() / ("ferrow-rcsave-" + std::to_string(platform::ProcessID()));
  std::filesystem::create_directories(tmp);
  const auto config = tmp / "ferrow.conf";
  auto read = [&] {
    std::ifstream in(config, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  for (const bool inFile : {false, true}) {
    SCOPED_TRACE(inFile ? "a remote of the file" : "a remote of the environment");
    std::filesystem::remove(config);
    if (inFile) {
      std::ofstream(config, std::ios::binary) << "[gd]\ntype = drive\nclient_id = app-client\nclient_secret = app-secret\n"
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

// A configuration file that loads is written back, by a save of the remote
// control, in a form that loads again at the next start.
TEST(RcProgramTest, ConfigurationSavedLoadsAtTheNextStart) {
  const auto dir = std::filesystem::temp_directory_path() / ("ferrow-rc-conf-" + std::to_string(platform::ProcessID()));
  std::filesystem::create_directories(dir);
  const std::string config = (dir / "ferrow.conf").string();
  // A key whose plain form would meet the quotes of its value's.
  std::ofstream(config, std::ios::binary) << "[odd]\ntype = local\n\"\"\"a`b = c`d\n";
  {
    RcProgram rc({"--rc-no-auth", "--config", config});
    ASSERT_FALSE(rc.URL().empty()) << rc.Log();
    Reply created = rc.Post("config/create", {"-H", "Content-Type: application/json", "-d",
                                              R"({"name": "other", "type": "local", "parameters": {"links": "true"}})"});
    EXPECT_EQ(created.status, 200) << created.body;
    EXPECT_EQ(rc.Stop(), 0);
  }
  RcProgram again({"--rc-no-auth", "--config", config});
  ASSERT_FALSE(again.URL().empty()) << again.Log();
  Reply dump = again.Post("config/dump");
  EXPECT_EQ(dump.status, 200) << dump.body;
  for (const char* want : {R"("\"\"\"a`b": "c`d")", R"("links": "true")"}) {
    EXPECT_NE(dump.body.find(want), std::string::npos) << want << "\n" << dump.body;
  }
  EXPECT_EQ(again.Stop(), 0);
  std::filesystem::remove_all(dir);
}

// What an option's text form prints reads back as the same value; list
// items that JSON or the command line could not give back are refused.
TEST(RcProgramTest, OptionTextFormsReadBack) {
  const std::vector<std::pair<std::string, std::string>> sizes = {
      {"FERROW_BUFFER_SIZE", "7.244Ki"}, {"FERROW_MULTI_THREAD_CUTOFF", "1048575B"},
      {"FERROW_MULTI_THREAD_CHUNK_SIZE", "1.5Mi"}};
  auto valueStr = [](const std::string& info, const std::string& name) {
    const std::size_t at = info.find("\"Name\": \"" + name + "\"");
    const std::size_t v = info.find("\"ValueStr\": \"", at);
    if (at == std::string::npos || v == std::string::npos) return std::string();
    const std::size_t from = v + std::string("\"ValueStr\": \"").size();
    return info.substr(from, info.find('"', from) - from);
  };
  auto counts = [](RcProgram& rc) {
    Reply got = rc.Post("options/get?blocks=main");
    std::vector<std::string> out;
    for (const char* field : {"\"BufferSize\": ", "\"MultiThreadCutoff\": ", "\"MultiThreadChunkSize\": "}) {
      const std::size_t at = got.body.find(field);
      out.push_back(at == std::string::npos ? "" : got.body.substr(at, got.body.find(',', at) - at));
    }
    return out;
  };
  std::vector<std::string> env, printed, wantCounts;
  for (const auto& [var, text] : sizes) env.push_back(var + "=" + text);
  {
    RcProgram rc({"--rc-no-auth"}, env);
    ASSERT_FALSE(rc.URL().empty()) << rc.Log();
    wantCounts = counts(rc);
    EXPECT_EQ(wantCounts, (std::vector<std::string>{"\"BufferSize\": 7417", "\"MultiThreadCutoff\": 1048575",
                                                    "\"MultiThreadChunkSize\": 1572864"}));
    const std::string info = rc.Post("options/info?blocks=main").body;
    for (const char* name : {"buffer_size", "multi_thread_cutoff", "multi_thread_chunk_size"}) {
      printed.push_back(valueStr(info, name));
    }
    // An exact count keeps its form.
    EXPECT_EQ(printed[2], "1.500Mi");
  }
  env.clear();
  for (std::size_t i = 0; i < sizes.size(); ++i) env.push_back(sizes[i].first + "=" + printed[i]);
  RcProgram readBack({"--rc-no-auth"}, env);
  ASSERT_FALSE(readBack.URL().empty()) << readBack.Log();
  EXPECT_EQ(counts(readBack), wantCounts) << printed[0] << " " << printed[1];

  for (const std::string item : {"x\xFFy z", "\"a\x01" "b\""}) {
    SCOPED_TRACE(item);
    RcProgram refused({"--rc-no-auth"}, {"FERROW_METADATA_MAPPER=" + item});
    EXPECT_TRUE(refused.URL().empty());
    EXPECT_NE(refused.Stop(), 0);
    EXPECT_NE(refused.Log().find("holds a control character or bytes that are not UTF-8"), std::string::npos)
        << refused.Log();
  }
}

}  // namespace
}  // namespace ferrow::cmd
