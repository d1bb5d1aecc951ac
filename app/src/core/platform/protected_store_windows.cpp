/*
 * Seals values with the Windows data-protection calls and keeps them in the user's registry.
 * Writing seals first and then passes the bytes to writeSealedEntry; reading fetches them through
 * sealedEntry and then opens them. The entry's name is both the registry value's name and the
 * extra entropy, so both directions must use the same key text. Each operation opens the registry
 * key anew through Folder, and no state is shared between calls.
 */
#include "src/core/platform/protected_store.h"

#include <windows.h>
#include <wincrypt.h>

#include <stdexcept>

#include "src/core/platform/text_windows.h"

namespace pellumar::platform {

namespace {

[[noreturn]] void fail(const char* what, unsigned long code) {
  throw std::runtime_error(std::string("Could not ") + what + " the secret store: " + systemMessage(code));
}

std::wstring folderOf(const std::string& service) { return L"Software\\" + wide(service) + L"\\Tokens"; }

// The store's registry key, made when asked to.
class Folder {
 public:
  // When not creating, a missing key is no failure: get() then gives null, which callers must
  // check before using it.
  Folder(const std::string& service, bool create, const char* what) {
    const std::wstring path = folderOf(service);
    LSTATUS rc = create ? RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                          KEY_READ | KEY_WRITE, nullptr, &key_, nullptr)
                        : RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ | KEY_WRITE, &key_);
    if (rc == ERROR_FILE_NOT_FOUND && !create) return;
    if (rc != ERROR_SUCCESS) fail(what, rc);
  }
  ~Folder() {
    if (key_) RegCloseKey(key_);
  }
  // A copy would close the same handle a second time.
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

// A view, not a copy: the bytes must outlive the blob. The cast is there because DATA_BLOB has no
// const pointer; it is used for inputs, which the calls only read.
DATA_BLOB blobOf(std::string_view bytes) {
  return DATA_BLOB{DWORD(bytes.size()), reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
}

// Frees what the data-protection calls hand back, wiping it first.
struct LocalBlob {
  DATA_BLOB blob{};
  ~LocalBlob() {
    if (!blob.pbData) return;
    // Unlike a plain memset, this wipe is not optimised away before the memory is freed.
    SecureZeroMemory(blob.pbData, blob.cbData);
    LocalFree(blob.pbData);
  }
};

}  // namespace

std::optional<std::string> sealedEntry(const std::string& service, const std::string& key) {
  Folder folder(service, false, "read");
  if (!folder.get()) return std::nullopt;
  const std::wstring name = wide(key);
  DWORD type = 0, size = 0;
  // Without a buffer the call gives just the size, and tells a missing entry from a real failure.
  LSTATUS rc = RegQueryValueExW(folder.get(), name.c_str(), nullptr, &type, nullptr, &size);
  if (rc == ERROR_FILE_NOT_FOUND) return std::nullopt;
  if (rc != ERROR_SUCCESS) fail("read", rc);
  std::string sealed(size, '\0');
  rc = RegQueryValueExW(folder.get(), name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(sealed.data()), &size);
  if (rc != ERROR_SUCCESS) fail("read", rc);
  if (type != REG_BINARY) fail("read", ERROR_INVALID_DATA);
  // The second query sets the size to the bytes it really wrote.
  sealed.resize(size);
  return sealed;
}

void writeSealedEntry(const std::string& service, const std::string& key, std::string_view sealed) {
  Folder folder(service, true, "write");
  const LSTATUS rc = RegSetValueExW(folder.get(), wide(key).c_str(), 0, REG_BINARY,
                                    reinterpret_cast<const BYTE*>(sealed.data()), DWORD(sealed.size()));
  if (rc != ERROR_SUCCESS) fail("write", rc);
}

std::optional<std::string> readProtected(const std::string& service, const std::string& key) {
  const std::optional<std::string> sealed = sealedEntry(service, key);
  if (!sealed) return std::nullopt;
  DATA_BLOB in = blobOf(*sealed), entropy = blobOf(key);
  LocalBlob out;
  // With prompts forbidden, a call that would need a dialog fails instead of blocking the thread.
  if (!CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out.blob))
    fail("read", GetLastError());
  return std::string(reinterpret_cast<const char*>(out.blob.pbData), out.blob.cbData);
}

void writeProtected(const std::string& service, const std::string& key, std::string_view value) {
  DATA_BLOB in = blobOf(value), entropy = blobOf(key);
  LocalBlob out;
  const std::wstring description = wide(key);
  // Sealing comes before the registry is touched, so when it fails an old entry stays as it was.
  if (!CryptProtectData(&in, description.c_str(), &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out.blob))
    fail("write", GetLastError());
  writeSealedEntry(service, key,
                   std::string_view(reinterpret_cast<const char*>(out.blob.pbData), out.blob.cbData));
}

void removeProtected(const std::string& service, const std::string& key) {
  Folder folder(service, false, "delete");
  if (!folder.get()) return;
  const LSTATUS rc = RegDeleteValueW(folder.get(), wide(key).c_str());
  // An entry already gone counts as removed, so a repeated call succeeds.
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) fail("delete", rc);
}

}  // namespace pellumar::platform
