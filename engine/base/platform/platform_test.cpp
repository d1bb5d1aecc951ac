// Not on Windows: it sends POSIX signals, forks and reads /proc; windows_test.cpp holds the Windows side
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/environ/environ.h"
#include "base/platform/browser.h"
#include "base/platform/console.h"
#include "base/platform/dirs.h"
#include "base/platform/errno.h"
#include "base/platform/files.h"
#include "base/platform/net.h"
#include "base/platform/path.h"
#include "base/platform/peer.h"
#include "base/platform/signals.h"
#include "base/platform/system.h"
#include "testing/tempdir.h"

namespace ferrow::platform {
namespace {

TEST(Platform, WindowsPathRules) {
  struct Case {
    std::string_view path;
    std::size_t volume;
    bool absolute;
  } cases[] = {
      {"C:\\x", 2, true},
      {"c:/x", 2, true},
      {"C:", 2, false},
      {"C:x", 2, false},  // relative to drive C's current folder
      {"\\x", 0, false},  // relative to the current drive
      {"/x", 0, false},
      {"x\\y", 0, false},
      {"", 0, false},
      {"1:\\x", 0, false},
      {"\\\\host\\share\\x", 12, true},
      {"//host/share", 12, true},
      {"\\\\host", 0, false},
      {"\\\\host\\", 0, false},
      {"\\\\\\x", 0, false},
      {"\\\\.\\COM1", 8, true},
      {"\\\\?\\C:\\x", 6, true},
      {"\\\\?\\UNC\\host\\share\\x", 18, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path));
    EXPECT_EQ(WindowsVolumeNameLen(c.path), c.volume);
    EXPECT_EQ(IsAbsoluteWindowsPath(c.path), c.absolute);
  }
  EXPECT_EQ(kPathSeparator, '/');
  EXPECT_TRUE(IsAbsolutePath("/x"));
  EXPECT_FALSE(IsAbsolutePath("C:\\x"));
  EXPECT_FALSE(IsAbsolutePath("x/y"));
}

TEST(Platform, ConsoleAndErrno) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  EXPECT_FALSE(IsTerminal(fds[0]));
  EXPECT_EQ(TerminalWidth(fds[0]), 0);
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_FALSE(IsTerminal(-1));
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(EIO), "input/output error");
}

// The processors counted are those the caller may run on, not the
// machine's: a thread held to one processor counts one.
TEST(Platform, UsableCoresFollowTheAffinity) {
  const unsigned all = platform::UsableCores();
  EXPECT_GE(all, 1u);
  EXPECT_LE(all, std::max(1u, std::thread::hardware_concurrency()));
  unsigned held = 0;
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    if (sched_setaffinity(0, sizeof one, &one) == 0) held = platform::UsableCores();
  }).join();
  EXPECT_EQ(held, 1u);
}

TEST(Platform, AddressLiterals) {
  struct Case {
    std::string_view text;
    std::optional<IP> want;
  } cases[] = {
      {"192.0.2.1", IP{192, 0, 2, 1}},
      {"::1", IP{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"::ffff:10.0.0.1", IP{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1}},
      {"192.0.2.256", std::nullopt},
      {"192.0.2", std::nullopt},
      {"example.com", std::nullopt},
      {std::string_view("127.0.0.1\0x", 11), std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseIP(c.text), c.want) << c.text;
    // A literal is its own answer, without asking the resolver.
    if (c.want) {
      EXPECT_EQ(LookupIP(c.text).value(), std::vector<IP>{*c.want}) << c.text;
    }
  }
  EXPECT_EQ(LookupIP("").error().Message(), "lookup : no such host");
}

// A listening TCP socket on addr (an IPv6 literal, or an IPv4 one), and
// its port.
std::pair<int, int> ListenTCP(const std::string& addr) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  const bool v6 = addr.find(':') != std::string::npos;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, addr.c_str(), &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    ::inet_pton(AF_INET, addr.c_str(), &a->sin_addr);
    len = sizeof *a;
  }
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  const int no = 0;
  if (v6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&ss), len), 0) << addr;
  EXPECT_EQ(::listen(fd, 4), 0);
  std::string ip;
  int port = 0;
  SocketAddress(fd, false, ip, port);
  return {fd, port};
}

// A connection to addr:port; with uid, made by a child that runs as that
// user, which waits until the other end closes.
int DialTCP(const std::string& addr, int port, std::optional<uid_t> uid = std::nullopt) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* ai = nullptr;
  EXPECT_EQ(::getaddrinfo(addr.c_str(), std::to_string(port).c_str(), &hints, &ai), 0);
  if (uid) {
    const pid_t child = ::fork();
    if (child == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setresgid(*uid, *uid, *uid) != 0 || ::setresuid(*uid, *uid, *uid) != 0) {
        ::_exit(2);
      }
      const int fd = ::socket(ai->ai_family, SOCK_STREAM, 0);
      if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) ::_exit(3);
      char c;
      while (::read(fd, &c, 1) > 0) {
      }
      ::_exit(0);
    }
    ::freeaddrinfo(ai);
    return -child;
  }
  const int fd = ::socket(ai->ai_family, SOCK_STREAM, 0);
  EXPECT_EQ(::connect(fd, ai->ai_addr, ai->ai_addrlen), 0) << addr;
  ::freeaddrinfo(ai);
  return fd;
}

// The owner of a TCP connection's other end is found by both its ends,
// whichever family the sockets are of; a Unix-domain peer tells its own.
TEST(Platform, PeerOwner) {
  ASSERT_TRUE(kPeerOwnerChecked);
  struct Case {
    const char* listen;
    const char* dial;
    bool other;  // dialled by nobody
    PeerOwner want;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", false, PeerOwner::kSameUser},
      {"::1", "::1", false, PeerOwner::kSameUser},
      {"::", "127.0.0.1", false, PeerOwner::kSameUser},  // seen as ::ffff:127.0.0.1
      {"127.0.0.1", "127.0.0.1", true, PeerOwner::kOtherUser},
      {"::", "::1", true, PeerOwner::kOtherUser},
  };
  for (const Case& c : cases) {
    auto [listener, port] = ListenTCP(c.listen);
    const int client = DialTCP(c.dial, port, c.other ? std::optional<uid_t>(65534) : std::nullopt);
    const int conn = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(conn, 0) << c.listen;
    std::string peerIP, localIP;
    int peerPort = 0, localPort = 0;
    ASSERT_TRUE(SocketAddress(conn, true, peerIP, peerPort));
    ASSERT_TRUE(SocketAddress(conn, false, localIP, localPort));
    EXPECT_EQ(TCPPeerOwner(peerIP, peerPort, localIP, localPort), c.want) << c.listen << " " << c.dial << " " << peerIP;
    // The ends must both match: the same peer seen from another port is
    // no connection of this machine.
    EXPECT_EQ(TCPPeerOwner(peerIP, peerPort, localIP, localPort + 1), PeerOwner::kOtherUser) << c.listen;
    ::close(conn);
    if (client < 0) {
      int status = 0;
      ::waitpid(-client, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    } else {
      ::close(client);
    }
    ::close(listener);
  }
  EXPECT_EQ(TCPPeerOwner("not an address", 1, "127.0.0.1", 2), PeerOwner::kOtherUser);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  EXPECT_EQ(UnixPeerOwner(pair[0]), PeerOwner::kSameUser);
  ::close(pair[0]);
  ::close(pair[1]);
}

TEST(Platform, UserFolders) {
  environ::ScopedSet home("HOME", "/home/u");
  environ::ScopedSet cache("XDG_CACHE_HOME", std::nullopt);
  environ::ScopedSet appdata("APPDATA", std::nullopt);
  environ::ScopedSet tmp("TMPDIR", std::nullopt);
  EXPECT_EQ(HomeDir().value_or("?"), "/home/u");
  EXPECT_EQ(CacheDir().value_or("?"), "/home/u/.cache");
  EXPECT_EQ(AppDataDir(), "");
  EXPECT_EQ(TempDir(), "/tmp");
  {
    environ::ScopedSet c("XDG_CACHE_HOME", "/var/cache/u");
    environ::ScopedSet a("APPDATA", "/data/roaming");
    environ::ScopedSet t("TMPDIR", "/scratch");
    EXPECT_EQ(CacheDir().value_or("?"), "/var/cache/u");
    EXPECT_EQ(AppDataDir(), "/data/roaming");
    EXPECT_EQ(TempDir(), "/scratch");
  }
  {
    // A relative cache folder is ignored.
    environ::ScopedSet c("XDG_CACHE_HOME", "rel");
    EXPECT_EQ(CacheDir().value_or("?"), "/home/u/.cache");
  }
  environ::ScopedSet no_home("HOME", std::nullopt);
  EXPECT_EQ(HomeDir().error().Message(), "$HOME is not defined");
  EXPECT_EQ(CacheDir().error().Message(), "neither $XDG_CACHE_HOME nor $HOME are defined");
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe) << exe.error().Message();
  EXPECT_TRUE(exe->ends_with("/ferrow_base_test")) << *exe;
}

// Collects the signals a handler saw, for the test thread to wait on.
class Seen {
 public:
  void Add(int sig) {
    std::lock_guard lock(mu_);
    signals_.push_back(sig);
    cv_.notify_all();
  }
  std::vector<int> WaitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return signals_.size() >= n; });
    return signals_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> signals_;
};

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "failed: %s\n", what);
    std::_Exit(1);
  }
}

// The scenario runs in a fresh copy of this binary, where no thread of
// another test exists yet when the signals are blocked: the state of a
// program that calls BlockInterruptSignals first in main.
void InterruptWatchScenario() {
  BlockInterruptSignals();

  Seen first;
  Check(!StartInterruptWatch([&](int sig) { first.Add(sig); }), "start");
  Check(StartInterruptWatch([](int) {}).Message() == "an interrupt watch is already running", "second start");
  ::kill(::getpid(), SIGINT);
  Check(first.WaitFor(1) == std::vector<int>{SIGINT}, "SIGINT taken");
  ::kill(::getpid(), SIGTERM);
  Check(first.WaitFor(2) == std::vector<int>{SIGINT, SIGTERM}, "SIGTERM taken");
  StopInterruptWatch();
  StopInterruptWatch();  // a second stop does nothing

  // A signal that comes with no watch waits for the next one, and never
  // reaches a stopped handler.
  ::kill(::getpid(), SIGINT);
  Seen second;
  Check(!StartInterruptWatch([&](int sig) {
          StopInterruptWatch();  // from the handler itself
          second.Add(sig);
        }),
        "restart");
  Check(second.WaitFor(1) == std::vector<int>{SIGINT}, "pending SIGINT taken by the new watch");
  Check(first.WaitFor(2).size() == 2, "stopped handler not called");

  // The watch that stopped itself leaves room for a new one.
  Seen third;
  Check(!StartInterruptWatch([&](int sig) { third.Add(sig); }), "start after self-stop");
  ::kill(::getpid(), SIGTERM);
  Check(third.WaitFor(1) == std::vector<int>{SIGTERM}, "SIGTERM after self-stop");
  StopInterruptWatch();
  Check(second.WaitFor(1).size() == 1, "self-stopped handler not called again");
  std::fprintf(stderr, "interrupt watch ok\n");
  std::exit(0);
}

TEST(PlatformDeathTest, InterruptWatch) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(InterruptWatchScenario(), ::testing::ExitedWithCode(0), "interrupt watch ok");
}

// A folder of many entries, names of every length up to the longest a
// name may be, comes out whole and once over several reads of the system
// and batch limits smaller and larger than one read; "." and ".." never.
TEST(Platform, DirReaderGivesEveryEntryOnce) {
  testing::TempDir dir("ferrow-dirreader-");
  std::set<std::string> want;
  for (int i = 0; i < 600; ++i) {
    std::string name = std::to_string(i) + "-" + std::string(static_cast<std::size_t>(i % 250), 'n');
    dir.Write(name, std::string(static_cast<std::size_t>(i % 7), 'x'));
    want.insert(name);
  }
  std::filesystem::create_directory(dir / "sub");
  std::filesystem::create_symlink("missing-target", dir / "link");
  want.insert("sub");
  want.insert("link");

  // Read into a fresh vector each time, or into one kept from batch to
  // batch (which starts with what it held, and is emptied first).
  std::vector<std::pair<bool, std::size_t>> cases;
  for (bool reuse : {false, true}) {
    for (std::size_t limit : {1, 7, 128, 5000}) cases.emplace_back(reuse, limit);
  }
  for (const auto& [reuse, limit] : cases) {
    SCOPED_TRACE(::testing::Message() << "limit " << limit << " reuse " << reuse);
    auto r = DirReader::Open(dir.path().string());
    ASSERT_TRUE(r.has_value());
    DirReader reader = std::move(*r);
    std::set<std::string> got;
    std::vector<FileInfo> kept(3, FileInfo{.name = "stale"});
    auto read = [&]() -> SysResult<std::vector<FileInfo>*> {
      if (!reuse) {
        std::vector<FileInfo> fresh;
        if (const int e = reader.ReadBatch(limit, fresh)) return std::unexpected(e);
        kept = std::move(fresh);
      } else if (const int e = reader.ReadBatch(limit, kept)) {
        EXPECT_TRUE(kept.empty());
        return std::unexpected(e);
      }
      return &kept;
    };
    for (;;) {
      auto batch = read();
      ASSERT_TRUE(batch.has_value());
      if ((*batch)->empty()) break;
      ASSERT_LE((*batch)->size(), limit);
      for (const FileInfo& fi : **batch) {
        EXPECT_TRUE(got.insert(fi.name).second) << "twice: " << fi.name;
        if (fi.name == "sub") {
          EXPECT_TRUE(fi.mode & FileModeDir);
        } else if (fi.name == "link") {
          EXPECT_TRUE(fi.mode & FileModeSymlink);
        } else {
          EXPECT_EQ(fi.size, std::stoi(fi.name) % 7) << fi.name;
        }
      }
    }
    EXPECT_EQ(got, want);
    auto again = read();
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE((*again)->empty());
    EXPECT_EQ(reader.Close(), 0);
    EXPECT_EQ(reader.Close(), EBADF);
    kept.assign(2, FileInfo{.name = "stale"});
    auto closed = read();
    ASSERT_FALSE(closed.has_value());
    EXPECT_EQ(closed.error(), EBADF);
  }

  // Opening what is no folder fails with the system's reason; a reader
  // moved from has nothing open.
  auto file = DirReader::Open(dir / "1-n");
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error(), ENOTDIR);
  auto missing = DirReader::Open(dir / "none");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), ENOENT);
  auto r = DirReader::Open(dir.path().string());
  ASSERT_TRUE(r.has_value());
  DirReader moved = std::move(*r);
  EXPECT_EQ(r->Close(), EBADF);
  EXPECT_EQ(moved.Close(), 0);
}

// The opener gets the URL as its one argument, untouched by any shell, and
// is not left as a child of this process: nothing has to reap it later.
TEST(Platform, OpenBrowserLeavesNoChild) {
  namespace stdfs = std::filesystem;
  std::string tmpl = (stdfs::temp_directory_path() / "ferrow-open-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const stdfs::path dir = tmpl;
  const std::string fifo = (dir / "url").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const stdfs::path opener = dir / "xdg-open";
  std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n%s' \"$$\" \"$1\" > \"$OPENED_FIFO\"\n";
  stdfs::permissions(opener, stdfs::perms::owner_all);
  {
    environ::ScopedSet path("PATH", dir.string());
    environ::ScopedSet out("OPENED_FIFO", fifo);
    const std::string url = "http://127.0.0.1:53682/auth?state=a b&x=$(touch pwned);'\"";
    ASSERT_FALSE(OpenBrowser(url));
    std::ifstream in(fifo);  // waits for the opener
    std::string pid;
    std::getline(in, pid);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, url);
    // The opener is no child of ours.
    int status = 0;
    errno = 0;
    EXPECT_EQ(::waitpid(static_cast<pid_t>(std::stol(pid)), &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    EXPECT_FALSE(stdfs::exists("pwned"));

    environ::ScopedSet none("PATH", (dir / "empty").string());
    Error err = OpenBrowser(url);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "exec: \"xdg-open\": executable file not found in $PATH");
  }
  stdfs::remove_all(dir);
}

}  // namespace
}  // namespace ferrow::platform
