// Captures the log lines a filter test provokes, at every level.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fs/log.h"

namespace ferrow::fs::filter {

// Installs its own handler for as long as it lives, so nested captures must end in reverse order.
class LogCapture {
 public:
  // handler_ is declared before previous_ and so is ready when SetLogHandler receives it.
  LogCapture() : handler_(std::make_shared<Handler>()), previous_(SetLogHandler(handler_)) {
    detail::SetConfiguredLogLevel(LogLevelDebug);
  }
  ~LogCapture() {
    // The handler goes back to the one found at construction, the level to a fixed Notice.
    SetLogHandler(previous_);
    detail::SetConfiguredLogLevel(LogLevelNotice);
  }
  // The messages logged at level, in order.
  std::vector<std::string> At(LogLevel level) {
    std::lock_guard lock(handler_->mu);
    std::vector<std::string> out;
    for (const LogRecord& r : handler_->records) {
      // Records hold the converted level, so the wanted one is converted before comparing.
      if (r.level == LogLevelToSlog(level)) out.push_back(r.message);
    }
    return out;
  }

 private:
  struct Handler : LogHandler {
    bool Enabled(int) const override { return true; }
    void Handle(const LogRecord& r) override {
      std::lock_guard lock(mu);
      records.push_back(r);
    }
    std::mutex mu;
    std::vector<LogRecord> records;
  };
  std::shared_ptr<Handler> handler_;
  std::shared_ptr<LogHandler> previous_;
};

}  // namespace ferrow::fs::filter
