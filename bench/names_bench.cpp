// Name encryption cost per path: every name a remote lists or stores passes
// through here, with no cache, so a call must stay in the microseconds.
#include <benchmark/benchmark.h>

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

BENCHMARK_CAPTURE(BM_NamesEncrypt, standard_base32, NameEncryptionMode::kStandard, "base32");
BENCHMARK_CAPTURE(BM_NamesDecrypt, standard_base32, NameEncryptionMode::kStandard, "base32");
BENCHMARK_CAPTURE(BM_NamesEncrypt, standard_base32768, NameEncryptionMode::kStandard, "base32768");
BENCHMARK_CAPTURE(BM_NamesDecrypt, standard_base32768, NameEncryptionMode::kStandard, "base32768");
BENCHMARK_CAPTURE(BM_NamesEncrypt, obfuscate, NameEncryptionMode::kObfuscate, "base32");
BENCHMARK_CAPTURE(BM_NamesDecrypt, obfuscate, NameEncryptionMode::kObfuscate, "base32");

}  // namespace
}  // namespace ferrow::backend::crypt
