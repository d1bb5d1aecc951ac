// The door through which the engine's low-level libraries log, until the
// process-wide logger takes it over: the logger installs one function at
// start-up, and until then every line is dropped.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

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

// Set installs the logger; an empty function drops lines again.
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
  if (f) f(level, subject, text);
}

}  // namespace ferrow::lib::logseam
