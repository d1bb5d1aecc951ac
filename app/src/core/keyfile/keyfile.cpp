/*
 * Creates, opens, changes, writes and reads the key file, which holds the same two data keys in
 * two sealed boxes: one opens with a key derived from the password, the other with one derived
 * from the recovery key. Creating and changing seal the JSON text of the keys; unlocking derives
 * the key again from the stored salt and opens the matching box. The recovery key is drawn here as
 * well, and a typed one is brought back to the exact text that was used for sealing.
 */
#include "src/core/keyfile/keyfile.h"

#include "src/core/async.h"
#include "src/core/json_fields.h"
#include "src/core/keyfile/keyfile_labels.h"

namespace pellumar {

using json::Fields;
using json::Json;

namespace {

// 22 letters and 10 digits, without I, L, O and U. newRecoveryKey relies on there being exactly
// 32, and normalizeRecoveryKey checks typed keys against the same set.
constexpr std::string_view kRecoveryAlphabet = "ABCDEFGHJKMNPQRSTVWXYZ0123456789";
// Written for people who open the file; parse does not read it.
constexpr char kNote[] =
    "Orlund Pellumar key file. Locked with your password and your recovery key. Without one of those it is "
    "useless. Do not delete it.";

// The length of a UTF-8 text in UTF-16 code units: a character beyond the
// Basic Multilingual Plane (a four-byte sequence) counts two.
size_t utf16Length(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    // "é" (two bytes) counts 1 and an emoji of four bytes counts 2, so five such emoji reach the
    // minimum of 10.
    n += c >= 0xF0 ? 2 : 1;
  }
  return n;
}

std::string grouped(std::string_view symbols) {
  std::string out;
  for (size_t i = 0; i < symbols.size(); ++i) {
    if (i && i % 4 == 0) out += '-';
    out += symbols[i];
  }
  return out;
}

}  // namespace

// ---- data keys ----

DataKeys DataKeys::generate() { return {KeyFile::_randomB64(32), KeyFile::_randomB64(32)}; }

std::string DataKeys::toJsonString() const {
  return Json{{"dataPassword", dataPassword}, {"dataSalt", dataSalt}}.dump();
}

DataKeys DataKeys::fromJsonString(std::string_view text) {
  Json j = json::parseObject(text, "Data keys");
  // Fields keeps a reference to the object, so j has to outlive f.
  Fields f(j, "Data keys");
  return {f.text("dataPassword"), f.text("dataSalt")};
}

// ---- the steps ----

std::string_view KeyFile::_aad() {
  // Bound into both boxes but not stored in the file. With another value no existing key file
  // would open, and the failure would read as a wrong password.
  static const std::string aad(kKeyFileAad);
  return aad;
}

std::string_view KeyFile::_recoveryInfo() { return kRecoveryInfo; }

std::string KeyFile::_randomBytes(size_t count) { return crypto::randomBytes(count); }

std::string KeyFile::_randomB64(size_t count) {
  std::string bytes = _randomBytes(count);
  std::string text = crypto::base64UrlEncode(bytes);
  crypto::wipe(bytes);
  return text;
}

// Applied to new passwords only; unlock does not call it, so a change of the minimum locks nobody
// out.
void KeyFile::_checkPassword(std::string_view passwordText) {
  if (utf16Length(passwordText) < 10)
    throw FormatException("Use at least 10 characters. A few random words works well.");
}

SealedBox KeyFile::_seal(std::string_view plaintext, const crypto::Secret& key) {
  crypto::Sealed s = crypto::aesGcmSeal(plaintext, key, _aad());
  return {std::move(s.nonce), std::move(s.ct), std::move(s.mac)};
}

DataKeys KeyFile::_open(const SealedBox& box, const crypto::Secret& key, const char* wrongSecretMessage) {
  auto plain = crypto::aesGcmOpen({box.nonce, box.ct, box.mac}, key, _aad());
  // The authentication tag does not tell a wrong key from a damaged box: both end here, with the
  // message of the secret that was tried.
  if (!plain) throw WrongPasswordException(wrongSecretMessage);
  return DataKeys::fromJsonString(plain->bytes());
}

crypto::Secret KeyFile::_passwordKey(std::string_view passwordText, std::string_view salt, const KdfParams& kdf) {
  return crypto::argon2id(passwordText, salt, kdf.memoryKiB, kdf.iterations, kdf.parallelism);
}

// The input is the grouped text with its hyphens, 39 characters. It holds 160 random bits, so it
// needs no slow derivation as a password does.
crypto::Secret KeyFile::_recoveryKeyBytes(std::string_view groupedRecoveryKey, std::string_view salt) {
  return crypto::hkdfSha256(groupedRecoveryKey, salt, _recoveryInfo());
}

// ---- operations ----

QFuture<KeyFileCreation> KeyFile::create(std::string passwordText) { return create(std::move(passwordText), now()); }

QFuture<KeyFileCreation> KeyFile::create(std::string passwordText, DateTime at) {
  return create(std::move(passwordText), at, KdfParams{});
}

QFuture<KeyFileCreation> KeyFile::create(std::string passwordText, DateTime at, KdfParams kdf) {
  return runCpu([passwordText = std::move(passwordText), at, kdf] {
    crypto::ThreadStateScope threadState;
    _checkPassword(passwordText);
    KeyFileCreation made{.keys = DataKeys::generate(), .recoveryKey = newRecoveryKey()};
    KeyFile& f = made.file;
    f.passwordSalt = _randomBytes(16);
    f.recoverySalt = _randomBytes(16);
    crypto::Secret plaintext(made.keys.toJsonString());
    f.keyId = _randomB64(9);
    f.created = at;
    f.kdf = kdf;
    // Both boxes seal the same text, each under its own salt and key, so either secret alone gives
    // back the data keys.
    f.password = _seal(plaintext.bytes(), _passwordKey(passwordText, f.passwordSalt, f.kdf));
    f.recovery = _seal(plaintext.bytes(), _recoveryKeyBytes(made.recoveryKey, f.recoverySalt));
    return made;
  });
}

QFuture<DataKeys> KeyFile::unlock(std::string passwordText) const {
  // Works on a copy, so the KeyFile may be gone before the future finishes.
  return runCpu([file = *this, passwordText = std::move(passwordText)] {
    crypto::ThreadStateScope threadState;
    return _open(file.password, _passwordKey(passwordText, file.passwordSalt, file.kdf), kWrongPassword);
  });
}

QFuture<DataKeys> KeyFile::unlockWithRecovery(std::string typedRecoveryKey) const {
  return runCpu([file = *this, typedRecoveryKey = std::move(typedRecoveryKey)] {
    crypto::ThreadStateScope threadState;
    // A malformed key fails here with a FormatException; a well-formed but wrong one fails in
    // _open.
    std::string key = normalizeRecoveryKey(typedRecoveryKey);
    DataKeys keys = _open(file.recovery, _recoveryKeyBytes(key, file.recoverySalt), kWrongRecoveryKey);
    crypto::wipe(key);
    return keys;
  });
}

// Only the password's salt and box are replaced; keyId, created, the cost settings and the
// recovery box stay, so the old recovery key still works. The keys must be the ones this file
// holds, or its two boxes would open to different keys.
QFuture<KeyFile> KeyFile::withNewPassword(DataKeys keys, std::string newPassword) const {
  return runCpu([file = *this, keys = std::move(keys), newPassword = std::move(newPassword)] {
    crypto::ThreadStateScope threadState;
    _checkPassword(newPassword);
    KeyFile changed = file;
    changed.passwordSalt = _randomBytes(16);
    crypto::Secret plaintext(keys.toJsonString());
    changed.password = _seal(plaintext.bytes(), _passwordKey(newPassword, changed.passwordSalt, changed.kdf));
    return changed;
  });
}

// ---- text ----

std::string KeyFile::toJsonString() const {
  using crypto::base64Encode;
  Json j{{"format", "pellumar-keyfile"},
         {"version", 1},
         {"note", kNote},
         {"keyId", keyId},
         {"created", toIsoUtc(created)},
         {"kdf",
          {{"alg", "argon2id"},
           {"memoryKiB", kdf.memoryKiB},
           {"iterations", kdf.iterations},
           {"parallelism", kdf.parallelism},
           {"salt", base64Encode(passwordSalt)}}},
         {"password",
          {{"alg", "aes-256-gcm"},
           {"nonce", base64Encode(password.nonce)},
           {"ct", base64Encode(password.ct)},
           {"mac", base64Encode(password.mac)}}},
         {"recovery",
          {{"kdf", "hkdf-sha256"},
           {"salt", base64Encode(recoverySalt)},
           {"alg", "aes-256-gcm"},
           {"nonce", base64Encode(recovery.nonce)},
           {"ct", base64Encode(recovery.ct)},
           {"mac", base64Encode(recovery.mac)}}}};
  return j.dump(2);
}

namespace {

std::string bytesOf(const Fields& f, std::string_view key) {
  auto bytes = crypto::base64Decode(f.text(key));
  if (!bytes) f.fail(key, "is not base64");
  return *bytes;
}

SealedBox boxOf(const Fields& f) {
  SealedBox box{bytesOf(f, "nonce"), bytesOf(f, "ct"), bytesOf(f, "mac")};
  if (box.nonce.size() != 12) f.fail("nonce", "must be 12 bytes");
  if (box.mac.size() != 16) f.fail("mac", "must be 16 bytes");
  return box;
}

uint32_t kdfValue(const Fields& f, std::string_view key) {
  int64_t v = f.integer(key);
  // Checked before the cast, which would turn 4294967297 into 1.
  if (v < 1 || v > int64_t(UINT32_MAX)) f.fail(key, "is out of range");
  return uint32_t(v);
}

// A stored value as the version message shows it.
std::string shown(const Json* v) {
  if (!v) return "null";
  if (v->is_string()) return v->get<std::string>();
  return v->dump();
}

}  // namespace

KeyFile KeyFile::parse(std::string_view text) {
  Json j = json::parseObject(text, "Key file");
  Fields f(j, "Key file");
  const Json* format = f.find("format");
  if (!format || *format != "pellumar-keyfile") throw FormatException("Not a Pellumar key file.");
  const Json* version = f.find("version");
  // Checked before the other fields, so a file with a newer layout is reported by its version and
  // not by a missing key. An absent version shows as "null".
  if (!version || !version->is_number() || *version != 1)
    throw FormatException("Key file version " + shown(version) + " needs a newer Pellumar.");
  Fields kdf = f.object("kdf");
  Fields recovery = f.object("recovery");
  KeyFile file;
  file.keyId = f.text("keyId");
  file.created = f.dateTime("created");
  file.kdf = {kdfValue(kdf, "memoryKiB"), kdfValue(kdf, "iterations"), kdfValue(kdf, "parallelism")};
  file.passwordSalt = bytesOf(kdf, "salt");
  file.password = boxOf(f.object("password"));
  file.recoverySalt = bytesOf(recovery, "salt");
  file.recovery = boxOf(recovery);
  return file;
}

// ---- recovery key ----

std::string newRecoveryKey() {
  // One byte per symbol, five bits of each used: 32 × 5 = 160 bits.
  std::string bytes = KeyFile::_randomBytes(32);
  std::string symbols;
  // 256 is a multiple of 32: the low five bits of a byte are uniform.
  for (unsigned char b : bytes) symbols += kRecoveryAlphabet[b % 32];
  crypto::wipe(bytes);
  std::string key = grouped(symbols);
  crypto::wipe(symbols);
  return key;
}

namespace {

// White space as a pasted key may hold it: ASCII blanks and line ends, and
// the Unicode spaces (no-break, thin, ideographic, ...).
bool isWhitespace(char32_t c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

// The code point that starts at s[i], and its length in bytes (a malformed
// byte counts as itself, one byte long).
char32_t decodeAt(std::string_view s, size_t i, size_t& length) {
  unsigned char c = s[i];
  size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return length = 1, c;
  // The mask keeps the lead byte's payload. For the no-break space C2 A0, n is 2, C2 & 1F gives 2,
  // and 2 << 6 | 20 gives A0.
  char32_t cp = n == 1 ? c : c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    unsigned char next = s[i + k];
    if ((next & 0xC0) != 0x80) return length = 1, c;
    cp = cp << 6 | (next & 0x3F);
  }
  length = n;
  return cp;
}

}  // namespace

std::string normalizeRecoveryKey(std::string_view typed) {
  std::string s;
  for (size_t i = 0, n = 0; i < typed.size(); i += n) {
    char32_t c = decodeAt(typed, i, n);
    if (c == '-' || isWhitespace(c)) continue;
    if (c >= 'a' && c <= 'z') {
      s += char(c - 'a' + 'A');
    } else {
      // Anything else is copied unchanged, so a foreign character makes the check below fail
      // instead of vanishing from the key.
      s.append(typed.substr(i, n));
    }
  }
  // Runs after upper-casing, so "o", "i" and "l" are covered too. None of the three letters is in
  // the alphabet, so no real symbol is changed.
  for (char& c : s) {
    if (c == 'O') c = '0';
  }
  for (char& c : s) {
    if (c == 'I') c = '1';
  }
  for (char& c : s) {
    if (c == 'L') c = '1';
  }
  bool ok = s.size() == 32 && s.find_first_not_of(kRecoveryAlphabet) == std::string::npos;
  std::string key = ok ? grouped(s) : "";
  crypto::wipe(s);
  if (!ok) throw FormatException("A recovery key is 32 letters and numbers, like ABCD-EFGH-... (8 groups of 4).");
  return key;
}

std::string recoveryKeyFileText(std::string_view profileName, std::string_view groupedRecoveryKey,
                                DateTime savedAt) {
  // The grouped key stands on a line of its own and can be pasted back as it is, since
  // normalizeRecoveryKey drops hyphens and line ends.
  std::string t = "Orlund Pellumar recovery key\r\nProfile: ";
  t += profileName;
  t += "\r\nCreated: " + toLocalText(savedAt);
  t += "\r\n\r\n";
  t += groupedRecoveryKey;
  t += "\r\n\r\nKeep this somewhere safe and offline (print it, or a USB stick in a drawer).\r\n"
       "It unlocks your encrypted files if you forget your password.\r\n";
  return t;
}

}  // namespace pellumar
