/*
 * Defines the command-line flags that belong to no option block and turns what was parsed into
 * fields of a ConfigInfo. AddFlags binds each flag to a field of one process-wide FlagValues
 * record, parsing writes into that record, and SetFlags reads it afterwards, so the calls must
 * come in that order. The host resolver for --bind is a second piece of process-wide state, which
 * tests can swap. Bad input is reported through Fatalf at the point where it is found, so the
 * helpers return plain values instead of errors.
 */
#include "fs/config/configflags/configflags.h"

#include <array>
#include <charconv>
#include <utility>

#include "base/context/context.h"
#include "base/platform/dirs.h"
#include "base/strfmt/strings.h"
#include "base/strfmt/utf8.h"
#include "fs/config/config.h"
#include "fs/config/flags/flags.h"
#include "fs/features.h"
#include "fs/log.h"
#include "fs/registry.h"
#include "fs/value.h"

namespace ferrow::fs::config::configflags {

namespace {

// The values of the configuration flags, written by parsing.
struct FlagValues {
  // How often -v was given: "-vv" and "-v -v" both count 2.
  int verbose = 0;
  bool quiet = false;
  std::string config_path;
  std::string cache_dir;
  std::string temp_dir;
  bool dump_headers = false;
  bool dump_bodies = false;
  bool delete_before = false;
  bool delete_during = false;
  bool delete_after = false;
  std::string bind_addr;
  std::string disable_features;
  std::vector<std::string> upload_headers;
  std::vector<std::string> download_headers;
  std::vector<std::string> headers;
  std::vector<std::string> metadata_set;
  std::string dscp;
  // The two option flags whose changed mark SetFlags reads. Flags are
  // shared objects, so these outlive the set they were defined in.
  std::shared_ptr<flagset::Flag> log_level;
  std::shared_ptr<flagset::Flag> multi_thread_streams;
};

// The record is built on first use and keeps its address until the process ends. AddFlags hands
// pointers into it to the flag set, so it must not become a local or be replaced by another
// object.
FlagValues& Values() {
  static FlagValues values;
  return values;
}

// A null flag counts as not given, which is the state before AddFlags has run. A value preset
// through the environment counts as given, just like one on the command line.
bool Changed(const std::shared_ptr<flagset::Flag>& flag) { return flag && flag->Changed; }

// Returned by reference so that SetResolver can exchange the stored function in place.
Resolver& CurrentResolver() {
  static Resolver resolver = platform::LookupIP;
  return resolver;
}

// The DSCP class names and their values.
constexpr std::array<std::pair<std::string_view, uint8_t>, 23> kDSCPNames{{
    {"CS0", 0},   {"CS1", 8},   {"CS2", 16},  {"CS3", 24},  {"CS4", 32},  {"CS5", 40},
    {"CS6", 48},  {"BE", 0},    {"DF", 0},    {"AF11", 10}, {"AF12", 12}, {"AF13", 14},
    {"AF21", 18}, {"AF22", 20}, {"AF23", 22}, {"AF31", 26}, {"AF32", 28}, {"AF33", 30},
    {"AF41", 34}, {"AF42", 36}, {"AF43", 38}, {"EF", 46},   {"LE", 1},
}};

// The one address --bind names.
std::vector<uint8_t> BindAddress(const std::string& text) {
  auto addrs = CurrentResolver()(text);
  if (!addrs) Fatalf(nullptr, "--bind: Failed to parse %q as IP address: %v", text, addrs.error());
  // A name that resolves to, say, one IPv4 and one IPv6 address is refused instead of picking one,
  // since BindAddr holds a single address.
  if (addrs->size() != 1) Fatalf(nullptr, "--bind: Expecting 1 IP address for %q but got %d", text, addrs->size());
  return std::move(addrs->front());
}

// Each item is split at its first "=", so "X-Formula=a=b" gives the key "x-formula" and the value
// "a=b". An empty value is accepted; an item without "=" is fatal.
Metadata ParseMetadata(const std::vector<std::string>& items) {
  Metadata m;
  for (const std::string& item : items) {
    std::size_t eq = item.find('=');
    if (eq == std::string::npos) Fatalf(nullptr, "Failed to parse '%s' as metadata key=value.", item);
    // Keys are lower-cased before they are stored, so "Content-Type=x" followed by
    // "content-type=y" leaves one entry, and the later value wins.
    m.insert_or_assign(utf8::ToLower(std::string_view(item).substr(0, eq)), item.substr(eq + 1));
  }
  return m;
}

}  // namespace

void AddFlags(flagset::FlagSet& set) {
  const auto blocks = OptionBlocks();
  const auto main = blocks.find("main");
  // The option block has to be registered before this call, because the next step dereferences its
  // option list.
  if (main == blocks.end() || !main->second->Options) Fatalf(nullptr, "The \"main\" option block is not registered");
  flags::AddFlagsFromOptions(set, "", *main->second->Options);

  FlagValues& v = Values();
  flags::CountVarP(set, &v.verbose, "verbose", "v", "Print lots more stuff (repeat for more)", "Logging,Important");
  flags::BoolVarP(set, &v.quiet, "quiet", "q", false, "Print as little stuff as possible", "Logging");
  // The path flags default to the paths in force now. SetFlags can therefore write all three back
  // without asking whether they were given: an untouched flag sets the path it already had.
  flags::StringVarP(set, &v.config_path, "config", "", GetConfigPath(), "Config file", "Config");
  flags::StringVarP(set, &v.cache_dir, "cache-dir", "", GetCacheDir(), "Directory ferrow will use for caching",
                    "Config");
  flags::StringVarP(set, &v.temp_dir, "temp-dir", "", platform::TempDir(),
                    "Directory ferrow will use for temporary files", "Config");
  flags::BoolVarP(set, &v.dump_headers, "dump-headers", "", false, "Dump HTTP headers - may contain sensitive info",
                  "Debugging");
  flags::BoolVarP(set, &v.dump_bodies, "dump-bodies", "", false,
                  "Dump HTTP headers and bodies - may contain sensitive info", "Debugging");
  flags::BoolVarP(set, &v.delete_before, "delete-before", "", false,
                  "When synchronizing, delete files on destination before transferring", "Sync");
  flags::BoolVarP(set, &v.delete_during, "delete-during", "", false,
                  "When synchronizing, delete files during transfer", "Sync");
  flags::BoolVarP(set, &v.delete_after, "delete-after", "", false,
                  "When synchronizing, delete files on destination after transferring (default)", "Sync");
  flags::StringVarP(set, &v.bind_addr, "bind", "", "",
                    "Local address to bind to for outgoing connections, IPv4, IPv6 or name", "Networking");
  flags::StringVarP(set, &v.disable_features, "disable", "", "",
                    "Disable a comma separated list of features (use --disable help to see a list)", "Config");
  // Headers carry credentials ("Authorization: Bearer ..."): sensitive.
  flags::StringArrayVarP(set, &v.upload_headers, "header-upload", "", {}, "Set HTTP header for upload transactions",
                         "Networking", true);
  flags::StringArrayVarP(set, &v.download_headers, "header-download", "", {},
                         "Set HTTP header for download transactions", "Networking", true);
  flags::StringArrayVarP(set, &v.headers, "header", "", {}, "Set HTTP header for all transactions", "Networking", true);
  flags::StringArrayVarP(set, &v.metadata_set, "metadata-set", "", {}, "Add metadata key=value when uploading",
                         "Metadata");
  flags::StringVarP(set, &v.dscp, "dscp", "", "",
                    "Set DSCP value to connections, value or name, e.g. CS1, LE, DF, AF21", "Networking");

  // These two flags come from the option block, so the lookup works only after AddFlagsFromOptions
  // has defined them. A second AddFlags points both at the flags of the newer set.
  v.log_level = set.Lookup("log-level");
  v.multi_thread_streams = set.Lookup("multi-thread-streams");
}

void SetFlags(ConfigInfo& ci) {
  const FlagValues& v = Values();
  if (v.dump_headers) {
    // The bit is added to the mask, so dump bits already in ci stay set.
    ci.Dump = ci.Dump | DumpHeaders;
    Logf(nullptr, "--dump-headers is obsolete - please use --dump headers instead");
  }
  if (v.dump_bodies) {
    ci.Dump = ci.Dump | DumpBodies;
    Logf(nullptr, "--dump-bodies is obsolete - please use --dump bodies instead");
  }

  // Counts above 2 mean the same as 2. With a count of 0 the level in ci is left alone.
  if (v.verbose >= 2) {
    ci.LogLevel = LogLevelDebug;
  } else if (v.verbose == 1) {
    ci.LogLevel = LogLevelInfo;
  }
  if (v.quiet) {
    if (v.verbose > 0) Fatalf(nullptr, "Can't set -v and -q");
    ci.LogLevel = LogLevelError;
  }
  // The value of --log-level is not copied here, as it reaches the record with its option block.
  // Only its mixing with -v or -q is refused, and a preset in the environment is enough to trigger
  // that.
  if (Changed(v.log_level)) {
    if (v.verbose > 0) Fatalf(nullptr, "Can't set -v and --log-level");
    if (v.quiet) Fatalf(nullptr, "Can't set -q and --log-level");
  }

  // Each switch counts as 0 or 1, so a sum of 2 or 3 means that switches were combined.
  if (int(v.delete_before) + int(v.delete_during) + int(v.delete_after) > 1) {
    Fatalf(nullptr, "Only one of --delete-before, --delete-during or --delete-after can be used.");
  }
  // Runs on each call, so without any switch the mode becomes DeleteModeAfter whatever ci held
  // before.
  ci.DeleteMode = v.delete_before ? DeleteModeBefore : v.delete_during ? DeleteModeDuring : DeleteModeAfter;

  if (!v.bind_addr.empty()) ci.BindAddr = BindAddress(v.bind_addr);

  if (!v.disable_features.empty()) {
    // The list of features goes out through Fatalf, so asking for help also ends the program with
    // exit code 1.
    if (v.disable_features == "help") {
      Fatalf(nullptr, "Possible backend features are: %s\n", strfmt::Join(Features::List(), ", "));
    }
    // The flag replaces the list in ci. Items are not trimmed and empty ones are kept: "Copy,
    // move,,ListR" gives "Copy", " move", "" and "ListR".
    ci.DisableFeatures.clear();
    for (std::string_view item : strfmt::Split(v.disable_features, ",")) ci.DisableFeatures.emplace_back(item);
  }

  // Each header flag that was given replaces its own list; one left out keeps what ci holds.
  if (!v.upload_headers.empty()) ci.UploadHeaders = ParseHeaders(v.upload_headers);
  if (!v.download_headers.empty()) ci.DownloadHeaders = ParseHeaders(v.download_headers);
  if (!v.headers.empty()) ci.Headers = ParseHeaders(v.headers);

  if (!v.metadata_set.empty()) {
    ci.MetadataSet = ParseMetadata(v.metadata_set);
    Debugf(nullptr, "MetadataUpload %v", ci.MetadataSet);
  }

  if (!v.dscp.empty()) {
    std::optional<uint8_t> dscp = parseDSCP(v.dscp);
    if (!dscp) Fatalf(nullptr, "--dscp: Invalid DSCP name: %v", v.dscp);
    // The DSCP value fills the upper six bits of the traffic class byte: 46 becomes 184. The
    // largest value, 63, becomes 252 and still fits.
    ci.TrafficClass = static_cast<uint8_t>(*dscp << 2);
  }

  if (Error err = SetConfigPath(v.config_path)) {
    Fatalf(nullptr, "--config: Failed to set %q as config path: %v", v.config_path, err);
  }
  if (Error err = SetCacheDir(v.cache_dir)) {
    Fatalf(nullptr, "--cache-dir: Failed to set %q as cache dir: %v", v.cache_dir, err);
  }
  if (Error err = SetTempDir(v.temp_dir)) {
    Fatalf(nullptr, "--temp-dir: Failed to set %q as temp dir: %v", v.temp_dir, err);
  }

  ci.MultiThreadSet = Changed(v.multi_thread_streams);

  // Comes last so that the reload sees the fields set above; for example, it raises the log level
  // when dump bits are set.
  if (Error err = ci.Reload(context::Background())) Fatalf(nullptr, "Failed to reload config changes: %v", err);
}

void SetFlags() {
  (void)UpdateConfig([](ConfigInfo& ci) {
    SetFlags(ci);
    // There is no error to pass on, because faults end the program inside SetFlags(ci). That is
    // also why the result of UpdateConfig is dropped.
    return Error{};
  });
}

std::vector<std::shared_ptr<HTTPOption>> ParseHeaders(const std::vector<std::string>& headers) {
  std::vector<std::shared_ptr<HTTPOption>> out;
  out.reserve(headers.size());
  for (const std::string& header : headers) {
    std::size_t colon = header.find(':');
    if (colon == std::string::npos) {
      Fatalf(nullptr, "Failed to parse '%s' as an HTTP header. Expecting a string like: 'Content-Encoding: gzip'",
             header);
    }
    std::string_view text = header;
    // Only the first colon splits, so "X-Time: 12:30:00" keeps "12:30:00" as its value. An empty
    // key or value is accepted.
    out.push_back(std::make_shared<HTTPOption>(std::string(TrimSpace(text.substr(0, colon))),
                                               std::string(TrimSpace(text.substr(colon + 1)))));
  }
  return out;
}

std::optional<uint8_t> parseDSCP(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must use up the whole text and stay below 64, so "063" is 63 while "46 " and "+5"
  // are not numbers here. Rejected text, "64" included, still goes through the class names below
  // and matches none of them.
  if (ec == std::errc() && end == text.data() + text.size() && !text.empty() && value < 64) {
    return static_cast<uint8_t>(value);
  }
  for (const auto& [name, dscp] : kDSCPNames) {
    if (utf8::EqualFold(name, text)) return dscp;
  }
  return std::nullopt;
}

Resolver SetResolver(Resolver resolver) {
  // An empty function is never stored, so BindAddress can call the resolver without a check.
  if (!resolver) resolver = platform::LookupIP;
  return std::exchange(CurrentResolver(), std::move(resolver));
}

}  // namespace ferrow::fs::config::configflags
