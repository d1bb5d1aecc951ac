// Client certificate and key loading.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "base/strfmt/format.h"
#include "fs/config/obscure/obscure.h"
#include "fs/fshttp/transport.h"
#include "fs/log.h"

namespace ferrow::fs::fshttp {

namespace {

// Builds an error from the oldest entry in OpenSSL's per-thread queue and empties the queue, so a
// later failure is not reported with a stale reason. With nothing queued the message is just what.
Error SSLError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return errors::New("%s", what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return errors::New("%s: %s", what, buf);
}

// An empty file gives an empty string, not an error; the callers find out when no PEM block turns
// up.
Result<std::string> ReadWhole(std::string_view name) {
  std::ifstream in{std::string(name), std::ios::binary};
  if (!in) return Unexpected(errors::New("open %s: %s", name, std::strerror(errno)));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Takes over the caller's reference to the key, which must not be freed by hand afterwards. The
// deleter casts back to EVP_PKEY, so holders of the void pointer need no OpenSSL header.
std::shared_ptr<void> Own(EVP_PKEY* key) {
  return std::shared_ptr<void>(key, [](void* k) { EVP_PKEY_free(static_cast<EVP_PKEY*>(k)); });
}

// One decoded PEM block: the label from its BEGIN line, the header lines such as DEK-Info (empty
// if there are none), and the decoded bytes, which are still ciphertext for an encrypted key.
struct PemBlock {
  std::string name;
  std::string header;
  std::string der;
};

// Reads the PEM blocks of a text, in order; rest counts the bytes after
// the first block.
std::vector<PemBlock> PemBlocks(const std::string& text, std::size_t* rest_after_first = nullptr) {
  std::vector<PemBlock> out;
  // The BIO reads straight from text without copying it, so text has to outlive the loop.
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // Text outside the blocks is skipped. The end of the input and a malformed block both end the
    // loop, and the blocks read before that are kept.
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) break;
    out.push_back({name, header, std::string(reinterpret_cast<char*>(data), static_cast<std::size_t>(len))});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    // Set once the first block has been consumed; a text with no block leaves the caller's value
    // as it was.
    if (out.size() == 1 && rest_after_first) *rest_after_first = static_cast<std::size_t>(BIO_pending(bio));
  }
  // Running out of blocks itself queues an OpenSSL error, which would otherwise show up as the
  // reason in a later SSLError.
  ERR_clear_error();
  BIO_free(bio);
  return out;
}

// The caller owns the key returned. Decoding moves the pointer p forward, so a local pointer is
// passed rather than the string's own.
Result<EVP_PKEY*> ParsePKCS8(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  if (!info) return Unexpected(SSLError("asn1: structure error"));
  EVP_PKEY* key = EVP_PKCS82PKEY(info);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (!key) return Unexpected(SSLError("x509: failed to parse private key"));
  return key;
}

// Decodes a key in the traditional form of the given algorithm, which carries no algorithm name of
// its own, so the caller has to supply type. The caller owns the result.
Result<EVP_PKEY*> ParseTyped(int type, const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  EVP_PKEY* key = d2i_PrivateKey(type, nullptr, &p, static_cast<long>(der.size()));
  if (!key) return Unexpected(SSLError(type == EVP_PKEY_RSA ? "x509: failed to parse RSA private key"
                                                            : "x509: failed to parse EC private key"));
  return key;
}

// Parses the leaf and records its end of validity.
Error ParseLeaf(Certificate& c) {
  // The chain must not be empty here; LoadKeyPair checks that before both of its calls.
  const auto* p = reinterpret_cast<const unsigned char*>(c.Chain.front().data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(c.Chain.front().size()));
  if (!x) return SSLError("x509: malformed certificate");
  std::tm tm{};
  // The notAfter pointer belongs to the certificate, so it is converted before X509_free.
  int ok = ASN1_TIME_to_tm(X509_get0_notAfter(x), &tm);
  X509_free(x);
  if (ok != 1) return SSLError("x509: malformed validity");
  // A tm counts years from 1900 and months from 0: January 2030 arrives as 130 and 0 and becomes
  // 2030 and 1.
  c.NotAfter = time::Time::Unix(
      time::Time::Date(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec).UnixSeconds());
  // Set last, so NotAfter holds a real date whenever HasLeaf is true; the reload check in
  // Transport relies on that.
  c.HasLeaf = true;
  return {};
}

// Without a callback OpenSSL would prompt for a password on the terminal. Returning -1 makes an
// encrypted key fail to load instead, and LoadKeyPair goes on to its own decryption.
int NoPassword(char*, int, int, void*) { return -1; }

}  // namespace

// Works in two passes: OpenSSL's general key reader first, then a decoder chosen by the label and
// header of the key file's first block. The password is revealed before either pass, so one that
// cannot be revealed fails the load even when the key is not encrypted.
Result<Certificate> LoadKeyPair(std::string_view cert_file, std::string_view key_file,
                                std::string_view obscured_password) {
  auto cert_pem = ReadWhole(cert_file);
  if (!cert_pem) return Unexpected(errors::New("read cert: %w", cert_pem.error()));
  auto key_pem = ReadWhole(key_file);
  if (!key_pem) return Unexpected(errors::New("read key: %w", key_pem.error()));
  std::string password;
  if (!obscured_password.empty()) {
    auto revealed = config::obscure::Reveal(obscured_password);
    if (!revealed) return Unexpected(errors::New("reveal key password: %w", revealed.error()));
    password = std::move(*revealed);
  }

  std::vector<std::string> chain;
  for (auto& b : PemBlocks(*cert_pem)) {
    // Other blocks, such as a key kept in the same file, are passed over. File order is kept, so
    // the leaf has to come first in the file.
    if (b.name == "CERTIFICATE") chain.push_back(std::move(b.der));
  }

  // The standard form: a certificate chain and an unencrypted key.
  {
    BIO* bio = BIO_new_mem_buf(key_pem->data(), static_cast<int>(key_pem->size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, &NoPassword, nullptr);
    BIO_free(bio);
    // A failure is expected here for an encrypted key, so its errors are dropped before the second
    // pass reports its own.
    ERR_clear_error();
    if (key) {
      // The key has no owner yet at this point, so this return has to free it.
      if (chain.empty()) {
        EVP_PKEY_free(key);
        return Unexpected(errors::New("no certificates parsed"));
      }
      Certificate c{chain, Own(key)};
      if (Error err = ParseLeaf(c)) return Unexpected(errors::New("parse leaf: %w", err));
      return c;
    }
  }

  std::size_t rest = 0;
  auto blocks = PemBlocks(*key_pem, &rest);
  if (blocks.empty()) return Unexpected(errors::New("no PEM block in key"));
  // Extra data is only logged; the code below looks at the first block alone.
  if (rest > 0) fs::Debugf(nullptr, "Trailing data (%d bytes) in key PEM loaded from %q", rest, key_file);
  const PemBlock& block = blocks.front();
  EVP_PKEY* key = nullptr;
  const Error need_pass = errors::New("key is encrypted but no --client-pass provided");
  if (block.name == "ENCRYPTED PRIVATE KEY") {
    if (password.empty()) return Unexpected(need_pass);
    const auto* p = reinterpret_cast<const unsigned char*>(block.der.data());
    X509_SIG* sig = d2i_X509_SIG(nullptr, &p, static_cast<long>(block.der.size()));
    PKCS8_PRIV_KEY_INFO* info =
        sig ? PKCS8_decrypt(sig, password.data(), static_cast<int>(password.size())) : nullptr;
    // The OpenSSL free functions accept null, so this cleanup serves the failed and the successful
    // paths alike, and key stays null if any step failed.
    X509_SIG_free(sig);
    if (info) key = EVP_PKCS82PKEY(info);
    PKCS8_PRIV_KEY_INFO_free(info);
    if (!key) return Unexpected(errors::New("parse encrypted PKCS#8: %w", SSLError("pkcs8: decryption failed")));
  } else if (block.header.find("DEK-Info") != std::string::npos) {
    if (password.empty()) return Unexpected(need_pass);
    EVP_CIPHER_INFO cipher;
    // Working copies, because block is const while OpenSSL takes a writable header and decrypts
    // the data in place.
    std::string header = block.header;
    std::string data = block.der;
    long len = static_cast<long>(data.size());
    struct Pass {
      // OpenSSL calls this for the password: u is the string passed to PEM_do_header, and the
      // result is the number of bytes written. A password longer than size is cut to size.
      static int Give(char* buf, int size, int, void* u) {
        auto* pw = static_cast<std::string*>(u);
        int n = std::min<int>(size, static_cast<int>(pw->size()));
        std::memcpy(buf, pw->data(), static_cast<std::size_t>(n));
        return n;
      }
    };
    // The order matters: the first call fills cipher from the DEK-Info line, and the second
    // decrypts with it.
    if (PEM_get_EVP_CIPHER_INFO(header.data(), &cipher) != 1 ||
        PEM_do_header(&cipher, reinterpret_cast<unsigned char*>(data.data()), &len, &Pass::Give, &password) != 1) {
      return Unexpected(errors::New("decrypt PEM key: %w", SSLError("x509: decryption password incorrect")));
    }
    // Decryption removes the padding and lowers len: 1200 bytes of ciphertext with 8 bytes of
    // padding leave 1192.
    data.resize(static_cast<std::size_t>(len));
    // The block's label is not consulted here; the decrypted bytes are tried as PKCS#8, then RSA,
    // then EC. The first success wins, and if none fits the error carries all three reasons.
    auto p8 = ParsePKCS8(data);
    if (p8) {
      key = *p8;
    } else if (auto p1 = ParseTyped(EVP_PKEY_RSA, data)) {
      key = *p1;
    } else if (auto ec = ParseTyped(EVP_PKEY_EC, data)) {
      key = *ec;
    } else {
      return Unexpected(errors::New("parse decrypted key: pkcs8: %v, pkcs1: %v, ec: %v", p8.error(), p1.error(),
                                    ec.error()));
    }
  } else if (block.name == "PRIVATE KEY") {
    // An unencrypted key gets this far when the general reader returned none; decoding by label
    // gives an error that names the format.
    auto k = ParsePKCS8(block.der);
    if (!k) return Unexpected(errors::New("parse PKCS#8: %w", k.error()));
    key = *k;
  } else if (block.name == "EC PRIVATE KEY") {
    auto k = ParseTyped(EVP_PKEY_EC, block.der);
    if (!k) return Unexpected(errors::New("parse EC: %w", k.error()));
    key = *k;
  } else if (block.name == "RSA PRIVATE KEY") {
    auto k = ParseTyped(EVP_PKEY_RSA, block.der);
    if (!k) return Unexpected(errors::New("parse PKCS#1 RSA: %w", k.error()));
    key = *k;
  } else {
    return Unexpected(errors::New("unsupported key type %q", block.name));
  }
  // Ownership is taken before the chain is checked, so the early returns below release the key.
  auto owned = Own(key);
  if (chain.empty()) return Unexpected(errors::New("no CERTIFICATE blocks in %s", cert_file));
  Certificate c{std::move(chain), owned};
  if (Error err = ParseLeaf(c)) return Unexpected(errors::New("parse leaf: %w", err));
  return c;
}

}  // namespace ferrow::fs::fshttp
