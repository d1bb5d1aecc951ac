/*
 * Turns random bytes into URL-safe text, wiping the raw bytes once they are encoded.
 */
#include "src/secrets/random_secret.h"

#include "src/core/crypto.h"

namespace pellumar {

std::string randomSecret(size_t count) {
  std::string bytes = crypto::randomBytes(count);
  std::string text = crypto::base64UrlEncode(bytes);
  crypto::wipe(bytes);
  return text;
}

}  // namespace pellumar
