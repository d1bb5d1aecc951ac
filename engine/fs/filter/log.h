// The filter's log lines. They go through one replaceable sink until the
// filter is wired to the engine's logging entry points; tests capture them.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/strfmt/format.h"

namespace ferrow::fs::filter {

enum class LogLevel { kError, kInfo, kDebug };

// A sink takes the level, the subject (a path, or empty) and the message.
using LogSink = std::function<void(LogLevel, std::string_view subject, std::string_view msg)>;

// SetLogSink replaces the sink and gives the previous one; an empty sink
// restores the default (ERROR and INFO to standard error, DEBUG dropped).
LogSink SetLogSink(LogSink sink);

namespace internal {

bool DebugEnabled();
void Emit(LogLevel level, std::string_view subject, std::string_view msg);

template <class... Args>
void Logf(LogLevel level, std::string_view subject, std::string_view format, const Args&... args) {
  if (level == LogLevel::kDebug && !DebugEnabled()) return;
  Emit(level, subject, strfmt::Sprintf(format, args...));
}

}  // namespace internal
}  // namespace ferrow::fs::filter
