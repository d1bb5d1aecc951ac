// An Ed25519 key pair made by the openssl command, which also signs: the
// signing shares no code with the app. For the update tests.
#pragma once

#include <filesystem>
#include <string>

namespace pellumar::testing {

class SigningKey {
 public:
  // Makes the key in the folder (created when missing).
  explicit SigningKey(const std::filesystem::path& dir);
  // The public key's 32 bytes in standard base64.
  const std::string& publicKey() const { return publicKey_; }
  // The signature of the message in standard base64.
  std::string sign(const std::string& message) const;

 private:
  std::filesystem::path dir_, pem_;
  std::string publicKey_;
};

}  // namespace pellumar::testing
