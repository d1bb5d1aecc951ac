/*
 * Passes each operation to the platform's protected-store functions under this store's service
 * name. `runNow` wraps the call in a future, and its body refers to the parameters, so it has to
 * run before the method returns.
 */
#include <utility>

#include "src/core/async.h"
#include "src/core/platform/protected_store.h"
#include "src/secrets/token_store.h"

namespace pellumar {

ProtectedDataTokenStore::ProtectedDataTokenStore(std::string service) : service_(std::move(service)) {}

QFuture<std::optional<std::string>> ProtectedDataTokenStore::read(std::string key) {
  return runNow([&] { return platform::readProtected(service_, key); });
}

QFuture<void> ProtectedDataTokenStore::write(std::string key, std::string value) {
  return runNow([&] { platform::writeProtected(service_, key, value); });
}

QFuture<void> ProtectedDataTokenStore::remove(std::string key) {
  return runNow([&] { platform::removeProtected(service_, key); });
}

// Defines the same function as the keychain source, so a build links just one of them.
std::shared_ptr<SecureTokenStore> platformTokenStore(std::string service) {
  return std::make_shared<ProtectedDataTokenStore>(std::move(service));
}

}  // namespace pellumar
