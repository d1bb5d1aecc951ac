// The per-user protected secret store, behind a small interface: the Secret
// Service on Linux (through QtKeychain), the data-protection API's store on
// Windows (QtKeychain does not build for this Windows tool chain), and an
// in-memory double for tests.
#pragma once

#include <QtCore/QFuture>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace pellumar {

class SecureTokenStore {
 public:
  virtual ~SecureTokenStore() = default;
  // The entry's value, or none when there is no such entry.
  virtual QFuture<std::optional<std::string>> read(std::string key) = 0;
  // Stores the value, replacing an old one.
  virtual QFuture<void> write(std::string key, std::string value) = 0;
  // Removes the entry; no failure when there is none.
  virtual QFuture<void> remove(std::string key) = 0;
};

// The Linux store. Its calls complete on the event loop of the thread
// that makes them. Entries kept in an older storage form are never read (the
// library's insecure fallback is off).
class KeychainTokenStore : public SecureTokenStore {
 public:
  explicit KeychainTokenStore(std::string service = "Orlund Pellumar");
  QFuture<std::optional<std::string>> read(std::string key) override;
  QFuture<void> write(std::string key, std::string value) override;
  QFuture<void> remove(std::string key) override;

 private:
  std::string service_;
};

// Windows' per-user store (platform/protected_store.h): each value sealed
// with the user's data-protection key, never kept in the clear. Its calls
// complete before they return.
class ProtectedDataTokenStore : public SecureTokenStore {
 public:
  explicit ProtectedDataTokenStore(std::string service = "Orlund Pellumar");
  QFuture<std::optional<std::string>> read(std::string key) override;
  QFuture<void> write(std::string key, std::string value) override;
  QFuture<void> remove(std::string key) override;

 private:
  std::string service_;
};

// The store of the system the app runs on (one of the two above), under
// the service's name.
std::shared_ptr<SecureTokenStore> platformTokenStore(std::string service = "Orlund Pellumar");

// Entries in memory, for tests.
class MemoryTokenStore : public SecureTokenStore {
 public:
  QFuture<std::optional<std::string>> read(std::string key) override;
  QFuture<void> write(std::string key, std::string value) override;
  QFuture<void> remove(std::string key) override;
  std::map<std::string, std::string> entries() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> entries_;
};

}  // namespace pellumar
