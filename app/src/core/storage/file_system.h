// The app's door to the file system: the few steps its files need, behind
// one small interface so that tests can fail any of them. The platform's
// implementation (POSIX or Windows) is in src/core/platform/file_system.cpp.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace pellumar {

namespace fs = std::filesystem;

// A failure of the platform, with its own text ("Could not … : <reason>").
class FileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Creates the folder and any missing parents, each readable by the owner
  // alone (0700); folders that exist are left as they are.
  virtual void createFolders(const fs::path& dir) = 0;
  // Writes the bytes whole into the file, created (or emptied) with mode
  // 0600.
  virtual void writeFile(const fs::path& file, std::string_view bytes) = 0;
  // Flushes the file's data to the disk.
  virtual void flushFile(const fs::path& file) = 0;
  // Starts writing the file's data to the disk without waiting for it, where
  // the system can: files whose writes were started together are then
  // flushed by `flushFile` in about the time of one. Failures are left for
  // `flushFile` to report.
  virtual void startFlush(const fs::path& file) { (void)file; }
  // Renames `from` over `to` in one step, replacing it: `to` is at every
  // moment either the old file or the new one.
  virtual void replace(const fs::path& from, const fs::path& to) = 0;
  // Removes the file when it exists; a failure is ignored (for clean-ups
  // after another failure).
  virtual void removeFile(const fs::path& file) noexcept = 0;
  // Flushes the folder's entries (a rename in it) to the disk.
  virtual void flushFolder(const fs::path& dir) = 0;
  // The file's bytes, or none when it does not exist.
  virtual std::optional<std::string> readFile(const fs::path& file) = 0;
  virtual bool isFile(const fs::path& path) = 0;
  virtual bool isFolder(const fs::path& path) = 0;
  // The folders directly inside `dir`, in no particular order.
  virtual std::vector<fs::path> listFolders(const fs::path& dir) = 0;
};

// The platform's file system.
std::shared_ptr<FileSystem> platformFileSystem();

// Whether the path names a regular file; false when it cannot be looked at.
inline bool isRegularFile(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

}  // namespace pellumar
