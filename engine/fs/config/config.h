// The engine's configuration: where its file lives and the storage behind
// it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors/errors.h"

namespace ferrow::fs::config {

// What a storage's Load gives when there is no file to read.
extern const Error ErrorConfigFileNotFound;

// Storage is every configuration storage: sections of keys with values.
class Storage {
 public:
  virtual ~Storage() = default;
  // DeleteKey removes the key; true when it existed.
  virtual bool DeleteKey(std::string_view section, std::string_view key) = 0;
  // DeleteSection removes the section with all its keys.
  virtual void DeleteSection(std::string_view section) = 0;
  // GetKeyList gives the section's keys; none for an absent section.
  virtual std::vector<std::string> GetKeyList(std::string_view section) = 0;
  virtual std::vector<std::string> GetSectionList() = 0;
  // GetValue gives the value, or nullopt when the section or key is absent.
  virtual std::optional<std::string> GetValue(std::string_view section, std::string_view key) = 0;
  virtual bool HasSection(std::string_view section) = 0;
  // Load reads the backing store; ErrorConfigFileNotFound when there is none.
  virtual Error Load() = 0;
  virtual Error Save() = 0;
  // Serialize gives the whole configuration as one text.
  virtual Result<std::string> Serialize() = 0;
  // SetValue sets the key, creating the section when needed.
  virtual void SetValue(std::string_view section, std::string_view key, std::string_view value) = 0;
};

// NewDefaultStorage makes an empty storage kept only in memory.
std::shared_ptr<Storage> NewDefaultStorage();

// GetConfigPath gives the absolute path of the configuration file, or ""
// for a configuration kept only in memory.
std::string GetConfigPath();

// SetConfigPath sets the configuration path. An empty path, "NUL" or a path
// whose last element is "notfound" keeps the configuration in memory only;
// others must be usable as Windows names and are made absolute.
Error SetConfigPath(std::string_view path);

// SetData installs a storage; the next use of the configuration loads it.
void SetData(std::shared_ptr<Storage> storage);

// GetCacheDir gives the folder for the engine's cached data.
std::string GetCacheDir();

// SetCacheDir sets the cache folder to the absolute form of dir.
Error SetCacheDir(std::string_view dir);

// SetTempDir makes dir the folder of every temporary file of the engine and
// of its child processes: its absolute form goes into TMP and TEMP (and,
// where the system reads it instead, TMPDIR).
Error SetTempDir(std::string_view dir);

}  // namespace ferrow::fs::config
