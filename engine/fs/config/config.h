// The engine's configuration: where its file lives and the storage behind
// it.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context/context.h"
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

// Init is the package's start-up: it installs the configuration hooks of
// package fs, finds the configuration path (args: the raw program
// arguments, for --config) and the cache folder, and installs an empty
// memory storage, not loaded yet.
void Init(std::span<const std::string> args);

// MakeConfigPath finds the configuration file: the first existing one of
// the program's folder, APPDATA, XDG_CONFIG_HOME, the home folder's .config
// and the home folder; else the path for a new file, whose folder is made
// unless the user named the path (FERROW_CONFIG or --config in args).
std::string MakeConfigPath(std::span<const std::string> args);

// GetConfigPath gives the absolute path of the configuration file, or ""
// for a configuration kept only in memory.
std::string GetConfigPath();

// SetConfigPath sets the configuration path. An empty path, "NUL" or a path
// whose last element is "notfound" keeps the configuration in memory only;
// others must be usable as Windows names and are made absolute.
Error SetConfigPath(std::string_view path);

// SetData installs a storage; the next use of the configuration loads it.
void SetData(std::shared_ptr<Storage> storage);

// LoadedData gives the current storage, loading it on the first call after
// start-up or SetData. A file that exists but cannot be loaded ends the
// process.
std::shared_ptr<Storage> LoadedData();

// SaveConfig saves the current storage, trying low_level_retries more
// times after a failure; a final failure is logged.
void SaveConfig();

// FileSections lists every section of the loaded storage.
std::vector<std::string> FileSections();
// FileGetValue reads the loaded storage only, not the environment.
std::optional<std::string> FileGetValue(std::string_view section, std::string_view key);
// CheckConfigKey refuses a key the configuration file could not store so
// that it reads back: one holding a line break, one starting or ending with
// a double quote, and one holding both a backtick and a double quote.
Error CheckConfigKey(std::string_view key);

// FileSetValue sets a value without saving.
void FileSetValue(std::string_view section, std::string_view key, std::string_view value);
// SetValueAndSave sets a value and saves the configuration; a key that
// CheckConfigKey refuses is not set, and a failed save is logged; either
// error is given back.
Error SetValueAndSave(std::string_view section, std::string_view key, std::string_view value);

// GetValue gives a remote's value: its FERROW_CONFIG_<REMOTE>_<KEY>
// variable when that is set, even to "", else the loaded storage's value
// ("" when absent).
std::string GetValue(std::string_view remote, std::string_view key);

// A configured remote.
struct Remote {
  std::string Name;
  std::string Type;
  std::string Source;  // "environment" or "file"
  std::string Description;
  bool operator==(const Remote&) const = default;
};
void to_json(nlohmann::json& j, const Remote& r);

// GetRemotes lists the remotes defined by FERROW_CONFIG_<NAME>_TYPE
// variables (in the environment's order, names and types in lower case),
// then the sections of the file that have a type and are not named like
// one of those. A variable is listed only when the look-ups of its remote
// find it (<NAME> in upper case), and not when it sets an option of
// another listed remote (FERROW_CONFIG_MYDISK_TIME_TYPE of a local remote
// mydisk).
std::vector<Remote> GetRemotes();
std::vector<std::string> GetRemoteNames();

// GetCacheDir gives the folder for the engine's cached data.
std::string GetCacheDir();

// SetCacheDir sets the cache folder to the absolute form of dir.
Error SetCacheDir(std::string_view dir);

// SetTempDir makes dir the folder of every temporary file of the engine and
// of its child processes: its absolute form goes into TMP and TEMP (and,
// where the system reads it instead, TMPDIR).
Error SetTempDir(std::string_view dir);

namespace detail {
// SaveConfig saves as the public one does, waiting between attempts on
// ctx's clock, and gives the last error when every attempt failed.
Error SaveConfig(const Context& ctx);
}  // namespace detail

}  // namespace ferrow::fs::config
