// The global options record and the call context that carries it.
//
// One process-wide record holds the values from defaults, environment and
// flags; a call may carry a private copy in its context, so that one remote
// or one remote-control job runs with changed options:
//
//   auto [ctx2, ci] = fs::AddConfig(ctx);   // a private copy
//   ci->Transfers = 1;                      // change it before handing ctx2 on
//   int checkers = fs::GetConfig(ctx2)->Checkers;
//
// The process-wide record is an immutable snapshot: readers get the current
// version, writers (UpdateConfig) copy, change and publish a new one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/time/duration.h"
#include "fs/config/configstruct/configstruct.h"
#include "fs/bwtimetable.h"
#include "fs/choices.h"
#include "fs/config_list.h"
#include "fs/parseduration.h"
#include "fs/parsetime.h"
#include "fs/sizesuffix.h"
#include "fs/types.h"
#include "fs/version.h"

namespace ferrow::fs {

// When a sync deletes destination files the source lacks.
enum class DeleteMode : uint8_t {
  DeleteModeOff = 0,     // never (copying)
  DeleteModeBefore = 1,  // before transferring
  DeleteModeDuring = 2,  // while transferring
  DeleteModeAfter = 3,   // after transferring
  DeleteModeOnly = 4,    // only deleting
};
inline constexpr DeleteMode DeleteModeOff = DeleteMode::DeleteModeOff;
inline constexpr DeleteMode DeleteModeBefore = DeleteMode::DeleteModeBefore;
inline constexpr DeleteMode DeleteModeDuring = DeleteMode::DeleteModeDuring;
inline constexpr DeleteMode DeleteModeAfter = DeleteMode::DeleteModeAfter;
inline constexpr DeleteMode DeleteModeOnly = DeleteMode::DeleteModeOnly;
inline constexpr DeleteMode DeleteModeDefault = DeleteModeAfter;

// The global options. Each field's initialiser is the default of its option
// (a default-constructed record is the record before any option is loaded);
// the comment names its configuration key. Fields without an option of the
// "main" block are set only by the configuration flags.
struct ConfigInfo {
  fs::LogLevel LogLevel = LogLevelNotice;                    // log_level
  fs::LogLevel StatsLogLevel = LogLevelInfo;                 // stats_log_level
  bool UseJSONLog = false;                                   // use_json_log
  bool DryRun = false;                                       // dry_run
  bool Interactive = false;                                  // interactive
  bool Links = false;                                        // links
  bool CheckSum = false;                                     // checksum
  bool SizeOnly = false;                                     // size_only
  bool IgnoreTimes = false;                                  // ignore_times
  bool IgnoreExisting = false;                               // ignore_existing
  bool IgnoreErrors = false;                                 // ignore_errors
  Duration ModifyWindow{time::Nanosecond};                   // modify_window
  int Checkers = 8;                                          // checkers
  int Transfers = 4;                                         // transfers
  Duration ConnectTimeout{time::Minute};                     // contimeout
  Duration Timeout{5 * time::Minute};                        // timeout
  Duration ExpectContinueTimeout{time::Second};              // expect_continue_timeout
  DumpFlags Dump;                                            // dump
  bool InsecureSkipVerify = false;                           // no_check_certificate
  fs::DeleteMode DeleteMode = DeleteModeDefault;             // delete_mode (flags only)
  int64_t MaxDelete = -1;                                    // max_delete
  SizeSuffix MaxDeleteSize{-1};                              // max_delete_size
  bool TrackRenames = false;                                 // track_renames
  std::string TrackRenamesStrategy = "hash";                 // track_renames_strategy
  int Retries = 3;                                           // retries
  Duration RetriesInterval;                                  // retries_sleep
  int LowLevelRetries = 10;                                  // low_level_retries
  bool UpdateOlder = false;                                  // update
  bool NoGzip = false;                                       // no_gzip_encoding
  int MaxDepth = -1;                                         // max_depth
  bool IgnoreSize = false;                                   // ignore_size
  bool IgnoreChecksum = false;                               // ignore_checksum
  bool IgnoreCaseSync = false;                               // ignore_case_sync
  bool FixCase = false;                                      // fix_case
  bool NoTraverse = false;                                   // no_traverse
  bool CheckFirst = false;                                   // check_first
  bool NoCheckDest = false;                                  // no_check_dest
  bool NoUnicodeNormalization = false;                       // no_unicode_normalization
  bool NoUpdateModTime = false;                              // no_update_modtime
  bool NoUpdateDirModTime = false;                           // no_update_dir_modtime
  std::string DataRateUnit = "bytes";                        // stats_unit
  std::vector<std::string> CompareDest;                      // compare_dest
  std::vector<std::string> CopyDest;                         // copy_dest
  std::string BackupDir;                                     // backup_dir
  std::string Suffix;                                        // suffix
  bool SuffixKeepExtension = false;                          // suffix_keep_extension
  bool UseListR = false;                                     // fast_list
  int ListCutoff = 1000000;                                  // list_cutoff
  SizeSuffix BufferSize{16 * Mebi};                          // buffer_size
  BwTimetable BwLimit;                                       // bwlimit
  BwTimetable BwLimitFile;                                   // bwlimit_file
  double TPSLimit = 0;                                       // tpslimit
  int TPSLimitBurst = 1;                                     // tpslimit_burst
  std::vector<uint8_t> BindAddr;                             // bind_addr (flags only)
  std::vector<std::string> DisableFeatures;                  // disable (flags only)
  std::string UserAgent = "ferrow/" + VersionString();       // user_agent
  bool Immutable = false;                                    // immutable
  bool AutoConfirm = false;                                  // auto_confirm
  SizeSuffix StreamingUploadCutoff{100 * Kibi};              // streaming_upload_cutoff
  int StatsFileNameLength = 45;                              // stats_file_name_length
  bool AskPassword = true;                                   // ask_password
  SpaceSepList PasswordCommand;                              // password_command
  bool UseServerModTime = false;                             // use_server_modtime
  SizeSuffix MaxTransfer{-1};                                // max_transfer
  Duration MaxDuration;                                      // max_duration
  fs::CutoffMode CutoffMode = CutoffModeHard;                // cutoff_mode
  int MaxBacklog = 10000;                                    // max_backlog
  int MaxStatsGroups = 1000;                                 // max_stats_groups
  bool StatsOneLine = false;                                 // stats_one_line
  bool StatsOneLineDate = false;                             // stats_one_line_date
  std::string StatsOneLineDateFormat;                        // stats_one_line_date_format
  bool ErrorOnNoTransfer = false;                            // error_on_no_transfer
  bool Progress = false;                                     // progress
  bool ProgressTerminalTitle = false;                        // progress_terminal_title
  bool Cookie = false;                                       // use_cookies
  bool UseMmap = false;                                      // use_mmap
  SizeSuffix MaxBufferMemory{-1};                            // max_buffer_memory
  std::vector<std::string> CaCert;                           // ca_cert
  std::string ClientCert;                                    // client_cert
  std::string ClientKey;                                     // client_key
  std::string ClientPass;                                    // client_pass (obscured)
  SizeSuffix MultiThreadCutoff{256 * Mebi};                  // multi_thread_cutoff
  int MultiThreadStreams = 4;                                // multi_thread_streams
  bool MultiThreadSet = false;                               // multi_thread_set (flags only)
  SizeSuffix MultiThreadChunkSize{64 * Mebi};                // multi_thread_chunk_size
  SizeSuffix MultiThreadWriteBufferSize{128 * Kibi};         // multi_thread_write_buffer_size
  std::string OrderBy;                                       // order_by
  std::vector<std::shared_ptr<HTTPOption>> UploadHeaders;    // upload_headers (flags only)
  std::vector<std::shared_ptr<HTTPOption>> DownloadHeaders;  // download_headers (flags only)
  std::vector<std::shared_ptr<HTTPOption>> Headers;          // headers (flags only)
  fs::Metadata MetadataSet;                                  // metadata_set (flags only)
  bool RefreshTimes = false;                                 // refresh_times
  bool NoConsole = false;                                    // no_console
  uint8_t TrafficClass = 0;                                  // traffic_class (flags only)
  Duration FsCacheExpireDuration{5 * time::Minute};          // fs_cache_expire_duration
  Duration FsCacheExpireInterval{time::Minute};              // fs_cache_expire_interval
  bool DisableHTTP2 = false;                                 // disable_http2
  bool HumanReadable = false;                                // human_readable
  Duration KvLockTime{time::Second};                         // kv_lock_time
  bool DisableHTTPKeepAlives = false;                        // disable_http_keep_alives
  bool Metadata = false;                                     // metadata
  bool ServerSideAcrossConfigs = false;                      // server_side_across_configs
  fs::TerminalColorMode TerminalColorMode = TerminalColorModeAuto;  // color
  Time DefaultTime{time::Time::Date(2000, 1, 1)};            // default_time
  bool Inplace = false;                                      // inplace
  std::string PartialSuffix = ".partial";                    // partial_suffix
  SpaceSepList MetadataMapper;                               // metadata_mapper
  int MaxConnections = 0;                                    // max_connections
  std::vector<std::string> NameTransform;                    // name_transform
  std::string HTTPProxy;                                     // http_proxy


  // The fields bound to the options of the "main" block, by configuration
  // key; the fields set only by the configuration flags are left out.
  static constexpr auto Fields() {
    using config::configstruct::Field;
    return std::tuple{
        Field{"log_level", &ConfigInfo::LogLevel, "LogLevel"},
        Field{"stats_log_level", &ConfigInfo::StatsLogLevel, "StatsLogLevel"},
        Field{"use_json_log", &ConfigInfo::UseJSONLog, "UseJSONLog"},
        Field{"dry_run", &ConfigInfo::DryRun, "DryRun"},
        Field{"interactive", &ConfigInfo::Interactive, "Interactive"},
        Field{"links", &ConfigInfo::Links, "Links"},
        Field{"checksum", &ConfigInfo::CheckSum, "CheckSum"},
        Field{"size_only", &ConfigInfo::SizeOnly, "SizeOnly"},
        Field{"ignore_times", &ConfigInfo::IgnoreTimes, "IgnoreTimes"},
        Field{"ignore_existing", &ConfigInfo::IgnoreExisting, "IgnoreExisting"},
        Field{"ignore_errors", &ConfigInfo::IgnoreErrors, "IgnoreErrors"},
        Field{"modify_window", &ConfigInfo::ModifyWindow, "ModifyWindow"},
        Field{"checkers", &ConfigInfo::Checkers, "Checkers"},
        Field{"transfers", &ConfigInfo::Transfers, "Transfers"},
        Field{"contimeout", &ConfigInfo::ConnectTimeout, "ConnectTimeout"},
        Field{"timeout", &ConfigInfo::Timeout, "Timeout"},
        Field{"expect_continue_timeout", &ConfigInfo::ExpectContinueTimeout, "ExpectContinueTimeout"},
        Field{"dump", &ConfigInfo::Dump, "Dump"},
        Field{"no_check_certificate", &ConfigInfo::InsecureSkipVerify, "InsecureSkipVerify"},
        Field{"max_delete", &ConfigInfo::MaxDelete, "MaxDelete"},
        Field{"max_delete_size", &ConfigInfo::MaxDeleteSize, "MaxDeleteSize"},
        Field{"track_renames", &ConfigInfo::TrackRenames, "TrackRenames"},
        Field{"track_renames_strategy", &ConfigInfo::TrackRenamesStrategy, "TrackRenamesStrategy"},
        Field{"retries", &ConfigInfo::Retries, "Retries"},
        Field{"retries_sleep", &ConfigInfo::RetriesInterval, "RetriesInterval"},
        Field{"low_level_retries", &ConfigInfo::LowLevelRetries, "LowLevelRetries"},
        Field{"update", &ConfigInfo::UpdateOlder, "UpdateOlder"},
        Field{"no_gzip_encoding", &ConfigInfo::NoGzip, "NoGzip"},
        Field{"max_depth", &ConfigInfo::MaxDepth, "MaxDepth"},
        Field{"ignore_size", &ConfigInfo::IgnoreSize, "IgnoreSize"},
        Field{"ignore_checksum", &ConfigInfo::IgnoreChecksum, "IgnoreChecksum"},
        Field{"ignore_case_sync", &ConfigInfo::IgnoreCaseSync, "IgnoreCaseSync"},
        Field{"fix_case", &ConfigInfo::FixCase, "FixCase"},
        Field{"no_traverse", &ConfigInfo::NoTraverse, "NoTraverse"},
        Field{"check_first", &ConfigInfo::CheckFirst, "CheckFirst"},
        Field{"no_check_dest", &ConfigInfo::NoCheckDest, "NoCheckDest"},
        Field{"no_unicode_normalization", &ConfigInfo::NoUnicodeNormalization, "NoUnicodeNormalization"},
        Field{"no_update_modtime", &ConfigInfo::NoUpdateModTime, "NoUpdateModTime"},
        Field{"no_update_dir_modtime", &ConfigInfo::NoUpdateDirModTime, "NoUpdateDirModTime"},
        Field{"stats_unit", &ConfigInfo::DataRateUnit, "DataRateUnit"},
        Field{"compare_dest", &ConfigInfo::CompareDest, "CompareDest"},
        Field{"copy_dest", &ConfigInfo::CopyDest, "CopyDest"},
        Field{"backup_dir", &ConfigInfo::BackupDir, "BackupDir"},
        Field{"suffix", &ConfigInfo::Suffix, "Suffix"},
        Field{"suffix_keep_extension", &ConfigInfo::SuffixKeepExtension, "SuffixKeepExtension"},
        Field{"fast_list", &ConfigInfo::UseListR, "UseListR"},
        Field{"list_cutoff", &ConfigInfo::ListCutoff, "ListCutoff"},
        Field{"buffer_size", &ConfigInfo::BufferSize, "BufferSize"},
        Field{"bwlimit", &ConfigInfo::BwLimit, "BwLimit"},
        Field{"bwlimit_file", &ConfigInfo::BwLimitFile, "BwLimitFile"},
        Field{"tpslimit", &ConfigInfo::TPSLimit, "TPSLimit"},
        Field{"tpslimit_burst", &ConfigInfo::TPSLimitBurst, "TPSLimitBurst"},
        Field{"user_agent", &ConfigInfo::UserAgent, "UserAgent"},
        Field{"immutable", &ConfigInfo::Immutable, "Immutable"},
        Field{"auto_confirm", &ConfigInfo::AutoConfirm, "AutoConfirm"},
        Field{"streaming_upload_cutoff", &ConfigInfo::StreamingUploadCutoff, "StreamingUploadCutoff"},
        Field{"stats_file_name_length", &ConfigInfo::StatsFileNameLength, "StatsFileNameLength"},
        Field{"ask_password", &ConfigInfo::AskPassword, "AskPassword"},
        Field{"password_command", &ConfigInfo::PasswordCommand, "PasswordCommand"},
        Field{"use_server_modtime", &ConfigInfo::UseServerModTime, "UseServerModTime"},
        Field{"max_transfer", &ConfigInfo::MaxTransfer, "MaxTransfer"},
        Field{"max_duration", &ConfigInfo::MaxDuration, "MaxDuration"},
        Field{"cutoff_mode", &ConfigInfo::CutoffMode, "CutoffMode"},
        Field{"max_backlog", &ConfigInfo::MaxBacklog, "MaxBacklog"},
        Field{"max_stats_groups", &ConfigInfo::MaxStatsGroups, "MaxStatsGroups"},
        Field{"stats_one_line", &ConfigInfo::StatsOneLine, "StatsOneLine"},
        Field{"stats_one_line_date", &ConfigInfo::StatsOneLineDate, "StatsOneLineDate"},
        Field{"stats_one_line_date_format", &ConfigInfo::StatsOneLineDateFormat, "StatsOneLineDateFormat"},
        Field{"error_on_no_transfer", &ConfigInfo::ErrorOnNoTransfer, "ErrorOnNoTransfer"},
        Field{"progress", &ConfigInfo::Progress, "Progress"},
        Field{"progress_terminal_title", &ConfigInfo::ProgressTerminalTitle, "ProgressTerminalTitle"},
        Field{"use_cookies", &ConfigInfo::Cookie, "Cookie"},
        Field{"use_mmap", &ConfigInfo::UseMmap, "UseMmap"},
        Field{"max_buffer_memory", &ConfigInfo::MaxBufferMemory, "MaxBufferMemory"},
        Field{"ca_cert", &ConfigInfo::CaCert, "CaCert"},
        Field{"client_cert", &ConfigInfo::ClientCert, "ClientCert"},
        Field{"client_key", &ConfigInfo::ClientKey, "ClientKey"},
        Field{"client_pass", &ConfigInfo::ClientPass, "ClientPass"},
        Field{"multi_thread_cutoff", &ConfigInfo::MultiThreadCutoff, "MultiThreadCutoff"},
        Field{"multi_thread_streams", &ConfigInfo::MultiThreadStreams, "MultiThreadStreams"},
        Field{"multi_thread_chunk_size", &ConfigInfo::MultiThreadChunkSize, "MultiThreadChunkSize"},
        Field{"multi_thread_write_buffer_size", &ConfigInfo::MultiThreadWriteBufferSize, "MultiThreadWriteBufferSize"},
        Field{"order_by", &ConfigInfo::OrderBy, "OrderBy"},
        Field{"refresh_times", &ConfigInfo::RefreshTimes, "RefreshTimes"},
        Field{"no_console", &ConfigInfo::NoConsole, "NoConsole"},
        Field{"fs_cache_expire_duration", &ConfigInfo::FsCacheExpireDuration, "FsCacheExpireDuration"},
        Field{"fs_cache_expire_interval", &ConfigInfo::FsCacheExpireInterval, "FsCacheExpireInterval"},
        Field{"disable_http2", &ConfigInfo::DisableHTTP2, "DisableHTTP2"},
        Field{"human_readable", &ConfigInfo::HumanReadable, "HumanReadable"},
        Field{"kv_lock_time", &ConfigInfo::KvLockTime, "KvLockTime"},
        Field{"disable_http_keep_alives", &ConfigInfo::DisableHTTPKeepAlives, "DisableHTTPKeepAlives"},
        Field{"metadata", &ConfigInfo::Metadata, "Metadata"},
        Field{"server_side_across_configs", &ConfigInfo::ServerSideAcrossConfigs, "ServerSideAcrossConfigs"},
        Field{"color", &ConfigInfo::TerminalColorMode, "TerminalColorMode"},
        Field{"default_time", &ConfigInfo::DefaultTime, "DefaultTime"},
        Field{"inplace", &ConfigInfo::Inplace, "Inplace"},
        Field{"partial_suffix", &ConfigInfo::PartialSuffix, "PartialSuffix"},
        Field{"metadata_mapper", &ConfigInfo::MetadataMapper, "MetadataMapper"},
        Field{"max_connections", &ConfigInfo::MaxConnections, "MaxConnections"},
        Field{"name_transform", &ConfigInfo::NameTransform, "NameTransform"},
        Field{"http_proxy", &ConfigInfo::HTTPProxy, "HTTPProxy"}};
  }

  // Reload normalises the record after it was loaded or changed: dump
  // raises the log level to DEBUG, a trial run shows its stats at NOTICE,
  // conflicting or invalid values fail, counts below 1 become 1, and last
  // the log options are told (LogReloadHook). A failing Reload leaves the
  // changes made before the failure in place.
  Error Reload(const Context& ctx);

  // The timeout option, or 36,500 days when it is zero or less.
  time::Duration TimeoutOrInfinite() const;
};

}  // namespace ferrow::fs

namespace ferrow::fs::config::configstruct {
// The items of the global record are a large expansion: made once, in
// config_info.cpp.
extern template std::vector<Item> Items<fs::ConfigInfo>(fs::ConfigInfo& rec);
}  // namespace ferrow::fs::config::configstruct

namespace ferrow::fs {

using ConfigInfoPtr = std::shared_ptr<const ConfigInfo>;

// GetConfig gives the record ctx carries, else the process-wide one.
ConfigInfoPtr GetConfig(const Context& ctx);
ConfigInfoPtr GetConfig();

// AddConfig gives a new context carrying a field-by-field copy of
// GetConfig(ctx), and that copy for the caller to change before handing
// the context on. Lists and maps inside are copies too.
std::pair<Context, std::shared_ptr<ConfigInfo>> AddConfig(const Context& ctx);

// CopyConfig gives dst carrying the same record as src when src carries
// one (shared, not copied), else dst unchanged.
Context CopyConfig(const Context& dst, const Context& src);

// UpdateConfig changes the process-wide record: fn works on a copy, which
// is then published whatever fn returns; fn's error is given back.
Error UpdateConfig(const std::function<Error(ConfigInfo&)>& fn);

// SetConfig publishes a whole new process-wide record.
void SetConfig(ConfigInfo ci);

// InitialLogLevel: the log level before the flags are parsed, from the raw
// arguments (the program name included) and FERROW_LOG_LEVEL: DEBUG when an
// argument is "-vv", "-vvv", ..., "--log-level=DEBUG", "--log-level"
// followed by "DEBUG", or "--verbose=N" with N above 1, or the variable is
// exactly "DEBUG"; else NOTICE. Exact, case-sensitive comparisons.
LogLevel InitialLogLevel(std::span<const std::string> args, std::optional<std::string_view> env_log_level);
// The same with the variable read from the process environment.
LogLevel InitialLogLevel(std::span<const std::string> args);

// The hooks through which later subsystems plug into the core. Each has a
// harmless default; they are installed during start-up, before any command
// runs, and only read afterwards.

// (section, key) -> value when found. Default: not found.
extern std::function<std::optional<std::string>(std::string_view section, std::string_view key)> FileGetHook;
// (section, key, value) -> error. Default: "no config file set handler".
extern std::function<Error(std::string_view section, std::string_view key, std::string_view value)> FileSetHook;
// (section) -> whether the configuration file has it. Default: no.
extern std::function<bool(std::string_view section)> FileHasSectionHook;
// (context, error) -> the error, counted. Default: the error unchanged.
extern std::function<Error(const Context& ctx, Error err)> ErrorCountHook;
// (options record) -> error; applies the log options. Default: nothing.
extern std::function<Error(const ConfigInfo& ci)> LogReloadHook;

}  // namespace ferrow::fs
