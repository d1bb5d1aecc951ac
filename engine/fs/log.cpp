/*
 * Keeps the process-wide state that log calls share, an atomic level and a replaceable handler,
 * and does the non-template part of their work. A log call tests the level, loads the handler as a
 * shared pointer, so that a swap on another thread can't free it in mid-call, and hands it a
 * record. Until a handler is set, records go to standard error as plain text.
 */
#include "fs/log.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/strfmt/utf8.h"
#include "base/sync/snapshot.h"
#include "base/time/clock.h"

namespace ferrow::fs {

namespace detail {

std::atomic<uint8_t> g_log_level{LogLevelNotice.Index()};

void SetConfiguredLogLevel(LogLevel level) { g_log_level.store(level.Index(), std::memory_order_relaxed); }

}  // namespace detail

LogLevel ConfiguredLogLevel() { return LogLevel(detail::g_log_level.load(std::memory_order_relaxed)); }

int LogLevelToSlog(LogLevel level) {
  // Indexed by LogLevel index, which grows with verbosity, while these numbers grow with severity.
  // OFF stands apart: as a threshold, 24 lies above EMERGENCY's 20, so it stops even that.
  static constexpr int kSlog[] = {20, 16, 12, 8, 4, 2, 0, -4, 24};
  return level.Index() < std::size(kSlog) ? kSlog[level.Index()] : 8;
}

namespace {

std::string_view SlogLevelName(int level) {
  switch (level) {
    case 20: return "EMERGENCY";
    case 16: return "ALERT";
    case 12: return "CRITICAL";
    case 8: return "ERROR";
    case 4: return "WARNING";
    case 2: return "NOTICE";
    case 0: return "INFO";
    case -4: return "DEBUG";
    default: return "OFF";
  }
}

// The plain handler used until the log output is set up: one text line per
// record on standard error, "2006/01/02 15:04:05 NOTICE: subject: message".
class StderrHandler final : public LogHandler {
 public:
  bool Enabled(int level) const override { return level >= LogLevelToSlog(ConfiguredLogLevel()); }

  void Handle(const LogRecord& r) override {
    std::string line = r.time.Format("2006/01/02 15:04:05");
    line += ' ';
    line += SlogLevelName(r.level);
    line += ": ";
    for (const LogAttr& a : r.attrs) {
      if (a.key == "object") {
        line += a.value.String();
        line += ": ";
      }
    }
    line += r.message;
    while (!line.empty() && line.back() == '\n') line.pop_back();
    // Exactly one line feed ends the record: the loop has taken off those the message carried, so
    // "x" and "x\n\n" print alike.
    line += '\n';
    std::lock_guard lock(mu_);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }

 private:
  std::mutex mu_;
};

std::shared_ptr<LogHandler> PlainHandler() {
  static const auto handler = std::make_shared<StderrHandler>();
  return handler;
}

sync::Snapshot<LogHandler>& HandlerSlot() {
  static sync::Snapshot<LogHandler> slot{PlainHandler()};
  return slot;
}

}  // namespace

std::shared_ptr<LogHandler> GetLogHandler() { return HandlerSlot().Load(); }

std::shared_ptr<LogHandler> SetLogHandler(std::shared_ptr<LogHandler> handler) {
  // Keeps null out of the slot, since LogPrintf calls through the loaded pointer without testing
  // it.
  if (!handler) handler = PlainHandler();
  return HandlerSlot().Exchange(std::move(handler));
}

namespace detail {

time::Time LogNow() { return time::SystemClock().Now(); }

void ExitFatal() {
  // _Exit need not flush stdio buffers, so text still held in them could be lost without this.
  std::fflush(nullptr);
  std::_Exit(1);
}

std::optional<std::string> IndentJSON(std::string_view json) {
  auto doc = nlohmann::ordered_json::parse(json, nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  // An empty container sends PrettyPrint to its %+v form; a bare scalar such as 5 still counts as
  // JSON.
  if ((doc.is_object() || doc.is_array()) && doc.empty()) return std::nullopt;
  return doc.dump(1, '\t', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace detail

std::string LogAttrValue::String() const {
  if (!ops_) return "<nil>";
  std::string out;
  strfmt::Spec spec;
  strfmt::State st(out, spec);
  ops_->format(st, ptr_.get());
  return out;
}

void LogAttrValue::Format(strfmt::State& st) const {
  if (!ops_) {
    st.Pad("<nil>");
    return;
  }
  ops_->format(st, ptr_.get());
}

void LogAttrValue::AppendJSON(std::string& out, Style style) const {
  if (!ops_) {
    out += "null";
    return;
  }
  ops_->json(out, ptr_.get(), style);
}

}  // namespace ferrow::fs
