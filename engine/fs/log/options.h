// The "log" block of global options and its application: where lines go
// (standard error, a plain appended file that also takes over standard
// error, or a rotated file), their format, and the Windows event log copy.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <tuple>

#include "fs/choices.h"
#include "fs/config/configstruct/configstruct.h"
#include "fs/config_info.h"
#include "fs/log/handler.h"
#include "fs/log/rotate.h"
#include "fs/parseduration.h"
#include "fs/sizesuffix.h"

namespace ferrow::fs::log {

struct Options {
  std::string File;                                 // log_file
  SizeSuffix MaxSize{-1};                           // log_file_max_size
  int MaxBackups = 0;                               // log_file_max_backups
  Duration MaxAge;                                  // log_file_max_age
  bool Compress = false;                            // log_file_compress
  LogFormat Format = logFormatDate | logFormatTime;  // log_format
  bool UseSyslog = false;                           // syslog
  std::string SyslogFacility = "DAEMON";            // syslog_facility
  bool LogSystemdSupport = false;                   // log_systemd
  LogLevel WindowsEventLogLevel = LogLevelOff;      // windows_event_log_level

  static constexpr auto Fields() {
    using config::configstruct::Field;
    return std::tuple{Field{"log_file", &Options::File, "File"},
                      Field{"log_file_max_size", &Options::MaxSize, "MaxSize"},
                      Field{"log_file_max_backups", &Options::MaxBackups, "MaxBackups"},
                      Field{"log_file_max_age", &Options::MaxAge, "MaxAge"},
                      Field{"log_file_compress", &Options::Compress, "Compress"},
                      Field{"log_format", &Options::Format, "Format"},
                      Field{"syslog", &Options::UseSyslog, "UseSyslog"},
                      Field{"syslog_facility", &Options::SyslogFacility, "SyslogFacility"},
                      Field{"log_systemd", &Options::LogSystemdSupport, "LogSystemdSupport"},
                      Field{"windows_event_log_level", &Options::WindowsEventLogLevel, "WindowsEventLogLevel"}};
  }
};

// The block's record, filled when the block is loaded: published whole,
// so a reader keeps a version that never changes under it.
std::shared_ptr<const Options> Opt();
// SetOpt publishes a new record.
void SetOpt(Options opt);

// RegisterLogOptions registers and loads the "log" block.
void RegisterLogOptions();

// The rotating writer's settings derived from the options.
RotateSettings RotateSettingsOf(const Options& opt);

// InitLogging applies the "log" block and use_json_log to the process-wide
// handler; once per process, after the blocks are loaded. args are the raw
// program arguments, which give the early level.
void InitLogging(std::span<const std::string> args = {});

// LogReload is the log reload hook: it sets the handler level from the
// global log level and checks it against the event log level.
Error LogReload(const ConfigInfo& ci);

// Stack logs text and the calling thread's stack at DEBUG.
void Stack(const std::string& subject, const std::string& text);

}  // namespace ferrow::fs::log
