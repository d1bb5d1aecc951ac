// The cryptographic steps of the app's core, over OpenSSL and libargon2:
// random bytes, base64, Argon2id, HKDF-SHA256 and AES-256-GCM. Byte strings
// are std::string; secrets are wiped with `wipe` when no longer needed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pellumar::crypto {

// Overwrites the bytes so that the compiler cannot leave them out.
void wipe(std::string& bytes);

// A byte string that is wiped when it goes.
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string bytes) : bytes_(std::move(bytes)) {}
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  Secret(Secret&& o) noexcept : bytes_(std::move(o.bytes_)) { o.bytes_.clear(); }
  ~Secret() { wipe(bytes_); }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

// Releases the calling thread's OpenSSL state (its random generator) when it
// goes. A pool's worker thread outlives its task: a task that uses OpenSSL
// holds one of these, so that no idle thread keeps such state.
class ThreadStateScope {
 public:
  ThreadStateScope() = default;
  ThreadStateScope(const ThreadStateScope&) = delete;
  ThreadStateScope& operator=(const ThreadStateScope&) = delete;
  ~ThreadStateScope();
};

// Bytes of the platform's cryptographic random source.
std::string randomBytes(size_t count);

// Base64 (RFC 4648): the standard alphabet with "=" padding, and the URL-safe
// alphabet without padding. The decoders accept only their exact form.
std::string base64Encode(std::string_view bytes);
std::optional<std::string> base64Decode(std::string_view text);
std::string base64UrlEncode(std::string_view bytes);
std::optional<std::string> base64UrlDecode(std::string_view text);

// Argon2id, version 0x13, 32 bytes, no secret and no associated data.
Secret argon2id(std::string_view password, std::string_view salt, uint32_t memoryKiB, uint32_t iterations,
                uint32_t lanes);

// HKDF with HMAC-SHA-256, 32 bytes.
Secret hkdfSha256(std::string_view key, std::string_view salt, std::string_view info);

// AES-256-GCM with a 12-byte nonce and a 16-byte tag.
struct Sealed {
  std::string nonce, ct, mac;
};
Sealed aesGcmSeal(std::string_view plaintext, const Secret& key, std::string_view aad);
// The plaintext, or none when the tag does not verify.
std::optional<Secret> aesGcmOpen(const Sealed& box, const Secret& key, std::string_view aad);

}  // namespace pellumar::crypto
