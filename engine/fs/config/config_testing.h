// Helpers for the configuration packages' tests: a scratch folder, a log
// that records what was logged, and whole-file reads and writes.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "fs/log.h"

namespace ferrow::fs::config::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ferrow-config-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }
  const std::string& path() const { return path_; }
  // The names in the folder, sorted.
  std::vector<std::string> List() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(path_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  std::string path_;
};

inline void WriteFile(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces a file the way another process's safe save does: a new file
// moved over the old one.
inline void ReplaceFile(const std::string& path, std::string_view content) {
  WriteFile(path + ".tmp-other", content);
  std::filesystem::rename(path + ".tmp-other", path);
}

// Records every log line, at DEBUG and above, while it lives.
class LogCapture : public LogHandler {
 public:
  static std::shared_ptr<LogCapture> Start() {
    auto capture = std::make_shared<LogCapture>();
    capture->previous_ = SetLogHandler(capture);
    fs::detail::SetConfiguredLogLevel(LogLevelDebug);
    return capture;
  }
  ~LogCapture() override = default;
  void Stop() {
    SetLogHandler(previous_);
    fs::detail::SetConfiguredLogLevel(LogLevelNotice);
  }
  bool Enabled(int) const override { return true; }
  void Handle(const LogRecord& r) override {
    std::lock_guard lock(mu_);
    lines_.push_back(LevelName(r.level) + ": " + r.message);
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool Has(std::string_view line) {
    auto lines = Lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  static std::string LevelName(int slog) {
    if (slog <= LogLevelToSlog(LogLevelDebug)) return "DEBUG";
    if (slog <= LogLevelToSlog(LogLevelNotice)) return "NOTICE";
    if (slog <= LogLevelToSlog(LogLevelError)) return "ERROR";
    return "CRITICAL";
  }
  std::shared_ptr<LogHandler> previous_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Starts a LogCapture for a test and stops it at the end.
class ScopedLogCapture {
 public:
  ScopedLogCapture() : capture_(LogCapture::Start()) {}
  ~ScopedLogCapture() { capture_->Stop(); }
  LogCapture* operator->() { return capture_.get(); }

 private:
  std::shared_ptr<LogCapture> capture_;
};

}  // namespace ferrow::fs::config::testing
