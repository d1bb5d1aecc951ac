// Argon2id through libargon2, the reference library.
#include <argon2.h>

#include <stdexcept>

#include "src/core/crypto.h"

namespace pellumar::crypto {

namespace {

unsigned char* bytesOf(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

}  // namespace

Secret argon2id(std::string_view password, std::string_view salt, uint32_t memoryKiB, uint32_t iterations,
                uint32_t lanes) {
  std::string out(32, '\0');
  // The context takes non-const pointers, so password and salt are copied; the password's copy is
  // wiped once the hash is done.
  std::string pwd(password);
  std::string saltCopy(salt);
  argon2_context ctx{};
  ctx.out = bytesOf(out);
  ctx.outlen = uint32_t(out.size());
  ctx.pwd = bytesOf(pwd);
  ctx.pwdlen = uint32_t(pwd.size());
  ctx.salt = bytesOf(saltCopy);
  ctx.saltlen = uint32_t(saltCopy.size());
  ctx.t_cost = iterations;
  ctx.m_cost = memoryKiB;
  // Lanes are part of the hash, so another count gives another key; threads only set how many
  // compute it.
  ctx.lanes = lanes;
  ctx.threads = lanes;
  // A zeroed version computes a non-standard hash.
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  int rc = argon2_ctx(&ctx, Argon2_id);
  // Wiping the password and handing the output to a `Secret` come before the result check, so that
  // a throw leaves neither behind.
  wipe(pwd);
  Secret key(std::move(out));
  if (rc != ARGON2_OK) throw std::runtime_error(std::string("Argon2id: ") + argon2_error_message(rc));
  return key;
}

}  // namespace pellumar::crypto
