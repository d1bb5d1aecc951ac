#include "fs/config/config.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>

#include "base/environ/environ.h"
#include "base/path/path.h"
#include "lib/file/file.h"

namespace ferrow::fs::config {

const Error ErrorConfigFileNotFound = errors::Sentinel("config file not found");

namespace {

// defaultStorage: sections of keys in memory.
class DefaultStorage : public Storage {
 public:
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
    if (auto s = sections_.find(section); s != sections_.end()) sections_.erase(s);
  }
  std::vector<std::string> GetKeyList(std::string_view section) override {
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
  Error Load() override { return {}; }
  Error Save() override { return {}; }
  Result<std::string> Serialize() override {
    std::shared_lock lock(mu_);
    nlohmann::json doc = nlohmann::json::object();
    for (const auto& [name, keys] : sections_) {
      nlohmann::json& section = doc[name];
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
  std::map<std::string, Keys, std::less<>> sections_;
};

struct State {
  std::mutex mu;
  std::string config_path;
  std::string cache_dir;
  std::shared_ptr<Storage> data = NewDefaultStorage();
  bool loaded = false;
};

State& GetState() {
  static State state;
  return state;
}

}  // namespace

std::shared_ptr<Storage> NewDefaultStorage() { return std::make_shared<DefaultStorage>(); }

std::string GetConfigPath() {
  State& st = GetState();
  std::lock_guard lock(st.mu);
  return st.config_path;
}

namespace {

Result<std::string> Absolute(std::string_view p) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(std::filesystem::path(p), ec);
  if (ec) return Unexpected(errors::New("%s", ec.message()));
  return path::Clean(abs.string());
}

}  // namespace

Error SetConfigPath(std::string_view p) {
  std::string last = path::Base(std::string(p));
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

void SetData(std::shared_ptr<Storage> storage) {
  State& st = GetState();
  std::lock_guard lock(st.mu);
  st.data = std::move(storage);
  st.loaded = false;
}

std::string GetCacheDir() {
  State& st = GetState();
  std::lock_guard lock(st.mu);
  return st.cache_dir;
}

Error SetCacheDir(std::string_view dir) {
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
  environ::Set("TMP", *abs);
  environ::Set("TEMP", *abs);
#if !defined(_WIN32)
  environ::Set("TMPDIR", *abs);
#endif
  return {};
}

}  // namespace ferrow::fs::config
