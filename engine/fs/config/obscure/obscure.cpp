/*
 * Turns a password into base64 text and back by XORing it with an AES-256 counter-mode stream
 * under a built-in key. The binary form is a 16-byte IV followed by as many bytes as the password
 * has; Obscure draws the IV, and Reveal reads it back from the front. Both directions go through
 * the same Crypt, as XOR is its own inverse. The keyed cipher is made on first use and shared by
 * later calls, which treat it as read-only.
 */
#include "fs/config/obscure/obscure.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/encoding/base64.h"
#include "fs/log.h"
#include "fs/config/obscure/aesctr.h"
#include "fs/config/obscure/obscure_key.h"
#include "lib/random/random.h"

namespace ferrow::fs::config::obscure {

namespace {

constexpr std::size_t kBlockSize = 16;
// Leaves room for the IV, so that IV and text together stay within 2^31 - 1 bytes.
constexpr std::size_t kMaxPlain = 2147483631;  // 2^31 - 1 - 16

// Takes the oldest entry off this thread's OpenSSL error queue, so it belongs right after the
// failed call.
Error OpenSSLError(std::string_view what) {
  unsigned long code = ERR_get_error();
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return errors::New("%s: %s", what, buf);
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// The block cipher with its key schedule, made once. The processor's AES
// instructions where it has them: the crypto library is then never
// loaded for an obscured text. Otherwise the crypto library's cipher,
// which each call copies.
struct Cipher {
  // After a successful setup exactly one of fast and keyed is set; after a failed one both are
  // null and err says why.
  std::unique_ptr<AesCtr256> fast;
  CipherCtx keyed;
  Error err;
};

const Cipher& GetCipher() {
  // A function-local static is initialised once even when threads race here. A failure is kept as
  // well: later calls get the same err and setup is not tried again.
  static const Cipher cipher = [] {
    Cipher c;
    unsigned char key[32];
    for (int i = 0; i < 32; ++i) {
      // Works for both letter cases, as | 0x20 lowers a letter: 'B' becomes 'b' and gives 11. The
      // pair "3f" makes 3 << 4 | 15 = 63. Nothing checks the digits, so the constant must hold at
      // least 64 valid ones.
      auto nibble = [](char h) { return h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10; };
      key[i] = static_cast<unsigned char>(nibble(kObscureKeyHex[2 * i]) << 4 | nibble(kObscureKeyHex[2 * i + 1]));
    }
    if (AesCtr256::Supported()) {
      c.fast = std::make_unique<AesCtr256>(key);
    } else {
      c.keyed.reset(EVP_CIPHER_CTX_new());
      // Sets cipher and key but no IV, which each Crypt call supplies on its own copy.
      if (!c.keyed || EVP_EncryptInit_ex(c.keyed.get(), EVP_aes_256_ctr(), nullptr, key, nullptr) != 1) {
        c.err = OpenSSLError("aes cipher");
        c.keyed.reset();
      }
    }
    // The cipher holds its own key schedule by now; sodium_memzero is a wipe the compiler may not
    // optimise away.
    sodium_memzero(key, sizeof key);
    return c;
  }();
  return cipher;
}

// CTR with the IV as the first counter block, in and out of equal length.
Error Crypt(const unsigned char* iv, const char* in, char* out, std::size_t n) {
  const Cipher& cipher = GetCipher();
  if (cipher.err) return cipher.err;
  if (cipher.fast) {
    cipher.fast->Crypt(iv, in, out, n);
    return {};
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  // The null cipher and key arguments keep what was copied and set just the IV. Working on a copy
  // leaves the shared context unchanged for other callers.
  if (!ctx || EVP_CIPHER_CTX_copy(ctx.get(), cipher.keyed.get()) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, nullptr, iv) != 1) {
    return OpenSSLError("aes ctr");
  }
  std::size_t done = 0;
  while (done < n) {
    // OpenSSL takes the length as an int, hence pieces of at most 2^30 bytes. The context carries
    // the counter from piece to piece: a text of kMaxPlain bytes goes as 2^30 and then 2^30 - 17.
    int chunk = static_cast<int>(std::min<std::size_t>(n - done, 1 << 30));
    int outl = 0;
    if (EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out + done), &outl,
                          reinterpret_cast<const unsigned char*>(in + done), chunk) != 1) {
      return OpenSSLError("aes ctr");
    }
    done += static_cast<std::size_t>(outl);
  }
  return {};
}

}  // namespace

Result<std::string> Obscure(std::string_view plain) {
  if (plain.size() > kMaxPlain) return Unexpected(errors::New("value too large"));
  // IV and text share one buffer, so it can be encoded in one go: "potato" gives 16 + 6 = 22
  // bytes, or 30 characters.
  std::string buf(kBlockSize + plain.size(), '\0');
  auto* iv = reinterpret_cast<unsigned char*>(buf.data());
  // From the system's source: the crypto library's own generator costs a
  // start of its own, for 16 bytes.
  if (io::IOResult r = io::ReadFull(lib::random::CryptoReader(), io::Bytes(buf.data(), kBlockSize)); r.err) {
    return Unexpected(errors::New("failed to read iv: %w", r.err));
  }
  // The output starts behind the IV, so the IV being read from the same buffer is not overwritten.
  if (Error err = Crypt(iv, plain.data(), buf.data() + kBlockSize, plain.size())) {
    return Unexpected(errors::New("encrypt failed: %w", err));
  }
  return base64::Encode(base64::RawURLEncoding, buf);
}

Result<std::string> Reveal(std::string_view obscured) {
  auto raw = base64::Decode(base64::RawURLEncoding, obscured);
  if (!raw) {
    return Unexpected(errors::New("base64 decode failed when revealing password - is it obscured?: %w", raw.error()));
  }
  // Exactly 16 bytes is valid: an IV with an empty password. The check also keeps the subtraction
  // below from wrapping.
  if (raw->size() < kBlockSize) {
    return Unexpected(errors::New("input too short when revealing password - is it obscured?"));
  }
  unsigned char iv[kBlockSize];
  std::memcpy(iv, raw->data(), kBlockSize);
  std::string plain(raw->size() - kBlockSize, '\0');
  if (Error err = Crypt(iv, raw->data() + kBlockSize, plain.data(), plain.size())) {
    return Unexpected(errors::New("decrypt failed when revealing password - is it obscured?: %w", err));
  }
  return plain;
}

std::string MustObscure(std::string_view plain) {
  auto r = Obscure(plain);
  // Fatalf must not return, because the next line dereferences the result.
  if (!r) Fatalf(nullptr, "Obscure failed: %v", r.error());
  return *r;
}

std::string MustReveal(std::string_view obscured) {
  auto r = Reveal(obscured);
  if (!r) Fatalf(nullptr, "Reveal failed: %v", r.error());
  return *r;
}

}  // namespace ferrow::fs::config::obscure
