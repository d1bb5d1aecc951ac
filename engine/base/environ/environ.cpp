#include "base/environ/environ.h"

#include <cstddef>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include "base/platform/system.h"

namespace ferrow::environ {
namespace {

// The key a name is indexed under: the name itself, or on Windows its ASCII
// upper case, since names there ignore case.
std::string KeyOf(std::string_view name) {
  std::string key(name);
  if constexpr (platform::kEnvironmentIgnoresCase) {
    for (char& c : key) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return key;
}

struct Entry {
  std::string name;
  std::string value;
  bool removed = false;
};

// The environment as this process sees it. Entries keep the real
// environment's order with new names appended. An unset entry stays in its
// place marked removed, so setting it again (as a test's restore does) puts
// it back where it was; removed entries are dropped once they are many.
class Table {
 public:
  Table() {
    for (const std::string& entry : platform::SystemEnvironment()) {
      std::string_view kv(entry);
      // On Windows names like "=C:" start with '=', so look past it.
      std::size_t eq = kv.find('=', 1);
      if (eq == std::string_view::npos) continue;
      std::string key = KeyOf(kv.substr(0, eq));
      // With a name given twice, the first is the one getenv would give.
      if (index_.contains(key)) continue;
      index_.emplace(std::move(key), entries_.size());
      entries_.push_back({std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1))});
    }
  }

  std::optional<std::string> Lookup(std::string_view name) const {
    std::shared_lock lock(mu_);
    // Names that keep their case are found without a copy.
    auto it = platform::kEnvironmentIgnoresCase ? index_.find(KeyOf(name)) : index_.find(name);
    if (it == index_.end() || entries_[it->second].removed) return std::nullopt;
    return entries_[it->second].value;
  }

  void Set(std::string_view name, std::string_view value) {
    std::string key = KeyOf(name);
    std::unique_lock lock(mu_);
    auto it = index_.find(key);
    if (it != index_.end()) {
      Entry& e = entries_[it->second];
      if (e.removed) {
        e.removed = false;
        --removed_;
      }
      e.value.assign(value);
      return;
    }
    index_.emplace(std::move(key), entries_.size());
    entries_.push_back({std::string(name), std::string(value)});
  }

  void Unset(std::string_view name) {
    std::unique_lock lock(mu_);
    auto it = index_.find(KeyOf(name));
    if (it == index_.end() || entries_[it->second].removed) return;
    Entry& e = entries_[it->second];
    e.removed = true;
    e.value.clear();
    if (++removed_ > kMinRemovedToCompact && removed_ * 2 > entries_.size()) Compact();
  }

  bool AnyWithPrefix(std::string_view prefix) const {
    std::shared_lock lock(mu_);
    for (const Entry& e : entries_) {
      if (e.removed || e.name.size() < prefix.size()) continue;
      const std::string_view head = std::string_view(e.name).substr(0, prefix.size());
      if (platform::kEnvironmentIgnoresCase ? KeyOf(head) == KeyOf(prefix) : head == prefix) return true;
    }
    return false;
  }

  std::vector<std::string> Environ() const {
    std::shared_lock lock(mu_);
    std::vector<std::string> out;
    out.reserve(entries_.size() - removed_);
    for (const Entry& e : entries_) {
      if (!e.removed) out.push_back(e.name + "=" + e.value);
    }
    return out;
  }

 private:
  static constexpr std::size_t kMinRemovedToCompact = 64;

  void Compact() {
    std::size_t kept = 0;
    for (Entry& e : entries_) {
      if (e.removed) {
        index_.erase(KeyOf(e.name));
        continue;
      }
      index_[KeyOf(e.name)] = kept;
      if (&entries_[kept] != &e) entries_[kept] = std::move(e);
      ++kept;
    }
    entries_.resize(kept);
    removed_ = 0;
  }

  mutable std::shared_mutex mu_;
  std::vector<Entry> entries_;
  // Hashes texts and views alike, so that a lookup needs no copy of the name.
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
  };
  std::unordered_map<std::string, std::size_t, KeyHash, std::equal_to<>> index_;
  std::size_t removed_ = 0;
};

Table& TheTable() {
  static Table table;
  return table;
}

}  // namespace

void Init() { TheTable(); }

std::optional<std::string> Lookup(std::string_view name) { return TheTable().Lookup(name); }

std::string Get(std::string_view name) { return Lookup(name).value_or(std::string()); }

void Set(std::string_view name, std::string_view value) { TheTable().Set(name, value); }

void Unset(std::string_view name) { TheTable().Unset(name); }

bool AnyWithPrefix(std::string_view prefix) { return TheTable().AnyWithPrefix(prefix); }

std::vector<std::string> Environ() { return TheTable().Environ(); }

ScopedSet::ScopedSet(std::string_view name, std::optional<std::string_view> value)
    : name_(name), previous_(Lookup(name)) {
  if (value) {
    Set(name_, *value);
  } else {
    Unset(name_);
  }
}

ScopedSet::~ScopedSet() {
  if (previous_) {
    Set(name_, *previous_);
  } else {
    Unset(name_);
  }
}

}  // namespace ferrow::environ
