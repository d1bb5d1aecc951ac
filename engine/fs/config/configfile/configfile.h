// The configuration kept in an INI file, optionally encrypted as a whole.
//
// Every operation first checks whether another process changed the file
// and reloads it if so, keeping this process's own changes that are not
// saved yet. A save writes a new file beside the old one and moves it into
// place, so the configuration file is always whole.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fs/config/config.h"
#include "fs/config/configfile/ini.h"

namespace ferrow::fs::config::configfile {

// Install makes a file storage the configuration's storage, unless the
// configuration is kept in memory only.
void Install();

class Storage : public config::Storage {
 public:
  Storage() = default;

  bool DeleteKey(std::string_view section, std::string_view key) override;
  void DeleteSection(std::string_view section) override;
  std::vector<std::string> GetKeyList(std::string_view section) override;
  std::vector<std::string> GetSectionList() override;
  std::optional<std::string> GetValue(std::string_view section, std::string_view key) override;
  bool HasSection(std::string_view section) override;
  Error Load() override;
  // Save writes the document to the configuration path. When another
  // process changed the file since it was read, it is read again first and
  // this process's changes are applied on top, so theirs are kept.
  Error Save() override;
  Result<std::string> Serialize() override;
  void SetValue(std::string_view section, std::string_view key, std::string_view value) override;

 private:
  // What tells one version of the file from another.
  struct FileAttributes {
    int64_t mtime_ns = 0;
    int64_t size = 0;
    uint64_t dev = 0, ino = 0;
    bool operator==(const FileAttributes&) const = default;
  };
  // A change made by this process since the last save.
  struct Change {
    enum Kind { kSet, kDeleteKey, kDeleteSection } kind;
    std::string section, key, value;
  };

  static std::optional<FileAttributes> Stat(const std::string& path);
  // Loads when the file is not the one last read or written, logging a
  // failure and keeping the previous document.
  void CheckLocked();
  // Loads when the file is not the one last read or written; gives the
  // load's error.
  Error ReloadIfChangedLocked();
  Error LoadLocked();
  Error SaveLocked();
  // Apply makes a change in the document; a key it refuses is an error.
  Error Apply(const Change& change);

  std::mutex mu_;
  IniDocument doc_;
  std::optional<FileAttributes> attrs_;
  std::vector<Change> unsaved_;
  // The file was encrypted when last read or written: never write it plain.
  bool encrypted_ = false;
};

}  // namespace ferrow::fs::config::configfile
