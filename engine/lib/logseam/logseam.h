// The door through which the engine's low-level libraries log: their lines
// go to the engine's log, unless a test installs a function of its own to
// catch them.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "fs/log.h"

namespace ferrow::lib::logseam {

enum class Level { kDebug, kInfo, kNotice, kError };

// Called with the level, the subject the line is about ("" for none) and the
// formatted text.
using Func = std::function<void(Level, std::string_view subject, const std::string& text)>;

namespace detail {
struct State {
  std::mutex mu;
  Func func;
};
inline State& Get() {
  static State state;
  return state;
}
}  // namespace detail

// Set installs a function that takes the lines instead of the log; an
// empty function gives them back to the log.
inline void Set(Func f) {
  auto& s = detail::Get();
  std::lock_guard lock(s.mu);
  s.func = std::move(f);
}

inline void Log(Level level, std::string_view subject, const std::string& text) {
  Func f;
  {
    auto& s = detail::Get();
    std::lock_guard lock(s.mu);
    f = s.func;
  }
  if (f) {
    f(level, subject, text);
    return;
  }
  const fs::LogLevel l = level == Level::kDebug    ? fs::LogLevelDebug
                         : level == Level::kInfo   ? fs::LogLevelInfo
                         : level == Level::kNotice ? fs::LogLevelNotice
                                                   : fs::LogLevelError;
  if (subject.empty()) {
    fs::LogLevelPrintf(l, nullptr, "%s", text);
  } else {
    fs::LogLevelPrintf(l, std::string(subject), "%s", text);
  }
}

}  // namespace ferrow::lib::logseam
