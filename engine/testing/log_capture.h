// Records the log lines a test provokes, at every level, while it lives.
//
//   ferrow::testing::LogCapture log;
//   fs::Logf(nullptr, "hello");
//   EXPECT_TRUE(log.Has("NOTICE: hello"));
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fs/log.h"

namespace ferrow::testing {

class LogCapture {
 public:
  // Installs itself as the log handler with DEBUG switched on; the
  // destructor puts back the previous handler and level.
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<fs::LogRecord> Records() const;
  // The messages, in order.
  std::vector<std::string> Messages() const;
  // The messages logged at level, in order.
  std::vector<std::string> At(fs::LogLevel level) const;
  // "LEVEL: message" lines, LEVEL one of DEBUG, INFO, NOTICE, ERROR,
  // CRITICAL.
  std::vector<std::string> Lines() const;
  // Whether a whole "LEVEL: message" line was logged.
  bool Has(std::string_view line) const;
  // Whether any message holds text.
  bool Logged(std::string_view text) const;
  void Clear();

 private:
  class Handler;
  std::shared_ptr<Handler> handler_;
  std::shared_ptr<fs::LogHandler> previous_;
  fs::LogLevel previous_level_;
};

}  // namespace ferrow::testing
