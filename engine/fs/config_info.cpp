/*
 * Holds the process-wide options record and gives callers either it or the private copy their
 * context carries. Readers share immutable snapshots through a per-thread cache; writers build a
 * whole new record under one mutex and publish it, moving a counter that makes the caches refresh.
 * Publishing does not normalise the record, so code that changes options has to run Reload itself.
 */
#include "fs/config_info.h"

#include "lib/pool/pool.h"

#include <atomic>
#include <charconv>
#include <mutex>

#include "base/environ/environ.h"
#include "base/sync/snapshot.h"
#include "fs/log.h"

namespace ferrow::fs::config::configstruct {
// Pairs with the extern template declaration in the header, which keeps other units from
// instantiating this; without it their calls would not link.
template std::vector<Item> Items<fs::ConfigInfo>(fs::ConfigInfo& rec);
}  // namespace ferrow::fs::config::configstruct

namespace ferrow::fs {

namespace {

// The key under which a context carries its record.
const ContextKey<ConfigInfoPtr> kConfigContextKey;

// The process-wide record, published whole; writers serialise on the mutex.
sync::Snapshot<const ConfigInfo>& GlobalSlot() {
  static sync::Snapshot<const ConfigInfo> slot{std::make_shared<const ConfigInfo>()};
  return slot;
}
std::mutex& WriterMutex() {
  static std::mutex mu;
  return mu;
}

// Moves on after each publication, so that a thread knows when the copy of
// the record it keeps is no longer the current one.
std::atomic<uint64_t> publications{1};

// Callers hold WriterMutex, or two publications could interleave and leave one's log level beside
// the other's record. The counter moves after the store: the other way round, a reader could keep
// the old record under the new number until the next publication.
void Publish(ConfigInfoPtr ci) {
  detail::SetConfiguredLogLevel(ci->LogLevel);
  GlobalSlot().Store(std::move(ci));
  publications.fetch_add(1, std::memory_order_release);
}

constexpr std::size_t kMaxPartialSuffix = 16;

}  // namespace

std::function<std::optional<std::string>(std::string_view, std::string_view)> FileGetHook =
    [](std::string_view, std::string_view) -> std::optional<std::string> { return std::nullopt; };
std::function<Error(std::string_view, std::string_view, std::string_view)> FileSetHook =
    [](std::string_view, std::string_view, std::string_view) { return errors::Text("no config file set handler"); };
std::function<bool(std::string_view)> FileHasSectionHook = [](std::string_view) { return false; };
std::function<Error(const Context&, Error)> ErrorCountHook = [](const Context&, Error err) { return err; };
std::function<Error(const ConfigInfo&)> LogReloadHook = [](const ConfigInfo&) { return Error{}; };

ConfigInfoPtr GetConfig() {
  // Read for every file of a run: each thread keeps the record it last
  // loaded and takes the slot's lock only after a publication.
  thread_local ConfigInfoPtr kept;
  // Starts below the counter's initial 1, so a thread's first call loads the record.
  thread_local uint64_t keptAt = 0;
  const uint64_t now = publications.load(std::memory_order_acquire);
  if (now != keptAt) {
    // A publication between the counter read and this load just pairs a newer record with an older
    // number; the next call loads again.
    kept = GlobalSlot().Load();
    keptAt = now;
  }
  return kept;
}

ConfigInfoPtr GetConfig(const Context& ctx) {
  if (const ConfigInfoPtr* ci = ctx.Value(kConfigContextKey)) return *ci;
  return GetConfig();
}

std::pair<Context, std::shared_ptr<ConfigInfo>> AddConfig(const Context& ctx) {
  auto copy = std::make_shared<ConfigInfo>(*GetConfig(ctx));
  // The context and the returned pointer share one object, so changes made through the pointer
  // show in the context.
  Context out = context::WithValue(ctx, kConfigContextKey, ConfigInfoPtr(copy));
  return {std::move(out), std::move(copy)};
}

Context CopyConfig(const Context& dst, const Context& src) {
  const ConfigInfoPtr* ci = src.Value(kConfigContextKey);
  if (ci == nullptr) return dst;
  return context::WithValue(dst, kConfigContextKey, *ci);
}

Error UpdateConfig(const std::function<Error(ConfigInfo&)>& fn) {
  // Held from the read to the publication, so that concurrent updates don't lose each other's
  // changes. fn runs under this non-recursive mutex and must not call UpdateConfig or SetConfig.
  std::lock_guard lock(WriterMutex());
  auto copy = std::make_shared<ConfigInfo>(*GetConfig());
  Error err = fn(*copy);
  Publish(std::move(copy));
  return err;
}

void SetConfig(ConfigInfo ci) {
  std::lock_guard lock(WriterMutex());
  Publish(std::make_shared<const ConfigInfo>(std::move(ci)));
}

Error ConfigInfo::Reload(const Context&) {
  if (Dump.Uint64() != 0 && LogLevel != LogLevelDebug) {
    Logf(nullptr, "Automatically setting -vv as --dump is enabled");
    LogLevel = LogLevelDebug;
  }
  if ((DryRun || Interactive) && StatsLogLevel.Index() > LogLevelNotice.Index()) StatsLogLevel = LogLevelNotice;
  if (!CompareDest.empty() && !CopyDest.empty()) return errors::New("can't use --compare-dest with --copy-dest");
  // A limit below one buffer would make every buffer request wait for ever.
  if (Error err = lib::pool::CheckMaxBufferMemory(MaxBufferMemory.Int64())) return err;
  // The filled-in format stays in the record, so a later Reload takes the first branch; switching
  // the date off means clearing both fields.
  if (!StatsOneLineDateFormat.empty()) {
    StatsOneLineDate = true;
    StatsOneLine = true;
  } else if (StatsOneLineDate) {
    StatsOneLineDateFormat = "2006/01/02 15:04:05 - ";
    StatsOneLine = true;
  }
  // Counted in bytes: the default ".partial" is 8, 16 still passes and 17 fails.
  if (PartialSuffix.size() > kMaxPartialSuffix) {
    return errors::New("--partial-suffix: Expecting suffix length not greater than %d but got %d", kMaxPartialSuffix,
                       PartialSuffix.size());
  }
  // Chunks of no bytes would never cover a file.
  if (MultiThreadChunkSize.Int64() < 1) {
    return errors::New("--multi-thread-chunk-size: Expecting a size of at least 1 byte but got %v",
                       MultiThreadChunkSize);
  }
  if (DataRateUnit != "bits" && DataRateUnit != "bytes") {
    Errorf(nullptr, "Unknown unit %q passed to --stats-unit. Defaulting to bytes.", DataRateUnit);
    DataRateUnit = "bytes";
  }
  for (int* n : {&Retries, &LowLevelRetries, &Transfers, &Checkers}) {
    if (*n <= 0) *n = 1;
  }
  // Runs last so that the hook sees the corrected values; an earlier error return skips it.
  return LogReloadHook(*this);
}

time::Duration ConfigInfo::TimeoutOrInfinite() const {
  if (Timeout.Nanoseconds() <= 0) return 36500 * 24 * time::Hour;
  return Timeout.AsDuration();
}

LogLevel InitialLogLevel(std::span<const std::string> args, std::optional<std::string_view> env_log_level) {
  bool debug = false;
  for (std::size_t i = 0; i < args.size() && !debug; ++i) {
    std::string_view a = args[i];
    // The search starts after the dash, so "-vvv" matches but "-vvx" does not.
    if (a.size() >= 3 && a.starts_with("-vv") && a.find_first_not_of('v', 1) == std::string_view::npos) {
      debug = true;
    } else if (a == "--log-level=DEBUG") {
      debug = true;
    } else if (a == "--log-level" && i + 1 < args.size() && args[i + 1] == "DEBUG") {
      debug = true;
    } else if (a.starts_with("--verbose=")) {
      std::string_view digits = a.substr(10);
      long long n = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      // The whole value must parse: "--verbose=2" gives DEBUG, while "2x", an empty value or an
      // overflowing number is ignored.
      if (ec == std::errc() && end == digits.data() + digits.size() && !digits.empty() && n > 1) debug = true;
    }
  }
  // Either source can only raise the level: "--log-level=ERROR" does not cancel a DEBUG from the
  // variable.
  if (env_log_level && *env_log_level == "DEBUG") debug = true;
  return debug ? LogLevelDebug : LogLevelNotice;
}

LogLevel InitialLogLevel(std::span<const std::string> args) {
  std::optional<std::string> env = environ::Lookup("FERROW_LOG_LEVEL");
  // The view points into env, which outlives the call.
  return InitialLogLevel(args, env ? std::optional<std::string_view>(*env) : std::nullopt);
}

}  // namespace ferrow::fs
