/*
 * Seals a configuration text with a libsodium secretbox and opens it again, with one process-wide
 * key shared by both directions. Decrypt looks for the marker line, obtains a key when none is
 * set, and tries keys in a loop until the box opens or no further key can be had. Encrypt reads
 * the same key, so a successful load of a sealed file is what makes later saves come out sealed.
 * The key sits in a snapshot that is swapped whole, and each reader holds its own reference while
 * it works.
 */
#include "fs/config/crypt.h"
#include "base/platform/files.h"

#include <sodium.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/encoding/base64.h"
#include "base/environ/environ.h"
#include "base/process/process.h"
#include "base/sync/snapshot.h"
#include "fs/config/config_key_suffix.h"
#include "fs/log.h"
#include "fs/value.h"
#include "fs/config/obscure/obscure.h"
#include "fs/config/password.h"
#include "lib/file/file.h"
#include "lib/random/random.h"

namespace ferrow::fs::config {

namespace {

constexpr std::string_view kFirstLine = "# Encrypted ferrow configuration File";
constexpr std::string_view kMarker = "FERROW_ENCRYPT_V0:";
constexpr std::string_view kMarkerPrefix = "FERROW_ENCRYPT_V";
constexpr std::size_t kKeySize = crypto_secretbox_KEYBYTES;      // 32
// A sealed body is nonce, MAC and ciphertext, so it takes 24 + 16 = 40 bytes more than the text.
constexpr std::size_t kNonceSize = crypto_secretbox_NONCEBYTES;  // 24
constexpr std::size_t kMacSize = crypto_secretbox_MACBYTES;      // 16

// A key that is wiped when the last user lets go of it.
struct Key {
  std::array<unsigned char, kKeySize> bytes{};
  // sodium_memzero is not optimised away, as a plain memset on a dying object may be.
  ~Key() { sodium_memzero(bytes.data(), bytes.size()); }
};

// Read and replaced as one value: a save never sees half of two keys.
sync::Snapshot<const Key> config_key{nullptr};

struct OptionsSource {
  std::mutex mu;
  std::function<PasswordOptions(const Context&)> fn;
};

// The function-local static is built on first use, so callers that run during static
// initialisation find it ready.
OptionsSource& PasswordOptionsSource() {
  static OptionsSource source;
  return source;
}

PasswordOptions GetPasswordOptions(const Context& ctx) {
  OptionsSource& src = PasswordOptionsSource();
  std::function<PasswordOptions(const Context&)> fn;
  {
    std::lock_guard lock(src.mu);
    // Copied under the lock and called outside it: a source that itself calls
    // SetPasswordOptionsSource would otherwise deadlock on mu.
    fn = src.fn;
  }
  return fn ? fn(ctx) : PasswordOptions{};
}

bool SodiumReady() {
  // sodium_init gives 0 the first time, 1 when already done and -1 on failure. The answer is kept,
  // so a failure is not retried.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// The key handed over by another process in a file, which is consumed.
// The file is deleted only once it gave a good key: a stale or mistyped
// name must not cost an unrelated file.
Error KeyFromFile(const std::string& name) {
  fs::Debugf(nullptr, "attempting to obtain configKey from temp file %s", name);
  // The lambda ends the lifetime of f before the file is removed below.
  Result<std::string> content = [&]() -> Result<std::string> {
    auto f = lib::file::Open(name);
    if (!f) return Unexpected(f.error());
    return io::ReadAll(**f);
  }();
  if (!content) return errors::New("unable to read obscured config key: %w", content.error());
  auto revealed = obscure::Reveal(*content);
  sodium_memzero(content->data(), content->size());
  if (!revealed) return errors::New("Reveal failed: %w", revealed.error());
  // Longer content is accepted and only its first 32 bytes are used.
  if (revealed->size() < kKeySize) {
    sodium_memzero(revealed->data(), revealed->size());
    return errors::New("obscured config key too short: %d bytes, need %d", revealed->size(), kKeySize);
  }
  auto key = std::make_shared<Key>();
  std::memcpy(key->bytes.data(), revealed->data(), kKeySize);
  sodium_memzero(revealed->data(), revealed->size());
  // A file that has already gone counts as deleted. Any other failure returns before Store, so a
  // key whose file could not be removed is not installed.
  if (int e = platform::Unlink(name); e != 0 && e != ENOENT) {
    return errors::New("unable to delete temp file with configKey: %w",
                       errors::Make<lib::file::PathError>("remove", name, e));
  }
  config_key.Store(std::move(key));
  fs::Debugf(nullptr, "using _FERROW_CONFIG_KEY_FILE for configKey");
  return {};
}

// What the first line that is neither empty nor a comment says.
struct Marker {
  enum Kind { kNone, kV0, kOtherVersion } kind = kNone;
  std::size_t body = 0;  // where the sealed body starts, for kV0
};

// Only the first meaningful line decides, so a marker further down in a plain file has no effect.
// In "# c\n\nFERROW_ENCRYPT_V0:\nAA" the marker line starts at 5 and its line end is at 23, which
// gives body = 24, the first "A".
Marker FindMarker(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    // A last line without a line end runs to text.size(), so body can equal the size; substr
    // accepts that and gives an empty body.
    std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view line = fs::TrimSpace(text.substr(at, next - at));
    at = next;
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    // The exact marker goes first because the prefix matches it too. A line such as
    // "FERROW_ENCRYPT_V0: x" falls through to kOtherVersion.
    if (line == kMarker) return {Marker::kV0, next};
    if (line.starts_with(kMarkerPrefix)) return {Marker::kOtherVersion};
    return {};
  }
  return {};  // comments and blank lines only: plain
}

// Remembers which unattended source was used, so that its wrong password ends the load with a
// fitting error instead of a prompt.
enum class PasswordSource { kNone, kCommand, kEnvironment };

}  // namespace

bool IsEncryptedText(std::string_view text) { return FindMarker(text).kind != Marker::kNone; }

bool IsEncrypted() { return config_key.Load() != nullptr; }

void ClearConfigKeyForTesting() { config_key.Store(nullptr); }

Error SetConfigPassword(std::string_view password) {
  auto checked = checkPassword(password);
  if (!checked) return checked.error();
  if (!SodiumReady()) return errors::New("failed to initialise libsodium");
  // The bracket and the suffix are part of the key derivation: changing either makes existing
  // files unreadable. SHA-256 yields 32 bytes, which fills Key exactly.
  std::string material = "[" + *checked + std::string(kConfigKeySuffix);
  auto key = std::make_shared<Key>();
  crypto_hash_sha256(key->bytes.data(), reinterpret_cast<const unsigned char*>(material.data()), material.size());
  sodium_memzero(material.data(), material.size());
  sodium_memzero(checked->data(), checked->size());
  // Stored last, so a rejected password leaves the previous key in place.
  config_key.Store(std::move(key));
  return {};
}

void SetPasswordOptionsSource(std::function<PasswordOptions(const Context&)> source) {
  OptionsSource& src = PasswordOptionsSource();
  std::lock_guard lock(src.mu);
  src.fn = std::move(source);
}

Result<std::string> GetPasswordCommand(const Context& ctx) {
  PasswordOptions opt = GetPasswordOptions(ctx);
  // Success with an empty string means that no command is set; a command that prints nothing is an
  // error further down.
  if (opt.PasswordCommand.empty()) return std::string();
  // The command may ask the user itself, on our standard input.
  process::Command cmd{.argv = opt.PasswordCommand, .inherit_stdin = true};
  Result<process::Output> out = process::Run(ctx, cmd);
  // Two failures meet here: the command could not be run, or it ran and ended with a bad status.
  // Only the second has stderr to log.
  Error err = out ? out->status.Err() : out.error();
  if (err) {
    fs::Errorf(nullptr, "Using --password-command returned: %v", err);
    if (out) {
      if (std::string_view text = fs::TrimSpace(out->stderr_data); !text.empty()) {
        fs::Errorf(nullptr, "--password-command stderr: %s", text);
      }
    }
    return Unexpected(errors::New("password command failed: %w", err));
  }
  // Only line ends are stripped, since spaces may belong to the password. The view points into
  // out, so the result is copied on return.
  std::string_view pw = out->stdout_data;
  while (!pw.empty() && (pw.front() == '\r' || pw.front() == '\n')) pw.remove_prefix(1);
  while (!pw.empty() && (pw.back() == '\r' || pw.back() == '\n')) pw.remove_suffix(1);
  if (pw.empty()) return Unexpected(errors::New("--password-command returned empty string"));
  return std::string(pw);
}

// A password that SetConfigPassword rejects is reported and asked for again; only a failure of
// GetPassword ends the loop without a key.
Error getConfigPassword(std::string_view prompt) {
  while (!IsEncrypted()) {
    auto pw = GetPassword(prompt);
    if (!pw) return pw.error();
    Error err = SetConfigPassword(*pw);
    sodium_memzero(pw->data(), pw->size());
    if (err) io::WriteAll(PasswordPromptOutput(), strfmt::Sprintf("Error: %v\n", err));
  }
  return {};
}

Result<std::string> Decrypt(io::Reader& in) {
  auto all = io::ReadAll(in);
  if (!all) return all;
  const std::string& text = *all;

  const Marker marker = FindMarker(text);
  if (marker.kind == Marker::kOtherVersion) {
    return Unexpected(errors::New("unsupported configuration encryption - update ferrow for support"));
  }
  if (marker.kind == Marker::kNone) return all;
  const std::size_t body = marker.body;

  const Context ctx = context::Background();
  PasswordSource source = PasswordSource::kNone;
  // With a key already set, source stays kNone, so if that key fails the loop may go on to the
  // prompt.
  if (!IsEncrypted()) {
    auto pw = GetPasswordCommand(ctx);
    if (!pw) return Unexpected(pw.error());
    if (!pw->empty()) {
      source = PasswordSource::kCommand;
      Error err = SetConfigPassword(*pw);
      sodium_memzero(pw->data(), pw->size());
      if (err) return Unexpected(errors::New("incorrect password: %w", err));
    } else if (std::string env = environ::Get("FERROW_CONFIG_PASS"); !env.empty()) {
      source = PasswordSource::kEnvironment;
      // A rejected value is only logged. With source set and no key stored, the loop below ends at
      // the kEnvironment error, unless a key file is named.
      if (Error err = SetConfigPassword(env)) {
        fs::Errorf(nullptr, "Using FERROW_CONFIG_PASS returned: %v", err);
      } else {
        fs::Debugf(nullptr, "Using FERROW_CONFIG_PASS password.");
      }
      sodium_memzero(env.data(), env.size());
    }
  }

  auto sealed = base64::Decode(base64::StdEncoding, std::string_view(text).substr(body));
  if (!sealed) return Unexpected(errors::New("failed to load base64 encoded data: %w", sealed.error()));
  // An empty text seals to exactly 40 bytes. The check also keeps box_len - kMacSize from wrapping
  // below zero.
  if (sealed->size() < kNonceSize + kMacSize) return Unexpected(errors::New("configuration data too short"));
  if (!SodiumReady()) return Unexpected(errors::New("failed to initialise libsodium"));

  const auto* nonce = reinterpret_cast<const unsigned char*>(sealed->data());
  const auto* box = nonce + kNonceSize;
  const std::size_t box_len = sealed->size() - kNonceSize;
  for (;;) {
    // Read in every round, even when a key is set, and its key replaces that one. After a wrong
    // key the file is gone, so the next round returns the read error and the loop ends.
    if (auto key_file = environ::Lookup("_FERROW_CONFIG_KEY_FILE")) {
      if (Error err = KeyFromFile(*key_file)) return Unexpected(err);
    } else if (!IsEncrypted()) {
      switch (source) {
        case PasswordSource::kCommand:
          return Unexpected(errors::New("using --password-command derived password, unable to decrypt configuration"));
        case PasswordSource::kEnvironment:
          return Unexpected(errors::New("using FERROW_CONFIG_PASS env password, unable to decrypt configuration"));
        case PasswordSource::kNone:
          break;
      }
      if (!GetPasswordOptions(ctx).AskPassword) {
        return Unexpected(errors::New(
            "unable to decrypt configuration and not allowed to ask for password - set FERROW_CONFIG_PASS to your "
            "configuration password"));
      }
      if (Error err = getConfigPassword("Enter configuration password:")) {
        // No answer can come any more: asking again would never end.
        return Unexpected(errors::New(
            "unable to decrypt configuration: %w - set FERROW_CONFIG_PASS to your configuration password", err));
      }
    }
    // The reference keeps the key alive through the attempt. It can be null if another thread
    // cleared the key since the check above.
    std::shared_ptr<const Key> key = config_key.Load();
    if (key) {
      std::string plain(box_len - kMacSize, '\0');
      if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()), box, box_len, nonce,
                                     key->bytes.data()) == 0) {
        // The key stays set, which makes the next save encrypt.
        return plain;
      }
    }
    fs::Errorf(nullptr, "Couldn't decrypt configuration, most likely wrong password.");
    // Clear only the key that failed, not one set meanwhile.
    config_key.CompareAndStore(key, nullptr);
  }
}

Error Encrypt(std::string_view text, io::Writer& out) {
  std::shared_ptr<const Key> key = config_key.Load();
  if (!key) return io::WriteAll(out, text);
  std::string head;
  head.append(kFirstLine).append("\n\n").append(kMarker).append("\n");
  // The head goes out before sealing, so after a later error out holds a head without a body and
  // must not be kept as a configuration.
  if (Error err = io::WriteAll(out, head)) return errors::New("failed to write config file: %w", err);

  // One buffer holds nonce, MAC and ciphertext in file order: 5 bytes of text take 45.
  std::string sealed(kNonceSize + kMacSize + text.size(), '\0');
  // A nonce must not repeat under one key; 24 random bytes are enough to draw a new one for each
  // save without keeping a counter.
  io::IOResult got = io::ReadFull(lib::random::CryptoReader(), io::Bytes(sealed.data(), kNonceSize));
  if (got.err) return errors::New("nonce short read: %d", got.n);
  if (!SodiumReady()) return errors::New("failed to initialise libsodium");
  auto* nonce = reinterpret_cast<unsigned char*>(sealed.data());
  crypto_secretbox_easy(nonce + kNonceSize, reinterpret_cast<const unsigned char*>(text.data()), text.size(), nonce,
                        key->bytes.data());
  if (Error err = io::WriteAll(out, base64::Encode(base64::StdEncoding, sealed))) {
    return errors::New("failed to write config file: %w", err);
  }
  return {};
}

}  // namespace ferrow::fs::config
