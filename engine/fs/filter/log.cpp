/*
 * Sends filter log lines to a replaceable sink, or to standard error when none is set. The mutex
 * guards the sink pointer, and an atomic flag mirrors whether one is set, so that debug checks
 * need no lock.
 */
#include "fs/filter/log.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>

namespace ferrow::fs::filter {
namespace {

std::mutex sink_mu;
std::shared_ptr<const LogSink> sink;  // guarded by sink_mu; null: the default
std::atomic<bool> have_sink{false};

std::shared_ptr<const LogSink> CurrentSink() {
  std::lock_guard lock(sink_mu);
  return sink;
}

}  // namespace

LogSink SetLogSink(LogSink next) {
  std::lock_guard lock(sink_mu);
  LogSink previous = sink ? *sink : LogSink();
  sink = next ? std::make_shared<const LogSink>(std::move(next)) : nullptr;
  // Stored while the lock is held, so concurrent replacements cannot leave the flag at odds with
  // the pointer.
  have_sink.store(sink != nullptr, std::memory_order_release);
  return previous;
}

namespace internal {

bool DebugEnabled() { return have_sink.load(std::memory_order_acquire); }

void Emit(LogLevel level, std::string_view subject, std::string_view msg) {
  // The sink runs outside the lock, on a shared copy: it may log or replace itself without
  // deadlock.
  if (auto s = CurrentSink()) {
    (*s)(level, subject, msg);
    return;
  }
  if (level == LogLevel::kDebug) return;
  const char* name = level == LogLevel::kError ? "ERROR" : "INFO";
  if (subject.empty()) {
    std::fprintf(stderr, "%s : %.*s\n", name, static_cast<int>(msg.size()), msg.data());
  } else {
    std::fprintf(stderr, "%s : %.*s: %.*s\n", name, static_cast<int>(subject.size()), subject.data(),
                 static_cast<int>(msg.size()), msg.data());
  }
}

}  // namespace internal
}  // namespace ferrow::fs::filter
