// Argon2id on Windows, through libsodium: the reference library's source is
// not among the sources this build takes. libsodium derives with one lane,
// the parallelism every key file is written with, and a 16-byte salt, the
// salt every key file is written with; a key file with another parallelism
// or salt length is refused with a sentence that says so, never derived
// differently.
#include <sodium.h>

#include <stdexcept>
#include <string>

#include "src/core/crypto.h"

namespace pellumar::crypto {

Secret argon2id(std::string_view password, std::string_view salt, uint32_t memoryKiB, uint32_t iterations,
                uint32_t lanes) {
  if (sodium_init() < 0) throw std::runtime_error("Argon2id: the library could not start");
  if (lanes != 1)
    throw std::runtime_error("Argon2id: a parallelism of " + std::to_string(lanes) +
                             " is not supported here (only 1)");
  if (salt.size() != crypto_pwhash_SALTBYTES) throw std::runtime_error("Argon2id: Salt is not 16 bytes long");
  if (iterations < crypto_pwhash_argon2id_OPSLIMIT_MIN) throw std::runtime_error("Argon2id: Time cost is too small");
  if (memoryKiB < 8) throw std::runtime_error("Argon2id: Memory cost is too small");
  std::string out(32, '\0');
  const int rc = crypto_pwhash_argon2id(reinterpret_cast<unsigned char*>(out.data()), out.size(), password.data(),
                                        password.size(), reinterpret_cast<const unsigned char*>(salt.data()),
                                        iterations, size_t(memoryKiB) * 1024, crypto_pwhash_argon2id_ALG_ARGON2ID13);
  Secret key(std::move(out));
  if (rc != 0) throw std::runtime_error("Argon2id: Memory allocation error");
  return key;
}

}  // namespace pellumar::crypto
