/*
 * Holds the logging options as an immutable snapshot, registers them as the "log" block and
 * applies them to the default handler. Fill publishes a changed copy; InitLogging then reads the
 * snapshot to choose the writer, level and format, so it has to run after the options are filled.
 * LogReload later moves the level when the global options change. The Windows event log, when
 * turned on, is one more output that receives JSON copies.
 */
#include "fs/log/options.h"
#include "base/platform/fd.h"
#include "base/platform/system.h"


#include <cerrno>
#include <memory>

#include "base/errors/syscall.h"
#include "base/platform/eventlog.h"
#include "base/sync/snapshot.h"
#include "fs/log.h"
#include "fs/registry.h"
#include "lib/atexit/atexit.h"

namespace ferrow::fs::log {

namespace {

sync::Snapshot<const Options>& Slot() {
  // Starts with default options, so Opt() has a snapshot to give before anything is filled in. A
  // reader keeps the one it loaded, even if SetOpt swaps in another.
  static sync::Snapshot<const Options> slot{std::make_shared<const Options>()};
  return slot;
}

// A plain file opened for appending, kept for the life of the process.
class FdWriter final : public io::Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  io::IOResult Write(io::ConstBytes p) override {
    if (int e = platform::Write(fd_, std::span<const char>(reinterpret_cast<const char*>(p.data()), p.size()))) {
      return {0, errors::New("write log file: %v", errors::FromErrno(e))};
    }
    return {p.size(), Error{}};
  }

 private:
  int fd_;
};

std::unique_ptr<platform::EventLog>& EventLogHandle() {
  static std::unique_ptr<platform::EventLog> handle;
  return handle;
}

void EventLogOutput(int level, std::string_view line) {
  // A second threshold, after the handler's own: only records that passed Enabled get here. With
  // the event level at WARNING (4), a NOTICE (2) stops at this line. This runs under the handler's
  // mutex, so it must not log, not even when Report fails.
  if (level < LogLevelToSlog(Opt()->WindowsEventLogLevel)) return;
  auto& handle = EventLogHandle();
  if (!handle) return;
  platform::EventType type = platform::EventType::kInformation;
  uint32_t id = 0;
  if (level >= LogLevelToSlog(LogLevelError)) {
    type = platform::EventType::kError;
    id = 1359;
  } else if (level >= LogLevelToSlog(LogLevelWarning)) {
    type = platform::EventType::kWarning;
  }
  (void)handle->Report(type, id, line);
}

Error StartWindowsEventLog(OutputHandler& handler) {
  if (Opt()->WindowsEventLogLevel == LogLevelOff) return {};
  (void)platform::EventLog::Register("ferrow");
  auto opened = platform::EventLog::Open("ferrow");
  if (!opened) return errors::New("open event log: %w", opened.error());
  // Stored before AddOutput below, so that the first record copied finds an open handle instead of
  // being dropped.
  EventLogHandle() = std::move(*opened);
  lib::atexit::Register([] {
    if (auto& handle = EventLogHandle()) {
      if (Error err = handle->Close()) Errorf(nullptr, "Failed to close Windows event log: %v", err);
    }
  });
  handler.AddOutput(true, EventLogOutput);
  return {};
}

}  // namespace

std::shared_ptr<const Options> Opt() { return Slot().Load(); }

void SetOpt(Options opt) { Slot().Store(std::make_shared<const Options>(std::move(opt))); }

void RegisterLogOptions() {
  const Options d;
  auto row = [](std::string name, std::string help, AnyValue def) {
    return Option{.Name = std::move(name), .Help = std::move(help), .Groups = "Logging", .Default = std::move(def)};
  };
  OptionsInfo info;
  info.Name = "log";
  info.Options = std::make_shared<fs::Options>(fs::Options{
      row("log_file", "Log everything to this file", AnyValue::Of(d.File)),
      row("log_file_max_size", "Maximum size of the log file before it's rotated (eg \"10M\")",
          AnyValue::Of(d.MaxSize)),
      row("log_file_max_backups", "Maximum number of old log files to retain.", AnyValue::Of(d.MaxBackups)),
      row("log_file_max_age", "Maximum duration to retain old log files (eg \"7d\")", AnyValue::Of(d.MaxAge)),
      row("log_file_compress", "If set, compress rotated log files using gzip.", AnyValue::Of(d.Compress)),
      row("log_format", "Comma separated list of log format options", AnyValue::Of(d.Format)),
      row("syslog", "Use Syslog for logging", AnyValue::Of(d.UseSyslog)),
      row("syslog_facility", "Facility for syslog, e.g. KERN,USER", AnyValue::Of(d.SyslogFacility)),
      row("log_systemd", "Activate systemd integration for the logger", AnyValue::Of(d.LogSystemdSupport)),
      row("windows_event_log_level", "Windows Event Log level DEBUG|INFO|NOTICE|ERROR|OFF",
          AnyValue::Of(d.WindowsEventLogLevel)),
  });
  // Copy, change, publish: the block's writer lock keeps writers apart.
  info.Items = [] { return ItemsOfCopy(*Opt()); };
  info.Fill = [](const config::configmap::Getter& g) {
    Options opt = *Opt();
    // A failed Set returns with only the local copy touched; the published options stay as they
    // were.
    if (Error err = config::configstruct::Set(g, opt)) return err;
    SetOpt(std::move(opt));
    return Error();
  };
  RegisterGlobalOptions(std::move(info));
}

RotateSettings RotateSettingsOf(const Options& opt) {
  RotateSettings s;
  s.filename = opt.File;
  // Floating-point division keeps the fraction for RoundSetting: 10485760 bytes give 10.0, and
  // 1572864 give 1.5. The age goes the same way, 168 hours giving 7.0 days.
  s.max_size_mb = RoundSetting(static_cast<double>(opt.MaxSize.Int64()) / 1048576.0);
  s.max_age_days = RoundSetting(opt.MaxAge.AsDuration().Hours() / 24.0);
  s.max_backups = opt.MaxBackups;
  s.compress = opt.Compress;
  s.local_time = true;
  return s;
}

void InitLogging(std::span<const std::string> args) {
  OutputHandler& handler = DefaultHandler();
  Options opt = *Opt();
  if (!opt.File.empty()) {
    if (opt.MaxSize.Int64() == 0) {
      auto opened = platform::Open(opt.File, O_WRONLY | O_CREAT | O_APPEND, 0640);
      if (!opened) Fatalf(nullptr, "Failed to open log file: %v", errors::FromErrno(opened.error()));
      const int fd = *opened;
      // Not fatal, because O_APPEND already makes each write go to the end of the file.
      if (auto at = platform::Seek(fd, 0, SEEK_END); !at) {
        Errorf(nullptr, "Failed to seek log file to end: %v", errors::FromErrno(at.error()));
      }
      if (Error err = platform::RedirectStderr(fd)) Fatalf(nullptr, "Failed to redirect stderr to file: %v", err);
      // Static because the handler keeps a bare pointer to its writer. It is built once, so a
      // second InitLogging call would go on using the first descriptor; the rotating writer below
      // likewise keeps its first settings.
      static FdWriter file(fd);
      handler.SetWriter(file);
    } else {
      static RotatingWriter rotating(RotateSettingsOf(opt));
      handler.SetWriter(rotating);
    }
  }
  if (GetConfig()->UseJSONLog) {
    // Adds the JSON bit and leaves the others set, since they still shape the text form for extra
    // outputs. Publishing the result keeps Opt() in step with the handler.
    opt.Format = opt.Format | logFormatJSON;
    SetOpt(opt);
  }
  // The final level follows at the next reload of the global options.
  handler.SetLevel(LogLevelToSlog(InitialLogLevel(args)));
  handler.SetFormat(opt.Format);
  // Both branches end the process; the clash with a log file is tested first so that its message
  // is the one shown.
  if (opt.UseSyslog) {
    if (!opt.File.empty()) Fatalf(nullptr, "Can't use --syslog and --log-file together");
    Fatalf(nullptr, "--syslog not supported on %s platform", "windows");
  }
  if (opt.LogSystemdSupport) Fatalf(nullptr, "--log-systemd not supported on %s platform", "windows");
  // Comes last, so that a failure is reported through the writer, level and format chosen above.
  if (Error err = StartWindowsEventLog(handler)) Fatalf(nullptr, "Failed to start windows event log: %v", err);
}

Error LogReload(const ConfigInfo& ci) {
  DefaultHandler().SetLevel(LogLevelToSlog(ci.LogLevel));
  const LogLevel event = Opt()->WindowsEventLogLevel;
  // A smaller index is less verbose. With the log level at NOTICE (5) and the event level at INFO
  // (6), 5 < 6 is an error, because INFO records would never get past the handler. The handler's
  // new level is already set by then and stays set.
  if (event != LogLevelOff && ci.LogLevel.Index() < event.Index()) {
    return errors::New("--windows-event-log-level %q must be >= --log-level %q", event.String(), ci.LogLevel.String());
  }
  return {};
}

void Stack(const std::string& subject, const std::string& text) {
  // Tested before the trace is taken, so other levels don't pay for it.
  if (GetConfig()->LogLevel != LogLevelDebug) return;
  std::string trace = platform::StackTrace();
  if (trace.size() > 16384) trace.resize(16384);
  Debugf(subject, "%s\nStack trace:\n%s", text, trace);
}

}  // namespace ferrow::fs::log
