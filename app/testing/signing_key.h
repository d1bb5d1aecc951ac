// An Ed25519 key pair made here with the OpenSSL library, which also signs:
// the signing shares no code with the app (and needs no openssl program,
// which Windows lacks). For the update tests.
#pragma once

#include <memory>
#include <string>

typedef struct evp_pkey_st EVP_PKEY;

namespace pellumar::testing {

class SigningKey {
 public:
  SigningKey();
  ~SigningKey();
  // The public key's 32 bytes in standard base64.
  const std::string& publicKey() const { return publicKey_; }
  // The signature of the message in standard base64.
  std::string sign(const std::string& message) const;

 private:
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key_;
  std::string publicKey_;
};

}  // namespace pellumar::testing
