/*
 * Wraps OpenSSL so that callers see two kinds of failure: a library call that fails throws, while
 * text that does not decode or a box that does not verify gives an empty optional. Sealing yields
 * the nonce, ciphertext and tag together, and opening needs all three again with the same key and
 * associated data. Fetched algorithms are kept for later calls, while each operation has its own
 * context.
 */
#include "src/core/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <array>
#include <memory>
#include <stdexcept>

namespace pellumar::crypto {

void wipe(std::string& bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

namespace {

// Empties the thread's OpenSSL error queue first, so that an old entry is not taken for the cause
// of a later failure.
[[noreturn]] void fail(const char* what) {
  ERR_clear_error();
  throw std::runtime_error(std::string(what) + " failed.");
}

unsigned char* u(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }
const unsigned char* u(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view in, std::string_view alphabet, bool pad) {
  std::string out;
  // Four symbols for each started group of three bytes: 4 bytes reserve (4 + 2) / 3 * 4 = 8.
  // Unpadded output may end up shorter.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // The cast to `uint8_t` comes first because `char` may be signed: a byte from 0x80 up would
    // otherwise extend its sign over its neighbours' bits.
    uint32_t v = uint32_t(uint8_t(in[i])) << 16 | uint32_t(uint8_t(in[i + 1])) << 8 | uint8_t(in[i + 2]);
    for (int k = 3; k >= 0; --k) out += alphabet[(v >> (6 * k)) & 63];
  }
  // One leftover byte gives two symbols, two give three. "M" (0x4D) becomes 0x4D0000, whose top
  // two groups are 19 and 16, so the result is "TQ", or "TQ==" with padding.
  size_t rest = in.size() - i;
  if (rest) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16 | (rest == 2 ? uint32_t(uint8_t(in[i + 1])) << 8 : 0);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    if (rest == 2) out += alphabet[v >> 6 & 63];
    if (pad) out.append(3 - rest, '=');
  }
  return out;
}

// Strict decoding: the alphabet's symbols only, padding exactly when asked
// for, and no stray bits in the last symbol.
std::optional<std::string> decode(std::string_view in, std::string_view alphabet, bool pad) {
  if (pad) {
    if (in.size() % 4) return std::nullopt;
    // Strips at most two "="; a third stays in the input and fails the alphabet lookup below.
    size_t n = 0;
    while (n < 2 && n < in.size() && in[in.size() - 1 - n] == '=') ++n;
    in.remove_suffix(n);
  }
  // A lone last symbol carries six bits, too few for a byte, so no input encodes to this length.
  if (in.size() % 4 == 1) return std::nullopt;
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    size_t v = alphabet.find(c);
    if (v == std::string_view::npos) return std::nullopt;
    // Old bits may shift out at the top: they were already written, and at most 12 are pending at
    // once.
    acc = acc << 6 | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char(acc >> bits & 0xff);
    }
  }
  // Leftover bits must be zero, so that each byte string has just one accepted text. "TQ==" leaves
  // four zero bits and passes; "TR==" would give the same byte but leaves 0001 and is refused.
  if (acc & ((1u << bits) - 1)) return std::nullopt;
  return out;
}

}  // namespace

ThreadStateScope::~ThreadStateScope() { OPENSSL_thread_stop(); }

std::string randomBytes(size_t count) {
  std::string out(count, '\0');
  if (count && RAND_bytes(u(out), int(count)) != 1) fail("The random source");
  return out;
}

std::string base64Encode(std::string_view bytes) { return encode(bytes, kStd, true); }
std::optional<std::string> base64Decode(std::string_view text) { return decode(text, kStd, true); }
std::string base64UrlEncode(std::string_view bytes) { return encode(bytes, kUrl, false); }
std::optional<std::string> base64UrlDecode(std::string_view text) { return decode(text, kUrl, false); }

Secret hkdfSha256(std::string_view key, std::string_view salt, std::string_view info) {
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!kdf) fail("HKDF");
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf), EVP_KDF_CTX_free);
  if (!ctx) fail("HKDF");
  // A writable array, because the parameter constructor takes a non-const pointer. The length 0
  // passed with it makes OpenSSL measure the string itself.
  char digest[] = "SHA256";
  // These entries point at the caller's bytes without copying them, so the views must stay valid
  // until the derivation returns.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(key.data()), key.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
      OSSL_PARAM_construct_end()};
  std::string out(32, '\0');
  if (EVP_KDF_derive(ctx.get(), u(out), out.size(), params) != 1) {
    wipe(out);
    fail("HKDF");
  }
  return Secret(std::move(out));
}

namespace {

// The AES-256-GCM algorithm, fetched once on first use.
const EVP_CIPHER* aead() {
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  if (!cipher) fail("AES-256-GCM");
  return cipher;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Prepares a context for either direction, up to the point where data can follow. The lengths are
// checked first because OpenSSL gets bare pointers and reads the sizes the cipher expects.
CipherCtx gcmContext(const Secret& key, std::string_view nonce, std::string_view aad, bool encrypt) {
  if (key.bytes().size() != 32 || nonce.size() != 12) throw std::invalid_argument("AES-256-GCM key or nonce");
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  // A null output buffer marks the input as associated data: authenticated but not encrypted. It
  // has to go in before the first byte of text.
  if (!ctx || EVP_CipherInit_ex2(ctx.get(), aead(), u(key.bytes()), u(nonce), encrypt ? 1 : 0, nullptr) != 1 ||
      EVP_CipherUpdate(ctx.get(), nullptr, &len, u(aad), int(aad.size())) != 1)
    fail("AES-256-GCM");
  return ctx;
}

}  // namespace

// Each call draws a new nonce, since repeating one under the same key breaks GCM. The ciphertext
// is as long as the plaintext, and the tag exists only after the final step, so it is read last.
Sealed aesGcmSeal(std::string_view plaintext, const Secret& key, std::string_view aad) {
  Sealed box{randomBytes(12), std::string(plaintext.size(), '\0'), std::string(16, '\0')};
  CipherCtx ctx = gcmContext(key, box.nonce, aad, true);
  int len = 0, fin = 0;
  if (EVP_EncryptUpdate(ctx.get(), u(box.ct), &len, u(plaintext), int(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), u(box.ct) + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, box.mac.data()) != 1)
    fail("AES-256-GCM");
  return box;
}

std::optional<Secret> aesGcmOpen(const Sealed& box, const Secret& key, std::string_view aad) {
  // A tag of another length counts as not verifying, whereas a key or nonce of the wrong length
  // throws from `gcmContext`.
  if (box.mac.size() != 16) return std::nullopt;
  CipherCtx ctx = gcmContext(key, box.nonce, aad, false);
  std::string plain(box.ct.size(), '\0');
  int len = 0, fin = 0;
  std::string tag = box.mac;
  // The update already writes plaintext, but it is unverified until the final step compares the
  // tag, which therefore has to be set before it.
  if (EVP_DecryptUpdate(ctx.get(), u(plain), &len, u(box.ct), int(box.ct.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) != 1)
    fail("AES-256-GCM");
  if (EVP_DecryptFinal_ex(ctx.get(), u(plain) + len, &fin) != 1) {
    // The tag does not verify: nothing of the plaintext leaves.
    wipe(plain);
    // A mismatch is an ordinary answer here, so its error entry must not linger in the queue.
    ERR_clear_error();
    return std::nullopt;
  }
  return Secret(std::move(plain));
}

}  // namespace pellumar::crypto
