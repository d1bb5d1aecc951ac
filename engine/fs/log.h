// Logging entry points: one leveled function, a helper per level, a fatal
// one that ends the process, and a pretty-printer for structured values.
//
//   fs::Debugf(f, "Reading %q", remote);              // f names the line's subject
//   fs::Errorf(nullptr, "Failed to copy: %v", err);   // no subject
//
// A call below the configured level (the global log_level option) costs one
// atomic read: it is neither formatted nor handed over. A call that passes
// becomes one LogRecord handed to the process-wide LogHandler, which decides
// the rest (text or JSON lines, destinations).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/strfmt/format.h"
#include "base/time/time.h"
#include "fs/choices.h"
#include "fs/log_value.h"

namespace ferrow::fs {

// LogLevelToSlog gives the level number a record carries: EMERGENCY 20,
// ALERT 16, CRITICAL 12, ERROR 8, WARNING 4, NOTICE 2, INFO 0, DEBUG -4,
// OFF 24; a value beyond the list gives 8.
int LogLevelToSlog(LogLevel level);

// One attribute of a record.
struct LogAttr {
  std::string key;
  LogAttrValue value;
};

// What one log call hands to the handler.
struct LogRecord {
  time::Time time;
  int level = 0;  // the LogLevelToSlog number
  std::string message;
  // The call's structured values in argument order, then, when the call
  // names a subject, "object" (its %+v text) and "objectType" (its %T name).
  std::vector<LogAttr> attrs;
  std::source_location source;
};

// The process-wide output of log records.
class LogHandler {
 public:
  virtual ~LogHandler() = default;
  // Whether a record of this level number would be written; asked before
  // the record is built.
  virtual bool Enabled(int level) const = 0;
  // Writes one record; called from any thread.
  virtual void Handle(const LogRecord& record) = 0;
};

// The handler in use; until one is set, a plain text handler on standard
// error whose threshold follows the configured log level.
std::shared_ptr<LogHandler> GetLogHandler();
// SetLogHandler replaces the handler (nullptr restores the plain one) and
// gives the previous one.
std::shared_ptr<LogHandler> SetLogHandler(std::shared_ptr<LogHandler> handler);

// The configured log level: the log_level option of the global options,
// mirrored here so that the level test is one read.
LogLevel ConfiguredLogLevel();

// A format string together with where the call was made.
struct LogFormat {
  template <class S>
    requires std::is_convertible_v<const S&, std::string_view>
  LogFormat(const S& s, std::source_location loc = std::source_location::current())  // NOLINT: implicit by design
      : format(s), source(loc) {}
  std::string_view format;
  std::source_location source;
};

namespace detail {

extern std::atomic<uint8_t> g_log_level;
void SetConfiguredLogLevel(LogLevel level);

inline bool LevelPasses(LogLevel level) {
  return g_log_level.load(std::memory_order_relaxed) >= level.Index();
}

template <class S>
bool IsNoSubject(const S& s) {
  using U = std::remove_cvref_t<S>;
  if constexpr (std::is_same_v<U, std::nullptr_t>) {
    return true;
  } else if constexpr (std::is_pointer_v<U> || strfmt::detail::IsSmartPtr<U>::value) {
    return s == nullptr;
  } else {
    return false;
  }
}

template <class S>
void AddSubject(LogRecord& r, const S& subject) {
  if constexpr (std::is_same_v<std::remove_cvref_t<S>, std::nullptr_t>) return;
  else {
    if (IsNoSubject(subject)) return;
    r.attrs.push_back({"object", LogAttrValue::Of(strfmt::Sprintf("%+v", subject))});
    r.attrs.push_back({"objectType", LogAttrValue::Of(strfmt::TypeName(subject))});
  }
}

template <class A>
void AddItem(LogRecord& r, const A& arg) {
  if constexpr (std::is_same_v<std::remove_cvref_t<A>, LogValueItem>) r.attrs.push_back({arg.key, arg.value});
}

time::Time LogNow();

[[noreturn]] void ExitFatal();

}  // namespace detail

// LogPrintf formats and hands the record over whatever the configured level.
template <class S, class... Args>
void LogPrintf(LogLevel level, const S& subject, LogFormat format, const Args&... args) {
  const int slog = LogLevelToSlog(level);
  const std::shared_ptr<LogHandler> handler = GetLogHandler();
  if (!handler->Enabled(slog)) return;
  LogRecord r;
  r.time = detail::LogNow();
  r.level = slog;
  r.message = strfmt::Sprintf(format.format, args...);
  (detail::AddItem(r, args), ...);
  detail::AddSubject(r, subject);
  r.source = format.source;
  handler->Handle(r);
}

// LogLevelPrintf is LogPrintf when the configured level takes level.
template <class S, class... Args>
void LogLevelPrintf(LogLevel level, const S& subject, LogFormat format, const Args&... args) {
  if (detail::LevelPasses(level)) LogPrintf(level, subject, format, args...);
}

// LogPrint hands text over unformatted, whatever the configured level.
template <class S>
void LogPrint(LogLevel level, const S& subject, std::string_view text,
              std::source_location loc = std::source_location::current()) {
  const int slog = LogLevelToSlog(level);
  const std::shared_ptr<LogHandler> handler = GetLogHandler();
  if (!handler->Enabled(slog)) return;
  LogRecord r;
  r.time = detail::LogNow();
  r.level = slog;
  r.message = std::string(text);
  detail::AddSubject(r, subject);
  r.source = loc;
  handler->Handle(r);
}

template <class S, class... Args>
void Errorf(const S& subject, LogFormat format, const Args&... args) {
  LogLevelPrintf(LogLevelError, subject, format, args...);
}
// Logf logs at NOTICE, shown by default.
template <class S, class... Args>
void Logf(const S& subject, LogFormat format, const Args&... args) {
  LogLevelPrintf(LogLevelNotice, subject, format, args...);
}
template <class S, class... Args>
void Infof(const S& subject, LogFormat format, const Args&... args) {
  LogLevelPrintf(LogLevelInfo, subject, format, args...);
}
template <class S, class... Args>
void Debugf(const S& subject, LogFormat format, const Args&... args) {
  LogLevelPrintf(LogLevelDebug, subject, format, args...);
}

// Fatal logs text at CRITICAL (when the configured level takes it) and ends
// the process with exit code 1 at once: no exit handler runs.
template <class S>
[[noreturn]] void Fatal(const S& subject, std::string_view text,
                        std::source_location loc = std::source_location::current()) {
  if (detail::LevelPasses(LogLevelCritical)) LogPrint(LogLevelCritical, subject, text, loc);
  detail::ExitFatal();
}
template <class S, class... Args>
[[noreturn]] void Fatalf(const S& subject, LogFormat format, const Args&... args) {
  if (detail::LevelPasses(LogLevelCritical)) LogPrintf(LogLevelCritical, subject, format, args...);
  detail::ExitFatal();
}

namespace detail {
// The JSON text indented with a tab per level, or nothing when it is not
// JSON or is an empty object or array.
std::optional<std::string> IndentJSON(std::string_view json);
}  // namespace detail

// PrettyPrint logs a value as indented JSON, with label as the subject;
// a value without a useful JSON form is logged in its %+v form.
template <class T>
void PrettyPrint(const T& value, std::string_view label, LogLevel level,
                 std::source_location loc = std::source_location::current()) {
  if (!detail::LevelPasses(level)) return;
  std::string json;
  AppendJSON(json, value);
  if (auto indented = detail::IndentJSON(json)) {
    LogPrintf(level, label, LogFormat("\n%s\n", loc), *indented);
  } else {
    LogPrintf(level, label, LogFormat("\n%+v\n", loc), value);
  }
}

}  // namespace ferrow::fs
