// The per-user protected store of Windows: each value sealed with the
// user's data-protection key (CryptProtectData, with the entry's name as
// the extra secret, so that a sealed value copied to another entry does not
// open) and kept as a binary value under
// HKEY_CURRENT_USER\Software\<service>\Tokens, named by the entry. No
// value is ever kept in the clear. Windows only; every call is synchronous
// and may run on any thread. Failures throw a sentence with the system's
// reason.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pellumar::platform {

// The entry's value, or none when there is no such entry; throws when the
// entry cannot be opened (damaged, sealed for another entry or user).
std::optional<std::string> readProtected(const std::string& service, const std::string& key);
// Seals and stores the value, replacing an old one.
void writeProtected(const std::string& service, const std::string& key, std::string_view value);
// Removes the entry; nothing happens when there is none.
void removeProtected(const std::string& service, const std::string& key);

// The sealed bytes as stored, or none (for tests).
std::optional<std::string> sealedEntry(const std::string& service, const std::string& key);
// Stores bytes as an entry's sealed value as they are (for tests).
void writeSealedEntry(const std::string& service, const std::string& key, std::string_view sealed);

}  // namespace pellumar::platform
