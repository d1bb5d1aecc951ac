// Only on Windows: ferrow.exe with the system's long paths, device names, console interrupts, folders of the user, event log and sockets
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/environ/environ.h"
#include "base/io/io.h"
#include "base/platform/fd.h"
#include "base/platform/files.h"
#include "base/platform/memory.h"
#include "base/platform/net.h"
#include "base/platform/winapi.h"
#include "base/process/process.h"
#include "base/strfmt/strings.h"
#include "cmd/drive_program_testing.h"
#include "fs/config/obscure/obscure.h"
#include "testing/system_message.h"
#include "testing/tempdir.h"

namespace ferrow::cmd {
namespace {

namespace stdfs = std::filesystem;

// A console control handler that takes the event and does nothing.
BOOL WINAPI Swallow(DWORD) { return TRUE; }

class WindowsProgram : public ::testing::Test {
 protected:
  // The test's environment without the variables that choose a
  // configuration file, with extra added.
  static std::vector<std::string> Env(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> env;
    for (auto& kv : environ::Environ()) {
      std::string upper = kv.substr(0, kv.find('=') + 1);
      std::ranges::transform(upper, upper.begin(), [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
      if (upper != "APPDATA=" && upper != "FERROW_CONFIG=") env.push_back(std::move(kv));
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }
  static process::Command Command(std::vector<std::string> args, std::vector<std::string> env) {
    args.insert(args.begin(), environ::Get("FERROW_TEST_BINARY_DIR") + "/engine/ferrow.exe");
    return process::Command{.argv = std::move(args), .env = std::move(env)};
  }
  static process::Output Ferrow(std::vector<std::string> args,
                                std::vector<std::string> env = Env({"FERROW_CONFIG=NUL"})) {
    auto out = process::Run(context::Background(), Command(std::move(args), std::move(env)));
    EXPECT_TRUE(out.has_value()) << out.error().Message();
    return out ? *out : process::Output{};
  }
  std::string Path(std::string_view rel) const { return dir_ / rel; }
  // Write makes a file with data; the platform layer reaches paths of any
  // length.
  static void Write(const std::string& path, std::string_view data) {
    auto fd = platform::Open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    ASSERT_TRUE(fd) << path << ": " << fd.error();
    ASSERT_EQ(platform::Write(*fd, data), 0);
    ASSERT_EQ(platform::Close(*fd), 0);
  }

  testing::TempDir dir_{"ferrow-winprog-"};
};

// A tree whose file lies past the short form's 260 characters is copied
// with its time to the 100 ns, listed, and taken away again by a sync from
// an emptied source.
TEST_F(WindowsProgram, PathLongerThanTheShortForm) {
  std::string folder;
  std::string at = Path("src");
  ASSERT_EQ(platform::MakeDir(at, 0777), 0);
  while (at.size() < 300) {
    folder += "a-folder-name-of-forty-characters-long-x/";
    at += "\\a-folder-name-of-forty-characters-long-x";
    ASSERT_EQ(platform::MakeDir(at, 0777), 0) << at;
  }
  Write(at + "\\photo.jpg", "a photo");
  const time::Time when = time::Time::Unix(1700000000, 123456700);
  ASSERT_EQ(platform::SetTimes(at + "\\photo.jpg", when, when, false), 0);

  auto copy = Ferrow({"copy", Path("src"), Path("dst")});
  ASSERT_EQ(copy.status.code, 0) << copy.stderr_data;
  const std::string copied = Path("dst") + "\\" + strfmt::ReplaceAll(folder, "/", "\\") + "photo.jpg";
  ASSERT_GT(copied.size(), 260u);
  auto fi = platform::Stat(copied);
  ASSERT_TRUE(fi) << copied << ": " << fi.error();
  EXPECT_EQ(fi->size, 7);
  EXPECT_TRUE(fi->mtime.Equal(when));

  auto listed = Ferrow({"lsf", "-R", "--files-only", "--format", "stp", "--time-format", "RFC3339Nano", Path("dst")});
  ASSERT_EQ(listed.status.code, 0) << listed.stderr_data;
  EXPECT_EQ(listed.stdout_data, "7;" + when.Local().Format(time::kRFC3339Nano) + ";" + folder + "photo.jpg\n");

  ASSERT_EQ(platform::MakeDir(Path("empty"), 0777), 0);
  auto sync = Ferrow({"sync", Path("empty"), Path("dst")});
  ASSERT_EQ(sync.status.code, 0) << sync.stderr_data;
  EXPECT_EQ(platform::Stat(copied).error(), ENOENT);
  auto gone = Ferrow({"lsf", "-R", "--files-only", Path("dst")});
  EXPECT_EQ(gone.stdout_data, "");
}

// A configuration path whose last element is a device name is refused
// with the reason; NUL alone is the memory-only configuration.
TEST_F(WindowsProgram, DeviceNamesRefusedAsConfigurationPath) {
  const std::string reserved = "base file name is reserved windows device name (CON, PRN, AUX, NUL, COM[1-9], LPT[1-9])";
  struct Case {
    std::string config;
    std::string error;  // empty: accepted
  } cases[] = {
      {Path("CON"), reserved},        {Path("con.txt"), reserved}, {Path("Com1"), reserved},
      {Path("lpt9.conf"), reserved},  {Path("PRN"), reserved},     {Path("aux"), reserved},
      {Path("nul.ini"), reserved},    {Path("dots."), "base file name ends with a period"},
      {Path("console.conf"), ""},     {Path("COM10"), ""},         {"NUL", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    auto out = Ferrow({"--config", c.config, "lsf", dir_.path().string()}, Env());
    if (c.error.empty()) {
      EXPECT_EQ(out.status.code, 0) << out.stderr_data;
    } else {
      EXPECT_EQ(out.status.code, 1);
      EXPECT_NE(out.stderr_data.find(c.error), std::string::npos) << out.stderr_data;
    }
  }
}

// The configuration file is found under %APPDATA%\ferrow, and where none
// is, that folder is made for it.
TEST_F(WindowsProgram, ConfigurationFileUnderAppData) {
  const std::string appdata = Path("Roaming");
  const std::string conf = appdata + "\\ferrow\\ferrow.conf";
  ASSERT_EQ(platform::MakeDir(appdata, 0777), 0);
  ASSERT_EQ(platform::MakeDir(Path("photos"), 0777), 0);
  Write(Path("photos") + "\\a.jpg", "a");

  auto fresh = Ferrow({"lsf", "-v", Path("photos")}, Env({"APPDATA=" + appdata}));
  ASSERT_EQ(fresh.status.code, 0) << fresh.stderr_data;
  EXPECT_NE(fresh.stderr_data.find("Config file \"" + strfmt::ReplaceAll(conf, "\\", "\\\\") + "\" not found"),
            std::string::npos)
      << fresh.stderr_data;
  auto made = platform::Stat(appdata + "\\ferrow");
  ASSERT_TRUE(made);
  EXPECT_TRUE(made->mode & platform::FileModeDir);

  Write(conf, "[pics]\ntype = local\nnounc = true\n");
  auto found = Ferrow({"lsf", "-vv", "pics:" + Path("photos")}, Env({"APPDATA=" + appdata}));
  ASSERT_EQ(found.status.code, 0) << found.stderr_data;
  EXPECT_EQ(found.stdout_data, "a.jpg\n");
  EXPECT_NE(found.stderr_data.find("Using config file from \"" + strfmt::ReplaceAll(conf, "\\", "\\\\") + "\""),
            std::string::npos)
      << found.stderr_data;
}

// Logging to the event log registers the source under the Application log
// and writes to it.
TEST_F(WindowsProgram, EventLogSourceRegisteredAndWritten) {
  auto out = Ferrow({"lsf", "-v", "--windows-event-log-level", "INFO", dir_.path().string()});
  ASSERT_EQ(out.status.code, 0) << out.stderr_data;
  EXPECT_NE(out.stderr_data.find("Logging to Windows event log at level INFO"), std::string::npos) << out.stderr_data;
  const wchar_t* key = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\ferrow";
  DWORD types = 0, size = sizeof types;
  ASSERT_EQ(::RegGetValueW(HKEY_LOCAL_MACHINE, key, L"TypesSupported", RRF_RT_REG_DWORD, nullptr, &types, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(types, DWORD{EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE});
  wchar_t file[MAX_PATH] = {};
  size = sizeof file;
  ASSERT_EQ(::RegGetValueW(HKEY_LOCAL_MACHINE, key, L"EventMessageFile", RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND,
                           nullptr, file, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(std::wstring(file), L"%SystemRoot%\\System32\\EventCreate.exe");
}

// Ctrl+C in the console of a copy under way runs the exit handlers, which
// take the partial file away, and the program ends with code 1.
TEST_F(WindowsProgram, InterruptLeavesNoPartialFile) {
  ASSERT_EQ(platform::MakeDir(Path("src"), 0777), 0);
  ASSERT_EQ(platform::MakeDir(Path("dst"), 0777), 0);
  Write(Path("src") + "\\big.bin", std::string(8 << 20, 'x'));
  process::Command c = Command({"copy", Path("src"), Path("dst"), "--bwlimit", "256k", "-v"}, Env({"FERROW_CONFIG=NUL"}));
  c.stdout_sink = process::Sink::kDiscard;
  auto child = process::Start(context::Background(), c);
  ASSERT_TRUE(child.has_value()) << child.error().Message();
  auto partial = [&] {
    for (const auto& e : stdfs::directory_iterator(Path("dst"))) {
      if (e.path().string().ends_with(".partial")) return true;
    }
    return false;
  };
  // The copy takes half a minute at that rate: wait until it is under way.
  bool started = false;
  for (int i = 0; i < 3000 && !(started = partial()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(started);
  // Into the child's console, Ctrl+C there (this process taking its own
  // copy quietly), and out again.
  const DWORD pid = static_cast<DWORD>((*child)->Pid());
  ::FreeConsole();
  ASSERT_TRUE(::AttachConsole(pid)) << ::GetLastError();
  ::SetConsoleCtrlHandler(Swallow, TRUE);
  const BOOL sent = ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
  const DWORD sendError = ::GetLastError();
  ::FreeConsole();
  ASSERT_TRUE(sent) << sendError;
  auto log = io::ReadAll((*child)->Stderr());
  auto status = (*child)->Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 1);
  ASSERT_TRUE(log.has_value());
  EXPECT_NE(log->find("Signal received: interrupt"), std::string::npos) << *log;
  EXPECT_FALSE(partial());
  EXPECT_FALSE(stdfs::exists(Path("dst") + "\\big.bin"));
}

// A backup into a folder that is not there yet, right under a drive's
// root (a new USB drive's E:\Backup), makes the folder and those above it
// that are missing: named plainly, in long-path form, without the long
// form, and as the folder below an encrypting remote. Every file comes
// back whole.
TEST_F(WindowsProgram, BackupToANewFolderAtTheRootOfADrive) {
  ASSERT_EQ(platform::MakeDir(Path("src"), 0777), 0);
  ASSERT_EQ(platform::MakeDir(Path("src\\trip"), 0777), 0);
  Write(Path("src\\a.jpg"), "photo a");
  Write(Path("src\\trip\\b.mp4"), "video b");
  // Folders at the root of the prefix's system drive, named for this run,
  // and taken away again however the test ends.
  const std::string drive = environ::Get("SystemDrive").empty() ? "C:" : environ::Get("SystemDrive");
  const std::string top = drive + "\\ferrow-new-" + std::to_string(platform::ProcessID());
  struct Remove {
    std::vector<std::string> folders;
    ~Remove() {
      std::error_code ec;
      for (const auto& f : folders) stdfs::remove_all(f, ec);
    }
  } made;
  const std::string password = fs::config::obscure::MustObscure("a data password");
  struct Case {
    std::string name, dest, folder;  // folder: where the files land on the disk
    std::vector<std::string> flags, env;
  } cases[] = {
      {"plain", top + "-a", top + "-a"},
      {"long form, two levels", "\\\\?\\" + top + "-b\\Backup", top + "-b\\Backup"},
      {"without the long form", top + "-c\\Backup", top + "-c\\Backup", {"--local-nounc"}},
      {"encrypted", "enc:", top + "-d\\Cloud\\enc", {},
       {"FERROW_CONFIG_ENC_TYPE=crypt", "FERROW_CONFIG_ENC_REMOTE=" + top + "-d\\Cloud\\enc",
        "FERROW_CONFIG_ENC_PASSWORD=" + password}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    made.folders.push_back(c.folder.substr(0, c.folder.find('\\', drive.size() + 1)));
    ASSERT_FALSE(stdfs::exists(made.folders.back()));
    std::vector<std::string> env = Env({"FERROW_CONFIG=NUL"});
    env.insert(env.end(), c.env.begin(), c.env.end());
    std::vector<std::string> args = {"copy", Path("src"), c.dest};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto copy = Ferrow(args, env);
    ASSERT_EQ(copy.status.code, 0) << copy.stderr_data;
    auto listed = Ferrow({"lsf", "-R", "--files-only", c.dest}, env);
    ASSERT_EQ(listed.status.code, 0) << listed.stderr_data;
    EXPECT_EQ(listed.stdout_data, "a.jpg\ntrip/b.mp4\n");
    auto cat = Ferrow({"cat", c.dest + (c.dest.ends_with(':') ? "" : "\\") + "trip/b.mp4"}, env);
    EXPECT_EQ(cat.stdout_data, "video b") << cat.stderr_data;
    auto onDisk = platform::Stat(c.folder);
    ASSERT_TRUE(onDisk) << c.folder;
    EXPECT_TRUE(onDisk->mode & platform::FileModeDir);
  }
}

// A mirror deletes and replaces read-only files (camera imports, files
// from discs) as any other: through a partial file renamed over the old
// one, written in place, and deleted with the folder that held them.
TEST_F(WindowsProgram, MirrorDeletesAndReplacesReadOnlyFiles) {
  for (const bool inplace : {false, true}) {
    SCOPED_TRACE(inplace ? "in place" : "through a partial file");
    testing::TempDir dir("ferrow-readonly-");
    const std::string src = dir / "src", mirror = dir / "mirror";
    for (const auto& d : {src, mirror, mirror + "\\gone", mirror + "\\gone\\deeper"}) ASSERT_EQ(platform::MakeDir(d, 0777), 0);
    Write(src + "\\IMG_0001.jpg", "the new photo");
    Write(mirror + "\\IMG_0001.jpg", "old");
    Write(mirror + "\\gone\\IMG_0002.jpg", "deleted at home");
    Write(mirror + "\\gone\\deeper\\IMG_0003.jpg", "deleted too");
    for (const auto& f : {mirror + "\\IMG_0001.jpg", mirror + "\\gone\\IMG_0002.jpg", mirror + "\\gone\\deeper\\IMG_0003.jpg"}) {
      ASSERT_EQ(platform::Chmod(f, 0444), 0);
      ASSERT_EQ(platform::Stat(f)->mode & platform::FileModePerm, 0444u);
    }
    std::vector<std::string> args = {"sync", src, mirror};
    if (inplace) args.push_back("--inplace");
    auto sync = Ferrow(args);
    ASSERT_EQ(sync.status.code, 0) << sync.stderr_data;
    EXPECT_EQ(platform::ReadFile(mirror + "\\IMG_0001.jpg").value_or(""), "the new photo");
    EXPECT_EQ(platform::Stat(mirror + "\\gone").error(), ENOENT);
  }
}

// A file that another program holds open without sharing its deletion
// cannot go: the delete is tried again as for any sharing violation, and
// the mirror then names the failure in the system's own words.
TEST_F(WindowsProgram, HeldFileNamedInTheSystemsWords) {
  ASSERT_EQ(platform::MakeDir(Path("src"), 0777), 0);
  ASSERT_EQ(platform::MakeDir(Path("mirror"), 0777), 0);
  const std::string held = Path("mirror\\IMG_0001.jpg");
  Write(held, "held by a viewer");
  platform::win::Handle viewer(::CreateFileW(platform::win::SystemPath(held).c_str(), GENERIC_READ,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                             FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(viewer.Valid());
  auto sync = Ferrow({"sync", Path("src"), Path("mirror"), "--retries", "1"});
  EXPECT_NE(sync.status.code, 0);
  EXPECT_NE(sync.stderr_data.find("Remove detected sharing violation - retry 10/10"), std::string::npos)
      << sync.stderr_data;
  const std::string text = testing::SystemMessage(ERROR_SHARING_VIOLATION);
  ASSERT_FALSE(text.empty());
  EXPECT_NE(sync.stderr_data.find("Couldn't delete: remove \\\\?\\" + held + ": " + text), std::string::npos)
      << sync.stderr_data;
}

// The system the tests run on presents itself as Windows 10, the oldest
// that Qt 6 runs on and so the oldest a user of the app has; the version
// command names it.
TEST_F(WindowsProgram, VersionNamesWindows10) {
  auto out = Ferrow({"version"});
  ASSERT_EQ(out.status.code, 0) << out.stderr_data;
  auto line = [&](std::string_view key) {
    const std::size_t at = out.stdout_data.find(key);
    if (at == std::string::npos) return std::string();
    return out.stdout_data.substr(at + key.size(), out.stdout_data.find('\n', at) - at - key.size());
  };
  EXPECT_TRUE(line("- os/version: ").starts_with("Microsoft Windows 10")) << out.stdout_data;
  EXPECT_TRUE(line("- os/kernel: ").starts_with("10.0.")) << out.stdout_data;
}

// ferrow.exe speaks HTTP to the fake Drive on 127.0.0.1: the token is
// refreshed, a folder is uploaded, listed and read back.
TEST_F(WindowsProgram, DriveOverLoopback) {
  AppFakeDrive drive;
  ASSERT_EQ(platform::MakeDir(Path("src"), 0777), 0);
  Write(Path("src") + "\\a.jpg", "photo a");
  Write(Path("src") + "\\b.mp4", std::string(300000, 'v'));
  std::vector<std::string> env = Env({"FERROW_CONFIG=NUL", "FERROW_TEST_DRIVE_ENDPOINT=" + drive.URL()});
  for (auto& e : AppFakeDrive::RemoteEnv("ACCT1")) env.push_back(std::move(e));

  auto copy = Ferrow({"copy", Path("src"), "acct1:Backup"}, env);
  ASSERT_EQ(copy.status.code, 0) << copy.stderr_data;
  auto listed = Ferrow({"lsf", "--format", "sp", "acct1:Backup"}, env);
  ASSERT_EQ(listed.status.code, 0) << listed.stderr_data;
  EXPECT_EQ(listed.stdout_data, "7;a.jpg\n300000;b.mp4\n");
  auto cat = Ferrow({"cat", "acct1:Backup/a.jpg"}, env);
  ASSERT_EQ(cat.status.code, 0) << cat.stderr_data;
  EXPECT_EQ(cat.stdout_data, "photo a");
}

// Served remotes without a login: this system does not tell who is at the
// other end of a loopback connection, so the server makes a random login
// rather than answer every local user.
TEST_F(WindowsProgram, ServedRemotesWithoutALoginGetARandomOne) {
  process::Command cmd = Command({"obscure", "-", "--rc", "--rc-serve", "--rc-addr", "127.0.0.1:0"},
                                 Env({"FERROW_CONFIG=NUL", "FERROW_CONFIG_LOC_TYPE=local"}));
  cmd.stdin_data = "";
  cmd.stdin_open = true;
  cmd.stdout_sink = process::Sink::kDiscard;
  auto child = process::Start(context::Background(), cmd);
  ASSERT_TRUE(child) << child.error().Message();
  std::string log;
  const std::string marker = "Serving remote control on http://127.0.0.1:";
  char buf[4096];
  for (;;) {
    const std::size_t seen = log.find(marker);
    if (seen != std::string::npos && log.find('\n', seen) != std::string::npos) break;
    const io::IOResult got = (*child)->Stderr().Read(io::Bytes(buf, sizeof buf));
    log.append(buf, got.n);
    if (got.err) break;
  }
  const std::size_t at = log.find(marker);
  ASSERT_NE(at, std::string::npos) << log;
  const int port = std::stoi(log.substr(at + marker.size()));
  const platform::Socket s = platform::DialLoopback(port);
  ASSERT_GE(s, 0);
  const std::string get = "GET /*?x HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(platform::Send(s, get.data(), get.size()), static_cast<int64_t>(get.size()));
  std::string answer;
  while (platform::WaitSocket(s, false, 20000)) {
    const int64_t n = platform::Recv(s, buf, sizeof buf);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  platform::CloseSocket(s);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 401 ")) << answer;
  (*child)->CloseStdin();
  for (;;) {
    const io::IOResult got = (*child)->Stderr().Read(io::Bytes(buf, sizeof buf));
    log.append(buf, got.n);
    if (got.err) break;
  }
  auto status = (*child)->Wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0) << log;
  EXPECT_NE(log.find("Remotes are served with a random login: give --rc-user and --rc-pass to choose one"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace ferrow::cmd
