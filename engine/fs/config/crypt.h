// The encrypted configuration file: the whole INI text sealed with a key
// derived from the configuration password, behind a marker line.
//
//   # Encrypted ferrow configuration File
//
//   FERROW_ENCRYPT_V0:
//   <base64 of a 24-byte nonce and the XSalsa20-Poly1305 secretbox>
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/io/io.h"

namespace ferrow::fs::config {

// Decrypt gives the INI text of a configuration file: the input as it is
// when it is not encrypted, else its decrypted body. A missing key is
// obtained from the password command, FERROW_CONFIG_PASS, a key file
// handed over in _FERROW_CONFIG_KEY_FILE, or the user, in that order.
Result<std::string> Decrypt(io::Reader& in);

// Encrypt writes the INI text to out: unchanged while no key is set, else
// sealed with the key and a fresh nonce.
Error Encrypt(std::string_view text, io::Writer& out);

// SetConfigPassword checks the password and sets the key derived from it.
Error SetConfigPassword(std::string_view password);

// IsEncrypted reports whether a key is set, so that saves encrypt.
bool IsEncrypted();

// IsEncryptedText reports whether a configuration file's text is encrypted
// (in any version of the format).
bool IsEncryptedText(std::string_view text);

// ClearConfigKeyForTesting forgets the key.
void ClearConfigKeyForTesting();

// GetPasswordCommand runs the password_command and gives what it printed,
// without line ends around it; nothing when no command is set.
Result<std::string> GetPasswordCommand(const Context& ctx);

// getConfigPassword asks the user until a good password sets the key, or
// fails when no answer can come any more. It returns at once while a key is
// set.
Error getConfigPassword(std::string_view prompt);

// The global options that decide where the password comes from.
struct PasswordOptions {
  // ask_password: allow prompting for the password.
  bool AskPassword = true;
  // password_command: the program and its arguments that print it.
  std::vector<std::string> PasswordCommand{};
};

// SetPasswordOptionsSource installs what gives the options in a context
// (the global options); until then, and with nullptr, the defaults.
void SetPasswordOptionsSource(std::function<PasswordOptions(const Context&)> source);

}  // namespace ferrow::fs::config
