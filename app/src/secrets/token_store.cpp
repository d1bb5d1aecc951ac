/*
 * Keeps entries in one map, with each access under the same mutex. The bodies capture the
 * parameters by reference, so `runNow` must run them before it returns.
 */
#include "src/secrets/token_store.h"

#include "src/core/async.h"

namespace pellumar {

QFuture<std::optional<std::string>> MemoryTokenStore::read(std::string key) {
  return runNow([&]() -> std::optional<std::string> {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    return it == entries_.end() ? std::nullopt : std::optional(it->second);
  });
}

QFuture<void> MemoryTokenStore::write(std::string key, std::string value) {
  return runNow([&] {
    std::lock_guard lock(mu_);
    entries_[key] = value;
  });
}

QFuture<void> MemoryTokenStore::remove(std::string key) {
  return runNow([&] {
    std::lock_guard lock(mu_);
    entries_.erase(key);
  });
}

// A copy made under the lock, so later writes do not touch it.
std::map<std::string, std::string> MemoryTokenStore::entries() const {
  std::lock_guard lock(mu_);
  return entries_;
}

}  // namespace pellumar
