#include "testing/log_capture.h"

#include <algorithm>
#include <mutex>

namespace ferrow::testing {

class LogCapture::Handler final : public fs::LogHandler {
 public:
  bool Enabled(int) const override { return true; }
  void Handle(const fs::LogRecord& r) override {
    std::lock_guard lock(mu_);
    records_.push_back(r);
  }
  std::vector<fs::LogRecord> Records() const {
    std::lock_guard lock(mu_);
    return records_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    records_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<fs::LogRecord> records_;
};

namespace {

std::string LevelName(int slog) {
  using namespace fs;
  if (slog <= LogLevelToSlog(LogLevelDebug)) return "DEBUG";
  if (slog <= LogLevelToSlog(LogLevelInfo)) return "INFO";
  if (slog <= LogLevelToSlog(LogLevelNotice)) return "NOTICE";
  if (slog <= LogLevelToSlog(LogLevelError)) return "ERROR";
  return "CRITICAL";
}

}  // namespace

LogCapture::LogCapture()
    : handler_(std::make_shared<Handler>()),
      previous_(fs::SetLogHandler(handler_)),
      previous_level_(fs::ConfiguredLogLevel()) {
  fs::detail::SetConfiguredLogLevel(fs::LogLevelDebug);
}

LogCapture::~LogCapture() {
  fs::SetLogHandler(previous_);
  fs::detail::SetConfiguredLogLevel(previous_level_);
}

std::vector<fs::LogRecord> LogCapture::Records() const { return handler_->Records(); }

std::vector<std::string> LogCapture::Messages() const {
  std::vector<std::string> out;
  for (const fs::LogRecord& r : Records()) out.push_back(r.message);
  return out;
}

std::vector<std::string> LogCapture::At(fs::LogLevel level) const {
  std::vector<std::string> out;
  for (const fs::LogRecord& r : Records()) {
    if (r.level == fs::LogLevelToSlog(level)) out.push_back(r.message);
  }
  return out;
}

std::vector<std::string> LogCapture::Lines() const {
  std::vector<std::string> out;
  for (const fs::LogRecord& r : Records()) out.push_back(LevelName(r.level) + ": " + r.message);
  return out;
}

bool LogCapture::Has(std::string_view line) const {
  auto lines = Lines();
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

bool LogCapture::Logged(std::string_view text) const {
  auto messages = Messages();
  return std::any_of(messages.begin(), messages.end(),
                     [text](const std::string& m) { return m.find(text) != std::string::npos; });
}

void LogCapture::Clear() { handler_->Clear(); }

}  // namespace ferrow::testing
