// A folder of the test's own under the system's temporary folder: made
// with a name no other process or test has, removed with all it holds
// when the holder ends.
//
//   testing::TempDir dir("ferrow-drive-");
//   std::string key = dir.Write("key.json", "{}");
#pragma once

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "base/platform/fd.h"
#include "testing/utf8_path.h"

namespace ferrow::testing {

class TempDir {
 public:
  // The folder's name is prefix and six random characters.
  explicit TempDir(std::string_view prefix = "ferrow-test-") {
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
    if (platform::CreateTempDir(tmpl) != 0) throw std::runtime_error("mkdtemp failed for " + tmpl);
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The path of name inside the folder.
  std::string operator/(std::string_view name) const { return (path_ / std::string(name)).string(); }
  // Write makes the file name with data and gives its path.
  std::string Write(std::string_view name, std::string_view data) const {
    const std::string p = *this / name;
    std::ofstream(p, std::ios::binary) << data;
    return p;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace ferrow::testing
