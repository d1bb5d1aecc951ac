/*
 * Keeps the calls in a map from trimmed path to a shared, constant record; adding takes the lock
 * exclusively, looking up and listing take it shared. Readers get shared pointers, so a call
 * already looked up stays valid when a later one replaces it.
 */
#include "fs/rc/registry.h"

#include <mutex>

#include "fs/value.h"

namespace ferrow::fs::rc {

Params Call::ToParams() const {
  return Params{{"Path", Path},         {"Title", Title},
                {"AuthRequired", AuthRequired}, {"Help", Help},
                {"NeedsRequest", NeedsRequest}, {"NeedsResponse", NeedsResponse}};
}

void Registry::Add(Call call) {
  std::string_view path = call.Path;
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  // path is a view into call.Path, so it must be copied out before call.Path is assigned;
  // "/core/pid/" gives "core/pid".
  std::string key(path);
  call.Path = key;
  call.Help = std::string(TrimSpace(call.Help));
  auto stored = std::make_shared<const Call>(std::move(call));
  std::unique_lock lock(mu_);
  calls_[std::move(key)] = std::move(stored);
}

std::shared_ptr<const Call> Registry::Get(std::string_view path) const {
  std::shared_lock lock(mu_);
  auto it = calls_.find(path);
  return it == calls_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<const Call>> Registry::List() const {
  std::shared_lock lock(mu_);
  std::vector<std::shared_ptr<const Call>> out;
  out.reserve(calls_.size());
  // The map keeps its keys in byte order already.
  for (const auto& [path, call] : calls_) out.push_back(call);
  return out;
}

Registry& Calls() {
  // Built on first use, so calls can be added during static initialisation in any order.
  static Registry registry;
  return registry;
}

void Add(Call call) { Calls().Add(std::move(call)); }

}  // namespace ferrow::fs::rc
