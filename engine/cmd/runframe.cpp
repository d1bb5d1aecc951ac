// The frame every command runs in: the configuration step, remotes from
// arguments, the argument count, the attempts with their display, and the
// exit code.
#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/context/context.h"
#include "base/platform/memory.h"
#include "base/platform/stdio.h"
#include "base/process/process.h"
#include "base/strfmt/format.h"
#include "base/time/ticker.h"
#include "cmd/cmd.h"
#include "cmd/progress.h"
#include "fs/accounting/accounting.h"
#include "fs/accounting/stats_groups.h"
#include "fs/accounting/token_bucket.h"
#include "fs/cache/cache.h"
#include "fs/config/configfile/configfile.h"
#include "fs/config/configflags/configflags.h"
#include "fs/config/flags/flags.h"
#include "fs/config_info.h"
#include "fs/filter/filter.h"
#include "fs/fs.h"
#include "fs/fserrors/fserrors.h"
#include "fs/fspath/path.h"
#include "fs/log.h"
#include "fs/log/options.h"
#include "fs/rc/rc.h"
#include "fs/rc/rcserver/rcserver.h"
#include "fs/redact.h"
#include "fs/registry.h"
#include "fs/sync/errors.h"
#include "fs/version.h"
#include "lib/atexit/atexit.h"
#include "lib/terminal/terminal.h"

namespace ferrow::cmd {

const Error errorCommandNotFound = errors::Sentinel("command not found");
const Error errorNotEnoughArguments = errors::Sentinel("not enough arguments");
const Error errorTooManyArguments = errors::Sentinel("too many arguments");

namespace {

const std::string kSubject = "ferrow";

Error countError(Error err) { return fs::ErrorCountHook(context::Background(), std::move(err)); }

[[noreturn]] void fatalCounted(Error err, std::string_view text) {
  (void)countError(std::move(err));
  fs::Fatal(nullptr, text);
}

// The profiles of --cpuprofile and --memprofile: the process's CPU time and
// its memory at exit, one "key value" line each.
std::string cpuProfileText() {
  platform::ResourceUsage u = platform::ReadResourceUsage();
  return strfmt::Sprintf("user %v\nsystem %v\n", time::Duration(u.user_ns), time::Duration(u.system_ns));
}

std::string memProfileText() {
  platform::ResourceUsage u = platform::ReadResourceUsage();
  platform::HeapStats h = platform::ReadHeapStats();
  return strfmt::Sprintf("max_rss %d\nheap_in_use %d\nheap_free %d\nheap_system %d\n", u.max_rss, h.in_use, h.free,
                         h.system);
}

Error writeProfile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return errors::New("failed to create profile %q", path);
  out << text;
  out.close();
  if (!out) return errors::New("failed to write profile %q", path);
  return nullptr;
}

void startProfiles() {
  if (const std::string& path = CPUProfile(); !path.empty()) {
    fs::Infof(nullptr, "Creating CPU profile %q\n", path);
    if (Error err = writeProfile(path, "")) fatalCounted(err, err.Message());
    lib::atexit::Register([path] {
      if (Error err = writeProfile(path, cpuProfileText())) fatalCounted(err, err.Message());
    });
  }
  if (const std::string& path = MemProfile(); !path.empty()) {
    lib::atexit::Register([path] {
      fs::Infof(nullptr, "Saving Memory profile %q\n", path);
      if (Error err = writeProfile(path, memProfileText())) fatalCounted(err, err.Message());
    });
  }
}

// The last element of a path that names a file: "" gives ".", trailing
// slashes are dropped, a path of slashes only gives "/".
std::string fileName(std::string_view path) {
  if (path.empty()) return ".";
  std::size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  if (end == 0) return "/";
  std::string_view p = path.substr(0, end);
  auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

void dumpThreads() {
  std::string out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    out += strfmt::Sprintf("thread %s: %s\n", entry.path().filename().string(), name);
  }
  if (ec) {
    fs::Errorf(nullptr, "Failed to dump goroutines: %v", errors::New("%s", ec.message()));
    return;
  }
  platform::Stdout().WriteString(out);
}

void listOpenFiles() {
  process::Command lsof{.argv = {"lsof", "-p", std::to_string(platform::ProcessID())}};
  Result<process::Output> out = process::Run(context::Background(), lsof);
  if (!out) {
    fs::Errorf(nullptr, "Failed to list open files: %v", out.error());
    return;
  }
  platform::Stdout().WriteString(out->stdout_data);
  platform::Stderr().WriteString(out->stderr_data);
  if (!out->status.Success()) {
    fs::Errorf(nullptr, "Failed to list open files: %v", errors::New("%s", out->status.String()));
  }
}

}  // namespace

void initConfig() {
  if (Error err = fs::GlobalOptionsInit()) fs::Fatalf(nullptr, "Failed to initialise global options: %v", err);
  fs::ConfigInfoPtr ci = fs::GetConfig(context::Background());
  fs::log::InitLogging(ProcessArgs());
  fs::config::configflags::SetFlags();
  ci = fs::GetConfig(context::Background());
  fs::config::configfile::Install();
  fs::accounting::Start(context::Background());
  if (ci->NoConsole) {
    lib::terminal::HideConsole();
  } else {
    lib::terminal::Start();
  }
  fs::Debugf(kSubject, "Version %q starting with parameters %q", fs::VersionString(), MaskedArgs(ProcessArgs()));
  if (fs::log::Opt()->LogSystemdSupport) fs::Debugf(kSubject, "systemd logging support activated");
  // Said once the flags have set the level: the log starts before.
  if (const fs::LogLevel level = fs::log::Opt()->WindowsEventLogLevel; level != fs::LogLevelOff) {
    fs::Infof(nullptr, "Logging to Windows event log at level %v", level);
  }
  // The servers live until the exit handlers shut them down, and are never
  // destroyed: requests may still be ending while the process exits.
  [[maybe_unused]] static fs::rc::rcserver::Server* rcServer = nullptr;
  [[maybe_unused]] static fs::rc::rcserver::MetricsServer* metricsServer = nullptr;
  fs::rc::Options rcOpt = fs::rc::GetOpt();
  auto started = fs::rc::rcserver::Start(context::Background(), rcOpt);
  if (!started) fs::Fatalf(nullptr, "Failed to start remote control: %v", started.error());
  if (*started) rcServer = started->release();
  // The allocator gives each thread of the checker and transfer pools an
  // arena of its own, and an arena keeps the most it ever held, so a run's
  // peak is near the sum of its arenas' own peaks. The file records that
  // one thread makes and another frees come from a pool of their own
  // (base/sync/blockpool.h), so one arena does: a fresh sync of 100,000
  // files peaks about 0.9 MB lower than on four, for some 4 % more CPU in
  // a no-change sync of as many files, whose listing and checking threads
  // then meet on the arena's lock. The remote-control server
  // keeps one arena a thread: its connections' tasks allocate for every
  // request, and on two arenas they queue on the arenas' locks, so that a
  // task that loses the processor while holding one stalls the others.
  // Its calls' bodies and replies of several MiB are given back to the
  // system when a call ends, rather than kept in the arenas of the
  // threads that made them.
  if (rcServer == nullptr) {
    platform::LimitAllocatorArenas(1);
  } else {
    platform::MapLargeAllocations(4 << 20);
  }
  auto args = ProcessArgs();
  if (args.size() > 1 && args[1] != "rc") {
    auto metrics = fs::rc::rcserver::MetricsStart(context::Background(), rcOpt);
    if (!metrics) fs::Fatalf(nullptr, "Failed to start metrics server: %v", metrics.error());
    if (*metrics) metricsServer = metrics->release();
  }
  startProfiles();
}

std::pair<FsPtr, std::string> NewFsFile(std::string_view remote) {
  Result<fs::fspath::FsPath> parsed = fs::fspath::SplitFs(remote);
  if (!parsed) {
    fatalCounted(parsed.error(), strfmt::Sprintf("Failed to create file system for %q: %v",
                                                 fs::MaskConnectionString(remote), parsed.error()));
  }
  fs::cache::Remote r = fs::cache::Get(context::Background(), remote);
  if (r.err && Is(r.err, fs::ErrorPathIsFile)) {
    fs::cache::Pin(r.f);
    return {r.f, fileName(parsed->path)};
  }
  if (r.err) {
    fatalCounted(r.err,
                 strfmt::Sprintf("Failed to create file system for %q: %v", fs::MaskConnectionString(remote), r.err));
  }
  fs::cache::Pin(r.f);
  return {r.f, ""};
}

std::pair<FsPtr, std::string> newFsFileAddFilter(std::string_view remote) {
  auto fi = fs::filter::GetConfig(context::Background());
  auto [f, file] = NewFsFile(remote);
  if (!file.empty()) {
    if (!fi->InActive()) {
      Error err = errors::New("can't limit to single files when using filters: %v", fs::MaskConnectionString(remote));
      fatalCounted(err, err.Message());
    }
    auto limited = std::make_shared<fs::filter::Filter>(*fi);
    if (Error err = limited->AddFile(file)) {
      fatalCounted(err,
                   strfmt::Sprintf("Failed to limit to single file %q: %v", fs::MaskConnectionString(remote), err));
    }
    fs::filter::SetDefault(std::move(limited));
  }
  return {f, file};
}

FsPtr newFsDir(std::string_view remote) {
  fs::cache::Remote r = fs::cache::Get(context::Background(), remote);
  if (r.err) {
    fatalCounted(r.err,
                 strfmt::Sprintf("Failed to create file system for %q: %v", fs::MaskConnectionString(remote), r.err));
  }
  fs::cache::Pin(r.f);
  return r.f;
}

SrcFileDst NewFsSrcFileDst(std::span<const std::string> args) {
  auto [fsrc, file] = NewFsFile(args[0]);
  return {fsrc, file, newFsDir(args[1])};
}

SrcDstFiles NewFsSrcDstFiles(std::span<const std::string> args) {
  SrcDstFiles out;
  std::tie(out.fsrc, out.srcFileName) = newFsFileAddFilter(args[0]);
  std::string dstRemote = args[1];
  if (!out.srcFileName.empty()) {
    Result<fs::fspath::SplitPath> split = fs::fspath::Split(args[1]);
    if (!split) fs::Fatalf(nullptr, "Parsing %q failed: %v", fs::MaskConnectionString(args[1]), split.error());
    if (split->leaf.empty()) fs::Fatalf(nullptr, "%q is a directory", fs::MaskConnectionString(args[1]));
    dstRemote = split->parent.empty() ? "." : split->parent;
    out.dstFileName = split->leaf;
  }
  fs::cache::Remote r = fs::cache::Get(context::Background(), dstRemote);
  if (r.err && Is(r.err, fs::ErrorPathIsFile)) {
    fatalCounted(r.err, "Source doesn't exist or is a directory and destination is a file");
  }
  if (r.err) {
    fatalCounted(r.err, strfmt::Sprintf("Failed to create file system for destination %q: %v",
                                        fs::MaskConnectionString(dstRemote), r.err));
  }
  fs::cache::Pin(r.f);
  out.fdst = r.f;
  return out;
}

void CheckArgs(int min, int max, command::Command& cmd, std::span<const std::string> args) {
  const auto n = static_cast<int>(args.size());
  std::vector<std::string> list(args.begin(), args.end());
  if (n < min) {
    cmd.Usage();
    platform::Stderr().WriteString(strfmt::Sprintf(
        "Command %s needs %d arguments minimum: you provided %d non flag arguments: %q\n", cmd.Name(), min, n, list));
    resolveExitCode(errorNotEnoughArguments);
  }
  if (n > max) {
    cmd.Usage();
    platform::Stderr().WriteString(strfmt::Sprintf(
        "Command %s needs %d arguments maximum: you provided %d non flag arguments: %q\n", cmd.Name(), max, n, list));
    resolveExitCode(errorTooManyArguments);
  }
}

bool ShowStats() { return fs::config::flags::MainFlagSet().Changed("stats"); }

std::function<void()> StartStats(const Context& ctx) {
  time::Duration interval = StatsInterval();
  if (interval <= time::Duration(0)) return [] {};
  auto ticker = std::make_shared<time::Ticker>(ctx.Clock(), interval, [](time::Time) {
    fs::accounting::GlobalStats()->Log();
  });
  return [ticker] { ticker->Stop(); };
}

Error runAttempts(bool retry, bool showStats, command::Command& cmd, const Body& body, const Context& ctx) {
  fs::ConfigInfoPtr ci = fs::GetConfig(ctx);
  if (!showStats && ShowStats()) showStats = true;
  std::function<void()> stop = [] {};
  if (ci->Progress) {
    stop = startProgress(ctx);
  } else if (showStats) {
    stop = StartStats(ctx);
  }
  auto stats = fs::accounting::GlobalStats();
  // At least one attempt runs, whatever --retries says.
  const int retries = std::max(ci->Retries, 1);
  Error cmdErr;
  for (int attempt = 1; attempt <= retries; ++attempt) {
    Error err = fs::ErrorCountHook(ctx, body());
    cmdErr = err ? err : stats->GetLastError();
    if (!retry || !stats->Errored()) {
      if (attempt > 1) fs::Errorf(nullptr, "Attempt %d/%d succeeded", attempt, retries);
      break;
    }
    if (stats->HadFatalError()) {
      fs::Errorf(nullptr, "Fatal error received - not attempting retries");
      break;
    }
    if (!stats->HadRetryError()) {
      fs::Errorf(nullptr, "Can't retry any of the errors - not attempting retries");
      break;
    }
    if (time::Time after = stats->RetryAfter(); !after.IsZero()) {
      time::Duration d = ctx.Clock().Until(after);
      if (d > time::Duration(0)) {
        fs::Logf(nullptr, "Received retry after error - sleeping until %s (%v)", after.RFC3339Nano(), d);
        (void)time::Sleep(ctx, d);
      }
    }
    if (Error last = stats->GetLastError()) {
      fs::Errorf(nullptr, "Attempt %d/%d failed with %d errors and: %v", attempt, retries, stats->GetErrors(), last);
    } else {
      fs::Errorf(nullptr, "Attempt %d/%d failed with %d errors", attempt, retries, stats->GetErrors());
    }
    if (attempt < retries) {
      // Each attempt starts with its own errors and its own delete limits;
      // the totals stay.
      stats->ResetErrors();
      stats->ResetDeleteLimits();
    }
    if (ci->RetriesInterval.AsDuration() > time::Duration(0)) (void)time::Sleep(ctx, ci->RetriesInterval.AsDuration());
  }
  stop();
  if (showStats && (stats->Errored() || StatsInterval() > time::Duration(0))) stats->Log();
  fs::Debugf(nullptr, "%d threads still running", platform::ThreadCount());
  if (ci->Progress && ci->ProgressTerminalTitle) lib::terminal::WriteTerminalTitle("");
  if (ci->Dump.IsSet(fs::DumpGoRoutines)) dumpThreads();
  if (ci->Dump.IsSet(fs::DumpOpenFiles)) listOpenFiles();
  fs::cache::Clear();
  if (!cmdErr) cmdErr = stats->GetLastError();
  if (cmdErr) {
    if (int64_t n = stats->GetErrors(); n > 1) {
      fs::Logf(nullptr, "Failed to %s with %d errors: last error was: %v", cmd.Name(), n, cmdErr);
    } else {
      fs::Logf(nullptr, "Failed to %s: %v", cmd.Name(), cmdErr);
    }
  }
  return cmdErr;
}

void Run(bool retry, bool showStats, command::Command& cmd, const Body& body) {
  resolveExitCode(runAttempts(retry, showStats, cmd, body));
}

int ExitCode(const Error& err) {
  if (!err) {
    fs::ConfigInfoPtr ci = fs::GetConfig(context::Background());
    if (ci->ErrorOnNoTransfer && fs::accounting::GlobalStats()->GetTransfers() == 0) return 9;
    return 0;
  }
  if (Is(err, fs::ErrorDirectoryMissing)) return 3;
  if (Is(err, fs::ErrorObjectMissing)) return 4;
  if (Is(err, fs::accounting::errMaxTransferReached)) return 8;
  if (Is(err, fs::sync::ErrorMaxDurationReached)) return 10;
  if (fs::fserrors::ShouldRetry(err)) return 5;
  if (fs::fserrors::IsNoRetryError(err) || fs::fserrors::IsNoLowLevelRetryError(err)) return 6;
  if (fs::fserrors::IsFatalError(err)) return 7;
  if (Is(err, errorCommandNotFound) || Is(err, errorNotEnoughArguments) || Is(err, errorTooManyArguments)) return 2;
  return 1;
}

void resolveExitCode(const Error& err) {
  lib::atexit::Run();
  platform::Exit(ExitCode(err));
}

}  // namespace ferrow::cmd
