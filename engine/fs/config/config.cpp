/*
 * Decides where the configuration lives and hands out the one process-wide storage behind it, read
 * at first use. Init picks the path and the cache folder, points the hooks of package fs here and
 * installs an empty memory storage; SetConfigPath and SetData can then replace path and storage.
 * Reads, writes and saves go through LoadedData, which loads the current storage when needed and
 * returns it. The shared State is guarded by mu, while load_mu covers a load in progress; where
 * both are held, load_mu is taken first. GetValue and GetRemotes let environment variables win
 * over the storage.
 */
#include "fs/config/config.h"
#include "base/platform/files.h"

#include <re2/re2.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <shared_mutex>

#include "base/environ/environ.h"
#include "base/path/path.h"
#include "base/platform/dirs.h"
#include "base/strfmt/utf8.h"
#include "fs/config_info.h"
#include "fs/log.h"
#include "fs/option.h"
#include "fs/registry.h"
#include "lib/file/file.h"

namespace ferrow::fs::config {

const Error ErrorConfigFileNotFound = errors::Sentinel("config file not found");

namespace {

// defaultStorage: sections of keys in memory.
class DefaultStorage : public Storage {
 public:
  // The section stays when its last key goes, so HasSection still reports it; only DeleteSection
  // removes it.
  bool DeleteKey(std::string_view section, std::string_view key) override {
    std::unique_lock lock(mu_);
    auto s = sections_.find(section);
    if (s == sections_.end()) return false;
    auto k = s->second.find(key);
    if (k == s->second.end()) return false;
    s->second.erase(k);
    return true;
  }
  void DeleteSection(std::string_view section) override {
    std::unique_lock lock(mu_);
    // Erases through the iterator because std::map takes a string_view for find here, but not for
    // erase by key before C++23.
    if (auto s = sections_.find(section); s != sections_.end()) sections_.erase(s);
  }
  std::vector<std::string> GetKeyList(std::string_view section) override {
    // Readers share the lock and get copies, so the result stays valid when another thread changes
    // the section. Keys come out in the map's sorted order.
    std::shared_lock lock(mu_);
    std::vector<std::string> keys;
    if (auto s = sections_.find(section); s != sections_.end()) {
      for (const auto& [key, value] : s->second) keys.push_back(key);
    }
    return keys;
  }
  std::vector<std::string> GetSectionList() override {
    std::shared_lock lock(mu_);
    std::vector<std::string> names;
    for (const auto& [name, keys] : sections_) names.push_back(name);
    return names;
  }
  std::optional<std::string> GetValue(std::string_view section, std::string_view key) override {
    std::shared_lock lock(mu_);
    auto s = sections_.find(section);
    if (s == sections_.end()) return std::nullopt;
    auto k = s->second.find(key);
    if (k == s->second.end()) return std::nullopt;
    return k->second;
  }
  bool HasSection(std::string_view section) override {
    std::shared_lock lock(mu_);
    return sections_.find(section) != sections_.end();
  }
  // Success with nothing read lets LoadedData mark this storage as loaded like one with a file.
  Error Load() override { return {}; }
  Error Save() override { return {}; }
  Result<std::string> Serialize() override {
    std::shared_lock lock(mu_);
    nlohmann::json doc = nlohmann::json::object();
    for (const auto& [name, keys] : sections_) {
      nlohmann::json& section = doc[name];
      // A new JSON entry starts as null; without this line a section with no keys would be written
      // as null instead of {}.
      section = nlohmann::json::object();
      for (const auto& [key, value] : keys) section[key] = value;
    }
    // Replace invalid UTF-8 rather than throw.
    return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  void SetValue(std::string_view section, std::string_view key, std::string_view value) override {
    std::unique_lock lock(mu_);
    auto s = sections_.find(section);
    if (s == sections_.end()) s = sections_.emplace(std::string(section), Keys{}).first;
    s->second.insert_or_assign(std::string(key), std::string(value));
  }

 private:
  using Keys = std::map<std::string, std::string, std::less<>>;
  std::shared_mutex mu_;
  // Guarded by mu_. std::less<> lets find compare a string_view directly, without building a
  // std::string for each look-up.
  std::map<std::string, Keys, std::less<>> sections_;
};

// mu guards the fields from config_path to generation and is held only for short copies and
// assignments. Load runs under load_mu alone, so the path and the cache folder stay readable
// during a slow load.
struct State {
  std::mutex mu;
  std::string config_path;
  std::string cache_dir;
  std::shared_ptr<Storage> data = NewDefaultStorage();
  bool loaded = false;
  // Counts SetData calls, so that a load of a replaced storage does not
  // mark its successor loaded.
  uint64_t generation = 0;
  // Held while a storage loads, so that concurrent first uses load once.
  std::mutex load_mu;
};

State& GetState() {
  // Built on the first call, which C++ makes thread-safe, so it is ready even for a caller that
  // runs before Init.
  static State state;
  return state;
}

}  // namespace

std::shared_ptr<Storage> NewDefaultStorage() { return std::make_shared<DefaultStorage>(); }

namespace {

constexpr std::string_view kConfigName = "ferrow.conf";
constexpr std::string_view kHiddenConfigName = ".ferrow.conf";

// The home folder as the configuration search sees it: HOME, USERPROFILE,
// or HOMEDRIVE with HOMEPATH.
Result<std::string> HomeDir() {
  for (const char* name : {"HOME", "USERPROFILE"}) {
    // A variable set to "" counts as missing, so the search moves on to the next one.
    if (std::string dir = environ::Get(name); !dir.empty()) return dir;
  }
  std::string drive = environ::Get("HOMEDRIVE"), dir = environ::Get("HOMEPATH");
  // Joined as plain text because HOMEPATH begins with its own separator: "C:" and "\Users\me" give
  // "C:\Users\me".
  if (!drive.empty() && !dir.empty()) return drive + dir;
  return Unexpected(errors::Text("HOMEDRIVE, HOMEPATH, or USERPROFILE are blank"));
}

// A Stat that fails for whatever reason counts as absent, so the search passes over files it
// cannot examine.
bool Exists(const std::string& p) { return platform::Stat(p).has_value(); }

std::string InFolder(const std::string& dir, std::string_view name) {
  return (std::filesystem::path(dir) / name).string();
}

// Whether the user names the configuration file, so that the search must
// not make a folder for it.
bool ConfigSupplied(std::span<const std::string> args) {
  if (environ::Lookup("FERROW_CONFIG")) return true;
  // The "=" in the prefix keeps longer flags that merely begin with --config from matching.
  return std::any_of(args.begin(), args.end(),
                     [](const std::string& a) { return a == "--config" || a.starts_with("--config="); });
}

}  // namespace

// Works in two stages: first it looks for an existing file and returns at the first hit, then it
// chooses a place for a new one. Only the second stage creates a folder, and it does so before any
// configuration is written.
std::string MakeConfigPath(std::span<const std::string> args) {
  if (auto exe = platform::ExecutablePath()) {
    // The program's own folder counts only when the file is already there; a new file is not
    // placed in it.
    std::string p = InFolder(std::filesystem::path(*exe).parent_path().string(), kConfigName);
    if (Exists(p)) return p;
  }
  const std::string appdata = environ::Get("APPDATA");
  if (!appdata.empty()) {
    std::string p = InFolder(InFolder(appdata, "ferrow"), kConfigName);
    if (Exists(p)) return p;
  } else {
    Debugf(nullptr, "Environment variable APPDATA is not defined and cannot be used as configuration location");
  }
  if (std::string xdg = environ::Get("XDG_CONFIG_HOME"); !xdg.empty()) {
    std::string p = InFolder(InFolder(xdg, "ferrow"), kConfigName);
    if (Exists(p)) return p;
  }
  auto home_result = HomeDir();
  // From here on an empty home means that no home folder is known; home_result is kept for its
  // error text.
  const std::string home = home_result.value_or("");
  if (!home_result) {
    Debugf(nullptr, "Home directory lookup failed and cannot be used as configuration location: %v",
           home_result.error());
  }
  if (!home.empty()) {
    std::string p = InFolder(InFolder(InFolder(home, ".config"), "ferrow"), kConfigName);
    if (Exists(p)) return p;
    p = InFolder(home, kHiddenConfigName);
    if (Exists(p)) return p;
  }

  const bool supplied = ConfigSupplied(args);
  std::string dir;
  if (!appdata.empty()) {
    dir = InFolder(appdata, "ferrow");
  } else if (!home.empty()) {
    dir = InFolder(InFolder(home, ".config"), "ferrow");
  }
  if (!dir.empty()) {
    std::string p = InFolder(dir, kConfigName);
    // Returns before create_directories, so naming a file elsewhere does not leave an empty folder
    // behind.
    if (supplied) return p;
    std::error_code ec;
    // A folder that already exists is no error, so ec is set only when the folder could not be
    // made.
    std::filesystem::create_directories(dir, ec);
    if (!ec) return p;
    Error err = errors::Make<lib::file::PathError>("mkdir", dir, ec.value());
    if (!home.empty()) {
      Debugf(nullptr, "Configuration directory could not be created and will not be used: %v", err);
      return InFolder(home, kHiddenConfigName);
    }
    Errorf(nullptr, "Couldn't find home directory nor create configuration directory: %v", err);
  } else if (supplied) {
    return std::string(kHiddenConfigName);
  } else {
    // home_result holds an error here: dir is empty only when home is, and HomeDir never succeeds
    // with an empty string.
    Errorf(nullptr, "Couldn't find configuration directory nor home directory: %v", home_result.error());
  }
  if (!supplied) {
    Errorf(nullptr, "Defaulting to storing config in current directory.");
    Errorf(nullptr, "Use --config flag to workaround.");
  }
  // A bare file name, so it is resolved against the current directory.
  return std::string(kHiddenConfigName);
}

// Path and cache folder are worked out before mu is taken, so file system work and logging do not
// run under the lock. The new storage, loaded = false and the raised generation then change
// together, as in SetData.
void Init(std::span<const std::string> args) {
  FileGetHook = FileGetValue;
  FileSetHook = SetValueAndSave;
  // Like the two functions above, this hook goes through LoadedData, so the first use of a hook
  // can trigger the load.
  FileHasSectionHook = [](std::string_view section) { return LoadedData()->HasSection(section); };

  std::string config_path = MakeConfigPath(args);
  std::string cache_dir;
  if (auto dir = platform::CacheDir(); !dir || dir->empty()) {
    Error err = dir ? errors::Text("user cache dir is empty") : dir.error();
    Debugf(nullptr, "Failed to find user cache dir, using temporary directory: %v", err);
    cache_dir = InFolder(platform::TempDir(), "ferrow");
  } else {
    cache_dir = InFolder(*dir, "ferrow");
  }

  State& st = GetState();
  std::lock_guard lock(st.mu);
  st.config_path = std::move(config_path);
  st.cache_dir = std::move(cache_dir);
  st.data = NewDefaultStorage();
  st.loaded = false;
  ++st.generation;
}

std::string GetConfigPath() {
  State& st = GetState();
  std::lock_guard lock(st.mu);
  return st.config_path;
}

namespace {

// Resolves against the current directory at the time of the call, so a later change of directory
// does not move the result.
Result<std::string> Absolute(std::string_view p) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(std::filesystem::path(p), ec);
  if (ec) return Unexpected(errors::New("%s", ec.message()));
  return path::Clean(abs.string());
}

}  // namespace

// The path is checked and resolved before mu is taken, so an error leaves the old path in place.
// loaded is not reset: a storage that is already loaded is not read again because of a new path.
Error SetConfigPath(std::string_view p) {
  std::string last = path::Base(std::string(p));
  // Cuts at a backslash as well, so "conf\notfound" is recognised whichever separators Base splits
  // on.
  if (std::size_t sep = last.find_last_of('\\'); sep != std::string::npos) last = last.substr(sep + 1);
  std::string absolute;
  if (!(p.empty() || p == "NUL" || last == "notfound")) {
    if (Error err = lib::file::IsReserved(p)) return err;
    auto abs = Absolute(p);
    if (!abs) return abs.error();
    absolute = std::move(*abs);
  }
  State& st = GetState();
  std::lock_guard lock(st.mu);
  st.config_path = std::move(absolute);
  return {};
}

// The storage must not be null, since LoadedData calls Load on it unchecked. Callers that still
// hold the previous storage keep it alive and go on using it.
void SetData(std::shared_ptr<Storage> storage) {
  State& st = GetState();
  std::lock_guard lock(st.mu);
  st.data = std::move(storage);
  st.loaded = false;
  ++st.generation;
}

// Checks loaded under mu, then again under load_mu, so later calls take only the short path. Since
// load_mu is not recursive, a storage's Load must not call back into this function.
std::shared_ptr<Storage> LoadedData() {
  State& st = GetState();
  {
    std::lock_guard lock(st.mu);
    if (st.loaded) return st.data;
  }
  std::lock_guard load(st.load_mu);
  std::shared_ptr<Storage> data;
  std::string config_path;
  uint64_t generation;
  {
    std::lock_guard lock(st.mu);
    // Another thread may have finished the load while this one waited for load_mu.
    if (st.loaded) return st.data;
    data = st.data;
    config_path = st.config_path;
    generation = st.generation;
  }
  std::string dir = config_path.empty() ? "" : std::filesystem::path(config_path).parent_path().string();
  // Set before Load, so the storage can already rely on it. "C:\cfg\ferrow.conf" gives "C:\cfg"; a
  // bare file name or a memory-only configuration gives ".".
  environ::Set("FERROW_CONFIG_DIR", dir.empty() ? "." : dir);
  Error err = data->Load();
  // The memory storage loads nothing and succeeds: memory-only all the same.
  if (config_path.empty() && (!err || Is(err, ErrorConfigFileNotFound))) {
    Debugf(nullptr, "Config is memory-only - using defaults");
  } else if (Is(err, ErrorConfigFileNotFound)) {
    Logf(nullptr, "Config file %q not found - using defaults", config_path);
  } else if (err) {
    Fatalf(nullptr, "Failed to load config file %q: %v", config_path, err);
  } else {
    Debugf(nullptr, "Using config file from %q", config_path);
  }
  std::lock_guard lock(st.mu);
  // If SetData raised the generation from 4 to 5 during the load, loaded stays false and the next
  // call loads the new storage. This caller still gets the one it loaded.
  if (st.generation == generation) st.loaded = true;
  return data;
}

namespace detail {

Error SaveConfig(const Context& ctx) {
  // 10 retries make 11 attempts, and a negative setting still gives one.
  const int attempts = std::max(1, GetConfig(ctx)->LowLevelRetries + 1);
  // Saves are rare: a generator of each call's own (a thread's would put
  // 5 KB into every thread the program starts).
  std::minstd_rand random{std::random_device{}()};
  // A random wait of 0 to 999 ms keeps processes that collided on the same file from retrying in
  // step.
  std::uniform_int_distribution<int> wait_ms(0, 999);
  Error err;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    // Asks for the storage on each attempt, so one installed during a wait is the one saved.
    err = LoadedData()->Save();
    if (!err) return {};
    if (attempt == attempts) break;
    // An error from Sleep ends the retries; err keeps the error of the last Save.
    if (time::Sleep(ctx, time::Millisecond * wait_ms(random))) break;
  }
  Errorf(nullptr, "Failed to save config after %d tries: %v", attempts, err);
  return err;
}

}  // namespace detail

// The error can be dropped because the call has already logged it.
void SaveConfig() { detail::SaveConfig(context::Background()); }

std::vector<std::string> FileSections() { return LoadedData()->GetSectionList(); }

std::optional<std::string> FileGetValue(std::string_view section, std::string_view key) {
  return LoadedData()->GetValue(section, key);
}

// A quote in the middle is accepted alone: a"b passes, while "a and a`"b are refused. An empty key
// passes.
Error CheckConfigKey(std::string_view key) {
  const bool line_break = key.find_first_of("\r\n") != std::string_view::npos;
  const bool quote = key.find('"') != std::string_view::npos;
  if (line_break || key.starts_with('"') || key.ends_with('"') || (quote && key.find('`') != std::string_view::npos)) {
    return errors::New(
        "invalid config key %q: a key can't hold a line break, start or end with a double quote, or hold both a "
        "backtick and a double quote",
        key);
  }
  return {};
}

void FileSetValue(std::string_view section, std::string_view key, std::string_view value) {
  LoadedData()->SetValue(section, key, value);
}

// The key is checked first, so a refused one never reaches the storage. After a failed save the
// new value stays in memory and goes out with the next save that succeeds.
Error SetValueAndSave(std::string_view section, std::string_view key, std::string_view value) {
  if (Error err = CheckConfigKey(key)) return err;
  FileSetValue(section, key, value);
  return detail::SaveConfig(context::Background());
}

std::string GetValue(std::string_view remote, std::string_view key) {
  // Returns before touching the storage, so a value from the environment does not trigger a load.
  if (auto v = environ::Lookup(ConfigToEnv(remote, key))) return *v;
  return FileGetValue(remote, key).value_or("");
}

// nlohmann::json finds this by argument-dependent look-up, so it must keep this name and stay in
// the namespace of Remote.
void to_json(nlohmann::json& j, const Remote& r) {
  j = nlohmann::json{{"name", r.Name}, {"type", r.Type}, {"source", r.Source}, {"description", r.Description}};
}

namespace {

// Whether the variable sets an option of one of the remotes, other than
// the one at index self: FERROW_CONFIG_MYDISK_TIME_TYPE is the time_type of
// a local remote mydisk, not a remote "mydisk_time".
bool IsOptionOfRemote(std::string_view variable, const std::vector<Remote>& remotes, std::size_t self) {
  for (std::size_t i = 0; i < remotes.size(); ++i) {
    // Without this, a backend with an option named "type" would make a remote's own variable look
    // like an option and drop it.
    if (i == self) continue;
    auto backend = fs::Find(remotes[i].Type);
    // The options of an unknown type cannot be listed, so such a remote claims no variables.
    if (!backend) continue;
    for (const fs::Option& o : *(*backend)->Options) {
      if (ConfigToEnv(remotes[i].Name, o.Name) == variable) return true;
    }
  }
  return false;
}

}  // namespace

std::vector<Remote> GetRemotes() {
  // The name ends at the first "_TYPE=" after it; an empty type is no remote.
  static const re2::RE2 pattern("^FERROW_CONFIG_(.+?)_TYPE=(.+)$");
  std::vector<Remote> environment;
  std::vector<std::string> variables;
  for (const std::string& entry : environ::Environ()) {
    std::string name, type;
    if (!re2::RE2::FullMatch(entry, pattern, &name, &type)) continue;
    Remote r{utf8::ToLower(name), utf8::ToLower(type), "environment", ""};
    // Only names the look-ups find: they ask for the name in upper case.
    std::string variable = "FERROW_CONFIG_" + name + "_TYPE";
    // For FERROW_CONFIG_MyDisk_TYPE the look-up would ask for FERROW_CONFIG_MYDISK_TYPE, so that
    // entry is skipped.
    if (ConfigToEnv(r.Name, "type") != variable) continue;
    // environment and variables grow together: variables[i] is the variable that defined
    // environment[i].
    environment.push_back(std::move(r));
    variables.push_back(std::move(variable));
  }
  std::vector<Remote> file;
  auto data = LoadedData();
  for (std::string& section : data->GetSectionList()) {
    std::string type = data->GetValue(section, "type").value_or("");
    // A section without a type may hold other settings, but it is not a remote.
    if (type.empty()) continue;
    std::string description = data->GetValue(section, "description").value_or("");
    file.push_back({std::move(section), std::move(type), "file", std::move(description)});
  }
  // Every remote counts when telling options from remotes.
  std::vector<Remote> all = environment;
  // The environment's remotes must come first, so that index i means the same remote in
  // environment and in all; IsOptionOfRemote relies on it for self.
  all.insert(all.end(), file.begin(), file.end());
  std::vector<Remote> remotes;
  for (std::size_t i = 0; i < environment.size(); ++i) {
    if (!IsOptionOfRemote(variables[i], all, i)) remotes.push_back(environment[i]);
  }
  const std::size_t from_environment = remotes.size();
  for (Remote& r : file) {
    // Recomputed on each pass because push_back may move the vector's elements. Only the
    // environment's part is searched, as section names are expected to be distinct.
    auto env_end = remotes.begin() + static_cast<std::ptrdiff_t>(from_environment);
    // The comparison is exact and environment names are in lower case, so mydisk from the
    // environment hides a section mydisk but not MyDisk.
    if (std::find_if(remotes.begin(), env_end, [&](const Remote& e) { return e.Name == r.Name; }) != env_end) continue;
    remotes.push_back(std::move(r));
  }
  return remotes;
}

std::vector<std::string> GetRemoteNames() {
  std::vector<std::string> names;
  for (Remote& r : GetRemotes()) names.push_back(std::move(r.Name));
  return names;
}

std::string GetCacheDir() {
  State& st = GetState();
  std::lock_guard lock(st.mu);
  return st.cache_dir;
}

Error SetCacheDir(std::string_view dir) {
  // Resolved before the lock is taken; on failure the old cache folder stays.
  auto abs = Absolute(dir);
  if (!abs) return abs.error();
  State& st = GetState();
  std::lock_guard lock(st.mu);
  st.cache_dir = std::move(*abs);
  return {};
}

Error SetTempDir(std::string_view dir) {
  auto abs = Absolute(dir);
  if (!abs) return abs.error();
  // The absolute form matters for child processes: a relative path would mean another folder to
  // one started elsewhere.
  platform::SetTempDirEnv(*abs);
  return {};
}

}  // namespace ferrow::fs::config
