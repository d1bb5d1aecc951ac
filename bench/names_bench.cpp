// Name encryption cost per path: every name a remote lists or stores passes
// through here, with no cache, so a call must stay in the microseconds.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <cstring>
#include <string>

#include "backend/crypt/cipher.h"

namespace ferrow::backend::crypt {
namespace {

const CipherPtr& NamesBenchCipher(NameEncryptionMode mode, const char* encoding) {
  static const CipherPtr standard32 =
      *newCipher(NameEncryptionMode::kStandard, "potato", "sausage", true, *NewNameEncoding("base32"));
  static const CipherPtr standard32768 =
      *newCipher(NameEncryptionMode::kStandard, "potato", "sausage", true, *NewNameEncoding("base32768"));
  static const CipherPtr obfuscate =
      *newCipher(NameEncryptionMode::kObfuscate, "potato", "sausage", true, *NewNameEncoding("base32"));
  if (mode == NameEncryptionMode::kObfuscate) return obfuscate;
  return std::string_view(encoding) == "base32768" ? standard32768 : standard32;
}

const std::string kNamesBenchPath = "Photos/2024/Holiday in the mountains/IMG_20240305_140709.jpg";

void BM_NamesEncrypt(benchmark::State& state, NameEncryptionMode mode, const char* encoding) {
  const Cipher& c = *NamesBenchCipher(mode, encoding);
  for (auto _ : state) benchmark::DoNotOptimize(c.EncryptFileName(kNamesBenchPath));
}

void BM_NamesDecrypt(benchmark::State& state, NameEncryptionMode mode, const char* encoding) {
  const Cipher& c = *NamesBenchCipher(mode, encoding);
  const std::string stored = *c.EncryptFileName(kNamesBenchPath);
  for (auto _ : state) benchmark::DoNotOptimize(c.DecryptFileName(stored));
}

// The yardstick of one name: PKCS#7 padding, EME and base32 as the standard
// mode stores a segment, with the AES contexts and the masks made once and
// used from one thread, nothing allocated but the encoded text.
class NamesBenchPreparedEme {
 public:
  explicit NamesBenchPreparedEme(const Cipher& c) : c_(c) {
    ctx_ = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx_, EVP_aes_256_ecb(), nullptr, c.nameKey().data(), nullptr);
    EVP_CIPHER_CTX_set_padding(ctx_, 0);
    Block l{};
    Aes(l.data(), 16);
    for (Block& m : masks_) m = l = Twice(l);
  }
  ~NamesBenchPreparedEme() { EVP_CIPHER_CTX_free(ctx_); }

  std::string Encrypt(std::string_view name) {
    unsigned char buf[2048];
    const std::size_t pad = 16 - name.size() % 16, size = name.size() + pad, m = size / 16;
    std::memcpy(buf, name.data(), name.size());
    std::memset(buf + name.size(), static_cast<int>(pad), pad);
    for (std::size_t j = 0; j < m; ++j) Xor(buf + 16 * j, masks_[j].data());
    Aes(buf, size);
    Block mp = c_.nameTweak();
    for (std::size_t j = 0; j < m; ++j) Xor(mp.data(), buf + 16 * j);
    Block mc = mp;
    Aes(mc.data(), 16);
    Block mask = mp;
    Xor(mask.data(), mc.data());
    Block ccc0 = mc;
    Xor(ccc0.data(), c_.nameTweak().data());
    for (std::size_t j = 1; j < m; ++j) {
      mask = Twice(mask);
      Xor(buf + 16 * j, mask.data());
      Xor(ccc0.data(), buf + 16 * j);
    }
    std::memcpy(buf, ccc0.data(), 16);
    Aes(buf, size);
    for (std::size_t j = 0; j < m; ++j) Xor(buf + 16 * j, masks_[j].data());
    return c_.fileNameEnc()->EncodeToString(std::string_view(reinterpret_cast<const char*>(buf), size));
  }

 private:
  using Block = std::array<unsigned char, 16>;
  static Block Twice(Block b) {
    const int carry = b[15] >> 7;
    for (int i = 15; i > 0; --i) b[i] = static_cast<unsigned char>(b[i] << 1 | b[i - 1] >> 7);
    b[0] = static_cast<unsigned char>(b[0] << 1 ^ (carry ? 0x87 : 0));
    return b;
  }
  static void Xor(unsigned char* d, const unsigned char* s) {
    for (int i = 0; i < 16; ++i) d[i] ^= s[i];
  }
  void Aes(unsigned char* p, std::size_t n) {
    int out = 0;
    EVP_EncryptUpdate(ctx_, p, &out, p, static_cast<int>(n));
  }
  const Cipher& c_;
  EVP_CIPHER_CTX* ctx_;
  std::array<Block, 128> masks_;
};

// One file name through the cipher beside the yardstick in the same run;
// "vs_prepared" is the yardstick's time over the cipher's (1 is as fast).
void BM_NamesSegment(benchmark::State& state, const char* name) {
  const Cipher& c = *NamesBenchCipher(NameEncryptionMode::kStandard, "base32");
  NamesBenchPreparedEme yardstick(c);
  if (*c.EncryptFileName(name) != yardstick.Encrypt(name)) state.SkipWithError("the yardstick disagrees");
  // The two alternate in small batches, so a change in the machine's load
  // meets both alike.
  double spent = 0, reference = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 1000; ++i) benchmark::DoNotOptimize(c.EncryptFileName(name));
    auto mid = std::chrono::steady_clock::now();
    for (int i = 0; i < 1000; ++i) benchmark::DoNotOptimize(yardstick.Encrypt(name));
    auto end = std::chrono::steady_clock::now();
    spent += std::chrono::duration<double>(mid - start).count();
    reference += std::chrono::duration<double>(end - mid).count();
  }
  state.counters["names_per_second"] = spent > 0 ? static_cast<double>(state.iterations()) * 1000 / spent : 0;
  state.counters["vs_prepared"] = spent > 0 ? reference / spent : 0;
}
BENCHMARK_CAPTURE(BM_NamesSegment, short, "IMG_0001.jpg");
BENCHMARK_CAPTURE(BM_NamesSegment, long, "IMG_20240305_140709 Holiday in the mountains.jpg");

BENCHMARK_CAPTURE(BM_NamesEncrypt, standard_base32, NameEncryptionMode::kStandard, "base32");
BENCHMARK_CAPTURE(BM_NamesDecrypt, standard_base32, NameEncryptionMode::kStandard, "base32");
BENCHMARK_CAPTURE(BM_NamesEncrypt, standard_base32768, NameEncryptionMode::kStandard, "base32768");
BENCHMARK_CAPTURE(BM_NamesDecrypt, standard_base32768, NameEncryptionMode::kStandard, "base32768");
BENCHMARK_CAPTURE(BM_NamesEncrypt, obfuscate, NameEncryptionMode::kObfuscate, "base32");
BENCHMARK_CAPTURE(BM_NamesDecrypt, obfuscate, NameEncryptionMode::kObfuscate, "base32");

}  // namespace
}  // namespace ferrow::backend::crypt
