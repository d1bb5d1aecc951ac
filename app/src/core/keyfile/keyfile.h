// The key file: the profile's two data secrets sealed twice, under a key
// derived from the user's password (Argon2id) and under one derived from the
// recovery key (HKDF-SHA256), each with AES-256-GCM. Either opens the data
// keys again. Also the recovery key itself and the text file that keeps it.
#pragma once

#include <QtCore/QFuture>

#include <cstdint>
#include <string>
#include <string_view>

#include "src/core/crypto.h"
#include "src/core/models/datetime.h"

namespace pellumar {

// The two data secrets, each the URL-safe base64 of 32 random bytes without
// padding (43 characters). Kept in memory only while the profile is unlocked.
struct DataKeys {
  std::string dataPassword;
  std::string dataSalt;

  static DataKeys generate();
  // Compact JSON: {"dataPassword":"…","dataSalt":"…"}.
  std::string toJsonString() const;
  static DataKeys fromJsonString(std::string_view text);
  bool operator==(const DataKeys&) const = default;
};

// Argon2id parameters; new files get 65536 KiB, 3 passes, 1 lane, a file
// read from disk keeps its own.
struct KdfParams {
  uint32_t memoryKiB = 65536;
  uint32_t iterations = 3;
  uint32_t parallelism = 1;
  bool operator==(const KdfParams&) const = default;
};

// The output of one seal: 12-byte nonce, ciphertext, 16-byte tag.
struct SealedBox {
  std::string nonce;
  std::string ct;
  std::string mac;
  bool operator==(const SealedBox&) const = default;
};

struct KeyFileCreation;

class KeyFile {
 public:
  std::string keyId;  // URL-safe base64 of 9 random bytes
  DateTime created;
  KdfParams kdf;
  std::string passwordSalt;  // 16 bytes
  SealedBox password;
  std::string recoverySalt;  // 16 bytes
  SealedBox recovery;

  // A new key file with new data keys and a new recovery key; nothing is
  // written. Fails with the password rule's FormatException.
  static QFuture<KeyFileCreation> create(std::string passwordText);
  static QFuture<KeyFileCreation> create(std::string passwordText, DateTime now);
  // The same with other key-derivation parameters (tests use small ones).
  static QFuture<KeyFileCreation> create(std::string passwordText, DateTime now, KdfParams kdf);

  // The data keys; a wrong secret fails with WrongPasswordException, a
  // malformed recovery key with a FormatException.
  QFuture<DataKeys> unlock(std::string passwordText) const;
  QFuture<DataKeys> unlockWithRecovery(std::string typedRecoveryKey) const;

  // The same file with a new password box: the recovery box, `keyId`,
  // `created` and `kdf` stay.
  QFuture<KeyFile> withNewPassword(DataKeys keys, std::string newPassword) const;

  // The file's text (two-space indentation), and the file of a text.
  std::string toJsonString() const;
  static KeyFile parse(std::string_view text);

  bool operator==(const KeyFile&) const = default;

  // The file's own steps; public so that tests and the benchmark can check
  // each against tools that share no code with it.
  static SealedBox _seal(std::string_view plaintext, const crypto::Secret& key);
  static DataKeys _open(const SealedBox& box, const crypto::Secret& key, const char* wrongSecretMessage);
  static crypto::Secret _passwordKey(std::string_view passwordText, std::string_view salt, const KdfParams& kdf);
  static crypto::Secret _recoveryKeyBytes(std::string_view groupedRecoveryKey, std::string_view salt);
  static std::string _randomBytes(size_t count);
  static std::string _randomB64(size_t count);
  static void _checkPassword(std::string_view passwordText);
  static std::string_view _aad();
  static std::string_view _recoveryInfo();
};

struct KeyFileCreation {
  KeyFile file;
  DataKeys keys;
  std::string recoveryKey;
};

// The failure messages of the two boxes.
inline constexpr char kWrongPassword[] = "Wrong password.";
inline constexpr char kWrongRecoveryKey[] = "That recovery key does not match this key file.";

// A new recovery key: 32 symbols of "ABCDEFGHJKMNPQRSTVWXYZ0123456789" in 8
// groups of 4 joined by "-".
std::string newRecoveryKey();

// The grouped form of a typed recovery key (case, blanks and dashes do not
// matter; O reads as 0, I and L as 1), or a FormatException.
std::string normalizeRecoveryKey(std::string_view typed);

// The text of the recovery key file (CR LF line ends), saved at `savedAt`
// (shown in local time).
std::string recoveryKeyFileText(std::string_view profileName, std::string_view groupedRecoveryKey,
                                DateTime savedAt);

}  // namespace pellumar
