// Helpers for the configuration packages' tests: a scratch folder, a log
// that records what was logged, and whole-file reads and writes.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/platform/fd.h"
#include "testing/log_capture.h"

namespace ferrow::fs::config::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ferrow-config-XXXXXX").string();
    if (platform::CreateTempDir(tmpl) == 0) path_ = tmpl;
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

using LogCapture = ferrow::testing::LogCapture;

// A LogCapture for a test's scope, used through "->".
class ScopedLogCapture {
 public:
  LogCapture* operator->() { return &capture_; }

 private:
  LogCapture capture_;
};

}  // namespace ferrow::fs::config::testing
