/*
 * Builds the "main" block of global options and ties it to the process-wide ConfigInfo record. The
 * literal rows give names, help, groups and short letters, and a default-constructed ConfigInfo
 * gives the defaults, joined to the rows by name. The finished block is built once, on first use,
 * and carries callbacks that read, fill and reload the live record whenever they are called.
 * Registration passes on a copy of the block with a table of its own, and sets the starting log
 * level only after that, since the log level is itself one of the options being loaded.
 */
#include "fs/main_options.h"

#include <map>
#include <utility>
#include <vector>

#include "fs/choices.h"
#include "fs/config_info.h"

namespace ferrow::fs {

namespace {

namespace configstruct = config::configstruct;

// The rows without their defaults, in table order.
Options Rows() {
  // Name is the key MakeTable looks up among the items of ConfigInfo, so it has to equal the
  // item's name letter for letter, not the name of the C++ field: "fast_list" belongs to the field
  // UseListR. Designated initialisers must follow the order in which Option declares its members,
  // so a new row has to keep Name, Help, Groups and then the extras. Short letters differ by case:
  // "i" is interactive while "I" is ignore_times. Groups takes several names separated by commas,
  // as in "Copy,Check".
  return Options{
      {.Name = "modify_window", .Help = "Max time diff to be considered the same", .Groups = "Copy"},
      {.Name = "checkers", .Help = "Number of checkers to run in parallel", .Groups = "Performance"},
      {.Name = "transfers", .Help = "Number of file transfers to run in parallel", .Groups = "Performance"},
      {.Name = "checksum", .Help = "Check for changes with size & checksum (if available, or fallback to size only)", .Groups = "Copy", .ShortOpt = "c"},
      {.Name = "size_only", .Help = "Skip based on size only, not modtime or checksum", .Groups = "Copy"},
      {.Name = "ignore_times", .Help = "Don't skip items that match size and time - transfer all unconditionally", .Groups = "Copy", .ShortOpt = "I"},
      {.Name = "ignore_existing", .Help = "Skip all files that exist on destination", .Groups = "Copy"},
      {.Name = "ignore_errors", .Help = "Delete even if there are I/O errors", .Groups = "Sync"},
      {.Name = "dry_run", .Help = "Do a trial run with no permanent changes", .Groups = "Config,Important", .ShortOpt = "n"},
      {.Name = "interactive", .Help = "Enable interactive mode", .Groups = "Config,Important", .ShortOpt = "i"},
      {.Name = "links", .Help = "Translate symlinks to/from regular files with a '.ferrowlink' extension.", .Groups = "Copy", .ShortOpt = "l"},
      {.Name = "contimeout", .Help = "Connect timeout", .Groups = "Networking"},
      {.Name = "timeout", .Help = "IO idle timeout", .Groups = "Networking"},
      {.Name = "expect_continue_timeout", .Help = "Timeout when using expect / 100-continue in HTTP", .Groups = "Networking"},
      {.Name = "no_check_certificate", .Help = "Do not verify the server SSL certificate (insecure)", .Groups = "Networking"},
      {.Name = "ask_password", .Help = "Allow prompt for password for encrypted configuration", .Groups = "Config"},
      {.Name = "password_command", .Help = "Command for supplying password for encrypted configuration", .Groups = "Config"},
      {.Name = "max_delete", .Help = "When synchronizing, limit the number of deletes", .Groups = "Sync"},
      {.Name = "max_delete_size", .Help = "When synchronizing, limit the total size of deletes", .Groups = "Sync"},
      {.Name = "track_renames", .Help = "When synchronizing, track file renames and do a server-side move if possible", .Groups = "Sync"},
      {.Name = "track_renames_strategy", .Help = "Strategies to use when synchronizing using track-renames hash|modtime|leaf", .Groups = "Sync"},
      {.Name = "retries", .Help = "Retry operations this many times if they fail", .Groups = "Config"},
      {.Name = "retries_sleep", .Help = "Interval between retrying operations if they fail, e.g. 500ms, 60s, 5m (0 to disable)", .Groups = "Config"},
      {.Name = "low_level_retries", .Help = "Number of low level retries to do", .Groups = "Config"},
      {.Name = "update", .Help = "Skip files that are newer on the destination", .Groups = "Copy", .ShortOpt = "u"},
      {.Name = "use_server_modtime", .Help = "Use server modified time instead of object metadata", .Groups = "Config"},
      {.Name = "no_gzip_encoding", .Help = "Don't set Accept-Encoding: gzip", .Groups = "Networking"},
      {.Name = "max_depth", .Help = "If set limits the recursion depth to this", .Groups = "Filter"},
      {.Name = "ignore_size", .Help = "Ignore size when skipping use modtime or checksum", .Groups = "Copy"},
      {.Name = "ignore_checksum", .Help = "Skip post copy check of checksums", .Groups = "Copy"},
      {.Name = "ignore_case_sync", .Help = "Ignore case when synchronizing", .Groups = "Copy"},
      {.Name = "fix_case", .Help = "Force rename of case insensitive dest to match source", .Groups = "Sync"},
      {.Name = "no_traverse", .Help = "Don't traverse destination file system on copy", .Groups = "Copy"},
      {.Name = "check_first", .Help = "Do all the checks before starting transfers", .Groups = "Copy"},
      {.Name = "no_check_dest", .Help = "Don't check the destination, copy regardless", .Groups = "Copy"},
      {.Name = "no_unicode_normalization", .Help = "Don't normalize unicode characters in filenames", .Groups = "Config"},
      {.Name = "no_update_modtime", .Help = "Don't update destination modtime if files identical", .Groups = "Copy"},
      {.Name = "no_update_dir_modtime", .Help = "Don't update directory modification times", .Groups = "Copy"},
      {.Name = "compare_dest", .Help = "Include additional server-side paths during comparison", .Groups = "Copy"},
      {.Name = "copy_dest", .Help = "Implies --compare-dest but also copies files from paths into destination", .Groups = "Copy"},
      {.Name = "backup_dir", .Help = "Make backups into hierarchy based in DIR", .Groups = "Sync"},
      {.Name = "suffix", .Help = "Suffix to add to changed files", .Groups = "Sync"},
      {.Name = "suffix_keep_extension", .Help = "Preserve the extension when using --suffix", .Groups = "Sync"},
      {.Name = "fast_list", .Help = "Use recursive list if available; uses more memory but fewer transactions", .Groups = "Listing"},
      {.Name = "list_cutoff", .Help = "To save memory, sort directory listings on disk above this threshold", .Groups = "Sync"},
      {.Name = "tpslimit", .Help = "Limit HTTP transactions per second to this", .Groups = "Networking"},
      {.Name = "tpslimit_burst", .Help = "Max burst of transactions for --tpslimit", .Groups = "Networking"},
      {.Name = "user_agent", .Help = "Set the user-agent to a specified string", .Groups = "Networking"},
      {.Name = "immutable", .Help = "Do not modify files, fail if existing files have been modified", .Groups = "Copy"},
      {.Name = "auto_confirm", .Help = "If enabled, do not request console confirmation", .Groups = "Config"},
      {.Name = "stats_unit", .Help = "Show data rate in stats as either 'bits' or 'bytes' per second", .Groups = "Logging"},
      {.Name = "stats_file_name_length", .Help = "Max file name length in stats (0 for no limit)", .Groups = "Logging"},
      {.Name = "log_level", .Help = "Log level DEBUG|INFO|NOTICE|ERROR", .Groups = "Logging"},
      {.Name = "stats_log_level", .Help = "Log level to show --stats output DEBUG|INFO|NOTICE|ERROR", .Groups = "Logging"},
      {.Name = "bwlimit", .Help = "Bandwidth limit in KiB/s, or use suffix B|K|M|G|T|P or a full timetable", .Groups = "Networking"},
      {.Name = "bwlimit_file", .Help = "Bandwidth limit per file in KiB/s, or use suffix B|K|M|G|T|P or a full timetable", .Groups = "Networking"},
      {.Name = "buffer_size", .Help = "In memory buffer size when reading files for each --transfer", .Groups = "Performance"},
      {.Name = "streaming_upload_cutoff", .Help = "Cutoff for switching to chunked upload if file size is unknown, upload starts after reaching cutoff or when file ends", .Groups = "Copy"},
      {.Name = "dump", .Help = "List of items to dump from: ", .Groups = "Debugging"},
      {.Name = "max_transfer", .Help = "Maximum size of data to transfer", .Groups = "Copy"},
      {.Name = "max_duration", .Help = "Maximum duration ferrow will transfer data for", .Groups = "Copy"},
      {.Name = "cutoff_mode", .Help = "Mode to stop transfers when reaching the max transfer limit HARD|SOFT|CAUTIOUS", .Groups = "Copy"},
      {.Name = "max_backlog", .Help = "Maximum number of objects in sync or check backlog", .Groups = "Copy,Check"},
      {.Name = "max_stats_groups", .Help = "Maximum number of stats groups to keep in memory, on max oldest is discarded", .Groups = "Logging"},
      {.Name = "stats_one_line", .Help = "Make the stats fit on one line", .Groups = "Logging"},
      {.Name = "stats_one_line_date", .Help = "Enable --stats-one-line and add current date/time prefix", .Groups = "Logging"},
      {.Name = "stats_one_line_date_format", .Help = "Enable --stats-one-line-date and use custom formatted date: Enclose date string in double quotes (\")", .Groups = "Logging"},
      {.Name = "error_on_no_transfer", .Help = "Sets exit code 9 if no files are transferred, useful in scripts", .Groups = "Config"},
      {.Name = "progress", .Help = "Show progress during transfer", .Groups = "Logging", .ShortOpt = "P"},
      {.Name = "progress_terminal_title", .Help = "Show progress on the terminal title (requires -P/--progress)", .Groups = "Logging"},
      {.Name = "use_cookies", .Help = "Enable session cookiejar", .Groups = "Networking"},
      {.Name = "use_mmap", .Help = "Use mmap allocator (see docs)", .Groups = "Config"},
      {.Name = "max_buffer_memory", .Help = "If set, don't allocate more than this amount of memory as buffers", .Groups = "Config"},
      {.Name = "ca_cert", .Help = "CA certificate used to verify servers", .Groups = "Networking"},
      {.Name = "client_cert", .Help = "Client SSL certificate (PEM) for mutual TLS auth", .Groups = "Networking"},
      {.Name = "client_key", .Help = "Client SSL private key (PEM) for mutual TLS auth", .Groups = "Networking"},
      {.Name = "client_pass", .Help = "Password for client SSL private key (PEM) for mutual TLS auth (obscured)", .Groups = "Networking", .IsPassword = true},
      {.Name = "multi_thread_cutoff", .Help = "Use multi-thread downloads for files above this size", .Groups = "Copy"},
      {.Name = "multi_thread_streams", .Help = "Number of streams to use for multi-thread downloads", .Groups = "Copy"},
      {.Name = "multi_thread_write_buffer_size", .Help = "In memory buffer size for writing when in multi-thread mode", .Groups = "Copy"},
      {.Name = "multi_thread_chunk_size", .Help = "Chunk size for multi-thread downloads / uploads, if not set by filesystem", .Groups = "Copy"},
      {.Name = "use_json_log", .Help = "Use json log format", .Groups = "Logging"},
      {.Name = "order_by", .Help = "Instructions on how to order the transfers, e.g. 'size,descending'", .Groups = "Copy"},
      {.Name = "refresh_times", .Help = "Refresh the modtime of remote files", .Groups = "Copy"},
      {.Name = "no_console", .Help = "Hide console window (supported on Windows only)", .Groups = "Config"},
      {.Name = "fs_cache_expire_duration", .Help = "Cache remotes for this long (0 to disable caching)", .Groups = "Config"},
      {.Name = "fs_cache_expire_interval", .Help = "Interval to check for expired remotes", .Groups = "Config"},
      {.Name = "disable_http2", .Help = "Disable HTTP/2 in the global transport", .Groups = "Networking"},
      {.Name = "human_readable", .Help = "Print numbers in a human-readable format, sizes with suffix Ki|Mi|Gi|Ti|Pi", .Groups = "Config"},
      {.Name = "kv_lock_time", .Help = "Maximum time to keep key-value database locked by process", .Groups = "Config"},
      {.Name = "disable_http_keep_alives", .Help = "Disable HTTP keep-alives and use each connection once.", .Groups = "Networking"},
      {.Name = "metadata", .Help = "If set, preserve metadata when copying objects", .Groups = "Metadata,Copy", .ShortOpt = "M"},
      {.Name = "server_side_across_configs", .Help = "Allow server-side operations (e.g. copy) to work across different configs", .Groups = "Copy"},
      {.Name = "color", .Help = "When to show colors (and other ANSI codes) AUTO|NEVER|ALWAYS", .Groups = "Config"},
      {.Name = "default_time", .Help = "Time to show if modtime is unknown for files and directories", .Groups = "Config,Listing"},
      {.Name = "inplace", .Help = "Download directly to destination file instead of atomic download to temp/rename", .Groups = "Copy"},
      {.Name = "metadata_mapper", .Help = "Program to run to transforming metadata before upload", .Groups = "Metadata"},
      {.Name = "partial_suffix", .Help = "Add partial-suffix to temporary file name when --inplace is not used", .Groups = "Copy"},
      {.Name = "max_connections", .Help = "Maximum number of simultaneous backend API connections, 0 for unlimited.", .Groups = "Networking", .Advanced = true},
      {.Name = "name_transform", .Help = "Transform paths during the copy process.", .Groups = "Copy"},
      {.Name = "http_proxy", .Help = "HTTP proxy URL.", .Groups = "Networking"},
  };
}

// Joins the rows with their defaults by name and keeps the rows in the order they are written. For
// "transfers", the item of that name from a fresh ConfigInfo holds 4, and this value becomes the
// row's Default. Changing a default therefore means changing the initialiser in ConfigInfo, and
// nothing here.
Options MakeTable() {
  // The table is walked in its own order further down and the map serves for look-ups only, so the
  // map's sorting has no effect on the order of the options.
  Options table = Rows();
  // The defaults live once, as the initialisers of ConfigInfo.
  ConfigInfo defaults;
  // The transparent comparator std::less<> lets find compare any string-like key directly, without
  // first building a std::string from it.
  std::map<std::string, AnyValue, std::less<>> by_key;
  // The name is copied into the map while the value is moved out of the item, which is not used
  // again. If two items had one name, emplace would keep the first and drop the second.
  for (auto& item : configstruct::Items(defaults)) by_key.emplace(item.Name, std::move(item.Value));
  // The loop runs over the rows, not over the items: an item without a row is not looked up and
  // does not enter the table, so a new field of ConfigInfo becomes an option of this block only
  // once Rows has a line for it.
  for (Option& o : table) {
    auto it = by_key.find(o.Name);
    // A row whose name matches no item passes without an error here and keeps the Default that
    // Option starts with, so a misspelt name does not show at this point.
    if (it != by_key.end()) o.Default = it->second;
  }
  // The list of dump items comes from DumpFlags at run time, so it can't stand in the literal row.
  // The whole text is assigned, not appended: the opening words written in Rows are replaced, and
  // editing them there alone changes nothing. The result begins "List of items to dump from:
  // headers".
  if (Option* dump = table.Get("dump")) dump->Help = "List of items to dump from: " + DumpFlags::Help();
  return table;
}

// Builds the block around callbacks that capture no record. Each one goes through GetConfig or
// UpdateConfig when it is called, so the block can be built early and kept for the whole run
// without holding on to an outdated record.
OptionsInfo MakeInfo() {
  OptionsInfo info;
  // The name also turns up in messages: a value that can't be loaded is reported as Failed to load
  // "main" default values.
  info.Name = "main";
  // The table is held by shared pointer, so copying an OptionsInfo copies the pointer and not the
  // rows. Whoever needs to change rows has to make a table of their own first, as
  // RegisterMainOptions does.
  info.Options = std::make_shared<Options>(MakeTable());
  // GetConfig is called inside the callback, so the items show the values the record has at the
  // time of the call, not those it had when the block was built.
  info.Items = [] { return ItemsOfCopy(*GetConfig()); };
  // The inner callback holds g by reference, which is valid only while this call lasts, so it must
  // not be stored for later. An error from Set is what the update callback returns, and Fill
  // returns the result of UpdateConfig to its caller.
  info.Fill = [](const config::configmap::Getter& g) {
    return UpdateConfig([&g](ConfigInfo& ci) { return configstruct::Set(g, ci); });
  };
  // The record's own Reload runs as an update, the same route Fill takes, so its changes go to the
  // process-wide record. Here too ctx is captured by reference and must not be used after the
  // call.
  info.Reload = [](const Context& ctx) { return UpdateConfig([&ctx](ConfigInfo& ci) { return ci.Reload(ctx); }); };
  return info;
}

}  // namespace

// Returns one shared block for the whole program. The reference stays valid until exit, but const
// covers only the OptionsInfo itself: the table behind its pointer can still be changed, and such
// a change would be seen by every later caller.
const OptionsInfo& ConfigOptionsInfo() {
  // A static local is initialised on the first call, and the language makes concurrent first calls
  // wait for it. Building the block on demand also keeps it independent of the order in which
  // globals of other source files are initialised.
  static const OptionsInfo info = MakeInfo();
  return info;
}

// The order of the two halves matters. Loading the block also covers its "log_level" row, so a
// level set beforehand could be replaced by the load; set afterwards, the answer of
// InitialLogLevel stands. A value that can't be parsed ends the program with exit code 1 during
// registration, and the level is then not set at all.
void RegisterMainOptions(std::span<const std::string> args) {
  OptionsInfo info = ConfigOptionsInfo();
  // The copy made above still shares its table with the static block. A fresh table keeps whatever
  // is done to the registered rows from showing up in ConfigOptionsInfo.
  info.Options = std::make_shared<Options>(*info.Options);
  RegisterGlobalOptions(std::move(info));
  // With no arguments the environment can still decide: FERROW_LOG_LEVEL=DEBUG gives DEBUG, and
  // without it the level is NOTICE.
  const LogLevel level = InitialLogLevel(args);
  // Only this one field is written, so the other values just loaded remain. The callback has
  // nothing that can fail and returns an empty Error, which means success.
  UpdateConfig([level](ConfigInfo& ci) {
    ci.LogLevel = level;
    return Error{};
  });
}

}  // namespace ferrow::fs
